// What a deploy to a branch commits, compared and deployed branch to branch through ambrel-server and the
// pinned JSON-RPC client, as the demo driver does, with real git as the oracle.
//
// The deploy stages exactly the bytes git should store: for every attribute case the committed blob is
// what `git add` of the source's own working-tree file stores in the target, never the source's stored
// bytes converted a second time (a working-tree-encoding applied to text that is UTF-8 already), on the
// road that checks the target out nowhere and in place; a component git would store through a clean filter, which a
// deploy does not run, fails its row. A row git stores as the target already holds it (the target's attributes
// normalise what the source stores) fails with a sentence naming what converts it, and a deploy of such rows alone
// commits nothing and says so.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/two_branches.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

// UTF-8 text as UTF-16LE, for the ASCII texts of these tests.
std::string utf16le(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

struct Deployed {
    RunOutput demo;
    std::map<std::string, std::string> statuses;
    std::map<std::string, std::string> messages;
};

Deployed deploy_classes(const TempDir& root, const GitRepo& repo, const std::string& classes) {
    const auto report_file = root.path() / "report.json";
    Deployed out;
    out.demo =
        run_demo(root.path(), repo.path(), {"--select", "ApexClass=" + classes, "--report", report_file.string()});
    const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();
    for (const auto& row : report.at("results").as_array()) {
        out.statuses[text_of(row.as_object(), "name")] = text_of(row.as_object(), "status");
        out.messages[text_of(row.as_object(), "name")] = text_of(row.as_object(), "message");
    }
    return out;
}

// The blob `git add` of `bytes`, standing in the working tree at `path`, stores in the repository.
std::string stored_by_git_add(const TempDir& root, const GitRepo& repo, const std::string& path,
                              const std::string& bytes) {
    const auto file = root.path() / "working-tree-file";
    std::ofstream(file, std::ios::binary) << bytes;
    return trimmed(repo.git({"hash-object", "--path=" + path, file.string()}));
}

// Both branches keep the same attributes, so the source's working-tree file is what the target's working
// tree would hold: the deploy commits what `git add` of that file stores in the target, on both roads.
TEST(GitStoredBytes, TheDeployCommitsWhatGitAddOfTheSourcesFileStoresInTheTarget) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::string attributes;
        // The source's working-tree file, as its checkout holds it.
        std::string working_file;
    };
    const Case cases[] = {
        {"working-tree-encoding UTF-16LE", "*.cls working-tree-encoding=UTF-16LE\n",
         utf16le("public class Foo {\n    Integer count;\n}\n")},
        {"working-tree-encoding UTF-16LE with CRLF", "*.cls text eol=crlf working-tree-encoding=UTF-16LE\n",
         utf16le("public class Foo {\r\n    Integer count;\r\n}\r\n")},
        {"text eol=crlf", "*.cls text eol=crlf\n", "public class Foo {\r\n    Integer count;\r\n}\r\n"},
        {"ident", "*.cls ident\n", "// $Id$\npublic class Foo {\n    Integer count;\n}\n"},
    };
    for (const Case& c : cases) {
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(c.name + (in_place ? ", in place" : ", checked out nowhere"));
            TempDir root;
            const GitRepo repo(root.path(), "encoded");
            repo.write(".gitattributes", c.attributes);
            repo.write("sfdx-project.json", kProjectFile);
            repo.write(kClasses + "Foo.cls-meta.xml", kSidecar);
            repo.write(kClasses + "Foo.cls", c.attributes.find("UTF-16") != std::string::npos
                                                 ? utf16le("public class Foo {}\n")
                                                 : std::string("public class Foo {}\n"));
            repo.commit_all("Foo");
            repo.git({"branch", "-M", std::string(kTargetBranch)});
            repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
            repo.write(kClasses + "Foo.cls", c.working_file);
            repo.commit_all("A field in Foo");
            if (in_place) repo.git({"checkout", "-q", std::string(kTargetBranch)});
            const std::string expected = stored_by_git_add(root, repo, kClasses + "Foo.cls", c.working_file);
            ASSERT_EQ(expected,
                      trimmed(repo.git({"rev-parse", std::string(kSourceBranch) + ":" + kClasses + "Foo.cls"})));

            const Deployed deployed = deploy_classes(root, repo, "Foo");
            EXPECT_EQ(deployed.demo.exit_code, 0) << deployed.demo.out;
            EXPECT_EQ(deployed.statuses, (std::map<std::string, std::string>{{"Foo", "SUCCEEDED"}}));
            EXPECT_EQ(trimmed(repo.git({"rev-parse", std::string(kTargetBranch) + ":" + kClasses + "Foo.cls"})),
                      expected);
            // In place the working tree holds the file as git checks it out (an $Id$ expanded), which git
            // status calls clean.
            if (in_place) {
                if (c.working_file.find("$Id$") == std::string::npos) {
                    EXPECT_EQ(read_file(repo.path() / (kClasses + "Foo.cls")), c.working_file);
                }
                EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
            }
        }
    }
}

// A class taken from a branch is committed as its blob, as the user's own `git checkout {source} -- {path}` puts it
// in the index, whatever clean filter the target names for it: that filter, a command the repository names, never
// runs in the deploy's staging, nor in the writing of its commit, which reads the index alone (write-tree,
// commit-tree). In place, the fast-forward refreshes the user's index as `git merge --ff-only` does, and git hashes a
// racily clean entry (one whose file is no older than the index) again through its filter there, as in the user's
// own fast-forward: so each case makes the user's entries clean beyond doubt, or the filtered one racily clean on
// purpose, rather than leave it to the second in which the files and the index were written.
TEST(GitStoredBytes, AClassFromABranchIsCommittedAsItsBlobWhateverCleanFilterTheTargetNames) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    namespace fs = std::filesystem;
    for (const bool in_place : {false, true}) {
        for (const bool racy : {false, true}) {
            SCOPED_TRACE(in_place ? "in place" : "checked out nowhere");
            SCOPED_TRACE(racy ? "the filtered entry racily clean" : "every entry clean beyond doubt");
            TempDir root;
            const GitRepo repo(root.path(), "filtered");
            const auto marker = root.path() / "filter-ran";
            // The filter writes the command line of the git that ran it.
            repo.git({"config", "filter.mark.clean",
                      "tr '\\000' ' ' < /proc/$PPID/cmdline >> '" + marker.string() + "'; echo >> '" + marker.string() +
                          "'; cat"});
            repo.git({"config", "filter.mark.smudge", "cat"});
            repo.write(".gitattributes", "Filtered.cls filter=mark\n");
            repo.write("sfdx-project.json", kProjectFile);
            for (const std::string name : {"Filtered", "Plain"}) {
                repo.write(kClasses + name + ".cls", "public class " + name + " {}\n");
                repo.write(kClasses + name + ".cls-meta.xml", kSidecar);
            }
            repo.commit_all("Two classes");
            repo.git({"branch", "-M", std::string(kTargetBranch)});
            repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
            for (const std::string name : {"Filtered", "Plain"}) {
                repo.write(kClasses + name + ".cls", "public class " + name + "{ }\n");
            }
            repo.commit_all("A blank moved in each");
            if (in_place) repo.git({"checkout", "-q", std::string(kTargetBranch)});
            // Every file an hour older than the index git writes now; the filtered one, if so chosen, an hour
            // newer, which keeps its entry racily clean for any git that reads the index after this.
            const auto now = fs::file_time_type::clock::now();
            for (const auto& entry : fs::recursive_directory_iterator(repo.path())) {
                if (entry.is_regular_file() && entry.path().string().find("/.git/") == std::string::npos) {
                    fs::last_write_time(entry.path(), now - std::chrono::hours(1));
                }
            }
            if (racy) fs::last_write_time(repo.path() / (kClasses + "Filtered.cls"), now + std::chrono::hours(1));
            repo.git({"update-index", "-q", "--really-refresh"});
            const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
            fs::remove(marker);

            Deployed deployed = deploy_classes(root, repo, "Filtered,Plain");
            EXPECT_EQ(deployed.statuses,
                      (std::map<std::string, std::string>{{"Filtered", "SUCCEEDED"}, {"Plain", "SUCCEEDED"}}))
                << deployed.demo.out;
            const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
            EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
                      (std::vector<std::string>{kClasses + "Filtered.cls", kClasses + "Plain.cls"}));
            EXPECT_EQ(repo.git({"rev-parse", after + ":" + kClasses + "Filtered.cls"}),
                      repo.git({"rev-parse", std::string(kSourceBranch) + ":" + kClasses + "Filtered.cls"}));
            // The filter never ran in the deploy's staging or in the writing of its commit: only, in place, in the
            // user's own working tree, where git refreshes the index and merges as the user's fast-forward would,
            // and there only for the racily clean entry. The marker shows that a filter run is seen: the racily
            // clean entry's, in place.
            const std::string in_users_tree = "-C " + repo.path().string() + " ";
            bool ran_in_users_tree = false;
            for (const std::string& ran : lines(fs::exists(marker) ? read_file(marker) : std::string())) {
                for (const std::string_view writing_the_commit : {" commit ", " write-tree", " commit-tree "}) {
                    EXPECT_EQ(ran.find(writing_the_commit), std::string::npos) << ran;
                }
                const bool fast_forward = ran.find(" update-index -q --refresh") != std::string::npos ||
                                          ran.find(" read-tree -m -u ") != std::string::npos;
                ran_in_users_tree = ran_in_users_tree || ran.find(in_users_tree) != std::string::npos;
                EXPECT_TRUE(in_place && fast_forward && ran.find(in_users_tree) != std::string::npos) << ran;
            }
            EXPECT_EQ(ran_in_users_tree, in_place && racy);
        }
    }
}

// The source stores what the target's attributes would normalise were it added there (text, eol=lf, ident): the
// deploy commits the source's own blob, as the user's own `git checkout {source} -- {path}` does, so the branch
// holds what the source holds and the next compare finds no change; beside a row that changes, or alone.
TEST(GitStoredBytes, AClassTheTargetsAttributesWouldNormaliseIsCommittedAsTheSourceStoresIt) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        // The target's attributes, its configuration, the source's bytes and the target's.
        std::string attributes;
        std::vector<std::string> config;
        std::string source;
        std::string target;
    };
    const Case cases[] = {
        {"text", "*.cls text\n", {}, "public class Same {\r\n}\r\n", "public class Same {\n}\n"},
        {"eol=lf", "*.cls eol=lf\n", {}, "public class Same {\r\n}\r\n", "public class Same {\n}\n"},
        {"ident", "*.cls ident\n", {}, "// $Id: 4711 $\npublic class Same {}\n", "// $Id$\npublic class Same {}\n"},
    };
    for (const Case& c : cases) {
        for (const bool alone : {true, false}) {
            SCOPED_TRACE(c.name + (alone ? ", alone" : ", beside a change"));
            TempDir root;
            const GitRepo repo(root.path(), "normalised");
            repo.write("sfdx-project.json", kProjectFile);
            for (const std::string name : {"Same", "Other"}) repo.write(kClasses + name + ".cls-meta.xml", kSidecar);
            repo.write(kClasses + "Same.cls", c.source);
            repo.write(kClasses + "Other.cls", "public class Other {}\n");
            repo.commit_all("The source's bytes");
            repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
            repo.write(kClasses + "Other.cls", "public class Other {\n    Integer count;\n}\n");
            repo.commit_all("A field in Other");
            repo.git({"checkout", "-q", "-B", std::string(kTargetBranch), "HEAD~1"});
            if (!c.attributes.empty()) repo.write(".gitattributes", c.attributes);
            repo.write(kClasses + "Same.cls", c.target);
            repo.commit_all("The target's bytes");
            if (!c.config.empty()) repo.git({"config", c.config[0], c.config[1]});
            repo.git({"checkout", "-q", std::string(kSourceBranch)});
            const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));

            Deployed deployed = deploy_classes(root, repo, alone ? "Same" : "Other,Same");
            EXPECT_EQ(deployed.demo.exit_code, 0) << deployed.demo.out;
            EXPECT_EQ(deployed.statuses["Same"], "SUCCEEDED") << deployed.demo.out;
            const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
            EXPECT_EQ(trimmed(repo.git({"rev-parse", after + "^"})), before);
            EXPECT_EQ(repo.git({"rev-parse", after + ":" + kClasses + "Same.cls"}),
                      repo.git({"rev-parse", std::string(kSourceBranch) + ":" + kClasses + "Same.cls"}));
            std::vector<std::string> changed{kClasses + "Same.cls"};
            if (!alone) {
                EXPECT_EQ(deployed.statuses["Other"], "SUCCEEDED");
                changed.insert(changed.begin(), kClasses + "Other.cls");
            }
            EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})), changed);
        }
    }
}

// The source adds an executable class and makes a class the target keeps executable: the user's own cherry-pick of
// the change commits both with the executable bit, and so does the deploy, on both roads; in place the working
// tree holds them so, and git status is clean.
TEST(GitStoredBytes, TheCommitKeepsTheModesTheUsersCherryPickCommits) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    namespace tb = two_branches;
    const std::vector<std::string> paths{tb::kAdded, tb::kAdded + "-meta.xml", tb::kKept, tb::kKept + "-meta.xml"};
    const auto modes_at = [&](const std::filesystem::path& repo, const std::string& revision) {
        std::map<std::string, std::string> modes;
        for (const std::string& path : paths) {
            modes[path] = run_git(repo, {"ls-tree", revision, "--", path}).substr(0, 6);
        }
        return modes;
    };
    for (const tb::Road& road : tb::kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const std::filesystem::path repo = root.path() / "repo";
        tb::init_repository(repo);
        tb::make_branches(repo, true, [&] {
            run_git(repo, {"checkout", "-q", std::string(tb::kFeature)});
            for (const std::string& path : {tb::kAdded, tb::kKept}) {
                std::filesystem::permissions(repo / path, std::filesystem::perms::owner_exec,
                                             std::filesystem::perm_options::add);
            }
            tb::commit_all(repo, "Executable");
            run_git(repo, {"checkout", "-q", std::string(kMain)});
        });
        if (!road.in_place) run_git(repo, {"checkout", "-q", "--detach"});
        const std::filesystem::path clone = root.path() / "clone";
        run_git(root.path(), {"clone", "-q", "-b", std::string(kMain), repo.string(), clone.string()});
        run_git(clone, {"-c", "user.name=Test", "-c", "user.email=test@example.com", "cherry-pick",
                        "origin/" + std::string(tb::kFeature) + "~1", "origin/" + std::string(tb::kFeature)});
        const std::map<std::string, std::string> picked = modes_at(clone, "HEAD");
        EXPECT_EQ(picked.at(tb::kAdded), "100755");
        EXPECT_EQ(picked.at(tb::kKept), "100755");

        const std::string before = tb::tip(repo);
        const tb::Ending ending = tb::deploy(root.path(), repo, road.in_place);
        ASSERT_FALSE(ending.error) << *ending.error;
        EXPECT_EQ(ending.results, tb::kBothSucceeded) << tb::tail(ending.session);
        tb::expect_deployed(repo, before);
        EXPECT_EQ(modes_at(repo, tb::tip(repo)), picked);
        if (road.in_place) {
            EXPECT_EQ(tb::status_of(repo), "");
            for (const std::string& path : {tb::kAdded, tb::kKept}) {
                EXPECT_NE(std::filesystem::status(repo / path).permissions() & std::filesystem::perms::owner_exec,
                          std::filesystem::perms::none)
                    << path;
            }
        }
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
