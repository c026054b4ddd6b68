#include "git/answer_memo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/cancellation.hpp"
#include "git/reader.hpp"
#include "git_helpers.hpp"
#include "support/doubles.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

// Which commands and object names the memo keeps: only what names its content by id.
TEST(AnswerMemo, KeepsOnlyWhatAnObjectIdOrTheNameAloneDecides) {
    const std::string id(40, 'a');
    const std::string long_id(64, 'b');
    struct Case {
        std::vector<std::string> args;
        bool kept;
    };
    const Case commands[] = {
        {{"ls-tree", "-r", "-z", id, "--", "force-app"}, true},
        {{"ls-tree", "-z", "--full-tree", long_id, "--"}, true},
        {{"ls-tree", "-r", "-z", "HEAD", "--"}, false},
        {{"ls-tree", "-r", "-z", "refs/heads/main"}, false},
        {{"ls-tree", "-r", "-z", id.substr(0, 12)}, false},
        {{"ls-tree", "-r", id, "--"}, false},
        {{"ls-tree", "--", id}, false},
        {{"check-ref-format", "--branch", "feature/a"}, true},
        {{"check-ref-format", "--branch", "@{-1}"}, false},
        {{"check-ref-format", "--branch", "main@{upstream}"}, false},
        {{"check-ref-format", "--branch", "-x"}, false},
        {{"check-ref-format", "refs/heads/main"}, false},
        {{"rev-parse", "--verify", id}, false},
        {{"ls-files", "-z"}, false},
        {{}, false},
    };
    for (const Case& c : commands) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        EXPECT_EQ(AnswerMemo::command_is_kept(c.args), c.kept);
    }
    const std::pair<std::string, bool> names[] = {
        {id, true},         {long_id, true}, {id + "^{tree}", true},    {id + ":force-app/a.cls", true},
        {id + ":", false},  {"HEAD", false}, {"HEAD:a.cls", false},     {id + "^{commit}", false},
        {id + "~1", false}, {"", false},     {id.substr(0, 39), false},
    };
    for (const auto& [name, kept] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(AnswerMemo::object_name_is_kept(name), kept);
    }
}

// The memo holds no more than its bound, the oldest answers going first, and never one answer larger than a
// quarter of it; an object read without its bytes (above the caller's limit) is not kept, and one kept whole
// comes back without its bytes to a read with a lower limit.
TEST(AnswerMemo, StaysWithinItsBoundAndAnswersAsAReadWithTheLimitWould) {
    AnswerMemo memo;
    const std::size_t piece = kAnswerMemoBytes / 8;
    for (int k = 0; k < 20; ++k) {
        memo.keep_object(fmt::format("object {}", k), GitObject{GitObject::Kind::Blob, std::string(piece, 'x'), piece});
        EXPECT_LE(memo.bytes(), kAnswerMemoBytes);
    }
    EXPECT_FALSE(memo.object("object 0", piece));
    EXPECT_TRUE(memo.object("object 19", piece));
    const std::size_t before = memo.bytes();
    memo.keep_object("too large", GitObject{GitObject::Kind::Blob, std::string(kAnswerMemoBytes / 4 + 1, 'y'),
                                            kAnswerMemoBytes / 4 + 1});
    EXPECT_FALSE(memo.object("too large", kAnswerMemoBytes));
    memo.keep_object("not whole", GitObject{GitObject::Kind::Blob, {}, 100});
    memo.keep_object("missing", GitObject{GitObject::Kind::Missing, {}, 0});
    EXPECT_FALSE(memo.object("not whole", 1000));
    EXPECT_FALSE(memo.object("missing", 1000));
    EXPECT_EQ(memo.bytes(), before);
    const auto limited = memo.object("object 19", piece - 1);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->kind, GitObject::Kind::Blob);
    EXPECT_EQ(limited->size, piece);
    EXPECT_EQ(limited->bytes, "");
}

class AnswerMemoGateway : public ::testing::Test {
protected:
    void SetUp() override {
        AMBREL_REQUIRE_GIT();
        repo_.emplace(dir_.path(), "repo");
        repo_->write("force-app/a.cls", "a\n");
        repo_->write("sfdx-project.json", "{}\n");
        commit_ = repo_->commit_all("first");
        logged_.gateway = std::move(logged_.gateway).with_memo(memo_);
    }

    testing::TempDir dir_;
    std::optional<testing::GitRepo> repo_;
    std::string commit_;
    std::shared_ptr<AnswerMemo> memo_ = std::make_shared<AnswerMemo>();
    test::LoggedGateway logged_;
};

// A command the memo keeps runs once for every gateway made from the one given the memo, under the same
// settings; one that names a ref, runs under another setting, failed, or is asked for a cancelled operation
// runs each time.
TEST_F(AnswerMemoGateway, AKeptCommandRunsOnceAndEveryOtherEachTime) {
    const GitGateway& gateway = logged_.gateway;
    const std::vector<std::string> listing{"ls-tree", "-r", "-z", commit_, "--"};
    auto first = gateway.execute(repo_->path(), listing);
    const domain::NeverCancelled never;
    auto again = gateway.with_token(never).execute(repo_->path(), listing);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*again, *first);
    EXPECT_NE(first->stdout_text.find("force-app/a.cls"), std::string::npos);
    EXPECT_EQ(logged_.count("git ls-tree"), 1u);

    ASSERT_TRUE(gateway.with_setting("core.quotePath=false").execute(repo_->path(), listing));
    EXPECT_EQ(logged_.count("git ls-tree"), 2u);
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(gateway.execute(repo_->path(), {"ls-tree", "-r", "-z", "HEAD", "--"}));
    EXPECT_EQ(logged_.count("git ls-tree"), 4u);
    const std::string absent(40, 'e');
    for (int k = 0; k < 2; ++k) {
        auto failed = gateway.execute(repo_->path(), {"ls-tree", "-r", "-z", absent, "--"});
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->exit_code, 0);
    }
    EXPECT_EQ(logged_.count("git ls-tree"), 6u);

    for (int k = 0; k < 2; ++k) {
        auto valid = gateway.execute(repo_->path(), {"check-ref-format", "--branch", "feature/a"});
        auto invalid = gateway.execute(repo_->path(), {"check-ref-format", "--branch", "a..b"});
        ASSERT_TRUE(valid && invalid);
        EXPECT_EQ(valid->exit_code, 0);
        EXPECT_NE(invalid->exit_code, 0);
    }
    EXPECT_EQ(logged_.count("git check-ref-format"), 2u);

    testing::TestToken cancelled;
    cancelled.cancel();
    auto refused = gateway.with_token(cancelled).execute(repo_->path(), listing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, GitGatewayError::Kind::Cancelled);
}

// Object readers over a gateway with a memo start "cat-file --batch" only for an object the memo does not
// hold: a second reader of the same commit reads the root tree and the files it read before without
// starting git, and one asked for a name that goes through a ref starts it.
TEST_F(AnswerMemoGateway, AReaderStartsGitOnlyForWhatTheMemoDoesNotHold) {
    const std::string blob(text::trim(repo_->git({"rev-parse", commit_ + ":force-app/a.cls"})));
    const std::string names[] = {commit_ + "^{tree}", commit_ + ":sfdx-project.json", blob};
    const std::vector<std::string_view> asked(std::begin(names), std::end(names));
    std::vector<GitObject> first;
    for (int round = 0; round < 2; ++round) {
        auto reader = logged_.gateway.start_object_reader(repo_->path());
        ASSERT_TRUE(reader);
        auto objects = (*reader)->read_all(asked);
        ASSERT_TRUE(objects);
        if (round == 0) {
            first = *objects;
            continue;
        }
        ASSERT_EQ(objects->size(), first.size());
        for (std::size_t k = 0; k < first.size(); ++k) {
            EXPECT_EQ((*objects)[k].kind, first[k].kind);
            EXPECT_EQ((*objects)[k].bytes, first[k].bytes);
        }
    }
    EXPECT_EQ(first[0].kind, GitObject::Kind::Tree);
    EXPECT_EQ(first[1].bytes, "{}\n");
    EXPECT_EQ(first[2].bytes, "a\n");
    EXPECT_EQ(logged_.count("git cat-file"), 1u);
    {
        auto reader = logged_.gateway.start_object_reader(repo_->path());
        ASSERT_TRUE(reader);
        auto through_ref = (*reader)->read("HEAD:force-app/a.cls");
        ASSERT_TRUE(through_ref);
        EXPECT_EQ(through_ref->bytes, "a\n");
    }
    EXPECT_EQ(logged_.count("git cat-file"), 2u);
}

// Two content readers of one commit over a gateway with a memo, as two operations of a session read a branch:
// the second lists the branch and reads its files without a listing or an object reader of its own, and gives
// what the first gave.
TEST_F(AnswerMemoGateway, ASecondReaderOfACommitAsksGitNothing) {
    std::vector<std::string> seen;
    for (int round = 0; round < 2; ++round) {
        const GitContentReader reader(logged_.gateway, repo_->path(), commit_);
        auto project = reader.read_file("sfdx-project.json");
        auto files = reader.list_files("force-app");
        ASSERT_TRUE(project && files);
        ASSERT_EQ(*files, std::vector<std::string>{"force-app/a.cls"});
        auto content = reader.read_file("force-app/a.cls");
        ASSERT_TRUE(content);
        seen.push_back(*project + *content);
    }
    EXPECT_EQ(seen[0], "{}\na\n");
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(logged_.count("git ls-tree"), 1u);
    EXPECT_EQ(logged_.count("git cat-file"), 1u);
}

}  // namespace
}  // namespace ambrel::git
