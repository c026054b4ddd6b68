#pragma once

// The commit step of a deploy to a branch: "git commit" in the temporary worktree that holds the staged
// deploy (detached at the commit the deploy checked, so that commit is the parent), then the branch moved
// from that commit to the new one by compare-and-swap ("update-ref {ref} {new} {old}"; a branch that
// must not exist yet: the zero id as the old value), and, when the deploy writes the repository's own
// working tree, that working tree and its index given the deployed paths as the commit holds them (and
// HEAD pointed at the branch when its first commit made it); a file the commit removes goes from there
// too, its folder staying.
//
// Whatever "git commit" ended with (its exit status, its time-out, a gateway error), the worktree's HEAD
// says whether the commit was made; once made, the swap is tried. Whatever the swap ended with, the
// branch's tip, read again, says whether the branch holds the commit; once it holds it the step takes
// the committed road: it never undoes the commit, and its failures say that the commit is kept. Every
// git command of the step runs on the gateway it is given, which the deploy binds to no token, so the
// operation's end (or the session's) does not stop it half-way; "git commit" has its own time-out.
//
// Failures (GitError), nothing committed to the branch: the commit's own error (git's cleaned message,
// or the gateway's) when no commit was made; kChangedWhileWritingSentence when the branch moved since
// the deploy's check; the swap's error when it failed with the branch where it was. The commit kept on
// the branch: kUnconfirmedCommitSentence when its tip cannot be read, kWorkingTreeBehindSentence when
// the working tree could not be given the deployed files. Internal to git_deploy; one deploy's thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

struct CommitStep {
    // The user's repository: the branch is moved there, and its working tree given the paths.
    std::filesystem::path repository;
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
    // The repository's own working tree is the deploy's: it gets the deployed paths from the commit
    // afterwards, and HEAD is pointed at the branch when `point_head`.
    bool in_place = false;
    bool point_head = false;
    // The paths the commit writes and those it removes.
    std::vector<std::string> written;
    std::vector<std::string> removed;
    std::size_t argument_budget = 0;
    std::chrono::milliseconds commit_timeout{0};
};

// The new commit's id, or the failure.
std::expected<std::string, git::GitError> run_commit_step(const git::GitGateway& gateway, const CommitStep& step);

}  // namespace ambrel::deployment::git_deploy
