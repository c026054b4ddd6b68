#pragma once

// The commit step of a deploy to a branch: "git commit" in the temporary worktree that holds the staged
// deploy (detached at the commit the deploy checked, so that commit is the parent), with the hooks
// folder of the user's repository; then the branch moves from that commit to the new one, or not at all.
// Right before it moves, the step takes the index lock of every working tree of the repository (but the
// temporary worktrees of deploys), so no checkout of the branch can begin while it looks and moves it, and
// one under way refuses the deploy (kIndexLockedSentence); then it reads which working tree has the branch
// checked out (for a repository's first commit, which has the unborn branch HEAD named when the deploy
// began), and refuses a branch that a working tree is rebasing or bisecting. The working tree that has it
// moves together with the branch, as fast_forward.hpp describes. When none has it, the branch moves by
// compare-and-swap ("update-ref {ref} {new} {old}"; a branch that must not exist yet: the zero id as the old
// value), and the working trees are read once more: one that checked the branch out meanwhile is brought
// to the commit by the same step, or the branch goes back by compare-and-swap. A branch checked out
// anywhere never moves under its working tree.
//
// "git commit" runs as git commits a change made elsewhere (a cherry-pick, a rebase, am): with "--no-verify",
// so neither pre-commit nor commit-msg runs (they judge a change made in the user's working tree and a message
// the user wrote; the deploy's commit is neither), and the user's other hooks as the user's own commits run
// them, with none of the deploy's own options (git hands them on to the hooks). Whatever it ended with (its
// exit status, its time-out, a gateway error),
// the worktree's HEAD says whether the commit was made, and the commit is checked before the branch moves,
// since the hooks run in between: its parent must be the commit the deploy checked (none for a first commit)
// and its tree must differ from that commit's in exactly the paths the deploy staged (never a file of a row that
// failed: a hook that commits one is refused as for a path it added). A path a hook added or
// dropped, or a HEAD a hook moved, moves nothing; a staged path whose blob or mode a hook changed (a formatter
// run by a post-commit hook that amends the commit) stands, and is named. Whatever the swap ended with, the
// branch's tip, read again, says whether the branch holds the commit. Every git command of the step runs
// on the gateway it is given, which the deploy binds to no token, so the operation's end (or the
// session's) does not stop it half-way; "git commit" has its own time-out. When nothing was committed the
// deploy's commit stays unreferenced.
//
// Failures (GitError), nothing committed to the branch: the commit's own error (git's cleaned message,
// kHookRefusedSentence when a refusing commit printed nothing, kCommitTimedOutSentence when it ran out of
// time, or the gateway's) when no commit was made; kHookMovedHeadSentence or kHookChangedCommitSentence when
// the commit is not what the deploy staged;
// kChangedWhileWritingSentence when the branch moved since the deploy's check; kNewBranchExistsSentence
// when a branch the deploy makes was made by another writer meanwhile, kCheckedOutWhileWritingSentence
// when it was checked out as an unborn branch; the swap's error when it failed with the branch where it
// was; the failures of fast_forward.hpp. The commit not the branch's tip: kMovedAgainSentence when the
// swap's own hook (or another writer) moved the branch on right after it, which is left where it is. The
// commit possibly on the branch: kUnconfirmedCommitSentence when its tip cannot be read after a swap, or a
// swap could not be taken back.
// Internal to git_deploy; one deploy's thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/working_trees.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

struct CommitStep {
    // The user's repository: the branch is moved there.
    std::filesystem::path repository;
    RepositoryFolders folders;
    // The temporary worktree holding the staged deploy.
    std::filesystem::path worktree;
    // The branch's name (messages) and ref.
    std::string branch;
    std::string branch_ref;
    // The commit the worktree was made at. With `first_commit` it is an empty root made for the
    // occasion that the commit replaces (amends), so the deploy's commit has no parent.
    std::string start;
    bool first_commit = false;
    // The branch's commit the swap expects; none: the branch must not exist.
    std::optional<std::string> expected_tip;
    std::string message;
    // For a first commit, the ref HEAD named when the deploy began (none: detached): the working tree
    // whose HEAD still names it, still unborn, takes the commit, and HEAD then names the branch.
    std::optional<std::string> head_ref;
    // The paths the commit writes or removes, and those of them it adds (absent from the tree at `start`).
    std::vector<std::string> paths;
    std::vector<std::string> new_paths;
    // Of those, the folders the commit makes (absent from the tree at `start`): the working tree that takes the
    // commit must not hold anything but a folder there.
    std::vector<std::string> new_folders;
    // What the commit must change against `start`, path by path: the entry staged, or none for a path it
    // removes.
    std::map<std::string, std::optional<TreeEntry>> expected;
    // The absolute hooks folder of the user's repository, given to "git commit".
    std::optional<std::string> hooks_path;
    std::chrono::milliseconds commit_timeout{0};
};

// The new commit's id, with what the working tree that moved says of itself (fast_forward.hpp), and the
// deploy's paths whose file a hook of the repository changed as it was committed (the commit holds the hook's
// version).
struct CommitMade {
    std::string commit;
    std::vector<std::string> notes;
    std::vector<std::string> changed_by_hooks;
};

std::expected<CommitMade, git::GitError> run_commit_step(const git::GitGateway& gateway, const CommitStep& step);

}  // namespace ambrel::deployment::git_deploy
