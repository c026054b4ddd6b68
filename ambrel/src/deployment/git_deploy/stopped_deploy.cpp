#include "deployment/git_deploy/stopped_deploy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "deployment/git_deploy/commit_context.hpp"
#include "deployment/git_deploy/forward_state.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/private_index.hpp"
#include "diagnostics/sanitize.hpp"
#include "git/repo_path.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using platform_fs::files::UniqueFd;

constexpr std::string_view kStoppedIndexLock = "index.lock";
constexpr std::string_view kStoppedHeadLock = "HEAD.lock";
constexpr std::string_view kStoppedHeadFile = "HEAD";
constexpr std::string_view kStoppedWorktreesFolder = "worktrees";
constexpr std::string_view kStoppedLockedFile = "locked";
constexpr std::string_view kStoppedIndexFile = "index";
constexpr std::string_view kStoppedLockSuffix = ".lock";
// What a deploy keeps beside the index only while it holds that index's lock: the copy its two-way merge writes
// (fast_forward.hpp), git's lock of that copy, and the old index by a second name.
const std::string kStoppedIndexCopies[] = {
    std::string(kStoppedIndexFile) + std::string(kIndexCopySuffix),
    std::string(kStoppedIndexFile) + std::string(kIndexCopySuffix) + std::string(kStoppedLockSuffix),
    std::string(kStoppedIndexFile) + std::string(kIndexKeptSuffix)};
// The record's keys, one line each after the mark.
constexpr std::string_view kRecordBranchKey = "branch ";
constexpr std::string_view kRecordFromKey = "from ";
constexpr std::string_view kRecordCommitKey = "commit ";
// A record is a few short lines.
constexpr std::size_t kMostRecordBytes = 4096;
constexpr std::string_view kStoppedSymbolicRefPrefix = "ref: ";
// The command that drops a stopped deploy's changes from a working tree, whatever it left there: its files staged
// over the old branch, or written unstaged with its new ones untracked.
constexpr std::string_view kStoppedDropCommand =
    "git reset -q -- {0} && git clean -fq -- {0} && git ls-files -z -- {0} | git checkout-index -fqz --stdin";

struct Record {
    std::string branch_ref;
    std::string from;
    std::string commit;
};

std::optional<Record> parse_record(std::string_view text) {
    const std::vector<std::string_view> lines = git::gateway::output_pieces(text, '\n');
    if (lines.size() != 4 || lines[0] != kDeployLockMark) return std::nullopt;
    const auto value = [](std::string_view line, std::string_view key) -> std::optional<std::string> {
        if (!line.starts_with(key) || line.size() == key.size()) return std::nullopt;
        return std::string(line.substr(key.size()));
    };
    auto branch = value(lines[1], kRecordBranchKey);
    auto from = value(lines[2], kRecordFromKey);
    auto commit = value(lines[3], kRecordCommitKey);
    if (!branch || !from || !commit || !git::gateway::is_object_id(*from) || !git::gateway::is_object_id(*commit)) {
        return std::nullopt;
    }
    return Record{std::move(*branch), std::move(*from), std::move(*commit)};
}

// A regular file at `path` (a link is not followed) that holds a deploy's record and that no process holds,
// opened and held with an flock, so that no deploy takes it while it is looked at; none otherwise.
struct HeldRecord {
    UniqueFd fd;
    Record record;
};

std::optional<HeldRecord> stale_record(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owned(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    auto bytes = platform_fs::files::read_open_regular_file(fd, kMostRecordBytes);
    if (!bytes) return std::nullopt;
    auto record = parse_record(*bytes);
    if (!record) return std::nullopt;
    // The name must still be the file held.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return std::nullopt;
    }
    return HeldRecord{std::move(owned), std::move(*record)};
}

// The index's lock, taken as git takes it (a new file by that name, never a link followed) for as long as this
// lives; not held when the name is there already.
class IndexLock {
public:
    explicit IndexLock(std::filesystem::path path) : path_(std::move(path)) {
        held_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)).get() >= 0;
    }
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;
    ~IndexLock() {
        if (held_) ::unlink(path_.c_str());
    }
    bool held() const noexcept { return held_; }

private:
    std::filesystem::path path_;
    bool held_ = false;
};

bool regular_file_at(const std::filesystem::path& path) {
    struct stat there {};
    return ::lstat(path.c_str(), &there) == 0 && S_ISREG(there.st_mode);
}

bool present(const std::filesystem::path& path) {
    struct stat there {};
    return ::lstat(path.c_str(), &there) == 0 || errno != ENOENT;
}

// The ref a git folder's HEAD names; empty when it is detached or cannot be read.
std::string head_ref_in(const std::filesystem::path& git_dir) {
    auto bytes = platform_fs::files::read_regular_file(git_dir / kStoppedHeadFile, kMostRecordBytes);
    if (!bytes) return {};
    const std::string_view line = git::repo_path::printed_line(*bytes);
    return line.starts_with(kStoppedSymbolicRefPrefix) ? std::string(line.substr(kStoppedSymbolicRefPrefix.size()))
                                                       : std::string();
}

std::string shown_path(const std::filesystem::path& path) { return shown(text::decode_lossy(path.native())); }

// What one look at the repository found.
class Look {
public:
    Look(const git::GitGateway& gateway, const RepositoryFolders& repository)
        : gateway_(gateway), repository_(repository) {}

    // The views of branches that deploys made in the common git folder (commit_context.hpp), and their private
    // folders below `base_directory` (private_index.hpp), that no process holds: removed, and the views named.
    void remove_abandoned_folders(const std::filesystem::path& base_directory) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(repository_.common_dir, error), end; !error && it != end;
             it.increment(error)) {
            if (!is_branch_view(it->path())) continue;
            auto hold = FolderHold::take(it->path());
            if (!hold || !*hold) continue;
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
            removed_.push_back(shown_path(it->path()));
        }
        remove_abandoned_private_folders(base_directory);
    }

    // The git folder of one working tree: its stale locks, index copies and record.
    void look_in(const std::filesystem::path& git_dir) {
        const std::filesystem::path index_lock = git_dir / kStoppedIndexLock;
        const std::filesystem::path record_file = git_dir / kStoppedDeployRecord;
        const bool copies = std::ranges::any_of(
            kStoppedIndexCopies, [&](const std::string& name) { return regular_file_at(git_dir / name); });
        bool fresh = false;
        if (auto held = stale_record(index_lock)) {
            // The lock of the working tree that was taking the deploy keeps the record; any other goes.
            const bool taking = copies || head_ref_in(git_dir) == held->record.branch_ref;
            if (taking && ::rename(index_lock.c_str(), record_file.c_str()) == 0) {
                fresh = true;
            } else if (::unlink(index_lock.c_str()) == 0) {
                removed_.push_back(shown_path(index_lock));
            }
        }
        if (auto held = stale_record(git_dir / kStoppedHeadLock);
            held && ::unlink((git_dir / kStoppedHeadLock).c_str()) == 0) {
            removed_.push_back(shown_path(git_dir / kStoppedHeadLock));
        }
        // The copies are a live deploy's only while a lock is there: another git's (which no deploy copies under),
        // or a live deploy's. They are removed under the index's lock, taken as git takes it, so that no deploy
        // starting meanwhile writes a copy that is then taken for a stopped one's.
        if (copies) {
            if (IndexLock lock(index_lock); lock.held()) {
                for (const std::string& name : kStoppedIndexCopies) {
                    const std::filesystem::path copy = git_dir / name;
                    if (regular_file_at(copy) && ::unlink(copy.c_str()) == 0) removed_.push_back(shown_path(copy));
                }
            }
        }
        if (auto held = stale_record(record_file)) {
            judge(git_dir, record_file, held->record, fresh);
        } else if (copies && !present(index_lock)) {
            if (auto folder = folder_of(git_dir)) {
                said_.push_back(fmt::format(fmt::runtime(kStoppedUnknownSentence), shown_path(*folder)));
            }
        }
    }

    StoppedDeploys result() && {
        std::vector<std::string> sentences = std::move(said_);
        if (!removed_.empty()) {
            sentences.push_back(fmt::format(fmt::runtime(kStoppedLeftSentence), fmt::join(removed_, ", ")));
        }
        return StoppedDeploys{fmt::format("{}", fmt::join(sentences, " ")), std::move(unsettled_)};
    }

private:
    // The folder of the working tree whose git folder this is.
    std::optional<std::filesystem::path> folder_of(const std::filesystem::path& git_dir) {
        std::error_code error;
        if (!std::filesystem::equivalent(git_dir, repository_.common_dir, error) || error) {
            return registered_folder(git_dir);
        }
        if (repository_.is_main()) return repository_.folder;
        auto worktrees = list_worktrees(gateway_, repository_);
        if (!worktrees) return std::nullopt;
        const auto main = std::ranges::find_if(*worktrees, [](const Worktree& one) { return one.main; });
        if (main == worktrees->end()) return std::nullopt;
        return std::filesystem::path(main->folder);
    }

    // What the working tree holds of the stopped deploy the record names: nothing once the branch holds the commit
    // or the working tree holds none of its changes (the record goes, said when it was found now), else its changes
    // (the record stays, and the working tree is unsettled).
    void judge(const std::filesystem::path& git_dir, const std::filesystem::path& record_file, const Record& record,
               bool fresh) {
        const std::string branch = shown(branch_of_ref(record.branch_ref));
        const auto folder = folder_of(git_dir);
        const auto unknown = [&] {
            (void)::unlink(record_file.c_str());
            said_.push_back(
                fmt::format(fmt::runtime(kStoppedUnknownSentence), folder ? shown_path(*folder) : shown_path(git_dir)));
        };
        if (!folder) return unknown();
        auto tip = read_tip(gateway_, *folder, record.branch_ref);
        if (!tip) return unknown();
        if (*tip == record.commit) {
            (void)::unlink(record_file.c_str());
            if (fresh) {
                said_.push_back(fmt::format(fmt::runtime(kStoppedCommittedSentence), branch, branch, record.commit));
            }
            return;
        }
        auto changed = read_paths(
            *folder, {"diff-tree", "-r", "-z", "--no-renames", "--name-only", record.from, record.commit, "--"});
        if (!changed) return unknown();
        std::vector<std::string> held;
        if (!changed->empty()) {
            const std::vector<std::string> paths(changed->begin(), changed->end());
            auto listed =
                run_in_batches(only_looking(gateway_), repository_.folder, *folder,
                               {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames", "--"}, paths,
                               kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
                                   for (const std::string& entry : nul_pieces(output.stdout_text)) {
                                       // "XY {path}"
                                       if (entry.size() > 3) held.push_back(entry.substr(3));
                                   }
                               });
            if (!listed) return unknown();
        }
        if (held.empty()) {
            (void)::unlink(record_file.c_str());
            if (fresh) {
                said_.push_back(fmt::format(fmt::runtime(kStoppedSettledSentence), branch, branch, record.commit,
                                            shown_path(*folder)));
            }
            return;
        }
        std::ranges::sort(held);
        held.erase(std::ranges::unique(held).begin(), held.end());
        said_.push_back(fmt::format(fmt::runtime(kStoppedUnsettledSentence), branch, branch, record.commit,
                                    shown_path(*folder), diagnostics::sanitize::refused_directory_list(held),
                                    fmt::format(fmt::runtime(kStoppedDropCommand), shell_words(held))));
        unsettled_.push_back(UnsettledWorkingTree{*folder, record.branch_ref});
    }

    std::optional<std::set<std::string>> read_paths(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& args) {
        auto output = gateway_.execute(folder, args);
        if (!output || output->exit_code != 0) return std::nullopt;
        std::set<std::string> paths;
        for (std::string& path : nul_pieces(output->stdout_text)) paths.insert(std::move(path));
        return paths;
    }

    const git::GitGateway& gateway_;
    const RepositoryFolders& repository_;
    std::vector<std::string> said_;
    std::vector<std::string> removed_;
    std::vector<UnsettledWorkingTree> unsettled_;
};

}  // namespace

std::string deploy_lock_record(std::string_view branch_ref, std::string_view from, std::string_view commit) {
    return fmt::format("{}\n{}{}\n{}{}\n{}{}\n", kDeployLockMark, kRecordBranchKey, branch_ref, kRecordFromKey, from,
                       kRecordCommitKey, commit);
}

StoppedDeploys settle_stopped_deploys(const git::GitGateway& gateway, const RepositoryFolders& repository,
                                      const std::filesystem::path& base_directory) {
    Look look(gateway, repository);
    look.remove_abandoned_folders(base_directory);
    std::vector<std::filesystem::path> git_dirs{repository.common_dir};
    std::error_code error;
    for (std::filesystem::directory_iterator it(repository.common_dir / kStoppedWorktreesFolder, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) git_dirs.push_back(it->path());
    }
    for (const std::filesystem::path& git_dir : git_dirs) look.look_in(git_dir);
    return std::move(look).result();
}

bool reads_unsettled(const StoppedDeploys& stopped, const std::filesystem::path& folder, std::string_view branch_ref) {
    return std::ranges::any_of(stopped.unsettled, [&](const UnsettledWorkingTree& unsettled) {
        std::error_code error;
        return unsettled.branch_ref == branch_ref && std::filesystem::equivalent(unsettled.folder, folder, error) &&
               !error;
    });
}

}  // namespace ambrel::deployment::git_deploy
