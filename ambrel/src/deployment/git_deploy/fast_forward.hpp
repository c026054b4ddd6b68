#pragma once

// Moving a branch that a working tree has checked out together with that working tree, the way `git merge
// --ff-only` moves it, and only while the deploy holds that working tree's index.lock, taken as git takes
// it: created exclusively beside the index that "git rev-parse --git-path index" names there, so a git
// command of the user's that would write the index waits for none and fails instead, and one another git
// holds refuses the step with nothing changed. Under the lock HEAD must name the branch (for a
// repository's first commit, the unborn branch it named when the deploy began, still unborn) and the
// branch must be where the step expects it. The lock file itself holds a copy of the index, which git's
// own two-way merge ("update-index --refresh", then "read-tree -m -u {from} {commit}" with GIT_INDEX_FILE
// at the lock) takes from the commit the working tree holds to the deploy's: git writes the files as its
// checkout writes them (filters, line endings, the stat data in the index, sparse-checkout patterns and
// skip-worktree bits) and refuses, changing nothing, where a path it must change holds a change of the
// user's (a new or untracked file included). Then the branch moves by compare-and-swap (unless it holds the
// commit already), HEAD is pointed at it for a first commit that makes another branch, HEAD is read again,
// and the index is installed by renaming the lock over it. A failure once the files moved puts the branch
// back by compare-and-swap and the files back by the reverse two-way merge, before the lock goes; a file the
// user saved meanwhile keeps what they saved (the reverse leaves that path out). So the step ends with the
// branch, the index and the files holding the commit (the user's other changes as they were), or with none
// of them changed.
//
// The private index is written with the hooks folder turned off, so the step runs no hook of the user's:
// a fast-forward that runs none of its own (no post-checkout, no post-merge); moving the branch runs
// reference-transaction, as every ref update does.
//
// Failures (GitError CommandFailed), each with nothing of the branch, the index or the files changed:
// kIndexLockedSentence, kHeadMovedSentence, kUnbornBranchMadeSentence, kChangedWhileWritingSentence,
// kNewBranchExistsSentence, kWorkingTreeChangedSentence, kWorkingTreeNotMovedSentence; and, when the branch
// or the files could not be put back, kUnconfirmedCommitSentence or kFilesNotPutBackSentence.
// Internal to git_deploy; one deploy's thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// A working tree of the repository, from "git worktree list --porcelain": its folder and the ref its HEAD
// names (none when detached).
struct Worktree {
    std::string folder;
    std::optional<std::string> head;
};

// Every working tree of the repository, its own first; git before 2.36 lists them line by line.
std::expected<std::vector<Worktree>, git::GitError> list_worktrees(const git::GitGateway& gateway,
                                                                   const std::filesystem::path& repository);

struct FastForward {
    // The repository, where the branch moves, and the folder of the working tree that has it checked out.
    std::filesystem::path repository;
    std::string working_tree;
    // The branch's name (messages) and ref, and the ref HEAD must name under the lock: the branch's, or
    // for a repository's first commit the unborn branch HEAD named when the deploy began.
    std::string branch;
    std::string branch_ref;
    std::string head_ref;
    // With `swap`, the branch moves from `expected_tip` (none: it must not exist) to the commit; without,
    // it must hold the commit already, moved there before the working tree checked it out.
    bool swap = true;
    std::optional<std::string> expected_tip;
    // The commit whose tree the working tree holds (the branch's old tip, or the empty root of a first
    // commit) and the deploy's commit.
    std::string from;
    std::string commit;
    // The message of the branch's ref log.
    std::string message;
    // The paths the commit writes or removes, whose uncommitted changes are named when git refuses.
    std::vector<std::string> paths;
    // The temporary worktree that made the commit (its index holds it), for the reverse merge that leaves
    // out the files the user saved meanwhile.
    std::filesystem::path scratch;
};

std::expected<void, git::GitError> fast_forward(const git::GitGateway& gateway, const FastForward& step);

}  // namespace ambrel::deployment::git_deploy
