/*
 * Finds the Apex tests to offer for a deploy in two independent steps. The first picks test
 * classes out of the compared rows by their body text; the second merges such names with those of
 * the target org, filters them by name alone and sorts them. A class can thus pass the first step
 * and still be dropped by the second, when its name lacks the word looked for there.
 */
#include "apex_tests/test_candidates.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>

#include "metadata_types/metadata_type.hpp"
#include "text/text.hpp"

namespace ambrel::apex_tests {

namespace {

// Must stay lower case, since it is searched in the lower-case form of a name.
constexpr std::string_view kTestWord = "test";
constexpr std::string_view kNamespaceSeparator = "__";

// All three conditions must hold; a row with any deploy scope other than these two is left out
// even when it is marked deployable.
bool is_deployable_metadata_change(const domain::ComponentDifference& row) {
    return row.deployable && row.change != domain::ChangeKind::NoChange &&
           (row.deploy_scope == domain::MetadataDeployScope::Full ||
            row.deploy_scope == domain::MetadataDeployScope::TrackingOnly);
}

}  // namespace

const re2::RE2& IS_TEST_ANNOTATION() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the returned reference stays valid until the process ends.
    static const re2::RE2 pattern(R"((?i)@\s*istest)");
    return pattern;
}

std::vector<std::string> session_test_names(const std::vector<domain::ComponentDifference>& rows,
                                            const std::set<domain::ComponentKey>& selected) {
    std::vector<std::string> names;
    for (const domain::ComponentDifference& row : rows) {
        if (row.key().metadata_type != metadata_types::MetadataType::ApexClass) continue;
        if (!selected.contains(row.key())) continue;
        if (!is_deployable_metadata_change(row)) continue;
        if (row.key().name.find(kNamespaceSeparator) != std::string::npos) continue;
        // The costliest check comes last, so the body is searched only for rows that passed the
        // others. A row without a source body is skipped. "@isTest", "@IsTest(SeeAllData=true)"
        // and "@ istest" all match.
        if (!row.source.body || !re2::RE2::PartialMatch(row.source.body->text, IS_TEST_ANNOTATION())) continue;
        names.push_back(row.key().name);
    }
    return names;
}

std::vector<domain::ApexTestCandidate> collect_test_candidates(std::vector<std::string> session_names,
                                                               std::vector<std::string> target_names) {
    struct Entry {
        std::string lower;
        domain::ApexTestCandidate candidate;
    };
    std::vector<Entry> entries;
    std::unordered_set<std::string> seen;
    // Shared by both lists so that `seen` spans them. With "OrderTest" from the session and
    // "ORDERTEST" and "Billing" from the target, only the preselected "OrderTest" remains: the
    // second is a duplicate and the third lacks "test". The set stores a copy of the lower-case
    // form, which is why that string can still be moved into the entry.
    const auto take = [&](std::vector<std::string>& names, domain::TestCandidateOrigin origin, bool preselected) {
        for (std::string& name : names) {
            std::string lower = text::to_lower(name);
            if (lower.find(kTestWord) == std::string::npos) continue;
            if (!seen.insert(lower).second) continue;
            entries.push_back(Entry{std::move(lower), domain::ApexTestCandidate{std::move(name), origin, preselected}});
        }
    };
    // The session must go first: the first taker keeps its spelling, origin and preselection.
    take(session_names, domain::TestCandidateOrigin::Session, true);
    take(target_names, domain::TestCandidateOrigin::Target, false);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.lower < b.lower; });
    std::vector<domain::ApexTestCandidate> candidates;
    candidates.reserve(entries.size());
    for (Entry& entry : entries) candidates.push_back(std::move(entry.candidate));
    return candidates;
}

}  // namespace ambrel::apex_tests
