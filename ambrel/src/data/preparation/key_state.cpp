/*
 * Answers three questions about a key state: whether the object can carry a key, in which field,
 * and what sentence describes it. `is_keyable` and `key_field_of` must agree, so that a keyable
 * state has a field name and the others have none. `key_state_label` tests for the other
 * alternatives and leaves FieldMissing as the fall-through, so a new alternative without a branch
 * of its own would be labelled as a field to be created.
 */
#include "data/preparation/key_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ambrel::data::preparation {

namespace {

// The placeholders take, in order, the own field's name, the object, the type name and an optional
// note. The last two touch because the note brings its own comma and space.
constexpr std::string_view kUnusableOwnField =
    "{} on {} is a field of type {}{}, which cannot hold the key; its values are left as they are. Rename or delete "
    "that field, or make it a Text external ID of at least 18 characters, then inspect again.";
constexpr std::string_view kNotExternalId = ", not an external ID";

// The type as Setup names it, from the describe's word for it.
std::string_view setup_type_name(std::string_view type) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"address", "Address"},    {"boolean", "Checkbox"},
        {"currency", "Currency"},  {"date", "Date"},
        {"datetime", "Date/Time"}, {"double", "Number"},
        {"email", "Email"},        {"encryptedstring", "Text (Encrypted)"},
        {"int", "Number"},         {"location", "Geolocation"},
        {"long", "Number"},        {"multipicklist", "Picklist (Multi-Select)"},
        {"percent", "Percent"},    {"phone", "Phone"},
        {"picklist", "Picklist"},  {"reference", "Lookup Relationship"},
        {"string", "Text"},        {"textarea", "Text Area"},
        {"time", "Time"},          {"url", "URL"},
    };
    for (const auto& [word, name] : kNames) {
        if (word == type) return name;
    }
    // An unlisted word is returned as it came, so the result may view the caller's text and must
    // not outlive it.
    return type;
}

}  // namespace

bool is_keyable(const KeyState& state) noexcept {
    return std::holds_alternative<KeyState::OwnFieldPresent>(state.value) ||
           std::holds_alternative<KeyState::ForeignFieldAccepted>(state.value) ||
           std::holds_alternative<KeyState::FieldMissing>(state.value);
}

std::optional<std::string_view> key_field_of(const KeyState& state) noexcept {
    // This view points into the state's own string, so a caller that keeps the name longer than
    // the state must copy it; the own field's name below is static.
    if (const auto* foreign = std::get_if<KeyState::ForeignFieldAccepted>(&state.value)) return foreign->field;
    if (std::holds_alternative<KeyState::OwnFieldPresent>(state.value) ||
        std::holds_alternative<KeyState::FieldMissing>(state.value)) {
        return kOwnField;
    }
    return std::nullopt;
}

std::string key_state_label(const KeyState& state) {
    if (std::holds_alternative<KeyState::ObjectAbsent>(state.value)) return "Not present in this org";
    if (const auto* composite = std::get_if<KeyState::NotCustomizable>(&state.value)) {
        return fmt::format("Not customizable \u2014 matched by {}", fmt::join(composite->composite_fields, " + "));
    }
    if (std::holds_alternative<KeyState::OwnFieldPresent>(state.value))
        return "Quillary external ID is already in place";
    if (const auto* foreign = std::get_if<KeyState::ForeignFieldAccepted>(&state.value)) {
        return fmt::format("Existing external ID {} will be used", foreign->field);
    }
    if (const auto* unusable = std::get_if<KeyState::OwnFieldUnusable>(&state.value)) {
        // fmt::runtime turns off the compile-time check, so a placeholder without an argument
        // would show only when this runs. Type "double" gives "of type Number, which cannot hold
        // the key". Type "string" gives "of type Text, not an external ID, which cannot hold the
        // key"; the note fits there because own_or_missing reports a Text field as unusable only
        // when it is not an external ID.
        return fmt::format(fmt::runtime(kUnusableOwnField), kOwnField, unusable->object,
                           setup_type_name(unusable->type),
                           unusable->type == kTextFieldType ? kNotExternalId : std::string_view{});
    }
    return "Quillary external ID will be created";
}

}  // namespace ambrel::data::preparation
