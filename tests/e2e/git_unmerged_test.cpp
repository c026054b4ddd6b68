// A checked-out source branch in the middle of a merge, compared with its target and deployed through
// ambrel-server and the pinned JSON-RPC client, as the demo driver does. git cannot commit an unmerged
// path, so a component with one is NOT_COMPARABLE whatever the working tree holds there (conflict
// markers, the checked-out side's version), never read from disk and never deployed; a component the
// merge left alone compares and deploys as usual.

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

std::string body(std::string_view name, std::string_view member) {
    return "public class " + std::string(name) + " {\n    " + std::string(member) + "\n}\n";
}

void write_member_class(const GitRepo& repo, std::string_view name, std::string_view member) {
    repo.write(kClasses + std::string(name) + ".cls", body(name, member));
    repo.write(kClasses + std::string(name) + ".cls-meta.xml", kSidecar);
}

TEST(GitUnmerged, AComponentInTheMiddleOfAMergeIsNotComparable) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const GitRepo repo(root.path(), "merging");
    repo.write("sfdx-project.json", kProjectFile);
    for (const std::string_view name : {"Both", "Gone", "Clean"}) write_member_class(repo, name, "Integer base;");
    repo.commit_all("Three classes");
    repo.git({"branch", "-M", std::string(kTargetBranch)});
    repo.git({"checkout", "-q", "-b", "theirs"});
    write_member_class(repo, "Both", "Integer theirs;");
    repo.git({"rm", "-q", kClasses + "Gone.cls"});
    write_member_class(repo, "Added", "Integer theirs;");
    repo.commit_all("Their side");
    repo.git({"checkout", "-q", "-b", std::string(kSourceBranch), std::string(kTargetBranch)});
    write_member_class(repo, "Both", "Integer ours;");
    write_member_class(repo, "Gone", "Integer ours;");
    write_member_class(repo, "Added", "Integer ours;");
    write_member_class(repo, "Clean", "Integer ours;");
    repo.commit_all("Our side");
    ASSERT_NE(try_git(repo.path(), {"merge", "-q", "theirs"}).exit_code, 0);
    const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));

    const auto report_file = root.path() / "report.json";
    const auto demo = run_demo(root.path(), repo.path(),
                               {"--select", "ApexClass=Added,Both,Clean,Gone", "--report", report_file.string()});
    ASSERT_EQ(demo.exit_code, 0) << demo.out;
    const boost::json::object report = boost::json::parse(read_file(report_file)).as_object();
    std::map<std::string, std::string> rows;
    for (const auto& row : report.at("rows").as_array()) {
        rows[text_of(row.as_object(), "name")] =
            text_of(row.as_object(), "change") + " " + text_of(row.as_object(), "blockReason");
    }
    const auto unmerged = [](std::string_view name) {
        return "NOT_COMPARABLE " + kClasses + std::string(name) + ".cls is unmerged in " + std::string(kSourceBranch) +
               "; resolve it to compare it.";
    };
    struct Case {
        std::string name;
        std::string conflict;
        std::string row;
    };
    const Case cases[] = {
        {"Both", "both modified: conflict markers on disk", unmerged("Both")},
        {"Gone", "deleted by them: our version on disk", unmerged("Gone")},
        {"Added", "both added: conflict markers on disk", unmerged("Added")},
        {"Clean", "changed on our side alone", "UPDATE "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conflict);
        EXPECT_EQ(rows[c.name], c.row) << demo.out;
    }
    EXPECT_EQ(rows.size(), std::size(cases)) << demo.out;

    // The deploy carries the clean class alone.
    std::map<std::string, std::string> statuses;
    for (const auto& row : report.at("results").as_array()) {
        statuses[text_of(row.as_object(), "name")] = text_of(row.as_object(), "status");
    }
    EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"Clean", "SUCCEEDED"}})) << demo.out;
    const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
    EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
              std::vector<std::string>{kClasses + "Clean.cls"});
}

// The project file of the checked-out branch, source or target, is read as git would commit it, through
// the same listing as every other file: unmerged, it is said to be unmerged (never read from its conflict
// markers as a file that lists no package directory); marked assume-unchanged or skip-worktree over an
// edit that names another package directory, it is read as the index holds it, so a class kept only in
// that other directory is no component of the branch and nothing of it is deployed.
TEST(GitUnmerged, TheCheckedOutProjectFileIsReadAsGitWouldCommitIt) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string two_directories =
        "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }, { \"path\": \"other-app\" }],\n"
        "  \"sourceApiVersion\": \"64.0\"\n}\n";
    struct Case {
        std::string name;
        std::string_view checked_out;
        // "unmerged", or the mark set before the edit.
        std::string state;
        std::string said;
    };
    const Case cases[] = {
        {"the source unmerged", kSourceBranch, "unmerged",
         "sfdx-project.json is unmerged in " + std::string(kSourceBranch) + "; resolve it to compare it."},
        {"the target unmerged", kTargetBranch, "unmerged",
         "sfdx-project.json is unmerged in " + std::string(kTargetBranch) + "; resolve it to compare it."},
        {"the source marked assume-unchanged", kSourceBranch, "--assume-unchanged",
         "the source branch lists no ApexClass Dup"},
        {"the source marked skip-worktree", kSourceBranch, "--skip-worktree",
         "the source branch lists no ApexClass Dup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const GitRepo repo(root.path(), "projects");
        repo.write("sfdx-project.json", kProjectFile);
        write_member_class(repo, "Kept", "Integer base;");
        repo.commit_all("Project");
        repo.git({"branch", "-M", std::string(kTargetBranch)});
        repo.git({"branch", std::string(kSourceBranch)});
        repo.git({"checkout", "-q", "-b", "theirs"});
        repo.write("sfdx-project.json", two_directories);
        repo.commit_all("Their project file");
        repo.git({"checkout", "-q", std::string(kSourceBranch)});
        write_member_class(repo, "Kept", "Integer changed;");
        repo.commit_all("A change");
        repo.git({"checkout", "-q", std::string(c.checked_out)});
        if (c.state == "unmerged") {
            repo.write("sfdx-project.json",
                       "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }, { \"path\": "
                       "\"our-app\" }],\n  \"sourceApiVersion\": \"64.0\"\n}\n");
            repo.commit_all("Our project file");
            ASSERT_NE(try_git(repo.path(), {"merge", "-q", "theirs"}).exit_code, 0);
        } else {
            repo.git({"update-index", c.state, "sfdx-project.json"});
            repo.write("sfdx-project.json", two_directories);
            repo.write("other-app/main/default/classes/Dup.cls", body("Dup", "Integer hidden;"));
            repo.write("other-app/main/default/classes/Dup.cls-meta.xml", kSidecar);
        }
        const std::string before = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
        const auto demo = run_demo(root.path(), repo.path(),
                                   {"--select", c.state == "unmerged" ? "ApexClass=Kept" : "ApexClass=Dup"});
        EXPECT_NE(demo.exit_code, 0) << demo.out;
        EXPECT_NE(demo.out.find(c.said), std::string::npos) << demo.out;
        EXPECT_EQ(trimmed(repo.git({"rev-parse", std::string(kTargetBranch)})), before);
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
