/*
 * Builds one report line and a success flag for each bundle document once a transfer has ended,
 * whether it finished or was cut short. Planned records are first joined with their outcomes and
 * spread over the bundles they belong to; each bundle is then summarised by itself. Its text runs
 * from counts per layer through failures, the call total and key notes to left-out fields, links
 * and what the document itself tells. A record shared by two bundles is counted in both rows, so
 * row counts don't add up to the transfer's total. Rows already present are left as they are.
 */
#include "data/bundles/transfer/summary.hpp"

#include <set>

#include <fmt/format.h>

#include "data/bundles/document/bundle_document.hpp"
#include "data/bundles/transfer/planning.hpp"
#include "record_data/registry.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

// Longer lists in a report show this many entries and the count of the rest.
constexpr std::size_t kMaxListed = 10;
constexpr std::string_view kOwnKeyField = "QuillaryExternalId__c";
constexpr std::string_view kMoreFormat = " (and {} more)";

std::string joined(std::span<const std::string> items, std::string_view separator) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) {
            text += separator;
        }
        text += item;
    }
    return text;
}

// The first ten items joined by ", ", then " (and {} more)" for the rest.
std::string cut_list(const std::vector<std::string>& items) {
    // Keeps the span inside the list when it is short. Twelve items show ten and then " (and 2
    // more)"; exactly ten show no suffix.
    const auto shown = std::min(items.size(), kMaxListed);
    auto text = joined(std::span<const std::string>(items.data(), shown), ", ");
    if (items.size() > kMaxListed) {
        text += fmt::format(fmt::runtime(kMoreFormat), items.size() - kMaxListed);
    }
    return text;
}

bool has_composite_key(std::string_view object) {
    // An object the registry doesn't list has no index and counts as not composite; the index must
    // be tested before it is used.
    const auto index = record_data::registry::data_object_index(object);
    return index && record_data::registry::DATA_OBJECTS[*index].key.is_composite();
}

// The key parts that every row repeats.
std::vector<std::string> key_notes(const TransferSchemas& schemas) {
    // Objects end up in one of three ways: stamped keys need no note, a described but unstamped
    // key goes under its field, and an object with no key or an undescribed one is listed as
    // unstamped. Composite keys are passed over.
    std::vector<std::string> unstamped;
    std::map<std::string, std::vector<std::string>> matched_by;
    for (const auto layer : kLayers) {
        const std::string object(layer_object(layer));
        if (has_composite_key(object)) {
            continue;
        }
        const auto key = schemas.keys.find(object);
        // The lookup result must be tested first, since the second half reads through it.
        const bool described = key != schemas.keys.end() && schemas.target_field(object, key->second.field) != nullptr;
        if (described && key->second.stamp) {
            continue;
        }
        if (described) {
            matched_by[key->second.field].push_back(object);
        } else {
            unstamped.push_back(object);
        }
    }
    std::vector<std::string> parts;
    if (!unstamped.empty()) {
        parts.push_back(fmt::format("keys not stamped: {} is absent on {}", kOwnKeyField, joined(unstamped, ", ")));
    }
    for (const auto& [field, objects] : matched_by) {
        parts.push_back(fmt::format("matched by {} on {}", field, joined(objects, ", ")));
    }
    return parts;
}

// A planned record with its outcome, looked up once however many rows share the record.
struct Entry {
    // Both pointers borrow from the plan and the outcome map passed to summarize, and are valid
    // only while those stay unchanged.
    const PlannedRecord* record;
    const RecordOutcome* outcome;  // null when never attempted
};

struct Counts {
    std::uint64_t created = 0;
    std::uint64_t updated = 0;
    std::uint64_t unchanged = 0;
};

// The parts a row's own document contributes; none when it does not parse.
std::vector<std::string> document_parts(const std::string& text) {
    std::vector<std::string> parts;
    // A document that can't be parsed costs the row only these parts; its record counts and
    // success flag are unaffected.
    const auto parsed = document::parse_bundle_document(text);
    if (!parsed) {
        return parts;
    }
    std::vector<std::string> omitted;
    for (const auto& plan : parsed->objects) {
        for (const auto& field : plan.source_only) {
            omitted.push_back(fmt::format("{}.{}", plan.object, field));
        }
        for (const auto& field : plan.target_only) {
            omitted.push_back(fmt::format("{}.{}", plan.object, field));
        }
    }
    if (!omitted.empty()) {
        parts.push_back("fields left out: " + cut_list(omitted));
    }
    const auto bundles = child_bundle_names(*parsed);
    if (!bundles.empty()) {
        parts.push_back("child bundles transferred as plain products: " + joined(bundles, ", "));
    }
    return parts;
}

RowOutcome summarize_row(const std::string& name, const std::string& text, const std::vector<Entry>& records,
                         const RecordNotes& notes, std::uint64_t rest_calls,
                         const std::vector<std::string>& transfer_notes, TransferEnd end) {
    std::map<Layer, Counts> counts;
    std::vector<std::string> failures;
    std::set<std::string> not_updateable;
    std::map<std::string, std::uint64_t> repointed;
    std::set<std::string> unresolved;
    bool interrupted = false;
    // A record with no outcome was never reached, and the way the transfer ended decides which
    // reason is given for it.
    const std::string_view never_sent = end == TransferEnd::Cancelled ? kCancelledBeforeSent : kNotAttempted;

    for (const auto& [record, outcome] : records) {
        const auto object = layer_object(record->layer());
        // Creates the layer's entry even when its records all fail. The zero counts are dropped
        // later, so such a layer appears only through the failure list.
        auto& count = counts[record->layer()];
        if (outcome == nullptr) {
            failures.push_back(fmt::format("{} ({})", record->key.label(), never_sent));
        } else if (std::holds_alternative<RecordOutcome::Interrupted>(outcome->value)) {
            failures.push_back(fmt::format("{} ({})", record->key.label(), kCancelledWhileWritten));
            interrupted = true;
        } else if (std::holds_alternative<RecordOutcome::Created>(outcome->value)) {
            ++count.created;
        } else if (std::holds_alternative<RecordOutcome::Updated>(outcome->value)) {
            ++count.updated;
        } else if (std::holds_alternative<RecordOutcome::Unchanged>(outcome->value)) {
            ++count.unchanged;
        } else {
            // The last branch takes whatever is left to be Failed. A new kind of outcome needs its
            // own branch above, or std::get throws here.
            failures.push_back(
                fmt::format("{} ({})", record->key.label(), std::get<RecordOutcome::Failed>(outcome->value).message));
        }
        // Notes are gathered whatever the outcome was, so a failed record still reports its
        // left-out fields. The set names a field once however many records share it.
        if (const auto left_out = notes.fields_left_out.find(record->key); left_out != notes.fields_left_out.end()) {
            for (const auto& field : left_out->second) {
                not_updateable.insert(fmt::format("{}.{}", object, field));
            }
        }
        if (const auto links = notes.links.find(record->key); links != notes.links.end()) {
            // A link counts as repointed only if the update went through; a failed or unsent
            // record changed nothing. Two updated records with the same field give that field a
            // count of 2.
            const bool updated = outcome != nullptr && std::holds_alternative<RecordOutcome::Updated>(outcome->value);
            if (updated) {
                for (const auto& field : links->second.repointed) {
                    ++repointed[fmt::format("{}.{}", object, field)];
                }
            }
            for (const auto& field : links->second.left_out) {
                unresolved.insert(fmt::format("{}.{}", object, field));
            }
        }
    }

    std::vector<std::string> parts;
    // Layers come in map order and zero counts are skipped, giving for example "Product2: 2
    // created, 1 unchanged".
    for (const auto& [layer, count] : counts) {
        std::vector<std::string> texts;
        if (count.created > 0) {
            texts.push_back(fmt::format("{} created", count.created));
        }
        if (count.updated > 0) {
            texts.push_back(fmt::format("{} updated", count.updated));
        }
        if (count.unchanged > 0) {
            texts.push_back(fmt::format("{} unchanged", count.unchanged));
        }
        if (!texts.empty()) {
            parts.push_back(fmt::format("{}: {}", layer_object(layer), joined(texts, ", ")));
        }
    }
    if (!failures.empty()) {
        // The number covers all failures, even when the list after it is cut to ten.
        parts.push_back(fmt::format("failed {}: {}", failures.size(), cut_list(failures)));
    }
    // Added without a condition, so the report is never empty. The figure belongs to the whole
    // transfer and is the same on each row written by one call.
    parts.push_back(fmt::format("REST calls in this transfer: {}", rest_calls));
    parts.insert(parts.end(), transfer_notes.begin(), transfer_notes.end());
    if (!not_updateable.empty()) {
        parts.push_back("fields left out (not updateable): " +
                        joined(std::vector<std::string>(not_updateable.begin(), not_updateable.end()), ", "));
    }
    if (!repointed.empty()) {
        parts.push_back("links repointed: " + joined(count_phrases(repointed), ", "));
    }
    if (!unresolved.empty()) {
        parts.push_back("links left out (unresolved): " +
                        joined(std::vector<std::string>(unresolved.begin(), unresolved.end()), ", "));
    }
    for (auto& part : document_parts(text)) {
        parts.push_back(std::move(part));
    }
    // Comes last, after all counts and notes, and once however many writes were interrupted.
    if (interrupted) {
        parts.emplace_back(kCheckTheTarget);
    }
    // Records never attempted or interrupted count as failures, so a row succeeds only when each
    // of its records was created, updated or unchanged.
    return RowOutcome{name, joined(parts, kReportSeparator), failures.empty()};
}

}  // namespace

void summarize(const std::map<std::string, std::string>& documents, std::span<const PlannedRecord> records,
               const TransferSchemas& schemas, const RecordOutcomes& outcomes, const RecordNotes& notes,
               std::uint64_t rest_calls, RowOutcomes& rows, TransferEnd end) {
    // Worked out once, as the key notes depend on the schemas and not on a row.
    const auto transfer_notes = key_notes(schemas);
    // Each record once, under every row it belongs to, in plan order.
    std::map<std::string_view, std::vector<Entry>> by_row;
    for (const auto& record : records) {
        const auto found = outcomes.find(record.key);
        const Entry entry{&record, found == outcomes.end() ? nullptr : &found->second};
        // The map's keys are views of the bundle names inside the planned records, so the plan
        // must outlive the map.
        for (const auto& row : record.bundles) {
            by_row[row].push_back(entry);
        }
    }
    static const std::vector<Entry> kNone;
    for (const auto& [name, text] : documents) {
        // A row decided before this call keeps its own text and result.
        if (rows.contains(name)) {
            continue;
        }
        // A document with no planned records is summarised from the empty list and so reports
        // success with no counts. A bundle name without a document gets no row.
        const auto found = by_row.find(name);
        rows.emplace(name, summarize_row(name, text, found == by_row.end() ? kNone : found->second, notes, rest_calls,
                                         transfer_notes, end));
    }
}

}  // namespace ambrel::data::bundles::transfer
