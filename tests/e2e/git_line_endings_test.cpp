// A checked-out target branch whose working tree holds CRLF line endings that git stores as LF (a
// `*.cls text eol=crlf` attribute, or core.autocrlf=true), compared and deployed branch to branch through
// ambrel-server and the pinned JSON-RPC client, as the demo driver does, and checked with real git.
//
// git status is clean: the class that did not change compares NO_CHANGE, though its bytes on disk differ
// from the source branch's; the class that changed compares UPDATE, deploys as one commit that holds
// only that change, and reaches the working tree as git checks it out, which git status then calls clean.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/two_branches.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

constexpr std::string_view kCrlfSidecar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\">\r\n"
    "    <apiVersion>64.0</apiVersion>\r\n    <status>Active</status>\r\n</ApexClass>\r\n";

TEST(GitLineEndings, AWorkingTreeWithCrlfIsComparedAndDeployedAsGitStoresIt) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::string attributes;
        bool autocrlf;
    };
    const Case cases[] = {
        {"text eol=crlf", "*.cls text eol=crlf\n*.cls-meta.xml text eol=crlf\n", false},
        {"core.autocrlf=true", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const GitRepo repo(root.path(), "crlf");
        if (c.autocrlf) repo.git({"config", "core.autocrlf", "true"});
        if (!c.attributes.empty()) repo.write(".gitattributes", c.attributes);
        repo.write("sfdx-project.json", kProjectFile);
        // Written with CRLF, as a checkout gives them on this working tree; git stores LF.
        for (const std::string name : {"Kept", "Changed"}) {
            repo.write(kClasses + name + ".cls", "public class " + name + " {\r\n}\r\n");
            repo.write(kClasses + name + ".cls-meta.xml", kCrlfSidecar);
        }
        repo.commit_all("Two classes");
        repo.git({"branch", "-M", std::string(kTargetBranch)});
        repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
        repo.write(kClasses + "Changed.cls", "public class Changed {\r\n    Integer count;\r\n}\r\n");
        repo.commit_all("A field in Changed");
        repo.git({"checkout", "-q", std::string(kTargetBranch)});
        ASSERT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        ASSERT_EQ(read_file(repo.path() / (kClasses + "Kept.cls")), "public class Kept {\r\n}\r\n");
        const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
        const std::string source_rev = trimmed(repo.git({"rev-parse", std::string(kSourceBranch)}));

        const auto report_file = root.path() / "report.json";
        const auto demo = run_demo(root.path(), repo.path(),
                                   {"--select", "ApexClass=Changed,Kept", "--report", report_file.string()});
        ASSERT_EQ(demo.exit_code, 0) << demo.out;
        const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();
        std::map<std::string, std::string> changes;
        for (const auto& row : report.at("rows").as_array()) {
            changes[text_of(row.as_object(), "name")] = text_of(row.as_object(), "change");
        }
        EXPECT_EQ(changes, (std::map<std::string, std::string>{{"Changed", "UPDATE"}, {"Kept", "NO_CHANGE"}}))
            << demo.out;
        std::map<std::string, std::string> statuses;
        for (const auto& row : report.at("results").as_array()) {
            statuses[text_of(row.as_object(), "name")] = text_of(row.as_object(), "status");
        }
        EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"Changed", "SUCCEEDED"}})) << demo.out;

        // One commit holding the change alone, as the source branch stores it.
        const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
        EXPECT_EQ(lines(repo.git({"rev-list", before + ".." + after})).size(), 1u);
        EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
                  std::vector<std::string>{kClasses + "Changed.cls"});
        EXPECT_EQ(repo.git({"show", after + ":" + kClasses + "Changed.cls"}),
                  repo.git({"show", source_rev + ":" + kClasses + "Changed.cls"}));
        EXPECT_EQ(repo.git({"show", after + ":" + kClasses + "Changed.cls"}),
                  "public class Changed {\n    Integer count;\n}\n");
        // The working tree holds it as git checks it out, and git status is clean.
        EXPECT_EQ(read_file(repo.path() / (kClasses + "Changed.cls")),
                  "public class Changed {\r\n    Integer count;\r\n}\r\n");
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
    }
}

// A Windows clone (core.autocrlf=true) or CRLF checkouts by attribute (text eol=crlf), with core.safecrlf=true:
// the source stores LF, as such repositories do, and the user's own cherry-pick of the change succeeds. The
// deploy writes each file as git's checkout writes it there (CRLF), so git has nothing to refuse: both rows
// succeed, each class's blob in the commit is the source's, and in place the working tree holds the files as
// git checks them out, which git status calls clean.
TEST(GitLineEndings, UnderSafeCrlfTheDeployCommitsWhatTheUsersCherryPickCommits) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    namespace tb = two_branches;
    struct Case {
        std::string name;
        std::string attributes;
        bool autocrlf;
    };
    const Case cases[] = {
        {"core.autocrlf=true", "", true},
        {"text eol=crlf", "*.cls text eol=crlf\n*.cls-meta.xml text eol=crlf\n", false},
    };
    for (const Case& c : cases) {
        for (const tb::Road& road : tb::kRoads) {
            SCOPED_TRACE(c.name + ", " + road.name);
            TempDir root;
            const std::filesystem::path repo = root.path() / "repo";
            tb::init_repository(repo);
            if (!c.attributes.empty()) tb::put(repo, ".gitattributes", c.attributes);
            tb::make_branches(repo, road.in_place);
            std::vector<std::string> settings{"core.safecrlf=true"};
            if (c.autocrlf) settings.emplace_back("core.autocrlf=true");
            for (const std::string& setting : settings) {
                const std::size_t equals = setting.find('=');
                run_git(repo, {"config", setting.substr(0, equals), setting.substr(equals + 1)});
            }
            // The working tree as a checkout gives it there: CRLF.
            run_git(repo, {"checkout-index", "-f", "-u", "-a"});
            ASSERT_EQ(tb::status_of(repo), "");
            // The user's own cherry-pick of the change, in a clone made so, succeeds.
            const std::filesystem::path clone = root.path() / "clone";
            std::vector<std::string> cloning{"clone", "-q", "-b", std::string(kMain)};
            for (const std::string& setting : settings) cloning.insert(cloning.end(), {"-c", setting});
            cloning.insert(cloning.end(), {repo.string(), clone.string()});
            run_git(root.path(), cloning);
            run_git(clone, {"-c", "user.name=Test", "-c", "user.email=test@example.com", "cherry-pick",
                            "origin/" + std::string(tb::kFeature)});

            const std::string before = tb::tip(repo);
            const tb::Ending ending = tb::deploy(root.path(), repo, road.in_place);
            ASSERT_FALSE(ending.error) << *ending.error;
            EXPECT_EQ(ending.results, tb::kBothSucceeded) << tb::tail(ending.session);
            tb::expect_deployed(repo, before);
            const std::string after = tb::tip(repo);
            for (const std::string& path : {tb::kAdded, tb::kAdded + "-meta.xml", tb::kKept}) {
                EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", after + ":" + path})),
                          trimmed(run_git(repo, {"rev-parse", std::string(tb::kFeature) + ":" + path})))
                    << path;
            }
            if (road.in_place) {
                EXPECT_EQ(read_file(repo / tb::kAdded), "public class Added {}\r\n");
                EXPECT_EQ(tb::status_of(repo), "");
            }
            EXPECT_EQ(tb::worktree_count(repo), 1u);
        }
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
