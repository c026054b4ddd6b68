#pragma once

// The result of a deploy to a git branch that did not fail as a whole: the new commit (none when every
// row failed where the deploy planned it, so nothing was committed) and one result per row. Plain data,
// handed through the application unchanged.

#include <string>
#include <vector>

#include "domain/deployment.hpp"

namespace ambrel::deployment::git_deploy {

struct GitDeploySummary {
    // The id of the new commit; empty when nothing was committed (every row failed).
    std::string commit;
    // One per row.
    std::vector<domain::ComponentDeploymentResult> results;
    // What the deploy says besides (where HEAD is when it moved as the branch did).
    std::vector<std::string> notes;

    bool operator==(const GitDeploySummary&) const = default;
};

}  // namespace ambrel::deployment::git_deploy
