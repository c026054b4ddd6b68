/*
 * Drives read_side against scripted query answers and checks both the SOQL it sends and the
 * records it builds. A typical test lists planned records and described fields, gives the fake
 * channels an answer for each query text, then calls the shared read helper, which picks alias and
 * label from the side. The result maps each identity found in the returned rows to its records, in
 * returned order. The query text is part of what is tested: a change of column order or quoting in
 * the reader means changing the expected strings here too.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "data/bundles/transfer/side_reads.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using K = RecordKey;
using C = CatalogRef;
using testing::FakeRecordChannels;
using testing::make_schema;

// Collects progress texts. The callback holds a pointer to this object, so a Notes must stay in
// place and outlive the read that uses it.
struct Notes {
    std::vector<std::string> seen;
    Progress callback() {
        return [this](std::string_view text) { seen.emplace_back(text); };
    }
};

// Fills the record by member position: links, a part left empty, key, 0, fields and the row set,
// which is B for each record here. Planned links are what make a target read add lookup columns.
PlannedRecord planned_with_fields(RecordKey key, std::map<std::string, std::string> fields = {},
                                  std::vector<std::pair<std::string, RecordKey>> links = {}) {
    return PlannedRecord{std::move(links), {}, std::move(key), 0, std::move(fields), {"B"}};
}

// Runs one read with a fresh token that is not cancelled. Alias and label are both derived from
// the side, so a test cannot pair the target side with the source org by mistake.
ChannelResult<SideRecords> read(FakeRecordChannels& channels, Side side, const TransferPlan& plan,
                                const TransferSchemas& schemas, Notes& notes) {
    testing::TestToken token;
    return read_side(channels, side == Side::Target ? "tgt" : "src", side == Side::Target ? "Target" : "Source", side,
                     plan, schemas, notes.callback(), token);
}

TEST(ReadSide, EmptyPlanReadsNothing) {
    FakeRecordChannels channels;
    Notes notes;
    // With nothing planned there is no object to ask about, so neither a progress text nor a query
    // is expected, and the result is an empty map rather than an error.
    const auto records = read(channels, Side::Target, TransferPlan{}, TransferSchemas{}, notes);
    ASSERT_TRUE(records.has_value());
    EXPECT_TRUE(records->empty());
    EXPECT_TRUE(notes.seen.empty());
    EXPECT_TRUE(channels.calls().empty());
}

TEST(ReadSide, TargetGroupsSelectLinksAndRelationshipIds) {
    TransferPlan plan;
    // Only this group plans a link. It still adds ParentGroupId and ParentGroup.Id to the one
    // query that both groups share, which is why the second group gets a link value as well.
    plan.records.push_back(planned_with_fields(K::ProductComponentGroup{"A", "G1"}, {{"Name", "G1"}},
                                               {{"ParentGroupId", K::ProductComponentGroup{"A", "G0"}}}));
    plan.records.push_back(planned_with_fields(K::ProductComponentGroup{"B", "G2"}, {{"Name", "G2"}}));
    TransferSchemas schemas;
    schemas.target["ProductComponentGroup"] =
        make_schema("ProductComponentGroup", {"Name"}, {{"ParentGroupId", "ParentGroup"}});
    FakeRecordChannels channels;
    // The columns come as Id, planned fields, identity parts, then each link with the Id of its
    // related record. Of the five rows the last three are dropped: one has no parent product, one
    // has a number as its name and one has a blank Id.
    channels.answer_query_json(
        "tgt",
        "SELECT Id, Name, ParentProduct.Name, ParentGroupId, ParentGroup.Id FROM ProductComponentGroup WHERE "
        "ParentProduct.Name IN ('A', 'B')",
        R"([{"attributes":{"type":"ProductComponentGroup","url":"/x"},"Id":" 0G1 ","Name":"G1",
             "ParentProduct":{"attributes":{"type":"Product2"},"Name":"A"},"ParentGroupId":"0G0","ParentGroup":null},
            {"Id":"0G2","Name":"G2","ParentProduct":{"Name":" B "},"ParentGroupId":"0G9"},
            {"Id":"0G3","Name":"G3","ParentProduct":null},
            {"Id":"0G4","Name":7,"ParentProduct":{"Name":"B"}},
            {"Id":"  ","Name":"G5","ParentProduct":{"Name":"B"}}])");
    Notes notes;
    const auto records = read(channels, Side::Target, plan, schemas, notes);
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(notes.seen, std::vector<std::string>{"ProductComponentGroup records of Target"});
    ASSERT_EQ(records->size(), 2U);
    const auto& first = records->at(K::ProductComponentGroup{"A", "G1"});
    ASSERT_EQ(first.size(), 1U);
    // The padded id is trimmed. ParentGroupId holds 0G0 while ParentGroup is null, so the link
    // keeps its value and is also listed as dangling.
    EXPECT_EQ(first[0],
              (ExistingRecord{"0G1", {"ParentGroupId"}, std::nullopt, {{"Name", "G1"}}, {{"ParentGroupId", "0G0"}}}));
    // The relationship member is missing, not null: not dangling.
    const auto& second = records->at(K::ProductComponentGroup{"B", "G2"});
    ASSERT_EQ(second.size(), 1U);
    EXPECT_TRUE(second[0].dangling.empty());
    EXPECT_EQ(second[0].links.at("ParentGroupId"), "0G9");
}

TEST(ReadSide, SourceNeverSelectsLinks) {
    TransferPlan plan;
    plan.records.push_back(planned_with_fields(K::ProductComponentGroup{"A", "G1"}, {{"Name", "G1"}},
                                               {{"ParentGroupId", K::ProductComponentGroup{"A", "G0"}}}));
    TransferSchemas schemas;
    schemas.source["ProductComponentGroup"] =
        make_schema("ProductComponentGroup", {"Name"}, {{"ParentGroupId", "ParentGroup"}});
    FakeRecordChannels channels;
    // The link is planned and described, yet the source query has no ParentGroupId column. The row
    // returns one anyway, with a null relation, and the source side must ignore it instead of
    // reporting a dangling link.
    channels.answer_query_json(
        "src", "SELECT Id, Name, ParentProduct.Name FROM ProductComponentGroup WHERE ParentProduct.Name IN ('A')",
        R"([{"Id":"0G1","Name":"G1","ParentProduct":{"Name":"A"},"ParentGroupId":"0G0","ParentGroup":null}])");
    Notes notes;
    const auto records = read(channels, Side::Source, plan, schemas, notes);
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(notes.seen, std::vector<std::string>{"ProductComponentGroup records of Source"});
    const auto& record = records->at(K::ProductComponentGroup{"A", "G1"}).at(0);
    EXPECT_TRUE(record.links.empty());
    EXPECT_TRUE(record.dangling.empty());
}

TEST(ReadSide, ChunksOf200AndQuotedValues) {
    TransferPlan plan;
    // P000 to P200 are 201 names and the quoted one below makes 202, so the values split into a
    // chunk of 200 and a chunk of 2.
    for (int i = 0; i < 201; ++i) {
        plan.records.push_back(planned_with_fields(K::Product2{fmt::format("P{:03}", i)}));
    }
    plan.records.push_back(planned_with_fields(K::Product2{"Q'Hara\\x"}));
    // A repeated identity is read once.
    plan.records.push_back(planned_with_fields(K::ProductSellingModelOption{"P000", "Monthly"}));
    plan.records.push_back(planned_with_fields(K::ProductSellingModelOption{"P000", "Yearly"}));
    TransferSchemas schemas;
    schemas.target["Product2"] = make_schema("Product2", {"Name"});
    FakeRecordChannels channels;
    std::vector<std::string> names;
    for (int i = 0; i < 201; ++i) {
        names.push_back(fmt::format("'P{:03}'", i));
    }
    names.push_back(R"('Q\'Hara\\x')");
    std::string first;
    for (std::size_t i = 0; i < 200; ++i) {
        first += (i == 0 ? "" : ", ") + names[i];
    }
    const auto first_query = "SELECT Id, Name FROM Product2 WHERE Name IN (" + first + ")";
    const auto second_query = "SELECT Id, Name FROM Product2 WHERE Name IN (" + names[200] + ", " + names[201] + ")";
    const std::string option_query =
        "SELECT Id, Product2.Name, ProductSellingModel.Name FROM ProductSellingModelOption WHERE Product2.Name IN "
        "('P000')";
    channels.answer_query("tgt", first_query, {});
    // Only the last product is found in the target. The escaped form goes into the query, but the
    // map key is the plain name, so a lookup by identity needs no unescaping.
    channels.answer_query_json("tgt", second_query, R"([{"Id":"01","Name":"Q'Hara\\x"}])");
    channels.answer_query_json("tgt", option_query,
                               R"([{"Id":"0o1","Product2":{"Name":"P000"},"ProductSellingModel":{"Name":"Monthly"}},
                                   {"Id":"0o2","Product2":{"Name":"P000"},"ProductSellingModel":null}])");
    Notes notes;
    const auto records = read(channels, Side::Target, plan, schemas, notes);
    ASSERT_TRUE(records.has_value());
    const auto queries = channels.calls_of("query");
    ASSERT_EQ(queries.size(), 3U);
    EXPECT_EQ(queries[0].detail, first_query);
    EXPECT_EQ(queries[1].detail, second_query);
    EXPECT_EQ(queries[2].detail, option_query);
    // The two Product2 chunks give one progress text, because the text is reported per object and
    // not per query.
    EXPECT_EQ(notes.seen,
              (std::vector<std::string>{"Product2 records of Target", "ProductSellingModelOption records of Target"}));
    // Names with no returned row have no entry at all, and the option whose selling model is null
    // has no full identity, so two keys are left.
    ASSERT_EQ(records->size(), 2U);
    EXPECT_EQ(records->at(K::Product2{"Q'Hara\\x"}).at(0).id, "01");
    EXPECT_EQ(records->at(K::ProductSellingModelOption{"P000", "Monthly"}).at(0).id, "0o1");
}

TEST(ReadSide, SameKeyTwiceKeepsReturnedOrder) {
    TransferPlan plan;
    plan.records.push_back(planned_with_fields(K::ProductClassification{"C1"}, {{"Status", "Active"}}));
    TransferSchemas schemas;
    schemas.target["ProductClassification"] = make_schema("ProductClassification", {"Code", "Status"});
    FakeRecordChannels channels;
    // The rows come back as B then A, which is not Id order, and the list must keep that. The
    // padded code of the second row is trimmed to the same identity, and the row with an empty
    // code is dropped.
    channels.answer_query_json(
        "tgt", "SELECT Id, Status, Code FROM ProductClassification WHERE Code IN ('C1')",
        R"([{"Id":"B","Code":"C1","Status":"Draft"},{"Id":"A","Code":" C1","Status":true},{"Id":"X","Code":""}])");
    Notes notes;
    const auto records = read(channels, Side::Target, plan, schemas, notes);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1U);
    const auto& list = records->at(K::ProductClassification{"C1"});
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].id, "B");
    EXPECT_EQ(list[0].values.at("Status"), "Draft");
    EXPECT_EQ(list[1].id, "A");
    EXPECT_EQ(list[1].values.at("Status"), "true");
}

TEST(ReadSide, ComponentKeysAndChildlessComponentSkipped) {
    TransferPlan plan;
    plan.records.push_back(
        planned_with_fields(K::ProductRelatedComponent{"B", "P", std::string("G")}, {{"Quantity", "1"}}));
    TransferSchemas schemas;
    schemas.source["ProductRelatedComponent"] = make_schema("ProductRelatedComponent", {"Quantity"});
    FakeRecordChannels channels;
    // A component is identified by its parent, its child and its group. Row 1 uses the child
    // product, row 2 falls back to the classification code because the product is null, row 3 has
    // neither, and row 4 has a name that is not text, so the last two are dropped.
    channels.answer_query_json(
        "src",
        "SELECT Id, Quantity, ParentProduct.Name, ChildProduct.Name, ChildProductClassification.Code, "
        "ProductComponentGroup.Name FROM ProductRelatedComponent WHERE ParentProduct.Name IN ('B')",
        R"([{"Id":"1","Quantity":1.5,"ParentProduct":{"Name":"B"},"ChildProduct":{"Name":"P"},
             "ProductComponentGroup":{"Name":"G"}},
            {"Id":"2","Quantity":2,"ParentProduct":{"Name":"B"},"ChildProduct":null,
             "ChildProductClassification":{"Code":"K"},"ProductComponentGroup":null},
            {"Id":"3","ParentProduct":{"Name":"B"},"ChildProduct":null,"ChildProductClassification":null},
            {"Id":"4","ParentProduct":{"Name":"B"},"ChildProduct":{"Name":["P"]}}])");
    Notes notes;
    const auto records = read(channels, Side::Source, plan, schemas, notes);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2U);
    EXPECT_EQ(records->at(K::ProductRelatedComponent{"B", "P", std::string("G")}).at(0).values.at("Quantity"), "1.5");
    // This component was not planned. The query filters on the parent alone and the row has a full
    // identity, so it is kept; code that uses the map has to look up planned keys instead of
    // taking every entry as planned.
    EXPECT_EQ(records->at(K::ProductRelatedComponent{"B", "K", std::nullopt}).at(0).values.at("Quantity"), "2");
}

TEST(ReadSide, PriceBookEntriesWithAndWithoutCurrencyColumn) {
    TransferPlan plan;
    // The planned key has no selling model while the returned row has M. Keys are built from the
    // row, so the expected identity holds M.
    plan.records.push_back(
        planned_with_fields(K::PricebookEntry{"P", "Std", std::nullopt, std::string("EUR")}, {{"UnitPrice", "10"}}));
    struct Case {
        std::string name;
        std::vector<std::string> fields;
        std::string soql;
        K expected;
    };
    // The currency column is asked for only where the object describes it. With it the row gives
    // EUR; without it the identity has no currency, although the plan names EUR.
    const std::vector<Case> cases = {
        {"multi-currency",
         {"UnitPrice", "CurrencyIsoCode"},
         "SELECT Id, UnitPrice, Product2.Name, Pricebook2.Name, ProductSellingModel.Name, CurrencyIsoCode FROM "
         "PricebookEntry WHERE Product2.Name IN ('P')",
         K::PricebookEntry{"P", "Std", std::string("M"), std::string("EUR")}},
        {"single currency",
         {"UnitPrice"},
         "SELECT Id, UnitPrice, Product2.Name, Pricebook2.Name, ProductSellingModel.Name FROM PricebookEntry WHERE "
         "Product2.Name IN ('P')",
         K::PricebookEntry{"P", "Std", std::string("M"), std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferSchemas schemas;
        schemas.target["PricebookEntry"] = make_schema("PricebookEntry", c.fields);
        FakeRecordChannels channels;
        // Two described fields mean the multi-currency case, which is what chooses between EUR and
        // null in the answered row.
        channels.answer_query_json("tgt", c.soql,
                                   R"([{"Id":"E1","UnitPrice":10,"Product2":{"Name":"P"},"Pricebook2":{"Name":"Std"},
                                        "ProductSellingModel":{"Name":"M"},
                                        "CurrencyIsoCode":)" +
                                       std::string(c.fields.size() == 2 ? "\"EUR\"" : "null") + "}]");
        Notes notes;
        const auto records = read(channels, Side::Target, plan, schemas, notes);
        ASSERT_TRUE(records.has_value());
        ASSERT_EQ(records->size(), 1U);
        EXPECT_EQ(records->begin()->first, c.expected);
        EXPECT_EQ(records->begin()->second.at(0).values.at("UnitPrice"), "10");
    }
}

TEST(ReadSide, KeyFieldSelectedOnlyWhereDescribed) {
    TransferPlan plan;
    plan.records.push_back(planned_with_fields(K::Product2{"P"}, {{"Description", "d"}}));
    struct Case {
        std::string name;
        std::string key_field;
        std::vector<std::string> described;
        std::string soql;
        std::optional<std::string> key_value;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"own field described", "QuillaryExternalId__c", {"Name", "QuillaryExternalId__c", "Description"},
         "SELECT Id, QuillaryExternalId__c, Description, Name FROM Product2 WHERE Name IN ('P')", "K1"},
        {"key field not described", "QuillaryExternalId__c", {"Name", "Description"},
         "SELECT Id, Description, Name FROM Product2 WHERE Name IN ('P')", std::nullopt},
        {"key field Id", "Id", {"Name", "Description"},
         "SELECT Id, Description, Name FROM Product2 WHERE Name IN ('P')", "01"},
        {"planned field not described", "QuillaryExternalId__c", {"Name"},
         "SELECT Id, Name FROM Product2 WHERE Name IN ('P')", std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferSchemas schemas;
        schemas.target["Product2"] = make_schema("Product2", c.described);
        schemas.keys["Product2"] = KeyField{c.key_field, c.key_field != "Id"};
        FakeRecordChannels channels;
        // The answer carries the key field only when the expected query asks for it, as a real org
        // would.
        const bool key_selected = c.soql.find("QuillaryExternalId__c") != std::string::npos;
        channels.answer_query_json("tgt", c.soql,
                                   key_selected
                                       ? R"([{"Id":"01","Name":"P","QuillaryExternalId__c":"K1","Description":"d"}])"
                                       : R"([{"Id":"01","Name":"P","Description":"d"}])");
        Notes notes;
        const auto records = read(channels, Side::Target, plan, schemas, notes);
        ASSERT_TRUE(records.has_value());
        const auto& record = records->at(K::Product2{"P"}).at(0);
        // When the key field is Id, the record id 01 serves as the key value and no second Id
        // column is selected. A key field that is not described is left out of the query and gives
        // no value.
        EXPECT_EQ(record.key_value, c.key_value);
        // Values are picked from the row by planned field name. In the last case Description is
        // not selected, yet the answered row holds it and it is still read.
        EXPECT_EQ(record.values.at("Description"), "d");
    }
}

TEST(ReadSide, FailedQueryEndsTheRead) {
    TransferPlan plan;
    plan.records.push_back(planned_with_fields(K::ProductClassification{"C"}));
    plan.records.push_back(planned_with_fields(K::Product2{"P"}));
    plan.records.push_back(planned_with_fields(K::PricebookEntry{"P", "Std", std::nullopt, std::nullopt}));
    // With no describes at all, the queries below select only Id; even the name or code that
    // identifies a record is left out.
    TransferSchemas schemas;
    // Each form of error must come back unchanged. A failure with an empty text must turn into
    // neither a cancellation nor a success.
    const std::vector<std::pair<std::string, FakeRecordChannels::ChannelError>> cases = {
        {"failure", synthesis::ChannelError::failure("boom")},
        {"cancelled", synthesis::ChannelError::cancelled()},
        {"empty failure", synthesis::ChannelError::failure("")},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        FakeRecordChannels channels;
        channels.answer_query("src", "SELECT Id FROM ProductClassification WHERE Code IN ('C')", {});
        // Positions count from zero, so the classification query succeeds and the Product2 query
        // fails.
        channels.fail_call(1, error);
        Notes notes;
        const auto records = read(channels, Side::Source, plan, schemas, notes);
        ASSERT_FALSE(records.has_value());
        EXPECT_EQ(records.error(), error);
        // The price book query is never sent. Two progress texts for two calls show that an
        // object's text is reported even when its query then fails.
        EXPECT_EQ(channels.calls().size(), 2U);
        EXPECT_EQ(channels.calls()[1].detail, "SELECT Id FROM Product2 WHERE Name IN ('P')");
        EXPECT_EQ(notes.seen.size(), 2U);
    }
}

}  // namespace
}  // namespace ambrel::data::bundles::transfer
