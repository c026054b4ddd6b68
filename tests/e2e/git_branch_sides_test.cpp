// Branch-to-branch roads whose sides git names in an unusual way, end to end: ambrel-server driven
// over stdio by the pinned JSON-RPC client through scripted sessions, the repository a real temporary
// one checked with real git. A checked-out target branch that shares its name with a tag is still the
// checked-out branch (the inspection marks it current, the compare reads its working tree, the deploy
// commits in place); a target branch without sfdx-project.json compares as empty and the deploy gives
// it the default project file.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

namespace fs = std::filesystem;

// What a deploy writes into a branch that has no project file.
constexpr std::string_view kDefaultProjectFile =
    "{\n  \"packageDirectories\": [\n    { \"path\": \"force-app\", \"default\": true }\n  ],\n"
    "  \"sourceApiVersion\": \"65.0\"\n}\n";
const std::string kClassMeta =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
    "    <apiVersion>64.0</apiVersion>\n"
    "    <status>Active</status>\n"
    "</ApexClass>\n";

std::string class_body(std::string_view name, std::string_view detail) {
    return "public with sharing class " + std::string(name) + " {\n    // " + std::string(detail) + "\n}\n";
}

void write_class(const GitRepo& repo, std::string_view name, std::string_view detail) {
    repo.write(std::string(kClasses) + std::string(name) + ".cls", class_body(name, detail));
    repo.write(std::string(kClasses) + std::string(name) + ".cls-meta.xml", kClassMeta);
}

// Inspection, both sides chosen, the classes compared and every deployable row deployed.
boost::json::array compare_and_deploy(const fs::path& repo, std::string_view source, std::string_view target,
                                      bool target_current, const std::vector<std::string_view>& classes) {
    boost::json::array names;
    for (const auto name : classes) names.emplace_back(name);
    return {step("workflow/inspectGitRepo", {{"path", repo.string()}}),
            step("workflow/selectSource", {{"endpoint", git_endpoint(repo, source, false)}}, {"selecting"}),
            step("workflow/selectTarget", {{"endpoint", git_endpoint(repo, target, target_current)}}, {"selecting"}),
            step("workflow/selectMetadataType",
                 {{"metadataType", "ApexClass"}, {"currentSelection", boost::json::array{}}}, {"selecting"}),
            step("workflow/compare", {{"currentSelection", std::move(names)}}, {"reviewing"}),
            step("workflow/deploy",
                 {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}}, {"results"})};
}

// "Type:Name" → the value of `member` of each row of the state's list.
std::map<std::string, std::string> by_key(const boost::json::object& state, std::string_view list,
                                          std::string_view member) {
    std::map<std::string, std::string> out;
    for (const auto& value : state.at(list).as_array()) {
        const auto& row = value.as_object();
        out[text_of(row, "metadataType") + ":" + text_of(row, "name")] = text_of(row, member);
    }
    return out;
}

std::set<std::string> changed_files(const GitRepo& repo, const std::string& before, const std::string& after) {
    const auto changed = lines(repo.git({"diff", "--name-only", before, after}));
    return {changed.begin(), changed.end()};
}

// The checked-out target "release" has a tag "release" too, and an uncommitted class in its working
// tree that equals the source's: the inspection names "release" current, the compare reads that class
// from the working tree (no change), and the deploy commits the other rows in place.
TEST(GitBranchSides, ACheckedOutTargetNamedLikeATagIsReadAndWrittenInItsWorkingTree) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "tagged");
    repo.write("sfdx-project.json", kProjectFile);
    write_class(repo, "Changed", "first");
    repo.commit_all("Sample project");
    repo.git({"branch", "-M", "release"});
    repo.git({"tag", "release"});
    repo.git({"checkout", "-q", "-b", "feature"});
    write_class(repo, "Changed", "second");
    write_class(repo, "Added", "new");
    write_class(repo, "Pending", "in both");
    repo.commit_all("Work on the feature");
    repo.git({"checkout", "-q", "release"});
    write_class(repo, "Pending", "in both");  // not committed on the target
    const std::string before = trimmed(repo.git({"rev-parse", "refs/heads/release"}));
    const std::string source_rev = trimmed(repo.git({"rev-parse", "refs/heads/feature"}));

    const auto session = run_session(
        root.path(),
        {{"steps", compare_and_deploy(repo.path(), "feature", "release", true, {"Added", "Changed", "Pending"})}});
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const auto inspection = session.answer(0);
    ASSERT_TRUE(inspection.has_value()) << session.out;
    const auto& inspected = inspection->as_object();
    EXPECT_EQ(inspected.at("currentBranch"), "release") << boost::json::serialize(inspected);
    std::map<std::string, bool> current;
    for (const auto& branch : inspected.at("branches").as_array()) {
        current[text_of(branch.as_object(), "name")] = branch.as_object().at("isCurrent").as_bool();
    }
    EXPECT_EQ(current, (std::map<std::string, bool>{{"feature", false}, {"release", true}}))
        << boost::json::serialize(inspected);

    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_EQ(by_key(*reviewing, "differences", "change"),
              (std::map<std::string, std::string>{
                  {"ApexClass:Added", "ADD"}, {"ApexClass:Changed", "UPDATE"}, {"ApexClass:Pending", "NO_CHANGE"}}))
        << boost::json::serialize(*reviewing);

    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    EXPECT_EQ(
        by_key(results->at("summary").as_object(), "fieldResults", "status"),
        (std::map<std::string, std::string>{{"ApexClass:Added", "SUCCEEDED"}, {"ApexClass:Changed", "SUCCEEDED"}}))
        << boost::json::serialize(*results);

    // One commit on the branch, made in the working tree; the tag and the uncommitted class stay.
    const std::string after = trimmed(repo.git({"rev-parse", "refs/heads/release"}));
    EXPECT_EQ(lines(repo.git({"rev-list", before + ".." + after})).size(), 1u);
    EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/release");
    EXPECT_EQ(repo.head(), after);
    EXPECT_EQ(trimmed(repo.git({"rev-parse", "refs/tags/release"})), before);
    const std::set<std::string> deployed = {std::string(kClasses) + "Added.cls",
                                            std::string(kClasses) + "Added.cls-meta.xml",
                                            std::string(kClasses) + "Changed.cls"};
    EXPECT_EQ(changed_files(repo, before, after), deployed);
    for (const std::string& file : deployed) {
        SCOPED_TRACE(file);
        EXPECT_EQ(repo.git({"show", after + ":" + file}), repo.git({"show", source_rev + ":" + file}));
    }
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}),
              "?? " + std::string(kClasses) + "Pending.cls\n?? " + std::string(kClasses) + "Pending.cls-meta.xml\n");
    std::size_t worktrees = 0;
    for (const auto& line : lines(repo.git({"worktree", "list", "--porcelain"})))
        worktrees += line.starts_with("worktree ");
    EXPECT_EQ(worktrees, 1u);
}

// The target "main" is no SFDX project yet: every selected class is an ADD row, and the deploy commits
// them with the default project file.
TEST(GitBranchSides, ATargetBranchWithoutAProjectFileComparesAsEmptyAndGetsTheDefaultOne) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "fresh");
    repo.write("README.md", "Metadata comes later.\n");
    repo.commit_all("Start");
    repo.git({"branch", "-M", "main"});
    repo.git({"checkout", "-q", "-b", "feature"});
    repo.write("sfdx-project.json", kProjectFile);
    write_class(repo, "First", "one");
    write_class(repo, "Second", "two");
    repo.commit_all("The project");
    const std::string before = trimmed(repo.git({"rev-parse", "refs/heads/main"}));
    const std::string source_rev = trimmed(repo.git({"rev-parse", "refs/heads/feature"}));

    const auto session = run_session(
        root.path(), {{"steps", compare_and_deploy(repo.path(), "feature", "main", false, {"First", "Second"})}});
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_EQ(by_key(*reviewing, "differences", "change"),
              (std::map<std::string, std::string>{{"ApexClass:First", "ADD"}, {"ApexClass:Second", "ADD"}}))
        << boost::json::serialize(*reviewing);
    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    EXPECT_EQ(by_key(results->at("summary").as_object(), "fieldResults", "status"),
              (std::map<std::string, std::string>{{"ApexClass:First", "SUCCEEDED"}, {"ApexClass:Second", "SUCCEEDED"}}))
        << boost::json::serialize(*results);

    const std::string after = trimmed(repo.git({"rev-parse", "refs/heads/main"}));
    EXPECT_EQ(lines(repo.git({"rev-list", before + ".." + after})).size(), 1u);
    const std::set<std::string> classes = {
        std::string(kClasses) + "First.cls", std::string(kClasses) + "First.cls-meta.xml",
        std::string(kClasses) + "Second.cls", std::string(kClasses) + "Second.cls-meta.xml"};
    std::set<std::string> expected = classes;
    expected.insert("sfdx-project.json");
    EXPECT_EQ(changed_files(repo, before, after), expected);
    for (const std::string& file : classes) {
        SCOPED_TRACE(file);
        EXPECT_EQ(repo.git({"show", after + ":" + file}), repo.git({"show", source_rev + ":" + file}));
    }
    EXPECT_EQ(repo.git({"show", after + ":sfdx-project.json"}), kDefaultProjectFile);
    EXPECT_EQ(repo.branch(), "feature");
    EXPECT_EQ(repo.head(), source_rev);
}

}  // namespace
}  // namespace ambrel::testing::e2e
