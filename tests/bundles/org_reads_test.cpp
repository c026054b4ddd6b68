/*
 * Checks the reads that precede a transfer between two orgs, with FakeRecordChannels answering
 * from describes and query texts registered beforehand. Schemas name the key field of an object,
 * key fields decide which values key_candidates_by_layer collects, and those candidates fill the
 * queries of read_target_by_key, which returns an index by object, key field and value. The
 * channel reads also report labels through a progress callback, and their results are asserted to
 * hold a value before use. Inputs of a later stage are built by hand here, so a failure points at
 * one stage.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bundle_test_support.hpp"
#include "data/bundles/transfer/org_reads.hpp"
#include "data/bundles/transfer/record_views.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using namespace test_support;

using K = RecordKey;
using testing::FakeRecordChannels;
using testing::make_schema;

// Keeps progress labels in call order, so a test can check the sequence of reads as well as their
// results. The callback captures this: the object must outlive the read it is handed to and must
// not move meanwhile.
struct Labels {
    std::vector<std::string> seen;
    Progress progress() {
        return [this](std::string_view label) { seen.emplace_back(label); };
    }
};

TEST(ReadSchemas, DescribesTargetThenSourcePerObjectAndNamesKeys) {
    FakeRecordChannels channels;
    for (const auto layer : kLayers) {
        const std::string object(layer_object(layer));
        channels.add_describe("tgt", make_schema(object, {"Name", kOwn}));
        // The source gets no PricebookEntry describe, and the read accepts that. Six layers on two
        // sides still give 12 labels, but the source map ends with 5 schemas against 6 in the
        // target.
        if (layer != Layer::PricebookEntry) {
            channels.add_describe("src", make_schema(object, {"Name"}));
        }
    }
    Labels labels;
    testing::TestToken token;
    const auto schemas = read_schemas(channels, "src", "Source", "tgt", "Target", labels.progress(), token);
    ASSERT_TRUE(schemas.has_value());
    ASSERT_EQ(labels.seen.size(), 12U);
    EXPECT_EQ(labels.seen[0], "the ProductClassification schema of Target");
    EXPECT_EQ(labels.seen[1], "the ProductClassification schema of Source");
    EXPECT_EQ(schemas->target.size(), 6U);
    EXPECT_EQ(schemas->source.size(), 5U);
    EXPECT_FALSE(schemas->keys.contains("PricebookEntry"));
    // The source describes registered above list just Name, so the key field is taken from what
    // the target describes.
    EXPECT_EQ(schemas->keys.at("Product2"), (KeyField{kOwn, true}));
    // ProductSellingModelOption has a composite natural key: no key field.
    EXPECT_FALSE(schemas->keys.contains("ProductSellingModelOption"));
}

TEST(ReadSchemas, MissingTargetObjectEndsTheRead) {
    FakeRecordChannels channels;
    for (const std::string object : {"ProductClassification", "Product2"}) {
        channels.add_describe("tgt", make_schema(object, {"Name"}));
        channels.add_describe("src", make_schema(object, {"Name"}));
    }
    Labels labels;
    testing::TestToken token;
    const auto schemas = read_schemas(channels, "src", "Source", "tgt", "Target", labels.progress(), token);
    ASSERT_FALSE(schemas.has_value());
    EXPECT_EQ(schemas.error().message, "The object ProductComponentGroup does not exist in Target.");
    // Two objects described on both sides make 4 calls, and the fifth asks the target for
    // ProductComponentGroup. The read stops there, before the source is asked for that object,
    // which also pins the target-first order.
    EXPECT_EQ(channels.calls_of("describe").size(), 5U);
}

TEST(ReadSchemas, CancelledDescribeIsReturnedUnchanged) {
    FakeRecordChannels channels;
    // The cancellation comes from the channel while the token stays untouched. The error must pass
    // through as it is: given a message, it would count as a failure and no longer as cancelled.
    channels.fail_call(1, synthesis::ChannelError::cancelled());
    channels.add_describe("tgt", make_schema("ProductClassification", {"Name"}));
    Labels labels;
    testing::TestToken token;
    const auto schemas = read_schemas(channels, "src", "Source", "tgt", "Target", labels.progress(), token);
    ASSERT_FALSE(schemas.has_value());
    EXPECT_TRUE(schemas.error().is_cancelled());
}

TEST(ReadCatalogs, NamesAndFirstStandardPriceBook) {
    FakeRecordChannels channels;
    // One row of three survives: " R1 " is trimmed to R1, a blank name drops R2, and a numeric Id
    // drops Bad.
    channels.answer_query_json("tgt", "SELECT Id, Name FROM ProductRelationshipType",
                               R"([{"attributes":{"type":"ProductRelationshipType"},"Id":" R1 ","Name":"Bundle"},
                                   {"Id":"R2","Name":"  "},{"Id":5,"Name":"Bad"}])");
    // Two rows share a name, and the later one wins, so Monthly maps to M2.
    channels.answer_query_json("tgt", "SELECT Id, Name FROM ProductSellingModel",
                               R"([{"Id":"M1","Name":"Monthly"},{"Id":"M2","Name":"Monthly"}])");
    // For the standard book the first flagged row with an id wins, so S1 stays although S2 is
    // flagged too. The row with an empty Id is left out, which leaves 3 price books.
    channels.answer_query_json("tgt", "SELECT Id, Name, IsStandard FROM Pricebook2",
                               R"([{"Id":"S1","Name":"Standard","IsStandard":true},
                                   {"Id":"S2","Name":"Other Standard","IsStandard":true},
                                   {"Id":"","Name":"NoId","IsStandard":true},
                                   {"Id":"E1","Name":"EU","IsStandard":"true"}])");
    Labels labels;
    testing::TestToken token;
    const auto catalogs = read_catalogs(channels, "tgt", "Target", labels.progress(), token);
    ASSERT_TRUE(catalogs.has_value());
    EXPECT_EQ(catalogs->relationship_types, (std::map<std::string, std::string, std::less<>>{{"Bundle", "R1"}}));
    EXPECT_EQ(catalogs->selling_models.at("Monthly"), "M2");
    EXPECT_EQ(catalogs->standard_price_book, "S1");
    EXPECT_EQ(catalogs->price_books.size(), 3U);
    EXPECT_EQ(labels.seen,
              (std::vector<std::string>{"ProductRelationshipType records of Target",
                                        "ProductSellingModel records of Target", "Pricebook2 records of Target"}));
}

// Both sides share one Product2 schema, with BasedOnId as a reference whose relationship name is
// BasedOn. No other object has a schema or key here, and several tests below rely on that.
TransferSchemas read_product_schemas() {
    TransferSchemas schemas;
    schemas.target["Product2"] = make_schema("Product2", {"Name", "Family", kOwn}, {{"BasedOnId", "BasedOn"}});
    schemas.source["Product2"] = schemas.target["Product2"];
    schemas.keys["Product2"] = KeyField{kOwn, true};
    return schemas;
}

TEST(KeyCandidates, KeyValuesAndReversedLongIds) {
    SideRecords source;
    // The first record offers its key value k1. The second has none, so its 18-character id is
    // offered reversed: 01t000000000002AAA becomes AAA200000000000t10. The third has a blank key
    // and a 15-character id and offers nothing.
    source[K::Product2{"A"}] = {ExistingRecord{"01t000000000001", {}, "k1", {}, {}},
                                ExistingRecord{"01t000000000002AAA", {}, std::nullopt, {}, {}},
                                ExistingRecord{"01t000000000003", {}, "  ", {}, {}}};
    // This record has a key value and a long id, but its object has no entry in the keys, so its
    // layer does not appear in the result.
    source[K::ProductClassification{"C"}] = {ExistingRecord{"11B000000000003AAA", {}, "c", {}, {}}};
    const auto candidates = key_candidates_by_layer(read_product_schemas().keys, source);
    EXPECT_EQ(candidates, (KeyCandidates{{Layer::Product2, {"k1", "AAA200000000000t10"}}}));
}

TEST(KeyIndex, IndexesTargetRecordsAndMergesWithoutRepeats) {
    SideRecords target;
    // T2 has no key value and is not indexed, which leaves a single entry.
    target[K::Product2{"A"}] = {ExistingRecord{"T1", {}, "k1", {}, {}}, ExistingRecord{"T2", {}, std::nullopt, {}, {}}};
    auto index = index_by_key_value(target, read_product_schemas());
    ASSERT_EQ(index.size(), 1U);
    KeyIndex second;
    second[{"Product2", kOwn, "k1"}] = {ExistingRecord{"T1", {}, "k1", {}, {}}, ExistingRecord{"T3", {}, "k1", {}, {}}};
    // T1 is listed on both sides and stays single, while T3 is appended after it: 2 records, not
    // 3.
    merge_key_index(index, std::move(second));
    const auto& listed = index.at({"Product2", kOwn, "k1"});
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[1].id, "T3");
}

TEST(ReadTargetByKey, ChunksOfTwoHundredInAscendingOrder) {
    std::vector<PlannedRecord> records;
    // Unknown__c is not in the schema, so it must not reach the SELECT below, where an unknown
    // column would make the org reject the query.
    PlannedRecord product{{{"BasedOnId", K::ProductClassification{"C"}}}, {},   K::Product2{"A"}, 0,
                          {{"Family", "F"}, {"Unknown__c", "u"}},         {"A"}};
    records.push_back(product);
    PlannedRecord group{{}, {}, K::ProductComponentGroup{"A", "G"}, 0, {}, {"A"}};
    records.push_back(group);

    std::set<std::string> values;
    for (int i = 0; i < 450; ++i) {
        values.insert(fmt::format("v{:03}", i));
    }
    // Uppercase O sorts before v, so this value opens the first chunk. It also brings the total to
    // 451, split as 200, 200 and 51.
    values.insert("O'Brien");
    const KeyCandidates candidates = {{Layer::Product2, values}};
    const std::vector<std::string> ascending(values.begin(), values.end());
    FakeRecordChannels channels;
    const std::string select =
        "SELECT Id, QuillaryExternalId__c, Family, BasedOnId, BasedOn.Id FROM Product2 WHERE "
        "QuillaryExternalId__c IN (";
    const std::vector<std::size_t> sizes = {200, 200, 51};
    std::size_t start = 0;
    for (const auto size : sizes) {
        const std::span<const std::string> chunk(ascending.data() + start, size);
        std::vector<json::Object> rows;
        if (start == 0) {
            rows.push_back(testing::json_object(
                R"({"attributes":{"type":"Product2"},"Id":"T1","QuillaryExternalId__c":"O'Brien","Family":"F",)"
                R"("BasedOnId":"X1","BasedOn":null})"));
            rows.push_back(testing::json_object(R"({"Id":"T2","QuillaryExternalId__c":null})"));
            rows.push_back(testing::json_object(R"({"Id":" ","QuillaryExternalId__c":"v001"})"));
        }
        // Answers are registered under the full query text, so column order, value order and chunk
        // borders all have to match what the read sends.
        channels.answer_query("tgt", select + quoted_list(chunk) + ")", std::move(rows));
        start += size;
    }
    EXPECT_NE(quoted_list(std::vector<std::string>{"O'Brien"}).find(R"(\')"), std::string::npos);
    Labels labels;
    testing::TestToken token;
    const auto index = read_target_by_key(channels, "tgt", "Target", records, read_product_schemas(), candidates,
                                          labels.progress(), token);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(channels.calls_of("query").size(), 3U);
    // The group layer reports its label but sends no query, as it has no candidates: the 3 queries
    // are the Product2 chunks.
    EXPECT_EQ(labels.seen, (std::vector<std::string>{"Product2 records of Target by key",
                                                     "ProductComponentGroup records of Target by key"}));
    // T2 has a null key and the third row a blank Id, so T1 alone is indexed. Its BasedOnId holds
    // X1 while BasedOn is null, which puts the field in the dangling list, yet the id is kept
    // among the references.
    ASSERT_EQ(index->size(), 1U);
    const auto& record = index->at({"Product2", kOwn, "O'Brien"}).front();
    EXPECT_EQ(record, (ExistingRecord{"T1", {"BasedOnId"}, "O'Brien", {{"Family", "F"}}, {{"BasedOnId", "X1"}}}));
}

TEST(FieldFunctions, KnownFieldsPathsDanglingAndColumns) {
    const auto schemas = read_product_schemas();
    EXPECT_EQ(known_fields({"Zed", "Family", "BasedOnId"}, schemas, Side::Target, "Product2"),
              (std::vector<std::string>{"Family", "BasedOnId"}));
    // An object without a schema yields an empty list instead of an error.
    EXPECT_TRUE(known_fields({"Family"}, schemas, Side::Source, "PricebookEntry").empty());
    const auto paths = target_reference_paths({"Family", "BasedOnId"}, schemas.target.at("Product2"));
    EXPECT_EQ(paths, (std::vector<std::pair<std::string, std::string>>{{"BasedOnId", "BasedOn"}}));
    const std::vector<std::pair<std::string, std::string>> pairs = {{"A", "Ar"}, {"B", "Br"}, {"C", "Cr"}};
    // A has an id but a null related record, so it dangles. B has an empty id and C resolves to a
    // record, so neither is reported.
    const auto record = testing::json_object(R"({"A":"x","Ar":null,"B":"","Br":null,"C":"y","Cr":{"Id":"y"}})");
    EXPECT_EQ(dangling_references(record, pairs), (std::vector<std::string>{"A"}));
    std::vector<std::string> columns = {"Id", "ParentProductId"};
    push_reference_columns(columns, {{"ParentProductId", "ParentProduct"}});
    EXPECT_EQ(columns, (std::vector<std::string>{"Id", "ParentProductId", "ParentProduct.Id"}));
}

}  // namespace
}  // namespace ambrel::data::bundles::transfer
