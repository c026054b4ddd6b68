#pragma once

// The commit step of a deploy to a branch, written as git's own plumbing writes a commit made elsewhere (as
// `git stash` writes its commits): the tree of the deploy's private index ("write-tree", with the hooks folder
// turned off, so no post-index-change hook of the user's runs), then "commit-tree" with the configuration of the
// user's own commit on the branch (commit_context.hpp), the fixed message and the commit the deploy checked as its
// only parent (none for a repository's first commit), unsigned; no commit, checkout or index hook runs, and the
// commit takes the identity the user's own commit on that branch takes. The commit is checked before
// the branch moves: its parents must be exactly the commit the deploy checked (none for a first commit), and its tree
// must differ from that commit's in exactly the entries the deploy staged.
//
// Then the branch moves from that commit to the new one, or not at all. Right before it moves, the step takes the
// index lock of every working tree of the repository, so no checkout of
// the branch can begin while it looks and moves it, and one under way refuses the deploy (kIndexLockedSentence);
// then it reads which working tree has the branch checked out (for a repository's first commit, which has the
// unborn branch HEAD named when the deploy began), and refuses a branch that a working tree is rebasing or
// bisecting. The working tree that has it moves together with the branch, as fast_forward.hpp describes. When
// none has it, the branch moves by compare-and-swap ("update-ref {ref} {new} {old}"; a branch that must not
// exist yet: the zero id as the old value), which runs the repository's reference-transaction hook as the user's
// own ref updates run it, and the working trees are read once more: one that checked the branch out meanwhile is
// brought to the commit by the same step, or the branch goes back by compare-and-swap. A branch checked out
// anywhere never moves under its working tree. Whatever the swap ended with, the branch's tip, read again, says
// whether the branch holds the commit. Every git command of the step runs on the gateway it is given, which the
// deploy binds to no token, so the operation's end (or the session's) does not stop it half-way. When nothing was
// committed the deploy's commit stays unreferenced.
//
// Failures (GitError), nothing committed to the branch: kCommitNotWrittenSentence with git's reason when the tree
// or the commit could not be written; kCommitNotAsStagedSentence when the commit is not what the deploy staged;
// kChangedWhileWritingSentence when the branch moved since the deploy's check; kNewBranchExistsSentence when a
// branch the deploy makes was made by another writer meanwhile, kCheckedOutWhileWritingSentence when it was
// checked out as an unborn branch; the swap's error when it failed with the branch where it was; the failures of
// fast_forward.hpp. The commit not the branch's tip: kMovedAgainSentence when the swap's own hook (or another
// writer) moved the branch on right after it, which is left where it is. The commit possibly on the branch:
// kUnconfirmedCommitSentence when its tip cannot be read after a swap, or a swap could not be taken back.
// Internal to git_deploy; one deploy's thread.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/private_index.hpp"
#include "deployment/git_deploy/working_trees.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

struct CommitStep {
    // The user's repository: the commit is written there and the branch is moved there.
    std::filesystem::path repository;
    RepositoryFolders folders;
    // The repository's working trees as git listed them when the deploy began; none where they were not listed.
    std::optional<std::vector<Worktree>> worktrees;
    // The private index that holds the staged deploy.
    const PrivateIndex* index = nullptr;
    // git with the configuration of the user's own commit on the branch (commit_context.hpp): "commit-tree" runs
    // there.
    const git::GitGateway* context = nullptr;
    // The branch's name (messages) and ref, and the name of the commit the deploy builds on in what is said (the
    // branch, or the base of a new one).
    std::string branch;
    std::string branch_ref;
    std::string read_as;
    // The commit the deploy builds on. With `first_commit` it is the empty tree, and the deploy's commit has no
    // parent.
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
    // The tree the stage wrote of the private index, and what it changes against `start` as git read it back
    // (StagedPlan): the commit is made of that tree. None: the step writes the tree and reads the commit back.
    std::optional<std::string> tree;
    std::map<std::string, RawChange> tree_changes;
    // The absolute hooks folder of the user's repository: where a reference-transaction hook that refuses the
    // branch's move would be.
    std::optional<std::string> hooks_path;
};

// The new commit's id, with what the working tree that moved says of itself (fast_forward.hpp).
struct CommitMade {
    std::string commit;
    std::vector<std::string> notes;
};

std::expected<CommitMade, git::GitError> run_commit_step(const git::GitGateway& gateway, CommitStep step);

}  // namespace ambrel::deployment::git_deploy
