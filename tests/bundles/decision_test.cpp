/*
 * Checks how a planned record is compared with the copy a target already has, how the JSON body
 * for a create or an update is built, and when a record is held back because something it refers
 * to is not there. Small builders supply one component record, its schema, resolved Ids,
 * catalogues and a target copy that agrees with the plan. The decision tests start from that
 * agreement, disturb it and compare the whole Decision value, so a stray note or change fails them
 * too. The body tests compare exact JSON text, which also fixes the member order.
 */
#include <gtest/gtest.h>

#include "data/bundles/transfer/decision.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using K = RecordKey;
using C = CatalogRef;
using testing::make_schema;

constexpr std::string_view kDecisionSourceId = "01t000000000001AAA";
// kDecisionSourceId read backwards: 01t at the front becomes t10 at the end, and the AAA suffix
// comes first. The two constants have to change together.
const std::string kStamp = "AAA100000000000t10";
constexpr std::string_view kDecisionOwnKey = "QuillaryExternalId__c";

TransferSchemas component_schemas(bool with_key = true) {
    TransferSchemas schemas;
    // The pairs give a reference field and the relationship name that belongs to it. The last list
    // names fields that cannot be changed on an existing record, here Sequence.
    schemas.target["ProductRelatedComponent"] =
        make_schema("ProductRelatedComponent", {"Quantity", "Sequence", "QuillaryExternalId__c"},
                    {{"ParentProductId", "ParentProduct"},
                     {"ProductComponentGroupId", "ProductComponentGroup"},
                     {"ChildProductId", "ChildProduct"},
                     {"ProductRelationshipTypeId", "ProductRelationshipType"}},
                    {"Sequence"});
    // Without this entry the field still exists in the schema, but no stamp is decided for it.
    if (with_key) {
        schemas.keys["ProductRelatedComponent"] = KeyField{std::string(kDecisionOwnKey), true};
    }
    return schemas;
}

PlannedRecord component() {
    // Links to records and links to catalogue entries are kept apart because the former resolve by
    // record key in TargetIds and the latter by name in TargetCatalogs. Both start empty here and
    // are filled below.
    PlannedRecord record{{}, {}, K::ProductRelatedComponent{"B", "P", "G"}, 0, {{"Quantity", "10"}}, {"B"}};
    record.links = {{"ParentProductId", K::Product2{"B"}},
                    {"ChildProductId", K::Product2{"P"}},
                    {"ProductComponentGroupId", K::ProductComponentGroup{"B", "G"}}};
    record.catalog_links = {{"ProductRelationshipTypeId", C::RelationshipType{"Bundle"}}};
    return record;
}

TargetIds all_ids() {
    // Holds one entry for each record link of component(), so erasing an entry leaves exactly that
    // link unresolved.
    return {{K::Product2{"B"}, "B1"}, {K::Product2{"P"}, "P1"}, {K::ProductComponentGroup{"B", "G"}, "G1"}};
}

TargetCatalogs catalogs() {
    TargetCatalogs c;
    c.relationship_types = {{"Bundle", "R1"}};
    return c;
}

ExistingRecord matching_copy() {
    ExistingRecord target;
    target.id = "T1";
    target.key_value = kStamp;
    target.values = {{"Quantity", "10"}};
    // The target's side of a link is an Id, so these have to equal the values in all_ids() and
    // catalogs() for the copy to count as unchanged.
    target.links = {{"ParentProductId", "B1"},
                    {"ChildProductId", "P1"},
                    {"ProductComponentGroupId", "G1"},
                    {"ProductRelationshipTypeId", "R1"}};
    return target;
}

Decision decide_one(const ExistingRecord& target, const TargetIds& ids = all_ids(), bool with_key = true,
                    const PlannedRecord& record = component(), std::string_view source_id = kDecisionSourceId) {
    return update_or_unchanged(record, component_schemas(with_key), source_id, target, ids, catalogs());
}

TEST(UpdateOrUnchanged, IdenticalCopyWithStampIsUnchanged) {
    EXPECT_EQ(decide_one(matching_copy()), (Decision{Decision::Unchanged{"T1", {}, {}}}));
}

TEST(UpdateOrUnchanged, NumberTextsThatDifferAreWritten) {
    auto target = matching_copy();
    // Values are compared as text, so 10.0 counts as a change against the planned 10 although the
    // numbers are equal.
    target.values["Quantity"] = "10.0";
    EXPECT_EQ(decide_one(target), (Decision{Decision::Update{"T1", {}, {}, {{"Quantity", "10"}}}}));
    // A field for which the copy has no value is written as well, with the same result.
    target.values.erase("Quantity");
    EXPECT_EQ(decide_one(target), (Decision{Decision::Update{"T1", {}, {}, {{"Quantity", "10"}}}}));
}

TEST(UpdateOrUnchanged, NotUpdateableFieldIsLeftOutAlone) {
    auto record = component();
    // Sequence differs, 2 against 1, but cannot be updated, so it is only noted and the decision
    // stays Unchanged. Unknown__c is not in the schema at all and is dropped without a note.
    record.fields["Sequence"] = "2";
    record.fields["Unknown__c"] = "x";
    auto target = matching_copy();
    target.values["Sequence"] = "1";
    EXPECT_EQ(decide_one(target, all_ids(), true, record), (Decision{Decision::Unchanged{"T1", {"Sequence"}, {}}}));
}

TEST(UpdateOrUnchanged, LinksRepointedAndLeftOut) {
    auto target = matching_copy();
    // OLD differs from the resolved P1, so the field is among the changes and is also noted in the
    // first list of LinkNotes.
    target.links["ChildProductId"] = "OLD";
    auto ids = all_ids();
    // Without an Id for B there is no value to send for ParentProductId. It goes to the second
    // list of LinkNotes and is not cleared, so the target keeps its B1.
    ids.erase(K::Product2{"B"});
    const auto decision = decide_one(target, ids);
    EXPECT_EQ(decision,
              (Decision{Decision::Update{
                  "T1", {}, LinkNotes{{"ChildProductId"}, {"ParentProductId"}}, {{"ChildProductId", "P1"}}}}));
}

TEST(UpdateOrUnchanged, DanglingReferenceReplacedByTheUpdate) {
    auto target = matching_copy();
    target.links["ProductComponentGroupId"] = "GONE";
    // Marks a link whose Id is set but leads to no record. G1 resolves, so the update overwrites
    // GONE and the mark does not stop the send.
    target.dangling = {"ProductComponentGroupId"};
    EXPECT_EQ(decide_one(target),
              (Decision{Decision::Update{
                  "T1", {}, LinkNotes{{"ProductComponentGroupId"}, {}}, {{"ProductComponentGroupId", "G1"}}}}));
}

// A dangling link stays broken when the update has no new value for it, and the decision becomes
// NotSent. The wording tells two causes apart: the link is planned but its record has no target
// Id, or the update does not touch the field.
TEST(UpdateOrUnchanged, DanglingReferenceThatCannotBeReplaced) {
    const std::string unresolved_problem =
        "the target's copy points at a record the target does not have in ProductComponentGroupId, and the "
        "reference did not resolve in the target, so this update could not replace it; the target refuses every "
        "save of such a record";
    const std::string untouched_problem =
        "the target's copy points at a record the target does not have in OtherId__c, and this update would not "
        "replace it; the target refuses every save of such a record";
    auto target = matching_copy();
    target.links["ProductComponentGroupId"] = "GONE";
    target.dangling = {"ProductComponentGroupId"};
    auto ids = all_ids();
    ids.erase(K::ProductComponentGroup{"B", "G"});
    EXPECT_EQ(decide_one(target, ids),
              (Decision{Decision::NotSent{"T1", unresolved_problem,
                                          "not sent: " + unresolved_problem +
                                              " — fix the reference's own row in this result, or the record in the "
                                              "target by hand"}}));

    // OtherId__c has no counterpart in the plan. Its problem comes first in the joined text
    // although it is listed second here, and each problem keeps its own advice.
    target.dangling = {"ProductComponentGroupId", "OtherId__c"};
    EXPECT_EQ(decide_one(target, ids),
              (Decision{Decision::NotSent{
                  "T1", untouched_problem + "; " + unresolved_problem,
                  "not sent: " + untouched_problem +
                      " — fix or delete it in the target by hand; not sent: " + unresolved_problem +
                      " — fix the reference's own row in this result, or the record in the target by hand"}}));
}

TEST(UpdateOrUnchanged, KeyStampFollowsTheSourceId) {
    auto target = matching_copy();
    // With the stamp gone, the key field is the sole change, and that is enough to turn Unchanged
    // into Update.
    target.key_value.reset();
    EXPECT_EQ(decide_one(target), (Decision{Decision::Update{"T1", {}, {}, {{std::string(kDecisionOwnKey), kStamp}}}}));
    // A 15-character source Id stamps nothing.
    EXPECT_EQ(decide_one(target, all_ids(), true, component(), "01t000000000001"),
              (Decision{Decision::Unchanged{"T1", {}, {}}}));
    // With no key field in the schemas there is nowhere to write the stamp, so its absence is not
    // a difference.
    EXPECT_EQ(decide_one(target, all_ids(), false), (Decision{Decision::Unchanged{"T1", {}, {}}}));
}

SideRecords source_with(std::string id) {
    SideRecords source;
    // A key maps to a list because several records can share it. Just the Id is filled in, since
    // the stamp is made from it.
    source[K::ProductRelatedComponent{"B", "P", "G"}].push_back(ExistingRecord{std::move(id), {}, {}, {}, {}});
    return source;
}

TEST(CompositeBody, CreateCarriesResolvedReferencesThenTheKey) {
    const auto record = component();
    // No target Id means a create: the body has no id member and carries the links. They follow
    // the order of record.links, not the alphabet, then comes the catalogue link, then the stamp.
    const auto body = composite_body(record, record.fields, std::nullopt, all_ids(), catalogs(), component_schemas(),
                                     source_with(std::string(kDecisionSourceId)));
    EXPECT_EQ(json::write_compact(body),
              R"({"attributes":{"type":"ProductRelatedComponent"},"Quantity":"10","ParentProductId":"B1",)"
              R"("ChildProductId":"P1","ProductComponentGroupId":"G1","ProductRelationshipTypeId":"R1",)"
              R"("QuillaryExternalId__c":"AAA100000000000t10"})");
}

TEST(CompositeBody, UpdateHasLowerCaseIdAndKeepsAChangedKeyInPlace) {
    const auto record = component();
    // The stamp is already among the changes, so it is written once, at its place in the map
    // before Sequence, and not appended again. The record's links are absent because an update
    // sends only the changes and the key.
    const std::map<std::string, std::string> changes = {{"QuillaryExternalId__c", kStamp}, {"Sequence", "3"}};
    const auto body = composite_body(record, changes, "T1", all_ids(), catalogs(), component_schemas(),
                                     source_with(std::string(kDecisionSourceId)));
    EXPECT_EQ(
        json::write_compact(body),
        R"({"attributes":{"type":"ProductRelatedComponent"},"id":"T1","QuillaryExternalId__c":"AAA100000000000t10",)"
        R"("Sequence":"3"})");
    // These changes lack the key, so the body adds it after them.
    const std::map<std::string, std::string> one = {{"Quantity", "11"}};
    EXPECT_EQ(json::write_compact(composite_body(record, one, "T1", all_ids(), catalogs(), component_schemas(),
                                                 source_with(std::string(kDecisionSourceId)))),
              R"({"attributes":{"type":"ProductRelatedComponent"},"id":"T1","Quantity":"11",)"
              R"("QuillaryExternalId__c":"AAA100000000000t10"})");
    // A 15-character source Id: no key member.
    EXPECT_EQ(json::write_compact(composite_body(record, one, "T1", all_ids(), catalogs(), component_schemas(),
                                                 source_with("01t000000000001"))),
              R"({"attributes":{"type":"ProductRelatedComponent"},"id":"T1","Quantity":"11"})");
}

TEST(Blocking, LinksBeforeCatalogues) {
    PlannedRecord entry{{{"Product2Id", K::Product2{"P"}}},
                        {{"Pricebook2Id", C::PriceBook{"EU", false}}},
                        K::PricebookEntry{"P", "EU", std::nullopt, std::nullopt},
                        0,
                        {},
                        {"B"}};
    const TargetCatalogs none;
    // Neither the product nor the price book resolves, and the product is reported first. Once P
    // has an Id, the price book becomes the reason.
    auto blocker = blocked_by_predecessor(entry, {}, none);
    ASSERT_TRUE(blocker.has_value());
    EXPECT_EQ(blocker->reason(), "Product2 P was not created");
    blocker = blocked_by_predecessor(entry, {{K::Product2{"P"}, "P1"}}, none);
    ASSERT_TRUE(blocker.has_value());
    EXPECT_EQ(blocker->reason(), "no price book named EU in the target");

    PlannedRecord standard{
        {}, {{"Pricebook2Id", C::PriceBook{"Std", true}}}, K::PricebookEntry{"P", "Std", {}, {}}, 0, {}, {"B"}};
    blocker = blocked_by_predecessor(standard, {}, none);
    ASSERT_TRUE(blocker.has_value());
    EXPECT_EQ(blocker->reason(), "the target has no standard price book");
    TargetCatalogs with_standard;
    // A standard price book is taken from this member and not looked up by name: S1 alone unblocks
    // the entry although no catalogue entry is called Std.
    with_standard.standard_price_book = "S1";
    EXPECT_FALSE(blocked_by_predecessor(standard, {}, with_standard).has_value());
}

TEST(Blocking, AmbiguityAndCountPhrases) {
    EXPECT_EQ(ambiguous_match_reason(K::Product2{"X"}, "source", 2), "Product2 X matches 2 records in the source");
    EXPECT_EQ(ambiguous_match_reason(K::ProductComponentGroup{"B", "G"}, "target", 3),
              "ProductComponentGroup G of B matches 3 records in the target");
    // The phrases come out in field name order, not in the order given, and the noun follows the
    // number.
    EXPECT_EQ(count_phrases({{"ParentProductId", 1}, {"BasedOnId", 2}}),
              (std::vector<std::string>{"BasedOnId on 2 records", "ParentProductId on 1 record"}));
}

}  // namespace
}  // namespace ambrel::data::bundles::transfer
