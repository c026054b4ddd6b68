// A deploy to a branch of the project a user starts with, end to end: the pinned Salesforce CLI's `sf project
// generate` makes it (its package.json, .prettierrc and .husky/pre-commit, which runs `npm run precommit`, that
// is lint-staged with prettier), its tools are installed by npm from tools/standard-project (what `npm
// install` gives the project, husky's own set-up included), and ambrel-server, driven over stdio by the pinned
// JSON-RPC client, deploys two classes from a branch of it on both roads. The user's own commits run the
// pre-commit hook (prettier formats the classes they stage); the deploy's commit, made from git's objects on a
// private index where the project's node_modules are not, runs no pre-commit hook and succeeds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/cancellation.hpp"
#include "e2e/harness.hpp"
#include "e2e/two_branches.hpp"
#include "process/process_runner.hpp"
#include "support/git_repo.hpp"
#include "support/node.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e::standard_project {
using two_branches::commit_all;
using two_branches::Ending;
using two_branches::ending_of;
using two_branches::init_repository;
using two_branches::put;
using two_branches::status_of;
using two_branches::tail;
using two_branches::tip;
using two_branches::worktree_count;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::chrono::milliseconds kToolTimeout{120'000};
const std::string kClassesFolder = "force-app/main/default/classes/";
// A class as the user types it, and as the project's prettier (with its Apex plugin) formats it.
constexpr std::string_view kKeptTyped = "public class Kept{public Integer count(){return 1;}}\n";
constexpr std::string_view kKeptFormatted = "public class Kept {\n  public Integer count() {\n    return 1;\n  }\n}\n";
constexpr std::string_view kSidecar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
    "  <apiVersion>64.0</apiVersion>\n  <status>Active</status>\n</ApexClass>\n";

// The pinned install of the project's tools.
fs::path standard_project_tools() {
    return fs::path(AMBREL_SOURCE_DIR) / "tools" / "standard-project" / "node_modules";
}

// Runs a program to its end in `folder`; its exit code and what it printed.
struct Ran {
    int exit_code = -1;
    std::string out;
};
Ran run_in(const fs::path& folder, const std::vector<std::string>& argv,
           const std::vector<process::EnvironmentPair>& environment = {}) {
    const process::DefaultProcessRunner runner;
    const domain::NeverCancelled never;
    auto result = runner.run_with_env(argv, folder, kToolTimeout, never, environment);
    if (!result) return Ran{-1, result.error().message()};
    return Ran{result->exit_code, result->stdout_text + result->stderr_text};
}

// The steps that compare feature with `target` (classes Added and Kept) and deploy both.
bj::object deploy_script(const fs::path& repo, std::string_view target, bool in_place) {
    bj::array steps{
        step("workflow/inspectGitRepo", {{"path", repo.string()}}),
        step("workflow/selectSource", {{"endpoint", git_endpoint(repo, "feature")}}, {"selecting"}),
        step("workflow/selectTarget", {{"endpoint", git_endpoint(repo, target, in_place)}}, {"selecting"}),
        step("workflow/selectMetadataType", {{"metadataType", "ApexClass"}, {"currentSelection", bj::array{}}},
             {"selecting"}),
        step("workflow/compare", {{"currentSelection", bj::array{"Added", "Kept"}}}, {"reviewing"}),
        step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}},
             {"error", "results"}),
    };
    return {{"steps", std::move(steps)}};
}

TEST(GitStandardProject, ADeployIntoTheProjectSfProjectGenerateMakesSucceedsOnBothRoads) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const fs::path sf = real_sf_dir() / "node_modules" / ".bin" / "sf";
    if (!fs::exists(sf)) AMBREL_SKIP_UNLESS_CI("the pinned Salesforce CLI is missing (run scripts/install-real-sf)");
    if (!fs::exists(standard_project_tools() / "lint-staged")) {
        AMBREL_SKIP_UNLESS_CI("the standard project's tools are missing (run scripts/install-standard-project)");
    }
    if (!find_on_path("npm")) AMBREL_SKIP_UNLESS_CI("npm is missing");
    TempDir root;
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    const std::vector<process::EnvironmentPair> cli_environment{{"HOME", home.string()},
                                                                {"SF_DISABLE_TELEMETRY", "true"}};
    const Ran generated = run_in(root.path(),
                                 {node_executable()->string(), sf.string(), "project", "generate", "--name", "app",
                                  "--output-dir", root.path().string(), "--json"},
                                 cli_environment);
    ASSERT_EQ(generated.exit_code, 0) << generated.out;
    const fs::path repo = root.path() / "app";
    ASSERT_TRUE(fs::exists(repo / ".husky" / "pre-commit"));
    ASSERT_TRUE(fs::exists(repo / ".prettierrc"));

    // What `npm install` leaves: the project's tools in node_modules (here the pinned install, linked in, which
    // git ignores as it ignores the folder npm makes), and husky's set-up, which its "prepare" script runs.
    init_repository(repo);
    fs::create_directory_symlink(standard_project_tools(), repo / "node_modules");
    put(repo, ".git/info/exclude", "/node_modules\n");
    const Ran husky = run_in(repo, {node_executable()->string(), (repo / "node_modules/husky/bin.js").string()});
    ASSERT_EQ(husky.exit_code, 0) << husky.out;
    ASSERT_EQ(trimmed(run_git(repo, {"config", "core.hooksPath"})), ".husky/_");

    // The user's own commits run the pre-commit hook: lint-staged formats the classes they stage.
    put(repo, kClassesFolder + "Kept.cls", kKeptTyped);
    put(repo, kClassesFolder + "Kept.cls-meta.xml", kSidecar);
    commit_all(repo, "A project");
    ASSERT_EQ(run_git(repo, {"show", "HEAD:" + kClassesFolder + "Kept.cls"}), kKeptFormatted);
    run_git(repo, {"branch", "-M", "main"});
    run_git(repo, {"branch", "release"});
    run_git(repo, {"checkout", "-q", "-b", "feature"});
    put(repo, kClassesFolder + "Added.cls", "public class Added{}\n");
    put(repo, kClassesFolder + "Added.cls-meta.xml", kSidecar);
    put(repo, kClassesFolder + "Kept.cls", "public class Kept{public Integer count(){return 2;}}\n");
    commit_all(repo, "Feature");
    ASSERT_EQ(run_git(repo, {"show", "HEAD:" + kClassesFolder + "Added.cls"}), "public class Added {\n}\n");
    run_git(repo, {"checkout", "-q", "main"});

    // main checked out (the deploy commits in place), then release, checked out nowhere (checked out nowhere).
    for (const auto& [target, in_place] : {std::pair<std::string, bool>{"main", true}, {"release", false}}) {
        SCOPED_TRACE(target);
        const std::string before = tip(repo, target);
        const Ending ending = ending_of(run_session(root.path(), deploy_script(repo, target, in_place)));
        ASSERT_FALSE(ending.error) << *ending.error << tail(ending.session);
        EXPECT_EQ(ending.results, (std::map<std::string, std::string>{{"Added", "SUCCEEDED"}, {"Kept", "SUCCEEDED"}}))
            << tail(ending.session);
        const std::string after = tip(repo, target);
        ASSERT_NE(after, before);
        EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", after + "^"})), before);
        EXPECT_EQ(run_git(repo, {"diff", "--name-only", "feature", after, "--", "force-app"}), "");
        EXPECT_EQ(status_of(repo), "");
        EXPECT_EQ(worktree_count(repo), 1u);
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e::standard_project
