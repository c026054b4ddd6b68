#include "git/submodules.hpp"

#include <set>
#include <system_error>

#include "git/repo_path.hpp"
#include "metadata_types/name_rules.hpp"

namespace ambrel::git {
namespace {

constexpr std::string_view kIndexStageZero = "0";
constexpr std::string_view kModulesFolder = "modules";
constexpr std::string_view kGitFolder = ".git";
constexpr std::string_view kGitmodulesFile = ".gitmodules";
// "submodule.{name}.path" keys of .gitmodules.
constexpr std::string_view kPathKeys = "^submodule\\..*\\.path$";
constexpr std::string_view kSubmodulePrefix = "submodule.";
constexpr std::string_view kPathSuffix = ".path";
// What decoding git's output puts where bytes are not UTF-8 (U+FFFD).
constexpr std::string_view kLossyReplacement = "\xEF\xBF\xBD";

// The NUL-separated pieces of a listing.
std::vector<std::string_view> submodule_pieces(std::string_view output) {
    std::vector<std::string_view> out;
    while (!output.empty()) {
        const std::size_t end = output.find('\0');
        const std::string_view piece = output.substr(0, end);
        if (!piece.empty()) out.push_back(piece);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    }
    return out;
}

std::unexpected<GitError> submodule_run_failed(const GitCommandOutput& output,
                                               const std::filesystem::path& repository) {
    const std::filesystem::path paths[] = {repository};
    return std::unexpected(GitError::command_failed(output.diagnostic_for(paths)));
}

}  // namespace

bool submodules::at_or_below(std::string_view path, std::string_view folder) {
    if (folder.empty()) return true;
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::expected<std::map<std::string, Gitlink, std::less<>>, GitError> submodules::gitlinks_on_the_way(
    const GitGateway& gateway, const std::filesystem::path& repository, const std::optional<std::string>& revision,
    std::span<const std::string> paths) {
    // Every folder on the way to each path, and the path itself: git lists a gitlink only where a pathspec
    // names it or a folder above it.
    std::set<std::string, std::less<>> asked;
    for (const std::string& path : paths) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            asked.emplace(path.substr(0, slash));
        }
        if (!path.empty()) asked.emplace(path);
    }
    std::map<std::string, Gitlink, std::less<>> found;
    if (asked.empty()) return found;
    std::vector<std::string> leading;
    if (revision) {
        // "<mode> SP <type> SP <id> TAB <path>": the named entries, a folder's own entries not listed.
        leading = {"ls-tree", "-z", *revision, "--"};
    } else {
        // "<mode> SP <id> SP <stage> TAB <path>" for every index entry at or below the names.
        leading = {"ls-files", "-s", "-z", "--"};
    }
    const std::vector<std::string> names(asked.begin(), asked.end());
    std::map<std::string, std::string, std::less<>> gitlinks;
    std::optional<GitCommandOutput> failure;
    auto ran = gateway::execute_in_batches(
        gateway, repository, leading, names, gateway::kPathArgumentBudget, [&](GitCommandOutput& output) {
            if (output.exit_code != 0) {
                failure = std::move(output);
                return false;
            }
            for (const std::string_view piece : submodule_pieces(output.stdout_text)) {
                const std::size_t tab = piece.find('\t');
                if (tab == std::string_view::npos || !piece.starts_with(kGitlinkMode)) continue;
                const std::string_view head = piece.substr(0, tab);
                const std::string_view path = piece.substr(tab + 1);
                if (!asked.contains(path)) continue;
                const std::size_t first = head.find(' ');
                const std::size_t second = head.find(' ', first + 1);
                if (first == std::string_view::npos || second == std::string_view::npos) continue;
                if (revision) {
                    gitlinks.emplace(path, std::string(head.substr(second + 1)));
                } else if (head.substr(second + 1) == kIndexStageZero) {
                    gitlinks.emplace(path, std::string(head.substr(first + 1, second - first - 1)));
                }
            }
            return true;
        });
    if (!ran) return std::unexpected(GitError::from_gateway(ran.error()));
    if (failure) return submodule_run_failed(*failure, repository);
    for (const std::string& path : paths) {
        // The outermost gitlink on the way: git keeps nothing of the side below it.
        for (const auto& [link, commit] : gitlinks) {
            if (!at_or_below(path, link)) continue;
            found.emplace(path, Gitlink{link, commit});
            break;
        }
    }
    return found;
}

std::expected<std::vector<std::filesystem::path>, GitError> submodules::repositories_of(
    const GitGateway& gateway, const std::filesystem::path& repository, const std::optional<std::string>& revision,
    const Gitlink& gitlink) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    const std::filesystem::path working_tree = repository / gitlink.path;
    if (std::filesystem::exists(std::filesystem::symlink_status(working_tree / kGitFolder, error))) {
        found.push_back(working_tree);
    }
    // The name .gitmodules gives the path; without one, the path itself (as `git submodule add` names it).
    std::string name = gitlink.path;
    std::vector<std::string> args{"config", "-z"};
    if (revision) {
        args.push_back("--blob=" + *revision + ":" + std::string(kGitmodulesFile));
    } else {
        args.push_back("--file=" + (repository / kGitmodulesFile).string());
    }
    args.insert(args.end(), {"--get-regexp", std::string(kPathKeys)});
    auto names = gateway.execute(repository, args);
    if (!names) return std::unexpected(GitError::from_gateway(names.error()));
    if (names->exit_code == 0) {
        // "submodule.{name}.path LF {path} NUL"
        for (const std::string_view piece : submodule_pieces(names->stdout_text)) {
            const std::size_t line = piece.find('\n');
            if (line == std::string_view::npos || piece.substr(line + 1) != gitlink.path) continue;
            const std::string_view key = piece.substr(0, line);
            if (key.size() <= kSubmodulePrefix.size() + kPathSuffix.size()) continue;
            const std::string_view named =
                key.substr(kSubmodulePrefix.size(), key.size() - kSubmodulePrefix.size() - kPathSuffix.size());
            // git takes no name that would lead out of its modules folder.
            if (metadata_types::is_safe_relative_path_for(named, false)) name = named;
            break;
        }
    }
    auto common = gateway.execute(repository, {"rev-parse", "--git-common-dir"});
    if (!common) return std::unexpected(GitError::from_gateway(common.error()));
    if (common->exit_code != 0) return submodule_run_failed(*common, repository);
    // git prints the folder relative to the one it ran in, or whole.
    const std::string_view printed = repo_path::printed_line(common->stdout_text);
    if (printed.empty()) return found;
    std::optional<std::filesystem::path> common_folder;
    if (std::filesystem::path(printed).is_absolute()) {
        common_folder = repo_path::printed_path(printed, repository);
    } else if (printed.find(kLossyReplacement) == std::string_view::npos) {
        common_folder = repository / std::filesystem::path(printed);
    }
    if (!common_folder) return found;
    const std::filesystem::path modules = *common_folder / kModulesFolder / name;
    if (std::filesystem::is_directory(modules, error)) found.push_back(modules);
    return found;
}

}  // namespace ambrel::git
