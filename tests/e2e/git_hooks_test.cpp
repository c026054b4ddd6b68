// What the repository's own hooks may do to a deploy to a branch, end to end: ambrel-server driven over stdio
// by the pinned JSON-RPC client, the repositories real temporary ones, both roads where both apply (in place,
// with the target checked out, and through a temporary worktree). The branch moves only to the deploy's own
// commit: a hook that moves HEAD, adds another file or drops a row's file leaves the branch where it was,
// and the deploy says what the hook did; a hook that reformats a row's file as it is committed is named in
// that row. The deploy's commit runs the hooks git runs for a cherry-pick (never pre-commit or commit-msg), as
// they run in the user's own commits, seeing none of the deploy's own options. A file of the user's that
// appears where the commit makes a folder is never replaced.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "e2e/two_branches.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e::hooks {
using two_branches::commit_all;
using two_branches::deploy;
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
using two_branches::status_of;
using two_branches::tail;
using two_branches::tip;
using two_branches::worktree_count;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::string_view kMovedHead = "hook of the repository moved HEAD in the temporary worktree";
constexpr std::string_view kChangedCommit = "hook of the repository changed what git commit committed";

void hook(const fs::path& repo, std::string_view name, std::string_view body) {
    put(repo, ".git/hooks/" + std::string(name), "#!/bin/sh\n" + std::string(body));
    fs::permissions(repo / ".git/hooks" / name, fs::perms::owner_all);
}

// The paths the commit changes against its parent, one a line.
std::string committed_paths(const fs::path& repo, const std::string& commit) {
    return run_git(repo, {"diff-tree", "-r", "--name-only", "--no-commit-id", "--no-renames", commit + "^", commit});
}

// main's further commit: notes.txt.
void notes_commit(const fs::path& repo) {
    put(repo, "notes.txt", "notes\n");
    commit_all(repo, "Notes");
}

// A hook that moves HEAD in the temporary worktree, or changes what its commit holds: the branch stays where it
// was, the user's working tree and index too, and the deploy says what the hook did.
TEST(GitHooks, TheBranchMovesOnlyToTheDeploysOwnCommit) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::string hook;
        std::string body;
        // main's further commits and anything else of the user's.
        std::function<void(const fs::path&)> more;
        std::string said;
        // A path the message names.
        std::string named;
    };
    const std::vector<Case> cases{
        {"a post-commit hook that resets HEAD two commits back", "post-commit", "git reset -q --hard HEAD~2\n",
         notes_commit, std::string(kMovedHead), ""},
        {"a post-commit hook that checks out another branch", "post-commit", "git checkout -q --detach experiment\n",
         [](const fs::path& repo) {
             run_git(repo, {"checkout", "-q", "-b", "experiment"});
             put(repo, "experiment.txt", "unpublished\n");
             commit_all(repo, "Experiment");
             run_git(repo, {"checkout", "-q", std::string(kMain)});
         },
         std::string(kChangedCommit), "experiment.txt"},
        {"a post-commit hook that undoes the commit",
         "post-commit",
         "git reset -q --soft HEAD~1\n",
         {},
         std::string(kMovedHead),
         ""},
        {"a post-checkout hook that moves HEAD as the worktree is made", "post-checkout",
         "[ \"$1\" = 0000000000000000000000000000000000000000 ] && git checkout -q --detach HEAD~1\nexit 0\n",
         notes_commit, std::string(kMovedHead), ""},
        {"a post-commit hook that amends the commit with another file", "post-commit",
         "[ -e extra.txt ] && exit 0\n"
         "echo 'from a hook' > extra.txt && git add -f extra.txt && git commit -q --amend --no-edit --no-verify\n",
         [](const fs::path& repo) {
             put(repo, ".gitignore", "extra.txt\n");
             commit_all(repo, "Ignore");
             put(repo, "extra.txt", "mine\n");
         },
         std::string(kChangedCommit), "extra.txt"},
        {"a post-commit hook that amends the commit without a row's file",
         "post-commit",
         "git rev-parse -q --verify HEAD:" + kAdded + " >/dev/null || exit 0\ngit rm -q --cached " + kAdded +
             " && git commit -q --amend --no-edit --no-verify\n",
         {},
         std::string(kChangedCommit),
         kAdded},
    };
    for (const Case& c : cases) {
        for (const Road& road : kRoads) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, road.name));
            TempDir root;
            const fs::path repo = root.path() / "repo";
            init_repository(repo);
            make_branches(repo, road.in_place, c.more ? std::function<void()>([&] { c.more(repo); }) : nullptr);
            hook(repo, c.hook, c.body);
            const std::string before = tip(repo);
            const std::string status = status_of(repo);
            const std::string head = trimmed(run_git(repo, {"rev-parse", "HEAD"}));
            const Ending ending = deploy(root.path(), repo, road.in_place);
            EXPECT_TRUE(ending.error) << ending.details << tail(ending.session);
            const std::string said = ending.error.value_or("");
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_NE(said.find("othing was committed to main"), std::string::npos) << said;
            if (!c.named.empty()) {
                EXPECT_NE(said.find(c.named), std::string::npos) << said;
            }
            EXPECT_EQ(tip(repo), before);
            EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", "HEAD"})), head);
            EXPECT_EQ(status_of(repo), status);
            if (road.in_place) {
                EXPECT_EQ(read_file(repo / kKept), kKeptOnMain);
                EXPECT_FALSE(fs::exists(repo / kAdded));
                if (fs::exists(repo / "extra.txt")) {
                    EXPECT_EQ(read_file(repo / "extra.txt"), "mine\n");
                }
            }
            EXPECT_EQ(worktree_count(repo), 1u);
        }
    }
}

// The deploy's commit is a change made elsewhere (an org or another branch) with a fixed message: it runs the
// hooks git runs for a cherry-pick (prepare-commit-msg, post-commit), never pre-commit or commit-msg, which
// would judge a change the user is making here (a commit-msg policy would refuse every deploy; a pre-commit
// hook may need what only the user's working tree holds).
TEST(GitHooks, TheDeploysCommitRunsTheHooksACherryPickRuns) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        make_branches(repo, road.in_place);
        const fs::path marks = root.path() / "marks";
        fs::create_directories(marks);
        for (const std::string name : {"pre-commit", "commit-msg"}) {
            hook(repo, name, fmt::format("touch '{}'\necho '{} refuses' >&2\nexit 1\n", (marks / name).string(), name));
        }
        for (const std::string name : {"prepare-commit-msg", "post-commit"}) {
            hook(repo, name, fmt::format("touch '{}'\n", (marks / name).string()));
        }
        const std::string before = tip(repo);
        const Ending ending = deploy(root.path(), repo, road.in_place);
        ASSERT_FALSE(ending.error) << *ending.error;
        EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
        expect_deployed(repo, before);
        EXPECT_FALSE(fs::exists(marks / "pre-commit"));
        EXPECT_FALSE(fs::exists(marks / "commit-msg"));
        EXPECT_TRUE(fs::exists(marks / "prepare-commit-msg"));
        EXPECT_TRUE(fs::exists(marks / "post-commit"));
        if (road.in_place) {
            EXPECT_EQ(status_of(repo), "");
        }
        EXPECT_EQ(worktree_count(repo), 1u);
    }
}

// What a hook staged as the temporary worktree was made (a post-index-change hook runs on every index git
// writes) is not part of the deploy's commit, which holds the deploy's paths alone.
TEST(GitHooks, WhatAHookStagesAsTheWorktreeIsMadeStaysOutOfTheCommit) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        make_branches(repo, road.in_place);
        hook(repo, "post-index-change", "[ -e hooked.txt ] || { echo new > hooked.txt; git add hooked.txt; }\n");
        const std::string before = tip(repo);
        const Ending ending = deploy(root.path(), repo, road.in_place);
        ASSERT_FALSE(ending.error) << *ending.error;
        EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
        expect_deployed(repo, before);
        EXPECT_EQ(committed_paths(repo, tip(repo)), fmt::format("{}\n{}-meta.xml\n{}\n", kAdded, kAdded, kKept));
        if (road.in_place) {
            EXPECT_FALSE(fs::exists(repo / "hooked.txt"));
            EXPECT_EQ(status_of(repo), "");
        }
        EXPECT_EQ(worktree_count(repo), 1u);
    }
}

// A post-commit hook that reformats files the deploy wrote and amends the commit with them (a file the deploy
// changes, and one it writes as the branch already holds it): the commit holds the hook's version, and each
// row says which of its files a hook changed as they were committed.
TEST(GitHooks, ARowWhoseFileAHookChangedSaysSo) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    constexpr std::string_view kFormatted = "public class Added { }\n";
    const std::string sidecar = kKept + "-meta.xml";
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        make_branches(repo, road.in_place);
        hook(repo, "post-commit",
             fmt::format("grep -q 64.1 {2} && exit 0\n"
                         "if [ -e {0} ]; then printf '{1}' > {0}; sed -i 's/64.0/64.1/' {2}; git add {0} {2}; fi\n"
                         "git commit -q --amend --no-edit --no-verify\n",
                         kAdded, "public class Added { }\\n", sidecar));
        const std::string before = tip(repo);
        const Ending ending = deploy(root.path(), repo, road.in_place);
        ASSERT_FALSE(ending.error) << *ending.error;
        EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
        EXPECT_EQ(ending.notes, (std::map<std::string, std::string>{
                                    {"Added", "A hook of the repository changed " + kAdded +
                                                  " as it was committed; the commit holds the hook's version."},
                                    {"Kept", "A hook of the repository changed " + sidecar +
                                                 " as it was committed; the commit holds the hook's version."}}));
        const std::string after = tip(repo);
        EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", after + "^"})), before);
        EXPECT_EQ(run_git(repo, {"show", after + ":" + kAdded}), kFormatted);
        EXPECT_EQ(run_git(repo, {"show", after + ":" + kKept}), kKeptOnFeature);
        EXPECT_NE(run_git(repo, {"show", after + ":" + sidecar}).find("64.1"), std::string::npos);
        if (road.in_place) {
            EXPECT_EQ(read_file(repo / kAdded), kFormatted);
            EXPECT_NE(read_file(repo / sidecar).find("64.1"), std::string::npos);
            EXPECT_EQ(status_of(repo), "");
        }
    }
}

// A row that failed (git stores its class as main already holds it: main's attributes normalise the CRLF the
// source keeps) has none of its files in the commit, whatever a hook does: a post-commit hook that formats every
// class and amends the commit with them makes the deploy commit nothing, naming that class as a path the hook
// added, and the class stays in main as it was.
TEST(GitHooks, AFailedRowsFileIsNeverInTheCommit) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string same = kClasses + "Same.cls";
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        put(repo, "sfdx-project.json", kProjectFile);
        put(repo, kKept, kKeptOnMain);
        put(repo, kKept + "-meta.xml", kSidecar);
        put(repo, same, "public class Same {\r\n}\r\n");
        put(repo, same + "-meta.xml", kSidecar);
        commit_all(repo, "Main");
        run_git(repo, {"branch", "-M", std::string(kMain)});
        run_git(repo, {"checkout", "-q", "-b", std::string(kFeature)});
        put(repo, kKept, kKeptOnFeature);
        commit_all(repo, "Feature");
        run_git(repo, {"checkout", "-q", std::string(kMain)});
        put(repo, ".gitattributes", "*.cls text\n");
        put(repo, same, "public class Same {\n}\n");
        commit_all(repo, "Attributes");
        if (!road.in_place) run_git(repo, {"checkout", "-q", "--detach"});
        hook(repo, "post-commit",
             "[ -e \"$(git rev-parse --git-dir)/formatted\" ] && exit 0\n: > \"$(git rev-parse --git-dir)/formatted\"\n"
             "git ls-files -z -- '*.cls' | xargs -0 sed -i '1i // formatted'\n"
             "git add -- '*.cls' && git commit -q --amend --no-edit --no-verify\n");
        const std::string before = tip(repo);
        const std::string status = status_of(repo);
        bj::array steps{
            step("workflow/inspectGitRepo", {{"path", repo.string()}}),
            step("workflow/selectSource", {{"endpoint", git_endpoint(repo, kFeature)}}, {"selecting"}),
            step("workflow/selectTarget", {{"endpoint", git_endpoint(repo, kMain, road.in_place)}}, {"selecting"}),
            step("workflow/selectMetadataType", {{"metadataType", "ApexClass"}, {"currentSelection", bj::array{}}},
                 {"selecting"}),
            step("workflow/compare", {{"currentSelection", bj::array{"Kept", "Same"}}}, {"reviewing"}),
            step("workflow/deploy",
                 {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}},
                 {"error", "results"}),
        };
        const Ending ending = ending_of(run_session(root.path(), {{"steps", std::move(steps)}}));
        ASSERT_TRUE(ending.error) << ending.details << tail(ending.session);
        EXPECT_NE(ending.error->find("A hook of the repository changed what git commit committed: it added " + same +
                                     ", so nothing was committed to main."),
                  std::string::npos)
            << *ending.error << tail(ending.session);
        EXPECT_EQ(tip(repo), before);
        EXPECT_EQ(run_git(repo, {"show", "main:" + same}), "public class Same {\n}\n");
        EXPECT_EQ(status_of(repo), status);
        EXPECT_EQ(worktree_count(repo), 1u);
    }
}

// The hooks of the deploy's commit, of its temporary worktree and of the update that moves the branch see what
// they see in the user's own commits and fast-forwards: no literal pathspecs (a hook's "*.cls" is a pattern, so
// a reference-transaction policy refuses the deploy as it refuses the user's own `git merge --ff-only`), no
// settings of the deploy's, and every transport git allows the user (a post-checkout hook that updates the
// submodules).
TEST(GitHooks, TheHooksRunAsInTheUsersOwnCommit) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        {
            SCOPED_TRACE("a post-commit hook that lists the classes the commit changed");
            TempDir root;
            const fs::path repo = root.path() / "repo";
            init_repository(repo);
            make_branches(repo, road.in_place);
            const fs::path seen = root.path() / "seen.txt";
            hook(repo, "post-commit", "git diff --name-only HEAD~1 HEAD -- '*.cls' > '" + seen.string() + "'\n");
            const std::string before = tip(repo);
            const Ending ending = deploy(root.path(), repo, road.in_place);
            EXPECT_EQ(ending.error, std::nullopt);
            EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
            if (!ending.error) expect_deployed(repo, before);
            EXPECT_EQ(read_file(seen), fmt::format("{}\n{}\n", kAdded, kKept));
        }
        {
            SCOPED_TRACE("a reference-transaction hook that refuses a change of classes on main");
            TempDir root;
            const fs::path repo = root.path() / "repo";
            init_repository(repo);
            make_branches(repo, road.in_place);
            hook(repo, "reference-transaction",
                 "[ \"$1\" = prepared ] || exit 0\n"
                 "while read old new ref; do\n"
                 "  [ \"$ref\" = refs/heads/main ] || continue\n"
                 "  if git diff --name-only \"$old\" \"$new\" -- '*.cls' | grep -q .; then\n"
                 "    echo 'Apex classes on main need a review first.' >&2\n    exit 1\n  fi\n"
                 "done\n");
            if (road.in_place) {
                // The policy the user's own fast-forward meets: git refuses it once it has changed the working tree
                // and the index, which the user puts back.
                EXPECT_NE(try_git(repo, {"merge", "-q", "--ff-only", std::string(kFeature)}).exit_code, 0);
                run_git(repo, {"reset", "-q", "--hard"});
            }
            const std::string before = tip(repo);
            const std::string status = status_of(repo);
            const Ending ending = deploy(root.path(), repo, road.in_place);
            ASSERT_TRUE(ending.error) << ending.details << tail(ending.session);
            EXPECT_NE(ending.error->find("A reference-transaction hook of the repository refused to move main to this "
                                         "deploy's commit: Apex classes on main need a review first."),
                      std::string::npos)
                << *ending.error;
            EXPECT_NE(ending.error->find("Nothing was committed to main."), std::string::npos) << *ending.error;
            EXPECT_EQ(ending.error->find("could not bring the commit"), std::string::npos) << *ending.error;
            EXPECT_EQ(tip(repo), before);
            EXPECT_EQ(status_of(repo), status);
            if (road.in_place) {
                EXPECT_EQ(read_file(repo / kKept), kKeptOnMain);
                EXPECT_FALSE(fs::exists(repo / kAdded));
            }
            EXPECT_EQ(worktree_count(repo), 1u);
        }
        {
            SCOPED_TRACE("a post-checkout hook that updates the submodules");
            TempDir root;
            const fs::path library = root.path() / "library";
            init_repository(library);
            put(library, "README.md", "# library\n");
            commit_all(library, "Library");
            const fs::path repo = root.path() / "repo";
            init_repository(repo);
            make_branches(repo, road.in_place, [&] {
                run_git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(),
                               "libs/library"});
                commit_all(repo, "Submodule");
            });
            // A library on this machine: git allows its file transport to a submodule only when told.
            hook(repo, "post-checkout", "git -c protocol.file.allow=always submodule update --init -q\n");
            const std::string before = tip(repo);
            const Ending ending = deploy(root.path(), repo, road.in_place);
            EXPECT_EQ(ending.error, std::nullopt);
            EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
            if (!ending.error) expect_deployed(repo, before);
            EXPECT_EQ(worktree_count(repo), 1u);
        }
    }
}

// In place, a file of the user's that appears where the commit makes a new folder (a new bundle's), while
// the commit and its hooks run, an ignored file or a link: the deploy refuses, names it, and it stays.
TEST(GitHooks, AUsersFileWhereTheCommitMakesAFolderIsNeverReplaced) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string fresh = kLwc + "fresh";
    struct Case {
        std::string name;
        // What the user's hook does in the user's working tree ("$REPO").
        std::string act;
        std::string said;
    };
    const std::vector<Case> cases{
        {"an ignored file",
         fmt::format("printf mine > \"$REPO/{0}\" && echo '/{0}' >> \"$REPO/.git/info/exclude\"\n", fresh),
         "that git ignores"},
        {"a link", fmt::format("ln -s ../../../../elsewhere \"$REPO/{}\"\n", fresh), "that git does not track"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        put(repo, "sfdx-project.json", kProjectFile);
        put(repo, kLwc + "card/card.js", "export default class Card {}\n");
        put(repo, kLwc + "card/card.js-meta.xml", kBundleMeta);
        commit_all(repo, "Main");
        run_git(repo, {"branch", "-M", std::string(kMain)});
        run_git(repo, {"checkout", "-q", "-b", std::string(kFeature)});
        put(repo, fresh + "/fresh.js", "export default class Fresh {}\n");
        put(repo, fresh + "/fresh.js-meta.xml", kBundleMeta);
        commit_all(repo, "Fresh");
        run_git(repo, {"checkout", "-q", std::string(kMain)});
        hook(repo, "post-commit", "REPO='" + fs::canonical(repo).string() + "'\n" + c.act);
        const std::string before = tip(repo);
        bj::array steps{
            step("workflow/inspectGitRepo", {{"path", repo.string()}}),
            step("workflow/selectSource", {{"endpoint", git_endpoint(repo, kFeature)}}, {"selecting"}),
            step("workflow/selectTarget", {{"endpoint", git_endpoint(repo, kMain, true)}}, {"selecting"}),
            step("workflow/selectMetadataType",
                 {{"metadataType", "LightningComponentBundle"}, {"currentSelection", bj::array{}}}, {"selecting"}),
            step("workflow/compare", {{"currentSelection", bj::array{"fresh"}}}, {"reviewing"}),
            step("workflow/deploy",
                 {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}},
                 {"error", "results"}),
        };
        const Ending ending = ending_of(run_session(root.path(), {{"steps", std::move(steps)}}));
        ASSERT_TRUE(ending.error) << ending.details << tail(ending.session);
        EXPECT_NE(ending.error->find(c.said), std::string::npos) << *ending.error;
        EXPECT_NE(ending.error->find(fresh), std::string::npos) << *ending.error;
        // git stash takes neither an ignored file nor an untracked one.
        EXPECT_EQ(ending.error->find("stash"), std::string::npos) << *ending.error;
        EXPECT_EQ(tip(repo), before);
        if (c.name == "a link") {
            EXPECT_TRUE(fs::is_symlink(repo / fresh));
        } else {
            EXPECT_TRUE(fs::is_regular_file(repo / fresh));
            EXPECT_EQ(read_file(repo / fresh), "mine");
        }
        EXPECT_EQ(worktree_count(repo), 1u);
    }
}

// A bundle file below a folder git refuses to store (a repository made with core.protectNTFS=false holds
// "git~1/"): its row fails, naming the path, and nothing of it is committed; the other row goes ahead.
TEST(GitHooks, APathGitRefusesFailsItsRow) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const fs::path source = root.path() / "source";
        init_repository(source);
        run_git(source, {"config", "core.protectNTFS", "false"});
        put(source, "sfdx-project.json", kProjectFile);
        for (const std::string bundle : {"card", "plain"}) {
            put(source, kLwc + bundle + "/" + bundle + ".js", "export default class X {}\n");
            put(source, kLwc + bundle + "/" + bundle + ".js-meta.xml", kBundleMeta);
        }
        put(source, kLwc + "card/git~1/helper.js", "export const helper = 1;\n");
        commit_all(source, "Bundles");
        run_git(source, {"branch", "-M", std::string(kFeature)});
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        put(repo, "sfdx-project.json", kProjectFile);
        put(repo, kKept, kKeptOnMain);
        put(repo, kKept + "-meta.xml", kSidecar);
        commit_all(repo, "Main");
        run_git(repo, {"branch", "-M", std::string(kMain)});
        if (!road.in_place) run_git(repo, {"checkout", "-q", "--detach"});
        const std::string before = tip(repo);
        bj::array steps{
            step("workflow/inspectGitRepo", {{"path", repo.string()}}),
            step("workflow/selectSource", {{"endpoint", git_endpoint(source, kFeature)}}, {"selecting"}),
            step("workflow/selectTarget", {{"endpoint", git_endpoint(repo, kMain, road.in_place)}}, {"selecting"}),
            step("workflow/selectMetadataType",
                 {{"metadataType", "LightningComponentBundle"}, {"currentSelection", bj::array{}}}, {"selecting"}),
            step("workflow/compare", {{"currentSelection", bj::array{"card", "plain"}}}, {"reviewing"}),
            step("workflow/deploy",
                 {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}},
                 {"error", "results"}),
        };
        const Ending ending = ending_of(run_session(root.path(), {{"steps", std::move(steps)}}));
        ASSERT_FALSE(ending.error) << *ending.error;
        ASSERT_EQ(ending.results.size(), 2u) << tail(ending.session);
        EXPECT_EQ(ending.results.at("plain"), "SUCCEEDED");
        EXPECT_EQ(ending.results.at("card"),
                  "FAILED: LightningComponentBundle card would be written to " + kLwc +
                      "card/git~1/helper.js, a path that git refuses to store in main; nothing was committed for it.");
        const std::string after = tip(repo);
        EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", after + "^"})), before);
        EXPECT_EQ(committed_paths(repo, after),
                  fmt::format("{}plain/plain.js\n{}plain/plain.js-meta.xml\n", kLwc, kLwc));
        if (road.in_place) {
            EXPECT_EQ(status_of(repo), "");
        }
        EXPECT_EQ(worktree_count(repo), 1u);
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e::hooks
