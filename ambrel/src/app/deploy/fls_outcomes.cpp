/*
 * Turns the outcome of a deploy into field-level-security rows along two separate paths. One takes
 * permissions whose components did not deploy and adds rows and a single note to the deploy
 * summary. The other matches merged container grants against a commit's results and returns a
 * sorted list of rows. Neither keeps state between calls.
 */
#include "app/deploy/fls_outcomes.hpp"

#include "app/adaptation/row_notes.hpp"
#include "app/deploy/message_format.hpp"
#include "app/deploy/org_bindings.hpp"
#include "app/wire_ids.hpp"
#include "metadata_types/metadata_type.hpp"

namespace ambrel::app::deploy {

void say_not_deployed_permissions(const std::vector<NotDeployedPermission>& permissions,
                                  const ports::ContainerSelection& containers, deployment::DeploymentSummary& summary) {
    if (permissions.empty()) return;
    std::vector<std::string> names;
    names.reserve(permissions.size());
    for (const auto& [subject, failure] : permissions) {
        // The failure text goes in as an argument, so braces inside it are not read as
        // placeholders.
        auto rows = unsettled_fls_results(containers, {*subject}, format(kNotDeployedRow, *failure));
        summary.fls_results.insert(summary.fls_results.end(), std::make_move_iterator(rows.begin()),
                                   std::make_move_iterator(rows.end()));
        names.push_back(subject->api_name());
    }
    summary.detail_notes.leading_notes.push_back(
        format(kNotDeployedNote, permissions.size(), adaptation::capped_names(names)));
}

std::vector<domain::FlsResult> committed_fls_results(
    const ports::MergedContainers& merged, const std::vector<domain::ComponentDeploymentResult>& commit_results,
    bool nothing_committed, const std::string& committed) {
    std::vector<domain::FlsResult> results;
    for (const auto& [key, grants] : merged.grants) {
        if (!merged.documents.contains(key)) continue;
        const auto& [kind, name] = key;
        const auto type = metadata_types::metadata_type_by_wire_id(
            kind == domain::FlsContainerKind::Profile ? kProfileWireId : kPermissionSetWireId);
        domain::FlsResultStatus status =
            nothing_committed ? domain::FlsResultStatus::NotAttempted : domain::FlsResultStatus::Updated;
        std::string message = committed;
        // A commit row for this container that is not Succeeded overrides the starting status,
        // even NotAttempted, and the first such row supplies the message. If the wire id has no
        // known type, no row can match and the starting status stands.
        for (const auto& result : commit_results) {
            if (type && result.key == domain::ComponentKey{*type, name} &&
                result.status != domain::ComponentDeploymentStatus::Succeeded) {
                status = domain::FlsResultStatus::Failed;
                message = result.message;
                break;
            }
        }
        // Every grant shares its container's outcome: a failed document with three grants yields
        // three Failed rows with the same message.
        for (const auto& [subject, grant] : grants) {
            results.push_back(domain::FlsResult{name, name, subject, message, kind, status, grant});
        }
    }
    sort_fls_results(results);
    return results;
}

}  // namespace ambrel::app::deploy
