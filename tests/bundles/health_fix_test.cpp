/*
 * Exercises delete_target_records against a fake channel that records the requests it receives and
 * can be told to answer, fail or cancel a particular one. The tests pin how groups of Ids are cut
 * into delete requests, how the answers are sorted into deleted counts per object and refusal
 * reasons per Id, and what is reported when the run stops early. A finished run yields a
 * FixOutcome. A cancelled one yields a FixCancelled whose numbers and Id lists must account for
 * the Ids handed in. Most tests go through the run helper, which also collects the progress calls.
 */
#include "data/bundles/transfer/health_fix.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using synthesis::ChannelError;
using synthesis::CompositeError;
using synthesis::CompositeOutcome;
using testing::FakeRecordChannels;

// Compared as a whole string, so a change of wording in delete_target_records has to be made here
// as well.
const std::string kUnexpected = "the target answered the delete request with an unexpected body";

// n distinct 18-character Ids with the given prefix.
std::vector<std::string> ids_of(std::string_view prefix, std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
        // A three-character prefix plus the index padded with zeros to 15 digits gives 18
        // characters. The result depends on the arguments alone, so calling this again with the
        // same prefix yields the same Ids, which the cancellation tests rely on when they rebuild
        // their expected lists.
        ids.push_back(fmt::format("{}{:0>15}", prefix, i));
    }
    return ids;
}

// Sizes of the recorded delete requests in the order they were made. A request that the fake fails
// or cancels is listed too, so this shows what was attempted, not what succeeded.
std::vector<std::size_t> delete_sizes(const FakeRecordChannels& channels) {
    std::vector<std::size_t> sizes;
    for (const auto& call : channels.calls_of("delete")) {
        sizes.push_back(call.items.size());
    }
    return sizes;
}

// What one call produced: the object names passed to the progress callback, in order, and the
// outcome or cancellation.
struct Run {
    std::vector<std::string> progress;
    std::expected<FixOutcome, FixCancelled> result;
};

Run run(FakeRecordChannels& channels, const std::vector<DeleteGroup>& groups, const domain::CancellationToken& token) {
    // The empty success is only a starting value; the next statement overwrites it.
    Run out{{}, FixOutcome{}};
    out.result = delete_target_records(
        channels, "tgt", groups, [&](std::string_view object) { out.progress.emplace_back(object); }, token);
    return out;
}

TEST(DeleteTargetRecords, SendsChunksOfAtMost200InOrderPerGroup) {
    struct Case {
        std::size_t count;
        std::vector<std::size_t> sizes;
    };
    // The counts sit on both sides of the limit of 200. Exactly 200 must not be followed by an
    // empty request, and 201 must leave a second request with a single Id.
    const std::vector<Case> cases = {
        {1, {1}}, {199, {199}}, {200, {200}}, {201, {200, 1}}, {450, {200, 200, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        FakeRecordChannels channels;
        testing::TestToken token;
        const auto ids = ids_of("0QL", c.count);
        const auto out = run(channels, {{"PricebookEntry", ids}}, token);
        ASSERT_TRUE(out.result.has_value());
        EXPECT_EQ(out.result->deleted, (std::map<std::string, std::uint64_t>{{"PricebookEntry", c.count}}));
        EXPECT_TRUE(out.result->refused.empty());
        EXPECT_EQ(delete_sizes(channels), c.sizes);
        std::vector<std::string> sent;
        for (const auto& call : channels.calls_of("delete")) {
            EXPECT_EQ(call.org, "tgt");
            sent.insert(sent.end(), call.items.begin(), call.items.end());
        }
        // Joining the requests gives back the input, so no Id is lost, repeated or moved at a
        // chunk boundary.
        EXPECT_EQ(sent, ids);
        // Progress is reported once per group, not per request: 450 Ids take three requests but
        // still give one entry.
        EXPECT_EQ(out.progress, (std::vector<std::string>{"PricebookEntry"}));
    }
}

TEST(DeleteTargetRecords, NoGroupsGivesAnEmptyOutcomeWithoutProgress) {
    FakeRecordChannels channels;
    testing::TestToken token;
    const auto out = run(channels, {}, token);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(*out.result, FixOutcome{});
    EXPECT_TRUE(out.progress.empty());
    EXPECT_TRUE(channels.calls().empty());
}

TEST(DeleteTargetRecords, GroupWithoutIdsReportsItsObjectAndSendsNothing) {
    FakeRecordChannels channels;
    testing::TestToken token;
    const auto out =
        run(channels, {{"ProductRelatedComponent", {}}, {"PricebookEntry", {"01u000000000001AAA"}}}, token);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.progress, (std::vector<std::string>{"ProductRelatedComponent", "PricebookEntry"}));
    EXPECT_EQ(delete_sizes(channels), (std::vector<std::size_t>{1}));
    // An object with nothing deleted has no entry in the map, rather than an entry of zero.
    EXPECT_EQ(out.result->deleted, (std::map<std::string, std::uint64_t>{{"PricebookEntry", 1}}));
}

TEST(DeleteTargetRecords, FailedRequestRefusesTheRestOfItsGroupAndTheNextGroupGoesOn) {
    // The second failure has an empty message, which must be passed on as an empty reason and
    // still count as a refusal.
    const std::vector<ChannelError> failures = {ChannelError::failure("The org is not reachable."),
                                                ChannelError::failure("")};
    for (const auto& failure : failures) {
        SCOPED_TRACE(*failure.message);
        FakeRecordChannels channels;
        // Calls are counted from zero, so this fails the second request: the first 200 components
        // are already deleted by then.
        channels.fail_call(1, failure);
        testing::TestToken token;
        const auto components = ids_of("0dS", 450);
        const auto entries = ids_of("01u", 3);
        const auto out = run(channels, {{"ProductRelatedComponent", components}, {"PricebookEntry", entries}}, token);
        ASSERT_TRUE(out.result.has_value());
        // The third request of the first group is never sent.
        EXPECT_EQ(delete_sizes(channels), (std::vector<std::size_t>{200, 200, 3}));
        EXPECT_EQ(out.result->deleted,
                  (std::map<std::string, std::uint64_t>{{"PricebookEntry", 3}, {"ProductRelatedComponent", 200}}));
        // 450 components less the 200 deleted leaves 250: the 200 of the failed request and the 50
        // that were never sent. They share the message of the failed request.
        ASSERT_EQ(out.result->refused.size(), 250U);
        for (std::size_t i = 200; i < 450; ++i) {
            EXPECT_EQ(out.result->refused.at(components[i]), *failure.message);
        }
        EXPECT_EQ(out.progress, (std::vector<std::string>{"ProductRelatedComponent", "PricebookEntry"}));
    }
}

TEST(DeleteTargetRecords, AnswerWithAnotherOutcomeCountRefusesOnlyThatRequest) {
    struct Case {
        std::string name;
        std::size_t outcomes;
    };
    for (const auto& c : std::vector<Case>{{"fewer", 199}, {"more", 201}, {"none", 0}}) {
        SCOPED_TRACE(c.name);
        FakeRecordChannels channels;
        // Every scripted outcome is a success, so the wrong number of them is the sole ground for
        // refusal. Outcomes carry no link back to the Ids sent, so with 199 or 201 answers for 200
        // Ids none can be matched reliably. The script covers the first request; the second one,
        // with 50 Ids, gets the fake's normal answer.
        channels.script_delete(std::vector<CompositeOutcome>(c.outcomes, CompositeOutcome{{}, std::nullopt, true}));
        testing::TestToken token;
        const auto ids = ids_of("01u", 250);
        const auto out = run(channels, {{"PricebookEntry", ids}}, token);
        ASSERT_TRUE(out.result.has_value());
        EXPECT_EQ(delete_sizes(channels), (std::vector<std::size_t>{200, 50}));
        ASSERT_EQ(out.result->refused.size(), 200U);
        EXPECT_EQ(out.result->refused.at(ids[0]), kUnexpected);
        EXPECT_EQ(out.result->refused.at(ids[199]), kUnexpected);
        EXPECT_EQ(out.result->deleted, (std::map<std::string, std::uint64_t>{{"PricebookEntry", 50}}));
    }
}

TEST(DeleteTargetRecords, RefusalsNameTheFirstErrorOnly) {
    FakeRecordChannels channels;
    // Outcomes are matched to Ids by position. In turn: two errors, of which the first is used; a
    // refusal without errors, which gets a fixed sentence; an error with empty code and message,
    // which still formats as code, colon, message; and two successes, where neither a returned Id
    // nor an attached error changes the result.
    channels.script_delete(std::vector<CompositeOutcome>{
        {{{"ENTITY_IS_DELETED", "entity is deleted", {}}, {"OTHER", "not shown", {"Id"}}}, std::nullopt, false},
        {{}, std::nullopt, false},
        {{{"", "", {}}}, std::nullopt, false},
        {{}, "01u000000000003AAA", true},
        {{{"IGNORED", "a success with errors still counts", {}}}, std::nullopt, true},
    });
    testing::TestToken token;
    const auto ids = ids_of("01u", 5);
    const auto out = run(channels, {{"PricebookEntry", ids}}, token);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->refused, (std::map<std::string, std::string>{
                                       {ids[0], "ENTITY_IS_DELETED: entity is deleted"},
                                       {ids[1], "the target refused the record without naming a reason"},
                                       {ids[2], ": "},
                                   }));
    EXPECT_EQ(out.result->deleted, (std::map<std::string, std::uint64_t>{{"PricebookEntry", 2}}));
}

TEST(DeleteTargetRecords, SameIdTwiceIsSentTwiceAndKeepsItsLastReason) {
    FakeRecordChannels channels;
    channels.script_delete(std::vector<CompositeOutcome>{
        {{{"FIRST", "first reason", {}}}, std::nullopt, false},
        {{{"SECOND", "second reason", {}}}, std::nullopt, false},
    });
    testing::TestToken token;
    const std::string id = "01u000000000001AAA";
    const auto out = run(channels, {{"PricebookEntry", {id, id}}}, token);
    ASSERT_TRUE(out.result.has_value());
    ASSERT_EQ(channels.calls_of("delete").size(), 1U);
    EXPECT_EQ(channels.calls_of("delete")[0].items, (std::vector<std::string>{id, id}));
    // Reasons are kept in a map by Id, so the later answer replaces the earlier one and two
    // refusals leave one entry.
    EXPECT_EQ(out.result->refused, (std::map<std::string, std::string>{{id, "SECOND: second reason"}}));
    EXPECT_TRUE(out.result->deleted.empty());
}

TEST(DeleteTargetRecords, CancelledBeforeTheFirstRequest) {
    FakeRecordChannels channels;
    testing::TestToken token;
    token.cancel();
    const auto out =
        run(channels, {{"ProductRelatedComponent", ids_of("0dS", 3)}, {"PricebookEntry", ids_of("01u", 2)}}, token);
    ASSERT_FALSE(out.result.has_value());
    std::vector<std::string> all = ids_of("0dS", 3);
    for (const auto& id : ids_of("01u", 2)) all.push_back(id);
    // Nothing was done out of 3 + 2 = 5 Ids and nothing was in flight, so all five are listed as
    // unsent, in group order.
    EXPECT_EQ(out.result.error(), (FixCancelled{0, 5, 0, FixOutcome{{}, {}, FixStop{5, {}, all}}}));
    EXPECT_TRUE(channels.calls().empty());
}

// The first delete request marks the target change before it goes out; a token that refuses the
// change (cancelled at that moment) stops the fix before anything is sent.
TEST(DeleteTargetRecords, TheFirstRequestMarksTheTargetChange) {
    // Never reports itself as cancelled, so refusing the target change is the one way this token
    // can stop the run.
    struct Watch final : domain::CancellationToken {
        bool refuse = false;
        mutable int marked = 0;
        bool is_cancelled() const override { return false; }
        bool begin_target_change(domain::TargetChange change) const override {
            EXPECT_EQ(change, domain::TargetChange::Sent);
            ++marked;
            return !refuse;
        }
    };
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "granted");
        FakeRecordChannels channels;
        Watch token;
        token.refuse = refuse;
        const auto out = run(channels, {{"PricebookEntry", ids_of("01u", 450)}}, token);
        // 450 Ids need three requests, yet the mark is made once. When it is refused, it isn't
        // tried again either.
        EXPECT_EQ(token.marked, 1);
        const std::vector<std::size_t> sent =
            refuse ? std::vector<std::size_t>{} : std::vector<std::size_t>{200, 200, 50};
        EXPECT_EQ(delete_sizes(channels), sent);
        EXPECT_EQ(out.result.has_value(), !refuse);
    }
}

TEST(DeleteTargetRecords, CancelledBetweenRequestsCountsWhatWasDeleted) {
    FakeRecordChannels channels;
    testing::TestToken token;
    std::vector<std::string> progress;
    // The cancellation arrives once the first group is done, before the second group's first request.
    const auto result = delete_target_records(
        channels, "tgt", {{"ProductRelatedComponent", ids_of("0dS", 250)}, {"PricebookEntry", ids_of("01u", 7)}},
        [&](std::string_view object) {
            progress.emplace_back(object);
            // Progress for a group is reported before its first request, so cancelling here falls
            // exactly between the two groups.
            if (object == "PricebookEntry") token.cancel();
        },
        token);
    ASSERT_FALSE(result.has_value());
    // 250 of 257 Ids were handled and none was in flight, so the 7 entries appear in the last
    // list, that of unsent Ids.
    EXPECT_EQ(result.error(),
              (FixCancelled{250, 257, 0,
                            FixOutcome{{{"ProductRelatedComponent", 250}}, {}, FixStop{257, {}, ids_of("01u", 7)}}}));
    EXPECT_EQ(delete_sizes(channels), (std::vector<std::size_t>{200, 50}));
    EXPECT_EQ(progress, (std::vector<std::string>{"ProductRelatedComponent", "PricebookEntry"}));
}

TEST(DeleteTargetRecords, CancelledDuringARequestCountsItsIdsAsInFlight) {
    FakeRecordChannels channels;
    // Calls 0 and 1 carry the 200 and 50 components, so call 2 is the request with the 7 entries.
    channels.fail_call(2, ChannelError::cancelled());
    testing::TestToken token;
    const auto out =
        run(channels, {{"ProductRelatedComponent", ids_of("0dS", 250)}, {"PricebookEntry", ids_of("01u", 7)}}, token);
    ASSERT_FALSE(out.result.has_value());
    // Unlike a cancellation between requests, the 7 Ids go into the in-flight count and list and
    // not the unsent one, because the channel cannot tell whether the target acted on them.
    EXPECT_EQ(out.result.error(),
              (FixCancelled{250, 257, 7,
                            FixOutcome{{{"ProductRelatedComponent", 250}}, {}, FixStop{257, ids_of("01u", 7), {}}}}));
    EXPECT_EQ(delete_sizes(channels), (std::vector<std::size_t>{200, 50, 7}));
}

}  // namespace
}  // namespace ambrel::data::bundles::transfer
