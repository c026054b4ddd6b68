/*
 * Judges from a name alone whether a component is packaged, is a standard tab or can be deployed.
 * Two RE2 patterns serve fields, objects and layouts, while code and generic components are
 * checked by searching for "__". The generic check cuts a name at its dots and puts each piece to
 * part_is_packaged until one is packaged. The compiled patterns are the only state kept between
 * calls.
 */
#include "metadata_types/namespace_policy.hpp"

#include <array>

#include "re2/re2.h"
#include "text/text.hpp"

namespace ambrel::metadata_types {

namespace {

constexpr std::array<std::string_view, 3> kCustomFieldSuffixes{"__c", "__mdt", "__e"};
// Tested in this order; big objects ("__b") and external objects ("__x") are custom too.
constexpr std::array<std::string_view, 5> kCustomSuffixes{"__c", "__mdt", "__e", "__b", "__x"};

constexpr std::string_view kStandardTabPrefix = "standard-";

constexpr bool is_ascii_identifier_char(char c) noexcept {
    return text::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

// Takes off one suffix at most, so its own "__" is not mistaken for a namespace separator:
// "Foo__c" leaves "Foo", not packaged, while "ns__Foo__c" leaves "ns__Foo", packaged.
bool part_is_packaged(std::string_view part) noexcept {
    for (const auto suffix : kCustomSuffixes) {
        if (part.ends_with(suffix)) {
            part.remove_suffix(suffix.size());
            break;
        }
    }
    return part.find("__") != std::string_view::npos;
}

}  // namespace

const re2::RE2& PackagedFieldPattern::regex() const {
    static const re2::RE2 compiled{re2::StringPiece(kText.data(), kText.size())};
    return compiled;
}

bool PackagedFieldPattern::matches(std::string_view name) const {
    // PartialMatch still covers the whole name because the pattern carries both "^" and "$".
    return re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), regex());
}

bool NamespacePolicy::is_packaged_field(std::string_view name) { return PACKAGED_FIELD_PATTERN.matches(name); }

MetadataDeployScope NamespacePolicy::field_deploy_scope(std::string_view field_name) {
    // The packaged test must precede the suffix loop, since "ns__Foo__c" also ends in "__c" and
    // would come out as Full.
    if (!text::has_more_chars_than(field_name, 2) || is_packaged_field(field_name)) {
        return MetadataDeployScope::TrackingOnly;
    }
    for (const auto suffix : kCustomFieldSuffixes) {
        if (field_name.ends_with(suffix)) return MetadataDeployScope::Full;
    }
    return MetadataDeployScope::TrackingOnly;
}

bool NamespacePolicy::is_standard_tab_name(std::string_view name) noexcept {
    // Requiring more than the prefix keeps rest non-empty, so front() below is valid.
    if (name.size() <= kStandardTabPrefix.size() || !name.starts_with(kStandardTabPrefix)) return false;
    const auto rest = name.substr(kStandardTabPrefix.size());
    if (!text::is_ascii_letter(rest.front())) return false;
    for (char c : rest) {
        if (!is_ascii_identifier_char(c)) return false;
    }
    return true;
}

bool NamespacePolicy::is_packaged_code_component(std::string_view name) noexcept {
    return name.find("__") != std::string_view::npos;
}

bool NamespacePolicy::is_packaged_generic_component(std::string_view full_name) noexcept {
    std::size_t start = 0;
    while (true) {
        const auto dot = full_name.find('.', start);
        const auto part = full_name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part_is_packaged(part)) return true;
        if (dot == std::string_view::npos) return false;
        start = dot + 1;
    }
}

bool NamespacePolicy::is_packaged_object_child(std::string_view full_name) noexcept {
    const auto dot = full_name.find('.');
    // The object part is dropped so that a packaged object does not mark its child:
    // "ns__Obj__c.Rule" is judged as "Rule".
    return is_packaged_generic_component(dot == std::string_view::npos ? full_name : full_name.substr(dot + 1));
}

const re2::RE2& PackagedLabelPrefix::regex() const {
    static const re2::RE2 compiled{re2::StringPiece(kText.data(), kText.size())};
    return compiled;
}

bool PackagedLabelPrefix::matches(std::string_view text) const {
    // The pattern is anchored only at the start, so any text may follow the prefix.
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), regex());
}

bool is_packaged_layout(std::string_view full_name) {
    const std::size_t hyphen = full_name.find('-');
    // "Account-ns__Main" is judged by "ns__Main", which begins with a prefix.
    if (hyphen != std::string_view::npos) return PACKAGED_LABEL_PREFIX.matches(full_name.substr(hyphen + 1));
    return PACKAGED_FIELD_PATTERN.matches(full_name);
}

std::optional<MetadataType> object_definition_type(std::string_view object_api_name) {
    // Comes first because a packaged name ends in the same suffixes as those tested below.
    if (PACKAGED_FIELD_PATTERN.matches(object_api_name)) return std::nullopt;
    if (object_api_name.ends_with("__mdt")) return MetadataType::CustomMetadataType;
    if (object_api_name.ends_with("__e")) return MetadataType::PlatformEvent;
    if (object_api_name.ends_with("__c")) return MetadataType::CustomObject;
    return std::nullopt;
}

}  // namespace ambrel::metadata_types
