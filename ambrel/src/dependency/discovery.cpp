// The dependency catalogue's road to the org and the discovery pipeline over it.

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "cli/bounded_runner.hpp"
#include "cli/catalog_results.hpp"
#include "dependency/dependency_catalog.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::dependency {

using domain::ComponentKey;
using metadata_types::MetadataType;

namespace {

constexpr std::size_t kChunkSize = 200;
constexpr std::size_t kMaxWorkers = 4;
constexpr std::string_view kWorkerLabel = "dependency query";
constexpr std::string_view kQueryLabel = "dependency query command";
constexpr std::string_view kListingLabel = "dependency listing command";
constexpr std::string_view kGuidance = "Verify the selected Salesforce org is authenticated and retry the comparison.";
// The API answers at most this many MetadataComponentDependency rows per query.
constexpr std::uint64_t kRowCap = 2000;
constexpr std::size_t kMaxDisabledDetailChars = 2048;
constexpr std::size_t kMaxUnresolvedPerKey = 20;
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// This and the query texts below end in "IN " because soql appends the bracketed value list
// directly.
constexpr std::string_view kObjectIdsByName =
    "SELECT DurableId, QualifiedApiName FROM EntityDefinition WHERE QualifiedApiName IN ";
constexpr std::string_view kFieldsOfObjects =
    "SELECT Id, DeveloperName, TableEnumOrId, NamespacePrefix FROM CustomField WHERE TableEnumOrId IN ";
constexpr std::string_view kDependencyRecords =
    "SELECT MetadataComponentId, MetadataComponentType, MetadataComponentName, RefMetadataComponentId, "
    "RefMetadataComponentType, RefMetadataComponentName, RefMetadataComponentNamespace FROM "
    "MetadataComponentDependency WHERE MetadataComponentId IN ";
constexpr std::string_view kReferencedFields =
    "SELECT Id, DeveloperName, TableEnumOrId, NamespacePrefix FROM CustomField WHERE Id IN ";
constexpr std::string_view kReferencedObjects =
    "SELECT DurableId, QualifiedApiName FROM EntityDefinition WHERE DurableId IN ";

using Chunk = std::vector<std::string>;

// Cuts the values into runs of 200 in their given order: 450 values give 200, 200 and 50. No
// values give no chunks, so no query is run for an empty list.
std::vector<Chunk> chunks_of(std::span<const std::string> values) {
    std::vector<Chunk> chunks;
    for (std::size_t start = 0; start < values.size(); start += kChunkSize) {
        const std::size_t end = std::min(values.size(), start + kChunkSize);
        chunks.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(start),
                            values.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return chunks;
}

// Must agree with chunks_of, because the progress total is announced from this number and advanced
// once per chunk: 450 gives 649 / 200 = 3, and 0 gives 0.
std::uint64_t chunk_count(std::size_t values) { return (values + kChunkSize - 1) / kChunkSize; }

std::uint32_t saturating(std::uint64_t value) {
    return value > kMaxCount ? kMaxCount : static_cast<std::uint32_t>(value);
}

// Names and ids are spliced into the query text, so they have to pass through quoted_list. The
// chunks handed in here are never empty.
std::string soql(std::string_view text, std::span<const std::string> values) {
    return fmt::format("{}({})", text, quoted_list(values));
}

// A count the answer states itself: a JSON integer that is not negative.
std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
    // A parsed integer may be held in signed or unsigned form, so both are tried. A missing value,
    // a decimal or a text gives none, and query_records then counts the records itself.
    if (value == nullptr) return std::nullopt;
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    return std::nullopt;
}

// "Account.Region__c" gives "Region__c"; a name without a dot, such as an object's, comes back
// whole. The result views the argument's text.
std::string_view name_after_dot(std::string_view name) {
    const auto split = metadata_types::split_once_dot(name);
    return split ? split->second : name;
}

// An item of the first batch: a chunk of object names, or a type to list.
using EntityOrCodeItem = std::variant<Chunk, MetadataType>;

}  // namespace

void DependencyCatalog::expect_id_chunks(std::uint64_t count) const {
    const std::lock_guard lock(id_chunks_mutex_);
    id_chunks_.expect(count);
}

void DependencyCatalog::advance_id_chunk() const {
    // The pair is copied under the lock so that both numbers belong to the same moment. Reporting
    // while holding the lock would deadlock a sink that calls id_chunks() on this thread.
    IdChunkCount now;
    {
        const std::lock_guard lock(id_chunks_mutex_);
        id_chunks_.advance();
        now = id_chunks_;
    }
    // Only the optional is tested before the pointer is used, so a sink that is set must not be
    // null.
    if (progress_) (*progress_)->report(progress::ProgressStage::ResolvingDependencyIds, now.completed, now.expected);
}

std::expected<json::Value, cli::CatalogError> DependencyCatalog::run_command(
    const std::vector<std::string>& arguments, std::string_view label, const domain::CancellationToken& token) const {
    // There are two ways to fail: the gateway gives no result at all, or it gives one that the
    // success test turns down, using the label and the guidance for its message.
    auto run = gateway_.execute_inner(arguments, std::nullopt, timeout_, token);
    if (!run) return std::unexpected(cli::CatalogError{std::move(run.error())});
    if (auto judged = cli::catalogs::require_successful_catalog_command(*run, label, kGuidance); !judged) {
        return std::unexpected(std::move(judged.error()));
    }
    // The document is the run's own answer: moved out, never copied.
    return std::move(run->json);
}

std::expected<QueriedRecords, cli::CatalogError> DependencyCatalog::query_records(
    std::string_view alias, std::string_view query, const domain::CancellationToken& token) const {
    const std::vector<std::string> arguments{
        "data", "query", "--query", std::string{query}, "--use-tooling-api", "--target-org", std::string{alias}};
    auto document = run_command(arguments, kQueryLabel, token);
    if (!document) return std::unexpected(std::move(document.error()));
    // A document that is not an object leaves the pointer null and so ends in the same
    // malformed-response error as a missing result.
    const auto* object = document->if_object();
    const auto* result = object == nullptr ? nullptr : object->if_contains("result");
    if (result == nullptr || !result->is_object()) {
        return std::unexpected(
            cli::catalogs::malformed_catalog_response(kQueryLabel, kGuidance, "result is missing or is not an object"));
    }
    const auto* records = result->get_object().if_contains("records");
    if (records == nullptr || !records->is_array()) {
        return std::unexpected(cli::catalogs::malformed_catalog_response(
            kQueryLabel, kGuidance, "result.records is missing or is not an array"));
    }
    QueriedRecords answer;
    answer.records.assign(records->get_array().begin(), records->get_array().end());
    // The stated total may differ from the number of records held, and query_dependency_rows
    // compares both with the row cap, so both are handed out.
    answer.count = non_negative_integer(result->get_object().if_contains("totalSize")).value_or(answer.records.size());
    return answer;
}

std::expected<json::Array, cli::CatalogError> DependencyCatalog::list_metadata(
    std::string_view alias, MetadataType type, const domain::CancellationToken& token) const {
    const std::vector<std::string> arguments{"org",
                                             "list",
                                             "metadata",
                                             "--metadata-type",
                                             std::string{type.descriptor().api_name},
                                             "--target-org",
                                             std::string{alias}};
    auto document = run_command(arguments, kListingLabel, token);
    if (!document) return std::unexpected(std::move(document.error()));
    const auto* object = document->if_object();
    const auto* result = object == nullptr ? nullptr : object->if_contains("result");
    if (result == nullptr || !result->is_array()) {
        return std::unexpected(cli::catalogs::malformed_catalog_response(
            kListingLabel, kGuidance, "result is missing or is not an array of metadata entries"));
    }
    return result->get_array();
}

// Works in two batches. The first looks up object ids by name and lists the metadata of the other
// types; the second queries the custom fields and has to wait, because its filter is built from
// the object ids that the first one found. The listings are registered last. The first error ends
// the whole resolution, and no partial index is returned.
std::expected<IdIndex, cli::CatalogError> DependencyCatalog::resolve_ids(std::string_view alias,
                                                                         std::span<const ComponentKey> components,
                                                                         const domain::CancellationToken& token) const {
    // Sets drop repeated names and fix the order, so the same components always give the same
    // chunks.
    std::set<std::string> object_names;
    std::set<std::string> field_objects;
    std::set<MetadataType> types;
    for (const ComponentKey& key : components) {
        if (key.metadata_type.is_object_definition()) {
            object_names.insert(key.name);
        } else if (key.metadata_type == MetadataType::CustomField) {
            // A field needs its object's id as well, so the part before the dot joins both sets. A
            // field name without a dot is passed over and gets no id here.
            if (const auto split = metadata_types::split_once_dot(key.name)) {
                object_names.emplace(split->first);
                field_objects.emplace(split->first);
            }
        } else {
            (void)key.metadata_type.descriptor();  // record-data keys have none: a caller's fault
            types.insert(key.metadata_type);
        }
    }
    // All chunks of both batches are announced before the first query, so the total does not grow
    // while this method runs. With 250 object names, 10 objects with fields and 3 types it rises
    // by 2 + 1 + 3 = 6.
    expect_id_chunks(chunk_count(object_names.size()));
    expect_id_chunks(chunk_count(field_objects.size()));
    expect_id_chunks(types.size());

    IdIndex index;
    const std::vector<std::string> objects(object_names.begin(), object_names.end());
    // Object chunks come first and types after them. The answers are told apart by position alone,
    // so this order must match the loops that read them below.
    std::vector<EntityOrCodeItem> items;
    for (Chunk& chunk : chunks_of(objects)) items.emplace_back(std::move(chunk));
    const std::size_t object_chunks = items.size();
    for (const MetadataType type : types) items.emplace_back(type);
    auto first = cli::run_bounded(
        std::move(items), kMaxWorkers, kWorkerLabel, token,
        [&](EntityOrCodeItem&& item,
            const domain::CancellationToken& job) -> std::expected<std::vector<json::Value>, cli::CatalogError> {
            // Both kinds of item are reduced to a plain list of JSON values, which lets queries
            // and listings share one batch and its limit of 4 workers.
            if (const auto* chunk = std::get_if<Chunk>(&item)) {
                auto answer = query_records(alias, soql(kObjectIdsByName, *chunk), job);
                if (!answer) return std::unexpected(std::move(answer.error()));
                return std::move(answer->records);
            }
            auto listing = list_metadata(alias, std::get<MetadataType>(item), job);
            if (!listing) return std::unexpected(std::move(listing.error()));
            return std::vector<json::Value>(listing->begin(), listing->end());
        });
    if (!first) return std::unexpected(std::move(first.error()));
    // These objects must be registered before the table tokens are built below. Records without an
    // id or a name are passed over without an error.
    for (std::size_t at = 0; at < object_chunks; ++at) {
        for (const json::Value& record : (*first)[at]) {
            const auto* object = record.if_object();
            if (object == nullptr) continue;
            const auto durable_id = required_text(*object, "DurableId");
            const auto name = required_text(*object, "QualifiedApiName");
            if (durable_id && name) index.register_object(*durable_id, *name);
        }
        // Counted here on the calling thread rather than in the worker, so the sink gets its
        // reports one after another, once the batch has returned.
        advance_id_chunk();
    }

    std::vector<std::string> tokens;
    // Each object gives exactly one token, so the number of chunks equals the one announced from
    // field_objects.
    for (const std::string& object : field_objects) tokens.push_back(index.table_token(object));
    auto fields = cli::run_bounded(
        chunks_of(tokens), kMaxWorkers, kWorkerLabel, token,
        [&](Chunk&& chunk,
            const domain::CancellationToken& job) -> std::expected<std::vector<json::Value>, cli::CatalogError> {
            auto answer = query_records(alias, soql(kFieldsOfObjects, chunk), job);
            if (!answer) return std::unexpected(std::move(answer.error()));
            return std::move(answer->records);
        });
    if (!fields) return std::unexpected(std::move(fields.error()));
    for (const std::vector<json::Value>& records : *fields) {
        register_fields(index, records);
        advance_id_chunk();
    }

    // The listings begin right behind the object chunks and follow the set's order, the same order
    // in which they were queued: with 2 object chunks and 3 types they sit at 2, 3 and 4.
    std::size_t at = object_chunks;
    for (const MetadataType type : types) {
        for (const json::Value& entry : (*first)[at]) {
            const auto* object = entry.if_object();
            if (object == nullptr) continue;
            const auto id = required_text(*object, "id");
            const auto full_name = required_text(*object, "fullName");
            // The key takes the type that was asked for, not one read from the entry.
            if (id && full_name) index.register_key(ComponentKey{type, *full_name}, *id);
        }
        ++at;
        advance_id_chunk();
    }
    return index;
}

// Works through a queue in waves of at most 4 chunks. When an answer reaches the row cap, its
// chunk is halved and both halves go to the back of the queue, so 200 ids become 100 and 100, and
// so on until the answers fit or a single id is left. A single id cannot be divided further: its
// rows are kept and a warning is added.
std::expected<std::vector<DependencyRow>, cli::CatalogError> DependencyCatalog::query_dependency_rows(
    std::string_view alias, std::span<const std::string> ids, const domain::CancellationToken& token,
    WarningList& warnings, const IdIndex& index) const {
    std::deque<Chunk> queue;
    for (Chunk& chunk : chunks_of(ids)) queue.push_back(std::move(chunk));
    std::uint32_t finished = 0;
    std::set<std::pair<std::string, std::string>> kept;
    std::vector<DependencyRow> rows;
    while (!queue.empty()) {
        // Taking one wave at a time lets the halves of a capped chunk join a later wave; one batch
        // over the whole queue could not take them in.
        const std::size_t wave_size = std::min(kMaxWorkers, queue.size());
        std::vector<Chunk> wave(std::make_move_iterator(queue.begin()),
                                std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(wave_size)));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(wave_size));
        // Read before any halves are added, and left fixed for the progress totals of this wave.
        const std::size_t left_in_queue = queue.size();
        // The wave is not moved into the call, unlike the other batches, because its chunks are
        // read again below for splitting and for the warning.
        auto answers = cli::run_bounded(wave, kMaxWorkers, kWorkerLabel, token,
                                        [&](Chunk&& chunk, const domain::CancellationToken& job) {
                                            return query_records(alias, soql(kDependencyRecords, chunk), job);
                                        });
        if (!answers) return std::unexpected(std::move(answers.error()));
        for (std::size_t at = 0; at < wave.size(); ++at) {
            Chunk& chunk = wave[at];
            const QueriedRecords& answer = (*answers)[at];
            // A query counts as finished even when its chunk is then split. With 5 chunks the
            // first answer reports 1 of 1 + 3 + 1 = 5. If one of that wave is split, the next wave
            // holds 3 chunks and its first answer reports 5 of 7.
            finished = saturating(static_cast<std::uint64_t>(finished) + 1);
            if (progress_) {
                const std::uint64_t total =
                    static_cast<std::uint64_t>(finished) + (wave.size() - at - 1) + left_in_queue;
                (*progress_)->report(progress::ProgressStage::QueryingDependencies, finished, saturating(total));
            }
            // An answer may state its true total while holding only the capped rows: either sign
            // means the list was cut.
            const bool capped = answer.count == kRowCap || answer.records.size() == kRowCap;
            // The rows of a capped answer are dropped here, since the halves ask for them again.
            // With at least 2 ids both halves are non-empty (5 gives 2 and 3), so each split makes
            // the chunks smaller and the loop ends.
            if (capped && chunk.size() >= 2) {
                const auto middle = chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() / 2);
                queue.emplace_back(chunk.begin(), middle);
                queue.emplace_back(middle, chunk.end());
                continue;
            }
            if (capped) {
                // The warning shows the component's name when the index knows the id, and the bare
                // id otherwise.
                const auto found = index.key_by_id().find(chunk.front());
                const std::string name = found == index.key_by_id().end() ? chunk.front() : found->second.name;
                push_warning(warnings, fmt::format("Dependency list for {} may be incomplete: the API returned the "
                                                   "2000-row cap.",
                                                   name));
            }
            for (const json::Value& record : answer.records) {
                const auto* object = record.if_object();
                if (object == nullptr) continue;
                const auto component = required_text(*object, "MetadataComponentId");
                const auto referenced = required_text(*object, "RefMetadataComponentId");
                const auto type = required_text(*object, "RefMetadataComponentType");
                // Both ids and the type are needed to place a reference, so a record lacking one
                // is dropped. A missing name becomes an empty text, while a missing namespace
                // stays absent, which run_discovery relies on.
                if (!component || !referenced || !type) continue;
                // Ids are cut with short_id so that they can be looked up in the index and
                // compared with each other.
                DependencyRow row{short_id(*component), short_id(*referenced), *type,
                                  required_text(*object, "RefMetadataComponentName").value_or(std::string{}),
                                  required_text(*object, "RefMetadataComponentNamespace")};
                // One row is kept per pair of component and referenced id; the first one met wins.
                if (!kept.emplace(row.metadata_component_id, row.ref_metadata_component_id).second) continue;
                rows.push_back(std::move(row));
            }
        }
    }
    // Splitting changes the order in which answers arrive. Sorting makes the row order, and with
    // it the order of unresolved references, independent of that.
    std::stable_sort(rows.begin(), rows.end());
    return rows;
}

// Looks up fields before objects, because a field record can name a further object whose id is
// unknown. The field records are held back until those objects are registered. On an error the
// index may already have gained entries, and the caller gives up the whole discovery.
std::expected<void, cli::CatalogError> DependencyCatalog::resolve_reference_ids(
    std::string_view alias, std::span<const DependencyRow> rows, IdIndex& index,
    const domain::CancellationToken& token) const {
    // Many rows can point at the same component, so the set makes sure that each unknown id is
    // asked for once.
    const auto unknown_of_type = [&](std::string_view type) {
        std::set<std::string> ids;
        for (const DependencyRow& row : rows) {
            if (row.ref_metadata_component_type == type && !index.key_by_id().contains(row.ref_metadata_component_id)) {
                ids.insert(row.ref_metadata_component_id);
            }
        }
        return ids;
    };
    const std::set<std::string> field_id_set = unknown_of_type("CustomField");
    const std::vector<std::string> field_ids(field_id_set.begin(), field_id_set.end());
    expect_id_chunks(chunk_count(field_ids.size()));
    // With no unknown ids the batch is empty and no command is run.
    const auto run_chunks = [&](std::string_view text, std::span<const std::string> values) {
        return cli::run_bounded(
            chunks_of(values), kMaxWorkers, kWorkerLabel, token,
            [&](Chunk&& chunk,
                const domain::CancellationToken& job) -> std::expected<std::vector<json::Value>, cli::CatalogError> {
                auto answer = query_records(alias, soql(text, chunk), job);
                if (!answer) return std::unexpected(std::move(answer.error()));
                return std::move(answer->records);
            });
    };
    auto field_answers = run_chunks(kReferencedFields, field_ids);
    if (!field_answers) return std::unexpected(std::move(field_answers.error()));
    std::vector<json::Value> field_records;
    for (std::vector<json::Value>& records : *field_answers) {
        std::move(records.begin(), records.end(), std::back_inserter(field_records));
        advance_id_chunk();
    }

    std::set<std::string> object_id_set = unknown_of_type("CustomObject");
    for (const json::Value& record : field_records) {
        const auto* object = record.if_object();
        if (object == nullptr) continue;
        const auto table = required_text(*object, "TableEnumOrId");
        // TableEnumOrId holds an id for a custom object but a name for a standard one, and only an
        // id can be looked up by DurableId.
        if (!table || !is_custom_object_id(*table)) continue;
        // The short form is the one the index uses. It also merges an object found through its
        // field with the same object referenced directly by a row.
        std::string cut = short_id(*table);
        if (!index.object_name_by_id().contains(cut)) object_id_set.insert(std::move(cut));
    }
    const std::vector<std::string> object_ids(object_id_set.begin(), object_id_set.end());
    // This number is known only after the field answers are in, so the progress total can grow at
    // this point.
    expect_id_chunks(chunk_count(object_ids.size()));
    auto object_answers = run_chunks(kReferencedObjects, object_ids);
    if (!object_answers) return std::unexpected(std::move(object_answers.error()));
    for (const std::vector<json::Value>& records : *object_answers) {
        for (const json::Value& record : records) {
            const auto* object = record.if_object();
            if (object == nullptr) continue;
            const auto durable_id = required_text(*object, "DurableId");
            const auto name = required_text(*object, "QualifiedApiName");
            if (durable_id && name) index.register_object(*durable_id, *name);
        }
        advance_id_chunk();
    }
    // Has to come after the object loop, so that the index already knows the objects these fields
    // belong to.
    register_fields(index, field_records);
    return {};
}

// Resolves the components' ids, fetches their dependency rows, completes the index with the
// referenced ids, and only then sorts each row into an edge, an unresolved reference or nothing.
// The order matters: the rows are matched through the index, so it must be complete before the
// loop. An error at any stage ends the run without a partial graph.
std::expected<DependencyGraph, cli::CatalogError> DependencyCatalog::run_discovery(
    std::string_view alias, std::span<const ComponentKey> components, const domain::CancellationToken& token) const {
    auto index = resolve_ids(alias, components, token);
    if (!index) return std::unexpected(std::move(index.error()));
    std::vector<std::string> ids;
    std::set<std::string, std::less<>> seen;
    // A component without a known id is left out and gets no edges. The set keeps a repeated
    // component from being queried twice, while the list keeps the components' order.
    for (const ComponentKey& key : components) {
        const auto found = index->id_by_key().find(key);
        if (found == index->id_by_key().end()) continue;
        if (seen.insert(found->second).second) ids.push_back(found->second);
    }
    DependencyGraph graph;
    auto rows = query_dependency_rows(alias, ids, token, graph.warnings, *index);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (auto resolved = resolve_reference_ids(alias, *rows, *index, token); !resolved) {
        return std::unexpected(std::move(resolved.error()));
    }

    // Remembers every reference text per component, including those beyond the limit, so a
    // repeated one neither appears twice nor raises the overflow count.
    std::map<ComponentKey, std::set<std::string>> met;
    std::map<ComponentKey, std::size_t> overflow;
    for (const DependencyRow& row : *rows) {
        const auto source_entry = index->key_by_id().find(row.metadata_component_id);
        if (source_entry == index->key_by_id().end()) continue;
        const ComponentKey& source = source_entry->second;
        const auto referenced_entry = index->key_by_id().find(row.ref_metadata_component_id);
        const bool referenced_known = referenced_entry != index->key_by_id().end();
        // Prefers the index's name, which for a field includes its object, over the name the row
        // carries.
        const std::string& display = referenced_known ? referenced_entry->second.name : row.ref_metadata_component_name;
        const std::string reference = fmt::format("{} {}", row.ref_metadata_component_type, display);
        // A reference with a namespace comes from a package, so it becomes neither an edge nor an
        // unresolved entry.
        if (row.ref_metadata_component_namespace) continue;
        const std::string& type = row.ref_metadata_component_type;
        const std::string& name = row.ref_metadata_component_name;
        std::optional<ComponentKey> required;
        bool unresolved = false;
        // Flows are the one type that can end as unresolved. A name with a double underscore is
        // passed over first; of the rest, a valid full name becomes an edge and any other is
        // listed for the user.
        if (type == "Flow") {
            if (name.find("__") != std::string::npos) continue;
            if (metadata_types::is_valid_flow_full_name(name)) {
                required = ComponentKey{MetadataType::Flow, name};
            } else {
                unresolved = true;
            }
        } else if (type == "ApexPage" || type == "ApexClass" || type == "ApexTrigger" ||
                   type == "AuraDefinitionBundle" || type == "LightningComponentBundle") {
            // The key is built from the row's own type and name, so these edges do not need the
            // component's id to be in the index.
            const auto code_type = metadata_types::metadata_type_by_wire_id(type);
            if (!code_type || name.find("__") != std::string::npos) continue;
            required = ComponentKey{*code_type, name};
        } else if (type == "CustomField" || type == "CustomObject") {
            // The key comes from the index, not from the row, so an id that is still unknown after
            // the lookups is passed over.
            if (!referenced_known) continue;
            const ComponentKey& key = referenced_entry->second;
            // The index may hold the id under another kind of component than the row claims; such
            // a row gives no edge.
            const bool fits = type == "CustomField" ? key.metadata_type == MetadataType::CustomField
                                                    : key.metadata_type.is_object_definition();
            // Only the part after the dot is tested: for "Account.Region__c" that is "Region__c",
            // while an object's name is tested whole.
            if (!fits || metadata_types::NamespacePolicy::is_packaged_field(name_after_dot(key.name))) continue;
            required = key;
        } else {
            continue;
        }
        if (required) {
            // The entry is created only after the self-reference test; creating it earlier would
            // leave an empty set for a component that refers only to itself.
            if (*required != source) graph.edges[source].insert(std::move(*required));
            continue;
        }
        if (unresolved && met[source].insert(reference).second) {
            auto& list = graph.unresolved[source];
            // With 23 different references the first 20 are listed and the other 3 are counted,
            // which gives the closing text "... and 3 more".
            if (list.size() >= kMaxUnresolvedPerKey) {
                ++overflow[source];
            } else {
                list.push_back({reference, fmt::format("{}: could not be matched automatically; make sure it exists "
                                                       "in the target org or select it manually.",
                                                       reference)});
            }
        }
    }
    // Added after the loop, because the counts are final only once all rows have been seen.
    for (const auto& [source, count] : overflow) {
        graph.unresolved[source].push_back({std::string{}, fmt::format("... and {} more", count)});
    }
    return graph;
}

std::expected<DiscoveryOutcome, cli::CatalogError> DependencyCatalog::discover(
    std::string_view alias, std::span<const ComponentKey> components, const domain::CancellationToken& token) const {
    // Checked before the component list, so a blank alias is refused even when there is nothing to
    // discover.
    support::require(!text::is_blank(alias), "Source alias must not be blank");
    using Answer = std::expected<DiscoveryOutcome, cli::CatalogError>;
    // Without components the answer is an empty graph, and no command is run.
    if (components.empty()) return Answer(std::in_place, std::in_place_type<DependencyGraph>);
    auto graph = run_discovery(alias, components, token);
    if (graph) return Answer(std::in_place, std::in_place_type<DependencyGraph>, std::move(*graph));
    // A cancellation must stay an error, so that the caller can tell a stopped run from one that
    // failed. Other failures become the message below, in the place of a graph.
    if (graph.error().is_cancelled()) return std::unexpected(std::move(graph.error()));
    return DiscoveryOutcome{fmt::format("Dependency auto-selection is disabled: {}",
                                        text::first_chars(graph.error().message(), kMaxDisabledDetailChars))};
}

}  // namespace ambrel::dependency
