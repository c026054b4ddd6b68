/*
 * Runs read_model_documents against scripted record channels and checks the constraint model
 * documents, messages and blocked rows it gives back. A test stores canned replies under the exact
 * request text, makes a read, then compares the result with golden files, parsed documents or the
 * recorded requests. The query helpers are therefore part of the contract: their text must match
 * the requests character for character. For one model the read asks for the versions, their CML
 * and then the tags; the records those tags refer to are looked up afterwards, for the models
 * together. The last test feeds single rows to render_tag without a channel.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "data/bundles/document/model_document.hpp"
#include "data/bundles/synthesis/model_documents.hpp"
#include "data/bundles/synthesis/synthesize.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"
#include "support/test_paths.hpp"

namespace ambrel::data::bundles::synthesis {
namespace {

using testing::FakeRecordChannels;
using testing::json_object;

using Call = FakeRecordChannels::Call;

// The name goes into the text as given, so a test whose name holds an apostrophe must pass the
// escaped form, as NamesAreQuotedInQueries does.
std::string versions_query(std::string_view model) {
    return fmt::format(
        "SELECT Id, DeveloperName, Status, VersionNumber, ExpressionSetDefinition.DeveloperName FROM "
        "ExpressionSetDefinitionVersion WHERE ExpressionSetDefinition.DeveloperName = '{}' ORDER BY VersionNumber",
        model);
}

// Filters by the Id of the expression set, not by the model's name; the Ids come from the map of
// sets handed to the read, such as 0ESA for Alpha.
std::string tags_query(std::string_view expression_set) {
    return fmt::format(
        "SELECT Id, ConstraintModelTag, ConstraintModelTagType, ReferenceObjectId, ExpressionSetId FROM "
        "ExpressionSetConstraintObj WHERE ExpressionSetId = '{}'",
        expression_set);
}

// The order counts: tests pick queries by index (0 products, 1 classifications, 2 groups, 3
// components) and compare the recorded requests in this sequence. The four carry the same list,
// since the read asks each kind for all the Ids instead of judging the kind from the Id. The list
// arrives already quoted and joined with a comma and a space.
std::vector<std::string> addressee_queries(std::string_view list) {
    return {
        fmt::format("SELECT Id, Name, Type FROM Product2 WHERE Id IN ({})", list),
        fmt::format("SELECT Id, Code FROM ProductClassification WHERE Id IN ({})", list),
        fmt::format("SELECT Id, Name, ParentProduct.Name FROM ProductComponentGroup WHERE Id IN ({})", list),
        fmt::format("SELECT Id, ParentProduct.Name, ProductComponentGroup.Name, ChildProduct.Name, "
                    "ChildProductClassification.Code FROM ProductRelatedComponent WHERE Id IN ({})",
                    list),
    };
}

// The distinct Ids the lookups must name, in byte order: 01t sorts before 0PG, 0PG before 0PR, and
// 11B comes last.
const std::string kSourceIds = "'01tBUNDLE', '01tGHOST', '01tLAPTOP', '0PGACC', '0PRHW', '0PRMOUSE', '11BHW'";

// Definitions are keyed by model name, version documents by version name. Beta has neither and
// Alpha_V1 has no version document, so the golden pair also covers models and versions without
// metadata.
const std::map<std::string, std::string> kDefinitions{
    {"Alpha", "<ExpressionSetDefinition>alpha</ExpressionSetDefinition>"}};
const std::map<std::string, std::string> kVersionDocuments{{"Alpha_V2", "<ExpressionSetDefinitionVersion/>"}};
const std::map<std::string, std::string> kNoDocuments;

// The source org of the golden pair: two models, tags on every kind of record.
void script_source(FakeRecordChannels& channels, bool reversed_tags = false) {
    channels.answer_query_file("src", versions_query("Alpha"), "model_orgs/source_alpha_versions.json");
    channels.answer_query_file("src", versions_query("Beta"), "model_orgs/source_beta_versions.json");
    // The text holds ]]>, the sequence that closes an XML CDATA section, so a writer that copied
    // it raw into such a section would cut the model short.
    channels.answer_cml("src", "0VsA1", "constraint Alpha_V1 { a ]]> b }\n");
    // Here markup characters and a non-ASCII letter must survive, and so must the final line
    // break.
    channels.answer_cml("src", "0VsA2", "type Laptop; // \u00fcber <&>\n");
    // Both files answer the same query, so a run with reversed_tags differs from the plain one in
    // this reply alone.
    channels.answer_query_file(
        "src", tags_query("0ESA"),
        reversed_tags ? "model_orgs/source_alpha_tags_reversed.json" : "model_orgs/source_alpha_tags.json");
    channels.answer_query_file("src", tags_query("0ESB"), "model_orgs/source_beta_tags.json");
    const auto queries = addressee_queries(kSourceIds);
    channels.answer_query_file("src", queries[0], "model_orgs/source_products.json");
    channels.answer_query_file("src", queries[1], "model_orgs/source_classifications.json");
    channels.answer_query_file("src", queries[2], "model_orgs/source_groups.json");
    channels.answer_query_file("src", queries[3], "model_orgs/source_components.json");
}

// Maps a model name to its expression set Id in the org. A requested name that is missing here,
// such as Packaged, is passed over without a request.
const std::map<std::string, std::string> kSourceSets{{"Alpha", "0ESA"}, {"Beta", "0ESB"}};

// Reads with the source flag set. EXPECT is used because ASSERT needs a function returning void;
// after a failed read the caller goes on with an empty outcome, and the missing documents show up
// in its own checks.
ModelDocumentsOutcome read_source(FakeRecordChannels& channels, const std::set<std::string>& names) {
    testing::TestToken token;
    const ModelSide side{"src", "Source", kDefinitions, kVersionDocuments, true};
    auto outcome = read_model_documents(channels, side, names, kSourceSets, token);
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(ModelDocumentsOutcome{});
}

std::string golden(const std::string& name) {
    return testing::read_file(testing::tests_dir() / "fixtures" / "model_orgs" / name);
}

TEST(ModelDocuments, GoldenSourceDocumentsByteForByte) {
    FakeRecordChannels channels;
    script_source(channels);
    // Packaged has no entry in kSourceSets. It must yield no message, blocked row or document,
    // which is why the checks below want two documents for three names.
    const auto outcome = read_source(channels, {"Alpha", "Beta", "Packaged"});
    EXPECT_TRUE(outcome.messages.empty());
    EXPECT_TRUE(outcome.blocked_rows.empty());
    // An ASSERT, since going on with too few documents would only make at() throw below.
    ASSERT_EQ(outcome.documents.size(), 2U);
    EXPECT_EQ(outcome.documents.at("constraintModels/Alpha.constraintModel-meta.xml"),
              golden("Alpha.constraintModel-meta.xml"));
    EXPECT_EQ(outcome.documents.at("constraintModels/Beta.constraintModel-meta.xml"),
              golden("Beta.constraintModel-meta.xml"));

    // Every request, in order: the packaged model (no expression set here) sends nothing.
    std::vector<Call> expected{
        {"query", "src", versions_query("Alpha"), {}}, {"read_cml", "src", "0VsA1", {"Alpha"}},
        {"read_cml", "src", "0VsA2", {"Alpha"}},       {"query", "src", tags_query("0ESA"), {}},
        {"query", "src", versions_query("Beta"), {}},  {"query", "src", tags_query("0ESB"), {}},
    };
    // The Ids of both models are pooled, so these four requests come once at the end and not after
    // each model.
    for (const auto& query : addressee_queries(kSourceIds)) expected.push_back({"query", "src", query, {}});
    EXPECT_EQ(channels.calls(), expected);
}

// The synthesis's own constraint-model step adds what the side read gives: documents into the side's,
// and a blocked row replaces the reason an earlier step gave the same row.
TEST(ModelDocuments, StandardSynthesisStepJoinsTheSideOutcome) {
    // The direct read sets the standard: the step below gets the same replies through its own
    // channels and must produce the same documents.
    FakeRecordChannels channels;
    script_source(channels);
    const ModelDocumentsOutcome direct = read_source(channels, {"Alpha", "Beta"});

    FakeRecordChannels again;
    script_source(again);
    testing::TestToken token;
    SynthesisSide side{"src", "Source", kDefinitions, kVersionDocuments};
    // a/b cannot be used as a row name. The step reports it in a message but gives it no blocked
    // row, so the reason entered below is still there at the end.
    const std::set<std::string> names{"Alpha", "Beta", "a/b"};
    SynthesisOutcome outcome;
    outcome.blocked_rows[{metadata_types::MetadataType::ConstraintModel, "a/b"}] = "earlier";
    // An entry of another component type is already in the map; the step has to add its documents
    // and leave this one alone.
    std::map<std::string, std::string> documents{{"productBundles/Kit.productBundle-meta.xml", "kit"}};
    // The step writes its results into the outcome and documents passed here, so the checks below
    // look at those two and not at a returned value.
    ModelSideStep step{again, side, true, names, kSourceSets, token, outcome, documents};
    ASSERT_TRUE(standard_model_documents_step(step).has_value());

    std::map<std::string, std::string> expected = direct.documents;
    expected.emplace("productBundles/Kit.productBundle-meta.xml", "kit");
    EXPECT_EQ(documents, expected);
    EXPECT_EQ(outcome.messages, std::vector<std::string>{"a/b is not a valid record row name and was skipped."});
    EXPECT_EQ(outcome.blocked_rows.at({metadata_types::MetadataType::ConstraintModel, "a/b"}), "earlier");
    // The models went into the documents map alone; the outcome's own source_documents must stay
    // empty.
    EXPECT_TRUE(outcome.source_documents.empty());
}

// The tags query has no ORDER BY, so an org may return its rows in any order; the document must
// not change with it.
TEST(ModelDocuments, GoldenDocumentsReadBackAndIgnoreRowOrder) {
    FakeRecordChannels channels;
    script_source(channels);
    const auto outcome = read_source(channels, {"Alpha"});
    FakeRecordChannels reversed;
    script_source(reversed, true);
    const auto again = read_source(reversed, {"Alpha"});
    EXPECT_EQ(outcome.documents, again.documents);

    const auto parsed =
        document::parse_model_document(outcome.documents.at("constraintModels/Alpha.constraintModel-meta.xml"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    ASSERT_EQ(parsed->versions.size(), 2U);
    // Alpha_V1 has no entry in kVersionDocuments, hence the empty third field. Its CML comes back
    // with ]]> and the line break intact, so parsing undoes what writing did.
    EXPECT_EQ(parsed->versions[0],
              (document::ModelVersion{"Alpha_V1", "Draft", "", "constraint Alpha_V1 { a ]]> b }\n"}));
    EXPECT_EQ(parsed->versions[1], (document::ModelVersion{"Alpha_V2", "Active", "<ExpressionSetDefinitionVersion/>",
                                                           "type Laptop; // \u00fcber <&>\n"}));
    // The definition is itself XML and must return as the same text, not as parsed elements.
    EXPECT_EQ(parsed->definition, "<ExpressionSetDefinition>alpha</ExpressionSetDefinition>");
    // Nine rows, one a repeat of another: eight tags.
    EXPECT_EQ(parsed->tags.size(), 8U);
}

TEST(ModelDocuments, TheOtherOrgWithOtherIdsWritesTheSameDocument) {
    // The target holds Beta's records under other Ids and returns the rows in another order.
    FakeRecordChannels channels;
    // Neither row has an Id, Status is null and the second name is an array. No CML reply is
    // scripted for this org, and the result still has to equal the golden file that the source
    // read is held to.
    channels.answer_query_json("tgt", versions_query("Beta"),
                               R"([{"DeveloperName":"Beta_V1","Status":null},{"DeveloperName":["x"]}])");
    // The first row holds a boolean as its tag and an object as its reference. Only a string
    // counts as an Id, so the lookup list below has the single entry 01tOTHER.
    channels.answer_query_json("tgt", tags_query("9ESB"),
                               R"([{"Id":"9x2","ConstraintModelTag":false,"ReferenceObjectId":{}},
                                   {"Id":"9x1","ConstraintModelTag":"Laptop","ConstraintModelTagType":"Product",
                                    "ReferenceObjectId":"01tOTHER"}])");
    const auto queries = addressee_queries("'01tOTHER'");
    // The ampersand and the double quotes need escaping in an XML attribute, so the comparison
    // with the golden file covers that as well.
    channels.answer_query_json("tgt", queries[0],
                               R"([{"Id":"01tOTHER","Name":"Laptop & Co \"Pro\"","Type":"Simple"}])");
    // The product reply already names the only Id, yet the other three kinds are asked too and
    // need an answer.
    for (std::size_t i = 1; i < 4; ++i) channels.answer_query_json("tgt", queries[i], "[]");
    testing::TestToken token;
    const ModelSide side{"tgt", "Target", kNoDocuments, kNoDocuments, false};
    const auto outcome = read_model_documents(channels, side, {"Beta"}, {{"Beta", "9ESB"}}, token);
    ASSERT_TRUE(outcome.has_value());
    // Both orgs are held to one golden file: equal records give equal documents whatever their
    // Ids, which lets the two sides be compared as text.
    EXPECT_EQ(outcome->documents.at("constraintModels/Beta.constraintModel-meta.xml"),
              golden("Beta.constraintModel-meta.xml"));
}

TEST(ModelDocuments, InvalidNamesAreReportedOnTheSourceSideOnly) {
    for (const bool is_source : {true, false}) {
        SCOPED_TRACE(is_source);
        FakeRecordChannels channels;
        testing::TestToken token;
        const ModelSide side{"org", "Org", kNoDocuments, kNoDocuments, is_source};
        // Each name has an expression set here, so the name check alone keeps requests from being
        // sent; a name without a set would send none in any case.
        const std::map<std::string, std::string> sets{{"a/b", "0ES1"}, {" x", "0ES2"}, {"..", "0ES3"}};
        const auto outcome = read_model_documents(channels, side, {"a/b", " x", ".."}, sets, token);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(channels.calls().empty());
        if (is_source) {
            // Messages follow the byte order of the names, not the order they were passed in: the
            // space is 0x20, the full stop 0x2E and the letter a 0x61.
            EXPECT_EQ(outcome->messages,
                      (std::vector<std::string>{" x is not a valid record row name and was skipped.",
                                                ".. is not a valid record row name and was skipped.",
                                                "a/b is not a valid record row name and was skipped."}));
        } else {
            EXPECT_TRUE(outcome->messages.empty());
        }
    }
}

// Shows how far one unusable CML reply reaches: its model is given up at once, while the next
// model is read in full.
TEST(ModelDocuments, CmlAnsweredAsObjectBlocksOnlyThatModel) {
    FakeRecordChannels channels;
    channels.answer_query_json("tgt", versions_query("A"),
                               R"([{"Id":"v1","DeveloperName":"A_V1"},{"Id":"v2","DeveloperName":"A_V2"},
                                   {"Id":"v3","DeveloperName":"A_V3"}])");
    channels.answer_cml("tgt", "v1", "ok");
    // The empty optional plays the reply that is an object and not text.
    channels.answer_cml("tgt", "v2", std::nullopt);
    channels.answer_query_json("tgt", versions_query("B"), "[]");
    channels.answer_query_json("tgt", tags_query("0ESB"), "[]");
    testing::TestToken token;
    const ModelSide side{"tgt", "Target", kNoDocuments, kNoDocuments, false};
    const auto outcome = read_model_documents(channels, side, {"A", "B"}, {{"A", "0ESA"}, {"B", "0ESB"}}, token);
    ASSERT_TRUE(outcome.has_value());
    // The message names the org by its label Target, not by the key tgt that requests use.
    EXPECT_EQ(outcome->blocked_rows,
              (std::map<domain::ComponentKey, std::string>{
                  {{metadata_types::MetadataType::ConstraintModel, "A"},
                   "The constraint model language of version A_V2 of A in Target came back as an object instead of "
                   "text."}}));
    // Only B is left: a blocked model gives no document, not even a partial one with the version
    // that was read.
    ASSERT_EQ(outcome->documents.size(), 1U);
    // A model without versions still gets its document.
    const auto b = document::parse_model_document(outcome->documents.at("constraintModels/B.constraintModel-meta.xml"));
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->versions.empty());
    // After v2 neither v3 nor A's tags are requested. B has no tags, so there are no Ids to look
    // up and none of the four lookups is sent.
    EXPECT_EQ(channels.calls(), (std::vector<Call>{{"query", "tgt", versions_query("A"), {}},
                                                   {"read_cml", "tgt", "v1", {"A"}},
                                                   {"read_cml", "tgt", "v2", {"A"}},
                                                   {"query", "tgt", versions_query("B"), {}},
                                                   {"query", "tgt", tags_query("0ESB"), {}}}));
}

TEST(ModelDocuments, NamesAreQuotedInQueries) {
    FakeRecordChannels channels;
    const std::string name = "O'Hara \"q\" % \u00e9t\u00e9";
    // Only the apostrophe gains a backslash. Double quotes, the percent sign and accented letters
    // go through unchanged.
    channels.answer_query_json("o", versions_query("O\\'Hara \"q\" % \u00e9t\u00e9"), "[]");
    // The five characters 0E\'S turn into the seven characters 0E\\\'S: the backslash is doubled
    // and the apostrophe gets its own. Escaping the apostrophe alone would give 0E\\'S, where the
    // quote ends the string too early.
    channels.answer_query_json("o", tags_query("0E\\\\\\'S"), "[]");
    testing::TestToken token;
    const ModelSide side{"o", "O", kNoDocuments, kNoDocuments, true};
    const auto outcome = read_model_documents(channels, side, {name}, {{name, "0E\\'S"}}, token);
    ASSERT_TRUE(outcome.has_value());
    // Quotes and the percent sign do not make a name invalid, in contrast to the slash and the
    // leading space tested above.
    EXPECT_EQ(outcome->documents.size(), 1U);
    EXPECT_EQ(channels.calls().size(), 2U);
}

TEST(ModelDocuments, EveryFailedRequestEndsTheStep) {
    // Requests of a one-model read: versions, one CML read, tags, four addressee queries.
    for (std::size_t position = 0; position < 7; ++position) {
        for (const bool cancelled : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", position, cancelled));
            FakeRecordChannels channels;
            // The requests all have a usable reply, so the error set below is the only thing that
            // can end the read.
            channels.answer_query_json("o", versions_query("M"), R"([{"Id":"v1","DeveloperName":"M_V1"}])");
            channels.answer_cml("o", "v1", "cml");
            channels.answer_query_json("o", tags_query("0ES"), R"([{"ReferenceObjectId":"01t1"}])");
            for (const auto& query : addressee_queries("'01t1'")) channels.answer_query_json("o", query, "[]");
            const auto error = cancelled ? ChannelError::cancelled() : ChannelError::failure("boom");
            // Positions count from zero across queries and CML reads alike: 0 versions, 1 CML, 2
            // tags, 3 to 6 the lookups.
            channels.fail_call(position, error);
            testing::TestToken token;
            const ModelSide side{"o", "O", kNoDocuments, kNoDocuments, true};
            const auto outcome = read_model_documents(channels, side, {"M"}, {{"M", "0ES"}}, token);
            ASSERT_FALSE(outcome.has_value());
            // The channel's error comes back unchanged, so a caller can still tell a cancelled
            // read from a failed one. No blocked row takes its place, unlike a CML that arrives in
            // the wrong form.
            EXPECT_EQ(outcome.error(), error);
            // Position 2, for example, means three recorded requests: the failing one counts and
            // nothing follows it.
            EXPECT_EQ(channels.calls().size(), position + 1);
        }
    }
}

TEST(ModelDocuments, ReferencedIdsAreReadInChunksOf200) {
    FakeRecordChannels channels;
    std::string rows = "[";
    std::vector<std::string> ids;
    for (int i = 0; i < 450; ++i) {
        // Padding to four digits makes byte order equal to counting order, so slicing this vector
        // gives the same chunks as sorting the Ids.
        ids.push_back(fmt::format("01t{:04}", i));
        rows += fmt::format(
            "{}{{\"ReferenceObjectId\":\"{}\",\"ConstraintModelTag\":\"t\","
            "\"ConstraintModelTagType\":\"Product\"}}",
            i == 0 ? "" : ",", ids.back());
    }
    rows += "]";
    // Half the Ids are tagged by a second model: each Id is still read once.
    std::string second = "[";
    // Steps of two give 225 Ids, all of them in the first model's list; looking them up per model
    // would send them again.
    for (int i = 0; i < 450; i += 2) {
        second +=
            fmt::format("{}{{\"ReferenceObjectId\":\"{}\"}}", i == 0 ? "" : ",", ids[static_cast<std::size_t>(i)]);
    }
    second += "]";
    channels.answer_query_json("o", versions_query("M"), "[]");
    channels.answer_query_json("o", versions_query("N"), "[]");
    channels.answer_query_json("o", tags_query("0ES1"), rows);
    channels.answer_query_json("o", tags_query("0ES2"), second);
    std::vector<std::string> chunks;
    // 450 Ids split into 200, 200 and 50; std::min stops the last slice at 450 instead of 600.
    for (std::size_t start = 0; start < ids.size(); start += 200) {
        std::string list;
        for (std::size_t i = start; i < std::min(ids.size(), start + 200); ++i) {
            list += fmt::format("{}'{}'", i == start ? "" : ", ", ids[i]);
        }
        chunks.push_back(list);
        for (const auto& query : addressee_queries(list)) channels.answer_query_json("o", query, "[]");
    }
    // The record named by the last chunk's product query.
    channels.answer_query_json("o", addressee_queries(chunks[2])[0],
                               R"([{"Id":"01t0449","Name":"Last","Type":"Bundle"}])");
    testing::TestToken token;
    const ModelSide side{"o", "O", kNoDocuments, kNoDocuments, true};
    const auto outcome = read_model_documents(channels, side, {"M", "N"}, {{"M", "0ES1"}, {"N", "0ES2"}}, token);
    ASSERT_TRUE(outcome.has_value());
    const auto queries = channels.calls_of("query");
    // Versions and tags for M and N make four, then three chunks with four lookups each make
    // twelve.
    ASSERT_EQ(queries.size(), 4U + 12U);
    for (std::size_t chunk = 0; chunk < 3; ++chunk) {
        const auto expected = addressee_queries(chunks[chunk]);
        // The first four queries are skipped, so chunk 2 starts at 4 + 2 * 4 = 12.
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(queries[4 + chunk * 4 + i].detail, expected[i]);
    }
    const auto m = document::parse_model_document(outcome->documents.at("constraintModels/M.constraintModel-meta.xml"));
    ASSERT_TRUE(m.has_value());
    // 449 of the 450 Ids have no record and their tags are marked unresolved, so the search can
    // only land on 01t0449.
    const auto last = std::find_if(m->tags.begin(), m->tags.end(), [](const auto& tag) { return !tag.unresolved; });
    ASSERT_NE(last, m->tags.end());
    // A product whose Type is Bundle is written under productBundle, not product.
    EXPECT_EQ(last->attributes, (std::vector<std::pair<std::string, std::string>>{{"productBundle", "Last"}}));
}

// One row as the tags query returns it, in JSON text, with the tag it must become; name only
// labels a failing case.
struct RenderCase {
    std::string name;
    std::string row;
    document::ModelTag expected;
};

TEST(RenderTag, Cases) {
    // 01tA can be described, 0PRE has an entry but nothing to describe it by, and 01tZ, used
    // below, has no entry at all.
    const AddresseeAttributes addressees{
        {"01tA", {{"product", "A"}}},
        {"0PRE", {}},
    };
    // The expected fields are type, tag, attributes and unresolved Id. Text is trimmed, and a
    // value that is not a string counts as empty: the number 1 does not become the text 1. The Id
    // is kept as unresolved only when a non-blank reference brings no attributes, so 01tZ and 0PRE
    // are kept while a null, an object or blanks leave nothing.
    const std::vector<RenderCase> cases{
        {"named",
         R"({"ConstraintModelTag":" t ","ConstraintModelTagType":"Product","ReferenceObjectId":" 01tA "})",
         {"Product", "t", {{"product", "A"}}, std::nullopt}},
        {"not found",
         R"({"ConstraintModelTag":"t","ConstraintModelTagType":"Product","ReferenceObjectId":"01tZ"})",
         {"Product", "t", {}, "01tZ"}},
        {"entry without pairs",
         R"({"ConstraintModelTag":"t","ConstraintModelTagType":"Component","ReferenceObjectId":"0PRE"})",
         {"Component", "t", {}, "0PRE"}},
        {"no reference",
         R"({"ConstraintModelTag":"t","ConstraintModelTagType":"Product","ReferenceObjectId":null})",
         {"Product", "t", {}, std::nullopt}},
        {"wrong types",
         R"({"ConstraintModelTag":1,"ConstraintModelTagType":["x"],"ReferenceObjectId":{"a":1}})",
         {"", "", {}, std::nullopt}},
        {"blank",
         R"({"ConstraintModelTag":"  ","ConstraintModelTagType":"","ReferenceObjectId":"  "})",
         {"", "", {}, std::nullopt}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(render_tag(json_object(test.row), addressees), test.expected);
    }
}

}  // namespace
}  // namespace ambrel::data::bundles::synthesis
