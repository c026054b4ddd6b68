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

}  // namespace
}  // namespace ambrel::testing::e2e
