/*
 * Translates one deploy outcome into a result per packaged row and per pending permission grant.
 * map_metadata_results comes first; apply_object_children_share_one_component then revises its
 * list and needs the same rows in the same order. map_container_results works independently of
 * both. Throughout, a failure reported for the item itself outranks any general reason. Lookups go
 * through an index of views and pointers into the failure list, so that list must outlive the
 * index.
 */
#include "deployment/single_package/results.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "deployment/permission_batch/permission_batch.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::single_package {
namespace {

using deploy_gateway::KeyedFailures;
using deploy_gateway::MetadataComponentKey;
using deploy_gateway::MetadataDeployResult;
using domain::ComponentDeploymentStatus;
using Result = MetadataDeployResult;

// A validation changes nothing in the org, so its successes are worded as what would deploy.
std::string_view success_text(domain::DeployMode mode) {
    return mode == domain::DeployMode::ValidateOnly ? kWouldDeploy : kDeployed;
}

using KeyView = std::pair<std::string_view, std::string_view>;

// The standard library has no hash for a pair. The shifts make the mix depend on order: a plain
// XOR would give a pair and its swapped twin the same hash, and zero for two equal halves.
struct KeyViewHash {
    std::size_t operator()(const KeyView& key) const noexcept {
        const std::size_t type = std::hash<std::string_view>{}(key.first);
        return type ^ (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ULL + (type << 6) + (type >> 2));
    }
};

using FailureIndex = std::unordered_map<KeyView, const std::string*, KeyViewHash>;

// The first message of each key, found without scanning the list per row. Views into `failures`.
FailureIndex index_failures(const KeyedFailures& failures) {
    FailureIndex index;
    index.reserve(failures.size());
    // try_emplace leaves an existing entry alone, so a later message for the same key is ignored.
    // The stored address points at the message inside `failures`, not at a copy.
    for (const auto& [key, message] : failures) index.try_emplace(KeyView{key.type_name, key.full_name}, &message);
    return index;
}

// Null means that no failure was reported for this exact type and name; the comparison is
// case-sensitive.
const std::string* find_failure(const FailureIndex& index, std::string_view type_name, std::string_view full_name) {
    auto found = index.find(KeyView{type_name, full_name});
    return found == index.end() ? nullptr : found->second;
}

const std::string* find_failure(const FailureIndex& index, const MetadataComponentKey& key) {
    return find_failure(index, key.type_name, key.full_name);
}

// Looks up the same type and name pair that expected_metadata_key builds, without copying either
// string.
const std::string* find_row_failure(const FailureIndex& index, const domain::ComponentDifference& row) {
    return find_failure(index, row.key().metadata_type.descriptor().api_name, row.key().name);
}

// Chooses the rows that share the fate of their object: the object definition, its fields and its
// other children. Data records are ruled out first.
bool is_object_scoped(const domain::ComponentDifference& row) {
    const auto type = row.key().metadata_type;
    if (type.is_data_record()) return false;
    return type.is_object_child_or_field() || type.is_object_definition();
}

// The sentence of a row without a failure of its own, followed by one space and the reason when there
// is one.
std::string with_reason(std::string_view sentence, const std::string& reason) {
    return reason.empty() ? std::string(sentence) : fmt::format("{} {}", sentence, reason);
}

std::string rejected_whole(const std::string& reason) { return with_reason(kRejectedWhole, reason); }

// `Account`, `Account.Name` and `Account.My_View` all give `Account`, which is how the rows of one
// object are grouped.
std::string object_of(std::string_view full_name) {
    const auto dot = full_name.find('.');
    return std::string(dot == std::string_view::npos ? full_name : full_name.substr(0, dot));
}

}  // namespace

// The deployer hands these keys to the gateway as the requested components. They must stay in line
// with what find_row_failure looks up, or a reported failure would no longer find its row.
MetadataComponentKey expected_metadata_key(const domain::ComponentDifference& row) {
    return {std::string(row.key().metadata_type.descriptor().api_name), row.key().name};
}

// Returns one result per row in the same order, so result i belongs to rows[i]; callers pair them
// by position. Each row starts as failed, and only the branches that prove success change that.
std::vector<domain::ComponentDeploymentResult> map_metadata_results(
    std::span<const domain::ComponentDifference* const> rows, const MetadataDeployResult& result,
    domain::DeployMode mode) {
    std::vector<domain::ComponentDeploymentResult> out;
    out.reserve(rows.size());
    // Stays null for outcomes that carry no keyed failures, which gives an empty index. Otherwise
    // it points into `result`, which outlives the index.
    const KeyedFailures* failures = nullptr;
    if (const auto* tied = std::get_if<Result::ComponentFailures>(&result.value)) failures = &tied->failures;
    if (const auto* failed = std::get_if<Result::Failed>(&result.value)) failures = &failed->failures;
    const auto index = failures == nullptr ? FailureIndex{} : index_failures(*failures);

    for (const auto* row : rows) {
        domain::ComponentDeploymentResult mapped{row->key(), {}, row->change, ComponentDeploymentStatus::Failed};
        std::visit(
            [&](const auto& outcome) {
                using T = std::decay_t<decltype(outcome)>;
                if constexpr (std::is_same_v<T, Result::Succeeded>) {
                    mapped.status = ComponentDeploymentStatus::Succeeded;
                    mapped.message = success_text(mode);
                } else if constexpr (std::is_same_v<T, Result::ComponentFailures>) {
                    // The order of these cases decides the message. In Best Effort, with a failure
                    // for A, none for B, no rejection and nothing unmatched, A fails with its own
                    // text and B succeeds.
                    if (const auto* own = find_row_failure(index, *row)) {
                        mapped.message = *own;
                    } else if (mode == domain::DeployMode::AllOrNothing) {
                        // In All or Nothing one failure undoes the whole package, so a row without
                        // a failure of its own did not deploy either. A missing rejection leaves
                        // the sentence without a reason.
                        mapped.message = with_reason(kRolledBack, outcome.rejection.value_or(std::string()));
                    } else if (outcome.rejection) {
                        mapped.message = rejected_whole(*outcome.rejection);
                    } else if (outcome.has_unmatched) {
                        // Some failure could not be tied to a component and might belong to this
                        // row, so the row is not reported as a success.
                        mapped.message = fmt::format("{} {}", kRowUnmatched, outcome.message);
                    } else {
                        mapped.status = ComponentDeploymentStatus::Succeeded;
                        mapped.message = success_text(mode);
                    }
                } else if constexpr (std::is_same_v<T, Result::Failed>) {
                    // No row can succeed under this outcome; the only question is whether it has a
                    // message of its own or takes the general one.
                    const auto* own = find_row_failure(index, *row);
                    mapped.message = own != nullptr ? *own : outcome.message;
                } else {
                    mapped.message = outcome.message;
                }
            },
            result.value);
        out.push_back(std::move(mapped));
    }
    return out;
}

// Fails every row of an object as soon as one of its rows was rejected. If `Account.A__c` has a
// failure while `Account.B__c` and `Account` are marked succeeded, both turn to failed with a
// message naming `Account.A__c`; rows of `Contact` are untouched.
void apply_object_children_share_one_component(std::span<const domain::ComponentDifference* const> rows,
                                               std::vector<domain::ComponentDeploymentResult>& results,
                                               const KeyedFailures& failures, domain::DeployMode mode,
                                               std::span<const MetadataComponentKey> listed_deployed) {
    const auto index = index_failures(failures);
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> rejected;
    for (const auto* row : rows) {
        if (!is_object_scoped(*row)) continue;
        if (const auto* own = find_row_failure(index, *row)) {
            rejected[object_of(row->key().name)].emplace_back(row->key().name, *own);
        }
    }
    for (auto& [object, members] : rejected) {
        // Sorting by name makes the member quoted below independent of the row order. The stable
        // sort keeps rows of different types with the same full name in their given order.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Guards against lists of unequal length; entries beyond the shorter one are left as they are.
    const std::size_t count = std::min(results.size(), rows.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto& mapped = results[i];
        // Only successes are rewritten, so a rejected row keeps its own message, and outcomes
        // where no row succeeded pass through unchanged.
        if (mapped.status != ComponentDeploymentStatus::Succeeded || !is_object_scoped(*rows[i])) continue;
        auto found = rejected.find(object_of(rows[i]->key().name));
        if (found == rejected.end() || found->second.empty()) continue;
        const auto& members = found->second;
        // Counts the members besides the one named: three rejected members give 2, a single one
        // gives no addition.
        const std::string more =
            members.size() > 1 ? fmt::format(fmt::runtime(kMoreMembers), members.size() - 1) : std::string();
        mapped.status = ComponentDeploymentStatus::Failed;
        mapped.message = fmt::format(fmt::runtime(kObjectChildren),
                                     mode == domain::DeployMode::ValidateOnly ? kWouldNotDeploy : kNotDeployed,
                                     members.front().first, more, members.front().second);
        // The rule decides the row; what the target answered of it is said beside, never dropped.
        const MetadataComponentKey own = expected_metadata_key(*rows[i]);
        if (std::ranges::find(listed_deployed, own) != listed_deployed.end()) {
            const std::string_view kept = text::trim_end(mapped.message);
            // Shrinking the string does not move its buffer, so `kept` still points at valid text
            // for the checks below. Those must run before the first push_back, which may
            // reallocate.
            mapped.message.resize(kept.size());
            // A message ending in "missing" gets a full stop before the next sentence; one ending
            // in "missing." gets only the space.
            if (!kept.ends_with('.') && !kept.ends_with('!') && !kept.ends_with('?')) mapped.message.push_back('.');
            mapped.message.push_back(' ');
            mapped.message.append(kListedAmongSuccesses);
        }
    }
}

// Decides one status and one message per container and repeats them for each of its pending
// grants. A container without pending grants adds nothing to the results.
std::vector<domain::FlsResult> map_container_results(std::span<const PreparedFlsContainer> containers,
                                                     const MetadataDeployResult& result, domain::DeployMode mode) {
    std::vector<domain::FlsResult> out;
    const KeyedFailures* failures = nullptr;
    // Failures are looked up per container only for this outcome. A wholly failed deploy gives
    // every container the general message, unlike the rows, which also search that outcome's list.
    if (const auto* tied = std::get_if<Result::ComponentFailures>(&result.value)) failures = &tied->failures;
    const auto index = failures == nullptr ? FailureIndex{} : index_failures(*failures);
    for (const auto& container : containers) {
        domain::FlsResultStatus status = domain::FlsResultStatus::Failed;
        std::string message;
        std::visit(
            [&](const auto& outcome) {
                using T = std::decay_t<decltype(outcome)>;
                if constexpr (std::is_same_v<T, Result::Succeeded>) {
                    status = domain::FlsResultStatus::Updated;
                    message = kPermissionDeployed;
                } else if constexpr (std::is_same_v<T, Result::ComponentFailures>) {
                    const auto key = permission_batch::to_metadata_component_key(
                        metadata::permissions::permission_models::PermissionComponentKey::create(container.kind,
                                                                                                 container.full_name));
                    // Same precedence as for the rows: own failure, rollback, rejection, unmatched
                    // failure, and success only when none of these applies.
                    if (const auto* own = find_failure(index, key)) {
                        message = *own;
                    } else if (mode == domain::DeployMode::AllOrNothing) {
                        message = with_reason(kRolledBack, outcome.rejection.value_or(std::string()));
                    } else if (outcome.rejection) {
                        message = rejected_whole(*outcome.rejection);
                    } else if (outcome.has_unmatched) {
                        message = fmt::format("{} {}", kContainerUnmatched, outcome.message);
                    } else {
                        status = domain::FlsResultStatus::Updated;
                        message = kPermissionDeployed;
                    }
                } else {
                    message = outcome.message;
                }
            },
            result.value);
        for (const auto& pending : container.pending_grants) {
            out.push_back(domain::FlsResult{container.full_name, container.label, pending.subject, message,
                                            container.kind, status, pending.grant});
        }
    }
    return out;
}

}  // namespace ambrel::deployment::single_package
