// What the checked-out target branch's working tree holds that git's commit does not, compared and
// deployed branch to branch through ambrel-server and the pinned JSON-RPC client, as the demo driver
// does: the deploy refuses, before anything is written, every file the compare read that differs from
// what the deploy builds on, and says what to do in words that work.
//
// An uncommitted edit of sfdx-project.json (made, staged, or hidden by a mark) is refused like an edit of
// a .forceignore: the compare read that project file while the deploy's plan reads the commit's, and
// would write a class a second time in another package directory. An untracked file in a bundle's folder
// that the deploy writes is refused by name: the compare counts it, and the deploy would keep it, so the
// same row would come back forever; so is a file only the index holds there. A .forceignore that git
// ignores is refused with the way to track it; a marked .forceignore is a file the deploy reads, not one it
// would change. A package directory that is a link holds no .forceignore git keeps, so none is blamed: the
// checked-out branch compares and deploys on either side.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

// The working tree's edit: a second package directory, where the target keeps its copy of the class.
const std::string kTwoDirectories =
    "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }, { \"path\": \"other-app\" }],\n"
    "  \"sourceApiVersion\": \"64.0\"\n}\n";
const std::string kOtherClass = "other-app/main/default/classes/Dup.cls";
const std::string kCard = "force-app/main/default/lwc/card/";
constexpr std::string_view kErrorScreen = "FAILED: workflow/deploy ended on the error screen: ";

// What the deploy's error screen said in its details, or "" when it did not end there.
std::string refusal_of(const RunOutput& demo) {
    const std::size_t at = demo.out.find(kErrorScreen);
    if (at == std::string::npos) return {};
    std::string rest = demo.out.substr(at + kErrorScreen.size());
    rest = rest.substr(0, rest.find("\n\nSession log"));
    return trimmed(rest.substr(rest.find('\n') + 1));
}

// A target branch "main", checked out, and a source branch that changes the class Dup and the bundle
// card; `target` adds what the target's commit holds besides.
struct Project {
    TempDir root;
    GitRepo repo{root.path(), "guarded"};
    std::string before;

    explicit Project(const std::function<void(const GitRepo&)>& target = {}) {
        repo.write("sfdx-project.json", kProjectFile);
        write_card("card.js", "export default class Card {}\n");
        if (target) target(repo);
        repo.commit_all("Target");
        repo.git({"branch", "-M", std::string(kTargetBranch)});
        repo.git({"checkout", "-q", "-b", std::string(kSourceBranch)});
        repo.write("force-app/main/default/classes/Dup.cls", "public class Dup {\n    Integer count;\n}\n");
        repo.write("force-app/main/default/classes/Dup.cls-meta.xml", kSidecar);
        write_card("card.js", "export default class Card { count = 1; }\n");
        repo.commit_all("Source");
        repo.git({"checkout", "-q", std::string(kTargetBranch)});
        before = trimmed(repo.git({"rev-parse", "HEAD"}));
    }

    void write_card(const std::string& name, const std::string& content) const {
        repo.write(kCard + name, content);
        repo.write(kCard + "card.html", "<template></template>\n");
        repo.write(kCard + "card.js-meta.xml", kBundleMeta);
    }

    // Compares the source's class Dup and bundle card with the checked-out target and deploys every
    // deployable row.
    RunOutput deploy() const {
        return run_demo(root.path(), repo.path(),
                        {"--select", "ApexClass=Dup", "--select", "LightningComponentBundle=card"});
    }
};

std::string dirty_read(std::string_view files) {
    return "The checked-out branch has uncommitted changes in files this deploy reads to decide what to write; commit "
           "or stash them and deploy again. Changed files: " +
           std::string(files);
}

std::string marked_read(std::string_view mark, std::string_view path) {
    return "The checked-out branch has files marked " + std::string(mark) +
           " that this deploy reads to decide what to write, whose edits git does not show: " + std::string(path) +
           ". `git update-index --no-" + std::string(mark) + " -- " + std::string(path) +
           "` clears the mark; then commit or stash what git shows and deploy again.";
}

// An uncommitted edit of the project file, made, staged or hidden by a mark, refuses the deploy: the
// compare read one project file and the deploy would plan with another, writing Dup a second time below
// force-app while the target keeps it in other-app. Nothing moves, and the edit stays.
TEST(GitWorkingTreeGuards, AnUncommittedEditOfTheProjectFileRefusesTheDeploy) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::vector<std::string> before_edit;
        std::vector<std::string> after_edit;
        std::string refusal;
    };
    const Case cases[] = {
        {"edited", {}, {}, dirty_read("sfdx-project.json")},
        {"edited and staged", {}, {"add", "sfdx-project.json"}, dirty_read("sfdx-project.json")},
        {"marked skip-worktree",
         {"update-index", "--skip-worktree", "sfdx-project.json"},
         {},
         marked_read("skip-worktree", "sfdx-project.json")},
        {"marked assume-unchanged",
         {"update-index", "--assume-unchanged", "sfdx-project.json"},
         {},
         marked_read("assume-unchanged", "sfdx-project.json")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Project project([](const GitRepo& repo) {
            repo.write(kOtherClass, "public class Dup {}\n");
            repo.write(kOtherClass + "-meta.xml", kSidecar);
        });
        const GitRepo& repo = project.repo;
        if (!c.before_edit.empty()) repo.git(c.before_edit);
        repo.write("sfdx-project.json", kTwoDirectories);
        if (!c.after_edit.empty()) repo.git(c.after_edit);
        const auto demo = project.deploy();
        EXPECT_EQ(refusal_of(demo), c.refusal) << demo.out;
        EXPECT_EQ(trimmed(repo.git({"rev-parse", "HEAD"})), project.before);
        EXPECT_EQ(read_file(repo.path() / "sfdx-project.json"), kTwoDirectories);
        EXPECT_FALSE(std::filesystem::exists(repo.path() / "force-app/main/default/classes/Dup.cls"));
    }
}

// An untracked file in the folder of a bundle the deploy writes: the compare counts it among the
// target's files, the deploy would leave it there, and the same row would come back after every
// deploy, so the deploy refuses it by name. An untracked file the project's .forceignore excludes is
// part of no component: the deploy goes ahead and leaves it alone.
TEST(GitWorkingTreeGuards, AnUntrackedFileInABundleFolderTheDeployWritesRefusesTheDeploy) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::string untracked;
        std::string refusal;
    };
    const Case cases[] = {
        {"a stylesheet", kCard + "card.css", dirty_read(kCard + "card.css")},
        {"a Jest test the .forceignore excludes", kCard + "__tests__/card.test.js", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Project project([](const GitRepo& repo) { repo.write(".forceignore", "**/__tests__/**\n"); });
        const GitRepo& repo = project.repo;
        repo.write(c.untracked, "untracked\n");
        const auto demo = project.deploy();
        EXPECT_EQ(refusal_of(demo), c.refusal) << demo.out;
        EXPECT_EQ(read_file(repo.path() / c.untracked), "untracked\n");
        if (c.refusal.empty()) {
            EXPECT_EQ(demo.exit_code, 0) << demo.out;
            EXPECT_NE(trimmed(repo.git({"rev-parse", "HEAD"})), project.before);
        } else {
            EXPECT_EQ(trimmed(repo.git({"rev-parse", "HEAD"})), project.before);
        }
    }
}

// A file only the index holds (added, never committed) in the folder of a bundle the deploy writes counts as
// an untracked one does: the compare counted it among the target's files, and the user's next commit would
// put it beside what the deploy wrote, a second spelling of a file the deploy writes included. An
// intent-to-add entry (`git add -N`) is one too: `git commit -a` takes it in. The deploy refuses it by name
// and leaves it staged; one the project's .forceignore excludes is part of no component.
TEST(GitWorkingTreeGuards, AStagedFileInABundleFolderTheDeployWritesRefusesTheDeploy) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::string staged;
        std::string refusal;
        bool intent_to_add = false;
    };
    const Case cases[] = {
        {"a stylesheet", kCard + "card.css", dirty_read(kCard + "card.css")},
        {"the file the deploy writes, in another letter case", kCard + "Card.js", dirty_read(kCard + "Card.js")},
        {"a Jest test the .forceignore excludes", kCard + "__tests__/card.test.js", ""},
        {"a stylesheet, intent to add", kCard + "card.css", dirty_read(kCard + "card.css"), true},
        {"the file the deploy writes, in another letter case, intent to add", kCard + "Card.js",
         dirty_read(kCard + "Card.js"), true},
        {"a Jest test the .forceignore excludes, intent to add", kCard + "__tests__/card.test.js", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Project project([](const GitRepo& repo) { repo.write(".forceignore", "**/__tests__/**\n"); });
        const GitRepo& repo = project.repo;
        repo.write(c.staged, "staged\n");
        if (c.intent_to_add) {
            repo.git({"add", "-N", "--", c.staged});
        } else {
            repo.git({"add", "--", c.staged});
        }
        const auto demo = project.deploy();
        EXPECT_EQ(refusal_of(demo), c.refusal) << demo.out;
        EXPECT_EQ(read_file(repo.path() / c.staged), "staged\n");
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}),
                  (c.intent_to_add ? " A " : "A  ") + c.staged + "\n");
        if (c.refusal.empty()) {
            EXPECT_EQ(demo.exit_code, 0) << demo.out;
            EXPECT_NE(trimmed(repo.git({"rev-parse", "HEAD"})), project.before);
        } else {
            EXPECT_EQ(trimmed(repo.git({"rev-parse", "HEAD"})), project.before);
        }
    }
}

// A .forceignore the deploy only reads: one git ignores is refused with the way to track it (commit or
// stash cannot reach a file git ignores), and a marked one as a file the deploy reads.
TEST(GitWorkingTreeGuards, AForceIgnoreTheDeployReadsIsRefusedInWordsThatWork) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::function<void(const GitRepo&)> target;
        std::function<void(const GitRepo&)> working_tree;
        std::string refusal;
    };
    const Case cases[] = {
        {"ignored by git", [](const GitRepo& repo) { repo.write(".gitignore", ".forceignore\n"); },
         [](const GitRepo& repo) { repo.write(".forceignore", "**/jsconfig.json\n"); },
         "The checked-out branch has files that git ignores, which the compare read but no commit holds: "
         ".forceignore. `git add -f -- .forceignore` tracks them, or remove them; then compare and deploy again."},
        {"marked skip-worktree", [](const GitRepo& repo) { repo.write(".forceignore", "**/jsconfig.json\n"); },
         [](const GitRepo& repo) {
             repo.git({"update-index", "--skip-worktree", ".forceignore"});
             repo.write(".forceignore", "**/__tests__/**\n");
         },
         marked_read("skip-worktree", ".forceignore")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Project project(c.target);
        c.working_tree(project.repo);
        ASSERT_EQ(project.repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        const auto demo = project.deploy();
        EXPECT_EQ(refusal_of(demo), c.refusal) << demo.out;
        EXPECT_EQ(trimmed(project.repo.git({"rev-parse", "HEAD"})), project.before);
    }
}

// A package directory that is a symbolic link: git keeps no file below it, on the checked-out branch as
// at a commit, so there is no .forceignore there to blame. The checked-out branch, source or target,
// compares and deploys as any other.
TEST(GitWorkingTreeGuards, APackageDirectoryThatIsALinkBlamesNoForceIgnore) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const std::string_view checked_out : {kSourceBranch, kTargetBranch}) {
        SCOPED_TRACE(checked_out);
        const Project project([](const GitRepo& repo) {
            repo.write("sfdx-project.json",
                       "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }, { \"path\": "
                       "\"linked-app\" }],\n  \"sourceApiVersion\": \"64.0\"\n}\n");
            std::filesystem::create_directory_symlink("force-app", repo.path() / "linked-app");
        });
        project.repo.git({"checkout", "-q", std::string(checked_out)});
        const auto demo = project.deploy();
        EXPECT_EQ(demo.exit_code, 0) << demo.out;
        EXPECT_NE(trimmed(project.repo.git({"rev-parse", std::string(kTargetBranch)})), project.before);
    }
}

// A .gitattributes the deploy reads (at the top of the tree, or in any folder on the way to a file it
// writes) that holds an uncommitted change: the compare read the working tree through it while the deploy
// stages through the commit's, so the committed blob would differ from what `git add` stores and the file
// would show modified afterwards. Refused like an uncommitted .forceignore, before anything is written;
// one in a folder the deploy does not write is no place it reads. With the source checked out instead,
// the target's committed attributes alone decide what is staged, and the deploy goes ahead.
TEST(GitWorkingTreeGuards, AnUncommittedGitattributesTheDeployReadsRefusesTheDeploy) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string attributes = "*.cls text eol=crlf\n";
    struct Case {
        std::string name;
        std::function<void(const GitRepo&)> target;
        std::function<void(const GitRepo&)> working_tree;
        std::string refusal;
    };
    const Case cases[] = {
        {"untracked at the top",
         {},
         [&](const GitRepo& repo) { repo.write(".gitattributes", attributes); },
         dirty_read(".gitattributes")},
        {"edited at the top", [](const GitRepo& repo) { repo.write(".gitattributes", "*.js text\n"); },
         [&](const GitRepo& repo) { repo.write(".gitattributes", attributes); }, dirty_read(".gitattributes")},
        {"untracked in the classes folder",
         {},
         [&](const GitRepo& repo) { repo.write(kClasses + ".gitattributes", attributes); },
         dirty_read(kClasses + ".gitattributes")},
        {"marked assume-unchanged", [](const GitRepo& repo) { repo.write(".gitattributes", "*.js text\n"); },
         [&](const GitRepo& repo) {
             repo.git({"update-index", "--assume-unchanged", ".gitattributes"});
             repo.write(".gitattributes", attributes);
         },
         marked_read("assume-unchanged", ".gitattributes")},
        {"ignored by git", [](const GitRepo& repo) { repo.write(".gitignore", ".gitattributes\n"); },
         [&](const GitRepo& repo) { repo.write(".gitattributes", attributes); },
         "The checked-out branch has files that git ignores, which the compare read but no commit holds: "
         ".gitattributes. `git add -f -- .gitattributes` tracks them, or remove them; then compare and deploy "
         "again."},
        {"untracked in a folder the deploy does not write",
         {},
         [&](const GitRepo& repo) { repo.write("docs/.gitattributes", attributes); },
         ""},
    };
    for (const std::string_view checked_out : {kTargetBranch, kSourceBranch}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(checked_out) + " checked out, " + c.name);
            const Project project(c.target);
            const GitRepo& repo = project.repo;
            repo.git({"checkout", "-q", std::string(checked_out)});
            c.working_tree(repo);
            const auto demo = project.deploy();
            const bool refused = checked_out == kTargetBranch && !c.refusal.empty();
            EXPECT_EQ(refusal_of(demo), refused ? c.refusal : "") << demo.out;
            const std::string after = trimmed(repo.git({"rev-parse", std::string(kTargetBranch)}));
            if (refused) {
                EXPECT_EQ(after, project.before);
                EXPECT_FALSE(std::filesystem::exists(repo.path() / (kClasses + "Dup.cls")));
            } else {
                EXPECT_EQ(demo.exit_code, 0) << demo.out;
                EXPECT_NE(after, project.before);
            }
        }
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
