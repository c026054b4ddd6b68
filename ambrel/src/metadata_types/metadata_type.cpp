/*
 * Resolves the small kind-and-index value into names, descriptors and selection properties, and
 * turns names back into such values. Fixed kinds use their enum position as the row number, while
 * generic and record-data types use their stored index. Most properties are read through
 * descriptor(), which record-data types lack, so methods that accept those types branch before
 * calling it. Name lookups go through maps built on first use from the same tables, except for one
 * binary search over the sorted generic table.
 */
#include "metadata_types/metadata_type.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "metadata_types/catalogue_tables.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "record_data/registry.hpp"
#include "support/programming_error.hpp"

namespace ambrel::metadata_types {

namespace {

struct CategoryRow {
    std::string_view id;
    std::string_view label;
};

// Rows must follow the enumerator order of MetadataCategory: both accessors use the enum value as
// subscript, and the reverse lookup casts the row number back. A swapped pair would compile and
// mislabel both groups.
constexpr std::array<CategoryRow, kMetadataCategoryCount> kCategories{{
    {"Core", "Core"},
    {"ObjectsAndFields", "Objects & Fields"},
    {"Code", "Code"},
    {"UiAndNavigation", "UI & Navigation"},
    {"Automation", "Automation"},
    {"SecurityAndSharing", "Security & Sharing"},
    {"IntegrationAndAuth", "Integration & Auth"},
    {"ServiceCloud", "Service Cloud"},
    {"ExperienceCloud", "Experience Cloud"},
    {"Analytics", "Analytics"},
    {"SalesCloud", "Sales Cloud"},
    {"EmailAndTemplates", "Email & Templates"},
    {"Localization", "Localization"},
    {"Mobile", "Mobile"},
    {"MarketingAndDataCloud", "Marketing & Data Cloud"},
    {"RevenueCloud", "Revenue Cloud"},
    {"Legacy", "Legacy"},
}};

}  // namespace

std::string_view wire_id(MetadataCategory category) noexcept {
    return kCategories[static_cast<std::size_t>(category)].id;
}

std::string_view label(MetadataCategory category) noexcept {
    return kCategories[static_cast<std::size_t>(category)].label;
}

std::optional<MetadataCategory> metadata_category_from_wire_id(std::string_view id) noexcept {
    for (std::size_t i = 0; i < kCategories.size(); ++i) {
        if (kCategories[i].id == id) return static_cast<MetadataCategory>(i);
    }
    return std::nullopt;
}

namespace {

// DataRecord() checks its index against the header's constant, so a registry that grows or shrinks
// without it stops the build here.
static_assert(record_data::registry::kDataObjectCount == kDataRecordTypeCount);

// Equals the position of Kind::Generic, so every kind before it has a valid row number from 0 to
// 12.
constexpr std::size_t kFixedKindCount = 13;

// The wire ids of the fixed kinds, in kind order.
// clang-format off
constexpr std::array<std::string_view, kFixedKindCount> kFixedWireIds{
    "CustomField", "CustomObject", "CustomMetadataType", "PlatformEvent", "ApexClass",
    "ApexTrigger", "LightningComponentBundle", "AuraDefinitionBundle", "ApexPage", "Layout",
    "Flow", "ProductBundle", "ConstraintModel",
};
// clang-format on

// Built once: every wire id to its type. Fixed ids win over generic API names, which win over
// record-data object names, as the lookup order requires.
const std::unordered_map<std::string_view, MetadataType>& wire_id_index() {
    static const auto index = [] {
        std::unordered_map<std::string_view, MetadataType> map;
        // emplace keeps the entry already present, so insertion order alone sets the precedence;
        // assigning through operator[] would reverse it.
        for (const auto& type : all_metadata_types()) map.emplace(type.wire_id(), type);
        // Added separately because all_metadata_types() leaves record-data types out.
        for (std::size_t i = 0; i < record_data::registry::DATA_OBJECTS.size(); ++i) {
            map.emplace(record_data::registry::DATA_OBJECTS[i].api_name, MetadataType::DataRecord(i));
        }
        return map;
    }();
    return index;
}

}  // namespace

void MetadataType::fail_generic_index() {
    support::fail_precondition("Generic index is produced only by registry lookups");
}

void MetadataType::fail_data_record_index() {
    support::fail_precondition("DataRecord index is produced only by registry lookups");
}

std::string_view MetadataType::wire_id() const {
    switch (kind_) {
        case Kind::Generic: return descriptor().api_name;
        case Kind::DataRecord:
            if (index_ >= record_data::registry::DATA_OBJECTS.size()) fail_data_record_index();
            return record_data::registry::DATA_OBJECTS[index_].api_name;
        // The fixed kinds come first in the enum, so ConstraintModel, at position 12, reads the
        // last row. These ids have their own table because several kinds share one API name and
        // would otherwise be indistinguishable.
        default: return kFixedWireIds[static_cast<std::size_t>(kind_)];
    }
}

// Generic rows are picked by index and fixed rows by kind. Callers that may hold a record-data
// type must test is_data_record() first, since that kind ends in a precondition failure.
const TypeDescriptor& MetadataType::descriptor() const {
    switch (kind_) {
        case Kind::Generic: {
            const auto table = detail::generic_descriptors();
            if (index_ >= table.size()) fail_generic_index();
            return table[index_];
        }
        case Kind::DataRecord:
            support::fail_precondition("MetadataType::DataRecord has no TypeDescriptor; see data::registry");
        default: return detail::fixed_descriptors()[static_cast<std::size_t>(kind_)];
    }
}

std::optional<MetadataType> MetadataType::from_wire_id(std::string_view id) {
    const auto& index = wire_id_index();
    const auto found = index.find(id);
    if (found == index.end()) return std::nullopt;
    return found->second;
}

std::optional<MetadataType> MetadataType::from_api_name(std::string_view api_name) {
    static const auto index = [] {
        // Only these fixed kinds own their Metadata API name: the object-definition kinds that share
        // "CustomObject" with CustomObject and the Revenue Cloud kinds are never found by name.
        std::unordered_map<std::string_view, MetadataType> map;
        for (const auto type :
             {MetadataType::CustomField, MetadataType::CustomObject, MetadataType::ApexClass, MetadataType::ApexTrigger,
              MetadataType::LightningComponentBundle, MetadataType::AuraDefinitionBundle, MetadataType::ApexPage,
              MetadataType::Layout, MetadataType::Flow}) {
            // Fixed kinds go in before the generic rows, so a generic row with the same API name
            // can't replace them.
            map.emplace(type.descriptor().api_name, type);
        }
        for (std::size_t i = 0; i < kGenericTypeCount; ++i) {
            const auto type = MetadataType::Generic(i);
            map.emplace(type.descriptor().api_name, type);
        }
        return map;
    }();
    const auto found = index.find(api_name);
    if (found == index.end()) return std::nullopt;
    return found->second;
}

bool MetadataType::is_selectable() const {
    // Has to come before descriptor(), which fails for this kind.
    if (is_data_record()) return true;
    return descriptor().selectable;
}

std::string_view MetadataType::selection_label() const {
    if (is_data_record()) {
        if (index_ >= record_data::registry::DATA_OBJECTS.size()) fail_data_record_index();
        return record_data::registry::DATA_OBJECTS[index_].plural_label;
    }
    const auto& row = descriptor();
    return row.group_label.value_or(row.plural_label);
}

bool MetadataType::opens_test_screen() const { return descriptor().opens_test_screen; }

MetadataCategory MetadataType::category() const {
    if (is_data_record()) return MetadataCategory::RevenueCloud;
    return descriptor().category;
}

// Decided by the path template, not by the kind, so a descriptor's content format is what makes a
// type an object definition. Formats other than decomposed XML yield a null template and answer
// false.
bool MetadataType::is_object_definition() const {
    const auto* path_template = descriptor().content_format.decomposed_template();
    return path_template != nullptr && std::holds_alternative<PathTemplate::ObjectDefinition>(path_template->value);
}

bool MetadataType::is_object_child_or_field() const {
    const auto* path_template = descriptor().content_format.decomposed_template();
    return path_template != nullptr && (std::holds_alternative<PathTemplate::CustomField>(path_template->value) ||
                                        std::holds_alternative<PathTemplate::ObjectChild>(path_template->value));
}

bool MetadataType::is_object_child() const {
    const auto* path_template = descriptor().content_format.decomposed_template();
    return path_template != nullptr && std::holds_alternative<PathTemplate::ObjectChild>(path_template->value);
}

bool MetadataType::object_listing_admits(std::string_view member_name) const {
    // The descriptor's suffix filter applies to every type; the packaged-name test below is
    // reached only by custom metadata types.
    if (!descriptor().name_filter.admits(member_name)) return false;
    if (!is_object_definition()) return true;
    if (kind_ != Kind::CustomMetadataType) return true;
    // Packaged custom metadata types cannot be deployed from one org to another.
    return !metadata_types::PACKAGED_FIELD_PATTERN.matches(member_name);
}

std::optional<MetadataType> generic_type_by_api_name(std::string_view api_name) {
    const auto table = detail::generic_descriptors();
    // Binary search, correct only while the table stays sorted by API name in byte order.
    const auto found = std::ranges::lower_bound(table, api_name, {}, &TypeDescriptor::api_name);
    // lower_bound stops at the first name not less than the one sought, which may be a different
    // name, so equality has to be checked.
    if (found == table.end() || found->api_name != api_name) return std::nullopt;
    // The row's position is the type's index: a match in the eighth row gives Generic(7).
    return MetadataType::Generic(static_cast<std::size_t>(found - table.begin()));
}

std::optional<MetadataType> metadata_type_by_wire_id(std::string_view id) { return MetadataType::from_wire_id(id); }

const std::vector<MetadataType>& all_metadata_types() {
    static const auto types = [] {
        // clang-format off
        std::vector<MetadataType> list{
            MetadataType::CustomField, MetadataType::CustomObject, MetadataType::CustomMetadataType,
            MetadataType::PlatformEvent, MetadataType::ApexClass, MetadataType::ApexTrigger,
            MetadataType::LightningComponentBundle, MetadataType::AuraDefinitionBundle, MetadataType::ApexPage,
            MetadataType::Layout, MetadataType::Flow, MetadataType::ProductBundle, MetadataType::ConstraintModel,
        };
        // clang-format on
        for (std::size_t i = 0; i < kGenericTypeCount; ++i) list.push_back(MetadataType::Generic(i));
        return list;
    }();
    return types;
}

}  // namespace ambrel::metadata_types
