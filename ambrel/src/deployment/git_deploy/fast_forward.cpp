#include "deployment/git_deploy/fast_forward.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/guards.hpp"
#include "diagnostics/sanitize.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

// The exit status of "update-index --refresh" when some file needs updating: not a failure here.
constexpr std::int32_t kRefreshNeedsUpdate = 1;
// How often the reverse merge is tried, each time leaving out the files the user changed since.
constexpr int kReverseAttempts = 3;
// Beside the index, the copy git's two-way merge writes while the deploy holds the index lock, and the old
// index kept by a second name (a link, which needs no space) while the new one is in, to go back by a rename.
constexpr std::string_view kIndexCopySuffix = ".deploy";
constexpr std::string_view kIndexKeptSuffix = ".before-deploy";
// What git says (its messages untranslated) of a two-way merge that it refused before writing anything;
// a message naming a write it could not make ("unable to create file …") is a failure part of the way.
constexpr std::string_view kRefusalMarks[] = {"not uptodate. Cannot merge.", "would be overwritten by merge",
                                              "would be removed by merge", "would lose untracked files"};
constexpr std::string_view kWriteFailureMark = "unable to";

// What the reverse merge could not put back, and the files it left as the user saved them.
struct PutBack {
    std::vector<std::string> left;
    std::vector<std::string> kept;
};

bool refused_before_writing(const git::GitCommandOutput& output) {
    const std::string_view said = output.stderr_text;
    if (output.exit_code <= 0 || said.find(kWriteFailureMark) != std::string_view::npos) return false;
    return std::ranges::any_of(kRefusalMarks,
                               [&](std::string_view mark) { return said.find(mark) != std::string_view::npos; });
}

class ForwardStep {
public:
    ForwardStep(const git::GitGateway& gateway, const FastForward& step)
        : gateway_(gateway),
          step_(step),
          folder_(step.working_tree.folder),
          own_lock_(step.working_tree.index),
          head_lock_(step.working_tree.head),
          copy_(step.working_tree.index),
          kept_(step.working_tree.index) {
        copy_ += kIndexCopySuffix;
        kept_ += kIndexKeptSuffix;
    }
    ForwardStep(const ForwardStep&) = delete;
    ForwardStep& operator=(const ForwardStep&) = delete;
    // The copy is this step's only while it holds the lock: another deploy's is left alone.
    ~ForwardStep() {
        if (lock_ != nullptr) {
            remove_copy();
            remove_kept();
        }
    }

    std::expected<std::optional<std::string>, GitError> run() {
        lock_ = step_.index_lock;
        if (lock_ == nullptr) {
            if (auto refused = take(own_lock_); !refused) return std::unexpected(refused.error());
            lock_ = &own_lock_;
        }
        // A first commit writes HEAD: nothing else may write it from the look at it on.
        if (step_.first_commit) {
            if (auto refused = take(head_lock_); !refused) return std::unexpected(refused.error());
        }
        // git's messages untranslated, so a refusal is told from a failure part of the way.
        private_ = gateway_.with_environment("GIT_INDEX_FILE", copy_.native())
                       .with_setting(std::string(kNoHooks))
                       .with_environment("LC_ALL", "C");

        auto checked = check_head_and_tip();
        if (!checked) return std::unexpected(checked.error());
        // A working tree that checked the branch out once it held the commit already holds it, or let it go.
        if (!*checked) return std::optional<std::string>();
        if (auto refused = unconcluded_refusal(step_.working_tree, step_.branch)) return std::unexpected(*refused);
        if (auto copied = copy_index(); !copied) return std::unexpected(copied.error());
        if (auto merged = merge_forward(); !merged) return std::unexpected(merged.error());

        // The files hold the commit from here on: every failure below puts them back first. The index goes
        // in before the branch moves, as `git merge` orders it, the lock still held; the old one stays by a
        // second name, so that it can go back by a rename where nothing else can be written.
        if (had_index_) kept_held_ = ::link(step_.working_tree.index.c_str(), kept_.c_str()) == 0;
        if (::rename(copy_.c_str(), step_.working_tree.index.c_str()) != 0) {
            return back_out(false, not_moved(GitError::file_system("Could not install the index",
                                                                   platform_fs::files::last_error())));
        }
        installed_ = true;
        const bool points_head = step_.head_ref != step_.branch_ref;
        if (step_.first_commit) {
            // HEAD is written as git writes it, through its lock; the branch's move then logs it.
            const std::error_code error =
                points_head ? head_lock_.commit(fmt::format("ref: {}\n", step_.branch_ref)) : std::error_code();
            head_lock_.release();
            if (error) return back_out(false, not_moved(GitError::file_system("Could not write HEAD", error)));
        }
        if (step_.swap) {
            if (auto swapped = swap_branch(gateway_, swap_of(), step_.commit); !swapped) {
                SwapFailure& failure = swapped.error();
                return back_out(false, std::move(failure.error), points_head);
            }
        }
        auto head = read_head();
        if (!head) return back_out(true, not_moved(head.error()), points_head);
        const auto& [commit, ref] = *head;
        if (commit != step_.commit && step_.swap && ref == step_.branch_ref) {
            // HEAD still names the branch, which moved on right after the swap (its own reference-transaction
            // hook, or another writer): the branch stays where that move put it, the files go back.
            const std::string where =
                commit.empty() ? std::string("it no longer exists") : fmt::format("it is at {} now", commit);
            return back_out(false,
                            GitError::command_failed(fmt::format(fmt::runtime(kMovedAgainSentence), shown(step_.branch),
                                                                 step_.commit, where, shown(step_.branch))),
                            points_head);
        }
        if (commit != step_.commit) {
            return back_out(
                true,
                GitError::command_failed(fmt::format(fmt::runtime(kHeadMovedSentence), shown(folder_.native()),
                                                     shown(branch_of_ref(step_.branch_ref)), shown(step_.branch))),
                points_head);
        }
        // As `git merge` leaves it, where the working tree moved.
        if (!step_.first_commit) {
            (void)gateway_.for_hooks().execute(folder_, {"update-ref", "ORIG_HEAD", step_.from});
        }
        release();
        if (ref == step_.branch_ref) return std::optional<std::string>();
        // HEAD moved meanwhile and still holds the commit: the working tree keeps it, and says where.
        if (ref.starts_with(kHeadsPrefix)) {
            return std::optional<std::string>(
                fmt::format(fmt::runtime(kHeadRenamedNote), shown(folder_.native()), shown(branch_of_ref(ref))));
        }
        return std::optional<std::string>(fmt::format(fmt::runtime(kHeadDetachedNote), shown(folder_.native())));
    }

private:
    std::expected<void, GitError> take(LockFile& lock) const {
        const std::error_code error = lock.take();
        if (!error) return {};
        if (error == std::errc::file_exists) {
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(kIndexLockedSentence), shown(folder_.native()),
                            shown(text::decode_lossy(lock.path().native())), shown(step_.branch))));
        }
        return std::unexpected(not_moved(GitError::file_system("Could not take the index lock", error)));
    }

    void release() {
        if (lock_ != nullptr) {
            remove_copy();
            remove_kept();
        }
        lock_ = nullptr;
        head_lock_.release();
        own_lock_.release();
    }

    void remove_copy() const {
        std::error_code ignored;
        std::filesystem::remove(copy_, ignored);
        // git's own lock of the copy, left by a git that was stopped.
        std::filesystem::remove(std::filesystem::path(copy_) += ".lock", ignored);
    }

    void remove_kept() {
        std::error_code ignored;
        std::filesystem::remove(kept_, ignored);
        kept_held_ = false;
    }

    // The old index back in its place by the rename that needs no space (none, where there was none).
    bool put_index_back() {
        const bool back = kept_held_   ? ::rename(kept_.c_str(), step_.working_tree.index.c_str()) == 0
                          : had_index_ ? false
                                       : ::unlink(step_.working_tree.index.c_str()) == 0;
        if (back) {
            kept_held_ = false;
            installed_ = false;
        }
        return back;
    }

    // The ref HEAD names, none when detached.
    std::expected<std::optional<std::string>, GitError> read_symbolic_head() const {
        auto output = gateway_.execute(folder_, {"symbolic-ref", "--quiet", std::string(kHeadName)});
        if (!output) return std::unexpected(GitError::from_gateway(output.error()));
        if (output->exit_code != 0) return std::optional<std::string>();
        return std::optional<std::string>(std::string(text::trim(output->stdout_text)));
    }

    // The commit HEAD resolves to and the ref it names ("HEAD" when detached).
    std::expected<std::pair<std::string, std::string>, GitError> read_head() const {
        auto output = gateway_.execute(folder_, {"rev-parse", "HEAD^{commit}", "--symbolic-full-name", "HEAD"});
        if (!output) return std::unexpected(GitError::from_gateway(output.error()));
        const std::string_view text = output->stdout_text;
        const std::size_t end = text.find('\n');
        // An unborn HEAD resolves to no commit.
        if (output->exit_code != 0 || end == std::string_view::npos) return std::pair<std::string, std::string>();
        return std::pair{std::string(text.substr(0, end)), std::string(text::trim(text.substr(end + 1)))};
    }

    std::expected<std::optional<std::string>, GitError> read_tip(const std::string& ref) const {
        return git_deploy::read_tip(gateway_, step_.repository, ref);
    }

    // The compare-and-swap that moves the branch, run in the working tree so that its HEAD log gets the move.
    BranchSwap swap_of() const {
        return BranchSwap{folder_,       step_.branch, step_.branch_ref, step_.expected_tip,
                          step_.message, confirm_in(), step_.hooks_path};
    }

    // Where the branch's tip is read when the working tree's folder may be gone (moved away meanwhile).
    std::filesystem::path confirm_in() const { return step_.common_dir.empty() ? step_.repository : step_.common_dir; }

    // HEAD names what it must, and the branch is where the step expects it; false when a branch that holds
    // the commit already is no longer checked out there, or no longer holds it (another writer's doing).
    std::expected<bool, GitError> check_head_and_tip() const {
        auto head = read_symbolic_head();
        if (!head) return std::unexpected(not_moved(head.error()));
        if (*head != step_.head_ref) {
            if (!step_.swap) return false;
            return refused(fmt::format(fmt::runtime(kHeadMovedSentence), shown(folder_.native()),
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

    // The copy holds the index as it is: git's own index is written only by the copy's installation. A copy
    // left by a deploy that was stopped goes first: under the lock, none is another's.
    std::expected<void, GitError> copy_index() {
        remove_copy();
        remove_kept();
        auto bytes = platform_fs::files::read_regular_file(step_.working_tree.index);
        if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
            had_index_ = false;
            // No index yet (nothing staged in a repository without commits): an empty one, as git reads it.
            auto emptied = private_.execute(folder_, {"read-tree", "--empty"});
            if (!emptied || emptied->exit_code != 0) {
                return std::unexpected(not_moved(failure_of(emptied, step_.repository, folder_)));
            }
            return {};
        }
        std::error_code error = bytes ? std::error_code() : bytes.error();
        if (!error) error = platform_fs::files::write_new_private_file(copy_, *bytes);
        if (error) return std::unexpected(not_moved(GitError::file_system("Could not copy the index", error)));
        return {};
    }

    // git's two-way merge from the commit the working tree holds to the deploy's, after the stat data of
    // unchanged files is refreshed, as "git merge" refreshes it. git judges the user's changes: a path of
    // the commit the user changed (or an untracked file in its way) refuses it before git writes anything;
    // git stopping part of the way puts back what it wrote.
    std::expected<void, GitError> merge_forward() {
        auto refreshed = private_.execute(folder_, {"update-index", "-q", "--refresh"});
        if (!refreshed || (refreshed->exit_code != 0 && refreshed->exit_code != kRefreshNeedsUpdate)) {
            return std::unexpected(not_moved(failure_of(refreshed, step_.repository, folder_)));
        }
        // git's two-way merge takes an ignored file where the commit adds one for expendable: whatever is
        // there now (made while the commit and its hooks ran) is the user's, and refuses the step.
        if (auto present = present_new_paths(); !present.empty())
            return std::unexpected(in_the_way(std::move(present)));
        const std::set<std::filesystem::path> folders = existing_folders();
        auto merged = private_.execute(folder_, {"read-tree", "-m", "-u", step_.from, step_.commit});
        if (merged && merged->exit_code == 0) return {};
        if (merged && refused_before_writing(*merged)) {
            // Something of the user's is in the way: git wrote nothing.
            auto now = users_changes();
            if (now && !now->empty()) return std::unexpected(working_tree_changed(*now));
            return std::unexpected(not_moved(command_failed(*merged, step_.repository, folder_)));
        }
        // git stopped part of the way (a folder it could not write, a full disk, a git that was killed):
        // what it wrote goes back from the index copy, which still holds the old tree.
        const GitError reason = failure_of(merged, step_.repository, folder_);
        auto left = put_back_written(folders);
        if (!left || !left->empty()) return std::unexpected(files_not_put_back(reason, left ? *left : step_.paths));
        return std::unexpected(not_moved(reason));
    }

    // The paths the commit adds that exist in the working tree, as a file, a link or a folder, and the folders
    // it makes where anything but a folder is.
    std::vector<std::string> present_new_paths() const {
        std::vector<std::string> present;
        for (const std::string& path : step_.new_paths) {
            struct stat status {};
            if (::lstat((folder_ / path).c_str(), &status) == 0) present.push_back(path);
        }
        for (const std::string& folder : step_.new_folders) {
            struct stat status {};
            if (::lstat((folder_ / folder).c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
                present.push_back(folder);
            }
        }
        return present;
    }

    // Why what is in the way refuses the step: the files git ignores there and those it does not track (neither
    // of which `git stash` takes), then the user's other changes in the commit's paths, as git's own refusal
    // names them.
    GitError in_the_way(std::vector<std::string> present) const {
        auto ignored = ignored_paths(only_looking(gateway_), step_.repository, folder_,
                                     std::set<std::string>(present.begin(), present.end()), IndexRead::Yes);
        std::vector<std::string> others;
        if (auto changed = users_changes()) others = std::move(*changed);
        for (const std::string& path : present) {
            if (!ignored || !ignored->contains(path)) others.push_back(path);
        }
        std::ranges::sort(others);
        others.erase(std::unique(others.begin(), others.end()), others.end());
        // An ignored file is named once, as one.
        if (ignored) std::erase_if(others, [&](const std::string& path) { return ignored->contains(path); });
        // What the index holds of them is the user's uncommitted change; the rest git does not track.
        std::set<std::string> tracked;
        if (!others.empty()) {
            (void)run_in_batches(private_, step_.repository, folder_, {"ls-files", "-z", "--"}, others,
                                 kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
                                     for (std::string& path : nul_pieces(output.stdout_text))
                                         tracked.insert(std::move(path));
                                 });
        }
        std::vector<std::string> untracked;
        std::erase_if(others, [&](const std::string& path) {
            if (tracked.contains(path)) return false;
            untracked.push_back(path);
            return true;
        });
        std::vector<std::string> sentences;
        if (ignored && !ignored->empty()) {
            const std::vector<std::string> listed(ignored->begin(), ignored->end());
            sentences.push_back(fmt::format(fmt::runtime(kIgnoredInTheWaySentence), shown(folder_.native()),
                                            diagnostics::sanitize::refused_directory_list(listed),
                                            shown(step_.branch)));
        }
        if (!untracked.empty()) {
            sentences.push_back(fmt::format(fmt::runtime(kUntrackedInTheWaySentence), shown(folder_.native()),
                                            diagnostics::sanitize::refused_directory_list(untracked),
                                            shown(step_.branch)));
        }
        if (!others.empty()) sentences.push_back(working_tree_changed(others).message());
        return GitError::command_failed(fmt::format("{}", fmt::join(sentences, " ")));
    }

    // The folders that hold a path of the commit, or would, that exist now.
    std::set<std::filesystem::path> existing_folders() const {
        std::set<std::filesystem::path> existing;
        for (const std::string& path : step_.paths) {
            for (std::filesystem::path folder = std::filesystem::path(path).parent_path(); !folder.empty();
                 folder = folder.parent_path()) {
                struct stat status {};
                if (::lstat((folder_ / folder).c_str(), &status) == 0) existing.insert(folder);
            }
        }
        return existing;
    }

    // After a two-way merge that stopped part of the way, the commit's paths as the index copy holds them:
    // its files written again, the files it does not hold removed, and the folders git made for them, left
    // empty, removed; a write that fails stops none of the rest. Answers the paths that still differ.
    std::expected<std::vector<std::string>, GitError> put_back_written(
        const std::set<std::filesystem::path>& existing) {
        std::set<std::string> held;
        auto listed = run_in_batches(private_, step_.repository, folder_, {"ls-files", "-z", "--"}, step_.paths,
                                     kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
                                         for (std::string& path : nul_pieces(output.stdout_text))
                                             held.insert(std::move(path));
                                     });
        if (!listed) return std::unexpected(listed.error());
        const std::vector<std::string> written(held.begin(), held.end());
        if (!written.empty()) {
            // A batch that fails leaves its files to the look below, which names them.
            (void)git::gateway::execute_in_batches(private_, folder_, {"checkout-index", "-f", "-q", "--"}, written,
                                                   kDefaultArgumentBudget,
                                                   [](const git::GitCommandOutput&) { return true; });
        }
        std::set<std::filesystem::path, std::greater<>> made;
        for (const std::string& path : step_.paths) {
            if (held.contains(path)) continue;
            std::error_code ignored;
            std::filesystem::remove(folder_ / path, ignored);
            for (std::filesystem::path folder = std::filesystem::path(path).parent_path(); !folder.empty();
                 folder = folder.parent_path()) {
                if (!existing.contains(folder)) made.insert(folder);
            }
        }
        // Deepest first; a folder that holds anything stays.
        for (const std::filesystem::path& folder : made) ::rmdir((folder_ / folder).c_str());
        return users_changes();
    }

    // The commit's paths that differ on disk from the index copy (changed or made anew by the user), or from
    // the index itself with `in_index`.
    std::expected<std::vector<std::string>, GitError> users_changes(bool in_index = false) const {
        std::vector<std::string> changed;
        auto listed = run_in_batches(in_index ? gateway_ : private_, step_.repository, folder_,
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

    // Puts back what moved: HEAD (when the step pointed it and it still names the branch), the branch (when
    // `ref_moved`), then the files and the index; answers `why`, or the failure that kept something from
    // going back, and names the files the user saved meanwhile, which keep what they saved. Where the files
    // cannot go back, the old index does, by a rename; the sentence after `why` says what the index holds
    // and names the files that still differ from it.
    std::unexpected<GitError> back_out(bool ref_moved, GitError why, bool head_pointed = false) {
        if (head_pointed) point_head_back();
        std::optional<GitError> branch_left;
        if (ref_moved && step_.swap) {
            if (auto undone = swap_back(gateway_, swap_of(), step_.commit); !undone) {
                // Whatever git ended with, the tip read again says whether the branch went back.
                auto tip = git_deploy::read_tip(gateway_, confirm_in(), step_.branch_ref);
                if (!tip || *tip != step_.expected_tip) {
                    branch_left = unconfirmed_commit(step_.branch, step_.commit, undone.error());
                }
            }
        }
        auto put_back = reverse();
        std::optional<std::vector<std::string>> left;
        if (!put_back || !put_back->left.empty()) {
            if (installed_) (void)put_index_back();
            if (!installed_) {
                auto differing = users_changes(true);
                left = differing ? std::move(*differing) : step_.paths;
            } else {
                left = step_.paths;
            }
        }
        const bool index_left = installed_;
        release();
        if (branch_left) return std::unexpected(std::move(*branch_left));
        if (left && (index_left || !left->empty())) {
            const std::string files = diagnostics::sanitize::refused_directory_list(*left);
            const std::string after =
                index_left
                    ? fmt::format(fmt::runtime(kIndexLeftStagedSentence), shown(folder_.native()), shown(step_.branch),
                                  files, fmt::format("git restore --staged --worktree -- {}", shell_words(*left)))
                    : fmt::format(fmt::runtime(kIndexAsItWasSentence), shown(folder_.native()), files);
            return std::unexpected(GitError::command_failed(fmt::format("{} {}", reason_of(why), after)));
        }
        if (left || put_back->kept.empty()) return std::unexpected(std::move(why));
        return std::unexpected(GitError::command_failed(
            fmt::format("{} {}", reason_of(why),
                        fmt::format(fmt::runtime(kSavedMeanwhileSentence), shown(folder_.native()),
                                    diagnostics::sanitize::refused_directory_list(put_back->kept)))));
    }

    // HEAD back to the unborn branch it named, under its lock, unless someone else pointed it since.
    void point_head_back() {
        if (head_lock_.take()) return;
        auto head = read_symbolic_head();
        if (head && *head == step_.branch_ref) (void)head_lock_.commit(fmt::format("ref: {}\n", step_.head_ref));
        head_lock_.release();
    }

    GitError files_not_put_back(const GitError& why, const std::vector<std::string>& paths) const {
        return GitError::command_failed(fmt::format(fmt::runtime(kFilesNotPutBackSentence), shown(folder_.native()),
                                                    reason_of(why), shown(step_.branch),
                                                    diagnostics::sanitize::refused_directory_list(paths)));
    }

    // The reverse two-way merge, from the commit back to the tree the working tree held, on a copy of the
    // index as it stands (the installed one when it went in). A path the user changed since the files moved
    // is left out (the merge then goes from a tree that holds it as the old one does, which keeps it as it
    // is), and its entry goes back to the old one, so the index is as it was. The copy then goes in.
    std::expected<PutBack, GitError> reverse() {
        if (installed_) {
            auto bytes = platform_fs::files::read_regular_file(step_.working_tree.index);
            remove_copy();
            std::error_code error = bytes ? std::error_code() : bytes.error();
            if (!error) error = platform_fs::files::write_new_private_file(copy_, *bytes);
            if (error) return std::unexpected(GitError::file_system("Could not copy the index", error));
        }
        PutBack put_back;
        std::string from = step_.commit;
        bool done = false;
        for (int attempt = 0; attempt < kReverseAttempts && !done; ++attempt) {
            auto merged = private_.execute(folder_, {"read-tree", "-m", "-u", from, step_.from});
            if (!merged) return std::unexpected(GitError::from_gateway(merged.error()));
            if (merged->exit_code == 0) {
                done = true;
                break;
            }
            auto kept = users_changes();
            if (!kept) return std::unexpected(kept.error());
            if (kept->empty()) return std::unexpected(command_failed(*merged, step_.repository, folder_));
            auto tree = tree_keeping(*kept);
            if (!tree) return std::unexpected(tree.error());
            from = std::move(*tree);
            put_back.kept.insert(put_back.kept.end(), kept->begin(), kept->end());
        }
        if (!done) {
            put_back.left = step_.paths;
            return put_back;
        }
        std::ranges::sort(put_back.kept);
        put_back.kept.erase(std::unique(put_back.kept.begin(), put_back.kept.end()), put_back.kept.end());
        if (!installed_) return put_back;
        if (!put_back.kept.empty()) {
            if (auto entries = restore_entries(put_back.kept); !entries) return std::unexpected(entries.error());
        }
        if (::rename(copy_.c_str(), step_.working_tree.index.c_str()) != 0) {
            return std::unexpected(
                GitError::file_system("Could not install the index", platform_fs::files::last_error()));
        }
        installed_ = false;
        return put_back;
    }

    // The old tree's entries ("{mode},{id}") of the paths; a path it lacks has none.
    std::expected<std::map<std::string, std::string>, GitError> old_entries(
        const std::vector<std::string>& paths) const {
        std::map<std::string, std::string> entries;
        auto listed = run_in_batches(gateway_, step_.repository, step_.scratch, {"ls-tree", "-z", step_.from, "--"},
                                     paths, kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
                                         // "<mode> <type> <id>\t<path>"
                                         for (const std::string& entry : nul_pieces(output.stdout_text)) {
                                             const std::size_t tab = entry.find('\t');
                                             const std::size_t space = entry.find(' ');
                                             if (tab == std::string::npos || space == std::string::npos) continue;
                                             const std::size_t id = entry.rfind(' ', tab);
                                             entries[entry.substr(tab + 1)] = fmt::format(
                                                 "{},{}", entry.substr(0, space), entry.substr(id + 1, tab - id - 1));
                                         }
                                     });
        if (!listed) return std::unexpected(listed.error());
        return entries;
    }

    // The arguments of "update-index" that set the paths' entries to the old tree's.
    std::expected<std::vector<std::string>, GitError> old_entry_arguments(const std::vector<std::string>& paths) const {
        auto entries = old_entries(paths);
        if (!entries) return std::unexpected(entries.error());
        std::vector<std::string> args{"update-index", "--add"};
        std::vector<std::string> removed;
        for (const std::string& path : paths) {
            const auto old = entries->find(path);
            if (old != entries->end()) {
                args.insert(args.end(), {"--cacheinfo", fmt::format("{},{}", old->second, path)});
            } else {
                removed.push_back(path);
            }
        }
        if (!removed.empty()) {
            args.insert(args.end(), {"--force-remove", "--"});
            args.insert(args.end(), removed.begin(), removed.end());
        }
        return args;
    }

    // The index copy's entries of the paths back to the old tree's, their files left as they are.
    std::expected<void, GitError> restore_entries(const std::vector<std::string>& paths) const {
        auto args = old_entry_arguments(paths);
        if (!args) return std::unexpected(args.error());
        auto updated = private_.execute(folder_, *args);
        if (!updated || updated->exit_code != 0) return std::unexpected(failure_of(updated, step_.repository, folder_));
        return {};
    }

    // The commit's tree with the paths as the old tree holds them, made in the temporary worktree's index.
    std::expected<std::string, GitError> tree_keeping(const std::vector<std::string>& paths) const {
        auto args = old_entry_arguments(paths);
        if (!args) return std::unexpected(args.error());
        const git::GitGateway scratch = gateway_.with_setting(std::string(kNoHooks));
        auto updated = scratch.execute(step_.scratch, *args);
        if (!updated || updated->exit_code != 0)
            return std::unexpected(failure_of(updated, step_.repository, step_.scratch));
        auto written = scratch.execute(step_.scratch, {"write-tree"});
        if (!written || written->exit_code != 0)
            return std::unexpected(failure_of(written, step_.repository, step_.scratch));
        return std::string(text::trim(written->stdout_text));
    }

    GitError working_tree_changed(const std::vector<std::string>& paths) const {
        return GitError::command_failed(fmt::format(fmt::runtime(kWorkingTreeChangedSentence), shown(folder_.native()),
                                                    diagnostics::sanitize::refused_directory_list(paths),
                                                    shown(step_.branch)));
    }

    std::unexpected<GitError> refused(std::string sentence) const {
        return std::unexpected(GitError::command_failed(std::move(sentence)));
    }

    GitError not_moved(const GitError& reason) const {
        return GitError::command_failed(fmt::format(fmt::runtime(kWorkingTreeNotMovedSentence), shown(folder_.native()),
                                                    reason_of(reason), shown(step_.branch)));
    }

    // The branch is not where the step expects it: another writer moved (or made) it.
    GitError moved_meanwhile() const {
        const std::string_view sentence =
            step_.expected_tip || !step_.swap ? kChangedWhileWritingSentence : kNewBranchExistsSentence;
        return GitError::command_failed(fmt::format(fmt::runtime(sentence), shown(step_.branch)));
    }

    const git::GitGateway& gateway_;
    const FastForward& step_;
    std::filesystem::path folder_;
    LockFile own_lock_;
    LockFile head_lock_;
    LockFile* lock_ = nullptr;
    std::filesystem::path copy_;
    // The old index's second name, and whether the step made it; whether there was an index at all.
    std::filesystem::path kept_;
    bool kept_held_ = false;
    bool had_index_ = true;
    // Whether the index copy has taken the index's place.
    bool installed_ = false;
    // The gateway whose commands read and write the index copy, running no hook.
    git::GitGateway private_ = gateway_;
};

}  // namespace

std::expected<std::optional<std::string>, GitError> fast_forward(const git::GitGateway& gateway,
                                                                 const FastForward& step) {
    return ForwardStep(gateway, step).run();
}

}  // namespace ambrel::deployment::git_deploy
