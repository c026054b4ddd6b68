#include "git/layout.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"
#include "git/component_index.hpp"
#include "json/json.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/below.hpp"
#include "text/text.hpp"
#include "xml/xml.hpp"

namespace ambrel::git {
namespace {

using metadata_types::ContentFormat;
using metadata_types::ListingStrategy;
using metadata_types::MetadataType;
using metadata_types::PathTemplate;
using metadata_types::TypeDescriptor;

constexpr std::string_view kPackageDirectoriesKey = "packageDirectories";
constexpr std::string_view kPathKey = "path";
constexpr std::string_view kDefaultKey = "default";
constexpr std::string_view kObjectsFolder = "objects/";
constexpr std::string_view kObjectDefinitionEnding = ".object-meta.xml";
constexpr std::string_view kFieldsFolder = "fields/";
constexpr std::string_view kFieldEnding = ".field-meta.xml";
// How a warning names the two places of a component kept twice.
constexpr std::string_view kCreateDirectoryStep = "Could not create the metadata directory";
constexpr std::string_view kWriteFileStep = "Could not write the metadata file";
constexpr std::string_view kRemoveFileStep = "Could not remove the metadata file";
// How many components' documents are read from git in one exchange before they are copied.
constexpr std::size_t kReadAheadComponents = 256;

bool has(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// "{folder}/{stem}.{suffix}-meta.xml" gives the stem; none for another path.
std::optional<std::string_view> stem_of(std::string_view relative, std::string_view folder, std::string_view suffix) {
    if (!relative.starts_with(folder) || relative.size() <= folder.size() || relative[folder.size()] != '/') {
        return std::nullopt;
    }
    std::string_view rest = relative.substr(folder.size() + 1);
    // ".{suffix}-meta.xml" at the end, checked piece by piece.
    if (!rest.ends_with(kMetaSuffix)) return std::nullopt;
    rest.remove_suffix(kMetaSuffix.size());
    if (!rest.ends_with(suffix)) return std::nullopt;
    rest.remove_suffix(suffix.size());
    if (!rest.ends_with('.')) return std::nullopt;
    rest.remove_suffix(1);
    if (rest.empty() || has(rest, '/')) return std::nullopt;
    return rest;
}

// "objects/{object}/" and the rest after it.
std::optional<std::pair<std::string_view, std::string_view>> object_and_rest(std::string_view relative) {
    if (!relative.starts_with(kObjectsFolder)) return std::nullopt;
    const std::string_view after = relative.substr(kObjectsFolder.size());
    const std::size_t slash = after.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return std::pair{after.substr(0, slash), after.substr(slash + 1)};
}

// Names a relative path gives for a type whose members are files (every format but container
// children).
void names_of_file(std::string_view relative, const TypeDescriptor& descriptor, std::set<std::string>& names) {
    const ContentFormat& format = descriptor.content_format;
    if (std::holds_alternative<ListingStrategy::RevenueCloud>(descriptor.listing_strategy.value)) return;
    const PathTemplate* path_template = format.decomposed_template();
    if (std::holds_alternative<ListingStrategy::Objects>(descriptor.listing_strategy.value)) {
        const auto parts = object_and_rest(relative);
        if (!parts) return;
        const auto [object, rest] = *parts;
        if (path_template != nullptr && std::holds_alternative<PathTemplate::ObjectDefinition>(path_template->value)) {
            if (rest == fmt::format("{}.object-meta.xml", object)) names.emplace(object);
        } else if (!rest.empty()) {
            names.emplace(object);
        }
        return;
    }
    if (path_template != nullptr) {
        std::visit(
            [&](const auto& t) {
                using T = std::decay_t<decltype(t)>;
                if constexpr (std::is_same_v<T, PathTemplate::Layout>) {
                    if (auto stem = stem_of(relative, "layouts", "layout")) names.emplace(*stem);
                } else if constexpr (std::is_same_v<T, PathTemplate::Flow>) {
                    if (auto stem = stem_of(relative, "flows", "flow")) names.emplace(*stem);
                } else if constexpr (std::is_same_v<T, PathTemplate::DirectorySuffix>) {
                    if (auto stem = stem_of(relative, t.directory, t.suffix)) names.emplace(*stem);
                } else if constexpr (std::is_same_v<T, PathTemplate::ObjectChild>) {
                    const auto parts = object_and_rest(relative);
                    if (!parts || has(parts->first, '.')) return;
                    auto child = stem_of(parts->second, t.directory, t.suffix);
                    if (!child || has(*child, '.')) return;
                    names.emplace(fmt::format("{}.{}", parts->first, *child));
                }
            },
            path_template->value);
        return;
    }
    if (const auto* source = std::get_if<ContentFormat::SourceFile>(&format.value)) {
        if (!relative.starts_with(source->directory) || relative.size() <= source->directory.size() ||
            relative[source->directory.size()] != '/') {
            return;
        }
        std::string_view rest = relative.substr(source->directory.size() + 1);
        const std::string ending = fmt::format(".{}", source->suffix);
        if (!rest.ends_with(ending)) return;
        rest.remove_suffix(ending.size());
        if (!rest.empty() && !has(rest, '/')) names.emplace(rest);
        return;
    }
    if (const auto* bundle = std::get_if<ContentFormat::Bundle>(&format.value)) {
        if (!relative.starts_with(bundle->directory) || relative.size() <= bundle->directory.size() ||
            relative[bundle->directory.size()] != '/') {
            return;
        }
        const std::string_view rest = relative.substr(bundle->directory.size() + 1);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return;
        names.emplace(rest.substr(0, slash));
    }
}

// The folder below a package prefix where every file of the type lies; none for a type that a
// repository never lists.
std::optional<std::string_view> folder_of(const TypeDescriptor& descriptor) {
    const ContentFormat& format = descriptor.content_format;
    if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format.value)) {
        return container->container.directory;
    }
    if (std::holds_alternative<ListingStrategy::RevenueCloud>(descriptor.listing_strategy.value)) return std::nullopt;
    if (std::holds_alternative<ListingStrategy::Objects>(descriptor.listing_strategy.value)) return "objects";
    if (const PathTemplate* path_template = format.decomposed_template()) {
        return std::visit(
            [](const auto& t) -> std::optional<std::string_view> {
                using T = std::decay_t<decltype(t)>;
                if constexpr (std::is_same_v<T, PathTemplate::Layout>) return "layouts";
                if constexpr (std::is_same_v<T, PathTemplate::Flow>) return "flows";
                if constexpr (std::is_same_v<T, PathTemplate::DirectorySuffix>) return t.directory;
                if constexpr (std::is_same_v<T, PathTemplate::ObjectChild>) return "objects";
                return std::nullopt;
            },
            path_template->value);
    }
    if (const auto* source = std::get_if<ContentFormat::SourceFile>(&format.value)) return source->directory;
    if (const auto* bundle = std::get_if<ContentFormat::Bundle>(&format.value)) return bundle->directory;
    return std::nullopt;
}

bool is_packaged(MetadataType type, const TypeDescriptor& descriptor, std::string_view name) {
    if (!std::holds_alternative<ListingStrategy::MetadataApi>(descriptor.listing_strategy.value)) return false;
    if (type == MetadataType::Layout) return metadata_types::is_packaged_layout(name);
    const PathTemplate* path_template = descriptor.content_format.decomposed_template();
    if (path_template != nullptr && std::holds_alternative<PathTemplate::ObjectChild>(path_template->value)) {
        return metadata_types::NamespacePolicy::is_packaged_object_child(name);
    }
    if (type.is_generic()) return metadata_types::NamespacePolicy::is_packaged_generic_component(name);
    return metadata_types::NamespacePolicy::is_packaged_code_component(name);
}

// A package directory's path without its "." and empty segments, as the CLI's path normalisation reads
// it ("./force-app" is force-app, "force-app//x" is force-app/x); an absolute path, and one that would
// be nothing, stay as written, and so does "..": the safety check refuses them.
std::string without_dot_and_empty_segments(std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    std::string out;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            if (!out.empty()) out += '/';
            out += segment;
        }
        start = end + 1;
    }
    return out.empty() ? std::string(path) : out;
}

GitError write_failure(std::string_view relative, std::string_view step, std::error_code error) {
    // A link or a file where a folder must be: the path would lead outside the target.
    if (error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels) {
        return GitError::unsafe_path_at(relative);
    }
    return GitError::file_system_at(step, relative, error);
}

}  // namespace

ParsedSfdxProject SfdxLayout::from_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return {};
    const json::Object* top = json::as_object(*parsed);
    if (top == nullptr) return {};
    const json::Value* directories = json::find(*top, kPackageDirectoriesKey);
    const json::Array* entries = directories == nullptr ? nullptr : json::as_array(*directories);
    if (entries == nullptr) return {};
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    std::optional<std::size_t> marked_default;
    for (const json::Value& entry : *entries) {
        const json::Object* object = json::as_object(entry);
        if (object == nullptr) continue;
        const auto path = json::get_string(*object, kPathKey);
        if (!path) continue;
        std::string_view trimmed = text::trim(*path);
        while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
        if (trimmed.empty()) continue;
        const std::string normalised = without_dot_and_empty_segments(trimmed);
        const bool safe = metadata_types::is_safe_relative_path_for(normalised, false);
        std::vector<std::string>& list = safe ? accepted : refused;
        auto found = std::ranges::find(list, normalised);
        if (found == list.end()) found = list.emplace(list.end(), normalised);
        const json::Value* flag = json::find(*object, kDefaultKey);
        if (safe && !marked_default && flag != nullptr && json::as_bool(*flag) == true) {
            marked_default = static_cast<std::size_t>(found - list.begin());
        }
    }
    if (accepted.empty()) return ParsedSfdxProject{std::nullopt, std::move(refused)};
    return ParsedSfdxProject{SfdxLayout{std::move(accepted), std::move(refused), marked_default.value_or(0)}, {}};
}

std::expected<SfdxLayout, GitError> SfdxLayout::read(const GitContentReader& reader, BranchSide side) {
    return from_file(reader.read_file(kSfdxProjectFile), side, reader.branch_label());
}

std::expected<SfdxLayout, GitError> SfdxLayout::from_file(const std::expected<std::string, GitError>& file,
                                                          BranchSide side, std::string_view branch) {
    if (!file) {
        // Only a file that is not there makes the branch no SFDX project; any other failure of the
        // read is kept, so a branch that could not be read is never taken for an empty one.
        if (file.error().kind() == GitError::Kind::FileNotFound) {
            return std::unexpected(GitError::missing_sfdx_project(side, branch));
        }
        return std::unexpected(file.error());
    }
    ParsedSfdxProject parsed = from_text(*file);
    if (parsed.layout) return std::move(*parsed.layout);
    return std::unexpected(GitError::no_package_directory(side, branch, parsed.refused));
}

std::vector<std::string> SfdxLayout::prefixes() const {
    std::vector<std::string> out;
    out.reserve(package_directories.size());
    for (const std::string& directory : package_directories)
        out.push_back(fmt::format("{}/{}", directory, kMainDefault));
    return out;
}

namespace {

// The names of the type the side's index holds, before any rule on names is applied. A container
// document that is no usable text fails the call, or gives no names when `skip_unreadable`.
std::expected<std::set<std::string>, GitError> listed_names(const ComponentIndex& index, MetadataType type,
                                                            const ContainerDocuments& documents, bool skip_unreadable) {
    const TypeDescriptor& descriptor = type.descriptor();
    const auto* container = std::get_if<ContentFormat::ContainerDocument>(&descriptor.content_format.value);
    std::set<std::string> names;
    const std::optional<std::string_view> folder = folder_of(descriptor);
    if (!folder) return names;
    // Every canonical path below the type's folder, each with the places the side keeps it.
    const std::string below = fmt::format("{}/", *folder);
    const ComponentIndex::Locations& all = index.all();
    for (auto entry = all.lower_bound(std::string_view(below)); entry != all.end() && entry->first.starts_with(below);
         ++entry) {
        const std::string& canonical = entry->first;
        if (container == nullptr) {
            bool file_named = false;
            for (const ComponentLocation& location : entry->second) {
                if (!location.folder) {
                    // Every file location of one canonical path gives the same names.
                    if (!file_named) names_of_file(canonical, descriptor, names);
                    file_named = true;
                    continue;
                }
                for (const std::string& file : location.files) {
                    const std::string relative = canonical + file.substr(location.path.size());
                    names_of_file(relative, descriptor, names);
                }
            }
            continue;
        }
        const auto stem = stem_of(canonical, container->container.directory, container->container.suffix);
        if (!stem || has(*stem, '.')) continue;
        const auto& fixed = container->container.fixed_container;
        if (fixed && *stem != *fixed) continue;
        for (const ComponentLocation& location : entry->second) {
            auto document = index.reader().read_file(location.path);
            if (!document && skip_unreadable && document.error().kind() == GitError::Kind::UnreadableDocument) continue;
            if (!document) return std::unexpected(document.error());
            if (!documents.parse) continue;
            auto children = documents.parse(*document, canonical, container->container_type);
            if (!children) continue;
            for (const ContainerChild& child : *children) {
                if (child.element != container->child_element) continue;
                names.insert(fixed ? child.full_name : fmt::format("{}.{}", *stem, child.full_name));
            }
        }
    }
    return names;
}

}  // namespace

std::expected<std::vector<domain::SalesforceObject>, GitError> layout::list_components(
    const ComponentIndex& index, MetadataType type, const ContainerDocuments& documents) {
    auto names = listed_names(index, type, documents, false);
    if (!names) return std::unexpected(std::move(names.error()));
    const TypeDescriptor& descriptor = type.descriptor();
    std::vector<domain::SalesforceObject> rows;
    for (const std::string& name : *names) {
        if (!metadata_types::is_valid_member_name(type, name)) continue;
        if (!type.object_listing_admits(name) || is_packaged(type, descriptor, name)) continue;
        rows.push_back({name, name, domain::ListingOrigin::Unpackaged});
    }
    return rows;
}

std::expected<std::vector<domain::SalesforceObject>, GitError> layout::list_components(
    const GitContentReader& reader, const SfdxLayout& sfdx_layout, MetadataType type,
    const ContainerDocuments& documents) {
    auto index = ComponentIndex::read(reader, sfdx_layout);
    if (!index) return std::unexpected(std::move(index.error()));
    return list_components(*index, type, documents);
}

std::expected<std::vector<std::string>, GitError> layout::refused_member_names(const ComponentIndex& index,
                                                                               MetadataType type,
                                                                               const ContainerDocuments& documents) {
    // A container that cannot be read is the compare's own row to show, never a failure here.
    auto names = listed_names(index, type, documents, true);
    if (!names) return std::unexpected(std::move(names.error()));
    std::vector<std::string> refused;
    for (const std::string& name : *names) {
        if (!metadata_types::is_valid_member_name(type, name)) refused.push_back(name);
    }
    return refused;
}

std::expected<std::vector<std::string>, GitError> layout::refused_member_names(const GitContentReader& reader,
                                                                               const SfdxLayout& sfdx_layout,
                                                                               MetadataType type,
                                                                               const ContainerDocuments& documents) {
    auto index = ComponentIndex::read(reader, sfdx_layout);
    if (!index) return std::unexpected(std::move(index.error()));
    return refused_member_names(*index, type, documents);
}

namespace {

// CustomField, CustomObject, CustomMetadataType and PlatformEvent: types whose members are named by an
// object folder, several types sharing one folder.
bool is_object_folder_type(const TypeDescriptor& descriptor) {
    const PathTemplate* path_template = descriptor.content_format.decomposed_template();
    return path_template != nullptr && (std::holds_alternative<PathTemplate::CustomField>(path_template->value) ||
                                        std::holds_alternative<PathTemplate::ObjectDefinition>(path_template->value));
}

std::vector<std::string> component_paths(const TypeDescriptor& descriptor, std::string_view name) {
    std::vector<std::string> paths;
    const ContentFormat& format = descriptor.content_format;
    if (is_object_folder_type(descriptor)) {
        paths.push_back(fmt::format("objects/{}", name));
    } else if (const PathTemplate* path_template = format.decomposed_template()) {
        if (auto path = path_template->render(name)) paths.push_back(std::move(*path));
    } else if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format.value)) {
        if (auto path = PathTemplate{container->container}.render(name)) paths.push_back(std::move(*path));
    } else if (const auto* source = std::get_if<ContentFormat::SourceFile>(&format.value)) {
        paths.push_back(fmt::format("{}/{}.{}", source->directory, name, source->suffix));
        paths.push_back(fmt::format("{}/{}.{}{}", source->directory, name, source->suffix, kMetaSuffix));
    } else if (const auto* bundle = std::get_if<ContentFormat::Bundle>(&format.value)) {
        paths.push_back(fmt::format("{}/{}", bundle->directory, name));
    }
    return paths;
}

// What a file of the folder of object `object` is, by its path below "objects/{object}/": the object's
// definition, one of its fields (with the field's full name), or a file of another type.
struct ObjectFolderFile {
    enum class Role : std::uint8_t { Definition, Field, Other };
    Role role = Role::Other;
    std::string field;
};

ObjectFolderFile object_folder_file(std::string_view object, std::string_view relative) {
    const auto parts = object_and_rest(relative);
    if (!parts || parts->first != object) return {};
    std::string_view rest = parts->second;
    if (rest.size() == object.size() + kObjectDefinitionEnding.size() && rest.starts_with(object) &&
        rest.ends_with(kObjectDefinitionEnding)) {
        return {ObjectFolderFile::Role::Definition, {}};
    }
    if (!rest.starts_with(kFieldsFolder) || !rest.ends_with(kFieldEnding)) return {};
    rest.remove_prefix(kFieldsFolder.size());
    rest.remove_suffix(kFieldEnding.size());
    if (has(rest, '/')) return {};
    return {ObjectFolderFile::Role::Field, fmt::format("{}.{}", object, rest)};
}

// Which component a file of an object folder belongs to when the folder is copied for `type`: the
// field's full name for CustomField, the object's name for the definition of an object-definition type,
// none for a file that belongs to neither.
std::optional<std::string> owner_of(const TypeDescriptor& descriptor, std::string_view object,
                                    const ObjectFolderFile& file) {
    const PathTemplate* path_template = descriptor.content_format.decomposed_template();
    const bool fields =
        path_template != nullptr && std::holds_alternative<PathTemplate::CustomField>(path_template->value);
    if (fields && file.role == ObjectFolderFile::Role::Field) return file.field;
    if (!fields && file.role == ObjectFolderFile::Role::Definition) return std::string(object);
    return std::nullopt;
}

}  // namespace

std::string layout::refused_member_warning(MetadataType type, std::string_view name) {
    return fmt::format("{} ({}) was skipped: its name is not a valid member name of its type.",
                       diagnostics::sanitize::replace_control_characters(name), type.wire_id());
}

namespace {

using diagnostics::sanitize::replace_control_characters;

// "{type} {name} is kept in two package directories of {branch} ({first}, {second}); compared from
// {first}.", or "kept in two folders of" when both places lie in one package directory. A name kept
// decomposed looks like its composed form: where either path is not composed, both are shown by their code
// points.
std::string kept_twice_warning(MetadataType type, std::string_view name, std::string_view branch,
                               const ComponentLocation& first, const ComponentLocation& second) {
    const bool alike = text::compose(first.path) != first.path || text::compose(second.path) != second.path;
    const auto shown = [alike](std::string_view path) {
        return alike ? text::code_points(path) : replace_control_characters(path);
    };
    const std::string first_path = shown(first.path);
    const std::string_view places = two_places_words(first, second);
    return fmt::format("{} {} is kept in {} of {} ({}, {}); compared from {}.", type.wire_id(),
                       replace_control_characters(name), places, replace_control_characters(branch), first_path,
                       shown(second.path), first_path);
}

// "{body path} is a symbolic link in {branch}, which the compare does not follow; keep the file itself there
// to compare it."
std::string linked_body_reason(std::string_view body_path, std::string_view branch) {
    return fmt::format(
        "{} is a symbolic link in {}, which the compare does not follow; keep the file itself there to compare it.",
        replace_control_characters(body_path), replace_control_characters(branch));
}

// "{path} in {branch} is named in bytes that are not UTF-8 (U+FFFD stands for them here), which the compare
// cannot read; rename it to compare its bundle."
std::string name_not_utf8_reason(std::string_view path, std::string_view branch) {
    return fmt::format(
        "{} in {} is named in bytes that are not UTF-8 (U+FFFD stands for them here), which the compare cannot read; "
        "rename it to compare its bundle.",
        replace_control_characters(path), replace_control_characters(branch));
}

// "{path} has no -meta.xml in {branch}."
std::string missing_companion_reason(std::string_view body_path, std::string_view branch) {
    return fmt::format("{} has no -meta.xml in {}.", replace_control_characters(body_path),
                       replace_control_characters(branch));
}

// "{definition path} in {branch} is the definition of its bundle, which the branch's .forceignore excludes."
std::string excluded_definition_reason(std::string_view definition_path, std::string_view branch) {
    return fmt::format("{} in {} is the definition of its bundle, which the branch's .forceignore excludes.",
                       replace_control_characters(definition_path), replace_control_characters(branch));
}

// "{companion path} has no body in {branch}."
std::string missing_body_reason(std::string_view companion_path, std::string_view branch) {
    return fmt::format("{} has no body in {}.", replace_control_characters(companion_path),
                       replace_control_characters(branch));
}

// "{branch} lists package directories that are not read: {list}."
std::string refused_directories_warning(std::string_view branch, const std::vector<std::string>& refused) {
    return fmt::format("{} lists package directories that are not read: {}.", replace_control_characters(branch),
                       diagnostics::sanitize::refused_directory_list(refused));
}

// "{path} in {branch} cannot be read: it is not a valid {root} document."
std::string unparsable_container_reason(std::string_view path, std::string_view branch, std::string_view root) {
    return fmt::format("{} in {} cannot be read: it is not a valid {} document.", replace_control_characters(path),
                       replace_control_characters(branch), root);
}

// "{type} {name} in {path} of {branch} cannot be compared: {first path} declares its namespaces
// differently."
std::string unplaceable_member_reason(MetadataType type, std::string_view name, std::string_view path,
                                      std::string_view branch, std::string_view first_path) {
    return fmt::format("{} {} in {} of {} cannot be compared: {} declares its namespaces differently.", type.wire_id(),
                       replace_control_characters(name), replace_control_characters(path),
                       replace_control_characters(branch), replace_control_characters(first_path));
}

// One listed file to copy: its repository path, its path below its package directory's prefix, and
// its bytes when they were read already (a container document read to see which members it holds).
struct PlannedFile {
    std::string path;
    std::string relative;
    const std::string* text = nullptr;
};

// A member of a container document that only a later package directory's document holds: its element
// is placed in the copy of the first package directory's document, which the compare reads.
struct ContainerPlacement {
    // The document's path below the package prefixes, and the first package directory's document.
    std::string relative;
    std::string first_path;
    // The document that holds the member.
    std::string path;
    std::string_view root;
    MetadataType type;
    std::string name;
    IncomingContainerChild child;
};

// What one selected component takes from the side, decided from the listing (and, for a container
// document kept in several package directories, from what each holds) before anything is copied: the
// files to copy, the warnings about where they lie, the reason it cannot be compared (a source file
// without its -meta.xml companion, a later container document that cannot be read), and the element
// to place in a container document copied from another package directory.
struct ComponentPlan {
    std::vector<PlannedFile> files;
    std::vector<std::string> warnings;
    std::optional<std::string> not_comparable;
    std::optional<ContainerPlacement> placement;
    // For an object's folder: the components of the type the side keeps there as links, each with its
    // sentence (a field by its full name; the object's own name where the folder itself is a link).
    std::map<std::string, std::string> linked;
};

// The paths below main/default that a folder location's files are received at: the folder's canonical path
// and each file's path below it in composed form (NFC), as a file system folding Unicode normalisation and
// the org hold the name; a file name the folder holds in both forms keeps the form it has, so that neither
// stands for the other.
std::vector<std::string> received_paths(const ComponentLocation& location) {
    std::vector<std::string> rests;
    rests.reserve(location.files.size());
    std::map<std::string, std::size_t> composed;
    for (const std::string& file : location.files) {
        rests.push_back(file.substr(location.path.size()));
        ++composed[text::compose(rests.back())];
    }
    for (std::string& rest : rests) {
        std::string one = text::compose(rest);
        if (composed[one] == 1) rest = std::move(one);
        rest.insert(0, location.canonical);
    }
    return rests;
}

// What a package directory's container document holds: its text and members, or, when it cannot be
// read or parsed, why (it may then hold any member).
struct InspectedContainer {
    std::optional<std::string> text;
    std::optional<std::vector<ContainerChild>> children;
    // (element, full name) -> the first such child.
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    std::string reason;
};

// The relative path split into its folder and its file name.
std::pair<std::string_view, std::string_view> folder_and_name(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Copies the files of one selection at a time into the target; remembers which file came from which
// component, so a component that cannot be compared is taken out again whole.
class Materializer {
public:
    Materializer(const ComponentIndex& index, const std::filesystem::path& target_directory,
                 const ContainerDocuments& documents, const domain::CancellationToken& token)
        : reader_(index.reader()),
          index_(index),
          documents_(documents),
          target_directory_(target_directory),
          token_(token),
          target_(target_directory) {}

    // Where the component's files lie. A component the side keeps in several places is taken whole
    // from the first that holds it (never mixed from two), with a warning naming the first two places;
    // a source file is held where its body lies. The object folder of the object-folder types holds
    // many components: its files are taken from every folder of the object, the first winning per
    // file, and each file of the type's own components found twice is named.
    //
    // A member of a container document is held by a document only when that document holds it,
    // which is read and parsed only when the side keeps several documents of that path; with one, the
    // member is taken from that one as it stands.
    std::expected<ComponentPlan, GitError> plan(MetadataType type, std::string_view name) {
        const TypeDescriptor& descriptor = type.descriptor();
        const std::vector<std::string> paths = component_paths(descriptor, name);
        if (paths.empty()) return ComponentPlan{};
        const auto* container = std::get_if<ContentFormat::ContainerDocument>(&descriptor.content_format.value);
        std::vector<ComponentLocation> holders = index_.locations_of(paths.front());
        if (is_object_folder_type(descriptor)) return plan_object_folder(type, descriptor, name, holders);
        ComponentPlan plan;
        // A file of the component, its container document or its bundle's folder kept as a link holds nothing
        // git keeps there: compared without it, the component would seem to have lost it (a removal a deploy
        // would make), or to gain it; a container document so kept may hold any member.
        for (const std::string& path : paths) {
            if (auto link = index_.link_at_or_below(path)) {
                plan.not_comparable = linked_body_reason(*link, reader_.branch_label());
                return plan;
            }
        }
        if (container != nullptr && holders.size() > 1 && documents_.parse && documents_.render) {
            return plan_container_member(type, *container, name, paths.front(), holders);
        }
        const bool is_bundle = std::holds_alternative<ContentFormat::Bundle>(descriptor.content_format.value);
        if (is_bundle) {
            if (auto odd = index_.name_not_utf8_at_or_below(paths.front())) {
                plan.not_comparable = name_not_utf8_reason(*odd, reader_.branch_label());
                return plan;
            }
        }
        const auto* source = std::get_if<ContentFormat::SourceFile>(&descriptor.content_format.value);
        if (holders.empty()) {
            // A -meta.xml whose body the branch lacks cannot be compared, as a body without its -meta.xml.
            if (source != nullptr) {
                if (auto lone = index_.lone_companion_of(paths.front())) {
                    // A body kept as a link is listed as no file: it is there, but never followed.
                    const std::string body = lone->substr(0, lone->size() - kMetaSuffix.size());
                    plan.not_comparable = reader_.is_link(body) ? linked_body_reason(body, reader_.branch_label())
                                                                : missing_body_reason(*lone, reader_.branch_label());
                }
            }
            return plan;
        }
        const ComponentLocation& first = holders.front();
        if (holders.size() > 1) {
            plan.warnings.push_back(kept_twice_warning(type, name, reader_.branch_label(), first, holders[1]));
        }
        if (source != nullptr && first.files.size() < 2) {
            // A -meta.xml kept as a link is listed as no file: it is there, but never followed.
            const std::string companion = first.path + std::string(kMetaSuffix);
            plan.not_comparable = reader_.is_link(companion)
                                      ? linked_body_reason(companion, reader_.branch_label())
                                      : missing_companion_reason(first.path, reader_.branch_label());
            return plan;
        }
        // The CLI refuses a bundle whose definition the rules exclude ("... is forceignored but is
        // required for ..."): compared without it, the bundle would seem to have lost its definition.
        if (is_bundle) {
            if (auto definition = index_.excluded_definition_of(first)) {
                plan.not_comparable = excluded_definition_reason(*definition, reader_.branch_label());
                return plan;
            }
        }
        if (first.folder) {
            std::vector<std::string> received = received_paths(first);
            for (std::size_t k = 0; k < first.files.size(); ++k)
                plan.files.push_back({first.files[k], std::move(received[k])});
            return plan;
        }
        for (const std::string& file : first.files) {
            plan.files.push_back({file, source != nullptr && file != first.path ? paths.back() : first.canonical});
        }
        return plan;
    }

    // Copies one component as planned. A failure of the component's own (its path or document) is the
    // value of the inner expected, and what it wrote is taken out again; another failure ends the call.
    std::expected<std::optional<GitError>, GitError> copy_component(const ComponentPlan& plan) {
        std::vector<std::string> own;
        for (const PlannedFile& file : plan.files) {
            auto outcome = copy_file(file, own);
            if (!outcome) return std::unexpected(outcome.error());
            if (*outcome) {
                take_out(own);
                return outcome;
            }
        }
        return std::optional<GitError>();
    }

    // Whether a component copied earlier wrote the file at `relative`.
    bool written(std::string_view relative) const { return written_.contains(relative); }

    // Keeps a member's element to place in its container document's copy once every component is copied.
    void hold_for_placement(ContainerPlacement placement) {
        placements_[placement.relative].push_back(std::move(placement));
    }

    // Places the held elements: each copy of a first package directory's document gets the elements of
    // the members that only later documents hold, after its last member (a document without members
    // is rendered anew around them), every byte of the document and of each element kept. A document
    // that does not then read as exactly its own members and the placed ones (the documents declare
    // the namespace differently) stays as it was copied, and each of its placed members is named in
    // `unreadable` and `skipped`. A cancelled token ends the call before the next document.
    std::expected<void, GitError> place_held_members(layout::MaterializeReport& report) {
        for (const auto& [relative, placements] : placements_) {
            const ContainerPlacement& any = placements.front();
            const InspectedContainer& first = inspected_.at(any.first_path);
            std::string text = with_placed_members(first, placements);
            if (!reads_as(text, relative, first, placements)) {
                for (const ContainerPlacement& placement : placements) {
                    report.unreadable[placement.type].emplace(
                        placement.name, unplaceable_member_reason(placement.type, placement.name, placement.path,
                                                                  reader_.branch_label(), placement.first_path));
                    report.skipped[placement.type].insert(placement.name);
                }
                continue;
            }
            if (token_.is_cancelled()) {
                return std::unexpected(GitError::from_gateway({GitGatewayError::Kind::Cancelled}));
            }
            const auto [parent, file_name] = folder_and_name(relative);
            auto directory = target_.folder(parent, false);
            if (!directory) return std::unexpected(write_failure(relative, kWriteFileStep, directory.error()));
            const std::error_code error =
                platform_fs::below::write_file_at(*directory, file_name, text, platform_fs::below::WriteMode::Replace);
            if (error) return std::unexpected(write_failure(relative, kWriteFileStep, error));
        }
        return {};
    }

    // Copies an object folder for one object-folder type, file by file: a file that cannot be given is
    // left out and, when it belongs to one of the type's own components, named by that component's
    // name; every other file is copied. Another failure ends the call.
    std::expected<std::map<std::string, std::string>, GitError> copy_object_folder(const TypeDescriptor& descriptor,
                                                                                   std::string_view object,
                                                                                   const ComponentPlan& plan) {
        std::map<std::string, std::string> reasons;
        std::vector<std::string> own;
        for (const PlannedFile& file : plan.files) {
            auto outcome = copy_file(file, own);
            if (!outcome) return std::unexpected(outcome.error());
            if (!*outcome) continue;
            if (auto owner = owner_of(descriptor, object, object_folder_file(object, file.relative))) {
                reasons.emplace(std::move(*owner), (*outcome)->message());
            }
        }
        return reasons;
    }

private:
    // The files of an object's folders for one object-folder type: the first folder that holds a file
    // (by its path below the object's folder) gives it; each file of the type's own components found in
    // a later folder too is named in a warning.
    ComponentPlan plan_object_folder(MetadataType type, const TypeDescriptor& descriptor, std::string_view name,
                                     const std::vector<ComponentLocation>& folders) {
        ComponentPlan plan;
        // What the side keeps of the object as links: the folder itself (every component of it), its
        // definition, a field's file.
        const std::string object = fmt::format("objects/{}", name);
        for (const auto& [canonical, link] : index_.links_at_or_below(object)) {
            const std::string reason = linked_body_reason(link, reader_.branch_label());
            if (canonical == object) {
                plan.linked.insert_or_assign(std::string(name), reason);
            } else if (auto owner = owner_of(descriptor, name, object_folder_file(name, canonical))) {
                plan.linked.try_emplace(std::move(*owner), reason);
            }
        }
        // canonical file path -> the place that gave it; only needed when the object has several folders.
        std::map<std::string, const ComponentLocation*, std::less<>> first_found;
        const bool several = folders.size() > 1;
        for (const ComponentLocation& folder : folders) {
            if (!folder.folder) continue;
            std::vector<std::string> received = received_paths(folder);
            for (std::size_t k = 0; k < folder.files.size(); ++k) {
                const std::string& path = folder.files[k];
                std::string relative = std::move(received[k]);
                const auto earlier = several ? first_found.find(relative) : first_found.end();
                if (earlier == first_found.end()) {
                    if (several) first_found.emplace(relative, &folder);
                    plan.files.push_back({path, std::move(relative)});
                    continue;
                }
                const ObjectFolderFile role = object_folder_file(name, relative);
                if (auto owner = owner_of(descriptor, name, role)) {
                    const ComponentLocation& before = *earlier->second;
                    const ComponentLocation first{before.path + path.substr(folder.path.size()),
                                                  relative,
                                                  before.package_directory,
                                                  before.main_default,
                                                  false,
                                                  {}};
                    const ComponentLocation second{path,  relative, folder.package_directory, folder.main_default,
                                                   false, {}};
                    plan.warnings.push_back(kept_twice_warning(type, *owner, reader_.branch_label(), first, second));
                }
            }
        }
        return plan;
    }

    // The document at `path`, read and parsed once per materialisation. A document that is not usable
    // text (the reader's UnreadableDocument) or does not parse gives its reason; another failure of
    // the read ends the call.
    std::expected<const InspectedContainer*, GitError> inspect(const std::string& path, std::string_view relative,
                                                               std::string_view root) {
        if (const auto found = inspected_.find(path); found != inspected_.end()) return &found->second;
        if (token_.is_cancelled()) return std::unexpected(GitError::from_gateway({GitGatewayError::Kind::Cancelled}));
        InspectedContainer document;
        auto text = reader_.read_file(path);
        if (!text) {
            if (text.error().kind() != GitError::Kind::UnreadableDocument) return std::unexpected(text.error());
            document.reason = text.error().message();
        } else {
            auto children = documents_.parse(*text, relative, root);
            if (children) {
                for (std::size_t k = 0; k < children->size(); ++k) {
                    const ContainerChild& child = (*children)[k];
                    document.index.try_emplace({child.element, child.full_name}, k);
                }
                document.children = std::move(*children);
            } else {
                document.reason = unparsable_container_reason(path, reader_.branch_label(), root);
            }
            document.text = std::move(*text);
        }
        return &inspected_.emplace(path, std::move(document)).first->second;
    }

    // A member of a container document that several package directories keep (`kept`, in order). The
    // member is taken from the first document that holds it, or that may hold it because it cannot be
    // read or parsed; a warning names the first two documents when both really hold it. The copy of a
    // container document is always made of the first package directory's: a member that a later
    // document holds is placed in it, and one that a later document may hold, but that cannot be
    // read, cannot be compared. A member that no document holds takes nothing.
    std::expected<ComponentPlan, GitError> plan_container_member(MetadataType type,
                                                                 const ContentFormat::ContainerDocument& container,
                                                                 std::string_view name, const std::string& relative,
                                                                 const std::vector<ComponentLocation>& kept) {
        ComponentPlan plan;
        const std::size_t dot = name.find('.');
        const std::string_view member =
            container.container.fixed_container || dot == std::string_view::npos ? name : name.substr(dot + 1);
        const std::pair<std::string, std::string> key{std::string(container.child_element), std::string(member)};
        const InspectedContainer* first_document = nullptr;
        // (place in `kept`, document) of the documents that hold or may hold the member.
        std::vector<std::pair<std::size_t, const InspectedContainer*>> holders;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            auto inspected = inspect(kept[k].path, relative, container.container_type);
            if (!inspected) return std::unexpected(inspected.error());
            if (k == 0) first_document = *inspected;
            if ((*inspected)->children && !(*inspected)->index.contains(key)) continue;
            holders.emplace_back(k, *inspected);
        }
        if (holders.empty()) return plan;
        const auto [from, holder] = holders.front();
        if (holders.size() >= 2 && holder->children && holders[1].second->children) {
            plan.warnings.push_back(
                kept_twice_warning(type, name, reader_.branch_label(), kept[from], kept[holders[1].first]));
        }
        const std::string* first_text = first_document->text ? &*first_document->text : nullptr;
        if (from == 0) {
            plan.files.push_back({kept.front().path, relative, first_text});
            return plan;
        }
        if (!holder->children) {
            plan.not_comparable = holder->reason;
            return plan;
        }
        const ContainerChild& child = (*holder->children)[holder->index.at(key)];
        plan.files.push_back({kept.front().path, relative, first_text});
        plan.placement = ContainerPlacement{relative,
                                            kept.front().path,
                                            kept[from].path,
                                            container.container_type,
                                            type,
                                            std::string(name),
                                            {child.element, child.full_name, child.xml}};
        return plan;
    }

    // The first package directory's document with the placed elements after its last member.
    std::string with_placed_members(const InspectedContainer& first,
                                    const std::vector<ContainerPlacement>& placements) const {
        if (first.children->empty()) {
            std::vector<std::string> xml;
            xml.reserve(placements.size());
            for (const ContainerPlacement& placement : placements) xml.push_back(placement.child.xml);
            return documents_.render(placements.front().root, xml);
        }
        const std::string& original = *first.text;
        // The offsets of the members count after the document's leading U+FEFF characters.
        const std::size_t at = xml::leading_bom_length(original) + first.children->back().end;
        std::size_t size = original.size();
        for (const ContainerPlacement& placement : placements) size += placement.child.xml.size() + 5;
        std::string text;
        text.reserve(size);
        text.append(original, 0, at);
        for (const ContainerPlacement& placement : placements) text.append("\n    ").append(placement.child.xml);
        text.append(original, at);
        return text;
    }

    // Whether the text parses to exactly the first document's members and the placed ones, each with
    // its own bytes.
    bool reads_as(std::string_view text, std::string_view relative, const InspectedContainer& first,
                  const std::vector<ContainerPlacement>& placements) const {
        auto children = documents_.parse(text, relative, placements.front().root);
        if (!children) return false;
        using Member = std::tuple<std::string_view, std::string_view, std::string_view>;
        std::vector<Member> expected;
        for (const ContainerChild& child : *first.children) {
            expected.emplace_back(child.element, child.full_name, child.xml);
        }
        for (const ContainerPlacement& placement : placements) {
            expected.emplace_back(placement.child.element, placement.child.full_name, placement.child.xml);
        }
        std::vector<Member> found;
        for (const ContainerChild& child : *children) found.emplace_back(child.element, child.full_name, child.xml);
        std::ranges::sort(expected);
        std::ranges::sort(found);
        return expected == found;
    }

    std::expected<std::optional<GitError>, GitError> copy_file(const PlannedFile& file, std::vector<std::string>& own) {
        const std::string& relative = file.relative;
        if (!metadata_types::is_safe_relative_path_for(relative, false)) return GitError::unsafe_path_at(relative);
        if (written_.contains(relative)) return std::optional<GitError>();
        if (token_.is_cancelled()) return std::unexpected(GitError::from_gateway({GitGatewayError::Kind::Cancelled}));
        std::expected<std::string, GitError> read;
        if (file.text == nullptr) {
            read = reader_.read_file(file.path);
            if (!read) {
                if (read.error().kind() == GitError::Kind::UnreadableDocument) return std::move(read.error());
                return std::unexpected(read.error());
            }
        }
        const std::string& text = file.text != nullptr ? *file.text : *read;
        if (!target_ready_) {
            // The metadata folder of a new project may not exist yet.
            std::error_code error;
            std::filesystem::create_directories(target_directory_, error);
            if (error) return std::unexpected(GitError::file_system(kCreateDirectoryStep, error));
            target_ready_ = true;
        }
        const auto [parent, file_name] = folder_and_name(relative);
        auto directory = target_.folder(parent, true);
        if (!directory) return std::unexpected(write_failure(relative, kCreateDirectoryStep, directory.error()));
        const std::error_code error =
            platform_fs::below::write_file_at(*directory, file_name, text, platform_fs::below::WriteMode::Exclusive);
        if (error == std::errc::file_exists) return std::unexpected(GitError::unsafe_path_at(relative));
        if (error) return std::unexpected(write_failure(relative, kWriteFileStep, error));
        written_.insert(relative);
        own.push_back(relative);
        return std::optional<GitError>();
    }

    // Removes what one component wrote; a removal that fails leaves a file no row reads.
    void take_out(const std::vector<std::string>& own) {
        for (const std::string& relative : own) {
            (void)platform_fs::below::remove_file(target_directory_, relative);
            written_.erase(relative);
        }
    }

    const GitContentReader& reader_;
    const ComponentIndex& index_;
    const ContainerDocuments& documents_;
    const std::filesystem::path& target_directory_;
    const domain::CancellationToken& token_;
    // The files of one component lie in one folder: the cursor walks the target's folders once per run.
    platform_fs::below::FolderCursor target_;
    bool target_ready_ = false;
    std::set<std::string, std::less<>> written_;
    // Container documents read to see which members they hold, by repository path; the texts are
    // copied from here.
    std::map<std::string, InspectedContainer, std::less<>> inspected_;
    // The elements to place, by the container document's path below the package prefixes.
    std::map<std::string, std::vector<ContainerPlacement>, std::less<>> placements_;
};

}  // namespace

std::expected<layout::MaterializeReport, GitError> layout::materialize(const GitContentReader& reader,
                                                                       const SfdxLayout& sfdx_layout,
                                                                       const Selection& selection,
                                                                       const std::filesystem::path& target_directory,
                                                                       const ContainerDocuments& documents,
                                                                       const domain::CancellationToken& token) {
    if (selection.empty()) {
        MaterializeReport report;
        report.names_not_utf8 = reader.names_not_utf8();
        return report;
    }
    auto index = ComponentIndex::read(reader, sfdx_layout);
    if (!index) return std::unexpected(std::move(index.error()));
    return materialize(*index, selection, target_directory, documents, token);
}

std::expected<layout::MaterializeReport, GitError> layout::materialize(const ComponentIndex& index,
                                                                       const Selection& selection,
                                                                       const std::filesystem::path& target_directory,
                                                                       const ContainerDocuments& documents,
                                                                       const domain::CancellationToken& token) {
    const GitContentReader& reader = index.reader();
    MaterializeReport report;
    if (!index.layout().refused_directories.empty()) {
        report.warnings.push_back(
            refused_directories_warning(reader.branch_label(), index.layout().refused_directories));
    }
    for (std::string& warning : index.ignore().warnings(reader.branch_label())) {
        report.warnings.push_back(std::move(warning));
    }
    for (std::string& warning : index.package_directory_warnings()) report.warnings.push_back(std::move(warning));
    Materializer materializer(index, target_directory, documents, token);
    std::vector<std::pair<MetadataType, const std::string*>> components;
    for (const auto& [type, names] : selection) {
        for (const std::string& name : names) components.emplace_back(type, &name);
    }
    std::vector<std::optional<ComponentPlan>> plans;
    for (std::size_t first = 0; first < components.size(); first += kReadAheadComponents) {
        const std::size_t last = std::min(components.size(), first + kReadAheadComponents);
        // The documents of a run of components are read from git in one exchange, then copied.
        plans.clear();
        // Reserved whole, so that `queued` may view the planned paths while the run is planned.
        plans.reserve(last - first);
        std::vector<std::string> ahead;
        // A file another component of the run (or an earlier run) gives is copied once: it is not read
        // again. (An object's folder is planned for its definition and again for its fields.)
        std::unordered_set<std::string_view> queued;
        for (std::size_t k = first; k < last; ++k) {
            const auto& [type, name] = components[k];
            if (!metadata_types::is_valid_member_name(type, *name)) {
                plans.emplace_back();
                continue;
            }
            auto planned = materializer.plan(type, *name);
            if (!planned) return std::unexpected(planned.error());
            plans.emplace_back(std::move(*planned));
            for (const PlannedFile& file : plans.back()->files) {
                if (file.text != nullptr || materializer.written(file.relative)) continue;
                if (queued.insert(file.relative).second) ahead.push_back(file.path);
            }
        }
        reader.prefetch(ahead);
        for (std::size_t k = first; k < last; ++k) {
            const MetadataType type = components[k].first;
            const std::string& name = *components[k].second;
            const TypeDescriptor& descriptor = type.descriptor();
            std::optional<ComponentPlan>& plan = plans[k - first];
            if (!plan) {
                report.warnings.push_back(refused_member_warning(type, name));
                report.skipped[type].insert(name);
                continue;
            }
            for (const std::string& warning : plan->warnings) report.warnings.push_back(warning);
            if (plan->not_comparable) {
                report.unreadable[type].emplace(name, *plan->not_comparable);
                report.skipped[type].insert(name);
                continue;
            }
            if (is_object_folder_type(descriptor)) {
                // An object whose folder or definition the side keeps as a link is that object's row; where
                // the folder is a link, the fields the other side holds are compared, each then said not
                // comparable by the object's sentence.
                const bool fields = type == MetadataType::CustomField;
                if (const auto whole = plan->linked.find(name); whole != plan->linked.end() && !fields) {
                    report.unreadable[type].emplace(name, whole->second);
                    report.skipped[type].insert(name);
                    continue;
                }
                auto reasons = materializer.copy_object_folder(descriptor, name, *plan);
                if (!reasons) return std::unexpected(reasons.error());
                for (auto& [owner, reason] : plan->linked) reasons->try_emplace(owner, std::move(reason));
                for (auto& [owner, reason] : *reasons) {
                    // The definition is the object row itself; a field's reason is that field's own row.
                    if (owner == name && !fields) report.skipped[type].insert(name);
                    report.unreadable[type].emplace(owner, std::move(reason));
                }
                continue;
            }
            auto copied = materializer.copy_component(*plan);
            if (!copied) return std::unexpected(copied.error());
            if (*copied) {
                report.unreadable[type].emplace(name, (*copied)->message());
                report.skipped[type].insert(name);
                continue;
            }
            if (plan->placement) materializer.hold_for_placement(std::move(*plan->placement));
        }
    }
    if (auto placed = materializer.place_held_members(report); !placed) return std::unexpected(placed.error());
    report.names_not_utf8 = reader.names_not_utf8();
    return report;
}

std::expected<void, GitError> layout::remove_excluded_bundle_files(const Selection& selection,
                                                                   std::span<const ComponentIndex* const> sides,
                                                                   std::span<const std::filesystem::path> folders) {
    for (const auto& [type, names] : selection) {
        const auto* bundle = std::get_if<ContentFormat::Bundle>(&type.descriptor().content_format.value);
        if (bundle == nullptr) continue;
        for (const std::string& name : names) {
            const std::string canonical = fmt::format("{}/{}", bundle->directory, name);
            // Where each side keeps the bundle: its rules judge the bundle's files there.
            std::vector<std::pair<const ComponentIndex*, std::string>> holders;
            for (const ComponentIndex* side : sides) {
                for (const ComponentLocation& location : side->locations_of(canonical)) {
                    if (!location.folder) continue;
                    holders.emplace_back(side, location.path);
                    break;
                }
            }
            if (holders.empty()) continue;
            for (const std::filesystem::path& folder : folders) {
                const std::filesystem::path directory = folder / canonical;
                std::error_code error;
                if (!std::filesystem::is_directory(std::filesystem::symlink_status(directory, error))) continue;
                std::vector<std::string> excluded;
                for (auto entry = std::filesystem::recursive_directory_iterator(directory, error);
                     !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
                    if (!entry->is_regular_file(error)) continue;
                    const std::string file = entry->path().lexically_relative(directory).generic_string();
                    // The bundle's definition is the bundle's own: a rule that excludes it excludes the bundle.
                    if (file.find('/') == std::string::npos && file.ends_with(kMetaSuffix)) continue;
                    if (std::ranges::any_of(holders, [&file](const auto& holder) {
                            return holder.first->ignore().denies(fmt::format("{}/{}", holder.second, file));
                        })) {
                        excluded.push_back(file);
                    }
                }
                if (error) return std::unexpected(GitError::file_system(kRemoveFileStep, error));
                for (const std::string& file : excluded) {
                    if (std::filesystem::remove(directory / file, error); error) {
                        return std::unexpected(GitError::file_system(kRemoveFileStep, error));
                    }
                }
            }
        }
    }
    return {};
}

}  // namespace ambrel::git
