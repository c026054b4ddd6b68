#pragma once

// What a deploy to a branch leaves in a repository when its server is stopped before the deploy ended (killed
// during the commit step), found and said where the user looks next: the next compare, inspection or deploy of
// that repository. Only what carries a deploy's own record is taken for one:
//   - the working tree a deploy moves with its branch holds the deploy's record (kDeployRecordName, in that working
//     tree's git folder) from before anything of it changes to the end of the move: its first line kDeployRecordMark,
//     then the branch's ref, the commit the working tree held, the deploy's commit and the files the deploy makes
//     beside the index (its copy, the old index kept aside), one a line. The deploy holds an flock on it for as long
//     as it runs, which the system lets go when the server ends, however it ends; no git command of the user's
//     removes it (git says to remove only index.lock);
//   - a lock a deploy takes (a working tree's index.lock, and HEAD.lock for a first commit) holds the deploy's lock
//     record (kDeployLockMark, then the branch's ref and the two commits), flocked the same way: one that no process
//     holds is a stopped deploy's; a lock of any other content is another git's, and is never taken for one;
//   - a view of a branch in the common git folder, and a private folder below the base folder, that no process
//     holds (commit_context.hpp, private_index.hpp).
//
// `settle_stopped_deploys` looks in the git folder of every working tree of the repository, in-process (git runs only
// where it finds something). What holds nothing of the user's is removed as it is named, so it is named once: a
// stopped deploy's locks (in working trees it never moved too), the files its record names, its view of a branch.
// The record stays as long as that working tree holds changes of the deploy that its branch lacks (a user who
// removed index.lock as git advised included): the notice then names the branch, the commit, the files and the
// command that drops them, each time it is asked, and a compare never reads those files as the branch (the caller
// refuses a side that reads that working tree). Once the branch holds the commit, or the working tree holds nothing
// of it, the record goes too. Files that carry no record (an index copy of the user's own, say) are never touched
// nor named.
//
// Nothing fails: a file that cannot be read or removed is passed over, and a state git cannot tell is said as such.
// Internal to git_deploy, and used by the git ports; git runs through the gateway on the caller's thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "deployment/git_deploy/working_trees.hpp"
#include "git/gateway.hpp"

namespace ambrel::deployment::git_deploy {

// The first line of the record a deploy's lock holds.
inline constexpr std::string_view kDeployLockMark = "Quillary: the lock of a deploy to a branch";
// In the git folder of the working tree a deploy moves: its record, and the record's first line.
inline constexpr std::string_view kDeployRecordName = "quillary-deploy-record";
inline constexpr std::string_view kDeployRecordMark = "Quillary: the record of a deploy to a branch";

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
// The branch, the branch, the commit, the working tree's folder and the first symbolic link there where git
// records a folder: git judging the working tree would read through it.
inline constexpr std::string_view kStoppedLinkedSentence =
    "A deploy of this server to {} was stopped before it ended: {} does not hold its commit {}, and the working "
    "tree in {} holds a symbolic link where git records a folder ({}), so what it holds of that deploy is not read. "
    "Put the folder back there, or commit the link, and look again.";
// The working tree's folder, where git could not tell what the working tree holds of the stopped deploy.
inline constexpr std::string_view kStoppedUnknownSentence =
    "A deploy of this server was stopped before it ended in {}: `git status` there shows what it left.";
// What was removed: files and folders.
inline constexpr std::string_view kStoppedLeftSentence =
    "It left these, which nothing holds now, and they were removed: {}.";
// After the notice where a compare refuses to read the working tree that holds a stopped deploy's changes: the
// branch.
inline constexpr std::string_view kStoppedNotReadSentence =
    "A compare does not read that working tree as {} while it holds them; compare again once they are gone.";

// The record a deploy's lock holds: `branch_ref` moves from `from` to `commit`.
std::string deploy_lock_record(std::string_view branch_ref, std::string_view from, std::string_view commit);

// The record of one deploy moving one working tree, made before anything of the working tree changes: created
// (never through a link, never over an existing file) in the working tree's git folder, held with an flock while it
// lives, and removed when it goes, unless `keep` said the deploy ends leaving changes of its own there.
class DeployRecord {
public:
    // The record in `git_dir` of `branch_ref` moving from `from` to `commit`, naming `files`, the names of the files
    // the deploy makes in that folder; `file_exists` where a file of that name is there.
    static std::expected<DeployRecord, std::error_code> take(const std::filesystem::path& git_dir,
                                                             std::string_view branch_ref, std::string_view from,
                                                             std::string_view commit,
                                                             const std::vector<std::string>& files);
    DeployRecord(DeployRecord&& other) noexcept;
    DeployRecord(const DeployRecord&) = delete;
    DeployRecord& operator=(const DeployRecord&) = delete;
    DeployRecord& operator=(DeployRecord&&) = delete;
    ~DeployRecord();

    // The record stays for the next look once this goes.
    void keep() noexcept { kept_ = true; }

private:
    DeployRecord(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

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

// Looks for what stopped deploys left in the repository (and their private folders below `base_directory`), removes
// what holds nothing of the user's, and says so.
StoppedDeploys settle_stopped_deploys(const git::GitGateway& gateway, const RepositoryFolders& repository,
                                      const std::filesystem::path& base_directory);

// Whether a side that reads `folder`'s working tree as `branch_ref` reads files of a stopped deploy.
bool reads_unsettled(const StoppedDeploys& stopped, const std::filesystem::path& folder, std::string_view branch_ref);

}  // namespace ambrel::deployment::git_deploy
