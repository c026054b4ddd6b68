/*
 * Decides which rows of a deploy send metadata, turns rows that cannot go out into failed results,
 * and finds results by key. takes_part narrows deploys_metadata by type and by leaving out edited
 * rows. The fail functions both report rows through failed_result and then drop them with
 * remove_rows, so a row's key moves from the package list to the failed list.
 */
#include "app/adaptation/row_notes.hpp"

#include <algorithm>

#include "metadata/adaptation/user_permission_filter/user_permission_filter.hpp"
#include "text/text.hpp"

namespace ambrel::app::adaptation {

bool deploys_metadata(const domain::ComponentDifference& row, bool include_edited) {
    using domain::MetadataDeployScope;
    // A row with no change or with another deploy scope is out even when deployable. The row's
    // type is not looked at here; takes_part adds that test.
    return row.deployable && row.change != domain::ChangeKind::NoChange &&
           (row.deploy_scope == MetadataDeployScope::Full || row.deploy_scope == MetadataDeployScope::TrackingOnly) &&
           (include_edited || !row.edited);
}

bool takes_part(const domain::ComponentDifference& row, metadata_types::MetadataType type) {
    return row.key().metadata_type == type && deploys_metadata(row, false);
}

domain::ComponentDeploymentResult failed_result(const domain::ComponentDifference& row, std::string message) {
    return domain::ComponentDeploymentResult{row.key(), std::move(message), row.change,
                                             domain::ComponentDeploymentStatus::Failed};
}

void fail_profile_rows(std::vector<domain::ComponentDeploymentResult>& failed,
                       std::vector<domain::ComponentDifference>& rows, const std::set<domain::ComponentKey>& keys,
                       std::string message) {
    for (const auto& row : rows) {
        // The message is copied for each row, since moving it would leave the second matching row
        // with an unspecified text.
        if (keys.contains(row.key())) failed.push_back(failed_result(row, message));
    }
    // Removal has to follow the loop: the failed results are built from the rows that it erases.
    remove_rows(rows, keys);
}

void fail_permission_set_rows(std::vector<domain::ComponentDeploymentResult>& failed,
                              std::vector<domain::ComponentDifference>& rows,
                              const std::set<domain::ComponentKey>& keys, std::string message) {
    fail_profile_rows(failed, rows, keys, std::move(message));
}

void remove_rows(std::vector<domain::ComponentDifference>& rows, const std::set<domain::ComponentKey>& keys) {
    if (keys.empty()) return;
    std::erase_if(rows, [&](const domain::ComponentDifference& row) { return keys.contains(row.key()); });
}

std::string capped_names(const std::vector<std::string>& names) {
    return metadata::adaptation::user_permission_filter::listed_names(names);
}

// The pointer leads into component_results, so callers can change the result in place, but adding
// to or erasing from that vector can invalidate it.
domain::ComponentDeploymentResult* first_result(deployment::DeploymentSummary& summary, const domain::ComponentKey& key,
                                                std::optional<domain::ComponentDeploymentStatus> status) {
    for (auto& result : summary.component_results) {
        if (result.key == key && (!status || result.status == *status)) return &result;
    }
    return nullptr;
}

std::map<domain::ComponentKey, const domain::ComponentDeploymentResult*> results_by_key(
    const std::vector<domain::ComponentDeploymentResult>& results) {
    std::map<domain::ComponentKey, const domain::ComponentDeploymentResult*> index;
    // The index holds addresses of elements in `results`, so that vector must outlive the map and
    // stay unchanged while it is used.
    for (const auto& result : results) index.insert_or_assign(result.key, &result);
    return index;
}

}  // namespace ambrel::app::adaptation
