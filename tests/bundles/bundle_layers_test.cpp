/*
 * Checks how a set of bundle names is turned into rows grouped per bundle, using a fake org that
 * answers scripted query texts and records the calls made to it. A test scripts a reply for the
 * query texts it expects, runs the read, then compares the recorded calls and the rows attached to
 * each bundle. The expected order is bundles, groups, components, child products, then pricing
 * options and price book entries chunk by chunk, and constraint tags last. Ids found in one layer
 * fill the IN lists of later ones, so an early reply decides which texts must be scripted next.
 * Lists are expected in ascending order, without repeats, split at 200 values, and a step whose
 * list is empty sends nothing.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "data/bundles/synthesis/bundle_layers.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles::synthesis {
namespace {

using testing::FakeRecordChannels;

const std::string kOrg = "src";
// The label is what people read: it ends up in the ambiguity message, as in "(2 records in Source
// org)", while kOrg selects the channel the replies are scripted for.
const std::string kLabel = "Source org";

// The query texts without field plans: "Id", then the fixed extra columns.
constexpr std::string_view kBundlesQ =
    "SELECT Id, BasedOn.Code FROM Product2 WHERE Type = 'Bundle' AND Name IN ({}) ORDER BY Id";
// ParentProductId is selected as well as filtered on, because one query covers several bundles and
// the returned value is what sorts the rows back to their owners.
constexpr std::string_view kGroupsQ =
    "SELECT Id, ParentProduct.Name, ParentGroup.Name, ParentProductId FROM ProductComponentGroup "
    "WHERE ParentProductId IN ({})";
constexpr std::string_view kComponentsQ =
    "SELECT Id, ParentProduct.Name, ParentProductId, ChildProductId, ChildProduct.Name, ChildProduct.Type, "
    "ChildProductClassification.Code, ProductComponentGroup.Name, ProductRelationshipType.Name, "
    "ParentSellingModel.Name, ChildSellingModel.Name FROM ProductRelatedComponent WHERE ParentProductId IN ({})";
constexpr std::string_view kChildrenQ = "SELECT Id, BasedOn.Code FROM Product2 WHERE Id IN ({})";
// Product2Id plays the same part for pricing rows: it ties an option or a price book entry to a
// product, and through that product to the bundles that own it.
constexpr std::string_view kOptionsQ =
    "SELECT Id, Product2.Name, ProductSellingModel.Name, Product2Id FROM ProductSellingModelOption "
    "WHERE Product2Id IN ({})";
constexpr std::string_view kEntriesQ =
    "SELECT Id, Product2.Name, Pricebook2.Name, Pricebook2.IsStandard, ProductSellingModel.Name, Product2Id "
    "FROM PricebookEntry WHERE Product2Id IN ({})";
constexpr std::string_view kTagsQ =
    "SELECT Id, ConstraintModelTag, ConstraintModelTagType, ReferenceObjectId, ExpressionSetId "
    "FROM ExpressionSetConstraintObj WHERE ReferenceObjectId IN ({})";

// Scripted replies and expected calls go through the same function, so a text matches only if the
// values are listed as the read sends them. The tests therefore pass them already sorted and
// without repeats.
std::string q(std::string_view format, const std::vector<std::string>& values) {
    return testing::query_with_list(format, values);
}

// Flattens the recorded calls to "operation detail" strings in call order, so that one comparison
// checks the number of calls, their order and their texts together.
std::vector<std::string> queries(const FakeRecordChannels& channels) {
    std::vector<std::string> texts;
    for (const auto& call : channels.calls()) texts.push_back(call.operation + " " + call.detail);
    return texts;
}

// Falls back to an empty string when get_string yields no value, so a row without a usable Id
// shows up as "" in a comparison instead of stopping the test.
std::string id_of(const json::Object& record) { return std::string(json::get_string(record, "Id").value_or("")); }

std::vector<std::string> ids_of(const std::vector<json::Object>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(id_of(record));
    return ids;
}

// Holds the inputs of one read. Replies, models, classifications and the token have to be set up
// before run is called, because the read takes them as they are at that moment.
struct Read {
    FakeRecordChannels channels;
    testing::TestToken token;
    // One expression set is present by default, and this is what makes the tag query part of a
    // run. Tests that clear the map need no scripted tag reply.
    std::map<std::string, std::string> models{{"ES1", "Model"}};
    std::vector<json::Object> classifications;

    ChannelResult<SideBundleReads> run(const std::set<std::string>& names) {
        return read_bundle_layers_for_side(channels, kOrg, kLabel, names, {}, classifications, models, token);
    }
    void answer(std::string_view format, const std::vector<std::string>& values, std::string_view rows) {
        channels.answer_query_json(kOrg, q(format, values), rows);
    }
};

TEST(BundleLayers, NoNamesSendNothing) {
    Read read;
    const auto result = read.run({});
    // An empty request is a success with no layers, not an error, and it is settled without asking
    // the org.
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->layers.empty());
    EXPECT_TRUE(result->ambiguity_messages.empty());
    EXPECT_TRUE(read.channels.calls().empty());
}

TEST(BundleLayers, NoBundleFoundSendsOnlyTheBundleQuery) {
    Read read;
    read.answer(kBundlesQ, {"Kit"}, "[]");
    const auto result = read.run({"Kit"});
    ASSERT_TRUE(result.has_value());
    // A requested name without a record gets no entry at all, so callers must look a name up
    // before using its layers.
    EXPECT_TRUE(result->layers.empty());
    EXPECT_EQ(queries(read.channels), std::vector<std::string>{"query " + q(kBundlesQ, {"Kit"})});
}

// The whole road of one bundle: groups and components by parent, child products, pricing, tags.
TEST(BundleLayers, ReadsEveryLayerInOrderAndAttachesRows) {
    Read read;
    read.classifications = {testing::json_object(R"({"Id":"C1","Code":"CL"})")};
    // The name comes back padded as " Kit ", yet the layers are found under "Kit" below, so names
    // are trimmed before they become keys.
    read.answer(kBundlesQ, {"Kit"}, R"([{"Id":"P1","Name":" Kit "}])");
    // G2 points to PX, which is not a bundle of this read. It must be dropped even though the org
    // returned it, and its id must stay out of the later tag query.
    read.answer(kGroupsQ, {"P1"}, R"([{"Id":"G1","Name":"Main","ParentProductId":"P1"},
                                      {"Id":"G2","Name":"Other","ParentProductId":"PX"}])");
    // R1 and R2 name the same child, so the child query asks for X1 once. R3 has no child and
    // still counts as a component with an id of its own.
    read.answer(kComponentsQ, {"P1"}, R"([{"Id":"R1","ParentProductId":"P1","ChildProductId":"X1"},
                                          {"Id":"R2","ParentProductId":"P1","ChildProductId":"X1"},
                                          {"Id":"R3","ParentProductId":"P1"}])");
    read.answer(kChildrenQ, {"X1"}, R"([{"Id":"X1","Name":"Mouse"}])");
    // O2 belongs to ZZ, a product nobody in this read owns, so it is expected to vanish while O1
    // attaches through the child X1.
    read.answer(kOptionsQ, {"P1", "X1"}, R"([{"Id":"O1","Product2Id":"X1"},{"Id":"O2","Product2Id":"ZZ"}])");
    read.answer(kEntriesQ, {"P1", "X1"}, R"([{"Id":"E1","Product2Id":"P1"},{"Id":"E2","Product2Id":"X1"}])");
    // The tag list is the union of the owned group, product, component and child ids in ascending
    // order. G2 is missing because it was dropped, and the option and entry ids O1, E1 and E2 are
    // not asked for.
    read.answer(kTagsQ, {"G1", "P1", "R1", "R2", "R3", "X1"},
                R"([{"Id":"T1","ReferenceObjectId":"R3","ExpressionSetId":"ES1"},
                    {"Id":"T2","ReferenceObjectId":"E1","ExpressionSetId":"ES1"}])");
    const auto result = read.run({"Kit"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(queries(read.channels),
              (std::vector<std::string>{"query " + q(kBundlesQ, {"Kit"}), "query " + q(kGroupsQ, {"P1"}),
                                        "query " + q(kComponentsQ, {"P1"}), "query " + q(kChildrenQ, {"X1"}),
                                        "query " + q(kOptionsQ, {"P1", "X1"}), "query " + q(kEntriesQ, {"P1", "X1"}),
                                        "query " + q(kTagsQ, {"G1", "P1", "R1", "R2", "R3", "X1"})}));
    ASSERT_EQ(result->layers.size(), 1U);
    const auto& layers = result->layers.at("Kit");
    ASSERT_TRUE(layers.bundle.has_value());
    EXPECT_EQ(id_of(*layers.bundle), "P1");
    // The classifications come from the caller and no query is sent for them; the read places them
    // in the bundle's layers.
    EXPECT_EQ(ids_of(layers.classifications), std::vector<std::string>{"C1"});
    EXPECT_EQ(ids_of(layers.groups), std::vector<std::string>{"G1"});
    EXPECT_EQ(ids_of(layers.components), (std::vector<std::string>{"R1", "R2", "R3"}));
    // The child named twice is read once and appears once.
    EXPECT_EQ(ids_of(layers.child_products), std::vector<std::string>{"X1"});
    EXPECT_EQ(ids_of(layers.selling_model_options), std::vector<std::string>{"O1"});
    EXPECT_EQ(ids_of(layers.price_book_entries), (std::vector<std::string>{"E1", "E2"}));
    // Price book entries never join the index, so a tag on one is not read into the bundle.
    EXPECT_EQ(ids_of(layers.constraint_objects), std::vector<std::string>{"T1"});
    // The bundle receives the caller's whole id-to-name map, not just the names its tags refer to.
    EXPECT_EQ(layers.expression_set_names, read.models);
    EXPECT_TRUE(result->ambiguity_messages.empty());
}

TEST(BundleLayers, TheSharedVariantLeavesClassificationsToTheCaller) {
    FakeRecordChannels channels;
    testing::TestToken token;
    channels.answer_query_json(kOrg, q(kBundlesQ, {"Kit"}), R"([{"Id":"P1","Name":"Kit"}])");
    channels.answer_query_json(kOrg, q(kGroupsQ, {"P1"}), "[]");
    channels.answer_query_json(kOrg, q(kComponentsQ, {"P1"}), "[]");
    channels.answer_query_json(kOrg, q(kOptionsQ, {"P1"}), "[]");
    channels.answer_query_json(kOrg, q(kEntriesQ, {"P1"}), "[]");
    // The empty sixth argument stands where the other variant takes the model names, so five
    // scripted replies cover the whole read.
    const auto result = read_bundle_layers_without_classifications(channels, kOrg, kLabel, {"Kit"}, {}, {}, token);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->layers.contains("Kit"));
    EXPECT_TRUE(result->layers.at("Kit").classifications.empty());
    // No model names: no tag query.
    EXPECT_EQ(channels.calls().size(), 5U);
}

TEST(BundleLayers, NoComponentsMeansNoChildQueryButBundlePricingIsRead) {
    Read read;
    read.models.clear();
    read.answer(kBundlesQ, {"Kit"}, R"([{"Id":"P1","Name":"Kit"}])");
    read.answer(kGroupsQ, {"P1"}, "[]");
    read.answer(kComponentsQ, {"P1"}, "[]");
    read.answer(kOptionsQ, {"P1"}, R"([{"Id":"O1","Product2Id":"P1"}])");
    // The padded " P1 " still has to match the bundle id P1, so ids are trimmed like names before
    // rows are matched.
    read.answer(kEntriesQ, {"P1"}, R"([{"Id":"E1","Product2Id":" P1 "}])");
    const auto result = read.run({"Kit"});
    ASSERT_TRUE(result.has_value());
    // The pricing list starts from the bundle's own product id, which is why both pricing queries
    // go out although the child step had nothing to ask.
    EXPECT_EQ(queries(read.channels),
              (std::vector<std::string>{"query " + q(kBundlesQ, {"Kit"}), "query " + q(kGroupsQ, {"P1"}),
                                        "query " + q(kComponentsQ, {"P1"}), "query " + q(kOptionsQ, {"P1"}),
                                        "query " + q(kEntriesQ, {"P1"})}));
    const auto& layers = result->layers.at("Kit");
    EXPECT_TRUE(layers.child_products.empty());
    EXPECT_EQ(ids_of(layers.selling_model_options), std::vector<std::string>{"O1"});
    EXPECT_EQ(ids_of(layers.price_book_entries), std::vector<std::string>{"E1"});
    EXPECT_TRUE(layers.constraint_objects.empty());
    EXPECT_TRUE(layers.expression_set_names.empty());
}

// A child shared by A and B lands in both; B is also a child of A, so B's own rows belong to A too.
TEST(BundleLayers, SharedChildAndNestedBundleAreCopiedIntoEveryOwner) {
    Read read;
    read.answer(kBundlesQ, {"A", "B"}, R"([{"Id":"PA","Name":"A"},{"Id":"PB","Name":"B"}])");
    read.answer(kGroupsQ, {"PA", "PB"}, R"([{"Id":"GB","ParentProductId":"PB"}])");
    // A owns the products PA, X and PB, while B owns PB, X and Y. Groups and components follow
    // ParentProductId alone, so RB1 and RB2 stay with B even though PB is a child of A.
    read.answer(kComponentsQ, {"PA", "PB"}, R"([{"Id":"RA1","ParentProductId":"PA","ChildProductId":"X"},
                                                {"Id":"RA2","ParentProductId":"PA","ChildProductId":"PB"},
                                                {"Id":"RB1","ParentProductId":"PB","ChildProductId":"X"},
                                                {"Id":"RB2","ParentProductId":"PB","ChildProductId":"Y"}])");
    // PB is asked for again here although the bundle query already returned it, because child rows
    // are taken from this query. The reply leaves out Y on purpose.
    read.answer(kChildrenQ, {"PB", "X", "Y"}, R"([{"Id":"X","Name":"Shared"},{"Id":"PB","Name":"B"}])");
    read.answer(kOptionsQ, {"PA", "PB", "X", "Y"},
                R"([{"Id":"OX","Product2Id":"X"},{"Id":"OY","Product2Id":"Y"},{"Id":"OB","Product2Id":"PB"}])");
    read.answer(kEntriesQ, {"PA", "PB", "X", "Y"}, "[]");
    // Ids of both bundles share one list, and X appears once although two components name it. The
    // tag rows have no ExpressionSetId and are still expected to attach.
    read.answer(kTagsQ, {"GB", "PA", "PB", "RA1", "RA2", "RB1", "RB2", "X", "Y"},
                R"([{"Id":"T1","ReferenceObjectId":"X"},{"Id":"T2","ReferenceObjectId":"GB"}])");
    const auto result = read.run({"A", "B"});
    ASSERT_TRUE(result.has_value());
    const auto& a = result->layers.at("A");
    const auto& b = result->layers.at("B");
    EXPECT_EQ(ids_of(a.components), (std::vector<std::string>{"RA1", "RA2"}));
    EXPECT_EQ(ids_of(b.components), (std::vector<std::string>{"RB1", "RB2"}));
    // Owning the product PB does not make A an owner of PB's group GB. This is also why T2, a tag
    // on GB, reaches B alone further down.
    EXPECT_TRUE(a.groups.empty());
    EXPECT_EQ(ids_of(b.groups), std::vector<std::string>{"GB"});
    // In the order of each bundle's own child list; Y has no Product2 row.
    EXPECT_EQ(ids_of(a.child_products), (std::vector<std::string>{"X", "PB"}));
    EXPECT_EQ(ids_of(b.child_products), std::vector<std::string>{"X"});
    // Pricing rows keep the order of the reply: OX, OY, OB loses OY for A and stays whole for B.
    // OY attaches although Y has no Product2 row, since ownership comes from the component's child
    // id.
    EXPECT_EQ(ids_of(a.selling_model_options), (std::vector<std::string>{"OX", "OB"}));
    EXPECT_EQ(ids_of(b.selling_model_options), (std::vector<std::string>{"OX", "OY", "OB"}));
    EXPECT_EQ(ids_of(a.constraint_objects), std::vector<std::string>{"T1"});
    EXPECT_EQ(ids_of(b.constraint_objects), (std::vector<std::string>{"T1", "T2"}));
}

TEST(BundleLayers, SameNameTwiceIsAmbiguousAndReadFromTheFirstRow) {
    Read read;
    read.models.clear();
    // The second name has a trailing space, so the two rows fall together only after trimming,
    // which gives the count of 2 in the message.
    read.answer(kBundlesQ, {"Kit"}, R"([{"Id":"P1","Name":"Kit"},{"Id":"P2","Name":"Kit "}])");
    // Only P1 is asked for from here on: the second record is counted for the message but none of
    // its layers are read.
    read.answer(kGroupsQ, {"P1"}, "[]");
    read.answer(kComponentsQ, {"P1"}, "[]");
    read.answer(kOptionsQ, {"P1"}, "[]");
    read.answer(kEntriesQ, {"P1"}, "[]");
    const auto result = read.run({"Kit"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(
        result->ambiguity_messages,
        (std::map<std::string, std::string>{{"Kit", "Ambiguous product bundle name: Kit (2 records in Source org)."}}));
    // Ambiguity is reported beside the data and does not fail the read, so the caller has both the
    // message and the first record's layers and must check the messages itself.
    EXPECT_EQ(id_of(*result->layers.at("Kit").bundle), "P1");
}

TEST(BundleLayers, RowsAreKeyedByTheNameTheOrgReturned) {
    Read read;
    read.models.clear();
    // Blank, numeric and missing names are dropped; the other letter case stays as returned.
    read.answer(kBundlesQ, {"kit"}, R"([{"Id":"P0","Name":"  "},{"Id":"P9","Name":7},{"Id":"P8"},
                                         {"Id":"P1","Name":" KIT\t"}])");
    // P0, P9 and P8 do not appear in this list, so rows without a usable name are gone before any
    // later layer is read.
    read.answer(kGroupsQ, {"P1"}, "[]");
    read.answer(kComponentsQ, {"P1"}, "[]");
    read.answer(kOptionsQ, {"P1"}, "[]");
    read.answer(kEntriesQ, {"P1"}, "[]");
    const auto result = read.run({"kit"});
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->layers.size(), 1U);
    // The request was "kit" but the key is "KIT", with the space and the tab trimmed off. Code
    // that looks results up by the requested name has to allow for this difference in case.
    EXPECT_TRUE(result->layers.contains("KIT"));
    EXPECT_TRUE(result->ambiguity_messages.empty());
}

// 201 names go in two queries of 200 and 1, ascending. "ALPHA" and "Alpha" land in different chunks
// and both match the one product "Alpha": the row of the second chunk is the same record and must not
// make the name ambiguous.
TEST(BundleLayers, TwoHundredAndOneNamesAndTheSameRecordInTwoChunks) {
    Read read;
    read.models.clear();
    // The set orders by byte value, and "L" < "M" < "l". "ALPHA" therefore comes first, AM000 to
    // AM198 fill places 2 to 200, and "Alpha" is number 201, alone in the second chunk.
    std::set<std::string> names{"ALPHA", "Alpha"};
    for (int i = 0; i < 199; ++i) names.insert(fmt::format("AM{:03}", i));
    std::vector<std::string> first(names.begin(), std::next(names.begin(), 200));
    ASSERT_EQ(first.front(), "ALPHA");
    read.answer(kBundlesQ, first, R"([{"Id":"P1","Name":"Alpha"}])");
    // Both chunks return P1. Records have to be told apart by Id, since counting rows would give 2
    // and report a name that is not ambiguous.
    read.answer(kBundlesQ, {"Alpha"}, R"([{"Id":"P1","Name":"Alpha"}])");
    read.answer(kGroupsQ, {"P1"}, "[]");
    read.answer(kComponentsQ, {"P1"}, "[]");
    read.answer(kOptionsQ, {"P1"}, "[]");
    read.answer(kEntriesQ, {"P1"}, "[]");
    const auto result = read.run(names);
    ASSERT_TRUE(result.has_value());
    // Stops the test before the indexing below when fewer than two calls were made.
    ASSERT_GE(read.channels.calls().size(), 2U);
    EXPECT_EQ(read.channels.calls()[0].detail, q(kBundlesQ, first));
    EXPECT_EQ(read.channels.calls()[1].detail, q(kBundlesQ, {"Alpha"}));
    EXPECT_TRUE(result->ambiguity_messages.empty());
    EXPECT_EQ(result->layers.size(), 1U);
}

TEST(BundleLayers, HostileNamesReachTheQueryOnlyQuoted) {
    Read read;
    const std::set<std::string> names{"O'Hara", "back\\slash", "say \"hi\" 100%", "line\nbreak", "Ünïcødé"};
    // The expected text is written out instead of built with q, so the quoting is checked against
    // fixed characters. Quotes and backslashes gain a backslash, while the line break, double
    // quotes, percent sign and non-ASCII bytes pass unchanged. The values follow byte order, which
    // puts "O" before the lower case names and "Ü" last.
    const std::string soql =
        "SELECT Id, BasedOn.Code FROM Product2 WHERE Type = 'Bundle' AND Name IN ('O\\'Hara', 'back\\\\slash', "
        "'line\nbreak', 'say \"hi\" 100%', 'Ünïcødé') ORDER BY Id";
    read.channels.answer_query_json(kOrg, soql, "[]");
    const auto result = read.run(names);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(read.channels.calls().size(), 1U);
    EXPECT_EQ(read.channels.calls()[0].detail, soql);
}

// 450 pricing ids: both pricing queries per chunk, chunk after chunk.
TEST(BundleLayers, FourHundredFiftyPricingIdsAlternateByChunk) {
    Read read;
    read.models.clear();
    read.answer(kBundlesQ, {"Kit"}, R"([{"Id":"P000","Name":"Kit"}])");
    read.answer(kGroupsQ, {"P000"}, "[]");
    // P000 sorts before every X id, so this list is already in the order the read sends and needs
    // no sorting. The three-digit padding keeps text order equal to number order.
    std::vector<std::string> ids{"P000"};
    std::string components = "[";
    for (int i = 1; i < 450; ++i) {
        ids.push_back(fmt::format("X{:03}", i));
        // Doubled braces are literal braces to fmt, and the first placeholder is the separator,
        // empty for the first row so that the array does not start with a comma.
        components += fmt::format(R"({}{{"Id":"R{:03}","ParentProductId":"P000","ChildProductId":"X{:03}"}})",
                                  i == 1 ? "" : ",", i, i);
    }
    components += "]";
    read.answer(kComponentsQ, {"P000"}, components);
    // The 449 children split into 200, 200 and 49, while the 450 pricing ids split into 200, 200
    // and 50. The bundle id shifts the borders by one: the first child chunk ends at X200, the
    // first pricing chunk at X199.
    const std::vector<std::string> children(ids.begin() + 1, ids.end());
    const std::vector<std::vector<std::string>> child_chunks{{children.begin(), children.begin() + 200},
                                                             {children.begin() + 200, children.begin() + 400},
                                                             {children.begin() + 400, children.end()}};
    // No child has a Product2 row here, yet all of them are priced below, because the pricing list
    // is built from the component rows.
    for (const auto& chunk : child_chunks) read.answer(kChildrenQ, chunk, "[]");
    const std::vector<std::vector<std::string>> chunks{
        {ids.begin(), ids.begin() + 200}, {ids.begin() + 200, ids.begin() + 400}, {ids.begin() + 400, ids.end()}};
    for (const auto& chunk : chunks) {
        read.answer(kOptionsQ, chunk, "[]");
        read.answer(kEntriesQ, chunk, "[]");
    }
    const auto result = read.run({"Kit"});
    ASSERT_TRUE(result.has_value());
    // The full sequence is 12 calls: three for the upper layers, three child chunks, then options
    // and entries for each of three pricing chunks. Sending all options before all entries would
    // fail the comparison.
    std::vector<std::string> expected{"query " + q(kBundlesQ, {"Kit"}), "query " + q(kGroupsQ, {"P000"}),
                                      "query " + q(kComponentsQ, {"P000"})};
    for (const auto& chunk : child_chunks) expected.push_back("query " + q(kChildrenQ, chunk));
    for (const auto& chunk : chunks) {
        expected.push_back("query " + q(kOptionsQ, chunk));
        expected.push_back("query " + q(kEntriesQ, chunk));
    }
    EXPECT_EQ(queries(read.channels), expected);
    EXPECT_EQ(chunks[2].size(), 50U);
}

// 450 owned ids: tags are read in chunks of 200, 200 and 50 ids.
TEST(BundleLayers, FourHundredFiftyReferencedIdsReadTagsInThreeChunks) {
    Read read;
    read.answer(kBundlesQ, {"Kit"}, R"([{"Id":"P000","Name":"Kit"}])");
    std::string groups = "[";
    std::vector<std::string> owned{"P000"};
    for (int i = 1; i < 450; ++i) {
        owned.push_back(fmt::format("G{:03}", i));
        groups += fmt::format(R"({}{{"Id":"G{:03}","ParentProductId":"P000"}})", i == 1 ? "" : ",", i);
    }
    groups += "]";
    // P000 was put in first but sorts after every G id, so without this step the chunks would not
    // match the texts sent. It ends up as the last of the 450 ids, in the third chunk.
    std::sort(owned.begin(), owned.end());
    read.answer(kGroupsQ, {"P000"}, groups);
    read.answer(kComponentsQ, {"P000"}, "[]");
    read.answer(kOptionsQ, {"P000"}, "[]");
    read.answer(kEntriesQ, {"P000"}, "[]");
    const std::vector<std::vector<std::string>> chunks{{owned.begin(), owned.begin() + 200},
                                                       {owned.begin() + 200, owned.begin() + 400},
                                                       {owned.begin() + 400, owned.end()}};
    read.answer(kTagsQ, chunks[0], R"([{"Id":"T1","ReferenceObjectId":"G001"}])");
    read.answer(kTagsQ, chunks[1], "[]");
    // The two tags sit in the first and the last chunk, so the final check shows that rows from
    // separate chunks are gathered into one list in chunk order.
    read.answer(kTagsQ, chunks[2], R"([{"Id":"T2","ReferenceObjectId":"P000"}])");
    const auto result = read.run({"Kit"});
    ASSERT_TRUE(result.has_value());
    const auto calls = queries(read.channels);
    ASSERT_EQ(calls.size(), 8U);
    // With no components there is no child query, so bundles, groups, components, options and
    // entries take calls 0 to 4 and the tag chunks are calls 5 to 7.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[5 + i], "query " + q(kTagsQ, chunks[i]));
    EXPECT_EQ(ids_of(result->layers.at("Kit").constraint_objects), (std::vector<std::string>{"T1", "T2"}));
}

TEST(BundleLayers, AFailingQueryEndsTheReadWithItsError) {
    struct Case {
        std::string name;
        synthesis::ChannelError error;
    };
    // A failure with an empty message must still end the read as a failure, and a cancellation
    // must come out as a cancellation, not as an ordinary failure.
    const Case cases[] = {{"message", ChannelError::failure("The org refused the query.")},
                          {"empty message", ChannelError::failure("")},
                          {"cancelled", ChannelError::cancelled()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Read read;
        read.models.clear();
        // The list grows to 250 ids. The 249 children go out as 200 and 49, the pricing ids as 200
        // and 50.
        std::vector<std::string> ids{"P000"};
        std::string components = "[";
        for (int i = 1; i < 250; ++i) {
            ids.push_back(fmt::format("X{:03}", i));
            components += fmt::format(R"({}{{"Id":"R{:03}","ParentProductId":"P000","ChildProductId":"X{:03}"}})",
                                      i == 1 ? "" : ",", i, i);
        }
        components += "]";
        read.answer(kBundlesQ, {"Kit"}, R"([{"Id":"P000","Name":"Kit"}])");
        read.answer(kGroupsQ, {"P000"}, "[]");
        read.answer(kComponentsQ, {"P000"}, components);
        read.answer(kChildrenQ, {ids.begin() + 1, ids.begin() + 201}, "[]");
        read.answer(kChildrenQ, {ids.begin() + 201, ids.end()}, "[]");
        read.answer(kOptionsQ, {ids.begin(), ids.begin() + 200}, "[]");
        read.answer(kEntriesQ, {ids.begin(), ids.begin() + 200}, "[]");
        // The matching entries text for this last chunk has no scripted reply, because that is the
        // call made to fail.
        read.answer(kOptionsQ, {ids.begin() + 200, ids.end()}, "[]");
        // Calls: bundles, groups, components, two child chunks, then options/entries twice; the
        // price book entries of the second chunk fail.
        read.channels.fail_call(8, c.error);
        const auto result = read.run({"Kit"});
        // Eight queries had already been answered, but their rows are not handed back: the result
        // is either the complete read or the error.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        // The fake counts calls from zero, so failing call 8 leaves nine recorded calls, the
        // failed one included.
        EXPECT_EQ(read.channels.calls().size(), 9U);
        EXPECT_EQ(read.channels.calls()[8].detail, q(kEntriesQ, {ids.begin() + 200, ids.end()}));
    }
}

TEST(BundleLayers, CancelledTokenFailsTheFirstQuery) {
    Read read;
    read.token.cancel();
    const auto result = read.run({"Kit"});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    // The cancelled query is still recorded, and nothing follows it. Cancellation surfaces as an
    // error, so it cannot be mistaken for a read that found no bundles.
    EXPECT_EQ(read.channels.calls().size(), 1U);
}

// Members of the wrong JSON type never attach a row and never crash.
TEST(BundleLayers, WrongJsonTypesAreSkipped) {
    Read read;
    // The row whose Name is an object is dropped and does not count, which leaves 2 records for
    // "Kit" and not 3.
    read.answer(kBundlesQ, {"Kit"},
                R"([{"Id":["P1"],"Name":"Kit"},{"Id":"P2","Name":{"x":1}},{"Id":"P3","Name":"Kit"}])");
    const auto result = read.run({"Kit"});
    ASSERT_TRUE(result.has_value());
    // Two rows carry the name; the first one, whose Id is not text, is the one read, and without an
    // Id nothing can be owned through it, so no further query is sent.
    EXPECT_EQ(result->ambiguity_messages.at("Kit"), "Ambiguous product bundle name: Kit (2 records in Source org).");
    ASSERT_TRUE(result->layers.contains("Kit"));
    // The chosen row keeps its array Id as it came. The read does not move on to P3, although that
    // row has a usable Id.
    EXPECT_TRUE(json::get_array(*result->layers.at("Kit").bundle, "Id") != nullptr);
    EXPECT_EQ(read.channels.calls().size(), 1U);
}

TEST(BundleLayers, RowsWithWrongTypesInLaterLayersAreDropped) {
    Read read;
    read.answer(kBundlesQ, {"Kit"}, R"([{"Id":"P1","Name":"Kit"}])");
    // G1 and G2 have no text parent and are dropped. The third row has the opposite fault, a good
    // parent and a boolean Id, so it attaches.
    read.answer(kGroupsQ, {"P1"}, R"([{"Id":"G1","ParentProductId":7},{"Id":"G2","ParentProductId":null},
                                      {"Id":true,"ParentProductId":"P1"}])");
    // Both components stay, since their own parent and Id are good. A list or a blank text as
    // child id counts as no child, so no child query is expected.
    read.answer(kComponentsQ, {"P1"}, R"([{"Id":"R1","ParentProductId":"P1","ChildProductId":["X"]},
                                          {"Id":"R2","ParentProductId":"P1","ChildProductId":"  "}])");
    read.answer(kOptionsQ, {"P1"}, R"([{"Id":"O1","Product2Id":{"Id":"P1"}}])");
    read.answer(kEntriesQ, {"P1"}, R"([{"Id":"E1"}])");
    // The ids are P1, R1 and R2, without an entry for the group whose Id is not text. T1 refers to
    // the number 1 and is dropped, so T2 alone attaches.
    read.answer(kTagsQ, {"P1", "R1", "R2"},
                R"([{"Id":"T1","ReferenceObjectId":1},{"Id":"T2","ReferenceObjectId":"R2"}])");
    const auto result = read.run({"Kit"});
    ASSERT_TRUE(result.has_value());
    const auto& layers = result->layers.at("Kit");
    // The group without a text Id is still attached; its tags cannot be found.
    ASSERT_EQ(layers.groups.size(), 1U);
    EXPECT_EQ(ids_of(layers.components), (std::vector<std::string>{"R1", "R2"}));
    EXPECT_TRUE(layers.child_products.empty());
    EXPECT_TRUE(layers.selling_model_options.empty());
    EXPECT_TRUE(layers.price_book_entries.empty());
    EXPECT_EQ(ids_of(layers.constraint_objects), std::vector<std::string>{"T2"});
}

// A bundle that names its own product as a child owns that product once, not twice.
TEST(BundleLayers, ABundleThatIsItsOwnChildGetsItsRowsOnce) {
    Read read;
    read.models.clear();
    read.answer(kBundlesQ, {"Kit"}, R"([{"Id":"P1","Name":"Kit"}])");
    read.answer(kGroupsQ, {"P1"}, "[]");
    read.answer(kComponentsQ, {"P1"}, R"([{"Id":"R1","ParentProductId":"P1","ChildProductId":"P1"}])");
    // P1 is both the bundle and its child, so the child step asks for it once more, while the
    // pricing list below holds it a single time.
    read.answer(kChildrenQ, {"P1"}, R"([{"Id":"P1","Name":"Kit"}])");
    read.answer(kOptionsQ, {"P1"}, R"([{"Id":"O1","Product2Id":"P1"}])");
    read.answer(kEntriesQ, {"P1"}, R"([{"Id":"E1","Product2Id":"P1"}])");
    const auto result = read.run({"Kit"});
    ASSERT_TRUE(result.has_value());
    const auto& layers = result->layers.at("Kit");
    // The bundle reaches P1 by two ways, as its own product and as a child. Attaching once per way
    // would give O1 twice, and E1 likewise.
    EXPECT_EQ(ids_of(layers.selling_model_options), std::vector<std::string>{"O1"});
    EXPECT_EQ(ids_of(layers.price_book_entries), std::vector<std::string>{"E1"});
}

}  // namespace
}  // namespace ambrel::data::bundles::synthesis
