#include "git/executable_files.hpp"

#include <fmt/format.h>

#include "git/component_index.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

// The mode git gives an executable file, as "ls-tree" and "ls-files --stage" print it first on each entry.
constexpr std::string_view kExecutableMode = "100755";

}  // namespace

std::optional<std::string> received_path(const std::vector<std::string>& package_directories, std::string_view path) {
    // A file below two nested package directories belongs to the first.
    for (const std::string& directory : package_directories) {
        if (!path.starts_with(directory) || path.size() <= directory.size() + 1 || path[directory.size()] != '/') {
            continue;
        }
        auto canonical = canonical_file_path(path.substr(directory.size() + 1));
        if (!canonical) return std::nullopt;
        return text::compose(*canonical);
    }
    return std::nullopt;
}

std::expected<std::set<std::string>, GitError> executable_files(const GitGateway& gateway,
                                                                const std::filesystem::path& repository,
                                                                const std::optional<std::string>& commit,
                                                                const std::vector<std::string>& package_directories) {
    std::set<std::string> executable;
    if (package_directories.empty()) return executable;
    std::vector<std::string> args = commit ? std::vector<std::string>{"ls-tree", "-r", "-z", *commit, "--"}
                                           : std::vector<std::string>{"ls-files", "--stage", "-z", "--"};
    args.insert(args.end(), package_directories.begin(), package_directories.end());
    auto listed = gateway.execute(repository, args);
    if (!listed) return std::unexpected(GitError::from_gateway(listed.error()));
    if (listed->exit_code != 0) {
        const std::filesystem::path scrubbed[] = {repository};
        return std::unexpected(GitError::command_failed(listed->diagnostic_for(scrubbed)));
    }
    // "{mode} {type} {id}\t{path}" of a tree, "{mode} {id} {stage}\t{path}" of the index.
    for (const std::string_view entry : gateway::nul_pieces(listed->stdout_text)) {
        const std::size_t tab = entry.find('\t');
        if (tab == std::string_view::npos || !entry.starts_with(kExecutableMode)) continue;
        if (auto received = received_path(package_directories, entry.substr(tab + 1))) {
            executable.insert(std::move(*received));
        }
    }
    return executable;
}

}  // namespace ambrel::git
