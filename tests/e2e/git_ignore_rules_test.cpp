// A branch's .forceignore rules read as the Salesforce CLI reads them, end to end: ambrel-server driven
// over stdio by the pinned JSON-RPC client, both branches in one real temporary repository. A package
// directory's own .forceignore keeps the Jest tests out of the compare and out of the deploy's commit,
// a bundle file that only one side's rules exclude is part of neither side's compare nor of the deploy,
// and a bundle another writer removed after the compare is not brought back although its excluded test
// stays in its folder.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

constexpr std::string_view kFeature = "feature/cards";

// The steps that compare every bundle named of the source with the target.
boost::json::array compare_bundles(const std::filesystem::path& repo, const std::vector<std::string>& names) {
    boost::json::array chosen;
    for (const auto& name : names) chosen.emplace_back(name);
    return {
        step("workflow/selectSource", {{"endpoint", git_endpoint(repo, kFeature)}}, {"selecting"}),
        step("workflow/selectTarget", {{"endpoint", git_endpoint(repo, kMain)}}, {"selecting"}),
        step("workflow/selectMetadataType",
             {{"metadataType", "LightningComponentBundle"}, {"currentSelection", boost::json::array{}}}, {"selecting"}),
        step("workflow/compare", {{"currentSelection", chosen}}, {"reviewing"}),
    };
}

std::map<std::string, std::string> changes_of(const boost::json::object& state) {
    std::map<std::string, std::string> out;
    for (const auto& value : state.at("differences").as_array()) {
        const auto& row = value.as_object();
        out[text_of(row, "name")] = text_of(row, "change");
    }
    return out;
}

void write_bundle(const GitRepo& repo, const std::string& folder, const std::string& name, const std::string& js) {
    repo.write(folder + "/" + name + ".js", js);
    repo.write(folder + "/" + name + ".html", "<template></template>\n");
    repo.write(folder + "/" + name + ".js-meta.xml", std::string(kBundleMeta));
    repo.write(folder + "/__tests__/" + name + ".test.js", "it('renders', () => {});\n");
}

// Compares the bundles card and list of feature/cards with main and deploys every deployable row: the
// compare shows card changed and list unchanged, and main's new commit, on top of `before`, changes
// card.js alone. Gives that commit.
std::string deploy_the_card_alone(const TempDir& root, const GitRepo& repo, const std::string& before) {
    const std::string card = "force-app/main/default/lwc/card/card.js";
    auto steps = compare_bundles(repo.path(), {"card", "list"});
    steps.push_back(step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}}, {"results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}});
    EXPECT_EQ(session.exit_code, 0) << session.out;
    expect_no_error_screen(session);
    const auto reviewing = session.last_state("reviewing");
    EXPECT_TRUE(reviewing.has_value()) << session.out;
    if (reviewing) {
        EXPECT_EQ(changes_of(*reviewing),
                  (std::map<std::string, std::string>{{"card", "UPDATE"}, {"list", "NO_CHANGE"}}))
            << boost::json::serialize(*reviewing);
    }
    EXPECT_TRUE(session.last_state("results").has_value()) << session.out;
    const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
    EXPECT_EQ(trimmed(repo.git({"rev-parse", after + "^"})), before);
    EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})), std::vector<std::string>{card});
    return after;
}

// The Jest tests that force-app/.forceignore excludes (the root has no .forceignore) are part of no
// bundle: a bundle whose only change is its test compares unchanged, and deploying the changed bundle
// commits its own file alone, the target's test untouched.
TEST(GitIgnoreRules, APackageDirectorysForceIgnoreKeepsTheTestsOutOfTheCompareAndTheDeploy) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "cards");
    repo.write("sfdx-project.json",
               "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }],\n"
               "  \"sourceApiVersion\": \"65.0\"\n}\n");
    repo.write("force-app/.forceignore", "**/__tests__/**\n");
    const std::string lwc = "force-app/main/default/lwc/";
    write_bundle(repo, lwc + "card", "card", "export default class Card {}\n");
    write_bundle(repo, lwc + "list", "list", "export default class List {}\n");
    repo.commit_all("Cards");
    repo.git({"branch", "-M", std::string(kMain)});
    repo.git({"checkout", "-q", "-b", std::string(kFeature)});
    repo.write(lwc + "card/card.js", "export default class Card { reviewed = true; }\n");
    repo.write(lwc + "card/__tests__/card.test.js", "it('renders the review', () => {});\n");
    repo.write(lwc + "list/__tests__/list.test.js", "it('renders a longer list', () => {});\n");
    repo.commit_all("Review the card");
    repo.git({"checkout", "-q", std::string(kMain)});
    repo.git({"checkout", "-q", "--detach"});
    const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));

    const std::string after = deploy_the_card_alone(root, repo, before);
    EXPECT_EQ(repo.git({"show", after + ":" + lwc + "card/__tests__/card.test.js"}),
              repo.git({"show", before + ":" + lwc + "card/__tests__/card.test.js"}));
}

// The two branches' rules differ: only the source's .forceignore excludes the Jest tests (the target's
// bundles hold them, byte for byte as the source's), or only the target's does (the source's bundles
// hold tests the target never had). A test either side excludes is part of neither side's compare, so
// the bundle whose only difference is its test compares unchanged; the changed bundle deploys its own
// file alone, and no test is written or removed, checked out nowhere or in the checked-out branch.
TEST(GitIgnoreRules, AFileEitherSidesRulesExcludeIsPartOfNeitherCompareNorDeploy) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string lwc = "force-app/main/default/lwc/";
    for (const bool source_excludes : {true, false}) {
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(std::string(source_excludes ? "the source excludes" : "the target excludes") +
                         (in_place ? ", in place" : ", checked out nowhere"));
            TempDir root;
            const GitRepo repo(root.path(), "sides");
            repo.write("sfdx-project.json",
                       "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }],\n"
                       "  \"sourceApiVersion\": \"65.0\"\n}\n");
            repo.write(".forceignore", "**/jsconfig.json\n");
            write_bundle(repo, lwc + "card", "card", "export default class Card {}\n");
            write_bundle(repo, lwc + "list", "list", "export default class List {}\n");
            if (!source_excludes) {
                repo.write(".forceignore", "**/jsconfig.json\n**/__tests__/**\n");
                std::filesystem::remove_all(repo.path() / (lwc + "list/__tests__"));
            }
            repo.commit_all("Cards");
            repo.git({"branch", "-M", std::string(kMain)});
            repo.git({"checkout", "-q", "-b", std::string(kFeature)});
            repo.write(lwc + "card/card.js", "export default class Card { reviewed = true; }\n");
            if (source_excludes) {
                repo.write(".forceignore", "**/jsconfig.json\n**/__tests__/**\n");
            } else {
                repo.write(".forceignore", "**/jsconfig.json\n");
                repo.write(lwc + "list/__tests__/list.test.js", "it('renders', () => {});\n");
            }
            repo.commit_all("Review the card");
            repo.git({"checkout", "-q", std::string(kMain)});
            if (!in_place) repo.git({"checkout", "-q", "--detach"});
            const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));

            deploy_the_card_alone(root, repo, before);
            if (in_place) {
                EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
            }
        }
    }
}

// Another writer removes bundle b from the package directory "other" after the compare; its Jest test,
// which the .forceignore excludes, stays in the folder. The deploy of b is refused ("compare again")
// rather than writing b anew into force-app, and the removal stays.
TEST(GitIgnoreRules, ABundleRemovedAfterTheCompareIsNotBroughtBackBehindItsExcludedTest) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "removed");
    repo.write("sfdx-project.json",
               "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }, { \"path\": \"other\" "
               "}],\n  \"sourceApiVersion\": \"65.0\"\n}\n");
    repo.write(".forceignore", "**/__tests__/**\n");
    const std::string folder = "other/main/default/lwc/b";
    write_bundle(repo, folder, "b", "export default class B {}\n");
    repo.commit_all("A bundle in the second package directory");
    repo.git({"branch", "-M", std::string(kMain)});
    // The other writer's commit, made now on a branch of its own and moved onto main after the compare.
    repo.git({"checkout", "-q", "-b", "later"});
    repo.git({"rm", "-q", "--", folder + "/b.js", folder + "/b.html", folder + "/b.js-meta.xml"});
    const std::string later = repo.commit_all("Remove b; its test stays for now");
    repo.git({"checkout", "-q", "-b", std::string(kFeature), std::string(kMain)});
    repo.git({"branch", "-D", "later"});
    repo.write(folder + "/b.js", "export default class B { reviewed = true; }\n");
    repo.commit_all("Review b");
    repo.git({"checkout", "-q", "--detach"});

    auto steps = compare_bundles(repo.path(), {"b"});
    steps.push_back(boost::json::object{
        {"run", boost::json::array{"git", "-C", repo.path().string(), "update-ref", "refs/heads/main", later}}});
    steps.push_back(step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}}, {"error", "results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}});
    ASSERT_EQ(session.exit_code, 0) << session.out;
    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_EQ(changes_of(*reviewing), (std::map<std::string, std::string>{{"b", "UPDATE"}}))
        << boost::json::serialize(*reviewing);
    EXPECT_NE(session.out.find("main changed since the compare in " + folder), std::string::npos) << session.out;
    EXPECT_NE(session.out.find("; compare again."), std::string::npos) << session.out;
    EXPECT_FALSE(session.last_state("results").has_value()) << session.out;
    EXPECT_EQ(trimmed(repo.git({"rev-parse", std::string(kMain)})), later);
    EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", std::string(kMain), "--", "force-app/main/default/lwc"}), "");
}

}  // namespace
}  // namespace ambrel::testing::e2e
