// tests/test-costs.txt, the costs a new build tree starts from, in step with the groups the build makes: a
// group without an entry would run with the flat time limit and start in no particular place, and an entry
// of a group that no longer exists is a cost nothing takes. The groups are the ones CTest lists for this
// build tree, so every test program must have been built.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "domain/cancellation.hpp"
#include "json/json.hpp"
#include "process/process_runner.hpp"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names the costs file gives a cost, in CTest's own format ("<name> <runs> <seconds>" a line, up to
// the line "---" that opens its list of failed tests).
std::set<std::string> costed_names(const fs::path& file) {
    std::set<std::string> names;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line == "---") break;
        if (line.empty()) continue;
        names.insert(line.substr(0, line.find(' ')));
    }
    return names;
}

TEST(TestCosts, EveryGroupCTestListsHasARecordedCostAndEveryCostAGroup) {
    const fs::path costs = AMBREL_TEST_COSTS;
    ASSERT_TRUE(fs::is_regular_file(costs)) << costs;
    const domain::NeverCancelled never;
    auto listed = process::DefaultProcessRunner().run_with_env(
        {AMBREL_CTEST_COMMAND, "--test-dir", AMBREL_BUILD_DIR, "--show-only=json-v1"}, std::nullopt, 600s, never, {});
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->exit_code, 0) << "CTest could not list the groups (is every test program built?):\n"
                                    << listed->stderr_text;
    const auto document = json::parse(listed->stdout_text);
    ASSERT_TRUE(document) << listed->stdout_text.substr(0, 2000);
    const json::Value* tests = json::find(*document, "tests");
    ASSERT_NE(tests, nullptr);
    const auto* array = json::as_array(*tests);
    ASSERT_NE(array, nullptr);
    std::set<std::string> groups;
    for (const json::Value& test : *array) {
        const json::Value* name = json::find(test, "name");
        ASSERT_NE(name, nullptr);
        groups.insert(std::string(json::as_string(*name).value_or("")));
    }
    ASSERT_FALSE(groups.empty());

    const std::set<std::string> recorded = costed_names(costs);
    std::ostringstream without_cost;
    for (const std::string& group : groups) {
        if (!recorded.contains(group)) without_cost << "\n  " << group;
    }
    std::ostringstream without_group;
    for (const std::string& name : recorded) {
        if (!groups.contains(name)) without_group << "\n  " << name;
    }
    EXPECT_EQ(without_cost.str(), "") << "groups without an entry in " << costs
                                      << " (run them and take CTest's own record of their cost)";
    EXPECT_EQ(without_group.str(), "") << "entries of " << costs << " that name no group the build makes";
}

}  // namespace
}  // namespace ambrel::testing
