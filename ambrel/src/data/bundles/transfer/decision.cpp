/*
 * Compares a planned record with its one matched target copy to reach an Update, Unchanged or
 * NotSent verdict, and builds the JSON body that writes a record. The comparison collects field
 * and reference changes first, then looks for dangling references those changes would not replace,
 * and adds the key stamp last. A create takes another path: `blocked_by_predecessor` names the
 * first reference without a target Id, and `composite_body` resolves the references itself. Both
 * paths read the same map of target Ids, so the Ids of a record's predecessors must be in it
 * before the record is judged or built.
 */
#include "data/bundles/transfer/decision.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "record_data/key_fill.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

constexpr std::string_view kWouldNotReplace =
    "the target's copy points at a record the target does not have in {}, and this update would not replace it; "
    "the target refuses every save of such a record";
// The placeholder takes the finished problem text, so the reason quotes the problem word for word.
constexpr std::string_view kWouldNotReplaceReason = "not sent: {} — fix or delete it in the target by hand";
constexpr std::string_view kDidNotResolve =
    "the target's copy points at a record the target does not have in {}, and the reference did not resolve in "
    "the target, so this update could not replace it; the target refuses every save of such a record";
constexpr std::string_view kDidNotResolveReason =
    "not sent: {} — fix the reference's own row in this result, or the record in the target by hand";

// The separator is added once the text is non-empty: {"A", "B"} with ", " gives "A, B", and an
// empty first item leaves no leading separator.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) {
            text += separator;
        }
        text += item;
    }
    return text;
}

std::optional<std::string> link_target(const RecordKey& key, const TargetIds& target_ids) {
    const auto found = target_ids.find(key);
    if (found == target_ids.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The key field to stamp on the object, when the target describes the own field.
const KeyField* stamp_field(const TransferSchemas& schemas, std::string_view object) {
    // Null in three cases: the object has no key entry, its entry is not marked for stamping, or
    // the target's describe lacks the field. Callers then write no stamp. The pointer refers into
    // `schemas` and is valid only as long as that is.
    const auto found = schemas.keys.find(object);
    if (found == schemas.keys.end() || !found->second.stamp) {
        return nullptr;
    }
    if (schemas.target_field(object, found->second.field) == nullptr) {
        return nullptr;
    }
    return &found->second;
}

}  // namespace

Decision update_or_unchanged(const PlannedRecord& record, const TransferSchemas& schemas, std::string_view source_id,
                             const ExistingRecord& target, const TargetIds& target_ids,
                             const TargetCatalogs& catalogs) {
    const auto object = layer_object(record.layer());
    std::vector<std::string> fields_left_out;
    LinkNotes notes;
    std::map<std::string, std::string> changes;
    const auto described_object = schemas.target.find(object);
    // Null covers both an object the target does not describe and a field it lacks; callers pass
    // over such a field instead of failing.
    const auto target_field = [&](std::string_view field) -> const record_data::schema::FieldSchema* {
        if (described_object == schemas.target.end()) {
            return nullptr;
        }
        const auto found = described_object->second.fields.find(field);
        return found == described_object->second.fields.end() ? nullptr : &found->second;
    };

    for (const auto& [field, planned] : record.fields) {
        const auto* described = target_field(field);
        if (described == nullptr) {
            continue;
        }
        const auto current = target.values.find(field);
        // A value missing on the copy counts as different. With "A" planned and "B" on the copy,
        // an updateable field lands in `changes`; a read-only one is merely reported in
        // `fields_left_out` and does not by itself cause an update.
        const bool differs = current == target.values.end() || current->second != planned;
        if (!differs) {
            continue;
        }
        if (described->updateable) {
            changes[field] = planned;
        } else {
            fields_left_out.push_back(field);
        }
    }

    // Links first, then catalogue links; an absent Id is left out.
    const auto consider = [&](const std::string& field, const std::string* id) {
        const auto* described = target_field(field);
        // A reference the target does not let us update is dropped without a note, so if it
        // dangles it is later counted as untouched, not as unresolved.
        if (described == nullptr || !described->updateable) {
            return;
        }
        if (id == nullptr) {
            notes.left_out.push_back(field);
            return;
        }
        const auto current = target.links.find(field);
        if (current != target.links.end() && current->second == *id) {
            return;
        }
        // Also reached when the copy holds no Id in this field, so `repointed` includes references
        // that are set for the first time.
        notes.repointed.push_back(field);
        changes[field] = *id;
    };
    for (const auto& [field, key] : record.links) {
        const auto found = target_ids.find(key);
        consider(field, found == target_ids.end() ? nullptr : &found->second);
    }
    for (const auto& [field, ref] : record.catalog_links) {
        const auto id = catalogs.resolve(ref);
        consider(field, id ? &*id : nullptr);
    }

    std::vector<std::string> unresolved;  // left out: the reference had no target Id
    std::vector<std::string> untouched;   // not written by this update at all
    // This must run after both reference loops, because a dangling field is harmless exactly when
    // `changes` overwrites it. Say X, Y and Z dangle, X is repointed, Y has no target Id and Z is
    // not planned: X passes, Y becomes unresolved, Z untouched, and the record is held back.
    for (const auto& field : target.dangling) {
        if (changes.contains(field)) {
            continue;
        }
        if (std::find(notes.left_out.begin(), notes.left_out.end(), field) != notes.left_out.end()) {
            unresolved.push_back(field);
        } else {
            untouched.push_back(field);
        }
    }
    if (!unresolved.empty() || !untouched.empty()) {
        std::vector<std::string> problems;
        std::vector<std::string> reasons;
        if (!untouched.empty()) {
            // With both kinds present the texts are joined by "; ", untouched fields first, and
            // each reason embeds the problem just pushed.
            problems.push_back(fmt::format(fmt::runtime(kWouldNotReplace), joined(untouched, ", ")));
            reasons.push_back(fmt::format(fmt::runtime(kWouldNotReplaceReason), problems.back()));
        }
        if (!unresolved.empty()) {
            problems.push_back(fmt::format(fmt::runtime(kDidNotResolve), joined(unresolved, ", ")));
            reasons.push_back(fmt::format(fmt::runtime(kDidNotResolveReason), problems.back()));
        }
        return Decision{Decision::NotSent{target.id, joined(problems, "; "), joined(reasons, "; ")}};
    }

    if (const auto* key = stamp_field(schemas, object)) {
        const auto stamp = record_data::key_fill::key_value_for_18_char_id(source_id);
        // A stamp that differs is enough to turn an otherwise equal copy into an Update. Coming
        // after the dangling check, it cannot make a record with broken references look sendable.
        if (stamp && target.key_value != stamp) {
            changes[key->field] = *stamp;
        }
    }

    if (!changes.empty()) {
        return Decision{Decision::Update{target.id, std::move(fields_left_out), std::move(notes), std::move(changes)}};
    }
    return Decision{Decision::Unchanged{target.id, std::move(fields_left_out), std::move(notes)}};
}

// `id` selects the mode. An update sends just the given `fields`, since the repointed references
// are already among the decision's changes; a create adds the record's references here. The
// insertion order is the member order the header promises, so keep the steps in sequence.
json::Object composite_body(const PlannedRecord& record, const std::map<std::string, std::string>& fields,
                            const std::optional<std::string>& id, const TargetIds& target_ids,
                            const TargetCatalogs& catalogs, const TransferSchemas& schemas,
                            const SideRecords& source_records) {
    const auto object = layer_object(record.layer());
    json::Object body;
    json::Object attributes;
    attributes["type"] = object;
    body["attributes"] = std::move(attributes);
    if (id) {
        body.insert_or_assign("id", *id);
    }
    for (const auto& [field, text] : fields) {
        body.insert_or_assign(field, text);
    }
    if (!id) {
        // A reference without a target Id is silently omitted from the body, so a caller that must
        // not create incomplete records has to ask `blocked_by_predecessor` first.
        for (const auto& [field, key] : record.links) {
            if (const auto target = link_target(key, target_ids)) {
                body.insert_or_assign(field, *target);
            }
        }
        for (const auto& [field, ref] : record.catalog_links) {
            if (const auto target = catalogs.resolve(ref)) {
                body.insert_or_assign(field, *target);
            }
        }
    }
    if (const auto* key = stamp_field(schemas, object)) {
        const auto source = source_records.find(record.key);
        // Without a source record there is no Id to derive the stamp from, and the body goes out
        // without one. With several, the first is taken; `decide` lets a record through only when
        // there is exactly one.
        if (source != source_records.end() && !source->second.empty()) {
            const auto stamp = record_data::key_fill::key_value_for_18_char_id(source->second.front().id);
            // An update whose changes already stamp the key keeps that member where it stands.
            if (stamp && !body.contains(key->field)) {
                body.insert_or_assign(key->field, *stamp);
            }
        }
    }
    return body;
}

std::string Blocker::reason() const {
    if (const auto* key = std::get_if<RecordKey>(&value)) {
        return fmt::format("{} was not created", key->label());
    }
    return std::get<CatalogRef>(value).missing_reason();
}

std::optional<Blocker> blocked_by_predecessor(const PlannedRecord& record, const TargetIds& target_ids,
                                              const TargetCatalogs& catalogs) {
    // Links are examined before catalogue references, so a record lacking both is reported as
    // waiting for its linked record. The health check relies on this to tell dependents from
    // records stopped by a catalogue gap.
    for (const auto& [field, key] : record.links) {
        if (target_ids.empty() || !target_ids.contains(key)) {
            return Blocker{key.clone()};
        }
    }
    for (const auto& [field, ref] : record.catalog_links) {
        if (!catalogs.resolve(ref)) {
            return Blocker{ref};
        }
    }
    return std::nullopt;
}

std::string ambiguous_match_reason(const RecordKey& key, std::string_view side, std::uint64_t count) {
    return fmt::format("{} matches {} records in the {}", key.label(), count, side);
}

// For example {"A": 1, "B": 3} gives "A on 1 record" and "B on 3 records".
std::vector<std::string> count_phrases(const std::map<std::string, std::uint64_t>& counts) {
    std::vector<std::string> phrases;
    for (const auto& [name, n] : counts) {
        phrases.push_back(fmt::format("{} on {} {}", name, n, n == 1 ? "record" : "records"));
    }
    return phrases;
}

}  // namespace ambrel::data::bundles::transfer
