#pragma once

// The result of a deploy to a git branch that did not fail as a whole: the new commit (none when every
// row failed where the deploy planned it, so nothing was committed), one result per row and, when the
// user's working tree was left as it was, what to run to bring the commit's files in (or what was not
// brought in as the commit holds it). Plain data,
// handed through the application unchanged.

#include <optional>
#include <string>
#include <vector>

#include "domain/deployment.hpp"

namespace ambrel::deployment::git_deploy {

struct GitDeploySummary {
    // The id of the new commit; empty when nothing was committed (every row failed).
    std::string commit;
    // One per row.
    std::vector<domain::ComponentDeploymentResult> results;
    // Set when the checked-out branch holds the commit but the user's working tree changed while it was
    // made, so the deployed files were not brought into it (kNotBroughtInSentence, kHeadElsewhereSentence),
    // or when they were brought in around a change of the user's or past a failing hook.
    std::optional<std::string> working_tree_note = std::nullopt;

    bool operator==(const GitDeploySummary&) const = default;
};

}  // namespace ambrel::deployment::git_deploy
