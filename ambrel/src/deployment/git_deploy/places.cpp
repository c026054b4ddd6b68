#include "deployment/git_deploy/places.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "deployment/git_deploy/git_runs.hpp"
#include "git/component_index.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

constexpr std::string_view kMainDefaultFolder = "main/default/";
// The modes git gives a regular file; a link (120000) or a submodule (160000) is no place of a file.
constexpr std::string_view kRegularModes[] = {"100644", "100755"};

bool is_regular_mode(std::string_view mode) {
    return std::ranges::find(kRegularModes, mode) != std::end(kRegularModes);
}

// The entries of a NUL-separated listing whose entries are "{mode} {words...}\t{path}": each path with
// whether its mode is a regular file's.
void add_mode_entries(std::string_view output, std::map<std::string, bool, std::less<>>& entries) {
    for (std::string& entry : nul_pieces(output)) {
        const std::size_t tab = entry.find('\t');
        const std::size_t space = entry.find(' ');
        if (tab == std::string::npos || space == std::string::npos || space > tab) continue;
        const bool regular = is_regular_mode(std::string_view(entry).substr(0, space));
        auto [it, inserted] = entries.try_emplace(entry.substr(tab + 1), regular);
        if (!inserted) it->second = it->second || regular;
    }
}

std::expected<std::string, GitError> listing(const git::GitGateway& gateway, const std::filesystem::path& repository,
                                             std::vector<std::string> args,
                                             const std::vector<std::string>& directories) {
    args.emplace_back("--");
    args.insert(args.end(), directories.begin(), directories.end());
    auto output = gateway.execute(repository, args);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::unexpected(command_failed(*output, repository, repository));
    return std::move(output->stdout_text);
}

}  // namespace

std::expected<TargetPlaces, GitError> TargetPlaces::read(const git::GitGateway& gateway, const PlacesSource& source,
                                                         const std::vector<std::string>& package_directories,
                                                         const git::ForceIgnore& ignore) {
    TargetPlaces places;
    if (package_directories.empty()) return places;
    if (source.commit) {
        auto tree = listing(gateway, source.repository, {"ls-tree", "-r", "-z", "--full-tree", *source.commit},
                            package_directories);
        if (!tree) return std::unexpected(tree.error());
        add_mode_entries(*tree, places.entries_);
    }
    if (source.with_working_tree) {
        auto index =
            listing(gateway, source.repository, {"ls-files", "-z", "--cached", "--stage"}, package_directories);
        if (!index) return std::unexpected(index.error());
        add_mode_entries(*index, places.entries_);
        // A file the user made but has not added yet is theirs all the same.
        auto untracked = listing(gateway, source.repository, {"ls-files", "-z", "--others", "--exclude-standard"},
                                 package_directories);
        if (!untracked) return std::unexpected(untracked.error());
        for (std::string& path : nul_pieces(*untracked)) places.entries_.try_emplace(std::move(path), true);
    }
    git::ForceIgnore::FolderVerdicts verdicts;
    for (const auto& [path, regular] : places.entries_) {
        // One package directory may lie inside another: main/default of either is inside.
        const bool inside = std::ranges::any_of(package_directories, [&](const std::string& directory) {
            return path.starts_with(fmt::format("{}/{}", directory, kMainDefaultFolder));
        });
        const auto holder = std::ranges::find_if(
            package_directories, [&](const std::string& directory) { return path.starts_with(directory + "/"); });
        if (inside || holder == package_directories.end() || !regular) continue;
        if (ignore.denies(path, verdicts)) continue;
        auto canonical = git::canonical_file_path(std::string_view(path).substr(holder->size() + 1));
        if (canonical) places.outside_by_canonical_path_.emplace(std::move(*canonical), path);
    }
    return places;
}

bool TargetPlaces::holds_file(std::string_view path) const {
    asked_.insert(Place{std::string(path), false});
    const auto found = entries_.find(path);
    return found != entries_.end() && found->second;
}

bool TargetPlaces::holds_folder(std::string_view path) const {
    asked_.insert(Place{std::string(path), true});
    const std::string prefix = fmt::format("{}/", path);
    const auto found = entries_.lower_bound(prefix);
    return found != entries_.end() && found->first.starts_with(prefix);
}

std::optional<std::string> TargetPlaces::outside_main_default(std::string_view relative) const {
    const auto [begin, end] = outside_by_canonical_path_.equal_range(relative);
    std::optional<std::string> first;
    for (auto it = begin; it != end; ++it) {
        if (!first || it->second < *first) first = it->second;
    }
    return first;
}

}  // namespace ambrel::deployment::git_deploy
