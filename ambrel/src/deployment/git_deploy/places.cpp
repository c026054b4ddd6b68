#include "deployment/git_deploy/places.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "deployment/git_deploy/git_runs.hpp"
#include "git/component_index.hpp"
#include "text/text.hpp"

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
    std::map<std::string, bool, std::less<>> entries;
    if (source.commit) {
        auto tree = listing(gateway, source.repository, {"ls-tree", "-r", "-z", "--full-tree", *source.commit},
                            package_directories);
        if (!tree) return std::unexpected(tree.error());
        add_mode_entries(*tree, entries);
        for (const auto& [path, regular] : entries) places.committed_.insert(path);
    }
    if (source.with_working_tree) {
        auto index =
            listing(gateway, source.repository, {"ls-files", "-z", "--cached", "--stage"}, package_directories);
        if (!index) return std::unexpected(index.error());
        add_mode_entries(*index, entries);
        // A file the user made but has not added yet is theirs all the same.
        auto untracked = listing(gateway, source.repository, {"ls-files", "-z", "--others", "--exclude-standard"},
                                 package_directories);
        if (!untracked) return std::unexpected(untracked.error());
        for (std::string& path : nul_pieces(*untracked)) entries.try_emplace(std::move(path), true);
    }
    places.package_directories_ = package_directories;
    auto locations = git::ComponentLocations::build(
        package_directories, ignore,
        [&entries](const std::string& directory,
                   const git::ComponentLocations::FileVisitor& visit) -> std::expected<void, GitError> {
            const std::string prefix = directory + "/";
            for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.starts_with(prefix); ++it) {
                if (it->second) visit(it->first);
            }
            return {};
        });
    if (!locations) return std::unexpected(std::move(locations.error()));
    places.locations_ = std::move(*locations);
    for (const auto& [canonical, found] : places.locations_.all()) {
        places.folded_[text::to_ascii_lower(canonical)].push_back(canonical);
    }
    for (const auto& [canonical, companions] : places.locations_.lone_companions()) {
        places.folded_lone_[text::to_ascii_lower(canonical)].push_back(canonical);
    }
    for (const auto& [canonical, paths] : places.locations_.excluded()) {
        places.folded_excluded_[text::to_ascii_lower(canonical)].push_back(canonical);
    }
    // Entries come in byte order: the folders of one folder's files are taken once.
    std::set<std::string, std::less<>> folders;
    for (const auto& [path, regular] : entries) {
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            if (!folders.emplace(path.substr(0, slash)).second) break;
        }
    }
    for (const std::string& folder : folders) places.folded_folders_[text::to_ascii_lower(folder)].push_back(folder);
    return places;
}

std::vector<std::string> TargetPlaces::excluded_of(std::string_view canonical) const {
    asked_components_.insert(Place{std::string(canonical), false});
    std::vector<std::string> excluded;
    const auto named = folded_excluded_.find(text::to_ascii_lower(canonical));
    if (named == folded_excluded_.end()) return excluded;
    for (const std::string& other : named->second) {
        asked_components_.insert(Place{other, false});
        std::vector<std::string> paths = locations_.excluded_of(other);
        excluded.insert(excluded.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
    }
    std::ranges::sort(excluded);
    return excluded;
}

std::string TargetPlaces::kept_spelling(std::string_view folder) const {
    std::string spelled;
    for (std::size_t begin = 0; begin <= folder.size();) {
        const std::size_t end = std::min(folder.find('/', begin), folder.size());
        const std::string parent = spelled;
        if (!spelled.empty()) spelled += '/';
        spelled += folder.substr(begin, end - begin);
        const auto kept = folded_folders_.find(text::to_ascii_lower(spelled));
        if (kept != folded_folders_.end() && std::ranges::find(kept->second, spelled) == kept->second.end()) {
            // The first spelling that lies in the folder already chosen for the parent.
            const auto own = std::ranges::find_if(kept->second, [&](const std::string& other) {
                return parent.empty() ||
                       (other.size() > parent.size() && other.starts_with(parent) && other[parent.size()] == '/');
            });
            if (own != kept->second.end()) spelled = *own;
        }
        begin = end + 1;
    }
    return spelled;
}

std::vector<git::ComponentLocation> TargetPlaces::locations_of(std::string_view canonical, bool folder) const {
    asked_components_.insert(Place{std::string(canonical), folder});
    for (const std::string& directory : package_directories_) {
        asked_.insert(Place{fmt::format("{}/{}{}", directory, kMainDefaultFolder, canonical), folder});
    }
    std::vector<git::ComponentLocation> found = locations_.locations_of(canonical);
    if (folder) {
        std::erase_if(found, [](const git::ComponentLocation& location) { return !location.folder; });
    }
    for (const git::ComponentLocation& location : found) {
        if (location.folder) {
            asked_.insert(Place{location.path, true});
            continue;
        }
        for (const std::string& file : location.files) asked_.insert(Place{file, false});
    }
    return found;
}

std::optional<git::ComponentLocation> TargetPlaces::lone_body_of(std::string_view canonical) const {
    auto companion = locations_.lone_companion_of(canonical);
    if (!companion) return std::nullopt;
    asked_.insert(Place{*companion, false});
    git::ComponentLocation body;
    body.path = companion->substr(0, companion->size() - git::kMetaSuffix.size());
    body.canonical = std::string(canonical);
    const auto holder = std::ranges::find_if(
        package_directories_, [&](const std::string& directory) { return companion->starts_with(directory + "/"); });
    body.package_directory = static_cast<std::size_t>(holder - package_directories_.begin());
    body.main_default = companion->starts_with(fmt::format("{}/{}", *holder, kMainDefaultFolder));
    body.files = {std::move(*companion)};
    return body;
}

std::vector<git::ComponentLocation> TargetPlaces::case_variants_of(std::string_view canonical) const {
    std::vector<git::ComponentLocation> variants;
    const std::string folded = text::to_ascii_lower(canonical);
    if (const auto named = folded_.find(folded); named != folded_.end()) {
        for (const std::string& other : named->second) {
            if (other == canonical) continue;
            const auto& found = locations_.all().at(other);
            variants.insert(variants.end(), found.begin(), found.end());
        }
    }
    // A -meta.xml kept without its body is the component too: its body belongs beside it.
    if (const auto lone = folded_lone_.find(folded); lone != folded_lone_.end()) {
        for (const std::string& other : lone->second) {
            if (other == canonical) continue;
            for (const std::string& companion : locations_.lone_companions().at(other)) {
                asked_.insert(Place{companion, false});
                variants.push_back({companion, other, 0, false, false, {companion}});
            }
        }
    }
    // A file below an object's folder or a bundle's, "{folder}/{name}/{rest}": the folder of any spelling,
    // its own spelling included, holding the file under another.
    const std::size_t first = canonical.find('/');
    const std::size_t second = first == std::string_view::npos ? first : canonical.find('/', first + 1);
    if (second == std::string_view::npos) return variants;
    const auto folders = folded_.find(std::string_view(folded).substr(0, second));
    if (folders == folded_.end()) return variants;
    for (const std::string& folder : folders->second) {
        for (const git::ComponentLocation& location : locations_.all().at(folder)) {
            if (!location.folder) continue;
            for (const std::string& file : location.files) {
                const std::string candidate = folder + file.substr(location.path.size());
                if (candidate == canonical || text::to_ascii_lower(candidate) != folded) continue;
                variants.push_back({file, candidate, location.package_directory, location.main_default, false, {file}});
            }
        }
    }
    return variants;
}

std::optional<std::string> component_path_of(std::string_view path,
                                             const std::vector<std::string>& package_directories) {
    for (const std::string& directory : package_directories) {
        if (path.size() > directory.size() + 1 && path.starts_with(directory) && path[directory.size()] == '/') {
            return git::canonical_file_path(path.substr(directory.size() + 1));
        }
    }
    return std::nullopt;
}

bool names_asked_component(std::string_view component_path, const std::set<Place>& components) {
    if (components.contains(Place{std::string(component_path), false})) return true;
    // A file of an asked bundle or object folder: each folder on its way.
    for (std::size_t slash = component_path.find('/'); slash != std::string_view::npos;
         slash = component_path.find('/', slash + 1)) {
        if (components.contains(Place{std::string(component_path.substr(0, slash)), true})) return true;
    }
    return false;
}

}  // namespace ambrel::deployment::git_deploy
