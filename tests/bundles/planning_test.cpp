/*
 * Checks how plan_transfer turns named bundle documents into one ordered list of records to send.
 * Documents are built as BundleDocument values, written to text and planned from that text, so the
 * writer and the reader of the format take part in each plan that uses them. Records that several
 * documents describe are merged under one RecordKey, links name other planned records by key, and
 * catalog links name entries looked up in the target. Layer and depth then fix the send order,
 * which sublayers cuts into batches.
 */
#include <gtest/gtest.h>

#include "data/bundles/document/bundle_document.hpp"
#include "data/bundles/transfer/planning.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using document::BundleDocument;
using K = RecordKey;
using C = CatalogRef;

// Linear search by key. The pointer refers into plan.records, so it is valid as long as the plan
// lives and its records are not changed. A key that was not planned gives nullptr, hence the
// ASSERT_NE before each dereference.
const PlannedRecord* find(const TransferPlan& plan, const RecordKey& key) {
    for (const auto& record : plan.records) {
        if (record.key == key) {
            return &record;
        }
    }
    return nullptr;
}

// The document does not hold the name of its own root product: that name is the first half of the
// pair given to plan_transfer. The child carries its classification in code, and the false flag
// marks it as no bundle of its own.
BundleDocument bundle_with_child(const std::string& child, const std::string& code, const std::string& value) {
    BundleDocument doc;
    doc.product = {{"Description", "root"}};
    doc.child_products.push_back({child, code, {{"Description", value}}, false});
    return doc;
}

TEST(PlanTransfer, SharedChildKeepsFirstDocumentAndNamesBoth) {
    const auto plan = plan_transfer({{"A", document::write_bundle_document(bundle_with_child("X", "CA", "from A"))},
                                     {"B", document::write_bundle_document(bundle_with_child("X", "CB", "from B"))}});
    EXPECT_TRUE(plan.errors.empty());
    const auto* x = find(plan, K::Product2{"X"});
    ASSERT_NE(x, nullptr);
    // Fields and classification both come from A, the first document, so CB leaves no trace in the
    // links. B still adds its name to bundles, which keeps the record tied to both documents.
    EXPECT_EQ(x->fields.at("Description"), "from A");
    ASSERT_EQ(x->links.size(), 1U);
    EXPECT_EQ(x->links[0], (std::pair<std::string, RecordKey>{"BasedOnId", K::ProductClassification{"CA"}}));
    EXPECT_EQ(x->bundles, (std::set<std::string>{"A", "B"}));
}

TEST(PlanTransfer, RootProductWinsOverChildInEitherOrder) {
    BundleDocument root;
    root.product = {{"Description", "as root"}};
    root.based_on = "RC";
    // A sorts before X and Z after it, so the outcome is checked with the child's document on
    // either side of the root's by name.
    for (const std::string other : {"A", "Z"}) {
        SCOPED_TRACE(other);
        const auto plan =
            plan_transfer({{other, document::write_bundle_document(bundle_with_child("X", "CC", "child"))},
                           {"X", document::write_bundle_document(root)}});
        const auto* x = find(plan, K::Product2{"X"});
        ASSERT_NE(x, nullptr);
        // The root's data replaces the child's as a whole: the single link points to RC, and CC is
        // not kept beside it. The other document still counts among the bundles.
        EXPECT_EQ(x->fields.at("Description"), "as root");
        ASSERT_EQ(x->links.size(), 1U);
        EXPECT_EQ(x->links[0].second, RecordKey(K::ProductClassification{"RC"}));
        EXPECT_EQ(x->bundles, (std::set<std::string>{other, "X"}));
    }
}

TEST(PlanTransfer, ClassificationChainSortsParentsFirst) {
    // The chain is written child first, the reverse of the order needed for sending, so the
    // expected order cannot come from the document. C3 has no parent and gets depth 0, C2 gets 1
    // and C1 gets 2.
    BundleDocument doc;
    doc.classifications.push_back({"C1", "C2", {}});
    doc.classifications.push_back({"C2", "C3", {}});
    doc.classifications.push_back({"C3", std::nullopt, {}});
    const auto plan = plan_transfer({{"Zeta", document::write_bundle_document(doc)}});
    ASSERT_EQ(plan.records.size(), 4U);
    EXPECT_EQ(plan.records[0].key, RecordKey(K::ProductClassification{"C3"}));
    EXPECT_EQ(plan.records[1].key, RecordKey(K::ProductClassification{"C2"}));
    EXPECT_EQ(plan.records[1].depth, 1U);
    EXPECT_EQ(plan.records[2].key, RecordKey(K::ProductClassification{"C1"}));
    EXPECT_EQ(plan.records[2].depth, 2U);
    EXPECT_EQ(plan.records[2].links[0],
              (std::pair<std::string, RecordKey>{"ParentProductClassificationId", K::ProductClassification{"C2"}}));
    EXPECT_EQ(plan.records[3].key, RecordKey(K::Product2{"Zeta"}));
    // Three classification depths plus one product batch make 4, as a record can only link to a
    // parent that went out in an earlier batch.
    EXPECT_EQ(plan.sublayers().size(), 4U);
}

TEST(PlanTransfer, LinksOfGroupsComponentsOptionsAndEntries) {
    BundleDocument doc;
    // Outer is named as the parent but has no group entry of its own. The link and the depth of 1
    // are still derived from the name alone.
    doc.groups.push_back({"G", "Outer", {{"Name", "G"}}});
    // After the identity come the relationship type, the parent's selling model and the child's
    // selling model. An absent one produces no catalog link, so this component gets two links and
    // the next one a single link.
    doc.components.push_back(
        {{identity::ComponentChildKind::Classification, "CL", std::nullopt}, "Bundle", std::nullopt, "Monthly", {}});
    doc.components.push_back(
        {{identity::ComponentChildKind::Product, "P", "G"}, std::nullopt, "Yearly", std::nullopt, {}});
    doc.selling_model_options.push_back({{"B", "Monthly"}, {}});
    doc.price_book_entries.push_back({{"B", "Standard Price Book", std::nullopt, "EUR"}, {{"UnitPrice", "10"}}, true});
    doc.price_book_entries.push_back({{"B", "EU", "Monthly", std::nullopt}, {}, false});
    const auto plan = plan_transfer({{"B", document::write_bundle_document(doc)}});
    ASSERT_TRUE(plan.errors.empty());

    const auto* group = find(plan, K::ProductComponentGroup{"B", "G"});
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->depth, 1U);
    EXPECT_EQ(group->links,
              (std::vector<std::pair<std::string, RecordKey>>{
                  {"ParentProductId", K::Product2{"B"}}, {"ParentGroupId", K::ProductComponentGroup{"B", "Outer"}}}));

    // The key has no member for the child's kind. The kind shows in the link instead: a
    // classification goes to ChildProductClassificationId.
    const auto* by_class = find(plan, K::ProductRelatedComponent{"B", "CL", std::nullopt});
    ASSERT_NE(by_class, nullptr);
    EXPECT_EQ(by_class->links, (std::vector<std::pair<std::string, RecordKey>>{
                                   {"ParentProductId", K::Product2{"B"}},
                                   {"ChildProductClassificationId", K::ProductClassification{"CL"}}}));
    EXPECT_EQ(by_class->catalog_links, (std::vector<std::pair<std::string, CatalogRef>>{
                                           {"ProductRelationshipTypeId", C::RelationshipType{"Bundle"}},
                                           {"ChildSellingModelId", C::SellingModel{"Monthly"}}}));

    const auto* in_group = find(plan, K::ProductRelatedComponent{"B", "P", "G"});
    ASSERT_NE(in_group, nullptr);
    EXPECT_EQ(in_group->links.back(),
              (std::pair<std::string, RecordKey>{"ProductComponentGroupId", K::ProductComponentGroup{"B", "G"}}));
    EXPECT_EQ(in_group->catalog_links,
              (std::vector<std::pair<std::string, CatalogRef>>{{"ParentSellingModelId", C::SellingModel{"Yearly"}}}));

    const auto* option = find(plan, K::ProductSellingModelOption{"B", "Monthly"});
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->catalog_links[0].first, "ProductSellingModelId");

    // The currency is part of the key but adds no link, and with no selling model the price book
    // is the one catalog entry to look up.
    const auto* standard = find(plan, K::PricebookEntry{"B", "Standard Price Book", std::nullopt, "EUR"});
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(standard->links, (std::vector<std::pair<std::string, RecordKey>>{{"Product2Id", K::Product2{"B"}}}));
    EXPECT_EQ(
        standard->catalog_links,
        (std::vector<std::pair<std::string, CatalogRef>>{{"Pricebook2Id", C::PriceBook{"Standard Price Book", true}}}));
    const auto* eu = find(plan, K::PricebookEntry{"B", "EU", "Monthly", std::nullopt});
    ASSERT_NE(eu, nullptr);
    EXPECT_EQ(eu->catalog_links,
              (std::vector<std::pair<std::string, CatalogRef>>{{"Pricebook2Id", C::PriceBook{"EU", false}},
                                                               {"ProductSellingModelId", C::SellingModel{"Monthly"}}}));

    // Send order: by layer, products after classifications whatever the names.
    for (std::size_t i = 0; i + 1 < plan.records.size(); ++i) {
        EXPECT_LE(plan.records[i].layer(), plan.records[i + 1].layer());
    }
}

// The target takes a product's custom price only once its standard price exists, so every standard
// entry goes one batch ahead of the others, whatever the price book names.
TEST(PlanTransfer, StandardPriceEntriesGoOneBatchAheadOfTheOthers) {
    BundleDocument kit;
    kit.child_products.push_back({"Adapter", std::nullopt, {}, false});
    // The books are listed out of order on purpose, with the standard one third, so neither
    // document order nor name order alone would put it first.
    for (const std::string book : {"Partner Prices", "Channel", "Standard Price Book", "EMEA"}) {
        kit.price_book_entries.push_back({{"Kit", book, std::nullopt, std::nullopt}, {}, book.starts_with("Standard")});
    }
    kit.price_book_entries.push_back({{"Adapter", "Channel", std::nullopt, std::nullopt}, {}, false});
    // A later document naming the same entry joins its bundles.
    BundleDocument later;
    later.price_book_entries.push_back({{"Kit", "Channel", std::nullopt, std::nullopt}, {}, false});
    const auto plan = plan_transfer(
        {{"Kit", document::write_bundle_document(kit)}, {"Later", document::write_bundle_document(later)}});
    ASSERT_TRUE(plan.errors.empty());

    struct Expected {
        RecordKey key;
        std::uint64_t depth;
    };
    // Within a layer, depth sorts before the key. At depth 1 Adapter precedes Kit by product name,
    // and Kit's books then follow by name: Channel, EMEA, Partner Prices.
    const std::vector<Expected> expected = {
        {K::Product2{"Adapter"}, 0},
        {K::Product2{"Kit"}, 0},
        {K::Product2{"Later"}, 0},
        {K::PricebookEntry{"Kit", "Standard Price Book", std::nullopt, std::nullopt}, 0},
        {K::PricebookEntry{"Adapter", "Channel", std::nullopt, std::nullopt}, 1},
        {K::PricebookEntry{"Kit", "Channel", std::nullopt, std::nullopt}, 1},
        {K::PricebookEntry{"Kit", "EMEA", std::nullopt, std::nullopt}, 1},
        {K::PricebookEntry{"Kit", "Partner Prices", std::nullopt, std::nullopt}, 1},
    };
    ASSERT_EQ(plan.records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].key.label());
        EXPECT_EQ(plan.records[i].key, expected[i].key);
        EXPECT_EQ(plan.records[i].depth, expected[i].depth);
    }
    const auto* shared = find(plan, K::PricebookEntry{"Kit", "Channel", std::nullopt, std::nullopt});
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->catalog_links,
              (std::vector<std::pair<std::string, CatalogRef>>{{"Pricebook2Id", C::PriceBook{"Channel", false}}}));
    // The entry's product is Kit, though the second document is called Later. The key decides, so
    // no second record appears and both names are collected.
    EXPECT_EQ(shared->bundles, (std::set<std::string>{"Kit", "Later"}));

    // The three products share depth 0 and form one batch, followed by the standard entry alone
    // and then the other four entries. Batches reach their records through references, so the plan
    // must outlive them.
    const auto batches = plan.sublayers();
    ASSERT_EQ(batches.size(), 3U);
    EXPECT_EQ(batches[0].first, (std::pair<Layer, std::uint64_t>{Layer::Product2, 0}));
    EXPECT_EQ(batches[1].first, (std::pair<Layer, std::uint64_t>{Layer::PricebookEntry, 0}));
    ASSERT_EQ(batches[1].second.size(), 1U);
    EXPECT_EQ(batches[1].second[0].get().key,
              RecordKey(K::PricebookEntry{"Kit", "Standard Price Book", std::nullopt, std::nullopt}));
    EXPECT_EQ(batches[2].first, (std::pair<Layer, std::uint64_t>{Layer::PricebookEntry, 1}));
    EXPECT_EQ(batches[2].second.size(), 4U);
}

TEST(PlanTransfer, UnreadableDocumentBesideReadableOne) {
    BundleDocument empty;
    // A document that cannot be read costs only its own records: Bad ends up in errors with a
    // message, while Good is still planned.
    const auto plan = plan_transfer({{"Bad", "<not a bundle"}, {"Good", document::write_bundle_document(empty)}});
    ASSERT_EQ(plan.errors.size(), 1U);
    EXPECT_EQ(plan.errors[0].name, "Bad");
    EXPECT_FALSE(plan.errors[0].message.empty());
    // Even an empty document plans its root product, without fields or links. No documents at all
    // give no records.
    ASSERT_EQ(plan.records.size(), 1U);
    EXPECT_EQ(plan.records[0].key, RecordKey(K::Product2{"Good"}));
    EXPECT_TRUE(plan.records[0].fields.empty());
    EXPECT_TRUE(plan.records[0].links.empty());
    EXPECT_TRUE(plan_transfer({}).records.empty());
}

TEST(ChildBundleNames, OnlyBundlesInDocumentOrder) {
    BundleDocument doc;
    doc.child_products.push_back({"Z", std::nullopt, {}, true});
    doc.child_products.push_back({"A", std::nullopt, {}, false});
    doc.child_products.push_back({"M", std::nullopt, {}, true});
    // A is left out because its bundle flag is false. Z stays ahead of M, so the names are not
    // sorted.
    EXPECT_EQ(child_bundle_names(doc), (std::vector<std::string>{"Z", "M"}));
}

}  // namespace
}  // namespace ambrel::data::bundles::transfer
