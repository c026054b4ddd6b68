#pragma once

// How one deploy to a branch reaches it, decided from the repository as it is when the deploy starts: the branch
// the commit lands on (the branch a symbolic ref names, the local branch of a remote-tracking one), the commit it
// builds on and the one the swap expects, whether the repository's own working tree has the branch checked out
// (refused where another working tree has it, or where git counts it in use), and what the deploy takes along of
// the repository's configuration. And the refusal of a branch that moved since the compare where the move changed a
// place the plan looked at. Internal to git_deploy; one deploy's thread.
//
// Failures (GitError): the gateway's and the inspector's, the branch-name sentences of git/branch_name.hpp,
// kNewBranchExistsSentence, kSymbolicRefNotBranchSentence, kCheckedOutElsewhereSentence, those of
// working_trees.hpp (a branch in use, a working tree that has not concluded a merge), kChangedSinceCompareSentence
// and kLocalBranchDiffersSentence.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deployment/git_deploy/planner.hpp"
#include "deployment/git_deploy/working_trees.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "git/checkin_attributes.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

inline constexpr std::string_view kLocalRefFormat = "refs/heads/{}";

// A remote-tracking branch: its name ("origin/main") and ref.
struct Tracked {
    std::string name;
    std::string ref;
};
// How one deploy reaches its branch, decided from the repository as it is when the deploy starts.
struct Road {
    // The branch the commit lands on (named in messages) and its ref.
    std::string branch;
    std::string branch_ref;
    // The commit the deploy checked and builds on (the parent of its commit); none for a repository's
    // first commit.
    std::optional<std::string> start;
    // The branch's commit that the swap expects; none when the deploy makes the branch.
    std::optional<std::string> expected_tip;
    // The repository's own working tree has the branch checked out (or the first commit makes it):
    // the places the deploy looks at are read from its index and must hold no uncommitted change.
    bool in_place = false;
    // For a first commit, the ref HEAD names when the road is chosen: the working tree whose HEAD
    // still names it, still unborn, takes the commit.
    std::optional<std::string> head_ref;
    // The name given when the branch moved since the compare: the branch, or the base of a new one.
    std::string compared_name;
    // The absolute hooks folder of the user's repository: where a reference-transaction hook that refuses the
    // branch's move would be.
    std::string hooks_path;
    // The repository's folders as git takes them, and its working trees as the road was chosen (none
    // listed for a first commit or a branch the deploy makes).
    RepositoryFolders folders;
    std::optional<std::vector<Worktree>> worktrees;
    // How git takes files in, read in the repository with its promisor remotes where the road has a start.
    std::optional<git::checkin::Configuration> checkin;
    // Whether a setting of the configuration depends on the branch HEAD names (an includeIf "onbranch:").
    bool on_branch = false;
    // A remote-tracking branch whose local branch the deploy writes, where that local branch exists.
    std::optional<Tracked> tracked;
};

// What the road to a local branch that is its own ref asks git, where the deploy asked it already (side by side
// with its other first questions): whether git takes the branch's name, and the repository's working trees.
struct EarlyAnswers {
    std::optional<std::expected<bool, git::GitError>> valid_name;
    std::optional<std::expected<std::vector<Worktree>, git::GitError>> worktrees;
};

// The road to `branch`. `folders` are the repository's, read as the road is chosen; `asked_tip`, the local branch's
// commit and the ref its name comes to, where the run that found the repository read them; `early`, what was asked
// already of that branch's road.
std::expected<Road, git::GitError> choose_road(const git::GitGateway& gateway, const std::filesystem::path& repository,
                                               const endpoint::GitBranchRef& branch, RepositoryFolders folders,
                                               const std::optional<std::pair<std::string, std::string>>& asked_tip,
                                               EarlyAnswers early = {});

// Whether `asked_tip` (as choose_road takes it) says the local branch `branch` is its own ref and holds a commit:
// the road to it then begins with the questions EarlyAnswers holds.
bool is_own_tip(const std::optional<std::pair<std::string, std::string>>& asked_tip, std::string_view branch_ref);

// Whether the repository holds the local branch `name`.
std::expected<bool, git::GitError> local_branch_exists(const git::GitGateway& gateway,
                                                       const std::filesystem::path& repository, std::string_view name);

// kChangedSinceCompareSentence when a place the plan looked at changed between the commit the compare read and the
// one the road builds on; for a remote-tracking branch that the compare read as it still is,
// kLocalBranchDiffersSentence instead.
std::expected<void, git::GitError> refuse_changed_on_road(const git::GitGateway& gateway,
                                                          const std::filesystem::path& repository, const Road& road,
                                                          const std::optional<std::string>& compared, const Plan& plan,
                                                          std::size_t budget);

}  // namespace ambrel::deployment::git_deploy
