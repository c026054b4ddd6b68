#include "deployment/git_deploy/forward_state.hpp"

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
#include "platform_fs/below.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {

using git::GitError;

namespace {

// How often the reverse merge is tried, each time leaving out the files the user changed since.
constexpr int kReverseAttempts = 3;

}  // namespace

// Puts back what moved, as the state says: HEAD (where the step pointed it and it still names the branch), the
// branch (where the swap moved it), then the files and the index; answers `why`, or the failure that kept something
// from going back, and names the files the user saved meanwhile, which keep what they saved. Where the files cannot
// go back, the old index does, by a rename; the sentence after `why` says what the index holds and names the files
// that still differ from it.
std::unexpected<GitError> BackOut::run(GitError why) {
    if (state_.head_pointed) point_head_back();
    std::optional<GitError> branch_left;
    if (state_.branch_moved) {
        if (auto undone = swap_back(state_.gateway, state_.swap_of(), state_.step.commit); !undone) {
            // Whatever git ended with, the tip read again says whether the branch went back.
            auto tip = git_deploy::read_tip(state_.gateway, state_.confirm_in(), state_.step.branch_ref);
            if (!tip || *tip != state_.step.expected_tip) {
                branch_left = unconfirmed_commit(state_.step.branch, state_.step.commit, undone.error());
            }
        }
    }
    auto put_back = reverse();
    std::optional<std::vector<std::string>> left;
    if (!put_back || !put_back->left.empty()) {
        if (state_.installed) (void)state_.put_index_back();
        if (!state_.installed) {
            auto differing = state_.users_changes(true);
            left = differing ? std::move(*differing) : state_.step.paths;
        } else {
            left = state_.step.paths;
        }
    }
    const bool index_left = state_.installed;
    // Changes of the deploy's own stay in the working tree: so does its record, for the next look to name them.
    if (left && (index_left || !left->empty()) && state_.record_file) state_.record_file->keep();
    state_.release();
    if (branch_left) return std::unexpected(std::move(*branch_left));
    if (left && (index_left || !left->empty())) {
        const std::string files = diagnostics::sanitize::refused_directory_list(*left);
        const std::string after =
            index_left ? fmt::format(fmt::runtime(kIndexLeftStagedSentence), shown(state_.folder.native()),
                                     shown(state_.step.branch), files,
                                     fmt::format("git restore --staged --worktree -- {}", shell_words(*left)))
                       : fmt::format(fmt::runtime(kIndexAsItWasSentence), shown(state_.folder.native()), files);
        return std::unexpected(GitError::command_failed(fmt::format("{} {}", reason_of(why), after)));
    }
    if (left || put_back->kept.empty()) return std::unexpected(std::move(why));
    return std::unexpected(GitError::command_failed(
        fmt::format("{} {}", reason_of(why),
                    fmt::format(fmt::runtime(kSavedMeanwhileSentence), shown(state_.folder.native()),
                                diagnostics::sanitize::refused_directory_list(put_back->kept)))));
}

// HEAD back to the unborn branch it named, under its lock, unless someone else pointed it since.
void BackOut::point_head_back() {
    if (state_.head_lock.take(state_.record())) return;
    auto head = state_.read_symbolic_head();
    if (head && *head == state_.step.branch_ref)
        (void)state_.head_lock.commit(fmt::format("ref: {}\n", state_.step.head_ref));
    state_.head_lock.release();
}
GitError BackOut::files_not_put_back(const GitError& why, const std::vector<std::string>& paths) const {
    return GitError::command_failed(fmt::format(fmt::runtime(kFilesNotPutBackSentence), shown(state_.folder.native()),
                                                reason_of(why), shown(state_.step.branch),
                                                diagnostics::sanitize::refused_directory_list(paths)));
}

// The reverse two-way merge, from the commit back to the tree the working tree held, on a copy of the
// index as it stands (the installed one when it went in). A path the user changed since the files moved
// is left out (the merge then goes from a tree that holds it as the old one does, which keeps it as it
// is), and its entry goes back to the old one, so the index is as it was. The copy then goes in.
std::expected<PutBack, GitError> BackOut::reverse() {
    if (state_.installed) {
        auto bytes = platform_fs::files::read_regular_file(state_.step.working_tree.index);
        state_.remove_copy();
        std::error_code error = bytes ? std::error_code() : bytes.error();
        if (!error) error = platform_fs::files::write_new_private_file(state_.copy, *bytes);
        if (error) return std::unexpected(GitError::file_system("Could not copy the index", error));
    }
    PutBack put_back;
    // Files git calls modified that hold what its checkout of the commit wrote: the merge leaves them as they are,
    // and they go back below.
    std::vector<std::string> ours;
    std::string from = state_.step.commit;
    bool done = false;
    for (int attempt = 0; attempt < kReverseAttempts && !done; ++attempt) {
        auto merged = state_.private_gateway.execute(state_.folder, {"read-tree", "-m", "-u", from, state_.step.from});
        if (!merged) return std::unexpected(GitError::from_gateway(merged.error()));
        if (merged->exit_code == 0) {
            done = true;
            break;
        }
        auto changed = state_.changes();
        if (!changed) return std::unexpected(changed.error());
        std::vector<std::string> left_out = put_back.kept;
        left_out.insert(left_out.end(), ours.begin(), ours.end());
        const std::size_t before = left_out.size();
        for (const std::string& path : changed->users) {
            if (std::ranges::find(left_out, path) == left_out.end()) put_back.kept.push_back(path);
        }
        for (const std::string& path : changed->as_checked_out) {
            if (std::ranges::find(left_out, path) == left_out.end()) ours.push_back(path);
        }
        left_out = put_back.kept;
        left_out.insert(left_out.end(), ours.begin(), ours.end());
        if (left_out.size() == before)
            return std::unexpected(command_failed(*merged, state_.step.repository, state_.folder));
        auto tree = tree_keeping(left_out);
        if (!tree) return std::unexpected(tree.error());
        from = std::move(*tree);
    }
    if (!done) {
        put_back.left = state_.step.paths;
        return put_back;
    }
    std::ranges::sort(put_back.kept);
    put_back.kept.erase(std::unique(put_back.kept.begin(), put_back.kept.end()), put_back.kept.end());
    if (!ours.empty()) {
        auto left = put_back_ours(ours);
        if (!left) return std::unexpected(left.error());
        if (!left->empty()) {
            put_back.left = std::move(*left);
            return put_back;
        }
    }
    if (!state_.installed) return put_back;
    if (!put_back.kept.empty()) {
        if (auto entries = restore_entries(put_back.kept); !entries) return std::unexpected(entries.error());
    }
    if (::rename(state_.copy.c_str(), state_.step.working_tree.index.c_str()) != 0) {
        return std::unexpected(GitError::file_system("Could not install the index", platform_fs::files::last_error()));
    }
    state_.installed = false;
    return put_back;
}

// The files the reverse merge left as the commit's checkout wrote them (git calls them modified, and would not
// write over them) back to the old tree's, as `git checkout {old} -- {paths}` puts them back: the index copy's
// entries set to the old tree's and written out, and a file the old tree lacks removed, with the folders it
// leaves empty, as git removes them. Answers the paths still not put back.
std::expected<std::vector<std::string>, GitError> BackOut::put_back_ours(const std::vector<std::string>& paths) {
    if (auto entries = restore_entries(paths); !entries) return std::unexpected(entries.error());
    auto old = old_entries(paths);
    if (!old) return std::unexpected(old.error());
    std::vector<std::string> held;
    std::vector<std::string> left;
    for (const std::string& path : paths) {
        if (old->contains(path)) {
            held.push_back(path);
        } else if (remove_written(path)) {
            left.push_back(path);
        }
    }
    if (!held.empty()) {
        auto written = run_in_batches(state_.private_gateway, state_.step.repository, state_.folder,
                                      {"checkout-index", "-f", "-u", "-q", "--"}, held, kDefaultArgumentBudget,
                                      [](const git::GitCommandOutput&) {});
        if (!written) left.insert(left.end(), held.begin(), held.end());
    }
    return left;
}

// Removes a file the deploy wrote that the old tree lacks, and the folders that leaves empty, as git's checkout
// removes them; true where the file is still there.
bool BackOut::remove_written(const std::string& path) const {
    if (const std::error_code error = platform_fs::below::remove_file(state_.folder, path);
        error && error != std::errc::no_such_file_or_directory) {
        return true;
    }
    for (std::filesystem::path folder = std::filesystem::path(path).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
        // Never through a link on the way: an empty folder behind one is not ours.
        if (platform_fs::below::remove_empty_folder(state_.folder, folder.generic_string())) break;
    }
    return false;
}

// The old tree's entries ("{mode},{id}") of the paths; a path it lacks has none.
std::expected<std::map<std::string, std::string>, GitError> BackOut::old_entries(
    const std::vector<std::string>& paths) const {
    std::map<std::string, std::string> entries;
    auto listed = run_in_batches(
        state_.gateway, state_.step.repository, state_.step.repository, {"ls-tree", "-z", state_.step.from, "--"},
        paths, kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
            // "<mode> <type> <id>\t<path>"
            for (const std::string& entry : nul_pieces(output.stdout_text)) {
                const std::size_t tab = entry.find('\t');
                const std::size_t space = entry.find(' ');
                if (tab == std::string::npos || space == std::string::npos) continue;
                const std::size_t id = entry.rfind(' ', tab);
                entries[entry.substr(tab + 1)] =
                    fmt::format("{},{}", entry.substr(0, space), entry.substr(id + 1, tab - id - 1));
            }
        });
    if (!listed) return std::unexpected(listed.error());
    return entries;
}

// The arguments of "update-index" that set the paths' entries to the old tree's.
std::expected<std::vector<std::string>, GitError> BackOut::old_entry_arguments(
    const std::vector<std::string>& paths) const {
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
std::expected<void, GitError> BackOut::restore_entries(const std::vector<std::string>& paths) const {
    auto args = old_entry_arguments(paths);
    if (!args) return std::unexpected(args.error());
    auto updated = state_.private_gateway.execute(state_.folder, *args);
    if (!updated || updated->exit_code != 0)
        return std::unexpected(failure_of(updated, state_.step.repository, state_.folder));
    return {};
}

// The commit's tree with the paths as the old tree holds them, made in an index of the private folder's own.
std::expected<std::string, GitError> BackOut::tree_keeping(const std::vector<std::string>& paths) const {
    auto args = old_entry_arguments(paths);
    if (!args) return std::unexpected(args.error());
    const git::GitGateway scratch = state_.step.index->over(state_.step.index->beside("back-out-index"));
    const std::filesystem::path& repository = state_.step.repository;
    for (const std::vector<std::string>& run :
         {std::vector<std::string>{"read-tree", state_.step.commit}, *args, std::vector<std::string>{"write-tree"}}) {
        auto output = scratch.execute(repository, run);
        if (!output || output->exit_code != 0) return std::unexpected(failure_of(output, repository, repository));
        if (run.front() == "write-tree") return std::string(text::trim(output->stdout_text));
    }
    return std::unexpected(GitError::command_failed("git write-tree gave no tree."));
}
// After a two-way merge that stopped part of the way, the commit's paths as the index copy holds them:
// its files written again, the files it does not hold removed, and the folders git made for them, left
// empty, removed; a write that fails stops none of the rest. Answers the paths that still differ.
std::expected<std::vector<std::string>, GitError> BackOut::put_back_written(
    const std::set<std::filesystem::path>& existing) {
    std::set<std::string> held;
    auto listed =
        run_in_batches(state_.private_gateway, state_.step.repository, state_.folder, {"ls-files", "-z", "--"},
                       state_.step.paths, kDefaultArgumentBudget, [&](const git::GitCommandOutput& output) {
                           for (std::string& path : nul_pieces(output.stdout_text)) held.insert(std::move(path));
                       });
    if (!listed) return std::unexpected(listed.error());
    const std::vector<std::string> written(held.begin(), held.end());
    if (!written.empty()) {
        // A batch that fails leaves its files to the look below, which names them.
        (void)git::gateway::execute_in_batches(state_.private_gateway, state_.folder,
                                               {"checkout-index", "-f", "-q", "--"}, written, kDefaultArgumentBudget,
                                               [](const git::GitCommandOutput&) { return true; });
    }
    std::set<std::filesystem::path, std::greater<>> made;
    for (const std::string& path : state_.step.paths) {
        if (held.contains(path)) continue;
        // Never through a link another process put on the way.
        (void)platform_fs::below::remove_file(state_.folder, path);
        for (std::filesystem::path folder = std::filesystem::path(path).parent_path(); !folder.empty();
             folder = folder.parent_path()) {
            if (!existing.contains(folder)) made.insert(folder);
        }
    }
    // Deepest first; a folder that holds anything stays.
    for (const std::filesystem::path& folder : made) {
        (void)platform_fs::below::remove_empty_folder(state_.folder, folder.generic_string());
    }
    return state_.users_changes();
}

}  // namespace ambrel::deployment::git_deploy
