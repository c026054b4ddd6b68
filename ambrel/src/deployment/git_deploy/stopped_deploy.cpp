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
#include "deployment/git_deploy/guards.hpp"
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
constexpr std::string_view kStoppedWorktreesFolder = "worktrees";
constexpr std::string_view kStoppedLockSuffix = ".lock";
// The record's keys, one line each after the mark.
constexpr std::string_view kRecordBranchKey = "branch ";
constexpr std::string_view kRecordFromKey = "from ";
constexpr std::string_view kRecordCommitKey = "commit ";
constexpr std::string_view kRecordFileKey = "file ";
// The last line of a deploy's record once a look has said what the working tree holds of it.
constexpr std::string_view kRecordSaidLine = "said";
// A record is a few short lines.
constexpr std::size_t kMostRecordBytes = 4096;
// The command that drops a stopped deploy's changes from a working tree, whatever it left there: its files staged
// over the old branch, or written unstaged with its new ones untracked.
constexpr std::string_view kStoppedDropCommand =
    "git reset -q -- {0} && git clean -fq -- {0} && git ls-files -z -- {0} | git checkout-index -fqz --stdin";

struct Record {
    std::string branch_ref;
    std::string from;
    std::string commit;
    // The files the deploy made beside the index, by name (a deploy's record; none in a lock's).
    std::vector<std::string> files;
    // Whether a look has said already what the working tree holds of it.
    bool said = false;
};

// A record of `mark`'s kind: a lock's four lines, or a deploy's record, which names its files after them.
std::optional<Record> parse_record(std::string_view text, std::string_view mark) {
    const std::vector<std::string_view> lines = git::gateway::output_pieces(text, '\n');
    if (lines.size() < 4 || lines[0] != mark || (mark == kDeployLockMark && lines.size() != 4)) return std::nullopt;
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
    Record record{std::move(*branch), std::move(*from), std::move(*commit), {}, false};
    std::size_t end = lines.size();
    if (end > 4 && lines[end - 1] == kRecordSaidLine) {
        record.said = true;
        --end;
    }
    for (std::size_t k = 4; k < end; ++k) {
        auto file = value(lines[k], kRecordFileKey);
        // Only a name the deploys give a file beside the index, in that folder.
        if (!file || !file->starts_with(kIndexCopyPrefix) || file->find('/') != std::string::npos) return std::nullopt;
        record.files.push_back(std::move(*file));
    }
    return record;
}

// A regular file at `path` (a link is not followed) that holds a deploy's record and that no process holds,
// opened and held with an flock, so that no deploy takes it while it is looked at; none otherwise.
struct HeldRecord {
    UniqueFd fd;
    Record record;
};

std::optional<HeldRecord> stale_record(const std::filesystem::path& path, std::string_view mark) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owned(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    auto bytes = platform_fs::files::read_open_regular_file(fd, kMostRecordBytes);
    if (!bytes) return std::nullopt;
    auto record = parse_record(*bytes, mark);
    if (!record) return std::nullopt;
    // The name must still be the file held.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return std::nullopt;
    }
    return HeldRecord{std::move(owned), std::move(*record)};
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

    // The git folder of one working tree: its stale locks, and a stopped deploy's record with the files it names.
    void look_in(const std::filesystem::path& git_dir) {
        const std::filesystem::path record_file = git_dir / kDeployRecordName;
        auto held = stale_record(record_file, kDeployRecordMark);
        if (held) {
            for (const std::string& name : held->record.files) {
                for (std::filesystem::path file : {git_dir / name, (git_dir / name) += kStoppedLockSuffix}) {
                    if (::unlink(file.c_str()) == 0) removed_.push_back(shown_path(file));
                }
            }
        }
        for (const std::string_view lock : {kStoppedIndexLock, kStoppedHeadLock}) {
            const std::filesystem::path path = git_dir / lock;
            if (auto stale = stale_record(path, kDeployLockMark); stale && ::unlink(path.c_str()) == 0) {
                removed_.push_back(shown_path(path));
            }
        }
        if (held) judge(git_dir, record_file, *held);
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
    // or the working tree holds none of its changes (the record goes, said unless a look said it before), else its
    // changes (the record stays, marked as said, and the working tree is unsettled).
    void judge(const std::filesystem::path& git_dir, const std::filesystem::path& record_file, const HeldRecord& held) {
        const Record& record = held.record;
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
            if (!record.said) {
                said_.push_back(fmt::format(fmt::runtime(kStoppedCommittedSentence), branch, branch, record.commit));
            }
            return;
        }
        auto changed = read_paths(
            *folder, {"diff-tree", "-r", "-z", "--no-renames", "--name-only", record.from, record.commit, "--"});
        if (!changed) return unknown();
        std::vector<std::string> changes;
        if (!changed->empty()) {
            // git's status would read through a link the user made where the index records a folder: what the
            // working tree holds of the deploy stays unread there, and the record with it.
            auto linked = link_where_git_records_a_folder(gateway_, *folder);
            if (!linked) return unknown();
            if (*linked) {
                said_.push_back(fmt::format(fmt::runtime(kStoppedLinkedSentence), branch, branch, record.commit,
                                            shown_path(*folder), shown(**linked)));
                unsettled_.push_back(UnsettledWorkingTree{*folder, record.branch_ref});
                return;
            }
            const std::vector<std::string> paths(changed->begin(), changed->end());
            auto listed =
                run_in_batches(only_looking(gateway_), repository_.folder, *folder,
                               {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames", "--"}, paths,
                               kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
                                   for (const std::string& entry : nul_pieces(output.stdout_text)) {
                                       // "XY {path}"
                                       if (entry.size() > 3) changes.push_back(entry.substr(3));
                                   }
                               });
            if (!listed) return unknown();
        }
        if (changes.empty()) {
            (void)::unlink(record_file.c_str());
            if (!record.said) {
                said_.push_back(fmt::format(fmt::runtime(kStoppedSettledSentence), branch, branch, record.commit,
                                            shown_path(*folder)));
            }
            return;
        }
        // Said from now on each time it is asked; once the working tree holds nothing of it, it goes unsaid.
        if (!record.said) {
            (void)::lseek(held.fd.get(), 0, SEEK_END);
            (void)platform_fs::files::write_all(held.fd.get(), fmt::format("{}\n", kRecordSaidLine));
        }
        std::vector<std::string>& held_paths = changes;
        std::ranges::sort(held_paths);
        held_paths.erase(std::ranges::unique(held_paths).begin(), held_paths.end());
        said_.push_back(fmt::format(fmt::runtime(kStoppedUnsettledSentence), branch, branch, record.commit,
                                    shown_path(*folder), diagnostics::sanitize::refused_directory_list(held_paths),
                                    fmt::format(fmt::runtime(kStoppedDropCommand), shell_words(held_paths))));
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

std::expected<DeployRecord, std::error_code> DeployRecord::take(const std::filesystem::path& git_dir,
                                                                std::string_view branch_ref, std::string_view from,
                                                                std::string_view commit,
                                                                const std::vector<std::string>& files) {
    std::string text = fmt::format("{}\n{}{}\n{}{}\n{}{}\n", kDeployRecordMark, kRecordBranchKey, branch_ref,
                                   kRecordFromKey, from, kRecordCommitKey, commit);
    for (const std::string& file : files) text += fmt::format("{}{}\n", kRecordFileKey, file);
    const std::filesystem::path path = git_dir / kDeployRecordName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(platform_fs::files::last_error());
    UniqueFd owned(fd);
    // Held before the record is written: one who looks at a file holding a record finds it held while it is.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const std::error_code error = platform_fs::files::last_error();
            (void)::unlink(path.c_str());
            return std::unexpected(error);
        }
    }
    if (const std::error_code error = platform_fs::files::write_all(fd, text)) {
        (void)::unlink(path.c_str());
        return std::unexpected(error);
    }
    return DeployRecord(path, owned.release());
}

DeployRecord::DeployRecord(DeployRecord&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), kept_(other.kept_) {}

DeployRecord::~DeployRecord() {
    if (fd_ < 0) return;
    // Removed while still held, so no look takes it for a stopped deploy's meanwhile.
    if (!kept_) (void)::unlink(path_.c_str());
    ::close(fd_);
}

StoppedDeploys settle_stopped_deploys(const git::GitGateway& gateway, const RepositoryFolders& repository,
                                      const std::filesystem::path& base_directory) {
    Look look(gateway, repository);
    look.remove_abandoned_folders(deploy_base(base_directory, repository));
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
