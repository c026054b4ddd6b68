/*
 * Repairs rejected rows by cutting out what the target's own failure text complains about and
 * sending them again. One loop serves both metadata types: a pass parses the latest text of the
 * rows that are still Failed, trims their documents, sends them together and writes the answer
 * back into the summary. That answer is also the text the next pass parses, so cuts build up from
 * pass to pass until nothing new is named, the passes run out or a package gives no usable result.
 * The package and gate helpers at the end are callable from other retries too.
 */
#include "app/adaptation/permission_retries.hpp"

#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/adaptation/failure_text_parsers.hpp"
#include "app/adaptation/row_notes.hpp"
#include "metadata/adaptation/profile_reference_filter/profile_reference_filter.hpp"
#include "metadata/adaptation/user_permission_filter/user_permission_filter.hpp"

namespace ambrel::app::adaptation {
namespace {

namespace prf = metadata::adaptation::profile_reference_filter;
namespace upf = metadata::adaptation::user_permission_filter;
using domain::ComponentDeploymentStatus;
using domain::ComponentKey;

// The first placeholder takes the phrase of the retry kind, the second the list of cut items. The
// phrase thereby ends up in the row's message, where other code can search for it.
constexpr std::string_view kRetryNote = "{}: left out after the target named them: {}.";
constexpr std::string_view kProfileItemPrefix = "userPermissions ";

// What differs between the two retries. `profiles` turns on the reading of standard profile labels
// and the prefix on permission items in the note; everything else in the loop is shared.
struct RetryKind {
    std::string_view wire_id;
    std::size_t passes;
    bool profiles;
    std::string_view phrase;
};

constexpr RetryKind kPermissionSetRetry{"PermissionSet", kPermissionSetRetryPasses, false, kPermissionSetRetryPhrase};
constexpr RetryKind kProfileRetry{"Profile", kProfileRetryPasses, true, kProfileRetryPhrase};

// Carries three things from pass to pass: the latest text per row, the document as trimmed so far,
// and the sets of what was really cut. The summary is changed only after a package has completed,
// so an early return keeps the results merged by the passes before it.
void retry_rejected(const RetryKind& kind, const QuillaryApplicationService& service,
                    const compare::ComparisonSession& session, const std::vector<domain::ComponentDifference>& rows,
                    deployment::DeploymentSummary& summary, domain::DeployMode mode,
                    const std::map<ComponentKey, std::string>& pre_deploy_notes,
                    const std::map<ComponentKey, std::string>& failure_texts, UserPermissionCatalogs& catalogs,
                    deploy::RetriedRows& retried, const domain::CancellationToken& token) {
    if (!retry_gate_open(session, summary, mode)) return;
    const auto type = metadata_types::metadata_type_by_wire_id(kind.wire_id);
    if (!type) return;

    // Pointers into `rows`, which is not modified here, so they stay valid through the passes.
    std::vector<const domain::ComponentDifference*> candidates;
    std::map<ComponentKey, std::string> documents;
    for (const auto& row : rows) {
        if (!takes_part(row, *type)) continue;
        candidates.push_back(&row);
        documents.insert_or_assign(row.key(), row.source.document);
    }
    // A copy, because the answers of later packages overwrite the texts while the caller's map
    // must stay as it is.
    std::map<ComponentKey, std::string> messages = failure_texts;
    std::map<ComponentKey, std::set<std::string>> removed_permissions;
    std::map<ComponentKey, prf::ReferencesByKind> removed_references;
    // Fetched when a text first needs it and then shared by the remaining rows and passes. The
    // flag tells "not tried yet" from "tried and failed".
    std::optional<upf::UserPermissionCatalog> catalog;
    bool catalog_failed = false;

    for (std::size_t pass = 1; pass <= kind.passes; ++pass) {
        std::vector<domain::ComponentDifference> retry_rows;
        for (const domain::ComponentDifference* row : candidates) {
            const ComponentKey& key = row->key();
            // The status is looked up again in each pass, so a row that a previous pass got
            // through drops out here.
            if (first_result(summary, key, ComponentDeploymentStatus::Failed) == nullptr) continue;
            const auto message = messages.find(key);
            if (message == messages.end()) continue;
            const std::string& text = message->second;

            const auto dependent = dependent_permissions_in(text);
            const auto labels = kind.profiles ? standard_profile_labels_in(text) : std::set<std::string>{};
            // Only these two sentences need the catalogue, since they may give labels where the
            // document needs names. Names from the unknown-permission sentence are used as they
            // stand, even when the fetch failed.
            if ((!dependent.empty() || !labels.empty()) && !catalog && !catalog_failed) {
                auto fetched = catalogs.catalog(service.schema(), session.target_username(), token);
                if (fetched) {
                    catalog = std::move(*fetched);
                } else {
                    catalog_failed = true;
                }
            }
            std::set<std::string> named = unknown_user_permissions_in(text);
            if (catalog) {
                // A label the catalogue can't translate is skipped, as there is no name to cut by.
                for (const std::string& label : labels) {
                    if (const auto found = catalog->labels.find(label); found != catalog->labels.end()) {
                        named.insert(found->second);
                    }
                }
                // This sentence may hold a name or a label. The name is tried first, so a text
                // that is both is taken as the name.
                for (const std::string& name : dependent) {
                    if (catalog->knows(name)) {
                        named.insert(name);
                    } else if (const auto found = catalog->labels.find(name); found != catalog->labels.end()) {
                        named.insert(found->second);
                    }
                }
            }
            const auto references = named_missing_references_in(text);
            if (named.empty() && references.empty()) continue;

            auto& row_permissions = removed_permissions[key];
            auto& row_references = removed_references[key];
            // Guards against sending a row again for a complaint already dealt with. If pass 1 cut
            // A and the new text names only A, the row sits out; if it names A and B, B is new and
            // the row goes on.
            bool something_new = false;
            for (const std::string& name : named) something_new = something_new || !row_permissions.contains(name);
            for (const auto& [reference_kind, names] : references) {
                const auto known = row_references.find(reference_kind);
                for (const std::string& name : names) {
                    something_new = something_new || known == row_references.end() || !known->second.contains(name);
                }
            }
            if (!something_new) continue;
            const auto document = documents.find(key);
            if (document == documents.end()) continue;

            // The wider sets are built as copies, so a filter that fails below leaves the record
            // of earlier cuts untouched.
            std::set<std::string> leave_permissions = row_permissions;
            leave_permissions.insert(named.begin(), named.end());
            prf::ReferencesByKind leave_references = row_references;
            for (const auto& [reference_kind, names] : references) {
                leave_references[reference_kind].insert(names.begin(), names.end());
            }
            auto filtered = upf::filter_user_permissions(document->second, leave_permissions);
            if (!filtered) continue;
            std::string trimmed = std::move(filtered->document);
            std::set<std::pair<prf::ReferenceKind, std::string>> cut_references;
            // The reference filter works on the output of the permission filter, so the final
            // document has both cuts. With no references to leave out, this step is skipped and
            // cut_references stays empty.
            if (!leave_references.empty()) {
                auto trim = prf::filter_profile_references(trimmed, leave_references);
                if (!trim) continue;
                trimmed = std::move(trim->document);
                cut_references = std::move(trim->removed);
            }
            // Nothing matched in the document, so sending it would repeat the same content and,
            // most likely, the same rejection.
            if (filtered->left_out.empty() && cut_references.empty()) continue;
            // Records what the filters report as cut, not what the text named, so that the note
            // lists real changes only.
            row_permissions.insert(filtered->left_out.begin(), filtered->left_out.end());
            for (auto& [reference_kind, name] : cut_references) row_references[reference_kind].insert(name);
            // Copied here before the move two lines below: the stored copy is the starting point
            // of the next pass, while the moved one travels in the package.
            document->second = trimmed;
            domain::ComponentDifference retry_row = *row;
            retry_row.source.document = std::move(trimmed);
            retry_rows.push_back(std::move(retry_row));
        }
        if (retry_rows.empty()) return;

        auto package = send_retry_package(service, session, retry_rows, token);
        // Tested before package_completed, because the org may still be working on this job.
        // Another pass could then overlap with it, so the rows are marked and the call ends.
        if (package && package->may_still_apply) {
            for (const auto& retry_row : retry_rows) {
                note_a_retry_that_may_still_apply(
                    service, *package, first_result(summary, retry_row.key(), ComponentDeploymentStatus::Failed),
                    retried);
            }
            return;
        }
        if (!package || !package->package_completed) return;
        const auto results = results_by_key(package->component_results);
        for (const auto& retry_row : retry_rows) {
            const ComponentKey& key = retry_row.key();
            const auto result = results.find(key);
            // A row the package gave no result for keeps its old result and its old text.
            if (result == results.end()) continue;
            const std::string cleaned = service.sanitize_diagnostic(result->second->message);
            // Stored without the notes added below, so that the next pass parses the target's
            // words and not our own.
            messages.insert_or_assign(key, cleaned);
            // Rebuilt from the start in each pass out of the accumulated sets. If pass 1 cut A and
            // pass 2 cut B, the message after pass 2 lists both in one note, and the pre-deploy
            // note appears once.
            std::string notes;
            if (const auto note = pre_deploy_notes.find(key); note != pre_deploy_notes.end()) {
                deploy::append_row_note(notes, note->second);
            }
            // A set, so the items are listed in sorted order without duplicates. A permission X
            // reads "userPermissions X" for a profile and plain "X" for a permission set;
            // references carry their type name in both.
            std::set<std::string> items;
            for (const std::string& name : removed_permissions[key]) {
                items.insert(kind.profiles ? std::string(kProfileItemPrefix) + name : name);
            }
            for (const auto& [reference_kind, names] : removed_references[key]) {
                for (const std::string& name : names) {
                    items.insert(fmt::format("{} {}", prf::metadata_type_name(reference_kind), name));
                }
            }
            if (!items.empty()) {
                deploy::append_row_note(notes,
                                        fmt::format(fmt::runtime(kRetryNote), kind.phrase, upf::listed_names(items)));
            }
            // The merged message takes its copy of the notes before they are moved into `retried`.
            // The row is recorded whatever status the retry gave it, including another failure.
            std::string merged = cleaned;
            if (!notes.empty()) deploy::append_row_note(merged, notes);
            // The FAILED result chose the row, so it is the one the retry's outcome replaces.
            if (auto* target = first_result(summary, key, ComponentDeploymentStatus::Failed)) {
                *target = domain::ComponentDeploymentResult{key, std::move(merged), result->second->operation,
                                                            result->second->status};
                retried.record(key, retry_row.source.document, std::move(notes));
            }
        }
    }
}

}  // namespace

bool retry_gate_open(const compare::ComparisonSession& session, const deployment::DeploymentSummary& summary,
                     domain::DeployMode mode) {
    return mode == domain::DeployMode::BestEffort && session.target().is_org() && summary.package_completed;
}

// Hands the port's answer back unjudged. A caller has to tell apart a failed call, a job that may
// still apply and a package that did not complete, and should test may_still_apply before
// package_completed.
ports::PortResult<deployment::single_package::SinglePackageSummary> send_retry_package(
    const QuillaryApplicationService& service, const compare::ComparisonSession& session,
    const std::vector<domain::ComponentDifference>& rows, const domain::CancellationToken& token) {
    return service.core().single_package_deployment(
        rows, domain::SelectedPermissions{}, domain::FlsMode::None, std::nullopt, domain::DeployMode::BestEffort,
        std::nullopt, session.source(), session.target_username(), session.api_version(), token);
}

void note_a_retry_that_may_still_apply(const QuillaryApplicationService& service,
                                       const deployment::single_package::SinglePackageSummary& package,
                                       domain::ComponentDeploymentResult* result, deploy::RetriedRows& retried) {
    // The second test also protects the dereference of the optional sentence below.
    if (result == nullptr || !package.may_still_apply) return;
    deploy::append_row_sentence(result->message, service.sanitize_diagnostic(*package.may_still_apply));
    retried.leave_to_org(result->key);
}

void retry_rejected_permission_sets(const QuillaryApplicationService& service,
                                    const compare::ComparisonSession& session,
                                    const std::vector<domain::ComponentDifference>& rows,
                                    deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                    const std::map<ComponentKey, std::string>& pre_deploy_notes,
                                    const std::map<ComponentKey, std::string>& failure_texts,
                                    UserPermissionCatalogs& catalogs, deploy::RetriedRows& retried,
                                    const domain::CancellationToken& token) {
    retry_rejected(kPermissionSetRetry, service, session, rows, summary, mode, pre_deploy_notes, failure_texts,
                   catalogs, retried, token);
}

void retry_rejected_profiles(const QuillaryApplicationService& service, const compare::ComparisonSession& session,
                             const std::vector<domain::ComponentDifference>& rows,
                             deployment::DeploymentSummary& summary, domain::DeployMode mode,
                             const std::map<ComponentKey, std::string>& pre_deploy_notes,
                             const std::map<ComponentKey, std::string>& failure_texts, UserPermissionCatalogs& catalogs,
                             deploy::RetriedRows& retried, const domain::CancellationToken& token) {
    retry_rejected(kProfileRetry, service, session, rows, summary, mode, pre_deploy_notes, failure_texts, catalogs,
                   retried, token);
}

}  // namespace ambrel::app::adaptation
