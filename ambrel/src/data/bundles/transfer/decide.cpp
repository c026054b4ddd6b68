/*
 * Chooses what happens to one planned record: create, update, leave unchanged or skip with a
 * reason. decide first rules out records the target cannot take or the source cannot supply
 * uniquely, then looks for the counterpart in the target, by key value where the object has a key
 * field and otherwise, or if that finds nothing, by record key. One match goes to
 * update_or_unchanged, several are a skip, none is a create. Nothing is sent or stored here; the
 * caller passes in the target Ids known so far. The two small functions before it order planned
 * records and list their layers.
 */
#include "data/bundles/transfer/decide.hpp"

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "record_data/key_fill.hpp"
#include "text/text.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

constexpr std::string_view kFieldMissing = "the target no longer has the field {}.{}";
constexpr std::string_view kNotInSource = "it no longer exists in the source";
constexpr std::string_view kSourceSide = "source";
constexpr std::string_view kTargetSide = "target";

Decision ambiguous_in_target(const RecordKey& key, const std::vector<const ExistingRecord*>& matches) {
    Decision::Skip skip{ambiguous_match_reason(key, kTargetSide, matches.size()), {}, SkipKind::Ambiguous};
    // The skip carries the Ids of all matches, so that a report can name the competing records.
    for (const auto* match : matches) {
        skip.ids.push_back(match->id);
    }
    return Decision{std::move(skip)};
}

}  // namespace

// Layer decides before depth, and depth before key: a record of a lower layer at depth 5 still
// comes before one of the next layer at depth 0. The key settles ties, so the order does not
// depend on the input order.
bool plan_order_before(const PlannedRecord& a, const PlannedRecord& b) noexcept {
    if (a.layer() != b.layer()) {
        return a.layer() < b.layer();
    }
    if (a.depth != b.depth) {
        return a.depth < b.depth;
    }
    return a.key < b.key;
}

// Each layer is listed once, in ascending order, however many records it has.
std::set<Layer> plan_layers(std::span<const PlannedRecord> records) {
    std::set<Layer> layers;
    for (const auto& record : records) {
        layers.insert(record.layer());
    }
    return layers;
}

Decision decide(const PlannedRecord& record, const TransferSchemas& schemas, const SideRecords& source_records,
                const SideRecords& target_records, const KeyIndex& key_index, const TargetIds& target_ids,
                const TargetCatalogs& catalogs) {
    const auto object = layer_object(record.layer());

    const auto described = schemas.target.find(object);
    for (const auto& [field, value] : record.fields) {
        // If the target does not describe the object at all, the first planned field is reported
        // as missing. The check comes before any matching, so a record with a missing field is
        // skipped even when its counterpart exists.
        if (described == schemas.target.end() || !described->second.fields.contains(field)) {
            return Decision{
                Decision::Skip{fmt::format(fmt::runtime(kFieldMissing), object, field), {}, SkipKind::FieldMissing}};
        }
    }

    const auto source = source_records.find(record.key);
    if (source == source_records.end() || source->second.empty()) {
        return Decision{Decision::Skip{std::string(kNotInSource), {}, SkipKind::Unavailable}};
    }
    if (source->second.size() > 1) {
        return Decision{Decision::Skip{
            ambiguous_match_reason(record.key, kSourceSide, source->second.size()), {}, SkipKind::Ambiguous}};
    }
    // front() is valid because the checks above leave exactly one source record.
    const auto& source_record = source->second.front();

    if (const auto key = schemas.keys.find(object); key != schemas.keys.end()) {
        // The candidates form an ordered set of at most two texts: a prepared record's key value is
        // its own reversed Id and must count once.
        std::array<std::optional<std::string>, 2> candidates;
        if (source_record.key_value && !text::is_blank(*source_record.key_value)) {
            candidates[0] = *source_record.key_value;
        }
        // The source Id gives a second candidate, so a copy whose key was filled from that Id is
        // found even if the source record has no key value of its own.
        candidates[1] = record_data::key_fill::key_value_for_18_char_id(source_record.id);
        // Sorting fixes the order in which the lists are searched, and so the order of the Ids in
        // an ambiguous result.
        if (candidates[0] && candidates[1] && *candidates[1] < *candidates[0]) {
            std::swap(candidates[0], candidates[1]);
        }
        // Without this, equal candidates would find the same list twice: one matching record would
        // give a count of 2 and be skipped as ambiguous instead of updated.
        if (candidates[0] && candidates[1] && *candidates[0] == *candidates[1]) {
            candidates[1].reset();
        }
        std::array<const std::vector<ExistingRecord>*, 2> found{};
        std::size_t lists = 0;
        std::size_t count = 0;
        for (const auto& candidate : candidates) {
            if (!candidate) {
                continue;
            }
            const auto listed = key_index.find(std::tuple<std::string_view, std::string_view, std::string_view>(
                object, key->second.field, *candidate));
            if (listed != key_index.end() && !listed->second.empty()) {
                // Keeps pointers into the index rather than copies. Empty lists are left out, so
                // each stored list has a first element.
                found[lists++] = &listed->second;
                count += listed->second.size();
            }
        }
        // A count of 1 means one list with one record, so found.front() is set and holds the
        // match.
        if (count == 1) {
            return update_or_unchanged(record, schemas, source_record.id, found.front()->front(), target_ids, catalogs);
        }
        // Two candidates that each find a different record also end here: the code does not prefer
        // one over the other.
        if (count > 1) {
            std::vector<const ExistingRecord*> matches;
            for (std::size_t i = 0; i < lists; ++i) {
                for (const auto& match : *found[i]) {
                    matches.push_back(&match);
                }
            }
            return ambiguous_in_target(record.key, matches);
        }
    }

    // Reached when the object has no key field or no candidate matched. Target records that were
    // never given a key value can still be found this way.
    const auto target = target_records.find(record.key);
    if (target == target_records.end() || target->second.empty()) {
        return Decision{Decision::Create{}};
    }
    if (target->second.size() == 1) {
        return update_or_unchanged(record, schemas, source_record.id, target->second.front(), target_ids, catalogs);
    }
    std::vector<const ExistingRecord*> matches;
    for (const auto& match : target->second) {
        matches.push_back(&match);
    }
    // Several target records share this record key, so the record is skipped rather than matched
    // to an arbitrary one.
    return ambiguous_in_target(record.key, matches);
}

}  // namespace ambrel::data::bundles::transfer
