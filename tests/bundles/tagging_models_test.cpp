/*
 * Checks how tagging_models_for_bundles finds which constraint models tag which bundles, by record
 * tags that may sit on the bundle itself or on records below it. Each test scripts answers on a
 * fake channel, runs the lookup and compares the result, the requests sent, or both. The requests
 * form a fixed chain: a describe, the model query, product queries, a group and a component query
 * per chunk of products, then tag queries over all the ids gathered. Later steps are skipped when
 * an earlier one leaves nothing to look for. Expected requests are whole query texts, so chunk
 * sizes, id order and quoting are checked too.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "data/bundles/synthesis/tagging_models.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles::synthesis {
namespace {

using testing::FakeRecordChannels;

const std::string kTaggingModelsOrg = "org";

// Holds no bundle names, so its text is the same in every test and it goes out once, before the
// products. The namespace prefix is selected because a model that has one is left out.
constexpr std::string_view kModels =
    "SELECT Id, Name, ApiName, ExpressionSetDefinition.NamespacePrefix FROM ExpressionSet "
    "WHERE UsageType = 'Constraint' ORDER BY ApiName";
// The order by Id matters when two products share a name: the first row is the one that counts.
constexpr std::string_view kProducts =
    "SELECT Id, Name FROM Product2 WHERE Type = 'Bundle' AND Name IN ({}) ORDER BY Id";
// One query covers many parents, so ParentProductId is selected to lead each group back to its
// bundle.
constexpr std::string_view kGroups =
    "SELECT Id, ParentProductId FROM ProductComponentGroup WHERE ParentProductId IN ({})";
// ChildProductId is needed besides the row's own Id, as a tag on either of them counts for the
// parent bundle.
constexpr std::string_view kComponents =
    "SELECT Id, ParentProductId, ChildProductId FROM ProductRelatedComponent WHERE ParentProductId IN ({})";
constexpr std::string_view kTaggingModelsTags =
    "SELECT ExpressionSetId, ReferenceObjectId FROM ExpressionSetConstraintObj WHERE ReferenceObjectId IN ({})";

// Callers pass the values in sorted order, the order in which the ids and names are expected to be
// sent.
std::string q_tagging_models(std::string_view format, const std::vector<std::string>& values) {
    return testing::query_with_list(format, values);
}

// Flattens the recorded calls to "operation detail" strings, so one vector comparison covers both
// content and order. The org is checked here for each call; EXPECT_EQ does not stop the loop, so a
// wrong org still leaves the full list to compare.
std::vector<std::string> requests(const FakeRecordChannels& channels) {
    std::vector<std::string> texts;
    for (const auto& call : channels.calls()) {
        EXPECT_EQ(call.org, kTaggingModelsOrg);
        texts.push_back(call.operation + " " + call.detail);
    }
    return texts;
}

// Script the answers before calling run. The channel keeps its list of calls, so a test that
// counts requests for two runs takes a second Listing.
struct Listing {
    FakeRecordChannels channels;
    testing::TestToken token;

    // Describing ExpressionSet here lets a run get past its first request; the test for an org
    // without that object uses bare channels instead.
    Listing() { channels.add_describe(kTaggingModelsOrg, testing::make_schema("ExpressionSet", {"ApiName"})); }
    void answer(std::string_view format, const std::vector<std::string>& values, std::string_view rows) {
        channels.answer_query_json(kTaggingModelsOrg, q_tagging_models(format, values), rows);
    }
    void models(std::string_view rows) { channels.answer_query_json(kTaggingModelsOrg, std::string(kModels), rows); }
    // The names come as a std::set, so they are unique and sorted, which fixes their order in the
    // product query and the points where long lists are cut.
    ChannelResult<TaggingModels> run(const std::set<std::string>& names) {
        return tagging_models_for_bundles(channels, kTaggingModelsOrg, names, token);
    }
};

// With no names the call returns before even the describe.
TEST(TaggingModels, NoNamesSendNothing) {
    Listing listing;
    const auto result = listing.run({});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
    EXPECT_TRUE(listing.channels.calls().empty());
}

// Nothing is described here, and the missing object gives an empty result rather than an error.
// The model query is not sent.
TEST(TaggingModels, NoExpressionSetObjectEndsAfterTheDescribe) {
    FakeRecordChannels channels;
    testing::TestToken token;
    const auto result = tagging_models_for_bundles(channels, kTaggingModelsOrg, {"Kit"}, token);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(requests(channels), std::vector<std::string>{"describe ExpressionSet"});
}

TEST(TaggingModels, OnlyPackagedOrInvalidModelsQueryNoProduct) {
    Listing listing;
    // Each row is left out for its own reason: a namespace prefix, a slash in the name, a blank
    // name, an Id that is an array, a name that is a number. Values of the wrong JSON type drop
    // the row and do not fail the call.
    listing.models(R"([{"Id":"ES1","ApiName":"Vendor","ExpressionSetDefinition":{"NamespacePrefix":"vend"}},
                       {"Id":"ES2","ApiName":"bad/name"},{"Id":"ES3","ApiName":" "},{"Id":["ES4"],"ApiName":"X"},
                       {"Id":"ES5","ApiName":42}])");
    const auto result = listing.run({"Kit"});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(requests(listing.channels),
              (std::vector<std::string>{"describe ExpressionSet", "query " + std::string(kModels)}));
}

TEST(TaggingModels, InvalidNamesAreNeverQueried) {
    Listing listing;
    listing.models(R"([{"Id":"ES1","ApiName":"Rules"}])");
    // One name per rule: a leading space, a slash, a backslash, two dots in a row and a control
    // character.
    const auto all_invalid = listing.run({" lead", "a/b", "back\\slash", "x..y", "ctrl\x01"});
    ASSERT_TRUE(all_invalid.has_value());
    EXPECT_TRUE(all_invalid->empty());
    // The two calls are the describe and the model query; with no valid name left, no product
    // query follows.
    EXPECT_EQ(listing.channels.calls().size(), 2U);

    Listing mixed;
    mixed.models(R"([{"Id":"ES1","ApiName":"Rules"}])");
    mixed.answer(kProducts, {"Kit"}, "[]");
    // The invalid names are dropped one by one, so the valid one between them is still asked for.
    const auto result = mixed.run({" lead", "Kit", "a/b"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(requests(mixed.channels),
              (std::vector<std::string>{"describe ExpressionSet", "query " + std::string(kModels),
                                        "query " + q_tagging_models(kProducts, {"Kit"})}));
}

TEST(TaggingModels, HostileNamesAreQuoted) {
    Listing listing;
    listing.models(R"([{"Id":"ES1","ApiName":"Rules"}])");
    // Written out by hand so that the quoting is checked without the help of query_with_list. Only
    // the apostrophe gets a backslash; the double quotes, the percent sign and the UTF-8 letters
    // go through unchanged. The names stand in byte order, which puts the non-ASCII one last.
    const std::string soql =
        "SELECT Id, Name FROM Product2 WHERE Type = 'Bundle' AND Name IN ('O\\'Hara', "
        "'per 100%', 'say \"hi\"', 'Ærø') ORDER BY Id";
    // No products come back, so the product query is the last call and back() below finds it.
    listing.channels.answer_query(kTaggingModelsOrg, soql, {});
    const auto result = listing.run({"O'Hara", "say \"hi\"", "per 100%", "Ærø"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(listing.channels.calls().back().detail, soql);
}

// The whole road: bundle products, their groups and components, the components' child products, and
// tags on each kind of record.
TEST(TaggingModels, ModelsTagBundlesThroughEveryKindOfRecord) {
    Listing listing;
    // ES3's null definition counts as having no namespace, so the model stays. ES5 is a valid
    // model, but its only tag is on an unknown record, so it is absent from the result.
    listing.models(R"([{"Id":"ES1","ApiName":"Group_Rules"},{"Id":"ES2","ApiName":"Child_Rules"},
                       {"Id":"ES3","ApiName":"Own_Rules","ExpressionSetDefinition":null},
                       {"Id":"ES4","ApiName":"Component_Rules"},{"Id":"ES5","ApiName":"Unused"}])");
    // " ALPHA " matches the requested "Alpha": case and outer spaces are ignored, and the trimmed
    // org spelling is reported. "Missing" has no product and simply adds nothing.
    listing.answer(kProducts, {"Alpha", "Beta", "Missing"},
                   R"([{"Id":"P1","Name":" ALPHA "},{"Id":"P2","Name":"Beta"},{"Id":"P3","Name":"Beta"}])");
    // G3 belongs to a product that was not asked for; its id is still sent in the tag query but
    // leads to no bundle. G9's parent is a number, so the row is dropped and its id is not sent.
    listing.answer(kGroups, {"P1", "P2"}, R"([{"Id":"G1","ParentProductId":"P1"},{"Id":"G3","ParentProductId":"P3"},
                                              {"Id":"G9","ParentProductId":7}])");
    // R2 makes P1 a child of P2. R3 has no child product, yet its own id can still carry a tag.
    listing.answer(kComponents, {"P1", "P2"}, R"([{"Id":"R1","ParentProductId":"P1","ChildProductId":"X1"},
                                                  {"Id":"R2","ParentProductId":"P2","ChildProductId":"P1"},
                                                  {"Id":"R3","ParentProductId":"P2","ChildProductId":null}])");
    // P1 is reached twice, as a bundle and as R2's child, but is listed once. Of the answers, ES9
    // is no known model, NOPE no known record, and the last two rows lack a usable model id; all
    // of these are ignored.
    listing.answer(kTaggingModelsTags, {"G1", "G3", "P1", "P2", "R1", "R2", "R3", "X1"},
                   R"([{"ExpressionSetId":"ES1","ReferenceObjectId":"G1"},
                       {"ExpressionSetId":"ES1","ReferenceObjectId":"G3"},
                       {"ExpressionSetId":"ES2","ReferenceObjectId":"X1"},
                       {"ExpressionSetId":"ES3","ReferenceObjectId":"P1"},
                       {"ExpressionSetId":"ES4","ReferenceObjectId":"R3"},
                       {"ExpressionSetId":"ES9","ReferenceObjectId":"P2"},
                       {"ExpressionSetId":"ES5","ReferenceObjectId":"NOPE"},
                       {"ExpressionSetId":true,"ReferenceObjectId":"P2"},
                       {"ReferenceObjectId":"P2"}])");
    const auto result = listing.run({"Alpha", "Beta", "Missing"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(
        requests(listing.channels),
        (std::vector<std::string>{
            "describe ExpressionSet", "query " + std::string(kModels),
            "query " + q_tagging_models(kProducts, {"Alpha", "Beta", "Missing"}),
            "query " + q_tagging_models(kGroups, {"P1", "P2"}), "query " + q_tagging_models(kComponents, {"P1", "P2"}),
            "query " + q_tagging_models(kTaggingModelsTags, {"G1", "G3", "P1", "P2", "R1", "R2", "R3", "X1"})}));
    // Names as the org spells them. P1 is also a child of Beta, so tags on it count for both; the
    // second Beta product (P3) does not count, nor its group.
    EXPECT_EQ(*result, (TaggingModels{{"Child_Rules", {"ALPHA"}},
                                      {"Component_Rules", {"Beta"}},
                                      {"Group_Rules", {"ALPHA"}},
                                      {"Own_Rules", {"ALPHA", "Beta"}}}));
}

TEST(TaggingModels, FourHundredFiftyNamesGoInThreeProductQueries) {
    Listing listing;
    listing.models(R"([{"Id":"ES1","ApiName":"Rules"}])");
    std::set<std::string> names;
    // Three digits, B000 to B449, make the set's text order equal the number order, so the chunks
    // can be cut by position.
    for (int i = 0; i < 450; ++i) names.insert(fmt::format("B{:03}", i));
    const std::vector<std::string> all(names.begin(), names.end());
    // At most 200 names go in one query: 450 names give 200, 200 and 50.
    const std::vector<std::vector<std::string>> chunks{
        {all.begin(), all.begin() + 200}, {all.begin() + 200, all.begin() + 400}, {all.begin() + 400, all.end()}};
    // Empty answers end the run after the product queries, which leaves five requests in all.
    for (const auto& chunk : chunks) listing.answer(kProducts, chunk, "[]");
    const auto result = listing.run(names);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(requests(listing.channels),
              (std::vector<std::string>{"describe ExpressionSet", "query " + std::string(kModels),
                                        "query " + q_tagging_models(kProducts, chunks[0]),
                                        "query " + q_tagging_models(kProducts, chunks[1]),
                                        "query " + q_tagging_models(kProducts, chunks[2])}));
}

// 201 bundle products: group and component queries alternate per chunk; 450 tagged-record ids: three
// tag queries.
TEST(TaggingModels, ChunksOfProductsAndOfReferencedIds) {
    Listing listing;
    listing.models(R"([{"Id":"ES1","ApiName":"Rules"}])");
    std::set<std::string> names;
    std::string products = "[";
    std::vector<std::string> product_ids;
    for (int i = 0; i < 201; ++i) {
        names.insert(fmt::format("B{:03}", i));
        product_ids.push_back(fmt::format("P{:03}", i));
        // Doubled braces are how fmt writes a literal brace; the first placeholder puts a comma
        // before each object but the first.
        products += fmt::format(R"({}{{"Id":"P{:03}","Name":"B{:03}"}})", i == 0 ? "" : ",", i, i);
    }
    products += "]";
    const std::vector<std::string> all_names(names.begin(), names.end());
    // All 201 products come with the first answer, including B200, whose name is only in the
    // second query. P200 still counts, as the second pair of group and component queries shows.
    listing.answer(kProducts, {all_names.begin(), all_names.begin() + 200}, products);
    listing.answer(kProducts, {all_names.begin() + 200, all_names.end()}, "[]");
    const std::vector<std::string> first(product_ids.begin(), product_ids.begin() + 200);
    const std::vector<std::string> second(product_ids.begin() + 200, product_ids.end());
    // The first product has 249 groups, so 450 ids are tagged records.
    std::string groups = "[";
    std::vector<std::string> ids = product_ids;
    for (int i = 0; i < 249; ++i) {
        ids.push_back(fmt::format("G{:03}", i));
        groups += fmt::format(R"({}{{"Id":"G{:03}","ParentProductId":"P000"}})", i == 0 ? "" : ",", i);
    }
    groups += "]";
    // The ids are expected in sorted order across record kinds, so G000 to G248 come before P000
    // to P200, and the second chunk holds both kinds.
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), 450U);
    listing.answer(kGroups, first, groups);
    listing.answer(kComponents, first, "[]");
    listing.answer(kGroups, second, "[]");
    listing.answer(kComponents, second, "[]");
    const std::vector<std::vector<std::string>> tag_chunks{
        {ids.begin(), ids.begin() + 200}, {ids.begin() + 200, ids.begin() + 400}, {ids.begin() + 400, ids.end()}};
    // G248 lies in the second chunk, yet its row comes with the first answer and still counts:
    // G248 leads to P000 and so to B000.
    listing.answer(kTaggingModelsTags, tag_chunks[0], R"([{"ExpressionSetId":"ES1","ReferenceObjectId":"G248"}])");
    listing.answer(kTaggingModelsTags, tag_chunks[1], "[]");
    listing.answer(kTaggingModelsTags, tag_chunks[2], "[]");
    const auto result = listing.run(names);
    ASSERT_TRUE(result.has_value());
    const auto sent = requests(listing.channels);
    // One describe, one model query, two product queries, two pairs of group and component queries
    // and three tag queries make 11.
    ASSERT_EQ(sent.size(), 11U);
    // Indexes 0 to 3 are the describe, the models and both product queries, so every product chunk
    // is read before the first group query.
    EXPECT_EQ(sent[4], "query " + q_tagging_models(kGroups, first));
    EXPECT_EQ(sent[5], "query " + q_tagging_models(kComponents, first));
    EXPECT_EQ(sent[6], "query " + q_tagging_models(kGroups, second));
    EXPECT_EQ(sent[7], "query " + q_tagging_models(kComponents, second));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sent[8 + i], "query " + q_tagging_models(kTaggingModelsTags, tag_chunks[i]));
    EXPECT_EQ(*result, (TaggingModels{{"Rules", {"B000"}}}));
}

TEST(TaggingModels, TheFirstFailingRequestEndsTheCall) {
    // A failure with an empty message must still come through as a failure.
    const ChannelError errors[] = {ChannelError::failure("No such org."), ChannelError::failure(""),
                                   ChannelError::cancelled()};
    for (const auto& error : errors) {
        // The positions are, in order, describe, models, products, groups, components and tags.
        for (std::size_t position = 0; position < 6; ++position) {
            SCOPED_TRACE(fmt::format("{} at {}", error.message.value_or("cancelled"), position));
            Listing listing;
            // Every step has a good answer, so only the injected failure can end the run early.
            listing.models(R"([{"Id":"ES1","ApiName":"Rules"}])");
            listing.answer(kProducts, {"Kit"}, R"([{"Id":"P1","Name":"Kit"}])");
            listing.answer(kGroups, {"P1"}, "[]");
            listing.answer(kComponents, {"P1"}, "[]");
            listing.answer(kTaggingModelsTags, {"P1"}, R"([{"ExpressionSetId":"ES1","ReferenceObjectId":"P1"}])");
            listing.channels.fail_call(position, error);
            const auto result = listing.run({"Kit"});
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), error);
            // The failing call is counted itself, and none follows it.
            EXPECT_EQ(listing.channels.calls().size(), position + 1);
        }
    }
}

// The describe is still recorded as a call; its cancelled error is what the caller gets.
TEST(TaggingModels, ACancelledTokenFailsTheDescribe) {
    Listing listing;
    listing.token.cancel();
    const auto result = listing.run({"Kit"});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(listing.channels.calls().size(), 1U);
}

}  // namespace
}  // namespace ambrel::data::bundles::synthesis
