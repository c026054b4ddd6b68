#pragma once

// What a deploy to a branch leaves in a repository when its server is stopped before the deploy ended (killed
// during the commit step), found and said where the user looks next: the next compare, inspection or deploy of
// that repository. Only what is certainly a deploy's own is taken for one:
//   - a lock a deploy takes (a working tree's index.lock, and HEAD.lock for a first commit) holds the deploy's
//     record (kDeployLockMark, then the branch's ref, the commit the working tree held and the deploy's commit,
//     one a line), and the deploy holds an flock on it for as long as it holds the lock, which the system lets go
//     when the server ends, however it ends: a lock holding the record that no process holds is a stopped
//     deploy's; one of any other content is another git's, and is never taken for one;
//   - beside the index, the copy the deploy's two-way merge writes ("index.deploy", and git's
//     "index.deploy.lock") and the old index kept by a second name ("index.before-deploy") exist only while a
//     deploy holds that index's lock: where no lock is there, or a stopped deploy's, they are a stopped deploy's;
//   - a temporary worktree of a deploy that no process holds (working_trees.hpp).
//
// `settle_stopped_deploys` looks in the git folder of every working tree of the repository, in-process (git runs only
// where it finds something). What holds nothing of the user's is removed as it is named, so it is named once: a
// stopped deploy's locks (in working trees it never moved too), its index copy and kept index, its temporary
// worktree. The lock of the working tree that was taking the deploy (its HEAD names the deploy's branch, or the copy
// lies beside its index) keeps the record, renamed "index.stopped-deploy" (no git waits for that name), as long as
// that working tree holds changes of the deploy that its branch lacks: the notice then names the branch, the
// commit, the files and the command that drops them, each time it is asked, and a compare never reads those files
// as the branch (the caller refuses a side that reads that working tree). Once the branch holds the commit, or the
// working tree holds nothing of it, the record goes too.
//
// Nothing fails: a file that cannot be read or removed is passed over, and a state git cannot tell is said as such.
// Internal to git_deploy, and used by the git ports; git runs through the gateway on the caller's thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/git_deploy/working_trees.hpp"
#include "git/gateway.hpp"

namespace ambrel::deployment::git_deploy {

// The first line of the record a deploy's lock holds.
inline constexpr std::string_view kDeployLockMark = "Quillary: the lock of a deploy to a branch";
// Beside a working tree's index: the record of a stopped deploy whose changes that working tree holds.
inline constexpr std::string_view kStoppedDeployRecord = "index.stopped-deploy";

// The branch, its commit: the stopped deploy's branch holds its commit.
inline constexpr std::string_view kStoppedCommittedSentence =
    "A deploy of this server to {} was stopped before it ended, once {} held its commit {}.";
// The branch, the branch, the commit, the working tree's folder, the files that differ there (shown as a list),
// then the command that drops them.
inline constexpr std::string_view kStoppedUnsettledSentence =
    "A deploy of this server to {} was stopped before it ended: {} does not hold its commit {}, but the working "
    "tree in {} holds its changes to {}, staged or not. Run `{}` there to drop them, or commit them to keep them.";
// The branch, the branch, the commit and the working tree's folder.
inline constexpr std::string_view kStoppedSettledSentence =
    "A deploy of this server to {} was stopped before it ended: {} does not hold its commit {}, and the working "
    "tree in {} holds nothing of it.";
// The working tree's folder, where the deploy's copy lay but its record was gone (its lock removed by hand), or
// git could not tell what the working tree holds of it.
inline constexpr std::string_view kStoppedUnknownSentence =
    "A deploy of this server was stopped before it ended in {}: `git status` there shows what it left.";
// What was removed: files, and temporary worktrees as kStoppedWorktreeEntry names them.
inline constexpr std::string_view kStoppedLeftSentence =
    "It left these, which nothing holds now, and they were removed: {}.";
inline constexpr std::string_view kStoppedWorktreeEntry = "its temporary worktree {}";
// After the notice where a compare refuses to read the working tree that holds a stopped deploy's changes: the
// branch.
inline constexpr std::string_view kStoppedNotReadSentence =
    "A compare does not read that working tree as {} while it holds them; compare again once they are gone.";

// The record a deploy's lock holds: `branch_ref` moves from `from` to `commit`.
std::string deploy_lock_record(std::string_view branch_ref, std::string_view from, std::string_view commit);

// A working tree that holds changes of a stopped deploy that its branch lacks.
struct UnsettledWorkingTree {
    std::filesystem::path folder;
    std::string branch_ref;
};

struct StoppedDeploys {
    // What was found, in one text; empty when nothing was.
    std::string notice;
    std::vector<UnsettledWorkingTree> unsettled;
};

// Looks for what stopped deploys left in the repository (their temporary worktrees: those below `base_directory`),
// removes what holds nothing of the user's, and says so.
StoppedDeploys settle_stopped_deploys(const git::GitGateway& gateway, const RepositoryFolders& repository,
                                      const std::filesystem::path& base_directory);

// Whether a side that reads `folder`'s working tree as `branch_ref` reads files of a stopped deploy.
bool reads_unsettled(const StoppedDeploys& stopped, const std::filesystem::path& folder, std::string_view branch_ref);

}  // namespace ambrel::deployment::git_deploy
