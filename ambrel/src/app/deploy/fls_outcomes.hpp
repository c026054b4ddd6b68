#pragma once

// The field-level-security rows a deploy says itself, beside those the synchroniser reports: the
// permissions of rows that did not deploy, which get no access (a NotAttempted row per chosen container
// with the row's own failure, and a note that names them), and the grants a commit to a branch carried in
// the profiles and permission sets whose documents it changed. Pure functions; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ports/port_result.hpp"
#include "deployment/deployment_summary.hpp"
#include "domain/deployment.hpp"
#include "domain/fls.hpp"
#include "domain/permission.hpp"

namespace ambrel::app::deploy {

inline constexpr std::string_view kNotDeployedRow =
    "The component did not deploy, so its access was not synchronised: {}";
inline constexpr std::string_view kNotDeployedNote =
    "Field-level security was not synchronised for {} component(s) that did not deploy: {}.";

// A permission whose row did not deploy, with that row's failure. Both point into values the caller keeps.
struct NotDeployedPermission {
    const domain::PermissionSubject* subject;
    const std::string* failure;
};

// Adds to `summary` the rows of the permissions that did not deploy, each chosen container's (none when
// the containers are all of them, not known one by one), and one leading note that names them in order;
// nothing for none.
void say_not_deployed_permissions(const std::vector<NotDeployedPermission>& permissions,
                                  const ports::ContainerSelection& containers, deployment::DeploymentSummary& summary);

// The rows of the grants a commit to a branch carried: for each container document the merge changed, one
// per grant it changed there, as the commit left the document: Updated with `committed` (the commit's
// sentence), Failed with the sentence of the commit's own row for the document, or NotAttempted with
// `committed` when nothing was committed; sorted as every permission result is.
std::vector<domain::FlsResult> committed_fls_results(
    const ports::MergedContainers& merged, const std::vector<domain::ComponentDeploymentResult>& commit_results,
    bool nothing_committed, const std::string& committed);

}  // namespace ambrel::app::deploy
