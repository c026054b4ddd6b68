/*
 * Checks how decide picks one action for a planned record (create, update, leave unchanged, skip
 * or not send) and how planned records are ordered. DecideWorld holds the inputs, set up so that
 * the record exists once in the source and not at all in the target. A test changes some of them
 * and compares the whole Decision, including reasons and Ids. The ordering test stands apart and
 * works on bare record keys.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "data/bundles/transfer/decide.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using K = RecordKey;
using testing::make_schema;

constexpr std::string_view kOwnKey = "QuillaryExternalId__c";
const std::string kSourceId = "01t000000000001AAA";
// kSourceId written backwards by hand, so the two constants have to be changed together.
const std::string kReversed = "AAA100000000000t10";

// The default field matches the default of existing(), so a target copy built without arguments
// beyond its Id needs no field update.
PlannedRecord product(std::map<std::string, std::string> fields = {{"Description", "d"}}) {
    return PlannedRecord{{}, {}, K::Product2{"P"}, 0, std::move(fields), {"B"}};
}

TransferSchemas product_schemas(bool with_key = true) {
    TransferSchemas schemas;
    // The target schema lists the fields a planned record may carry; a field outside it blocks the
    // record.
    schemas.target["Product2"] = make_schema("Product2", {"Name", "Description", std::string(kOwnKey)});
    if (with_key) {
        // Turns on matching and stamping by key. Tests that clear schemas.keys are left with the
        // match by natural key.
        schemas.keys["Product2"] = KeyField{std::string(kOwnKey), true};
    }
    return schemas;
}

ExistingRecord existing(std::string id, std::optional<std::string> key_value = std::nullopt,
                        std::map<std::string, std::string, std::less<>> values = {{"Description", "d"}}) {
    return ExistingRecord{std::move(id), {}, std::move(key_value), std::move(values), {}};
}

// The Id matters as much as the key value: with 18 characters its reversal is a second value to
// look for in the target.
SideRecords one_source(std::string id = kSourceId, std::optional<std::string> key_value = std::nullopt) {
    SideRecords source;
    source[K::Product2{"P"}].push_back(existing(std::move(id), std::move(key_value)));
    return source;
}

struct DecideWorld {
    PlannedRecord record = product();
    TransferSchemas schemas = product_schemas();
    SideRecords source = one_source();
    SideRecords target;
    KeyIndex index;
    TargetIds ids;
    TargetCatalogs catalogs;

    Decision run() const { return decide(record, schemas, source, target, index, ids, catalogs); }
};

// Builds the expected skip. The Ids are the target records that matched, so they stay empty when
// the reason lies in the source or in the schema.
Decision skip(std::string reason, SkipKind kind, std::vector<std::string> ids = {}) {
    return Decision{Decision::Skip{std::move(reason), std::move(ids), kind}};
}

// Two fields are unknown to the target, and Alpha__c is named because the field map is sorted. The
// source is emptied as well, to show that the field check comes before the check for a source
// record.
TEST(Decide, TargetFieldMissingComesFirst) {
    DecideWorld world;
    world.record = product({{"Zeta__c", "1"}, {"Alpha__c", "2"}, {"Description", "d"}});
    world.source.clear();
    EXPECT_EQ(world.run(), skip("the target no longer has the field Product2.Alpha__c", SkipKind::FieldMissing));
    // Without any describe of the object, the first field in name order is named.
    world.schemas.target.clear();
    EXPECT_EQ(world.run(), skip("the target no longer has the field Product2.Alpha__c", SkipKind::FieldMissing));
}

// Without planned fields there is none that could be missing, so even an absent target schema does
// not stop the create.
TEST(Decide, RecordWithoutFieldsIsNeverBlockedForFields) {
    DecideWorld world;
    world.record = product({});
    world.schemas.target.clear();
    world.schemas.keys.clear();
    EXPECT_EQ(world.run(), Decision{Decision::Create{}});
}

TEST(Decide, SourceRecordMustBeOne) {
    struct Case {
        std::string name;
        SideRecords source;
        Decision expected;
    };
    SideRecords empty_list;
    // Indexing alone inserts the key with an empty list, which must be treated like a key that is
    // not there.
    empty_list[K::Product2{"P"}];
    SideRecords two;
    two[K::Product2{"P"}] = {existing("S1"), existing("S2")};
    const std::vector<Case> cases = {
        {"no entry", {}, skip("it no longer exists in the source", SkipKind::Unavailable)},
        {"empty list", empty_list, skip("it no longer exists in the source", SkipKind::Unavailable)},
        {"two records", two, skip("Product2 P matches 2 records in the source", SkipKind::Ambiguous)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecideWorld world;
        world.source = c.source;
        // A single target copy does not help an ambiguous source.
        world.target[K::Product2{"P"}].push_back(existing("T1"));
        EXPECT_EQ(world.run(), c.expected);
    }
}

TEST(Decide, CreateWhenTheTargetHasNoCopy) {
    DecideWorld world;
    EXPECT_EQ(world.run(), Decision{Decision::Create{}});
}

// The stored key and the reversed Id are the same value here. Looking it up twice would count T1
// twice and call the match ambiguous.
TEST(Decide, KeyValueThatIsTheReversedIdCountsOnce) {
    DecideWorld world;
    world.source = one_source(kSourceId, kReversed);
    world.index[{"Product2", std::string(kOwnKey), kReversed}].push_back(existing("T1", kReversed));
    EXPECT_EQ(world.run(), (Decision{Decision::Unchanged{"T1", {}, {}}}));
}

TEST(Decide, ExternalKeyMatchWinsOverNaturalKey) {
    DecideWorld world;
    world.source = one_source(kSourceId, "K9");
    world.index[{"Product2", std::string(kOwnKey), "K9"}].push_back(existing("T1", "K9"));
    world.target[K::Product2{"P"}].push_back(existing("T2", std::nullopt, {{"Description", "other"}}));
    // T1 is found through K9, so T2 is ignored although it has the same name. Description already
    // agrees, and only the key is written, replacing K9 with the reversed Id.
    EXPECT_EQ(world.run(), (Decision{Decision::Update{"T1", {}, {}, {{std::string(kOwnKey), kReversed}}}}));
}

TEST(Decide, SeveralKeyMatchesAreAmbiguousInCandidateOrder) {
    DecideWorld world;
    world.source = one_source(kSourceId, "ZZ");
    world.index[{"Product2", std::string(kOwnKey), "ZZ"}].push_back(existing("T3", "ZZ"));
    world.index[{"Product2", std::string(kOwnKey), kReversed}].push_back(existing("T1", kReversed));
    world.index[{"Product2", std::string(kOwnKey), kReversed}].push_back(existing("T2", kReversed));
    // The reversed Id is looked up before the stored value, so T1 and T2 come before T3 even
    // though the ZZ entry was added first.
    EXPECT_EQ(world.run(), skip("Product2 P matches 3 records in the target", SkipKind::Ambiguous, {"T1", "T2", "T3"}));
}

TEST(Decide, ShortIdAndBlankKeyMatchByNaturalKeyOnly) {
    DecideWorld world;
    world.source = one_source("01t000000000001", "  ");
    // An index entry under the blank value or the 15-character Id reversed is never looked at.
    world.index[{"Product2", std::string(kOwnKey), "  "}].push_back(existing("T9", "  "));
    world.index[{"Product2", std::string(kOwnKey), "100000000000t10"}].push_back(existing("T8"));
    EXPECT_EQ(world.run(), Decision{Decision::Create{}});
    world.target[K::Product2{"P"}].push_back(existing("T1", std::nullopt, {{"Description", "old"}}));
    // The update carries Description alone: an Id of 15 characters gives no key value to stamp.
    EXPECT_EQ(world.run(), (Decision{Decision::Update{"T1", {}, {}, {{"Description", "d"}}}}));
}

TEST(Decide, NaturalKeyMatches) {
    DecideWorld world;
    world.schemas.keys.clear();
    world.target[K::Product2{"P"}].push_back(existing("T1"));
    EXPECT_EQ(world.run(), (Decision{Decision::Unchanged{"T1", {}, {}}}));
    world.target[K::Product2{"P"}].push_back(existing("T2"));
    world.target[K::Product2{"P"}].push_back(existing("T0"));
    // The Ids keep the order of the target's list and are not sorted, so T0 stays last.
    EXPECT_EQ(world.run(), skip("Product2 P matches 3 records in the target", SkipKind::Ambiguous, {"T1", "T2", "T0"}));
}

// Both links of the target's copy point at missing records. The plan replaces BasedOnId with C1,
// so only Other__c remains a problem and only it is named.
TEST(Decide, DanglingLinkNotOverwrittenIsNamedAlone) {
    DecideWorld world;
    world.schemas.keys.clear();
    world.schemas.target["Product2"] =
        make_schema("Product2", {"Description"}, {{"BasedOnId", "BasedOn"}, {"Other__c", "Other__r"}});
    world.record.links = {{"BasedOnId", K::ProductClassification{"C"}}};
    // With this Id known the planned link can be written; it is what takes BasedOnId off the list
    // of problems.
    world.ids = {{K::ProductClassification{"C"}, "C1"}};
    auto copy = existing("T1");
    copy.links = {{"BasedOnId", "GONE"}, {"Other__c", "GONE2"}};
    copy.dangling = {"BasedOnId", "Other__c"};
    world.target[K::Product2{"P"}].push_back(copy);
    const std::string problem =
        "the target's copy points at a record the target does not have in Other__c, and this update would not "
        "replace it; the target refuses every save of such a record";
    EXPECT_EQ(world.run(), (Decision{Decision::NotSent{
                               "T1", problem, "not sent: " + problem + " — fix or delete it in the target by hand"}}));
}

TEST(PlanOrder, LayerThenDepthThenKey) {
    const auto rec = [](K key, std::uint64_t depth) { return PlannedRecord{{}, {}, std::move(key), depth, {}, {}}; };
    // Listed in exactly the reverse of the expected order. Group Z at depth 0 has to end up before
    // group A at depth 1, which shows that depth outranks the key.
    std::vector<PlannedRecord> records = {
        rec(K::PricebookEntry{"P", "Std", std::string("M"), std::nullopt}, 0),
        rec(K::PricebookEntry{"P", "Std", std::nullopt, std::nullopt}, 0),
        rec(K::ProductComponentGroup{"B", "A"}, 1),
        rec(K::ProductComponentGroup{"B", "Z"}, 0),
        rec(K::Product2{"Pb"}, 0),
        rec(K::Product2{"P"}, 0),
        rec(K::ProductClassification{"Z"}, 0),
    };
    std::stable_sort(records.begin(), records.end(), plan_order_before);
    std::vector<std::string> labels;
    for (const auto& record : records) {
        labels.push_back(record.key.label() + "/" + std::to_string(record.depth));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"ProductClassification Z/0", "Product2 P/0", "Product2 Pb/0",
                                                "ProductComponentGroup Z of B/0", "ProductComponentGroup A of B/1",
                                                "PricebookEntry P in Std/0", "PricebookEntry P in Std/0"}));
    // Both entries have the same label, so the keys themselves are checked: the one without a
    // selling model sorts first.
    EXPECT_FALSE(std::get<K::PricebookEntry>(records[5].key.value()).selling_model.has_value());
    EXPECT_TRUE(std::get<K::PricebookEntry>(records[6].key.value()).selling_model.has_value());
    // Only layers with at least one record are returned, so related components are absent and an
    // empty plan gives an empty set.
    EXPECT_EQ(plan_layers(records), (std::set<Layer>{Layer::ProductClassification, Layer::Product2,
                                                     Layer::ProductComponentGroup, Layer::PricebookEntry}));
    EXPECT_TRUE(plan_layers({}).empty());
}

}  // namespace
}  // namespace ambrel::data::bundles::transfer
