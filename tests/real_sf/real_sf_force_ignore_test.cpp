// The .forceignore lines the pinned Salesforce CLI's own matcher refuses, judged by that matcher: the
// CLI drops a whole file for one line whose expression JavaScript cannot compile, so whether a line is
// refused must agree exactly. Lines are generated from a fixed seed over the characters that make
// expressions go wrong (brackets, ranges, backslashes, parentheses, braces, quantifiers, a letter
// beyond ASCII), each handed to the matcher in the CLI's Node.js; lines with quantifiers of every size
// JavaScript reads are also matched against paths there. And a project whose package directories lie
// one in another, each with its own .forceignore, is resolved by the CLI's own component-set code in
// both orders of its project file, against the places a branch's index finds.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/cancellation.hpp"
#include "git/component_index.hpp"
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

// For each [line, paths] the matcher's verdict on each path, or null for a line it refuses.
constexpr std::string_view kMatchScript = R"(
const path = require('path');
const fs = require('fs');
const sdr = path.join(process.argv[2], 'node_modules', '@salesforce', 'source-deploy-retrieve');
const ignore = require(require.resolve('ignore', { paths: [sdr] }));
const cases = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
process.stdout.write(JSON.stringify(cases.map(([line, paths]) => {
  let matcher;
  try { matcher = ignore().add(line); } catch (e) { return null; }
  return paths.map((p) => matcher.ignores(p));
})));
)";

// The components the CLI resolves from the package directories, in the order given, as the deploy and
// retrieve commands build their component set: type, name and files (relative to the project).
constexpr std::string_view kComponentSetScript = R"(
const path = require('path');
const sdr = require(path.join(process.argv[2], 'node_modules', '@salesforce', 'source-deploy-retrieve'));
const root = process.argv[3];
const directories = JSON.parse(process.argv[4]);
const set = sdr.ComponentSet.fromSource({ fsPaths: directories.map((d) => path.join(root, d)) });
const out = [];
for (const component of set.getSourceComponents()) {
  const files = [];
  if (component.xml) files.push(component.xml);
  if (component.content) files.push(...component.walkContent());
  out.push([component.type.name, component.fullName, files.map((f) => path.relative(root, f)).sort()]);
}
process.stdout.write(JSON.stringify(out));
)";

// The pieces a generated line is made of.
const std::vector<std::string>& pieces() {
    static const std::vector<std::string> all{"[", "]", "-",        "\\", "(", ")", "{", "}", "*", "?", "!", "a",
                                              "z", "~", "\xC3\xA9", "/",  "^", "$", "|", "+", ",", "1", ".", " "};
    return all;
}

// Runs a script of the CLI's Node.js over `input` (written as JSON), given the CLI's folder and the
// input's path, and gives what it printed as JSON; a failure to run fails the test.
std::optional<boost::json::value> run_script(const std::filesystem::path& node, std::string_view script,
                                             const boost::json::value& input) {
    testing::TempDir dir;
    const auto input_file = dir.path() / "input.json";
    const auto script_file = dir.path() / "script.js";
    std::ofstream(input_file) << boost::json::serialize(input);
    std::ofstream(script_file) << script;
    const process::DefaultProcessRunner runner;
    const domain::NeverCancelled never;
    auto run = runner.run({node.string(), script_file.string(), testing::real_sf_dir().string(), input_file.string()},
                          std::nullopt, 120s, never);
    EXPECT_TRUE(run) << run.error().message();
    if (!run) return std::nullopt;
    EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
    if (run->exit_code != 0) return std::nullopt;
    return boost::json::parse(run->stdout_text);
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
    for (int k = 0; k < 6000; ++k) {
        std::string line;
        for (std::size_t n = length(random); n > 0; --n) line += pieces()[piece(random)];
        lines.push_back(std::move(line));
    }
    boost::json::array input;
    for (const std::string& line : lines) input.emplace_back(line);
    const auto printed = run_script(*node, kScript, input);
    ASSERT_TRUE(printed);
    const boost::json::array& verdicts = printed->as_array();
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

// Quantifiers of every size, the bounds JavaScript reads as 2^31-1 among them: whether the CLI's matcher
// takes the line, and what it then excludes, agree with ours path by path.
TEST(RealSfForceIgnore, TheCliMatchesQuantifiedLinesAsWeDo) {
    const auto node = testing::node_executable();
    const auto cli = testing::real_sf_dir();
    if (!node || !std::filesystem::exists(cli / "node_modules" / "ignore")) {
        AMBREL_SKIP_UNLESS_CI("the real Salesforce CLI or Node.js is not installed (run scripts/install-real-sf)");
    }
    const std::vector<std::string> bounds{
        "0", "1", "2", "1000", "1001", "2147483646", "2147483647", "2147483648", "99999999999999999999"};
    std::vector<std::string> lines;
    for (const std::string& low : bounds) {
        lines.push_back("x\\\\{" + low + "}");
        lines.push_back("x\\\\{" + low + ",}");
        for (const std::string& high : bounds) lines.push_back("x\\\\{" + low + "," + high + "}");
    }
    for (const std::string_view line : {"x\\\\{,2}", "x\\\\{2", "a*\\\\{0,2147483648}/b", "!x\\\\{1}"}) {
        lines.emplace_back(line);
    }
    const std::vector<std::string> paths{"x",       "x\\",   "x\\\\",  "x\\\\\\", "dir/x\\",
                                         "x\\{,2}", "x\\{2", "ab\\/b", "a/b",     "y"};
    boost::json::array cases;
    for (const std::string& line : lines) {
        boost::json::array tried;
        for (const std::string& path : paths) tried.emplace_back(path);
        cases.emplace_back(boost::json::array{boost::json::string(line), tried});
    }
    const auto printed = run_script(*node, kMatchScript, cases);
    ASSERT_TRUE(printed);
    const boost::json::array& verdicts = printed->as_array();
    ASSERT_EQ(verdicts.size(), lines.size());
    std::size_t refused = 0;
    std::size_t excluding = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(lines[k]);
        const auto source = ForceIgnore::expression_source(lines[k]);
        ASSERT_TRUE(source);
        if (verdicts[k].is_null()) {
            ++refused;
            EXPECT_FALSE(ForceIgnore::javascript_accepts(*source)) << *source;
            continue;
        }
        EXPECT_TRUE(ForceIgnore::javascript_accepts(*source)) << *source;
        const ForceIgnore ours = ForceIgnore::from_text(lines[k]);
        const boost::json::array& theirs = verdicts[k].as_array();
        for (std::size_t p = 0; p < paths.size(); ++p) {
            if (theirs[p].as_bool()) ++excluding;
            EXPECT_EQ(ours.denies(paths[p]), theirs[p].as_bool())
                << "path: " << paths[p] << "\nexpression: " << *source;
        }
    }
    // The lines reach both the refusals and the exclusions.
    EXPECT_GT(refused, 20u);
    EXPECT_GT(excluding, 50u);
}

// A project whose package directory force-app holds another, force-app/sub, each with its own
// .forceignore that excludes what the other keeps (classes by name, Jest tests). The CLI reads each
// package directory on its own and keeps the union: its components are ours in both orders of the
// project file, and each component's files are ours; where the two directories' rules disagree on a
// file of a bundle, the CLI keeps the bundle as its last reading of it found it, so that file is the
// bundle's in one order and not in the other, and ours holds it (any reading that keeps it counts).
TEST(RealSfForceIgnore, NestedPackageDirectoriesHoldWhatAnyOfTheirRulesKeep) {
    const auto node = testing::node_executable();
    const auto cli = testing::real_sf_dir();
    if (!node || !std::filesystem::exists(cli / "node_modules" / "@salesforce" / "source-deploy-retrieve")) {
        AMBREL_SKIP_UNLESS_CI("the real Salesforce CLI or Node.js is not installed (run scripts/install-real-sf)");
    }
    testing::TempDir dir;
    const std::filesystem::path root = dir.path() / "project";
    const auto write = [&root](const std::string& relative, std::string_view text) {
        std::filesystem::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    };
    const std::string class_meta =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\">"
        "<apiVersion>65.0</apiVersion><status>Active</status></ApexClass>\n";
    const std::string bundle_meta =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LightningComponentBundle "
        "xmlns=\"http://soap.sforce.com/2006/04/metadata\"><apiVersion>65.0</apiVersion></LightningComponentBundle>\n";
    write("sfdx-project.json", R"({"packageDirectories":[{"path":"force-app","default":true}]})");
    write("force-app/.forceignore", "**/__tests__/**\nOuter*\n");
    write("force-app/sub/.forceignore", "Inner*\n**/lwc/skipped\n");
    for (const std::string folder : {"force-app/main/default/classes/", "force-app/sub/main/default/classes/",
                                     "force-app/sub/main/tdtm/classes/"}) {
        const std::string place = folder.starts_with("force-app/sub/main/tdtm") ? "Deep"
                                  : folder.starts_with("force-app/sub")         ? "Sub"
                                                                                : "Top";
        for (const std::string stem : {"InnerA", "OuterA", "Plain"}) {
            write(folder + stem + place + ".cls", "public class X {}\n");
            write(folder + stem + place + ".cls-meta.xml", class_meta);
        }
    }
    for (const auto& [folder, name] :
         std::vector<std::pair<std::string, std::string>>{{"force-app/main/default/lwc/", "top"},
                                                          {"force-app/sub/main/default/lwc/", "card"},
                                                          {"force-app/sub/main/default/lwc/", "skipped"}}) {
        write(folder + name + "/" + name + ".js", "export default class {}\n");
        write(folder + name + "/" + name + ".js-meta.xml", bundle_meta);
        write(folder + name + "/__tests__/" + name + ".test.js", "test\n");
    }
    const auto script = dir.path() / "component_set.js";
    std::ofstream(script) << kComponentSetScript;
    const process::DefaultProcessRunner runner;
    const domain::NeverCancelled never;
    // (type, name) -> files, as ours and as the CLI's in each order.
    using Components = std::map<std::pair<std::string, std::string>, std::set<std::string>>;
    std::vector<Components> theirs;
    std::vector<Components> ours;
    for (const bool inner_first : {false, true}) {
        SCOPED_TRACE(inner_first ? "inner first" : "outer first");
        const std::vector<std::string> directories = inner_first
                                                         ? std::vector<std::string>{"force-app/sub", "force-app"}
                                                         : std::vector<std::string>{"force-app", "force-app/sub"};
        boost::json::array listed;
        for (const std::string& directory : directories) listed.emplace_back(directory);
        auto run = runner.run_with_env(
            {node->string(), script.string(), cli.string(), root.string(), boost::json::serialize(listed)},
            std::nullopt, 120s, never, {{"HOME", dir.path().string()}, {"SF_DISABLE_TELEMETRY", "true"}});
        ASSERT_TRUE(run) << run.error().message();
        ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
        Components cli_components;
        const boost::json::value resolved = boost::json::parse(run->stdout_text);
        for (const boost::json::value& entry : resolved.as_array()) {
            const boost::json::array& fields = entry.as_array();
            auto& files = cli_components[{std::string(fields[0].as_string()), std::string(fields[1].as_string())}];
            for (const boost::json::value& file : fields[2].as_array()) files.emplace(file.as_string());
        }
        theirs.push_back(std::move(cli_components));

        const ForceIgnore::FileReader read = [&root](const std::string& path) -> std::expected<std::string, GitError> {
            if (!std::filesystem::exists(root / path))
                return std::unexpected(GitError(GitError::Kind::FileNotFound, path));
            std::ifstream in(root / path);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        auto ignore = ForceIgnore::for_project(directories, read, BranchSide::Source, "main");
        ASSERT_TRUE(ignore) << ignore.error().message();
        auto locations = ComponentLocations::build(
            directories, *ignore,
            [&root](const std::string& directory,
                    const ComponentLocations::FileVisitor& visit) -> std::expected<void, GitError> {
                std::vector<std::string> files;
                for (const auto& entry : std::filesystem::recursive_directory_iterator(root / directory)) {
                    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(root).string());
                }
                std::ranges::sort(files);
                for (const std::string& file : files) visit(file);
                return {};
            });
        ASSERT_TRUE(locations) << locations.error().message();
        Components our_components;
        for (const auto& [canonical, places] : locations->all()) {
            ASSERT_EQ(places.size(), 1u) << canonical;
            const bool bundle = canonical.starts_with("lwc/");
            const std::string name = bundle ? canonical.substr(4) : canonical.substr(8, canonical.size() - 12);
            our_components[{bundle ? "LightningComponentBundle" : "ApexClass", name}] =
                std::set<std::string>(places.front().files.begin(), places.front().files.end());
        }
        ours.push_back(std::move(our_components));
    }
    ASSERT_EQ(theirs.size(), 2u);
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0], ours[1]);
    std::set<std::pair<std::string, std::string>> order_dependent;
    for (std::size_t order = 0; order < 2; ++order) {
        SCOPED_TRACE(order == 0 ? "outer first" : "inner first");
        std::set<std::pair<std::string, std::string>> their_names;
        std::set<std::pair<std::string, std::string>> our_names;
        for (const auto& [key, files] : theirs[order]) their_names.insert(key);
        for (const auto& [key, files] : ours[order]) our_names.insert(key);
        EXPECT_EQ(our_names, their_names);
        for (const auto& [key, files] : theirs[order]) {
            SCOPED_TRACE(key.first + " " + key.second);
            const auto other = theirs[1 - order].find(key);
            ASSERT_NE(other, theirs[1 - order].end());
            std::set<std::string> any_reading = files;
            any_reading.insert(other->second.begin(), other->second.end());
            EXPECT_EQ(ours[order].at(key), any_reading);
            if (files != other->second) order_dependent.insert(key);
        }
    }
    // Every class below both directories is there (one directory's rules keep it), and only the bundle
    // whose Jest test the two directories judge differently depends on the order.
    EXPECT_TRUE(theirs[0].contains({"ApexClass", "InnerASub"}));
    EXPECT_TRUE(theirs[0].contains({"ApexClass", "OuterASub"}));
    EXPECT_FALSE(theirs[0].contains({"ApexClass", "OuterATop"}));
    EXPECT_TRUE(theirs[0].contains({"LightningComponentBundle", "skipped"}));
    EXPECT_EQ(order_dependent, (std::set<std::pair<std::string, std::string>>{{"LightningComponentBundle", "card"}}));
}

}  // namespace
}  // namespace ambrel::git
