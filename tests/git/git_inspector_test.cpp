/*
 * Runs the git inspector against real repositories built in a temporary folder and checks its
 * answers, its refusal texts and the number of git commands it spends. The fixture joins the
 * inspector to a logging gateway, so a test can read back what was run or show that nothing was.
 * GitRepo and the testing helpers are not given that gateway, so their set-up commands do not
 * count. Many refusals are compared word for word, so rewording a message in the inspector means
 * changing it here too. The parsing and name rules are also called directly, without a repository.
 */
#include "git/inspector.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "git/branch_name.hpp"
#include "git_helpers.hpp"
#include "support/git_repo.hpp"
#include "support/mode_bits.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

using testing::GitRepo;

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and an
// empty command log.
class GitInspectorTest : public ::testing::Test {
protected:
    // The check belongs in SetUp because a skip or a fatal failure here keeps the test body from
    // running. The members below are already constructed at this point.
    void SetUp() override { AMBREL_REQUIRE_GIT(); }

    testing::TempDir dir_;
    test::LoggedGateway logged_;
    // Must stay declared after logged_: members are initialised in declaration order, and this one
    // is built from the gateway inside it.
    GitRepoInspector inspector_{logged_.gateway};
};

// All three refusals share one error kind and one opening sentence; only the reason after it tells
// them apart. The texts are compared as prefixes because git adds words of its own after "not a
// git repository".
TEST_F(GitInspectorTest, RequireRepositoryRefusesWhatIsNotOne) {
    { std::ofstream(dir_.path() / "file") << "x"; }
    std::filesystem::create_directories(dir_.path() / "plain");
    struct Case {
        std::filesystem::path path;
        std::string starts_with;
    };
    const Case cases[] = {
        {dir_.path() / "missing", "The selected path is not a git repository. The path does not exist."},
        {dir_.path() / "file", "The selected path is not a git repository. The path is a file, not a folder."},
        {dir_.path() / "plain", "The selected path is not a git repository. fatal: not a git repository"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto result = inspector_.require_repository(c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), GitError::Kind::NotARepository);
        EXPECT_TRUE(result.error().message().starts_with(c.starts_with)) << result.error().message();
    }
}

// A path holding a NUL character is no repository, even where a repository lies at the part before the
// NUL: the inspector says so without looking at that part or running git.
TEST_F(GitInspectorTest, APathHoldingANulIsNoRepository) {
    // This repository lies exactly where a path cut off at the NUL would end, so an inspector that
    // handed the path to a C-string call would wrongly find it.
    const GitRepo repo(dir_.path(), "abc");
    // The NUL is added as a one-character std::string, since a plain literal "abc\0def" would end
    // at the NUL when converted and the test would name the real repository.
    const std::filesystem::path named = dir_.path() / (std::string("abc") + std::string(1, '\0') + "def");
    const std::string refusal = "The selected path is not a git repository. The path contains a NUL character.";
    const auto required = inspector_.require_repository(named);
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().kind(), GitError::Kind::NotARepository);
    EXPECT_EQ(required.error().message(), refusal);
    const auto located = inspector_.locate(named, true);
    ASSERT_FALSE(located);
    EXPECT_EQ(located.error().message(), refusal);
    const auto inspected = inspector_.inspect(named);
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().message(), refusal);
    // Covers all three calls above: each has to refuse before it starts a command.
    EXPECT_TRUE(logged_.commands().empty());
}

TEST_F(GitInspectorTest, AnUnreadableFolderSaysSo) {
    const testing::ModeBitsBind bound;  // root too is held to the permission bits
    if (!bound.holds()) AMBREL_SKIP_UNLESS_CI(bound.why_not());
    const auto locked = dir_.path() / "locked";
    std::filesystem::create_directories(locked);
    // The folder is locked only for the one call. The permissions come back before the first
    // assertion, as a failing ASSERT returns at once and would leave the folder locked.
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    auto result = inspector_.require_repository(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(
        "The selected path is not a git repository. The folder cannot be read: permission denied."))
        << result.error().message();
}

// A folder inside a working tree and a bare repository both pass require_repository, but only the
// former has a top level to resolve.
TEST_F(GitInspectorTest, SubFolderBareRepositoryAndTopLevel) {
    GitRepo repo(dir_.path(), "repo");
    repo.write("a/b/c.txt", "x");
    repo.commit_all("one");
    ASSERT_TRUE(inspector_.require_repository(repo.path() / "a/b"));
    auto root = inspector_.resolve_repo_root(repo.path() / "a/b");
    ASSERT_TRUE(root);
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link, in which case the two spellings of the same folder differ.
    EXPECT_EQ(std::filesystem::canonical(*root), std::filesystem::canonical(repo.path()));
    // The answer is an expected value, so comparing it with false also fails when it holds an
    // error.
    EXPECT_EQ(inspector_.is_bare(repo.path()), false);

    GitRepo bare(dir_.path(), "bare.git", true);
    ASSERT_TRUE(inspector_.require_repository(bare.path()));
    EXPECT_EQ(inspector_.is_bare(bare.path()), true);
    // A bare repository has no working tree, so this fails with the same kind as a folder that is
    // no repository. Callers that accept bare repositories therefore have to ask is_bare first.
    auto bare_root = inspector_.resolve_repo_root(bare.path());
    ASSERT_FALSE(bare_root);
    EXPECT_EQ(bare_root.error().kind(), GitError::Kind::NotARepository);
    EXPECT_TRUE(bare_root.error().message().starts_with("The selected path is not a git repository. fatal:"));
}

// Locating a folder answers what require_repository, is_bare, resolve_repo_root and current_branch
// answer one after another, failures word for word; a working tree with a commit takes one git run.
TEST_F(GitInspectorTest, LocatingAFolderAnswersAsTheQuestionsOneByOne) {
    GitRepo repo(dir_.path(), "repo");
    repo.write("a/b/c.txt", "x");
    repo.commit_all("one");
    repo.git({"branch", "feature"});
    GitRepo detached(dir_.path(), "detached");
    detached.write("d.txt", "x");
    detached.commit_all("one");
    detached.git({"checkout", "-q", "--detach"});
    // A tag and a branch of one name, where git's short names of the branch read "heads/same".
    GitRepo ambiguous(dir_.path(), "ambiguous");
    ambiguous.write("e.txt", "x");
    ambiguous.commit_all("one");
    ambiguous.git({"checkout", "-q", "-b", "same"});
    ambiguous.git({"tag", "same"});
    GitRepo fresh(dir_.path(), "fresh");
    GitRepo bare(dir_.path(), "bare.git", true);
    { std::ofstream(dir_.path() / "file") << "x"; }
    std::filesystem::create_directories(dir_.path() / "plain");
    struct Case {
        std::string name;
        std::filesystem::path path;
        // Git runs of the location with the checked-out branch asked for (a failure also probes "git
        // version").
        std::size_t runs;
    };
    // The runs column applies only when the branch is asked for. The file and the missing path
    // cost 0 because they are refused before git starts, which also spares them the version probe;
    // the plain folder is refused by git itself and costs 3.
    const Case cases[] = {
        {"the top of a working tree", repo.path(), 1},
        {"a folder inside it", repo.path() / "a/b", 1},
        {"a detached HEAD", detached.path(), 1},
        {"a branch named like a tag", ambiguous.path(), 1},
        {"a repository without a commit", fresh.path(), 4},
        {"a bare repository", bare.path(), 3},
        {"the git folder", repo.path() / ".git", 5},
        {"a plain folder", dir_.path() / "plain", 3},
        {"a file", dir_.path() / "file", 0},
        {"a missing path", dir_.path() / "missing", 0},
    };
    // Each case is answered twice as one string, first by the separate questions and then by
    // locate, so that a single comparison covers the error text, the bare flag, the root and the
    // branch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The questions one by one, as the callers asked them before.
        std::string expected;
        // The order of the questions matters: is_bare comes before resolve_repo_root, which would
        // report a bare repository as an error. The first failure ends the chain and its message
        // becomes the expected answer.
        if (auto required = inspector_.require_repository(c.path); !required) {
            expected = "error: " + required.error().message();
        } else if (auto is_bare = inspector_.is_bare(c.path); !is_bare) {
            expected = "error: " + is_bare.error().message();
        } else if (*is_bare) {
            // The path goes in as the caller gave it, so locate has to return that same spelling
            // as the root of a bare repository.
            expected = "bare " + c.path.string();
        } else if (auto root = inspector_.resolve_repo_root(c.path); !root) {
            expected = "error: " + root.error().message();
        } else {
            auto current = inspector_.current_branch(*root);
            ASSERT_TRUE(current);
            // An empty optional means that HEAD is detached, which is a proper answer and not a
            // failure.
            expected = "tree " + root->string() + " on " + current->value_or("(detached)");
        }
        for (const bool with_current : {false, true}) {
            SCOPED_TRACE(with_current ? "with the checked-out branch" : "alone");
            // The questions above wrote to the same log, so the runs of locate are the growth of
            // the log across this one call. They are counted before the fallback below, which may
            // add a run of its own.
            const std::size_t before = logged_.commands().size();
            auto located = inspector_.locate(c.path, with_current);
            const std::size_t runs = logged_.commands().size() - before;
            std::string answer;
            if (!located) {
                answer = "error: " + located.error().message();
            } else if (located->bare) {
                answer = "bare " + located->root.string();
            } else {
                std::optional<std::string> current = located->current;
                // An empty current means a detached HEAD only when current_known is set. Otherwise
                // the branch has not been determined and the caller has to ask for it, as done
                // here.
                if (!located->current_known) {
                    auto asked = inspector_.current_branch(located->root);
                    ASSERT_TRUE(asked);
                    current = *asked;
                }
                answer = "tree " + located->root.string() + " on " + current.value_or("(detached)");
                // The commit, when told, is HEAD's own.
                if (located->head_commit) {
                    EXPECT_EQ(*located->head_commit,
                              ambrel::text::trim(testing::run_git(located->root, {"rev-parse", "--verify", "HEAD"})));
                }
            }
            EXPECT_EQ(answer, expected);
            if (with_current) {
                // The counts are exact, so a saved git run fails the test just as an extra one
                // does, and the table has to follow.
                EXPECT_EQ(runs, c.runs);
                // One run tells HEAD's commit with the branch; the step-by-step answers never guess it.
                EXPECT_EQ(located && located->head_commit.has_value(), located && located->current_known);
            } else if (located) {
                // Without the request for the branch, a successful location must leave the commit
                // unset.
                EXPECT_FALSE(located->head_commit);
            }
        }
    }
}

// A tag of the checked-out branch's name makes git shorten the branch to "heads/same"; the branch is
// still named "same" everywhere, and it is the current one. Detached at that tag, no branch is current.
TEST_F(GitInspectorTest, ABranchNamedLikeATagIsStillTheCheckedOutBranch) {
    GitRepo repo(dir_.path(), "repo");
    repo.write("a.txt", "x");
    repo.commit_all("one");
    // The name of the first branch depends on git's configuration, so it is read back instead of
    // being written out.
    const std::string first = repo.branch();
    repo.git({"checkout", "-q", "-b", "same"});
    repo.git({"tag", "same"});
    // Gives the branch that is not checked out a tag of its name too, so the list of branches
    // meets the clash on both entries.
    repo.git({"tag", first});
    // The tests' own helper names the branch as the inspector does.
    EXPECT_EQ(repo.branch(), "same");

    auto located = inspector_.locate(repo.path(), true);
    ASSERT_TRUE(located) << located.error().message();
    EXPECT_TRUE(located->current_known);
    EXPECT_EQ(located->current, "same");
    auto current = inspector_.current_branch(repo.path());
    ASSERT_TRUE(current) << current.error().message();
    EXPECT_EQ(*current, "same");
    auto inspection = inspector_.inspect(repo.path());
    ASSERT_TRUE(inspection) << inspection.error().message();
    EXPECT_EQ(inspection->current_branch, "same");
    // Neither name may carry a "heads/" prefix. The list is sorted by name because the place of
    // the first branch depends on what git called it.
    std::vector<GitBranchInfo> expected{{first, std::nullopt, false}, {"same", std::nullopt, true}};
    std::ranges::sort(expected, {}, &GitBranchInfo::name);
    EXPECT_EQ(inspection->branches, expected);

    // The full ref name is needed: a plain "same" would check out the branch again and HEAD would
    // not be detached.
    repo.git({"checkout", "-q", "refs/tags/same"});
    auto detached = inspector_.locate(repo.path(), true);
    ASSERT_TRUE(detached) << detached.error().message();
    EXPECT_TRUE(detached->current_known);
    // Together with current_known above, this says that there is surely no current branch, not
    // that nobody looked.
    EXPECT_EQ(detached->current, std::nullopt);
    auto none = inspector_.current_branch(repo.path());
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, std::nullopt);
}

TEST_F(GitInspectorTest, ABrokenToolchainIsGitUnusableWithoutAVersionProbe) {
    // The rule has no occurrence, so every rev-parse gets exit code 1 and the xcrun text without
    // git being started. The folder asked about can therefore be an empty one.
    test::LoggedGateway broken(std::make_unique<test::FailingRunner>(
        std::vector<test::FailingRunner::Rule>{{"rev-parse", test::Failure::Xcrun}}));
    const GitRepoInspector inspector(broken.gateway);
    auto result = inspector.require_repository(dir_.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), GitError::Kind::GitUnusable);
    // The whole message is compared: the runner's error text ends with a line break, which must
    // not appear here.
    EXPECT_EQ(result.error().message(),
              "Git is not usable on this machine. Run 'git version' in a terminal and install or repair git until "
              "it prints a version. xcrun: error: invalid active developer path");
    // The xcrun text alone has to settle the matter; other failures are followed by a "git
    // version" run.
    EXPECT_EQ(broken.count("git version"), 0u);
}

TEST_F(GitInspectorTest, BranchesOfARepositoryWithARemote) {
    GitRepo origin(dir_.path(), "origin");
    origin.write("f.txt", "1");
    origin.commit_all("one");
    origin.git({"branch", "feature/x"});
    GitRepo repo(dir_.path(), "repo");
    repo.write("g.txt", "1");
    repo.commit_all("one");
    repo.git({"remote", "add", "origin", origin.path().string()});
    repo.git({"fetch", "-q", "origin"});
    // Creates refs/remotes/origin/HEAD, which only points to another branch and must not be listed
    // as one.
    repo.git({"remote", "set-head", "origin", origin.branch()});
    // The same name now exists locally and on the remote, and both entries have to appear, the
    // remote one with its "origin/" prefix.
    repo.git({"branch", "feature/x"});
    auto inspection = inspector_.inspect(repo.path());
    ASSERT_TRUE(inspection) << inspection.error().message();
    const std::string current = repo.branch();
    EXPECT_EQ(inspection->current_branch, current);
    EXPECT_FALSE(inspection->has_sfdx_project);
    std::vector<GitBranchInfo> expected{{"feature/x", std::nullopt, false}, {current, std::nullopt, true}};
    std::ranges::sort(expected, {}, &GitBranchInfo::name);
    expected.push_back({"origin/feature/x", "origin", false});
    expected.push_back({"origin/" + origin.branch(), "origin", false});
    // Local branches come first and remote ones after them, each group sorted by name. Skipping
    // the two local entries keeps the groups apart.
    std::sort(expected.begin() + 2, expected.end(), [](auto& a, auto& b) { return a.name < b.name; });
    EXPECT_EQ(inspection->branches, expected);
}

// Nine lines yield three branches. The carriage return after main is dropped, and so are an empty
// name, the remote's HEAD, a remote ref without a slash, an empty remote, an empty remote branch
// and a tag. The input order is kept, so main stays before a/b. With "a/b" as the current branch,
// only the local a/b is marked, not origin/a/b.
TEST(GitInspectorParse, BranchLines) {
    const auto branches = inspector::parse_branches(
        "refs/heads/main\r\nrefs/heads/a/b\nrefs/heads/\nrefs/remotes/origin/HEAD\nrefs/remotes/origin/a/b\n"
        "refs/remotes/noslash\nrefs/remotes//x\nrefs/remotes/o/\nrefs/tags/v1\n",
        std::string("a/b"));
    const std::vector<GitBranchInfo> expected{
        {"main", std::nullopt, false}, {"a/b", std::nullopt, true}, {"origin/a/b", "origin", false}};
    EXPECT_EQ(branches, expected);
}

TEST_F(GitInspectorTest, SfdxFlagFollowsTheWorkingTreeOnABranchAndHeadWhenDetached) {
    GitRepo repo(dir_.path(), "repo");
    repo.write("sfdx-project.json", "{}");
    repo.commit_all("one");
    // Removes the file from the working tree only. The commit still holds it, so the two places
    // now disagree and the flag shows which one was read.
    std::filesystem::remove(repo.path() / "sfdx-project.json");
    auto on_branch = inspector_.inspect(repo.path());
    ASSERT_TRUE(on_branch);
    EXPECT_FALSE(on_branch->has_sfdx_project);
    // Detaching at the same commit does not bring the deleted file back, so a true flag below can
    // only come from HEAD.
    repo.git({"checkout", "-q", "--detach", "HEAD"});
    auto detached = inspector_.inspect(repo.path());
    ASSERT_TRUE(detached);
    EXPECT_FALSE(detached->current_branch);
    EXPECT_TRUE(detached->has_sfdx_project);
    for (const auto& branch : detached->branches) EXPECT_FALSE(branch.is_current);
}

TEST_F(GitInspectorTest, BranchNameValidity) {
    GitRepo repo(dir_.path(), "repo");
    EXPECT_EQ(inspector_.is_valid_branch_name(repo.path(), "   "), false);
    // The log only grows, so this count has to come before the names that are not blank.
    EXPECT_EQ(logged_.count("git check-ref-format"), 0u);
    EXPECT_EQ(inspector_.is_valid_branch_name(repo.path(), "feature/ok"), true);
    EXPECT_EQ(inspector_.is_valid_branch_name(repo.path(), "bad..name"), false);
}

TEST_F(GitInspectorTest, TheBranchNameRuleAgreesWithGitAndRefusesRevisionSyntax) {
    GitRepo repo(dir_.path(), "repo");
    // The names are byte strings: "caf\xC3\xA9" is UTF-8 and valid. The name with \x7F is split
    // into two literals because a hex escape takes in every hex digit that follows, and the "b" is
    // one.
    const struct Case {
        std::string name;
        bool valid;
        // clang-format off
    } cases[] = {
        {"main", true}, {"feature/ok", true}, {"release-1.2", true}, {"caf\xC3\xA9", true}, {"a@b", true},
        {"main~0", false}, {"main^0", false}, {"main@{0}", false}, {"@{-1}", false}, {"@", false},
        {"HEAD", false}, {"-x", false}, {"--output=x", false}, {"a..b", false}, {"a:b", false},
        {"a?b", false}, {"a*b", false}, {"a[b", false}, {"a\\b", false}, {"a b", false},
        {"a\tb", false}, {"a\x7F" "b", false}, {".hidden", false}, {"a/.b", false}, {"a.lock", false},
        {"a/b.lock/c", false}, {"a/", false}, {"/a", false}, {"a//b", false}, {"a.", false}, {"", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(branch_name::is_branch_name(c.name), c.valid);
        // git's own answer: it must accept the name and print it unchanged.
        // "@" passes git's check but names HEAD wherever git reads a revision: the rule refuses it too.
        if (!c.name.empty() && !c.name.starts_with('-') && c.name != "@") {
            // With --branch git also expands forms such as "@{-1}" into another branch's name, so
            // exit code 0 is not enough: the output has to be the name itself. Names starting with
            // a dash are kept out, as git could read them as options.
            const auto run = testing::try_git(repo.path(), {"check-ref-format", "--branch", c.name});
            const bool git_accepts = run.exit_code == 0 && run.out == c.name + "\n";
            EXPECT_EQ(git_accepts, c.valid);
        }
        // The repository has no commit, so a valid name has to pass for a new branch without any
        // ref behind it.
        auto verified = inspector_.verify_branch(repo.path(), c.name, BranchRole::New);
        EXPECT_EQ(verified.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(verified.error().message(), kInvalidNewBranchSentence);
        }
    }
}

// The role decides where a name is looked up: Local under refs/heads, Remote under refs/remotes,
// Base under either. A tag is refused for Local and Base although git could resolve it to a
// commit.
TEST_F(GitInspectorTest, AnExistingBranchMustBeARefOfItsSide) {
    GitRepo repo(dir_.path(), "repo");
    repo.write("a.txt", "a");
    repo.commit_all("one");
    repo.git({"branch", "feature"});
    repo.git({"tag", "v1"});
    // Writes the remote-tracking ref directly, so no second repository and no fetch are needed.
    repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
    // One column holds the ref on success and the message on failure; the two cannot be confused,
    // since a ref starts with "refs/". For New the answer is empty, even though "feature" already
    // exists: that role does not refuse a taken name.
    const struct Case {
        std::string name;
        BranchRole role;
        std::string answer;
    } cases[] = {
        {"feature", BranchRole::Local, "refs/heads/feature"},
        {"feature", BranchRole::Base, "refs/heads/feature"},
        {"origin/main", BranchRole::Base, "refs/remotes/origin/main"},
        {"origin/main", BranchRole::Remote, "refs/remotes/origin/main"},
        {"origin/main", BranchRole::Local, "The branch origin/main does not exist in the repository."},
        {"feature", BranchRole::Remote, "The branch feature does not exist in the repository."},
        {"v1", BranchRole::Local, "The branch v1 does not exist in the repository."},
        {"v1", BranchRole::Base, "The branch v1 does not exist in the repository."},
        {"feature~0", BranchRole::Local, "The branch name is not a valid git branch name."},
        {"--output=x", BranchRole::Base, "The base branch name is not a valid git branch name."},
        {"feature", BranchRole::New, ""},
    };
    // The branch, the tag and the remote ref were all made at the only commit, so one id serves
    // every case.
    const std::string head = repo.head();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = inspector_.verify_branch(repo.path(), c.name, c.role);
        EXPECT_EQ(verified ? *verified : verified.error().message(), c.answer);
        // Resolving answers the same, with the commit the ref points to (none for a new branch).
        auto resolved = inspector_.resolve_branch(repo.path(), c.name, c.role);
        EXPECT_EQ(resolved ? resolved->ref : resolved.error().message(), c.answer);
        if (resolved) {
            EXPECT_EQ(resolved->object, c.role == BranchRole::New ? "" : head);
        }
    }
}

TEST_F(GitInspectorTest, InitialisationOnlyOutsideRepositories) {
    GitRepo repo(dir_.path(), "repo");
    std::filesystem::create_directories(repo.path() / "sub");
    std::filesystem::create_directories(dir_.path() / "holder");
    { std::ofstream(dir_.path() / "holder/.git") << "gitdir: x"; }
    std::filesystem::create_directories(dir_.path() / "fresh");
    EXPECT_FALSE(inspector::can_initialize_repository(repo.path() / "sub"));
    EXPECT_FALSE(inspector::can_initialize_repository(repo.path() / ".git"));
    // Here .git is a file whose target is no repository. The entry alone is enough for a refusal,
    // so initialising cannot write over it.
    EXPECT_FALSE(inspector::can_initialize_repository(dir_.path() / "holder"));
    EXPECT_TRUE(inspector::can_initialize_repository(dir_.path() / "fresh"));
    EXPECT_TRUE(inspector_.can_initialize(dir_.path() / "fresh"));

    auto refused = inspector_.initialize_repository(repo.path() / "sub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "This location cannot be initialized as a git repository.");
    // The refusal has to come before git runs, because "git init" would succeed in a sub-folder
    // and leave a repository nested in the outer one.
    EXPECT_EQ(logged_.count("git init"), 0u);
    ASSERT_TRUE(inspector_.initialize_repository(dir_.path() / "fresh"));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "fresh/.git"));
}

}  // namespace
}  // namespace ambrel::git
