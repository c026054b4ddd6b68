/*
 * Keeps PermissionSetGroup rows consistent with the permission sets that exist in the target.
 * Before the deploy, groups are filtered against the target's sets plus those the same deploy
 * adds, and the caller gets notes, failures and the plain target names. After the deploy, failed
 * groups are filtered again, this time against the sets that really arrived, and sent once more in
 * a single package. That second step reads the outcome of the permission set retry from the
 * summary, so it has to run after it.
 */
#include "app/adaptation/permission_set_group_adaptation.hpp"

#include <fmt/format.h>

#include "app/adaptation/permission_retries.hpp"
#include "app/adaptation/row_notes.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/wire_ids.hpp"
#include "metadata/adaptation/permission_set_group_filter/permission_set_group_filter.hpp"
#include "metadata/adaptation/user_permission_filter/user_permission_filter.hpp"
#include "metadata/references/permission_set_group_reader.hpp"

namespace ambrel::app::adaptation {
namespace {

using domain::ChangeKind;
using domain::ComponentDeploymentStatus;
namespace psg = metadata::adaptation::permission_set_group_filter;

constexpr std::string_view kGroupWireId = "PermissionSetGroup";

// Gives the names of the target's permission sets: from the org's listing for an org, otherwise
// from the container files in Git, which include other kinds and are therefore narrowed down by
// kind.
ports::PortResult<std::set<std::string>> target_permission_sets(const QuillaryApplicationService& service,
                                                                const compare::ComparisonSession& session,
                                                                const domain::CancellationToken& token) {
    if (session.target().is_org()) {
        return service.permission_set_name_listing().permission_set_name_listing(session.target_username(), token);
    }
    auto files = service.git().git_container_listing(session.target(), token);
    if (!files) return std::unexpected(std::move(files.error()));
    std::set<std::string> names;
    for (const auto& file : *files) {
        if (file.kind == domain::FlsContainerKind::PermissionSet) names.insert(file.name);
    }
    return names;
}

}  // namespace

// Returns an error only for cancellation. Other problems end up in filtering.failed, so the rest
// of the deploy can go on without the affected groups.
UseCaseResult<deploy::PermissionSetGroupFiltering> filter_permission_set_groups(
    const QuillaryApplicationService& service, const compare::ComparisonSession& session,
    std::vector<domain::ComponentDifference>& rows, const domain::CancellationToken& token) {
    deploy::PermissionSetGroupFiltering filtering;
    const auto group_type = metadata_types::metadata_type_by_wire_id(kGroupWireId);
    const auto set_type = metadata_types::metadata_type_by_wire_id(kPermissionSetWireId);
    if (!group_type || !set_type) return filtering;
    std::set<domain::ComponentKey> eligible;
    for (const auto& row : rows) {
        if (takes_part(row, *group_type)) eligible.insert(row.key());
    }
    // Leaves before the listing, so a deploy without groups makes no call for it.
    if (eligible.empty()) return filtering;
    if (auto cancelled = compare::throw_if_cancelled(token); !cancelled) return std::unexpected(cancelled.error());

    auto listed = target_permission_sets(service, session, token);
    if (!listed) {
        // A cancel has to stop the whole operation, whereas a listing that failed for another
        // reason only costs the groups, which can't be checked without it.
        if (listed.error().kind == FailureKind::Cancelled) return std::unexpected(std::move(listed.error()));
        fail_profile_rows(filtering.failed, rows, eligible,
                          fmt::format(fmt::runtime(kPermissionSetsUnlisted),
                                      service.sanitize_diagnostic(listed.error().first_message())));
        return filtering;
    }
    // Kept apart from `allowed`: these names exist now, while the added sets below are just
    // expected to. If the target has A and the deploy adds B, target_names is {A} and allowed is
    // {A, B}, so a member C of a group is in neither.
    filtering.target_names = std::move(*listed);
    std::set<std::string> allowed = filtering.target_names;
    for (const auto& row : rows) {
        // Just added sets need this; a set that is changed rather than added should already be in
        // the listing.
        if (row.key().metadata_type == *set_type && row.change == ChangeKind::Add && deploys_metadata(row, true)) {
            allowed.insert(row.key().name);
        }
    }
    const bool org_target = session.target().is_org();
    // Keys are collected and the rows removed after the loop, because erasing from the vector
    // while it is being iterated would invalidate the loop's iterators.
    std::set<domain::ComponentKey> failed_keys;
    for (auto& row : rows) {
        if (!eligible.contains(row.key())) continue;
        auto filtered = psg::filter_permission_set_group(row.source.document, allowed, org_target, org_target);
        if (!filtered) {
            filtering.failed.push_back(failed_result(
                row, service.sanitize_diagnostic(fmt::format(fmt::runtime(kGroupParseMessage), filtered.error()))));
            failed_keys.insert(row.key());
            continue;
        }
        // Present only when the filter has something to tell; a group without a message gets no
        // entry in the notes.
        if (auto note = filtered->message()) filtering.notes.insert_or_assign(row.key(), std::move(*note));
        row.source.document = std::move(filtered->document);
    }
    remove_rows(rows, failed_keys);
    return filtering;
}

// Covers two causes of a failed group: a member set that failed itself, and a member set that was
// created only by its own retry, after the group had already been tried. Unlike the permission set
// retry there is one pass, since the outcome of the sets no longer changes here.
void retry_rejected_permission_set_groups(const QuillaryApplicationService& service,
                                          const compare::ComparisonSession& session,
                                          const std::vector<domain::ComponentDifference>& rows,
                                          deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                          const std::set<std::string>& target_names, deploy::RetriedRows& retried,
                                          const domain::CancellationToken& token) {
    if (!retry_gate_open(session, summary, mode)) return;
    const auto group_type = metadata_types::metadata_type_by_wire_id(kGroupWireId);
    const auto set_type = metadata_types::metadata_type_by_wire_id(kPermissionSetWireId);
    if (!group_type || !set_type) return;

    std::set<std::string> failed_names;
    std::set<std::string> created_on_retry;
    // Starts from what the target had and gains the sets whose creation succeeded. With A in the
    // target, B added and C failed, existing is {A, B} and failed_names is {C}; a failed group of
    // A, B and C qualifies through C and is filtered against {A, B}.
    std::set<std::string> existing = target_names;
    for (const auto& result : summary.component_results) {
        if (result.key.metadata_type != *set_type) continue;
        if (result.status != ComponentDeploymentStatus::Succeeded) failed_names.insert(result.key.name);
        if (result.operation == ChangeKind::Add && result.status == ComponentDeploymentStatus::Succeeded) {
            existing.insert(result.key.name);
            // The phrase in the message is the sole sign that a set got in by a retry. Both sides
            // use the same constant; if the retry note stopped carrying it, groups waiting for
            // such a set would no longer be found here.
            if (result.message.find(kPermissionSetRetryPhrase) != std::string::npos) {
                created_on_retry.insert(result.key.name);
            }
        }
    }
    // Without a failed or late set, the groups failed for some reason that sending them again
    // would not cure.
    if (failed_names.empty() && created_on_retry.empty()) return;

    std::vector<domain::ComponentDifference> retry_rows;
    std::map<domain::ComponentKey, std::string> retry_notes;
    for (const auto& row : rows) {
        if (row.key().metadata_type != *group_type) continue;
        if (first_result(summary, row.key(), ComponentDeploymentStatus::Failed) == nullptr) continue;
        auto referenced = metadata::references::permission_set_group_reader::parse_permission_set_group_references(
            row.key().name, row.source.document);
        if (!referenced) continue;
        std::vector<std::string> retried_members;
        // One matching member is enough. Members created on a retry are collected as well, because
        // the note may have to name them.
        bool qualifies = false;
        for (const std::string& name : *referenced) {
            if (created_on_retry.contains(name)) retried_members.push_back(name);
            qualifies = qualifies || failed_names.contains(name) || created_on_retry.contains(name);
        }
        if (!qualifies) continue;
        // The gate has let only org targets through, so both flags are true, as they are for an
        // org in the filtering before the deploy.
        auto filtered = psg::filter_permission_set_group(row.source.document, existing, true, true);
        if (!filtered) continue;
        std::string reason;
        // The filter's own message comes first, as it tells what changed in the document. Without
        // one, the group goes out again because of its late members, if it has some, or else with
        // the fixed text about failed members.
        if (auto note = filtered->message()) {
            reason = std::move(*note);
        } else if (!retried_members.empty()) {
            reason = fmt::format(fmt::runtime(kGroupRetriedAlone),
                                 metadata::adaptation::user_permission_filter::listed_names(retried_members));
        } else {
            reason = std::string(kGroupMembersAllFailed);
        }
        // Filled together with retry_rows, which is why the at() after the package can't miss.
        retry_notes.insert_or_assign(row.key(), fmt::format("{}: {}", kPermissionSetGroupRetryPhrase, reason));
        domain::ComponentDifference retry_row = row;
        retry_row.source.document = std::move(filtered->document);
        retry_rows.push_back(std::move(retry_row));
    }
    if (retry_rows.empty()) return;
    auto package = send_retry_package(service, session, retry_rows, token);
    // The org may still apply this job, so the groups keep their Failed status and just gain the
    // sentence saying so.
    if (package && package->may_still_apply) {
        for (const auto& retry_row : retry_rows) {
            note_a_retry_that_may_still_apply(
                service, *package, first_result(summary, retry_row.key(), ComponentDeploymentStatus::Failed), retried);
        }
        return;
    }
    if (!package || !package->package_completed) return;
    const auto results = results_by_key(package->component_results);
    for (const auto& retry_row : retry_rows) {
        const auto result = results.find(retry_row.key());
        // A group the package gave no result for keeps the failure it had.
        if (result == results.end()) continue;
        // The FAILED result chose the group, so it is the one the retry's outcome replaces.
        auto* target = first_result(summary, retry_row.key(), ComponentDeploymentStatus::Failed);
        if (target == nullptr) continue;
        std::string message = service.sanitize_diagnostic(result->second->message);
        const std::string& note = retry_notes.at(retry_row.key());
        // The target's cleaned answer comes first and the note after it. The note is also recorded
        // on its own with the document that was sent, even if the group failed again.
        deploy::append_row_note(message, note);
        *target = domain::ComponentDeploymentResult{retry_row.key(), std::move(message), result->second->operation,
                                                    result->second->status};
        retried.record(retry_row.key(), retry_row.source.document, note);
    }
}

}  // namespace ambrel::app::adaptation
