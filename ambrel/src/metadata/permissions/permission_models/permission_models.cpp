/*
 * Keeps the static tables that tie section names, subject kinds and tab words together, and
 * answers lookups in both directions. Lookups go by position: a subject's variant index picks a
 * section row, and a tab level's numeric value picks a word, so reordering a table or a domain
 * type changes results without any compile error. The two grant functions lean on
 * default-constructed grant values meaning no access.
 */
#include "metadata/permissions/permission_models/permission_models.hpp"

#include <utility>

namespace ambrel::metadata::permissions::permission_models {
namespace {

using domain::FlsContainerKind;
using domain::PermissionGrant;
using domain::PermissionSubject;
using domain::TabVisibility;

// Each row holds the permission set element, the profile element, the child that names the
// subject, and the section number. A row's position must equal its section number, since
// schema_for_subject indexes by position while the document reader switches on the number. Only
// the tab row has two different element names.
constexpr std::array<PermissionSectionSchema, 6> kSections{{
    {"fieldPermissions", "fieldPermissions", "field", kFieldSection},
    {"objectPermissions", "objectPermissions", "object", kObjectSection},
    {"classAccesses", "classAccesses", "apexClass", kClassSection},
    {"pageAccesses", "pageAccesses", "apexPage", kPageSection},
    {"tabSettings", "tabVisibilities", "tab", kTabSection},
    {"recordTypeVisibilities", "recordTypeVisibilities", "recordType", kRecordTypeSection},
}};

// clang-format off
constexpr std::array<std::string_view, 23> kProfileOrder{
    "applicationVisibilities", "categoryGroupVisibilities", "classAccesses", "custom",
    "customMetadataTypeAccesses", "customPermissions", "customSettingAccesses", "description",
    "externalDataSourceAccesses", "fieldLevelSecurities", "fieldPermissions", "flowAccesses",
    "layoutAssignments", "loginFlows", "loginHours", "loginIpRanges", "objectPermissions", "pageAccesses",
    "profileActionOverrides", "recordTypeVisibilities", "tabVisibilities", "userLicense", "userPermissions",
};
// clang-format on

// clang-format off
constexpr std::array<std::string_view, 17> kPermissionSetOrder{
    "applicationVisibilities", "classAccesses", "customMetadataTypeAccesses", "customPermissions",
    "customSettingAccesses", "description", "externalDataSourceAccesses", "fieldPermissions", "flowAccesses",
    "hasActivationRequired", "label", "license", "objectPermissions", "pageAccesses", "recordTypeVisibilities",
    "tabSettings", "userPermissions",
};
// clang-format on

constexpr std::array<std::string_view, 3> kProfileTabWords{"Hidden", "DefaultOff", "DefaultOn"};
// Must stay parallel to the profile words: index 1 is "DefaultOff" in a profile and "Available"
// here, and both stand for the same TabVisibility value.
constexpr std::array<std::string_view, 3> kPermissionSetTabWords{"None", "Available", "Visible"};

const std::array<std::string_view, 3>& tab_words(FlsContainerKind kind) noexcept {
    return kind == FlsContainerKind::Profile ? kProfileTabWords : kPermissionSetTabWords;
}

}  // namespace

std::span<const PermissionSectionSchema> permission_sections() noexcept { return kSections; }

const PermissionSectionSchema* schema_for_element(std::string_view element_name) noexcept {
    for (const auto& row : kSections) {
        if (row.permission_set_element == element_name || row.profile_element == element_name) return &row;
    }
    return nullptr;
}

const PermissionSectionSchema& schema_for_subject(const PermissionSubject& subject) noexcept {
    // The variant's order is the section order.
    return kSections[subject.value.index()];
}

std::span<const std::string_view> section_order(FlsContainerKind kind) noexcept {
    if (kind == FlsContainerKind::Profile) return kProfileOrder;
    return kPermissionSetOrder;
}

std::string_view tab_visibility_word(FlsContainerKind kind, TabVisibility level) noexcept {
    // The level is used as an index without a range check, so its numeric value has to be 0, 1 or
    // 2.
    return tab_words(kind)[static_cast<std::size_t>(level)];
}

std::optional<TabVisibility> tab_visibility_from_word(FlsContainerKind kind, std::string_view word) noexcept {
    const auto& words = tab_words(kind);
    // The index of the match becomes the level. "DefaultOn" in a profile is found at index 2,
    // while the same word looked up for a permission set matches nothing and gives an empty
    // result.
    for (std::size_t level = 0; level < words.size(); ++level) {
        if (words[level] == word) return static_cast<TabVisibility>(level);
    }
    return std::nullopt;
}

PermissionGrant no_access_grant(const PermissionSubject& subject) {
    return std::visit(
        [](const auto& value) -> PermissionGrant {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, PermissionSubject::Field>) {
                return {PermissionGrant::FieldAccess{}};
            } else if constexpr (std::is_same_v<T, PermissionSubject::Object>) {
                return {PermissionGrant::ObjectAccess{}};
            } else if constexpr (std::is_same_v<T, PermissionSubject::Tab>) {
                return {PermissionGrant::TabVisibility{}};
            } else if constexpr (std::is_same_v<T, PermissionSubject::RecordType>) {
                return {PermissionGrant::Visible{}};
            } else {
                // ApexClass and ApexPage both end up here. An alternative added to the subject
                // variant would land here too unless it gets its own branch.
                return {PermissionGrant::Enabled{}};
            }
        },
        subject.value);
}

bool grants_nothing(const PermissionGrant& grant) noexcept {
    return std::visit(
        [](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // Compares with a default-constructed value of the same alternative, so a FieldAccess
            // with only the read flag set differs from FieldAccess{} and the result is false.
            return value == T{};
        },
        grant.value);
}

}  // namespace ambrel::metadata::permissions::permission_models
