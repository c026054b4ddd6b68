/*
 * Decides which field can match an object's records across two orgs. `decide_one` (for the plan)
 * and `key_field_for_transfer` (for the transfer) apply the same order of rules: composite-key
 * objects drop out, then the own field wins as soon as either org has it, and only then does a
 * candidate common to both count. Change the two together, or the transfer could match on another
 * field than the one the plan chose. The count queries are derived from the finished decisions
 * alone.
 */
#include "data/preparation/key_decision.hpp"

#include <algorithm>

namespace ambrel::data::preparation {

namespace {

// Looks by name only; whether the field found can hold the key is for holds_key to say. The
// pointer refers into the schema's field map.
const record_data::schema::FieldSchema* own_field(const record_data::schema::ObjectSchema& schema) {
    const auto found = schema.fields.find(kOwnField);
    return found == schema.fields.end() ? nullptr : &found->second;
}

// The field preparation makes is a Text external ID; a field of its name that is not (a Number, a Text
// field of the user's own values) cannot hold the key, whatever its name says.
bool holds_key(const record_data::schema::FieldSchema& field) {
    return field.type == kTextFieldType && field.external_id;
}

// A missing own field is not unusable, since it can still be created.
bool has_unusable_own_field(const record_data::schema::ObjectSchema& schema) {
    const auto* own = own_field(schema);
    return own != nullptr && !holds_key(*own);
}

// Judges one org alone, so it never yields ForeignFieldAccepted, which needs the schemas of both.
KeyState own_or_missing(std::string_view object, const record_data::schema::ObjectSchema& schema) {
    const auto* own = own_field(schema);
    if (own == nullptr) return KeyState{KeyState::FieldMissing{}};
    if (holds_key(*own)) return KeyState{KeyState::OwnFieldPresent{}};
    return KeyState{KeyState::OwnFieldUnusable{std::string(object), own->type, own->external_id}};
}

// The first candidate of the source that the target also offers.
std::optional<std::string> common_candidate(const record_data::schema::ObjectSchema& source,
                                            const record_data::schema::ObjectSchema& target) {
    const std::vector<std::string> target_candidates = foreign_external_id_candidates(target);
    // With source candidates A__c and B__c and target candidates B__c and C__c, A__c is passed
    // over and B__c is returned. The list is a temporary that lives as long as the loop, so its
    // element can be moved out.
    for (std::string& candidate : foreign_external_id_candidates(source)) {
        if (std::ranges::find(target_candidates, candidate) != target_candidates.end()) return std::move(candidate);
    }
    return std::nullopt;
}

// A name the registry does not know counts as not composite; the index must be tested before it is
// used as a subscript.
bool is_composite_object(std::string_view name) {
    const auto index = record_data::registry::data_object_index(name);
    return index && record_data::registry::DATA_OBJECTS[*index].key.is_composite();
}

}  // namespace

std::vector<std::string> foreign_external_id_candidates(const record_data::schema::ObjectSchema& schema) {
    std::vector<std::string> names;
    for (const record_data::schema::FieldSchema* field : schema.external_id_fields()) {
        // Standard external-id fields do not qualify, and the own field is left out because it is
        // judged by a separate rule with states of its own.
        if (field->custom && field->name != kOwnField) names.push_back(field->name);
    }
    return names;
}

ObjectKeyDecision decide_one(const record_data::registry::DataObjectDescriptor& row,
                             const record_data::schema::ObjectSchema* source,
                             const record_data::schema::ObjectSchema* target) {
    // Both sides start as absent, so the branches below need to overwrite only a side whose schema
    // was given.
    ObjectKeyDecision decision{row.api_name, KeyState{KeyState::ObjectAbsent{}}, KeyState{KeyState::ObjectAbsent{}}};
    // Tested before the fields are looked at, so a composite-key object stays unkeyed even if an
    // org has a field with the own field's name.
    if (row.key.is_composite()) {
        const KeyState composite{KeyState::NotCustomizable{row.key.composite_fields()}};
        if (source != nullptr) decision.source = composite;
        if (target != nullptr) decision.target = composite;
        return decision;
    }
    // With one org lacking the object no candidate can be common. The side left at ObjectAbsent
    // also keeps the object out of the record counts.
    if (source == nullptr || target == nullptr) {
        if (source != nullptr) decision.source = own_or_missing(row.api_name, *source);
        if (target != nullptr) decision.target = own_or_missing(row.api_name, *target);
        return decision;
    }
    // An own field in one org settles both sides. If only the source has a usable one, the result
    // is OwnFieldPresent and FieldMissing, even when both orgs share another external ID. If the
    // source's is a Number, the source becomes OwnFieldUnusable and the object is not counted on
    // either side.
    if (own_field(*source) != nullptr || own_field(*target) != nullptr) {
        decision.source = own_or_missing(row.api_name, *source);
        decision.target = own_or_missing(row.api_name, *target);
        return decision;
    }
    if (auto candidate = common_candidate(*source, *target)) {
        // The name is copied here and moved on the next line; the other way round, this side would
        // receive a moved-from string.
        decision.source = KeyState{KeyState::ForeignFieldAccepted{*candidate}};
        decision.target = KeyState{KeyState::ForeignFieldAccepted{std::move(*candidate)}};
    } else {
        // An external ID that only one org has ends here too, so the own field is planned for both
        // orgs.
        decision.source = KeyState{KeyState::FieldMissing{}};
        decision.target = KeyState{KeyState::FieldMissing{}};
    }
    return decision;
}

std::vector<ObjectKeyDecision> decide_key_states(
    std::span<const record_data::registry::DataObjectDescriptor* const> rows, const SchemaMap& source,
    const SchemaMap& target) {
    std::vector<ObjectKeyDecision> decisions;
    decisions.reserve(rows.size());
    for (const record_data::registry::DataObjectDescriptor* row : rows) {
        const auto in_source = source.find(row->api_name);
        const auto in_target = target.find(row->api_name);
        // A null pointer tells decide_one that the org lacks the object; the others point into the
        // maps and are used only during the call.
        decisions.push_back(decide_one(*row, in_source == source.end() ? nullptr : &in_source->second,
                                       in_target == target.end() ? nullptr : &in_target->second));
    }
    return decisions;
}

std::vector<RecordCountQuery> record_count_queries(std::span<const ObjectKeyDecision> decisions) {
    std::vector<RecordCountQuery> queries;
    for (const ObjectKeyDecision& decision : decisions) {
        // One side that cannot be keyed drops the object for both, because keys on one side alone
        // match nothing.
        if (!is_keyable(decision.source) || !is_keyable(decision.target)) continue;
        for (const PreparationSide side : {PreparationSide::Source, PreparationSide::Target}) {
            const KeyState& state = decision.state(side);
            std::optional<std::string> key_field;
            // A field still to be created holds no key yet, so every record counts.
            if (!std::holds_alternative<KeyState::FieldMissing>(state.value)) {
                // key_field_of names the own field for FieldMissing as well, so without the test
                // above the query would filter on a field the org does not have.
                if (auto field = key_field_of(state)) key_field = std::string(*field);
            }
            queries.push_back(RecordCountQuery{std::move(key_field), decision.object, side});
        }
    }
    return queries;
}

std::optional<TransferKeyField> key_field_for_transfer(const record_data::schema::ObjectSchema& source,
                                                       const record_data::schema::ObjectSchema& target) {
    if (is_composite_object(source.name) || is_composite_object(target.name)) return std::nullopt;
    if (own_field(source) != nullptr || own_field(target) != nullptr) {
        // Created records would get a key written into a field that cannot hold it, or the user's own.
        if (has_unusable_own_field(source) || has_unusable_own_field(target)) return std::nullopt;
        return TransferKeyField{std::string(kOwnField), true};
    }
    if (auto candidate = common_candidate(source, target)) return TransferKeyField{std::move(*candidate), false};
    // Where decide_one would plan a new field, the transfer gets none, as neither org has the own
    // field and they share no other.
    return std::nullopt;
}

}  // namespace ambrel::data::preparation
