// The fake sf must answer as the real CLI does; these checks hold it to the captures of the real one.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fakes/fake_sf.hpp"
#include "process/process_runner.hpp"
#include "support/test_paths.hpp"

namespace ambrel::process {
namespace {

using ambrel::testing::read_file;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::fake_sf::Answer;
using testing::fake_sf::FakeSf;
using testing::fake_sf::Scenario;

// Each test writes a scenario through fake_, then starts the fake program with run() and compares
// what comes back. The program finds its scenario through the variables of fake_.environment(), so
// a scenario must be written before the call it is to answer; writing another replaces it for
// later calls.
class FakeSfTest : public ::testing::Test {
protected:
    // The extra pairs follow the fake's own, and as a later pair wins, a test can override them. A
    // run that could not start or was stopped marks the test as failed and gives an empty output,
    // so the caller's checks go on without touching a missing value.
    ProcessOutput run(const std::vector<std::string>& args, std::vector<EnvironmentPair> extra = {},
                      std::optional<std::filesystem::path> directory = {}) {
        std::vector<std::string> argv{testing::fake_sf::executable().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto environment = fake_.environment();
        environment.insert(environment.end(), extra.begin(), extra.end());
        auto output = runner_.run_with_env(argv, directory, 30s, never_, environment);
        // The message is built only when the check fails, so error() is not asked of an output
        // that has a value.
        EXPECT_TRUE(output.has_value()) << output.error().message();
        return output.value_or(ProcessOutput{});
    }

    DefaultProcessRunner runner_;
    domain::NeverCancelled never_;
    FakeSf fake_;
};

TEST_F(FakeSfTest, AnswersLikeEveryCaptureOfTheRealCli) {
    const std::vector<std::string> names = {"badflag",  "deployreport", "describe", "listmeta",
                                            "orglist",  "query_noorg",  "rest_inc", "rest_json",
                                            "retrieve", "tooling",      "version"};
    // The scenario has nothing but a default answer, so the argument "any" is as good as the
    // command that was captured. A capture consists of three files, .out, .err and .rc, the last
    // holding the exit code as text.
    for (const auto& name : names) {
        fake_.write(Scenario().otherwise(Answer::capture(name)));
        const ProcessOutput output = run({"any"});
        const auto base = testing::fake_sf::capture_path(name);
        EXPECT_EQ(output.stdout_text, read_file(base.string() + ".out")) << name;
        EXPECT_EQ(output.stderr_text, read_file(base.string() + ".err")) << name;
        EXPECT_EQ(output.exit_code, std::stoi(read_file(base.string() + ".rc"))) << name;
    }
}

TEST_F(FakeSfTest, FirstMatchingRuleAnswers) {
    // Rules are tried in the order they are written, so the narrow ones stand before the wide
    // ones: "org list" fits both of the first two, and swapping them would hide the exact one. A
    // nullopt in a condition asks that the variable be absent.
    fake_.write(Scenario()
                    .on_exact({"org", "list"}, Answer().out("exact"))
                    .on_prefix({"org", "list"}, Answer().out("prefix"))
                    .on_contains({"--use-tooling-api", "data"}, Answer().out("contains"))
                    .on_prefix({"data"}, Answer().out("colour"), {{"FORCE_COLOR", "1"}})
                    .on_prefix({"data"}, Answer().out("no colour variable"), {{"SF_MARK", std::nullopt}})
                    .otherwise(Answer().out("default").exit_code(7)));
    EXPECT_EQ(run({"org", "list"}).stdout_text, "exact");
    EXPECT_EQ(run({"org", "list", "metadata"}).stdout_text, "prefix");
    // The arguments of a contains rule may stand anywhere and in any order. The call fits the
    // SF_MARK rule as well, but that one comes later.
    EXPECT_EQ(run({"data", "query", "--use-tooling-api"}).stdout_text, "contains");
    // SF_MARK is absent here too, so again the order decides between two fitting rules.
    EXPECT_EQ(run({"data", "query"}, {{"FORCE_COLOR", "1"}}).stdout_text, "colour");
    EXPECT_EQ(run({"data", "query"}).stdout_text, "no colour variable");
    // FORCE_COLOR is missing and SF_MARK is present, so both conditions on "data" fail and the
    // default is left.
    const ProcessOutput fallback = run({"data", "query"}, {{"SF_MARK", "x"}});
    EXPECT_EQ(fallback.stdout_text, "default");
    EXPECT_EQ(fallback.exit_code, 7);
}

// Two packages of the same command are told apart by what the files below --source-dir hold: every text
// must occur in some file there (not necessarily the same one), and a call without the folder never
// matches.
TEST_F(FakeSfTest, APackageIsToldApartByWhatItsFilesHold) {
    TempDir work;
    const std::filesystem::path sets = work.path() / "package" / "main" / "default" / "permissionsets";
    std::filesystem::create_directories(sets);
    std::ofstream(sets / "A.permissionset-meta.xml") << "<name>ViewSetup</name>";
    // This text lies beside the package, not in it, and so must not count in the first call.
    std::ofstream(work.path() / "beside.txt") << "<name>ApiEnabled</name>";
    // The rule asking for both texts has to come first: once both files exist, the rule asking for
    // ViewSetup alone would fit as well.
    fake_.write(
        Scenario()
            .on_prefix_sending({"project", "deploy", "start"}, {"ViewSetup", "ApiEnabled"}, Answer().out("both"))
            .on_prefix_sending({"project", "deploy", "start"}, {"ViewSetup"}, Answer().out("first"))
            .on_prefix({"project", "deploy", "start"}, Answer().out("retry")));
    // The folder is a relative path, found only because each call below runs in the work folder.
    const std::vector<std::string> deploy{"project", "deploy", "start", "--source-dir", "package"};
    EXPECT_EQ(run(deploy, {}, work.path()).stdout_text, "first");
    std::ofstream(sets / "B.permissionset-meta.xml") << "<name>ApiEnabled</name>";
    EXPECT_EQ(run(deploy, {}, work.path()).stdout_text, "both");
    std::filesystem::remove(sets / "A.permissionset-meta.xml");
    // Only ApiEnabled is left, and both content rules need ViewSetup, so the plain prefix rule
    // answers.
    EXPECT_EQ(run(deploy, {}, work.path()).stdout_text, "retry");
    // ViewSetup as an argument is not the content of a file.
    EXPECT_EQ(run({"project", "deploy", "start", "ViewSetup"}, {}, work.path()).stdout_text, "retry");
}

// A rule that waits on a file answers only once an earlier call's answer made that file: the org
// answers otherwise after a write reached it.
TEST_F(FakeSfTest, ARuleOnAFileAnswersOnceAnEarlierCallMadeIt) {
    TempDir work;
    // An absolute path, so the rule and the answer that makes the file mean the same place
    // whatever folder a call runs in.
    const auto written = work.path() / "written";
    // The waiting rule stands first, since the plain one fits every "org list" and would otherwise
    // always answer. The file is made empty: its existence is what counts.
    fake_.write(Scenario()
                    .on_prefix_after({"org", "list"}, written, Answer().out("after"))
                    .on_prefix({"org", "list"}, Answer().out("before"))
                    .on_prefix({"api", "request", "rest"}, Answer().file(written.string(), "")));
    EXPECT_EQ(run({"org", "list", "--json"}).stdout_text, "before");
    // Asked twice, to show that the number of calls alone does not change the answer.
    EXPECT_EQ(run({"org", "list", "--json"}).stdout_text, "before");
    run({"api", "request", "rest", "/services/data/v67.0/composite/sobjects"}, {}, work.path());
    EXPECT_EQ(run({"org", "list", "--json"}).stdout_text, "after");
}

// With orgs() given, an alias outside that list gets the not-found error, although the default
// answer would fit the call.
TEST_F(FakeSfTest, UnknownAliasIsNamedOrgNotFoundLikeTheRealCli) {
    fake_.write(Scenario().orgs({"dh"}).otherwise(Answer().out("{\"status\":0}")));
    EXPECT_EQ(run({"data", "query", "--target-org", "dh", "--json"}).stdout_text, "{\"status\":0}");

    const ProcessOutput output =
        run({"data", "query", "--query", "SELECT Id FROM Account", "--target-org", "nosuch", "--json"});
    EXPECT_EQ(output.exit_code, 2);
    const auto fake = boost::json::parse(output.stdout_text).as_object();
    const auto real = boost::json::parse(read_file(testing::fake_sf::capture_path("query_noorg.out"))).as_object();
    // These members must have equal values. The remaining ones are held only to the same names and
    // order by the key lists below.
    for (const char* key : {"name", "message", "exitCode", "context", "code", "status", "commandName"}) {
        EXPECT_EQ(fake.at(key), real.at(key)) << key;
    }
    // A Boost.JSON object is walked in the order its members were inserted, which after parsing is
    // the order in the text, so this comparison sees a moved key as well as a missing one.
    std::vector<std::string> fake_keys;
    std::vector<std::string> real_keys;
    for (const auto& member : fake) fake_keys.emplace_back(member.key());
    for (const auto& member : real) real_keys.emplace_back(member.key());
    EXPECT_EQ(fake_keys, real_keys);

    // Without --json the same mistake is told on standard error as plain text, and standard output
    // stays empty.
    const ProcessOutput rest = run({"api", "request", "rest", "/services/data/v65.0", "--target-org", "nosuch"});
    EXPECT_EQ(rest.exit_code, 2);
    EXPECT_EQ(rest.stdout_text, "");
    EXPECT_EQ(rest.stderr_text, read_file(testing::fake_sf::capture_path("rest_inc.err")));
}

// The refusal comes before the scenario is asked: the alias is known and a default answer exists,
// as the same call without the flag shows.
TEST_F(FakeSfTest, RestRequestRefusesJsonFlag) {
    fake_.write(Scenario().orgs({"dh"}).otherwise(Answer().out("HTTP/1.1 200 OK\n{}\n")));
    const ProcessOutput refused =
        run({"api", "request", "rest", "/services/data/v65.0", "--target-org", "dh", "--json"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.stdout_text, "");
    EXPECT_THAT(refused.stderr_text, HasSubstr("Nonexistent flag: --json"));
    EXPECT_EQ(run({"api", "request", "rest", "/services/data/v65.0", "--target-org", "dh"}).stdout_text,
              "HTTP/1.1 200 OK\n{}\n");
}

TEST_F(FakeSfTest, InheritedForceColourSpoilsJsonOutput) {
    fake_.write(Scenario().otherwise(Answer().out("{\"status\":0}\n")));
    // The escape character followed by a bracket starts a terminal colour sequence, which makes
    // the output invalid JSON. NO_COLOR wins when both variables are set.
    EXPECT_THAT(run({"org", "list", "--json"}, {{"FORCE_COLOR", "1"}}).stdout_text, HasSubstr("\x1b["));
    EXPECT_EQ(run({"org", "list", "--json"}, {{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}}).stdout_text,
              "{\"status\":0}\n");
    // The runner's own default keeps the output clean.
    EXPECT_EQ(run({"org", "list", "--json"}).stdout_text, "{\"status\":0}\n");
}

TEST_F(FakeSfTest, WritesFilesIntoTheWorkingDirectory) {
    TempDir work;
    TempDir tree;
    std::filesystem::create_directories(tree.path() / "force-app" / "classes");
    std::ofstream(tree.path() / "force-app" / "classes" / "A.cls") << "class A {}";
    // Placeholders are filled in from the call: the value after --job-id turns the name into
    // 750abc-success-records.csv, and ${cwd} becomes the folder of the process. The content of the
    // tree is copied below "project" in that folder.
    fake_.write(Scenario().otherwise(Answer()
                                         .file("${arg:--job-id}-success-records.csv", "sf__Id,Id\n")
                                         .tree("project", tree.path())
                                         .out("{\"status\":0,\"result\":{\"cwd\":\"${cwd}\"}}")));
    const ProcessOutput output = run({"data", "bulk", "results", "--job-id", "750abc", "--json"}, {}, work.path());
    EXPECT_EQ(read_file(work.path() / "750abc-success-records.csv"), "sf__Id,Id\n");
    EXPECT_EQ(read_file(work.path() / "project" / "force-app" / "classes" / "A.cls"), "class A {}");
    // A process sees its folder with links resolved, while the temporary path may lead through
    // one.
    const auto cwd = std::filesystem::canonical(work.path()).string();
    EXPECT_EQ(output.stdout_text, "{\"status\":0,\"result\":{\"cwd\":\"" + cwd + "\"}}");
}

TEST_F(FakeSfTest, RecordsEveryCallInOrder) {
    fake_.write(Scenario().otherwise(Answer()));
    run({"version", "--json"});
    run({"org", "list", "--json"}, {{"SF_WEB_OAUTH_SERVER_TIMEOUT", "600000"}});
    const auto calls = fake_.calls();
    // Ends the test on a wrong count, since the lines below index into the list.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"version", "--json"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"org", "list", "--json"}));
    EXPECT_EQ(calls[1].env.at("SF_WEB_OAUTH_SERVER_TIMEOUT"), "600000");
    EXPECT_EQ(calls[1].program, testing::fake_sf::executable().string());
}

TEST_F(FakeSfTest, WithoutAnyMatchingAnswerTheFakeFailsLoudly) {
    // There is no default answer on purpose: a call no rule foresaw must end with 99 and name
    // itself, not pass for an empty success.
    fake_.write(Scenario().on_exact({"version"}, Answer()));
    const ProcessOutput output = run({"org", "list"});
    EXPECT_EQ(output.exit_code, 99);
    EXPECT_THAT(output.stderr_text, HasSubstr("no rule answers sf org list"));
}

}  // namespace
}  // namespace ambrel::process
