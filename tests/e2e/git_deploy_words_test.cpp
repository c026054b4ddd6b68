// What a compare or a deploy to a branch says when git itself fails under it, end to end: ambrel-server
// driven over stdio by the pinned JSON-RPC client, the repositories real temporary ones. A git ended by a
// signal is named with the signal; a repository git refuses for its owner is named so, with the whole
// command that trusts it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/two_branches.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e::words {
using two_branches::deploy;
using two_branches::Ending;
using two_branches::ending_of;
using two_branches::init_repository;
using two_branches::kRoads;
using two_branches::make_branches;
using two_branches::Road;
using two_branches::status_of;
using two_branches::tail;
using two_branches::tip;
using two_branches::worktree_count;
using two_branches::wrapped_git;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A git that a signal ends as the deploy stages or writes its commit: the message names the command and the signal,
// and nothing moves.
TEST(GitDeployWords, AGitEndedByASignalIsNamedWithTheSignal) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const std::string command : {"write-tree", "update-index"}) {
        for (const Road& road : kRoads) {
            SCOPED_TRACE(fmt::format("{}, {}", command, road.name));
            TempDir root;
            const fs::path repo = root.path() / "repo";
            init_repository(repo);
            make_branches(repo, road.in_place);
            const std::string before = tip(repo);
            const Ending ending = deploy(root.path(), repo, road.in_place,
                                         wrapped_git(root.path() / "wrapper", command, "kill -KILL $$"));
            ASSERT_TRUE(ending.error) << ending.details << tail(ending.session);
            EXPECT_NE(ending.error->find(fmt::format("git {} was ended by signal 9 (SIGKILL).", command)),
                      std::string::npos)
                << *ending.error;
            EXPECT_EQ(tip(repo), before);
            EXPECT_EQ(status_of(repo), "");
            EXPECT_EQ(worktree_count(repo), 1u);
        }
    }
}

// A repository of another user, which git refuses to work in: the inspection says so, with the whole
// command that trusts it, not that the folder is no repository.
TEST(GitDeployWords, ARepositoryGitRefusesForItsOwnerIsNamedSo) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    if (::geteuid() != 0) AMBREL_SKIP_UNLESS_CI("needs root to give a repository to another user");
    constexpr uid_t kOtherUser = 65534;
    TempDir root;
    // A long path, so that a command cut short would show.
    const fs::path repo = root.path() / "a-folder-whose-name-is-long-enough-to-be-cut" / "and-another-one-below-it";
    init_repository(repo);
    for (const auto& entry : fs::recursive_directory_iterator(repo)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::lchown(repo.c_str(), kOtherUser, kOtherUser), 0);
    bj::array steps{step("workflow/inspectGitRepo", {{"path", repo.string()}})};
    const SessionOutput session = run_session(root.path(), {{"steps", std::move(steps)}});
    const auto answer = session.answer(0);
    ASSERT_TRUE(answer.has_value()) << session.out;
    const std::string said = bj::serialize(*answer);
    EXPECT_EQ(said.find("is not a git repository"), std::string::npos) << said;
    EXPECT_NE(said.find("belongs to another user"), std::string::npos) << said;
    EXPECT_NE(said.find(fmt::format("git config --global --add safe.directory {}", repo.string())), std::string::npos)
        << said;
}

}  // namespace
}  // namespace ambrel::testing::e2e::words
