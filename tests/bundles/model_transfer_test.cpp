/*
 * Drives transfer_models against a scripted fake of the record channels and compares three things:
 * the report text per model, its success flag and the recorded requests. A test scripts answers by
 * query text or version Id, optionally makes the call at one zero-based position fail, runs the
 * transfer and then inspects channels.calls(). The expectations fix the order of work within a
 * model: find the ExpressionSet, create missing tags, write differing CML, then deactivate the old
 * version and activate the new one. Because failures and cancellations are placed by call or poll
 * position, adding or removing a request in the transfer shifts those positions and the REST call
 * counts in the reports. The last tests check the list formatter, the CML request body and the row
 * parsers on their own.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "data/bundles/document/model_document.hpp"
#include "data/bundles/model_transfer/model_transfer.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"
#include "support/test_paths.hpp"

namespace ambrel::data::bundles::model_transfer {
namespace {

using document::ModelDocument;
using document::ModelTag;
using document::ModelVersion;
using synthesis::ChannelError;
using testing::FakeRecordChannels;
using testing::json_object;

using Call = FakeRecordChannels::Call;

// The query helpers build the exact text that answers are scripted under and that recorded calls
// are compared with, so spacing and field order count. The model name goes in unescaped; a test
// whose name contains a quote must pass the escaped form.
std::string expression_set_query(std::string_view model) {
    return fmt::format("SELECT Id FROM ExpressionSet WHERE ApiName = '{}' AND UsageType = 'Constraint'", model);
}
std::string definition_versions_query(std::string_view model) {
    return fmt::format(
        "SELECT Id, DeveloperName FROM ExpressionSetDefinitionVersion WHERE ExpressionSetDefinition.DeveloperName = "
        "'{}'",
        model);
}
// Activation works on ExpressionSetVersion rows, while CML is read and written through
// ExpressionSetDefinitionVersion rows. The same version therefore has two Ids, for example 0V1 for
// its CML and 9V1 for its activity in the tests below.
std::string versions_query(std::string_view model) {
    return fmt::format("SELECT Id, ApiName, IsActive FROM ExpressionSetVersion WHERE ExpressionSet.ApiName = '{}'",
                       model);
}

// Also expected when the cancellation arrives during the ExpressionSet lookup, because nothing has
// been changed in the target by then.
const std::string kCancelledBefore = "The transfer was cancelled before this model's tags, CML and activation.";
// The tag sentence of a model without tags. It still appears in the report, although no tag query
// is sent for such a model.
const std::string kEmptyTags = "Tags: 0 created, 0 already present, 0 without addressee in the target, 0 skipped.";

std::string fixture(const std::string& name) {
    return testing::read_file(testing::tests_dir() / "fixtures" / "model_orgs" / name);
}

// Collects the announced model names in order. The callback captures this, so the Progress object
// must outlive the transfer that uses it.
struct Progress {
    std::vector<std::string> seen;
    model_transfer::Progress callable() {
        // The view is copied into a string, so the list stays valid after the callback's argument
        // is gone.
        return [this](std::string_view model) { seen.emplace_back(model); };
    }
};

TEST(TransferModels, GoldenModelsIntoTheTarget) {
    FakeRecordChannels channels;
    channels.answer_query_file("tgt", expression_set_query("Alpha"), "model_orgs/target_alpha_expression_set.json");
    channels.answer_query_file("tgt", expression_set_query("Beta"), "model_orgs/target_beta_expression_set.json");
    // One lookup per kind of record the tags refer to, each batching its names in a single IN
    // list. Groups and components are looked up through the name of their parent product.
    const std::vector<std::string> name_queries{
        "SELECT Id, Name FROM Product2 WHERE Name IN ('Laptop & Co \"Pro\"', 'Office Bundle')",
        "SELECT Id, Code FROM ProductClassification WHERE Code IN ('HW<1>')",
        "SELECT Id, Name, ParentProduct.Name FROM ProductComponentGroup WHERE ParentProduct.Name IN ('Office Bundle')",
        "SELECT Id, ParentProduct.Name, ProductComponentGroup.Name, ChildProduct.Name, ChildProductClassification.Code "
        "FROM ProductRelatedComponent WHERE ParentProduct.Name IN ('Office Bundle')",
    };
    // Uses 0ESTA, the ExpressionSet Id that the created tags must carry too. The rows returned
    // here decide which tags count as already present.
    const std::string existing_query =
        "SELECT ReferenceObjectId, ConstraintModelTag, ConstraintModelTagType FROM ExpressionSetConstraintObj WHERE "
        "ExpressionSetId = '0ESTA'";
    channels.answer_query_file("tgt", name_queries[0], "model_orgs/target_products.json");
    channels.answer_query_file("tgt", name_queries[1], "model_orgs/target_classifications.json");
    channels.answer_query_file("tgt", name_queries[2], "model_orgs/target_groups.json");
    channels.answer_query_file("tgt", name_queries[3], "model_orgs/target_components.json");
    channels.answer_query_file("tgt", existing_query, "model_orgs/target_alpha_existing_tags.json");
    channels.answer_query_file("tgt", definition_versions_query("Alpha"),
                               "model_orgs/target_alpha_definition_versions.json");
    // This text has to equal the document's CML for Alpha_V1, since the report counts one version
    // as unchanged and 0VT1 receives no write. The sequence ]]> may not stand unescaped in XML
    // text, so the comparison also covers its way through the document format.
    channels.answer_cml("tgt", "0VT1", "constraint Alpha_V1 { a ]]> b }\n");
    channels.answer_query_file("tgt", versions_query("Alpha"), "model_orgs/target_alpha_versions.json");

    // The map iterates in key order, which fixes the order of progress, outcomes and requests as
    // Alpha, Beta, Broken. Broken has a foreign root element and stands for a document that cannot
    // be read.
    const std::map<std::string, std::string> models{
        {"Alpha", fixture("Alpha.constraintModel-meta.xml")},
        {"Beta", fixture("Beta.constraintModel-meta.xml")},
        {"Broken", "<ProductBundle/>"},
    };
    Progress progress;
    testing::TestToken token;
    const auto outcomes = transfer_models(channels, "tgt", models, progress.callable(), token);
    // Progress is announced even for models that then fail, including the one whose document is
    // unreadable.
    EXPECT_EQ(progress.seen, (std::vector<std::string>{"Alpha", "Beta", "Broken"}));
    ASSERT_EQ(outcomes.size(), 3U);
    // The model fails although its activation went through, because two tags were skipped. The 14
    // calls are 1 ExpressionSet query, 4 name queries, 1 query for existing tags, 1 composite
    // create, 1 version listing, 2 CML reads, 1 CML write, 1 activity query and 2 activity
    // changes.
    EXPECT_EQ(outcomes[0],
              (ModelOutcome{"Alpha",
                            "Tags: 5 created, 1 already present, 0 without addressee in the target, 2 skipped "
                            "(Product Ghost → unresolved in the source; Product NoRef → unrecognized addressee). "
                            "CML: 1 written, 1 unchanged, 0 refused. Activated in the target; Alpha_V1 deactivated. "
                            "REST calls in this transfer: 14.",
                            false}));
    // Two matching records are ambiguous, so the transfer stops after the lookup instead of
    // choosing one. That leaves a single call.
    EXPECT_EQ(outcomes[1],
              (ModelOutcome{"Beta",
                            "The target lists 2 ExpressionSet records for Beta after the deploy; tags, CML and "
                            "activation were not attempted. REST calls in this transfer: 1.",
                            false}));
    EXPECT_EQ(outcomes[2].name, "Broken");
    EXPECT_FALSE(outcomes[2].success);
    // Taking the reason from the parser itself keeps this expectation in step with the parser's
    // wording.
    EXPECT_EQ(outcomes[2].message, fmt::format("The Constraint Model document could not be read: {}.",
                                               document::parse_model_document("<ProductBundle/>").error().message()));

    // Builds one record of the composite request. Doubled braces are fmt's escape for literal
    // ones, and the field order matters because the bodies are compared as text.
    const auto body = [](std::string_view reference, std::string_view tag, std::string_view type) {
        return fmt::format(R"({{"attributes":{{"type":"ExpressionSetConstraintObj"}},"ExpressionSetId":"0ESTA",)"
                           R"("ReferenceObjectId":"{}","ConstraintModelTag":"{}","ConstraintModelTagType":"{}"}})",
                           reference, tag, type);
    };
    // The full sequence, in order. The five new tags travel in one composite request, 0VT1 is read
    // but not written, and 9VT1 is switched off before 9VT2 is switched on. Beta adds its lookup
    // and Broken adds nothing. The last member of a call holds its payload: the model name for a
    // CML read, the text for a write, the flag for an activity change.
    const std::vector<Call> expected{
        {"query", "tgt", expression_set_query("Alpha"), {}},
        {"query", "tgt", name_queries[0], {}},
        {"query", "tgt", name_queries[1], {}},
        {"query", "tgt", name_queries[2], {}},
        {"query", "tgt", name_queries[3], {}},
        {"query", "tgt", existing_query, {}},
        {"composite",
         "tgt",
         "POST",
         {body("11BT1", "Hardware", "Classification"), body("0PRT2", "AnyHW", "Component"),
          body("0PRT1", "Mouse", "Component"), body("0PGT1", "Accessories", "Group"),
          body("01tT2", "Bundle", "Product")}},
        {"query", "tgt", definition_versions_query("Alpha"), {}},
        {"read_cml", "tgt", "0VT1", {"Alpha"}},
        {"read_cml", "tgt", "0VT2", {"Alpha"}},
        {"write_cml", "tgt", "0VT2", {"type Laptop; // \u00fcber <&>\n"}},
        {"query", "tgt", versions_query("Alpha"), {}},
        {"set_version_active", "tgt", "9VT1", {"false"}},
        {"set_version_active", "tgt", "9VT2", {"true"}},
        {"query", "tgt", expression_set_query("Beta"), {}},
    };
    // Comparing the whole list makes an extra, missing or reordered request fail the test.
    EXPECT_EQ(channels.calls(), expected);
}

// A model with the given versions and tags, as its document text.
std::string document_text(std::vector<ModelVersion> versions, std::vector<ModelTag> tags = {}) {
    // The tests render their documents with the production writer, so the transfer parses the same
    // format that an export produces.
    ModelDocument document;
    document.versions = std::move(versions);
    document.tags = std::move(tags);
    return document::render_model_document(document);
}

// The target holds M's ExpressionSet and the version V1 whose CML equals the document's.
void script_model(FakeRecordChannels& channels, std::string_view model = "M") {
    // V0 is listed but gets no scripted CML. Without tags in the document the calls are then 0 for
    // this lookup, 1 for the version listing and 2 for the CML read of V1.
    channels.answer_query_json("tgt", expression_set_query(model), R"([{"Id":"0ES"}])");
    channels.answer_query_json("tgt", definition_versions_query(model),
                               R"([{"Id":"0V0","DeveloperName":"V0"},{"Id":"0V1","DeveloperName":"V1"}])");
    channels.answer_cml("tgt", "0V1", "cml");
}

// V1 carries the CML that script_model puts in the target, so the CML step writes nothing and
// activation starts at call 3.
const std::string kOneActive = document_text({{"V1", "Active", "", "cml"}});

TEST(TransferModels, ActivationTextsAndSuccess) {
    // One activation scenario: what the document marks active, what the target lists, and the
    // sentence, success flag and activity changes that must follow.
    struct Case {
        std::string name;
        std::string document;
        // Rows answered to the activity query. Empty means that the transfer must not send this
        // query at all, which the call count below relies on.
        std::string rows;
        // Position of a failed call among all calls, and its text.
        std::optional<std::size_t> failing;
        std::string activation;
        bool success;
        // Activity changes that must be attempted, in order. A change that fails is still listed,
        // since the request was made.
        std::vector<Call> changes;
    };
    // V0 is active and V1 is not, so activating V1 takes two changes: call 4 deactivates V0 and
    // call 5 activates V1. The failing positions 4 and 5 in the cases refer to these.
    const std::string both =
        R"([{"Id":"9V0","ApiName":"V0","IsActive":true},{"Id":"9V1","ApiName":"V1","IsActive":false}])";
    const std::string none_active = R"([{"Id":"9V1","ApiName":"V1","IsActive":false}])";
    // Deactivation goes first. If it fails, activation is not tried and V0 stays active; if
    // activation then fails, no version is left active, and the report has to say so.
    const Call deactivate{"set_version_active", "tgt", "9V0", {"false"}};
    const Call activate{"set_version_active", "tgt", "9V1", {"true"}};
    // clang-format off
    const std::vector<Case> cases{
        {"nothing active in the source", document_text({{"V1", "Draft", "", "cml"}}), "", std::nullopt,
         "No version is active in the source; the target's activity was left as it is.", true, {}},
        {"two active", document_text({{"V0", "Active", "", "x"}, {"V1", "Active", "", "cml"}}), "", std::nullopt,
         "Activation skipped: the document marks 2 versions active.", true, {}},
        {"already active", kOneActive, R"([{"Id":"9V1","ApiName":" V1 ","IsActive":true}])", std::nullopt,
         "Already active in the target.", true, {}},
        {"activated", kOneActive, none_active, std::nullopt, "Activated in the target.", true, {activate}},
        {"activated replacing", kOneActive, both, std::nullopt, "Activated in the target; V0 deactivated.", true,
         {deactivate, activate}},
        {"text flag is no flag", kOneActive,
         R"([{"Id":"9V0","ApiName":"V0","IsActive":"true"},{"Id":"9V1","ApiName":"V1","IsActive":false}])",
         std::nullopt, "Activated in the target.", true, {activate}},
        {"query failed", kOneActive, "[]", 3U, "Activation skipped: the target's versions could not be read (boom).",
         false, {}},
        {"missing while another is active", kOneActive, R"([{"Id":"9V0","ApiName":"V0","IsActive":true}])",
         std::nullopt, "Activation skipped: the target lists no V1 after the deploy; V0 is still active.", false, {}},
        {"missing", kOneActive, R"([{"Id":"9V0","ApiName":"V0","IsActive":false},{"Id":"","ApiName":"V1","IsActive":false}])",
         std::nullopt, "Activation skipped: the target lists no V1 after the deploy.", false, {}},
        {"deactivation failed", kOneActive, both, 4U,
         "Activation failed: V0 could not be deactivated (boom); V0 is still active.", false, {deactivate}},
        {"activation failed", kOneActive, both, 5U,
         "Activation failed: V1 could not be activated (boom); no version of M is active now — activate one in Setup.",
         false, {deactivate, activate}},
    };
    // clang-format on
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeRecordChannels channels;
        script_model(channels);
        // Scripted only where the activity query is expected. With none or two versions active in
        // the document, the transfer decides without asking the target.
        if (!test.rows.empty()) channels.answer_query_json("tgt", versions_query("M"), test.rows);
        if (test.failing) channels.fail_call(*test.failing, ChannelError::failure("boom"));
        testing::TestToken token;
        const auto outcomes = transfer_models(channels, "tgt", {{"M", test.document}}, {}, token);
        ASSERT_EQ(outcomes.size(), 1U);
        // Normally 3 calls: ExpressionSet, version listing and the CML read of V1. The case with
        // two active versions also reads and writes V0, whose text differs from the target's,
        // which makes 5.
        const std::size_t read_calls = test.name == "two active" ? 5 : 3;
        // Adds one for the activity query, if it is sent, and one per change. For "activated
        // replacing" that is 3 + 1 + 2 = 6, and for "deactivation failed" 3 + 1 + 1 = 5, as failed
        // requests are counted too.
        const std::size_t calls = read_calls + (test.rows.empty() && !test.failing ? 0 : 1) + test.changes.size();
        const std::string cml = test.name == "two active" ? "CML: 1 written, 1 unchanged, 0 refused."
                                                          : "CML: 0 written, 1 unchanged, 0 refused.";
        EXPECT_EQ(outcomes[0], (ModelOutcome{"M",
                                             fmt::format("{} {} {} REST calls in this transfer: {}.", kEmptyTags, cml,
                                                         test.activation, calls),
                                             test.success}));
        // Checks the requests apart from the text, so a report that claims the right thing without
        // the matching change would fail.
        EXPECT_EQ(channels.calls_of("set_version_active"), test.changes);
    }
}

TEST(TransferModels, VersionWithRefusedCmlIsNeverActivated) {
    // Ways in which the CML of the single active version does not reach the target. In each of
    // them activation must be skipped, because the target would otherwise run the version with
    // outdated or unknown CML.
    struct Case {
        std::string name;
        std::string versions;
        // Call 1 is the version listing, 2 the CML read and 3 the CML write; call 0, the
        // ExpressionSet lookup, succeeds in these cases.
        std::optional<std::size_t> failing;
        std::string cml;
        // Texts appended after the REST sentence. A failed listing puts its error here and gives
        // the version a general reason, while a failed read or write carries its error as the
        // version's own reason.
        std::vector<std::string> notes;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"not in the target", R"([{"Id":"0V0","DeveloperName":"V0"}])", std::nullopt,
         "CML: 0 written, 0 unchanged, 1 refused (V1 → version V1 is not in the target after the deploy).", {}},
        {"listing failed", "[]", 1U,
         "CML: 0 written, 0 unchanged, 1 refused (V1 → the target's versions could not be listed).", {"List failed."}},
        {"read failed", R"([{"Id":"0V1","DeveloperName":"V1"}])", 2U,
         "CML: 0 written, 0 unchanged, 1 refused (V1 → List failed.).", {}},
        {"write failed", R"([{"Id":"0V1","DeveloperName":"V1"}])", 3U,
         "CML: 0 written, 0 unchanged, 1 refused (V1 → List failed.).", {}},
    };
    // clang-format on
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeRecordChannels channels;
        channels.answer_query_json("tgt", expression_set_query("M"), R"([{"Id":"0ES"}])");
        channels.answer_query_json("tgt", definition_versions_query("M"), test.versions);
        if (test.failing) channels.fail_call(*test.failing, ChannelError::failure("List failed."));
        const auto outcomes = transfer_models(channels, "tgt", {{"M", document_text({{"V1", "Active", "", "new"}})}},
                                              {}, domain::NeverCancelled{});
        ASSERT_EQ(outcomes.size(), 1U);
        EXPECT_FALSE(outcomes[0].success);
        // The call count is taken from the fake because it differs by case: 2 when the version is
        // missing or the listing failed, 3 after a failed read and 4 after a failed write.
        std::string report = fmt::format(
            "{} {} Activation skipped: the CML of V1 was not written; the target's activity was left as it is. REST "
            "calls in this transfer: {}.",
            kEmptyTags, test.cml, channels.calls().size());
        for (const auto& note : test.notes) report += " " + note;
        EXPECT_EQ(outcomes[0].message, report);
        // No activation query or version change.
        EXPECT_TRUE(channels.calls_of("set_version_active").empty());
        // The absence of changes alone would not show that the activity query was left out too, so
        // the last recorded call is checked as well.
        EXPECT_NE(channels.calls().back().detail, versions_query("M"));
    }
}

// Names and Ids are trimmed before use: " Same " matches the document's Same and its CML is read
// from "new". The row with the numeric Id 5 is dropped, so Missing counts as absent and is
// refused.
TEST(TransferModels, CmlStepWritesOnlyWhatDiffers) {
    FakeRecordChannels channels;
    channels.answer_query_json("tgt", expression_set_query("M"), R"([{"Id":"0ES"}])");
    // A later duplicate name wins; blank or wrongly typed rows are skipped.
    channels.answer_query_json("tgt", definition_versions_query("M"),
                               R"([{"Id":"old","DeveloperName":"Same"},{"Id":" new ","DeveloperName":" Same "},
                                   {"Id":"0VD","DeveloperName":"Differs"},{"Id":"0VB","DeveloperName":"   "},
                                   {"Id":5,"DeveloperName":"Missing"}])");
    channels.answer_cml("tgt", "new", "same text");
    channels.answer_cml("tgt", "0VD", "other text");
    const auto document = document_text(
        {{"Same", "Draft", "", "same text"}, {"Differs", "Draft", "", "text"}, {"Missing", "Draft", "", ""}});
    const auto outcomes = transfer_models(channels, "tgt", {{"M", document}}, {}, domain::NeverCancelled{});
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0].message,
              kEmptyTags +
                  " CML: 1 written, 1 unchanged, 1 refused (Missing → version Missing is not in the target after the "
                  "deploy). No version is active in the source; the target's activity was left as it is. REST calls in "
                  "this transfer: 5.");
    // A single refused version fails the model, even though the other two are in order.
    EXPECT_FALSE(outcomes[0].success);
    // The document orders versions by name: Differs, Missing, Same.
    EXPECT_EQ(channels.calls(), (std::vector<Call>{{"query", "tgt", expression_set_query("M"), {}},
                                                   {"query", "tgt", definition_versions_query("M"), {}},
                                                   {"read_cml", "tgt", "0VD", {"M"}},
                                                   {"write_cml", "tgt", "0VD", {"text"}},
                                                   {"read_cml", "tgt", "new", {"M"}}}));
}

// Outcomes of the first request. If it gives no usable Id, the later steps are not tried, since
// the tags need that Id.
TEST(TransferModels, ExpressionSetLookUps) {
    struct Case {
        std::string name;
        std::string rows;
        bool fails;
        std::string message;
    };
    // Blank, numeric and null Ids are treated like absent rows, while " 0ES " is trimmed and
    // accepted. The document has no tags and no versions, so a successful lookup is followed by no
    // further request, and doing nothing counts as success.
    const std::vector<Case> cases{
        {"blank Id", R"([{"Id":"  "},{"Id":7},{"Id":null}])", false,
         "The target lists no ExpressionSet for M after the deploy; tags, CML and activation were not attempted. REST "
         "calls in this transfer: 1."},
        {"failed", "[]", true,
         "The target's ExpressionSet for M could not be read: No access.; tags, CML and activation were not attempted. "
         "REST calls in this transfer: 1."},
        {"found, nothing to do", R"([{"Id":" 0ES "}])", false,
         kEmptyTags +
             " CML: 0 written, 0 unchanged, 0 refused. No version is active in the source; the target's activity was "
             "left as it is. REST calls in this transfer: 1."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeRecordChannels channels;
        channels.answer_query_json("tgt", expression_set_query("M"), test.rows);
        if (test.fails) channels.fail_call(0, ChannelError::failure("No access."));
        const auto outcomes =
            transfer_models(channels, "tgt", {{"M", document_text({})}}, {}, domain::NeverCancelled{});
        ASSERT_EQ(outcomes.size(), 1U);
        EXPECT_EQ(outcomes[0], (ModelOutcome{"M", test.message, test.name == "found, nothing to do"}));
        EXPECT_EQ(channels.calls().size(), 1U);
    }
}

TEST(TransferModels, ModelNamesAreQuoted) {
    FakeRecordChannels channels;
    // The C++ literal stands for O\'Hara: inside the query the quote is escaped with a backslash,
    // as otherwise it would end the string literal of the WHERE clause. The empty answer ends the
    // model after this one request.
    channels.answer_query_json("tgt", expression_set_query("O\\'Hara"), "[]");
    const auto outcomes =
        transfer_models(channels, "tgt", {{"O'Hara", document_text({})}}, {}, domain::NeverCancelled{});
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(channels.calls().size(), 1U);
}

// An empty map yields an empty result, without a progress call or a request.
TEST(TransferModels, NoModelsNoRequest) {
    FakeRecordChannels channels;
    Progress progress;
    EXPECT_TRUE(transfer_models(channels, "tgt", {}, progress.callable(), domain::NeverCancelled{}).empty());
    EXPECT_TRUE(progress.seen.empty());
    EXPECT_TRUE(channels.calls().empty());
}

TEST(TransferModels, CancelledFromTheStart) {
    FakeRecordChannels channels;
    Progress progress;
    testing::TestToken token;
    token.cancel();
    // Uppercase sorts before lowercase in the map, so Alpha comes first whatever the order written
    // here. The text for beta is no document, yet it is reported as cancelled: the cancellation is
    // noticed before parsing.
    const auto outcomes = transfer_models(channels, "tgt", {{"beta", "not a document"}, {"Alpha", kOneActive}},
                                          progress.callable(), token);
    EXPECT_EQ(outcomes,
              (std::vector<ModelOutcome>{{"Alpha", kCancelledBefore, false}, {"beta", kCancelledBefore, false}}));
    EXPECT_TRUE(progress.seen.empty());
    EXPECT_TRUE(channels.calls().empty());
    // The flag stops polling: one poll for the first model only.
    EXPECT_EQ(token.polls(), 1);
}

// Runs the same transfer 14 times and cancels it one poll later each time, so that each point
// where it can stop is covered once.
TEST(TransferModels, CancellationAtEveryPoint) {
    // Polls in order (the fake polls once per request as well): models 1, model 2, ExpressionSet 3,
    // version list 4 and 5, CML read 6 and 7, activation query 8 and 9, change 10, deactivation 11,
    // after it 12, activation 13; the second model's first poll is 14.
    const std::string after_cml = "The transfer was cancelled after the CML; activation was not attempted.";
    // From here on V0 is off and V1 is not yet on, so the report must warn that no version is
    // active.
    const std::string after_deactivation =
        "Activation cancelled after V0 was deactivated; no version of M is active now — activate one in Setup.";
    // Indexed by the number of polls that pass before the cancellation; entry n belongs to a stop
    // at poll n + 1. Entry 9 stops at poll 10, before the deactivation, so V0 is still active.
    // Entry 10 stops at poll 11, inside the deactivation request, and already expects V0 to be
    // reported as deactivated. A new poll or request in the transfer shifts the entries after it.
    const std::vector<std::string> texts{
        kCancelledBefore,
        kCancelledBefore,
        kCancelledBefore,
        "The transfer was cancelled after the tags; CML and activation were not attempted.",
        "The transfer was cancelled after the tags; CML and activation were not attempted.",
        "The transfer was cancelled during the CML; activation was not attempted.",
        "The transfer was cancelled during the CML; activation was not attempted.",
        after_cml,
        after_cml,
        "Activation cancelled: V0 is still active.",
        after_deactivation,
        after_deactivation,
        after_deactivation,
        "Activated in the target; V0 deactivated.",
    };
    for (std::size_t allowed = 0; allowed < texts.size(); ++allowed) {
        SCOPED_TRACE(allowed);
        FakeRecordChannels channels;
        script_model(channels);
        channels.answer_query_json(
            "tgt", versions_query("M"),
            R"([{"Id":"9V0","ApiName":"V0","IsActive":true},{"Id":"9V1","ApiName":"V1","IsActive":false}])");
        // Lets the given number of polls pass and reports cancellation from the next one on.
        testing::CountdownToken token(allowed);
        Progress progress;
        const auto outcomes =
            transfer_models(channels, "tgt", {{"M", kOneActive}, {"N", kOneActive}}, progress.callable(), token);
        ASSERT_EQ(outcomes.size(), 2U);
        // Only the last round, in which M gets through all its 13 polls, may report success.
        EXPECT_FALSE(outcomes[0].success && allowed < 13);
        // Up to the CML step the cancellation sentence replaces the report, so the text is
        // compared in full. Later the sentence stands between the CML and REST parts, and only the
        // beginning is compared, as the call count varies with the stop.
        if (allowed < 7) {
            EXPECT_EQ(outcomes[0].message, texts[allowed]);
        } else {
            // From the activation step on the model keeps its whole report.
            EXPECT_TRUE(outcomes[0].message.starts_with(kEmptyTags + " CML: 0 written, 1 unchanged, 0 refused. " +
                                                        texts[allowed] + " REST calls in this transfer: "))
                << outcomes[0].message;
        }
        // Even in the last round the 14th poll, the first one for N, is the one that cancels.
        EXPECT_EQ(outcomes[1], (ModelOutcome{"N", kCancelledBefore, false}));
        // M is announced between its first and second poll: with 0 allowed polls it is not
        // announced, with 1 it is, although it is then cancelled. N never is.
        EXPECT_EQ(progress.seen, allowed == 0 ? std::vector<std::string>{} : std::vector<std::string>{"M"});
    }
}

TEST(TransferModels, TwelveSkippedTagsAreListedTenAndTheRest) {
    FakeRecordChannels channels;
    channels.answer_query_json("tgt", expression_set_query("M"), R"([{"Id":"0ES"}])");
    channels.answer_query_json(
        "tgt",
        "SELECT ReferenceObjectId, ConstraintModelTag, ConstraintModelTagType FROM ExpressionSetConstraintObj WHERE "
        "ExpressionSetId = '0ES'",
        "[]");
    std::vector<ModelTag> tags;
    // The tags carry a bare reference and no addressee fields, so they are skipped as unresolved
    // and cause no name query. Two-digit numbering keeps text order equal to loop order, t02
    // before t10.
    for (int i = 0; i < 12; ++i) tags.push_back(ModelTag{"Product", fmt::format("t{:02}", i), {}, "01t"});
    const auto outcomes =
        transfer_models(channels, "tgt", {{"M", document_text({}, tags)}}, {}, domain::NeverCancelled{});
    ASSERT_EQ(outcomes.size(), 1U);
    std::string list;
    // The separator goes before each entry but the first, giving ten entries; the remaining 12 -
    // 10 = 2 are summed up at the end.
    for (int i = 0; i < 10; ++i) list += fmt::format("{}Product t{:02} → unresolved in the source", i ? "; " : "", i);
    EXPECT_TRUE(outcomes[0].message.starts_with(fmt::format(
        "Tags: 0 created, 0 already present, 0 without addressee in the target, 12 skipped ({}; and 2 more). ", list)))
        << outcomes[0].message;
    // Skipped tags fail the model even though no request failed.
    EXPECT_FALSE(outcomes[0].success);
}

// A tag whose record the target lacks leaves the model incomplete there: the model fails with the same
// report, and a run once the record exists adds only that tag.
TEST(TransferModels, TagsWithoutAddresseeFailTheModelUntilARunAddsThem) {
    // The names stand in sorted order, although the document text below is built with kit before
    // dock.
    const std::string products = "SELECT Id, Name FROM Product2 WHERE Name IN ('Dock', 'Kit')";
    const std::string existing =
        "SELECT ReferenceObjectId, ConstraintModelTag, ConstraintModelTagType FROM ExpressionSetConstraintObj WHERE "
        "ExpressionSetId = '0ES'";
    const std::string text = document_text({}, {ModelTag{"Product", "kit", {{"product", "Kit"}}, std::nullopt},
                                                ModelTag{"Product", "dock", {{"product", "Dock"}}, std::nullopt}});
    const auto body = [](std::string_view reference, std::string_view tag) {
        return fmt::format(R"({{"attributes":{{"type":"ExpressionSetConstraintObj"}},"ExpressionSetId":"0ES",)"
                           R"("ReferenceObjectId":"{}","ConstraintModelTag":"{}","ConstraintModelTagType":"Product"}})",
                           reference, tag);
    };
    // The 4 calls are the ExpressionSet lookup, the product query, the query for existing tags and
    // the composite create. Both cases need all of them.
    const std::string rest =
        "CML: 0 written, 0 unchanged, 0 refused. No version is active in the source; the "
        "target's activity was left as it is. REST calls in this transfer: 4.";
    // Two successive states of the same target: first without the product Dock, then with it and
    // with the kit tag that the first run created.
    struct Case {
        std::string name;
        std::string target_products;
        std::string target_tags;
        std::string tags;
        bool success;
        std::string created;
    };
    const std::vector<Case> cases{
        {"the target lacks Dock", R"([{"Id":"01tK","Name":"Kit"}])", "[]",
         "Tags: 1 created, 0 already present, 1 without addressee in the target (Product dock → product Dock), 0 "
         "skipped.",
         false, body("01tK", "kit")},
        {"a run once Dock exists", R"([{"Id":"01tK","Name":"Kit"},{"Id":"01tD","Name":"Dock"}])",
         R"([{"ReferenceObjectId":"01tK","ConstraintModelTag":"kit","ConstraintModelTagType":"Product"}])",
         "Tags: 1 created, 1 already present, 0 without addressee in the target, 0 skipped.", true,
         body("01tD", "dock")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeRecordChannels channels;
        channels.answer_query_json("tgt", expression_set_query("M"), R"([{"Id":"0ES"}])");
        channels.answer_query_json("tgt", products, test.target_products);
        channels.answer_query_json("tgt", existing, test.target_tags);
        const auto outcomes = transfer_models(channels, "tgt", {{"M", text}}, {}, domain::NeverCancelled{});
        ASSERT_EQ(outcomes.size(), 1U);
        // One missing addressee is enough to fail the model, but the tags that can be created
        // still are.
        EXPECT_EQ(outcomes[0], (ModelOutcome{"M", test.tags + " " + rest, test.success}));
        const auto creates = channels.calls_of("composite");
        ASSERT_EQ(creates.size(), 1U);
        // In the second case the item list holds dock alone, which shows that a repeated run does
        // not create kit twice.
        EXPECT_EQ(creates[0].items, std::vector<std::string>{test.created});
    }
}

TEST(NamedList, Cases) {
    NamedReasons pairs;
    EXPECT_EQ(named_list(pairs), "");
    pairs.emplace_back("a", "b");
    EXPECT_EQ(named_list(pairs), "a → b");
    // One entry plus nine makes ten, the largest list that is still shown in full.
    for (int i = 0; i < 9; ++i) pairs.emplace_back(fmt::format("n{}", i), "v");
    EXPECT_EQ(named_list(pairs).find("more"), std::string::npos);
    pairs.emplace_back("x", "y");
    pairs.emplace_back("z", "w");
    // With twelve entries the ten shown are a and n0 to n8, so n8 is the last one named and x and
    // z become "2 more".
    EXPECT_TRUE(named_list(pairs).ends_with("n8 → v; and 2 more"));
}

// Covers the three padding lengths and both special characters of standard Base64: the bytes fb ff
// split into 62, 63 and 60, which gives "+/8=". The input with a zero byte is built with an
// explicit length, as a plain literal would end at that byte.
TEST(CmlPatchBody, Base64OfTheBytes) {
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
        {std::string("\0\n", 2), "AAo="},
    };
    // clang-format on
    for (const auto& [bytes, encoded] : cases) {
        SCOPED_TRACE(encoded);
        // The slash of "+/8=" must appear as it is, without a JSON escape.
        EXPECT_EQ(cml_patch_body(bytes), fmt::format(R"({{"ConstraintModel":"{}"}})", encoded));
    }
}

// A row needs a text Id and a text ApiName that are not blank after trimming, and a real boolean
// IsActive. Otherwise the whole row is dropped rather than filled with defaults, so the text
// "true" does not make a version active.
TEST(RuntimeVersions, RowsAndVersionMap) {
    const std::vector<std::pair<std::string, std::optional<RuntimeVersion>>> cases{
        {R"({"Id":" 9V ","ApiName":" V ","IsActive":true})", RuntimeVersion{"9V", "V", true}},
        {R"({"Id":"9V","ApiName":"V","IsActive":"true"})", std::nullopt},
        {R"({"Id":"9V","ApiName":"V"})", std::nullopt},
        {R"({"Id":["9V"],"ApiName":"V","IsActive":false})", std::nullopt},
        {R"({"Id":"9V","ApiName":" ","IsActive":false})", std::nullopt},
        {R"({"Id":"9V","ApiName":null,"IsActive":false})", std::nullopt},
    };
    for (const auto& [row, expected] : cases) {
        SCOPED_TRACE(row);
        EXPECT_EQ(runtime_version(json_object(row)), expected);
    }
    // For a repeated name the later row wins, so V maps to b. The numeric name and the empty Id
    // drop their rows, which leaves no entry for W.
    EXPECT_EQ(
        version_map({json_object(R"({"Id":"a","DeveloperName":"V"})"), json_object(R"({"Id":"b","DeveloperName":"V"})"),
                     json_object(R"({"Id":"c","DeveloperName":1})"), json_object(R"({"Id":"","DeveloperName":"W"})")}),
        (std::map<std::string, std::string>{{"V", "b"}}));
}

}  // namespace
}  // namespace ambrel::data::bundles::model_transfer
