/*
 * Builds the plan in one pass over the documents, with a single `Planner` collecting the records
 * of them all. `add_document` makes a key from each row and hands it to `fresh`, which either
 * appends a record for the caller to complete or only notes the document on the record already
 * there; root products go through `replace` instead. Links hold keys, not positions, so a record
 * may refer to one that is planned later. `take_sorted` must come last, since it empties the
 * records that the key index points to.
 */
#include "data/bundles/transfer/planning.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "data/bundles/transfer/decide.hpp"
#include "data/bundles/transfer/record_views.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using K = RecordKey;
using C = CatalogRef;
using ParentMap = std::map<std::string, std::string, std::less<>>;

// The target takes a product's price in any other price book only once its standard price exists, so
// entries on the standard price book go one batch ahead of every other entry.
constexpr std::uint64_t kStandardPriceDepth = 0;
constexpr std::uint64_t kOtherPriceDepth = 1;

// A hash of a record key for the planner's lookups; the plan's order comes from sorting, never from it.
struct KeyHash {
    // Folds one text into the running hash. Shifting the seed makes the result depend on the order
    // of the members, so swapping two texts normally gives another hash.
    static void mix(std::size_t& seed, std::string_view text) noexcept {
        seed ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    // Without this overload a std::string would convert equally well to a string_view and to an
    // optional, and the call would be ambiguous.
    static void mix(std::size_t& seed, const std::string& text) noexcept { mix(seed, std::string_view(text)); }
    static void mix(std::size_t& seed, const std::optional<std::string>& text) noexcept {
        // An absent member mixes in a fixed constant, so a missing selling model normally hashes
        // differently from an empty one. Key equality has the last word, so a clash costs time but
        // never merges two records.
        seed ^= (text ? std::hash<std::string_view>{}(*text) : 0x51ed27ULL) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
                (seed >> 2);
    }
    std::size_t operator()(const RecordKey& key) const noexcept {
        // Starting from the variant index keeps layers apart when their texts agree, such as a
        // classification with code X and a product named X.
        std::size_t seed = key.value().index();
        std::visit(
            [&](const auto& k) {
                using Key = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<Key, K::ProductClassification>) {
                    mix(seed, k.code);
                } else if constexpr (std::is_same_v<Key, K::Product2>) {
                    mix(seed, k.name);
                } else if constexpr (std::is_same_v<Key, K::ProductComponentGroup>) {
                    mix(seed, k.product);
                    mix(seed, k.name);
                } else if constexpr (std::is_same_v<Key, K::ProductRelatedComponent>) {
                    mix(seed, k.parent);
                    mix(seed, k.child);
                    mix(seed, k.group);
                } else if constexpr (std::is_same_v<Key, K::ProductSellingModelOption>) {
                    mix(seed, k.product);
                    mix(seed, k.selling_model);
                } else {
                    // This branch takes whatever alternative is left, here `PricebookEntry`. A new
                    // kind of key needs a branch of its own above, or it must have these same four
                    // members to compile.
                    mix(seed, k.product);
                    mix(seed, k.price_book);
                    mix(seed, k.selling_model);
                    mix(seed, k.currency);
                }
            },
            key.value());
        return seed;
    }
};

class Planner {
public:
    // Plans one parsed document, whose name is also the key of its root product. The pointer that
    // `fresh` returns leads into `records_` and may dangle after the next append, so each block
    // completes its record before asking for another.
    void add_document(const std::string& name, const document::BundleDocument& doc) {
        // Both parent maps are filled before any depth is computed, because a row may stand ahead
        // of its parent and the depth needs the entire chain.
        ParentMap classification_parents;
        for (const auto& row : doc.classifications) {
            if (row.parent) {
                classification_parents[row.code] = *row.parent;
            }
        }
        ParentMap group_parents;
        for (const auto& row : doc.groups) {
            if (row.parent) {
                group_parents[row.name] = *row.parent;
            }
        }
        for (const auto& row : doc.classifications) {
            if (auto* record = fresh(name, K::ProductClassification{row.code}, row.fields)) {
                // If B has parent A and C has parent B, C has two ancestors and takes depth 2,
                // which puts it in a later batch than both. The chain is read from this document
                // alone, and a document that finds the record already planned does not change its
                // depth.
                record->depth = chain_depth(row.code, classification_parents);
                if (row.parent) {
                    record->links.emplace_back("ParentProductClassificationId", K::ProductClassification{*row.parent});
                }
            }
        }
        {
            // The root goes in before the child products, so a child row with the document's own
            // name finds the key taken and cannot displace the root's definition.
            PlannedRecord root{{}, {}, K::Product2{name}, 0, doc.product, {name}};
            if (doc.based_on) {
                root.links.emplace_back("BasedOnId", K::ProductClassification{*doc.based_on});
            }
            replace(std::move(root));
        }
        for (const auto& row : doc.child_products) {
            if (auto* record = fresh(name, K::Product2{row.name}, row.fields)) {
                if (row.based_on) {
                    record->links.emplace_back("BasedOnId", K::ProductClassification{*row.based_on});
                }
            }
        }
        for (const auto& row : doc.groups) {
            // The key includes the root product, so groups of the same name in two bundles stay
            // two records. Within one document the bare name is enough, which is why
            // `group_parents` uses it alone.
            if (auto* record = fresh(name, K::ProductComponentGroup{name, row.name}, row.fields)) {
                record->depth = chain_depth(row.name, group_parents);
                record->links.reserve(2);
                record->links.emplace_back("ParentProductId", K::Product2{name});
                if (row.parent) {
                    record->links.emplace_back("ParentGroupId", K::ProductComponentGroup{name, *row.parent});
                }
            }
        }
        for (const auto& row : doc.components) {
            const auto& identity = row.identity;
            // A second row with the same child in the same group is dropped, whatever its other
            // values. The same child in another group, or in no group, is a separate record.
            auto* record = fresh(name, K::ProductRelatedComponent{name, identity.child, identity.group}, row.fields);
            if (record == nullptr) {
                continue;
            }
            record->links.reserve(3);
            record->links.emplace_back("ParentProductId", K::Product2{name});
            // The kind has to be taken from the row here, as it cannot be recovered from the key
            // afterwards.
            if (identity.kind == identity::ComponentChildKind::Product) {
                record->links.emplace_back("ChildProductId", K::Product2{identity.child});
            } else {
                record->links.emplace_back("ChildProductClassificationId", K::ProductClassification{identity.child});
            }
            if (identity.group) {
                record->links.emplace_back("ProductComponentGroupId", K::ProductComponentGroup{name, *identity.group});
            }
            if (row.relationship_type || row.parent_selling_model || row.child_selling_model) {
                record->catalog_links.reserve(3);
            }
            if (row.relationship_type) {
                record->catalog_links.emplace_back("ProductRelationshipTypeId",
                                                   C::RelationshipType{*row.relationship_type});
            }
            if (row.parent_selling_model) {
                record->catalog_links.emplace_back("ParentSellingModelId", C::SellingModel{*row.parent_selling_model});
            }
            if (row.child_selling_model) {
                record->catalog_links.emplace_back("ChildSellingModelId", C::SellingModel{*row.child_selling_model});
            }
        }
        for (const auto& row : doc.selling_model_options) {
            const auto& identity = row.identity;
            if (auto* record =
                    fresh(name, K::ProductSellingModelOption{identity.product, identity.selling_model}, row.fields)) {
                record->links.emplace_back("Product2Id", K::Product2{identity.product});
                // The selling model's name serves twice: in the key it tells options of one
                // product apart, and here it is what `TargetCatalogs::resolve` turns into a target
                // id.
                record->catalog_links.emplace_back("ProductSellingModelId", C::SellingModel{identity.selling_model});
            }
        }
        for (const auto& row : doc.price_book_entries) {
            const auto& identity = row.identity;
            auto* record = fresh(
                name,
                K::PricebookEntry{identity.product, identity.price_book, identity.selling_model, identity.currency},
                row.fields);
            if (record == nullptr) {
                continue;
            }
            record->depth = row.standard ? kStandardPriceDepth : kOtherPriceDepth;
            record->links.emplace_back("Product2Id", K::Product2{identity.product});
            record->catalog_links.reserve(identity.selling_model ? 2 : 1);
            // The standard flag travels with the name because resolving depends on it. Currency
            // gets no link: it only tells entries apart within the key.
            record->catalog_links.emplace_back("Pricebook2Id", C::PriceBook{identity.price_book, row.standard});
            if (identity.selling_model) {
                record->catalog_links.emplace_back("ProductSellingModelId", C::SellingModel{*identity.selling_model});
            }
        }
    }

    // Hands over the records and spends the planner: `records_` is left with moved-from objects
    // and `index_` with their positions, so no document may be added afterwards.
    std::vector<PlannedRecord> take_sorted() {
        // Sorting positions rather than records moves each record once; keys are distinct, so the
        // order is total and the same as a stable sort's.
        std::vector<PlannedRecord*> order;
        order.reserve(records_.size());
        for (auto& record : records_) {
            order.push_back(&record);
        }
        // The pointers hold because `records_` is not resized from here on, and the comparisons
        // are all done before the first move empties a record.
        std::sort(order.begin(), order.end(),
                  [](const PlannedRecord* a, const PlannedRecord* b) { return plan_order_before(*a, *b); });
        std::vector<PlannedRecord> records;
        records.reserve(records_.size());
        for (auto* record : order) {
            records.push_back(std::move(*record));
        }
        return records;
    }

private:
    // The new record of the key, for the caller to complete, or null when an earlier document already
    // planned it (its definition stays; the document joins its bundles).
    PlannedRecord* fresh(const std::string& document, RecordKey key, const document::FieldSet& fields) {
        // The position is read before the append, so it is the one the new record will take: with
        // three records stored, the key maps to 3. A repeated row within one document also ends up
        // in the branch below, and its first row stays.
        const auto [found, inserted] = index_.try_emplace(std::move(key), records_.size());
        if (!inserted) {
            records_[found->second].bundles.insert(document);
            return nullptr;
        }
        // The key was moved into the index just above, so the record takes its copy from there.
        records_.push_back(PlannedRecord{{}, {}, found->first.clone(), 0, fields, {document}});
        return &records_.back();
    }

    // A root product's own definition wins over any earlier one; the bundles add up.
    void replace(PlannedRecord record) {
        const auto [found, inserted] = index_.try_emplace(record.key.clone(), records_.size());
        if (inserted) {
            records_.push_back(std::move(record));
            return;
        }
        auto& existing = records_[found->second];
        // If document A planned child B, the record's bundles are {A}; when document B arrives
        // they become {A, B}. The earlier fields and links are dropped, while the position stays,
        // so `index_` needs no update.
        record.bundles.insert(existing.bundles.begin(), existing.bundles.end());
        existing = std::move(record);
    }

    // Records in first-seen order; `index_` gives a key's position.
    std::vector<PlannedRecord> records_;
    std::unordered_map<RecordKey, std::size_t, KeyHash> index_;
};

}  // namespace

TransferPlan plan_transfer(const std::map<std::string, std::string>& documents) {
    Planner planner;
    TransferPlan plan;
    // The map yields the documents in name order, so which definition of a shared record comes
    // first does not depend on the order of selection.
    for (const auto& [name, text] : documents) {
        auto parsed = document::parse_bundle_document(text);
        if (!parsed) {
            // Leaves the loop body before `add_document`, so a failed document adds no records.
            // With A, B and C, where B does not parse, the plan holds the records of A and C and
            // one error.
            plan.errors.push_back(PlanError{name, parsed.error().message()});
            continue;
        }
        planner.add_document(name, *parsed);
    }
    plan.records = planner.take_sorted();
    return plan;
}

// Looks only at this document's own child rows and opens none of the bundles it names; a name
// listed twice comes back twice.
std::vector<std::string> child_bundle_names(const document::BundleDocument& document) {
    std::vector<std::string> names;
    for (const auto& row : document.child_products) {
        if (row.bundle) {
            names.push_back(row.name);
        }
    }
    return names;
}

}  // namespace ambrel::data::bundles::transfer
