/*
 * Reads the products, groups, components, child products, pricing and tags of a set of named
 * bundles from one org and sorts them into one BundleLayers per bundle. The shared state is an
 * index from record id to owning bundle names: each read either extends it or uses it to find the
 * bundles a row belongs to. The reads therefore have a fixed order, from bundle products through
 * components and children to pricing, with tags last because they can refer to any record indexed
 * before. The first failed read ends the whole call with its error, so no partly filled result is
 * returned.
 */
#include "data/bundles/synthesis/bundle_layers.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "data/bundles/identity/identity.hpp"
#include "data/bundles/synthesis/chunked_query.hpp"
#include "data/bundles/synthesis/query_text.hpp"

namespace ambrel::data::bundles::synthesis {

namespace {

using identity::normalized_member;
using identity::record_id;

using Rows = std::vector<json::Object>;
// Bundle name → rows of one layer attached to it, in attaching order.
using LayerRows = std::map<std::string, Rows>;
// Record id → the bundles owning the record, in the order they were added.
using OwnerIndex = std::map<std::string, std::vector<std::string>>;

constexpr std::string_view kProduct2 = "Product2";
constexpr std::string_view kProductComponentGroup = "ProductComponentGroup";
constexpr std::string_view kProductRelatedComponent = "ProductRelatedComponent";
constexpr std::string_view kProductSellingModelOption = "ProductSellingModelOption";
constexpr std::string_view kPricebookEntry = "PricebookEntry";

const std::vector<std::string> kProductExtras{"BasedOn.Code"};
// ParentProductId has to stay in the select list: attach_by_parent reads it to find the owners and
// drops a row without it.
const std::vector<std::string> kGroupExtras{"ParentProduct.Name", "ParentGroup.Name", "ParentProductId"};
// ParentProductId finds the owning bundle, and ChildProductId is the sole source of the child
// products read later.
const std::vector<std::string> kComponentExtras{"ParentProduct.Name",
                                                "ParentProductId",
                                                "ChildProductId",
                                                "ChildProduct.Name",
                                                "ChildProduct.Type",
                                                "ChildProductClassification.Code",
                                                "ProductComponentGroup.Name",
                                                "ProductRelationshipType.Name",
                                                "ParentSellingModel.Name",
                                                "ChildSellingModel.Name"};
// Product2Id, here and in the entry list below, is the member attach_through follows; without it
// the pricing rows would reach no bundle.
const std::vector<std::string> kOptionExtras{"Product2.Name", "ProductSellingModel.Name", "Product2Id"};
const std::vector<std::string> kEntryExtras{"Product2.Name", "Pricebook2.Name", "Pricebook2.IsStandard",
                                            "ProductSellingModel.Name", "Product2Id"};

// Like the other texts here that end in "IN (", this stops inside an open list; the values and the
// closing text are handed to query_in_chunks separately.
constexpr std::string_view kBundleProductsWhere = " FROM Product2 WHERE Type = 'Bundle' AND Name IN (";
constexpr std::string_view kByParentWhere = " WHERE ParentProductId IN (";
constexpr std::string_view kChildProductsWhere = " FROM Product2 WHERE Id IN (";
constexpr std::string_view kByProductWhere = " WHERE Product2Id IN (";
// A fixed member list that does not depend on the field plans; ReferenceObjectId is what ties a
// tag to its bundle.
constexpr std::string_view kTagsBefore =
    "SELECT Id, ConstraintModelTag, ConstraintModelTagType, ReferenceObjectId, ExpressionSetId "
    "FROM ExpressionSetConstraintObj WHERE ReferenceObjectId IN (";

// Leaves the WHERE clause to the caller, which appends one of the texts above that begin with a
// blank.
std::string select_from(std::span<const document::ObjectFieldPlan> plans, std::string_view object,
                        const std::vector<std::string>& extras) {
    return fmt::format("SELECT {} FROM {}", select_list(plans, object, extras), object);
}

// Adds the names to the owners of `id` (creating the entry); a bundle owns a record once, so a
// bundle that names its own product as a child does not get that product's rows twice.
void add_owners(OwnerIndex& index, const std::string& id, std::span<const std::string> names) {
    std::vector<std::string>& owners = index[id];
    for (const std::string& name : names) {
        if (std::ranges::find(owners, name) == owners.end()) owners.push_back(name);
    }
}

// The owners of the record named by the row's `member`; none when the member is not text or the
// record is not in the index.
std::optional<std::vector<std::string>> owners_through(const OwnerIndex& index, const json::Object& row,
                                                       std::string_view member) {
    const auto id = normalized_member(row, member);
    if (!id) return std::nullopt;
    const auto found = index.find(*id);
    if (found == index.end()) return std::nullopt;
    // Returns a copy, so the caller can add to the index while it goes through these names.
    return found->second;
}

// A copy of the row for every owner but the last, which takes the row itself.
void attach(LayerRows& layer, const std::vector<std::string>& owners, json::Object& row) {
    // With owners A and B, A gets a copy and B takes the row itself. The row is moved from
    // afterwards, so a caller must read what it needs from it before the call.
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (i + 1 == owners.size()) {
            layer[owners[i]].push_back(std::move(row));
        } else {
            layer[owners[i]].push_back(row);
        }
    }
}

// Moves the rows out and leaves the entry behind, so it gives the rows just once per name. A
// bundle without rows in the layer gets an empty list.
Rows take(LayerRows& layer, const std::string& name) {
    const auto found = layer.find(name);
    if (found == layer.end()) return {};
    return std::move(found->second);
}

// Groups and components: owned through their parent product; their own ids join the index so that
// tags on them find their bundles.
ChunkRows attach_by_parent(OwnerIndex& index, LayerRows& layer) {
    // The returned handler holds references to the index and the layer, so both must outlive the
    // query it is passed to.
    return [&index, &layer](Rows& rows) {
        for (json::Object& row : rows) {
            auto owners = owners_through(index, row, "ParentProductId");
            if (!owners) continue;
            // The id has to be read before attach, which moves the row away. A row without an id
            // is still attached, but no tag can reach it.
            if (const auto id = record_id(row)) add_owners(index, *id, *owners);
            attach(layer, *owners, row);
        }
    };
}

// Selling model options, price book entries and tags: owned through the record they name; they never
// join the index.
ChunkRows attach_through(const OwnerIndex& index, std::string_view member, LayerRows& layer) {
    // `member` is captured as a view, so it must refer to text that outlives the handler; the
    // callers pass string literals.
    return [&index, member, &layer](Rows& rows) {
        for (json::Object& row : rows) {
            if (auto owners = owners_through(index, row, member)) attach(layer, *owners, row);
        }
    };
}

}  // namespace

// A requested name for which the org returns no bundle product gets no entry in the result and no
// error; the caller has to compare the names itself if that matters.
ChannelResult<SideBundleReads> read_bundle_layers_without_classifications(
    RecordChannels& channels, std::string_view org, std::string_view label, const std::set<std::string>& bundle_names,
    std::span<const document::ObjectFieldPlan> plans, const std::map<std::string, std::string>& model_names,
    const domain::CancellationToken& token) {
    // Ends before any request, since there is no name to ask for.
    if (bundle_names.empty()) return SideBundleReads{};

    // Bundle products, grouped by the name the org returned.
    const std::vector<std::string> names(bundle_names.begin(), bundle_names.end());
    // Keyed by the name in the row, not the requested one, so the two may differ, for example in
    // letter case.
    std::map<std::string, Rows> rows_by_name;
    std::set<std::string> ids_of_earlier_chunks;
    const std::string products_before =
        fmt::format("SELECT {}{}", select_list(plans, kProduct2, kProductExtras), kBundleProductsWhere);
    auto read = query_in_chunks(channels, org, products_before, names, kBundleProductsAfter, token, [&](Rows& rows) {
        std::vector<std::string> ids_of_chunk;
        for (json::Object& row : rows) {
            auto id = record_id(row);
            // Keeps a product that comes back for two chunks from being counted twice and reported
            // as ambiguous below. That can happen when names differing only in letter case fall
            // into different chunks, since SOQL compares such text without regard to case.
            if (id && ids_of_earlier_chunks.contains(*id)) continue;
            auto name = normalized_member(row, "Name");
            if (!name) continue;
            if (id) ids_of_chunk.push_back(std::move(*id));
            rows_by_name[std::move(*name)].push_back(std::move(row));
        }
        // Ids are added after the whole batch, so the check above compares against earlier batches
        // and not against rows of the same one.
        ids_of_earlier_chunks.insert(ids_of_chunk.begin(), ids_of_chunk.end());
    });
    if (!read) return std::unexpected(std::move(read.error()));

    SideBundleReads result;
    OwnerIndex owners;
    std::map<std::string, json::Object> bundle_products;
    std::set<std::string> bundle_product_ids;
    for (auto& [name, rows] : rows_by_name) {
        // With two products of one name the message carries the count 2, and the first row still
        // stands for the bundle; the others are not used further. `rows` is never empty, because
        // an entry is created only together with its first row.
        if (rows.size() > 1) {
            result.ambiguity_messages.emplace(name, fmt::format(kAmbiguousBundleNameFormat, name, rows.size(), label));
        }
        // The id is taken before the row is moved out below. A product without an id still gets
        // its layers, but no group, component or price can be attached to it.
        if (auto id = record_id(rows.front())) {
            add_owners(owners, *id, std::span<const std::string>(&name, 1));
            bundle_product_ids.insert(std::move(*id));
        }
        bundle_products.emplace(name, std::move(rows.front()));
    }
    rows_by_name.clear();

    // Groups and components of the bundle products themselves.
    const std::vector<std::string> parent_ids(bundle_product_ids.begin(), bundle_product_ids.end());
    LayerRows groups;
    LayerRows components;
    read = query_in_chunks(channels, org,
                           select_from(plans, kProductComponentGroup, kGroupExtras) + std::string(kByParentWhere),
                           parent_ids, kCloseList, token, attach_by_parent(owners, groups));
    if (!read) return std::unexpected(std::move(read.error()));
    // This read has to come before the one for child products, because their ids are taken from
    // these component rows.
    read = query_in_chunks(channels, org,
                           select_from(plans, kProductRelatedComponent, kComponentExtras) + std::string(kByParentWhere),
                           parent_ids, kCloseList, token, attach_by_parent(owners, components));
    if (!read) return std::unexpected(std::move(read.error()));

    // Child products: each bundle's list in the order first met, all of them read once.
    std::map<std::string, std::vector<std::string>> child_ids_by_bundle;
    // Two collections for two needs: the list per bundle keeps the order of the components, the
    // set makes each product be queried once. A child X shared by bundles A and B is in both lists
    // but once in the set.
    std::set<std::string> all_child_ids;
    for (const auto& [name, rows] : components) {
        std::vector<std::string>& list = child_ids_by_bundle[name];
        for (const json::Object& row : rows) {
            auto child = normalized_member(row, "ChildProductId");
            // Skips a component that names no child product and a child the bundle already lists,
            // so two components with the same child give one child product.
            if (!child || std::ranges::find(list, *child) != list.end()) continue;
            // The copy into the set has to come first, as the next line moves the string away.
            all_child_ids.insert(*child);
            list.push_back(std::move(*child));
        }
    }
    const std::vector<std::string> child_ids(all_child_ids.begin(), all_child_ids.end());
    std::map<std::string, json::Object> child_products;
    read = query_in_chunks(
        channels, org, fmt::format("SELECT {}{}", select_list(plans, kProduct2, kProductExtras), kChildProductsWhere),
        child_ids, kCloseList, token, [&](Rows& rows) {
            for (json::Object& row : rows) {
                if (auto id = record_id(row)) child_products.insert_or_assign(std::move(*id), std::move(row));
            }
        });
    if (!read) return std::unexpected(std::move(read.error()));
    for (const auto& [name, ids] : child_ids_by_bundle) {
        // Children join the index whether or not their product row came back, so their pricing and
        // tags are attached either way. If bundle B is also a child of bundle A, its owners become
        // B and A, and B's price book entries go to both.
        for (const std::string& id : ids) add_owners(owners, id, std::span<const std::string>(&name, 1));
    }

    // Pricing of the bundle products and their child products, two queries per chunk.
    std::set<std::string> pricing(bundle_product_ids);
    pricing.insert(all_child_ids.begin(), all_child_ids.end());
    const std::vector<std::string> pricing_ids(pricing.begin(), pricing.end());
    LayerRows options;
    LayerRows entries;
    // The handlers refer to `owners`, `options` and `entries`, so these must stay alive and in
    // place until the query below has finished.
    const ChunkQuery pricing_queries[] = {
        {select_from(plans, kProductSellingModelOption, kOptionExtras) + std::string(kByProductWhere),
         std::string(kCloseList), attach_through(owners, "Product2Id", options)},
        {select_from(plans, kPricebookEntry, kEntryExtras) + std::string(kByProductWhere), std::string(kCloseList),
         attach_through(owners, "Product2Id", entries)},
    };
    read = query_in_chunks(channels, org, pricing_ids, pricing_queries, token);
    if (!read) return std::unexpected(std::move(read.error()));

    // Tags of every record owned so far, only when there are constraint models to name them by.
    LayerRows tags;
    // Without model names no tag request is sent and the constraint_objects of every bundle stay
    // empty.
    if (!model_names.empty()) {
        std::vector<std::string> owned_ids;
        owned_ids.reserve(owners.size());
        // The index holds products, groups, components and children, but no options or entries, so
        // tags are looked up for the former alone.
        for (const auto& [id, names_of_id] : owners) owned_ids.push_back(id);
        read = query_in_chunks(channels, org, kTagsBefore, owned_ids, kCloseList, token,
                               attach_through(owners, "ReferenceObjectId", tags));
        if (!read) return std::unexpected(std::move(read.error()));
    }

    for (auto& [name, product] : bundle_products) {
        document::BundleLayers layers;
        layers.bundle = std::move(product);
        layers.groups = take(groups, name);
        layers.components = take(components, name);
        // Uses find because a bundle without components has no list here.
        if (const auto ids = child_ids_by_bundle.find(name); ids != child_ids_by_bundle.end()) {
            for (const std::string& id : ids->second) {
                // A child whose product row was not returned is passed over; the others keep their
                // order.
                if (const auto found = child_products.find(id); found != child_products.end()) {
                    // Copied, not moved, because the same child product can belong to several
                    // bundles.
                    layers.child_products.push_back(found->second);
                }
            }
        }
        layers.selling_model_options = take(options, name);
        layers.price_book_entries = take(entries, name);
        layers.constraint_objects = take(tags, name);
        layers.expression_set_names = model_names;
        result.layers.emplace(name, std::move(layers));
    }
    return result;
}

// Adds the classifications to the result of the function above. Every bundle gets its own copy of
// the same full list, unfiltered, and a failed read is passed on unchanged.
ChannelResult<SideBundleReads> read_bundle_layers_for_side(
    RecordChannels& channels, std::string_view org, std::string_view label, const std::set<std::string>& bundle_names,
    std::span<const document::ObjectFieldPlan> plans, const std::vector<json::Object>& classifications,
    const std::map<std::string, std::string>& model_names, const domain::CancellationToken& token) {
    auto reads =
        read_bundle_layers_without_classifications(channels, org, label, bundle_names, plans, model_names, token);
    if (!reads) return reads;
    for (auto& [name, layers] : reads->layers) layers.classifications = classifications;
    return reads;
}

}  // namespace ambrel::data::bundles::synthesis
