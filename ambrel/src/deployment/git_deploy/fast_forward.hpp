#pragma once

// Moving a branch that a working tree has checked out together with that working tree, the way `git merge
// --ff-only` moves it, and only while the deploy holds that working tree's index.lock (taken as git takes
// it, beside the index that "git rev-parse --git-path index" names there), so a git command of the user's
// that would write the index waits for none and fails instead, and one another git holds refuses the step
// with nothing changed. For a repository's first commit the step also holds HEAD's own lock from its look
// at HEAD to its write of HEAD, as git does, so a `git checkout -b` of the user's (which takes no index
// lock) fails meanwhile instead of being undone. Under the locks HEAD must name the branch (for a first
// commit, the unborn branch it named when the deploy began, still unborn), the branch must be where the
// step expects it, and no merge, cherry-pick, revert or am may be under way there (as git refuses a
// fast-forward then).
//
// A copy of the index, beside it, takes git's own two-way merge ("update-index --refresh", then "read-tree
// -m -u {from} {commit}" with GIT_INDEX_FILE at the copy) from the commit the working tree holds to the
// deploy's: git writes the files as its checkout writes them (filters, line endings, the stat data,
// sparse-checkout patterns and skip-worktree bits). A path of the commit that holds a change of the user's
// (a new or untracked file included) refuses the step before git writes anything, and so does anything
// present where the commit adds a file (an ignored file, which git's merge would take for expendable, named
// as ignored with kIgnoredInTheWaySentence, and an untracked file or link, which `git stash` does not take,
// with kUntrackedInTheWaySentence), or anything but a folder where it makes a folder (a file or a
// link at a new bundle's folder), looked at right before the merge. git stopping part of the way (a folder it cannot
// write, a full disk, a git that was killed) puts back what it wrote, from the old index, a file that cannot be written
// stopping none of the rest, and says the deploy failed, or names the files that still differ.
//
// Then, as `git merge` orders it, the index is installed (the copy renamed over it, the lock still held)
// before the branch moves: a server killed after that leaves the branch, the index and the files agreeing,
// or the deploy staged over the old branch, never the deploy's revert staged. The branch moves by
// compare-and-swap, run in that working tree so its HEAD log gets the entry, and HEAD is read again: where
// it still resolves to the commit (renamed, or detached at it, meanwhile) the working tree keeps the commit
// and the step says where HEAD is; anywhere else the branch, the index and the files go back. ORIG_HEAD
// names the commit the working tree held once it moved. A failure once the files moved puts the branch back
// by compare-and-swap and the files back by the reverse two-way merge, before the locks go; a file the user
// saved meanwhile keeps what they saved, and the failure names it. While the new index is in, the old one
// is kept by a second name beside it (a link): where the reverse merge cannot run (a full disk, a working
// tree moved away meanwhile), it goes back by a rename, which needs no space, and the failure names the files
// that still differ from it. So the step ends with the branch, the index and the files holding the commit
// (the user's other changes as they were), or with none of them changed but the files it names.
//
// The index copy is written with the hooks folder turned off, so the step runs no hook of the user's: a
// fast-forward that runs none of its own (no post-checkout, no post-merge); moving the branch (with HEAD, which
// names it) and ORIG_HEAD runs reference-transaction as the user's own `git merge --ff-only` runs it, with none
// of the deploy's own options, and a hook that refuses the branch's move moves nothing (kRefUpdateRefusedSentence).
//
// Failures (GitError CommandFailed), each with nothing of the branch, the index or the files changed:
// kBranchNotMovedSentence, kRefUpdateRefusedSentence, kIndexLockedSentence, kHeadMovedSentence,
// kUnbornBranchMadeSentence, kChangedWhileWritingSentence, kNewBranchExistsSentence, kWorkingTreeChangedSentence,
// kIgnoredInTheWaySentence, kUntrackedInTheWaySentence, kWorkingTreeNotMovedSentence, kUnconcludedSentence,
// kMovedAgainSentence (HEAD still names the branch, which moved on right after the swap); and, when the branch or the
// files could not be put back, kUnconfirmedCommitSentence or kFilesNotPutBackSentence, or after the failure's own
// sentence kIndexAsItWasSentence (kIndexLeftStagedSentence where not even the old index could go back);
// kSavedMeanwhileSentence follows a failure that kept files the user saved. Internal to git_deploy; one deploy's
// thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deployment/git_deploy/private_index.hpp"
#include "deployment/git_deploy/working_trees.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

struct FastForward {
    // The repository (messages) and the working tree that has the branch checked out.
    std::filesystem::path repository;
    WorkingTreeView working_tree;
    // Its index lock when the caller holds it already; the step takes it otherwise.
    LockFile* index_lock = nullptr;
    // The branch's name (messages) and ref, and the ref HEAD must name under the lock: the branch's, or
    // for a repository's first commit the unborn branch HEAD named when the deploy began.
    std::string branch;
    std::string branch_ref;
    std::string head_ref;
    bool first_commit = false;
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
    // The paths the commit writes or removes, whose uncommitted changes are named when git refuses, and those
    // of them the commit adds (none in the tree the working tree holds), which must not exist there.
    std::vector<std::string> paths;
    std::vector<std::string> new_paths;
    // The folders the commit makes, where the working tree must hold nothing but a folder.
    std::vector<std::string> new_folders;
    // The git folder the repository's working trees share, where the branch's tip is read again when the
    // working tree's own folder cannot be run in.
    std::filesystem::path common_dir;
    // The private index that made the commit, beside which the reverse merge that leaves out the files the user
    // saved meanwhile makes its trees.
    const PrivateIndex* index = nullptr;
    // The hooks folder of the user's repository (git_runs.hpp: a reference-transaction hook that refuses).
    std::optional<std::string> hooks_path;
};

// What the working tree holds once it moved: nothing to say, or where HEAD is when it no longer names the
// branch (renamed, or detached at the commit, while the branch moved).
std::expected<std::optional<std::string>, git::GitError> fast_forward(const git::GitGateway& gateway,
                                                                      const FastForward& step);

}  // namespace ambrel::deployment::git_deploy
