/*
 * Drives a deploy of Salesforce metadata into real git repositories made in a temporary folder,
 * then asks git what became of the branch, the index and the working tree. A test builds a
 * repository, picks a branch and a list of rows, runs the deploy, and compares the summary or the
 * error sentence word for word. Two roads recur: the checked-out branch, whose working tree is
 * written too, and a branch checked out nowhere, where the user's files must stay as they are. To
 * choose where git fails, or what happens meanwhile, a test builds a deployer of its own on a
 * gateway whose runner fails or acts at a named command. The order matters throughout: commits,
 * ids and command counts are taken before the deploy, since the checks compare against them.
 */
#include "deployment/git_deploy/git_deploy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "git/blob_id.hpp"
#include "git_deploy_fixture.hpp"
#include "support/acting_runner.hpp"
#include "support/mode_bits.hpp"
#include "support/special_files.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using namespace test_fixture;

// The branch is asked for without the create flag, yet the deploy makes it, because a repository
// with no commit has no branch to look up. It has no project file either, so one class gives three
// committed files: the body, its -meta.xml and a new sfdx-project.json.
TEST_F(GitDeployTest, ARepositoryWithoutCommitsGetsItsFirstCommitOnTheRequestedBranch) {
    GitRepo repo(dir_.path(), "empty");
    auto summary = deploy(repo, branch("release"), {apex_class("Foo", "class Foo {}")});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(repo.branch(), "release");
    EXPECT_EQ(repo.head(), summary->commit);
    EXPECT_EQ(committed_paths(repo, summary->commit),
              (Texts{"force-app/main/default/classes/Foo.cls", "force-app/main/default/classes/Foo.cls-meta.xml",
                     "sfdx-project.json"}));
    // The whole file is compared, so the indentation, the API version and the last line feed are
    // all part of what is expected. A change to the text the deploy writes for a new project has
    // to be made here too.
    EXPECT_EQ(testing::read_file(repo.path() / "sfdx-project.json"),
              "{\n  \"packageDirectories\": [\n    { \"path\": \"force-app\", \"default\": true }\n  ],\n"
              "  \"sourceApiVersion\": \"65.0\"\n}\n");
    // The subject counts components and not files: one class is reported although the commit holds
    // three files.
    EXPECT_EQ(text::trim(repo.git({"log", "-1", "--format=%s"})), "Quillary: 1 component(s) from dev");
    ASSERT_EQ(summary->results.size(), 1u);
    EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Succeeded);
    // The branch's first commit has no parent, and the working tree and the index hold what it holds.
    EXPECT_EQ(text::trim(repo.git({"rev-list", "--count", summary->commit})), "1");
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
    expect_no_worktree_left(repo);
}

// HEAD of an empty repository names a branch that has no commit yet. A first deploy to "release"
// has to point HEAD at that branch, so a refusal must come before HEAD is moved, or the user would
// be left on a branch they did not choose.
TEST_F(GitDeployTest, ARefusedFirstDeployLeavesHeadWhereItWas) {
    GitRepo repo(dir_.path(), "empty");
    // Read with symbolic-ref because it answers with the branch's name even while that branch has
    // no commit; resolving HEAD to a commit would fail here.
    const std::string before(text::trim(repo.git({"symbolic-ref", "HEAD"})));
    // An untracked file where the deploy would write makes it refuse before any write.
    repo.write("force-app/main/default/classes/Foo.cls", "mine");
    auto summary = deploy(repo, branch("release"), {apex_class("Foo", "class Foo {}")});
    ASSERT_FALSE(summary);
    EXPECT_EQ(text::trim(repo.git({"symbolic-ref", "HEAD"})), before);
    EXPECT_EQ(testing::read_file(repo.path() / "force-app/main/default/classes/Foo.cls"), "mine");
}

// A dirty working tree alone is no reason to refuse. What counts is whether a changed file is one
// this deploy writes or reads: Old.cls is edited here but no row names it, so the deploy goes on,
// while DirtyDestinationsAreRefusedBeforeAnythingIsWritten makes the same edit with an Old row and
// is refused.
TEST_F(GitDeployTest, TheCheckedOutBranchIsWrittenInPlaceAndOtherChangesStayOutOfTheCommit) {
    auto repo = project();
    repo->write("force-app/main/default/classes/Old.cls", "edited but not deployed");
    repo->write("notes.txt", "untracked");
    auto summary = deploy(*repo, branch(repo->branch(), true), {apex_class("Foo", "foo")});
    ASSERT_TRUE(summary) << summary.error().message();
    // Equality with the full list is what shows that neither the edit of Old.cls nor notes.txt
    // slipped into the commit. A commit made from the user's own index and working tree could have
    // taken them along.
    EXPECT_EQ(committed_paths(*repo, summary->commit),
              (Texts{"force-app/main/default/classes/Foo.cls", "force-app/main/default/classes/Foo.cls-meta.xml"}));
    // The edit the deploy did not touch is still there and still uncommitted.
    EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/classes/Old.cls"), "edited but not deployed");
    EXPECT_NE(repo->git({"status", "--porcelain"}).find("Old.cls"), std::string::npos);
    expect_no_worktree_left(*repo);
}

// A workspace chosen inside the project (a server started there with the root "."): the deploy makes no folder
// inside the repository, in its working tree or its git folder, on both roads; its private folder lies in a folder
// of this user's own elsewhere, and goes with it.
TEST_F(GitDeployTest, AWorkspaceInsideTheRepositoryGetsNoFolderOfTheDeploysThere) {
    // Numbers the repositories, since the loops make two times three of them in one temporary
    // folder: inside0 to inside2 in place, inside3 to inside5 for a branch checked out nowhere.
    int n = 0;
    for (const bool in_place : {true, false}) {
        for (const std::string inside : {"quillary", ".git/quillary", "notes/workspace/quillary"}) {
            SCOPED_TRACE(fmt::format("{}, {}", in_place ? "in place" : "checked out nowhere", inside));
            auto repo = project(fmt::format("inside{}", n++));
            // The new branch stays unchecked-out, which sends the deploy down the other road. In
            // the in-place rounds the target is the branch the repository is on, and no second
            // branch is needed.
            if (!in_place) repo->git({"branch", "target"});
            const std::filesystem::path base = repo->path() / inside;
            // This deployer is built here because its workspace is the folder under test; the
            // other tests that build one hand it base_, which is not chosen inside the project.
            const GitDeployOrchestrator deployer(logged_.gateway, base, documents_);
            auto summary =
                deployer.deploy_with_fls(repo->path(), branch(in_place ? repo->branch() : "target", in_place),
                                         {apex_class("Foo", "foo")}, {}, "dev", never_);
            ASSERT_TRUE(summary) << summary.error().message();
            EXPECT_EQ(
                committed_paths(*repo, summary->commit),
                (Texts{"force-app/main/default/classes/Foo.cls", "force-app/main/default/classes/Foo.cls-meta.xml"}));
            // Nor any folder on the way to it.
            EXPECT_FALSE(std::filesystem::exists(base));
            // The first part of the path is what is looked for: "notes" for
            // "notes/workspace/quillary". For ".git/quillary" that part is .git itself, which has
            // to exist, so the check is skipped there.
            if (!inside.starts_with(".git")) {
                EXPECT_FALSE(std::filesystem::exists(repo->path() / *std::filesystem::path(inside).begin()));
            }
            // git status does not report empty folders, which is why the existence checks above
            // are needed as well. With --ignored this line would also show a file that an ignore
            // rule hides.
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all", "--ignored"}), "");
        }
    }
}

// The six cases share one repository and one set of rows, and differ only in how the tree is made
// dirty. Each must be refused with a sentence naming just the dirty path, with HEAD and the status
// as they were.
TEST_F(GitDeployTest, DirtyDestinationsAreRefusedBeforeAnythingIsWritten) {
    auto repo = project();
    // A class committed outside main/default. The deploy has to find it there first, so its dirty
    // check must look at the place the class is really written to and not at the usual folder.
    const std::string outside = "force-app/main/tdtm/classes/Out.cls";
    repo->write(outside, "out");
    repo->write(outside + "-meta.xml", "<ApexClass/>");
    // The commit each case is reset to, and the one HEAD must still name after every refusal.
    const std::string before = repo->commit_all("a class outside main/default");
    struct Case {
        std::string name;
        // Kept as a function and not run while the table is built: the change must be made after
        // the reset and the clean at the head of each round, which would otherwise wipe it out.
        std::function<void()> dirty;
        std::string listed;
        // The place is one the deploy reads to decide where the class goes, not one it writes.
        bool read = false;
    };
    const Case cases[] = {
        {"modified", [&] { repo->write("force-app/main/default/classes/Old.cls", "mine"); },
         "force-app/main/default/classes/Old.cls"},
        {"staged",
         [&] {
             repo->write("force-app/main/default/classes/Old.cls", "staged");
             repo->git({"add", "--", "force-app/main/default/classes/Old.cls"});
         },
         "force-app/main/default/classes/Old.cls"},
        {"deleted", [&] { std::filesystem::remove(repo->path() / "force-app/main/default/classes/Old.cls"); },
         "force-app/main/default/classes/Old.cls"},
        {"untracked", [&] { repo->write("force-app/main/default/classes/Foo.cls", "untracked"); },
         "force-app/main/default/classes/Foo.cls"},
        {"modified where the project keeps it outside main/default", [&] { repo->write(outside, "mine"); }, outside},
        // A class the deploy adds, which the user has begun in a folder of their own.
        {"untracked in another folder", [&] { repo->write("force-app/main/domain/Foo.cls", "untracked"); },
         "force-app/main/domain/Foo.cls", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset puts tracked files and the index back, which undoes the modified, staged and
        // deleted cases. It leaves untracked files alone, so the clean below is needed as well.
        repo->git({"reset", "-q", "--hard", before});
        // Removes untracked files and, through -d, untracked folders such as
        // force-app/main/domain. Without it the untracked Foo.cls of one case would still lie
        // there in the next, and the sentence would list another path than the one expected.
        repo->git({"clean", "-q", "-fd"});
        c.dirty();
        const std::string status_before = repo->git({"status", "--porcelain"});
        // One row for each kind of destination: Old is tracked in the usual folder, Foo is new,
        // and Out is kept elsewhere. Every case makes a place of one of the three dirty, and the
        // two clean rows must not be written either.
        auto summary = deploy(*repo, branch(repo->branch(), true),
                              {apex_class("Old", "deploy"), apex_class("Foo", "deploy"), apex_class("Out", "deploy")});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().kind(), git::GitError::Kind::CommandFailed);
        // The sentence has two openings, one for a file the deploy would write and one for a file
        // it merely reads to choose a place. The case's flag picks the opening, and the path is
        // all that may follow it.
        EXPECT_EQ(summary.error().message(),
                  std::string(c.read ? kDirtyReadSentenceStart : kDirtySentenceStart) + c.listed);
        EXPECT_EQ(repo->head(), before);
        // The status is compared with the one taken after the tree was made dirty, not with an
        // empty one: the refusal must keep the user's change, and keep it staged where it was
        // staged.
        EXPECT_EQ(repo->git({"status", "--porcelain"}), status_before);
    }
}

// The request says "feature" is current, but the repository is on another branch. If the deploy
// believed the flag it would write Foo.cls into the working tree of the wrong branch, so the head,
// the branch name and the missing file are all checked.
TEST_F(GitDeployTest, ABranchSwitchedSinceInspectionGoesThroughAWorktree) {
    auto repo = project();
    const std::string main_branch = repo->branch();
    repo->git({"branch", "feature"});
    const std::string main_head = repo->head();
    // "feature" was checked out when the user picked it; main is checked out now.
    auto summary = deploy(*repo, branch("feature", true), {apex_class("Foo", "foo")});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(repo->branch(), main_branch);
    EXPECT_EQ(repo->head(), main_head);
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "feature"})), summary->commit);
    EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/classes/Foo.cls"));
    expect_no_worktree_left(*repo);
}

TEST_F(GitDeployTest, ANewBranchFromABase) {
    auto repo = project();
    const std::string first = repo->head();
    // Made before the next commit, so the base stays one commit behind the checked-out branch.
    // Were both at the same commit, the check on the parent could not tell a branch made from the
    // base from one made from HEAD.
    repo->git({"branch", "release/1"});
    repo->write("later.txt", "x");
    repo->commit_all("later");
    auto summary = deploy(*repo, branch("topic/new", false, true, "release/1"), {apex_class("Foo", "foo")});
    ASSERT_TRUE(summary) << summary.error().message();
    // "~1" is the first parent. It must be the base's commit, which also shows that the deploy
    // added exactly one commit on top of it.
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "topic/new~1"})), first);
    expect_no_worktree_left(*repo);
}

// The repository has origin/feature but no local branch "feature". A request for the
// remote-tracking name must make the local branch, at the name without "origin/", and put the
// commit there.
TEST_F(GitDeployTest, ARemoteTrackingBranchMakesItsLocalBranch) {
    auto upstream = project("upstream");
    upstream->git({"branch", "feature"});
    GitRepo repo(dir_.path(), "clone");
    // The repository gets a commit of its own, unrelated to the upstream one, so HEAD and
    // origin/feature hold different histories and a deploy built on HEAD would show in the parent
    // check.
    repo.write("x.txt", "x");
    repo.commit_all("own");
    repo.git({"remote", "add", "origin", upstream->path().string()});
    repo.git({"fetch", "-q", "origin"});
    auto summary =
        deploy(repo, branch("origin/feature", false, false, std::nullopt, "origin"), {apex_class("Foo", "f")});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(text::trim(repo.git({"rev-parse", "feature"})), summary->commit);
    // The new local branch starts at the remote-tracking commit: its tip is the deploy's commit
    // and the parent of that is what origin/feature names.
    EXPECT_EQ(text::trim(repo.git({"rev-parse", "feature~1"})), text::trim(repo.git({"rev-parse", "origin/feature"})));
    expect_no_worktree_left(repo);
}

// A deploy to a remote-tracking branch commits to its local branch. Where that local branch holds commits the
// remote-tracking one the compare read does not, or lacks some of its commits, and the two differ where the deploy
// would write, comparing again cannot mend it: the deploy says how the two differ and what to do, and nothing moves.
TEST_F(GitDeployTest, ALocalBranchThatDiffersFromTheRemoteOneComparedIsNamed) {
    const struct Case {
        std::string name;
        int ahead;
        int behind;
        // The part of the sentence that differs between cases, with "{0}" where the branch's name
        // goes. It is filled in at the check below, because the name is known once the repository
        // exists.
        std::string differs;
    } cases[] = {
        {"ahead", 1, 0, "holds 1 commit that origin/{0} does not"},
        {"behind", 0, 2, "lacks 2 commits that origin/{0} holds"},
        {"both", 1, 1, "holds 1 commit that origin/{0} does not and lacks 1 commit that origin/{0} holds"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto upstream = project(fmt::format("upstream{}", n));
        const std::string name = upstream->branch();
        // The number goes up here and not where the upstream is named, so a pair shares one:
        // upstream0 with clone0, then upstream1 with clone1.
        GitRepo clone(dir_.path(), fmt::format("clone{}", n++));
        clone.git({"remote", "add", "origin", upstream->path().string()});
        clone.git({"fetch", "-q", "origin"});
        clone.git({"checkout", "-q", "-b", name, "origin/" + name});
        // Commits made on the local branch before HEAD is detached put it ahead. Each one writes
        // the file the deploy is going to write, so the two branches differ exactly where it
        // matters.
        for (int k = 0; k < c.ahead; ++k) {
            clone.write(kOld, fmt::format("ours {}", k));
            clone.commit_all("ours");
        }
        // Detaching HEAD leaves the local branch checked out nowhere, so the deploy would go ahead
        // without the working tree if nothing else stopped it.
        clone.git({"checkout", "-q", "--detach"});
        for (int k = 0; k < c.behind; ++k) {
            upstream->write(kOld, fmt::format("theirs {}", k));
            upstream->commit_all("theirs");
        }
        // The upstream commits reach origin's branch through this fetch while the local branch
        // stays put, which is what puts it behind. In the "both" case there is one commit on each
        // side, and the two branches have parted.
        clone.git({"fetch", "-q", "origin"});
        const std::string local = std::string(text::trim(clone.git({"rev-parse", name})));
        const std::string remote = std::string(text::trim(clone.git({"rev-parse", "origin/" + name})));
        // The compare is said to have read the remote-tracking commit, while the commit would land
        // on the local branch. That gap is what the deploy has to notice and explain.
        auto summary = deploy(clone, branch("origin/" + name, false, false, std::nullopt, "origin"),
                              {updated_old("new")}, {}, kDefaultArgumentBudget, ComparedTarget{remote});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(),
                  fmt::format("A deploy to origin/{0} commits to its local branch {0}, which {1}, so the two differ in "
                              "{2}. Choose {0} as the target, or bring {0} level with origin/{0}; then compare again.",
                              name, fmt::format(fmt::runtime(c.differs), name), kOld));
        EXPECT_EQ(text::trim(clone.git({"rev-parse", name})), local);
        EXPECT_EQ(text::trim(clone.git({"rev-parse", "origin/" + name})), remote);
        expect_no_worktree_left(clone);
    }
}

// The branch is to be made by the deploy, and the failure comes at commit-tree, after the staging
// and before any ref is written. A branch made early would be left behind, so its absence is
// checked together with the private folder's.
TEST_F(GitDeployTest, AFailedCommitLeavesNoWorktreeAndNoCreatedBranch) {
    auto repo = project();
    // The rule names a git command and how it is to fail; commands that no rule names run as
    // usual. The test therefore stops the deploy at one known step while the repository and all
    // that comes before that step are real.
    test::LoggedGateway failing(std::make_unique<test::FailingRunner>(
        std::vector<test::FailingRunner::Rule>{{"commit-tree", test::Failure::Exit128}}));
    const GitDeployOrchestrator deployer(failing.gateway, base_, documents_);
    auto summary = deployer.deploy_with_fls(repo->path(), branch("doomed", false, true), {apex_class("Foo", "f")}, {},
                                            "dev", never_);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(),
              "git could not write this deploy's commit: fatal: chosen failure. Nothing was committed to doomed.");
    // Run through try_git because the failing exit code is the wanted answer: rev-parse --verify
    // --quiet exits non-zero, without a message, where the ref does not exist.
    EXPECT_NE(testing::try_git(repo->path(), {"rev-parse", "--verify", "--quiet", "refs/heads/doomed"}).exit_code, 0);
    expect_no_worktree_left(*repo);
}

// git failing or timing out as the deploy stages its commit in its private index: nothing of the deploy stays (no
// branch made, no private folder), and the deploy says which step failed.
TEST_F(GitDeployTest, AFailingStagingCommandLeavesNothing) {
    auto repo = project();
    // Both ways of failing must give the same step and the same closing words. Just the reason in
    // the middle changes: the gateway's sentence for a timeout, git's own words for an exit code.
    for (const auto failure : {test::Failure::TimedOut, test::Failure::Exit128}) {
        test::LoggedGateway failing(
            std::make_unique<test::FailingRunner>(std::vector<test::FailingRunner::Rule>{{"read-tree", failure, 1}}));
        const GitDeployOrchestrator deployer(failing.gateway, base_, documents_);
        auto summary = deployer.deploy_with_fls(repo->path(), branch("slow", false, true), {apex_class("Foo", "f")}, {},
                                                "dev", never_);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(),
                  failure == test::Failure::TimedOut
                      ? "git could not write this deploy's commit: The git command timed out. Nothing was committed to "
                        "slow."
                      : "git could not write this deploy's commit: fatal: chosen failure. Nothing was committed to "
                        "slow.");
        // No branch is made before the commit lands, so none is deleted.
        EXPECT_EQ(failing.count("git branch"), 0u);
        // branch --list prints nothing and still succeeds where no branch matches, so an empty
        // output is enough here and no exit code has to be looked at.
        EXPECT_EQ(repo->git({"branch", "--list", "slow"}), "");
        expect_no_worktree_left(*repo);
    }
}

// The names in this table must be turned down by the name itself or by the lookup of the branch,
// before any git command that writes. One repository serves every case, since none of them may
// change it.
TEST_F(GitDeployTest, OptionsRevisionSyntaxAndMissingBranchesNeverReachTheWorktree) {
    auto repo = project();
    const std::string main_branch = repo->branch();
    const std::string before = repo->head();
    repo->git({"branch", "feature"});
    // Three sentences, one for each part a name plays: the branch deployed to, the base of a new
    // branch, and the new branch. A case that got the sentence of another part would show that the
    // wrong name was checked.
    constexpr std::string_view kBranch = "The branch name is not a valid git branch name.";
    constexpr std::string_view kBase = "The base branch name is not a valid git branch name.";
    constexpr std::string_view kNew = "The new branch name is not a valid git branch name.";
    const struct Case {
        endpoint::GitBranchRef ref;
        std::string message;
    } cases[] = {
        {branch(main_branch + "~0"), std::string(kBranch)},
        {branch(main_branch + "^0", true), std::string(kBranch)},
        {branch(main_branch + "@{0}"), std::string(kBranch)},
        {branch("feature~0"), std::string(kBranch)},
        {branch("origin/" + main_branch + "~0", false, false, std::nullopt, "origin"), std::string(kBranch)},
        {branch("-x"), std::string(kBranch)},
        {branch("origin/", false, false, std::nullopt, "origin"), std::string(kBranch)},
        {branch("HEAD"), std::string(kBranch)},
        {branch("@{-1}"), std::string(kBranch)},
        {branch("x", false, true, "--output=x"), std::string(kBase)},
        {branch("x", false, true, ""), std::string(kBase)},
        {branch("x", false, true, main_branch + "~1"), std::string(kBase)},
        {branch("x", false, true, before), "The branch " + before + " does not exist in the repository."},
        {branch("bad..name", false, true), std::string(kNew)},
        {branch("-b", false, true), std::string(kNew)},
        {branch("missing"), "The branch missing does not exist in the repository."},
        {branch("origin/missing", false, false, std::nullopt, "origin"),
         "The branch origin/missing does not exist in the repository."},
    };
    for (const auto& c : cases) {
        // The trace names the base as well, since several cases differ in nothing else; "-" stands
        // where a case has no base.
        SCOPED_TRACE(c.ref.name + " / " + c.ref.base.value_or("-"));
        auto summary = deploy(*repo, c.ref, {apex_class("Foo", "f")});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(), c.message);
        EXPECT_EQ(repo->head(), before);
        EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
    }
    // Counted once after the loop, so the zero holds for all the cases together: none came as far
    // as making a worktree or a commit.
    EXPECT_EQ(logged_.count("git worktree add"), 0u);
    EXPECT_EQ(logged_.count("git commit-tree"), 0u);
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "feature"})), before);
    expect_no_worktree_left(*repo);
}

// The counterpart of ABranchSwitchedSinceInspectionGoesThroughAWorktree. There the flag wrongly
// says current, here it wrongly says not current. Moving the checked-out branch without writing
// its files would make the deploy's own changes show up as undone in the user's status.
TEST_F(GitDeployTest, TheRepositoryNotTheRequestDecidesWhetherTheWorkingTreeIsWritten) {
    auto repo = project();
    const std::string main_branch = repo->branch();
    // Picked while another branch was checked out: the flag says "not current", the repository says current.
    auto summary = deploy(*repo, branch(main_branch, false), {apex_class("Foo", "foo")});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(repo->head(), summary->commit);
    EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/classes/Foo.cls"), "foo");
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
    expect_no_worktree_left(*repo);
}

// A tag of the same name does not hide that the branch is the checked-out one: its working tree is
// written, and the tag stays where it was.
TEST_F(GitDeployTest, ACheckedOutBranchNamedLikeATagIsWrittenInPlace) {
    auto repo = project();
    // The branch is checked out before the tag of the same name is made, so the name is plain at
    // the checkout and has two meanings by the time the deploy runs.
    repo->git({"checkout", "-q", "-b", "same"});
    repo->git({"tag", "same"});
    const std::string tagged = repo->head();
    auto summary = deploy(*repo, branch("same", true), {apex_class("Foo", "foo")});
    ASSERT_TRUE(summary) << summary.error().message();
    // Full refs are used in these checks because the short name has become ambiguous: for a bare
    // "same" git looks among the tags before the branches, and the tag's commit would come back.
    EXPECT_EQ(text::trim(repo->git({"symbolic-ref", "HEAD"})), "refs/heads/same");
    EXPECT_EQ(repo->head(), summary->commit);
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/same"})), summary->commit);
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/tags/same"})), tagged);
    EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/classes/Foo.cls"), "foo");
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
    expect_no_worktree_left(*repo);
}

// The branch is read as git resolves its full ref, in one run where that ref is the branch's own: a tag of
// the same name at another commit changes nothing, and a name git finds ambiguous as a full ref (another
// branch is named "refs/heads/{name}") is refused as it always was, before anything is written.
TEST_F(GitDeployTest, TheBranchIsReadAsGitResolvesItsFullRef) {
    auto repo = project();
    const std::string start = repo->head();
    // The branch stays at the first commit while the tag of the same name goes to the next one.
    // The two meanings of "same" then lead to different commits, and the parent check below can
    // tell which was used.
    repo->git({"branch", "same"});
    repo->write("README.md", "tagged\n");
    const std::string tagged = repo->commit_all("tagged");
    repo->git({"tag", "same", tagged});
    repo->git({"branch", "twice"});
    // A branch whose own name is "refs/heads/twice" is stored as refs/heads/refs/heads/twice. From
    // then on "refs/heads/twice" can be read as the full ref of "twice" or as the short name of
    // this one.
    repo->git({"branch", "refs/heads/twice"});

    auto summary = deploy(*repo, branch("same"), {apex_class("Foo", "foo")});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), start);
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/same"})), summary->commit);
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/tags/same"})), tagged);
    // The run that read the commit said the ref exists: neither "show-ref" nor another "rev-parse" asked.
    EXPECT_EQ(logged_.count("git show-ref"), 0u);

    auto ambiguous = deploy(*repo, branch("twice"), {apex_class("Foo", "foo")});
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().message(), "twice is a symbolic ref to , which is not a branch.");
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/twice"})), tagged);
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/refs/heads/twice"})), tagged);
    // The one commit is that of the first deploy, which shows that the ambiguous name was refused
    // before a commit was written.
    EXPECT_EQ(logged_.count("git commit-tree"), 1u);
    expect_no_worktree_left(*repo);
}

// git lets one worktree at a time have a branch checked out. Moving it from here would leave that
// other folder's files out of step with its branch, so the deploy refuses and names the folder,
// for the user to act there.
TEST_F(GitDeployTest, ABranchCheckedOutInAnotherWorktreeIsNamedWithItsFolder) {
    auto repo = project();
    const std::filesystem::path other = dir_.path() / "other";
    repo->git({"worktree", "add", "-q", "-b", "feature", other.string()});
    const std::string before = repo->head();
    auto summary = deploy(*repo, branch("feature"), {apex_class("Foo", "foo")});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(),
              "feature is checked out in " + std::filesystem::canonical(other).string() +
                  "; switch that folder to another branch, or deploy to the repository at that folder.");
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "feature"})), before);
    EXPECT_EQ(logged_.count("git worktree add"), 0u);
}

// A git older than 2.36 refuses "worktree list -z": the line form names the folder all the same.
TEST_F(GitDeployTest, ABranchCheckedOutInAnotherWorktreeIsNamedByAGitWithoutNulListings) {
    auto repo = project();
    const std::filesystem::path other = dir_.path() / "other";
    repo->git({"worktree", "add", "-q", "-b", "feature", other.string()});
    const std::string before = repo->head();
    // The real git is looked up while PATH is still as it was; afterwards the same search would
    // find the wrapper.
    const auto real = testing::find_on_path("git");
    ASSERT_TRUE(real);
    const std::filesystem::path wrapper = dir_.path() / "older-git";
    std::filesystem::create_directories(wrapper);
    // A shell script named git. It refuses any command line that holds "worktree list" and a later
    // "-z" as words of their own, which is what the added spaces around the arguments are for, and
    // it exits with 129, git's code for a usage error. Everything else goes to the real git by its
    // full path, so that the script does not find itself through PATH.
    std::ofstream(wrapper / "git")
        << "#!/bin/sh\n"
        << "case \" $* \" in *\" worktree list \"*\" -z \"*)\n"
        << "  echo \"error: unknown switch \\`z'\" >&2; echo \"usage: git worktree list [<options>]\" >&2; exit 129;;\n"
        << "esac\n"
        << "exec '" << real->string() << "' \"$@\"\n";
    // Without the execute permission the search along PATH would pass the script over, and the
    // test would run against the real git without anyone noticing.
    std::filesystem::permissions(wrapper / "git", std::filesystem::perms::owner_all);
    // The wrapper's folder goes in front, so it is found first. The rest of PATH stays behind it,
    // since other programs are still looked for there.
    const testing::ScopedVariable path("PATH", wrapper.string() + ":" + std::getenv("PATH"));
    auto summary = deploy(*repo, branch("feature"), {apex_class("Foo", "foo")});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(),
              "feature is checked out in " + std::filesystem::canonical(other).string() +
                  "; switch that folder to another branch, or deploy to the repository at that folder.");
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "feature"})), before);
    EXPECT_EQ(logged_.count("git worktree add"), 0u);
}

// A writer that moves the branch while the deploy commits (after its commit is written, before the branch
// moves) leaves nothing of the deploy on the branch: that move stays, and the deploy says so.
TEST_F(GitDeployTest, AMoveOfTheBranchDuringTheCommitLeavesNothingCommittedToIt) {
    auto repo = project();
    repo->git({"branch", "feature"});
    // The other writer's commit is prepared on a branch of its own, one commit after "feature", so
    // it exists before the deploy starts. All that is left to do at the chosen moment is to move
    // the ref.
    repo->git({"checkout", "-q", "-b", "elsewhere"});
    repo->write("notes.txt", "theirs");
    const std::string theirs = repo->commit_all("their change");
    // "-" is the branch that was checked out before, which puts the working tree back so that the
    // deploy starts from where the test began.
    repo->git({"checkout", "-q", "-"});
    test::LoggedGateway acting(std::make_unique<testing::ActingRunner>(
        [&](std::size_t, std::string_view command, const std::vector<std::string>&) {
            // By the time commit-tree is run the deploy has read the branch and chosen the parent.
            // Moving the ref now makes that parent out of date, and the deploy's own move must
            // fail instead of dropping the other commit from the branch. The ref is moved through
            // the repository helper and not through the acting gateway, so this action does not
            // set itself off.
            if (command == "commit-tree") repo->git({"update-ref", "refs/heads/feature", theirs});
        }));
    const GitDeployOrchestrator deployer(acting.gateway, base_, documents_);
    auto summary =
        deployer.deploy_with_fls(repo->path(), branch("feature"), {apex_class("Foo", "foo")}, {}, "dev", never_);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(),
              "feature changed while this deploy was writing; nothing was committed to it. Compare again.");
    // The branch names the other writer's commit and not the deploy's, so nothing was lost and
    // nothing was put on top.
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "feature"})), theirs);
    expect_no_worktree_left(*repo);
}

// A file that git ignores does not show up in a plain status, so a check for dirty files alone
// would miss it and the deploy would overwrite something git holds no copy of. The patterns cover
// one exact path, a wildcard and a whole folder.
TEST_F(GitDeployTest, IgnoredDestinationsAreRefusedBeforeAnythingIsWritten) {
    auto repo = project();
    const struct Case {
        std::string pattern;
        std::string file;
        ComponentDifference row;
    } cases[] = {
        {"force-app/main/default/classes/Foo.cls", "force-app/main/default/classes/Foo.cls",
         apex_class("Foo", "deploy")},
        {"*.cls", "force-app/main/default/classes/Foo.cls", apex_class("Foo", "deploy")},
        {"force-app/main/default/lwc/fresh/", "force-app/main/default/lwc/fresh/fresh.js",
         bundle("fresh", {{"fresh.js", "deploy"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // The exclude file in the git folder has the force of a .gitignore without being part of
        // the working tree, so the pattern itself does not make the tree dirty. Each case replaces
        // the pattern of the one before.
        repo->write(".git/info/exclude", c.pattern + "\n");
        repo->write(c.file, "local build output");
        const std::string before = repo->head();
        // The Old row has nothing wrong with it. It is there to show that one refused destination
        // stops the whole deploy, and that Old.cls keeps its content.
        auto summary = deploy(*repo, branch(repo->branch(), true), {apex_class("Old", "deploy"), c.row});
        ASSERT_FALSE(summary);
        // The file is already there, so the sentence speaks of overwriting. Where the ignored path
        // is still free, the sentence is another one:
        // NewDestinationsThatGitIgnoresAreRefusedBeforeAnythingIsWritten expects "would add a file
        // that git does not track".
        EXPECT_EQ(summary.error().message(), c.file + " is ignored by git in repo; this deploy would overwrite it.");
        EXPECT_EQ(testing::read_file(repo->path() / c.file), "local build output");
        EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/classes/Old.cls"), "old");
        EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
        EXPECT_EQ(repo->git({"diff", "--cached", "--name-only"}), "");
        EXPECT_EQ(repo->head(), before);
        // The next case must start without this file. It is ignored, so neither a status nor a
        // plain clean would reveal or remove it.
        std::filesystem::remove(repo->path() / c.file);
    }
}

TEST_F(GitDeployTest, AFailureAfterTheFirstWriteLeavesTheWorkingTreeAndTheIndexAsTheyWere) {
    auto repo = project();
    const std::string before = repo->head();
    // The rows bring together the four things a deploy can do to a tree: change a file (Old.cls),
    // add files (Foo), make a folder (the bundle "fresh") and remove a file (old.css, which the
    // new "comp" lacks). Each has its own check in the function below.
    const std::vector<ComponentDifference> rows{apex_class("Old", "deployed"), apex_class("Foo", "deployed"),
                                                bundle("fresh", {{"fresh.js", "js"}}),
                                                bundle("comp", {{"comp.js", "new js"}})};
    // Used after every failure. It looks at the files one by one and at the status too: the status
    // covers the index and stray files, the direct reads cover the content.
    const auto expect_as_found = [&] {
        EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/classes/Old.cls"), "old");
        EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/lwc/comp/comp.js"), "js");
        EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/lwc/comp/old.css"), "css");
        EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/classes/Foo.cls"));
        EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/lwc/fresh"));
        EXPECT_EQ(repo->git({"status", "--porcelain", "--ignored"}), "");
        EXPECT_EQ(repo->head(), before);
    };
    // The commands the deploy's commit passes through, each made to fail in a round of its own.
    // They all belong to the step that writes the commit, so they share one sentence, and the
    // user's files must be untouched after each of them.
    for (const std::string command :
         {"read-tree", "check-attr", "update-index", "write-tree", "diff-tree", "commit-tree"}) {
        SCOPED_TRACE(command);
        test::LoggedGateway failing(std::make_unique<test::FailingRunner>(
            std::vector<test::FailingRunner::Rule>{{command, test::Failure::Exit128}}));
        const GitDeployOrchestrator deployer(failing.gateway, base_, documents_);
        // The deploy is aimed at the checked-out branch, the road on which a half-finished write
        // could be seen in the user's own files.
        auto summary = deployer.deploy_with_fls(repo->path(), branch(repo->branch(), true), rows, {}, "dev", never_);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(),
                  fmt::format("git could not write this deploy's commit: fatal: chosen failure. Nothing was committed "
                              "to {}.",
                              repo->branch()));
        expect_as_found();
    }
    // A new file that a pattern ignores is refused before anything is written.
    repo->write(".git/info/exclude", "Foo.cls\n");
    auto refused = deploy(*repo, branch(repo->branch(), true), rows);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("ignored"), std::string::npos) << refused.error().message();
    expect_as_found();
}

TEST_F(GitDeployTest, AWriteTheDiskRefusesPartWayLeavesNothingOfTheDeploy) {
    auto repo = project();
    const std::string before = repo->head();
    // One file is larger than any file may grow here: the others are written, then its write fails as on a
    // full disk.
    const std::vector<ComponentDifference> rows{apex_class("Old", "deployed"), apex_class("Foo", "deployed"),
                                                bundle("fresh", {{"fresh.js", "js"}}),
                                                apex_class("Zed", std::string(256 * 1024, 'z'))};
    for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
        SCOPED_TRACE(ref.name);
        // The function keeps the cap alive for just as long as the deploy runs. The reads and git
        // commands that follow are not held to it.
        auto summary = [&] {
            const testing::FileSizeCap cap(128 * 1024);
            return deploy(*repo, ref, rows);
        }();
        ASSERT_FALSE(summary);
        // The sentence names the file that could not be written, gives the system's reason and
        // ends with the branch, which is also named when it was still to be made.
        EXPECT_EQ(summary.error().message(),
                  fmt::format("Could not write the metadata file force-app/main/default/classes/Zed.cls: file too "
                              "large. Nothing was committed to {}.",
                              ref.name));
        EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/classes/Old.cls"), "old");
        EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/classes/Foo.cls"));
        EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/lwc/fresh"));
        EXPECT_EQ(repo->git({"status", "--porcelain", "--ignored"}), "");
        EXPECT_EQ(repo->head(), before);
        // "fresh" is the branch the second round asks for. It must not exist after a deploy that
        // wrote no commit; in the first round nobody asked for it.
        EXPECT_EQ(repo->git({"branch", "--list", "fresh"}), "");
        expect_no_worktree_left(*repo);
    }
}

// git failing at a step of the deploy (a folder of the repository's git folder it cannot write, for root too):
// the deploy names the step (writing the commit, moving the branch), gives git's
// words and ends with "Nothing was committed to {branch}."; the branch, the working tree and the workspace hold
// nothing of it, on both roads.
TEST_F(GitDeployTest, AGitFailureNamesItsStepAndThatNothingWasCommitted) {
    // The two folders fail at different steps. Without the object store not even the commit can be
    // stored; with just the branches' folder locked the commit is written, and the failure comes
    // when the branch is to be moved to it.
    const struct Case {
        std::string name;
        // The folders below .git that cannot be written, each with every folder below it.
        std::string folder;
        // The step's sentence up to the reason; "{branch}" for the branch.
        std::string step;
    } cases[] = {
        {"the object store cannot be written", "objects", "git could not write this deploy's commit: "},
        {"the branches' folder cannot be written", "refs/heads",
         "git could not move {branch} to this deploy's commit: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool current : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, current ? "in place" : "a new branch"));
            auto repo = project(fmt::format("steps{}", n++));
            const std::string name = current ? repo->branch() : "fresh";
            const std::string before = repo->head();
            const std::filesystem::path locked = repo->path() / ".git" / c.folder;
            std::filesystem::create_directories(locked);
            // The list is complete before any permission is changed. It holds folders and not
            // files, since making, renaming or removing an entry depends on the permission of the
            // folder it lies in.
            std::vector<std::filesystem::path> folders{locked};
            for (const auto& entry : std::filesystem::recursive_directory_iterator(locked)) {
                if (entry.is_directory()) folders.push_back(entry.path());
            }
            // Takes away and gives back the owner's write permission and nothing else. git can
            // still read and enter the folders, so the deploy gets as far as the step that writes.
            const auto set_writable = [&](bool writable) {
                for (const auto& folder : folders) {
                    std::filesystem::permissions(
                        folder, std::filesystem::perms::owner_write,
                        writable ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
                }
            };
            set_writable(false);
            auto summary = [&] {
                const testing::ModeBitsBind bound;  // root too is held to the permission bits
                // An EXPECT and not an ASSERT, because ASSERT leaves with a plain return, which a
                // function that returns a value does not allow. The reason is printed because
                // without the binding root could write anyway and the test would prove nothing.
                EXPECT_TRUE(bound.holds()) << bound.why_not();
                return deploy(*repo, current ? branch(name, true) : branch(name, false, true),
                              {apex_class("Foo", "foo"), apex_class("Old", "new")});
            }();
            // Given back before the first ASSERT: a failed ASSERT returns at once, and the locked
            // folders would then stay behind for the temporary folder's clean-up to stumble on.
            set_writable(true);
            ASSERT_FALSE(summary);
            const std::string& message = summary.error().message();
            std::string step = c.step;
            // 8 is the length of "{branch}". The step about the object store has no such mark, so
            // the search finds nothing and the text stays as it is.
            if (const std::size_t at = step.find("{branch}"); at != std::string::npos) step.replace(at, 8, name);
            EXPECT_TRUE(message.starts_with(step)) << message;
            // The message is checked at its start and its end, because the part between them is
            // git's own wording for a folder it cannot write.
            EXPECT_TRUE(message.ends_with(fmt::format(" Nothing was committed to {}.", name))) << message;
            // That wording belongs to the later step that brings the commit into the working tree.
            // Finding it here would mean the deploy got past the step that was supposed to fail.
            EXPECT_EQ(message.find("could not bring the commit"), std::string::npos) << message;
            EXPECT_EQ(repo->head(), before);
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
            EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/classes/Old.cls"), "old");
            EXPECT_EQ(repo->git({"branch", "--list", "fresh"}), "");
            expect_no_worktree_left(*repo);
        }
    }
}

TEST_F(GitDeployTest, ARepositoryWithoutAuthorIdentityIsRefusedBeforeAnythingIsWritten) {
    auto repo = project();
    const std::string before = repo->head();
    repo->git({"config", "--unset", "user.name"});
    repo->git({"config", "--unset", "user.email"});
    // With this setting git does not make up a name and address from the user and host names.
    // Without it the two unset values could be filled in by a guess, and the deploy would have an
    // identity after all.
    repo->git({"config", "user.useConfigOnly", "true"});
    for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
        SCOPED_TRACE(ref.name);
        auto summary = deploy(*repo, ref, {apex_class("Foo", "f")});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(), "git has no author identity for repo: set user.name and user.email.");
        EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
        EXPECT_EQ(repo->head(), before);
    }
    // read-tree belongs to the staging of the commit. No run of it on either road shows that the
    // identity is looked at before the staging starts.
    EXPECT_EQ(logged_.count("git read-tree"), 0u);
    expect_no_worktree_left(*repo);
}

// An identity the repository takes only from a conditional include on its own git folder (as a user keeps one
// per client): the deploy's commit is the user's, as their own commit there would be, on both roads.
TEST_F(GitDeployTest, TheCommitTakesTheIdentityTheRepositoryIncludesForItsOwnGitFolder) {
    auto repo = project();
    repo->git({"config", "--unset", "user.name"});
    repo->git({"config", "--unset", "user.email"});
    repo->git({"config", "user.useConfigOnly", "true"});
    const std::filesystem::path included = dir_.path() / "client.gitconfig";
    std::ofstream(included) << "[user]\n\tname = Client Person\n\temail = client@example.com\n";
    // git takes the section from before the first dot of a key and the variable from after the
    // last one. The dots in the folder's path and in ".git" therefore all fall into the condition
    // "gitdir:...", and the variable is "path".
    repo->git({"config", fmt::format("includeIf.gitdir:{}/.git.path", repo->path().string()), included.string()});
    // Asks git which identity it would use in this repository itself. The ASSERT below makes sure
    // that the conditional include works before the deploy is held to it; git adds a time after
    // the address, so just the start is compared.
    const std::string own = std::string(text::trim(repo->git({"var", "GIT_COMMITTER_IDENT"})));
    ASSERT_TRUE(own.starts_with("Client Person <client@example.com>")) << own;
    for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
        SCOPED_TRACE(ref.name);
        // A different class in each round: the branch "fresh" is made after the first deploy has
        // committed Foo to the checked-out branch, and the same class again would leave the second
        // deploy nothing to change.
        auto summary = deploy(*repo, ref, {apex_class(ref.is_current ? "Foo" : "Bar", "f")});
        ASSERT_TRUE(summary) << summary.error().message();
        // Author and committer are both printed, since git sets the two separately and either
        // could have been taken from elsewhere.
        EXPECT_EQ(repo->git({"log", "-1", "--format=%an <%ae>|%cn <%ce>", summary->commit}),
                  "Client Person <client@example.com>|Client Person <client@example.com>\n");
    }
    expect_no_worktree_left(*repo);
}

// The user's own commit on a branch takes what the repository includes for that branch (includeIf "onbranch:"),
// and nothing it includes for the branch checked out meanwhile: on both roads, and for a branch the deploy makes,
// the deploy's commit takes the identity of the branch it lands on.
TEST_F(GitDeployTest, TheCommitTakesTheIdentityTheRepositoryIncludesForItsBranch) {
    auto repo = project();
    repo->git({"branch", "release/one"});
    const auto include = [&](std::string_view pattern, std::string_view name) {
        const std::filesystem::path file = dir_.path() / fmt::format("{}.gitconfig", name);
        std::ofstream(file) << fmt::format("[user]\n\tname = {} Person\n\temail = {}@example.com\n", name, name);
        repo->git({"config", fmt::format("includeIf.onbranch:{}.path", pattern), file.string()});
    };
    include("release/**", "release");
    include(repo->branch(), "current");
    struct Case {
        endpoint::GitBranchRef ref;
        std::string identity;
    };
    const Case cases[] = {
        {branch("release/one"), "release Person <release@example.com>"},
        {branch("release/two", false, true), "release Person <release@example.com>"},
        {branch("fresh", false, true), "Test Person <test@example.com>"},
        {branch(repo->branch(), true), "current Person <current@example.com>"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref.name);
        // The counter gives every case a class of its own, Foo0 to Foo3, so each deploy has
        // something to commit whatever the branch already holds.
        auto summary = deploy(*repo, c.ref, {apex_class(fmt::format("Foo{}", n++), "f")});
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(repo->git({"log", "-1", "--format=%an <%ae>|%cn <%ce>", summary->commit}),
                  c.identity + "|" + c.identity + "\n");
    }
    expect_no_worktree_left(*repo);
}

// A submodule on the way to a file a row would write (its folder empty, as an uninitialised submodule's is):
// the project's default package directory, a folder above it, or a bundle's folder inside it. The row fails
// alone with a sentence naming the outermost submodule, and the class kept in the branch's own package
// directory is committed, on both roads.
TEST_F(GitDeployTest, ARowThatWouldWriteIntoASubmoduleFailsAlone) {
    struct Case {
        std::string name;
        // The JSON list of package directories for the project file. The one marked as default is
        // where a component the branch does not keep yet would go.
        std::string package_directories;
        // Where the branch records the library's commit.
        std::string gitlink;
        ComponentDifference row;
        std::string written;
        // The outermost submodule the sentence names.
        std::string submodule;
    };
    GitRepo library(dir_.path(), "library");
    library.write("core/main/default/classes/Lib.cls", "lib");
    // This id is written into the main repository's index. Its objects are never fetched there, as
    // in a clone whose submodules were not set up.
    const std::string library_commit = library.commit_all("library");
    const std::string two_directories = R"([{"path":"core","default":true},{"path":"force-app"}])";
    const std::string nested = R"([{"path":"libs/core","default":true},{"path":"force-app"}])";
    const std::string one_directory = R"([{"path":"force-app","default":true}])";
    const std::vector<Case> cases{
        {"the default package directory", two_directories, "core", apex_class("Foo", "foo"),
         "core/main/default/classes/Foo.cls-meta.xml", "core"},
        {"a folder above the package directory", nested, "libs", apex_class("Foo", "foo"),
         "libs/core/main/default/classes/Foo.cls-meta.xml", "libs"},
        {"a bundle's folder", one_directory, "force-app/main/default/lwc/widget",
         bundle("widget", {{"widget.js", "widget"}}), "force-app/main/default/lwc/widget/widget.js",
         "force-app/main/default/lwc/widget"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance of the case from the start of the list is its index, so the folders are
        // named repo, repo1 and repo2.
        auto repo = project(c.name == cases[0].name ? "repo" : fmt::format("repo{}", &c - cases.data()));
        repo->write("sfdx-project.json", fmt::format(R"({{"packageDirectories":{}}})", c.package_directories));
        repo->write(".gitmodules", fmt::format("[submodule \"lib\"]\n\tpath = {}\n\turl = ../library\n", c.gitlink));
        // 160000 is the mode under which git records another repository's commit in place of a
        // folder. The entry is put into the index directly, which works without the commit being
        // present.
        repo->git({"update-index", "--add", "--cacheinfo", "160000," + library_commit + "," + c.gitlink});
        // The empty folder has to be there: git reports a recorded submodule without its folder as
        // deleted, and the commit below could then take the entry out again.
        std::filesystem::create_directories(repo->path() / c.gitlink);
        repo->commit_all("a submodule");
        for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
            SCOPED_TRACE(ref.name);
            const std::string before = repo->head();
            // The second road's branch starts from the commit that the first road made, where
            // Old.cls already holds "new". The content "newer" gives it a real change to commit.
            auto summary = deploy(*repo, ref, {c.row, updated_old(ref.is_current ? "new" : "newer")});
            ASSERT_TRUE(summary) << summary.error().message();
            ASSERT_EQ(summary->results.size(), 2u);
            EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Failed);
            EXPECT_EQ(summary->results[0].message,
                      fmt::format("{} {} would be written to {}, which lies in the submodule {} of {}; a deploy does "
                                  "not write into a submodule: deploy it to that submodule's own repository. Nothing "
                                  "was written for it.",
                                  c.row.source.key.metadata_type.wire_id(), c.row.source.key.name, c.written,
                                  c.submodule, ref.name));
            EXPECT_EQ(summary->results[1].status, domain::ComponentDeploymentStatus::Succeeded);
            // The list holds the changed class body and nothing else: no file of the failed row,
            // neither in the submodule nor at another place the deploy might have turned to.
            EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{kOld}));
            // "commit:path" on a submodule gives the commit recorded for it, which must still be
            // the library's. A file written below that path would have replaced the entry by a
            // folder.
            EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + ":" + c.gitlink})), library_commit);
            EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
            EXPECT_EQ(repo->head(), ref.is_current ? summary->commit : before);
        }
        expect_no_worktree_left(*repo);
    }
}

// A second package directory lies in a submodule whose commit the repository does not hold (its folder empty, as an
// uninitialised submodule's is): whatever the branch's own files do not keep, a class and a label the compare found
// there or a new class, the submodule may keep, so each fails alone with a sentence naming it and what to run, and
// nothing of it is written below the branch's own package directory; the branch's own class is committed, on both
// roads.
TEST_F(GitDeployTest, AComponentTheTargetMayKeepInASubmoduleItCannotReadFailsAlone) {
    GitRepo library(dir_.path(), "library");
    library.write("force-app/main/default/classes/Vendored.cls", "vendored");
    library.write("force-app/main/default/classes/Vendored.cls-meta.xml", "<ApexClass/>");
    // The label is the container counterpart of the class above: it is one member of a shared
    // document. The deploy has to be as careful about a member it cannot find as about a file it
    // cannot find.
    library.write("force-app/main/default/labels/CustomLabels.labels-meta.xml",
                  "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    "
                  "<labels><fullName>Vendor</fullName><value>v</value></labels>\n</CustomLabels>\n");
    const std::string library_commit = library.commit_all("library");
    auto repo = project();
    // The second package directory lies inside the submodule, so the project tells the deploy to
    // look for components there, while the repository has no objects to look into.
    repo->write("sfdx-project.json",
                R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"vendor/lib/force-app"}]})");
    repo->write(".gitmodules", "[submodule \"vendor/lib\"]\n\tpath = vendor/lib\n\turl = ../library\n");
    repo->git({"update-index", "--add", "--cacheinfo", "160000," + library_commit + ",vendor/lib"});
    std::filesystem::create_directories(repo->path() / "vendor/lib");
    repo->commit_all("a vendored package directory in a submodule");
    for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
        SCOPED_TRACE(ref.name);
        const std::string before = repo->head();
        ComponentDifference vendored = apex_class("Vendored", "changed");
        // Marked as an update: the compare saw the class on the target, and the deploy cannot find
        // it in the branch's own files. Writing it below force-app would leave the project with
        // two copies.
        vendored.change = ChangeKind::Update;
        const std::string added = ref.is_current ? "Foo" : "Bar";
        auto summary =
            deploy(*repo, ref, {vendored, label("Vendor", "changed"), apex_class(added, "new"), updated_old(ref.name)});
        ASSERT_TRUE(summary) << summary.error().message();
        ASSERT_EQ(summary->results.size(), 4u);
        for (const auto& [type, name] : {std::pair<std::string, std::string>{"ApexClass", "Vendored"},
                                         {"CustomLabel", "Vendor"},
                                         {"ApexClass", added}}) {
            // Looked up by name and not by position, because the results need not come in the
            // order of the rows: label members are reported after whole files.
            const auto result =
                std::ranges::find_if(summary->results, [&](const auto& one) { return one.key.name == name; });
            ASSERT_NE(result, summary->results.end()) << name;
            EXPECT_EQ(result->status, domain::ComponentDeploymentStatus::Failed) << name;
            EXPECT_EQ(result->message,
                      fmt::format("{} {} is not in the files of {} itself, and the submodule vendor/lib may keep it, "
                                  "at a commit ({}) that the repository does not hold; a deploy never writes a second "
                                  "copy of a component: set the submodule up (git submodule update --init -- "
                                  "vendor/lib) and deploy again. Nothing was written for it.",
                                  type, name, ref.name, library_commit));
        }
        const auto committed =
            std::ranges::find_if(summary->results, [&](const auto& one) { return one.key.name == "Old"; });
        ASSERT_NE(committed, summary->results.end());
        EXPECT_EQ(committed->status, domain::ComponentDeploymentStatus::Succeeded);
        // The one row whose file the branch keeps itself is committed, and its content is the
        // branch's name, so that it differs between the two roads.
        EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{kOld}));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + ":vendor/lib"})), library_commit);
        EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
        EXPECT_EQ(repo->head(), ref.is_current ? summary->commit : before);
    }
    expect_no_worktree_left(*repo);
}

// force-app/vendor is a submodule the repository holds, and it records a submodule of its own, inner, at a commit
// no repository holds: what inner keeps cannot be known, so a new class, a new label and a new permission set's
// document each fail alone naming inner and what sets it up with the submodule that holds it, and nothing of them
// is written; the branch's own class is committed, on both roads.
TEST_F(GitDeployTest, AComponentASubmoduleOfASubmoduleMayKeepFailsAlone) {
    // Forty characters, the length of a SHA-1 id, so git accepts it as a commit to record. No
    // object with that id is made by the test.
    const std::string missing(40, 'e');
    GitRepo vendor(dir_.path(), "vendor");
    vendor.write("classes/VendorUtil.cls", "vendored");
    vendor.write("classes/VendorUtil.cls-meta.xml", "<ApexClass/>");
    vendor.write(".gitmodules", "[submodule \"inner\"]\n\tpath = inner\n\turl = ../inner\n");
    vendor.git({"update-index", "--add", "--cacheinfo", "160000," + missing + ",inner"});
    std::filesystem::create_directories(vendor.path() / "inner");
    vendor.commit_all("vendor");
    auto repo = project();
    // git refuses by default to clone a submodule through a local path; the setting is given with
    // -c and so holds for this one command. The clone brings in vendor's own objects, but not
    // those of "inner".
    repo->git(
        {"-c", "protocol.file.allow=always", "submodule", "add", "-q", vendor.path().string(), "force-app/vendor"});
    repo->commit_all("a submodule inside the package directory");
    for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
        SCOPED_TRACE(ref.name);
        const std::string added = ref.is_current ? "Foo" : "Bar";
        // A permission set's document comes to the deploy apart from the rows. It is written to a
        // file like a component, so the same doubt about what the submodule keeps must stop it
        // too.
        const FlsDocuments fls{{{domain::FlsContainerKind::PermissionSet, "Ops"}, "<PermissionSet/>"}};
        auto summary = deploy(*repo, ref, {apex_class(added, "new"), label("Fresh", "f"), updated_old(ref.name)}, fls);
        ASSERT_TRUE(summary) << summary.error().message();
        const auto [failed, succeeded] = outcomes_of(*summary);
        const auto sentence = [&](std::string_view type, std::string_view name) {
            return fmt::format(
                "{} {} is not in the files of {} itself, and the submodule force-app/vendor/inner may "
                "keep it, at a commit ({}) that the repository does not hold; a deploy never writes a "
                "second copy of a component: set the submodule up (git submodule update --init "
                "--recursive -- force-app/vendor) and deploy again. Nothing was written for it.",
                type, name, ref.name, missing);
        };
        // The failures are compared as a complete map, so a row that failed without being expected
        // to would show as well as one that did not fail.
        EXPECT_EQ(failed, (std::map<std::string, std::string>{{added, sentence("ApexClass", added)},
                                                              {"Fresh", sentence("CustomLabel", "Fresh")},
                                                              {"Ops", sentence("PermissionSet", "Ops")}}));
        EXPECT_EQ(succeeded, std::set<std::string>{"Old"});
        EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{kOld}));
    }
    expect_no_worktree_left(*repo);
}

// The branch keeps its labels document as a symbolic link: a label row fails alone, naming the link, and the
// class of the same deploy is committed, on both roads.
TEST_F(GitDeployTest, ALabelRowWhoseDocumentTheBranchKeepsAsALinkFailsAlone) {
    auto repo = project();
    const std::string labels = "force-app/main/default/labels/CustomLabels.labels-meta.xml";
    // The real document is copied out of the way before the link replaces it, so the link leads to
    // a valid labels file. The row must fail because the path is a link and not because the
    // document is missing or broken.
    repo->write("linked/CustomLabels.labels-meta.xml", testing::read_file(repo->path() / labels));
    std::filesystem::remove(repo->path() / labels);
    // The link is relative to its own folder: four steps up from force-app/main/default/labels is
    // the root of the repository, where "linked" lies.
    std::filesystem::create_symlink("../../../../linked/CustomLabels.labels-meta.xml", repo->path() / labels);
    repo->commit_all("labels kept as a link");
    for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
        SCOPED_TRACE(ref.name);
        auto summary = deploy(*repo, ref, {label("Zeta", "new"), apex_class(ref.is_current ? "Foo" : "Bar", "f")});
        ASSERT_TRUE(summary) << summary.error().message();
        ASSERT_EQ(summary->results.size(), 2u);
        // Found by its status, because both rows are in the list and the label is the one expected
        // to have failed.
        const auto failed = std::ranges::find_if(summary->results, [](const auto& result) {
            return result.status == domain::ComponentDeploymentStatus::Failed;
        });
        ASSERT_NE(failed, summary->results.end());
        EXPECT_EQ(failed->key.name, "Zeta");
        EXPECT_EQ(failed->message,
                  fmt::format("{} is a symbolic link in {}, which a deploy does not write through; keep the file "
                              "itself there to deploy CustomLabel Zeta. Nothing was written for it.",
                              labels, ref.name));
        EXPECT_EQ(committed_paths(*repo, summary->commit),
                  (Texts{std::string(kClasses) + (ref.is_current ? "Foo.cls" : "Bar.cls"),
                         std::string(kClasses) + (ref.is_current ? "Foo.cls-meta.xml" : "Bar.cls-meta.xml")}));
        EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
    }
    expect_no_worktree_left(*repo);
}

// A post-checkout hook that refuses never runs as the deploy makes its commit: the new branch is made with the
// deploy's commit, and nothing of the deploy is left.
TEST_F(GitDeployTest, ARefusingPostCheckoutHookNeverRunsAsTheCommitIsMade) {
    auto repo = project();
    const auto hook = repo->path() / ".git/hooks/post-checkout";
    std::filesystem::create_directories(hook.parent_path());
    // git runs this hook after a checkout and when it adds a worktree, and passes its exit code
    // on. A deploy that checked files out that way would fail here, so its success shows that none
    // was needed.
    std::ofstream(hook) << "#!/bin/sh\nexit 1\n";
    // git passes over a hook that is not executable, and the test would then pass without having
    // tested anything.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    auto summary = deploy(*repo, branch("hooked", false, true), {apex_class("Foo", "f")});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "hooked"})), summary->commit);
    expect_no_worktree_left(*repo);
}

// Three refusals that come before any work on the branch. Their order counts too: the cancelled
// deploy asks for a branch "x" that does not exist, and the answer is the cancellation and not the
// missing branch.
TEST_F(GitDeployTest, BareRepositoriesAndCancellationAreRefused) {
    GitRepo bare(dir_.path(), "bare.git", true);
    auto refused = deploy(bare, branch("main"), {apex_class("Foo", "f")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "A bare repository cannot be a deployment target.");
    auto repo = project();
    testing::TestToken cancelled;
    // Cancelled before the deploy is called, so the very first look at the token has to stop it.
    cancelled.cancel();
    auto summary =
        orchestrator().deploy_with_fls(repo->path(), branch("x"), {apex_class("Foo", "f")}, {}, "dev", cancelled);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(), "The deployment was cancelled.");
    auto invalid = deploy(*repo, branch("bad..name", false, true), {apex_class("Foo", "f")});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "The new branch name is not a valid git branch name.");
}

// Each staging command takes its paths on its standard input: as many runs of each for many paths, past
// the budget of a command line, as for one file, and one of each where the deploy stages once.
TEST_F(GitDeployTest, StagingTakesOneRunOfEachCommandAndOneCommitTakesEveryPath) {
    // The commands that prepare the commit in the index. How often each runs is counted by its
    // name in the log, so a command run once per file would give 40 classes a higher count than
    // one.
    const std::vector<std::string> staging = {"git read-tree",    "git check-attr", "git check-ignore",
                                              "git update-index", "git write-tree", "git diff-tree"};
    const auto runs_of = [&](std::size_t classes) {
        auto repo = project(fmt::format("repo{}", classes));
        // The log goes on through both calls of this function, so its length before the deploy
        // marks where the part to count begins.
        const std::size_t before = logged_.commands().size();
        std::vector<ComponentDifference> rows;
        for (std::size_t i = 0; i < classes; ++i) rows.push_back(apex_class(fmt::format("Class{:02}", i), "c"));
        // The bundle's files it lacks now are removed.
        rows.push_back(bundle("comp", {{"comp.js", "new js"}}));
        // The last argument is a command line budget of 200. A path such as
        // force-app/main/default/classes/Class00.cls has 42 characters, so five of them are
        // already past it, and 40 classes bring 80. Paths passed as arguments would have to be
        // split over many runs.
        auto summary = deploy(*repo, branch(repo->branch(), true), rows, {}, 200);
        EXPECT_TRUE(summary) << summary.error().message();
        if (summary) {
            // Two files for each class, and three for the bundle, removed files included: 5 paths
            // for one class and 83 for forty.
            EXPECT_EQ(committed_paths(*repo, summary->commit).size(), 2 * classes + 3);
        }
        EXPECT_TRUE(repo->git({"status", "--porcelain"}).empty());
        const auto all = logged_.commands();
        std::map<std::string, std::size_t> runs;
        for (const std::string& command : staging) {
            runs[command] = static_cast<std::size_t>(std::count(all.begin() + before, all.end(), command));
        }
        runs["git commit-tree"] =
            static_cast<std::size_t>(std::count(all.begin() + before, all.end(), "git commit-tree"));
        return runs;
    };
    const auto one = runs_of(1);
    const auto many = runs_of(40);
    // The whole table is compared, so no command may run more often for forty classes than for
    // one. The lines below then fix the count for those that must run exactly once.
    EXPECT_EQ(many, one);
    EXPECT_EQ(many.at("git check-attr"), 1u);
    EXPECT_EQ(many.at("git diff-tree"), 1u);
    EXPECT_EQ(many.at("git commit-tree"), 1u);
}

// Names git would read otherwise on a command line or a line of input are staged as they are: the index
// holds each under its own bytes, with the blob of what was written, and the attributes and ignore
// rules of each name are its own. (A deploy's paths hold no control character; the attribute test of
// the check-in holds names with a line feed and bytes that are not UTF-8.)
TEST_F(GitDeployTest, FileNamesOfAnyBytesAreStagedExactly) {
    const std::string folder = "force-app/main/default/lwc/comp/";
    // Each name is trouble for a different reason: the space and the quotes for anything that
    // splits or quotes text, the accented letter because git prints such bytes escaped by default,
    // the leading dash because it looks like an option, and "--" because it ends the options on a
    // command line.
    const std::vector<std::string> names = {
        "with space.js", "\"quoted\".js", "it's.js", "caf\xc3\xa9.js", "-leading-dash.js", "--",
    };
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "here" : "there");
        // Text files are stored with line feeds: git would convert each as its own attributes say.
        repo->write(".gitattributes", "*.js text\n");
        repo->commit_all("attributes");
        if (!current) repo->git({"branch", "target"});
        std::map<std::string, std::string> files;
        for (std::size_t k = 0; k < names.size(); ++k) files[names[k]] = fmt::format("file {}\r\n", k);
        auto summary = deploy(*repo, branch(current ? repo->branch() : "target", current), {bundle("comp", files)});
        ASSERT_TRUE(summary) << summary.error().message();
        // "<mode> <id> <stage>\t<path>" of every entry below the bundle's folder.
        std::map<std::string, std::string> staged;
        // With -z git ends each entry with a NUL and prints the path's bytes as they are. Without
        // it the accented and the quoted names would come back escaped and match nothing.
        const std::string listed = repo->git({"ls-tree", "-r", "-z", summary->commit, "--", folder});
        // Each round takes the text up to the next NUL and steps past it. The tab parts the mode,
        // type and id from the path; the first one is the right one, since none can come before
        // it.
        for (std::size_t at = 0; at < listed.size();) {
            const std::size_t end = listed.find('\0', at);
            const std::string entry = listed.substr(at, end - at);
            at = end + 1;
            const std::size_t tab = entry.find('\t');
            staged[entry.substr(tab + 1)] = entry.substr(0, tab);
        }
        std::map<std::string, std::string> expected;
        for (const auto& [name, content] : files) {
            const bool text = name.ends_with(".js");
            // Takes the carriage return and line feed off and puts a line feed back: "file 0\r\n"
            // is stored as "file 0\n". The file "--" has no text attribute and keeps both
            // characters.
            const std::string stored = text ? content.substr(0, content.size() - 2) + "\n" : content;
            const auto blob = dir_.path() / "blob";
            std::ofstream(blob, std::ios::binary) << stored;
            // The expected id comes from git itself, over content that has been converted already.
            // --no-filters keeps git from converting it a second time.
            const std::string id(text::trim(repo->git({"hash-object", "--no-filters", blob.string()})));
            expected[folder + name] = "100644 blob " + id;
        }
        EXPECT_EQ(staged, expected);
        // The working tree holds the files with their carriage returns and the commit holds them
        // without. An empty status means git finds the two equal under the attributes, so the user
        // sees no change they did not make.
        EXPECT_EQ(repo->git({"status", "--porcelain", "-z"}), "");
    }
    // A new file that git ignores by its own name is refused, named as it is.
    auto repo = project("ignoring");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The leading slash ties the pattern to the root of the repository, and the folder in
        // front keeps a name that begins with a dash or a quote from being read in any special
        // way.
        repo->write(".git/info/exclude", "/force-app/main/default/lwc/card/" + name + "\n");
        // The bundle also has card.js, which no pattern here ignores. The sentence must still name
        // the ignored file, byte for byte, with no quoting added.
        auto refused = deploy(*repo, branch(repo->branch(), true), {bundle("card", {{name, "x"}, {"card.js", "js"}})});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "force-app/main/default/lwc/card/" + name +
                      " is ignored by git in ignoring; this deploy would add a file that git does not track.");
    }
}

// The index takes each file with the mode git add would give it: a file the branch keeps executable stays
// so, and a new one is not.
TEST_F(GitDeployTest, StagedFilesKeepTheModeTheBranchGivesThem) {
    auto repo = project();
    std::filesystem::permissions(repo->path() / (std::string(kClasses) + "Old.cls"), std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    // The commit records Old.cls as executable, and the branch made after it starts from there, so
    // both roads begin with the same mode.
    repo->commit_all("an executable class");
    repo->git({"branch", "target"});
    // A line of ls-tree begins with the six digits of the mode, 100755 for an executable file and
    // 100644 for a plain one.
    const auto mode_in = [&](const std::string& commit, const std::string& name) {
        return repo->git({"ls-tree", commit, "--", std::string(kClasses) + name}).substr(0, 6);
    };
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        // The body differs between the roads, and from the one committed, so that Old.cls is
        // really written again. A file the deploy left alone would keep its mode whatever the
        // deploy did.
        ComponentDifference updated = apex_class("Old", current ? "here" : "there");
        updated.change = ChangeKind::Update;
        auto summary = deploy(*repo, branch(current ? repo->branch() : "target", current),
                              {updated, apex_class(current ? "Foo" : "Bar", "f")});
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(mode_in(summary->commit, "Old.cls"), "100755");
        EXPECT_EQ(mode_in(summary->commit, current ? "Foo.cls" : "Bar.cls"), "100644");
    }
}

// A file a git source keeps executable is committed executable, as the user's own cherry-pick of the change that
// adds it, or makes it executable, commits it, and one it keeps without the bit without it; a file the deploy
// makes (not the source's own bytes) keeps the branch's mode: on both roads, for a class the branch keeps and for a
// new one.
TEST_F(GitDeployTest, AFileTheSourceKeepsExecutableIsCommittedSo) {
    auto repo = project();
    repo->git({"branch", "target"});
    const auto mode_in = [&](const std::string& commit, const std::string& name) {
        return repo->git({"ls-tree", commit, "--", std::string(kClasses) + name}).substr(0, 6);
    };
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        const std::string added = current ? "Here" : "There";
        ComparedSource source;
        // These paths are relative to the source's own folder of metadata, without
        // force-app/main/default. The deploy has to match them to the places it writes in the
        // branch.
        source.executable = {"classes/Old.cls", "classes/" + added + ".cls"};
        const std::string old_body = current ? "here" : "there";
        // The ids tell the deploy which files it writes with the source's own bytes. The contents
        // are the same as in the rows below, so each id matches what is written, and the source's
        // mode applies to it.
        for (const auto& [path, content] : std::initializer_list<std::pair<std::string, std::string>>{
                 {"classes/Old.cls", old_body},
                 {"classes/" + added + ".cls", "a"},
                 {"classes/" + added + ".cls-meta.xml", "<ApexClass/>"},
                 {"classes/" + added + "Plain.cls", "p"}}) {
            source.blobs[path] = git::sha1_blob_id(content);
        }
        auto summary = orchestrator().deploy_with_fls(
            repo->path(), branch(current ? repo->branch() : "target", current),
            {updated_old(old_body), apex_class(added, "a"), apex_class(added + "Plain", "p")}, {}, "dev", never_,
            std::nullopt, source);
        ASSERT_TRUE(summary) << summary.error().message();
        // The branch kept Old.cls without the execute bit, so the new mode can come from the
        // source alone. Its -meta.xml, which the source does not list as executable, stays as it
        // was.
        EXPECT_EQ(mode_in(summary->commit, "Old.cls"), "100755");
        EXPECT_EQ(mode_in(summary->commit, "Old.cls-meta.xml"), "100644");
        EXPECT_EQ(mode_in(summary->commit, added + ".cls"), "100755");
        EXPECT_EQ(mode_in(summary->commit, added + ".cls-meta.xml"), "100644");
        // The class whose body is the source's own but not executable there: being known to the
        // source is not enough to get the bit.
        EXPECT_EQ(mode_in(summary->commit, added + "Plain.cls"), "100644");
        if (current) {
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
            // In place the file on disk must carry the bit as well. If just the commit did, git
            // would report a change of mode to a user who touched nothing.
            EXPECT_TRUE(
                (std::filesystem::status(repo->path() / (std::string(kClasses) + added + ".cls")).permissions() &
                 std::filesystem::perms::owner_exec) != std::filesystem::perms::none);
        }
    }
    expect_no_worktree_left(*repo);
}

// A deploy of many files has them all taken in by one run of git: each path still gets the blob of its own content,
// as git alone stores that content.
TEST_F(GitDeployTest, ManyFilesStoredInOneRunEachGetTheirOwnBlob) {
    constexpr int kClassCount = 1'100;
    auto repo = project();
    std::vector<ComponentDifference> rows;
    std::vector<std::string> expected_files;
    const std::filesystem::path expected = dir_.path() / "expected";
    std::filesystem::create_directories(expected);
    for (int k = 0; k < kClassCount; ++k) {
        // Four digits with leading zeros, so that the order by name is the order by number:
        // Many0002 comes before Many0010. The comparison at the end depends on it.
        const std::string name = fmt::format("Many{:04}", k);
        // Each body holds its own name and number, Many0007 for example being "public class
        // Many0007 { Integer n = 7; }". No two have the same blob, so contents swapped between
        // paths would show.
        const std::string body = fmt::format("public class {} {{ Integer n = {}; }}\n", name, k);
        rows.push_back(apex_class(name, body));
        expected_files.push_back((expected / (name + ".cls")).string());
        std::ofstream(expected_files.back(), std::ios::binary) << body;
    }
    const std::size_t before = logged_.count("git update-index");
    auto summary = deploy(*repo, branch("target", false, true), rows);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(logged_.count("git update-index") - before, 1U);
    // hash-object prints one id per line in the order of its arguments, which gives the expected
    // list in one run too.
    std::vector<std::string> hashing{"hash-object", "--no-filters"};
    hashing.insert(hashing.end(), expected_files.begin(), expected_files.end());
    const std::string wanted = repo->git(hashing);
    // The classes' blobs in the commit, in name order, which is the order of their numbers.
    std::string stored;
    const std::string listing =
        repo->git({"ls-tree", "--format=%(objectname) %(path)", summary->commit, "--", std::string(kClasses)});
    // Goes through the listing line by line without copying it. The min keeps the step past the
    // line feed within the text where the last line has none.
    for (std::string_view rest = listing; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        // Keeps the bodies of the classes made here and leaves out their -meta.xml files and the
        // class the project had before, so the ids line up one for one with those of hash-object.
        if (line.find("/Many") != std::string_view::npos && line.ends_with(".cls")) {
            stored.append(line.substr(0, line.find(' '))).push_back('\n');
        }
    }
    EXPECT_EQ(stored, wanted);
}

// Counts every git command of a deploy and not just those of the staging, on a new branch, for 2
// classes and for 40. A lookup made once per file anywhere in the deploy would make the counts
// differ.
TEST_F(GitDeployTest, GitCommandsDoNotGrowWithTheNumberOfFiles) {
    auto count_for = [&](int classes) {
        auto repo = project(fmt::format("repo{}", classes));
        const std::size_t before = logged_.commands().size();
        std::vector<ComponentDifference> rows;
        // The bodies are all alike; the paths are what there are more of, and the paths are what a
        // per-file command would follow.
        for (int i = 0; i < classes; ++i) rows.push_back(apex_class(fmt::format("C{}", i), "c"));
        EXPECT_TRUE(deploy(*repo, branch("target", false, true), rows));
        return logged_.commands().size() - before;
    };
    EXPECT_EQ(count_for(2), count_for(40));
}

// The tracked files the new bundle lacks go, and their removal is committed; a file the user keeps in the
// folder that git ignores (and a compare never counts) stays.
TEST_F(GitDeployTest, BundleFilesTheNewBundleLacksAreRemovedAndStaged) {
    auto repo = project();
    // A tracked file in a subfolder of the bundle, committed before the deploy: files below the
    // bundle's top folder belong to it as well and have to go with the rest.
    repo->write("force-app/main/default/lwc/comp/sub/tracked.js", "t");
    repo->commit_all("sub");
    repo->write(".git/info/exclude", "mine.txt\n");
    repo->write("force-app/main/default/lwc/comp/mine.txt", "ignored");
    auto summary = deploy(*repo, branch(repo->branch(), true),
                          {bundle("comp", {{"comp.js", "new js"}, {"comp.html", "new html"}})});
    ASSERT_TRUE(summary) << summary.error().message();
    // Two files written and two removed. A removal is part of the commit like a change, so old.css
    // and sub/tracked.js are in the list although they no longer exist.
    EXPECT_EQ(committed_paths(*repo, summary->commit),
              (Texts{"force-app/main/default/lwc/comp/comp.html", "force-app/main/default/lwc/comp/comp.js",
                     "force-app/main/default/lwc/comp/old.css", "force-app/main/default/lwc/comp/sub/tracked.js"}));
    EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/lwc/comp/old.css"));
    EXPECT_TRUE(std::filesystem::exists(repo->path() / "force-app/main/default/lwc/comp/mine.txt"));
    // The folder the removal emptied goes, as git's checkout removes it.
    EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/lwc/comp/sub"));
}

// The branch's document already has Zeta and does not have Beta, so one label is replaced and the
// other is put in. Both go into the one file, which is written once with both changes.
TEST_F(GitDeployTest, LabelsAreMergedIntoTheBranchDocument) {
    auto repo = project();
    auto summary =
        deploy(*repo, branch(repo->branch(), true), {label("Zeta", "z2"), apex_class("Foo", "f"), label("Beta", "b")});
    ASSERT_TRUE(summary) << summary.error().message();
    const std::string merged =
        testing::read_file(repo->path() / "force-app/main/default/labels/CustomLabels.labels-meta.xml");
    EXPECT_NE(merged.find("<fullName>Zeta</fullName><value>z2</value>"), std::string::npos);
    EXPECT_NE(merged.find("<fullName>Beta</fullName><value>b</value>"), std::string::npos);
    ASSERT_EQ(summary->results.size(), 3u);
    // The results do not follow the order of the rows, which is Zeta, Foo, Beta: the class comes
    // first, then the members of the shared document in the order they were given.
    EXPECT_EQ(summary->results[0].key.name, "Foo");
    EXPECT_EQ(summary->results[1].key.name, "Zeta");
    EXPECT_EQ(summary->results[2].key.name, "Beta");
    // Counts the three components, although the two labels share a single file.
    EXPECT_EQ(text::trim(repo->git({"log", "-1", "--format=%s"})), "Quillary: 3 component(s) from dev");
}

TEST_F(GitDeployTest, ContainerDocumentsAndPermissionsAreRenderedOrSkipped) {
    auto repo = project();
    // With no document to merge into, the deploy has to make one from the labels it was given.
    std::filesystem::remove(repo->path() / "force-app/main/default/labels/CustomLabels.labels-meta.xml");
    repo->commit_all("no labels");
    ComponentDifference missing = label("Alpha", "a");
    // The row's key now says "Other" while its source document still holds the label Alpha, so the
    // deploy cannot find the element it is to copy.
    missing.source.key.name = "Other";
    const FlsDocuments fls{{{domain::FlsContainerKind::Profile, "Admin"}, "profile"},
                           {{domain::FlsContainerKind::PermissionSet, "Ops"}, "permset"}};
    auto summary = deploy(*repo, branch(repo->branch(), true), {label("Zed", "z"), label("Alpha", "a")}, fls);
    ASSERT_TRUE(summary) << summary.error().message();
    const std::string rendered =
        testing::read_file(repo->path() / "force-app/main/default/labels/CustomLabels.labels-meta.xml");
    // The new document is ordered by name: Alpha comes before Zed although Zed's row was first.
    EXPECT_LT(rendered.find("Alpha"), rendered.find("Zed"));
    EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/permissionsets/Ops.permissionset-meta.xml"),
              "permset");
    // No profile file is made, although a document for the profile Admin was handed over next to
    // the permission set's; the permission set's is written as it was given.
    EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/profiles"));
    auto unmatched = deploy(*repo, branch(repo->branch(), true), {missing});
    // Unlike a row that cannot be placed, which fails alone, a source document without its element
    // fails the deploy as a whole.
    ASSERT_FALSE(unmatched);
    EXPECT_EQ(unmatched.error().message(), "The source document of a container component has no matching element.");
}

TEST_F(GitDeployTest, LinksOnTheWayAreRefusedAndNothingIsWrittenOutside) {
    auto repo = project();
    testing::TempDir outside;
    std::filesystem::remove_all(repo->path() / "force-app/main/default/classes");
    // The link leads out of the repository, into a second temporary folder. A deploy that followed
    // it would write where git sees nothing, so that folder is checked afterwards and must still
    // be empty.
    std::filesystem::create_directory_symlink(outside.path(), repo->path() / "force-app/main/default/classes");
    repo->commit_all("linked classes");
    // The row whose way holds the link fails alone, naming it.
    auto summary = deploy(*repo, branch(repo->branch(), true), {apex_class("Foo", "f")});
    // The deploy as a whole still returns a summary and no error: the failure belongs to the row.
    // With no row left to commit, the commit's id is empty.
    ASSERT_TRUE(summary) << summary.error().message();
    ASSERT_EQ(summary->results.size(), 1u);
    EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Failed);
    EXPECT_EQ(summary->results[0].message,
              fmt::format("force-app/main/default/classes is a symbolic link in {}, which a deploy does not write "
                          "through; keep the file itself there to deploy ApexClass Foo. Nothing was written for it.",
                          repo->branch()));
    EXPECT_EQ(summary->commit, "");
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));

    // A link where the labels document lies is not followed either: the label's row fails, naming it.
    std::filesystem::remove(repo->path() / "force-app/main/default/labels/CustomLabels.labels-meta.xml");
    {
        // The link's target is a valid, empty labels document. The label could well be merged into
        // it if the link were followed, so the unchanged text at the end shows that it was not.
        std::ofstream(outside.path() / "target.xml")
            << "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n</CustomLabels>\n";
    }
    std::filesystem::create_symlink(outside.path() / "target.xml",
                                    repo->path() / "force-app/main/default/labels/CustomLabels.labels-meta.xml");
    repo->commit_all("linked labels");
    auto labels = deploy(*repo, branch(repo->branch(), true), {label("Zeta", "z")});
    ASSERT_TRUE(labels) << labels.error().message();
    ASSERT_EQ(labels->results.size(), 1u);
    EXPECT_EQ(labels->results[0].status, domain::ComponentDeploymentStatus::Failed);
    EXPECT_EQ(labels->results[0].message,
              fmt::format("force-app/main/default/labels/CustomLabels.labels-meta.xml is a symbolic link in {}, which "
                          "a deploy does not write through; keep the file itself there to deploy CustomLabel Zeta. "
                          "Nothing was written for it.",
                          repo->branch()));
    EXPECT_EQ(labels->commit, "");
    EXPECT_EQ(testing::read_file(outside.path() / "target.xml"),
              "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n</CustomLabels>\n");
}

// A component's own name in another letter case than the branch keeps fails its row, on any file system.
TEST_F(GitDeployTest, AnotherSpellingOfAComponentsNameFailsItsRow) {
    auto repo = project();
    auto renamed = deploy(*repo, branch(repo->branch(), true), {apex_class("OLD", "x")});
    ASSERT_TRUE(renamed) << renamed.error().message();
    ASSERT_EQ(renamed->results.size(), 1u);
    EXPECT_EQ(renamed->results[0].message,
              "ApexClass OLD is kept in " + repo->branch() +
                  " as force-app/main/default/classes/Old.cls, a name that differs only in letter case from "
                  "force-app/main/default/classes/OLD.cls, which this deploy would write; rename or remove one of "
                  "them in the branch. Nothing was written for it.");
    EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/classes/OLD.cls"));
}

// A component the project keeps outside main/default is found where the Salesforce CLI finds it and
// written there, every file of it; a new field goes into the object folder holding its definition;
// only a component the branch keeps nowhere goes below main/default.
TEST_F(GitDeployTest, AComponentKeptOutsideMainDefaultIsWrittenWhereItLies) {
    struct Case {
        std::string name;
        bool current;
    };
    // The folders are named after the road, so the two repositories do not meet. On the first road
    // the branch "target" is still to be made, on the second the commit goes to the branch the
    // repository is on.
    for (const Case& c : {Case{"worktree", false}, Case{"in-place", true}}) {
        SCOPED_TRACE(c.name);
        auto repo = project(c.name);
        repo->write("sfdx-project.json",
                    R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"extra"}]})");
        repo->write("force-app/main/tdtm/classes/Dup.cls", "dup");
        repo->write("force-app/main/tdtm/classes/Dup.cls-meta.xml", "<ApexClass/>");
        // A class in a folder not named after its type, in another package directory.
        repo->write("extra/domain/Other.cls", "other");
        repo->write("extra/domain/Other.cls-meta.xml", "<ApexClass/>");
        // A -meta.xml in its type's folder without the body: the body goes beside it.
        repo->write("force-app/classes/Lone.cls-meta.xml", "<ApexClass/>");
        repo->write("force-app/main/ui/lwc/widget/widget.js", "widget");
        repo->write("force-app/main/ui/lwc/widget/stale.css", "stale");
        // The definition lies outside main/default; a field of the object lies in main/default.
        repo->write("force-app/main/sales/objects/Deal__c/Deal__c.object-meta.xml", "<CustomObject/>");
        repo->write("force-app/main/default/objects/Deal__c/fields/Old__c.field-meta.xml", "<CustomField/>");
        // An object kept only through a field outside main/default: a new field joins it.
        repo->write("extra/more/objects/Gadget__c/fields/Old__c.field-meta.xml", "<CustomField/>");
        repo->commit_all("outside");
        const std::string before = repo->head();
        // Seven rows, each to be placed by another rule set up above: another folder, another
        // package directory, a -meta.xml without its body, a bundle, two fields, and a class the
        // branch does not have.
        auto summary = deploy(*repo, c.current ? branch(repo->branch(), true) : branch("target", false, true),
                              {apex_class("Dup", "new dup"), apex_class("Other", "new other"),
                               apex_class("Lone", "lone"), bundle("widget", {{"widget.js", "new widget"}}),
                               field("Deal__c.New__c"), field("Gadget__c.New__c"), apex_class("Fresh", "fresh")});
        ASSERT_TRUE(summary) << summary.error().message();
        ASSERT_EQ(summary->results.size(), 7u);
        for (const auto& result : summary->results) {
            SCOPED_TRACE(result.key.name);
            EXPECT_EQ(result.status, domain::ComponentDeploymentStatus::Succeeded) << result.message;
        }
        // Nine paths for seven rows. Dup, Other and Lone give just their bodies, as their
        // -meta.xml files are there already; the bundle gives its changed file and the removed
        // stale.css; Fresh is new and gives two. New__c of Deal__c follows the object's definition
        // into main/sales, not the field in main/default.
        EXPECT_EQ(committed_paths(*repo, summary->commit),
                  (Texts{"extra/domain/Other.cls", "extra/more/objects/Gadget__c/fields/New__c.field-meta.xml",
                         "force-app/classes/Lone.cls", "force-app/main/default/classes/Fresh.cls",
                         "force-app/main/default/classes/Fresh.cls-meta.xml",
                         "force-app/main/sales/objects/Deal__c/"
                         "fields/New__c.field-meta.xml",
                         "force-app/main/tdtm/classes/Dup.cls", "force-app/main/ui/lwc/widget/stale.css",
                         "force-app/main/ui/lwc/widget/widget.js"}));
        EXPECT_EQ(repo->git({"show", summary->commit + ":force-app/main/tdtm/classes/Dup.cls"}), "new dup");
        EXPECT_EQ(repo->git({"show", summary->commit + ":extra/domain/Other.cls"}), "new other");
        EXPECT_EQ(repo->git({"show", summary->commit + ":force-app/main/ui/lwc/widget/widget.js"}), "new widget");
        // The trailing slash lists what is inside the folder. One name is left, so stale.css is
        // gone from the commit's tree.
        EXPECT_EQ(repo->git({"ls-tree", "--name-only", summary->commit, "force-app/main/ui/lwc/widget/"}),
                  "force-app/main/ui/lwc/widget/widget.js\n");
        EXPECT_EQ(text::trim(repo->git({"log", "-1", "--format=%s", summary->commit})),
                  "Quillary: 7 component(s) from dev");
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        if (c.current) {
            // Nothing may appear at the usual place for a component found elsewhere: a second copy
            // there would make the next deploy fail as one kept in two folders.
            EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/classes/Dup.cls"));
            EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/lwc/widget"));
            EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
        }
        expect_no_worktree_left(*repo);
    }
}

// Two places of one component, in one package directory or in two, fail its row; nothing of it is
// written and the rest of the deploy goes on.
TEST_F(GitDeployTest, AComponentKeptInTwoFoldersFailsItsRow) {
    auto repo = project();
    repo->write("sfdx-project.json",
                R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"extra"}]})");
    repo->write("force-app/main/default/classes/Dup.cls", "one");
    repo->write("force-app/main/default/classes/Dup.cls-meta.xml", "<ApexClass/>");
    repo->write("force-app/main/tdtm/classes/Dup.cls", "two");
    repo->write("force-app/main/tdtm/classes/Dup.cls-meta.xml", "<ApexClass/>");
    // The bundle's two places lie in different package directories, force-app and extra, while
    // those of Dup are both in force-app. The two expected sentences differ in that: "two folders"
    // for one, "two package directories" for the other.
    repo->write("force-app/main/a/lwc/widget/widget.js", "a");
    repo->write("extra/b/lwc/widget/widget.js", "b");
    repo->commit_all("twice");
    auto summary =
        deploy(*repo, branch("target", false, true),
               {apex_class("Dup", "new"), bundle("widget", {{"widget.js", "new"}}), apex_class("Fresh", "fresh")});
    ASSERT_TRUE(summary) << summary.error().message();
    ASSERT_EQ(summary->results.size(), 3u);
    EXPECT_EQ(summary->results[0].message,
              "ApexClass Dup is kept in two folders of target (force-app/main/default/classes/Dup.cls, "
              "force-app/main/tdtm/classes/Dup.cls); this deploy would not know which to update.");
    EXPECT_EQ(summary->results[1].message,
              "LightningComponentBundle widget is kept in two package directories of target (force-app/main/a/lwc/"
              "widget, extra/b/lwc/widget); this deploy would not know which to update.");
    EXPECT_EQ(summary->results[2].status, domain::ComponentDeploymentStatus::Succeeded);
    // Neither copy of Dup or of the widget is in the commit. Picking one of two places would
    // change a file the user may not mean.
    EXPECT_EQ(committed_paths(*repo, summary->commit),
              (Texts{"force-app/main/default/classes/Fresh.cls", "force-app/main/default/classes/Fresh.cls-meta.xml"}));
    expect_no_worktree_left(*repo);
}

// The org folds letter case in component names: a component the target keeps under a name that
// differs only in ASCII letter case (a class, a bundle's folder, a field, an object's folder, a label in
// any labels document) fails its row with nothing written, on both roads, and the rest is written.
TEST_F(GitDeployTest, AComponentKeptUnderANameThatDiffersOnlyInLetterCaseFailsItsRow) {
    const std::string objects = "force-app/main/default/objects/";
    const std::string labels = "force-app/main/default/labels/CustomLabels.labels-meta.xml";
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "case-here" : "case-tree");
        repo->write(std::string(kClasses) + "foo.cls", "foo");
        repo->write(std::string(kClasses) + "foo.cls-meta.xml", "<ApexClass/>");
        repo->write("force-app/main/default/lwc/mycard/mycard.js", "card");
        repo->write(objects + "Thing__c/Thing__c.object-meta.xml", "<CustomObject/>");
        repo->write(objects + "Thing__c/fields/kept__c.field-meta.xml", "<CustomField/>");
        repo->write(objects + "gadget__c/gadget__c.object-meta.xml", "<CustomObject/>");
        // The label lies in a document that is not named CustomLabels and is outside main/default,
        // so the search for another spelling has to go through every labels document and not just
        // the one a new label would go into.
        repo->write("force-app/main/lib/labels/More.labels-meta.xml",
                    "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    "
                    "<labels><fullName>greeting</fullName><value>hi</value></labels>\n</CustomLabels>\n");
        const std::string before = repo->commit_all("names in lower case");
        const std::string target = current ? repo->branch() : "target";
        if (!current) repo->git({"branch", "target"});
        // The object is deployed in its own right, next to a field of the same object in the same
        // list, so both ways of reaching the folder "gadget__c" are tried.
        ComponentDifference object;
        object.source.key = {MetadataType::CustomObject, "Gadget__c"};
        object.source.document = "<CustomObject/>";
        object.change = ChangeKind::Add;
        ComponentDifference greeting = label("Greeting", "hello");
        greeting.change = ChangeKind::Add;
        ComponentDifference zeta = label("ZETA", "z");
        zeta.change = ChangeKind::Add;
        ComponentDifference card = bundle("myCard", {{"myCard.js", "new card"}});
        card.change = ChangeKind::Add;
        auto summary = deploy(*repo, branch(target, current),
                              {apex_class("Foo", "new foo"), card, field("Thing__c.Kept__c"), field("Gadget__c.New__c"),
                               object, greeting, zeta, apex_class("Fresh", "fresh")});
        ASSERT_TRUE(summary) << summary.error().message();
        // Builds the sentence from the place where the branch keeps the component and the place
        // this deploy would write. For a label each is a name and its document, for example "Zeta
        // in ..." and "ZETA in ...".
        const auto sentence = [&](std::string_view type, std::string_view name, std::string_view where,
                                  std::string_view written) {
            return fmt::format(
                "{} {} is kept in {} as {}, a name that differs only in letter case from {}, which this deploy would "
                "write; rename or remove one of them in the branch. Nothing was written for it.",
                type, name, target, where, written);
        };
        // By name, so the comparison does not depend on the order of the results. A success is
        // reduced to one word, and any other result shows its full message.
        std::map<std::string, std::string> results;
        for (const auto& result : summary->results) {
            results[result.key.name] =
                result.status == domain::ComponentDeploymentStatus::Succeeded ? "SUCCEEDED" : result.message;
        }
        EXPECT_EQ(
            results,
            (std::map<std::string, std::string>{
                {"Foo",
                 sentence("ApexClass", "Foo", std::string(kClasses) + "foo.cls", std::string(kClasses) + "Foo.cls")},
                {"myCard", sentence("LightningComponentBundle", "myCard", "force-app/main/default/lwc/mycard",
                                    "force-app/main/default/lwc/myCard")},
                {"Thing__c.Kept__c",
                 sentence("CustomField", "Thing__c.Kept__c", objects + "Thing__c/fields/kept__c.field-meta.xml",
                          objects + "Thing__c/fields/Kept__c.field-meta.xml")},
                {"Gadget__c.New__c",
                 sentence("CustomObject", "Gadget__c", objects + "gadget__c", objects + "Gadget__c")},
                {"Gadget__c", sentence("CustomObject", "Gadget__c", objects + "gadget__c", objects + "Gadget__c")},
                {"Greeting",
                 sentence("CustomLabel", "Greeting", "greeting in force-app/main/lib/labels/More.labels-meta.xml",
                          "Greeting in " + labels)},
                {"ZETA", sentence("CustomLabel", "ZETA", "Zeta in " + labels, "ZETA in " + labels)},
                {"Fresh", "SUCCEEDED"},
            }));
        EXPECT_EQ(committed_paths(*repo, summary->commit),
                  (Texts{std::string(kClasses) + "Fresh.cls", std::string(kClasses) + "Fresh.cls-meta.xml"}));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        if (current) {
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        }
        expect_no_worktree_left(*repo);
    }
}

// A link the target keeps where a row would write (a file of a bundle, a bundle's folder, a class's body, a
// field's file)
// holds nothing a deploy writes through or replaces: that row fails naming the link, with nothing of it
// written, and the other rows go ahead, on both roads.
TEST_F(GitDeployTest, ALinkWhereARowWouldWriteFailsThatRowAlone) {
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "linked-here" : "linked-tree");
        const std::filesystem::path lwc = repo->path() / "force-app/main/default/lwc";
        std::filesystem::remove(lwc / "comp/old.css");
        // Five steps up from force-app/main/default/lwc/comp is the root of the repository, so the
        // link leads to common.css there, a tracked file that must keep its content.
        std::filesystem::create_symlink("../../../../../common.css", lwc / "comp/old.css");
        repo->write("common.css", "css");
        repo->write("common-card/card.js", "card");
        std::filesystem::create_directory_symlink("../../../../common-card", lwc / "card");
        std::filesystem::create_symlink("../../../../common.cls",
                                        repo->path() / (std::string(kClasses) + "Linked.cls"));
        repo->write(std::string(kClasses) + "Linked.cls-meta.xml", "<ApexClass/>");
        repo->write("common.cls", "linked");
        const std::string field_file = "force-app/main/default/objects/Account/fields/Linked__c.field-meta.xml";
        // The project has no such folder yet, and a link cannot be made in a folder that does not
        // exist.
        std::filesystem::create_directories((repo->path() / field_file).parent_path());
        std::filesystem::create_symlink("../../../../../../common.cls", repo->path() / field_file);
        const std::string before = repo->commit_all("links where rows write");
        const std::string target = current ? repo->branch() : "target";
        if (!current) repo->git({"branch", "target"});
        auto summary = deploy(
            *repo, branch(target, current),
            {bundle("comp", {{"comp.js", "new js"}, {"old.css", "new css"}}), bundle("card", {{"card.js", "new card"}}),
             apex_class("Linked", "mine"), field("Account.Linked__c"), apex_class("Foo", "new foo")});
        ASSERT_TRUE(summary) << summary.error().message();
        const auto sentence = [&](std::string_view link, std::string_view type, std::string_view name) {
            return fmt::format(
                "{} is a symbolic link in {}, which a deploy does not write through; keep the file itself there to "
                "deploy {} {}. Nothing was written for it.",
                link, target, type, name);
        };
        std::map<std::string, std::string> results;
        for (const auto& result : summary->results) {
            results[result.key.name] =
                result.status == domain::ComponentDeploymentStatus::Succeeded ? "SUCCEEDED" : result.message;
        }
        EXPECT_EQ(results,
                  (std::map<std::string, std::string>{
                      {"comp", sentence("force-app/main/default/lwc/comp/old.css", "LightningComponentBundle", "comp")},
                      {"card", sentence("force-app/main/default/lwc/card", "LightningComponentBundle", "card")},
                      {"Linked", sentence(std::string(kClasses) + "Linked.cls", "ApexClass", "Linked")},
                      {"Account.Linked__c", sentence(field_file, "CustomField", "Account.Linked__c")},
                      {"Foo", "SUCCEEDED"},
                  }));
        EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{kFoo, kFoo + "-meta.xml"}));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        // The file behind the bundle's link is unchanged. Writing through the link would have
        // changed it without the commit's paths saying so.
        EXPECT_EQ(testing::read_file(repo->path() / "common.css"), "css");
        if (current) {
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        }
        expect_no_worktree_left(*repo);
    }
}

// When every selected row fails where the deploy plans it, nothing is committed and each row keeps its
// own sentence: the deploy does not fail as a whole with a sentence of its own.
TEST_F(GitDeployTest, WhenEveryRowFailsInThePlanEachKeepsItsSentenceAndNothingIsCommitted) {
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "all-failed-here" : "all-failed-tree");
        // A second place for the class Old, and below it a class kept in lower case. Each of the
        // two rows meets a different obstacle, so their sentences must differ.
        repo->write("force-app/main/tdtm/classes/Old.cls", "second");
        repo->write("force-app/main/tdtm/classes/Old.cls-meta.xml", "<ApexClass/>");
        repo->write(std::string(kClasses) + "foo.cls", "foo");
        repo->write(std::string(kClasses) + "foo.cls-meta.xml", "<ApexClass/>");
        const std::string before = repo->commit_all("a class kept twice and one in lower case");
        const std::string target = current ? repo->branch() : "target";
        if (!current) repo->git({"branch", "target"});
        auto summary = deploy(*repo, branch(target, current), {apex_class("Old", "new"), apex_class("Foo", "new")});
        ASSERT_TRUE(summary) << summary.error().message();
        // A deploy in which no row can be written is still a value and not an error. Callers tell
        // it by the empty commit id and have to read the rows for the reasons.
        EXPECT_EQ(summary->commit, "");
        ASSERT_EQ(summary->results.size(), 2u);
        for (const auto& result : summary->results) {
            EXPECT_EQ(result.status, domain::ComponentDeploymentStatus::Failed) << result.key.name;
        }
        EXPECT_EQ(summary->results[0].message,
                  fmt::format("ApexClass Old is kept in two folders of {} ({}Old.cls, "
                              "force-app/main/tdtm/classes/Old.cls); this deploy would not know which to update.",
                              target, kClasses));
        EXPECT_EQ(summary->results[1].message,
                  fmt::format("ApexClass Foo is kept in {} as {}foo.cls, a name that differs only in letter case from "
                              "{}Foo.cls, which this deploy would write; rename or remove one of them in the branch. "
                              "Nothing was written for it.",
                              target, kClasses, kClasses));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + target})), before);
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        expect_no_worktree_left(*repo);
    }
}

TEST_F(GitDeployTest, AComponentIsWrittenWhereTheTargetKeepsIt) {
    struct Case {
        std::string name;
        bool current;
    };
    for (const Case& c : {Case{"worktree", false}, Case{"in-place", true}}) {
        SCOPED_TRACE(c.name);
        auto repo = project(c.name);
        repo->write("sfdx-project.json",
                    R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"other"}]})");
        repo->write("other/main/default/classes/O.cls", "old O");
        repo->write("other/main/default/classes/O.cls-meta.xml", "<ApexClass/>");
        repo->write("other/main/default/objects/Thing__c/Thing__c.object-meta.xml", "<CustomObject/>");
        repo->write("other/main/default/lwc/widget/widget.js", "old widget");
        repo->write("other/main/default/lwc/widget/old.css", "css");
        // The same class in both package directories, each copy with its own text, so that a write
        // to either of them would show.
        repo->write("force-app/main/default/classes/Both.cls", "both here");
        repo->write("force-app/main/default/classes/Both.cls-meta.xml", "<ApexClass/>");
        repo->write("other/main/default/classes/Both.cls", "and there");
        repo->write("other/main/default/classes/Both.cls-meta.xml", "<ApexClass/>");
        repo->commit_all("two package directories");
        const std::string target = c.current ? repo->branch() : "target";
        if (!c.current) repo->git({"branch", "target"});
        const std::string before = repo->head();
        ComponentDifference changed = apex_class("O", "new O");
        changed.change = ChangeKind::Update;
        ComponentDifference both = apex_class("Both", "new both");
        both.change = ChangeKind::Update;
        auto summary = deploy(*repo, branch(target, c.current),
                              {changed, field("Thing__c.New__c"), bundle("widget", {{"widget.js", "new widget"}}), both,
                               apex_class("Fresh", "fresh")});
        ASSERT_TRUE(summary) << summary.error().message();
        ASSERT_EQ(summary->results.size(), 5u);
        // The row at index 3 is the class kept twice and is checked on its own below. The others
        // must succeed in spite of it.
        for (const std::size_t i : {0u, 1u, 2u, 4u}) {
            SCOPED_TRACE(summary->results[i].key.name);
            EXPECT_EQ(summary->results[i].status, domain::ComponentDeploymentStatus::Succeeded);
        }
        EXPECT_EQ(summary->results[3].status, domain::ComponentDeploymentStatus::Failed);
        EXPECT_EQ(summary->results[3].message,
                  "ApexClass Both is kept in two package directories of " + target +
                      " (force-app/main/default/classes/Both.cls, other/main/default/classes/Both.cls); this deploy "
                      "would not know which to update.");
        EXPECT_EQ(committed_paths(*repo, summary->commit),
                  (Texts{"force-app/main/default/classes/Fresh.cls",
                         "force-app/main/default/classes/Fresh.cls-meta.xml", "other/main/default/classes/O.cls",
                         "other/main/default/lwc/widget/old.css", "other/main/default/lwc/widget/widget.js",
                         "other/main/default/objects/Thing__c/fields/New__c.field-meta.xml"}));
        EXPECT_EQ(repo->git({"show", summary->commit + ":other/main/default/classes/O.cls"}), "new O");
        EXPECT_EQ(repo->git({"show", summary->commit + ":other/main/default/lwc/widget/widget.js"}), "new widget");
        EXPECT_EQ(repo->git({"show", summary->commit + ":other/main/default/classes/Both.cls"}), "and there");
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        // Four and not five: the subject counts the components that were written, and the failed
        // row is left out.
        EXPECT_EQ(text::trim(repo->git({"log", "-1", "--format=%s", summary->commit})),
                  "Quillary: 4 component(s) from dev");
        if (c.current) {
            EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/classes/O.cls"));
            EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/lwc/widget"));
            EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
        }
        expect_no_worktree_left(*repo);
    }
}

// A member of a container document (a label) is written into the document of the package directory
// that holds it; a new member goes into the first document, and a member two documents hold fails its
// own row. Every other member of the deploy is still written.
TEST_F(GitDeployTest, AContainerMemberIsWrittenInTheDocumentThatHoldsIt) {
    // Builds a labels document from names and values. Each label is on one line, so the checks
    // below can look for the name and the value next to each other.
    const auto labels = [](std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
        std::string text = "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n";
        for (const auto& [name, value] : members) {
            text += fmt::format("    <labels><fullName>{}</fullName><value>{}</value></labels>\n", name, value);
        }
        return text + "</CustomLabels>\n";
    };
    const std::string first = "force-app/main/default/labels/CustomLabels.labels-meta.xml";
    const std::string second = "other/main/default/labels/CustomLabels.labels-meta.xml";
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in-place" : "worktree");
        auto repo = project(current ? "in-place" : "worktree");
        repo->write("sfdx-project.json",
                    R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"other"}]})");
        // "Twice" is in both documents with different values, and each of the others is in one. A
        // label therefore tells by itself which document it belongs to, and Twice belongs to
        // neither.
        repo->write(first, labels({{"Here", "old"}, {"Twice", "one"}}));
        repo->write(second, labels({{"There", "old"}, {"Twice", "two"}}));
        repo->commit_all("labels in two package directories");
        const std::string target = current ? repo->branch() : "target";
        if (!current) repo->git({"branch", "target"});
        ComponentDifference fresh = label("Fresh", "new");
        // Marked as new, and no document holds it, so it goes into the document of the default
        // package directory.
        fresh.change = ChangeKind::Add;
        auto summary = deploy(*repo, branch(target, current),
                              {label("Here", "new"), label("There", "new"), label("Twice", "new"), fresh});
        ASSERT_TRUE(summary) << summary.error().message();
        std::map<std::string, std::string> results;
        for (const auto& result : summary->results) {
            results[result.key.name] = result.status == domain::ComponentDeploymentStatus::Succeeded
                                           ? "SUCCEEDED"
                                           : "FAILED " + result.message;
        }
        EXPECT_EQ(results, (std::map<std::string, std::string>{
                               {"Fresh", "SUCCEEDED"},
                               {"Here", "SUCCEEDED"},
                               {"There", "SUCCEEDED"},
                               {"Twice", fmt::format("FAILED CustomLabel Twice is kept in two package "
                                                     "directories of {} ({}, {}); this deploy would not know "
                                                     "which to update.",
                                                     target, first, second)},
                           }));
        EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{first, second}));
        const std::string written_first = repo->git({"show", summary->commit + ":" + first});
        const std::string written_second = repo->git({"show", summary->commit + ":" + second});
        EXPECT_NE(written_first.find("<fullName>Here</fullName><value>new</value>"), std::string::npos);
        EXPECT_NE(written_first.find("<fullName>Fresh</fullName><value>new</value>"), std::string::npos);
        EXPECT_EQ(written_first.find("There"), std::string::npos) << written_first;
        // The member that could not be placed keeps its old value here, and in the second document
        // below, although both documents are written again for the other labels.
        EXPECT_NE(written_first.find("<fullName>Twice</fullName><value>one</value>"), std::string::npos);
        EXPECT_NE(written_second.find("<fullName>There</fullName><value>new</value>"), std::string::npos);
        EXPECT_NE(written_second.find("<fullName>Twice</fullName><value>two</value>"), std::string::npos);
        EXPECT_EQ(written_second.find("Here"), std::string::npos) << written_second;
        EXPECT_EQ(written_second.find("Fresh"), std::string::npos) << written_second;
        if (current) {
            EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
        }
        expect_no_worktree_left(*repo);
    }
}

TEST_F(GitDeployTest, ACommitMadeSinceTheCompareIsNeverOverwritten) {
    struct Case {
        std::string name;
        // The branch deployed to, and the branch whose commit the compare read.
        std::function<endpoint::GitBranchRef(const GitRepo&)> ref;
        // The branch that receives the commit made after the compare; empty means the one that is
        // checked out.
        std::string moved;
        std::string file;
        // The sentence expected, with "{current}" for the checked-out branch. Empty means that the
        // deploy must go ahead on top of the later commit.
        std::string refusal;
    };
    const std::string classes(kClasses);
    const std::string old_class = classes + "Old.cls";
    const Case cases[] = {
        {"worktree, the class changed", [](const GitRepo&) { return branch("target"); }, "target", old_class,
         "target changed since the compare in " + old_class + "; compare again."},
        {"worktree, the project file changed", [](const GitRepo&) { return branch("target"); }, "target",
         "sfdx-project.json", "target changed since the compare in sfdx-project.json; compare again."},
        {"worktree, another file changed", [](const GitRepo&) { return branch("target"); }, "target", "notes.txt", ""},
        {"in place, the class changed", [](const GitRepo& repo) { return branch(repo.branch(), true); }, "", old_class,
         "{current} changed since the compare in " + old_class + "; compare again."},
        {"in place, another file changed", [](const GitRepo& repo) { return branch(repo.branch(), true); }, "",
         "notes.txt", ""},
        {"new branch, its base's class changed", [](const GitRepo&) { return branch("topic", false, true, "target"); },
         "target", old_class, "target changed since the compare in " + old_class + "; compare again."},
        {"new branch, another file of its base changed",
         [](const GitRepo&) { return branch("topic", false, true, "target"); }, "target", "notes.txt", ""},
        // The class the deploy updates, given a second place since the compare: a commit the deploy
        // never looked at by its usual path.
        {"worktree, the class came in another folder", [](const GitRepo&) { return branch("target"); }, "target",
         "force-app/main/tdtm/classes/Old.cls",
         "target changed since the compare in force-app/main/tdtm/classes/Old.cls; compare again."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = project(fmt::format("moved{}", n++));
        const std::string current = repo->branch();
        repo->git({"branch", "target"});
        const std::string moved = c.moved.empty() ? current : c.moved;
        // Read before the later commit is made, so it is what the compare saw and not what the
        // branch holds when the deploy runs.
        const std::string compared = repo->head();
        // The commit someone else makes on the branch after the compare read it.
        if (moved != current) repo->git({"checkout", "-q", moved});
        // The project file must stay readable JSON, or the deploy could fail over its form and not
        // over the change. It gets one more package directory; any other file gets a plain line of
        // text.
        repo->write(c.file, c.file == "sfdx-project.json"
                                ? R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"more"}]})"
                                : "changed after the compare");
        const std::string later = repo->commit_all("after the compare");
        if (moved != current) repo->git({"checkout", "-q", current});
        const endpoint::GitBranchRef ref = c.ref(*repo);

        ComponentDifference row = apex_class("Old", "reviewed");
        row.change = ChangeKind::Update;
        auto summary = deploy(*repo, ref, {row}, {}, kDefaultArgumentBudget, ComparedTarget{compared});
        if (!c.refusal.empty()) {
            ASSERT_FALSE(summary);
            std::string refusal = c.refusal;
            // 9 is the length of "{current}". The mark is looked for at the start, which is where
            // the sentences put the branch's name.
            if (refusal.starts_with("{current}")) refusal.replace(0, 9, current);
            EXPECT_EQ(summary.error().message(), refusal);
            EXPECT_EQ(text::trim(repo->git({"rev-parse", moved})), later);
            // The checked-out branch is where this test left it: at the later commit if that was
            // made on it, and otherwise still at the commit the compare read.
            EXPECT_EQ(text::trim(repo->git({"rev-parse", current})), moved == current ? later : compared);
            EXPECT_NE(
                testing::try_git(repo->path(), {"rev-parse", "--verify", "--quiet", "refs/heads/topic"}).exit_code, 0);
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        } else {
            ASSERT_TRUE(summary) << summary.error().message();
            const std::string written = ref.create ? "topic" : ref.name;
            EXPECT_EQ(text::trim(repo->git({"rev-parse", written})), summary->commit);
            // The parent is the later commit and not the one compared. Building on the compared
            // commit would have dropped the other change from the branch.
            EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), later);
            EXPECT_EQ(repo->git({"show", summary->commit + ":" + c.file}), "changed after the compare");
            EXPECT_EQ(repo->git({"show", summary->commit + ":" + old_class}), "reviewed");
        }
        expect_no_worktree_left(*repo);
    }
}

// The compare found a branch with no commit at all. Whatever is there now came later, so every
// file the deploy would write or read has to be looked at as changed since, and other files do no
// harm.
TEST_F(GitDeployTest, ABranchThatHadNoCommitAtTheCompareKeepsWhatWasCommittedSince) {
    struct Case {
        std::string name;
        std::string file;
        std::string refusal;
    };
    const Case cases[] = {
        {"still no commit", "", ""},
        {"a commit of other files", "notes.txt", ""},
        {"a commit of a destination", "sfdx-project.json",
         "{current} changed since the compare in sfdx-project.json; compare again."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo(dir_.path(), fmt::format("fresh{}", n++));
        std::optional<std::string> later;
        if (!c.file.empty()) {
            // The same text goes into notes.txt and into the project file; it matters just for the
            // latter, which has to be valid when the deploy reads it.
            repo.write(c.file, R"({"packageDirectories":[{"path":"force-app","default":true}]})");
            later = repo.commit_all("after the compare");
        }
        const std::string current = repo.branch();
        auto summary = deploy(repo, branch(current, true), {apex_class("Foo", "foo")}, {}, kDefaultArgumentBudget,
                              ComparedTarget{std::nullopt});
        if (!c.refusal.empty()) {
            ASSERT_FALSE(summary);
            std::string refusal = c.refusal;
            refusal.replace(0, 9, current);
            EXPECT_EQ(summary.error().message(), refusal);
            EXPECT_EQ(repo.head(), *later);
            EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        } else {
            ASSERT_TRUE(summary) << summary.error().message();
            EXPECT_EQ(repo.head(), summary->commit);
            if (later) {
                EXPECT_EQ(text::trim(repo.git({"rev-parse", summary->commit + "^"})), *later);
            }
        }
    }
}

// Here the ignored path is free, unlike in IgnoredDestinationsAreRefusedBeforeAnythingIsWritten.
// The file would be new, and the user's own git add would have left it out, so the deploy does not
// put it into the commit behind the ignore rule's back.
TEST_F(GitDeployTest, NewDestinationsThatGitIgnoresAreRefusedBeforeAnythingIsWritten) {
    const struct Case {
        std::string name;
        bool current;
        std::string pattern;
        std::string file;
        ComponentDifference row;
    } cases[] = {
        {"worktree, a file pattern", false, "*.cls", "force-app/main/default/classes/Foo.cls", apex_class("Foo", "f")},
        {"worktree, a folder pattern", false, "force-app/main/default/lwc/fresh/",
         "force-app/main/default/lwc/fresh/fresh.js", bundle("fresh", {{"fresh.js", "js"}})},
        {"worktree, a name git prints quoted", false, "*.js", "force-app/main/default/lwc/fresh/caf\xc3\xa9 \"1\".js",
         bundle("fresh", {{"caf\xc3\xa9 \"1\".js", "js"}})},
        {"in place, a file pattern", true, "Foo.cls", "force-app/main/default/classes/Foo.cls", apex_class("Foo", "f")},
        {"in place, a folder pattern", true, "force-app/main/default/lwc/fresh/",
         "force-app/main/default/lwc/fresh/fresh.js", bundle("fresh", {{"fresh.js", "js"}})},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = project(fmt::format("ignoring{}", n++));
        repo->write(".git/info/exclude", c.pattern + "\n");
        const std::string before = repo->head();
        // Taken before the deploy, because the same log serves all the cases. The count must not
        // have grown afterwards.
        const std::size_t adds = logged_.count("git add");
        auto summary = deploy(*repo, c.current ? branch(repo->branch(), true) : branch("fresh", false, true),
                              {apex_class("Old", "deploy"), c.row});
        ASSERT_FALSE(summary);
        // The repository is named by its folder alone, for example ignoring0, and not by its full
        // path.
        EXPECT_EQ(summary.error().message(), c.file + " is ignored by git in " + repo->path().filename().string() +
                                                 "; this deploy would add a file that git does not track.");
        EXPECT_FALSE(std::filesystem::exists(repo->path() / c.file));
        EXPECT_EQ(testing::read_file(repo->path() / "force-app/main/default/classes/Old.cls"), "old");
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(repo->head(), before);
        EXPECT_NE(testing::try_git(repo->path(), {"rev-parse", "--verify", "--quiet", "refs/heads/fresh"}).exit_code,
                  0);
        EXPECT_EQ(logged_.count("git add"), adds);
        expect_no_worktree_left(*repo);
    }
}

// Whatever the commit or the swap of the branch ended with, the branch, read again, decides: a branch
// that holds the deploy's commit keeps it (the deploy reports it, or says that it could not confirm it),
// and a branch that does not hold it has nothing of the deploy (in place, its working tree neither).
TEST_F(GitDeployTest, TheCommitStepReadsTheBranchAfterEveryOutcome) {
    const struct Case {
        std::string name;
        bool current;
        // A rule may also list arguments. It then stands for one particular use of a command, such
        // as read-tree with -m, and leaves the other uses alone.
        std::vector<test::FailingRunner::Rule> rules;
        // The failure's message, "{commit}" standing for the commit's id; empty: the deploy succeeds.
        std::string message;
        // Whether the branch holds the deploy's commit afterwards.
        bool committed;
    } cases[] = {
        {"the commit was stopped once it was made",
         false,
         {{"commit-tree", test::Failure::RanThenTimedOut}},
         "git could not write this deploy's commit: The git command timed out. Nothing was committed to kept.",
         false},
        {"the swap was stopped once it was made", false, {{"update-ref", test::Failure::RanThenTimedOut}}, "", true},
        {"the swap was stopped, then the branch could not be read",
         false,
         {{"update-ref", test::Failure::RanThenTimedOut},
          {"rev-parse", test::Failure::Exit128, 0, {"--verify", "--quiet", "refs/heads/kept^{commit}"}}},
         "The deploy committed to kept as {commit}, then could not confirm it: The git command timed out. The commit "
         "may be on kept; check its log.",
         true},
        {"the swap timed out before it began",
         false,
         {{"update-ref", test::Failure::TimedOut}},
         "git could not move kept to this deploy's commit: The git command timed out. Nothing was committed to kept.",
         false},
        {"in place, git's two-way merge into the working tree failing",
         true,
         {{"read-tree", test::Failure::Exit128, 0, {"-m"}}},
         "git could not bring the commit into the working tree in {folder}: fatal: chosen failure. Nothing was "
         "committed to {branch}.",
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = project(fmt::format("outcome{}", n++));
        const std::string before = repo->head();
        const std::string branch_name = c.current ? repo->branch() : "kept";
        test::LoggedGateway failing(std::make_unique<test::FailingRunner>(c.rules));
        const GitDeployOrchestrator deployer(failing.gateway, base_, documents_);
        auto summary =
            deployer.deploy_with_fls(repo->path(), c.current ? branch(branch_name, true) : branch("kept", false, true),
                                     {apex_class("Foo", "f")}, {}, "dev", never_);
        // The branch's state is read by the test itself and not through the failing gateway, so
        // the rules that stop the deploy's commands do not reach it. Its exit code says whether
        // the branch exists.
        const testing::GitRun tip =
            testing::try_git(repo->path(), {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch_name});
        if (c.committed) {
            ASSERT_EQ(tip.exit_code, 0);
            const std::string commit(text::trim(tip.out));
            EXPECT_EQ(text::trim(repo->git({"rev-parse", commit + "^"})), before);
            EXPECT_EQ(text::trim(repo->git({"log", "-1", "--format=%s", commit})), "Quillary: 1 component(s) from dev");
            if (c.message.empty()) {
                ASSERT_TRUE(summary) << summary.error().message();
                EXPECT_EQ(summary->commit, commit);
            } else {
                ASSERT_FALSE(summary);
                std::string message = c.message;
                // Looks for the mark again after each replacement, so one that occurs several
                // times is filled in everywhere. It ends because the text put in does not contain
                // the mark.
                for (std::size_t at; (at = message.find("{commit}")) != std::string::npos;)
                    message.replace(at, 8, commit);
                for (std::size_t at; (at = message.find("{branch}")) != std::string::npos;)
                    message.replace(at, 8, branch_name);
                EXPECT_EQ(summary.error().message(), message);
            }
        } else {
            ASSERT_FALSE(summary);
            std::string message = c.message;
            for (std::size_t at; (at = message.find("{folder}")) != std::string::npos;)
                message.replace(at, 8, std::filesystem::canonical(repo->path()).string());
            for (std::size_t at; (at = message.find("{branch}")) != std::string::npos;)
                message.replace(at, 8, branch_name);
            EXPECT_EQ(summary.error().message(), message);
            // A branch that existed is where it was; one the deploy was to make is not there.
            if (c.current) {
                EXPECT_EQ(text::trim(tip.out), before);
                EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/classes/Foo.cls"));
                EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
            } else {
                EXPECT_NE(tip.exit_code, 0);
            }
        }
        // The deploy makes and moves its branch without "git branch" in every one of these
        // outcomes, so there is no branch made early that would have to be deleted after a
        // failure.
        EXPECT_EQ(failing.count("git branch"), 0u);
        expect_no_worktree_left(*repo);
    }
}

}  // namespace
}  // namespace ambrel::deployment::git_deploy
