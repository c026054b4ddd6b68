#include "git/copy_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <variant>

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"
#include "git/component_listing.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

using diagnostics::sanitize::replace_control_characters;
using metadata_types::ContentFormat;
using metadata_types::MetadataType;
using metadata_types::PathTemplate;
using metadata_types::TypeDescriptor;

constexpr std::string_view kFieldsFolder = "fields/";
constexpr std::string_view kFieldEnding = ".field-meta.xml";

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
    if (rest.contains('/')) return {};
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

// "{path} in {branch} cannot be read: it is not a valid {root} document."
std::string unparsable_container_reason(std::string_view path, std::string_view branch, std::string_view root) {
    return fmt::format("{} in {} cannot be read: it is not a valid {} document.", replace_control_characters(path),
                       replace_control_characters(branch), root);
}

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

// The first symbolic link (its repository path) the side keeps at a folder holding `canonical` (an object's
// folder, for one of the object's children): what git keeps below it is never read.
std::optional<std::string> link_above(const ComponentIndex& index, std::string_view canonical) {
    const auto& links = index.links();
    for (std::size_t slash = canonical.find('/'); slash != std::string_view::npos;
         slash = canonical.find('/', slash + 1)) {
        if (const auto found = links.find(canonical.substr(0, slash)); found != links.end()) {
            return *std::ranges::min_element(found->second);
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_object_folder_type(const TypeDescriptor& descriptor) {
    const PathTemplate* path_template = descriptor.content_format.decomposed_template();
    return path_template != nullptr && (std::holds_alternative<PathTemplate::CustomField>(path_template->value) ||
                                        std::holds_alternative<PathTemplate::ObjectDefinition>(path_template->value));
}

std::optional<std::string> object_folder_owner(const TypeDescriptor& descriptor, std::string_view object,
                                               std::string_view relative) {
    return owner_of(descriptor, object, object_folder_file(object, relative));
}

// "{type} {name} in {path} of {branch} cannot be compared: {first path} declares its namespaces
// differently."
std::string unplaceable_member_reason(MetadataType type, std::string_view name, std::string_view path,
                                      std::string_view branch, std::string_view first_path) {
    return fmt::format("{} {} in {} of {} cannot be compared: {} declares its namespaces differently.", type.wire_id(),
                       replace_control_characters(name), replace_control_characters(path),
                       replace_control_characters(branch), replace_control_characters(first_path));
}

// Where the component's files lie. A component the side keeps in several places is taken whole
// from the first that holds it (never mixed from two), with a warning naming the first two places;
// a source file is held where its body lies. The object folder of the object-folder types holds
// many components: its files are taken from every folder of the object, the first winning per
// file, and each file of the type's own components found twice is named.
//
// A member of a container document is held by a document only when that document holds it,
// which is read and parsed only when the side keeps several documents of that path; with one, the
// member is taken from that one as it stands.
std::expected<ComponentPlan, GitError> CopyPlanner::plan(MetadataType type, std::string_view name) {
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
            plan.not_comparable = linked_reason(*link, reader_.branch_label());
            return plan;
        }
    }
    // A member no document of the side's own holds may be held where no document is read: behind a link on the
    // way to the usual place of the document, or in a submodule the repository cannot read.
    if (container != nullptr && !holders.empty() && documents_.parse) {
        if (auto reason = index_.not_read_reason(paths.front(), true)) {
            const std::size_t dot = name.find('.');
            const std::string_view member =
                container->container.fixed_container || dot == std::string_view::npos ? name : name.substr(dot + 1);
            const std::pair<std::string, std::string> key{std::string(container->child_element), std::string(member)};
            bool held = false;
            for (const ComponentLocation& holder : holders) {
                auto inspected = inspect(holder.path, paths.front(), container->container_type);
                if (!inspected) return std::unexpected(inspected.error());
                // A document that cannot be read may hold it: it is that one's row to say why.
                held = held || !(*inspected)->children || (*inspected)->index.contains(key);
            }
            if (!held) {
                plan.not_comparable = std::move(reason);
                return plan;
            }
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
                plan.not_comparable = reader_.is_link(body) ? linked_reason(body, reader_.branch_label())
                                                            : missing_body_reason(*lone, reader_.branch_label());
            }
        }
        // What a link on the way, or at a folder holding the component, or a submodule the repository cannot
        // read, may hold is never missing.
        if (!plan.not_comparable) {
            if (auto link = link_above(index_, paths.front())) {
                plan.not_comparable = linked_reason(*link, reader_.branch_label());
            } else {
                plan.not_comparable = index_.not_read_reason(paths.front(), container != nullptr);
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
        plan.not_comparable = reader_.is_link(companion) ? linked_reason(companion, reader_.branch_label())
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

// The files of an object's folders for one object-folder type: the first folder that holds a file
// (by its path below the object's folder) gives it; each file of the type's own components found in
// a later folder too is named in a warning.
ComponentPlan CopyPlanner::plan_object_folder(MetadataType type, const TypeDescriptor& descriptor,
                                              std::string_view name, const std::vector<ComponentLocation>& folders) {
    ComponentPlan plan;
    // What the side keeps of the object as links: the folder itself (every component of it), its
    // definition, a field's file.
    const std::string object = fmt::format("objects/{}", name);
    for (const auto& [canonical, link] : index_.links_at_or_below(object)) {
        const std::string reason = linked_reason(link, reader_.branch_label());
        if (canonical == object) {
            plan.linked.insert_or_assign(std::string(name), reason);
        } else if (auto owner = object_folder_owner(descriptor, name, canonical)) {
            plan.linked.try_emplace(std::move(*owner), reason);
        }
    }
    // An object the side keeps nowhere in its own files may lie behind a link on the way, or in a submodule
    // the repository cannot read: every component of it is that one's.
    if (std::ranges::none_of(folders, [](const ComponentLocation& folder) { return folder.folder; })) {
        if (auto reason = index_.not_read_reason(object)) plan.linked.try_emplace(std::string(name), *reason);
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
std::expected<const InspectedContainer*, GitError> CopyPlanner::inspect(const std::string& path,
                                                                        std::string_view relative,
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
std::expected<ComponentPlan, GitError> CopyPlanner::plan_container_member(
    MetadataType type, const ContentFormat::ContainerDocument& container, std::string_view name,
    const std::string& relative, const std::vector<ComponentLocation>& kept) {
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

std::map<MetadataType, std::map<std::string, std::string>> held_behind_linked_directories(
    const ComponentIndex& side, const ComponentIndex& other,
    const std::map<MetadataType, std::set<std::string>>& selection) {
    std::map<MetadataType, std::map<std::string, std::string>> held;
    for (const auto& [type, names] : selection) {
        const TypeDescriptor& descriptor = type.descriptor();
        for (const std::string& name : names) {
            const std::vector<std::string> paths = component_paths(descriptor, name);
            if (paths.empty() || !side.locations_of(paths.front()).empty()) continue;
            for (const ComponentLocation& location : other.locations_of(paths.front())) {
                if (auto link = side.link_holding(location)) {
                    const std::string reason = linked_reason(*link, side.reader().branch_label());
                    held[type].emplace(name, reason);
                    if (type == MetadataType::CustomField) {
                        // An object's fields, named by the object: each field `other` keeps there by its own name.
                        for (const ComponentLocation& folder : other.locations_of(paths.front())) {
                            if (!folder.folder || !side.link_holding(folder)) continue;
                            for (const std::string& file : folder.files) {
                                const std::string relative = folder.canonical + file.substr(folder.path.size());
                                if (auto field = object_folder_owner(descriptor, name, relative)) {
                                    held[type].emplace(std::move(*field), reason);
                                }
                            }
                        }
                    }
                    break;
                }
            }
        }
    }
    return held;
}

std::vector<std::string> unlisted_behind_links(const ComponentIndex& side, const std::set<MetadataType>& types) {
    std::set<std::string> links;
    for (const MetadataType type : types) {
        // Any name gives the type's folder: the first part of its path.
        const std::vector<std::string> paths = component_paths(type.descriptor(), "A");
        if (paths.empty()) continue;
        const std::string& path = paths.front();
        for (std::string& link : side.links_on_the_way(path.substr(0, path.find('/')))) links.insert(std::move(link));
    }
    std::vector<std::string> sentences;
    sentences.reserve(links.size());
    for (const std::string& link : links) sentences.push_back(linked_reason(link, side.reader().branch_label()));
    return sentences;
}

std::expected<std::vector<std::string>, GitError> held_where_unread(
    const ComponentIndex& side, const ComponentIndex& other, MetadataType type, const std::set<std::string>& listed,
    const std::set<std::string>& others, const ContainerDocuments& documents, const domain::CancellationToken& token) {
    std::set<std::string> unlisted;
    std::ranges::set_difference(others, listed, std::inserter(unlisted, unlisted.end()));
    if (is_object_folder_type(type.descriptor())) {
        // An object `side` lists under another letter case is its own: the org folds the two into one, whose
        // fields the compare reads from `side`.
        std::set<std::string> folded;
        for (const std::string& name : listed) folded.insert(text::to_ascii_lower(name));
        std::erase_if(unlisted,
                      [&folded](const std::string& name) { return folded.contains(text::to_ascii_lower(name)); });
    }
    std::vector<std::string> held;
    if (unlisted.empty()) return held;
    CopyPlanner planner(side, documents, token);
    for (const std::string& name : unlisted) {
        auto plan = planner.plan(type, name);
        if (!plan) return std::unexpected(plan.error());
        if (plan->not_comparable || !plan->linked.empty()) held.push_back(name);
    }
    std::set<std::string> rest;
    std::ranges::set_difference(unlisted, held, std::inserter(rest, rest.end()));
    for (const auto& [linked_type, names] : held_behind_linked_directories(side, other, {{type, rest}})) {
        // An object's fields are listed by the object alone.
        for (const auto& [name, reason] : names) {
            if (rest.contains(name)) held.push_back(name);
        }
    }
    std::ranges::sort(held);
    return held;
}

}  // namespace ambrel::git
