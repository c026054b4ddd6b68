#include "app/compare/retrieve_problems.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "deployment/deploy_gateway/component_key.hpp"
#include "deployment/deploy_gateway/gateway.hpp"
#include "metadata/retrieve/manifest/package_manifest_writer.hpp"
#include "metadata/retrieve/retrieve_command.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"

namespace ambrel::app::compare {

namespace {

using domain::ComponentKey;
using metadata_types::MetadataType;
namespace deploy_gateway = deployment::deploy_gateway;

// Where `file` (a retrieve's name, perhaps below a package folder) stands to `place` (a path below
// "main/default"): the file is the place; it lies below the place (a file of a bundle's folder); it is a
// folder holding the place (the file from the start of one of its segments begins the place).
bool is_place(std::string_view file, std::string_view place) {
    return file == place || file.ends_with(fmt::format("/{}", place));
}

bool lies_below(std::string_view file, std::string_view place) {
    const std::string below = fmt::format("{}/", place);
    return file.starts_with(below) || file.find(fmt::format("/{}", below)) != std::string_view::npos;
}

bool holds(std::string_view file, std::string_view place) {
    for (std::size_t from = 0;;) {
        const std::string_view tail = file.substr(from);
        if (place.size() > tail.size() && place.starts_with(tail) && place[tail.size()] == '/') return true;
        const std::size_t slash = file.find('/', from);
        if (slash == std::string_view::npos) return false;
        from = slash + 1;
    }
}

// The file and the place lie on one line: one is the other, or lies below it.
bool on_one_line(std::string_view file, std::string_view place) {
    return is_place(file, place) || lies_below(file, place) || holds(file, place);
}

// A file's place, also met by its name without "-meta.xml".
bool on_one_line_with_file(std::string_view file, std::string_view place) {
    if (on_one_line(file, place)) return true;
    return place.ends_with(deploy_gateway::kMetaXmlSuffix) &&
           on_one_line(file, place.substr(0, place.size() - deploy_gateway::kMetaXmlSuffix.size()));
}

// The object's file in both formats the CLI names: the Metadata API's and the source format's.
std::vector<std::string> object_files(std::string_view object) {
    return {fmt::format("objects/{}.object", object), fmt::format("objects/{0}/{0}.object-meta.xml", object)};
}

// The places of one selected member but a CustomField one: its files and its bundle's folder, and the
// object's file for an object definition or a child kept in the object.
std::vector<std::string> places_of(MetadataType type, const std::string& name) {
    const auto paths =
        deploy_gateway::DeployComponentKey::from_metadata_key({std::string(type.descriptor().api_name), name});
    std::vector<std::string> places;
    for (const auto& path : {paths.document_path, paths.body_path, paths.bundle_dir}) {
        if (path) places.push_back(*path);
    }
    std::string_view object;
    if (type.is_object_definition()) {
        object = name;
    } else if (type.is_object_child_or_field()) {
        object = deploy_gateway::object_before_dot(name);
    }
    if (!object.empty()) {
        for (std::string& file : object_files(object)) places.push_back(std::move(file));
    }
    return places;
}

// The field a CustomField member (an object's name) stands for at `file` (`folded` is the file in ASCII
// lower case): the field whose own file it is, named with the member's spelling of its object, else the
// object's fields as a whole where the file is the object's file or holds its fields.
std::optional<ComponentKey> fields_at(const std::string& object, std::string_view file, std::string_view folded) {
    if (const auto field = deploy_gateway::full_name_from_file_name("CustomField", file);
        field && text::equals_ascii_case_insensitive(deploy_gateway::object_before_dot(*field), object)) {
        return ComponentKey{MetadataType::CustomField,
                            fmt::format("{}{}", object, std::string_view(*field).substr(object.size()))};
    }
    // The object's file, the folder of its fields, or a folder holding either; a file inside the folder of
    // its fields names one field, or none.
    const std::string fields = text::to_ascii_lower(fmt::format("objects/{}/fields", object));
    bool whole = is_place(folded, fields) || holds(folded, fields);
    for (const std::string& place : object_files(object)) {
        whole = whole || on_one_line_with_file(folded, text::to_ascii_lower(place));
    }
    if (whole) return ComponentKey{MetadataType::CustomField, object};
    return std::nullopt;
}

}  // namespace

std::set<ComponentKey> members_of_file(const CompareSelection& working, std::string_view file) {
    std::set<ComponentKey> found;
    if (file.empty()) return found;
    // The org folds letter case in these names: a path that spells them otherwise names them as well.
    const std::string folded = text::to_ascii_lower(file);
    for (const auto& [type, names] : working) {
        if (type.is_data_record()) continue;
        for (const std::string& name : names) {
            if (type == MetadataType::CustomField) {
                if (auto key = fields_at(name, file, folded)) found.insert(std::move(*key));
                continue;
            }
            for (const std::string& place : places_of(type, name)) {
                if (!on_one_line_with_file(folded, text::to_ascii_lower(place))) continue;
                found.insert(ComponentKey{type, name});
                break;
            }
        }
    }
    return found;
}

std::map<ComponentKey, std::string> apply_retrieve_reports(const RetrievedWorkspace& retrieved,
                                                           const CompareSelection& working,
                                                           std::string_view source_alias, std::string_view target_alias,
                                                           dependency::WarningList& warnings) {
    const auto sentence = [](std::string_view format, std::string_view alias, std::string_view words) {
        std::string text = fmt::format(fmt::runtime(format), alias, words);
        if (!text.ends_with('.')) text.push_back('.');
        return text;
    };
    std::map<ComponentKey, std::string> not_comparable;
    // A type of the selection whose rows a retrieve's words name by type and name (a CustomField entry
    // names an object, not a row).
    const auto names_rows = [](MetadataType type) {
        return !type.is_data_record() && type != MetadataType::CustomField;
    };
    const auto is_named = [](MetadataType type, std::string_view type_name) {
        return type.descriptor().api_name == type_name ||
               metadata::retrieve::manifest::package_type_name(type) == type_name;
    };
    const auto apply = [&](const metadata::retrieve::RetrieveReport& report, std::string_view alias, bool target) {
        if (alias.empty()) return;
        for (const std::string& problem : report.problems) {
            // The target has no such member: the row shows it new to the target.
            if (target && metadata::retrieve::says_not_found(problem)) continue;
            dependency::push_warning(warnings, sentence(kRetrieveReportedFormat, alias, problem));
        }
        const auto not_given = [&](const ComponentKey& key, std::string_view words) {
            // Only words that say the target has none make a member new to the target.
            if (target && metadata::retrieve::says_not_found(words)) return;
            not_comparable.emplace(key, sentence(kNotRetrievedFormat, alias, words));
        };
        for (const auto& [member, words] : report.unretrieved) {
            const auto& [type_name, name] = member;
            for (const auto& [type, names] : working) {
                if (names_rows(type) && names.contains(name) && is_named(type, type_name)) {
                    not_given(ComponentKey{type, name}, words);
                }
            }
        }
        for (const auto& [file, words] : report.unretrieved_files) {
            for (const ComponentKey& key : members_of_file(working, file)) not_given(key, words);
        }
        for (const auto& [type_name, words] : report.unknown_types) {
            for (const auto& [type, names] : working) {
                if (!names_rows(type) || !is_named(type, type_name)) continue;
                for (const std::string& name : names) not_given(ComponentKey{type, name}, words);
            }
        }
    };
    apply(retrieved.source_report, source_alias, false);
    apply(retrieved.target_report, target_alias, true);
    return not_comparable;
}

}  // namespace ambrel::app::compare
