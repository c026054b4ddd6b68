#include "deployment/git_deploy/working_trees.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "git/repo_path.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

constexpr std::string_view kLockFileSuffix = ".lock";
// The creation mode git gives a lock file, before the umask.
constexpr mode_t kLockFileMode = 0666;
// What a linked working tree's git folder says of the folder that is it ("{folder}/.git").
constexpr std::string_view kGitdirFile = "gitdir";
constexpr std::string_view kDotGit = "/.git";
// Where the common git folder keeps its linked worktrees' own git folders, and what says one is locked.
constexpr std::string_view kWorktreesFolder = "worktrees";
// The file beside a folder of a deploy's own that its process holds.
constexpr std::string_view kHoldSuffix = ".lock";
// In a rebase's folder, the refs it updates once it ends: each a line of its own, then two lines of ids.
constexpr std::string_view kUpdateRefsFile = "update-refs";
constexpr std::size_t kUpdateRefsLines = 3;
// git's state files of a working tree, in the order they are asked for after the three folders.
constexpr std::string_view kStatePaths[] = {"index",       "HEAD",         "MERGE_HEAD",   "CHERRY_PICK_HEAD",
                                            "REVERT_HEAD", "rebase-apply", "rebase-merge", "BISECT_LOG",
                                            "BISECT_START"};
// git prints three folders, then the state paths.
static_assert(kViewLines == 3 + std::size(kStatePaths));
constexpr std::string_view kFoldersUnreadableSentence =
    "git printed the git folders of {} as paths this deploy cannot read, so nothing was committed.";

// A path git printed, run in `folder`: relative ones are relative to it, and every one is found again by its
// own bytes.
std::optional<std::filesystem::path> printed_in(std::string_view line, const std::filesystem::path& folder) {
    if (line.empty()) return std::nullopt;
    const std::filesystem::path printed(line);
    if (printed.is_relative()) {
        if (line.find(text::kReplacementUtf8) != std::string_view::npos) return std::nullopt;
        return folder / printed;
    }
    return git::repo_path::printed_path(line, folder);
}

bool same_file(const std::filesystem::path& one, const std::filesystem::path& other) {
    std::error_code error;
    return std::filesystem::equivalent(one, other, error) && !error;
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error)) && !error;
}

// The branch a state file names, as git reads it: "refs/heads/{name}" gives the name; "detached HEAD", or
// nothing, none.
std::optional<std::string> branch_in(const std::filesystem::path& file) {
    auto bytes = platform_fs::files::read_regular_file(file);
    if (!bytes) return std::nullopt;
    std::string_view name = *bytes;
    while (name.ends_with('\n')) name.remove_suffix(1);
    if (name.empty() || name == "detached HEAD") return std::nullopt;
    if (name.starts_with(kHeadsPrefix)) name.remove_prefix(kHeadsPrefix.size());
    return std::string(name);
}

// The view of a working tree whose git folder is `git_dir`, as git lays its state files out there.
WorkingTreeView view_in(const std::filesystem::path& folder, const std::filesystem::path& git_dir) {
    WorkingTreeView view;
    view.folder = folder;
    view.index = git_dir / "index";
    view.head = git_dir / "HEAD";
    view.merge_head = git_dir / "MERGE_HEAD";
    view.cherry_pick_head = git_dir / "CHERRY_PICK_HEAD";
    view.revert_head = git_dir / "REVERT_HEAD";
    view.rebase_apply = git_dir / "rebase-apply";
    view.rebase_merge = git_dir / "rebase-merge";
    view.bisect_log = git_dir / "BISECT_LOG";
    view.bisect_start = git_dir / "BISECT_START";
    return view;
}

// The folder a linked working tree's git folder names, as git lists it: its "gitdir" without its one line end
// and without "/.git"; relative to that git folder where git wrote it so.
std::optional<std::filesystem::path> named_folder(const std::filesystem::path& git_dir) {
    auto bytes = platform_fs::files::read_regular_file(git_dir / kGitdirFile);
    if (!bytes) return std::nullopt;
    std::string_view line = git::repo_path::printed_line(*bytes);
    if (line.ends_with(kDotGit)) line.remove_suffix(kDotGit.size());
    if (line.empty()) return std::nullopt;
    const std::filesystem::path named(line);
    return named.is_absolute() ? named : (git_dir / named).lexically_normal();
}

// The states of a listed working tree, from the git folder git reads them in without running there: the
// common one for the repository's own, for a linked one the folder below `{common}/worktrees` whose "gitdir"
// names it (found by its bytes, or by its text where git's listing reached us decoded).
std::optional<WorkingTreeView> kept_view(const RepositoryFolders& repository, const Worktree& worktree) {
    const std::filesystem::path folder(worktree.folder);
    if (worktree.main) return view_in(folder, repository.common_dir);
    std::error_code error;
    for (std::filesystem::directory_iterator it(repository.common_dir / kWorktreesFolder, error), end;
         !error && it != end; it.increment(error)) {
        const auto named = named_folder(it->path());
        if (!named) continue;
        if (named->lexically_normal() == folder.lexically_normal() ||
            text::decode_lossy(named->native()) == worktree.folder) {
            return view_in(folder, it->path());
        }
    }
    return std::nullopt;
}

// The view of a listed working tree from what git printed for view_questions() in its folder; none where git
// does not take the folder as that working tree: the top of a working tree whose git folder shares the
// repository's common one, the repository's own with that common folder as its git folder, a linked one with a
// git folder whose "gitdir" names this folder.
std::optional<WorkingTreeView> taken_view(const RepositoryFolders& repository, const Worktree& worktree,
                                          const std::vector<std::filesystem::path>& paths) {
    const std::filesystem::path folder(worktree.folder);
    const std::filesystem::path& git_dir = paths[0];
    bool taken = same_file(paths[1], repository.common_dir) && same_file(paths[2], folder);
    if (taken && worktree.main) {
        taken = same_file(git_dir, repository.common_dir);
    } else if (taken) {
        auto named = platform_fs::files::read_regular_file(git_dir / kGitdirFile);
        std::string_view line = named ? git::repo_path::printed_line(*named) : std::string_view();
        if (line.ends_with(kDotGit)) line.remove_suffix(kDotGit.size());
        const auto listed = line.empty() ? std::nullopt : printed_in(line, git_dir);
        taken = listed && same_file(*listed, folder);
    }
    if (!taken) return std::nullopt;
    WorkingTreeView view;
    view.folder = folder;
    view.index = paths[3];
    view.head = paths[4];
    view.merge_head = paths[5];
    view.cherry_pick_head = paths[6];
    view.revert_head = paths[7];
    view.rebase_apply = paths[8];
    view.rebase_merge = paths[9];
    view.bisect_log = paths[10];
    view.bisect_start = paths[11];
    return view;
}

GitError not_found(const RepositoryFolders& repository, const Worktree& worktree, std::string_view branch) {
    return GitError::command_failed(fmt::format(fmt::runtime(kWorkingTreeNotFoundSentence),
                                                shown(repository.folder.native()), shown(worktree.folder),
                                                shown(branch)));
}

}  // namespace

std::optional<std::vector<std::string_view>> printed_lines(std::string_view output, std::size_t count) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        lines.push_back(output.substr(0, end));
        output.remove_prefix(end + 1);
    }
    if (lines.size() != count) return std::nullopt;
    return lines;
}

bool RepositoryFolders::is_main() const { return same_file(git_dir, common_dir); }

std::expected<RepositoryFolders, GitError> read_repository_folders(const git::GitGateway& gateway,
                                                                   const std::filesystem::path& repository) {
    auto output = gateway.execute(repository, {"rev-parse", "--absolute-git-dir", "--git-common-dir"});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::unexpected(command_failed(*output, repository, repository));
    const auto lines = printed_lines(output->stdout_text, 2);
    if (!lines) return repository_folders_from(std::nullopt, repository);
    return repository_folders_from(std::pair((*lines)[0], (*lines)[1]), repository);
}

std::expected<RepositoryFolders, GitError> repository_folders_from(
    const std::optional<std::pair<std::string_view, std::string_view>>& printed,
    const std::filesystem::path& repository) {
    std::optional<std::filesystem::path> git_dir = printed ? printed_in(printed->first, repository) : std::nullopt;
    std::optional<std::filesystem::path> common = printed ? printed_in(printed->second, repository) : std::nullopt;
    if (!git_dir || !common) {
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(kFoldersUnreadableSentence), shown(repository.native()))));
    }
    return RepositoryFolders{repository, std::move(*git_dir), std::move(*common), {}};
}

std::expected<std::vector<Worktree>, GitError> list_worktrees(const git::GitGateway& gateway,
                                                              const RepositoryFolders& repository) {
    const std::filesystem::path& folder = repository.folder;
    auto listed = gateway.execute(folder, {"worktree", "list", "--porcelain", "-z"});
    if (!listed) return std::unexpected(GitError::from_gateway(listed.error()));
    char separator = '\0';
    if (listed->exit_code != 0) {
        // git before 2.36 refuses -z here; its line form says the same.
        listed = gateway.execute(folder, {"worktree", "list", "--porcelain"});
        if (!listed) return std::unexpected(GitError::from_gateway(listed.error()));
        if (listed->exit_code != 0) return std::unexpected(command_failed(*listed, folder, folder));
        separator = '\n';
    }
    std::vector<Worktree> worktrees;
    std::string_view rest = listed->stdout_text;
    while (!rest.empty()) {
        const std::size_t end = rest.find(separator);
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("worktree ")) {
            worktrees.push_back({std::string(line.substr(9)), std::nullopt, worktrees.empty(), std::nullopt});
        } else if (line.starts_with("branch ") && !worktrees.empty()) {
            worktrees.back().head = std::string(line.substr(7));
        } else if ((line == "locked" || line.starts_with("locked ")) && !worktrees.empty()) {
            worktrees.back().locked = std::string(line.substr(std::min<std::size_t>(line.size(), 7)));
        }
    }
    for (Worktree& worktree : worktrees) {
        if (worktree.main && repository.is_main()) {
            // git names its own working tree after the common git folder, which is another folder where
            // `.git` is a link or the git folder is kept apart: the repository given is that working tree.
            worktree.folder = folder.native();
        } else if (auto found = git::repo_path::printed_path(worktree.folder, folder)) {
            // git's output reached us decoded: a folder whose name is not UTF-8 is found again from the
            // repository, so git never runs in a folder that only its decoded name names.
            worktree.folder = found->native();
        }
    }
    return worktrees;
}

std::span<const std::string> view_questions() {
    static const std::vector<std::string> questions = [] {
        std::vector<std::string> asked{"--absolute-git-dir", "--git-common-dir", "--show-toplevel"};
        for (const std::string_view path : kStatePaths) asked.insert(asked.end(), {"--git-path", std::string(path)});
        return asked;
    }();
    return questions;
}

std::vector<std::filesystem::path> printed_view(std::span<const std::string_view> lines,
                                                const std::filesystem::path& folder) {
    if (lines.size() != kViewLines) return {};
    std::vector<std::filesystem::path> paths;
    for (const std::string_view line : lines) {
        auto path = printed_in(line, folder);
        if (!path) return {};
        paths.push_back(std::move(*path));
    }
    return paths;
}

std::expected<WorkingTreeView, GitError> view_working_tree(const git::GitGateway& gateway,
                                                           const RepositoryFolders& repository,
                                                           const Worktree& worktree, std::string_view branch) {
    const std::filesystem::path folder(worktree.folder);
    if (!repository.own_view.empty() && same_file(folder, repository.folder)) {
        if (auto view = taken_view(repository, worktree, repository.own_view)) return std::move(*view);
    }
    std::vector<std::string> args{"rev-parse"};
    args.insert(args.end(), view_questions().begin(), view_questions().end());
    auto output = gateway.execute(folder, args);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    const auto lines = output->exit_code == 0 ? printed_lines(output->stdout_text, kViewLines) : std::nullopt;
    const std::vector<std::filesystem::path> paths =
        lines ? printed_view(*lines, folder) : std::vector<std::filesystem::path>();
    auto view = paths.empty() ? std::nullopt : taken_view(repository, worktree, paths);
    if (!view) return std::unexpected(not_found(repository, worktree, branch));
    return std::move(*view);
}

std::optional<std::pair<std::string, std::string>> WorkingTreeView::unconcluded() const {
    const struct {
        std::string_view operation;
        const std::filesystem::path& file;
    } operations[] = {{"merge", merge_head}, {"cherry-pick", cherry_pick_head}, {"revert", revert_head}};
    for (const auto& [operation, file] : operations) {
        if (entry_exists(file)) return std::pair{std::string(operation), file.filename().string()};
    }
    // git am keeps its state where a rebase of the apply backend does; "applying" tells them apart.
    if (entry_exists(rebase_apply / "applying")) return std::pair{std::string("am"), rebase_apply.filename().string()};
    return std::nullopt;
}

std::optional<std::string> WorkingTreeView::rebasing() const {
    if (entry_exists(rebase_apply))
        return entry_exists(rebase_apply / "applying") ? std::nullopt : branch_in(rebase_apply / "head-name");
    if (entry_exists(rebase_merge)) return branch_in(rebase_merge / "head-name");
    return std::nullopt;
}

std::optional<std::string> WorkingTreeView::bisecting() const {
    return entry_exists(bisect_log) ? branch_in(bisect_start) : std::nullopt;
}

std::vector<std::string> WorkingTreeView::updating() const {
    std::vector<std::string> refs;
    auto bytes = platform_fs::files::read_regular_file(rebase_merge / kUpdateRefsFile);
    if (!bytes) return refs;
    std::string_view rest = *bytes;
    for (std::size_t line = 0; !rest.empty(); ++line) {
        const std::size_t end = rest.find('\n');
        if (line % kUpdateRefsLines == 0) refs.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return refs;
}

std::expected<void, GitError> refuse_branch_in_use(const git::GitGateway& gateway, const RepositoryFolders& repository,
                                                   const std::vector<Worktree>& worktrees, std::string_view branch) {
    const std::string ref = fmt::format("{}{}", kHeadsPrefix, branch);
    for (const Worktree& worktree : worktrees) {
        // git counts a branch in use by a rebase or a bisect wherever HEAD is, detached or not ("git branch
        // -f" refuses it all the same).
        // git reads the states in the working tree's own git folder, which stays where the folder is away (its
        // drive not mounted, or moved); a git folder not found so is asked of git in the folder.
        std::optional<WorkingTreeView> states = kept_view(repository, worktree);
        if (!states) {
            auto view = view_working_tree(gateway, repository, worktree, branch);
            if (!view) continue;
            states = std::move(*view);
        }
        const auto refused = [&](std::string_view sentence) {
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(sentence), shown(branch), shown(states->folder.native()))));
        };
        if (states->rebasing() == branch) return refused(kBranchRebasedSentence);
        if (states->bisecting() == branch) return refused(kBranchBisectedSentence);
        const std::vector<std::string> updated = states->updating();
        if (std::ranges::find(updated, ref) != updated.end()) return refused(kBranchUpdatedByRebaseSentence);
    }
    return {};
}

std::optional<GitError> unconcluded_refusal(const WorkingTreeView& view, std::string_view branch) {
    const auto unconcluded = view.unconcluded();
    if (!unconcluded) return std::nullopt;
    const auto& [operation, file] = *unconcluded;
    return GitError::command_failed(fmt::format(fmt::runtime(kUnconcludedSentence), shown(view.folder.native()),
                                                operation, shown(file), shown(branch), operation));
}

LockFile::LockFile(std::filesystem::path target) : target_(std::move(target)), lock_(target_) {
    lock_ += kLockFileSuffix;
}

LockFile::LockFile(LockFile&& other) noexcept
    : target_(std::move(other.target_)),
      lock_(std::move(other.lock_)),
      fd_(std::exchange(other.fd_, -1)),
      held_(std::exchange(other.held_, false)) {}

LockFile::~LockFile() { release(); }

std::error_code LockFile::take(std::string_view record) {
    const int fd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    if (fd < 0) return platform_fs::files::last_error();
    platform_fs::files::UniqueFd owned(fd);
    // Held before the record is written: one who looks at a lock holding a record finds it held while it is.
    // A look at the new, empty file may hold it for a moment; this waits for that.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const std::error_code error = platform_fs::files::last_error();
            (void)::unlink(lock_.c_str());
            return error;
        }
    }
    if (const std::error_code error = platform_fs::files::write_all(fd, record)) {
        (void)::unlink(lock_.c_str());
        return error;
    }
    fd_ = owned.release();
    held_ = true;
    return {};
}

std::error_code LockFile::commit(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return platform_fs::files::last_error();
    if (const std::error_code error = platform_fs::files::write_all(fd_, bytes)) return error;
    if (::rename(lock_.c_str(), target_.c_str()) != 0) return platform_fs::files::last_error();
    ::close(std::exchange(fd_, -1));
    held_ = false;
    return {};
}

void LockFile::release() {
    if (!held_) return;
    // Removed while still held, so no look takes the file for a stopped deploy's meanwhile.
    (void)::unlink(lock_.c_str());
    ::close(std::exchange(fd_, -1));
    held_ = false;
}

git::GitError index_lock_refusal(const std::filesystem::path& folder, const LockFile& lock, std::error_code error,
                                 std::string_view branch) {
    return GitError::command_failed(fmt::format(fmt::runtime(kIndexLockNotTakenSentence), shown(folder.native()),
                                                shown(text::decode_lossy(lock.path().native())),
                                                git::io_error_description(error), shown(branch)));
}

std::expected<std::optional<FolderHold>, std::error_code> FolderHold::take(const std::filesystem::path& folder) {
    std::filesystem::path file = folder;
    file += kHoldSuffix;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
        const std::error_code error = platform_fs::files::last_error();
        // Something already at the name that cannot be opened (a folder, a link, another user's file) takes
        // it: the name is passed over, and what is there left alone.
        struct stat there {};
        if (::lstat(file.c_str(), &there) == 0) return std::optional<FolderHold>();
        return std::unexpected(error);
    }
    platform_fs::files::UniqueFd owned(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) return std::optional<FolderHold>();
        return std::unexpected(platform_fs::files::last_error());
    }
    // The holder before may have removed the file between its opening here and the flock: the hold is only
    // of the file the name still names, or another process could hold the name through a new one.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::lstat(file.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        return std::optional<FolderHold>();
    }
    return std::optional<FolderHold>(FolderHold(std::move(file), owned.release()));
}

FolderHold::FolderHold(FolderHold&& other) noexcept
    : file_(std::move(other.file_)), fd_(std::exchange(other.fd_, -1)) {}

FolderHold::~FolderHold() {
    if (fd_ < 0) return;
    // Removed while held, so no process that opened it meanwhile takes it as the name's.
    ::unlink(file_.c_str());
    ::close(fd_);
}

std::optional<std::filesystem::path> registered_folder(const std::filesystem::path& git_dir) {
    return named_folder(git_dir);
}

}  // namespace ambrel::deployment::git_deploy
