#include "deployment/git_deploy/working_tree_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "deployment/git_deploy/git_runs.hpp"
#include "diagnostics/sanitize.hpp"
#include "platform_fs/below.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;
using platform_fs::below::EntryKind;

// How an entry on disk is told apart: a letter for its kind, then a regular file's bytes.
std::string disk_entry(const std::filesystem::path& repository, const std::string& path) {
    auto kind = platform_fs::below::entry_kind(repository, path);
    if (!kind) return fmt::format("error {}", kind.error().value());
    switch (*kind) {
        case EntryKind::Missing: return "missing";
        case EntryKind::Directory: return "folder";
        case EntryKind::Link: return "link";
        case EntryKind::Other: return "other";
        case EntryKind::Regular: break;
    }
    auto bytes = platform_fs::below::read_file(repository, path);
    if (!bytes) return fmt::format("unreadable {}", bytes.error().value());
    return "file " + *bytes;
}

bool plain_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./@%+=:,-").find(c) != std::string_view::npos;
}

}  // namespace

std::expected<WorkingTreeState, GitError> read_working_tree_state(const git::GitGateway& gateway,
                                                                  const std::filesystem::path& repository,
                                                                  const std::vector<std::string>& paths,
                                                                  std::size_t budget) {
    WorkingTreeState state;
    auto head = gateway.execute(repository, {"symbolic-ref", "--quiet", "HEAD"});
    if (!head) return std::unexpected(GitError::from_gateway(head.error()));
    if (head->exit_code == 0) state.head = std::string(text::trim(head->stdout_text));
    // "<tag> <mode> <object id> <stage>\t<path>": the tag carries the skip-worktree and
    // assume-unchanged marks.
    auto listed = run_in_batches(gateway, repository, repository, {"ls-files", "-s", "-v", "-z", "--"}, paths, budget,
                                 [&](const git::GitCommandOutput& output) {
                                     for (std::string& entry : nul_pieces(output.stdout_text)) {
                                         const std::size_t tab = entry.find('\t');
                                         if (tab == std::string::npos) continue;
                                         state.index[entry.substr(tab + 1)] += entry.substr(0, tab) + '\n';
                                     }
                                 });
    if (!listed) return std::unexpected(listed.error());
    for (const std::string& path : paths) state.disk[path] = disk_entry(repository, path);
    return state;
}

std::vector<std::string> deployed_paths(const std::vector<std::string>& written,
                                        const std::vector<std::string>& removed) {
    std::vector<std::string> paths = written;
    paths.insert(paths.end(), removed.begin(), removed.end());
    std::ranges::sort(paths);
    return paths;
}

std::string shell_words(const std::vector<std::string>& paths) {
    std::string words;
    for (const std::string& path : paths) {
        if (!words.empty()) words += ' ';
        if (!path.empty() && std::ranges::all_of(path, plain_character)) {
            words += path;
            continue;
        }
        words += '\'';
        for (const char c : path) {
            if (c == '\'') {
                words += "'\\''";
            } else {
                words += c;
            }
        }
        words += '\'';
    }
    return diagnostics::sanitize::replace_control_characters(words);
}

}  // namespace ambrel::deployment::git_deploy
