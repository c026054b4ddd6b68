#include "cli/gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/catalog_results.hpp"
#include "logging/log_sink.hpp"
#include "support/credentials.hpp"
#include "support/doubles.hpp"
#include "text/text.hpp"

namespace ambrel::cli {
namespace {

using namespace std::chrono_literals;
using ambrel::testing::CapturingLogWriter;
using ambrel::testing::ScriptedRunner;
using ambrel::testing::TestToken;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Args = std::vector<std::string>;

struct Harness {
    explicit Harness(logging::LogLevel level = logging::LogLevel::Standard)
        : log(logging::LogSink::create(writer, level)),
          gateway("/opt/sf/bin/sf", std::make_unique<ScriptedRunner>(state), log, cache) {}

    void script(ScriptedRunner::Outcome outcome) {
        std::lock_guard lock(state->mutex);
        state->outcomes.push_back(std::move(outcome));
    }
    std::vector<ambrel::testing::RunnerCall> calls() const {
        std::lock_guard lock(state->mutex);
        return state->calls;
    }

    std::shared_ptr<ScriptedRunner::State> state = std::make_shared<ScriptedRunner::State>();
    std::shared_ptr<CapturingLogWriter> writer = std::make_shared<CapturingLogWriter>();
    std::shared_ptr<logging::LogSink> log;
    std::shared_ptr<CliCommandCache> cache = CliCommandCache::create();
    SfCliGateway gateway;
    domain::NeverCancelled never;
};

constexpr std::string_view kOrgList = R"({"status":0,"result":{"nonScratchOrgs":[]}})";

TEST(SfCliGateway, AppendsJsonOnceAndRunsTheExecutableWithTheCallersSettings) {
    Harness h;
    h.script(ScriptedRunner::output(std::string(kOrgList)));
    ASSERT_TRUE(h.gateway.execute_inner({"org", "list", "--skip-connection-status"}, std::nullopt, 120s, h.never));
    ASSERT_TRUE(h.gateway.execute_inner({"org", "list", "--json"}, std::filesystem::path("/work/p"), 600s, h.never,
                                        {{"SF_TEMP_SHOW_SECRETS", "false"}}));

    const auto calls = h.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments, (Args{"/opt/sf/bin/sf", "org", "list", "--skip-connection-status", "--json"}));
    EXPECT_EQ(calls[0].timeout, 120s);
    EXPECT_FALSE(calls[0].working_directory);
    EXPECT_EQ(calls[1].arguments, (Args{"/opt/sf/bin/sf", "org", "list", "--json"}));
    EXPECT_EQ(calls[1].working_directory, std::filesystem::path("/work/p"));
    // The fixed pairs first, then the caller's, which win on a clash.
    EXPECT_EQ(calls[1].environment, (std::vector<EnvironmentPair>{{"SF_DISABLE_AUTOUPDATE", "1"},
                                                                  {"SF_SKIP_NEW_VERSION_CHECK", "true"},
                                                                  {"FORCE_COLOR", "0"},
                                                                  {"SF_TEMP_SHOW_SECRETS", "false"}}));
}

TEST(SfCliGateway, ReturnsTheParsedAnswerWhateverItsStatus) {
    Harness h;
    h.script(ScriptedRunner::output(R"({"status":1,"name":"Err","message":"m"})", 1, "warn", false));
    auto result = h.gateway.execute_inner({"project", "deploy", "start"}, std::nullopt, 1s, h.never);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 1);
    EXPECT_EQ(result->stderr_text, "warn");
    EXPECT_EQ(*json::find(result->json, "status"), json::Value(1));
}

TEST(SfCliGateway, AnswersRepeatedReadOnlyCommandsFromTheCacheWithoutRunningOrLogging) {
    Harness h;
    h.cache->begin_operation(true);
    h.script(ScriptedRunner::output(std::string(kOrgList)));
    const Args query{"data", "query", "--query", "SELECT Id FROM Account", "--target-org", "dh"};

    auto first = h.gateway.execute_inner(query, std::nullopt, 120s, h.never);
    auto second = h.gateway.execute_inner(query, std::nullopt, 120s, h.never);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(h.calls().size(), 1u);
    EXPECT_EQ(h.writer->lines().size(), 1u);

    // With extra environment the cache is neither asked nor fed.
    ASSERT_TRUE(h.gateway.execute_inner(query, std::nullopt, 120s, h.never, {{"A", "1"}}));
    h.cache->begin_operation(true);
    ASSERT_TRUE(h.gateway.execute_inner(query, std::nullopt, 120s, h.never, {{"A", "1"}}));
    ASSERT_TRUE(h.gateway.execute_inner(query, std::nullopt, 120s, h.never, {{"A", "1"}}));
    EXPECT_EQ(h.calls().size(), 4u);
}

TEST(SfCliGateway, RemembersOnlyAnswersWithIntegerStatusZeroExitZeroAndNoTimeOut) {
    struct Case {
        std::string name;
        ProcessOutput output;
        bool cached;
    };
    const std::vector<Case> cases = {
        {"status 0", ScriptedRunner::output(R"({"status":0})"), true},
        {"null document", ScriptedRunner::output("null"), false},
        {"status 0.0", ScriptedRunner::output(R"({"status":0.0})"), false},
        {"status text", ScriptedRunner::output(R"({"status":"0"})"), false},
        {"status 1", ScriptedRunner::output(R"({"status":1})", 1), false},
        {"exit code 1", ScriptedRunner::output(R"({"status":0})", 1), false},
        {"timed out", ScriptedRunner::output(R"({"status":0})", 0, "", true), false},
        // "version" answers without an envelope, as the real CLI does.
        {"version answer",
         ScriptedRunner::output(R"({"architecture":"linux-x64","cliVersion":"@salesforce/cli/2.116.6"})"), true},
        {"version answer, exit code 1",
         ScriptedRunner::output(R"({"architecture":"linux-x64","cliVersion":"@salesforce/cli/2.116.6"})", 1), false},
        {"no status, no version", ScriptedRunner::output(R"({"architecture":"linux-x64"})"), false},
        {"version not text", ScriptedRunner::output(R"({"cliVersion":2})"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.cache->begin_operation(true);
        h.script(c.output);
        ASSERT_TRUE(h.gateway.execute_inner({"version"}, std::nullopt, 1s, h.never));
        ASSERT_TRUE(h.gateway.execute_inner({"version"}, std::nullopt, 1s, h.never));
        EXPECT_EQ(h.calls().size(), c.cached ? 1u : 2u);
    }
}

TEST(SfCliGateway, NullOutputParsesAsAJsonNull) {
    Harness h;
    h.script(ScriptedRunner::output("null"));
    auto result = h.gateway.execute_inner({"version"}, std::nullopt, 1s, h.never);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->json.is_null());
}

TEST(SfCliGateway, RedactsSecretsFromTheTextsItReturnsButKeepsTheParsedAnswer) {
    Harness h;
    h.script(ScriptedRunner::output(
        R"({"status":0,"result":{"AccessToken":"tok-1","SET-COOKIE":["sid=2"],"authorization":{"scheme":"Bearer","value":"b-3"},"accessTokenX":"visible"}})",
        0, "refreshing\nclientSecret=cs-4 and more\n"));
    auto result = h.gateway.execute_inner({"org", "display"}, std::nullopt, 1s, h.never);
    ASSERT_TRUE(result);
    EXPECT_EQ(
        result->stdout_text,
        R"({"status":0,"result":{"AccessToken":"[REDACTED]","SET-COOKIE":"[REDACTED]","authorization":"[REDACTED]","accessTokenX":"visible"}})");
    EXPECT_EQ(result->stderr_text, "refreshing\nclientSecret=\"[REDACTED]\"\n");
    // The parsed answer is the caller's to read, unredacted.
    EXPECT_EQ(json::write_compact(*json::find(*json::find(result->json, "result"), "AccessToken")), R"("tok-1")");
}

TEST(SfCliGateway, BlankOutputIsNoJsonAndIsLogged) {
    Harness h;
    h.script(ScriptedRunner::output(" \n\t ", 1, "Error (X): accessToken: abc"));
    auto result = h.gateway.execute_inner({"org", "list"}, std::nullopt, 1s, h.never);
    ASSERT_FALSE(result);
    const auto* no_json = result.error().get_if<CliError::NoJson>();
    ASSERT_NE(no_json, nullptr);
    EXPECT_EQ(result.error().message(), "Salesforce CLI returned no JSON (exit code 1, timed out: false)");
    EXPECT_EQ(no_json->stderr_text, "Error (X): accessToken: \"[REDACTED]\"");
    EXPECT_EQ(no_json->exit_code, 1);

    const auto lines = h.writer->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("outcome"), "error");
    EXPECT_EQ(lines[0].at("error"), "Salesforce CLI returned no JSON (exit code 1, timed out: false)");
    EXPECT_EQ(lines[0].at("exitCode"), 1);
}

TEST(SfCliGateway, OutputThatIsNotOneDocumentIsMalformedJsonWithItsPosition) {
    Harness h;
    h.script(ScriptedRunner::output("{\"status\":0}\n{\"second\":1}", 0, "", true));
    auto result = h.gateway.execute_inner({"org", "list"}, std::nullopt, 1s, h.never);
    ASSERT_FALSE(result);
    const auto* malformed = result.error().get_if<CliError::MalformedJson>();
    ASSERT_NE(malformed, nullptr);
    EXPECT_EQ(malformed->line, 2u);
    EXPECT_EQ(malformed->column, 1u);
    EXPECT_TRUE(malformed->timed_out);
    EXPECT_EQ(result.error().message(), "Salesforce CLI returned malformed JSON (exit code 0, timed out: true)");
}

TEST(SfCliGateway, ATokenCancelledBeforeTheCallRunsAndLogsNothing) {
    Harness h;
    TestToken token;
    token.cancel();
    auto result = h.gateway.execute_inner({"version"}, std::nullopt, 1s, token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CliError::cancelled("Salesforce CLI command was cancelled before start"));
    auto raw = h.gateway.execute_raw({"api", "request", "rest", "/services/data/v60.0"}, std::nullopt, 1s, token);
    ASSERT_FALSE(raw);
    EXPECT_TRUE(raw.error().is_cancelled());
    EXPECT_TRUE(h.calls().empty());
    EXPECT_TRUE(h.writer->lines().empty());
}

TEST(SfCliGateway, ACancellationNoticedAfterTheRunFailsOnlyReadOnlyCommands) {
    struct Case {
        Args arguments;
        bool cancelled;
    };
    const std::vector<Case> cases = {
        {Args{"data", "query", "--query", "SELECT Id FROM Account"}, true},
        {Args{"org", "list", "metadata", "--metadata-type", "ApexClass"}, true},
        {Args{"version"}, true},
        // Commands that may have changed the org keep their outcome.
        {Args{"project", "deploy", "start", "--target-org", "dh"}, false},
        {Args{"data", "upsert", "bulk", "--sobject", "Account"}, false},
        {Args{"project", "retrieve", "start"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(gateway::log_command(c.arguments));
        Harness h;
        h.cache->begin_operation(true);
        TestToken token;
        h.state->during_run = [&] { token.cancel(); };
        h.script(ScriptedRunner::output(R"({"status":0,"result":{"id":"0Af"}})"));
        auto result = h.gateway.execute_inner(c.arguments, std::nullopt, 1s, token);
        const auto lines = h.writer->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].at("exitCode"), 0);
        if (c.cancelled) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), CliError::cancelled("Salesforce CLI command was cancelled"));
            EXPECT_EQ(lines[0].at("error"), "Salesforce CLI command was cancelled");
            // Nothing of a cancelled run is remembered.
            h.state->during_run = nullptr;
            ASSERT_TRUE(h.gateway.execute_inner(c.arguments, std::nullopt, 1s, h.never));
            EXPECT_EQ(h.calls().size(), 2u);
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(lines[0].at("outcome"), "ok");
        }
    }
}

TEST(SfCliGateway, ARunnerFailureIsLoggedWithoutOutputAndReturnedInTheCliSentence) {
    Harness h;
    const CliError failure = CliError::process("Could not start Salesforce CLI process: No such file or directory",
                                               std::make_error_code(std::errc::no_such_file_or_directory));
    h.script(std::unexpected(process::ProcessError{process::ProcessError::Kind::StartFailed,
                                                   std::make_error_code(std::errc::no_such_file_or_directory)}));
    auto result = h.gateway.execute_inner({"org", "list", "--target-org", "dh"}, std::nullopt, 1s, h.never);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure);

    const auto lines = h.writer->lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    EXPECT_FALSE(line.contains("exitCode"));
    EXPECT_EQ(line.at("stdoutBytes"), 0);
    EXPECT_EQ(line.at("stderrBytes"), 0);
    EXPECT_FALSE(line.contains("timedOut"));
    EXPECT_EQ(line.at("error").as_string(), failure.message());
    EXPECT_EQ(line.at("org"), "dh");
}

TEST(SfCliGateway, LogsCommandWordsOrgByteCountsAndArgumentsOnlyAtTheDetailedLevel) {
    for (auto level : {logging::LogLevel::Standard, logging::LogLevel::Detailed}) {
        Harness h(level);
        h.script(ScriptedRunner::output(std::string(kOrgList), 0, "éé", true));
        ASSERT_TRUE(
            h.gateway.execute_inner({"data", "query", "--query", R"({"refreshToken":"r-5"})", "--target-org", "dh"},
                                    std::nullopt, 1s, h.never));
        const auto lines = h.writer->lines();
        ASSERT_EQ(lines.size(), 1u);
        const auto& line = lines[0];
        EXPECT_EQ(line.at("event"), "cli");
        EXPECT_EQ(line.at("command"), "data query");
        EXPECT_EQ(line.at("org"), "dh");
        EXPECT_EQ(line.at("stdoutBytes"), kOrgList.size());
        EXPECT_EQ(line.at("stderrBytes"), 4);
        EXPECT_EQ(line.at("timedOut"), true);
        EXPECT_EQ(line.at("outcome"), "ok");
        EXPECT_THAT(h.writer->raw_lines()[0], Not(HasSubstr("r-5")));
        if (level == logging::LogLevel::Detailed) {
            const auto& argv = line.at("argv").as_array();
            ASSERT_EQ(argv.size(), 7u);
            EXPECT_EQ(argv[3], R"({"refreshToken":"[REDACTED]"})");
            EXPECT_EQ(argv[6], "--json");
        } else {
            EXPECT_FALSE(line.contains("argv"));
        }
    }
}

TEST(SfCliGateway, ARestRequestLogsItsRedactedPathAndNoArguments) {
    Harness h(logging::LogLevel::Detailed);
    h.script(ScriptedRunner::output("HTTP/1.1 200 OK\n{}"));
    const Args arguments{"api",      "request", "rest",      "/services/data/v60.0/sobjects/Account/001000000000001AAA",
                         "--method", "GET",     "--include", "--target-org",
                         "dh"};
    ASSERT_TRUE(h.gateway.execute_raw(arguments, std::nullopt, 1s, h.never));
    const auto lines = h.writer->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("command"), "api request rest /services/data/v60.0/sobjects/Account/<id>");
    EXPECT_FALSE(lines[0].contains("argv"));
}

TEST(SfCliGateway, RawModeRunsTheArgumentsAsGivenAndNeverCaches) {
    Harness h;
    h.cache->begin_operation(true);
    const std::string raw =
        "HTTP/1.1 200 OK\nset-cookie: sid=abc\ncontent-type: application/json\n{\n  \"accessToken\": \"t-6\"\n}\n";
    h.script(ScriptedRunner::output(raw, 0, "Warning: beta"));
    const Args query{"data", "query", "--query", "SELECT Id FROM Account"};

    auto first = h.gateway.execute_raw(query, std::nullopt, 1s, h.never);
    auto second = h.gateway.execute_raw(query, std::nullopt, 1s, h.never);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    const auto calls = h.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments, (Args{"/opt/sf/bin/sf", "data", "query", "--query", "SELECT Id FROM Account"}));
    EXPECT_EQ(first->raw_stdout, raw);
    EXPECT_THAT(first->stdout_text, HasSubstr("set-cookie: \"[REDACTED]\""));
    EXPECT_THAT(first->stdout_text, HasSubstr("\"accessToken\": \"[REDACTED]\""));
    EXPECT_THAT(first->stdout_text, Not(HasSubstr("t-6")));
    EXPECT_EQ(first->stderr_text, "Warning: beta");
    EXPECT_EQ(h.writer->lines().size(), 2u);

    // A later JSON-mode call is not answered from anything raw mode saw.
    h.state->outcomes.clear();
    h.script(ScriptedRunner::output(std::string(kOrgList)));
    ASSERT_TRUE(h.gateway.execute_inner(query, std::nullopt, 1s, h.never));
    EXPECT_EQ(h.calls().size(), 3u);
}

TEST(SfCliGateway, RawModeAcceptsBlankOutputAndReportsTheExitCode) {
    Harness h;
    h.script(ScriptedRunner::output("", 2, "Error (NamedOrgNotFoundError): Parsing --target-org"));
    auto result = h.gateway.execute_raw({"api", "request", "rest", "/services/data/v60.0"}, std::nullopt, 1s, h.never);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 2);
    EXPECT_EQ(result->raw_stdout, "");
}

TEST(SfCliGateway, BuildersReplaceTheLogAndTheCache) {
    Harness h;
    auto other_writer = std::make_shared<CapturingLogWriter>();
    auto other_cache = CliCommandCache::create();
    SfCliGateway gateway = SfCliGateway("sf", std::make_unique<ScriptedRunner>(h.state))
                               .with_log(logging::LogSink::create(other_writer, logging::LogLevel::Standard))
                               .with_cache(other_cache);
    EXPECT_EQ(gateway.cache(), other_cache);
    h.script(ScriptedRunner::output(std::string(kOrgList)));
    ASSERT_TRUE(gateway.execute_inner({"org", "list"}, std::nullopt, 1s, h.never));
    EXPECT_EQ(other_writer->lines().size(), 1u);
}

TEST(SfCliGateway, NoSecretReachesTheLogOrTheTextsItHandsOut) {
    for (std::string key :
         {"accessToken", "refreshToken", "Authorization", "CLIENTSECRET", "sfdxAuthUrl", "set-cookie"}) {
        SCOPED_TRACE(key);
        Harness h(logging::LogLevel::Detailed);
        const std::string json_out = R"({"status":0,"result":{")" + key + R"(":"v4lue-json"}})";
        const std::string text_err = "note: " + key + ": v4lue-text\n";
        h.script(ScriptedRunner::output(json_out, 0, text_err));
        const Args arguments{"org",
                             "display",
                             "--arg",
                             R"({")" + key + R"(":"v4lue-arg"})",
                             key + "=v4lue-assign",
                             "https://user:v4lue-url@example.com/x"};
        auto result = h.gateway.execute_inner(arguments, std::nullopt, 1s, h.never);
        ASSERT_TRUE(result);
        EXPECT_THAT(result->stdout_text, HasSubstr(R"(":"[REDACTED]")"));
        EXPECT_THAT(result->stderr_text, HasSubstr(key + ": \"[REDACTED]\""));
        for (const auto& text : {result->stdout_text, result->stderr_text}) EXPECT_THAT(text, Not(HasSubstr("v4lue")));

        const std::string line = h.writer->raw_lines().at(0);
        EXPECT_THAT(line, HasSubstr("[REDACTED]"));
        EXPECT_THAT(line, HasSubstr("https://example.com/x"));
        EXPECT_THAT(line, Not(HasSubstr("v4lue")));

        // Failures carry only redacted output as well.
        h.state->outcomes.clear();
        h.script(ScriptedRunner::output("Error: " + key + "=v4lue-malformed", 1, text_err));
        auto malformed = h.gateway.execute_inner({"org", "display"}, std::nullopt, 1s, h.never);
        ASSERT_FALSE(malformed);
        const auto* details = malformed.error().get_if<CliError::MalformedJson>();
        ASSERT_NE(details, nullptr);
        EXPECT_THAT(details->stdout_text, HasSubstr("[REDACTED]"));
        EXPECT_THAT(details->stdout_text + details->stderr_text, Not(HasSubstr("v4lue")));
    }
}

// A failing answer that holds an auth URL and an access token, as JSON (status 1), as text without
// JSON, and as malformed JSON: neither credential reaches a text the gateway hands out, its failure's
// text or the session log, and the catalogue detail built from the answer carries neither.
TEST(SfCliGateway, NoCredentialOfAFailingAnswerReachesItsTextsOrTheLog) {
    using ambrel::testing::kAccessTokenBody;
    using ambrel::testing::kAuthUrlSecret;
    using ambrel::testing::kCredentialFailure;
    using ambrel::testing::kScrubbedCredentialFailure;
    const std::string failure(kCredentialFailure);
    const std::string json_failure = R"({"status":1,"name":"RefreshTokenAuthError","message":")" + failure + R"("})";
    struct Case {
        std::string name;
        std::string stdout_text;
        std::string stderr_text;
    };
    const std::vector<Case> cases = {
        {"a JSON failure", json_failure, "Error (RefreshTokenAuthError): " + failure + "\n"},
        {"no JSON", "", failure},
        {"malformed JSON", "Error: " + failure, failure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(logging::LogLevel::Detailed);
        h.script(ScriptedRunner::output(c.stdout_text, 1, c.stderr_text));
        auto result = h.gateway.execute_inner({"project", "retrieve", "start", "--target-org", "me@example.com"},
                                              std::nullopt, 1s, h.never);
        std::string handed_out;
        if (result) {
            handed_out = result->stdout_text + result->stderr_text;
            EXPECT_THAT(result->stdout_text, HasSubstr(std::string(kScrubbedCredentialFailure)));
            auto judged = catalogs::require_successful_catalog_command(*result, "retrieve command", "Retry.");
            ASSERT_FALSE(judged);
            handed_out += judged.error().message();
            EXPECT_THAT(judged.error().message(), HasSubstr(std::string(kScrubbedCredentialFailure)));
        } else if (const auto* no_json = result.error().get_if<CliError::NoJson>()) {
            handed_out = no_json->stdout_text + no_json->stderr_text + result.error().message();
            EXPECT_EQ(no_json->stderr_text, kScrubbedCredentialFailure);
        } else {
            const auto* malformed = result.error().get_if<CliError::MalformedJson>();
            ASSERT_NE(malformed, nullptr);
            handed_out = malformed->stdout_text + malformed->stderr_text + result.error().message();
            EXPECT_EQ(malformed->stdout_text, "Error: " + std::string(kScrubbedCredentialFailure));
        }
        for (const std::string& line : h.writer->raw_lines()) handed_out += line;
        EXPECT_THAT(handed_out, Not(HasSubstr(std::string(kAuthUrlSecret))));
        EXPECT_THAT(handed_out, Not(HasSubstr(std::string(kAccessTokenBody))));
    }
}

TEST(GatewayLogWords, CommandTextAndOrg) {
    EXPECT_EQ(gateway::log_command(Args{"org", "list", "--skip-connection-status"}), "org list");
    EXPECT_EQ(gateway::log_command(Args{"project", "", "start", "-o", "x"}), "project  start");
    EXPECT_EQ(gateway::log_command(Args{}), "");
    EXPECT_EQ(gateway::log_command(Args{"api", "request", "rest", "/services/data/v60.0/x?ids=a,b", "/plain"}),
              "api request rest /services/data/v60.0/x?ids=<2 ids> /plain");

    EXPECT_EQ(gateway::log_org(Args{"data", "query", "--target-org", "dh", "--target-org", "x"}), "dh");
    EXPECT_EQ(gateway::log_org(Args{"data", "query", "--target-org"}), std::nullopt);
    EXPECT_EQ(gateway::log_org(Args{"data", "query", "--target-org", "--json"}), std::nullopt);
    EXPECT_EQ(gateway::log_org(Args{"data", "query"}), std::nullopt);
}

TEST(AuthFailure, ShortensLongAliasesTo64CharactersAndAnEllipsis) {
    const std::string alias64(64, 'a');
    EXPECT_EQ(auth_failure::shortened(alias64), alias64);
    EXPECT_EQ(auth_failure::shortened(alias64 + "b"), alias64 + "\xE2\x80\xA6");
    const std::string accented = std::string(32, 'a') + std::string(33, 'x').replace(0, 0, "é");
    EXPECT_EQ(text::count_chars(auth_failure::shortened(accented)), 65u);
}

}  // namespace
}  // namespace ambrel::cli
