#pragma once

// The key state of one record-data object in one org. Plain data, in this variant order, with the
// text the front end shows for it. Pure functions; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ambrel::data::preparation {

struct KeyState {
    // "objectAbsent": the org does not have the object.
    struct ObjectAbsent {
        bool operator==(const ObjectAbsent&) const = default;
    };
    // "notCustomizable": matched by its composite natural-key fields, never keyed.
    struct NotCustomizable {
        std::span<const std::string_view> composite_fields;
        // Equal when both name the same static list of the registry.
        bool operator==(const NotCustomizable& other) const {
            return composite_fields.data() == other.composite_fields.data() &&
                   composite_fields.size() == other.composite_fields.size();
        }
    };
    // "ownFieldPresent": the object has the own external-id field.
    struct OwnFieldPresent {
        bool operator==(const OwnFieldPresent&) const = default;
    };
    // "foreignFieldAccepted": an existing custom external-id field of both orgs serves as key.
    struct ForeignFieldAccepted {
        std::string field;
        bool operator==(const ForeignFieldAccepted&) const = default;
    };
    // "fieldMissing": the own field has to be created.
    struct FieldMissing {
        bool operator==(const FieldMissing&) const = default;
    };
    // "ownFieldUnusable": the object has a field of the own field's name that cannot hold the key (a
    // field of another type, or a Text field that is not an external ID, such as one of the user's own):
    // the object is not keyed, and the field is left as it is.
    struct OwnFieldUnusable {
        // The object's API name, for the sentence that names it.
        std::string object;
        // The describe's field type, such as "double".
        std::string type;
        bool external_id = false;
        bool operator==(const OwnFieldUnusable&) const = default;
    };

    std::variant<ObjectAbsent, NotCustomizable, OwnFieldPresent, ForeignFieldAccepted, FieldMissing, OwnFieldUnusable>
        value;

    bool operator==(const KeyState&) const = default;
};

// The own external-id field that preparation creates (names compare exactly, case-sensitively).
inline constexpr std::string_view kOwnField = "QuillaryExternalId__c";
// The describe's type of a Text field, which the own field is.
inline constexpr std::string_view kTextFieldType = "string";

// OwnFieldPresent, ForeignFieldAccepted or FieldMissing: the object can carry a key in that org.
bool is_keyable(const KeyState& state) noexcept;

// The key field of a keyable state: the own field for OwnFieldPresent and FieldMissing (a missing
// field is created before keys are written), the accepted field's name for ForeignFieldAccepted;
// none for the other states.
std::optional<std::string_view> key_field_of(const KeyState& state) noexcept;

// "Not present in this org", "Not customizable — matched by {fields joined by " + "}",
// "Quillary external ID is already in place", "Existing external ID {} will be used",
// "Quillary external ID will be created", and for an own field that cannot hold the key
// "QuillaryExternalId__c on {object} is a field of type {type}[, not an external ID], which cannot hold the
// key; …" with the type as Setup names it (Number, Text, …; the describe's word for one it does not know).
std::string key_state_label(const KeyState& state);

}  // namespace ambrel::data::preparation
