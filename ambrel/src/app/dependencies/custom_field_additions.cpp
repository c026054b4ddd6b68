/*
 * Finds what custom fields and custom metadata records depend on and returns it as new selection
 * keys. Four additions cover global value sets, lookups, rollups and metadata records; each has
 * its own reader but the same flow of parsing, testing names and collecting keys over the caller's
 * selection. A failed parse or a refused name adds a warning and skips only that item. The
 * additions differ mainly in when an object also brings its definition type and in which names are
 * left out silently.
 */
#include "app/dependencies/custom_field_additions.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/wire_ids.hpp"
#include "metadata/references/custom_metadata_reader.hpp"
#include "metadata/references/lookup_reader.hpp"
#include "metadata/references/rollup_reader.hpp"
#include "metadata/references/value_set_reader.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"

namespace ambrel::app::dependencies {

namespace {

using domain::ComponentKey;
using domain::MetadataComponent;
using metadata_types::MetadataType;

// What the record reader's refusal of a name without "Type.Record" form contains.
constexpr std::string_view kCustomMetadataSuffix = "__mdt";

void warn_unparsed_field(dependency::WarningList& warnings, const MetadataComponent& field) {
    dependency::push_warning(warnings, fmt::format("Could not parse custom field '{}'; its dependencies were not "
                                                   "followed.",
                                                   field.key.name));
}

void warn_field_object(dependency::WarningList& warnings, std::string_view object, const MetadataComponent& field) {
    dependency::push_warning(warnings, fmt::format("Object name '{}' referenced by custom field '{}' {}", object,
                                                   field.key.name, kNotFollowedEnding));
}

// The part of a field path before its first "."; none without a ".".
std::optional<std::string_view> object_of_path(std::string_view path) {
    const auto parts = metadata_types::split_once_dot(path);
    if (!parts) return std::nullopt;
    return parts->first;
}

}  // namespace

std::vector<ComponentKey> global_value_set_additions(std::span<const MetadataComponent> fields,
                                                     const compare::CompareSelection& selection,
                                                     dependency::WarningList& warnings, TypeLookup lookup) {
    // Without this type no key could be formed, so the fields are not parsed at all and no parse
    // warnings appear.
    const auto value_set_type = lookup(kGlobalValueSetWireId);
    if (!value_set_type) return {};
    KeyCollector keys(selection);
    for (const MetadataComponent& field : fields) {
        const auto reference =
            metadata::references::value_set_reader::parse_global_value_set_reference(field.key.name, field.document);
        // The result has two levels: an outer failure means the field could not be parsed, while
        // an empty inner value means it was parsed but names no global value set. Only the first
        // deserves a warning.
        if (!reference) {
            warn_unparsed_field(warnings, field);
            continue;
        }
        if (!*reference) continue;
        const std::string& name = **reference;
        // This test precedes the name test, so a packaged value set is left out without a warning.
        if (metadata_types::NamespacePolicy::is_packaged_generic_component(name)) continue;
        if (!is_member_name(name)) {
            dependency::push_warning(warnings, fmt::format("Global value set name '{}' referenced by '{}' {}", name,
                                                           field.key.name, kNotFollowedEnding));
            continue;
        }
        keys.add(*value_set_type, name);
    }
    return std::move(keys).take();
}

std::vector<ComponentKey> lookup_field_additions(std::span<const MetadataComponent> fields,
                                                 const compare::CompareSelection& selection,
                                                 dependency::WarningList& warnings) {
    KeyCollector keys(selection);
    for (const MetadataComponent& field : fields) {
        const auto references =
            metadata::references::lookup_reader::parse_lookup_references(field.key.name, field.document);
        if (!references) {
            warn_unparsed_field(warnings, field);
            continue;
        }
        // Object name -> its definition type when it came through referenceTo. Objects named only
        // by a lookup filter path get no definition and no suffix test.
        std::map<std::string_view, std::optional<MetadataType>> objects;
        // A referenced object without a definition type is dropped here, before the name test, so
        // it gets neither a key nor a warning. It can still enter through a filter path below, and
        // then gives only a CustomField key.
        for (const std::string& object : references->referenced_objects) {
            if (const auto definition = metadata_types::object_definition_type(object)) objects[object] = definition;
        }
        for (const std::string& path : references->filter_fields) {
            // try_emplace leaves an existing entry alone, so a filter path cannot wipe out a
            // definition found above. If Invoice__c is a referenced object with a definition type
            // and Invoice__c.Status__c is a filter path, there is one entry and it keeps its
            // definition; a plain assignment would reset it and lose the definition key.
            if (const auto object = object_of_path(path)) objects.try_emplace(*object, std::nullopt);
        }
        // The map gives one visit per object in ascending name order, which also fixes the order
        // of the warnings. Its keys are views into references, so they are valid only within this
        // round of the outer loop.
        for (const auto& [object, definition] : objects) {
            if (!is_member_name(object)) {
                warn_field_object(warnings, object, field);
                continue;
            }
            if (definition) keys.add(*definition, object);
            keys.add(MetadataType::CustomField, object);
        }
    }
    return std::move(keys).take();
}

std::vector<ComponentKey> rollup_field_additions(std::span<const MetadataComponent> fields,
                                                 const compare::CompareSelection& selection,
                                                 dependency::WarningList& warnings) {
    KeyCollector keys(selection);
    for (const MetadataComponent& field : fields) {
        const auto references =
            metadata::references::rollup_reader::parse_rollup_references(field.key.name, field.document);
        if (!references) {
            warn_unparsed_field(warnings, field);
            continue;
        }
        // The set removes repeats within a field. A foreign key Line__c.Order__c and a summarized
        // field Line__c.Amount__c both reduce to Line__c, which is then tested once and gives at
        // most two keys.
        std::set<std::string_view> objects;
        const auto collect = [&objects](std::string_view path) {
            if (const auto object = object_of_path(path)) objects.insert(*object);
        };
        // Both paths are optional and are tested before being read. The order of these calls has
        // no effect, because the set sorts what it receives.
        if (references->summary_foreign_key) collect(*references->summary_foreign_key);
        if (references->summarized_field) collect(*references->summarized_field);
        for (const std::string& path : references->filter_fields) collect(path);
        for (const std::string_view object : objects) {
            if (!is_member_name(object)) {
                warn_field_object(warnings, object, field);
                continue;
            }
            // Unlike in the lookup addition, the source of the name does not matter: an object
            // known only from a filter path also brings its definition, and one without a
            // definition type still gets its CustomField key.
            if (const auto definition = metadata_types::object_definition_type(object)) keys.add(*definition, object);
            keys.add(MetadataType::CustomField, object);
        }
    }
    return std::move(keys).take();
}

std::vector<ComponentKey> custom_metadata_record_additions(std::span<const MetadataComponent> records,
                                                           const compare::CompareSelection& selection,
                                                           dependency::WarningList& warnings) {
    KeyCollector keys(selection);
    for (const MetadataComponent& record : records) {
        const auto references = metadata::references::custom_metadata_reader::parse_custom_metadata_references(
            record.key.name, record.document);
        if (!references) {
            // The reader reports a malformed record name and an unreadable document through the
            // same error, so the two are told apart by the message text. The words must remain
            // part of the reader's message, or a bad name would get the general parse warning
            // instead.
            if (references.error().message().find(
                    metadata::references::custom_metadata_reader::kMalformedRecordNameWords) != std::string::npos) {
                dependency::push_warning(warnings, fmt::format("Custom Metadata record name '{}' is not of the form "
                                                               "Type.Record; its dependencies were not followed.",
                                                               record.key.name));
            } else {
                dependency::push_warning(warnings, fmt::format("Could not parse Custom Metadata record '{}'; its "
                                                               "dependencies were not followed.",
                                                               record.key.name));
            }
            continue;
        }
        // The type's object name comes from the reader, so it is tested like any other reference
        // before it may become a member.
        const std::string& type_object = references->type_object_name;
        if (!is_member_name(type_object)) {
            dependency::push_warning(
                warnings, fmt::format("Object name '{}' referenced by Custom Metadata record '{}' {}", type_object,
                                      record.key.name, kNotFollowedEnding));
            continue;
        }
        // This key is added for each valid type name; the condition below governs only the
        // definition.
        keys.add(MetadataType::CustomField, type_object);
        // The definition needs both the __mdt ending and a name that the packaged pattern does not
        // match. Rate__mdt, if the pattern does not match it, gives a CustomField and a
        // CustomMetadataType key; a name that the pattern matches gives the CustomField key alone.
        if (type_object.ends_with(kCustomMetadataSuffix) &&
            !metadata_types::PACKAGED_FIELD_PATTERN.matches(type_object)) {
            keys.add(MetadataType::CustomMetadataType, type_object);
        }
    }
    return std::move(keys).take();
}

}  // namespace ambrel::app::dependencies
