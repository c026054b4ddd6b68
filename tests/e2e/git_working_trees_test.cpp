// Which working tree a deploy to a branch moves, and when it moves none, end to end: ambrel-server driven
// over stdio by the pinned JSON-RPC client, the repositories real temporary ones, both roads where both
// apply (in place, with the target checked out, and checked out nowhere). The working tree that
// moves is the folder git takes as the one holding the branch, whatever the layout of its git folder; a
// branch that git counts as in use (rebased or bisected anywhere, or a merge, cherry-pick, revert or am
// not concluded where it is checked out) does not move; the repository is the folder named, byte for
// byte; git's own variables in the server's environment send nothing elsewhere; and a failure while git
// writes the files, or a last-moment change of HEAD, ends as git's own commands would end. A deploy
// registers no worktree, and removes only what carries its own record: its private folders and those of
// servers that ended, known by what a live process holds, never another working tree's registration.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/two_branches.hpp"
#include "support/blocking_git.hpp"
#include "support/git_repo.hpp"
#include "support/mode_bits.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e::working_trees {
using two_branches::commit_all;
using two_branches::deploy;
using two_branches::deploy_script;
using two_branches::Ending;
using two_branches::ending_of;
using two_branches::expect_deployed;
using two_branches::init_repository;
using two_branches::kAdded;
using two_branches::kAddedOnFeature;
using two_branches::kBothSucceeded;
using two_branches::kFeature;
using two_branches::kKept;
using two_branches::kKeptOnFeature;
using two_branches::kKeptOnMain;
using two_branches::kLwc;
using two_branches::kRoads;
using two_branches::make_branches;
using two_branches::put;
using two_branches::Road;
using two_branches::shown;
using two_branches::status_of;
using two_branches::tail;
using two_branches::tip;
using two_branches::worktree_count;
using two_branches::wrapped_git;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Runs the session on another thread while `act` runs on this one. A `BlockingGit` that holds a command of
// the deploy is made before: the server finds the `git` first on PATH as it starts.
SessionOutput run_while(const fs::path& root, bj::object script, const std::function<void()>& act) {
    SessionOutput session;
    std::thread running([&] { session = run_session(root, std::move(script)); });
    act();
    running.join();
    return session;
}

// The layouts of a repository's git folder that git supports for the folder the user names: `.git` a
// link to another working tree's `.git`, a git folder kept apart (`git init --separate-git-dir`), and
// `.git` a link to a folder named like a bare repository. Each deploy moves the named folder and leaves
// its status clean; the other working tree of a shared git folder gets nothing of it.
TEST(GitWorkingTrees, TheFolderNamedMovesWhateverItsGitFolderIsLike) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const struct Layout {
        std::string name;
        std::function<void(const fs::path& root, const fs::path& repo, bool in_place)> make;
        // A folder that must not get the deploy's files.
        std::string untouched;
    } layouts[] = {
        {".git a link to another working tree's .git",
         [](const fs::path& root, const fs::path& repo, bool in_place) {
             init_repository(root / "other");
             make_branches(root / "other", in_place);
             fs::create_directories(repo);
             fs::create_directory_symlink("../other/.git", repo / ".git");
             run_git(repo, {"reset", "-q", "--hard"});
         },
         "other"},
        {"a git folder kept apart",
         [](const fs::path& root, const fs::path& repo, bool in_place) {
             init_repository(repo, {"--separate-git-dir", (root / "kept-apart").string()});
             make_branches(repo, in_place);
         },
         ""},
        {".git a link to a folder named like a bare repository",
         [](const fs::path& root, const fs::path& repo, bool in_place) {
             init_repository(root / "seed");
             make_branches(root / "seed", in_place);
             fs::rename(root / "seed/.git", root / "store.git");
             fs::create_directories(repo);
             fs::create_directory_symlink("../store.git", repo / ".git");
             run_git(repo, {"reset", "-q", "--hard"});
         },
         "seed"},
    };
    for (const Layout& layout : layouts) {
        for (const Road& road : kRoads) {
            SCOPED_TRACE(layout.name + ", " + road.name);
            TempDir root;
            const fs::path repo = root.path() / "repo";
            layout.make(root.path(), repo, road.in_place);
            const std::string before = tip(repo);
            const Ending ending = deploy(root.path(), repo, road.in_place);
            ASSERT_FALSE(ending.error) << *ending.error;
            EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
            expect_deployed(repo, before);
            if (road.in_place) {
                EXPECT_EQ(read_file(repo / kAdded), kAddedOnFeature);
                EXPECT_EQ(read_file(repo / kKept), kKeptOnFeature);
            }
            EXPECT_EQ(status_of(repo), "");
            if (!layout.untouched.empty()) {
                EXPECT_FALSE(fs::exists(root.path() / layout.untouched / kAdded));
                EXPECT_EQ(read_file(root.path() / layout.untouched / kKept), kKeptOnMain);
            }
            EXPECT_EQ(worktree_count(repo), 1u);
        }
    }
}

// A branch git counts as in use does not move, on either road: rebased or bisected in the repository's own
// working tree or in a linked one (git's HEAD is then detached there, and the rebase names the branch), or
// checked out where a merge, cherry-pick, revert or am has not been concluded. The deploy says which working
// tree and what to do; the branch, the operation and the working tree stay as they were.
TEST(GitWorkingTrees, ABranchGitCountsInUseDoesNotMove) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    // main's further commits: notes.txt made, then changed; "side", made from the first, changes it otherwise.
    const auto notes = [](const fs::path& repo) {
        return [repo] {
            put(repo, "notes.txt", "a\n");
            commit_all(repo, "Notes");
            run_git(repo, {"branch", "side"});
            put(repo, "notes.txt", "c\n");
            commit_all(repo, "Notes changed");
            run_git(repo, {"checkout", "-q", "side"});
            put(repo, "notes.txt", "b\n");
            commit_all(repo, "Notes on the side");
            run_git(repo, {"checkout", "-q", std::string(kMain)});
        };
    };
    const std::string break_first = "sequence.editor=sed -i '1i break'";
    const struct Case {
        std::string name;
        // The deploy's road: main checked out in the repository when it began.
        bool in_place;
        // What the user started; the folder it runs in, relative to the root.
        std::string folder;
        std::vector<std::vector<std::string>> started;
        std::string sentence;
        // What ends it, after which main is where it was.
        std::vector<std::string> end;
    } cases[] = {
        {"a rebase stopped in the repository",
         false,
         "repo",
         {{"checkout", "-q", "main"}, {"-c", break_first, "rebase", "-q", "-i", "HEAD~1"}},
         "main is being rebased in {repo}, so nothing was committed to it. Continue the rebase there (git rebase "
         "--continue) or abort it (git rebase --abort), then compare and deploy again.",
         {"rebase", "--abort"}},
        {"a rebase stopped in a linked worktree",
         false,
         "linked",
         {{"-c", break_first, "rebase", "-q", "-i", "HEAD~1"}},
         "main is being rebased in {linked}, so nothing was committed to it. Continue the rebase there (git rebase "
         "--continue) or abort it (git rebase --abort), then compare and deploy again.",
         {"rebase", "--abort"}},
        {"a bisect in the repository",
         false,
         "repo",
         {{"checkout", "-q", "main"}, {"bisect", "start", "main", "main~2"}},
         "main is being bisected in {repo}, so nothing was committed to it. End the bisect there (git bisect reset), "
         "then compare and deploy again.",
         {"bisect", "reset"}},
        {"a merge not concluded",
         true,
         "repo",
         {{"merge", "-q", "--no-commit", "--no-ff", "--strategy-option=theirs", "side"}},
         "The working tree in {repo} has not concluded its merge (MERGE_HEAD exists), so nothing was committed to "
         "main. Conclude or abort the merge there, then compare and deploy again.",
         {"merge", "--abort"}},
        {"a cherry-pick stopped",
         true,
         "repo",
         {{"cherry-pick", "side"}},
         "The working tree in {repo} has not concluded its cherry-pick (CHERRY_PICK_HEAD exists), so nothing was "
         "committed to main. Conclude or abort the cherry-pick there, then compare and deploy again.",
         {"cherry-pick", "--abort"}},
        {"a revert stopped",
         true,
         "repo",
         {{"revert", "--no-edit", "main~1"}},
         "The working tree in {repo} has not concluded its revert (REVERT_HEAD exists), so nothing was committed to "
         "main. Conclude or abort the revert there, then compare and deploy again.",
         {"revert", "--abort"}},
        {"an am stopped",
         true,
         "repo",
         {{"am", "-q", "../side.patch"}},
         "The working tree in {repo} has not concluded its am (rebase-apply exists), so nothing was committed to main. "
         "Conclude or abort the am there, then compare and deploy again.",
         {"am", "--abort"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        make_branches(repo, c.in_place, notes(repo));
        if (c.folder == "linked") run_git(repo, {"worktree", "add", "-q", (root.path() / "linked").string(), "main"});
        put(root.path(), "side.patch", run_git(repo, {"format-patch", "-1", "side", "--stdout"}));
        const fs::path folder = root.path() / c.folder;
        const std::string before = tip(repo);
        for (const auto& args : c.started) (void)try_git(folder, args);
        const std::string head = trimmed(run_git(folder, {"rev-parse", "HEAD"}));

        const Ending ending = deploy(root.path(), repo, c.in_place);
        ASSERT_TRUE(ending.error) << tail(ending.session);
        const std::string sentence =
            fmt::format(fmt::runtime(c.sentence), fmt::arg("repo", shown(repo)), fmt::arg("linked", shown(folder)));
        EXPECT_NE(ending.error->find(sentence), std::string::npos) << *ending.error;
        EXPECT_EQ(tip(repo), before);
        EXPECT_EQ(trimmed(run_git(folder, {"rev-parse", "HEAD"})), head);
        EXPECT_EQ(worktree_count(repo), c.folder == "linked" ? 2u : 1u);
        EXPECT_FALSE(fs::exists(folder / kAdded));
        run_git(folder, c.end);
        EXPECT_EQ(tip(repo), before);
        EXPECT_EQ(read_file(folder / kKept), kKeptOnMain);
    }
}

// A branch git counts in use elsewhere than where it is checked out does not move, on either road: listed in
// the update-refs of a rebase under way (`git rebase --update-refs`, stopped at a break) in a linked worktree
// or in the repository, rebased where another branch was checked out since, and rebased or bisected in a
// linked worktree that was then locked (its drive away) and moved, whose states git reads from that
// worktree's own git folder. The deploy names the working tree
// as git lists it; the branch stays, and the user's operation ends as it would have without the deploy.
TEST(GitWorkingTrees, ABranchInUseWhereGitCannotRunOrByAnUpdateRefsRebaseDoesNotMove) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string break_first = "sequence.editor=sed -i '1i break'";
    const std::string rebased =
        "main is being rebased in {folder}, so nothing was committed to it. Continue the rebase there (git rebase "
        "--continue) or abort it (git rebase --abort), then compare and deploy again.";
    const std::string updated =
        "main is to be updated by the rebase under way in {folder} (git rebase --update-refs), so nothing was "
        "committed to it. Continue the rebase there (git rebase --continue) or abort it (git rebase --abort), then "
        "compare and deploy again.";
    const std::string bisected =
        "main is being bisected in {folder}, so nothing was committed to it. End the bisect there (git bisect reset), "
        "then compare and deploy again.";
    // "stack", a commit on main, rebased with --update-refs in `folder` from main's parent: main is listed.
    const auto stack_rebase = [break_first](const fs::path& folder) {
        put(folder, "stack.txt", "stacked\n");
        commit_all(folder, "Stacked");
        run_git(folder, {"-c", break_first, "rebase", "-q", "-i", "--update-refs", "HEAD~2"});
    };
    const struct Case {
        std::string name;
        bool in_place;
        // Where the user's operation runs ("repo" or "linked"), and whether that linked worktree is then
        // locked and moved away.
        std::string folder;
        bool away;
        std::function<void(const fs::path& repo, const fs::path& linked)> start;
        std::string sentence;
        std::vector<std::string> end;
    } cases[] = {
        {"an update-refs rebase in a linked worktree",
         false,
         "linked",
         false,
         [&](const fs::path& repo, const fs::path& linked) {
             run_git(repo, {"worktree", "add", "-q", "-b", "stack", linked.string(), std::string(kMain)});
             stack_rebase(linked);
         },
         updated,
         {"rebase", "--continue"}},
        {"an update-refs rebase in a linked worktree, main checked out since",
         true,
         "linked",
         false,
         [&](const fs::path& repo, const fs::path& linked) {
             run_git(repo, {"worktree", "add", "-q", "-b", "stack", linked.string(), std::string(kMain)});
             stack_rebase(linked);
             run_git(repo, {"checkout", "-q", std::string(kMain)});
         },
         updated,
         {"rebase", "--continue"}},
        {"an update-refs rebase in the repository",
         false,
         "repo",
         false,
         [&](const fs::path& repo, const fs::path&) {
             run_git(repo, {"checkout", "-q", "-b", "stack", std::string(kMain)});
             stack_rebase(repo);
         },
         updated,
         {"rebase", "--continue"}},
        {"a rebase in the repository, another branch checked out there since",
         false,
         "repo",
         false,
         [&](const fs::path& repo, const fs::path&) {
             run_git(repo, {"checkout", "-q", std::string(kMain)});
             run_git(repo, {"-c", break_first, "rebase", "-q", "-i", "HEAD~1"});
             run_git(repo, {"checkout", "-q", std::string(kFeature)});
         },
         rebased,
         {"rebase", "--abort"}},
        {"a rebase in a linked worktree locked and moved away",
         false,
         "linked",
         true,
         [&](const fs::path& repo, const fs::path& linked) {
             run_git(repo, {"worktree", "add", "-q", linked.string(), std::string(kMain)});
             run_git(linked, {"-c", break_first, "rebase", "-q", "-i", "HEAD~1"});
         },
         rebased,
         {"rebase", "--abort"}},
        {"a rebase in a linked worktree locked and moved away, main checked out here",
         true,
         "linked",
         true,
         [&](const fs::path& repo, const fs::path& linked) {
             run_git(repo, {"checkout", "-q", std::string(kMain)});
             run_git(repo, {"worktree", "add", "-q", "--force", linked.string(), std::string(kMain)});
             run_git(linked, {"-c", break_first, "rebase", "-q", "-i", "HEAD~1"});
         },
         rebased,
         {"rebase", "--abort"}},
        {"a bisect in a linked worktree locked and moved away",
         false,
         "linked",
         true,
         [&](const fs::path& repo, const fs::path& linked) {
             run_git(repo, {"worktree", "add", "-q", linked.string(), std::string(kMain)});
             run_git(linked, {"bisect", "start", std::string(kMain), std::string(kMain) + "~2"});
         },
         bisected,
         {"bisect", "reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        const fs::path linked = root.path() / "linked";
        const fs::path away = root.path() / "away";
        init_repository(repo);
        make_branches(repo, false, [&] {
            put(repo, "notes.txt", "a\n");
            commit_all(repo, "Notes");
            put(repo, "notes.txt", "b\n");
            commit_all(repo, "Notes changed");
        });
        const std::string before = tip(repo);
        c.start(repo, linked);
        const fs::path folder = c.folder == "repo" ? repo : linked;
        const std::string named = shown(folder);
        const std::string head = trimmed(run_git(folder, {"rev-parse", "HEAD"}));
        if (c.away) {
            run_git(repo, {"worktree", "lock", "--reason", "its drive is away", linked.string()});
            fs::rename(linked, away);
        }

        const Ending ending = deploy(root.path(), repo, c.in_place);
        EXPECT_TRUE(ending.error) << ending.details;
        const std::string error = ending.error.value_or("");
        const std::string sentence = fmt::format(fmt::runtime(c.sentence), fmt::arg("folder", named));
        EXPECT_NE(error.find(sentence), std::string::npos) << error;
        EXPECT_EQ(tip(repo), before);
        EXPECT_EQ(worktree_count(repo), c.folder == "linked" ? 2u : 1u);
        if (c.in_place) {
            EXPECT_FALSE(fs::exists(repo / kAdded));
        }
        if (c.away) {
            fs::rename(away, linked);
            run_git(repo, {"worktree", "unlock", linked.string()});
        }
        EXPECT_EQ(trimmed(run_git(folder, {"rev-parse", "HEAD"})), head);
        const GitRun ended = try_git(folder, c.end);
        EXPECT_EQ(ended.exit_code, 0) << ended.err;
        EXPECT_EQ(tip(repo), before);
        EXPECT_EQ(read_file(folder / kKept), kKeptOnMain);
        EXPECT_FALSE(fs::exists(folder / kAdded));
    }
}

// A reference-transaction hook of the user's that moves the branch back right after the deploy moved it: the
// deploy does not answer SUCCEEDED with the branch elsewhere than its commit, on either road, and the working
// tree that has the branch keeps its files.
TEST(GitWorkingTrees, ABranchAHookMovesBackIsNoSuccess) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        make_branches(repo, road.in_place);
        put(repo, ".git/hooks/reference-transaction",
            "#!/bin/sh\n[ \"$1\" = committed ] || exit 0\n[ -n \"$MOVED_BACK\" ] && exit 0\nwhile read old new ref; "
            "do\n"
            "  if [ \"$ref\" = refs/heads/main ] && [ \"$old\" != 0000000000000000000000000000000000000000 ]; then\n"
            "    MOVED_BACK=1 git update-ref refs/heads/main \"$old\"\n  fi\ndone\nexit 0\n");
        fs::permissions(repo / ".git/hooks/reference-transaction", fs::perms::owner_all);
        const std::string before = tip(repo);
        const Ending ending = deploy(root.path(), repo, road.in_place);
        ASSERT_TRUE(ending.error) << ending.details << tail(ending.session);
        EXPECT_EQ(tip(repo), before);
        if (road.in_place) {
            EXPECT_FALSE(fs::exists(repo / kAdded));
            EXPECT_EQ(read_file(repo / kKept), kKeptOnMain);
        }
        EXPECT_NE(ending.error->find("main moved again right after this deploy moved it to its commit "),
                  std::string::npos)
            << *ending.error;
        EXPECT_NE(ending.error->find(fmt::format(
                      ": it is at {} now, so this deploy's commit is not main's tip. A reference-transaction hook "
                      "of the repository may have moved it; check its log, then compare again.",
                      before)),
                  std::string::npos)
            << *ending.error;
        EXPECT_EQ(ending.error->find("no longer names"), std::string::npos) << *ending.error;
        EXPECT_EQ(status_of(repo), "");
        EXPECT_EQ(worktree_count(repo), 1u);
    }
}

// A post-checkout hook of the user's that would stage an edit when a checkout runs never runs as the deploy makes
// its commit: the deploy's commit holds the deploy's paths alone, on either road, and the user's files get
// nothing else.
TEST(GitWorkingTrees, TheCommitHoldsOnlyTheDeploysPaths) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        make_branches(repo, road.in_place, [&] {
            put(repo, "README.md", "# project\n");
            commit_all(repo, "Readme");
        });
        put(repo, ".git/hooks/post-checkout",
            "#!/bin/sh\necho 'staged by a hook' >> README.md && git add README.md && echo 'new' > hooked.txt && "
            "git add hooked.txt\n");
        fs::permissions(repo / ".git/hooks/post-checkout", fs::perms::owner_all);
        const std::string before = tip(repo);
        const Ending ending = deploy(root.path(), repo, road.in_place);
        ASSERT_FALSE(ending.error) << *ending.error;
        EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
        expect_deployed(repo, before);
        const std::string after = tip(repo);
        EXPECT_EQ(run_git(repo, {"diff-tree", "-r", "--name-only", "--no-commit-id", before, after}),
                  fmt::format("{}\n{}-meta.xml\n{}\n", kAdded, kAdded, kKept));
        EXPECT_EQ(run_git(repo, {"show", after + ":README.md"}), "# project\n");
        if (road.in_place) {
            EXPECT_EQ(read_file(repo / "README.md"), "# project\n");
            EXPECT_FALSE(fs::exists(repo / "hooked.txt"));
            EXPECT_EQ(status_of(repo), "");
        }
        EXPECT_EQ(worktree_count(repo), 1u);
    }
}

// The repository is the folder the user named, byte for byte: a folder whose name ends in a space or a tab
// beside one named without it gets the deploy, and the other nothing.
TEST(GitWorkingTrees, TheRepositoryIsTheFolderNamedByteForByte) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const std::string ending_with : {" ", "\t"}) {
        for (const Road& road : kRoads) {
            SCOPED_TRACE(fmt::format("a name ending in {}, {}", ending_with == " " ? "a space" : "a tab", road.name));
            TempDir root;
            const fs::path plain = root.path() / "repo";
            const fs::path named = root.path() / ("repo" + ending_with);
            for (const fs::path& folder : {plain, named}) {
                init_repository(folder);
                make_branches(folder, road.in_place);
            }
            const std::string plain_before = tip(plain);
            const std::string before = tip(named);
            const Ending ending = deploy(root.path(), named, road.in_place);
            ASSERT_FALSE(ending.error) << *ending.error;
            EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
            expect_deployed(named, before);
            EXPECT_EQ(status_of(named), "");
            EXPECT_EQ(tip(plain), plain_before);
            EXPECT_FALSE(fs::exists(plain / kAdded));
            EXPECT_EQ(status_of(plain), "");
        }
    }
}

// git's repository variables in the server's environment (as an editor that `git commit` started hands
// them on) send no git run of the server elsewhere: the deploy lands in the repository named, its index
// staging nothing, and the file or repository they name gets nothing.
TEST(GitWorkingTrees, GitsOwnVariablesCannotSendTheDeployElsewhere) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const struct Case {
        std::string variable;
        // The value, below the root.
        std::string value;
    } cases[] = {
        {"GIT_INDEX_FILE", "stray-index"},
        {"GIT_DIR", "decoy/.git"},
        {"GIT_WORK_TREE", "decoy"},
        {"GIT_COMMON_DIR", "decoy/.git"},
        {"GIT_OBJECT_DIRECTORY", "decoy/.git/objects"},
    };
    for (const Case& c : cases) {
        for (const Road& road : kRoads) {
            SCOPED_TRACE(c.variable + ", " + road.name);
            TempDir root;
            const fs::path repo = root.path() / "repo";
            const fs::path decoy = root.path() / "decoy";
            for (const fs::path& folder : {repo, decoy}) {
                init_repository(folder);
                make_branches(folder, road.in_place);
            }
            const std::string decoy_before = tip(decoy);
            const std::string before = tip(repo);
            const Ending ending =
                deploy(root.path(), repo, road.in_place, {{c.variable, (root.path() / c.value).string()}});
            ASSERT_FALSE(ending.error) << *ending.error;
            EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
            expect_deployed(repo, before);
            EXPECT_EQ(status_of(repo), "");
            EXPECT_FALSE(fs::exists(root.path() / "stray-index"));
            EXPECT_EQ(tip(decoy), decoy_before);
            EXPECT_EQ(status_of(decoy), "");
            EXPECT_FALSE(fs::exists(decoy / kAdded));
            EXPECT_NE(try_git(decoy, {"cat-file", "-e", tip(repo)}).exit_code, 0);
        }
    }
}

// A failure while git writes the files into the working tree that takes the commit (a folder it cannot
// write, a full disk, a git killed part of the way) leaves nothing of the deploy: what git wrote goes back,
// the branch and the index stay, and the deploy says it failed without calling any file the user's.
TEST(GitWorkingTrees, AFailureWhileGitWritesTheFilesLeavesNothingOfTheDeploy) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string big = kClasses + "Big.cls";
    const std::string fresh = kLwc + "fresh/";
    const struct Case {
        std::string name;
        // A `git` of the server's that fails as the case says, none for a read-only folder.
        std::string prelude;
    } cases[] = {
        {"a folder git cannot write", ""},
        {"a full disk", "trap '' XFSZ; ulimit -f 64"},
        {"a git killed part of the way", "ulimit -f 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        make_branches(repo, true, [&] {
            put(repo, kLwc + "card/card.js", "export default class Card {}\n");
            put(repo, kLwc + "card/card.js-meta.xml", kBundleMeta);
            commit_all(repo, "A card");
            run_git(repo, {"checkout", "-q", std::string(kFeature)});
            put(repo, big, "public class Big {\n" + std::string(300 * 1024, ' ') + "\n}\n");
            put(repo, big + "-meta.xml", kSidecar);
            put(repo, fresh + "fresh.js", "export default class Fresh {}\n");
            put(repo, fresh + "fresh.js-meta.xml", kBundleMeta);
            commit_all(repo, "More");
            run_git(repo, {"checkout", "-q", std::string(kMain)});
        });
        const std::string before = tip(repo);
        const std::string index = run_git(repo, {"ls-files", "-s"});
        bj::array steps{
            step("workflow/selectSource", {{"endpoint", git_endpoint(repo, kFeature)}}, {"selecting"}),
            step("workflow/selectTarget", {{"endpoint", git_endpoint(repo, kMain, true)}}, {"selecting"}),
            step("workflow/selectMetadataType", {{"metadataType", "ApexClass"}, {"currentSelection", bj::array{}}},
                 {"selecting"}),
            step(
                "workflow/selectMetadataType",
                {{"metadataType", "LightningComponentBundle"}, {"currentSelection", bj::array{"Added", "Big", "Kept"}}},
                {"selecting"}),
            step("workflow/compare", {{"currentSelection", bj::array{"fresh"}}}, {"reviewing"}),
            step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}}, {"error", "results"}),
        };
        Ending ending;
        if (c.prelude.empty()) {
            fs::permissions(repo / kLwc, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
            const ModeBitsBind bind;
            if (!bind.holds()) AMBREL_SKIP_UNLESS_CI(bind.why_not());
            ending = ending_of(run_session(root.path(), {{"steps", std::move(steps)}}));
        } else {
            ending = ending_of(run_session(root.path(), {{"steps", std::move(steps)}},
                                           wrapped_git(root.path() / "wrapper", "read-tree", c.prelude)));
        }
        fs::permissions(repo / kLwc, fs::perms::owner_all);
        ASSERT_TRUE(ending.error) << tail(ending.session);
        EXPECT_NE(ending.error->find(
                      fmt::format("git could not bring the commit into the working tree in {}: ", shown(repo))),
                  std::string::npos)
            << *ending.error;
        EXPECT_NE(ending.error->find(" Nothing was committed to main."), std::string::npos) << *ending.error;
        EXPECT_EQ(ending.error->find("uncommitted changes"), std::string::npos) << *ending.error;
        EXPECT_EQ(tip(repo), before);
        EXPECT_EQ(run_git(repo, {"ls-files", "-s"}), index);
        EXPECT_EQ(status_of(repo), "");
        for (const std::string& path : {kAdded, big, fresh + "fresh.js"}) EXPECT_FALSE(fs::exists(repo / path)) << path;
        EXPECT_FALSE(fs::exists(repo / fresh));
        EXPECT_EQ(read_file(repo / kKept), kKeptOnMain);
        EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
        EXPECT_EQ(worktree_count(repo), 1u);
    }
}

// A repository's first commit while the user checks out a new unborn branch (which takes no index lock):
// the deploy holds HEAD's own lock from its look at HEAD to its write of HEAD, as git does, so either the
// user's command fails and the commit lands with HEAD naming it, or the user's command went first and
// nothing is committed; never HEAD pointed back over the user's choice.
TEST(GitWorkingTrees, AFirstCommitTakesHeadsOwnLock) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const fs::path source = root.path() / "source";
    const fs::path repo = root.path() / "empty";
    init_repository(source);
    make_branches(source, false);
    init_repository(repo);
    run_git(repo, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
    bj::object script = deploy_script(repo, false, source);
    GitRun user;
    bool started = false;
    BlockingGit git(root.path() / "held-read-tree", "read-tree", BlockingGit::Hold::UntilReleased, {}, 0);
    const SessionOutput session = run_while(root.path(), std::move(script), [&] {
        started = git.wait_until_started();
        user = try_git(repo, {"checkout", "-q", "-b", "mine"});
        git.release();
    });
    const Ending ending = ending_of(session);
    ASSERT_TRUE(started) << tail(session);
    const GitRun head = try_git(repo, {"symbolic-ref", "HEAD"});
    const GitRun main = try_git(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/main"});
    if (user.exit_code == 0) {
        EXPECT_EQ(trimmed(head.out), "refs/heads/mine");
        EXPECT_TRUE(ending.error) << tail(ending.session);
        EXPECT_NE(main.exit_code, 0);
        EXPECT_FALSE(fs::exists(repo / kAdded));
    } else {
        ASSERT_FALSE(ending.error) << *ending.error;
        EXPECT_EQ(trimmed(head.out), "refs/heads/main");
        EXPECT_EQ(main.exit_code, 0);
        EXPECT_EQ(read_file(repo / kAdded), kAddedOnFeature);
        EXPECT_EQ(status_of(repo), "");
    }
    EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
    EXPECT_FALSE(fs::exists(repo / ".git/HEAD.lock"));
}

// HEAD changed by the user right after the branch moved (git branch -m, update-ref --no-deref), in place:
// where HEAD still resolves to the deploy's commit, the working tree keeps it, its index holding it, and the
// deploy says where the commit is; where HEAD resolves elsewhere, the files, the index and the branch go back.
TEST(GitWorkingTrees, HeadChangedRightAfterTheBranchMovedEndsAsGitWould) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const struct Case {
        std::string name;
        std::function<void(const fs::path& repo, const std::string& before)> act;
        // The note of a deploy that kept its commit; empty when it went back.
        std::string note;
    } cases[] = {
        {"the branch renamed",
         [](const fs::path& repo, const std::string&) {
             run_git(repo, {"branch", "-m", "main", "renamed"});
         },
         "HEAD in {repo} now names renamed, which holds the commit."},
        {"HEAD detached at the commit",
         [](const fs::path& repo, const std::string&) {
             run_git(repo, {"update-ref", "--no-deref", "HEAD", "HEAD"});
         },
         "HEAD in {repo} is detached at the commit."},
        {"HEAD detached elsewhere",
         [](const fs::path& repo, const std::string& before) {
             run_git(repo, {"update-ref", "--no-deref", "HEAD", before});
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        make_branches(repo, true);
        const std::string before = tip(repo);
        const std::string index = run_git(repo, {"ls-files", "-s"});
        BlockingGit git(root.path() / "held-swap", "update-ref", BlockingGit::Hold::AfterRun, {}, 0);
        const SessionOutput session = run_while(root.path(), deploy_script(repo, true), [&] {
            const bool started = git.wait_until_started();
            EXPECT_TRUE(started);
            if (started) c.act(repo, before);
            git.release();
        });
        const Ending ending = ending_of(session);
        if (!c.note.empty()) {
            ASSERT_FALSE(ending.error) << *ending.error;
            EXPECT_EQ(ending.results, kBothSucceeded);
            EXPECT_NE(ending.details.find(fmt::format(fmt::runtime(c.note), fmt::arg("repo", shown(repo)))),
                      std::string::npos)
                << ending.details;
            const std::string commit = trimmed(run_git(repo, {"rev-parse", "HEAD"}));
            EXPECT_NE(commit, before);
            EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", commit + "^"})), before);
            EXPECT_EQ(read_file(repo / kAdded), kAddedOnFeature);
            EXPECT_EQ(status_of(repo), "");
        } else {
            ASSERT_TRUE(ending.error) << tail(ending.session);
            EXPECT_NE(
                ending.error->find(fmt::format(
                    "HEAD in {} no longer names main, so nothing was committed to main. Compare again.", shown(repo))),
                std::string::npos)
                << *ending.error;
            EXPECT_EQ(tip(repo), before);
            EXPECT_EQ(run_git(repo, {"ls-files", "-s"}), index);
            EXPECT_FALSE(fs::exists(repo / kAdded));
            EXPECT_EQ(read_file(repo / kKept), kKeptOnMain);
            EXPECT_EQ(status_of(repo), "");
        }
        EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
    }
}

// Where the target is checked out nowhere, a working tree whose index.lock another git holds when the deploy looks for
// the working tree that has the branch (a checkout of it may be under way there) ends the deploy with nothing
// committed, naming that folder and its lock, which stays the other git's.
TEST(GitWorkingTrees, AnotherGitsIndexLockInAnyWorkingTreeStopsTheWorktreeRoad) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const fs::path repo = root.path() / "repo";
    const fs::path linked = root.path() / "linked";
    init_repository(repo);
    make_branches(repo, false);
    run_git(repo, {"worktree", "add", "-q", linked.string(), std::string(kFeature)});
    const fs::path lock = fs::path(trimmed(run_git(linked, {"rev-parse", "--git-path", "index.lock"})));
    std::ofstream(lock) << "held";
    const std::string before = tip(repo);
    const Ending ending = deploy(root.path(), repo, false);
    ASSERT_TRUE(ending.error) << tail(ending.session);
    EXPECT_NE(ending.error->find(fmt::format("Another git command is running in {}, or one was stopped there before "
                                             "it ended: {} exists, so nothing was committed to main. Deploy again "
                                             "once it has ended; if no git command runs there, remove that file.",
                                             shown(linked), shown(lock))),
              std::string::npos)
        << *ending.error;
    EXPECT_EQ(tip(repo), before);
    EXPECT_EQ(read_file(lock), "held");
    EXPECT_EQ(worktree_count(repo), 2u);
}

// A file the user saves once the files moved, when the deploy then backs out (the repository's
// reference-transaction hook refuses the branch's move): the file keeps what the user saved, and the
// deploy names it and says that it holds the deploy's version with the user's change.
TEST(GitWorkingTrees, AFileSavedBeforeTheDeployBacksOutIsNamed) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const fs::path repo = root.path() / "repo";
    init_repository(repo);
    make_branches(repo, true);
    put(repo, ".git/hooks/reference-transaction",
        "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\nwhile read old new ref; do\n  if [ \"$ref\" = refs/heads/main ]; "
        "then "
        "echo 'main is frozen' >&2; exit 1; fi\ndone\nexit 0\n");
    fs::permissions(repo / ".git/hooks/reference-transaction", fs::perms::owner_all);
    const std::string before = tip(repo);
    const std::string index = run_git(repo, {"ls-files", "-s"});
    const std::string saved = std::string(kAddedOnFeature) + "// mine\n";
    BlockingGit git(root.path() / "held-swap", "update-ref", BlockingGit::Hold::UntilReleased, {}, 0);
    const SessionOutput session = run_while(root.path(), deploy_script(repo, true), [&] {
        const bool started = git.wait_until_started();
        EXPECT_TRUE(started);
        EXPECT_EQ(read_file(repo / kAdded), kAddedOnFeature);
        put(repo, kAdded, saved);
        git.release();
    });
    const Ending ending = ending_of(session);
    ASSERT_TRUE(ending.error) << tail(ending.session);
    EXPECT_NE(ending.error->find("main is frozen"), std::string::npos) << *ending.error;
    EXPECT_NE(ending.error->find("Nothing was committed to main"), std::string::npos) << *ending.error;
    EXPECT_NE(ending.error->find(fmt::format("These files were saved in {} after this deploy wrote them, so they keep "
                                             "what was saved there, which may hold this deploy's version of them: {}.",
                                             shown(repo), kAdded)),
              std::string::npos)
        << *ending.error;
    EXPECT_EQ(tip(repo), before);
    EXPECT_EQ(run_git(repo, {"ls-files", "-s"}), index);
    EXPECT_EQ(read_file(repo / kAdded), saved);
    EXPECT_EQ(read_file(repo / kKept), kKeptOnMain);
    EXPECT_EQ(status_of(repo), "?? " + kAdded + "\n");
}

// The folder where the server keeps the private folders of its deploys' indexes, made as the server makes it.
fs::path worktrees_folder(const fs::path& root) {
    const fs::path folder = root / "workspace/quillary";
    fs::create_directories(folder);
    return folder;
}

// A process id no process has: the kernel gives only ids below its maximum.
std::string gone_process() {
    std::string max = trimmed(read_file("/proc/sys/kernel/pid_max"));
    return max.empty() ? "4194304" : max;
}

// Whether git still knows the linked worktree at `folder` (its registration, whether or not the folder is there).
bool registered(const fs::path& repo, const fs::path& folder) {
    const std::string listed = run_git(repo, {"worktree", "list", "--porcelain"});
    const fs::path named = fs::weakly_canonical(folder);
    for (const auto& line : lines(listed)) {
        if (line == "worktree " + named.string()) return true;
    }
    return false;
}

// The names in the server's folder that start like the names of its deploys' private folders.
std::vector<std::string> deploy_entries(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(worktrees_folder(root))) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("git-index-")) names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
}

// A server killed once the branch moved: the working tree's index holds the commit already (it is installed
// before the branch moves, as `git merge` orders it), so once the stale lock is gone nothing is staged or
// changed and the next commit keeps the deploy. A server killed while it commits makes no worktree; the private
// folder of its index that it left in the workspace is removed by the next deploy.
TEST(GitWorkingTrees, AKilledServerLeavesNoRevertStagedAndNothingForever) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const fs::path repo = root.path() / "repo";
    init_repository(repo);
    make_branches(repo, true);
    const std::string before = tip(repo);
    const fs::path go = root.path() / "kill";
    const auto killed_at = [&](std::string word, BlockingGit::Hold hold) {
        bj::object script = deploy_script(repo, true);
        bj::array& steps = script.at("steps").as_array();
        steps.back().as_object().erase("until");
        steps.push_back(bj::object{{"waitFile", go.string()}});
        steps.push_back(bj::object{{"signal", "SIGKILL"}});
        fs::remove(go);
        BlockingGit git(root.path() / ("held-" + word), word, hold, {}, 0);
        const auto session = run_while(root.path(), std::move(script), [&] {
            const bool started = git.wait_until_started();
            EXPECT_TRUE(started);
            std::ofstream(go) << "go\n";
        });
        // The session ends once the server is gone: only then is the held git let go, as the kill would
        // leave it (a git answered sooner would let the server go on before the kill).
        if (hold == BlockingGit::Hold::AfterRun) {
            git.release();
        } else {
            git.abandon();
        }
        EXPECT_TRUE(git.wait_until_gone());
        return session;
    };
    // Killed while it commits: no worktree, its private folder left in the workspace.
    (void)killed_at("commit-tree", BlockingGit::Hold::UntilReleased);
    EXPECT_EQ(worktree_count(repo), 1u);
    EXPECT_EQ(tip(repo), before);
    EXPECT_FALSE(deploy_entries(root.path()).empty());
    // Killed once the branch moved.
    (void)killed_at("update-ref", BlockingGit::Hold::AfterRun);
    const std::string after = tip(repo);
    ASSERT_NE(after, before);
    fs::remove(repo / ".git/index.lock");
    EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only", "HEAD"}), "");
    EXPECT_EQ(status_of(repo), "");
    // The next deploy (of what feature holds now) removes the private folder the first killed server left.
    put(repo, kAdded, "public class Added { Integer more; }\n");
    run_git(repo, {"checkout", "-q", std::string(kFeature)});
    put(repo, kAdded, "public class Added { Integer more; }\n");
    commit_all(repo, "More");
    run_git(repo, {"checkout", "-q", "-f", std::string(kMain)});
    const Ending again = deploy(root.path(), repo, true);
    ASSERT_FALSE(again.error) << *again.error;
    EXPECT_EQ(worktree_count(repo), 1u);
    EXPECT_EQ(deploy_entries(root.path()), std::vector<std::string>{});
}

// git's fast-forward leaves its traces where the working tree moved: ORIG_HEAD names the commit the working
// tree held, and that working tree's HEAD log has the move, whether it is the repository's own or a linked
// one that checked the branch out while the deploy wrote.
TEST(GitWorkingTrees, TheWorkingTreeThatMovedHasOrigHeadAndItsHeadLog) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a linked worktree" : "the repository's own");
        TempDir root;
        const fs::path repo = root.path() / "repo";
        const fs::path holder = linked ? root.path() / "linked" : repo;
        init_repository(repo);
        make_branches(repo, !linked);
        const std::string before = tip(repo);
        bool started = true;
        std::optional<BlockingGit> git;
        if (linked) git.emplace(root.path() / "held-commit", "commit-tree", BlockingGit::Hold::UntilReleased, "", 0);
        const SessionOutput session = run_while(root.path(), deploy_script(repo, !linked), [&] {
            if (!git) return;
            started = git->wait_until_started();
            if (started) run_git(repo, {"worktree", "add", "-q", holder.string(), std::string(kMain)});
            git->release();
        });
        ASSERT_TRUE(started);
        const Ending ending = ending_of(session);
        ASSERT_FALSE(ending.error) << *ending.error;
        const std::string after = tip(repo);
        ASSERT_NE(after, before);
        EXPECT_EQ(trimmed(run_git(holder, {"rev-parse", "ORIG_HEAD"})), before);
        EXPECT_EQ(trimmed(run_git(holder, {"log", "-g", "-1", "--format=%H %gs", "HEAD"})),
                  after + " Quillary: 2 component(s) from repo@feature");
        EXPECT_EQ(read_file(holder / kAdded), kAddedOnFeature);
        EXPECT_EQ(status_of(holder), "");
    }
}

// An flock on a file, held while the object lives (the lock another server would hold of its private folder).
class HeldFlock {
public:
    explicit HeldFlock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldFlock() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldFlock(const HeldFlock&) = delete;
    HeldFlock& operator=(const HeldFlock&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// A linked worktree of the user's whose folder is away while a deploy runs (moved, or on a drive not
// mounted) keeps what git knows of it, on both roads, whether the deploy commits or fails: when the folder is back,
// git works there and its staged change is still staged.
TEST(GitWorkingTrees, AUserWorktreeWhoseFolderIsAwayKeepsItsRegistration) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const struct Case {
        std::string name;
        std::function<void(const fs::path& repo)> make;
        // Whether the deploy commits.
        bool commits;
    } cases[] = {
        {"a deploy that commits", [](const fs::path&) {}, true},
        {"a deploy that a hook refuses",
         [](const fs::path& repo) {
             put(repo, ".git/hooks/reference-transaction",
                 "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\nwhile read old new ref; do\n"
                 "  [ \"$ref\" = refs/heads/main ] && { echo 'no commits today' >&2; exit 1; }\ndone\nexit 0\n");
             fs::permissions(repo / ".git/hooks/reference-transaction", fs::perms::owner_all);
         },
         false},
    };
    for (const Case& c : cases) {
        for (const Road& road : kRoads) {
            SCOPED_TRACE(c.name + ", " + road.name);
            TempDir root;
            const fs::path repo = root.path() / "repo";
            const fs::path mine = root.path() / "mine";
            const fs::path away = root.path() / "away";
            init_repository(repo);
            make_branches(repo, road.in_place);
            run_git(repo, {"worktree", "add", "-q", "-b", "mine", mine.string(), std::string(kMain)});
            put(mine, "notes.txt", "staged\n");
            run_git(mine, {"add", "notes.txt"});
            c.make(repo);
            const std::string before = tip(repo);
            fs::rename(mine, away);
            const Ending ending = deploy(root.path(), repo, road.in_place);
            fs::rename(away, mine);
            if (c.commits) {
                ASSERT_FALSE(ending.error) << *ending.error;
                EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
                expect_deployed(repo, before);
            } else {
                ASSERT_TRUE(ending.error) << tail(ending.session);
                EXPECT_NE(ending.error->find("no commits today"), std::string::npos) << *ending.error;
                EXPECT_EQ(tip(repo), before);
            }
            EXPECT_TRUE(registered(repo, mine));
            const GitRun status = try_git(mine, {"status", "--porcelain"});
            EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
            EXPECT_EQ(status.out, "A  notes.txt\n");
            EXPECT_EQ(trimmed(run_git(mine, {"symbolic-ref", "HEAD"})), "refs/heads/mine");
            EXPECT_EQ(worktree_count(repo), 2u);
            EXPECT_EQ(deploy_entries(root.path()), std::vector<std::string>{});
        }
    }
}

// What a case leaves below the workspace's quillary folder before a deploy, and what the deploy does of it.
struct NameCase {
    std::string name;
    // The process id in the folder's name: none that a process has here, or the server's own, when the
    // folder is the very name its deploy would take (what the case leaves is then made by the server's git
    // run that reads the hooks folder, before the deploy names its private folder).
    bool server_pid;
    // What the case leaves, in bash: the folder is "$d".
    std::string make;
    // Whether the test holds the lock file beside the folder while the deploy runs, as a live server would.
    bool held = false;
    // Whether the folder (or the lock file) is gone after the deploy.
    bool removed = false;
};

// Deploys through the server after `c` left what it leaves below the workspace's quillary folder, on both
// roads, and checks what the deploy removed and kept.
void deploy_beside(const NameCase& c) {
    for (const Road& road : kRoads) {
        SCOPED_TRACE(c.name + ", " + road.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        make_branches(repo, road.in_place);
        const fs::path folders = worktrees_folder(root.path());
        const fs::path pid_file = root.path() / "server-pid";
        const std::string made = fmt::format("d='{}/git-index-'\"$pid\"-0; {}", folders.string(), c.make);
        std::vector<std::pair<std::string, std::string>> environment;
        std::optional<HeldFlock> flock;
        std::string pid = gone_process();
        if (c.server_pid) {
            environment = wrapped_git(
                root.path() / "wrapper", "hooks",
                fmt::format("[ -e '{0}' ] || {{ pid=$PPID; echo $pid >'{0}'; {1}; }}", pid_file.string(), made));
        } else {
            const GitRun ran = run_in_bash(root.path(), "pid=" + pid + "; " + made);
            ASSERT_EQ(ran.exit_code, 0) << ran.err;
        }
        const std::string before = tip(repo);
        if (c.held) {
            flock.emplace(folders / ("git-index-" + pid + "-0.lock"));
            ASSERT_TRUE(flock->held());
        }
        const Ending ending = ending_of(run_session(root.path(), deploy_script(repo, road.in_place), environment));
        if (c.server_pid) pid = trimmed(read_file(pid_file));
        const std::string name = "git-index-" + pid + "-0";
        if (ending.error) {
            ADD_FAILURE() << *ending.error;
            continue;
        }
        EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
        expect_deployed(repo, before);
        EXPECT_EQ(worktree_count(repo), 1u);
        std::vector<std::string> left;
        if (!c.removed) {
            if (fs::exists(folders / name)) left.push_back(name);
            if (c.held || fs::exists(folders / (name + ".lock"))) left.push_back(name + ".lock");
        }
        EXPECT_EQ(deploy_entries(root.path()), left);
        if (fs::exists(folders / name / "kept.txt")) {
            EXPECT_EQ(read_file(folders / name / "kept.txt"), "mine\n");
        }
        if (fs::exists(folders / (name + ".lock") / "kept.txt")) {
            EXPECT_EQ(read_file(folders / (name + ".lock") / "kept.txt"), "mine\n");
        }
    }
}

// Which private folders are a server's own is known by their record and by what its process holds, not by a process
// id, which another server in another PID namespace sharing the workspace folder may have as well: a folder is a
// deploy's when it holds a deploy's record, and abandoned when no process holds the lock file beside it. A deploy
// removes only those (with their lock file), and never a folder someone else made under the same naming; a name
// that is taken (a folder, a lock a live server holds, something at the lock file's name the deploy cannot open) is
// passed over for the next one, and an empty lock file a killed server left beside no folder is removed, on both
// roads.
TEST(GitWorkingTrees, TheServersOwnPrivateFoldersAreKnownByTheirRecordAndALockALiveProcessHolds) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string record =
        "mkdir \"$d\" && echo 'Quillary: the private folder of a deploy' >\"$d/quillary-record\"";
    const NameCase cases[] = {
        {"a private folder a killed server left", false, record, false, true},
        {"a live server's private folder, of a process id no process has here", false, record, true},
        {"a folder of the user's named so", false, "mkdir \"$d\" && echo mine >\"$d/kept.txt\""},
        {"a folder of the user's at the deploy's very name", true, "mkdir \"$d\" && echo mine >\"$d/kept.txt\""},
        {"a folder at the lock file's name of the deploy's very name", true,
         "mkdir \"$d.lock\" && echo mine >\"$d.lock/kept.txt\""},
        {"an empty lock file a killed server left beside no folder", false, ": >\"$d.lock\"", false, true},
    };
    for (const NameCase& c : cases) deploy_beside(c);
}

// A working tree the deploy does not move whose git folder cannot be written (its index lock cannot be made)
// refuses the deploy on both roads, naming that working tree's folder and the lock file; nothing moves.
TEST(GitWorkingTrees, AWorkingTreeWhoseIndexLockCannotBeMadeIsNamed) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        const fs::path other = root.path() / "other";
        init_repository(repo);
        make_branches(repo, road.in_place);
        run_git(repo, {"worktree", "add", "-q", "-b", "other", other.string(), std::string(kMain)});
        const fs::path git_folder = fs::path(trimmed(run_git(other, {"rev-parse", "--absolute-git-dir"})));
        const std::string before = tip(repo);
        const std::string index = run_git(repo, {"ls-files", "-s"});
        fs::permissions(git_folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        Ending ending;
        {
            const ModeBitsBind bind;
            if (!bind.holds()) AMBREL_SKIP_UNLESS_CI(bind.why_not());
            ending = deploy(root.path(), repo, road.in_place);
        }
        fs::permissions(git_folder, fs::perms::owner_all);
        ASSERT_TRUE(ending.error) << tail(ending.session);
        EXPECT_NE(
            ending.error->find(fmt::format("Could not take the index lock of the working tree in {}: {} could not "
                                           "be made (permission denied), so nothing was committed to main.",
                                           shown(other), (fs::path(shown(git_folder)) / "index.lock").string())),
            std::string::npos)
            << *ending.error;
        EXPECT_EQ(tip(repo), before);
        EXPECT_EQ(run_git(repo, {"ls-files", "-s"}), index);
        EXPECT_EQ(status_of(repo), "");
        EXPECT_FALSE(fs::exists(repo / kAdded));
        EXPECT_EQ(status_of(other), "");
        EXPECT_EQ(worktree_count(repo), 2u);
        EXPECT_EQ(deploy_entries(root.path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e::working_trees
