/*
 * Tests REST requests sent through the Salesforce CLI, from reading its output to the errors a
 * caller sees. The first part calls the parsing and checking functions directly. The second runs
 * SfRestChannel against the fake CLI and compares results, command lines and logs. GET returns the
 * printed body as text, while the other methods ask for the status line and headers and return a
 * parsed response. Request bodies travel in a temporary file, whose removal must not change the
 * outcome of the request.
 */
#include <fmt/format.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/catalog_test_support.hpp"
#include "cli/rest.hpp"
#include "support/credentials.hpp"
#include "support/programming_error.hpp"

namespace ambrel::catalogs_test {
namespace {

using cli::RestResponse;
using cli::SfRestChannel;
using ::testing::HasSubstr;
using ::testing::Not;

// Closes the messages of requests that ran and failed; refusals made before a request starts do
// not carry it.
constexpr std::string_view kHint = "Verify the selected Salesforce org is authenticated and retry.";
// The last segment is a record id, which messages and logs show as <id>.
constexpr std::string_view kRecordPath = "/services/data/v65.0/sobjects/Property__c/a01000000000001AAA";

// ---- Reading the --include output -------------------------------------------------------------

TEST(IncludedResponse, ReadsStatusHeadersAndJsonBodyOfTheRealCli) {
    auto response = cli::rest::parse_included_response(read_fixture("rest_get_include.out"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_code, 200);
    EXPECT_EQ(response->headers.at("content-type"), "application/json;charset=UTF-8");
    // The value holds a slash and an equals sign, and both have to come through the header parsing
    // unchanged.
    EXPECT_EQ(response->headers.at("sforce-limit-info"), "api-usage=12/15000");
    ASSERT_TRUE(response->body.is_object());
    EXPECT_EQ(response->body.as_object().at("Name"), "Stunning Victorian");
}

TEST(IncludedResponse, BodyForms) {
    struct Case {
        std::string stdout_text;
        std::int64_t code;
        json::Value body;
    };
    // In several cases no empty line separates headers and body, so the body begins at the first
    // line that does not read as a header. The text/plain case ends in two line feeds and keeps
    // one of them. A JSON string loses its quotes, and an answer without a body gives null.
    const std::vector<Case> cases = {
        // 204: the CLI prints an empty line after the headers.
        {"HTTP/1.1 204\ncontent-length: 0\n\n", 204, nullptr},
        {"HTTP/1.1 204", 204, nullptr},
        // A body that is not JSON stays text; only one trailing line feed goes.
        {"HTTP/1.1 200\ncontent-type: text/plain\nconstraint model text\n\n", 200,
         json::String("constraint model text\n")},
        {"HTTP/2 201\r\nlocation: /x\r\n\"quoted\"\n", 201, json::String("quoted")},
        {"HTTP/1.1 200\n[1,2]\n", 200, json::Array{1, 2}},
        {"HTTP/1.1 404 Not Found\n{\"message\":\"gone\"}\n", 404, json::Object{{"message", "gone"}}},
    };
    for (const Case& c : cases) {
        auto response = cli::rest::parse_included_response(c.stdout_text);
        ASSERT_TRUE(response) << c.stdout_text;
        EXPECT_EQ(response->status_code, c.code) << c.stdout_text;
        EXPECT_EQ(response->body, c.body) << c.stdout_text;
    }
}

// A text that does not begin like a status line is told apart from one that does but cannot be
// read. The code needs exactly three digits, so 20 and 2000 are both refused, and HTTP/x fails on
// its version even though 200 follows.
TEST(IncludedResponse, RefusesOutputWithoutStatusLine) {
    using Fault = cli::rest::IncludedResponseFault;
    EXPECT_EQ(cli::rest::parse_included_response("").error(), Fault::NoStatusLine);
    EXPECT_EQ(cli::rest::parse_included_response("{\"status\":0}").error(), Fault::NoStatusLine);
    EXPECT_EQ(cli::rest::parse_included_response("HTTP/1.1 20\n").error(), Fault::NoStatusCode);
    EXPECT_EQ(cli::rest::parse_included_response("HTTP/1.1 2000\n").error(), Fault::NoStatusCode);
    EXPECT_EQ(cli::rest::parse_included_response("HTTP/x 200\n").error(), Fault::NoStatusCode);
}

TEST(IncludedResponse, CliErrorTextDropsWarningsAndRedacts) {
    // The usage notice and the warnings from the fixture disappear, and the two remaining lines
    // are joined with a single space. The authorization value is redacted as in other CLI output.
    const std::string text =
        cli::rest::cli_error_text("You acknowledge and agree that the CLI tool may collect usage.\n\n" +
                                  read_fixture("rest_get_include_forcecolor.err") +
                                  "Error (SfError): refused\n\tauthorization: Bearer 00Dxx!secret\n");
    EXPECT_EQ(text, "Error (SfError): refused authorization: \"[REDACTED]\"");
}

TEST(RestChecks, PathsAndReasons) {
    EXPECT_TRUE(cli::rest::is_valid_rest_path("/services/data/v"));
    EXPECT_TRUE(cli::rest::is_valid_rest_path(kRecordPath));
    // The refused paths hold a query string, a percent escape, a space, a parent step or a
    // non-ASCII letter, lack the version part, or lie outside the data API.
    for (std::string_view bad :
         {"/services/data/v65.0/query?q=x", "/services/data/v65.0/a%20b", "/services/data/v65.0/a b",
          "/services/data/v65.0/../x", "/services/data/v65.0/é", "/services/data", "/other/v65"}) {
        EXPECT_FALSE(cli::rest::is_valid_rest_path(bad)) << bad;
    }
    // With several errors in the array, the first one supplies the reason, written as code and
    // message.
    const json::Value array =
        json::parse(R"([{"errorCode":"NOT_FOUND","message":"gone"},{"errorCode":"X","message":"y"}])").value();
    EXPECT_EQ(cli::rest::refusal_reason_from_body(&array), "NOT_FOUND: gone");
    // An array entry needs both errorCode and message, while a plain object, as in the next case,
    // gives its message without a code.
    const json::Value half = json::parse(R"([{"message":"gone"}])").value();
    EXPECT_EQ(cli::rest::refusal_reason_from_body(&half), std::nullopt);
    const json::Value object = json::parse(R"({"message":"bad"})").value();
    EXPECT_EQ(cli::rest::refusal_reason_from_body(&object), "bad");
    // A body that is text, or no body at all, gives no reason, so an HTML page does not end up in
    // an error message.
    const json::Value html = json::String("<html>");
    EXPECT_EQ(cli::rest::refusal_reason_from_body(&html), std::nullopt);
    EXPECT_EQ(cli::rest::refusal_reason_from_body(nullptr), std::nullopt);
}

// ---- Requests through the fake CLI ------------------------------------------------------------

class RestChannelTest : public FakeCliTest {
protected:
    // A new channel is built per request; it shares the fixture's gateway, so calls and logs
    // collect in one place.
    SfRestChannel channel() const { return SfRestChannel(gateway_, kTimeout); }
};

TEST_F(RestChannelTest, GetSendsNeitherIncludeNorJsonAndReturnsTheBodyAsPrinted) {
    scenario(fake::Scenario().orgs({"dh"}).on_prefix({"api", "request", "rest"}, capture("rest_get_noinclude")));
    auto printed = channel().get("dh", kRecordPath, token_);
    ASSERT_TRUE(printed) << printed.error().message();
    // The CLI's pretty print of the record, less the line feed it adds.
    std::string expected = read_fixture("rest_get_noinclude.out");
    expected.pop_back();
    EXPECT_EQ(*printed, expected);
    EXPECT_TRUE(printed->starts_with("{\n  \"attributes\": {\n"));

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    // Comparing the complete list also proves that no --include and no --json slipped in.
    EXPECT_EQ(recorded[0].args, (std::vector<std::string>{"api", "request", "rest", std::string(kRecordPath),
                                                          "--method", "GET", "--target-org", "dh"}));
    // The REST command logs no arguments and hides the record id.
    EXPECT_THAT(all_log(), HasSubstr("api request rest /services/data/v65.0/sobjects/Property__c/<id>"));
    EXPECT_THAT(all_log(), Not(HasSubstr("a01000000000001AAA")));
}

// A GET prints the body alone: what it printed is returned less the CLI's one line feed; a status of
// 400 or more is known only by the exit code, its reason from the error body the CLI printed, or
// from the CLI's own error when it printed none.
TEST_F(RestChannelTest, GetOutcomesAsTheCliPrintsThem) {
    struct Case {
        std::string name;
        fake::Answer answer;
        // A value here means that the request succeeds with this text; without one, the failure
        // message applies. An empty text is a success as well.
        std::optional<std::string> printed;
        std::string failure;
    };
    // This notice goes to the error stream even when a request succeeds, so it must not turn up as
    // the reason for a failure.
    const std::string beta_warning =
        "Warning: This command is currently in beta. Any aspect of this command can change without advanced notice. "
        "Don't use beta commands in your scripts.\n";
    // The message is formatted in two passes. The doubled braces become a single pair in the
    // first, and failed() fills that pair with the reason, or with nothing, in the second. A
    // reason that itself contains braces is not read as a format, since it arrives as an argument.
    const std::string refused = fmt::format("Salesforce REST request failed on {}{{}}. {}",
                                            "/services/data/v65.0/sobjects/Property__c/<id>", kHint);
    const auto failed = [&](std::string_view suffix) { return fmt::format(fmt::runtime(refused), suffix); };
    // A lone line feed with exit code 0 is an empty body and succeeds. Output without a final line
    // feed fails even with exit code 0, and so does no output at all. With a failing exit code, an
    // HTML page or an empty body leaves the message without a reason.
    const std::vector<Case> cases = {
        {"a raw body", fake::Answer().out("type Car;\nseats: 4\n\n").err(beta_warning), "type Car;\nseats: 4\n", ""},
        {"an empty body", fake::Answer().out("\n").err(beta_warning), "", ""},
        {"not found",
         fake::Answer()
             .out("[\n  {\n    \"message\": \"The requested resource does not exist\",\n    \"errorCode\": "
                  "\"NOT_FOUND\"\n  }\n]\n")
             .err(beta_warning)
             .exit_code(1),
         std::nullopt, failed(" (NOT_FOUND: The requested resource does not exist)")},
        {"an error page", fake::Answer().out("<html>oops</html>\n").err(beta_warning).exit_code(1), std::nullopt,
         failed("")},
        {"an empty error body", fake::Answer().out("\n").err(beta_warning).exit_code(1), std::nullopt, failed("")},
        {"the CLI's own error", fake::Answer().err(beta_warning + "Error (10): fetch failed\n").exit_code(10),
         std::nullopt, failed(" (Error (10): fetch failed)")},
        // Credentials in the printed error body are scrubbed from the reason.
        {"a credential in the error body",
         fake::Answer()
             .out(fmt::format("[{{\"errorCode\":\"INVALID_SESSION_ID\",\"message\":\"{}\"}}]\n",
                              ambrel::testing::kCredentialFailure))
             .exit_code(1),
         std::nullopt, failed(fmt::format(" (INVALID_SESSION_ID: {})", ambrel::testing::kScrubbedCredentialFailure))},
        // The CLI ends its print with a line feed: output without it was cut short.
        {"output cut short", fake::Answer().out("type Car;"), std::nullopt, failed("")},
        {"no output", fake::Answer(), std::nullopt, failed("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scenario(fake::Scenario().on_prefix({"api", "request", "rest"}, c.answer));
        auto printed = channel().get("dh", kRecordPath, token_);
        if (c.printed) {
            ASSERT_TRUE(printed) << printed.error().message();
            EXPECT_EQ(*printed, *c.printed);
        } else {
            ASSERT_FALSE(printed) << *printed;
            EXPECT_EQ(printed.error().message(), c.failure);
        }
    }
}

// PATCH asks for the headers, so the message can name the HTTP code, which a failed GET cannot.
TEST_F(RestChannelTest, HttpErrorNamesTheCodeAndTheReason) {
    scenario(fake::Scenario().orgs({"dh"}).on_prefix({"api", "request", "rest"}, capture("rest_get_404_include")));
    auto response = channel().patch("dh", kRecordPath, "{}", token_);
    ASSERT_FALSE(response);
    EXPECT_EQ(
        response.error().message(),
        fmt::format("Salesforce REST request failed with HTTP 404 on /services/data/v65.0/sobjects/Property__c/<id> "
                    "(NOT_FOUND: The requested resource does not exist). {}",
                    kHint));
}

TEST_F(RestChannelTest, UnknownAliasGivesTheCliErrorAsReason) {
    // Just dh is set up, so the CLI itself refuses the alias. Its error covers several lines,
    // which appear in the message joined into one.
    scenario(fake::Scenario().orgs({"dh"}));
    auto response = channel().get("nosuch", kRecordPath, token_);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(),
              fmt::format("Salesforce REST request failed on /services/data/v65.0/sobjects/Property__c/<id> (Error "
                          "(NamedOrgNotFoundError): Parsing --target-org No authorization information found for "
                          "nosuch. See more help with --help). {}",
                          kHint));
}

TEST_F(RestChannelTest, OutcomesOfOddAnswers) {
    struct Case {
        fake::Answer answer;
        std::string expected;
    };
    const std::string path = "/services/data/v65.0/sobjects/Account";
    // A failure can come from the status or from the exit code. 302 fails although the CLI exited
    // with 0. A 200 with exit code 1 fails too, but the message leaves out the code, because HTTP
    // 200 would not explain anything; the reason still comes from the body. A status that cannot
    // be read has its own wording, and no output at all gives the plain message.
    std::vector<Case> cases = {
        {fake::Answer().out("HTTP/1.1 302\nlocation: /x\n\n"),
         fmt::format("Salesforce REST request failed with HTTP 302 on {}. {}", path, kHint)},
        {fake::Answer().out("HTTP/1.1 200\n{\"message\":\"half\"}\n").exit_code(1),
         fmt::format("Salesforce REST request failed on {} (half). {}", path, kHint)},
        {fake::Answer().out("HTTP/1.1 abc\n"),
         fmt::format("Salesforce REST request failed without an HTTP status code on {}. {}", path, kHint)},
        {fake::Answer().exit_code(1), fmt::format("Salesforce REST request failed on {}. {}", path, kHint)},
        {fake::Answer().out("HTTP/1.1 500\n<html>oops</html>\n").exit_code(1),
         fmt::format("Salesforce REST request failed with HTTP 500 on {}. {}", path, kHint)},
        // An empty reason is still a reason: the body said something, if only nothing.
        {fake::Answer().out("HTTP/1.1 400\n{\"message\":\"\"}\n").exit_code(1),
         fmt::format("Salesforce REST request failed with HTTP 400 on {} (). {}", path, kHint)},
        {fake::Answer().out("HTTP/1.1 200\n{\"message\":\"\"}\n").exit_code(1),
         fmt::format("Salesforce REST request failed on {} (). {}", path, kHint)},
        // Credentials in a refusal's body or in the CLI's own error are scrubbed from the reason.
        {fake::Answer()
             .out(fmt::format("HTTP/1.1 401\n[{{\"errorCode\":\"INVALID_SESSION_ID\",\"message\":\"{}\"}}]\n",
                              ambrel::testing::kCredentialFailure))
             .exit_code(1),
         fmt::format("Salesforce REST request failed with HTTP 401 on {} (INVALID_SESSION_ID: {}). {}", path,
                     ambrel::testing::kScrubbedCredentialFailure, kHint)},
        {fake::Answer()
             .err(fmt::format("Error (RefreshTokenAuthError): {}\n", ambrel::testing::kCredentialFailure))
             .exit_code(1),
         fmt::format("Salesforce REST request failed on {} (Error (RefreshTokenAuthError): {}). {}", path,
                     ambrel::testing::kScrubbedCredentialFailure, kHint)},
    };
    for (const Case& c : cases) {
        // Replaces the answer of the case before, while the path and the request stay the same.
        scenario(fake::Scenario().on_prefix({"api", "request", "rest"}, c.answer));
        auto response = channel().patch("dh", path, "{}", token_);
        ASSERT_FALSE(response) << c.expected;
        EXPECT_EQ(response.error().message(), c.expected);
    }
}

TEST_F(RestChannelTest, BodyTravelsInAPrivateFileThatIsRemovedAfterwards) {
    scenario(
        fake::Scenario().orgs({"dh"}).on_prefix({"api", "request", "rest"}, capture("rest_post_composite_include")));
    auto response =
        channel().post("dh", "/services/data/v65.0/composite/sobjects", R"({"allOrNone":false,"records":[]})", token_);
    ASSERT_TRUE(response) << response.error().message();
    // The body arrives parsed, with one entry for each of the two records in the recorded answer.
    ASSERT_TRUE(response->body.is_array());
    EXPECT_EQ(response->body.as_array().size(), 2u);

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& args = recorded[0].args;
    // The count is checked with ASSERT because the lines below index into the list. The first four
    // arguments are the command and its path, the next two the method, then the body, --include
    // and the target org.
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[5], "POST");
    EXPECT_EQ(args[6], "--body");
    EXPECT_EQ(args[8], "--include");
    // The @ tells the CLI to read the body from a file, so the content itself stays off the
    // command line.
    ASSERT_TRUE(args[7].starts_with("@"));
    // Dropping the @ leaves the path. The request is over by now, so the name can still be checked
    // but the folder must be gone.
    const std::filesystem::path file = args[7].substr(1);
    EXPECT_EQ(file.filename(), "body.json");
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("quillary-rest-"));
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

// 204 means success without content, so the null body is a valid result here and not a parsing
// failure.
TEST_F(RestChannelTest, PatchAnsweredWith204HasANullBody) {
    scenario(fake::Scenario().on_prefix({"api", "request", "rest"}, capture("rest_patch_include")));
    auto response = channel().patch("dh", kRecordPath, R"({"Description__c":"patched"})", token_);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status_code, 204);
    EXPECT_TRUE(response->body.is_null());
    EXPECT_EQ(calls().at(0).args.at(5), "PATCH");
}

// The ids go into the query string, separated by commas. The channel builds this path itself; a
// query string in a path given by the caller is refused, as the refusal test below shows. The
// version comes without its v, and a body argument is sent even though the ids are in the path.
TEST_F(RestChannelTest, DeleteSendsTheIdsAndAnEmptyObjectBody) {
    scenario(fake::Scenario().on_prefix({"api", "request", "rest"}, capture("rest_delete_include")));
    const std::vector<std::string> ids = {"a00000hWjN798pqAUA", "a00000000000999ZZZ"};
    auto response = channel().delete_composite("dh", "65.0", ids, token_);
    ASSERT_TRUE(response) << response.error().message();
    const auto args = calls().at(0).args;
    // With allOrNone=false, one record that cannot be deleted does not undo the others.
    EXPECT_EQ(args.at(3),
              "/services/data/v65.0/composite/sobjects?ids=a00000hWjN798pqAUA,a00000000000999ZZZ&allOrNone=false");
    EXPECT_EQ(args.at(5), "DELETE");
    EXPECT_EQ(args.at(6), "--body");
}

// Each of these requests has to be stopped before a process starts. The scenario has no answers,
// and the empty call list at the end covers the whole series.
TEST_F(RestChannelTest, RefusalsBeforeAnythingRuns) {
    scenario(fake::Scenario());
    const std::vector<std::string> none;
    // One more than the 200 ids a single request may carry; the empty list above is the other end
    // of the range.
    const std::vector<std::string> too_many(201, "a00000000000999ZZZ");
    // The first id is fine and the second has a hyphen, so the check cannot stop at the first
    // entry.
    const std::vector<std::string> bad_id = {"a00000000000999ZZZ", "a0000-0000009ZZ"};
    const std::vector<std::string> one = {"a00000000000999ZZZ"};
    const std::string unsupported = "Salesforce REST request failed: the request path is not supported.";
    EXPECT_EQ(channel().get("dh", "/services/data/v65.0/query?q=SELECT", token_).error().message(), unsupported);
    EXPECT_EQ(channel().post("dh", "/services/data/v65.0/../x", "{}", token_).error().message(), unsupported);
    EXPECT_EQ(channel().delete_composite("dh", "65.0", none, token_).error().message(),
              "Salesforce REST request failed: a delete request carries from 1 to 200 record ids.");
    EXPECT_EQ(channel().delete_composite("dh", "65.0", too_many, token_).error().message(),
              "Salesforce REST request failed: a delete request carries from 1 to 200 record ids.");
    // The version becomes part of the path, so it is checked like one. With v65.0 the path would
    // get its v twice.
    for (std::string_view version : {"", "65..0", "v65.0"}) {
        EXPECT_EQ(channel().delete_composite("dh", version, one, token_).error().message(), unsupported) << version;
    }
    EXPECT_EQ(channel().delete_composite("dh", "65.0", bad_id, token_).error().message(),
              "Salesforce REST request failed: a record id does not look like a Salesforce id.");
    // A blank alias is a mistake in the calling code and not a failed request, so it throws
    // instead of returning an error. The cast to void discards the result on purpose.
    EXPECT_THROW((void)channel().get(" \t", kRecordPath, token_), support::ProgrammingError);
    EXPECT_TRUE(calls().empty());
}

TEST_F(RestChannelTest, CancelledBeforeStartIsTheGatewaysCancellation) {
    scenario(fake::Scenario());
    token_.cancel();
    // The channel passes the gateway's cancellation on without wrapping it in a request failure,
    // so is_cancelled() still tells callers what happened.
    auto response = channel().get("dh", kRecordPath, token_);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is_cancelled());
    EXPECT_TRUE(calls().empty());
}

TEST_F(RestChannelTest, FolderLeftBehindAfterSuccessKeepsTheResponseAndIsLogged) {
    const RestResponse ok{json::Object{{"id", "a00000hWjN798pqAUA"}}, 201};
    // Calls the last step of a body request directly, with a removal error supplied as an
    // argument, so no folder has to be made impossible to remove. The server has already carried
    // out the request, so the response must survive; turning it into an error could make a caller
    // send the same record again.
    auto settled = cli::rest::settle_body_request(
        ok, "/tmp/quillary-rest-AbC123", std::make_error_code(std::errc::device_or_resource_busy),
        "/services/data/v65.0/sobjects/Broker__c/a00000hWjN798pqAUA", gateway_);
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, ok);
    const std::string log = all_log();
    // The leftover folder is logged with its path so that it can be found, while the record id in
    // the request path is still hidden.
    EXPECT_THAT(log, HasSubstr("\"event\":\"failure\""));
    EXPECT_THAT(log, HasSubstr("/tmp/quillary-rest-AbC123"));
    EXPECT_THAT(log, HasSubstr("sobjects/Broker__c/<id>"));

    // After a failed request the removal's error adds nothing.
    const cli::CatalogError failure = cli::CatalogError::Message{"failed"};
    auto failed =
        cli::rest::settle_body_request(std::unexpected(failure), "/tmp/quillary-rest-AbC123",
                                       std::make_error_code(std::errc::device_or_resource_busy), "/x", gateway_);
    ASSERT_FALSE(failed);
    // The request's own error is what the caller needs, so the removal error does not replace it.
    EXPECT_EQ(failed.error(), failure);
}

}  // namespace
}  // namespace ambrel::catalogs_test
