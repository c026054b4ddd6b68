#include "deployment/git_deploy/fast_forward.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "diagnostics/sanitize.hpp"
#include "git/repo_path.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

constexpr std::string_view kLockSuffix = ".lock";
// The exit status of "update-index --refresh" when some file needs updating: not a failure here.
constexpr std::int32_t kRefreshNeedsUpdate = 1;
// The creation mode git gives a lock file, before the umask.
constexpr mode_t kLockMode = 0666;
// A hooks folder that holds no hook: the private index's writes run none of the user's.
constexpr std::string_view kNoHooks = "core.hooksPath=/dev/null";
// How often the reverse merge is tried, each time leaving out the files the user changed since.
constexpr int kReverseAttempts = 3;

// The index lock of one working tree, held from its exclusive creation until it is renamed over the
// index or removed.
class IndexLock {
public:
    explicit IndexLock(std::filesystem::path index) : index_(std::move(index)), lock_(index_) { lock_ += kLockSuffix; }
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;
    ~IndexLock() { release(); }

    // Creates the lock exclusively; `file_exists` when another git holds it.
    std::error_code take() {
        const int fd = ::open(lock_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockMode);
        if (fd < 0) return platform_fs::files::last_error();
        ::close(fd);
        held_ = true;
        return {};
    }
    // The lock file holds a copy of the index: git's own index is read and written nowhere else.
    std::error_code copy_index(bool& missing) {
        auto bytes = platform_fs::files::read_regular_file(index_);
        missing = !bytes && bytes.error() == std::errc::no_such_file_or_directory;
        if (!bytes) return missing ? std::error_code() : bytes.error();
        const int fd = ::open(lock_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return platform_fs::files::last_error();
        platform_fs::files::UniqueFd owned(fd);
        if (const std::error_code error = platform_fs::files::write_all(fd, *bytes)) return error;
        return owned.close();
    }
    // The new index takes the old one's place, as git commits a lock.
    std::error_code install() {
        if (::rename(lock_.c_str(), index_.c_str()) != 0) return platform_fs::files::last_error();
        held_ = false;
        return {};
    }
    void release() {
        if (!held_) return;
        std::error_code ignored;
        // git's own lock of the private index, left by a git that was stopped.
        std::filesystem::remove(std::filesystem::path(lock_) += kLockSuffix, ignored);
        std::filesystem::remove(lock_, ignored);
        held_ = false;
    }
    const std::filesystem::path& path() const { return lock_; }

private:
    std::filesystem::path index_;
    std::filesystem::path lock_;
    bool held_ = false;
};

class Step {
public:
    Step(const git::GitGateway& gateway, const FastForward& step) : gateway_(gateway), step_(step) {}

    std::expected<void, GitError> run() {
        auto index = index_path();
        if (!index) return std::unexpected(index.error());
        IndexLock lock(*index);
        if (const std::error_code error = lock.take()) {
            if (error == std::errc::file_exists) {
                return refused(fmt::format(fmt::runtime(kIndexLockedSentence), shown(step_.working_tree),
                                           shown(text::decode_lossy(lock.path().native())), shown(step_.branch)));
            }
            return std::unexpected(not_moved(GitError::file_system("Could not take the index lock", error)));
        }
        private_ =
            gateway_.with_environment("GIT_INDEX_FILE", lock.path().native()).with_setting(std::string(kNoHooks));

        auto checked = check_head_and_tip();
        if (!checked) return std::unexpected(checked.error());
        // A working tree that checked the branch out once it held the commit already holds it, or let it go.
        if (!*checked) return {};
        if (auto copied = copy_into(lock); !copied) return copied;
        if (auto merged = merge_forward(); !merged) return merged;

        // The files hold the commit from here on: every failure below puts them back first.
        if (step_.swap) {
            if (auto swapped = swap_branch(gateway_, swap_of(), step_.commit); !swapped) {
                SwapFailure& failure = swapped.error();
                return back_out(false, failure.unmoved ? not_moved(failure.error) : std::move(failure.error));
            }
        }
        const bool points_head = step_.head_ref != step_.branch_ref;
        if (points_head) {
            auto pointed = gateway_.execute(step_.working_tree, {"symbolic-ref", "HEAD", step_.branch_ref});
            if (!pointed || pointed->exit_code != 0) {
                return back_out(true, not_moved(failure_of(pointed, step_.repository, step_.working_tree)));
            }
        }
        auto head = read_head();
        if (!head) return back_out(true, not_moved(head.error()), points_head);
        if (*head != step_.branch_ref) {
            return back_out(true, GitError::command_failed(
                                      fmt::format(fmt::runtime(kHeadMovedSentence), shown(step_.working_tree),
                                                  shown(branch_of_ref(step_.branch_ref)), shown(step_.branch))));
        }
        if (const std::error_code error = lock.install()) {
            return back_out(true, not_moved(GitError::file_system("Could not install the index", error)), points_head);
        }
        return {};
    }

private:
    // Where git keeps the working tree's index.
    std::expected<std::filesystem::path, GitError> index_path() const {
        auto output = gateway_.execute(step_.working_tree, {"rev-parse", "--git-path", "index"});
        if (!output || output->exit_code != 0) {
            return std::unexpected(not_moved(failure_of(output, step_.repository, step_.working_tree)));
        }
        std::string listed = output->stdout_text;
        while (listed.ends_with('\n')) listed.pop_back();
        const std::filesystem::path path(listed);
        return path.is_absolute() ? path : std::filesystem::path(step_.working_tree) / path;
    }

    std::expected<std::optional<std::string>, GitError> read_head() const {
        auto output = gateway_.execute(step_.working_tree, {"symbolic-ref", "--quiet", std::string(kHeadName)});
        if (!output) return std::unexpected(GitError::from_gateway(output.error()));
        if (output->exit_code != 0) return std::optional<std::string>();
        return std::optional<std::string>(std::string(text::trim(output->stdout_text)));
    }

    std::expected<std::optional<std::string>, GitError> read_tip(const std::string& ref) const {
        return git_deploy::read_tip(gateway_, step_.repository, ref);
    }

    // The compare-and-swap that moves the branch.
    BranchSwap swap_of() const {
        return BranchSwap{step_.repository, step_.branch, step_.branch_ref, step_.expected_tip, step_.message};
    }

    // HEAD names what it must, and the branch is where the step expects it; false when a branch that holds
    // the commit already is no longer checked out there, or no longer holds it (another writer's doing).
    std::expected<bool, GitError> check_head_and_tip() const {
        auto head = read_head();
        if (!head) return std::unexpected(not_moved(head.error()));
        if (*head != step_.head_ref) {
            if (!step_.swap) return false;
            return refused(fmt::format(fmt::runtime(kHeadMovedSentence), shown(step_.working_tree),
                                       shown(branch_of_ref(step_.head_ref)), shown(step_.branch)));
        }
        if (step_.head_ref != step_.branch_ref) {
            // A first commit's unborn branch that got a commit of the user's meanwhile is theirs.
            auto born = read_tip(step_.head_ref);
            if (!born) return std::unexpected(not_moved(born.error()));
            if (*born) {
                return refused(fmt::format(fmt::runtime(kUnbornBranchMadeSentence),
                                           shown(branch_of_ref(step_.head_ref)), shown(step_.branch)));
            }
        }
        auto tip = read_tip(step_.branch_ref);
        if (!tip) return std::unexpected(not_moved(tip.error()));
        if (!step_.swap) return *tip == step_.commit;
        if (*tip != step_.expected_tip) return std::unexpected(moved_meanwhile());
        return true;
    }

    std::expected<void, GitError> copy_into(IndexLock& lock) const {
        bool missing = false;
        if (const std::error_code error = lock.copy_index(missing)) {
            return std::unexpected(not_moved(GitError::file_system("Could not copy the index", error)));
        }
        if (missing) {
            // No index yet (nothing staged in a repository without commits): an empty one, as git reads it.
            auto emptied = private_.execute(step_.working_tree, {"read-tree", "--empty"});
            if (!emptied || emptied->exit_code != 0) {
                return std::unexpected(not_moved(failure_of(emptied, step_.repository, step_.working_tree)));
            }
        }
        return {};
    }

    // git's two-way merge from the commit the working tree holds to the deploy's, after the stat data of
    // unchanged files is refreshed, as "git merge" refreshes it.
    std::expected<void, GitError> merge_forward() {
        auto refreshed = private_.execute(step_.working_tree, {"update-index", "-q", "--refresh"});
        if (!refreshed || (refreshed->exit_code != 0 && refreshed->exit_code != kRefreshNeedsUpdate)) {
            return std::unexpected(not_moved(failure_of(refreshed, step_.repository, step_.working_tree)));
        }
        auto merged = private_.execute(step_.working_tree, {"read-tree", "-m", "-u", step_.from, step_.commit});
        if (!merged) {
            // Stopped part of the way: which files it wrote is not known.
            return std::unexpected(files_not_put_back(GitError::from_gateway(merged.error()), step_.paths));
        }
        if (merged->exit_code == 0) return {};
        const GitError reason = command_failed(*merged, step_.repository, step_.working_tree);
        auto changed = changed_paths();
        if (!changed || changed->empty()) return std::unexpected(not_moved(reason));
        return refused(fmt::format(fmt::runtime(kWorkingTreeChangedSentence), shown(step_.working_tree),
                                   diagnostics::sanitize::refused_directory_list(*changed), shown(step_.branch)));
    }

    // The paths of the commit where the working tree or the index holds a change of the user's (git's own
    // index: the private one is the copy git refused to merge).
    std::expected<std::vector<std::string>, GitError> changed_paths() const {
        std::set<std::string> changed;
        // Under the deploy's own lock: a status that would refresh the index does not try to take it.
        const git::GitGateway looking = only_looking(gateway_);
        auto listed = run_in_batches(looking, step_.repository, step_.working_tree,
                                     {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames", "--"},
                                     step_.paths, kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
                                         for (const std::string& entry : nul_pieces(output.stdout_text)) {
                                             if (entry.size() > 3) changed.insert(entry.substr(3));
                                         }
                                     });
        if (!listed) return std::unexpected(listed.error());
        return std::vector<std::string>(changed.begin(), changed.end());
    }

    // Puts back what moved: the branch (when `ref_moved`), HEAD (when the step pointed it), then the files;
    // answers `why`, or the failure that kept something from going back.
    std::unexpected<GitError> back_out(bool ref_moved, GitError why, bool head_pointed = false) {
        if (head_pointed) {
            (void)gateway_.execute(step_.working_tree, {"symbolic-ref", "HEAD", step_.head_ref});
        }
        if (ref_moved && step_.swap) {
            if (auto undone = swap_back(gateway_, swap_of(), step_.commit); !undone) {
                (void)reverse();
                return std::unexpected(unconfirmed_commit(step_.branch, step_.commit, undone.error()));
            }
        }
        auto left = reverse();
        if (!left || !left->empty()) return std::unexpected(files_not_put_back(why, left ? *left : step_.paths));
        return std::unexpected(std::move(why));
    }

    GitError files_not_put_back(const GitError& why, const std::vector<std::string>& paths) const {
        return GitError::command_failed(fmt::format(fmt::runtime(kFilesNotPutBackSentence), shown(step_.working_tree),
                                                    reason_of(why), shown(step_.branch),
                                                    diagnostics::sanitize::refused_directory_list(paths)));
    }

    // The reverse two-way merge, from the commit back to the tree the working tree held. A path the user
    // changed since the files moved is left out (the merge then goes from a tree that holds it as the old
    // one does, which keeps it as it is); answers the paths it could not put back.
    std::expected<std::vector<std::string>, GitError> reverse() {
        std::string from = step_.commit;
        for (int attempt = 0; attempt < kReverseAttempts; ++attempt) {
            auto merged = private_.execute(step_.working_tree, {"read-tree", "-m", "-u", from, step_.from});
            if (!merged) return std::unexpected(GitError::from_gateway(merged.error()));
            if (merged->exit_code == 0) return std::vector<std::string>{};
            auto kept = users_changes();
            if (!kept) return std::unexpected(kept.error());
            if (kept->empty()) return std::unexpected(command_failed(*merged, step_.repository, step_.working_tree));
            auto tree = tree_keeping(*kept);
            if (!tree) return std::unexpected(tree.error());
            from = std::move(*tree);
        }
        return step_.paths;
    }

    // The commit's paths that differ on disk from the private index (changed or made anew by the user).
    std::expected<std::vector<std::string>, GitError> users_changes() const {
        std::vector<std::string> changed;
        auto listed = run_in_batches(private_, step_.repository, step_.working_tree,
                                     {"ls-files", "-z", "--modified", "--others", "--"}, step_.paths,
                                     kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
                                         for (std::string& path : nul_pieces(output.stdout_text))
                                             changed.push_back(std::move(path));
                                     });
        if (!listed) return std::unexpected(listed.error());
        std::ranges::sort(changed);
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        return changed;
    }

    // The commit's tree with the paths as the old tree holds them, made in the temporary worktree's index.
    std::expected<std::string, GitError> tree_keeping(const std::vector<std::string>& paths) const {
        std::map<std::string, std::string> old_entries;
        auto listed = run_in_batches(gateway_, step_.repository, step_.scratch, {"ls-tree", "-z", step_.from, "--"},
                                     paths, kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
                                         // "<mode> <type> <id>\t<path>"
                                         for (const std::string& entry : nul_pieces(output.stdout_text)) {
                                             const std::size_t tab = entry.find('\t');
                                             const std::size_t space = entry.find(' ');
                                             const std::size_t id = entry.rfind(' ', tab);
                                             if (tab == std::string::npos || space == std::string::npos) continue;
                                             old_entries[entry.substr(tab + 1)] = fmt::format(
                                                 "{},{}", entry.substr(0, space), entry.substr(id + 1, tab - id - 1));
                                         }
                                     });
        if (!listed) return std::unexpected(listed.error());
        std::vector<std::string> args{"update-index", "--add"};
        std::vector<std::string> removed;
        for (const std::string& path : paths) {
            const auto old = old_entries.find(path);
            if (old != old_entries.end()) {
                args.insert(args.end(), {"--cacheinfo", fmt::format("{},{}", old->second, path)});
            } else {
                removed.push_back(path);
            }
        }
        if (!removed.empty()) {
            args.insert(args.end(), {"--force-remove", "--"});
            args.insert(args.end(), removed.begin(), removed.end());
        }
        auto updated = gateway_.execute(step_.scratch, args);
        if (!updated || updated->exit_code != 0)
            return std::unexpected(failure_of(updated, step_.repository, step_.scratch));
        auto written = gateway_.execute(step_.scratch, {"write-tree"});
        if (!written || written->exit_code != 0)
            return std::unexpected(failure_of(written, step_.repository, step_.scratch));
        return std::string(text::trim(written->stdout_text));
    }

    std::unexpected<GitError> refused(std::string sentence) const {
        return std::unexpected(GitError::command_failed(std::move(sentence)));
    }

    GitError not_moved(const GitError& reason) const {
        return GitError::command_failed(fmt::format(fmt::runtime(kWorkingTreeNotMovedSentence),
                                                    shown(step_.working_tree), reason_of(reason), shown(step_.branch)));
    }

    // The branch is not where the step expects it: another writer moved (or made) it.
    GitError moved_meanwhile() const {
        const std::string_view sentence =
            step_.expected_tip || !step_.swap ? kChangedWhileWritingSentence : kNewBranchExistsSentence;
        return GitError::command_failed(fmt::format(fmt::runtime(sentence), shown(step_.branch)));
    }

    const git::GitGateway& gateway_;
    const FastForward& step_;
    // The gateway whose commands read and write the private index, running no hook.
    git::GitGateway private_ = gateway_;
};

// The working trees of a "worktree list --porcelain" listing, its entries ended by `separator`.
std::vector<Worktree> parse_worktrees(std::string_view listing, char separator) {
    std::vector<Worktree> worktrees;
    while (!listing.empty()) {
        const std::size_t end = listing.find(separator);
        const std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        if (line.starts_with("worktree ")) {
            worktrees.push_back({std::string(line.substr(9)), std::nullopt});
        } else if (line.starts_with("branch ") && !worktrees.empty()) {
            worktrees.back().head = std::string(line.substr(7));
        }
    }
    return worktrees;
}

}  // namespace

std::expected<std::vector<Worktree>, GitError> list_worktrees(const git::GitGateway& gateway,
                                                              const std::filesystem::path& repository) {
    auto listed = gateway.execute(repository, {"worktree", "list", "--porcelain", "-z"});
    if (!listed) return std::unexpected(GitError::from_gateway(listed.error()));
    char separator = '\0';
    if (listed->exit_code != 0) {
        // git before 2.36 refuses -z here; its line form says the same.
        listed = gateway.execute(repository, {"worktree", "list", "--porcelain"});
        if (!listed) return std::unexpected(GitError::from_gateway(listed.error()));
        if (listed->exit_code != 0) return std::unexpected(command_failed(*listed, repository, repository));
        separator = '\n';
    }
    std::vector<Worktree> worktrees = parse_worktrees(listed->stdout_text, separator);
    // git's output reached us decoded: a folder whose name is not UTF-8 is found again from the repository,
    // so git never runs in a folder that only its decoded name names.
    for (Worktree& worktree : worktrees) {
        if (auto folder = git::repo_path::printed_path(worktree.folder, repository)) worktree.folder = folder->native();
    }
    return worktrees;
}

std::expected<void, GitError> fast_forward(const git::GitGateway& gateway, const FastForward& step) {
    return Step(gateway, step).run();
}

}  // namespace ambrel::deployment::git_deploy
