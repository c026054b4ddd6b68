#include "git/submodules.hpp"

#include <system_error>

#include "git/repo_path.hpp"
#include "metadata_types/name_rules.hpp"
#include "platform_fs/below.hpp"

namespace ambrel::git {
namespace {

constexpr std::string_view kModulesFolder = "modules";
constexpr std::string_view kGitFolder = ".git";
constexpr std::string_view kGitmodulesFile = ".gitmodules";
// "submodule.{name}.path" keys of .gitmodules.
constexpr std::string_view kPathKeys = "^submodule\\..*\\.path$";
constexpr std::string_view kSubmodulePrefix = "submodule.";
constexpr std::string_view kPathSuffix = ".path";
// What decoding git's output puts where bytes are not UTF-8 (U+FFFD).
constexpr std::string_view kLossyReplacement = "\xEF\xBF\xBD";

std::unexpected<GitError> submodule_run_failed(const GitCommandOutput& output,
                                               const std::filesystem::path& repository) {
    const std::filesystem::path paths[] = {repository};
    return std::unexpected(GitError::command_failed(output.diagnostic_for(paths)));
}

}  // namespace

std::string submodules::setup_arguments(const Gitlink& gitlink) {
    if (gitlink.outermost.empty()) return "-- " + gitlink.path;
    return "--recursive -- " + gitlink.outermost;
}

bool submodules::at_or_below(std::string_view path, std::string_view folder) {
    if (folder.empty()) return true;
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::expected<std::vector<std::filesystem::path>, GitError> submodules::repositories_of(
    const GitGateway& gateway, const std::filesystem::path& repository, const std::optional<std::string>& revision,
    const Gitlink& gitlink) {
    std::vector<std::filesystem::path> found;
    // The submodule's working tree, where every folder of its path is a real folder of this repository and its
    // `.git` no link: a link anywhere there may lead to any repository on the disk.
    if (auto kind = platform_fs::below::entry_kind(repository, gitlink.path);
        kind && *kind == platform_fs::below::EntryKind::Directory) {
        auto git = platform_fs::below::entry_kind(repository, gitlink.path + "/" + std::string(kGitFolder));
        if (git &&
            (*git == platform_fs::below::EntryKind::Directory || *git == platform_fs::below::EntryKind::Regular)) {
            found.push_back(repository / gitlink.path);
        }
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
        for (const std::string_view piece : gateway::nul_pieces(names->stdout_text)) {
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
    // Below the git folder, every folder of the way a real one.
    const std::string below = std::string(kModulesFolder) + "/" + name;
    if (auto kind = platform_fs::below::entry_kind(*common_folder, below);
        kind && *kind == platform_fs::below::EntryKind::Directory) {
        found.push_back(*common_folder / kModulesFolder / name);
    }
    return found;
}

}  // namespace ambrel::git
