/*
 * Derives selection keys from names alone: from requested members, from dependency graph edges,
 * and from the objects an org is known to have. The two addition functions split dotted names at a
 * dot, keep the object part and collect keys against the working selection. The last function runs
 * the other way and reports selected object names that a given set does not contain. Fields are
 * selected per object here, so a CustomField member is an object name, not a field name.
 */
#include "app/dependencies/object_additions.hpp"

#include <string_view>
#include <variant>

#include "app/dependencies/addition_rules.hpp"
#include "dependency/warnings.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"

namespace ambrel::app::dependencies {

namespace {

using domain::ComponentKey;
using metadata_types::MetadataType;

// Members are "{object}.{child}": the type's document lies below its object's folder.
bool is_object_child_type(MetadataType type) { return !type.is_data_record() && type.is_object_child(); }

// Members are object API names: the org lists the type by object.
bool is_object_scoped_type(MetadataType type) {
    // The record-data test must come first: those types have no descriptor to ask for a listing
    // strategy.
    return !type.is_data_record() &&
           std::holds_alternative<metadata_types::ListingStrategy::Objects>(type.descriptor().listing_strategy.value);
}

}  // namespace

std::vector<ComponentKey> object_child_additions(const compare::CompareSelection& requested,
                                                 const compare::CompareSelection& selection,
                                                 const std::optional<std::set<std::string>>& target_objects) {
    KeyCollector keys(selection);
    // Only the requested selection is walked; the working selection serves just to leave out keys
    // it already holds.
    for (const auto& [type, members] : requested) {
        if (!is_object_child_type(type)) continue;
        for (const std::string& member : members) {
            const auto parts = metadata_types::split_once_dot(member);
            if (!parts) continue;
            const std::string_view parent = parts->first;
            const auto definition = metadata_types::object_definition_type(parent);
            if (!definition) continue;
            keys.add(*definition, parent);
            // An absent set and an empty set both let the CustomField key through; only a set that
            // lists the object holds it back. The definition key was added before this test, so it
            // is kept either way.
            if (target_objects && target_objects->contains(std::string(parent))) continue;
            keys.add(MetadataType::CustomField, parent);
        }
    }
    return std::move(keys).take();
}

std::vector<ComponentKey> dependency_additions(const dependency::DependencyGraph& graph,
                                               const compare::CompareSelection& selection) {
    KeyCollector keys(selection);
    for (const auto& [component, required] : graph.edges) {
        for (const ComponentKey& key : required) {
            // Other types keep their key as it is, while a field "Invoice__c.Amount__c" is reduced
            // to "Invoice__c" below.
            if (key.metadata_type != MetadataType::CustomField) {
                keys.add(key.metadata_type, key.name);
                continue;
            }
            const auto parts = metadata_types::split_once_dot(key.name);
            // A field without its object names nothing that could be selected.
            if (!parts || parts->first.empty()) continue;
            keys.add_object_with_definition(parts->first);
        }
    }
    return std::move(keys).take();
}

std::set<std::string> missing_object_members(const compare::CompareSelection& selection,
                                             const std::set<std::string>& existing_objects) {
    std::set<std::string> missing;
    for (const auto& [type, members] : selection) {
        if (!is_object_scoped_type(type)) continue;
        for (const std::string& member : members) {
            // The set merges repeats, so an object selected under both CustomField and
            // CustomObject is reported once.
            if (!existing_objects.contains(member)) missing.insert(member);
        }
    }
    return missing;
}

}  // namespace ambrel::app::dependencies
