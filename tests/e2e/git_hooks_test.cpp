// What the repository's own hooks may do to a deploy to a branch, end to end: ambrel-server driven over stdio by the
// pinned JSON-RPC client, the repositories real temporary ones, both roads where both apply (in place, with the
// target checked out, and checked out nowhere). The deploy writes its commit as git's own plumbing writes a change
// made elsewhere (`git stash` does so), on a private index: no hook of the user's runs there, where no dependency
// of the user's nor a branch is, whatever the hook would do there (move HEAD, amend the commit, stage files,
// format them, refuse); the branch holds exactly the deploy's own commit. Only the user's reference-transaction hook
// runs, where the deploy moves the user's refs, as it runs for the user's own fast-forward: a policy there refuses
// the deploy as it refuses the user. A file of the user's that appears where the commit makes a folder is never
// replaced.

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
using two_branches::wrapped_git;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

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

// Every hook git knows, written into the repository as users write them (a prepare-commit-msg hook that prefixes
// the branch's name, a post-checkout hook that needs the project's node_modules, and every other one refusing),
// and husky's layout (core.hooksPath naming .husky/_, which git ignores, whose prepare-commit-msg runs a tool of
// the project through npx): none of them runs where the deploy makes its commit, which holds neither the user's
// dependencies nor a branch, and the branch holds exactly the deploy's own commit. Only reference-transaction
// runs, in the user's repository, for the refs the deploy moves there.
TEST(GitHooks, NoHookOfTheRepositoryRunsWhereTheCommitIsMade) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    constexpr std::string_view kHookNames[] = {"applypatch-msg",
                                               "pre-applypatch",
                                               "post-applypatch",
                                               "pre-commit",
                                               "pre-merge-commit",
                                               "prepare-commit-msg",
                                               "commit-msg",
                                               "post-commit",
                                               "pre-rebase",
                                               "post-checkout",
                                               "post-merge",
                                               "pre-push",
                                               "pre-receive",
                                               "update",
                                               "proc-receive",
                                               "post-receive",
                                               "post-update",
                                               "reference-transaction",
                                               "push-to-checkout",
                                               "pre-auto-gc",
                                               "post-rewrite",
                                               "sendemail-validate",
                                               "fsmonitor-watchman",
                                               "p4-changelist",
                                               "p4-prepare-changelist",
                                               "p4-post-changelist",
                                               "p4-pre-submit",
                                               "post-index-change"};
    for (const bool husky : {false, true}) {
        for (const Road& road : kRoads) {
            SCOPED_TRACE(fmt::format("{}, {}", husky ? "husky's hooks" : "hooks in .git/hooks", road.name));
            TempDir root;
            const fs::path repo = root.path() / "repo";
            init_repository(repo);
            const fs::path log = root.path() / "hooks.log";
            // Each hook writes its name and the folder it runs in; reference-transaction reads its input too.
            const auto body = [&](std::string_view name, std::string_view rest) {
                return fmt::format("echo \"{} $(pwd -P)\" >> '{}'\n{}", name, log.string(), rest);
            };
            // What users' hooks do: the branch's name as a prefix of the message, the project's dependencies.
            const std::string prefix = "branch=$(git symbolic-ref --short HEAD)\nsed -i \"1s/^/[$branch] /\" \"$1\"\n";
            const std::string dependencies = "[ -d node_modules ] || exit 1\n";
            make_branches(repo, road.in_place, [&] {
                put(repo, ".gitignore", "node_modules/\n");
                // husky's hooks are the project's: committed, and run from .husky/_, which git ignores.
                if (husky) {
                    put(repo, ".husky/prepare-commit-msg",
                        "npm_config_offline=true npx --no jira-prepare-commit-msg \"$1\"\n" + prefix);
                    put(repo, ".husky/post-checkout", dependencies);
                }
                commit_all(repo, "The project's tooling");
                put(repo, "node_modules/.bin/jira-prepare-commit-msg", "#!/bin/sh\nsed -i '1s/^/[JIRA-1] /' \"$1\"\n");
                fs::permissions(repo / "node_modules/.bin/jira-prepare-commit-msg", fs::perms::owner_all);
            });
            if (husky) {
                // husky 9: git runs .husky/_/<hook>, which runs the user's .husky/<hook>; .husky/_ is ignored.
                run_git(repo, {"config", "core.hooksPath", ".husky/_"});
                put(repo, ".husky/_/.gitignore", "*\n");
                for (const std::string name : {"prepare-commit-msg", "post-checkout", "pre-commit", "post-commit"}) {
                    put(repo, ".husky/_/" + name, "#!/bin/sh -e\n. \"$(dirname \"$0\")/h\"\n");
                    fs::permissions(repo / ".husky/_" / name, fs::perms::owner_all);
                }
                put(repo, ".husky/_/h",
                    body("husky",
                         "n=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n"
                         "[ -f \"$s\" ] || exit 0\nsh -e \"$s\" \"$@\"\n"));
            } else {
                for (const std::string_view name : kHookNames) {
                    const std::string rest = name == "reference-transaction" ? std::string("cat > /dev/null\n")
                                             : name == "prepare-commit-msg"  ? prefix
                                             : name == "post-checkout"       ? dependencies
                                                                             : std::string("exit 1\n");
                    hook(repo, name, "set -e\n" + body(name, rest));
                }
            }
            fs::remove(log);
            const std::string before = tip(repo);
            const Ending ending = deploy(root.path(), repo, road.in_place);
            ASSERT_FALSE(ending.error) << *ending.error;
            EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
            expect_deployed(repo, before);
            const std::string after = tip(repo);
            EXPECT_EQ(committed_paths(repo, after), fmt::format("{}\n{}-meta.xml\n{}\n", kAdded, kAdded, kKept));
            EXPECT_TRUE(trimmed(run_git(repo, {"log", "-1", "--format=%s", after}))
                            .starts_with("Quillary: 2 component(s) from "));
            const std::string folder = fs::canonical(repo).string();
            for (const std::string& ran : lines(fs::exists(log) ? read_file(log) : std::string())) {
                EXPECT_EQ(ran, "reference-transaction " + folder);
            }
            if (road.in_place) {
                EXPECT_EQ(status_of(repo), "");
            }
            EXPECT_EQ(worktree_count(repo), 1u);
        }
    }
}

// A hook that would move HEAD where the deploy makes its commit, or change what the commit holds, never runs: the
// branch holds exactly the deploy's own commit, and the user's working tree and index take it.
TEST(GitHooks, TheBranchMovesOnlyToTheDeploysOwnCommit) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::string hook;
        std::string body;
        // main's further commits and anything else of the user's.
        std::function<void(const fs::path&)> more;
    };
    const std::vector<Case> cases{
        {"a post-commit hook that resets HEAD two commits back", "post-commit", "git reset -q --hard HEAD~2\n",
         notes_commit},
        {"a post-commit hook that checks out another branch", "post-commit", "git checkout -q --detach experiment\n",
         [](const fs::path& repo) {
             run_git(repo, {"checkout", "-q", "-b", "experiment"});
             put(repo, "experiment.txt", "unpublished\n");
             commit_all(repo, "Experiment");
             run_git(repo, {"checkout", "-q", std::string(kMain)});
         }},
        {"a post-commit hook that undoes the commit", "post-commit", "git reset -q --soft HEAD~1\n", {}},
        {"a post-checkout hook that moves HEAD as the worktree is made", "post-checkout",
         "[ \"$1\" = 0000000000000000000000000000000000000000 ] && git checkout -q --detach HEAD~1\nexit 0\n",
         notes_commit},
        {"a post-commit hook that amends the commit with another file", "post-commit",
         "[ -e extra.txt ] && exit 0\n"
         "echo 'from a hook' > extra.txt && git add -f extra.txt && git commit -q --amend --no-edit --no-verify\n",
         [](const fs::path& repo) {
             put(repo, ".gitignore", "extra.txt\n");
             commit_all(repo, "Ignore");
             put(repo, "extra.txt", "mine\n");
         }},
        {"a post-commit hook that amends the commit without a row's file",
         "post-commit",
         "git rev-parse -q --verify HEAD:" + kAdded + " >/dev/null || exit 0\ngit rm -q --cached " + kAdded +
             " && git commit -q --amend --no-edit --no-verify\n",
         {}},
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
            const Ending ending = deploy(root.path(), repo, road.in_place);
            ASSERT_FALSE(ending.error) << *ending.error;
            EXPECT_EQ(ending.results, kBothSucceeded) << tail(ending.session);
            expect_deployed(repo, before);
            EXPECT_EQ(committed_paths(repo, tip(repo)), fmt::format("{}\n{}-meta.xml\n{}\n", kAdded, kAdded, kKept));
            if (road.in_place) {
                EXPECT_EQ(status_of(repo), "");
                EXPECT_EQ(read_file(repo / kAdded), kAddedOnFeature);
                if (fs::exists(repo / "extra.txt")) {
                    EXPECT_EQ(read_file(repo / "extra.txt"), "mine\n");
                }
            }
            EXPECT_EQ(worktree_count(repo), 1u);
        }
    }
}

// A post-index-change hook, which git runs on every index it writes, never runs as the deploy's private index is
// read and staged: the deploy's commit holds the deploy's paths alone.
TEST(GitHooks, WhatAHookStagesAsTheIndexIsWrittenStaysOutOfTheCommit) {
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

// A post-commit hook that would reformat the files the deploy wrote and amend the commit with them never runs: the
// commit holds each file as the source holds it, and no row speaks of a hook.
TEST(GitHooks, AFormatterHookNeverChangesTheDeploysFiles) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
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
        EXPECT_EQ(ending.notes, (std::map<std::string, std::string>{}));
        expect_deployed(repo, before);
        const std::string after = tip(repo);
        EXPECT_EQ(run_git(repo, {"show", after + ":" + sidecar}), kSidecar);
        if (road.in_place) {
            EXPECT_EQ(read_file(repo / kAdded), kAddedOnFeature);
            EXPECT_EQ(status_of(repo), "");
        }
    }
}

// A row that failed (main's .forceignore excludes where its class would go) has none of its files in the commit, and
// a post-commit hook that would format every class and amend the commit with them never runs: the commit holds the
// other row alone, and the class stays in main as it was.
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
        commit_all(repo, "Main");
        run_git(repo, {"branch", "-M", std::string(kMain)});
        run_git(repo, {"checkout", "-q", "-b", std::string(kFeature)});
        put(repo, kKept, kKeptOnFeature);
        put(repo, same, "public class Same {}\n");
        put(repo, same + "-meta.xml", kSidecar);
        commit_all(repo, "Feature");
        run_git(repo, {"checkout", "-q", std::string(kMain)});
        put(repo, ".forceignore", "**/Same.cls\n");
        commit_all(repo, "Rules");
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
        ASSERT_FALSE(ending.error) << *ending.error << tail(ending.session);
        EXPECT_EQ(ending.results,
                  (std::map<std::string, std::string>{
                      {"Kept", "SUCCEEDED"},
                      {"Same", "FAILED: ApexClass Same would be written to " + same +
                                   ", which the branch's .forceignore excludes; nothing was written for it."}}))
            << tail(ending.session);
        const std::string after = tip(repo);
        EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", after + "^"})), before);
        EXPECT_EQ(committed_paths(repo, after), kKept + "\n");
        EXPECT_EQ(run_git(repo, {"show", after + ":" + kKept}), kKeptOnFeature);
        EXPECT_NE(try_git(repo, {"cat-file", "-e", "main:" + same}).exit_code, 0);
        if (road.in_place) {
            EXPECT_EQ(status_of(repo), status);
        }
        EXPECT_EQ(worktree_count(repo), 1u);
    }
}

// The update that moves the branch runs the user's reference-transaction hook as the user's own fast-forward
// runs it, seeing none of the deploy's own options: no literal pathspecs (a hook's "*.cls" is a pattern, so a
// policy refuses the deploy as it refuses the user's own `git merge --ff-only`), and nothing moves. A post-commit
// hook, and a post-checkout hook that would update the submodules (the deploy checks nothing out where it makes
// its commit), never run.
TEST(GitHooks, AReferenceTransactionPolicyRefusesTheDeployAsItRefusesTheUser) {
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
            EXPECT_FALSE(fs::exists(seen));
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
// the commit is written, an ignored file or a link: the deploy refuses, names it, and it stays.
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
        // What the user does while the deploy writes its commit.
        const auto environment = wrapped_git(root.path() / "wrapper", "commit-tree",
                                             "REPO='" + fs::canonical(repo).string() + "'; " + c.act);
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
        const Ending ending = ending_of(run_session(root.path(), {{"steps", std::move(steps)}}, environment));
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
