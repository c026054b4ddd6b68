/*
 * Runs synthesize for a source and a target org against scripted channels and checks documents,
 * messages, blocked types and rows, and the order of requests. The describes that decide what is
 * blocked come first and alternate between the orgs; each side's own requests follow, source
 * before target. The constraint-model step is passed in as a callback, and a recorder takes its
 * place here. The golden tests take requests, rows and expected documents from fixtures, while the
 * others answer the query constants below by hand. An error ends the call without an outcome, so
 * tests count requests to see where it stopped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "data/bundles/document/bundle_document.hpp"
#include "data/bundles/document/model_document.hpp"
#include "data/bundles/synthesis/synthesize.hpp"
#include "data/bundles/synthesis/tagging_model_names.hpp"
#include "data/bundles/synthesis/versions.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"
#include "support/test_paths.hpp"

namespace ambrel::data::bundles::synthesis {
namespace {

using metadata_types::MetadataType;
using testing::FakeRecordChannels;
using testing::make_schema;
using Documents = std::map<std::string, std::string>;

const std::filesystem::path kFixtures = testing::tests_dir() / "fixtures" / "bundle_orgs";

// The namespace prefix tells packaged models from the org's own: a row with a prefix is not handed
// to the model step.
constexpr std::string_view kExpressionSets =
    "SELECT Id, Name, ApiName, ExpressionSetDefinition.NamespacePrefix FROM ExpressionSet "
    "WHERE UsageType = 'Constraint' ORDER BY ApiName";
// Without compared fields (describes with no fields), the classification query holds "Id" and the
// parent's code only.
constexpr std::string_view kPlainClassifications =
    "SELECT Id, ParentProductClassification.Code FROM ProductClassification ORDER BY Code";
// The braces take a list of quoted names. Ordering by Id settles which of two records with the
// same name comes first, and the children of that first one are the ones read.
constexpr std::string_view kPlainBundles =
    "SELECT Id, BasedOn.Code FROM Product2 WHERE Type = 'Bundle' AND Name IN ({}) ORDER BY Id";
// ParentProductId is both the filter and the column that ties a row to its bundle, since one query
// can cover several bundles.
constexpr std::string_view kPlainGroups =
    "SELECT Id, ParentProduct.Name, ParentGroup.Name, ParentProductId FROM ProductComponentGroup "
    "WHERE ParentProductId IN ({})";
// A child is either a product or a classification, so the query asks for the name of one and the
// code of the other.
constexpr std::string_view kPlainComponents =
    "SELECT Id, ParentProduct.Name, ParentProductId, ChildProductId, ChildProduct.Name, ChildProduct.Type, "
    "ChildProductClassification.Code, ProductComponentGroup.Name, ProductRelationshipType.Name, "
    "ParentSellingModel.Name, ChildSellingModel.Name FROM ProductRelatedComponent WHERE ParentProductId IN ({})";
constexpr std::string_view kPlainOptions =
    "SELECT Id, Product2.Name, ProductSellingModel.Name, Product2Id FROM ProductSellingModelOption "
    "WHERE Product2Id IN ({})";
constexpr std::string_view kPlainEntries =
    "SELECT Id, Product2.Name, Pricebook2.Name, Pricebook2.IsStandard, ProductSellingModel.Name, Product2Id "
    "FROM PricebookEntry WHERE Product2Id IN ({})";
constexpr std::string_view kTags =
    "SELECT Id, ConstraintModelTag, ConstraintModelTagType, ReferenceObjectId, ExpressionSetId "
    "FROM ExpressionSetConstraintObj WHERE ReferenceObjectId IN ({})";

// The order matters: bundle_describes derives the expected request order from it.
const std::vector<std::string> kBundleObjectNames{"Product2",
                                                  "ProductClassification",
                                                  "ProductComponentGroup",
                                                  "ProductRelatedComponent",
                                                  "ProductSellingModelOption",
                                                  "PricebookEntry"};

// A describe as an org gives it: the record id is never createable, so it is never a compared field.
record_data::schema::ObjectSchema describe_of(const std::string& object, const std::vector<std::string>& fields) {
    auto schema = make_schema(object, fields);
    schema.fields["Id"].type = "id";
    schema.fields["Id"].createable = false;
    schema.fields["Id"].updateable = false;
    return schema;
}

// The format arrives as a function argument, which fmt accepts only through fmt::runtime because
// it cannot be checked at compile time.
std::string fill(std::string_view format, std::string_view list) { return fmt::format(fmt::runtime(format), list); }

// Gives lines such as "src describe Product2", the form in which the expected call lists are
// written.
std::string call_text(const FakeRecordChannels::Call& call) {
    return fmt::format("{} {} {}", call.org, call.operation, call.detail);
}

std::vector<std::string> call_texts(const FakeRecordChannels& channels) {
    std::vector<std::string> texts;
    for (const auto& call : channels.calls()) texts.push_back(call_text(call));
    return texts;
}

// A recording stand-in for the constraint-model documents of one side.
struct ModelStepRecorder {
    // One call of the step as the synthesis made it. Comparing all members lets a test check the
    // calls of a whole run in one expectation.
    struct Seen {
        std::string alias;
        bool is_source = false;
        std::set<std::string> model_names;
        std::map<std::string, std::string> expression_sets;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    std::vector<Seen> seen;
    // When set, the step records its call and then returns this error.
    std::optional<ChannelError> fail;
    // When set, each expression set becomes a document whose text is the id it came with, so a
    // test can see which id reached the step.
    bool write_documents = false;

    ModelDocumentsStep step() {
        // The callback points back at the recorder, so the recorder must outlive the synthesis
        // call. It writes straight into the step's documents and outcome, which is how its results
        // reach the final outcome.
        return [this](ModelSideStep& step) -> ChannelResult<void> {
            seen.push_back({step.side.alias, step.is_source, step.model_names, step.expression_sets_by_model});
            // Recording comes before the failure, so a failing step still shows that it was
            // called.
            if (fail) return std::unexpected(*fail);
            if (write_documents) {
                for (const auto& [name, id] : step.expression_sets_by_model) {
                    step.documents[fmt::format("constraintModels/{}.constraintModel-meta.xml", name)] = id;
                }
                // Only the source side adds a message, so a test that writes documents expects
                // exactly one.
                if (step.is_source) step.outcome.messages.push_back("model step of " + step.side.label);
            }
            return {};
        };
    }
};

// The alias shows up in recorded requests and the label in messages, so the two are kept different
// to tell them apart. The default version is the lowest one that the gate accepts.
SynthesisInput input_for(std::set<std::string> bundles, std::set<std::string> models = {},
                         std::string api_version = "67.0") {
    SynthesisInput input;
    input.source.alias = "src";
    input.source.label = "Source org";
    input.target.alias = "tgt";
    input.target.label = "Target org";
    input.bundle_names = std::move(bundles);
    input.model_names = std::move(models);
    input.api_version = std::move(api_version);
    return input;
}

// Describes of every bundle and model object without fields, in both orgs unless left out.
void describe_all(FakeRecordChannels& channels, const std::set<std::pair<std::string, std::string>>& missing = {}) {
    std::vector<std::string> objects = kBundleObjectNames;
    objects.push_back("ExpressionSet");
    objects.push_back("ExpressionSetConstraintObj");
    for (const std::string org : {"src", "tgt"}) {
        for (const auto& object : objects) {
            // A pair in missing gets no describe, and the synthesis then reports the object as not
            // existing in that org.
            if (!missing.contains({org, object})) channels.add_describe(org, describe_of(object, {}));
        }
    }
}

// Source and target alternate for each object, so six objects give twelve requests. They open a
// run that asks for bundles on a supported version.
std::vector<std::string> bundle_describes() {
    std::vector<std::string> calls;
    for (const auto& object : kBundleObjectNames) {
        calls.push_back("src describe " + object);
        calls.push_back("tgt describe " + object);
    }
    return calls;
}

// ---------------------------------------------------------------------------------------------
// The golden pair of orgs
// ---------------------------------------------------------------------------------------------

// Loads one org of the pair into the fake; returns the calls the org expects, in order.
std::vector<std::string> load_org(FakeRecordChannels& channels, const std::string& file, bool reverse_rows) {
    // Each fixture must hold the alias, the describes and the calls; they are read below without a
    // fallback.
    const auto parsed = json::parse(testing::read_file(kFixtures / file));
    EXPECT_TRUE(parsed.has_value()) << file;
    // Returns empty-handed after the failed expectation, because the ASSERT macros can be used
    // only in functions that return void.
    if (!parsed) return {};
    const json::Object& org = parsed->as_object();
    const std::string alias(*json::get_string(org, "alias"));
    for (const auto& [object, fields] : *json::get_object(org, "describes")) {
        std::vector<std::string> names;
        for (const auto& field : fields.as_array()) names.emplace_back(field.as_string());
        channels.add_describe(alias, describe_of(std::string(object), names));
    }
    std::vector<std::string> expected;
    // The fixture's calls fix the expected order. A describe adds only an expected line, since its
    // answer was registered above; a query registers its answer as well.
    for (const auto& element : *json::get_array(org, "calls")) {
        const json::Object& call = element.as_object();
        if (*json::get_string(call, "operation") == "describe") {
            expected.push_back(fmt::format("{} describe {}", alias, *json::get_string(call, "object")));
            continue;
        }
        const std::string soql(*json::get_string(call, "soql"));
        std::vector<json::Object> records;
        for (const auto& record : *json::get_array(call, "records")) records.push_back(record.as_object());
        // Every answer is reversed, including those of queries with an ORDER BY, so the documents
        // cannot lean on the order in which an org returned its rows.
        if (reverse_rows) std::reverse(records.begin(), records.end());
        channels.answer_query(alias, soql, std::move(records));
        expected.push_back(fmt::format("{} query {}", alias, soql));
    }
    return expected;
}

Documents expected_documents(const std::string& side) {
    Documents documents;
    const auto folder = kFixtures / "expected" / side;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // generic_string gives forward slashes on each platform, so the keys match document paths
        // such as productBundles/Dock Bundle.productBundle-meta.xml.
        documents[std::filesystem::relative(entry.path(), folder).generic_string()] = testing::read_file(entry.path());
    }
    return documents;
}

// Runs the whole synthesis of the fixture pair in its constructor and keeps what the tests look at
// afterwards. The fixtures' call lists do not hold the bundle describes that open the run, so
// these are put in front, followed by the source's calls and then the target's.
struct GoldenRun {
    FakeRecordChannels channels;
    testing::TestToken token;
    ModelStepRecorder models;
    std::vector<std::string> expected_calls;
    ChannelResult<SynthesisOutcome> outcome;

    explicit GoldenRun(bool reverse_rows) {
        const auto source_calls = load_org(channels, "source.json", reverse_rows);
        const auto target_calls = load_org(channels, "target.json", reverse_rows);
        expected_calls = bundle_describes();
        expected_calls.insert(expected_calls.end(), source_calls.begin(), source_calls.end());
        expected_calls.insert(expected_calls.end(), target_calls.begin(), target_calls.end());
        outcome = synthesize(channels, input_for({"Dock Bundle", "Laptop Kit"}), token, models.step());
    }
};

TEST(SynthesizeGolden, BothOrgsGiveTheExpectedDocumentsWithExactlyTheExpectedRequests) {
    GoldenRun run(false);
    // A cancelled error carries no text, hence the fallback word in the failure output.
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message.value_or("cancelled");
    // The full list is compared, so an extra, missing or reordered request fails the test even
    // when the documents come out right.
    EXPECT_EQ(call_texts(run.channels), run.expected_calls);
    EXPECT_TRUE(run.outcome->messages.empty());
    EXPECT_TRUE(run.outcome->blocked_types.empty());
    EXPECT_TRUE(run.outcome->blocked_rows.empty());
    EXPECT_EQ(run.outcome->source_documents, expected_documents("source"));
    EXPECT_EQ(run.outcome->target_documents, expected_documents("target"));
    // The packaged model is never offered to the model step.
    EXPECT_EQ(run.models.seen, (std::vector<ModelStepRecorder::Seen>{{"src", true, {}, {{"Laptop_Rules", "9QLs1"}}},
                                                                     {"tgt", false, {}, {{"Laptop_Rules", "9QLt7"}}}}));
}

TEST(SynthesizeGolden, RowsInAnotherOrderGiveTheSameDocuments) {
    GoldenRun straight(false);
    GoldenRun reversed(true);
    ASSERT_TRUE(straight.outcome.has_value());
    ASSERT_TRUE(reversed.outcome.has_value());
    EXPECT_EQ(reversed.outcome->source_documents, straight.outcome->source_documents);
    EXPECT_EQ(reversed.outcome->target_documents, straight.outcome->target_documents);
    // The id lists of later queries come from rows that arrive reversed here, yet the query texts
    // must stay the same, so the synthesis may not copy the row order into them.
    EXPECT_EQ(call_texts(reversed.channels), reversed.expected_calls);
}

TEST(SynthesizeGolden, DocumentsReadBackThroughTheDocumentParser) {
    GoldenRun run(false);
    ASSERT_TRUE(run.outcome.has_value());
    const auto& source = run.outcome->source_documents;
    const auto& target = run.outcome->target_documents;
    ASSERT_EQ(source.size(), 2U);
    ASSERT_EQ(target.size(), 2U);
    for (const auto* side : {&source, &target}) {
        for (const auto& [path, text] : *side) {
            SCOPED_TRACE(path);
            const auto parsed = document::parse_bundle_document(text);
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
            // Writing the parsed document again must give the same text, so the parser loses
            // nothing that the writer puts in.
            EXPECT_EQ(document::write_bundle_document(*parsed), text);
        }
    }
    const auto laptop = document::parse_bundle_document(source.at("productBundles/Laptop Kit.productBundle-meta.xml"));
    ASSERT_TRUE(laptop.has_value());
    // The nested bundle is a child product marked as a bundle; the adapter is shared with the dock.
    ASSERT_EQ(laptop->child_products.size(), 2U);
    EXPECT_EQ(laptop->child_products[0].name, "Dock Bundle");
    EXPECT_TRUE(laptop->child_products[0].bundle);
    EXPECT_EQ(laptop->child_products[1].name, "Power Adapter");
    EXPECT_EQ(laptop->tagged_by, std::vector<std::string>{"Laptop_Rules"});
    // Prices: the nested bundle's own price, two currencies on the bundle, none on the adapter's
    // partner price.
    ASSERT_EQ(laptop->price_book_entries.size(), 4U);
    // Entries are ordered by product and then by currency: Dock Bundle, the kit in EUR, the kit in
    // USD, Power Adapter. The fixed positions below depend on that.
    EXPECT_EQ(laptop->price_book_entries[0].identity.product, "Dock Bundle");
    EXPECT_EQ(laptop->price_book_entries[0].identity.currency, std::nullopt);
    EXPECT_EQ(laptop->price_book_entries[1].identity.currency, std::optional<std::string>("EUR"));
    EXPECT_EQ(laptop->price_book_entries[2].identity.currency, std::optional<std::string>("USD"));
    EXPECT_EQ(laptop->price_book_entries[2].fields.at("UnitPrice"), "1299.5");
    EXPECT_EQ(laptop->price_book_entries[3].identity.product, "Power Adapter");
    EXPECT_EQ(laptop->price_book_entries[3].identity.currency, std::nullopt);
    EXPECT_FALSE(laptop->price_book_entries[3].standard);
    const auto dock = document::parse_bundle_document(source.at("productBundles/Dock Bundle.productBundle-meta.xml"));
    ASSERT_TRUE(dock.has_value());
    EXPECT_EQ(dock->tagged_by, std::vector<std::string>{"Laptop_Rules"});
    // tagging_model_names works on the document text and must agree with the parsed tagged_by.
    EXPECT_EQ(tagging_model_names(source.at("productBundles/Dock Bundle.productBundle-meta.xml")),
              std::set<std::string>{"Laptop_Rules"});
    const auto target_dock =
        document::parse_bundle_document(target.at("productBundles/Dock Bundle.productBundle-meta.xml"));
    ASSERT_TRUE(target_dock.has_value());
    // Tags are read per org: the source's dock is tagged by Laptop_Rules, the target's dock by
    // nothing.
    EXPECT_TRUE(target_dock->tagged_by.empty());
}

// ---------------------------------------------------------------------------------------------
// Gates, blocked types and rows
// ---------------------------------------------------------------------------------------------

TEST(Synthesize, NothingRequestedSendsNothing) {
    FakeRecordChannels channels;
    testing::TestToken token;
    ModelStepRecorder models;
    // Neither bundles nor models are requested, so no describe is sent and the model step is not
    // called; the outcome equals a default one.
    const auto outcome = synthesize(channels, input_for({}), token, models.step());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, SynthesisOutcome{});
    EXPECT_TRUE(channels.calls().empty());
    EXPECT_TRUE(models.seen.empty());
}

TEST(Synthesize, OldApiVersionBlocksBothTypesAndKeepsCaseCollisions) {
    FakeRecordChannels channels;
    testing::TestToken token;
    ModelStepRecorder models;
    // The version is checked before the first request, which is why the call list stays empty
    // although bundles and a model are requested.
    const auto outcome =
        synthesize(channels, input_for({"ALPHA", "Alpha", "Beta"}, {"M"}, "66.0"), token, models.step());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(channels.calls().empty());
    const std::string reason =
        "Product bundles and constraint models need Metadata API 67.0 or later; "
        "this comparison runs on 66.0.";
    EXPECT_EQ(outcome->messages, (std::vector<std::string>{"ProductBundle rows are blocked: " + reason,
                                                           "ConstraintModel rows are blocked: " + reason}));
    EXPECT_EQ(outcome->blocked_types, (std::map<MetadataType, std::string>{{MetadataType::ProductBundle, reason},
                                                                           {MetadataType::ConstraintModel, reason}}));
    // The collision is found from the requested names alone, so it is reported even while the
    // whole type is blocked. ALPHA and Alpha differ only in case and both get the reason; Beta
    // gets none.
    const std::string collision = "Ambiguous product bundle name: ALPHA, Alpha";
    EXPECT_EQ(outcome->blocked_rows,
              (std::map<domain::ComponentKey, std::string>{{{MetadataType::ProductBundle, "ALPHA"}, collision},
                                                           {{MetadataType::ProductBundle, "Alpha"}, collision}}));
}

TEST(Synthesize, ApiVersionGate) {
    // The major version must be ASCII digits with at most one leading plus, be at least 67 and fit
    // in 32 bits: 4294967295 passes and 4294967296 does not. The part after the dot may be absent.
    // A space, a minus, letters and digits of another script are refused.
    const std::pair<std::string, bool> cases[] = {
        {"67.0", true},  {"67", true},   {"120.0", true},  {"+67.0", true},         {"4294967295.0", true},
        {"66.0", false}, {"", false},    {"v67.0", false}, {" 67.0", false},        {"-67.0", false},
        {"+", false},    {"67a", false}, {"++67", false},  {"4294967296.0", false}, {"٦٧.0", false}};
    for (const auto& [version, supported] : cases) {
        SCOPED_TRACE(version);
        EXPECT_EQ(api_version_is_supported(version), supported);
    }
}

TEST(Synthesize, MissingPricebookEntryInBothOrgsBlocksBundlesWithTheSourceNoteOnly) {
    FakeRecordChannels channels;
    // PricebookEntry is missing in both orgs, yet the expected reason names only the source; the
    // target's note about the same bundle object is dropped.
    describe_all(channels, {{"src", "PricebookEntry"}, {"tgt", "PricebookEntry"}});
    channels.answer_query("src", std::string(kExpressionSets), {});
    channels.answer_query("tgt", std::string(kExpressionSets), {});
    testing::TestToken token;
    ModelStepRecorder models;
    const auto outcome = synthesize(channels, input_for({"Kit"}, {"M"}), token, models.step());
    ASSERT_TRUE(outcome.has_value());
    const std::string reason = "The object PricebookEntry does not exist in Source org.";
    EXPECT_EQ(outcome->messages, std::vector<std::string>{"ProductBundle rows are blocked: " + reason});
    EXPECT_EQ(outcome->blocked_types, (std::map<MetadataType, std::string>{{MetadataType::ProductBundle, reason}}));
    // The describes of the two model objects and the expression set queries follow the bundle
    // describes. No classification or bundle query is expected, because the bundle type is
    // blocked.
    auto expected = bundle_describes();
    for (const std::string call :
         {"src describe ExpressionSet", "tgt describe ExpressionSet", "src describe ExpressionSetConstraintObj",
          "tgt describe ExpressionSetConstraintObj"}) {
        expected.push_back(call);
    }
    expected.push_back("src query " + std::string(kExpressionSets));
    expected.push_back("tgt query " + std::string(kExpressionSets));
    EXPECT_EQ(call_texts(channels), expected);
    // Constraint models are still synthesized.
    EXPECT_EQ(models.seen.size(), 2U);
}

TEST(Synthesize, MissingObjectsOfBothKindsAreNotedPerOrg) {
    FakeRecordChannels channels;
    // For bundles a different object is missing in each org, for models the same object in both.
    // Unlike a bundle object, ExpressionSet is then named once for each org.
    describe_all(
        channels,
        {{"tgt", "ProductClassification"}, {"src", "Product2"}, {"src", "ExpressionSet"}, {"tgt", "ExpressionSet"}});
    testing::TestToken token;
    ModelStepRecorder models;
    const auto outcome = synthesize(channels, input_for({"Kit"}, {"M"}), token, models.step());
    ASSERT_TRUE(outcome.has_value());
    // Notes are joined by a semicolon and keep their own full stops. Product2 in the source is the
    // very first describe and already misses, yet the remaining ones are still sent, so a single
    // run can name all the missing objects: six bundle objects and two model objects in two orgs
    // make the 16 calls below.
    EXPECT_EQ(outcome->messages,
              (std::vector<std::string>{"ProductBundle rows are blocked: The object Product2 does not exist in Source "
                                        "org.; The object ProductClassification does not exist in Target org.",
                                        "ConstraintModel rows are blocked: The object ExpressionSet does not exist in "
                                        "Source org.; The object ExpressionSet does not exist in Target org."}));
    // Both types blocked: only the describes were sent, and no side work follows.
    EXPECT_EQ(channels.calls().size(), 16U);
    EXPECT_TRUE(models.seen.empty());
    EXPECT_TRUE(outcome->source_documents.empty());
}

TEST(Synthesize, MissingConstraintObjectInTargetBlocksModelsAndBundlesNameNoModels) {
    FakeRecordChannels channels;
    describe_all(channels, {{"tgt", "ExpressionSetConstraintObj"}});
    // Both orgs answer the full set of bundle queries, since only the model type is blocked.
    for (const std::string org : {"src", "tgt"}) {
        channels.answer_query(org, std::string(kPlainClassifications), {});
        // The row has a Name although the plain query does not list it: the describes have no
        // fields, so no compared columns are selected, but the document still needs its name.
        channels.answer_query_json(org, fill(kPlainBundles, "'Kit'"), R"([{"Id":"P1","Name":"Kit"}])");
        channels.answer_query(org, fill(kPlainGroups, "'P1'"), {});
        channels.answer_query(org, fill(kPlainComponents, "'P1'"), {});
        channels.answer_query(org, fill(kPlainOptions, "'P1'"), {});
        channels.answer_query(org, fill(kPlainEntries, "'P1'"), {});
    }
    testing::TestToken token;
    ModelStepRecorder models;
    const auto outcome = synthesize(channels, input_for({"Kit"}, {"M"}), token, models.step());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->messages, std::vector<std::string>{"ConstraintModel rows are blocked: The object "
                                                          "ExpressionSetConstraintObj does not exist in Target org."});
    EXPECT_TRUE(models.seen.empty());
    // The searched text also matches "FROM ExpressionSetConstraintObj", so this rules out tag
    // queries as well. Even the source, which has both objects, is not asked for expression sets.
    for (const auto& call : channels.calls()) {
        EXPECT_EQ(call.detail.find("FROM ExpressionSet"), std::string::npos) << call.detail;
    }
    ASSERT_EQ(outcome->source_documents.size(), 1U);
    ASSERT_EQ(outcome->target_documents.size(), 1U);
    // Without expression sets there is no model to name, so the bundle is written with no tagging
    // model.
    EXPECT_TRUE(tagging_model_names(outcome->source_documents.begin()->second).empty());
}

TEST(Synthesize, NoExpressionSetInTheSourceWithoutModelsIsAMessage) {
    FakeRecordChannels channels;
    // No models are requested, so the missing object blocks nothing; it only leaves the tags empty
    // and gives a message.
    describe_all(channels, {{"src", "ExpressionSet"}});
    channels.answer_query("src", std::string(kPlainClassifications), {});
    channels.answer_query("tgt", std::string(kPlainClassifications), {});
    // The target has the object, so its expression sets are still read although the source's are
    // not.
    channels.answer_query_json("tgt", std::string(kExpressionSets), R"([{"Id":"ES1","ApiName":"M1"}])");
    for (const std::string org : {"src", "tgt"}) channels.answer_query(org, fill(kPlainBundles, "'Kit'"), {});
    testing::TestToken token;
    ModelStepRecorder models;
    const auto outcome = synthesize(channels, input_for({"Kit"}), token, models.step());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->messages,
              std::vector<std::string>{"<taggedBy> is empty: the object ExpressionSet does not exist in Source org."});
    auto expected = bundle_describes();
    // ExpressionSet is described inside each side's work here, after the classifications, because
    // no requested model needed it up front. The source then skips the expression set query. The
    // bundle query returns no row in either org, so no query for groups, components, options or
    // prices follows.
    for (const std::string& call : std::vector<std::string>{
             "src query " + std::string(kPlainClassifications), "src describe ExpressionSet",
             "src query " + fill(kPlainBundles, "'Kit'"), "tgt query " + std::string(kPlainClassifications),
             "tgt describe ExpressionSet", "tgt query " + std::string(kExpressionSets),
             "tgt query " + fill(kPlainBundles, "'Kit'")}) {
        expected.push_back(call);
    }
    EXPECT_EQ(call_texts(channels), expected);
    // The model step still runs for both sides; the source has no expression sets to give it.
    ASSERT_EQ(models.seen.size(), 2U);
    EXPECT_TRUE(models.seen[0].expression_sets.empty());
    EXPECT_EQ(models.seen[1].expression_sets, (std::map<std::string, std::string>{{"M1", "ES1"}}));
}

TEST(Synthesize, InvalidNamesAreReportedOnceAndNeverQueried) {
    FakeRecordChannels channels;
    describe_all(channels);
    for (const std::string org : {"src", "tgt"}) {
        channels.answer_query(org, std::string(kPlainClassifications), {});
        channels.answer_query(org, std::string(kExpressionSets), {});
        // The bundle query holds Good alone: the six other names are taken out before the list is
        // built.
        channels.answer_query(org, fill(kPlainBundles, "'Good'"), {});
    }
    testing::TestToken token;
    ModelStepRecorder models;
    // Each name but Good breaks one rule: a slash, a backslash, dots at the end, a leading space,
    // a trailing space, a control character. The set sorts them, and the messages are expected in
    // that same order, once each although two orgs are read.
    const std::set<std::string> names{"a/b", "back\\slash", "dots..", " lead", "trail ", "ctrl\x01", "Good"};
    const auto outcome = synthesize(channels, input_for(names), token, models.step());
    ASSERT_TRUE(outcome.has_value());
    std::vector<std::string> expected;
    for (const auto& name : names) {
        if (name != "Good") expected.push_back(name + " is not a valid record row name and was skipped.");
    }
    EXPECT_EQ(outcome->messages, expected);
    for (const auto& call : channels.calls()) {
        for (const auto& name : names) {
            if (name != "Good") {
                EXPECT_EQ(call.detail.find(name), std::string::npos) << call.detail;
            }
        }
    }
}

// One org's bundle with the given groups and components, answered on both orgs.
void answer_bundle(FakeRecordChannels& channels, const std::string& org, std::string_view groups,
                   std::string_view components) {
    channels.answer_query(org, std::string(kPlainClassifications), {});
    channels.answer_query(org, std::string(kExpressionSets), {});
    // This single record is why the four queries below filter on exactly the id P1.
    channels.answer_query_json(org, fill(kPlainBundles, "'Kit'"), R"([{"Id":"P1","Name":"Kit"}])");
    channels.answer_query_json(org, fill(kPlainGroups, "'P1'"), groups);
    channels.answer_query_json(org, fill(kPlainComponents, "'P1'"), components);
    channels.answer_query(org, fill(kPlainOptions, "'P1'"), {});
    channels.answer_query(org, fill(kPlainEntries, "'P1'"), {});
}

TEST(Synthesize, SourceAmbiguitiesBlockTheRowButKeepTheDocument) {
    struct Case {
        std::string name;
        std::string groups;
        std::string components;
        std::string reason;
    };
    // In the first case the second name has spaces around it and still counts as a duplicate, so
    // names are compared trimmed. The last case has duplicates of both kinds and reports only the
    // groups.
    const Case cases[] = {
        {"groups",
         R"([{"Id":"G1","Name":"Main","ParentProductId":"P1"},{"Id":"G2","Name":" Main ","ParentProductId":"P1"}])",
         "[]", "Ambiguous product component group name: Main"},
        {"components", "[]",
         R"([{"Id":"R1","ParentProductId":"P1","ChildProduct":{"Name":"X"},"ProductComponentGroup":{"Name":"G"}},
             {"Id":"R2","ParentProductId":"P1","ChildProduct":{"Name":"X"},"ProductComponentGroup":{"Name":"G"}}])",
         "Ambiguous product related component: product X in group G"},
        {"groups before components",
         R"([{"Id":"G1","Name":"Main","ParentProductId":"P1"},{"Id":"G2","Name":"Main","ParentProductId":"P1"}])",
         R"([{"Id":"R1","ParentProductId":"P1","ChildProduct":{"Name":"X"}},
             {"Id":"R2","ParentProductId":"P1","ChildProduct":{"Name":"X"}}])",
         "Ambiguous product component group name: Main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecordChannels channels;
        describe_all(channels);
        answer_bundle(channels, "src", c.groups, c.components);
        // The target holds the same duplicates, yet the expected reason appears once and names no
        // org.
        answer_bundle(channels, "tgt", c.groups, c.components);
        testing::TestToken token;
        ModelStepRecorder models;
        const auto outcome = synthesize(channels, input_for({"Kit"}), token, models.step());
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->blocked_rows,
                  (std::map<domain::ComponentKey, std::string>{{{MetadataType::ProductBundle, "Kit"}, c.reason}}));
        // The block is reported beside the documents, not in place of them: both sides still hold
        // the ambiguous bundle.
        EXPECT_TRUE(outcome->source_documents.contains("productBundles/Kit.productBundle-meta.xml"));
        EXPECT_TRUE(outcome->target_documents.contains("productBundles/Kit.productBundle-meta.xml"));
    }
}

TEST(Synthesize, AnAmbiguousNameInTheOrgIsAddedToTheCollisionReason) {
    FakeRecordChannels channels;
    describe_all(channels);
    // Both requested spellings go into the query, but each org holds only Alpha, twice.
    const std::string names = "'ALPHA', 'Alpha'";
    for (const std::string org : {"src", "tgt"}) {
        channels.answer_query(org, std::string(kPlainClassifications), {});
        channels.answer_query(org, std::string(kExpressionSets), {});
        channels.answer_query_json(org, fill(kPlainBundles, names),
                                   R"([{"Id":"P1","Name":"Alpha"},{"Id":"P2","Name":"Alpha"}])");
        // Child queries are answered for P1 only: of two records with the same name, the first one
        // is used.
        channels.answer_query(org, fill(kPlainGroups, "'P1'"), {});
        channels.answer_query(org, fill(kPlainComponents, "'P1'"), {});
        channels.answer_query(org, fill(kPlainOptions, "'P1'"), {});
        channels.answer_query(org, fill(kPlainEntries, "'P1'"), {});
    }
    testing::TestToken token;
    ModelStepRecorder models;
    const auto outcome = synthesize(channels, input_for({"ALPHA", "Alpha"}), token, models.step());
    ASSERT_TRUE(outcome.has_value());
    const std::string collision = "Ambiguous product bundle name: ALPHA, Alpha";
    // ALPHA has only the collision of the requested names. Alpha also matches two records in each
    // org, so both org reasons are appended after semicolons, source first.
    EXPECT_EQ(outcome->blocked_rows,
              (std::map<domain::ComponentKey, std::string>{
                  {{MetadataType::ProductBundle, "ALPHA"}, collision},
                  {{MetadataType::ProductBundle, "Alpha"},
                   collision + "; Ambiguous product bundle name: Alpha (2 records in Source org)."
                               "; Ambiguous product bundle name: Alpha (2 records in Target org)."}}));
    // Only Alpha has a record, so each side gives one document and ALPHA gives none.
    EXPECT_EQ(outcome->source_documents.size(), 1U);
    EXPECT_EQ(outcome->target_documents.size(), 1U);
}

TEST(Synthesize, ABundleOnlyInTheSourceGivesOnlyASourceDocument) {
    FakeRecordChannels channels;
    describe_all(channels);
    // Nowhere is found in neither org. It gives no document, no message and no blocked row.
    const std::string names = "'Kit', 'Nowhere'";
    for (const std::string org : {"src", "tgt"}) {
        channels.answer_query(org, std::string(kPlainClassifications), {});
        channels.answer_query(org, std::string(kExpressionSets), {});
        channels.answer_query(org, fill(kPlainGroups, "'P1'"), {});
        channels.answer_query(org, fill(kPlainComponents, "'P1'"), {});
        channels.answer_query(org, fill(kPlainOptions, "'P1'"), {});
        channels.answer_query(org, fill(kPlainEntries, "'P1'"), {});
    }
    channels.answer_query_json("src", fill(kPlainBundles, names), R"([{"Id":"P1","Name":"Kit"}])");
    // With no row for Kit the target gives no document. That absence is the only sign; nothing is
    // reported or blocked for it.
    channels.answer_query("tgt", fill(kPlainBundles, names), {});
    testing::TestToken token;
    ModelStepRecorder models;
    const auto outcome = synthesize(channels, input_for({"Kit", "Nowhere"}), token, models.step());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->source_documents.size(), 1U);
    EXPECT_TRUE(outcome->source_documents.contains("productBundles/Kit.productBundle-meta.xml"));
    EXPECT_TRUE(outcome->target_documents.empty());
    EXPECT_TRUE(outcome->messages.empty());
    EXPECT_TRUE(outcome->blocked_rows.empty());
}

TEST(AmbiguityIn, GroupsFirstThenComponentsRowsWithoutIdentityIgnored) {
    // Turns the text of a JSON array into the rows that ambiguity_in takes. A text that does not
    // parse is reported as a test failure and gives no rows.
    const auto rows = [](std::string_view text) {
        std::vector<json::Object> records;
        const auto parsed = json::parse(text);
        EXPECT_TRUE(parsed.has_value()) << text;
        if (!parsed) return records;
        for (const auto& element : parsed->as_array()) records.push_back(element.as_object());
        return records;
    };
    struct Case {
        std::string name;
        std::string groups;
        std::string components;
        std::optional<std::string> reason;
    };
    // Builds G00 to G11, each of them twice: 24 rows and 12 ambiguous names, of which ten are
    // named and two are only counted.
    std::string many_groups = "[";
    for (int i = 0; i < 12; ++i)
        many_groups += fmt::format(R"({}{{"Name":"G{:02}"}},{{"Name":"G{:02}"}})", i ? "," : "", i, i);
    many_groups += "]";
    // Only rows with an identity can clash. Blank, missing and numeric names are left out, and so
    // are the two null children in the last case. X in group A, X in group B and X without a group
    // are three separate identities, while K and the padded K are one.
    const Case cases[] = {
        {"nothing", "[]", "[]", std::nullopt},
        {"blank and non-text group names", R"([{"Name":" "},{"Name":" "},{"Name":5},{"Name":5},{}])", "[]",
         std::nullopt},
        {"twelve duplicated group names", many_groups, "[]",
         "Ambiguous product component group name: G00, G01, G02, G03, G04, G05, G06, G07, G08, G09 (and 2 more)"},
        {"same child in different groups", "[]",
         R"([{"ChildProduct":{"Name":"X"},"ProductComponentGroup":{"Name":"A"}},
             {"ChildProduct":{"Name":"X"},"ProductComponentGroup":{"Name":"B"}},{"ChildProduct":{"Name":"X"}}])",
         std::nullopt},
        {"classification children", "[]",
         R"([{"ChildProductClassification":{"Code":"K"}},{"ChildProductClassification":{"Code":" K "}},
             {"ChildProduct":null},{"ChildProduct":null}])",
         "Ambiguous product related component: classification K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ambiguity_in(rows(c.groups), rows(c.components)), c.reason);
    }
}

// ---------------------------------------------------------------------------------------------
// The model step, failures and cancellation
// ---------------------------------------------------------------------------------------------

TEST(Synthesize, TheModelStepGetsEachSideAndItsDocumentsAndMessagesArrive) {
    FakeRecordChannels channels;
    describe_all(channels);
    // ES1 and ES2 share the name M1, and the later one wins. ES3 is packaged, the row after it has
    // a number as its Id, and ES4 has a blank name, so none of these is offered. ES5 has a
    // namespace of spaces, which counts as no namespace.
    channels.answer_query_json("src", std::string(kExpressionSets),
                               R"([{"Id":"ES1","ApiName":"M1"},{"Id":"ES2","ApiName":"M1"},
                                   {"Id":"ES3","ApiName":"P","ExpressionSetDefinition":{"NamespacePrefix":"ns"}},
                                   {"Id":7,"ApiName":"Bad"},{"Id":"ES4","ApiName":" "},
                                   {"Id":"ES5","ApiName":"M2","ExpressionSetDefinition":{"NamespacePrefix":"  "}}])");
    channels.answer_query("tgt", std::string(kExpressionSets), {});
    testing::TestToken token;
    ModelStepRecorder models;
    models.write_documents = true;
    const auto outcome = synthesize(channels, input_for({}, {"M1", "M2"}), token, models.step());
    ASSERT_TRUE(outcome.has_value());
    // The requested names go to both sides alike and only the expression sets differ. The target
    // has none and its step is called all the same.
    EXPECT_EQ(models.seen,
              (std::vector<ModelStepRecorder::Seen>{{"src", true, {"M1", "M2"}, {{"M1", "ES2"}, {"M2", "ES5"}}},
                                                    {"tgt", false, {"M1", "M2"}, {}}}));
    // The recorder writes the id as the document text, so ES2 confirms which of the two M1 records
    // was passed on.
    EXPECT_EQ(outcome->source_documents, (Documents{{"constraintModels/M1.constraintModel-meta.xml", "ES2"},
                                                    {"constraintModels/M2.constraintModel-meta.xml", "ES5"}}));
    EXPECT_TRUE(outcome->target_documents.empty());
    EXPECT_EQ(outcome->messages, std::vector<std::string>{"model step of Source org"});
    // Only models requested: no bundle object is described and no classification is read.
    EXPECT_EQ(call_texts(channels),
              (std::vector<std::string>{
                  "src describe ExpressionSet", "tgt describe ExpressionSet", "src describe ExpressionSetConstraintObj",
                  "tgt describe ExpressionSetConstraintObj", "src query " + std::string(kExpressionSets),
                  "tgt query " + std::string(kExpressionSets)}));
}

TEST(Synthesize, AFailureAnywhereEndsTheCallWithoutAnOutcome) {
    // A failure with an empty text is tested apart from a normal failure and a cancellation, and
    // each must come back unchanged.
    const ChannelError errors[] = {ChannelError::failure("The org is unreachable."), ChannelError::failure(""),
                                   ChannelError::cancelled()};
    for (const auto& error : errors) {
        // Each position of the golden run's requests, and the model step of each side.
        const std::size_t positions[] = {0, 5, 12, 13, 16, 20, 25};
        // The shared describes fill positions 0 to 11, so 0 and 5 fail there, while 12 is the
        // first request of the source's own work.
        for (const std::size_t position : positions) {
            SCOPED_TRACE(fmt::format("{} at {}", error.message.value_or("cancelled"), position));
            FakeRecordChannels channels;
            load_org(channels, "source.json", false);
            load_org(channels, "target.json", false);
            channels.fail_call(position, error);
            testing::TestToken token;
            ModelStepRecorder models;
            const auto outcome = synthesize(channels, input_for({"Dock Bundle", "Laptop Kit"}), token, models.step());
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), error);
            // The failing request is the last one sent: a failure at position 5 leaves six calls.
            EXPECT_EQ(channels.calls().size(), position + 1);
        }
        SCOPED_TRACE("model step");
        FakeRecordChannels channels;
        load_org(channels, "source.json", false);
        load_org(channels, "target.json", false);
        testing::TestToken token;
        ModelStepRecorder models;
        // The requests are answered here and the step itself fails. The source's step comes first,
        // so the target's is never reached.
        models.fail = error;
        const auto outcome = synthesize(channels, input_for({"Dock Bundle", "Laptop Kit"}), token, models.step());
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), error);
        EXPECT_EQ(models.seen.size(), 1U);
    }
}

TEST(Synthesize, ACancelledTokenFailsTheFirstRequest) {
    FakeRecordChannels channels;
    describe_all(channels);
    testing::TestToken token;
    // The token is cancelled before the synthesis starts. The first describe is still recorded and
    // then fails, so the count is 1 and not 0.
    token.cancel();
    ModelStepRecorder models;
    const auto outcome = synthesize(channels, input_for({"Kit"}, {"M"}), token, models.step());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is_cancelled());
    EXPECT_EQ(channels.calls().size(), 1U);
}

// ---------------------------------------------------------------------------------------------
// Names read back from written documents
// ---------------------------------------------------------------------------------------------

TEST(NamesReadBack, TaggingModelNamesOfAWrittenBundleDocument) {
    document::BundleDocument bundle;
    bundle.product["Name"] = "Kit";
    // The names hold characters that XML must escape, and one already looks like an escaped
    // reference. That one has to come back as written, not decoded a second time.
    bundle.tagged_by = {"A&B", "Plain", "say \"q\"", "x<y>z", "&amp;lt;", "it's", "Ünï"};
    const std::string text = document::write_bundle_document(bundle);
    EXPECT_EQ(tagging_model_names(text), std::set<std::string>(bundle.tagged_by.begin(), bundle.tagged_by.end()));
}

TEST(NamesReadBack, VersionNamesOfAWrittenModelDocument) {
    document::ModelDocument model;
    // The first name appears twice, with different states, so five versions give four names.
    model.versions = {{"V1 & <2>", "Active", "", ""},
                      {"say \"q\"", "Draft", "", ""},
                      {"&quot;", "Draft", "", ""},
                      {"V1 & <2>", "Draft", "", ""},
                      {"it's", "Draft", "", ""}};
    const std::string text = document::render_model_document(model);
    // The names pass through escaping and back. The one that spells out a quote reference must
    // stay that text and not become a quote.
    EXPECT_EQ(version_names_in(text), (std::set<std::string>{"V1 & <2>", "say \"q\"", "&quot;", "it's"}));
}

TEST(NamesReadBack, EdgeCasesOfTheTextReading) {
    // Both readers scan plain text and need no complete document: the inputs below are fragments
    // without a common root.
    EXPECT_TRUE(version_names_in("<ConstraintModel/>").empty());
    // An empty name is dropped and a repeated one is kept once.
    EXPECT_EQ(version_names_in(R"(<version name="A"/><version name="A"/><version name=""/>)"),
              std::set<std::string>{"A"});
    // An empty element gives no name, and an element that is never closed reads to the end of the
    // text, so Tail is still found.
    EXPECT_EQ(tagging_model_names("<model>A &amp; B</model><model></model><model>Tail"),
              (std::set<std::string>{"A & B", "Tail"}));
    // Decoding is one pass: an escaped ampersand before "lt;" stays the reference's text.
    EXPECT_EQ(tagging_model_names("<model>&amp;lt;</model>"), std::set<std::string>{"&lt;"});
}

}  // namespace
}  // namespace ambrel::data::bundles::synthesis
