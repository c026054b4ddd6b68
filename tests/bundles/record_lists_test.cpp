// The small list rules that the record reads and writes share: select lists, IN lists, the field
// maps of a read record and the errors of a per-record outcome.

#include <gtest/gtest.h>

#include "data/bundles/synthesis/query_text.hpp"
#include "data/bundles/synthesis/record_channels.hpp"
#include "data/bundles/transfer/record_views.hpp"
#include "data/bundles/transfer/side_reads.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles {
namespace {

// The list starts with Id even when the extras repeat it, and nothing is deduplicated: an empty
// first argument and the extras Id, Name, Name give four columns, not two.
TEST(RecordLists, SelectListKeepsRepeatedColumns) {
    const std::vector<std::string> extra = {"Id", "Name", "Name"};
    EXPECT_EQ(synthesis::select_list({}, "Product2", extra), "Id, Id, Name, Name");
}

TEST(RecordLists, InListsKeepInputOrderAndEscapeEveryValue) {
    const std::vector<std::string> values = {"z", "O'Hara", R"(trailing\)", "a"};
    // Values keep their input order, so z stays ahead of a. An apostrophe gets a backslash and a
    // backslash is doubled; without the doubling, the backslash that ends the third value would
    // escape its closing quote and run the list on.
    EXPECT_EQ(synthesis::id_list(values), R"('z', 'O\'Hara', 'trailing\\', 'a')");
    EXPECT_EQ(synthesis::id_list(values), transfer::quoted_list(values));
}

TEST(RecordLists, ErrorsOfAnOutcomeWithMissingMembers) {
    const auto body = json::parse(R"([{"success":false},{"success":false,"errors":[{"message":"m"}]},
                                      {"success":false,"errors":[{"statusCode":"X","fields":"Name"}]}])");
    ASSERT_TRUE(body.has_value());
    const auto outcomes = synthesis::parse_composite_outcomes(*body, 3);
    ASSERT_TRUE(outcomes.has_value());
    EXPECT_TRUE((*outcomes)[0].errors.empty());
    EXPECT_EQ((*outcomes)[1].errors, (std::vector<synthesis::CompositeError>{{"", "m", {}}}));
    // A missing statusCode or message reads as empty text, and fields given as plain text instead
    // of an array yields an empty list.
    EXPECT_EQ((*outcomes)[2].errors, (std::vector<synthesis::CompositeError>{{"X", "", {}}}));
}

TEST(RecordLists, FieldMapsOfAReadRecordHoldOnlyValues) {
    using transfer::RecordKey;
    transfer::TransferPlan plan;
    plan.records.push_back(transfer::PlannedRecord{
        {}, {}, RecordKey::Product2{"P"}, 0, {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}}, {"P"}});
    transfer::TransferSchemas schemas;
    schemas.source["Product2"] = testing::make_schema("Product2", {"Name", "A", "B", "C", "D", "E"});
    testing::FakeRecordChannels channels;
    channels.answer_query_json("src", "SELECT Id, A, B, C, D, E, Name FROM Product2 WHERE Name IN ('P')",
                               R"([{"Id":"1","Name":"P","E":-0.5,"D":{"x":1},"C":[1],"B":null,"A":false}])");
    testing::TestToken token;
    const auto records = transfer::read_side(
        channels, "src", "Source", transfer::Side::Source, plan, schemas, [](std::string_view) {}, token);
    ASSERT_TRUE(records.has_value());
    const auto& record = records->at(RecordKey::Product2{"P"}).at(0);
    // Of the five planned fields only A and E survive: null, the array and the object give no
    // entry rather than an empty text, while false and -0.5 are kept as text. Name is selected for
    // the identity but was not planned as a field, so it is missing here.
    EXPECT_EQ(record.values, (std::map<std::string, std::string, std::less<>>{{"A", "false"}, {"E", "-0.5"}}));
}

}  // namespace
}  // namespace ambrel::data::bundles
