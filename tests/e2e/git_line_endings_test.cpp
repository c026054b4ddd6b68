// A checked-out target branch whose working tree holds CRLF line endings that git stores as LF (a
// `*.cls text eol=crlf` attribute, or core.autocrlf=true), compared and deployed branch to branch through
// ambrel-server and the pinned JSON-RPC client, as the demo driver does, and checked with real git.
//
// git status is clean: the class that did not change compares NO_CHANGE, though its bytes on disk differ
// from the source branch's; the class that changed compares UPDATE, deploys as one commit that holds
// only that change, and reaches the working tree as git checks it out, which git status then calls clean.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// The steps that compare feature with main (classes Added and Kept) and stop at the review.
boost::json::object compare_script(const std::filesystem::path& repo, bool in_place) {
    namespace tb = two_branches;
    boost::json::object script = tb::deploy_script(repo, in_place);
    script["steps"].as_array().pop_back();
    return script;
}

// The review's rows of a session: name -> change.
std::map<std::string, std::string> reviewed(const SessionOutput& session) {
    std::map<std::string, std::string> rows;
    if (const auto reviewing = session.last_state("reviewing")) {
        for (const auto& value : reviewing->at("differences").as_array()) {
            rows[text_of(value.as_object(), "name")] = text_of(value.as_object(), "change");
        }
    }
    return rows;
}

// The source stores its classes with CRLF (committed from a Windows editor without conversion), and the target
// is a clone that converts line endings automatically (core.autocrlf=true or input, or the attribute text=auto):
// git's add keeps CRLF in a file whose index entry holds it already, so the user's own cherry-pick of the change,
// and `git checkout feature -- {path}` followed by `git add` of that file, both store the source's blob. The deploy
// commits that blob too, on both roads; the next compare finds nothing to deploy, and in place git status is clean.
TEST(GitLineEndings, ASourceBlobWithCrlfIsCommittedAsTheUsersCherryPickCommitsIt) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    namespace tb = two_branches;
    struct Case {
        std::string name;
        std::string attributes;
        std::string autocrlf;
    };
    const Case cases[] = {
        {"core.autocrlf=true", "", "true"},
        {"core.autocrlf=input", "", "input"},
        {"text=auto", "* text=auto\n", ""},
        {"text=auto eol=crlf", "*.cls text=auto eol=crlf\n", ""},
    };
    const std::vector<std::string> paths{tb::kAdded, tb::kAdded + "-meta.xml", tb::kKept};
    for (const Case& c : cases) {
        for (const tb::Road& road : tb::kRoads) {
            SCOPED_TRACE(c.name + ", " + road.name);
            TempDir root;
            const std::filesystem::path repo = root.path() / "repo";
            tb::init_repository(repo);
            tb::put(repo, "sfdx-project.json", kProjectFile);
            tb::put(repo, tb::kKept, tb::kKeptOnMain);
            tb::put(repo, tb::kKept + "-meta.xml", kSidecar);
            tb::commit_all(repo, "Main");
            run_git(repo, {"branch", "-M", std::string(kMain)});
            // The source's files as a Windows editor saved them, committed without conversion.
            run_git(repo, {"checkout", "-q", "-b", std::string(tb::kFeature)});
            tb::put(repo, tb::kAdded, "public class Added {}\r\n");
            tb::put(repo, tb::kAdded + "-meta.xml", std::string(kCrlfSidecar));
            tb::put(repo, tb::kKept, "public class Kept { Integer count; }\r\n");
            tb::commit_all(repo, "Feature");
            run_git(repo, {"checkout", "-q", std::string(kMain)});
            if (!c.attributes.empty()) {
                tb::put(repo, ".gitattributes", c.attributes);
                tb::commit_all(repo, "Attributes");
            }
            std::vector<std::string> settings;
            if (!c.autocrlf.empty()) settings.push_back("core.autocrlf=" + c.autocrlf);
            for (const std::string& setting : settings) {
                const std::size_t equals = setting.find('=');
                run_git(repo, {"config", setting.substr(0, equals), setting.substr(equals + 1)});
            }
            // The working tree as a checkout gives it there.
            run_git(repo, {"checkout-index", "-f", "-u", "-a"});
            ASSERT_EQ(tb::status_of(repo), "");
            if (!road.in_place) run_git(repo, {"checkout", "-q", "--detach"});

            // The user's own git, in a clone made so: the cherry-pick of the change, and the source's files
            // checked out and added again, each taken in anew (its stat data changed).
            const std::filesystem::path clone = root.path() / "clone";
            std::vector<std::string> cloning{"clone", "-q", "-b", std::string(kMain)};
            for (const std::string& setting : settings) cloning.insert(cloning.end(), {"-c", setting});
            cloning.insert(cloning.end(), {repo.string(), clone.string()});
            run_git(root.path(), cloning);
            const std::vector<std::string> identity{"-c", "user.name=Test", "-c", "user.email=test@example.com"};
            std::vector<std::string> picking = identity;
            picking.insert(picking.end(), {"cherry-pick", "origin/" + std::string(tb::kFeature)});
            run_git(clone, picking);
            std::map<std::string, std::string> picked;
            for (const std::string& path : paths) picked[path] = trimmed(run_git(clone, {"rev-parse", "HEAD:" + path}));
            run_git(clone, {"reset", "-q", "--hard", "HEAD~1"});
            std::vector<std::string> checking_out{"checkout", "origin/" + std::string(tb::kFeature), "--"};
            checking_out.insert(checking_out.end(), paths.begin(), paths.end());
            run_git(clone, checking_out);
            std::vector<std::string> adding{"add", "--"};
            for (const std::string& path : paths) {
                std::filesystem::last_write_time(
                    clone / path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
                adding.push_back(path);
            }
            run_git(clone, adding);
            for (const std::string& path : paths) {
                EXPECT_EQ(trimmed(run_git(clone, {"rev-parse", ":" + path})), picked[path]) << path;
            }

            const std::string before = tb::tip(repo);
            const tb::Ending ending = tb::deploy(root.path(), repo, road.in_place);
            ASSERT_FALSE(ending.error) << *ending.error;
            EXPECT_EQ(ending.results, tb::kBothSucceeded) << tb::tail(ending.session);
            const std::string after = tb::tip(repo);
            ASSERT_NE(after, before);
            EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", after + "^"})), before);
            for (const std::string& path : paths) {
                EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", after + ":" + path})), picked[path]) << path;
                EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", std::string(tb::kFeature) + ":" + path})), picked[path])
                    << path;
            }
            if (road.in_place) {
                EXPECT_EQ(tb::status_of(repo), "");
            }
            EXPECT_EQ(tb::worktree_count(repo), 1u);

            // Nothing is left to deploy.
            const SessionOutput again = run_session(root.path(), compare_script(repo, road.in_place));
            EXPECT_EQ(reviewed(again),
                      (std::map<std::string, std::string>{{"Added", "NO_CHANGE"}, {"Kept", "NO_CHANGE"}}))
                << tb::tail(again);
        }
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
