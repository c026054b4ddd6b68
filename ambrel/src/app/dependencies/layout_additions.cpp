/*
 * Turns parsed page layouts and permission set groups into further selection keys. Both functions
 * follow the same path: parse one document, filter the names it mentions, and hand the survivors
 * to a KeyCollector built over the working selection, whose take() yields the result. For layouts
 * the two predicates decide whether an object is worth adding, so one matching field is enough and
 * the field's own name never reaches the collector. For groups each surviving name becomes a key
 * itself. A document that cannot be parsed is passed over and the loop goes on with the next one.
 */
#include "app/dependencies/layout_additions.hpp"

#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "app/wire_ids.hpp"
#include "metadata/layout/layout_model.hpp"
#include "metadata/references/permission_set_group_reader.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"

namespace ambrel::app::dependencies {

namespace {

using domain::ComponentKey;
using domain::MetadataComponent;

// An unpackaged custom field name: at least 3 characters, ending in "__c", not namespaced.
bool is_own_custom_field(std::string_view name) {
    // The suffix test alone would also accept a namespaced name such as "abc__Region__c", so the
    // packaged pattern is checked as well; "Region__c" passes both.
    return name.size() >= metadata_types::kCustomFieldSuffix.size() &&
           name.ends_with(metadata_types::kCustomFieldSuffix) && !metadata_types::PACKAGED_FIELD_PATTERN.matches(name);
}

bool places_own_custom_field(const metadata::layout::LayoutModel& model) {
    for (const metadata::layout::LayoutSection& section : model.sections) {
        for (const auto& column : section.columns) {
            for (const metadata::layout::LayoutItem& item : column) {
                // get_if gives null for an item that holds something other than a field, so such
                // items are skipped.
                const auto* field = std::get_if<metadata::layout::LayoutItem::Field>(&item.value);
                if (field != nullptr && is_own_custom_field(field->field)) return true;
            }
        }
    }
    return false;
}

// The related list shows an unpackaged custom field: among the part of its name after the first
// ".", its columns and its sort field, counting only dot-free "__c" names of 3 characters or more.
bool shows_own_custom_field(std::string_view field_of_name, const metadata::layout::RelatedListItem& list) {
    // The dot test keeps out paths through another object: "Account.Region__c" ends in the suffix,
    // but the field belongs to a different object than the list's child.
    const auto counts = [](std::string_view candidate) {
        return candidate.size() >= metadata_types::kCustomFieldSuffix.size() &&
               candidate.find('.') == std::string_view::npos && candidate.ends_with(metadata_types::kCustomFieldSuffix);
    };
    const auto own = [&counts](std::string_view candidate) {
        return counts(candidate) && !metadata_types::PACKAGED_FIELD_PATTERN.matches(candidate);
    };
    if (own(field_of_name)) return true;
    for (const std::string& column : list.fields) {
        if (own(column)) return true;
    }
    // The optional is tested before it is dereferenced; a list without a sort field ends here as
    // false.
    return list.sort_field && own(*list.sort_field);
}

}  // namespace

std::vector<ComponentKey> layout_field_additions(std::span<const MetadataComponent> layouts,
                                                 const compare::CompareSelection& selection) {
    KeyCollector keys(selection);
    for (const MetadataComponent& layout : layouts) {
        const std::string_view full_name = layout.key.name;
        // Cut at the first hyphen, so "Invoice__c-Sales-EU" gives the object "Invoice__c". A name
        // without a hyphen skips the whole layout, related lists included.
        const auto hyphen = full_name.find('-');
        if (hyphen == std::string_view::npos) continue;
        const std::string_view object = full_name.substr(0, hyphen);
        const auto model =
            metadata::layout::layout_reader::parse_layout_model(full_name, layout.document, layout.source_path);
        if (!model) continue;

        // A layout name that starts with "-" names no object; an empty member would select nothing.
        if (!object.empty() && places_own_custom_field(*model)) keys.add_object_with_definition(object);

        for (const metadata::layout::RelatedListItem& list : model->related_lists) {
            const std::string_view name = list.related_list;
            const auto dot = name.find('.');
            // A related list name without a dot gives no child object to select, so its columns
            // are not examined.
            if (dot == std::string_view::npos) continue;
            const std::string_view child = name.substr(0, dot);
            if (child.empty()) continue;
            // For "Invoice__c.Account__c" the child is "Invoice__c" and the field "Account__c". A
            // name ending in its dot is fine: substr at the very end gives an empty view, which
            // the suffix test rejects, leaving the columns to decide.
            if (shows_own_custom_field(name.substr(dot + 1), list)) keys.add_object_with_definition(child);
        }
    }
    return std::move(keys).take();
}

std::vector<ComponentKey> permission_set_group_additions(std::span<const MetadataComponent> groups,
                                                         const compare::CompareSelection& selection,
                                                         dependency::WarningList& warnings, TypeLookup lookup) {
    const auto permission_set_type = lookup(kPermissionSetWireId);
    // Leaves before any group is parsed, so an unknown type also means no warnings.
    if (!permission_set_type) return {};
    KeyCollector keys(selection);
    for (const MetadataComponent& group : groups) {
        namespace group_reader = metadata::references::permission_set_group_reader;
        const auto names = group_reader::parse_permission_set_group_references(group.key.name, group.document);
        if (!names) {
            dependency::push_warning(
                warnings, fmt::format("Could not parse Permission Set Group '{}'; its dependencies were not followed.",
                                      group.key.name));
            continue;
        }
        for (const std::string& name : *names) {
            // Packaged permission sets are dropped without a warning.
            if (metadata_types::NamespacePolicy::is_packaged_generic_component(name)) continue;
            keys.add(*permission_set_type, name);
        }
    }
    return std::move(keys).take();
}

}  // namespace ambrel::app::dependencies
