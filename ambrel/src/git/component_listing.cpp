/*
 * Turns the canonical paths held by a side's ComponentIndex into the member names of one metadata
 * type. listed_names asks folder_of where the type lies, walks the index's sorted entries below
 * that folder and passes each path to names_of_file; for a container document it reads and parses
 * the text instead and names the children. The names gather in a std::set, which drops duplicates
 * and gives the byte order of the results. list_components and refused_member_names both start
 * from that set and part it by the type's member rule. folder_of and names_of_file must agree on a
 * type's folder, because a path outside the walked range is never tried.
 */
#include "git/component_listing.hpp"

#include <variant>

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"
#include "git/component_index.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"

namespace ambrel::git {
namespace {

using metadata_types::ContentFormat;
using metadata_types::ListingStrategy;
using metadata_types::MetadataType;
using metadata_types::PathTemplate;
using metadata_types::TypeDescriptor;

constexpr std::string_view kObjectsFolder = "objects/";

bool has(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// "{folder}/{stem}.{suffix}-meta.xml" gives the stem; none for another path.
std::optional<std::string_view> stem_of(std::string_view relative, std::string_view folder, std::string_view suffix) {
    // The size test comes before the index, so relative[folder.size()] stays in range. The slash
    // test keeps a folder that merely begins alike, such as "layoutsOld/", from matching
    // "layouts".
    if (!relative.starts_with(folder) || relative.size() <= folder.size() || relative[folder.size()] != '/') {
        return std::nullopt;
    }
    std::string_view rest = relative.substr(folder.size() + 1);
    // ".{suffix}-meta.xml" at the end, checked piece by piece.
    if (!rest.ends_with(kMetaSuffix)) return std::nullopt;
    // With folder "layouts" and suffix "layout", "layouts/Main.layout-meta.xml" shrinks to
    // "Main.layout", then "Main.", then "Main". The result is a view into `relative` and lives no
    // longer than it.
    rest.remove_suffix(kMetaSuffix.size());
    if (!rest.ends_with(suffix)) return std::nullopt;
    rest.remove_suffix(suffix.size());
    if (!rest.ends_with('.')) return std::nullopt;
    rest.remove_suffix(1);
    // A file in a subfolder gives no name, nor does one whose name is nothing but the ending.
    if (rest.empty() || has(rest, '/')) return std::nullopt;
    return rest;
}

// Names a relative path gives for a type whose members are files (every format but container
// children).
void names_of_file(std::string_view relative, const TypeDescriptor& descriptor, std::set<std::string>& names) {
    const ContentFormat& format = descriptor.content_format;
    // Agrees with folder_of, which gives no folder for this strategy.
    if (std::holds_alternative<ListingStrategy::RevenueCloud>(descriptor.listing_strategy.value)) return;
    const PathTemplate* path_template = format.decomposed_template();
    // Decided before the templates below, because here the name is the object's folder and not the
    // stem of a file.
    if (std::holds_alternative<ListingStrategy::Objects>(descriptor.listing_strategy.value)) {
        const auto parts = object_and_rest(relative);
        if (!parts) return;
        const auto [object, rest] = *parts;
        if (path_template != nullptr && std::holds_alternative<PathTemplate::ObjectDefinition>(path_template->value)) {
            // Only the definition names the object: "objects/Account/Account.object-meta.xml"
            // gives "Account", while a folder holding nothing but field files gives no name.
            if (rest == fmt::format("{}.object-meta.xml", object)) names.emplace(object);
        } else if (!rest.empty()) {
            // For the other object-listed types one file anywhere below the folder is enough, so
            // "objects/Account/fields/X.field-meta.xml" gives "Account".
            names.emplace(object);
        }
        return;
    }
    if (path_template != nullptr) {
        // A template with no branch here gives no names; folder_of likewise gives it no folder
        // unless the Objects strategy has already decided.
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
                    // The dot separates object from child in the full name, so a dot in either
                    // part would make the name ambiguous; such paths are passed over.
                    if (!parts || has(parts->first, '.')) return;
                    auto child = stem_of(parts->second, t.directory, t.suffix);
                    if (!child || has(*child, '.')) return;
                    // With directory "validationRules" and suffix "validationRule",
                    // "objects/Account/validationRules/Check.validationRule-meta.xml" gives
                    // "Account.Check".
                    names.emplace(fmt::format("{}.{}", parts->first, *child));
                }
            },
            path_template->value);
        return;
    }
    if (const auto* source = std::get_if<ContentFormat::SourceFile>(&format.value)) {
        // The same bounds and slash test as in stem_of, which cannot serve here because the body's
        // name has no "-meta.xml".
        if (!relative.starts_with(source->directory) || relative.size() <= source->directory.size() ||
            relative[source->directory.size()] != '/') {
            return;
        }
        std::string_view rest = relative.substr(source->directory.size() + 1);
        const std::string ending = fmt::format(".{}", source->suffix);
        // Only the body names the component: with suffix "cls", "A.cls" gives "A", while
        // "A.cls-meta.xml" does not end in ".cls" and gives nothing.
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
        // A bundle needs a named folder with something in it: "lwc/card/card.js" gives "card", but
        // "lwc/notes.json" and "lwc/card/" give nothing. listed_names relies on this when it adds
        // a made-up file name to a link's path.
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return;
        names.emplace(rest.substr(0, slash));
    }
}

// The folder below a package prefix where every file of the type lies; none for a type that a
// repository never lists.
std::optional<std::string_view> folder_of(const TypeDescriptor& descriptor) {
    const ContentFormat& format = descriptor.content_format;
    // Containers come first, whatever their listing strategy, since listed_names finds their names
    // by parsing and not through names_of_file.
    if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format.value)) {
        return container->container.directory;
    }
    if (std::holds_alternative<ListingStrategy::RevenueCloud>(descriptor.listing_strategy.value)) return std::nullopt;
    if (std::holds_alternative<ListingStrategy::Objects>(descriptor.listing_strategy.value)) return "objects";
    if (const PathTemplate* path_template = format.decomposed_template()) {
        // The return type is spelled out because the branches return literals, views and nullopt,
        // while std::visit needs one type from every alternative.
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
    // Packaging is judged here only for types listed through the MetadataApi strategy; names of
    // other types pass as not packaged.
    if (!std::holds_alternative<ListingStrategy::MetadataApi>(descriptor.listing_strategy.value)) return false;
    // The order matters: layouts and object children have rules of their own and must be caught
    // before the generic and code rules, which would otherwise judge their names.
    if (type == MetadataType::Layout) return metadata_types::is_packaged_layout(name);
    const PathTemplate* path_template = descriptor.content_format.decomposed_template();
    if (path_template != nullptr && std::holds_alternative<PathTemplate::ObjectChild>(path_template->value)) {
        return metadata_types::NamespacePolicy::is_packaged_object_child(name);
    }
    if (type.is_generic()) return metadata_types::NamespacePolicy::is_packaged_generic_component(name);
    return metadata_types::NamespacePolicy::is_packaged_code_component(name);
}

// The names of the type the side's index holds, before any rule on names is applied. A container
// document that is no usable text fails the call, or gives no names when `skip_unreadable`.
std::expected<std::set<std::string>, GitError> listed_names(const ComponentIndex& index, MetadataType type,
                                                            const ContainerDocuments& documents, bool skip_unreadable) {
    const TypeDescriptor& descriptor = type.descriptor();
    const auto* container = std::get_if<ContentFormat::ContainerDocument>(&descriptor.content_format.value);
    std::set<std::string> names;
    const std::optional<std::string_view> folder = folder_of(descriptor);
    // A type without a folder is an empty success, not an error.
    if (!folder) return names;
    // Every canonical path below the type's folder, each with the places the side keeps it.
    const std::string below = fmt::format("{}/", *folder);
    if (container == nullptr) {
        // A component the side keeps as a link is listed by the name the link's path gives (its rows cannot be
        // compared, and say so): a file, or a folder of a component (a bundle's, an object's).
        const auto& links = index.links();
        // The keys are sorted, so those sharing the prefix "{folder}/" are contiguous: the walk
        // starts at the first and stops at the first key without it.
        for (auto link = links.lower_bound(std::string_view(below));
             link != links.end() && link->first.starts_with(below); ++link) {
            const std::string& canonical = link->first;
            // The target of a link is not looked at, so the path is tried in each shape it could
            // stand for; first as a file of the component.
            names_of_file(canonical, descriptor, names);
            // Then as a component's folder: "lwc/card" becomes "lwc/card/-", whose invented file
            // satisfies the rule that a bundle or object folder holds something.
            names_of_file(canonical + "/-", descriptor, names);
            // Kept in a named variable because the views in `object` point into it. The added
            // slash lets object_and_rest accept "objects/Account" and return an empty rest, which
            // marks the link as the object's own folder.
            const std::string folder_of_link = canonical + "/";
            if (const auto object = object_and_rest(folder_of_link); object && object->second.empty()) {
                // Object-definition types accept only the definition's path, so that path is
                // built: "objects/Account/" gives "objects/Account/Account.object-meta.xml".
                names_of_file(fmt::format("{}{}{}", folder_of_link, object->first, kObjectDefinitionEnding), descriptor,
                              names);
            }
        }
    }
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
                // Folder locations of one canonical path may hold different files, so each file of
                // each is tried, unlike file locations.
                for (const std::string& file : location.files) {
                    // Swaps the repository prefix for the canonical one: with path
                    // "app/main/default/lwc/card" and canonical "lwc/card", the file
                    // "app/main/default/lwc/card/card.js" becomes "lwc/card/card.js". Each file
                    // must therefore begin with its location's path.
                    const std::string relative = canonical + file.substr(location.path.size());
                    names_of_file(relative, descriptor, names);
                }
            }
            continue;
        }
        const auto stem = stem_of(canonical, container->container.directory, container->container.suffix);
        // The stem becomes the part before the dot in a member's name, so a stem with a dot of its
        // own is passed over.
        if (!stem || has(*stem, '.')) continue;
        const auto& fixed = container->container.fixed_container;
        // A type with a fixed container takes members from the document of that stem alone.
        if (fixed && *stem != *fixed) continue;
        for (const ComponentLocation& location : entry->second) {
            auto document = index.reader().read_file(location.path);
            // Only UnreadableDocument can be skipped; another read failure ends the call even when
            // `skip_unreadable` is set.
            if (!document && skip_unreadable && document.error().kind() == GitError::Kind::UnreadableDocument) continue;
            if (!document) return std::unexpected(document.error());
            if (!documents.parse) continue;
            auto children = documents.parse(*document, canonical, container->container_type);
            // Text that was read but does not parse adds no names and raises no error, in both
            // modes.
            if (!children) continue;
            for (const ContainerChild& child : *children) {
                // One document can hold child elements of several types; only this type's are
                // taken.
                if (child.element != container->child_element) continue;
                // Members of a fixed container go by their own name; others carry the document's
                // stem, as in "Account.Rule" for child "Rule" in the document "Account".
                names.insert(fixed ? child.full_name : fmt::format("{}.{}", *stem, child.full_name));
            }
        }
    }
    return names;
}

}  // namespace

// "objects/Account/fields/X" gives "Account" and "fields/X"; "objects/Account/" gives "Account"
// and an empty rest, which callers must expect; "objects/Account" without a closing slash gives
// none. Both views point into `relative`.
std::optional<std::pair<std::string_view, std::string_view>> object_and_rest(std::string_view relative) {
    if (!relative.starts_with(kObjectsFolder)) return std::nullopt;
    const std::string_view after = relative.substr(kObjectsFolder.size());
    const std::size_t slash = after.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return std::pair{after.substr(0, slash), after.substr(slash + 1)};
}

std::expected<std::vector<domain::SalesforceObject>, GitError> list_components(const ComponentIndex& index,
                                                                               MetadataType type,
                                                                               const ContainerDocuments& documents) {
    // Unreadable containers are not skipped here: a listing that left out their members would look
    // complete.
    auto names = listed_names(index, type, documents, false);
    if (!names) return std::unexpected(std::move(names.error()));
    const TypeDescriptor& descriptor = type.descriptor();
    std::vector<domain::SalesforceObject> rows;
    for (const std::string& name : *names) {
        if (!metadata_types::is_valid_member_name(type, name)) continue;
        // These names are dropped silently; refused_member_names reports only those that fail the
        // validity rule above.
        if (!type.object_listing_admits(name) || is_packaged(type, descriptor, name)) continue;
        rows.push_back({name, name, domain::ListingOrigin::Unpackaged});
    }
    return rows;
}

std::expected<std::vector<domain::SalesforceObject>, GitError> list_components(const GitContentReader& reader,
                                                                               const SfdxProject& project,
                                                                               MetadataType type,
                                                                               const ContainerDocuments& documents) {
    // Each call reads the index anew, so a caller with several types to list does better to read
    // it once and use the other overload.
    auto index = ComponentIndex::read(reader, project);
    if (!index) return std::unexpected(std::move(index.error()));
    return list_components(*index, type, documents);
}

std::expected<std::vector<std::string>, GitError> refused_member_names(const ComponentIndex& index, MetadataType type,
                                                                       const ContainerDocuments& documents) {
    // A container that cannot be read is the compare's own row to show, never a failure here.
    auto names = listed_names(index, type, documents, true);
    if (!names) return std::unexpected(std::move(names.error()));
    std::vector<std::string> refused;
    for (const std::string& name : *names) {
        // The exact complement of the first filter in list_components, so a valid name left out as
        // packaged or not admitted is not reported as refused.
        if (!metadata_types::is_valid_member_name(type, name)) refused.push_back(name);
    }
    return refused;
}

std::expected<std::vector<std::string>, GitError> refused_member_names(const GitContentReader& reader,
                                                                       const SfdxProject& project, MetadataType type,
                                                                       const ContainerDocuments& documents) {
    auto index = ComponentIndex::read(reader, project);
    if (!index) return std::unexpected(std::move(index.error()));
    return refused_member_names(*index, type, documents);
}

std::string refused_member_warning(MetadataType type, std::string_view name) {
    // The name comes from the repository and has failed the member rule, so it may hold control
    // characters; they are replaced before it goes into a message.
    return fmt::format("{} ({}) was skipped: its name is not a valid member name of its type.",
                       diagnostics::sanitize::replace_control_characters(name), type.wire_id());
}

}  // namespace ambrel::git
