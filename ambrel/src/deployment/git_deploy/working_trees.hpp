#pragma once

// The working trees of the repository a deploy writes to, as git takes them. git lists them ("worktree
// list"), but names the repository's own working tree after its git folder, which is wrong where `.git`
// is a link to another folder's or the git folder is kept apart: the repository's own working tree is the
// folder the deploy was given whenever that folder is it (its git folder is the common one), and any other
// listed folder counts only where git, run there, takes it as that working tree (the top of its work tree,
// and for a linked one the git folder whose "gitdir" names it). Each folder git prints is found again by
// its own bytes, and read back without its one line end only.
//
// In a working tree's own git folder lie what git counts as the branch being in use there besides having
// it checked out (a rebase or a bisect of it, and a rebase that is to update it, listed in the
// update-refs of `git rebase --update-refs`), and the operations a fast-forward refuses to run across (a
// merge, cherry-pick, revert or am not concluded): the deploy refuses them as git refuses to move such a
// branch ("git branch -f"). git reads a linked working tree's states in its own git folder
// (`{common}/worktrees/{id}`), which stays where the folder is away (its drive not mounted, or moved): where
// git cannot run in the folder, the deploy reads them there too. Its locks are taken as git takes them: a file beside
// the one they guard, created exclusively.
//
// Internal to git_deploy; calls through the gateway on the caller's thread.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// The folder of the working tree, its index.lock, why it could not be made, then the branch.
inline constexpr std::string_view kIndexLockNotTakenSentence =
    "Could not take the index lock of the working tree in {}: {} could not be made ({}), so nothing was committed to "
    "{}.";

// The folder, then the folder as git lists it: git does not take that folder as the working tree it lists.
inline constexpr std::string_view kWorkingTreeNotFoundSentence =
    "git lists a working tree of {} at {}, but does not take that folder as that working tree, so nothing was "
    "committed to {}. Repair it (git worktree repair) and deploy again.";
// The branch, then the folder of the working tree that is rebasing it, or bisecting it.
inline constexpr std::string_view kBranchRebasedSentence =
    "{} is being rebased in {}, so nothing was committed to it. Continue the rebase there (git rebase --continue) "
    "or abort it (git rebase --abort), then compare and deploy again.";
// The branch, then the folder of the working tree whose rebase lists it to be updated (--update-refs).
inline constexpr std::string_view kBranchUpdatedByRebaseSentence =
    "{} is to be updated by the rebase under way in {} (git rebase --update-refs), so nothing was committed to it. "
    "Continue the rebase there (git rebase --continue) or abort it (git rebase --abort), then compare and deploy "
    "again.";
inline constexpr std::string_view kBranchBisectedSentence =
    "{} is being bisected in {}, so nothing was committed to it. End the bisect there (git bisect reset), then "
    "compare and deploy again.";
// The folder, the operation, the file that says it is under way, the branch, the operation again.
inline constexpr std::string_view kUnconcludedSentence =
    "The working tree in {} has not concluded its {} ({} exists), so nothing was committed to {}. Conclude or abort "
    "the {} there, then compare and deploy again.";

// The repository a deploy was given: its folder (the top of its working tree, as named), its git folder
// and the git folder its working trees share.
struct RepositoryFolders {
    std::filesystem::path folder;
    std::filesystem::path git_dir;
    std::filesystem::path common_dir;
    // git's answers to view_questions() in `folder`, where they came in the run that read the folders (empty
    // otherwise): the view of the folder's own working tree is not asked again while they still hold.
    std::vector<std::filesystem::path> own_view;

    // Whether the folder is the repository's own working tree, not a linked one.
    bool is_main() const;
};

// The lines of a git output that prints one path a line; none when it does not hold exactly `count` (a path
// holding a line feed cannot be told apart).
std::optional<std::vector<std::string_view>> printed_lines(std::string_view output, std::size_t count);

std::expected<RepositoryFolders, git::GitError> read_repository_folders(const git::GitGateway& gateway,
                                                                        const std::filesystem::path& repository);
// The folders from the lines git printed for "--absolute-git-dir --git-common-dir" in the repository, asked
// together with other questions (none when they could not be told apart): read_repository_folders' answer.
std::expected<RepositoryFolders, git::GitError> repository_folders_from(
    const std::optional<std::pair<std::string_view, std::string_view>>& printed,
    const std::filesystem::path& repository);

// The questions that view a working tree, asked in its folder ("rev-parse"): its git folder, the common one,
// the top of its work tree, then where git keeps its index, HEAD and state files; git prints kViewLines lines.
std::span<const std::string> view_questions();
inline constexpr std::size_t kViewLines = 12;
// The paths git printed for view_questions() in `folder`; empty where one cannot be read.
std::vector<std::filesystem::path> printed_view(std::span<const std::string_view> lines,
                                                const std::filesystem::path& folder);

// A working tree of "worktree list --porcelain": its folder (the repository's own as the deploy was given
// it, when that is the one listed first), the ref its HEAD names (none when detached), whether it is
// the repository's own, and the reason git gives for its lock (empty for a lock without one; none when it
// is not locked).
struct Worktree {
    std::string folder;
    std::optional<std::string> head;
    bool main = false;
    std::optional<std::string> locked;
};

// Every working tree of the repository, its own first; git before 2.36 lists them line by line.
std::expected<std::vector<Worktree>, git::GitError> list_worktrees(const git::GitGateway& gateway,
                                                                   const RepositoryFolders& repository);

// Where git keeps what it knows of one working tree, read in its folder and checked to be that working tree.
struct WorkingTreeView {
    std::filesystem::path folder;
    std::filesystem::path index;
    std::filesystem::path head;
    // git's state files there.
    std::filesystem::path merge_head;
    std::filesystem::path cherry_pick_head;
    std::filesystem::path revert_head;
    std::filesystem::path rebase_apply;
    std::filesystem::path rebase_merge;
    std::filesystem::path bisect_log;
    std::filesystem::path bisect_start;

    // As the files say now: the operation not concluded there ("merge", "cherry-pick", "revert", "am") and
    // the file that says so.
    std::optional<std::pair<std::string, std::string>> unconcluded() const;
    // The branch (its short name) that a rebase, or a bisect, under way there works on.
    std::optional<std::string> rebasing() const;
    std::optional<std::string> bisecting() const;
    // The refs a rebase under way there is to update once it ends (its update-refs).
    std::vector<std::string> updating() const;
};

// The view of a listed working tree; kWorkingTreeNotFoundSentence (with `branch`) when git does not take
// the folder as that working tree. The repository's folder is viewed from its `own_view` while git's folders
// still take it as they did.
std::expected<WorkingTreeView, git::GitError> view_working_tree(const git::GitGateway& gateway,
                                                                const RepositoryFolders& repository,
                                                                const Worktree& worktree, std::string_view branch);

// kBranchRebasedSentence, kBranchBisectedSentence or kBranchUpdatedByRebaseSentence when a working tree works on
// the branch, whether its HEAD is detached or not. Each is read in its own git folder
// as git reads it, with no git run: the common one for the repository's own, for a linked one the folder
// whose "gitdir" names its listed folder, there even when that folder is away; where none does, git is
// asked in the folder, and one git cannot run in then is passed over.
std::expected<void, git::GitError> refuse_branch_in_use(const git::GitGateway& gateway,
                                                        const RepositoryFolders& repository,
                                                        const std::vector<Worktree>& worktrees,
                                                        std::string_view branch);

// kUnconcludedSentence for the view of the working tree that has the branch checked out, when an operation
// is under way there.
std::optional<git::GitError> unconcluded_refusal(const WorkingTreeView& view, std::string_view branch);

// A lock file of git's kind: "{target}.lock", created exclusively (never through a link), held until it is
// committed over the target or released. A deploy's lock holds its record (stopped_deploy.hpp), and the deploy holds
// an flock on it while it holds the lock, which the system lets go when the process ends: a lock a stopped deploy
// left is told by both.
class LockFile {
public:
    explicit LockFile(std::filesystem::path target);
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&&) = delete;
    ~LockFile();

    // Takes the lock with `record` as its content; `file_exists` when another process holds it.
    std::error_code take(std::string_view record);
    // The bytes become the target's whole content: written to the lock, which is renamed over the target.
    std::error_code commit(std::string_view bytes);
    void release();

    bool held() const { return held_; }
    const std::filesystem::path& path() const { return lock_; }
    const std::filesystem::path& target() const { return target_; }

private:
    std::filesystem::path target_;
    std::filesystem::path lock_;
    // The open lock file, flocked, while held.
    int fd_ = -1;
    bool held_ = false;
};

// kIndexLockNotTakenSentence for a lock that could not be made for another reason than another git's.
git::GitError index_lock_refusal(const std::filesystem::path& folder, const LockFile& lock, std::error_code error,
                                 std::string_view branch);

// A process's hold of a folder's name (a deploy's private folder, or its view of a branch): an flock on
// "{folder}.lock" beside the folder, which no other process (of any PID namespace sharing the folder) can take
// while this one lives, and which the kernel lets go when it ends. The lock file goes when the hold does.
class FolderHold {
public:
    // The hold, or none when another holds it or something already at the lock file's name cannot be opened
    // (a folder, a link, another user's file); the error when the lock file cannot be made.
    static std::expected<std::optional<FolderHold>, std::error_code> take(const std::filesystem::path& folder);

    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;
    FolderHold(FolderHold&& other) noexcept;
    FolderHold& operator=(FolderHold&&) = delete;
    ~FolderHold();

private:
    FolderHold(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}

    std::filesystem::path file_;
    int fd_ = -1;
};

// The folder a linked working tree's git folder (its registration below "{common}/worktrees") names, as git lists
// it.
std::optional<std::filesystem::path> registered_folder(const std::filesystem::path& git_dir);

}  // namespace ambrel::deployment::git_deploy
