// The commit of a deploy to a branch: the branch moves from the commit the deploy checked to the
// deploy's commit, or not at all, and a commit that landed is never undone. Every interleaving is
// ordered by events: a wrapper `git` holds a chosen run until the test releases it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "git_deploy_fixture.hpp"
#include "support/acting_runner.hpp"
#include "support/blocking_git.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using namespace test_fixture;

std::string moved_sentence(std::string_view branch) {
    return fmt::format(fmt::runtime(kChangedWhileWritingSentence), branch);
}

// A commit someone else makes on `from` (a branch made for it and removed again), changing Old.cls.
std::string their_commit(const GitRepo& repo, const std::string& from) {
    const std::string current = repo.branch();
    repo.git({"checkout", "-q", "-b", "their-side", from});
    repo.write(kOld, "theirs");
    const std::string commit = repo.commit_all("their change");
    repo.git({"checkout", "-q", current});
    repo.git({"branch", "-q", "-D", "their-side"});
    return commit;
}

// Whether any ref's history holds a commit made by a deploy.
bool a_deploy_commit_is_reachable(const GitRepo& repo) {
    return repo.git({"log", "--all", "--format=%s"}).find("Quillary: ") != std::string::npos;
}

class GitDeployCommitTest : public GitDeployTest {
protected:
    // The real git, for a deploy that must not go through the wrapper put on PATH.
    GitDeployOrchestrator direct_orchestrator() {
        const auto real = testing::find_on_path("git");
        EXPECT_TRUE(real.has_value());
        direct_.emplace(
            git::GitGateway(std::make_unique<process::DefaultProcessRunner>(), real.value_or("git").string()));
        return GitDeployOrchestrator(*direct_, base_, documents_);
    }

    std::optional<git::GitGateway> direct_;
};

// While the deploy's commit is written ("git commit-tree"), the branch moves: the deploy commits nothing to it and says
// so, and the change that moved it stays whole, on every road.
TEST_F(GitDeployCommitTest, ABranchThatMovesDuringTheCommitIsNeverWrittenOver) {
    struct Case {
        std::string name;
        bool current;
        bool create;
    };
    const Case cases[] = {
        {"an existing branch, checked out nowhere", false, false},
        {"the checked-out branch, in place", true, false},
        {"a new branch someone else makes meanwhile", false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = project(fmt::format("moving{}", n++));
        const std::string current = repo->branch();
        repo->git({"branch", "target"});
        const std::string before = repo->head();
        const std::string theirs = their_commit(*repo, before);
        const std::string name = c.current ? current : c.create ? "topic" : "target";
        const endpoint::GitBranchRef ref = c.current ? branch(current, true) : branch(name, false, c.create);

        std::expected<GitDeploySummary, git::GitError> summary = std::unexpected(git::GitError::command_failed(""));
        {
            testing::BlockingGit git(dir_.path() / fmt::format("held-commit{}", n), "commit-tree");
            std::thread deploying([&] {
                ComponentDifference row = apex_class("Old", "deployed");
                row.change = ChangeKind::Update;
                summary = deploy(*repo, ref, {row, apex_class("Foo", "foo")});
            });
            ASSERT_TRUE(git.wait_until_started());
            if (c.current) {
                // The user brings their change into the checked-out branch meanwhile.
                repo->git({"merge", "-q", "--ff-only", theirs});
            } else {
                repo->git({"update-ref", "refs/heads/" + name, theirs});
            }
            git.release();
            deploying.join();
        }
        ASSERT_FALSE(summary);
        // A new branch that someone else made is there to stay: another name helps, comparing again does not.
        EXPECT_EQ(summary.error().message(),
                  c.create ? fmt::format(fmt::runtime(kNewBranchExistsSentence), name) : moved_sentence(name));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), theirs);
        EXPECT_EQ(repo->git({"show", "refs/heads/" + name + ":" + kOld}), "theirs");
        EXPECT_FALSE(a_deploy_commit_is_reachable(*repo));
        if (c.current) {
            EXPECT_EQ(testing::read_file(repo->path() / kOld), "theirs");
            EXPECT_FALSE(std::filesystem::exists(repo->path() / kFoo));
        }
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        expect_no_worktree_left(*repo);
    }
}

// Two deploys to one branch: the first is held after its checks while the second runs to its end.
// The second commits; the first then commits nothing and says the branch changed, so neither
// reports a commit that the other wrote over.
TEST_F(GitDeployCommitTest, TwoDeploysToOneBranchNeverBothCommit) {
    struct Case {
        std::string name;
        bool current;
        // A git run of the first deploy that comes after its checks and before its commit.
        std::string held;
    };
    const Case cases[] = {
        {"the checked-out branch, in place", true, "status"},
        {"an existing branch checked out nowhere", false, "update-index"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = project(fmt::format("racing{}", n++));
        const std::string current = repo->branch();
        repo->git({"branch", "target"});
        const std::string name = c.current ? current : "target";
        const endpoint::GitBranchRef ref = c.current ? branch(current, true) : branch(name);
        const std::string compared = repo->head();
        const auto row = [](std::string body) {
            ComponentDifference changed = apex_class("Old", std::move(body));
            changed.change = ChangeKind::Update;
            return changed;
        };
        const GitDeployOrchestrator second = direct_orchestrator();

        std::expected<GitDeploySummary, git::GitError> first = std::unexpected(git::GitError::command_failed(""));
        std::expected<GitDeploySummary, git::GitError> later = std::unexpected(git::GitError::command_failed(""));
        {
            testing::BlockingGit git(dir_.path() / fmt::format("held-race{}", n), c.held);
            std::thread deploying([&] {
                first = deploy(*repo, ref, {row("first")}, {}, kDefaultArgumentBudget, ComparedTarget{compared});
            });
            ASSERT_TRUE(git.wait_until_started());
            later =
                second.deploy_with_fls(repo->path(), ref, {row("second")}, {}, "dev", never_, ComparedTarget{compared});
            git.release();
            deploying.join();
        }
        ASSERT_TRUE(later) << later.error().message();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message(), moved_sentence(name));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), later->commit);
        EXPECT_EQ(text::trim(repo->git({"rev-parse", later->commit + "^"})), compared);
        EXPECT_EQ(repo->git({"show", later->commit + ":" + kOld}), "second");
        if (c.current) {
            EXPECT_EQ(testing::read_file(repo->path() / kOld), "second");
        }
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        expect_no_worktree_left(*repo);
    }
}

// Hooks of the repository that would never end (each waits on a FIFO nobody writes): none of them runs as the
// deploy reads the branch into its private index, stages and writes its commit, so the deploy commits, on both roads,
// well within the time-out that the commands around them have.
TEST_F(GitDeployCommitTest, AHookThatWouldNeverEndNeverHoldsTheDeploy) {
    constexpr std::chrono::milliseconds kShortTimeout{20'000};
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "hooked-in-place" : "hooked-worktree");
        repo->git({"branch", "target"});
        const std::string before = repo->head();
        const std::string name = current ? repo->branch() : "target";
        const auto never = dir_.path() / (name + "-never");
        ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
        for (const std::string hook : {"post-checkout", "post-index-change", "pre-commit", "prepare-commit-msg",
                                       "commit-msg", "post-commit", "post-rewrite", "pre-auto-gc"}) {
            write_script(repo->path() / ".git/hooks" / hook, "#!/bin/sh\nread line < '" + never.string() + "'\n");
        }
        const git::GitGateway gateway = logged_.gateway.with_timeout(kShortTimeout);
        const GitDeployOrchestrator deployer(gateway, base_, documents_);
        auto summary = deployer.deploy_with_fls(repo->path(), branch(name, current), {apex_class("Foo", "foo")}, {},
                                                "dev", never_);
        // The test's own git runs no hook either.
        std::filesystem::remove_all(repo->path() / ".git/hooks");
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), summary->commit);
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{kFoo, kFoo + "-meta.xml"}));
        if (current) {
            EXPECT_EQ(testing::read_file(repo->path() / kFoo), "foo");
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        }
        expect_no_worktree_left(*repo);
    }
}

// What the commit git wrote is held against what the deploy staged before anything moves: a path staged in the
// deploy's private index besides the deploy's (here by a git of the test's, run right before the tree is written)
// makes the commit not the deploy's, and nothing moves.
TEST_F(GitDeployCommitTest, ACommitThatIsNotWhatTheDeployStagedMovesNothing) {
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "unstaged-in-place" : "unstaged-elsewhere");
        repo->git({"branch", "target"});
        const std::string before = repo->head();
        const std::string name = current ? repo->branch() : "target";
        test::LoggedGateway acting(std::make_unique<testing::ActingRunner>(
            [&](std::size_t, std::string_view command, const std::vector<std::string>&) {
                if (command != "write-tree") return;
                // The deploy's private index, below its base folder.
                for (const auto& entry : std::filesystem::directory_iterator(base_)) {
                    if (!entry.is_directory() || !entry.path().filename().native().starts_with("git-index-")) continue;
                    const testing::GitRun added = testing::run_in_bash(
                        repo->path(), fmt::format("GIT_INDEX_FILE='{}' git update-index --add --cacheinfo "
                                                  "100644,$(echo extra | git hash-object -w --stdin),extra.txt",
                                                  (entry.path() / "index").string()));
                    EXPECT_EQ(added.exit_code, 0) << added.err;
                }
            }));
        const GitDeployOrchestrator deployer(acting.gateway, base_, documents_);
        auto summary = deployer.deploy_with_fls(repo->path(), branch(name, current), {apex_class("Foo", "foo")}, {},
                                                "dev", never_);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(),
                  fmt::format("git wrote a commit that is not what this deploy staged: it added extra.txt, so nothing "
                              "was committed to {}.",
                              name));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), before);
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        expect_no_worktree_left(*repo);
    }
}

// The end of the operation (the session's end cancels its token) while the commit is written does not stop
// the commit: it lands, and the deploy reports it.
TEST_F(GitDeployCommitTest, TheOperationsEndDuringTheCommitDoesNotStopIt) {
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "ending-in-place" : "ending-worktree");
        repo->git({"branch", "target"});
        const std::string before = repo->head();
        const std::string name = current ? repo->branch() : "target";
        testing::TestToken token;
        const git::GitGateway bound = logged_.gateway.with_token(token);
        const GitDeployOrchestrator deployer(bound, base_, documents_);
        std::expected<GitDeploySummary, git::GitError> summary = std::unexpected(git::GitError::command_failed(""));
        {
            testing::BlockingGit git(dir_.path() / (name + "-held"), "commit-tree");
            std::thread deploying([&] {
                summary = deployer.deploy_with_fls(repo->path(), branch(name, current), {apex_class("Foo", "foo")}, {},
                                                   "dev", token);
            });
            ASSERT_TRUE(git.wait_until_started());
            token.cancel();
            git.release();
            deploying.join();
        }
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), summary->commit);
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        if (current) {
            EXPECT_EQ(testing::read_file(repo->path() / kFoo), "foo");
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        }
        expect_no_worktree_left(*repo);
    }
}

}  // namespace
}  // namespace ambrel::deployment::git_deploy
