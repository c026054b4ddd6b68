/*
 * Runs plan_health against faked channels and compares the report it returns, the calls it sends
 * and the progress it announces. HealthCheckWorld holds the fake, the request and the collected
 * steps; a test first sets schemas, catalogue answers and the rows of both sides, then calls run.
 * The check reads schemas, catalogues, source records and target records in that order, then looks
 * up target records by key and counts tags on records it would delete. Answers are registered
 * under the query text, so the query constants have to agree with the columns plan_health asks
 * for.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bundle_test_support.hpp"
#include "data/bundles/document/bundle_document.hpp"
#include "data/bundles/transfer/health_check.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using namespace test_support;

using document::BundleDocument;
using synthesis::ChannelError;
using testing::FakeRecordChannels;
using testing::make_schema;

// One bundle B: root product B, child product P as a component of type Bundle, and a standard price
// book entry for B; three layers.
BundleDocument bundle_b() {
    // The bundle's own name is not set on the product here; it is the key under which the text is
    // filed in request.documents.
    BundleDocument doc;
    doc.product = {{"Description", "root"}};
    doc.child_products.push_back({"P", std::nullopt, {{"Description", "child"}}, false});
    // The nullopt after P means the component sits in no group, which is why kTargetComponents
    // does not ask for ProductComponentGroupId.
    doc.components.push_back({{identity::ComponentChildKind::Product, "P", std::nullopt},
                              "Bundle",
                              std::nullopt,
                              std::nullopt,
                              {{"Quantity", "1"}}});
    doc.price_book_entries.push_back(
        {{"B", "Standard Price Book", std::nullopt, std::nullopt}, {{"UnitPrice", "10"}}, true});
    return doc;
}

// One query covers the root product and the child product, with the names in sorted order.
const std::string kSourceProducts = "SELECT Id, Description, Name FROM Product2 WHERE Name IN ('B', 'P')";
// Both sides ask the same because no product here is based on a classification. With such a link
// the target query gains BasedOnId and BasedOn.Id, as in the test with three bundles.
const std::string kTargetProducts = kSourceProducts;
// Besides the Id and the planned values, the source is read for the names and the code that make
// up a component's natural key. Ids in the source mean nothing in the target, so records are
// matched by these names.
const std::string kSourceComponents =
    "SELECT Id, Quantity, ParentProduct.Name, ChildProduct.Name, ChildProductClassification.Code, "
    "ProductComponentGroup.Name FROM ProductRelatedComponent WHERE ParentProduct.Name IN ('B')";
// For each link the plan uses, the target query adds the Id field itself and the Id seen through
// the relationship. The pair reveals a dangling link: the field is filled while the related record
// is null. The Id fields come first and the related Ids after them, each group in alphabetical
// order.
const std::string kTargetComponents =
    "SELECT Id, Quantity, ParentProduct.Name, ChildProduct.Name, ChildProductClassification.Code, "
    "ProductComponentGroup.Name, ChildProductId, ParentProductId, ProductRelationshipTypeId, ChildProduct.Id, "
    "ParentProduct.Id, ProductRelationshipType.Id FROM ProductRelatedComponent WHERE ParentProduct.Name IN ('B')";
const std::string kSourceEntries =
    "SELECT Id, UnitPrice, Product2.Name, Pricebook2.Name, ProductSellingModel.Name, CurrencyIsoCode FROM "
    "PricebookEntry WHERE Product2.Name IN ('B')";
// ProductSellingModel.Name is read as part of the natural key, but ProductSellingModelId is not,
// because the planned entry has no selling model link to compare.
const std::string kTargetEntries =
    "SELECT Id, UnitPrice, Product2.Name, Pricebook2.Name, ProductSellingModel.Name, CurrencyIsoCode, Pricebook2Id, "
    "Product2Id, Pricebook2.Id, Product2.Id FROM PricebookEntry WHERE Product2.Name IN ('B')";

// Each test case builds its own world, so recorded calls, collected steps and replaced answers do
// not carry over to the next case.
struct HealthCheckWorld {
    FakeRecordChannels channels;
    data::bundles::transfer::RecordDeployRequest request{"src", "tgt", "Source", "Target", {}, "62.0"};
    std::vector<HealthStep> steps;

    HealthCheckWorld() {
        // Both orgs start with equal schemas, and none of them has a key field. With these schemas
        // the steps by key are announced but send no query.
        for (const auto& org : {"src", "tgt"}) {
            channels.add_describe(org, make_schema("ProductClassification", {"Code", "Name"}));
            channels.add_describe(org, make_schema("Product2", {"Name", "Description"}, {{"BasedOnId", "BasedOn"}}));
            channels.add_describe(
                org, make_schema("ProductComponentGroup", {"Name"},
                                 {{"ParentProductId", "ParentProduct"}, {"ParentGroupId", "ParentGroup"}}));
            // The two selling model links exist in the schema but no bundle in these tests uses
            // them, so the expected queries leave them out.
            channels.add_describe(org, make_schema("ProductRelatedComponent", {"Quantity"},
                                                   {{"ParentProductId", "ParentProduct"},
                                                    {"ChildProductId", "ChildProduct"},
                                                    {"ChildProductClassificationId", "ChildProductClassification"},
                                                    {"ProductComponentGroupId", "ProductComponentGroup"},
                                                    {"ProductRelationshipTypeId", "ProductRelationshipType"},
                                                    {"ParentSellingModelId", "ParentSellingModel"},
                                                    {"ChildSellingModelId", "ChildSellingModel"}}));
            channels.add_describe(
                org, make_schema("ProductSellingModelOption", {},
                                 {{"Product2Id", "Product2"}, {"ProductSellingModelId", "ProductSellingModel"}}));
            channels.add_describe(org, make_schema("PricebookEntry", {"UnitPrice", "CurrencyIsoCode"},
                                                   {{"Product2Id", "Product2"},
                                                    {"Pricebook2Id", "Pricebook2"},
                                                    {"ProductSellingModelId", "ProductSellingModel"}}));
        }
        // The document goes in as serialized text, so each run also depends on it being read back
        // correctly.
        request.documents["B"] = document::write_bundle_document(bundle_b());
        // RT1 answers for Bundle and PB1 for Standard Price Book, so both catalogue names used by
        // bundle_b resolve. Monthly is not used by it.
        catalogs(R"([{"Id":"RT1","Name":"Bundle"}])", R"([{"Id":"SM1","Name":"Monthly"}])",
                 R"([{"Id":"PB1","Name":"Standard Price Book","IsStandard":true}])");
    }

    // Tests call this again before run to replace the answers the constructor gave. All three
    // catalogues have to be passed each time, even if one of them changes.
    void catalogs(std::string_view types, std::string_view models, std::string_view books) {
        channels.answer_query_json("tgt", "SELECT Id, Name FROM ProductRelationshipType", types);
        channels.answer_query_json("tgt", "SELECT Id, Name FROM ProductSellingModel", models);
        channels.answer_query_json("tgt", "SELECT Id, Name, IsStandard FROM Pricebook2", books);
    }

    // Findings are part of a successful result; the error side is for a read that failed or was
    // cancelled. The steps are appended in the order they are reported, so their order can be
    // compared too.
    synthesis::ChannelResult<HealthReport> run(const domain::CancellationToken& token) {
        return plan_health(
            channels, request, [this](const HealthStep& step) { steps.push_back(step); }, token);
    }
};

// One JSON array per layer in the order products, components, entries; answer_sides picks them by
// index. Quantity and UnitPrice arrive as JSON numbers, while the bundle holds them as text.
const std::string kSourceRows[] = {
    R"([{"attributes":{"type":"Product2"},"Id":"sB","Name":"B","Description":"root"},
        {"attributes":{"type":"Product2"},"Id":"sP","Name":"P","Description":"child"}])",
    R"([{"Id":"sC","Quantity":1,"ParentProduct":{"Name":"B"},"ChildProduct":{"Name":"P"},
         "ChildProductClassification":null,"ProductComponentGroup":null}])",
    R"([{"Id":"sE","UnitPrice":10,"Product2":{"Name":"B"},"Pricebook2":{"Name":"Standard Price Book"},
         "ProductSellingModel":null,"CurrencyIsoCode":null}])",
};
// The Ids differ from those in the source, tB against sB, while the names and descriptions agree.
// Matching therefore has to go by name.
const std::string kHealthyProducts = R"([{"Id":"tB","Name":"B","Description":"root"},
                                          {"Id":"tP","Name":"P","Description":"child"}])";
// The component's relationship type points at a record the target does not return.
std::string component_row(std::string_view id, std::string_view relationship_type_id, bool dangling) {
    // With dangling set, the Id field stays filled while ProductRelationshipType is null;
    // otherwise the nested record repeats the same Id. The doubled braces are how fmt writes a
    // literal brace.
    return fmt::format(R"({{"Id":"{}","Quantity":1,"ParentProduct":{{"Name":"B","Id":"tB"}},
                            "ChildProduct":{{"Name":"P","Id":"tP"}},"ParentProductId":"tB","ChildProductId":"tP",
                            "ProductRelationshipTypeId":"{}","ProductRelationshipType":{}}})",
                       id, relationship_type_id,
                       dangling ? "null" : fmt::format(R"({{"Id":"{}"}})", relationship_type_id));
}
// RT1 is the Id the default catalogue answer gives for Bundle, so the copy already points where
// the plan wants it to.
const std::string kHealthyComponents = "[" + component_row("tC", "RT1", false) + "]";
// tB comes from kHealthyProducts and PB1 from the default Pricebook2 answer. The three have to
// agree, or the entry's links would no longer match the plan.
const std::string kHealthyEntries =
    R"([{"Id":"tE","UnitPrice":10,"Product2":{"Name":"B","Id":"tB"},
         "Pricebook2":{"Name":"Standard Price Book","Id":"PB1"},
         "Product2Id":"tB","Pricebook2Id":"PB1"}])";

// A designated initializer replaces one layer and leaves the others healthy: Target{.components =
// "[]"} is a target that lacks just the component.
struct Target {
    std::string products = kHealthyProducts;
    std::string components = kHealthyComponents;
    std::string entries = kHealthyEntries;
};

// Only the source products can be replaced, which the test for duplicates in the source needs. The
// other source rows stay fixed.
void answer_sides(HealthCheckWorld& world, const Target& target, std::string_view source_products = kSourceRows[0]) {
    world.channels.answer_query_json("src", kSourceProducts, source_products);
    world.channels.answer_query_json("src", kSourceComponents, kSourceRows[1]);
    world.channels.answer_query_json("src", kSourceEntries, kSourceRows[2]);
    world.channels.answer_query_json("tgt", kTargetProducts, target.products);
    world.channels.answer_query_json("tgt", kTargetComponents, target.components);
    world.channels.answer_query_json("tgt", kTargetEntries, target.entries);
}

// The target no longer lets the relationship type of a component be changed.
void relationship_type_read_only(HealthCheckWorld& world) {
    // The object is described again in full, with a last list that names the field an update
    // cannot change. This has to happen after the constructor has added its own description, and
    // it leaves the source schema as it was.
    world.channels.add_describe("tgt", make_schema("ProductRelatedComponent", {"Quantity"},
                                                   {{"ParentProductId", "ParentProduct"},
                                                    {"ChildProductId", "ChildProduct"},
                                                    {"ChildProductClassificationId", "ChildProductClassification"},
                                                    {"ProductComponentGroupId", "ProductComponentGroup"},
                                                    {"ProductRelationshipTypeId", "ProductRelationshipType"},
                                                    {"ParentSellingModelId", "ParentSellingModel"},
                                                    {"ChildSellingModelId", "ChildSellingModel"}},
                                                   {"ProductRelationshipTypeId"}));
}

// This is the wording for a field the update leaves alone. A field that could be changed but whose
// reference found no Id gets a different text, as for Product2 C in the test with three bundles.
const std::string kDanglingTypeProblem =
    "the target's copy points at a record the target does not have in ProductRelationshipTypeId, and this update "
    "would not replace it; the target refuses every save of such a record";
// The start shared by the fixable findings. The tests append the sentence about constraint model
// tags to it.
const std::string kDeleteAdvice =
    "Delete it in the target; the deploy then creates it anew from the source, under a new Id.";

TEST(PlanHealth, HealthyTargetReadsWhatTheTransferReadsAndFindsNothing) {
    HealthCheckWorld world;
    answer_sides(world, Target{});
    testing::TestToken token;
    const auto report = world.run(token);
    ASSERT_TRUE(report.has_value());
    // Equal to an empty report, so there are neither findings nor dependents.
    EXPECT_EQ(*report, HealthReport{});

    std::vector<std::string> sent;
    // Operation, org and detail are joined into one line, so a single comparison checks the kind,
    // the side, the text and the order of the calls.
    for (const auto& call : world.channels.calls()) {
        sent.push_back(call.operation + " " + call.org + " " + call.detail);
    }
    std::vector<std::string> expected;
    // All six objects are described, even those for which bundle B plans no record, such as
    // ProductComponentGroup. For each object the target is asked before the source.
    for (const auto* object : {"ProductClassification", "Product2", "ProductComponentGroup", "ProductRelatedComponent",
                               "ProductSellingModelOption", "PricebookEntry"}) {
        expected.push_back(fmt::format("describe tgt {}", object));
        expected.push_back(fmt::format("describe src {}", object));
    }
    for (const auto& line : {"query tgt SELECT Id, Name FROM ProductRelationshipType",
                             "query tgt SELECT Id, Name FROM ProductSellingModel",
                             "query tgt SELECT Id, Name, IsStandard FROM Pricebook2"}) {
        expected.emplace_back(line);
    }
    // The source reads are finished before the first target read. Three layers have planned
    // records, so each side takes 3 queries, and the whole run makes 12 + 3 + 6 = 21 calls.
    for (const auto& soql : {kSourceProducts, kSourceComponents, kSourceEntries}) {
        expected.push_back("query src " + soql);
    }
    for (const auto& soql : {kTargetProducts, kTargetComponents, kTargetEntries}) {
        expected.push_back("query tgt " + soql);
    }
    // Nothing to delete: no tag count is queried, and nothing is written.
    EXPECT_EQ(sent, expected);

    std::vector<std::string> labels;
    for (const auto& step : world.steps) {
        // The 25 are 12 schemas, 3 catalogues, 3 layers with 3 reads each (source, target, target
        // by key) and 1 tag count. The total is the same from the first step on, so it has to be
        // known before any reading starts.
        EXPECT_EQ(step.total, 25U);
        // Steps are numbered from 1, so the number is one more than the labels collected so far.
        EXPECT_EQ(step.step, labels.size() + 1);
        labels.push_back(step.label);
    }
    // Stops the test before labels are read by index if a step is missing.
    ASSERT_EQ(labels.size(), 25U);
    EXPECT_EQ(labels[0], "the ProductClassification schema of Target");
    EXPECT_EQ(labels[11], "the PricebookEntry schema of Source");
    // The last four labels have no call behind them: without a key field there is nothing to look
    // up by key, and without a record to delete there are no tags to count. They are still
    // announced, so progress reaches 25 of 25.
    EXPECT_EQ(
        std::vector<std::string>(labels.begin() + 12, labels.end()),
        (std::vector<std::string>{"ProductRelationshipType records of Target", "ProductSellingModel records of Target",
                                  "Pricebook2 records of Target", "Product2 records of Source",
                                  "ProductRelatedComponent records of Source", "PricebookEntry records of Source",
                                  "Product2 records of Target", "ProductRelatedComponent records of Target",
                                  "PricebookEntry records of Target", "Product2 records of Target by key",
                                  "ProductRelatedComponent records of Target by key",
                                  "PricebookEntry records of Target by key", "constraint model tags of Target"}));
}

TEST(PlanHealth, NoPlannedRecordMeansNoReadAndNoProgress) {
    // The first request holds no document, the second just a text that cannot be read as a bundle.
    // Neither gives a planned record, so the check returns an empty report before the first
    // describe.
    const std::vector<std::map<std::string, std::string>> cases = {{}, {{"Bad", "<not a bundle"}}};
    for (const auto& documents : cases) {
        // The number of documents, 0 or 1, tells the two cases apart in a failure message.
        SCOPED_TRACE(documents.size());
        HealthCheckWorld world;
        // Replaces the whole map, including bundle B from the constructor.
        world.request.documents = documents;
        testing::TestToken token;
        const auto report = world.run(token);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(*report, HealthReport{});
        EXPECT_TRUE(world.channels.calls().empty());
        EXPECT_TRUE(world.steps.empty());
    }
}

TEST(PlanHealth, UnreadableDocumentBesideAReadableOneGivesNoFinding) {
    HealthCheckWorld world;
    // The unreadable text adds no names to the queries, so the answers registered for B and P
    // still fit. It neither ends the check nor appears in the report.
    world.request.documents["A"] = "<not a bundle";
    answer_sides(world, Target{});
    testing::TestToken token;
    const auto report = world.run(token);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->findings.empty());
}

// The copy's type RTX leads nowhere and the field cannot be updated, so no update can repair it.
// Deleting the component and creating it anew can, because Bundle still resolves to RT1. The cases
// differ only in the sentence about tags, which depends on the answer to the count query.
TEST(PlanHealth, ComponentThatCannotBeUpdatedIsFixableWithTagAdvice) {
    struct Case {
        std::string name;
        std::optional<std::string> tag_rows;  // absent: the query fails
        std::string fix;
    };
    // No row, a count of zero and a row for another record all mean that no tag addresses tC. A
    // numeric count is accepted under the column name tagCount or expr0, but the text "3" is
    // treated as unknown. One tag and several tags get different sentences, not just a different
    // number.
    const std::vector<Case> cases = {
        {"no row", "[]", kDeleteAdvice + " No constraint model tag in the target addresses it."},
        {"zero", R"([{"ReferenceObjectId":"tC","tagCount":0}])",
         kDeleteAdvice + " No constraint model tag in the target addresses it."},
        {"another record only", R"([{"ReferenceObjectId":"tX","tagCount":4}])",
         kDeleteAdvice + " No constraint model tag in the target addresses it."},
        {"one", R"([{"attributes":{"type":"AggregateResult"},"ReferenceObjectId":"tC","tagCount":1}])",
         kDeleteAdvice + " 1 constraint model tag in the target addresses it and is deleted with it; deploy the model "
                         "that carries it in the same run to recreate it."},
        {"three", R"([{"attributes":{"type":"AggregateResult"},"ReferenceObjectId":"tC","expr0":3}])",
         kDeleteAdvice + " 3 constraint model tags in the target address it and are deleted with it; deploy the "
                         "models that carry them in the same run to recreate them."},
        {"not a count", R"([{"ReferenceObjectId":"tC","tagCount":"3"}])",
         kDeleteAdvice + " The number of constraint model tags addressing it in the target is unknown; any such tag "
                         "is deleted with the record."},
        {"failed query", std::nullopt,
         kDeleteAdvice + " The number of constraint model tags addressing it in the target is unknown; any such tag "
                         "is deleted with the record."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HealthCheckWorld world;
        relationship_type_read_only(world);
        // RTX is not in the catalogue either, but what makes the link dangling is the null related
        // record.
        answer_sides(world, Target{.components = "[" + component_row("tC", "RTX", true) + "]"});
        if (c.tag_rows) {
            world.channels.answer_query_json("tgt", tag_query("'tC'"), *c.tag_rows);
        } else {
            // Every read before it: 12 describes, 3 catalogues, 6 side reads.
            world.channels.fail_call(21, ChannelError::failure("The query failed."));
        }
        testing::TestToken token;
        const auto report = world.run(token);
        ASSERT_TRUE(report.has_value());
        Finding expected;
        expected.kind = FindingKind::Unfixable;
        expected.object = "ProductRelatedComponent";
        expected.label = "ProductRelatedComponent P of B";
        expected.bundles = {"B"};
        expected.problem = kDanglingTypeProblem;
        expected.fix = c.fix;
        // These three members belong together for a finding that can be fixed: the flag, the Id
        // shown with the finding and the Id that would be deleted.
        expected.fixable = true;
        expected.record_ids = {"tC"};
        expected.delete_id = "tC";
        expected.layer = Layer::ProductRelatedComponent;
        ASSERT_EQ(report->findings.size(), 1U);
        EXPECT_EQ(report->findings[0], expected);
        // No other planned record waits on the component, so the count stays at zero even though
        // there is a finding.
        EXPECT_EQ(report->dependents, 0U);
        EXPECT_TRUE(report->fixable());
        // The argument holds positions in findings, not record Ids. The answer groups the Ids to
        // delete by layer.
        EXPECT_EQ(report->fixable_ids_of({0}),
                  (std::map<Layer, std::vector<std::string>>{{Layer::ProductRelatedComponent, {"tC"}}}));
        // The tag count comes last because the records to delete are known only after both sides
        // have been read.
        EXPECT_EQ(world.channels.calls().back().detail, tag_query("'tC'"));
        EXPECT_EQ(world.steps.back(), (HealthStep{"constraint model tags of Target", 25, 25}));
    }
}

TEST(PlanHealth, CancelledTagCountCancelsTheCheck) {
    HealthCheckWorld world;
    relationship_type_read_only(world);
    answer_sides(world, Target{.components = "[" + component_row("tC", "RTX", true) + "]"});
    // The same call as in the failed query case above, but a cancellation is not turned into an
    // unknown count: it ends the check with an error and no report.
    world.channels.fail_call(21, ChannelError::cancelled());
    testing::TestToken token;
    const auto report = world.run(token);
    ASSERT_FALSE(report.has_value());
    EXPECT_TRUE(report.error().is_cancelled());
}

TEST(PlanHealth, ComponentThatCouldNotBeCreatedAnewIsNotFixable) {
    HealthCheckWorld world;
    relationship_type_read_only(world);
    // With no relationship type in the target, Bundle cannot be resolved. A component deleted now
    // could not be created again, so the finding offers no delete.
    world.catalogs("[]", "[]", R"([{"Id":"PB1","Name":"Standard Price Book","IsStandard":true}])");
    answer_sides(world, Target{.components = "[" + component_row("tC", "RTX", true) + "]"});
    testing::TestToken token;
    const auto report = world.run(token);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->findings.size(), 1U);
    const auto& finding = report->findings[0];
    // The component exists in the target, so the missing type is mentioned in the fix of this
    // finding and does not get a MissingCatalog finding of its own.
    EXPECT_EQ(finding.kind, FindingKind::Unfixable);
    // The type would not resolve either, yet the text is the one for a field the update leaves
    // alone: a field that cannot be updated determines the wording first.
    EXPECT_EQ(finding.problem, kDanglingTypeProblem);
    EXPECT_EQ(finding.fix,
              "No automatic fix: the deploy could not create it anew — no product relationship type named Bundle in "
              "the target; fix the reference in the source or the target by hand.");
    EXPECT_FALSE(finding.fixable);
    // With nothing to delete, both Id members stay empty, and asking for the Ids of finding 0
    // gives an empty map.
    EXPECT_TRUE(finding.record_ids.empty());
    EXPECT_FALSE(finding.delete_id.has_value());
    EXPECT_FALSE(report->fixable());
    EXPECT_TRUE(report->fixable_ids_of({0}).empty());
    // Nothing could be deleted, so no tag is counted; the step is still reported.
    EXPECT_TRUE(world.channels.calls_of("query").back().detail.starts_with("SELECT Id, UnitPrice"));
    EXPECT_EQ(world.steps.back().label, "constraint model tags of Target");
}

TEST(PlanHealth, MissingRelationshipTypeBlocksTheComponentToCreate) {
    HealthCheckWorld world;
    // The catalogue is not empty, but Option is not Bundle, and the lookup goes by name.
    world.catalogs(R"([{"Id":"RT9","Name":"Option"}])", "[]",
                   R"([{"Id":"PB1","Name":"Standard Price Book","IsStandard":true}])");
    // Without a copy in the target the component has to be created, and a create needs the type.
    // This is what turns the missing name into a finding of its own.
    answer_sides(world, Target{.components = "[]"});
    testing::TestToken token;
    const auto report = world.run(token);
    ASSERT_TRUE(report.has_value());
    Finding expected;
    expected.kind = FindingKind::MissingCatalog;
    // The object is the catalogue that lacks an entry, while the layer set further down is that of
    // the records it blocks.
    expected.object = "ProductRelationshipType";
    expected.label = "product relationship type Bundle";
    expected.bundles = {"B"};
    // The numbers are put into a fixed plural text, hence 1 records of 1 bundles.
    expected.problem = "no product relationship type named Bundle in the target; blocks 1 records of 1 bundles";
    expected.fix =
        "No automatic fix: the plugin never creates a relationship type, a selling model or a price book; create it "
        "in the target by hand.";
    expected.layer = Layer::ProductRelatedComponent;
    EXPECT_EQ(report->findings, std::vector<Finding>{expected});
    // The blocked component is already counted in the problem text and is not counted again here.
    EXPECT_EQ(report->dependents, 0U);
}

TEST(PlanHealth, DuplicateKeysInTheTargetOrTheSource) {
    struct Case {
        std::string name;
        std::string source_products;
        Target target;
        Finding finding;
        // How many planned records cannot go ahead because they wait on the duplicate, not
        // counting the duplicate itself.
        std::uint64_t dependents;
    };
    const std::string fix =
        "No automatic fix: pick the right record and remove or rename the other in the target by hand; this deploy "
        "refuses the row.";
    // In the first case the target returns tP2 before tP1, and the finding lists them sorted. In
    // the second the two copies are in the source, so the list of Ids stays empty: it names target
    // records, and the target has a single B. The layers emptied in the targets are what gives the
    // records to create, and so the dependents.
    const std::vector<Case> cases = {
        {"two target copies of the child product", kSourceRows[0],
         Target{.products = R"([{"Id":"tB","Name":"B","Description":"root"},{"Id":"tP2","Name":"P"},
                                 {"Id":"tP1","Name":"P"}])",
                .components = "[]"},
         Finding{FindingKind::Duplicate,
                 "Product2",
                 "Product2 P",
                 {"B"},
                 "Product2 P matches 2 records in the target",
                 fix,
                 false,
                 {"tP1", "tP2"},
                 std::nullopt,
                 Layer::Product2},
         // The component to create waits on P.
         1},
        {"two source records of the root product",
         R"([{"Id":"sB1","Name":"B","Description":"root"},{"Id":"sB2","Name":"B"},
             {"Id":"sP","Name":"P","Description":"child"}])",
         Target{.products = kHealthyProducts, .components = "[]", .entries = "[]"},
         Finding{FindingKind::Duplicate,
                 "Product2",
                 "Product2 B",
                 {"B"},
                 "Product2 B matches 2 records in the source",
                 fix,
                 false,
                 {},
                 std::nullopt,
                 Layer::Product2},
         // The component and the price book entry to create wait on B.
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HealthCheckWorld world;
        answer_sides(world, c.target, c.source_products);
        testing::TestToken token;
        const auto report = world.run(token);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->findings, std::vector<Finding>{c.finding});
        EXPECT_EQ(report->dependents, c.dependents);
        // Even the case that lists two target Ids gives nothing to delete, since the choice
        // between the copies is left to a person.
        EXPECT_TRUE(report->fixable_ids_of({0}).empty());
    }
}

TEST(PlanHealth, ReadFailureEndsTheCheckUnchanged) {
    struct Case {
        std::size_t call;
        ChannelError error;
    };
    // A describe, a catalogue, the source side, the target side.
    const std::vector<Case> cases = {
        {0, ChannelError::failure("The org is not reachable.")},
        {13, ChannelError::failure("")},
        {15, ChannelError::cancelled()},
        {19, ChannelError::failure("Target read failed.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        HealthCheckWorld world;
        answer_sides(world, Target{});
        world.channels.fail_call(c.call, c.error);
        testing::TestToken token;
        const auto report = world.run(token);
        ASSERT_FALSE(report.has_value());
        // The error comes back as the channel gave it, even when its message is empty or it is a
        // cancellation.
        EXPECT_EQ(report.error(), c.error);
        // The failing call is recorded as well, so one more than its index means that nothing was
        // sent after it.
        EXPECT_EQ(world.channels.calls().size(), c.call + 1);
    }
}

TEST(PlanHealth, TargetWithoutALayerObjectEndsTheCheck) {
    HealthCheckWorld world;
    // A separate fake that knows one object; world supplies just the request.
    // ProductClassification is found on both sides, and Product2 comes next and is asked of the
    // target first, so the message names Target.
    FakeRecordChannels channels;
    channels.add_describe("tgt", make_schema("ProductClassification", {"Code"}));
    channels.add_describe("src", make_schema("ProductClassification", {"Code"}));
    testing::TestToken token;
    const auto report = plan_health(
        channels, world.request, [](const HealthStep&) {}, token);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message, "The object Product2 does not exist in Target.");
}

// Three bundles: B with a group chain G0 → G1 holding child product P and a Yearly option; C based on
// a classification outside the plan; D with a Yearly option.
std::map<std::string, std::string> three_bundles() {
    BundleDocument b;
    b.product = {{"Description", "root"}};
    b.groups.push_back({"G0", std::nullopt, {}});
    // G1 names G0 as its parent, and P sits in G1, so trouble with G0 reaches the component by way
    // of G1.
    b.groups.push_back({"G1", "G0", {}});
    b.child_products.push_back({"P", std::nullopt, {}, false});
    b.components.push_back(
        {{identity::ComponentChildKind::Product, "P", "G1"}, "Bundle", std::nullopt, std::nullopt, {}});
    b.selling_model_options.push_back({{"B", "Yearly"}, {}});
    BundleDocument c;
    c.product = {{"Description", "root"}};
    c.based_on = "CL";
    BundleDocument d;
    d.product = {{"Description", "root"}};
    d.selling_model_options.push_back({{"D", "Yearly"}, {}});
    return {{"B", document::write_bundle_document(b)},
            {"C", document::write_bundle_document(c)},
            {"D", document::write_bundle_document(d)}};
}

// The plan covers four layers: products, groups, components and selling model options. No bundle
// has a price book entry or brings its own classification, so neither object is queried for
// records.
TEST(PlanHealth, FindingsInKindOrderWithDependentsThroughBlockedChains) {
    HealthCheckWorld world;
    world.request.documents = three_bundles();
    // The empty price book catalogue gives no finding because nothing in the plan needs a price
    // book. Yearly is missing from the selling models, and that does matter to B and D.
    world.catalogs(R"([{"Id":"RT1","Name":"Bundle"}])", R"([{"Id":"SM1","Name":"Monthly"}])", "[]");
    auto& channels = world.channels;
    // The products of all three bundles are read in one query, root products and child product
    // together, sorted by name.
    channels.answer_query_json(
        "src", "SELECT Id, Description, Name FROM Product2 WHERE Name IN ('B', 'C', 'D', 'P')",
        R"([{"Id":"sB","Name":"B","Description":"root"},{"Id":"sC","Name":"C","Description":"root"},
                                   {"Id":"sD","Name":"D","Description":"root"},{"Id":"sP","Name":"P"}])");
    // The filter names just the bundles that have planned records in this layer, so C and D are
    // absent. The options query further down names B and D for the same reason.
    channels.answer_query_json(
        "src", "SELECT Id, ParentProduct.Name, Name FROM ProductComponentGroup WHERE ParentProduct.Name IN ('B')",
        R"([{"Id":"sG0","Name":"G0","ParentProduct":{"Name":"B"}},
            {"Id":"sG1","Name":"G1","ParentProduct":{"Name":"B"}}])");
    channels.answer_query_json(
        "src",
        "SELECT Id, ParentProduct.Name, ChildProduct.Name, ChildProductClassification.Code, ProductComponentGroup.Name "
        "FROM ProductRelatedComponent WHERE ParentProduct.Name IN ('B')",
        R"([{"Id":"sX","ParentProduct":{"Name":"B"},"ChildProduct":{"Name":"P"},
             "ProductComponentGroup":{"Name":"G1"}}])");
    channels.answer_query_json(
        "src",
        "SELECT Id, Product2.Name, ProductSellingModel.Name FROM ProductSellingModelOption WHERE Product2.Name IN "
        "('B', 'D')",
        R"([{"Id":"sO1","Product2":{"Name":"B"},"ProductSellingModel":{"Name":"Yearly"}},
            {"Id":"sO2","Product2":{"Name":"D"},"ProductSellingModel":{"Name":"Yearly"}}])");
    // C is based on a classification, so the two BasedOn columns are read for all the products.
    // Its copy holds 0ZX there with a null BasedOn, so the link dangles, and CL has no target Id
    // that could replace it.
    channels.answer_query_json(
        "tgt", "SELECT Id, Description, Name, BasedOnId, BasedOn.Id FROM Product2 WHERE Name IN ('B', 'C', 'D', 'P')",
        R"([{"Id":"tB","Name":"B","Description":"root"},
            {"Id":"tC","Name":"C","Description":"root","BasedOnId":"0ZX","BasedOn":null},
            {"Id":"tD","Name":"D","Description":"root"},{"Id":"tP","Name":"P"}])");
    // Two copies of G0 under B; G1 is missing.
    channels.answer_query_json(
        "tgt",
        "SELECT Id, ParentProduct.Name, Name, ParentGroupId, ParentProductId, ParentGroup.Id, ParentProduct.Id FROM "
        "ProductComponentGroup WHERE ParentProduct.Name IN ('B')",
        R"([{"Id":"tG0b","Name":"G0","ParentProduct":{"Name":"B","Id":"tB"},"ParentProductId":"tB"},
            {"Id":"tG0a","Name":"G0","ParentProduct":{"Name":"B","Id":"tB"},"ParentProductId":"tB"}])");
    // The component has to be created, since the target returns none. As it sits in a group, this
    // query reads ProductComponentGroupId too, unlike kTargetComponents.
    channels.answer_query_json(
        "tgt",
        "SELECT Id, ParentProduct.Name, ChildProduct.Name, ChildProductClassification.Code, "
        "ProductComponentGroup.Name, "
        "ChildProductId, ParentProductId, ProductComponentGroupId, ProductRelationshipTypeId, ChildProduct.Id, "
        "ParentProduct.Id, ProductComponentGroup.Id, ProductRelationshipType.Id FROM ProductRelatedComponent WHERE "
        "ParentProduct.Name IN ('B')",
        "[]");
    // Both options are missing in the target as well, so both have to be created and need the
    // Yearly model.
    channels.answer_query_json(
        "tgt",
        "SELECT Id, Product2.Name, ProductSellingModel.Name, Product2Id, ProductSellingModelId, Product2.Id, "
        "ProductSellingModel.Id FROM ProductSellingModelOption WHERE Product2.Name IN ('B', 'D')",
        "[]");
    testing::TestToken token;
    const auto report = world.run(token);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->findings.size(), 3U);

    // The order is Unfixable, Duplicate, MissingCatalog. A product is not offered for deletion the
    // way a component is, so fixable is false and both Id members are empty.
    const auto& product = report->findings[0];
    EXPECT_EQ(product, (Finding{FindingKind::Unfixable,
                                "Product2",
                                "Product2 C",
                                {"C"},
                                "the target's copy points at a record the target does not have in BasedOnId, and the "
                                "reference did not resolve in the target, so this update could not replace it; the "
                                "target refuses every save of such a record",
                                "No automatic fix: deleting this record would take its own children with it, and it "
                                "may hold data outside the Revenue Cloud configuration; fix or delete it in the target "
                                "by hand.",
                                false,
                                {},
                                std::nullopt,
                                Layer::Product2}));
    // The target returned tG0b before tG0a; the finding lists them sorted.
    EXPECT_EQ(report->findings[1],
              (Finding{FindingKind::Duplicate,
                       "ProductComponentGroup",
                       "ProductComponentGroup G0 of B",
                       {"B"},
                       "ProductComponentGroup G0 of B matches 2 records in the target",
                       "No automatic fix: pick the right record and remove or rename the other in the target by hand; "
                       "this deploy refuses the row.",
                       false,
                       {"tG0a", "tG0b"},
                       std::nullopt,
                       Layer::ProductComponentGroup}));
    // One finding stands for the missing model, not one per option. It gathers the bundles B and D
    // and counts their two options in the problem text.
    EXPECT_EQ(report->findings[2],
              (Finding{FindingKind::MissingCatalog,
                       "ProductSellingModel",
                       "product selling model Yearly",
                       {"B", "D"},
                       "no product selling model named Yearly in the target; blocks 2 records of 2 bundles",
                       "No automatic fix: the plugin never creates a relationship type, a selling model or a price "
                       "book; create it in the target by hand.",
                       false,
                       {},
                       std::nullopt,
                       Layer::ProductSellingModelOption}));
    // G1 waits on the duplicate G0, and the component waits on G1.
    EXPECT_EQ(report->dependents, 2U);
    EXPECT_FALSE(report->fixable());
    // Nothing fixable, so no tag count; four layers.
    EXPECT_EQ(channels.calls_of("query").size(), 11U);
    ASSERT_FALSE(world.steps.empty());
    // The total grows by 3 for the additional layer: 12 + 3 + 4 times 3 + 1 = 28.
    EXPECT_EQ(world.steps.back(), (HealthStep{"constraint model tags of Target", 28, 28}));
}

TEST(PlanHealth, FixableIdsOfTheChosenFindings) {
    HealthCheckWorld world;
    relationship_type_read_only(world);
    // Two target copies of the price book entry beside the component that cannot be updated.
    answer_sides(world, Target{.components = "[" + component_row("tC", "RTX", true) + "]",
                               .entries = R"([{"Id":"tE2","UnitPrice":10,"Product2":{"Name":"B","Id":"tB"},
                                               "Pricebook2":{"Name":"Standard Price Book","Id":"PB1"}},
                                              {"Id":"tE1","UnitPrice":10,"Product2":{"Name":"B","Id":"tB"},
                                               "Pricebook2":{"Name":"Standard Price Book","Id":"PB1"}}])"});
    world.channels.answer_query_json("tgt", tag_query("'tC'"), "[]");
    testing::TestToken token;
    const auto report = world.run(token);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->findings.size(), 2U);
    EXPECT_EQ(report->findings[1].kind, FindingKind::Duplicate);
    // Sorted again, since the target returned tE2 first.
    EXPECT_EQ(report->findings[1].record_ids, (std::vector<std::string>{"tE1", "tE2"}));
    // Position 1 is the duplicate, which offers no delete, and 5 lies past the end. Both are
    // skipped, and the component's Id still comes back.
    EXPECT_EQ(report->fixable_ids_of({0, 1, 5}),
              (std::map<Layer, std::vector<std::string>>{{Layer::ProductRelatedComponent, {"tC"}}}));
    EXPECT_TRUE(report->fixable_ids_of({1}).empty());
}

TEST(PlanHealth, PriceBookEntryFoundOnlyByKeyIsFixable) {
    HealthCheckWorld world;
    // With this field in both schemas the key column appears in the queries of both sides, and the
    // target is also searched by key in this layer. Products and components keep schemas without
    // it, so they get no such query.
    const std::string own = "QuillaryExternalId__c";
    world.channels.add_describe("src", make_schema("PricebookEntry", {"UnitPrice", "CurrencyIsoCode", own},
                                                   {{"Product2Id", "Product2"},
                                                    {"Pricebook2Id", "Pricebook2"},
                                                    {"ProductSellingModelId", "ProductSellingModel"}}));
    // The target does not let an entry's product change, as orgs do.
    world.channels.add_describe("tgt", make_schema("PricebookEntry", {"UnitPrice", "CurrencyIsoCode", own},
                                                   {{"Product2Id", "Product2"},
                                                    {"Pricebook2Id", "Pricebook2"},
                                                    {"ProductSellingModelId", "ProductSellingModel"}},
                                                   {"Product2Id"}));
    auto& channels = world.channels;
    channels.answer_query_json("src", kSourceProducts, kSourceRows[0]);
    channels.answer_query_json("src", kSourceComponents, kSourceRows[1]);
    // The Id has 18 characters, which a stamp requires. Read backwards, 01u000000000001AAA gives
    // AAA100000000000u10, the value the query by key looks for.
    channels.answer_query_json(
        "src",
        "SELECT Id, QuillaryExternalId__c, UnitPrice, Product2.Name, Pricebook2.Name, ProductSellingModel.Name, "
        "CurrencyIsoCode FROM PricebookEntry WHERE Product2.Name IN ('B')",
        R"([{"Id":"01u000000000001AAA","UnitPrice":10,"Product2":{"Name":"B"},
             "Pricebook2":{"Name":"Standard Price Book"}}])");
    channels.answer_query_json("tgt", kTargetProducts, kHealthyProducts);
    channels.answer_query_json("tgt", kTargetComponents, kHealthyComponents);
    // The target's copy points at a product the target no longer has, so its natural key cannot be read.
    const std::string copy = R"([{"Id":"tE","QuillaryExternalId__c":"AAA100000000000u10","UnitPrice":10,
                                   "Product2":null,"Product2Id":"01tGONE",
                                   "Pricebook2":{"Name":"Standard Price Book","Id":"PB1"},
                                   "Pricebook2Id":"PB1"}])";
    // The read by product name returns the copy too, but with a null Product2 it cannot be tied to
    // the planned entry for B.
    channels.answer_query_json(
        "tgt",
        "SELECT Id, QuillaryExternalId__c, UnitPrice, Product2.Name, Pricebook2.Name, ProductSellingModel.Name, "
        "CurrencyIsoCode, Pricebook2Id, Product2Id, Pricebook2.Id, Product2.Id FROM PricebookEntry WHERE Product2.Name "
        "IN ('B')",
        copy);
    // The names that form the natural key are not selected here, because the stamp already
    // identifies the record. The link columns are, so that the dangling product can be seen.
    channels.answer_query_json(
        "tgt",
        "SELECT Id, QuillaryExternalId__c, UnitPrice, Pricebook2Id, Product2Id, Pricebook2.Id, Product2.Id FROM "
        "PricebookEntry WHERE QuillaryExternalId__c IN ('AAA100000000000u10')",
        copy);
    // The tag count is asked for tE, so a record found by its key is treated like one found by its
    // names.
    channels.answer_query_json("tgt", tag_query("'tE'"),
                               R"([{"attributes":{"type":"AggregateResult"},"ReferenceObjectId":"tE","tagCount":3}])");
    testing::TestToken token;
    const auto report = world.run(token);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->findings.size(), 1U);
    // The label is made from the planned entry, not from the copy, whose product is null. A delete
    // is offered because B resolves to tB and the price book to PB1, so the entry can be created
    // anew.
    EXPECT_EQ(report->findings[0],
              (Finding{FindingKind::Unfixable,
                       "PricebookEntry",
                       "PricebookEntry B in Standard Price Book",
                       {"B"},
                       "the target's copy points at a record the target does not have in Product2Id, and this update "
                       "would not replace it; the target refuses every save of such a record",
                       kDeleteAdvice + " 3 constraint model tags in the target address it and are deleted with it; "
                                       "deploy the models that carry them in the same run to recreate them.",
                       true,
                       {"tE"},
                       "tE",
                       Layer::PricebookEntry}));
    EXPECT_EQ(report->fixable_ids_of({0}),
              (std::map<Layer, std::vector<std::string>>{{Layer::PricebookEntry, {"tE"}}}));
}

}  // namespace
}  // namespace ambrel::data::bundles::transfer
