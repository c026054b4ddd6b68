// The deploy gateway end to end over the real process runner and the fake `sf` replaying answers of
// the real CLI byte for byte: command lines, working folder, outcomes and recorded values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "cli/gateway.hpp"
#include "cli/resolver.hpp"
#include "deployment/deploy_gateway/gateway.hpp"
#include "fakes/fake_sf.hpp"
#include "process/process_runner.hpp"
#include "support/credentials.hpp"
#include "support/doubles.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::deployment {

// A quick deploy's answer as a failing test shows it: its rows, and the sentence of one without an outcome.
void PrintTo(const QuickDeployAnswer& answer, std::ostream* out) {
    *out << "QuickDeployAnswer{succeeded: " << answer.succeeded << ", rows:";
    for (const auto& row : answer.components) *out << " " << row.type << " " << row.full_name << ";";
    *out << " may still apply: \"" << answer.may_still_apply.value_or("") << "\"}";
}

}  // namespace ambrel::deployment

namespace ambrel::deployment::deploy_gateway {

// A deploy's result as a failing test shows it: its variant and its texts.
void PrintTo(const MetadataDeployResult& result, std::ostream* out) {
    std::visit(
        [out](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, MetadataDeployResult::Succeeded>) {
                *out << "Succeeded{" << value.job_id << ", tests run: " << value.run_tests_enabled << "}";
            } else if constexpr (std::is_same_v<Value, MetadataDeployResult::ComponentFailures>) {
                *out << "ComponentFailures{" << value.failures.size() << " tied, \"" << value.message << "\", "
                     << value.listed_deployed.size() << " listed as deployed}";
            } else if constexpr (std::is_same_v<Value, MetadataDeployResult::Failed>) {
                *out << "Failed{\"" << value.message << "\"}";
            } else {
                *out << "Error{\"" << value.message << "\", may still apply: " << value.may_still_apply << "}";
            }
        },
        result.value);
}

namespace {

using ambrel::testing::fake_sf::Answer;
using ambrel::testing::fake_sf::FakeSf;
using ambrel::testing::fake_sf::Scenario;
using ambrel::testing::fake_sf::ScopedFakeSf;
using Result = MetadataDeployResult;

constexpr const char* kOrg = "dana.admin@dreamhouse.standin";
// A command's sleep longer than the test may run (ctest gives each test 300 s).
constexpr int kOutlastsTheTest = 600'000;

struct Harness {
    Harness(const Scenario& scenario, DeployOptions options = {}) {
        fake.write(scenario);
        installed.emplace(fake);
        cli = std::make_shared<cli::SfCliGateway>(cli::SfCliExecutableResolver::for_this_process().resolve(),
                                                  std::make_unique<process::DefaultProcessRunner>());
        gateway.emplace(std::move(options), cli);
        std::filesystem::create_directories(project() / "force-app");
    }
    std::filesystem::path project() const { return fake.dir() / "project"; }
    Result deploy(const RequestedComponents& requested = {{"ApexClass", "PropertyController"}},
                  const std::string& org = kOrg) {
        return gateway->deploy(project() / "force-app", project(), org, requested, never);
    }
    FakeSf fake;
    std::optional<ScopedFakeSf> installed;
    std::shared_ptr<cli::SfCliGateway> cli;
    std::optional<SfCliMetadataDeployGateway> gateway;
    domain::NeverCancelled never;
};

// How the no-outcome sentence names a job the CLI remembers sending to this org with the same
// components since the command started: never as this deploy's.
std::string meanwhile_clause(std::string_view job) {
    if (job.empty()) return {};
    return fmt::format(
        " (a job sent to this org with the same components meanwhile, which may be this deploy's or another's: {})",
        job);
}

// What a deploy says when the answer of its start gave no outcome and no job of its own is known; with
// `meanwhile`, the job of this org and these components that the CLI remembers sending since the
// command started, named only as what it is.
std::string start_gave_no_outcome(std::string_view cause, std::string_view meanwhile = {}) {
    return fmt::format(
        "The Salesforce CLI's answer to the deployment gave no outcome ({}); the org may have applied this "
        "deployment or may still apply it{}. Check the deployment status in the org, or compare again, before "
        "deploying again.",
        cause, meanwhile_clause(meanwhile));
}

// The same for a validation.
std::string validation_gave_no_outcome(std::string_view cause, std::string_view meanwhile = {}) {
    return fmt::format(
        "The Salesforce CLI's answer to the deployment gave no outcome ({}); the org may still finish this "
        "validation{}, which changes nothing in the org.",
        cause, meanwhile_clause(meanwhile));
}

std::vector<std::string> start_line(const std::string& source, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"project", "deploy", "start",  "--source-dir",      source, "--target-org", kOrg,
                                  "--wait",  "30",     "--json", "--ignore-conflicts"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(DeployGatewayOverFakeSf, ASuccessfulStartSucceedsWithItsJobAndCounts) {
    Harness h(Scenario().on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_ok")));
    EXPECT_EQ(h.deploy(), (Result{Result::Succeeded{"0Af000gTHfPUbD9CML", false}}));
    const auto calls = h.fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, start_line((h.project() / "force-app").string()));
    EXPECT_EQ(std::filesystem::path(calls[0].cwd), h.project());
    EXPECT_EQ(h.gateway->recorded_tests(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(h.gateway->recorded_deployed_count(), 1u);
    EXPECT_EQ(h.gateway->recorded_test_failures(), std::nullopt);
}

TEST(DeployGatewayOverFakeSf, FlagsComeInTheirOrderAndTheSourceFolderIsNormalised) {
    DeployOptions options;
    options.check_only = true;
    options.ignore_errors = true;
    options.tests = std::vector<std::string>{"TestA", "TestB"};
    Harness h(Scenario().on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_ok")), options);
    h.gateway->deploy(h.project() / "force-app" / ".." / "force-app", h.project(), kOrg,
                      {{"ApexClass", "PropertyController"}}, h.never);
    const auto calls = h.fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, start_line((h.project() / "force-app").string(),
                                        {"--dry-run", "--ignore-errors", "--test-level", "RunSpecifiedTests", "--tests",
                                         "TestA", "--tests", "TestB"}));
}

TEST(DeployGatewayOverFakeSf, AnEmptyTestListSendsNoTestFlags) {
    DeployOptions options;
    options.tests = std::vector<std::string>{};
    Harness h(Scenario()
                  .on_contains({"--test-level"}, Answer::capture("deploy_start_runspecified_notests"))
                  .on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_ok")),
              options);
    EXPECT_EQ(h.deploy(), (Result{Result::Succeeded{"0Af000gTHfPUbD9CML", false}}));
    EXPECT_EQ(h.fake.calls().at(0).args, start_line((h.project() / "force-app").string()));
}

TEST(DeployGatewayOverFakeSf, TheClisRefusalOfATestLevelWithoutTestsIsAnError) {
    Harness h(
        Scenario().on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_runspecified_notests")));
    EXPECT_EQ(h.deploy(),
              (Result{Result::Error{"NoTestsSpecifiedError: You must specify tests using the --tests flag if the "
                                    "--test-level flag is set to RunSpecifiedTests."}}));
}

TEST(DeployGatewayOverFakeSf, AComponentFailureTiesToItsClassByTypeNameAndFile) {
    Harness h(Scenario().on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_compfail")));
    const auto result = h.deploy({{"ApexClass", "BrokenOnPurpose"}, {"ApexClass", "PropertyController"}});
    // The job failed: nothing deployed, though only one component failed (the answer still lists the other
    // among its successes, which is kept as what it said).
    EXPECT_EQ(result, (Result{Result::ComponentFailures{
                          {{{"ApexClass", "BrokenOnPurpose"}, "Variable does not exist: undefinedThing"}},
                          "Variable does not exist: undefinedThing",
                          false,
                          "Variable does not exist: undefinedThing",
                          false,
                          {{"ApexClass", "PropertyController"}}}}));
}

TEST(DeployGatewayOverFakeSf, IgnoreErrorsWithItsStatus68StillTiesTheFailure) {
    DeployOptions options;
    options.ignore_errors = true;
    Harness h(Scenario().on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_ignore_errors")),
              options);
    const auto result = h.deploy({{"ApexClass", "BrokenOnPurpose"}, {"ApexClass", "PropertyController"}});
    const auto* failures = std::get_if<Result::ComponentFailures>(&result.value);
    ASSERT_NE(failures, nullptr);
    ASSERT_EQ(failures->failures.size(), 1u);
    EXPECT_EQ(failures->failures[0].first, (MetadataComponentKey{"ApexClass", "BrokenOnPurpose"}));
    EXPECT_FALSE(failures->has_unmatched);
    // A partial success deployed the rest.
    EXPECT_EQ(failures->rejection, std::nullopt);
}

TEST(DeployGatewayOverFakeSf, AFailedApexTestIsAWholeRejectionAndIsRecorded) {
    Harness h(Scenario().on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_testfail")));
    const auto result = h.deploy();
    const auto* failed = std::get_if<Result::Failed>(&result.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_THAT(failed->message,
                ::testing::HasSubstr("Apex test failures: TestPropertyController.getPagedPropertyList: "
                                     "System.AssertException: Assertion Failed"));
    EXPECT_EQ(h.gateway->recorded_tests(), (std::pair<std::uint32_t, std::uint32_t>{3, 1}));
    EXPECT_EQ(h.gateway->recorded_test_failures(),
              "Apex test failures: TestPropertyController.getPagedPropertyList: System.AssertException: "
              "Assertion Failed");
}

TEST(DeployGatewayOverFakeSf, AValidationWithTestsLeavesItsJob) {
    DeployOptions options;
    options.check_only = true;
    Harness h(Scenario().on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_dryrun_tests")), options);
    EXPECT_EQ(h.deploy(), (Result{Result::Succeeded{"0Af000PspBlSzT5CSK", true}}));
}

TEST(DeployGatewayOverFakeSf, AFailedValidationTiesItsFailure) {
    DeployOptions options;
    options.check_only = true;
    Harness h(Scenario().on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_dryrun_compfail")), options);
    const auto result = h.deploy({{"ApexClass", "BrokenOnPurpose"}, {"ApexClass", "PropertyController"}});
    EXPECT_TRUE(std::holds_alternative<Result::ComponentFailures>(result.value));
}

TEST(DeployGatewayOverFakeSf, APendingStartIsReportedOnce) {
    struct Case {
        const char* report;
        Result expected;
    };
    const Case cases[] = {
        {"deploy_report_done", Result{Result::ComponentFailures{
                                   {{{"ApexClass", "BrokenOnPurpose"}, "Variable does not exist: undefinedThing"}},
                                   "Variable does not exist: undefinedThing",
                                   false,
                                   "Variable does not exist: undefinedThing",
                                   false,
                                   {{"ApexClass", "PropertyController"}}}}},
        {"deploy_report_pending",
         Result{Result::Error{"Salesforce deployment job did not reach a terminal state. Job 0Af000Ylw3hUchVCCS "
                              "may still complete in the target.",
                              true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        Harness h(Scenario()
                      .on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_async"))
                      .on_prefix({"project", "deploy", "report"}, Answer::capture(c.report)));
        EXPECT_EQ(h.deploy({{"ApexClass", "BrokenOnPurpose"}, {"ApexClass", "PropertyController"}}), c.expected);
        const auto calls = h.fake.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].args,
                  (std::vector<std::string>{"project", "deploy", "report", "--job-id", "0Af000Ylw3hUchVCCS",
                                            "--target-org", kOrg, "--wait", "30", "--json"}));
        EXPECT_EQ(std::filesystem::path(calls[1].cwd), h.project());
    }
}

// A cancel once the start command was launched stops the command, not the job in the org: the outcome
// says so and names the job when the CLI printed its id; a validation's says that it changes nothing;
// the command's process group is gone. The slow command would outlast the test's whole allowance, so
// only the cancel can have ended it. A cancel before that sends nothing.
TEST(DeployGatewayOverFakeSf, ACancelWhileTheOrgDeploysSaysTheJobMayStillApply) {
    const std::string kStillApplies =
        "Cancelled while the org was deploying; the org may still apply this deployment{}. Check the deployment "
        "status in the org before deploying again.";
    const std::string kStillValidates =
        "Cancelled while the org was validating; the org may still finish this validation{}; it changes nothing in "
        "the org.";
    struct Case {
        const char* name;
        bool pending_start;
        bool check_only;
        std::string expected;
    };
    const Case cases[] = {
        {"during the start", false, false, fmt::format(fmt::runtime(kStillApplies), "")},
        {"during the report of a pending job", true, false,
         fmt::format(fmt::runtime(kStillApplies), " (job 0Af000Ylw3hUchVCCS)")},
        {"during the start of a validation", false, true, fmt::format(fmt::runtime(kStillValidates), "")},
        {"during the report of a pending validation", true, true,
         fmt::format(fmt::runtime(kStillValidates), " (job 0Af000Ylw3hUchVCCS)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ambrel::testing::TempDir dir;
        const auto running = dir.path() / "running";
        Answer slow;
        slow.file(running.string(), "").sleep_ms(kOutlastsTheTest);
        Scenario scenario;
        if (c.pending_start) {
            scenario.on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_async"))
                .on_prefix({"project", "deploy", "report"}, slow);
        } else {
            scenario.on_prefix({"project", "deploy", "start"}, slow);
        }
        DeployOptions options;
        options.check_only = c.check_only;
        Harness h(scenario, options);
        const ambrel::testing::TestToken token([&] { return std::filesystem::exists(running); });
        EXPECT_EQ(h.gateway->deploy(h.project() / "force-app", h.project(), kOrg, {{"ApexClass", "PropertyController"}},
                                    token),
                  (Result{Result::Error{c.expected, true}}));
        const auto calls = h.fake.calls();
        ASSERT_EQ(calls.size(), c.pending_start ? 2u : 1u);
        EXPECT_EQ(calls.back().args.at(2), c.pending_start ? "report" : "start");
        EXPECT_NE(::kill(static_cast<pid_t>(-calls.back().pgid), 0), 0) << "the stopped command's group still runs";
    }

    Harness h(Scenario().otherwise(Answer::capture("deploy_start_ok")));
    ambrel::testing::TestToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(h.gateway->deploy(h.project() / "force-app", h.project(), kOrg, {{"ApexClass", "PropertyController"}},
                                cancelled),
              (Result{Result::Error{"Salesforce metadata deployment was cancelled."}}));
    EXPECT_TRUE(h.fake.calls().empty());
}

TEST(DeployGatewayOverFakeSf, AnExpiredWaitFollowsTheJobThatGoesOn) {
    Harness h(Scenario()
                  .on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_clienttimeout"))
                  .on_prefix({"project", "deploy", "report"}, Answer::capture("deploy_report_after_timeout")));
    EXPECT_EQ(h.deploy(), (Result{Result::Succeeded{"0Af000djxqBuhqACAR", false}}));
    EXPECT_EQ(h.fake.calls().at(1).args.at(4), "0Af000djxqBuhqACAR");
}

TEST(DeployGatewayOverFakeSf, ASourceConflictIsNeverReachedAndStillReadsAsAnError) {
    // The conflict answer only comes without --ignore-conflicts, which every start carries.
    Harness h(Scenario()
                  .on_contains({"--ignore-conflicts"}, Answer::capture("deploy_tracked_ignore_conflicts"))
                  .otherwise(Answer::capture("deploy_tracked_conflict")));
    EXPECT_TRUE(std::holds_alternative<Result::Succeeded>(h.deploy().value));

    cli::CliJsonResult conflict;
    conflict.json = *json::parse(R"({"name":"SourceConflictError","message":"2 conflicts detected","exitCode":1,
        "data":[{"state":"Conflict"}],"status":1})");
    conflict.exit_code = 1;
    EXPECT_EQ(h.gateway->classify(conflict, {{"ApexClass", "A"}}),
              (DeployResponse{Result{Result::Error{"SourceConflictError: 2 conflicts detected"}}}));
}

TEST(DeployGatewayOverFakeSf, BlankAliasAndEmptySetStartNothing) {
    Harness h{Scenario()};
    EXPECT_EQ(h.deploy({{"ApexClass", "A"}}, "   "), (Result{Result::Error{"Target Salesforce alias is blank."}}));
    EXPECT_EQ(h.deploy({}),
              (Result{Result::Error{"No Salesforce metadata components were requested for deployment."}}));
    EXPECT_TRUE(h.fake.calls().empty());
}

TEST(DeployGatewayOverFakeSf, AnAliasWithSpacesIsPassedAsGiven) {
    Harness h(Scenario().otherwise(Answer::capture("deploy_start_ok")));
    h.deploy({{"ApexClass", "PropertyController"}}, " dh ");
    EXPECT_EQ(h.fake.calls().at(0).args.at(6), " dh ");
}

TEST(DeployGatewayOverFakeSf, AnUnknownOrgIsTheClisOwnError) {
    Harness h(Scenario().orgs({"dh"}));
    const auto result = h.deploy({{"ApexClass", "A"}}, "nosuch");
    const auto* error = std::get_if<Result::Error>(&result.value);
    ASSERT_NE(error, nullptr);
    EXPECT_THAT(error->message, ::testing::StartsWith("NamedOrgNotFoundError: Parsing --target-org  No authorization "
                                                      "information found for nosuch."));
}

// Once the start command has run, an answer that gives no outcome is no failure of the deploy: the org
// may have applied the job. Without a job to ask the org about, the outcome says so, how the command
// ended and the first characters of what it said, and nothing else is run.
TEST(DeployGatewayOverFakeSf, AnAnswerLostOnceTheJobWasSentSaysTheOrgMayHaveAppliedIt) {
    const auto deploying = [](std::string_view cause) { return start_gave_no_outcome(cause); };
    // A CLI that prints pages of its answer around a warning: the sentence keeps 200 characters of it.
    std::string pages = "Warning: the CLI was updated.\n{\"status\": 0, \"result\": {\"files\": [";
    for (int i = 0; i < 2000; ++i) pages += "{\"state\": \"Changed\", \"type\": \"ApexClass\"},";
    const std::string shown =
        std::string(text::first_chars(SfCliMetadataDeployGateway::safe_text(pages), 200)) + "\u2026";
    struct Case {
        const char* name;
        Answer answer;
        bool check_only;
        std::string expected;
    };
    const Case cases[] = {
        {"no output", Answer().exit_code(1), false, deploying("it printed no answer, exit code 1")},
        {"killed while it waits", Answer().signal(SIGKILL), false, deploying("it was ended by a signal")},
        {"output that is no JSON", Answer().out("oops\n").err("broken\tpipe\n").exit_code(1), false,
         deploying("it printed no readable answer, exit code 1; it said: broken pipe")},
        {"pages of output around the JSON", Answer().out(pages), false,
         deploying("it printed no readable answer, exit code 0; it said: " + shown)},
        {"a validation without output", Answer().exit_code(1), true,
         "The Salesforce CLI's answer to the deployment gave no outcome (it printed no answer, exit code 1); the org "
         "may still finish this validation, which changes nothing in the org."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployOptions options;
        options.check_only = c.check_only;
        Harness h(Scenario().on_prefix({"project", "deploy", "start"}, c.answer), options);
        EXPECT_EQ(h.deploy(), (Result{Result::Error{c.expected, true}}));
        EXPECT_EQ(h.fake.calls().size(), 1u);
    }
}

// A job that this command's own output names around a lost answer is asked of the org once, and the org's
// answer is the deploy's outcome. A job the CLI remembers sending since the command started is never
// asked nor taken for this command's, even when its org, its kind and its components are this command's:
// the user's terminal may have sent it. The no-outcome sentence names it only as what it is.
TEST(DeployGatewayOverFakeSf, OnlyAJobThisCommandPrintedIsAskedOfTheOrg) {
    const std::string start_ok =
        ambrel::testing::read_file(ambrel::testing::fake_sf::capture_path("deploy_start_ok.out"));
    const Result succeeded{Result::Succeeded{"0Af000djxqBuhqACAR", false}};
    const auto left_to_the_org = [](std::string_view cause, std::string_view meanwhile) {
        return Result{Result::Error{start_gave_no_outcome(cause, meanwhile), true}};
    };
    // What the CLI remembers: an older job, and one sent since the command started to this org (its
    // manifest names the class, or, in the last case, another component).
    const auto remembered = [](const std::filesystem::path& state, const char* member) {
        const std::string manifest = (state / "manifestCache" / "0Af000djxqBuhqACAR.xml").string();
        return Answer()
            .file(manifest, fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Package "
                                        "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <types>\n        "
                                        "<members>{}</members>\n        <name>ApexClass</name>\n    </types>\n    "
                                        "<version>65.0</version>\n</Package>\n",
                                        member))
            .file(
                (state / "deploy-cache.json").string(),
                fmt::format(
                    R"({{"0Af000gTHfPUbD9CML":{{"target-org":"{}","timestamp":"2026-12-10T22:40:00.000Z"}},)"
                    R"("0Af000djxqBuhqACAR":{{"dry-run":false,"target-org":"{}","ignore-conflicts":true,"api":"SOAP",)"
                    R"("wait":30,"isMdapi":false,"manifest":"{}","timestamp":"2026-12-10T22:45:52.323Z"}}}})",
                    kOrg, kOrg, manifest));
    };
    struct Case {
        const char* name;
        std::function<Answer(const std::filesystem::path&)> start;
        const char* report;  // the report's capture; none: no report may run
        std::string job;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"a job printed around the JSON",
         [&](const std::filesystem::path&) { return Answer().out("Warning: a plugin was updated.\n" + start_ok); },
         "deploy_report_after_timeout", "0Af000gTHfPUbD9CML", succeeded},
        {"a job printed before the command was killed",
         [&](const std::filesystem::path&) { return Answer().out("Deploy ID: 0Af000djxqBuhqACAR\n").signal(SIGKILL); },
         "deploy_report_after_timeout", "0Af000djxqBuhqACAR", succeeded},
        {"a job the CLI remembers sending to this org with these components",
         [&](const auto& state) { return remembered(state, "PropertyController").signal(SIGKILL); }, nullptr, "",
         left_to_the_org("it was ended by a signal", "0Af000djxqBuhqACAR")},
        {"an error of the CLI once such a job went out",
         [&](const auto& state) {
             return remembered(state, "PropertyController")
                 .out(R"({"status":1,"name":"Error","message":"socket hang up","exitCode":1})")
                 .exit_code(1);
         },
         nullptr, "", left_to_the_org("it said: Error: socket hang up", "0Af000djxqBuhqACAR")},
        {"a job the CLI remembers for another package",
         [&](const auto& state) { return remembered(state, "Other").signal(SIGKILL); }, nullptr, "",
         left_to_the_org("it was ended by a signal", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ambrel::testing::TempDir home;
        const auto state = home.path() / ".sf";
        std::filesystem::create_directories(state);
        std::ofstream(state / "deploy-cache.json") << fmt::format(
            R"({{"0Af000gTHfPUbD9CML":{{"target-org":"{}","timestamp":"2026-12-10T22:40:00.000Z"}}}})", kOrg);
        Scenario scenario;
        scenario.on_prefix({"project", "deploy", "start"}, c.start(state));
        scenario.on_prefix({"project", "deploy", "report"}, Answer::capture("deploy_report_after_timeout"));
        DeployOptions options;
        options.cli_state_folder = state;
        Harness h(scenario, options);
        EXPECT_EQ(h.deploy(), c.expected);
        const auto calls = h.fake.calls();
        EXPECT_EQ(calls.size(), c.report != nullptr ? 2u : 1u);
        if (c.report != nullptr && calls.size() == 2) {
            EXPECT_EQ(calls[1].args, (std::vector<std::string>{"project", "deploy", "report", "--job-id", c.job,
                                                               "--target-org", kOrg, "--wait", "30", "--json"}));
        }
    }
}

// A deploy with the CLI's memory in a private home: the fake remembers what it sends there as the real
// CLI does. With `terminal`, the user's terminal deploys beside it: a `sf` first on PATH runs
// `project deploy` with those arguments (the first the verb; "{source}" standing for
// `terminal_source()`) and TERMINAL=1 in its environment (a second deploy, which the CLI remembers too)
// as this deploy's own command of that verb starts, then this deploy's command.
struct BesideTheTerminal {
    BesideTheTerminal(const Scenario& scenario, DeployOptions options,
                      const std::optional<std::vector<std::string>>& terminal = std::nullopt) {
        fake.write(scenario);
        installed.emplace(fake);
        home_variable.emplace("HOME", home.path().string());
        std::filesystem::create_directories(home.path() / ".sf");
        if (terminal) {
            const auto bin = home.path() / "bin";
            std::vector<std::string> words = *terminal;
            for (auto& word : words) {
                if (word == "{source}") word = terminal_source().string();
            }
            ambrel::testing::fake_sf::write_terminal_beside(bin, words);
            path_variable.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
        }
        options.cli_state_folder = home.path() / ".sf";
        std::filesystem::create_directories(project() / "force-app");
        cli = std::make_shared<cli::SfCliGateway>(cli::SfCliExecutableResolver::for_this_process().resolve(),
                                                  std::make_unique<process::DefaultProcessRunner>());
        gateway.emplace(std::move(options), cli);
    }
    // A package of these classes.
    static void write_classes(const std::filesystem::path& source, const std::vector<std::string>& names) {
        const auto classes = source / "main" / "default" / "classes";
        std::filesystem::create_directories(classes);
        for (const auto& name : names) {
            std::ofstream(classes / (name + ".cls")) << "public class " << name << " {}\n";
            std::ofstream(classes / (name + ".cls-meta.xml")) << "<ApexClass/>\n";
        }
    }
    std::filesystem::path project() const { return home.path() / "project"; }
    std::filesystem::path terminal_source() const { return home.path() / "terminal" / "force-app"; }
    Result deploy(const std::string& org = kOrg) {
        return gateway->deploy(project() / "force-app", project(), org, {{"ApexClass", "A"}, {"ApexClass", "B"}},
                               never);
    }
    std::vector<ambrel::testing::fake_sf::RecordedCall> reports() const {
        std::vector<ambrel::testing::fake_sf::RecordedCall> found;
        for (auto& call : fake.calls()) {
            if (call.args.size() > 2 && call.args[2] == "report") found.push_back(std::move(call));
        }
        return found;
    }
    FakeSf fake;
    ambrel::testing::TempDir home;
    std::optional<ScopedFakeSf> installed;
    std::optional<ambrel::testing::ScopedVariable> home_variable;
    std::optional<ambrel::testing::ScopedVariable> path_variable;
    std::shared_ptr<cli::SfCliGateway> cli;
    std::optional<SfCliMetadataDeployGateway> gateway;
    domain::NeverCancelled never;
};

// The user's terminal deploys beside this deploy, through the same CLI and its job memory. Whatever the
// memory holds, no job of it is asked of the org or taken for this deploy's: a deploy or validation whose
// command printed nothing ends on the no-outcome sentence, which names a job sent since the command
// started to this org with exactly these components, of this kind, only as one that may be this
// deploy's or another's (the terminal's, when it sent exactly the same); an answer that says nothing
// was sent is its own failure.
TEST(DeployGatewayOverFakeSf, AJobTheCliRemembersIsNeverTakenForThisDeploys) {
    const std::string killed_cause = "it was ended by a signal";
    const std::string terminal_job = "0Af000gTHfPUbD9CML";
    const std::string our_job = "0Af000djxqBuhqACAR";
    const Answer killed = Answer().signal(SIGKILL);
    const Answer expired =
        Answer()
            .out(R"({"name":"sf:INVALID_SESSION_ID","message":"INVALID_SESSION_ID: Session expired or invalid",)"
                 R"("exitCode":1,"status":1,"code":"sf:INVALID_SESSION_ID"})")
            .exit_code(1);
    const auto deploy_left = [&](std::string_view meanwhile) {
        return Result{Result::Error{start_gave_no_outcome(killed_cause, meanwhile), true}};
    };
    const auto validation_left = [&](std::string_view meanwhile) {
        return Result{Result::Error{validation_gave_no_outcome(killed_cause, meanwhile), true}};
    };
    struct Case {
        const char* name;
        // The terminal's classes, org and further flags; none: no terminal.
        std::vector<std::string> terminal_classes;
        std::string terminal_org;
        std::vector<std::string> terminal_flags;
        Answer ours;
        bool validation;
        std::string alias;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"a new job of another org",
         {"A", "B"},
         "other.admin@elsewhere.standin",
         {},
         killed,
         false,
         kOrg,
         deploy_left("")},
        {"a new job of this org naming one of the classes", {"A"}, kOrg, {}, killed, false, kOrg, deploy_left("")},
        {"a new validation beside a deploy", {"A", "B"}, kOrg, {"--dry-run"}, killed, false, kOrg, deploy_left("")},
        {"a new deploy beside a validation", {"A", "B"}, kOrg, {}, killed, true, kOrg, validation_left("")},
        {"a refused session beside a new deploy of the same classes",
         {"A", "B"},
         kOrg,
         {},
         expired,
         false,
         kOrg,
         Result{Result::Error{"INVALID_SESSION_ID: Session expired or invalid"}}},
        // The terminal sends exactly what this deploy sends, to the same org, while this deploy's command
        // is killed before it sends anything.
        {"the terminal's deploy of exactly these classes while this command printed nothing",
         {"A", "B"},
         kOrg,
         {},
         killed,
         false,
         kOrg,
         deploy_left(terminal_job)},
        {"the terminal's validation of exactly these classes while this validation printed nothing",
         {"A", "B"},
         kOrg,
         {"--dry-run"},
         killed,
         true,
         kOrg,
         validation_left(terminal_job)},
        // This deploy's own job, which the CLI remembers though its command printed nothing, is no more
        // certainly this deploy's than the terminal's would be.
        {"this deploy's own job beside the terminal's",
         {"A"},
         kOrg,
         {},
         Answer(killed).sends_job(our_job),
         false,
         kOrg,
         deploy_left(our_job)},
        {"this deploy's own job, sent through an alias",
         {},
         "",
         {},
         Answer(killed).sends_job(our_job),
         false,
         "dh",
         deploy_left(our_job)},
        {"two jobs of exactly these classes",
         {"A", "B"},
         kOrg,
         {},
         Answer(killed).sends_job(our_job),
         false,
         kOrg,
         deploy_left("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::vector<std::string>> terminal;
        if (!c.terminal_classes.empty()) {
            terminal = std::vector<std::string>{"start",        "--source-dir", "{source}", "--target-org",
                                                c.terminal_org, "--wait",       "30",       "--json"};
            terminal->insert(terminal->end(), c.terminal_flags.begin(), c.terminal_flags.end());
        }
        Scenario scenario;
        scenario.on_prefix({"project", "deploy", "report"}, Answer::capture("deploy_report_after_timeout"))
            .on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_ok").sends_job(terminal_job),
                       {{"TERMINAL", "1"}})
            .on_prefix({"project", "deploy", "start"}, c.ours);
        DeployOptions options;
        options.check_only = c.validation;
        BesideTheTerminal h(scenario, options, terminal);
        if (terminal) BesideTheTerminal::write_classes(h.terminal_source(), c.terminal_classes);
        BesideTheTerminal::write_classes(h.project() / "force-app", {"A", "B"});
        std::filesystem::create_directories(h.home.path() / ".sfdx");
        std::ofstream(h.home.path() / ".sfdx" / "alias.json") << fmt::format(R"({{"orgs":{{"dh":"{}"}}}})", kOrg);
        EXPECT_EQ(h.deploy(c.alias), c.expected);
        EXPECT_TRUE(h.reports().empty());
    }
}

// A cancel while this deploy's command runs, beside the terminal's deploy of exactly the same classes to
// the same org: the sentence names the terminal's job only as one sent meanwhile with the same components,
// and nothing is asked of the org.
TEST(DeployGatewayOverFakeSf, ACancelNamesAJobSentMeanwhileOnlyAsSuch) {
    ambrel::testing::TempDir dir;
    const auto running = dir.path() / "running";
    Answer slow;
    slow.file(running.string(), "").sleep_ms(kOutlastsTheTest);
    Scenario scenario;
    scenario.on_prefix({"project", "deploy", "report"}, Answer::capture("deploy_report_after_timeout"))
        .on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_ok").sends_job("0Af000gTHfPUbD9CML"),
                   {{"TERMINAL", "1"}})
        .on_prefix({"project", "deploy", "start"}, slow);
    BesideTheTerminal h(
        scenario, DeployOptions{},
        std::vector<std::string>{"start", "--source-dir", "{source}", "--target-org", kOrg, "--wait", "30", "--json"});
    BesideTheTerminal::write_classes(h.terminal_source(), {"A", "B"});
    BesideTheTerminal::write_classes(h.project() / "force-app", {"A", "B"});
    const ambrel::testing::TestToken token([&] { return std::filesystem::exists(running); });
    EXPECT_EQ(h.gateway->deploy(h.project() / "force-app", h.project(), kOrg, {{"ApexClass", "A"}, {"ApexClass", "B"}},
                                token),
              (Result{Result::Error{"Cancelled while the org was deploying; the org may still apply this deployment" +
                                        meanwhile_clause("0Af000gTHfPUbD9CML") +
                                        ". Check the deployment status in the org before deploying again.",
                                    true}}));
    EXPECT_TRUE(h.reports().empty());
}

// Once the start command may have sent the job, an error of the CLI that gives no outcome is no failure
// of the deploy, whatever the CLI failed on: its job memory a folder or not writable (the job went out,
// but the CLI could not remember it), the connection lost. Without a job to ask, the org may have applied
// it. An error that says nothing was sent stays the deploy's failure.
TEST(DeployGatewayOverFakeSf, AnErrorOnceTheJobMayHaveGoneOutLeavesItToTheOrg) {
    const auto said = [](std::string_view words) { return start_gave_no_outcome(fmt::format("it said: {}", words)); };
    const std::string eperm = "EPERM: operation not permitted, open '/home/dana/.sf/deploy-cache.json'";
    struct Case {
        const char* name;
        Answer start;
        bool cache_is_a_folder;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"a job memory that is a folder", Answer::capture("deploy_start_ok").sends_job("0Af000gTHfPUbD9CML"), true,
         Result{Result::Error{said("Error: EISDIR: illegal operation on a directory, read"), true}}},
        {"a job memory not writable",
         Answer()
             .out(fmt::format(R"({{"name":"Error","message":"{}","exitCode":1,"code":"EPERM","status":1}})", eperm))
             .exit_code(1),
         false, Result{Result::Error{said("Error: " + eperm), true}}},
        {"a connection lost", Answer().out(R"({"status":1,"name":"Error","message":"socket hang up"})").exit_code(1),
         false, Result{Result::Error{said("Error: socket hang up"), true}}},
        {"an org the CLI holds no authorization for",
         Answer()
             .out(R"({"name":"NamedOrgNotFoundError","message":"No authorization information found for dh.",)"
                  R"("status":1})")
             .exit_code(1),
         false, Result{Result::Error{"NamedOrgNotFoundError: No authorization information found for dh."}}},
        {"an expired refresh token",
         Answer()
             .out(R"({"name":"RefreshTokenAuthError","message":"Error authenticating with the refresh token due to: )"
                  R"(expired access/refresh token","status":1})")
             .exit_code(1),
         false,
         Result{Result::Error{"RefreshTokenAuthError: Error authenticating with the refresh token due to: expired "
                              "access/refresh token"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BesideTheTerminal h(Scenario().on_prefix({"project", "deploy", "start"}, c.start), DeployOptions{});
        BesideTheTerminal::write_classes(h.project() / "force-app", {"A", "B"});
        if (c.cache_is_a_folder) std::filesystem::create_directories(h.home.path() / ".sf" / "deploy-cache.json");
        EXPECT_EQ(h.deploy(), c.expected);
        EXPECT_EQ(h.fake.calls().size(), 1u);
    }
}

// The one report of a job the server knows (the start found it queued, or its lost answer named it) that
// gives no outcome either leaves the job to the org, naming it; so does an error of the CLI there.
TEST(DeployGatewayOverFakeSf, AReportWithoutAnOutcomeLeavesTheJobToTheOrg) {
    const auto report_said = [](std::string_view cause) {
        return fmt::format(
            "The Salesforce CLI's report of the deployment gave no outcome ({}); the org may have applied this "
            "deployment or may still apply it (job 0Af000Ylw3hUchVCCS). Check the deployment status in the org, or "
            "compare again, before deploying again.",
            cause);
    };
    struct Case {
        const char* name;
        Answer start;
        Answer report;
        std::string expected;
    };
    const Case cases[] = {
        {"a queued job whose report printed nothing", Answer::capture("deploy_start_async"), Answer().exit_code(1),
         report_said("it printed no answer, exit code 1")},
        {"a queued job whose report was killed", Answer::capture("deploy_start_async"), Answer().signal(SIGKILL),
         report_said("it was ended by a signal")},
        {"a queued job whose report is an error of the CLI", Answer::capture("deploy_start_async"),
         Answer().out(R"({"status":1,"name":"Error","message":"socket hang up","exitCode":1})").exit_code(1),
         report_said("it said: Error: socket hang up")},
        {"a lost answer naming the job, whose report printed nothing",
         Answer().out("Deploy ID: 0Af000Ylw3hUchVCCS\n").signal(SIGKILL), Answer().exit_code(1),
         report_said("it printed no answer, exit code 1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(Scenario()
                      .on_prefix({"project", "deploy", "start"}, c.start)
                      .on_prefix({"project", "deploy", "report"}, c.report));
        EXPECT_EQ(h.deploy(), (Result{Result::Error{c.expected, true}}));
        ASSERT_EQ(h.fake.calls().size(), 2u);
    }
}

// The org's word on a finished job decides: a success answer printed by a CLI that then ends with
// another exit code is a success.
TEST(DeployGatewayOverFakeSf, ASuccessAnswerWithANonZeroExitIsASuccess) {
    Harness h(Scenario().on_prefix(
        {"project", "deploy", "start"},
        Answer().out_file(ambrel::testing::fake_sf::capture_path("deploy_start_ok.out")).exit_code(1)));
    EXPECT_EQ(h.deploy(), (Result{Result::Succeeded{"0Af000gTHfPUbD9CML", false}}));
}

// A failing start, report or quick deploy whose answer holds an auth URL and an access token: the
// error names the CLI's reason with both scrubbed.
TEST(DeployGatewayOverFakeSf, CredentialsInAFailingAnswerNeverReachTheError) {
    using ambrel::testing::kAccessTokenBody;
    using ambrel::testing::kAuthUrlSecret;
    const Answer refused =
        Answer()
            .out(fmt::format(R"({{"status":1,"name":"RefreshTokenAuthError","message":"{}","exitCode":1}})",
                             ambrel::testing::kCredentialFailure))
            .err(std::string(ambrel::testing::kCredentialFailure))
            .exit_code(1);
    // A start and a report name the error; a quick deploy gives the CLI's message alone.
    const std::string scrubbed(ambrel::testing::kScrubbedCredentialFailure);
    struct Case {
        const char* road;
        Scenario scenario;
    };
    const std::vector<Case> cases = {
        {"deploy start", Scenario().on_prefix({"project", "deploy", "start"}, refused)},
        {"deploy report", Scenario()
                              .on_prefix({"project", "deploy", "start"}, Answer::capture("deploy_start_async"))
                              .on_prefix({"project", "deploy", "report"}, refused)},
        {"quick deploy", Scenario().on_prefix({"project", "deploy", "quick"}, refused)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        Harness h(c.scenario);
        std::string message;
        std::string expected = "RefreshTokenAuthError: " + scrubbed;
        if (std::string_view(c.road) == "quick deploy") {
            // A refused sign-in sent nothing: the answer says so, and the validated job stays.
            auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_TRUE(answer->components.empty());
            EXPECT_EQ(answer->may_still_apply, std::nullopt);
            ASSERT_TRUE(answer->not_sent.has_value());
            message = *answer->not_sent;
        } else {
            const auto result = h.deploy();
            const auto* error = std::get_if<Result::Error>(&result.value);
            ASSERT_NE(error, nullptr);
            message = error->message;
        }
        EXPECT_THAT(message, ::testing::HasSubstr(expected));
        EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr(std::string(kAuthUrlSecret))));
        EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr(std::string(kAccessTokenBody))));
    }
}

TEST(DeployGatewayOverFakeSf, QuickDeploySkipsTheManifestRowAndRunsItsLine) {
    Harness h(Scenario().on_prefix({"project", "deploy", "quick"}, Answer::capture("deploy_quick")));
    auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->succeeded);
    EXPECT_EQ(answer->components,
              (std::vector<deployment::QuickDeployComponent>{
                  {"ApexClass", "PropertyController", "Component deployed successfully.", true, false}}));
    const auto calls = h.fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"project", "deploy", "quick", "--job-id", "0Af000PspBlSzT5CSK",
                                                       "--target-org", kOrg, "--wait", "30", "--json"}));
    EXPECT_EQ(std::filesystem::path(calls[0].cwd), h.project());
}

// A quick deploy the org refused at sign-in (an expired session, a refresh token it no longer takes) sent
// nothing: the answer says so with the CLI's words, and is no failure, so that the ticket is kept.
TEST(DeployGatewayOverFakeSf, AQuickDeployRefusedAtSignInSaysNothingWasSent) {
    Harness h(Scenario().on_prefix(
        {"project", "deploy", "quick"},
        Answer()
            .out(R"({"name":"sf:INVALID_SESSION_ID","message":"INVALID_SESSION_ID: Session expired or invalid",)"
                 R"("exitCode":1,"status":1,"code":"sf:INVALID_SESSION_ID"})")
            .exit_code(1)));
    auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->not_sent, "INVALID_SESSION_ID: Session expired or invalid");
    EXPECT_EQ(answer->may_still_apply, std::nullopt);
    EXPECT_TRUE(answer->components.empty());
}

TEST(DeployGatewayOverFakeSf, ASecondQuickDeployReportsTheClisReason) {
    Harness h(Scenario().on_prefix({"project", "deploy", "quick"}, Answer::capture("deploy_quick_again")));
    auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), ::testing::StartsWith("Job ID can't be used for quick deployment."));
}

// A quick deploy's error that does not say nothing was sent (the connection lost while it waits) leaves
// the job to the org, naming the validation it deploys; a quick deploy cancelled in the org says so.
TEST(DeployGatewayOverFakeSf, AQuickDeployErrorOnceSentLeavesTheJobToTheOrg) {
    Harness h(Scenario().on_prefix(
        {"project", "deploy", "quick"},
        Answer().out(R"({"status":1,"name":"Error","message":"socket hang up","exitCode":1})").exit_code(1)));
    auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->may_still_apply,
              "The Salesforce CLI's answer to the quick deployment gave no outcome (it said: Error: socket hang up); "
              "the org may have applied this deployment or may still apply it (quick deployment of validated job "
              "0Af000PspBlSzT5CSK). Check the deployment status in the org, or compare again, before deploying again.");
    EXPECT_TRUE(answer->components.empty());

    Harness cancelled(Scenario().on_prefix(
        {"project", "deploy", "quick"},
        Answer()
            .out(R"({"status":1,"result":{"done":true,"status":"Canceled","success":false,"id":"0Af000djxqBuhqACAR"}})")
            .exit_code(1)));
    EXPECT_EQ(cancelled.gateway->quick_deploy(cancelled.project(), kOrg, "0Af000PspBlSzT5CSK", cancelled.never).error(),
              "The deployment was cancelled in the target org.");
}

TEST(DeployGatewayOverFakeSf, AnExpiredQuickDeployIsReportedOnceAndReadFromTheReport) {
    Harness h(Scenario()
                  .on_prefix({"project", "deploy", "quick"},
                             Answer()
                                 .out(R"({"name":"MetadataTransferError","message":"The wait ran out.","exitCode":1,)"
                                      R"("data":{"id":"0Af000djxqBuhqACAR"},"status":1})")
                                 .exit_code(1))
                  .on_prefix({"project", "deploy", "report"}, Answer::capture("deploy_report_after_timeout")));
    auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->succeeded);
    ASSERT_FALSE(answer->components.empty());
    EXPECT_EQ(answer->components[0].full_name, "PropertyController");
    EXPECT_EQ(h.fake.calls().at(1).args.at(4), "0Af000djxqBuhqACAR");
}

TEST(DeployGatewayOverFakeSf, AQuickDeployWithoutRowsThatSucceededIsAnEmptySuccess) {
    Harness h(Scenario().on_prefix(
        {"project", "deploy", "quick"},
        Answer().out(
            R"({"status":0,"result":{"done":true,"status":"Succeeded","success":true,"id":"0Af000AfXZkcRkzC0E",)"
            R"("details":{"componentSuccesses":[{"componentType":"","fullName":"package.xml","fileName":"package.xml"}]}}})")));
    auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->succeeded);
    EXPECT_TRUE(answer->components.empty());
}

TEST(DeployGatewayOverFakeSf, QuickDeployRowsTakeTheirFallbacks) {
    Harness h(Scenario().on_prefix(
        {"project", "deploy", "quick"},
        Answer()
            .out(R"({"status":1,"result":{"done":true,"success":false,"details":{)"
                 R"("componentSuccesses":{"componentType":"ApexClass","fileName":"classes/Foo.cls","created":true},)"
                 R"("componentFailures":[{"fileName":"src\\x.txt","problem":"no"},7]}}})")
            .exit_code(1)));
    auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->succeeded);
    EXPECT_EQ(answer->components, (std::vector<deployment::QuickDeployComponent>{
                                      {"ApexClass", "Foo", "Component deployed successfully.", true, true},
                                      {"(unspecified component type)", "src\\x.txt", "no", false, false},
                                      {"(unspecified component type)", "(unspecified component)",
                                       "Salesforce rejected this metadata component.", false, false}}));
}

// A quick deploy tells its token before the command goes out, so that a cancel from then on leaves the
// job to the org: the outcome says the org may still apply it, naming the quick deploy's job once the CLI
// printed it and the validated job before that. A cancel before the command sends nothing.
TEST(DeployGatewayOverFakeSf, ACancelWhileTheOrgQuickDeploysSaysTheJobMayStillApply) {
    const std::string kStillApplies =
        "Cancelled while the org was deploying; the org may still apply this deployment ({}). Check the "
        "deployment status in the org before deploying again.";
    struct Case {
        const char* name;
        bool pending_quick;
        std::string expected;
    };
    const Case cases[] = {
        {"during the quick deploy", false,
         fmt::format(fmt::runtime(kStillApplies), "quick deployment of validated job 0Af000PspBlSzT5CSK")},
        {"during the report of a pending quick deploy", true,
         fmt::format(fmt::runtime(kStillApplies), "job 0Af000Ylw3hUchVCCS")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ambrel::testing::TempDir dir;
        const auto running = dir.path() / "running";
        Answer slow;
        slow.file(running.string(), "").sleep_ms(kOutlastsTheTest);
        Scenario scenario;
        if (c.pending_quick) {
            scenario.on_prefix({"project", "deploy", "quick"}, Answer::capture("deploy_start_async"))
                .on_prefix({"project", "deploy", "report"}, slow);
        } else {
            scenario.on_prefix({"project", "deploy", "quick"}, slow);
        }
        Harness h(scenario);
        const ambrel::testing::TestToken token([&] { return std::filesystem::exists(running); });
        const auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", token);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.expected);
        const auto calls = h.fake.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_NE(::kill(static_cast<pid_t>(-calls.back().pgid), 0), 0) << "the stopped command's group still runs";
    }

    struct Watching final : domain::CancellationToken {
        bool is_cancelled() const override { return cancelled; }
        bool begin_target_change(domain::TargetChange change) const override {
            changes.push_back(change);
            return !cancelled;
        }
        bool cancelled = false;
        mutable std::vector<domain::TargetChange> changes;
    };
    Harness h(Scenario().on_prefix({"project", "deploy", "quick"}, Answer::capture("deploy_quick")));
    Watching watching;
    ASSERT_TRUE(h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", watching));
    EXPECT_EQ(watching.changes, std::vector<domain::TargetChange>{domain::TargetChange::Sent});
    watching.cancelled = true;
    EXPECT_EQ(h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", watching).error(),
              "Salesforce metadata deployment was cancelled.");
    EXPECT_EQ(h.fake.calls().size(), 1u);
}

// A quick deploy whose answer gives no outcome gives no rows but the sentence that the org may have
// applied the job, naming the validated job as such. Only the quick deploy's own job that its command
// printed is asked of the org (once; its rows are then the answer). The CLI keeps a quick deploy's job as
// an entry holding its status and a time alone, which nothing ties to this command: whatever the memory
// holds (the command's own job, the terminal's quick deploy of its own validation, a deploy's job) is
// never asked.
TEST(DeployGatewayOverFakeSf, AQuickDeployWhoseAnswerIsLostLeavesTheJobToTheOrg) {
    deployment::QuickDeployAnswer unknown;
    unknown.may_still_apply =
        "The Salesforce CLI's answer to the quick deployment gave no outcome (it was ended by a signal); the org "
        "may have applied this deployment or may still apply it (quick deployment of validated job "
        "0Af000PspBlSzT5CSK). Check the deployment status in the org, or compare again, before deploying again.";
    {
        Harness h(Scenario().on_prefix({"project", "deploy", "quick"}, Answer().signal(SIGKILL)));
        auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, unknown);
        EXPECT_EQ(h.fake.calls().size(), 1u);
    }
    // What the CLI remembers as the quick deploy's command ends: a quick deploy's status-only entry (its
    // own, or the terminal's), beside a job that a deploy from the terminal remembered.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> remembered;  // job id, entry
    };
    const std::string quick_entry = R"({"status":"Succeeded","timestamp":"2026-12-10T22:45:52.323Z"})";
    const std::string deploy_entry =
        fmt::format(R"({{"dry-run":false,"target-org":"{}","api":"SOAP","wait":30,"isMdapi":false,)"
                    R"("timestamp":"2026-12-10T22:45:52.323Z"}})",
                    kOrg);
    const std::vector<Case> cases = {
        {"a quick deploy's status-only entry", {{"0Af000djxqBuhqACAR", quick_entry}}},
        {"a quick deploy's entry beside a deploy's",
         {{"0Af000djxqBuhqACAR", quick_entry}, {"0Af000gTHfPUbD9CML", deploy_entry}}},
        {"a deploy's job alone", {{"0Af000gTHfPUbD9CML", deploy_entry}}},
        {"two quick deploys' jobs", {{"0Af000djxqBuhqACAR", quick_entry}, {"0Af000gTHfPUbD9CML", quick_entry}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cache = "{";
        for (const auto& [id, entry] : c.remembered)
            cache += (cache.size() > 1 ? "," : "") + ("\"" + id + "\":" + entry);
        cache += "}";
        BesideTheTerminal h(Scenario(), DeployOptions{});
        // The memory the quick deploy's command leaves (the CLI writes it before the answer is lost).
        h.fake.write(
            Scenario()
                .on_prefix({"project", "deploy", "quick"},
                           Answer().file((h.home.path() / ".sf" / "deploy-cache.json").string(), cache).signal(SIGKILL))
                .on_prefix({"project", "deploy", "report"}, Answer::capture("deploy_report_after_timeout")));
        auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, unknown);
        EXPECT_TRUE(h.reports().empty());
    }
    // The fake remembers a quick deploy's job as the CLI does: still not asked.
    {
        BesideTheTerminal h(
            Scenario()
                .on_prefix({"project", "deploy", "quick"}, Answer().sends_job("0Af000djxqBuhqACAR").signal(SIGKILL))
                .on_prefix({"project", "deploy", "report"}, Answer::capture("deploy_report_after_timeout")),
            DeployOptions{});
        auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, unknown);
        EXPECT_TRUE(h.reports().empty());
        std::ifstream cache(h.home.path() / ".sf" / "deploy-cache.json");
        const std::string remembered((std::istreambuf_iterator<char>(cache)), std::istreambuf_iterator<char>());
        EXPECT_THAT(remembered, ::testing::HasSubstr(R"("0Af000djxqBuhqACAR":{"status":"Succeeded")"));
    }
    Harness h(
        Scenario()
            .on_prefix(
                {"project", "deploy", "quick"},
                Answer().out("Quick deploying 0Af000PspBlSzT5CSK\nDeploy ID: 0Af000djxqBuhqACAR\n").signal(SIGKILL))
            .on_prefix({"project", "deploy", "report"}, Answer::capture("deploy_report_after_timeout")));
    auto answer = h.gateway->quick_deploy(h.project(), kOrg, "0Af000PspBlSzT5CSK", h.never);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->succeeded);
    EXPECT_EQ(answer->may_still_apply, std::nullopt);
    ASSERT_FALSE(answer->components.empty());
    EXPECT_EQ(answer->components[0].full_name, "PropertyController");
    const auto calls = h.fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args.at(4), "0Af000djxqBuhqACAR");
}

TEST(DeployGatewayOverFakeSf, QuickDeployChecksTheAliasFirst) {
    Harness h{Scenario()};
    EXPECT_EQ(h.gateway->quick_deploy(h.project(), " ", " ", h.never).error(), "Target Salesforce alias is blank.");
    EXPECT_EQ(h.gateway->quick_deploy(h.project(), kOrg, "\t", h.never).error(),
              "The validated deployment job ID is blank.");
    EXPECT_TRUE(h.fake.calls().empty());
}

}  // namespace
}  // namespace ambrel::deployment::deploy_gateway
