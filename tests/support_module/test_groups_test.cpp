// How the test programs run under CTest: the listing that cuts a program's tests into groups
// (cmake/write_test_groups.cmake), the main that watches each group's process
// (tests/support/main/test_main.cpp) and the sum of the processes' reports
// (cmake/sum_test_results.cmake). A group must never pass for a test that skipped, hung, never ran or
// could not be named.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "domain/cancellation.hpp"
#include "json/json.hpp"
#include "process/process_runner.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = AMBREL_MISBEHAVING_TESTS_EXE;
const fs::path kScripts = AMBREL_CMAKE_SCRIPTS_DIR;

using process::EnvironmentPair;

// The variables of GoogleTest that narrow a listing or a run, unset unless a test sets them.
std::vector<EnvironmentPair> without_gtest_variables(std::vector<EnvironmentPair> environment) {
    std::vector<EnvironmentPair> pairs;
    for (const char* name :
         {"GTEST_FILTER", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_ALSO_RUN_DISABLED_TESTS"}) {
        pairs.emplace_back(name, process::kUnsetValue);
    }
    pairs.insert(pairs.end(), environment.begin(), environment.end());
    return pairs;
}

process::ProcessOutput run(const std::vector<std::string>& arguments,
                           const std::vector<EnvironmentPair>& environment = {},
                           const std::optional<fs::path>& folder = std::nullopt) {
    const domain::NeverCancelled never;
    auto output = process::DefaultProcessRunner().run_with_env(arguments, folder, 120s, never,
                                                               without_gtest_variables(environment));
    EXPECT_TRUE(output.has_value());
    return output.value_or(process::ProcessOutput{});
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(TestMain, AProcessFailsUnlessItRanEachTestItNamesWithinItsLimit) {
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        std::vector<EnvironmentPair> environment;
        int exit_code;
        // What the process writes, on its standard output or error.
        std::string says;
        std::string never_starts;
    };
    const std::string exact = "--ambrel_exact_filter";
    const std::string skip_code = "--ambrel_all_skipped_code=77";
    const std::vector<Case> cases = {
        {"a test that hangs is cut at its own limit, named",
         {"--gtest_filter=Cases.Passes:Cases.Hangs:Cases.Fails", "--ambrel_time_limit=1", exact},
         {},
         -1,
         "[ WATCHDOG ] test Cases.Hangs ran past its time limit of 1 s: aborting the process",
         "Cases.Fails"},
        {"a test that calls exit(0) fails its group",
         {"--gtest_filter=Cases.Passes:Cases.Exits:Cases.Fails", "--ambrel_time_limit=60", exact},
         {},
         1,
         "[  FAILED  ] the process exited during test Cases.Exits, before the other tests it names ran",
         "Cases.Fails"},
        {"a stale listing fails its group, naming what it lacks",
         {"--gtest_filter=Cases.Passes:Cases.Gone", exact},
         {},
         1,
         "[  FAILED  ] Cases.Gone: the filter names it, and this program has no such test (a stale listing)",
         ""},
        {"a test the sharding variables leave to another shard fails its group, named",
         {"--gtest_filter=Cases.Passes:Cases.Skips", exact},
         {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "0"}},
         1,
         "[  FAILED  ] Cases.Skips: the filter names it, and it never started",
         "Cases.Skips"},
        {"a filter that is not a list of names is refused",
         {"--gtest_filter=Cases.*", exact},
         {},
         2,
         "--ambrel_exact_filter needs a filter that names each test: Cases.*",
         "Cases.Passes"},
        {"a limit that is not a number of seconds is refused",
         {"--gtest_filter=Cases.Passes", "--ambrel_time_limit=1m"},
         {},
         2,
         "--ambrel_time_limit=1m: the time limit must be a positive number of seconds",
         "Cases.Passes"},
        {"a skip code out of range is refused",
         {"--gtest_filter=Cases.Passes", "--ambrel_all_skipped_code=0"},
         {},
         2,
         "--ambrel_all_skipped_code=0: the code must be a number from 1 to 255",
         "Cases.Passes"},
        {"a skip beside a pass and a disabled test is a passing group",
         {"--gtest_filter=Cases.Passes:Cases.Skips:Cases.DISABLED_Off", "--ambrel_time_limit=60", exact, skip_code},
         {},
         0,
         "[  SKIPPED ] Cases.Skips",
         "Cases.DISABLED_Off"},
        {"a group whose every test skipped ends with the skip code",
         {"--gtest_filter=Cases.Skips:Cases.AlsoSkips", exact, skip_code},
         {},
         77,
         "[  SKIPPED ] Cases.AlsoSkips",
         ""},
        {"a group of disabled tests only ends with the skip code",
         {"--gtest_filter=Cases.DISABLED_Off", exact, skip_code},
         {},
         77,
         "YOU HAVE 1 DISABLED TEST",
         "Cases.DISABLED_Off"},
        {"a suite whose set-up failed is a failure, not a skip",
         {"--gtest_filter=SetUpFails.NeverRuns", exact, skip_code},
         {},
         1,
         "the suite's set-up failed on purpose",
         ""},
        {"a tear-down that fails after a skip is a failure, not a skip",
         {"--gtest_filter=TearDownFails.Skips", exact, skip_code},
         {},
         1,
         "the suite's tear-down failed on purpose",
         ""},
        {"without the flags the program runs as with GoogleTest's own main",
         {"--gtest_filter=Cases.Passes:Cases.Exits:Cases.Fails:Cases.Gone"},
         {},
         0,
         "[ RUN      ] Cases.Exits",
         "Cases.Fails"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{kProgram};
        arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
        const auto output = run(arguments, c.environment);
        EXPECT_EQ(output.exit_code, c.exit_code) << output.stdout_text << output.stderr_text;
        EXPECT_NE((output.stdout_text + output.stderr_text).find(c.says), std::string::npos)
            << output.stdout_text << output.stderr_text;
        if (!c.never_starts.empty()) {
            EXPECT_EQ(output.stdout_text.find("[ RUN      ] " + c.never_starts), std::string::npos)
                << output.stdout_text;
        }
    }
}

std::string sum_reports(const fs::path& results, int* exit_code = nullptr, std::vector<std::string> definitions = {}) {
    std::vector<std::string> arguments{AMBREL_CMAKE_COMMAND, "-DRESULTS_DIR=" + results.string()};
    arguments.insert(arguments.end(), definitions.begin(), definitions.end());
    arguments.insert(arguments.end(), {"-P", kScripts / "sum_test_results.cmake"});
    const auto sum = run(arguments);
    if (exit_code != nullptr) *exit_code = sum.exit_code;
    return sum.stdout_text + sum.stderr_text;
}

TEST(TestMain, TheSumOfTheReportsCountsEachOutcomeAndHoldsEveryProcessToAccount) {
    TempDir results;
    const auto report = [&](int n) {
        return "--gtest_output=json:" +
               (results.path() / ("misbehaving_tests." + std::to_string(n) + ".json")).string();
    };
    run({kProgram, "--gtest_filter=Cases.Passes:Cases.Skips:Cases.DISABLED_Off", report(1), "--ambrel_exact_filter"});
    int exit_code = -1;
    const std::string counts_of_one =
        "GoogleTest, over the 1 processes that wrote a report: 3 tests, 1 passed, 0 "
        "failed, 1 skipped, 1 disabled\n"
        "Skipped:\n"
        "  Cases.Skips[misbehaving_tests]: skipped on purpose\n";
    EXPECT_EQ(sum_reports(results.path(), &exit_code), counts_of_one);
    EXPECT_EQ(exit_code, 0);

    run({kProgram, "--gtest_filter=Cases.Passes:Cases.Fails", report(2), "--ambrel_exact_filter"});
    run({kProgram, "--gtest_filter=SetUpFails.NeverRuns", report(3), "--ambrel_exact_filter"});
    // Ends at once in its second test: its status is 0, and it leaves no report of its own.
    const auto quit =
        run({kProgram, "--gtest_filter=Cases.Passes:Cases.ExitsAtOnce", report(4), "--ambrel_exact_filter"});
    EXPECT_EQ(quit.exit_code, 0);
    // A report cut short, as by a process that ended while writing it, is named and counts for nothing.
    const auto cut = results.path() / "misbehaving_tests.5.json";
    write(cut, "{\n  \"tests\": 4,\n");
    // A failing global test environment: every test of its process counts as failed, the skips its
    // failed set-up made of them too, and the place of the failure names it (an environment has no name).
    for (const auto& [n, what] : {std::pair{6, "fail-global-set-up"}, std::pair{7, "fail-global-tear-down"}}) {
        const auto failed =
            run({kProgram, "--gtest_filter=Cases.Passes:Cases.Skips", report(n), "--ambrel_exact_filter"},
                {{"MISBEHAVING_TESTS_DO", what}});
        EXPECT_EQ(failed.exit_code, 1) << what;
    }

    const auto said = sum_reports(results.path(), &exit_code);
    EXPECT_NE(exit_code, 0);
    const std::string counts =
        "GoogleTest, over the 5 processes that wrote a report: 10 tests, 2 passed, 6 failed, 1 skipped, 1 disabled\n"
        "Skipped:\n"
        "  Cases.Skips[misbehaving_tests]: skipped on purpose\n"
        "Failed in a set-up or tear-down:\n"
        "  SetUpFails[misbehaving_tests]: the suite's set-up failed on purpose\n"
        "  the global set-up[misbehaving_tests]: ";
    EXPECT_TRUE(said.starts_with(counts)) << said;
    const std::string rest =
        "misbehaving_tests.cpp:26: the global set-up failed on purpose\n"
        "  the global tear-down[misbehaving_tests]: ";
    EXPECT_NE(said.find(rest), std::string::npos) << said;
    const std::string last =
        "misbehaving_tests.cpp:29: the global tear-down failed on purpose\n"
        "Processes that ended before they wrote their report:\n"
        "  misbehaving_tests.4 (Cases.Passes:Cases.ExitsAtOnce)\n"
        "Reports that could not be read:\n"
        "  " +
        cut.string() + "\n";
    EXPECT_NE(said.find(last), std::string::npos) << said;
    EXPECT_NE(said.find("The run fails: 6 tests failed, 1 process ended before it wrote its report, 1 report could "
                        "not be read."),
              std::string::npos)
        << said;
}

// A test as CTest registers it: its command after the program, and its time-out.
struct Registered {
    std::string name;
    std::string arguments;
    long timeout = 0;

    bool operator==(const Registered&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Registered& test) {
    return out << test.name << " [" << test.arguments << "] " << test.timeout << " s";
}

// Lists the tests of a program whose listing is `listing`, into groups of up to 2 tests, each test with
// a limit of 7 s at least; the suite "Alone" keeps a process per test; `costs` is the text of the recorded
// costs. What CTest then registers, with AMBREL_TEST_LOAD set to `load` where it is not empty.
struct Listed {
    process::ProcessOutput output;
    std::string program;
    bool written = false;
    std::vector<Registered> registered;
};

// The line the tests' main ends a listing with, which a stand-in listing ends with too.
const std::string kListingEnd = "[ LISTED ] the end\n";

Listed list_groups(const std::string& listing, const std::string& costs = "", const std::string& load = "") {
    TempDir folder;
    write(folder.path() / "listing.txt", listing + kListingEnd);
    write(folder.path() / "costs.txt", costs);
    const auto program = folder.path() / "listed_tests";
    write(program, "#!/bin/sh\nexec cat '" + (folder.path() / "listing.txt").string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    const auto tests_file = folder.path() / "groups.cmake";
    Listed listed;
    listed.program = program.string();
    listed.output =
        run({AMBREL_CMAKE_COMMAND, "-DEXECUTABLE=" + program.string(), "-DTESTS_FILE=" + tests_file.string(),
             "-DTESTS_PER_PROCESS=2", "-DLABELS=unit", "-DTIMEOUT=7", "-DDISCOVERY_TIMEOUT=60", "-DALONE=^Alone$",
             "-DRESULTS_DIR=/results", "-DCOSTS=" + (folder.path() / "costs.txt").string(), "-P",
             kScripts / "write_test_groups.cmake"});
    listed.written = fs::exists(tests_file);
    if (!listed.written) return listed;
    write(folder.path() / "CTestTestfile.cmake", "include([==[" + tests_file.string() + "]==])\n");
    std::vector<EnvironmentPair> environment{{"AMBREL_TEST_LOAD", load.empty() ? process::kUnsetValue : load}};
    const auto shown = run({AMBREL_CTEST_COMMAND, "--show-only=json-v1"}, environment, folder.path());
    EXPECT_EQ(shown.exit_code, 0) << shown.stderr_text;
    const auto json = json::parse(shown.stdout_text);
    EXPECT_TRUE(json.has_value()) << shown.stdout_text;
    if (!json) return listed;
    for (const auto& test : *json::as_array(*json::find(*json, "tests"))) {
        Registered registered{std::string(*json::as_string(*json::find(test, "name"))), "", 0};
        const auto& command = *json::as_array(*json::find(test, "command"));
        for (std::size_t k = 1; k < command.size(); ++k) {
            if (k > 1) registered.arguments += ' ';
            registered.arguments += *json::as_string(command[k]);
        }
        for (const auto& property : *json::as_array(*json::find(test, "properties"))) {
            if (*json::as_string(*json::find(property, "name")) == "TIMEOUT") {
                registered.timeout = static_cast<long>(json::as_double(*json::find(property, "value")).value_or(0));
            }
        }
        listed.registered.push_back(std::move(registered));
    }
    return listed;
}

const std::string kListing =
    "Small.\n"
    "  One\n"
    "  Two\n"
    "Off.\n"
    "  DISABLED_Three\n"
    "Big.\n"
    "  A\n"
    "  B\n"
    "  C\n"
    "Typed/0.  # TypeParam = int\n"
    "  Works/0  # GetParam() = \"a#b;c[d: -e\"\n"
    "Alone.\n"
    "  Only\n";

// The arguments of a group's process, each of its tests with `limit` seconds.
std::string arguments(const std::string& filter, int n, long limit) {
    return "--gtest_filter=" + filter + " --gtest_output=json:/results/listed_tests." + std::to_string(n) +
           ".json --ambrel_time_limit=" + std::to_string(limit) + " --ambrel_exact_filter --ambrel_all_skipped_code=77";
}

TEST(TestGroups, EachGroupRunsItsNamedTestsWithTheirLimitReportAndSkipCode) {
    const auto listed = list_groups(kListing);
    ASSERT_EQ(listed.output.exit_code, 0) << listed.output.stderr_text;
    EXPECT_EQ(listed.registered,
              (std::vector<Registered>{
                  {"Small..Off[listed_tests]", arguments("Small.One:Small.Two:Off.DISABLED_Three", 1, 7), 21},
                  {"Big.A", arguments("Big.A", 2, 7), 14},
                  {"Big.*[listed_tests,2/2]", arguments("Big.B:Big.C", 3, 7), 21},
                  {"Typed/0.Works/0", arguments("Typed/0.Works/0", 4, 7), 14},
                  {"Alone.Only", arguments("Alone.Only", 5, 7), 14},
              }));
}

// A group's limit is ten times its recorded cost (in whole seconds, rounded up), scaled by the processes
// running beside it for each core, and never below the least limit: a guard against a hang, wide enough
// for a loaded machine, never a measure of speed.
TEST(TestGroups, EachLimitFollowsTheGroupsRecordedCostAndTheProcessesBesideIt) {
    const std::string costs =
        "Big.A 3 0.4\n"
        "Big.*[listed_tests,2/2] 1 30.25\n"
        "Alone.Only 2 200\n"
        "Alone.Only.Longer 1 900\n"
        "---\n";
    for (const auto& [load, scale] : {std::pair{"", 100}, std::pair{"200", 200}, std::pair{"125", 125}}) {
        SCOPED_TRACE(std::string("AMBREL_TEST_LOAD=") + load);
        const auto listed = list_groups(kListing, costs, load);
        ASSERT_EQ(listed.output.exit_code, 0) << listed.output.stderr_text;
        const long small = 10L * scale / 100;
        const long big = 310L * scale / 100;
        const long alone = 2010L * scale / 100;
        EXPECT_EQ(listed.registered,
                  (std::vector<Registered>{
                      {"Small..Off[listed_tests]", arguments("Small.One:Small.Two:Off.DISABLED_Three", 1, 7), 21},
                      {"Big.A", arguments("Big.A", 2, small), 2 * small},
                      {"Big.*[listed_tests,2/2]", arguments("Big.B:Big.C", 3, big), 3 * big},
                      {"Typed/0.Works/0", arguments("Typed/0.Works/0", 4, 7), 14},
                      {"Alone.Only", arguments("Alone.Only", 5, alone), 2 * alone},
                  }));
    }
}

// What makes CTest list the tests of `program` when it starts, into groups of `per_process`, as the
// project's own registration does (cmake/TestGroups.cmake): CTest includes it in its own process.
std::string registration(const fs::path& program, const fs::path& tests_file, int per_process, const fs::path& results,
                         const std::string& alone = "", const std::string& labels = "unit") {
    return "block()\n"
           "  set(EXECUTABLE [==[" +
           program.string() +
           "]==])\n"
           "  set(TESTS_FILE [==[" +
           tests_file.string() +
           "]==])\n"
           "  set(TESTS_PER_PROCESS " +
           std::to_string(per_process) +
           ")\n"
           "  set(LABELS " +
           labels +
           ")\n"
           "  set(TIMEOUT 60)\n"
           "  set(ALONE [==[" +
           alone +
           "]==])\n"
           "  set(RESULTS_DIR [==[" +
           results.string() +
           "]==])\n"
           "  set(DISCOVERY_TIMEOUT 60)\n"
           "  include([==[" +
           (kScripts / "write_test_groups.cmake").string() +
           "]==])\n"
           "endblock()\n"
           "include([==[" +
           tests_file.string() + "]==])\n";
}

// The listing asks the program for every test, whatever the environment CTest starts in says: a filter or
// the sharding variables left there would otherwise narrow the listing, which is kept until the next build.
TEST(TestGroups, TheListingDoesNotDependOnTheEnvironment) {
    TempDir folder;
    write(folder.path() / "CTestTestfile.cmake",
          registration(kProgram, folder.path() / "groups.cmake", 1, folder.path() / "results"));
    const auto listed = run({AMBREL_CTEST_COMMAND, "-N"},
                            {{"GTEST_FILTER", "Cases.Passes"},
                             {"GTEST_TOTAL_SHARDS", "3"},
                             {"GTEST_SHARD_INDEX", "1"},
                             {"GTEST_ALSO_RUN_DISABLED_TESTS", "1"}},
                            folder.path());
    ASSERT_EQ(listed.exit_code, 0) << listed.stdout_text << listed.stderr_text;
    for (const std::string name : {"Cases.Passes", "Cases.Skips", "Cases.Fails", "Cases.LeaksThenSkips",
                                   "SetUpFails.NeverRuns", "TearDownFails.Skips"}) {
        EXPECT_NE(listed.stdout_text.find(": " + name + "\n"), std::string::npos) << name << "\n" << listed.stdout_text;
    }
    EXPECT_NE(read_file(folder.path() / "groups.cmake").find("Cases.DISABLED_Off"), std::string::npos);
}

// Two CTests that start together (a `ctest -N` beside a running suite) both rewrite a listing that is out of
// date: the listing is written beside its file and renamed over it, so that a CTest reading it never takes in
// half a listing another is still writing. Nothing is left beside it.
TEST(TestGroups, ARewrittenListingReplacesItsFileWholeAndLeavesNothingBeside) {
    TempDir folder;
    write(folder.path() / "CTestTestfile.cmake",
          registration(kProgram, folder.path() / "groups.cmake", 1, folder.path() / "results"));
    ASSERT_EQ(run({AMBREL_CTEST_COMMAND, "-N"}, {}, folder.path()).exit_code, 0);
    const auto listing = folder.path() / "groups.cmake";
    const auto read_before = folder.path() / "read-before.cmake";
    // What a CTest that opened the listing before the rewrite still reads.
    fs::create_hard_link(listing, read_before);
    const auto before = read_file(read_before);

    const auto listed = run({AMBREL_CTEST_COMMAND, "-N"}, {}, folder.path());
    ASSERT_EQ(listed.exit_code, 0) << listed.stdout_text << listed.stderr_text;
    EXPECT_NE(listed.stdout_text.find(": Cases.Passes\n"), std::string::npos) << listed.stdout_text;
    EXPECT_FALSE(fs::equivalent(listing, read_before));
    EXPECT_EQ(read_file(read_before), before);
    EXPECT_EQ(read_file(listing), before);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"CTestTestfile.cmake", "Testing", "groups.cmake", "read-before.cmake"}));
}

// A CTest project of groups of the misbehaving program's tests, listed and registered as the project's
// own are (each program under a label of its own): each test alone, two pairs, a group of a disabled test only, a pair
// whose process ends with status 0 before main, and a pair whose global set-up fails.
struct MisbehavingProject {
    TempDir folder;
    fs::path results;
};

std::unique_ptr<MisbehavingProject> make_project() {
    auto project = std::make_unique<MisbehavingProject>();
    const auto& root = project->folder.path();
    project->results = root / "results";
    fs::create_directory(project->results);
    // A program per grouping, listing the chosen tests of the misbehaving program and running them.
    // `misbehave` is what the program does as a whole (MISBEHAVING_TESTS_DO), when its tests run.
    const auto register_groups = [&](const std::string& program, int per_process, const std::string& listing,
                                     const std::string& misbehave = "") {
        write(root / (program + ".txt"), listing + kListingEnd);
        const auto path = root / program;
        write(path, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --gtest_list_tests ] && exec cat '" +
                        (root / (program + ".txt")).string() + "'; done\nMISBEHAVING_TESTS_DO='" + misbehave +
                        "' exec '" + kProgram + "' \"$@\"\n");
        fs::permissions(path, fs::perms::owner_all);
        return registration(path, root / (program + ".cmake"), per_process, project->results, "", program);
    };
    write(root / "CTestTestfile.cmake",
          register_groups("alone", 1,
                          "Cases.\n  Passes\n  Skips\n  Fails\n  Exits\n  ExitsAtOnce\n  LeaksThenSkips\n"
                          "SetUpFails.\n  NeverRuns\nTearDownFails.\n  Skips\n") +
              register_groups("paired", 2, "Cases.\n  Skips\n  AlsoSkips\n  Passes\n  Skips\n") +
              register_groups("disabled", 1, "Cases.\n  DISABLED_Off\n") +
              register_groups("before_main", 2, "Cases.\n  Passes\n  Skips\n", "end-before-main") +
              register_groups("global", 2, "Cases.\n  Passes\n  Skips\n", "fail-global-set-up"));
    return project;
}

// What CTest itself makes of each group's process, and what the sum of the reports adds: nothing that
// failed, ended early or never ran may read as passed or skipped.
TEST(TestGroups, CTestAndTheSumJudgeEachGroupByWhatItsProcessDid) {
    const auto project = make_project();
    const auto& results = project->results;

    // The sharding variables and a filter are where CTest runs the groups: no group's outcome changes.
    // CTest records the tests it ran as scripts/test has it do.
    const auto ran = project->folder.path() / "ran.xml";
    const auto ctest = run({AMBREL_CTEST_COMMAND, "-j", "4", "--output-junit", ran.string()},
                           {{"GTEST_FILTER", "Cases.Passes"}, {"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}},
                           project->folder.path());
    std::map<std::string, std::string> verdicts;
    std::istringstream lines(ctest.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" Test ");
        const auto colon = line.find(": ");
        if (at == std::string::npos || colon == std::string::npos || line.find(" sec") == std::string::npos) continue;
        const auto name = line.substr(colon + 2, line.find(' ', colon + 2) - colon - 2);
        verdicts[name] = line.find("Passed") != std::string::npos    ? "Passed"
                         : line.find("Skipped") != std::string::npos ? "Skipped"
                                                                     : "Failed";
    }
#if defined(__SANITIZE_ADDRESS__)
    const std::string leak = "Failed";
#else
    const std::string leak = "Skipped";
#endif
    EXPECT_EQ(verdicts, (std::map<std::string, std::string>{
                            {"Cases.Passes", "Passed"},
                            {"Cases.Skips", "Skipped"},
                            {"Cases.Fails", "Failed"},
                            {"Cases.Exits", "Failed"},
                            // Nothing of the process is left to see _exit(0): CTest passes it, the sum fails it.
                            {"Cases.ExitsAtOnce", "Passed"},
                            {"Cases.LeaksThenSkips", leak},
                            {"SetUpFails.NeverRuns", "Failed"},
                            {"TearDownFails.Skips", "Failed"},
                            {"Cases.DISABLED_Off", "Skipped"},
                            {"Cases.*[paired,1/2]", "Skipped"},
                            {"Cases.*[paired,2/2]", "Passed"},
                            // Ended with status 0 before main: CTest passes it, the sum fails it.
                            {"Cases.*[before_main]", "Passed"},
                            {"Cases.*[global]", "Failed"},
                        }))
        << ctest.stdout_text;

    const auto listing = project->folder.path() / "listing.json";
    write(listing, run({AMBREL_CTEST_COMMAND, "--show-only=json-v1"}, {}, project->folder.path()).stdout_text);
    int exit_code = 0;
    const auto said = sum_reports(results, &exit_code, {"-DRAN=" + ran.string(), "-DLISTING=" + listing.string()});
    EXPECT_NE(exit_code, 0);
    EXPECT_NE(said.find("Processes that ended before they wrote their report:\n  alone.4 (Cases.Exits)\n"
                        "  alone.5 (Cases.ExitsAtOnce)\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Processes CTest ran that wrote no report:\n  Cases.*[before_main] (before_main.1)\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("  SetUpFails[alone]: the suite's set-up failed on purpose\n"), std::string::npos) << said;
    EXPECT_NE(said.find("  the global set-up[global]: "), std::string::npos) << said;
    EXPECT_NE(said.find(", 1 process wrote no report."), std::string::npos) << said;

    // Without CTest's record of what it ran, the sum cannot hold every process to account: it fails.
    fs::remove(ran);
    const auto unrecorded =
        sum_reports(results, &exit_code, {"-DRAN=" + ran.string(), "-DLISTING=" + listing.string()});
    EXPECT_NE(exit_code, 0);
    EXPECT_NE(unrecorded.find("CTest left no record of the tests it ran: " + ran.string()), std::string::npos)
        << unrecorded;
}

// scripts/test -R and -E choose groups by the names of the tests they hold, which CTest's own -R and -E
// cannot see: -R takes each group holding a test it matches, -E leaves out each group holding one (and
// names the other tests it leaves out with them).
TEST(TestGroups, ARegexChoosesTheGroupsHoldingATestItMatches) {
    const auto project = make_project();
    const auto& root = project->folder.path();
    const auto shown = run({AMBREL_CTEST_COMMAND, "--show-only=json-v1"}, {}, root);
    ASSERT_EQ(shown.exit_code, 0) << shown.stderr_text;
    write(root / "listing.json", shown.stdout_text);
    struct Case {
        std::string regex;
        std::string exclude;
        int exit_code;
        std::string chosen;
        // What the choice says on its standard error.
        std::string says;
    };
    const std::string left_out = "Left out with the tests or groups whose name matches ";
    const Case cases[] = {
        // Only a pair holds it, under a name that does not say so.
        {"AlsoSkips", "", 0, "0,0,,9\n", ""},
        {"^Cases\\.Skips$", "", 0, "0,0,,2,9,10,12,13\n", ""},
        {"SetUp|TearDown", "", 0, "0,0,,7,8\n", ""},
        // A group's own name still chooses it.
        {"paired,2/2", "", 0, "0,0,,10\n", ""},
        {"NoSuchTest", "", 1, "", "No test's name matches the regular expression NoSuchTest."},
        // The pair holding it is left out whole, and its other test is named.
        {"", "AlsoSkips", 0, "0,0,,1,2,3,4,5,6,7,8,10,11,12,13\n",
         left_out + "AlsoSkips, since they run in one process with them:\n  Cases.Skips (Cases.*[paired,1/2])\n"},
        {"Skips", "Passes", 0, "0,0,,2,6,8,9\n",
         left_out + "Passes, since they run in one process with them:\n  Cases.Skips (Cases.*[paired,2/2])\n"
                    "  Cases.Skips (Cases.*[before_main])\n  Cases.Skips (Cases.*[global])\n"},
        // A group's own name leaves it out, as CTest's -E would, and names the tests it holds.
        {"", "paired", 0, "0,0,,1,2,3,4,5,6,7,8,11,12,13\n",
         left_out + "paired, since they run in one process with them:\n  Cases.Skips (Cases.*[paired,1/2])\n"
                    "  Cases.AlsoSkips (Cases.*[paired,1/2])\n  Cases.Passes (Cases.*[paired,2/2])\n"
                    "  Cases.Skips (Cases.*[paired,2/2])\n"},
        {"", ".", 1, "", "No test is left once those whose name matches the regular expression . are left out."},
        {"AlsoSkips", "Also", 1, "",
         "No test is left once those whose name matches the regular expression Also are left out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.regex + " without " + c.exclude);
        const auto output = root / "chosen.txt";
        fs::remove(output);
        std::vector<std::string> arguments{AMBREL_CMAKE_COMMAND, "-DLISTING=" + (root / "listing.json").string(),
                                           "-DOUTPUT=" + output.string()};
        if (!c.regex.empty()) arguments.push_back("-DREGEX=" + c.regex);
        if (!c.exclude.empty()) arguments.push_back("-DEXCLUDE=" + c.exclude);
        arguments.insert(arguments.end(), {"-P", kScripts / "select_tests.cmake"});
        const auto chose = run(arguments);
        EXPECT_EQ(chose.exit_code, c.exit_code) << chose.stderr_text;
        if (c.says.empty()) {
            EXPECT_EQ(chose.stderr_text, "");
        } else {
            EXPECT_NE(chose.stderr_text.find(c.says), std::string::npos) << chose.stderr_text;
        }
        if (c.exit_code != 0) {
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        EXPECT_EQ(read_file(output), c.chosen);
        // CTest runs what was chosen, and nothing else.
        const auto listed = run({AMBREL_CTEST_COMMAND, "-N", "-I", output.string()}, {}, root);
        EXPECT_NE(listed.stdout_text.find("Total Tests: " +
                                          std::to_string(std::count(c.chosen.begin(), c.chosen.end(), ',') - 2)),
                  std::string::npos)
            << listed.stdout_text;
    }
}

// The choice by name keeps to what scripts/test's other choices leave: CTest numbers the tests -I names among
// those a label leaves, so scripts/choose-tests chooses among them too, and CTest runs the groups it chose.
TEST(TestGroups, AChoiceByNameBesideALabelRunsTheGroupsItChose) {
    const auto project = make_project();
    const auto& root = project->folder.path();
    struct Case {
        std::vector<std::string> choices;
        std::string regex;
        std::string exclude;
        std::set<std::string> run;
    };
    const Case cases[] = {
        {{"-L", "^paired$"}, "AlsoSkips", "", {"Cases.*[paired,1/2]"}},
        {{"-LE", "^alone$"}, "Passes", "", {"Cases.*[paired,2/2]", "Cases.*[before_main]", "Cases.*[global]"}},
        {{"-L", "^(paired|global)$"}, "", "AlsoSkips", {"Cases.*[paired,2/2]", "Cases.*[global]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} without {}", fmt::join(c.choices, " "), c.regex, c.exclude));
        const auto output = root / "chosen.txt";
        std::vector<std::string> arguments{(kScripts.parent_path() / "scripts" / "choose-tests").string(),
                                           root.string(), output.string(), c.regex, c.exclude};
        arguments.insert(arguments.end(), c.choices.begin(), c.choices.end());
        const auto chose = run(arguments);
        ASSERT_EQ(chose.exit_code, 0) << chose.stderr_text;
        arguments = {AMBREL_CTEST_COMMAND, "-N"};
        arguments.insert(arguments.end(), c.choices.begin(), c.choices.end());
        arguments.insert(arguments.end(), {"-I", output.string()});
        const auto listed = run(arguments, {}, root);
        std::set<std::string> names;
        std::istringstream lines(listed.stdout_text);
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(": ");
            if (line.find("Test") != std::string::npos && line.find('#') != std::string::npos &&
                colon != std::string::npos) {
                names.insert(line.substr(colon + 2));
            }
        }
        EXPECT_EQ(names, c.run) << listed.stdout_text;
    }
}

// A program that ends with status 0 before its main runs (a static initialiser that calls _exit(0)) lists
// nothing: the listing fails, naming it, where it would register no test and let the run pass without a word.
TEST(TestGroups, AProgramThatEndsBeforeItsMainFailsTheListingNamingIt) {
    TempDir folder;
    const auto ending = folder.path() / "ends_before_main";
    write(ending, "#!/bin/sh\nMISBEHAVING_TESTS_DO=end-before-main exec '" + kProgram + "' \"$@\"\n");
    fs::permissions(ending, fs::perms::owner_all);
    write(folder.path() / "CTestTestfile.cmake",
          registration(kProgram, folder.path() / "listed.cmake", 16, folder.path() / "results") +
              registration(ending, folder.path() / "ending.cmake", 16, folder.path() / "results"));
    const auto listed = run({AMBREL_CTEST_COMMAND, "-N"}, {}, folder.path());
    EXPECT_NE(listed.exit_code, 0) << listed.stdout_text << listed.stderr_text;
    EXPECT_NE((listed.stdout_text + listed.stderr_text).find(ending.string()), std::string::npos)
        << listed.stdout_text << listed.stderr_text;
    EXPECT_FALSE(fs::exists(folder.path() / "ending.cmake"));
}

// -E that matches only the name of a group of several tests leaves the group out whole, as CTest's own -E
// would: each of its tests is named, as when -E matches one of them.
TEST(TestGroups, AnExclusionOfAGroupByItsOwnNameNamesEachTestItLeavesOut) {
    TempDir folder;
    const auto& root = folder.path();
    // The suite Cases pools into one group; SetUpFails keeps a process per test; TearDownFails pools alone.
    write(root / "CTestTestfile.cmake",
          registration(kProgram, root / "groups.cmake", 16, root / "results", "^SetUpFails$"));
    const auto shown = run({AMBREL_CTEST_COMMAND, "--show-only=json-v1"}, {}, root);
    ASSERT_EQ(shown.exit_code, 0) << shown.stderr_text;
    ASSERT_NE(shown.stdout_text.find("\"Cases.*[misbehaving_tests]\""), std::string::npos) << shown.stdout_text;
    write(root / "listing.json", shown.stdout_text);
    const auto output = root / "chosen.txt";
    const auto chose =
        run({AMBREL_CMAKE_COMMAND, "-DLISTING=" + (root / "listing.json").string(), "-DEXCLUDE=^Cases\\.\\*",
             "-DOUTPUT=" + output.string(), "-P", kScripts / "select_tests.cmake"});
    ASSERT_EQ(chose.exit_code, 0) << chose.stderr_text;
    std::string named;
    for (const std::string test : {"Cases.Passes", "Cases.Skips", "Cases.AlsoSkips", "Cases.Hangs", "Cases.Exits",
                                   "Cases.ExitsAtOnce", "Cases.Fails", "Cases.LeaksThenSkips", "Cases.DISABLED_Off"}) {
        named += "\n  " + test + " (Cases.*[misbehaving_tests])";
    }
    EXPECT_NE(chose.stderr_text.find(named + "\n"), std::string::npos) << chose.stderr_text;
    // The other two groups still run.
    EXPECT_EQ(read_file(output), "0,0,,2,3\n");
}

TEST(TestGroups, ANameThatAListOrAFilterWouldChangeFailsTheListingNamingIt) {
    for (const std::string name : {"Bad.Na[me", "Bad.Na]me", "Bad.Na;me", "Bad.Na#me", "Bad.Na:me", "Bad.Na*me",
                                   "Bad.Na?me", "Bad.Na-me", "Bad.Na\\me", "Bad.Na me", "Bad.Na\tme", "Ba[d.Name"}) {
        SCOPED_TRACE(name);
        const auto dot = name.find('.');
        const auto listed = list_groups("First.\n  Plain\n" + name.substr(0, dot + 1) + "\n  " + name.substr(dot + 1) +
                                        "\nLater.\n  Kept\n");
        EXPECT_NE(listed.output.exit_code, 0);
        EXPECT_NE(listed.output.stderr_text.find("\n    " + name + "\n"), std::string::npos)
            << listed.output.stderr_text;
        EXPECT_FALSE(listed.written);
    }
}

}  // namespace
}  // namespace ambrel::testing
