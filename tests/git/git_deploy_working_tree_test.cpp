// A deploy to the checked-out branch and the user's working tree around it: an edit the user keeps out
// of commits is never written over, no hook of the repository runs where the commit is made (only the
// reference-transaction hook, where the deploy moves the user's refs), and a branch that is a symbolic ref is its
// referent.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "deployment/git_deploy/stopped_deploy.hpp"
#include "git/reader.hpp"
#include "git_deploy_fixture.hpp"
#include "platform_fs/files.hpp"
#include "process/process_runner.hpp"
#include "support/access_times.hpp"
#include "support/mode_bits.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using namespace test_fixture;

// Runs a command the deploy printed, as a user pastes it into a shell, in the repository's folder.
testing::GitRun run_printed(const std::filesystem::path& folder, const std::string& command) {
    const process::DefaultProcessRunner runner;
    const domain::NeverCancelled never;
    auto ran = runner.run({"/bin/sh", "-c", command}, folder, std::chrono::seconds(60), never);
    if (!ran) return {-1, "", "the shell could not be run"};
    return {ran->exit_code, ran->stdout_text, ran->stderr_text};
}

// The command between the backquotes of the sentence starting at `from`.
std::string printed_command(const std::string& message, std::size_t from = 0) {
    const std::size_t open = message.find('`', from);
    const std::size_t close = open == std::string::npos ? open : message.find('`', open + 1);
    if (close == std::string::npos) return {};
    return message.substr(open + 1, close - open - 1);
}

// A destination the user marked so that git hides their edit of it: the deploy refuses it by name,
// with or without an edit on disk, naming the mark and the command that clears it (a path of any
// spelling safe to paste), and the file, the mark and the branch stay as they were. The command, run,
// clears the mark of exactly that file, and git then shows its edit.
TEST_F(GitDeployTest, AMarkedDestinationRefusesTheDeployAndKeepsTheUsersFile) {
    const std::string odd = std::string(kClasses) + "it's [2x].cls";
    const std::string neighbour = std::string(kClasses) + "it's 2.cls";
    const auto sentence = [](std::string_view mark, std::string_view path, std::string_view words) {
        return fmt::format(
            "The checked-out branch has files marked {0} that this deploy would change, whose edits "
            "git does not show: {1}. `git update-index --no-{0} -- {2}` clears the mark; then commit "
            "or stash what git shows and deploy again.",
            mark, path, words);
    };
    const struct Case {
        std::string name;
        std::vector<std::string> marks;
        std::string path;
        // The mark's letter in "ls-files -v".
        std::string tag;
        std::optional<std::string> edit;
        std::string message;
    } cases[] = {
        {"skip-worktree, edited",
         {"--skip-worktree"},
         kOld,
         "S",
         "kept out of commits",
         sentence("skip-worktree", kOld, kOld)},
        {"assume-unchanged, edited",
         {"--assume-unchanged"},
         kOld,
         "h",
         "kept out of commits",
         sentence("assume-unchanged", kOld, kOld)},
        {"skip-worktree, as committed",
         {"--skip-worktree"},
         kOld,
         "S",
         std::nullopt,
         sentence("skip-worktree", kOld, kOld)},
        {"both marks, a name a shell would expand",
         {"--skip-worktree", "--assume-unchanged"},
         odd,
         "s",
         "mine",
         sentence("skip-worktree", odd, "'" + std::string(kClasses) + "it'\\''s [2x].cls'") + " " +
             sentence("assume-unchanged", odd, "'" + std::string(kClasses) + "it'\\''s [2x].cls'")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = project(fmt::format("marked{}", n++));
        repo->write(odd, "odd");
        repo->write(odd + "-meta.xml", "<ApexClass/>");
        repo->write(neighbour, "neighbour");
        repo->write(neighbour + "-meta.xml", "<ApexClass/>");
        const std::string before = repo->commit_all("classes with odd names");
        // A neighbour the name would match as a pattern carries the same marks.
        for (const std::string& mark : c.marks) repo->git({"update-index", mark, "--", c.path, neighbour});
        const std::string neighbour_tag = repo->git({"--literal-pathspecs", "ls-files", "-v", "--", neighbour});
        if (c.edit) repo->write(c.path, *c.edit);
        std::vector<ComponentDifference> rows{updated_old("deployed"), apex_class("Foo", "f")};
        if (c.path == odd) {
            ComponentDifference changed = apex_class("it's [2x]", "new");
            changed.change = ChangeKind::Update;
            rows = {changed};
        }
        auto summary = deploy(*repo, branch(repo->branch(), true), rows);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(), c.message);
        EXPECT_EQ(repo->head(), before);
        EXPECT_EQ(testing::read_file(repo->path() / c.path), c.edit.value_or(c.path == odd ? "odd" : "old"));
        EXPECT_EQ(repo->git({"--literal-pathspecs", "ls-files", "-v", "--", c.path}), c.tag + " " + c.path + "\n");
        EXPECT_FALSE(std::filesystem::exists(repo->path() / kFoo));
        expect_no_worktree_left(*repo);

        // Every command printed clears its mark of that file alone; git then shows the edit.
        for (std::size_t at = 0; (at = summary.error().message().find("`git update-index", at)) != std::string::npos;
             ++at) {
            const testing::GitRun ran = run_printed(repo->path(), printed_command(summary.error().message(), at));
            EXPECT_EQ(ran.exit_code, 0) << ran.err;
        }
        EXPECT_EQ(repo->git({"--literal-pathspecs", "ls-files", "-v", "--", c.path}), "H " + c.path + "\n");
        if (c.path == odd) {
            EXPECT_EQ(repo->git({"--literal-pathspecs", "ls-files", "-v", "--", neighbour}), neighbour_tag);
        }
        EXPECT_EQ(repo->git({"--literal-pathspecs", "status", "--porcelain", "--", c.path}).empty(),
                  !c.edit.has_value());
    }
}

// What a deploy of a server that was killed left, found by the next deploy: a lock holding a deploy's record that no
// process holds (in a working tree that deploy never moved), and the files a deploy's record names beside an index,
// are named, removed, and the deploy goes ahead; index copies the user made (`git read-tree --index-output`), which
// carry no record, are neither touched nor named; an index.lock of any other content (another git's), or a deploy's
// that a process still holds, refuses the deploy and is left as it is.
TEST_F(GitDeployTest, TheNextDeployClearsWhatAStoppedDeployLeftAndNothingElse) {
    auto repo = project();
    repo->git({"branch", "side"});
    const std::filesystem::path other = dir_.path() / "other";
    repo->git({"worktree", "add", "-q", other.string(), "side"});
    const std::filesystem::path other_lock(
        std::string(text::trim(testing::run_git(other, {"rev-parse", "--git-path", "index.lock"}))));
    const std::filesystem::path git_dir = repo->path() / ".git";
    const std::string head = repo->head();
    const std::string record = deploy_lock_record("refs/heads/" + repo->branch(), head, head);
    std::ofstream(other_lock) << record;
    // The user's own copies of the index, by names a deploy of an earlier version used.
    for (const std::string name : {"index.deploy", "index.before-deploy"}) {
        repo->git({"read-tree", "--index-output=" + (git_dir / name).string(), "HEAD"});
    }
    // A stopped deploy's record, and the copy it names, in a working tree that holds nothing of it.
    const std::filesystem::path copy = git_dir / "index.quillary-1-0";
    std::ofstream(copy) << "not an index";
    // Its commit, which the branch never took.
    const std::string unreferenced(text::trim(repo->git({"commit-tree", "-m", "deploy", head + "^{tree}"})));
    {
        auto stopped = DeployRecord::take(git_dir, "refs/heads/" + repo->branch(), head, unreferenced,
                                          {"index.quillary-1-0", "index.quillary-1-0.kept"});
        ASSERT_TRUE(stopped) << stopped.error().message();
        stopped->keep();
    }
    auto summary = deploy(*repo, branch(repo->branch(), true), {apex_class("Foo", "foo")});
    ASSERT_TRUE(summary) << summary.error().message();
    ASSERT_FALSE(summary->notes.empty());
    EXPECT_EQ(summary->notes.front(),
              fmt::format("A deploy of this server to {0} was stopped before it ended: {0} does not hold its commit "
                          "{1}, and the working tree in {2} holds nothing of it. It left these, which nothing holds "
                          "now, and they were removed: {3}, {4}.",
                          repo->branch(), unreferenced, repo->path().string(), copy.string(), other_lock.string()));
    EXPECT_FALSE(std::filesystem::exists(other_lock));
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_FALSE(std::filesystem::exists(git_dir / kDeployRecordName));
    for (const std::string name : {"index.deploy", "index.before-deploy"}) {
        EXPECT_TRUE(std::filesystem::exists(git_dir / name)) << name;
    }

    struct Case {
        std::string name;
        std::string content;
        bool held;
    };
    const Case cases[] = {
        {"another git's", "", false},
        {"a live deploy's", record, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(other_lock) << c.content;
        std::optional<platform_fs::files::UniqueFd> holder;
        if (c.held) {
            holder.emplace(::open(other_lock.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(holder->get(), LOCK_EX | LOCK_NB), 0);
        }
        const std::string before = repo->head();
        auto refused = deploy(*repo, branch(repo->branch(), true), {apex_class("Bar", c.name)});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  fmt::format("Another git command is running in {}, or one was stopped there before it ended: {} "
                              "exists, so nothing was committed to {}. Deploy again once it has ended; if no git "
                              "command runs there, remove that file.",
                              other.string(), other_lock.string(), repo->branch()));
        EXPECT_EQ(repo->head(), before);
        EXPECT_TRUE(std::filesystem::exists(other_lock));
        holder.reset();
        std::filesystem::remove(other_lock);
    }
}

// A stopped deploy whose commit changed a class, in a working tree where the user moved the classes' folder out of
// the repository and left a symbolic link in its place (git records the folder): what the working tree holds of
// the deploy is not read through the link, the record stays and says why, and the deploy in place is refused with
// it, nothing behind the link read or listed.
TEST_F(GitDeployTest, AStoppedDeployIsNotJudgedThroughALinkWhereGitRecordsAFolder) {
    auto repo = project();
    const std::string head = repo->head();
    const std::string kept = repo->branch();
    repo->git({"checkout", "-q", "-b", "stopped"});
    repo->write(std::string(kClasses) + "Old.cls", "stopped");
    repo->commit_all("the stopped deploy's commit");
    const std::string unreferenced = repo->head();
    repo->git({"checkout", "-q", kept});
    repo->git({"branch", "-q", "-D", "stopped"});
    const std::filesystem::path git_dir = repo->path() / ".git";
    {
        auto stopped = DeployRecord::take(git_dir, "refs/heads/" + repo->branch(), head, unreferenced, {});
        ASSERT_TRUE(stopped) << stopped.error().message();
        stopped->keep();
    }
    const std::filesystem::path outside = dir_.path() / "outside";
    std::filesystem::create_directories(outside);
    const std::string classes(kClasses.substr(0, kClasses.size() - 1));
    std::filesystem::rename(repo->path() / classes, outside / "classes");
    std::filesystem::create_directory_symlink(outside / "classes", repo->path() / classes);
    const testing::UntouchedTree untouched(outside);
    AMBREL_REQUIRE_ACCESS_TIMES(untouched);

    auto refused = deploy(*repo, branch(repo->branch(), true), {apex_class("Foo", "foo")});
    EXPECT_EQ(untouched.touched(), std::vector<std::string>{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("A deploy of this server to {0} was stopped before it ended: {0} does not hold its commit "
                          "{1}, and the working tree in {2} holds a symbolic link where git records a folder ({3}), "
                          "so what it holds of that deploy is not read. Put the folder back there, or commit the "
                          "link, and look again.",
                          repo->branch(), unreferenced, repo->path().string(), classes));
    EXPECT_EQ(repo->head(), head);
    EXPECT_TRUE(std::filesystem::exists(git_dir / kDeployRecordName));
    EXPECT_TRUE(std::filesystem::is_symlink(repo->path() / classes));
}

// The checked-out branch's working tree and index take the commit with it.
TEST_F(GitDeployTest, TheCheckedOutBranchsWorkingTreeTakesTheCommit) {
    auto repo = project();
    auto summary = deploy(*repo, branch(repo->branch(), true), {updated_old("deployed"), apex_class("Foo", "foo")});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "HEAD"})), summary->commit);
    EXPECT_EQ(testing::read_file(repo->path() / kFoo), "foo");
    EXPECT_EQ(testing::read_file(repo->path() / kOld), "deployed");
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
}

const std::string kComp = "force-app/main/default/lwc/comp/";

// The bundle the next test deploys: its script and markup changed, a bracketed image added, its old style
// sheet removed; beside the image lies one the branch's .forceignore keeps out of the bundle, which the
// user edited and keeps out of commits.
std::unique_ptr<GitRepo> with_ignored_image(std::unique_ptr<GitRepo> repo) {
    repo->write(".forceignore", "**/img/2.png\n");
    repo->write(kComp + "img/2.png", "two");
    repo->commit_all("an image the bundle does not hold");
    repo->write(kComp + "img/2.png", "two, edited");
    return repo;
}

ComponentDifference changed_bundle() {
    return bundle("comp", {{"comp.js", "new js"}, {"comp.html", "new html"}, {"img/[2x].png", "two x"}});
}

// A bundle deployed in place, a bracketed image added and its old style sheet removed, beside an image
// the branch's .forceignore keeps out of the bundle that the user edited and keeps out of commits: the
// working tree holds the bundle as the commit does, and the user's edit stays.
TEST_F(GitDeployTest, ABundleDeployedInPlaceKeepsTheUsersEditOfAFileItExcludes) {
    auto repo = with_ignored_image(project());
    auto summary = deploy(*repo, branch(repo->branch(), true), {changed_bundle()});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(testing::read_file(repo->path() / (kComp + "comp.js")), "new js");
    EXPECT_EQ(testing::read_file(repo->path() / (kComp + "comp.html")), "new html");
    EXPECT_EQ(testing::read_file(repo->path() / (kComp + "img/[2x].png")), "two x");
    EXPECT_FALSE(std::filesystem::exists(repo->path() / (kComp + "old.css")));
    EXPECT_EQ(testing::read_file(repo->path() / (kComp + "img/2.png")), "two, edited");
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), " M " + kComp + "img/2.png\n");
    expect_no_worktree_left(*repo);
}

// A hook manager that keeps its runtime in an ignored folder of the working tree (as husky keeps it: core.hooksPath
// naming .husky/_, or tracked hooks that source a script there), with hooks that refuse, loudly or silently: the
// user's own commit runs them and is refused, but none of them runs where the deploy makes its commit, which holds
// no such runtime, and the deploy commits on both roads.
TEST_F(GitDeployTest, NoHookOfAHookManagerRunsWhereTheCommitIsMade) {
    // Refuses a staged change holding "forbidden", saying so, or silently for "silent"; a post-checkout hook
    // refuses a checkout outright.
    const std::string check =
        "if git diff --cached | grep -q forbidden; then echo 'prepare-commit-msg: forbidden word' >&2; exit 1; fi\n"
        "if git diff --cached | grep -q silent; then exit 3; fi\n";
    const struct Case {
        std::string name;
        // The hooks folder, relative to the working tree.
        std::string hooks_path;
        // The class body the deploy (and the user's own commit) adds.
        std::string body;
        // Whether the user's own commit is refused.
        bool refused;
    } cases[] = {
        {"a tracked hook sourcing an ignored script, passing", ".husky", "fine", false},
        {"a tracked hook sourcing an ignored script, failing", ".husky", "forbidden", true},
        {"an ignored hooks folder, passing", ".husky/_", "fine", false},
        {"an ignored hooks folder, failing", ".husky/_", "forbidden", true},
        {"an ignored hooks folder, failing without a word", ".husky/_", "silent", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = project(fmt::format("hooked{}", n++));
        repo->write(".husky/README", "hooks of this project");
        // The runtime folder ignores itself, as a hook manager's does.
        repo->write(".husky/_/.gitignore", "*\n");
        write_script(repo->path() / ".husky/_/husky.sh", check);
        if (c.hooks_path == ".husky") {
            write_script(repo->path() / ".husky/prepare-commit-msg",
                         "#!/bin/sh\n. \"$(dirname -- \"$0\")/_/husky.sh\"\n");
            write_script(repo->path() / ".husky/post-checkout", "#!/bin/sh\necho 'no checkouts here' >&2\nexit 1\n");
        } else {
            write_script(repo->path() / ".husky/_/prepare-commit-msg", "#!/bin/sh\n" + check);
            write_script(repo->path() / ".husky/_/post-checkout", "#!/bin/sh\nexit 1\n");
        }
        repo->commit_all("hooks");
        repo->git({"config", "core.hooksPath", c.hooks_path});
        const std::string name = repo->branch();
        const std::string before = repo->head();

        // The user's own commit of the same file, on a branch made for it and removed again.
        (void)testing::try_git(repo->path(), {"checkout", "-q", "-b", "own"});
        repo->write(kFoo, c.body);
        repo->git({"add", "--", kFoo});
        const testing::GitRun own = testing::try_git(repo->path(), {"commit", "-q", "-m", "own"});
        (void)testing::try_git(repo->path(), {"checkout", "-q", "-f", name});
        repo->git({"branch", "-q", "-D", "own"});
        std::filesystem::remove(repo->path() / kFoo);
        EXPECT_EQ(own.exit_code != 0, c.refused) << own.err;

        for (const bool current : {true, false}) {
            SCOPED_TRACE(current ? "in place" : "a new branch");
            auto summary =
                deploy(*repo, current ? branch(name, true) : branch("topic", false, true), {apex_class("Foo", c.body)});
            ASSERT_TRUE(summary) << summary.error().message();
            EXPECT_EQ(repo->git({"show", summary->commit + ":" + kFoo}), c.body);
            EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
            EXPECT_EQ(text::trim(repo->git({"log", "-1", "--format=%s", summary->commit})),
                      "Quillary: 1 component(s) from dev");
            if (current) {
                EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
                repo->git({"reset", "-q", "--hard", before});
            } else {
                repo->git({"branch", "-q", "-D", "topic"});
            }
            expect_no_worktree_left(*repo);
        }
    }
}

// The reference-transaction hook runs where the deploy moves a ref of the user's repository, as the user's own
// ref updates run it: the branch it makes, or the checked-out branch with HEAD, then ORIG_HEAD; never where the
// commit is made.
TEST_F(GitDeployTest, TheReferenceTransactionHookRunsWhereTheDeployMovesARefOfTheUsers) {
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "in place" : "a new branch");
        auto repo = project(current ? "transactions-in-place" : "transactions-new");
        const std::filesystem::path log = dir_.path() / (current ? "in-place" : "new");
        // One line per committed transaction: its working folder, then each ref it moved.
        write_script(repo->path() / ".git/hooks/reference-transaction",
                     "#!/bin/sh\n[ \"$1\" = committed ] || exit 0\nprintf '%s' \"$(pwd)\" >> '" + log.string() +
                         "'\nwhile read old new ref; do printf ' %s' \"$ref\" >> '" + log.string() +
                         "'; done\necho >> '" + log.string() + "'\n");
        const std::string name = repo->branch();
        auto summary =
            deploy(*repo, current ? branch(name, true) : branch("fresh", false, true), {apex_class("Foo", "foo")});
        ASSERT_TRUE(summary) << summary.error().message();
        const std::string own = std::filesystem::canonical(repo->path()).string();
        const std::vector<std::string> expected =
            current ? std::vector<std::string>{own + " refs/heads/" + name + " HEAD", own + " ORIG_HEAD"}
                    : std::vector<std::string>{own + " refs/heads/fresh"};
        std::vector<std::string> seen;
        std::istringstream lines(testing::read_file(log));
        for (std::string line; std::getline(lines, line);) seen.push_back(line);
        EXPECT_EQ(seen, expected);
        expect_no_worktree_left(*repo);
    }
}

// A class that git keeps but the working tree hides: the compare of the checked-out branch reads it from
// the index, and a deploy whose row says the compare found no copy fails that row and writes nothing of it.
TEST_F(GitDeployTest, AComponentTheWorkingTreeHidesIsComparedFromTheIndexAndNeverOverwrittenUnseen) {
    const struct Case {
        std::string name;
        std::function<void(const GitRepo&)> hide;
    } cases[] = {
        {"a sparse checkout",
         [](const GitRepo& repo) {
             repo.git({"sparse-checkout", "set", "--no-cone", "/*", "!/force-app/main/default/classes/"});
         }},
        {"a skip-worktree deletion",
         [](const GitRepo& repo) {
             repo.git({"update-index", "--skip-worktree", "--", kOld, kOld + "-meta.xml"});
             std::filesystem::remove(repo.path() / kOld);
             std::filesystem::remove(repo.path() / (kOld + "-meta.xml"));
         }},
        {"an assume-unchanged deletion",
         [](const GitRepo& repo) {
             repo.git({"update-index", "--assume-unchanged", "--", kOld, kOld + "-meta.xml"});
             std::filesystem::remove(repo.path() / kOld);
             std::filesystem::remove(repo.path() / (kOld + "-meta.xml"));
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = project(fmt::format("hidden{}", n++));
        const std::string before = repo->head();
        c.hide(*repo);
        ASSERT_FALSE(std::filesystem::exists(repo->path() / kOld));

        const git::GitContentReader reader(logged_.gateway, repo->path(), std::nullopt, repo->branch());
        auto listed = reader.list_files("force-app/main/default/classes");
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(*listed, (Texts{kOld, kOld + "-meta.xml"}));
        auto body = reader.read_file(kOld);
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_EQ(*body, "old");

        // The row a compare that did not see the class made of it.
        auto summary =
            deploy(*repo, branch(repo->branch(), true), {apex_class("Old", "unseen"), apex_class("Foo", "f")});
        ASSERT_TRUE(summary) << summary.error().message();
        ASSERT_EQ(summary->results.size(), 2u);
        EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Failed);
        EXPECT_EQ(summary->results[0].message,
                  fmt::format("ApexClass Old is kept in {} at {}, which the compare did not read; compare again.",
                              repo->branch(), kOld));
        EXPECT_EQ(summary->results[1].status, domain::ComponentDeploymentStatus::Succeeded);
        EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{kFoo, kFoo + "-meta.xml"}));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        EXPECT_EQ(repo->git({"show", summary->commit + ":" + kOld}), "old");
        EXPECT_FALSE(std::filesystem::exists(repo->path() / kOld));
        expect_no_worktree_left(*repo);
    }
}

// A labels document that git keeps but the working tree hides behind a marked deletion (git status is
// clean): the compare reads it from the index, and a deploy whose row says the compare found no copy of a
// label it holds fails that row, writing nothing of it; a label no document holds is written.
TEST_F(GitDeployTest, ALabelTheWorkingTreeHidesIsComparedFromTheIndexAndNeverOverwrittenUnseen) {
    const std::string labels = "force-app/main/default/labels/CustomLabels.labels-meta.xml";
    for (const std::string mark : {"--assume-unchanged", "--skip-worktree"}) {
        SCOPED_TRACE(mark);
        auto repo = project(mark.substr(2));
        const std::string before = repo->head();
        const std::string committed = repo->git({"show", "HEAD:" + labels});
        repo->git({"update-index", mark, "--", labels});
        std::filesystem::remove(repo->path() / labels);
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");

        const git::GitContentReader reader(logged_.gateway, repo->path(), std::nullopt, repo->branch());
        auto listed = reader.list_files("force-app/main/default/labels");
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(*listed, Texts{labels});
        EXPECT_EQ(reader.read_file(labels), committed);

        // The rows a compare that did not see the document made of its label and of a new one.
        ComponentDifference zeta = label("Zeta", "unseen");
        zeta.change = ChangeKind::Add;
        auto summary = deploy(*repo, branch(repo->branch(), true), {zeta, apex_class("Foo", "f")});
        ASSERT_TRUE(summary) << summary.error().message();
        std::map<std::string, std::string> results;
        for (const auto& result : summary->results) {
            results[result.key.name] =
                result.status == domain::ComponentDeploymentStatus::Succeeded ? "SUCCEEDED" : result.message;
        }
        EXPECT_EQ(results, (std::map<std::string, std::string>{
                               {"Foo", "SUCCEEDED"},
                               {"Zeta", fmt::format("CustomLabel Zeta is kept in {} at {}, which the compare did not "
                                                    "read; compare again.",
                                                    repo->branch(), labels)},
                           }));
        EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{kFoo, kFoo + "-meta.xml"}));
        EXPECT_EQ(repo->git({"show", summary->commit + ":" + labels}), committed);
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        expect_no_worktree_left(*repo);
    }
}

// A branch that is a symbolic ref to another is deployed as that other branch: in place when the
// repository has it checked out, refused by name when another worktree has.
TEST_F(GitDeployTest, ABranchThatIsASymbolicRefIsDeployedAsItsReferent) {
    {
        SCOPED_TRACE("checked out here");
        auto repo = project("alias-here");
        const std::string name = repo->branch();
        repo->git({"symbolic-ref", "refs/heads/alias", "refs/heads/" + name});
        const std::string before = repo->head();
        auto summary = deploy(*repo, branch("alias"), {updated_old("deployed"), apex_class("Foo", "foo")});
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), summary->commit);
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        EXPECT_EQ(text::trim(repo->git({"symbolic-ref", "refs/heads/alias"})), "refs/heads/" + name);
        EXPECT_EQ(repo->branch(), name);
        EXPECT_EQ(testing::read_file(repo->path() / kOld), "deployed");
        EXPECT_EQ(testing::read_file(repo->path() / kFoo), "foo");
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        expect_no_worktree_left(*repo);
    }
    {
        SCOPED_TRACE("checked out in another worktree");
        auto repo = project("alias-elsewhere");
        const std::string name = repo->branch();
        repo->git({"checkout", "-q", "-b", "other"});
        const std::filesystem::path folder = dir_.path() / "alias-linked";
        repo->git({"worktree", "add", "-q", folder.string(), name});
        repo->git({"symbolic-ref", "refs/heads/alias", "refs/heads/" + name});
        const std::string before = repo->head();
        auto summary = deploy(*repo, branch("alias"), {apex_class("Foo", "foo")});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(), fmt::format(fmt::runtime(kCheckedOutElsewhereSentence), name,
                                                         std::filesystem::canonical(folder).string()));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), before);
        EXPECT_EQ(testing::run_git(folder, {"status", "--porcelain", "--untracked-files=all"}), "");
    }
}

// A "branch" that is a symbolic ref ending anywhere but at a local branch (a tag, a remote-tracking
// ref, directly or through another symbolic ref) is refused before anything is written: the ref it
// ends at never moves to the deploy's commit.
TEST_F(GitDeployTest, ASymbolicRefThatEndsAtNoBranchIsRefusedWithNothingWritten) {
    const struct Case {
        std::string name;
        // The refs made, each a symbolic ref to the next; the last is where the chain ends.
        std::vector<std::string> chain;
        bool current;
    } cases[] = {
        {"a tag", {"refs/heads/alias", "refs/tags/v1"}, false},
        {"a remote-tracking ref", {"refs/heads/alias", "refs/remotes/origin/main"}, false},
        {"a tag through another symbolic ref", {"refs/heads/alias", "refs/heads/alias2", "refs/tags/v1"}, false},
        {"a tag, asked for as the checked-out branch", {"refs/heads/alias", "refs/tags/v1"}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = project(fmt::format("symbolic{}", n++));
        const std::string before = repo->head();
        repo->git({"tag", "v1"});
        repo->git({"update-ref", "refs/remotes/origin/main", before});
        for (std::size_t i = c.chain.size() - 1; i-- > 0;) repo->git({"symbolic-ref", c.chain[i], c.chain[i + 1]});
        const std::size_t adds = logged_.count("git worktree add");

        auto summary = deploy(*repo, branch("alias", c.current), {apex_class("Foo", "foo")});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(),
                  fmt::format("alias is a symbolic ref to {}, which is not a branch.", c.chain.back()));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", c.chain.back()})), before);
        EXPECT_EQ(repo->git({"log", "--all", "--format=%s"}).find("Quillary: "), std::string::npos);
        EXPECT_EQ(logged_.count("git worktree add"), adds);
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        expect_no_worktree_left(*repo);
    }
}

// Something at a private folder's lock file name that the deploy cannot open (a folder, another user's
// file) takes the name: it is passed over, and what is there stays. A name free again is held once more.
TEST(FolderHoldTest, ANameWhoseLockFileCannotBeOpenedIsTaken) {
    testing::TempDir dir;
    const std::filesystem::path folder_held = dir.path() / "git-worktree-1-0";
    std::filesystem::create_directory(dir.path() / "git-worktree-1-0.lock");
    auto taken = FolderHold::take(folder_held);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_FALSE(taken->has_value());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "git-worktree-1-0.lock"));

    const std::filesystem::path other_user = dir.path() / "git-worktree-1-1";
    const std::filesystem::path lock = dir.path() / "git-worktree-1-1.lock";
    std::ofstream(lock) << "";
    std::filesystem::permissions(lock, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    }
    {
        testing::ModeBitsBind bind;
        ASSERT_TRUE(bind.holds()) << bind.why_not();
        if (::geteuid() != 0) std::filesystem::permissions(lock, std::filesystem::perms::none);
        auto other = FolderHold::take(other_user);
        ASSERT_TRUE(other) << other.error().message();
        EXPECT_FALSE(other->has_value());
    }
    EXPECT_TRUE(std::filesystem::exists(lock));

    // A folder that cannot be written at all is an error, not a taken name.
    auto missing = FolderHold::take(dir.path() / "no-such-folder" / "git-worktree-1-2");
    EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace ambrel::deployment::git_deploy
