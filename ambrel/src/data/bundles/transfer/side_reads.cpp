/*
 * Finds what an org already holds for a plan by turning each planned layer into chunked SOQL
 * queries and filing the returned rows under natural keys. For a layer, the read is planned first:
 * which columns this side can select, and which fields, links and reference paths to take out of a
 * row afterwards. Each row then yields a key and an Id, and its record is appended to the list
 * kept for that key. One result map and one position in it are carried through all layers and
 * chunks. The column table, the key builder and the filter column must agree for each layer, since
 * a key part that isn't selected can't be read back.
 */
#include "data/bundles/transfer/side_reads.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/bundles/identity/identity.hpp"
#include "data/bundles/transfer/record_views.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

constexpr std::string_view kNoteFormat = "{} records of {}";
// The values for the last placeholder must arrive already escaped and quoted, because formatting
// adds nothing but the brackets around them.
constexpr std::string_view kQueryFormat = "SELECT {} FROM {} WHERE {} IN ({})";

// The natural-key columns of a layer, in key order, and the column its query filters on.
struct LayerColumns {
    // Points into the constant arrays below, which live as long as the program, so the struct can
    // be returned by value.
    std::span<const std::string_view> identity;
    // Must name the column that holds the first key member, because the query compares it with the
    // identities taken from the planned keys.
    std::string_view filter;
};

constexpr std::array<std::string_view, 1> kCodeColumns = {"Code"};
constexpr std::array<std::string_view, 1> kNameColumns = {"Name"};
constexpr std::array<std::string_view, 2> kGroupColumns = {"ParentProduct.Name", "Name"};
constexpr std::array<std::string_view, 4> kComponentColumns = {
    "ParentProduct.Name", "ChildProduct.Name", "ChildProductClassification.Code", "ProductComponentGroup.Name"};
constexpr std::array<std::string_view, 2> kOptionColumns = {"Product2.Name", "ProductSellingModel.Name"};
constexpr std::array<std::string_view, 4> kEntryColumns = {"Product2.Name", "Pricebook2.Name",
                                                           "ProductSellingModel.Name", "CurrencyIsoCode"};

LayerColumns columns_of(Layer layer) {
    switch (layer) {
        case Layer::ProductClassification: return {kCodeColumns, "Code"};
        case Layer::Product2: return {kNameColumns, "Name"};
        case Layer::ProductComponentGroup: return {kGroupColumns, "ParentProduct.Name"};
        case Layer::ProductRelatedComponent: return {kComponentColumns, "ParentProduct.Name"};
        case Layer::ProductSellingModelOption: return {kOptionColumns, "Product2.Name"};
        case Layer::PricebookEntry: return {kEntryColumns, "Product2.Name"};
    }
    // Reached only by a layer value outside the cases above, which is then read by name.
    return {kNameColumns, "Name"};
}

// The natural key of a queried record of the layer; none when a required part is missing.
std::optional<RecordKey> natural_key(Layer layer, const json::Object& row) {
    using identity::lookup;
    using identity::normalized_member;
    // Key parts are read from the row in the same shape as the columns selected for the layer. A
    // dotted column such as ParentProduct.Name comes back as a nested object, hence lookup with
    // two names, while a plain column goes through normalized_member.
    switch (layer) {
        case Layer::ProductClassification:
            if (auto code = normalized_member(row, "Code")) {
                return RecordKey(RecordKey::ProductClassification{std::move(*code)});
            }
            return std::nullopt;
        case Layer::Product2:
            if (auto name = normalized_member(row, "Name")) {
                return RecordKey(RecordKey::Product2{std::move(*name)});
            }
            return std::nullopt;
        case Layer::ProductComponentGroup: {
            auto parent = lookup(row, "ParentProduct", "Name");
            auto name = normalized_member(row, "Name");
            if (!parent || !name) {
                return std::nullopt;
            }
            return RecordKey(RecordKey::ProductComponentGroup{std::move(*parent), std::move(*name)});
        }
        case Layer::ProductRelatedComponent: {
            auto parent = lookup(row, "ParentProduct", "Name");
            auto child = lookup(row, "ChildProduct", "Name");
            // A component's child is either a product or a classification. The product name wins,
            // and the classification code stands in when there is no product, so a row with only
            // the code "LAPTOPS" gets that as its child.
            if (!child) {
                child = lookup(row, "ChildProductClassification", "Code");
            }
            if (!parent || !child) {
                return std::nullopt;
            }
            // The group is optional: a component outside any group still gets a key, with none in
            // that place.
            return RecordKey(RecordKey::ProductRelatedComponent{std::move(*parent), std::move(*child),
                                                                lookup(row, "ProductComponentGroup", "Name")});
        }
        case Layer::ProductSellingModelOption: {
            auto product = lookup(row, "Product2", "Name");
            auto model = lookup(row, "ProductSellingModel", "Name");
            if (!product || !model) {
                return std::nullopt;
            }
            return RecordKey(RecordKey::ProductSellingModelOption{std::move(*product), std::move(*model)});
        }
        case Layer::PricebookEntry: {
            auto product = lookup(row, "Product2", "Name");
            auto book = lookup(row, "Pricebook2", "Name");
            if (!product || !book) {
                return std::nullopt;
            }
            // Selling model and currency may be missing without losing the row, for example in an
            // org that has no currency column.
            return RecordKey(RecordKey::PricebookEntry{std::move(*product), std::move(*book),
                                                       lookup(row, "ProductSellingModel", "Name"),
                                                       normalized_member(row, "CurrencyIsoCode")});
        }
    }
    return std::nullopt;
}

// What one layer's queries select and how their rows are read.
struct LayerRead {
    std::vector<std::string> columns;
    // Every field of the layer's planned records, selected or not.
    std::vector<std::string> fields;
    std::vector<std::string> link_fields;
    std::vector<std::pair<std::string, std::string>> paths;
    std::optional<std::string> key_field;
};

// Builds the column list in a fixed order: Id, key field, planned fields, natural-key columns and,
// for the target, links and reference paths. The source read leaves link_fields and paths empty,
// so its records carry no links.
LayerRead plan_layer_read(Layer layer, Side side, const TransferPlan& plan, const TransferSchemas& schemas) {
    const std::string object(layer_object(layer));
    const auto& describes = side == Side::Target ? schemas.target : schemas.source;
    const auto described = describes.find(object);
    // False for every field when this side has no describe for the object, which leaves Id and the
    // dotted key columns as the columns that don't depend on it.
    const auto holds = [&](std::string_view field) {
        return described != describes.end() && described->second.fields.contains(field);
    };

    LayerRead read;
    // The same field can be both a planned field and a key column, such as Name, and SOQL rejects
    // a query that selects a field twice.
    const auto add = [&](std::string column) {
        if (std::find(read.columns.begin(), read.columns.end(), column) == read.columns.end()) {
            read.columns.push_back(std::move(column));
        }
    };
    add("Id");
    // The key field is remembered even when this side doesn't describe it. It is then not selected
    // here, and a row without it simply gives a record with no key value.
    if (const auto key = schemas.keys.find(object); key != schemas.keys.end()) {
        read.key_field = key->second.field;
        if (holds(key->second.field)) {
            add(key->second.field);
        }
    }
    read.fields = layer_fields(plan.records, layer);
    for (auto& field : known_fields(read.fields, schemas, side, object)) {
        add(std::move(field));
    }
    // Dotted columns skip the describe check because it knows only the object's own fields, not
    // paths through a relationship. A plain column such as CurrencyIsoCode is selected only where
    // the org has it, as one unknown column would fail the whole query.
    for (const auto column : columns_of(layer).identity) {
        if (column.find('.') != std::string_view::npos || holds(column)) {
            add(std::string(column));
        }
    }
    if (side == Side::Target) {
        read.link_fields = known_fields(layer_link_fields(plan.records, layer), schemas, side, object);
        for (const auto& field : read.link_fields) {
            add(field);
        }
        if (described != describes.end()) {
            read.paths = target_reference_paths(read.link_fields, described->second);
            push_reference_columns(read.columns, read.paths);
        }
    }
    return read;
}

ExistingRecord existing_record(std::string id, const json::Object& row, const LayerRead& read, SideDetail detail) {
    ExistingRecord record;
    record.id = std::move(id);
    // Leaves before values, links and dangling references are built, so the caller saves that work
    // and memory although the query selected the columns.
    if (detail == SideDetail::IdentityOnly) {
        if (read.key_field) {
            record.key_value = read_field(row, *read.key_field);
        }
        return record;
    }
    // Both field lists are ascending and distinct, so every entry goes at the end.
    for (const auto& field : read.fields) {
        // A null or unselected field gets no entry, so a missing entry means there was no value to
        // read, while an empty string is kept as a value.
        if (auto value = read_field(row, field)) {
            record.values.emplace_hint(record.values.end(), field, std::move(*value));
        }
    }
    for (const auto& field : read.link_fields) {
        if (auto value = read_field(row, field)) {
            record.links.emplace_hint(record.links.end(), field, std::move(*value));
        }
    }
    record.dangling = dangling_references(row, read.paths);
    if (read.key_field) {
        record.key_value = read_field(row, *read.key_field);
    }
    return record;
}

// The records under `key`, created when new. Rows mostly come in key order, so the entry after the
// last one placed is tried first; `last` then names the key's entry.
std::vector<ExistingRecord>& place(SideRecords& records, SideRecords::iterator& last, RecordKey key) {
    // Only the first call finds no last entry. After that, keys A, A, B take the short ways: the
    // second A reuses the entry and B is inserted right behind it. A later A falls through to the
    // ordinary search below.
    if (last != records.end()) {
        if (last->first == key) {
            return last->second;
        }
        const auto next = std::next(last);
        // Both comparisons are needed: the key must sort after the last entry and before its
        // successor, otherwise the hint would be wrong or the key might already exist further on.
        if (last->first < key && (next == records.end() || key < next->first)) {
            last = records.emplace_hint(next, std::move(key), std::vector<ExistingRecord>{});
            return last->second;
        }
    }
    // An existing key keeps its records, since try_emplace adds an empty list only for a new one.
    last = records.try_emplace(std::move(key)).first;
    return last->second;
}

}  // namespace

ChannelResult<SideRecords> read_side(synthesis::RecordChannels& channels, std::string_view org,
                                     std::string_view endpoint_label, Side side, const TransferPlan& plan,
                                     const TransferSchemas& schemas, const Progress& note,
                                     const domain::CancellationToken& token) {
    return read_side(channels, org, endpoint_label, side, plan, schemas, note, token, SideDetail::Full);
}

ChannelResult<SideRecords> read_side(synthesis::RecordChannels& channels, std::string_view org,
                                     std::string_view endpoint_label, Side side, const TransferPlan& plan,
                                     const TransferSchemas& schemas, const Progress& note,
                                     const domain::CancellationToken& token, SideDetail detail) {
    SideRecords records;
    // Lives outside both loops so that the position carries over from one chunk or layer to the
    // next.
    auto last = records.end();
    for (const auto& [layer, identities] : layer_identities(plan.records)) {
        const auto object = layer_object(layer);
        note(fmt::format(fmt::runtime(kNoteFormat), object, endpoint_label));
        const auto read = plan_layer_read(layer, side, plan, schemas);
        std::string select;
        for (const auto& column : read.columns) {
            select += select.empty() ? "" : ", ";
            select += column;
        }
        const auto filter = columns_of(layer).filter;
        // With a limit of 200, 450 identities give chunks starting at 0, 200 and 400, the last
        // holding 50. Layers without planned records don't appear in the outer loop, so no query
        // has an empty IN list.
        for (std::size_t start = 0; start < identities.size(); start += synthesis::kMaxRecordsPerRequest) {
            const auto count = std::min(synthesis::kMaxRecordsPerRequest, identities.size() - start);
            const std::span<const std::string> chunk(identities.data() + start, count);
            auto rows = channels.query(
                org, fmt::format(fmt::runtime(kQueryFormat), select, object, filter, quoted_list(chunk)), token);
            if (!rows) {
                return std::unexpected(rows.error());
            }
            for (const auto& done : *rows) {
                auto key = natural_key(layer, done);
                auto id = identity::record_id(done);
                if (!key || !id) {
                    continue;
                }
                // Rows that share a natural key are all kept under it, so a caller can see that a
                // key has more than one record.
                place(records, last, std::move(*key)).push_back(existing_record(std::move(*id), done, read, detail));
            }
        }
    }
    return records;
}

}  // namespace ambrel::data::bundles::transfer
