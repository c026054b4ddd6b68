#include "git/component_index.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"
#include "git/submodules.hpp"
#include "metadata_types/metadata_type.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

using metadata_types::ContentFormat;
using metadata_types::PathTemplate;

constexpr std::string_view kMainDefaultFolder = "main/default/";
// The type folders whose subfolders are the components they hold: an object's folder and the two
// kinds of bundle.
constexpr std::array<std::string_view, 3> kComponentFolders{"objects", "lwc", "aura"};
// The folders of the CLI's other bundles and folder-shaped types (static resources, documents,
// experiences, bots, ...): what lies below one is never a component of a type compared here.
constexpr std::array<std::string_view, 17> kForeignContentFolders{
    "aiAuthoringBundles",
    "appTemplates",
    "bots",
    "contentTypes",
    "digitalExperiences",
    "documents",
    "experiencePropertyTypeBundles",
    "experiences",
    "genAiFunctions",
    "genAiPlannerBundles",
    "integArtifactDefs",
    "lightningTypes",
    "objectTranslations",
    "staticresources",
    "uiBundles",
    "uiWidgets",
    "waveTemplates",
};
// Type folders the CLI requires on the way for a suffix it otherwise gives to another type ("site" to
// its sites of Site.com, "rule" to moderation rules).
constexpr std::array<std::string_view, 3> kFolderBoundTypeFolders{"sites", "fieldRestrictionRules", "restrictionRules"};

bool contains(std::span<const std::string_view> list, std::string_view word) {
    return std::ranges::find(list, word) != list.end();
}

// The type folder of a suffix, and whether that type is found only inside a folder of that name.
struct SuffixFolder {
    std::string_view folder;
    bool bound = false;
    // For a container document of one fixed name per project (custom labels): that name. The CLI
    // reads every such document, whatever its file is called, as that one container.
    std::optional<std::string_view> fixed_container;
};

// What the file name of a component's document or body says about its type, from the catalogue.
struct SuffixTables {
    // "{suffix}" of a "{stem}.{suffix}-meta.xml" document -> the type folders that suffix may mean.
    std::map<std::string_view, std::vector<SuffixFolder>, std::less<>> documents;
    // "{suffix}" of a "{stem}.{suffix}" body -> its type folder (classes, triggers, pages).
    std::map<std::string_view, std::string_view, std::less<>> bodies;

    SuffixTables() {
        const auto add_document = [this](std::string_view suffix, std::string_view folder,
                                         std::optional<std::string_view> fixed_container = std::nullopt) {
            auto& folders = documents[suffix];
            if (std::ranges::any_of(folders, [folder](const SuffixFolder& known) { return known.folder == folder; })) {
                return;
            }
            folders.push_back({folder, contains(kFolderBoundTypeFolders, folder), fixed_container});
        };
        for (const metadata_types::MetadataType type : metadata_types::all_metadata_types()) {
            if (type.is_data_record()) continue;
            const ContentFormat& format = type.descriptor().content_format;
            if (const auto* source = std::get_if<ContentFormat::SourceFile>(&format.value)) {
                bodies.emplace(source->suffix, source->directory);
            } else if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format.value)) {
                add_document(container->container.suffix, container->container.directory,
                             container->container.fixed_container);
            } else if (const PathTemplate* path_template = format.decomposed_template()) {
                std::visit(
                    [&](const auto& t) {
                        using T = std::decay_t<decltype(t)>;
                        if constexpr (std::is_same_v<T, PathTemplate::Layout>) {
                            add_document("layout", "layouts");
                        } else if constexpr (std::is_same_v<T, PathTemplate::Flow>) {
                            add_document("flow", "flows");
                        } else if constexpr (std::is_same_v<T, PathTemplate::DirectorySuffix>) {
                            add_document(t.suffix, t.directory);
                        }
                    },
                    path_template->value);
            }
        }
    }

    // The type folder of a document with this suffix in a file whose folders are `folders` ("a/b/").
    const SuffixFolder* document_folder(std::string_view suffix, std::string_view folders) const {
        const auto found = documents.find(suffix);
        if (found == documents.end()) return nullptr;
        for (const SuffixFolder& candidate : found->second) {
            if (candidate.bound && has_folder(folders, candidate.folder)) return &candidate;
        }
        for (const SuffixFolder& candidate : found->second) {
            if (!candidate.bound) return &candidate;
        }
        return nullptr;
    }

    static bool has_folder(std::string_view folders, std::string_view name) {
        for (std::size_t start = 0; start < folders.size();) {
            const std::size_t slash = folders.find('/', start);
            if (slash == std::string_view::npos) break;
            if (folders.substr(start, slash - start) == name) return true;
            start = slash + 1;
        }
        return false;
    }
};

const SuffixTables& suffix_tables() {
    static const SuffixTables tables;
    return tables;
}

// What one file below a package directory is, by its path there (`relative`).
struct Placement {
    enum class Kind : std::uint8_t { InFolder, Document, Body, Companion };
    Kind kind = Kind::Document;
    // The location's path below the package directory: the folder for InFolder, else the file (for
    // Companion: the body it belongs to).
    std::string_view location;
    // The canonical path of the location (for a Companion: its body's).
    std::string canonical;
    // For a Body or a Companion: whether a folder named like its type folder lies on its way.
    bool in_type_folder = false;
};

std::optional<Placement> place(std::string_view relative) {
    std::size_t start = 0;
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', start)) {
        const std::string_view folder = relative.substr(start, slash - start);
        if (contains(kComponentFolders, folder)) {
            const std::size_t end = relative.find('/', slash + 1);
            if (end == std::string_view::npos || end == slash + 1) return std::nullopt;
            return Placement{Placement::Kind::InFolder, relative.substr(0, end),
                             fmt::format("{}/{}", folder, relative.substr(slash + 1, end - slash - 1))};
        }
        if (contains(kForeignContentFolders, folder)) return std::nullopt;
        start = slash + 1;
    }
    const std::string_view folders = relative.substr(0, start);
    const std::string_view file = relative.substr(start);
    const SuffixTables& tables = suffix_tables();
    if (file.ends_with(kMetaSuffix)) {
        const std::string_view base = file.substr(0, file.size() - kMetaSuffix.size());
        const std::size_t dot = base.rfind('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return std::nullopt;
        const std::string_view suffix = base.substr(dot + 1);
        if (const auto body = tables.bodies.find(suffix); body != tables.bodies.end()) {
            return Placement{Placement::Kind::Companion, relative.substr(0, relative.size() - kMetaSuffix.size()),
                             fmt::format("{}/{}", body->second, base), SuffixTables::has_folder(folders, body->second)};
        }
        const SuffixFolder* folder = tables.document_folder(suffix, folders);
        if (folder == nullptr) return std::nullopt;
        if (folder->fixed_container) {
            return Placement{Placement::Kind::Document, relative,
                             fmt::format("{}/{}.{}{}", folder->folder, *folder->fixed_container, suffix, kMetaSuffix)};
        }
        return Placement{Placement::Kind::Document, relative, fmt::format("{}/{}", folder->folder, file)};
    }
    const std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto body = tables.bodies.find(file.substr(dot + 1));
    if (body == tables.bodies.end()) return std::nullopt;
    return Placement{Placement::Kind::Body, relative, fmt::format("{}/{}", body->second, file),
                     SuffixTables::has_folder(folders, body->second)};
}

// Whether one package directory lies inside another, so that one file may be listed below both.
bool nested(const std::vector<std::string>& directories) {
    for (const std::string& outer : directories) {
        for (const std::string& inner : directories) {
            if (&outer != &inner && inner.size() > outer.size() && inner.starts_with(outer) &&
                inner[outer.size()] == '/') {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::string_view two_places_words(const ComponentLocation& first, const ComponentLocation& second) {
    return first.package_directory == second.package_directory ? "two folders" : "two package directories";
}

std::string linked_reason(std::string_view path, std::string_view branch) {
    return fmt::format(
        "{} is a symbolic link in {}, which the compare does not follow; keep the file itself there to compare it.",
        diagnostics::sanitize::replace_control_characters(path),
        diagnostics::sanitize::replace_control_characters(branch));
}

std::optional<LinkedPlace> linked_place(std::string_view relative) {
    if (auto canonical = canonical_file_path(relative)) return LinkedPlace{std::move(*canonical), false};
    // A link standing for a folder of a component (a bundle's, an object's): the place of a file below it.
    constexpr std::string_view kBelow = "/-";
    if (auto below = canonical_file_path(std::string(relative) + std::string(kBelow));
        below && below->ends_with(kBelow)) {
        return LinkedPlace{below->substr(0, below->size() - kBelow.size()), false};
    }
    // A folder on the way to the usual places below main/default: main, main/default, a type's folder there.
    constexpr std::string_view kMainDefault = "main/default";
    if (kMainDefault.starts_with(relative) &&
        (relative.size() == kMainDefault.size() || kMainDefault[relative.size()] == '/')) {
        return LinkedPlace{std::string(), true};
    }
    if (relative.starts_with(kMainDefaultFolder)) {
        return LinkedPlace{std::string(relative.substr(kMainDefaultFolder.size())), true};
    }
    return std::nullopt;
}

std::optional<std::string> canonical_file_path(std::string_view relative) {
    auto placement = place(relative);
    if (!placement) return std::nullopt;
    switch (placement->kind) {
        case Placement::Kind::InFolder:
            return placement->canonical + std::string(relative.substr(placement->location.size()));
        case Placement::Kind::Companion: return placement->canonical + std::string(kMetaSuffix);
        case Placement::Kind::Document:
        case Placement::Kind::Body: return std::move(placement->canonical);
    }
    return std::nullopt;
}

namespace {

// Every folder that keeps a package directory, in the package directories' order.
std::vector<std::string> flattened(const std::vector<std::vector<std::string>>& folders) {
    std::vector<std::string> out;
    for (const std::vector<std::string>& spellings : folders) out.insert(out.end(), spellings.begin(), spellings.end());
    return out;
}

}  // namespace

std::expected<std::vector<std::vector<std::string>>, GitError> ComponentIndex::kept_folders(
    const GitContentReader& reader, const SfdxProject& project) {
    std::vector<std::vector<std::string>> folders;
    folders.reserve(project.package_directories.size());
    for (const std::string& directory : project.package_directories) {
        auto kept = reader.kept_spellings(directory);
        if (!kept) return std::unexpected(std::move(kept.error()));
        folders.push_back(std::move(*kept));
    }
    return folders;
}

namespace {

// The package directories' folders and every .forceignore that may rule them: what a side's listing holds.
std::vector<std::string> with_ignore_files(std::vector<std::string> directories) {
    for (std::string& file : ForceIgnore::candidate_files(directories)) directories.push_back(std::move(file));
    return directories;
}

}  // namespace

std::expected<std::vector<std::string>, GitError> ComponentIndex::listed_paths(const GitContentReader& reader,
                                                                               const SfdxProject& project) {
    auto folders = kept_folders(reader, project);
    if (!folders) return std::unexpected(std::move(folders.error()));
    return with_ignore_files(flattened(*folders));
}

std::expected<void, GitError> ComponentIndex::list(const GitContentReader& reader, const SfdxProject& project) {
    auto folders = kept_folders(reader, project);
    if (!folders) return std::unexpected(std::move(folders.error()));
    const std::vector<std::string> directories = flattened(*folders);
    if (auto listed = reader.ensure_listed_all(with_ignore_files(directories)); !listed) return listed;
    return reader.list_in_submodules(directories);
}

std::expected<ForceIgnore, GitError> ComponentIndex::read_ignore(const GitContentReader& reader,
                                                                 const SfdxProject& project, BranchSide side) {
    if (auto listed = list(reader, project); !listed) return std::unexpected(listed.error());
    auto folders = kept_folders(reader, project);
    if (!folders) return std::unexpected(std::move(folders.error()));
    // A .forceignore kept under another spelling of its name is read as a file system folding letter case
    // reads it; so is one in a folder that keeps a package directory under another spelling of its name.
    const ForceIgnore::FileReader read =
        ForceIgnore::folded_reader([&reader](const std::string& path) { return reader.read_file(path); },
                                   [&reader](const std::string& folder) { return reader.file_names_in(folder); });
    return ForceIgnore::for_project(flattened(*folders), read, side, reader.branch_label());
}

std::expected<ComponentIndex, GitError> ComponentIndex::read(const GitContentReader& reader, const SfdxProject& project,
                                                             BranchSide side) {
    auto ignore = read_ignore(reader, project, side);
    if (!ignore) return std::unexpected(std::move(ignore.error()));
    return build(reader, project, std::move(*ignore));
}

std::expected<ComponentIndex, GitError> ComponentIndex::build(const GitContentReader& reader,
                                                              const SfdxProject& project, ForceIgnore ignore) {
    ComponentIndex index(reader, project, std::move(ignore));
    if (auto listed = list(reader, project); !listed) return std::unexpected(listed.error());
    auto folders = kept_folders(reader, project);
    if (!folders) return std::unexpected(std::move(folders.error()));
    index.folders_ = std::move(*folders);
    auto locations = ComponentLocations::build(
        index.folders_, index.ignore_,
        [&reader](const std::string& directory, const ComponentLocations::FileVisitor& visit) {
            return reader.visit_files(directory, visit);
        },
        ComponentLocations::Names::Composed);
    if (!locations) return std::unexpected(std::move(locations.error()));
    index.locations_ = std::move(*locations);
    // What the listing skipped where a component would receive a file: links (of a file, or of a folder such
    // as a bundle's) and names that are not UTF-8, by the canonical path they would have; and the links on the
    // way to the usual places of many: at a package directory or above it (all of them), at main/default, at a
    // type's folder.
    // A link on the way to a package directory that is not the default one holds only what lies behind it:
    // what the other side keeps there (link_holding), never a component this side would receive elsewhere.
    std::set<std::string> seen;
    for (std::size_t k = 0; k < index.folders_.size(); ++k) {
        const bool receives = k == project.default_directory;
        const std::string& named =
            k < project.package_directories.size() ? project.package_directories[k] : std::string();
        const auto link_folder = [&](std::string canonical, std::string link) {
            if (receives) {
                index.linked_folders_[canonical].push_back(std::move(link));
            } else {
                index.linked_elsewhere_.push_back({named, std::move(canonical), std::move(link)});
            }
        };
        for (const std::string& directory : index.folders_[k]) {
            if (auto link = reader.link_on_the_way(directory); link && !index.ignore_.denies(*link)) {
                link_folder(std::string(), std::move(*link));
            }
            const auto place_all = [&](const std::vector<std::string>& paths, auto& into, bool links) {
                for (const std::string& path : paths) {
                    if (path.size() <= directory.size() + 1 || seen.contains(path)) continue;
                    if (index.ignore_.denies(path)) continue;
                    const std::string_view relative = std::string_view(path).substr(directory.size() + 1);
                    std::optional<LinkedPlace> place = linked_place(relative);
                    // A path below two nested package directories is placed by the first that gives it a place.
                    if (!place) continue;
                    seen.insert(path);
                    if (!place->folder) {
                        into[text::compose(place->canonical)].push_back(path);
                    } else if (links) {
                        link_folder(text::compose(place->canonical), path);
                    }
                }
            };
            place_all(reader.links_below(directory), index.links_, true);
            place_all(reader.names_not_utf8_below(directory), index.names_not_utf8_, false);
        }
    }
    return index;
}

namespace {

std::optional<std::string> first_at_or_below(const std::map<std::string, std::vector<std::string>, std::less<>>& found,
                                             std::string_view canonical) {
    std::optional<std::string> first;
    for (auto it = found.lower_bound(canonical); it != found.end() && it->first.starts_with(canonical); ++it) {
        if (it->first.size() != canonical.size() && it->first[canonical.size()] != '/') continue;
        const std::string& path = *std::ranges::min_element(it->second);
        if (!first || path < *first) first = path;
    }
    return first;
}

}  // namespace

std::optional<std::string> ComponentIndex::link_at_or_below(std::string_view canonical) const {
    return first_at_or_below(links_, canonical);
}

std::vector<std::pair<std::string, std::string>> ComponentIndex::links_at_or_below(std::string_view canonical) const {
    std::vector<std::pair<std::string, std::string>> found;
    for (auto it = links_.lower_bound(canonical); it != links_.end() && it->first.starts_with(canonical); ++it) {
        if (it->first.size() != canonical.size() && it->first[canonical.size()] != '/') continue;
        found.emplace_back(it->first, *std::ranges::min_element(it->second));
    }
    return found;
}

namespace {

// The sentence of a submodule at, above or below the package directory `directory` (kept in `folder`) whose
// commit the repository does not hold.
std::string unread_submodule_sentence(std::string_view branch, std::string_view directory, std::string_view folder,
                                      const Gitlink& gitlink) {
    using diagnostics::sanitize::replace_control_characters;
    constexpr std::string_view kAdvice =
        "set the submodule up (git submodule update --init {}) or fetch that commit into it, and compare again.";
    const std::string submodule = replace_control_characters(gitlink.path);
    const std::string advice =
        fmt::format(fmt::runtime(kAdvice), replace_control_characters(submodules::setup_arguments(gitlink)));
    if (submodules::at_or_below(folder, gitlink.path)) {
        return fmt::format(
            "{} keeps the package directory {} in the submodule {}, at a commit ({}) that the repository does not "
            "hold, so the compare cannot read it; {}",
            replace_control_characters(branch), replace_control_characters(directory), submodule, gitlink.commit,
            advice);
    }
    return fmt::format(
        "{} keeps the submodule {} in the package directory {}, at a commit ({}) that the repository does not hold, "
        "so the compare cannot read what it holds; {}",
        replace_control_characters(branch), submodule, replace_control_characters(directory), gitlink.commit, advice);
}

}  // namespace

std::optional<std::string> ComponentIndex::link_holding(const ComponentLocation& location) const {
    std::optional<std::string> first;
    for (const LinkedElsewhere& linked : linked_elsewhere_) {
        const bool behind = submodules::at_or_below(location.path, linked.link) ||
                            std::ranges::any_of(location.files, [&](const std::string& file) {
                                return submodules::at_or_below(file, linked.link);
                            });
        if (behind && (!first || linked.link < *first)) first = linked.link;
    }
    return first;
}

std::vector<std::string> ComponentIndex::links_on_the_way(std::string_view canonical) const {
    std::set<std::string> links;
    for (const auto& [folder, paths] : linked_folders_) {
        if (folder.empty() || submodules::at_or_below(canonical, folder)) links.insert(paths.begin(), paths.end());
    }
    for (const LinkedElsewhere& linked : linked_elsewhere_) {
        if (linked.canonical.empty() || submodules::at_or_below(canonical, linked.canonical)) links.insert(linked.link);
    }
    return {links.begin(), links.end()};
}

std::optional<std::string> ComponentIndex::not_read_reason(std::string_view canonical,
                                                           bool any_package_directory) const {
    std::optional<std::string> link;
    for (const auto& [folder, paths] : linked_folders_) {
        if (!folder.empty() && !submodules::at_or_below(canonical, folder)) continue;
        const std::string& first = *std::ranges::min_element(paths);
        if (!link || first < *link) link = first;
    }
    if (any_package_directory) {
        for (const LinkedElsewhere& linked : linked_elsewhere_) {
            if (!linked.canonical.empty() && !submodules::at_or_below(canonical, linked.canonical)) continue;
            if (!link || linked.link < *link) link = linked.link;
        }
    }
    if (link) return linked_reason(*link, reader_->branch_label());
    for (std::size_t k = 0; k < project_.package_directories.size() && k < folders_.size(); ++k) {
        for (const std::string& folder : folders_[k]) {
            for (const Gitlink& gitlink : reader_->unreadable_submodules(folder)) {
                return unread_submodule_sentence(reader_->branch_label(), project_.package_directories[k], folder,
                                                 gitlink);
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> ComponentIndex::package_directory_warnings() const {
    using diagnostics::sanitize::replace_control_characters;
    std::vector<std::string> warnings;
    const std::string branch = replace_control_characters(reader_->branch_label());
    for (std::size_t k = 0; k < project_.package_directories.size() && k < folders_.size(); ++k) {
        const std::string directory = replace_control_characters(project_.package_directories[k]);
        bool held = false;
        std::set<std::string> named;
        for (const std::string& folder : folders_[k]) {
            for (const Gitlink& gitlink : reader_->unreadable_submodules(folder)) {
                if (!named.insert(gitlink.path).second) continue;
                held = held || submodules::at_or_below(folder, gitlink.path);
                warnings.push_back(unread_submodule_sentence(reader_->branch_label(), project_.package_directories[k],
                                                             folder, gitlink));
            }
            held = held || reader_->holds(folder);
        }
        if (!held) {
            warnings.push_back(fmt::format(
                "{} does not hold the package directory {} that its sfdx-project.json lists, so nothing of it is "
                "compared; the Salesforce CLI refuses such a project.",
                branch, directory));
        }
    }
    return warnings;
}

std::optional<std::string> ComponentIndex::name_not_utf8_at_or_below(std::string_view canonical) const {
    return first_at_or_below(names_not_utf8_, canonical);
}

std::expected<ComponentLocations, GitError> ComponentLocations::build(
    const std::vector<std::string>& package_directories, const ForceIgnore& ignore, const FileLister& files_of,
    Names names) {
    std::vector<std::vector<std::string>> spellings;
    spellings.reserve(package_directories.size());
    for (const std::string& directory : package_directories) spellings.push_back({directory});
    return build(spellings, ignore, files_of, names);
}

std::expected<ComponentLocations, GitError> ComponentLocations::build(
    const std::vector<std::vector<std::string>>& spellings, const ForceIgnore& ignore, const FileLister& files_of,
    Names names) {
    ComponentLocations index;
    const auto spelled = [names](std::string canonical) {
        return names == Names::Composed ? text::compose(canonical) : std::move(canonical);
    };
    // Locations by repository path while they are gathered.
    std::map<std::string, ComponentLocation, std::less<>> found;
    // Bodies waiting for their -meta.xml, and the companions seen, by repository path.
    std::vector<std::string> bodies;
    std::unordered_set<std::string> companions;
    // Companions in a folder named like their type folder: canonical path of the body -> repository path.
    std::vector<std::pair<std::string, std::string>> typed_companions;
    std::map<std::string, bool, std::less<>> body_in_type_folder;
    const bool check_seen = nested(flattened(spellings));
    std::unordered_set<std::string> seen;
    ForceIgnore::FolderVerdicts verdicts;
    for (std::size_t k = 0; k < spellings.size(); ++k) {
        for (const std::string& directory : spellings[k]) {
            // The folder location the previous file joined: the files of one folder come one after another
            // in a listing, and a file below it belongs to it without being placed again.
            ComponentLocation* folder = nullptr;
            auto listed = files_of(directory, [&](const std::string& path) {
                if (path.size() <= directory.size() + 1 || !path.starts_with(directory) ||
                    path[directory.size()] != '/') {
                    return;
                }
                if (check_seen && !seen.insert(path).second) return;
                if (ignore.denies(path, verdicts)) {
                    if (auto canonical = canonical_file_path(std::string_view(path).substr(directory.size() + 1))) {
                        index.excluded_[spelled(std::move(*canonical))].push_back(path);
                    }
                    return;
                }
                if (folder != nullptr && path.size() > folder->path.size() && path[folder->path.size()] == '/' &&
                    path.starts_with(folder->path)) {
                    folder->files.push_back(path);
                    return;
                }
                folder = nullptr;
                const std::string_view relative = std::string_view(path).substr(directory.size() + 1);
                auto placement = place(relative);
                if (!placement) return;
                const bool main_default = relative.starts_with(kMainDefaultFolder);
                if (placement->kind == Placement::Kind::Companion) {
                    if (placement->in_type_folder) {
                        typed_companions.emplace_back(spelled(std::move(placement->canonical)), path);
                    }
                    companions.insert(path);
                    return;
                }
                // Every location is its file, or a folder on its way: a start of its path.
                const std::string_view location =
                    std::string_view(path).substr(0, directory.size() + 1 + placement->location.size());
                auto entry = found.find(location);
                if (entry == found.end()) {
                    entry = found.try_emplace(std::string(location)).first;
                    entry->second.path = location;
                    entry->second.canonical = spelled(std::move(placement->canonical));
                    entry->second.package_directory = k;
                    entry->second.main_default = main_default;
                    entry->second.folder = placement->kind == Placement::Kind::InFolder;
                }
                if (placement->kind == Placement::Kind::Body) {
                    bodies.emplace_back(location);
                    body_in_type_folder.emplace(std::string(location), placement->in_type_folder);
                }
                if (entry->second.folder) folder = &entry->second;
                entry->second.files.push_back(path);
            });
            if (!listed) return std::unexpected(std::move(listed.error()));
        }
    }
    for (const std::string& body : bodies) {
        auto entry = found.find(body);
        std::string companion = body + std::string(kMetaSuffix);
        if (companions.contains(companion)) {
            entry->second.files.push_back(std::move(companion));
            continue;
        }
        // The CLI skips a body without its -meta.xml outside its type folder; inside one the body is a
        // component that cannot be given.
        if (!body_in_type_folder.at(body)) found.erase(entry);
    }
    // A -meta.xml in its type's folder without the body beside it: the side keeps something of the
    // component that cannot be compared, never nothing.
    for (auto& [canonical, companion] : typed_companions) {
        const std::string body = companion.substr(0, companion.size() - kMetaSuffix.size());
        if (!found.contains(body)) index.lone_companions_[std::move(canonical)].push_back(std::move(companion));
    }
    for (auto& [canonical, paths] : index.lone_companions_) std::ranges::sort(paths);
    for (auto& [canonical, paths] : index.excluded_) std::ranges::sort(paths);
    for (auto& [path, location] : found) {
        if (!std::ranges::is_sorted(location.files)) std::ranges::sort(location.files);
        index.locations_[location.canonical].push_back(std::move(location));
    }
    for (auto& [canonical, locations] : index.locations_) {
        std::ranges::sort(locations, [](const ComponentLocation& a, const ComponentLocation& b) {
            return std::tuple(a.package_directory, !a.main_default, std::string_view(a.path)) <
                   std::tuple(b.package_directory, !b.main_default, std::string_view(b.path));
        });
    }
    return index;
}

std::vector<ComponentLocation> ComponentLocations::locations_of(std::string_view canonical) const {
    if (const auto named = locations_.find(canonical); named != locations_.end()) return named->second;
    // A file below a folder location: "{folder}/{name}/{rest}".
    const std::size_t first = canonical.find('/');
    const std::size_t second = first == std::string_view::npos ? first : canonical.find('/', first + 1);
    if (second == std::string_view::npos) return {};
    const auto folder = locations_.find(canonical.substr(0, second));
    if (folder == locations_.end()) return {};
    const std::string_view rest = canonical.substr(second);
    std::vector<ComponentLocation> out;
    for (const ComponentLocation& location : folder->second) {
        if (!location.folder) continue;
        std::string path = location.path + std::string(rest);
        if (!std::ranges::binary_search(location.files, path)) continue;
        out.push_back({path, std::string(canonical), location.package_directory, location.main_default, false, {path}});
    }
    return out;
}

std::optional<std::string> ComponentLocations::lone_companion_of(std::string_view canonical) const {
    const auto found = lone_companions_.find(canonical);
    if (found == lone_companions_.end()) return std::nullopt;
    return found->second.front();
}

std::vector<std::string> ComponentLocations::excluded_of(std::string_view canonical) const {
    const auto found = excluded_.find(canonical);
    if (found == excluded_.end()) return {};
    return found->second;
}

std::optional<std::string> ComponentLocations::excluded_definition_of(const ComponentLocation& location) const {
    if (!location.folder) return std::nullopt;
    const std::size_t slash = location.canonical.rfind('/');
    const std::string_view name = std::string_view(location.canonical).substr(slash + 1);
    // "{name}.{suffix}-meta.xml" directly in the folder: the file the CLI takes for the bundle's definition.
    const auto is_definition = [&](std::string_view path, std::string_view folder) {
        if (path.size() <= folder.size() + 1 || !path.starts_with(folder) || path[folder.size()] != '/') return false;
        const std::string_view file = path.substr(folder.size() + 1);
        return file.find('/') == std::string_view::npos && file.size() > name.size() + 1 + kMetaSuffix.size() &&
               file.starts_with(name) && file[name.size()] == '.' && file.ends_with(kMetaSuffix);
    };
    if (std::ranges::any_of(location.files,
                            [&](const std::string& file) { return is_definition(file, location.path); }))
        return std::nullopt;
    const std::string prefix = location.canonical + "/";
    for (auto it = excluded_.lower_bound(prefix); it != excluded_.end() && it->first.starts_with(prefix); ++it) {
        for (const std::string& path : it->second) {
            if (is_definition(path, location.path)) return path;
        }
    }
    return std::nullopt;
}

}  // namespace ambrel::git
