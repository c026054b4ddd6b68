// The .forceignore lines the pinned Salesforce CLI's own matcher refuses, judged by that matcher: the
// CLI drops a whole file for one line whose expression JavaScript cannot compile, so whether a line is
// refused must agree exactly. Lines are generated from a fixed seed over the characters that make
// expressions go wrong (brackets, ranges, backslashes, parentheses, braces, quantifiers, a letter
// beyond ASCII), each handed to the matcher in the CLI's Node.js.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/cancellation.hpp"
#include "git/force_ignore.hpp"
#include "process/process_runner.hpp"
#include "support/node.hpp"
#include "support/test_paths.hpp"

namespace ambrel::git {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kScript = R"(
const path = require('path');
const fs = require('fs');
const sdr = path.join(process.argv[2], 'node_modules', '@salesforce', 'source-deploy-retrieve');
const ignore = require(require.resolve('ignore', { paths: [sdr] }));
const lines = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
process.stdout.write(JSON.stringify(lines.map((line) => {
  try { ignore().add(line); return true; } catch (e) { return false; }
})));
)";

// The pieces a generated line is made of.
const std::vector<std::string>& pieces() {
    static const std::vector<std::string> all{"[", "]", "-",        "\\", "(", ")", "{", "}", "*", "?", "!", "a",
                                              "z", "~", "\xC3\xA9", "/",  "^", "$", "|", "+", ",", "1", ".", " "};
    return all;
}

TEST(RealSfForceIgnore, TheCliRefusesExactlyTheLinesWeRefuse) {
    const auto node = testing::node_executable();
    const auto cli = testing::real_sf_dir();
    if (!node || !std::filesystem::exists(cli / "node_modules" / "ignore")) {
        AMBREL_SKIP_UNLESS_CI("the real Salesforce CLI or Node.js is not installed (run scripts/install-real-sf)");
    }
    std::vector<std::string> lines{"[~-!]", "\\\\\\", "[\xC3\xA9-a]", "a{2,1}", "[z-a]", "(", "x[", "**/__tests__/**"};
    std::mt19937_64 random(20261213);
    std::uniform_int_distribution<std::size_t> length(1, 6);
    std::uniform_int_distribution<std::size_t> piece(0, pieces().size() - 1);
    for (int k = 0; k < 3000; ++k) {
        std::string line;
        for (std::size_t n = length(random); n > 0; --n) line += pieces()[piece(random)];
        lines.push_back(std::move(line));
    }
    testing::TempDir dir;
    const auto input = dir.path() / "lines.json";
    const auto script = dir.path() / "refused.js";
    {
        boost::json::array array;
        for (const std::string& line : lines) array.emplace_back(line);
        std::ofstream(input) << boost::json::serialize(array);
        std::ofstream(script) << kScript;
    }
    const process::DefaultProcessRunner runner;
    const domain::NeverCancelled never;
    auto run = runner.run({node->string(), script.string(), cli.string(), input.string()}, std::nullopt, 120s, never);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
    const boost::json::array verdicts = boost::json::parse(run->stdout_text).as_array();
    ASSERT_EQ(verdicts.size(), lines.size());
    std::size_t refused = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const auto source = ForceIgnore::expression_source(lines[k]);
        const bool ours = !source || ForceIgnore::javascript_accepts(*source);
        if (!verdicts[k].as_bool()) ++refused;
        EXPECT_EQ(ours, verdicts[k].as_bool()) << "line: " << lines[k] << "\nexpression: " << source.value_or("");
    }
    // The generated lines do reach the refusals.
    EXPECT_GT(refused, 20u);
}

}  // namespace
}  // namespace ambrel::git
