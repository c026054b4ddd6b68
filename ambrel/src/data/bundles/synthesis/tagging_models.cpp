/*
 * Finds which models are tied to the given bundles by narrowing one id map step by step. Model
 * rows are read first and filtered into id → name; then the bundle names are resolved to product
 * ids, which seed `addressees`. Group and component rows spread each product's bundle names to
 * further record ids, and the final query looks up tag rows that point at one of those ids. The
 * queries must run in this order, because each one takes its IN list or its filter from what
 * earlier ones stored. The callbacks share `addressees`, `models` and `result` by reference.
 */
#include "data/bundles/synthesis/tagging_models.hpp"

#include <utility>
#include <vector>

#include "data/bundles/identity/identity.hpp"
#include "data/bundles/synthesis/chunked_query.hpp"
#include "data/bundles/synthesis/query_text.hpp"
#include "data/bundles/synthesis/synthesize.hpp"
#include "metadata_types/name_rules.hpp"

namespace ambrel::data::bundles::synthesis {

namespace {

using identity::normalized_member;
using identity::record_id;
using Rows = std::vector<json::Object>;
// Record id (product, group, related component or child product) → the bundle names it belongs to.
using Addressees = std::map<std::string, std::set<std::string>>;

constexpr std::string_view kBundleProductsBefore = "SELECT Id, Name FROM Product2 WHERE Type = 'Bundle' AND Name IN (";
constexpr std::string_view kGroupsBefore =
    "SELECT Id, ParentProductId FROM ProductComponentGroup WHERE ParentProductId IN (";
constexpr std::string_view kComponentsBefore =
    "SELECT Id, ParentProductId, ChildProductId FROM ProductRelatedComponent WHERE ParentProductId IN (";
constexpr std::string_view kTagAddresseesBefore =
    "SELECT ExpressionSetId, ReferenceObjectId FROM ExpressionSetConstraintObj WHERE ReferenceObjectId IN (";

// Copies the ids into a list of their own, so callbacks can add to the map while a query works
// through the list. Ids come out ascending and without duplicates.
std::vector<std::string> keys_of(const Addressees& addressees) {
    std::vector<std::string> keys;
    keys.reserve(addressees.size());
    for (const auto& [id, names] : addressees) keys.push_back(id);
    return keys;
}

// The names the parent holds now (none without an entry), for a row that has both ids.
std::optional<std::pair<std::string, std::set<std::string>>> parent_names(const Addressees& addressees,
                                                                          const json::Object& row) {
    auto id = record_id(row);
    const auto parent = normalized_member(row, "ParentProductId");
    if (!id || !parent) return std::nullopt;
    const auto found = addressees.find(*parent);
    // The set is copied out on purpose: the callers insert it into other entries of the same map,
    // and a component whose child is its own parent would otherwise insert a set's range into
    // itself. A parent without an entry gives an empty set, not nullopt.
    return std::pair{std::move(*id), found == addressees.end() ? std::set<std::string>{} : found->second};
}

}  // namespace

ChannelResult<TaggingModels> tagging_models_for_bundles(RecordChannels& channels, std::string_view org,
                                                        const std::set<std::string>& bundle_names,
                                                        const domain::CancellationToken& token) {
    if (bundle_names.empty()) return TaggingModels{};

    auto schema = channels.describe(org, kExpressionSet, token);
    if (!schema) return std::unexpected(std::move(schema.error()));
    // An org without the object is no failure: the answer is an empty map, and the model query,
    // which would name that object, is not sent.
    if (!*schema) return TaggingModels{};

    auto model_rows = channels.query(org, kExpressionSetQuery, token);
    if (!model_rows) return std::unexpected(std::move(model_rows.error()));
    // ExpressionSet id → model API name.
    std::map<std::string, std::string> models;
    for (const json::Object& row : *model_rows) {
        auto id = record_id(row);
        auto name = normalized_member(row, "ApiName");
        if (!id || !name) continue;
        // Any namespace prefix on the definition drops the row. Its id then never enters `models`,
        // so its tag rows are ignored further down as well.
        if (identity::lookup(row, "ExpressionSetDefinition", "NamespacePrefix")) continue;
        if (!metadata_types::is_valid_record_row_name(*name)) continue;
        models.insert_or_assign(std::move(*id), std::move(*name));
    }
    if (models.empty()) return TaggingModels{};

    std::vector<std::string> names;
    for (const std::string& name : bundle_names) {
        // Names that break the row name rule are dropped here, so they never become part of the IN
        // list of the product query.
        if (metadata_types::is_valid_record_row_name(name)) names.push_back(name);
    }
    if (names.empty()) return TaggingModels{};

    Addressees addressees;
    auto read =
        query_in_chunks(channels, org, kBundleProductsBefore, names, kBundleProductsAfter, token, [&](Rows& rows) {
            // Rows come in ascending id order, so the first row of a name is its lowest id.
            std::map<std::string, std::string> first_of_name;
            for (const json::Object& row : rows) {
                auto id = record_id(row);
                auto name = normalized_member(row, "Name");
                // try_emplace keeps the entry that is already there, which is what makes the first
                // row win; insert_or_assign would keep the highest id instead.
                if (id && name) first_of_name.try_emplace(std::move(*name), std::move(*id));
            }
            for (auto& [name, id] : first_of_name) addressees[id].insert(name);
        });
    if (!read) return std::unexpected(std::move(read.error()));

    // Taken before the group and component queries run, so the ids their callbacks add to
    // `addressees` are not themselves queried as parents.
    const std::vector<std::string> product_ids = keys_of(addressees);
    // Both queries run over the same product ids, and both pass the parent's names on. If product
    // P1 stands for bundle "Kit", its group G1, its component C1 and that component's child P2 all
    // end up with {"Kit"}.
    const ChunkQuery parent_queries[] = {
        {std::string(kGroupsBefore), std::string(kCloseList),
         [&](Rows& rows) {
             for (const json::Object& row : rows) {
                 if (auto found = parent_names(addressees, row)) {
                     addressees[found->first].insert(found->second.begin(), found->second.end());
                 }
             }
         }},
        {std::string(kComponentsBefore), std::string(kCloseList),
         [&](Rows& rows) {
             for (const json::Object& row : rows) {
                 auto found = parent_names(addressees, row);
                 if (!found) continue;
                 // A component without a usable child id still counts itself, because a tag row
                 // may point at the component record rather than at the product.
                 if (const auto child = normalized_member(row, "ChildProductId")) {
                     // Inserting merges with what is there: a child used by two bundles carries
                     // both names.
                     addressees[*child].insert(found->second.begin(), found->second.end());
                 }
                 addressees[found->first].insert(found->second.begin(), found->second.end());
             }
         }},
    };
    read = query_in_chunks(channels, org, product_ids, parent_queries, token);
    if (!read) return std::unexpected(std::move(read.error()));

    TaggingModels result;
    read =
        query_in_chunks(channels, org, kTagAddresseesBefore, keys_of(addressees), kCloseList, token, [&](Rows& rows) {
            for (const json::Object& row : rows) {
                const auto model_id = normalized_member(row, "ExpressionSetId");
                const auto reference = normalized_member(row, "ReferenceObjectId");
                if (!model_id || !reference) continue;
                const auto model = models.find(*model_id);
                // The tag query does not filter by model, so rows of models rejected above arrive
                // here and are dropped.
                if (model == models.end()) continue;
                const auto tagged = addressees.find(*reference);
                // An entry can exist with no names when its parent was unknown. Skipping it before
                // result[...] is touched keeps models without a bundle out of the result.
                if (tagged == addressees.end() || tagged->second.empty()) continue;
                // Several tag rows of one model add up. Rows pointing at G1 and P2 from the
                // example above still give that model just {"Kit"}.
                result[model->second].insert(tagged->second.begin(), tagged->second.end());
            }
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return result;
}

}  // namespace ambrel::data::bundles::synthesis
