/*
 * Captures what git's index and the disk hold for a list of paths, so that two captures can be
 * compared to find the paths that changed in between. A capture joins the branch HEAD names, the
 * index lines of each path and a size and digest of each regular file; the comparison then works
 * on the captures alone, without git or the disk. The remaining helpers join path lists and turn
 * paths into words a user can paste into a shell.
 */
#include "deployment/git_deploy/working_tree_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "deployment/git_deploy/git_runs.hpp"
#include "diagnostics/sanitize.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;
using platform_fs::below::EntryKind;

bool plain_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./@%+=:,-").find(c) != std::string_view::npos;
}

}  // namespace

// Builds the entry from bytes in memory; read_disk_entry ends here too, so content that was never
// on disk compares equal to a file holding the same bytes.
DiskEntry regular_file_entry(std::string_view bytes) {
    DiskEntry entry;
    entry.kind = EntryKind::Regular;
    entry.size = bytes.size();
    entry.digest = support::sha256(bytes);
    return entry;
}

// A failure is kept in the entry as its error number instead of ending the capture, and what is
// not a regular file is recorded by kind alone.
DiskEntry read_disk_entry(const std::filesystem::path& repository, std::string_view path) {
    DiskEntry entry;
    auto kind = platform_fs::below::entry_kind(repository, path);
    if (!kind) {
        entry.error = kind.error().value();
        return entry;
    }
    entry.kind = *kind;
    if (*kind != EntryKind::Regular) return entry;
    // One file's bytes at a time: only their digest is kept.
    auto bytes = platform_fs::below::read_file(repository, path);
    if (!bytes) {
        entry.error = bytes.error().value();
        return entry;
    }
    return regular_file_entry(*bytes);
}

std::expected<WorkingTreeState, GitError> read_working_tree_state(const git::GitGateway& gateway,
                                                                  const std::filesystem::path& repository,
                                                                  const std::vector<std::string>& paths,
                                                                  std::size_t budget) {
    WorkingTreeState state;
    auto head = gateway.execute(repository, {"symbolic-ref", "--quiet", "HEAD"});
    if (!head) return std::unexpected(GitError::from_gateway(head.error()));
    // With --quiet, a detached HEAD gives a non-zero exit and no message, so head keeps its
    // default then and the capture goes on.
    if (head->exit_code == 0) state.head = std::string(text::trim(head->stdout_text));
    // "<tag> <mode> <object id> <stage>\t<path>": the tag carries the skip-worktree and
    // assume-unchanged marks.
    auto listed = run_in_batches(gateway, repository, repository, {"ls-files", "-s", "-v", "-z", "--"}, paths, budget,
                                 [&](const git::GitCommandOutput& output) {
                                     for (std::string& entry : nul_pieces(output.stdout_text)) {
                                         const std::size_t tab = entry.find('\t');
                                         if (tab == std::string::npos) continue;
                                         // Appended, not assigned: a path in conflict is listed
                                         // once per stage, so stages 1, 2 and 3 become three lines
                                         // under one key.
                                         state.index[entry.substr(tab + 1)] += entry.substr(0, tab) + '\n';
                                     }
                                 });
    if (!listed) return std::unexpected(listed.error());
    for (const std::string& path : paths) state.disk[path] = read_disk_entry(repository, path);
    return state;
}

// Walks the paths of the later capture only, so both captures should be taken with the same paths.
// HEAD is not compared here.
std::vector<std::string> changed_paths(const WorkingTreeState& before, const WorkingTreeState& after) {
    std::vector<std::string> changed;
    for (const auto& [path, entry] : after.disk) {
        const auto disk = before.disk.find(path);
        const auto was = before.index.find(path);
        const auto is = after.index.find(path);
        // A path that came into the index or left it counts as changed; the lines are compared
        // only once both sides are known to have it.
        const bool index_changed = (was == before.index.end()) != (is == after.index.end()) ||
                                   (was != before.index.end() && was->second != is->second);
        if (index_changed || disk == before.disk.end() || disk->second != entry) changed.push_back(path);
    }
    return changed;
}

std::vector<std::string> deployed_paths(const std::vector<std::string>& written,
                                        const std::vector<std::string>& removed) {
    std::vector<std::string> paths = written;
    paths.insert(paths.end(), removed.begin(), removed.end());
    std::ranges::sort(paths);
    return paths;
}

// A single quote closes the quoting, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Empty text becomes ''. Control characters are replaced last, so such a word no longer
// spells the original text.
std::string shell_word(std::string_view text) {
    if (!text.empty() && std::ranges::all_of(text, plain_character)) return std::string(text);
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    return diagnostics::sanitize::replace_control_characters(word);
}

std::string shell_words(const std::vector<std::string>& texts, std::string_view prefix) {
    std::string words;
    for (const std::string& text : texts) {
        if (!words.empty()) words += ' ';
        // The prefix is quoted together with the text, so both stay one shell word.
        words += shell_word(fmt::format("{}{}", prefix, text));
    }
    return words;
}

bool printable_path(std::string_view path) { return text::is_valid_utf8(path) && !text::contains_control(path); }

}  // namespace ambrel::deployment::git_deploy
