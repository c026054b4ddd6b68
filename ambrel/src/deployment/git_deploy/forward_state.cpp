#include "deployment/git_deploy/forward_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/guards.hpp"
#include "deployment/git_deploy/stopped_deploy.hpp"
#include "diagnostics/sanitize.hpp"
#include "platform_fs/below.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {

using git::GitError;

namespace {

// Shared by every deploy of the process: the number of the next index copy.
std::atomic<std::uint64_t> copy_seq{0};

}  // namespace

ForwardState::ForwardState(const git::GitGateway& gateway, const FastForward& step)
    : gateway(gateway),
      step(step),
      folder(step.working_tree.folder),
      own_lock(step.working_tree.index),
      head_lock(step.working_tree.head),
      copy(step.working_tree.index.parent_path() /
           fmt::format("{}{}-{}", kIndexCopyPrefix, ::getpid(), copy_seq.fetch_add(1))),
      kept(copy),
      private_gateway(gateway) {
    kept += kIndexKeptSuffix;
}

std::expected<void, GitError> ForwardState::record_deploy() {
    auto taken = DeployRecord::take(step.working_tree.index.parent_path(), step.branch_ref, step.from, step.commit,
                                    {copy.filename().native(), kept.filename().native()});
    if (!taken) {
        return std::unexpected(
            not_moved(GitError::file_system("Could not write the record of this deploy", taken.error())));
    }
    record_file.emplace(std::move(*taken));
    return {};
}

std::expected<void, GitError> ForwardState::take(LockFile& lock) const {
    const std::error_code error = lock.take(record());
    if (!error) return {};
    if (error == std::errc::file_exists) {
        return std::unexpected(
            GitError::command_failed(fmt::format(fmt::runtime(kIndexLockedSentence), shown(folder.native()),
                                                 shown(text::decode_lossy(lock.path().native())), shown(step.branch))));
    }
    return std::unexpected(not_moved(GitError::file_system("Could not take the index lock", error)));
}
std::string ForwardState::record() const { return deploy_lock_record(step.branch_ref, step.from, step.commit); }

void ForwardState::release() {
    if (lock != nullptr) {
        remove_copy();
        remove_kept();
    }
    lock = nullptr;
    head_lock.release();
    own_lock.release();
    record_file.reset();
}
void ForwardState::remove_copy() const {
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
    // git's own lock of the copy, left by a git that was stopped.
    std::filesystem::remove(std::filesystem::path(copy) += ".lock", ignored);
}
void ForwardState::remove_kept() {
    std::error_code ignored;
    std::filesystem::remove(kept, ignored);
    kept_held = false;
}

// The old index back in its place by the rename that needs no space (none, where there was none).
bool ForwardState::put_index_back() {
    const bool back = kept_held   ? ::rename(kept.c_str(), step.working_tree.index.c_str()) == 0
                      : had_index ? false
                                  : ::unlink(step.working_tree.index.c_str()) == 0;
    if (back) {
        kept_held = false;
        installed = false;
    }
    return back;
}

// The ref HEAD names, none when detached.
std::expected<std::optional<std::string>, GitError> ForwardState::read_symbolic_head() const {
    auto output = gateway.execute(folder, {"symbolic-ref", "--quiet", std::string(kHeadName)});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::optional<std::string>();
    return std::optional<std::string>(std::string(text::trim(output->stdout_text)));
}

std::expected<std::optional<std::string>, GitError> ForwardState::read_tip(const std::string& ref) const {
    return git_deploy::read_tip(gateway, step.repository, ref);
}

// The compare-and-swap that moves the branch, run in the working tree so that its HEAD log gets the move.
BranchSwap ForwardState::swap_of() const {
    return BranchSwap{folder,       step.branch,  step.branch_ref, step.expected_tip,
                      step.message, confirm_in(), step.hooks_path};
}

// Where the branch's tip is read when the working tree's folder may be gone (moved away meanwhile).
std::filesystem::path ForwardState::confirm_in() const {
    return step.common_dir.empty() ? step.repository : step.common_dir;
}

// The commit's paths that differ on disk from the index copy (changed or made anew by the user), or from
// the index itself with `in_index`.
std::expected<WorkingTreeChanges, GitError> ForwardState::changes(bool in_index) const {
    const git::GitGateway& git = in_index ? gateway : private_gateway;
    WorkingTreeChanges found;
    std::vector<std::string> modified;
    // "C <path>" for a path that differs from its entry (or is gone), "? <path>" for one git does not track.
    auto listed = run_in_batches(git, step.repository, folder, {"ls-files", "-z", "-t", "--modified", "--others", "--"},
                                 step.paths, kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
                                     for (std::string& piece : nul_pieces(output.stdout_text)) {
                                         if (piece.size() < 3) continue;
                                         (piece.front() == '?' ? found.users : modified).push_back(piece.substr(2));
                                     }
                                 });
    if (!listed) return std::unexpected(listed.error());
    std::ranges::sort(modified);
    modified.erase(std::unique(modified.begin(), modified.end()), modified.end());
    for (std::string& path : modified) {
        // git's own checkout of the entry, through the attributes and filters it writes the file with, beside the
        // file's bytes (a link, a folder or nothing there is a change).
        auto checked_out = git.execute(folder, {"cat-file", "--filters", ":0:" + path});
        if (!checked_out) return std::unexpected(GitError::from_gateway(checked_out.error()));
        const auto bytes = platform_fs::below::read_file(folder, path);
        const bool same = checked_out->exit_code == 0 && bytes && *bytes == checked_out->stdout_text;
        (same ? found.as_checked_out : found.users).push_back(std::move(path));
    }
    std::ranges::sort(found.users);
    found.users.erase(std::unique(found.users.begin(), found.users.end()), found.users.end());
    return found;
}

std::expected<std::vector<std::string>, GitError> ForwardState::users_changes(bool in_index) const {
    auto found = changes(in_index);
    if (!found) return std::unexpected(found.error());
    return std::move(found->users);
}

GitError ForwardState::working_tree_changed(const std::vector<std::string>& paths) const {
    return GitError::command_failed(fmt::format(fmt::runtime(kWorkingTreeChangedSentence), shown(folder.native()),
                                                diagnostics::sanitize::refused_directory_list(paths),
                                                shown(step.branch)));
}
GitError ForwardState::not_moved(const GitError& reason) const {
    return GitError::command_failed(fmt::format(fmt::runtime(kWorkingTreeNotMovedSentence), shown(folder.native()),
                                                reason_of(reason), shown(step.branch)));
}

// The paths the commit adds that exist in the working tree, as a file, a link or a folder, and the folders
// it makes where anything but a folder is.
std::vector<std::string> present_new_paths(const ForwardState& state) {
    std::vector<std::string> present;
    for (const std::string& path : state.step.new_paths) {
        struct stat status {};
        if (::lstat((state.folder / path).c_str(), &status) == 0) present.push_back(path);
    }
    for (const std::string& folder : state.step.new_folders) {
        struct stat status {};
        if (::lstat((state.folder / folder).c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            present.push_back(folder);
        }
    }
    return present;
}

// The folders that hold a path of the commit, or would, that exist now. Each folder is looked at once: one
// looked at already had the folders above it looked at too.
std::set<std::filesystem::path> existing_folders(const ForwardState& state) {
    std::set<std::filesystem::path> existing;
    std::set<std::filesystem::path> looked_at;
    for (const std::string& path : state.step.paths) {
        for (std::filesystem::path folder = std::filesystem::path(path).parent_path(); !folder.empty();
             folder = folder.parent_path()) {
            if (!looked_at.insert(folder).second) break;
            struct stat status {};
            if (::lstat((state.folder / folder).c_str(), &status) == 0) existing.insert(folder);
        }
    }
    return existing;
}

// Why what is in the way refuses the step: the files git ignores there and those it does not track (neither
// of which `git stash` takes), then the user's other changes in the commit's paths, as git's own refusal
// names them.
GitError in_the_way(const ForwardState& state, std::vector<std::string> present) {
    auto ignored = ignored_paths(only_looking(state.gateway), state.step.repository, state.folder,
                                 std::set<std::string>(present.begin(), present.end()), IndexRead::Yes);
    std::vector<std::string> others;
    if (auto changed = state.users_changes()) others = std::move(*changed);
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
        (void)run_in_batches(state.private_gateway, state.step.repository, state.folder, {"ls-files", "-z", "--"},
                             others, kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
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
        sentences.push_back(fmt::format(fmt::runtime(kIgnoredInTheWaySentence), shown(state.folder.native()),
                                        diagnostics::sanitize::refused_directory_list(listed),
                                        shown(state.step.branch)));
    }
    if (!untracked.empty()) {
        sentences.push_back(fmt::format(fmt::runtime(kUntrackedInTheWaySentence), shown(state.folder.native()),
                                        diagnostics::sanitize::refused_directory_list(untracked),
                                        shown(state.step.branch)));
    }
    if (!others.empty()) sentences.push_back(state.working_tree_changed(others).message());
    return GitError::command_failed(fmt::format("{}", fmt::join(sentences, " ")));
}

}  // namespace ambrel::deployment::git_deploy
