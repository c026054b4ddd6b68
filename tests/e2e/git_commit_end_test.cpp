// The end of the server's input while a deploy to a branch is committing, end to end: ambrel-server
// driven over stdio by the pinned JSON-RPC client, the repository a real temporary one, and a `git`
// first on PATH that holds the deploy's "git commit-tree" until the test releases it. The input ends while
// the commit is held; the server's end cancels the operation, and only then is the commit let go.
// The commit lands, the branch keeps it and, in place, the working tree holds the deployed files.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/blocking_git.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCompactProjectFile =
    "{\"packageDirectories\": [{\"path\": \"force-app\", \"default\": true}]}\n";
constexpr std::string_view kEmptyClassMeta = "<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\"/>\n";
// The session log's line of an operation that the session's end cancelled.
constexpr std::string_view kCancelledLine = "\"operationCancelled\"";
// A bound on waiting for the session log, so that a fault fails the test instead of hanging it.
constexpr std::chrono::seconds kWaitBound{120};
constexpr std::chrono::milliseconds kLogPoll{20};

// Whether a session log below `logs` holds the line of a cancelled operation.
bool log_says_cancelled(const fs::path& logs) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logs, error)) {
        if (read_file(entry.path()).find(kCancelledLine) != std::string::npos) return true;
    }
    return false;
}

bool wait_for_cancelled_line(const fs::path& logs) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_says_cancelled(logs)) return true;
        std::this_thread::sleep_for(kLogPoll);
    }
    return false;
}

// A project of one class on "main", and "feature" made from it and checked out.
void start_feature_branch(const GitRepo& repo) {
    repo.write("sfdx-project.json", kCompactProjectFile);
    repo.write(std::string(kClasses) + "Kept.cls", "public class Kept {}\n");
    repo.write(std::string(kClasses) + "Kept.cls-meta.xml", kEmptyClassMeta);
    repo.commit_all("Sample project");
    repo.git({"branch", "-M", "main"});
    repo.git({"checkout", "-q", "-b", "feature"});
}

TEST(GitCommitEnd, TheEndOfTheInputDuringTheCommitLetsTheCommitLand) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "the checked-out target, in place" : "a target checked out nowhere");
        TempDir root;
        const GitRepo repo(root.path(), "ending");
        start_feature_branch(repo);
        repo.write(std::string(kClasses) + "Added.cls", "public class Added {}\n");
        repo.write(std::string(kClasses) + "Added.cls-meta.xml", kEmptyClassMeta);
        repo.commit_all("A class");
        if (in_place) repo.git({"checkout", "-q", "main"});
        const std::string before = trimmed(repo.git({"rev-parse", "refs/heads/main"}));
        const fs::path go = root.path() / "end-the-input";

        boost::json::array steps{
            step("workflow/inspectGitRepo", {{"path", repo.path().string()}}),
            step("workflow/selectSource", {{"endpoint", git_endpoint(repo.path(), "feature", !in_place)}},
                 {"selecting"}),
            step("workflow/selectTarget", {{"endpoint", git_endpoint(repo.path(), "main", in_place)}}, {"selecting"}),
            step("workflow/selectMetadataType",
                 {{"metadataType", "ApexClass"}, {"currentSelection", boost::json::array{}}}, {"selecting"}),
            step("workflow/compare", {{"currentSelection", boost::json::array{"Added", "Kept"}}}, {"reviewing"}),
            step("workflow/deploy",
                 {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}}),
            boost::json::object{{"waitFile", go.string()}},
            boost::json::object{{"closeInput", true}},
        };
        SessionOutput session;
        {
            BlockingGit git(root.path() / "held-commit", "commit-tree");
            std::thread running([&] { session = run_session(root.path(), {{"steps", std::move(steps)}}); });
            const bool started = git.wait_until_started();
            std::ofstream(go) << "go\n";
            const bool cancelled = started && wait_for_cancelled_line(root.path() / "workspace/quillary/logs");
            git.release();
            running.join();
            ASSERT_TRUE(started) << session.out;
            ASSERT_TRUE(cancelled) << session.out;
        }
        ASSERT_EQ(session.exit_code, 0) << session.out;

        // One commit on main carrying the new class, its parent the old tip.
        const std::string after = trimmed(repo.git({"rev-parse", "refs/heads/main"}));
        ASSERT_EQ(lines(repo.git({"rev-list", before + ".." + after})).size(), 1u) << session.out;
        EXPECT_EQ(trimmed(repo.git({"rev-parse", after + "^"})), before);
        EXPECT_EQ(repo.git({"show", after + ":" + std::string(kClasses) + "Added.cls"}), "public class Added {}\n");
        if (in_place) {
            EXPECT_EQ(read_file(repo.path() / kClasses / "Added.cls"), "public class Added {}\n");
            EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        }
        std::size_t worktrees = 0;
        for (const auto& line : lines(repo.git({"worktree", "list", "--porcelain"})))
            worktrees += line.starts_with("worktree ");
        EXPECT_EQ(worktrees, 1u);
    }
}

// 800 new classes deployed to the checked-out branch while the user saves one of them during the commit:
// the deploy refuses to write over the saved file, so nothing is committed, the branch, the index
// and every file stay as the user left them, and the deploy names the file and says so.
TEST(GitCommitEnd, ManyFilesWithOneSavedDuringTheCommitEndWithNothingCommitted) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    constexpr int kCount = 800;
    TempDir root;
    const GitRepo repo(root.path(), "many");
    start_feature_branch(repo);
    boost::json::array names;
    for (int i = 0; i < kCount; ++i) {
        const std::string name = fmt::format("Cls{:03}", i);
        repo.write(std::string(kClasses) + name + ".cls", fmt::format("public class {} {{}}\n", name));
        repo.write(std::string(kClasses) + name + ".cls-meta.xml", kEmptyClassMeta);
        names.emplace_back(name);
    }
    repo.commit_all("Many classes");
    repo.git({"checkout", "-q", "main"});
    const std::string before = trimmed(repo.git({"rev-parse", "refs/heads/main"}));
    const std::string saved = std::string(kClasses) + "Cls000.cls";

    boost::json::array steps{
        step("workflow/inspectGitRepo", {{"path", repo.path().string()}}),
        step("workflow/selectSource", {{"endpoint", git_endpoint(repo.path(), "feature", false)}}, {"selecting"}),
        step("workflow/selectTarget", {{"endpoint", git_endpoint(repo.path(), "main", true)}}, {"selecting"}),
        step("workflow/selectMetadataType", {{"metadataType", "ApexClass"}, {"currentSelection", boost::json::array{}}},
             {"selecting"}),
        step("workflow/compare", {{"currentSelection", names}}, {"reviewing"}),
        step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}},
             {"error", "results"}),
    };
    SessionOutput session;
    {
        BlockingGit git(root.path() / "held-commit", "commit-tree");
        std::thread running([&] { session = run_session(root.path(), {{"steps", std::move(steps)}}); });
        const bool started = git.wait_until_started();
        repo.write(saved, "mine");
        git.release();
        running.join();
        ASSERT_TRUE(started) << session.out;
    }
    ASSERT_EQ(session.exit_code, 0) << session.out;
    EXPECT_FALSE(session.last_state("results").has_value()) << session.out;
    EXPECT_NE(
        session.out.find(fmt::format("The working tree in {} holds files that git does not track where this deploy "
                                     "adds files or folders ({}), so nothing was committed to main. Move or remove "
                                     "them and deploy again.",
                                     fs::canonical(repo.path()).string(), saved)),
        std::string::npos)
        << session.out;
    EXPECT_EQ(trimmed(repo.git({"rev-parse", "refs/heads/main"})), before);
    EXPECT_EQ(read_file(repo.path() / saved), "mine");
    EXPECT_FALSE(fs::exists(repo.path() / kClasses / "Cls799.cls"));
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "?? " + saved + "\n");
    EXPECT_FALSE(fs::exists(repo.path() / ".git/index.lock"));
}

}  // namespace
}  // namespace ambrel::testing::e2e
