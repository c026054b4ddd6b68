#pragma once

// The commit step of a deploy to a branch: "git commit" in the temporary worktree that holds the staged
// deploy (detached at the commit the deploy checked, so that commit is the parent), with the hooks
// folder of the user's repository, then the branch moved from that commit to the new one by
// compare-and-swap ("update-ref {ref} {new} {old}"; a branch that must not exist yet: the zero id as the
// old value), and, when the deploy writes the repository's own working tree, that working tree and its
// index given the deployed paths as the commit holds them (and HEAD pointed at the branch when its first
// commit made it; see bring_in.hpp); a file the commit removes goes from there too, its folder staying.
// The working tree is given them only when HEAD named the branch (for a first commit, what it named when
// the deploy began) both when the deploy's guards looked (`seen`) and now, and the paths' index entries
// and files are what they were then; otherwise it is left as it is, and the step says what the index
// holds and how to bring the files in (kNotBroughtInSentence, kHeadElsewhereSentence).
//
// Whatever "git commit" ended with (its exit status, its time-out, a gateway error), the worktree's HEAD
// says whether the commit was made; once made, the swap is tried. Whatever the swap ended with, the
// branch's tip, read again, says whether the branch holds the commit; once it holds it the step takes
// the committed road: it never undoes the commit, and its failures say that the commit is kept. Every
// git command of the step runs on the gateway it is given, which the deploy binds to no token, so the
// operation's end (or the session's) does not stop it half-way; "git commit" has its own time-out.
//
// Failures (GitError), nothing committed to the branch: the commit's own error (git's cleaned message,
// kHookRefusedSentence when a refusing commit printed nothing, or the gateway's) when no commit was made;
// kChangedWhileWritingSentence when the branch moved since the deploy's check; kNewBranchExistsSentence
// when a branch the deploy makes was made by another writer meanwhile; the swap's error when it failed
// with the branch where it was. The commit possibly or surely on the branch: kUnconfirmedCommitSentence
// when its tip cannot be read after a failed swap; kWorkingTreeBehindSentence (with what the index holds
// and how to finish) when the working tree could not be given the deployed files, kHeadNotPointedSentence
// when HEAD could not be made to name the branch of a first commit.
// Internal to git_deploy; one deploy's thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deployment/git_deploy/working_tree_state.hpp"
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
    // What the working tree held at those paths when the deploy's guards looked (in place only), and the
    // ref HEAD must name then and before the files are brought in: the branch's, or for a first commit
    // what HEAD named when the deploy began (none: detached).
    std::optional<WorkingTreeState> seen;
    std::optional<std::string> head_ref;
    // The absolute hooks folder of the user's repository, given to "git commit".
    std::optional<std::string> hooks_path;
    std::size_t argument_budget = 0;
    std::chrono::milliseconds commit_timeout{0};
};

struct CommitOutcome {
    // The new commit's id.
    std::string commit;
    // kNotBroughtInSentence or kHeadElsewhereSentence when the working tree changed meanwhile and was left
    // as it was; kBringInExitSentence and kChangedWhileBringingInSentence when the files were brought in
    // with a failing hook or around the user's changes.
    std::optional<std::string> working_tree_note;
};

// The new commit, or the failure.
std::expected<CommitOutcome, git::GitError> run_commit_step(const git::GitGateway& gateway, const CommitStep& step);

}  // namespace ambrel::deployment::git_deploy
