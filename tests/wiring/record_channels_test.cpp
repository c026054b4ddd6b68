// The record port over the CLI, the version activation and the version listing, against the fake `sf`
// answering REST requests as the CLI prints them: in the "--include" form for requests with a body, the
// body alone for the constraint-model read.

#include "wiring/record_channels.hpp"

#include <fmt/format.h>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/bundles/model_transfer/model_transfer.hpp"
#include "support/credentials.hpp"
#include "wiring/fake_cli_session.hpp"

namespace ambrel::server::wiring {
namespace {

namespace synthesis = data::bundles::synthesis;
namespace fake = ambrel::testing::fake_sf;
using app::FailureKind;
using app::WorkflowFailure;
using app::ports::ExpressionSetVersionRecord;
using cli_session::catalog_capture;
using cli_session::include_answer;
using cli_session::query_answer;
using synthesis::ChannelError;
using synthesis::CompositeMethod;

using cli_session::kOrg;
// Eighteen characters, letters and digits only, so it passes the id rule tested below and the
// tests that use it get as far as a request.
constexpr std::string_view kVersionId = "0kE000000000001AAA";
// The message expected for the alias "other", which the tests do not list among the fake's orgs.
// The request is made with kVersionId, yet the text shows "<id>" in its place: the id in the path
// is masked before the path reaches a message.
constexpr std::string_view kUnknownOrgFailure =
    "Salesforce REST request failed on /services/data/v66.0/sobjects/ExpressionSetDefinitionVersion/"
    "<id>/ConstraintModel (Error (NamedOrgNotFoundError): Parsing --target-org No authorization "
    "information found for other. See more help with --help). Verify the selected Salesforce org is authenticated "
    "and retry.";

// Builds the argument list expected of a request in the "--include" form. Callers compare it whole
// with the recorded one, so the order of the arguments counts as much as their presence. The
// constraint-model read sends no "--include" and therefore spells out its own list.
std::vector<std::string> rest_call(std::string path, std::string method, bool with_body) {
    std::vector<std::string> args = {"api", "request", "rest", std::move(path), "--method", std::move(method)};
    if (with_body) {
        // The same placeholder that without_body_path puts in; the two must stay equal or each
        // comparison of a request with a body fails.
        args.push_back("--body");
        args.push_back("@BODY");
    }
    args.insert(args.end(), {"--include", "--target-org", std::string(kOrg)});
    return args;
}

// The arguments with the body file's path replaced, so they compare whole.
std::vector<std::string> without_body_path(std::vector<std::string> args) {
    // The body travels in a file named by an argument starting with "@", and that path is not
    // known to the test beforehand. Other arguments pass through unchanged, so a wrong path,
    // method or org still shows in the comparison.
    for (std::string& arg : args) {
        if (arg.starts_with("@")) arg = "@BODY";
    }
    return args;
}

// Adds to the fake session what the record tests share: channels bound to the session's gateway,
// one answer for whatever REST request comes, and access to the single call made. The usual order
// is answer_rest, then the request, then only_call.
class RecordChannelsTest : public cli_session::FakeCliSession {
protected:
    // The version ends up in the request path: "65.0" gives "/services/data/v65.0/...". Tests that
    // pass one other than the default show that it is taken from here and not fixed in the
    // channels.
    CliRecordChannels channels(std::string version = "66.0") {
        return CliRecordChannels(std::move(version), *gateway_);
    }

    // The prefix matches on the three leading arguments alone, so a request with a wrong path or
    // method gets this answer too. A test that cares about either has to check the recorded
    // arguments. With kOrg as the one org listed, any other alias is unknown.
    void answer_rest(const fake::Answer& answer) {
        scenario(fake::Scenario().orgs({std::string(kOrg)}).on_prefix({"api", "request", "rest"}, answer));
    }

    // The one call made, with its body's content while it ran; the body file is gone afterwards.
    fake::RecordedCall only_call() const {
        // Calls add up in the record file, so a test that makes requests in a loop removes that
        // file before each pass; otherwise the count here would be 2 in the second pass.
        const auto recorded = calls();
        EXPECT_EQ(recorded.size(), 1u);
        // EXPECT_EQ does not stop the test, and front() on an empty vector is undefined; an empty
        // call lets the caller's own comparisons fail instead.
        if (recorded.empty()) return {};
        for (const std::string& arg : recorded.front().args) {
            // Dropping the "@" leaves the path of the body file. It must not exist any more once
            // the request has returned; its content was kept in the recorded call.
            if (arg.starts_with("@")) {
                EXPECT_FALSE(std::filesystem::exists(arg.substr(1))) << arg;
            }
        }
        return recorded.front();
    }
};

// Lengths 15 to 18 are accepted and 14 and 19 refused. The three ids with a hyphen, an "é" or a
// space have lengths inside that range (17, 16 bytes and 16), so it is the character that refuses
// them. A check of the length alone would let them through.
TEST(RecordIds, LengthAndAlphabet) {
    struct Case {
        std::string id;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"0kE000000000001", true},    {"0kE0000000000012", true},
        {"0kE00000000000123", true},  {"0kE000000000001AAA", true},
        {"0kE00000000000", false},    {"0kE000000000001AAAA", false},
        {"0kE-00000000001AA", false}, {"0kE00000000001é", false},
        {"0kE0000000 0001A", false},  {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(is_valid_record_id(c.id), c.valid);
    }
}

// Inputs of 0, 1, 2 and 3 bytes cover the forms of padding: none, "==", "=" and none. The last
// input is 12 bytes, the "é" counting as two, and gives 16 characters without padding; its final
// group "CsOp" is the line feed followed by the two bytes of "é", so the text is encoded as it
// stands, without conversion of line ends or characters.
TEST(ConstraintModelBody, Base64OfTheBytesUnderOneMember) {
    EXPECT_EQ(data::bundles::model_transfer::cml_patch_body(""), R"({"ConstraintModel":""})");
    EXPECT_EQ(data::bundles::model_transfer::cml_patch_body("a"), R"({"ConstraintModel":"YQ=="})");
    EXPECT_EQ(data::bundles::model_transfer::cml_patch_body("ab"), R"({"ConstraintModel":"YWI="})");
    EXPECT_EQ(data::bundles::model_transfer::cml_patch_body("abc"), R"({"ConstraintModel":"YWJj"})");
    EXPECT_EQ(data::bundles::model_transfer::cml_patch_body("type Car;\n\xc3\xa9"),
              R"({"ConstraintModel":"dHlwZSBDYXI7CsOp"})");
}

// The answer set up is that of a successful patch, so an id that slipped through would show both
// as a success and as a recorded call. The ids fail by length (14 and 19) or by a character (a
// hyphen, an "é") at a length that is allowed.
TEST_F(RecordChannelsTest, RefusedIdsRunNothing) {
    answer_rest(catalog_capture("rest_patch_include"));
    for (std::string_view id :
         {"0kE00000000000", "0kE-0000000001AA", "0kE000000000001\xc3\xa9", "0kE000000000001AAAA"}) {
        SCOPED_TRACE(id);
        auto write = channels().write_cml(kOrg, id, "model", token_);
        ASSERT_FALSE(write);
        // Writing a model and activating a version refuse the same ids with different messages,
        // because the ids belong to different objects: ExpressionSetDefinitionVersion here,
        // ExpressionSetVersion below.
        EXPECT_EQ(write.error(), ChannelError::failure(std::string(kDefinitionVersionIdInvalid)));

        auto active = channels().set_version_active(kOrg, id, true, token_);
        ASSERT_FALSE(active);
        EXPECT_EQ(active.error(), ChannelError::failure(std::string(kVersionIdInvalid)));

        // The free function applies the same check as the channel but reports it as a
        // WorkflowFailure; the channel hands on the same text as a ChannelError.
        auto port = set_expression_set_version_active(*gateway_, kOrg, "66.0", id, true, token_);
        ASSERT_FALSE(port);
        EXPECT_EQ(port.error(), WorkflowFailure::operation(kVersionIdInvalid));
    }
    EXPECT_TRUE(calls().empty());
}

// Ids of 16 and 17 characters are accepted and go into the path unchanged, neither padded nor cut
// to 15 or 18.
TEST_F(RecordChannelsTest, WriteCmlPatchesTheVersionWithTheEncodedText) {
    answer_rest(catalog_capture("rest_patch_include"));
    for (std::string_view id : {"0kE0000000000012", "0kE00000000000123"}) {
        SCOPED_TRACE(id);
        fake_.write(fake::Scenario()
                        .orgs({std::string(kOrg)})
                        .on_prefix({"api", "request", "rest"}, catalog_capture("rest_patch_include")));
        // Forgets the call of the previous pass, since only_call expects exactly one.
        std::filesystem::remove(fake_.record_file());
        ASSERT_TRUE(channels().write_cml(kOrg, id, "abc", token_));
        const auto call = only_call();
        EXPECT_EQ(without_body_path(call.args),
                  rest_call(fmt::format("/services/data/v66.0/sobjects/ExpressionSetDefinitionVersion/{}", id), "PATCH",
                            true));
        // The outer optional is empty for a call that sent no body, as the model read below
        // checks. "YWJj" is the Base64 form of "abc".
        EXPECT_EQ(call.body_file_content, std::optional<std::optional<std::string>>(R"({"ConstraintModel":"YWJj"})"));
    }
}

// A 200 with JSON nobody expects and a 200 with text that is not JSON both count as done: success
// is taken from the status, and the body is not parsed. A parser added here would turn changes the
// org has already made into failures.
TEST_F(RecordChannelsTest, ActivationSendsTheFlagAndIgnoresTheAnswerBody) {
    struct Case {
        bool active;
        fake::Answer answer;
        std::string body;
    };
    const std::vector<Case> cases = {
        {false, catalog_capture("rest_patch_include"), R"({"IsActive":false})"},
        {true, include_answer(200, R"({"unexpected":"body"})"), R"({"IsActive":true})"},
        {true, include_answer(200, "not json at all"), R"({"IsActive":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        answer_rest(c.answer);
        std::filesystem::remove(fake_.record_file());
        // "64.0" differs from the fixture's default of "66.0", so the path checked below proves
        // that the version argument is used.
        ASSERT_TRUE(set_expression_set_version_active(*gateway_, kOrg, "64.0", kVersionId, c.active, token_));
        const auto call = only_call();
        EXPECT_EQ(without_body_path(call.args),
                  rest_call("/services/data/v64.0/sobjects/ExpressionSetVersion/0kE000000000001AAA", "PATCH", true));
        EXPECT_EQ(call.body_file_content, std::optional<std::optional<std::string>>(c.body));
    }
}

// The org alias is part of the WorkflowFailure but not of the ChannelError, which is built from
// the first message alone. Code that needs to know which org failed has to use the function and
// not the channel.
TEST_F(RecordChannelsTest, ActivationFailureCarriesTheOrgAlias) {
    answer_rest(catalog_capture("rest_get_404_include"));
    auto done = set_expression_set_version_active(*gateway_, kOrg, "66.0", kVersionId, true, token_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, FailureKind::Operation);
    EXPECT_EQ(done.error().org_alias, std::optional<std::string>(kOrg));
    EXPECT_THAT(done.error().first_message(), ::testing::HasSubstr("HTTP 404"));

    auto channel = channels().set_version_active(kOrg, kVersionId, true, token_);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error(), ChannelError::failure(done.error().first_message()));
}

// With "allOrNone" false the org may store some records and refuse others, so a refused record
// does not make the call fail. The call succeeds with one outcome per record, in the order sent:
// here the first carries an id and the second its errors. A caller that looks at the overall
// result alone would miss the refused record.
TEST_F(RecordChannelsTest, CompositeCreatePostsTheRecordsAndReadsEveryOutcome) {
    answer_rest(catalog_capture("rest_post_composite_include"));
    const std::vector<json::Object> records = {
        json::Object{{"attributes", json::Object{{"type", "Broker__c"}}}, {"Name", "One"}},
        json::Object{{"attributes", json::Object{{"type", "Broker__c"}}}, {"NoSuch__c", "x"}},
    };
    auto outcomes = channels().composite(kOrg, CompositeMethod::Create, records, token_);
    ASSERT_TRUE(outcomes) << outcomes.error().message.value_or("cancelled");
    ASSERT_EQ(outcomes->size(), 2u);
    EXPECT_TRUE((*outcomes)[0].success);
    EXPECT_EQ((*outcomes)[0].id, std::optional<std::string>("a00000hWjN798pqAUA"));
    EXPECT_FALSE((*outcomes)[1].success);
    ASSERT_EQ((*outcomes)[1].errors.size(), 1u);
    EXPECT_EQ((*outcomes)[1].errors[0].status_code, "INVALID_FIELD");
    EXPECT_EQ((*outcomes)[1].errors[0].fields, std::vector<std::string>{"NoSuch__c"});

    const auto call = only_call();
    EXPECT_EQ(without_body_path(call.args), rest_call("/services/data/v66.0/composite/sobjects", "POST", true));
    // The records are written as given, with their members in order, inside one object that also
    // carries the flag. The comparison is of the exact text, so a change in how JSON is written
    // shows here.
    EXPECT_EQ(call.body_file_content,
              std::optional<std::optional<std::string>>(
                  R"({"allOrNone":false,"records":[{"attributes":{"type":"Broker__c"},"Name":"One"},)"
                  R"({"attributes":{"type":"Broker__c"},"NoSuch__c":"x"}]})"));
}

// Create and update share one path and differ in the method, POST or PATCH. An update names its
// record by the "Id" member inside the record, not in the path.
TEST_F(RecordChannelsTest, CompositeUpdatePatches) {
    answer_rest(include_answer(200, R"([{"id":"a00000000000001AAA","success":true,"errors":[]}])"));
    const std::vector<json::Object> records = {json::Object{{"Id", "a00000000000001AAA"}, {"Name", "Two"}}};
    auto outcomes = channels("65.0").composite(kOrg, CompositeMethod::Update, records, token_);
    ASSERT_TRUE(outcomes);
    EXPECT_EQ(outcomes->size(), 1u);
    EXPECT_EQ(without_body_path(only_call().args), rest_call("/services/data/v65.0/composite/sobjects", "PATCH", true));
}

// A 200 is not enough for a composite request: the body must be an array with one outcome per
// record, because an outcome is tied to its record by position. One outcome for two records leaves
// open which record it speaks of, so the whole request fails.
TEST_F(RecordChannelsTest, UnexpectedCompositeBodies) {
    struct Case {
        std::string body;
        std::string message;
    };
    // The first two bodies are objects with a message of their own, which is quoted in the failure
    // after credentials are replaced: "accessToken=00Dxx!secret" comes out as
    // accessToken="[REDACTED]". The last two have no such message, so the failure says what is
    // wrong with the shape of the body.
    const std::vector<Case> cases = {
        {R"({"message":"refused accessToken=00Dxx!secret"})",
         R"(The record request was answered with an unexpected body (refused accessToken="[REDACTED]").)"},
        {fmt::format(R"({{"message":"{}"}})", ambrel::testing::kCredentialFailure),
         fmt::format("The record request was answered with an unexpected body ({}).",
                     ambrel::testing::kScrubbedCredentialFailure)},
        {R"([{"success":true,"errors":[]}])",
         "The record request was answered with an unexpected body: the response carries 1 outcomes for 2 records."},
        {R"("plain")",
         "The record request was answered with an unexpected body: the response body is not an array of per-record "
         "outcomes."},
    };
    const std::vector<json::Object> records = {json::Object{{"Name", "a"}}, json::Object{{"Name", "b"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        answer_rest(include_answer(200, c.body));
        auto outcomes = channels().composite(kOrg, CompositeMethod::Create, records, token_);
        ASSERT_FALSE(outcomes);
        EXPECT_EQ(outcomes.error(), ChannelError::failure(c.message));
    }
}

// An id that cannot be deleted is an outcome with errors, not a failure of the request, so the
// other deletion stands and is reported beside it.
TEST_F(RecordChannelsTest, DeleteSendsTheIdsAndReadsOneOutcomePerId) {
    answer_rest(catalog_capture("rest_delete_include"));
    const std::vector<std::string> ids = {"a00000hWjN798pqAUA", "a00000000000999ZZZ"};
    auto outcomes = channels().remove(kOrg, ids, token_);
    ASSERT_TRUE(outcomes) << outcomes.error().message.value_or("cancelled");
    ASSERT_EQ(outcomes->size(), 2u);
    EXPECT_TRUE((*outcomes)[0].success);
    EXPECT_FALSE((*outcomes)[1].success);
    EXPECT_EQ((*outcomes)[1].errors.at(0).status_code, "ENTITY_IS_DELETED");
    const auto call = only_call();
    // The ids travel in the query string, joined by commas in the order given, which is the order
    // the outcomes are read in.
    EXPECT_EQ(
        without_body_path(call.args),
        rest_call("/services/data/v66.0/composite/sobjects?ids=a00000hWjN798pqAUA,a00000000000999ZZZ&allOrNone=false",
                  "DELETE", true));
    // The delete has nothing to say in a body, yet an empty object is sent through the same body
    // file as the other writes.
    EXPECT_EQ(call.body_file_content, std::optional<std::optional<std::string>>("{}"));
}

// The same count rule as for composite requests, with wording for a delete. The second body
// reports a success for one of two ids, and the caller still gets a failure without outcomes,
// although the org may have deleted that record.
TEST_F(RecordChannelsTest, DeleteAnswerWithAnotherCountFails) {
    struct Case {
        std::string body;
        std::string message;
    };
    // In the first body the single element is an error and not an outcome, so its code and message
    // are reported instead of the count "1 for 2", which would hide the reason.
    const std::vector<Case> cases = {
        {R"([{"errorCode":"INVALID_ID_FIELD","message":"bad id"}])",
         "The record delete request was answered with an unexpected body (INVALID_ID_FIELD: bad id)."},
        {R"([{"id":"a00000hWjN798pqAUA","success":true,"errors":[]}])",
         "The record delete request was answered with an unexpected body: the response carries 1 outcomes for 2 "
         "records."},
        {R"([])",
         "The record delete request was answered with an unexpected body: the response carries 0 outcomes "
         "for 2 records."},
    };
    const std::vector<std::string> ids = {"a00000hWjN798pqAUA", "a00000000000999ZZZ"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        answer_rest(include_answer(200, c.body));
        auto outcomes = channels().remove(kOrg, ids, token_);
        ASSERT_FALSE(outcomes);
        EXPECT_EQ(outcomes.error(), ChannelError::failure(c.message));
    }
}

// The id has 17 characters, a length that is_valid_record_id accepts, so a delete is stricter
// about length than a write or an activation. The refusal is a failure and not a cancellation, and
// it comes before the CLI is started.
TEST_F(RecordChannelsTest, DeleteRefusesIdsOfOtherLengthsBeforeAnyRun) {
    answer_rest(catalog_capture("rest_delete_include"));
    auto outcomes = channels().remove(kOrg, {"a00000hWjN798pqAU"}, token_);
    ASSERT_FALSE(outcomes);
    EXPECT_FALSE(outcomes.error().is_cancelled());
    EXPECT_TRUE(calls().empty());
}

// A field's content as the CLI prints it for a GET without "--include": the body alone, re-printed by
// the CLI when `JSON.parse` accepts it and as received otherwise, then one line feed.
fake::Answer printed_answer(std::string_view printed, int exit_code = 0) {
    // The line feed added here is the CLI's own and has to be taken off again by the reader: a
    // model "a: b" is printed as "a: b\n" and read back as "a: b". The warning goes to standard
    // error, so the cases that expect an exact model also show that it does not get into the text.
    return fake::Answer()
        .out(std::string(printed) + "\n")
        .err(
            "Warning: This command is currently in beta. Any aspect of this command can change without advanced "
            "notice. Don't use beta commands in your scripts.\n")
        .exit_code(exit_code);
}

// Three results must stay apart: a text, an empty text and no text at all. An empty model and a
// JSON null read as "", while a JSON object, which holds no model, reads as an empty optional.
// Treating the last two alike would make a missing model look like one that was emptied.
TEST_F(RecordChannelsTest, ReadCmlByBodyForm) {
    struct Case {
        std::string name;
        fake::Answer answer;
        std::optional<std::string> text;
    };
    // It ends in a line feed of its own, so two are printed and exactly one may be removed. In the
    // same way "type Car;\n\n" is printed with three and keeps two; trimming all of them would
    // change the model.
    const std::string header_like = "seats: 4\nx-model: y\nconstraint Car { int seats; }\n";
    const std::vector<Case> cases = {
        {"a model", printed_answer("constraint Car { int seats; }"), "constraint Car { int seats; }"},
        // Nothing but the body is printed, so first lines that look like headers stay in the model.
        {"first lines like headers", printed_answer(header_like), header_like},
        {"a line like a header", printed_answer("a: b"), "a: b"},
        {"line feeds of its own at the end", printed_answer("type Car;\n\n"), "type Car;\n\n"},
        {"white space only", printed_answer(" \t"), " \t"},
        {"an empty model", printed_answer(""), ""},
        // The CLI prints a JSON string whose text is not JSON as it came: the string is the model.
        {"a JSON string", printed_answer(R"("type Car;\nconstraint \"x\";")"), "type Car;\nconstraint \"x\";"},
        {"null", printed_answer("null"), ""},
        {"no model", printed_answer("{\n  \"attributes\": {}\n}"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer_rest(c.answer);
        // Each case makes one request, and only_call must not see those of the cases before it.
        std::filesystem::remove(fake_.record_file());
        auto text = channels().read_cml(kOrg, "Alpha", kVersionId, token_);
        ASSERT_TRUE(text) << text.error().message.value_or("cancelled");
        // Compares optionals, so an empty string and an absent model do not count as equal.
        EXPECT_EQ(*text, c.text);
        const auto call = only_call();
        // Written out because rest_call adds "--include". With that flag a status line and headers
        // would come before the model, and its first lines could no longer be told from them.
        EXPECT_EQ(call.args, (std::vector<std::string>{"api", "request", "rest",
                                                       "/services/data/v66.0/sobjects/ExpressionSetDefinitionVersion/"
                                                       "0kE000000000001AAA/ConstraintModel",
                                                       "--method", "GET", "--target-org", std::string(kOrg)}));
        EXPECT_FALSE(call.body_file_content.has_value());
    }
}

// The CLI re-prints a number, a boolean or an array in a form of its own (spacing, line breaks, the
// spelling of a number), so what the org stored is unknown: a changed model is never returned.
TEST_F(RecordChannelsTest, ReadCmlRefusesAModelTheCliPrintedInAFormOfItsOwn) {
    // "Alpha" is the name passed to read_cml; it serves the message and does not appear in the
    // request.
    const std::string refusal =
        "The constraint model Alpha could not be read exactly: the CLI printed it again as JSON of its own.";
    // As an example, a stored "42.0" is printed as 42 after JSON.parse, just as a stored "42" is.
    // Returning "42" could thus hand on a text the org does not hold.
    for (std::string_view printed : {"42", "-0.5", "true", "false", "[]", "[\n  1,\n  \"a\"\n]"}) {
        SCOPED_TRACE(printed);
        answer_rest(printed_answer(printed));
        auto text = channels().read_cml(kOrg, "Alpha", kVersionId, token_);
        ASSERT_FALSE(text) << text->value_or("(absent)");
        EXPECT_EQ(text.error().message, std::optional<std::string>(refusal));
    }
}

// Without "--include" no status line is printed: a refusal is known by the CLI's exit code, its reason
// from the error body it printed; output that lacks the CLI's final line feed was cut short.
TEST_F(RecordChannelsTest, ReadCmlFailuresOfTheRequest) {
    // The path as messages show it, with the id masked, while the request itself carries the real
    // one.
    const std::string path = "/services/data/v66.0/sobjects/ExpressionSetDefinitionVersion/<id>/ConstraintModel";
    const std::string hint = "Verify the selected Salesforce org is authenticated and retry.";
    struct Case {
        std::string name;
        fake::Answer answer;
        std::string message;
    };
    // A reason is added in parentheses when the output is an error body that can be read; an HTML
    // page gives none and its text is not quoted. The case without output differs from an empty
    // model, which still prints the CLI's line feed: "\n" is a model of length 0, and "" is a
    // failed read.
    const std::vector<Case> cases = {
        {"not found",
         printed_answer("[\n  {\n    \"message\": \"The requested resource does not exist\",\n    \"errorCode\": "
                        "\"NOT_FOUND\"\n  }\n]",
                        1),
         fmt::format("Salesforce REST request failed on {} (NOT_FOUND: The requested resource does not exist). {}",
                     path, hint)},
        {"an error page", printed_answer("<html>oops</html>", 1),
         fmt::format("Salesforce REST request failed on {}. {}", path, hint)},
        {"output cut short", fake::Answer().out("constraint Car {"),
         fmt::format("Salesforce REST request failed on {}. {}", path, hint)},
        {"no output", fake::Answer(), fmt::format("Salesforce REST request failed on {}. {}", path, hint)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer_rest(c.answer);
        auto text = channels().read_cml(kOrg, "Alpha", kVersionId, token_);
        ASSERT_FALSE(text) << text->value_or("(absent)");
        EXPECT_EQ(text.error().message, std::optional<std::string>(c.message));
    }
}

// A failure of the gateway keeps its text on the way to a ChannelError, and a cancellation stays
// recognisable as one instead of becoming a message.
TEST_F(RecordChannelsTest, FailuresBecomeChannelErrors) {
    answer_rest(catalog_capture("rest_get_noinclude"));
    auto unknown = channels().read_cml("other", "Alpha", kVersionId, token_);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, std::optional<std::string>(kUnknownOrgFailure));

    // Comes last because the fixture's token stays cancelled, and a request made with it
    // afterwards would be cancelled too.
    token_.cancel();
    auto cancelled = channels().read_cml(kOrg, "Alpha", kVersionId, token_);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is_cancelled());
}

// The three answers take the requests through a success, a server error and a 200 with an
// unexpected body. The results are ignored, since what counts is that the body's folder is removed
// on the failing paths as well as on the good one.
TEST_F(RecordChannelsTest, NoBodyFolderOutlivesARequest) {
    ambrel::testing::TempDir temp;
    // Set before the first request so that the bodies are written below a folder the test can
    // inspect. It is declared after `temp` and so goes away before it.
    const ambrel::testing::ScopedVariable tmpdir("TMPDIR", temp.path().string());
    const std::vector<json::Object> records = {json::Object{{"Name", "a"}}};
    for (const fake::Answer& answer : {catalog_capture("rest_post_composite_include"), include_answer(500, "[]", 1),
                                       include_answer(200, R"({"message":"no"})")}) {
        answer_rest(answer);
        (void)channels().composite(kOrg, CompositeMethod::Create, records, token_);
        (void)channels().write_cml(kOrg, kVersionId, "type Car;", token_);
        (void)channels().remove(kOrg, {std::string(kVersionId)}, token_);
        (void)channels().set_version_active(kOrg, kVersionId, true, token_);
    }
    const auto recorded = calls();
    // Three answers times four requests. The record file is deliberately not removed between
    // passes here, and a lower number would mean that a request was refused before it ran and left
    // the folder untested.
    ASSERT_EQ(recorded.size(), 12u);
    // The bodies did travel through the folder watched here.
    EXPECT_THAT(recorded[0].args, ::testing::Contains(::testing::StartsWith("@" + temp.path().string() + "/")));
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// The id has an allowed length of 16 but contains a space. The read does not report it with the
// message a write uses, so the test asks just for a failure that is no cancellation and for no run
// of the CLI.
TEST_F(RecordChannelsTest, ReadCmlLeavesIdChecksToThePathRules) {
    answer_rest(printed_answer(R"("type Car;")"));
    auto text = channels().read_cml(kOrg, "Alpha", "0kE 000000000001", token_);
    ASSERT_FALSE(text);
    EXPECT_FALSE(text.error().is_cancelled());
    EXPECT_TRUE(calls().empty());
}

// An object the org does not know is not an error of describe: the CLI's NOT_FOUND becomes a
// success holding an empty optional. Callers have to check both levels, the result first and then
// whether there is a schema.
TEST_F(RecordChannelsTest, QueryAndDescribeGoThroughTheCatalogues) {
    scenario(
        fake::Scenario()
            .orgs({std::string(kOrg)})
            .on_prefix({"data", "query"}, query_answer(R"([{"Id":"01t000000000001AAA","Name":"Bike"}])", 1))
            .on_prefix({"sobject", "describe"},
                       fake::Answer()
                           .out(R"({"status":1,"name":"NOT_FOUND","message":"The requested resource does not exist"})")
                           .exit_code(1)));
    auto rows = channels().query(kOrg, "SELECT Id, Name FROM Product2", token_);
    ASSERT_TRUE(rows) << rows.error().message.value_or("cancelled");
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().at("Name"), "Bike");

    auto schema = channels().describe(kOrg, "NoSuch__c", token_);
    ASSERT_TRUE(schema) << schema.error().message.value_or("cancelled");
    EXPECT_FALSE(schema->has_value());

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);
    // Checks that the query text and the org are among the arguments and leaves the others open,
    // as they are chosen by the catalogues and not by the channels.
    EXPECT_THAT(recorded[0].args,
                ::testing::IsSupersetOf(std::vector<std::string>{"SELECT Id, Name FROM Product2", std::string(kOrg)}));
    EXPECT_THAT(recorded[1].args, ::testing::IsSupersetOf(std::vector<std::string>{"NoSuch__c", std::string(kOrg)}));
}

// A row is checked for IsActive first, then Id, then ApiName, and the first thing missing gives
// the message: a row with neither IsActive nor Id is reported for IsActive. One bad row fails the
// whole listing, and the good rows before it are not returned.
TEST(VersionRecords, RowsReadInOrderOrFailAtTheFirstBadRow) {
    struct Case {
        std::string name;
        json::Array rows;
        std::optional<std::string> failure;
    };
    // White space matters for the check but not for the value: an Id of two blanks counts as
    // missing, while " 9QL000000000001 " is kept with its blanks. IsActive must be a JSON boolean;
    // the text "true" is refused.
    const std::vector<Case> cases = {
        {"good rows keep their texts untrimmed",
         json::Array{json::Object{{"Id", " 9QL000000000001 "}, {"ApiName", "V1"}, {"IsActive", true}},
                     json::Object{{"Id", "9QL000000000002"}, {"ApiName", "V2"}, {"IsActive", false}}},
         std::nullopt},
        {"IsActive as text", json::Array{json::Object{{"Id", "9QL"}, {"ApiName", "V1"}, {"IsActive", "true"}}},
         "The ExpressionSetVersion listing carries a record without IsActive."},
        {"IsActive missing is checked first", json::Array{json::Object{{"ApiName", "V1"}}},
         "The ExpressionSetVersion listing carries a record without IsActive."},
        {"blank Id", json::Array{json::Object{{"Id", "  "}, {"ApiName", "V1"}, {"IsActive", true}}},
         "The ExpressionSetVersion listing carries a record without Id."},
        {"ApiName not text", json::Array{json::Object{{"Id", "9QL"}, {"ApiName", 3}, {"IsActive", true}}},
         "The ExpressionSetVersion listing carries a record without ApiName."},
        {"a bad row after a good one",
         json::Array{json::Object{{"Id", "9QL"}, {"ApiName", "V1"}, {"IsActive", true}},
                     json::Object{{"Id", "9QM"}, {"IsActive", true}}},
         "The ExpressionSetVersion listing carries a record without ApiName."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<json::Object> rows;
        for (const auto& row : c.rows) rows.push_back(row.as_object());
        auto records = parse_expression_set_version_records(rows);
        if (c.failure) {
            ASSERT_FALSE(records);
            EXPECT_EQ(records.error(), WorkflowFailure::operation(*c.failure));
        } else {
            ASSERT_TRUE(records);
            // The expected records are those of the first case, the one case without a failure.
            // Another good case would need its expected records in the table.
            EXPECT_EQ(*records, (std::vector<ExpressionSetVersionRecord>{{" 9QL000000000001 ", "V1", true},
                                                                         {"9QL000000000002", "V2", false}}));
        }
    }
}

// The name is placed between single quotes in the query text, so a quote inside it would end the
// literal early. Names with a leading digit, a blank, a quote or a letter outside ASCII are
// refused, and so is the empty name, before a query is sent.
TEST_F(RecordChannelsTest, ListingRefusesNamesThatAreNotApiNamesBeforeAnyQuery) {
    scenario(fake::Scenario().orgs({std::string(kOrg)}).on_prefix({"data", "query"}, query_answer("[]", 0)));
    for (std::string_view name : {"1Pricing", "Pricing Rules", "Pricing'--", "", "Préx"}) {
        SCOPED_TRACE(name);
        auto records = make_procedure_version_ports(gateway_)->expression_set_version_listing(
            std::string(kOrg), std::string(name), token_);
        ASSERT_FALSE(records);
        EXPECT_EQ(records.error(), WorkflowFailure::operation(kDefinitionNameInvalid));
    }
    EXPECT_TRUE(calls().empty());
}

// The versions are found through the API name of their parent, so no id has to be looked up first
// and one query is enough. The "attributes" member that comes with each row is ignored.
TEST_F(RecordChannelsTest, ListingQueriesTheVersionsOfTheDefinition) {
    scenario(fake::Scenario()
                 .orgs({std::string(kOrg)})
                 .on_prefix({"data", "query"},
                            query_answer(R"([{"attributes":{"type":"ExpressionSetVersion"},"Id":"9QL000000000001AAA",)"
                                         R"("ApiName":"Pricing_V1","IsActive":true}])",
                                         1)));
    auto records = make_procedure_version_ports(gateway_)->expression_set_version_listing(std::string(kOrg),
                                                                                          "Pricing_Rules", token_);
    ASSERT_TRUE(records) << records.error().detail_text();
    EXPECT_EQ(*records, (std::vector<ExpressionSetVersionRecord>{{"9QL000000000001AAA", "Pricing_V1", true}}));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_THAT(
        recorded[0].args,
        ::testing::Contains(
            "SELECT Id, ApiName, IsActive FROM ExpressionSetVersion WHERE ExpressionSet.ApiName = 'Pricing_Rules'"));
}

// The alias in the failure is the one asked for, "other", although the org is unknown. The
// cancelled listing follows last because the token cannot be used for a normal request afterwards.
TEST_F(RecordChannelsTest, ListingFailureCarriesTheOrgAlias) {
    scenario(fake::Scenario().orgs({std::string(kOrg)}));
    auto records = make_procedure_version_ports(gateway_)->expression_set_version_listing("other", "Pricing", token_);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().kind, FailureKind::Operation);
    EXPECT_EQ(records.error().org_alias, std::optional<std::string>("other"));

    token_.cancel();
    auto cancelled =
        make_procedure_version_ports(gateway_)->expression_set_version_listing(std::string(kOrg), "Pricing", token_);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, FailureKind::Cancelled);
}

// The port takes the version with each call, unlike the channels, which get theirs when they are
// built. "67.0" must therefore reach the path as given, and `false` must arrive in the body as a
// JSON boolean.
TEST_F(RecordChannelsTest, ActivationPortUsesTheGivenVersion) {
    answer_rest(catalog_capture("rest_patch_include"));
    ASSERT_TRUE(make_procedure_version_ports(gateway_)->expression_set_version_activation(
        std::string(kOrg), "67.0", std::string(kVersionId), false, token_));
    const auto call = only_call();
    EXPECT_EQ(without_body_path(call.args),
              rest_call("/services/data/v67.0/sobjects/ExpressionSetVersion/0kE000000000001AAA", "PATCH", true));
    EXPECT_EQ(call.body_file_content, std::optional<std::optional<std::string>>(R"({"IsActive":false})"));
}

}  // namespace
}  // namespace ambrel::server::wiring
