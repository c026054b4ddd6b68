/*
 * Covers two helpers of the health check: the step total computed from a number of layers, and the
 * lookup of how many constraint tags refer to each Id. The lookup tests register JSON answers
 * under the exact query text on a fake channel, so they fix the query's form as well as the
 * reading of its rows. Ids are queried in chunks and the rows are merged into one map. A failed
 * query or an unreadable count discards the whole map instead of leaving a partial one.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bundle_test_support.hpp"
#include "data/bundles/transfer/health_check.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using namespace test_support;

using synthesis::ChannelError;
using testing::FakeRecordChannels;
using Status = ConstraintTagCounts::Status;

TEST(HealthStepTotal, ThreeStepsPerLayerAndSixteen) {
    // The total is 3 * layers + 16, capped at the largest 32-bit value. 1,431,655,759 layers give
    // 4,294,967,293, which still fits; one more gives 4,294,967,296, one too many, so the cap
    // applies. For the largest 64-bit input the multiplication itself would wrap and yield a tiny
    // total, so the limit has to be checked before multiplying.
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
        {0, 16},
        {1, 19},
        {2, 22},
        {6, 34},
        {1'431'655'759, 4'294'967'293},
        {1'431'655'760, 4'294'967'295},
        {std::numeric_limits<std::uint64_t>::max(), 4'294'967'295},
    };
    for (const auto& [layers, total] : cases) {
        SCOPED_TRACE(layers);
        EXPECT_EQ(health_step_total(layers), total);
    }
}

TEST(ConstraintTagCounts, NoIdsIsKnownAndEmptyWithoutQuery) {
    FakeRecordChannels channels;
    testing::TestToken token;
    EXPECT_EQ(constraint_tag_counts(channels, "tgt", {}, token), ConstraintTagCounts{});
    EXPECT_TRUE(channels.calls().empty());
}

TEST(ConstraintTagCounts, ReadsAggregateRowsAsTheCliReturnsThem) {
    FakeRecordChannels channels;
    // The third Id holds a quote and a backslash, and both must be escaped in the query. Otherwise
    // the quote would end the string literal early.
    const std::vector<std::string> ids = {"0dS000000000001AAA", "0dS000000000002AAA", "O'B\\"};
    channels.answer_query_json("tgt", tag_query(R"('0dS000000000001AAA', '0dS000000000002AAA', 'O\'B\\')"),
                               R"([{"attributes":{"type":"AggregateResult"},"ReferenceObjectId":"0dS000000000001AAA",
                                    "tagCount":3},
                                   {"attributes":{"type":"AggregateResult"},"ReferenceObjectId":"0dS000000000002AAA",
                                    "expr0":1},
                                   {"attributes":{"type":"AggregateResult"},"ReferenceObjectId":null,"tagCount":9},
                                   {"attributes":{"type":"AggregateResult"},"tagCount":9},
                                   {"attributes":{"type":"AggregateResult"},"ReferenceObjectId":"0dS000000000001AAA",
                                    "tagCount":2}])");
    testing::TestToken token;
    const auto counts = constraint_tag_counts(channels, "tgt", ids, token);
    EXPECT_EQ(counts.status, Status::Known);
    // The two rows for the first Id add up, 3 + 2 = 5. The second Id's count is read from expr0
    // because its row has no tagCount. Rows with a null or absent ReferenceObjectId are skipped
    // without spoiling the result, and the third Id, which got no row, is absent instead of zero.
    EXPECT_EQ(counts.counts,
              (std::map<std::string, std::uint64_t>{{"0dS000000000001AAA", 5}, {"0dS000000000002AAA", 1}}));
    ASSERT_EQ(channels.calls().size(), 1U);
    EXPECT_EQ(channels.calls()[0].org, "tgt");
}

TEST(ConstraintTagCounts, QueriesByTwoHundredIds) {
    FakeRecordChannels channels;
    std::vector<std::string> ids;
    for (int i = 0; i < 450; ++i) {
        ids.push_back(fmt::format("01u{:0>15}", i));
    }
    std::vector<std::string> expected;
    // Builds the expected queries independently: 450 Ids give chunks starting at 0, 200 and 400,
    // the last with 50 Ids.
    for (std::size_t start = 0; start < ids.size(); start += 200) {
        std::string list;
        for (std::size_t i = start; i < std::min<std::size_t>(start + 200, ids.size()); ++i) {
            list += (list.empty() ? "'" : ", '") + ids[i] + "'";
        }
        expected.push_back(tag_query(list));
        // Each chunk answers with a row for its first Id only, so the merged map shows that every
        // chunk's answer was read.
        channels.answer_query_json(
            "tgt", expected.back(),
            fmt::format(R"([{{"attributes":{{"type":"AggregateResult"}},"ReferenceObjectId":"{}","tagCount":1}}])",
                        ids[start]));
    }
    testing::TestToken token;
    const auto counts = constraint_tag_counts(channels, "tgt", ids, token);
    EXPECT_EQ(counts.status, Status::Known);
    EXPECT_EQ(counts.counts, (std::map<std::string, std::uint64_t>{{ids[0], 1}, {ids[200], 1}, {ids[400], 1}}));
    std::vector<std::string> sent;
    for (const auto& call : channels.calls_of("query")) {
        sent.push_back(call.detail);
    }
    EXPECT_EQ(sent, expected);
}

TEST(ConstraintTagCounts, CountsThatAreNotWholeNumbersMakeThemUnknown) {
    // Even 1.0 and the quoted "2" are rejected: the count has to be a JSON integer that is not
    // negative, and nothing is converted.
    const std::vector<std::string> counts = {R"(-1)", R"(1.0)", R"("2")", R"(null)", R"(true)", R"([1])"};
    for (const auto& count : counts) {
        SCOPED_TRACE(count);
        FakeRecordChannels channels;
        channels.answer_query_json("tgt", tag_query("'A', 'B'"),
                                   fmt::format(R"([{{"ReferenceObjectId":"A","tagCount":1}},
                                                   {{"ReferenceObjectId":"B","tagCount":{}}}])",
                                               count));
        testing::TestToken token;
        const std::vector<std::string> ids = {"A", "B"};
        // The valid count for A is dropped along with the bad one for B, so a caller never sees a
        // partial map.
        EXPECT_EQ(constraint_tag_counts(channels, "tgt", ids, token), (ConstraintTagCounts{Status::Unknown, {}}));
    }
}

// A missing count is treated more strictly than a missing Id: the row names a record whose number
// of tags can't be told, so skipping it would make the record look untagged.
TEST(ConstraintTagCounts, RowWithoutAnyCountMakesThemUnknown) {
    FakeRecordChannels channels;
    channels.answer_query_json("tgt", tag_query("'A'"), R"([{"ReferenceObjectId":"A"}])");
    testing::TestToken token;
    const std::vector<std::string> ids = {"A"};
    EXPECT_EQ(constraint_tag_counts(channels, "tgt", ids, token).status, Status::Unknown);
}

TEST(ConstraintTagCounts, FailedQueryStopsAndIsUnknownWhileCancelledIsCancelled) {
    struct Case {
        std::string name;
        ChannelError error;
        Status status;
    };
    // An empty failure message still means Unknown. Cancellation keeps its own status, so a caller
    // can tell a stopped run from a failed query.
    const std::vector<Case> cases = {
        {"message", ChannelError::failure("The query failed."), Status::Unknown},
        {"empty message", ChannelError::failure(""), Status::Unknown},
        {"cancelled", ChannelError::cancelled(), Status::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecordChannels channels;
        std::vector<std::string> ids;
        // 201 Ids need two chunks, so there is a second query left to hold back when the first one
        // fails.
        for (int i = 0; i < 201; ++i) {
            ids.push_back(fmt::format("A{}", i));
        }
        channels.fail_call(0, c.error);
        testing::TestToken token;
        const auto counts = constraint_tag_counts(channels, "tgt", ids, token);
        EXPECT_EQ(counts, (ConstraintTagCounts{c.status, {}}));
        // No further chunk is queried.
        EXPECT_EQ(channels.calls().size(), 1U);
    }
}

}  // namespace
}  // namespace ambrel::data::bundles::transfer
