// How the test programs run under CTest: the listing that cuts a program's tests into groups
// (cmake/write_test_groups.cmake), the main that watches each group's process
// (tests/support/main/test_main.cpp) and the sum of the processes' reports
// (cmake/sum_test_results.cmake). A group must never pass for a test that skipped, hung, never ran or
// could not be named.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "domain/cancellation.hpp"
#include "process/process_runner.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = AMBREL_MISBEHAVING_TESTS_EXE;
const fs::path kScripts = AMBREL_CMAKE_SCRIPTS_DIR;

process::ProcessOutput run(const std::vector<std::string>& arguments) {
    const domain::NeverCancelled never;
    auto output = process::DefaultProcessRunner().run(arguments, std::nullopt, 120s, never);
    EXPECT_TRUE(output.has_value());
    return output.value_or(process::ProcessOutput{});
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(TestMain, AProcessFailsUnlessItRanEachTestItNamesWithinItsLimit) {
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        int exit_code;
        std::string says;
        std::string never_starts;
    };
    const std::vector<Case> cases = {
        {"a test that hangs is cut at its own limit, named",
         {"--gtest_filter=Cases.Passes:Cases.Hangs:Cases.Fails", "--ambrel_time_limit=1", "--ambrel_exact_filter"},
         -1,
         "[ WATCHDOG ] test Cases.Hangs ran past its time limit of 1 s: aborting the process",
         "Cases.Fails"},
        {"a test that calls exit(0) fails its group",
         {"--gtest_filter=Cases.Passes:Cases.Exits:Cases.Fails", "--ambrel_time_limit=60", "--ambrel_exact_filter"},
         1,
         "[  FAILED  ] the process exited during test Cases.Exits, before the other tests it names ran",
         "Cases.Fails"},
        {"a stale listing fails its group, naming what it lacks",
         {"--gtest_filter=Cases.Passes:Cases.Gone", "--ambrel_exact_filter"},
         1,
         "[  FAILED  ] Cases.Gone: the filter names it, and this program has no such test (a stale listing)",
         ""},
        {"a filter that is not a list of names is refused",
         {"--gtest_filter=Cases.*", "--ambrel_exact_filter"},
         2,
         "--ambrel_exact_filter needs a filter that names each test: Cases.*",
         "Cases.Passes"},
        {"a limit that is not a number of seconds is refused",
         {"--gtest_filter=Cases.Passes", "--ambrel_time_limit=1m"},
         2,
         "--ambrel_time_limit=1m: the time limit must be a positive number of seconds",
         "Cases.Passes"},
        {"a skip, a disabled test and a pass are a passing group",
         {"--gtest_filter=Cases.Passes:Cases.Skips:Cases.DISABLED_Off", "--ambrel_time_limit=60",
          "--ambrel_exact_filter"},
         0,
         "",
         "Cases.DISABLED_Off"},
        {"without the flags the program runs as with GoogleTest's own main",
         {"--gtest_filter=Cases.Passes:Cases.Exits:Cases.Fails:Cases.Gone"},
         0,
         "",
         "Cases.Fails"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{kProgram};
        arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
        const auto output = run(arguments);
        EXPECT_EQ(output.exit_code, c.exit_code) << output.stdout_text << output.stderr_text;
        EXPECT_NE(output.stderr_text.find(c.says), std::string::npos) << output.stderr_text;
        if (!c.never_starts.empty()) {
            EXPECT_EQ(output.stdout_text.find("[ RUN      ] " + c.never_starts), std::string::npos)
                << output.stdout_text;
        }
    }
}

TEST(TestMain, TheSumOfTheReportsCountsEachOutcomeAndNamesEachSkip) {
    TempDir results;
    const auto report = [&](int n) {
        return "--gtest_output=json:" +
               (results.path() / ("misbehaving_tests." + std::to_string(n) + ".json")).string();
    };
    run({kProgram, "--gtest_filter=Cases.Passes:Cases.Skips:Cases.DISABLED_Off", report(1), "--ambrel_exact_filter"});
    run({kProgram, "--gtest_filter=Cases.Passes:Cases.Fails", report(2), "--ambrel_exact_filter"});
    // A report cut short, as by a process that ended while writing it, is named and counts for nothing.
    const auto cut = results.path() / "misbehaving_tests.3.json";
    write(cut, "{\n  \"tests\": 4,\n");

    const auto sum = run(
        {AMBREL_CMAKE_COMMAND, "-DRESULTS_DIR=" + results.path().string(), "-P", kScripts / "sum_test_results.cmake"});
    EXPECT_EQ(sum.exit_code, 0) << sum.stderr_text;
    EXPECT_EQ(sum.stdout_text + sum.stderr_text,
              "GoogleTest, over the 2 processes that wrote a report: 5 tests, 2 passed, 1 failed, 1 skipped, 1 "
              "disabled\n"
              "Skipped:\n"
              "  Cases.Skips[misbehaving_tests]: skipped on purpose\n"
              "Reports that could not be read:\n"
              "  " +
                  cut.string() + "\n");
}

// Lists the tests of a program whose listing is `listing`, into groups of up to 2 tests, each test
// with a limit of 7 s; the suite "Alone" keeps a process per test.
struct Listed {
    process::ProcessOutput output;
    std::string program;
    std::string tests_file;
    bool written = false;
};

Listed list_groups(const std::string& listing) {
    TempDir folder;
    write(folder.path() / "listing.txt", listing);
    const auto program = folder.path() / "listed_tests";
    write(program, "#!/bin/sh\nexec cat '" + (folder.path() / "listing.txt").string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    const auto tests_file = folder.path() / "groups.cmake";
    Listed listed;
    listed.program = program.string();
    listed.output =
        run({AMBREL_CMAKE_COMMAND, "-DEXECUTABLE=" + program.string(), "-DTESTS_FILE=" + tests_file.string(),
             "-DTESTS_PER_PROCESS=2", "-DLABELS=unit", "-DTIMEOUT=7", "-DDISCOVERY_TIMEOUT=60", "-DALONE=^Alone$",
             "-DRESULTS_DIR=/results", "-P", kScripts / "write_test_groups.cmake"});
    listed.written = fs::exists(tests_file);
    listed.tests_file = read_file(tests_file);
    return listed;
}

TEST(TestGroups, EachGroupRunsItsNamedTestsWithTheirLimitAndReportAndATestAloneKeepsTheSkipPattern) {
    const auto listed = list_groups(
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
        "  Only\n");
    ASSERT_EQ(listed.output.exit_code, 0) << listed.output.stderr_text;
    const std::string run = " --ambrel_time_limit=7 --ambrel_exact_filter)\n";
    const std::string skip = " PROPERTIES SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n";
    const auto group = [&](const std::string& name, const std::string& filter, int n, int timeout) {
        return "add_test([==[" + name + "]==] [==[" + listed.program + "]==] [==[--gtest_filter=" + filter +
               "]==] [==[--gtest_output=json:/results/listed_tests." + std::to_string(n) + ".json]==]" + run +
               "set_tests_properties([==[" + name + "]==] PROPERTIES LABELS [==[unit]==] TIMEOUT " +
               std::to_string(timeout) + ")\n";
    };
    const std::string expected =
        group("Small..Off[listed_tests]", "Small.One:Small.Two:Off.DISABLED_Three", 1, 21) +
        group("Big.A", "Big.A", 2, 14) + "set_tests_properties([==[Big.A]==]" + skip +
        group("Big.*[listed_tests,2/2]", "Big.B:Big.C", 3, 21) + group("Typed/0.Works/0", "Typed/0.Works/0", 4, 14) +
        "set_tests_properties([==[Typed/0.Works/0]==]" + skip + group("Alone.Only", "Alone.Only", 5, 14) +
        "set_tests_properties([==[Alone.Only]==]" + skip;
    EXPECT_EQ(listed.tests_file, expected);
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
