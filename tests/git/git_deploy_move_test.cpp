// The step after a deploy's commit: a branch that a working tree has checked out moves together with that
// working tree, the way `git merge --ff-only` moves it, or nothing changes. Every git command of a deploy is
// held in turn (the test acts just before it starts) while the user checks out a branch, commits, stashes,
// saves a file the deploy changes, or another writer moves the branch; each deploy then ends one of two
// ways, judged from git: the branch, its index and its files hold the commit with the user's other changes
// as they were, or nothing of the branch, the index or the files changed.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "git/blob_id.hpp"
#include "git_deploy_fixture.hpp"
#include "support/acting_runner.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using namespace test_fixture;

const std::string kOld = std::string(kClasses) + "Old.cls";
const std::string kFoo = std::string(kClasses) + "Foo.cls";
// The paths the deploy's commit changes, and every path the tests look at.
const Texts kDeployed{kFoo, kFoo + "-meta.xml", kOld};
const Texts kWatched{kFoo, kFoo + "-meta.xml", kOld, kOld + "-meta.xml", "README.md", "notes.txt"};
constexpr std::string_view kSaved = "saved meanwhile\n";

bool deployed(const std::string& path) { return std::ranges::find(kDeployed, path) != kDeployed.end(); }

std::vector<ComponentDifference> deployed_rows() { return {updated_old("deployed\n"), apex_class("Foo", "foo\n")}; }

using Files = std::map<std::string, std::optional<std::string>>;

Files read_files(const std::filesystem::path& folder, const Texts& paths = kWatched) {
    Files files;
    for (const std::string& path : paths) {
        files[path] =
            std::filesystem::exists(folder / path) ? std::optional(testing::read_file(folder / path)) : std::nullopt;
    }
    return files;
}

// The NUL-separated pieces of a listing.
Texts pieces(std::string_view listing) {
    Texts out;
    for (std::size_t start = 0; start < listing.size();) {
        std::size_t end = listing.find('\0', start);
        if (end == std::string_view::npos) end = listing.size();
        if (end > start) out.emplace_back(listing.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// What a working tree holds: the ref HEAD names (or its commit), the target's tip, the index entries
// ("mode id stage" by path), the watched files and, when asked for, the status letters by path.
struct View {
    std::string head;
    std::string tip;
    std::map<std::string, std::string> index;
    Files files;
    std::map<std::string, std::string> status;
};

View view_of(const std::filesystem::path& folder, const std::string& target, bool with_status = true) {
    View view;
    // The target's tip, HEAD's commit and the ref HEAD names ("HEAD" when detached), in one run where all
    // three exist.
    const testing::GitRun refs =
        testing::try_git(folder, {"rev-parse", "refs/heads/" + target, "HEAD", "--symbolic-full-name", "HEAD"});
    const Texts lines = [&] {
        Texts out;
        std::istringstream in(refs.out);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }();
    if (refs.exit_code == 0 && lines.size() == 3) {
        view.tip = lines[0];
        view.head = lines[2] == "HEAD" ? lines[1] : lines[2];
    } else {
        const testing::GitRun symbolic = testing::try_git(folder, {"symbolic-ref", "-q", "HEAD"});
        view.head = std::string(
            text::trim(symbolic.exit_code == 0 ? symbolic.out : testing::run_git(folder, {"rev-parse", "HEAD"})));
        view.tip = std::string(text::trim(testing::try_git(folder, {"rev-parse", "refs/heads/" + target}).out));
    }
    for (const std::string& entry : pieces(testing::run_git(folder, {"ls-files", "-s", "-z"}))) {
        const std::size_t tab = entry.find('\t');
        view.index[entry.substr(tab + 1)] = entry.substr(0, tab);
    }
    view.files = read_files(folder);
    if (!with_status) return view;
    for (const std::string& entry :
         pieces(testing::run_git(folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}))) {
        view.status[entry.substr(3)] = entry.substr(0, 2);
    }
    return view;
}

// The commit's entries of the paths, as "ls-files -s" gives them.
std::map<std::string, std::string> entries_of(const std::filesystem::path& folder, const std::string& commit,
                                              const Texts& paths) {
    std::vector<std::string> args{"ls-tree", "-z", commit, "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    std::map<std::string, std::string> entries;
    for (const std::string& entry : pieces(testing::run_git(folder, args))) {
        // "<mode> blob <id>\t<path>"
        const std::size_t tab = entry.find('\t');
        const Texts words = [&] {
            Texts out;
            std::istringstream in(entry.substr(0, tab));
            for (std::string word; in >> word;) out.push_back(word);
            return out;
        }();
        entries[entry.substr(tab + 1)] = fmt::format("{} {} 0", words.at(0), words.at(2));
    }
    return entries;
}

enum class Road { InPlace, Worktree };

// What the user (or another writer) does while a command of the deploy is held. `other` is the branch
// the user checks out: another branch in place, the deploy's target on the road that checks it out nowhere.
struct UserAction {
    std::string name;
    std::function<void(const GitRepo&, const std::string& other, const std::string& target)> act;
};

const std::vector<UserAction>& actions() {
    static const std::vector<UserAction> all{
        {"git checkout -b mine",
         [](const GitRepo& repo, const std::string&, const std::string&) {
             (void)testing::try_git(repo.path(), {"checkout", "-q", "-b", "mine"});
         }},
        {"git checkout of another branch",
         [](const GitRepo& repo, const std::string& other, const std::string&) {
             (void)testing::try_git(repo.path(), {"checkout", "-q", other});
         }},
        {"git commit",
         [](const GitRepo& repo, const std::string&, const std::string&) {
             (void)testing::try_git(repo.path(), {"commit", "-q", "-m", "mine", "--", "README.md"});
         }},
        {"git stash",
         [](const GitRepo& repo, const std::string&, const std::string&) {
             (void)testing::try_git(repo.path(), {"stash", "-q"});
         }},
        {"a file the deploy changes saved",
         [](const GitRepo& repo, const std::string&, const std::string&) { repo.write(kOld, kSaved); }},
        {"another writer moving the branch",
         [](const GitRepo& repo, const std::string&, const std::string& target) {
             (void)testing::try_git(repo.path(), {"update-ref", "refs/heads/" + target, "refs/tags/theirs"});
         }},
    };
    return all;
}

class GitDeployMoveTest : public GitDeployTest {
protected:
    // The project with a README, the branches "other" and "target" at its commit, a commit of another
    // writer (tagged "theirs") that touches no place the deploy reads, and the user's own changes: the
    // README edited, notes.txt untracked.
    std::unique_ptr<GitRepo> user_project(std::string_view name) {
        auto repo = project(name);
        repo->write("README.md", "readme\n");
        repo->commit_all("readme");
        repo->git({"branch", "other"});
        repo->git({"branch", "target"});
        const std::string start = repo->branch();
        repo->git({"checkout", "-q", "-b", "theirs-side"});
        repo->write("theirs.txt", "theirs\n");
        repo->git({"tag", "theirs", repo->commit_all("their change")});
        repo->git({"checkout", "-q", start});
        repo->git({"branch", "-q", "-D", "theirs-side"});
        repo->write("README.md", "readme, edited\n");
        repo->write("notes.txt", "mine\n");
        return repo;
    }

    // A copy of the project `user_project` made, in a folder of its own: the same commits, refs, index
    // and files, with the index's stat data refreshed as git keeps it for the copy's own files.
    std::unique_ptr<GitRepo> copy_of(const GitRepo& made, std::string_view name) {
        const std::filesystem::path folder = dir_.path() / name;
        std::filesystem::copy(made.path(), folder,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        (void)testing::try_git(folder, {"update-index", "-q", "--refresh"});
        return std::make_unique<GitRepo>(GitRepo::existing(folder));
    }
};

// The held commands are shared out among this many tests of each road and action: the first holds commands
// 1, 1 + kParts, ..., the next 2, 2 + kParts, ... (every deploy runs each command on a fresh copy of the
// project, so one test holding them all takes long).
constexpr std::size_t kParts = 3;

class EveryHeldCommand : public GitDeployMoveTest,
                         public ::testing::WithParamInterface<std::tuple<Road, std::size_t, std::size_t>> {};

// Held at each command in turn, whatever the user did there, the deploy ends with the branch, the index
// and the files holding the commit (the user's changes as they left them), or with nothing changed: the
// branch where the user left it, the index and the files as they were with the user's own doing.
TEST_P(EveryHeldCommand, EndsWithTheCommitMovedInWholeOrNothingChanged) {
    const auto [road, chosen, part] = GetParam();
    const UserAction& action = actions().at(chosen);
    SCOPED_TRACE(fmt::format("{}, {}", road == Road::InPlace ? "in place" : "checked out nowhere", action.name));
    // How the deploys ended, by the first words of their ending, for the log.
    std::map<std::string, int> endings;
    // The project is made once; each deploy gets a copy of it as it was made.
    const auto made = user_project("made");
    const std::string target = road == Road::InPlace ? made->branch() : "target";
    const std::string other = road == Road::InPlace ? "other" : "target";
    const View before = view_of(made->path(), target);
    for (std::size_t held = 1 + part;; held += kParts) {
        auto repo = copy_of(*made, fmt::format("held{}", held));
        std::optional<View> acted;
        std::optional<View> then;
        Files files_then;
        std::string tip_then;
        std::string head_then;
        std::string at;
        test::LoggedGateway acting(std::make_unique<testing::ActingRunner>(
            [&](std::size_t number, std::string_view command, const std::vector<std::string>& argv) {
                if (number != held) return;
                at = fmt::format("command {}: git {} ({} words)", number, command, argv.size());
                // Only what the user then changes counts: the status before their command is not needed.
                then = view_of(repo->path(), target, false);
                files_then = then->files;
                tip_then = then->tip;
                head_then = then->head;
                action.act(*repo, other, target);
                acted = view_of(repo->path(), target);
            }));
        const GitDeployOrchestrator deployer(acting.gateway, base_, documents_);
        auto summary = deployer.deploy_with_fls(repo->path(), branch(target, road == Road::InPlace), deployed_rows(),
                                                {}, "dev", never_, ComparedTarget{before.tip});
        // Every command of the deploy has been held.
        if (!acted) break;
        SCOPED_TRACE(at);
        SCOPED_TRACE(summary ? "committed " + summary->commit : "refused: " + summary.error().message());
        const View after = view_of(repo->path(), target);
        const bool committed = summary && !summary->commit.empty();
        // The user acted once the branch held the commit: what they did to the branch stays.
        const bool acted_later = committed && tip_then == summary->commit;
        EXPECT_EQ(after.head, acted->head);
        if (committed && !acted_later) {
            EXPECT_EQ(after.tip, summary->commit);
            EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), acted->tip);
        } else {
            EXPECT_EQ(after.tip, acted->tip);
        }
        // The working tree that had the target checked out when it took the commit moved with it, or
        // nothing of it moved.
        const bool moved = committed && (acted_later ? head_then : after.head) == "refs/heads/" + target;
        // The index as it was, with the deployed entries where the working tree moved, and every entry the
        // user's own command changed as they left it.
        std::map<std::string, std::string> index = before.index;
        if (moved) {
            for (auto& [path, entry] : entries_of(repo->path(), summary->commit, kDeployed)) index[path] = entry;
        }
        std::set<std::string> indexed;
        for (const auto& [path, entry] : then->index) indexed.insert(path);
        for (const auto& [path, entry] : acted->index) indexed.insert(path);
        for (const std::string& path : indexed) {
            const auto was = then->index.find(path);
            const auto is = acted->index.find(path);
            const bool changed = (was == then->index.end()) != (is == acted->index.end()) ||
                                 (was != then->index.end() && was->second != is->second);
            if (!changed) continue;
            if (is == acted->index.end()) {
                index.erase(path);
            } else {
                index[path] = is->second;
            }
        }
        EXPECT_EQ(after.index, index);
        for (const std::string& path : kWatched) {
            SCOPED_TRACE(path);
            std::optional<std::string> want = before.files.at(path);
            if (files_then.at(path) != acted->files.at(path)) {
                want = acted->files.at(path);
            } else if (moved && deployed(path)) {
                want = repo->git({"show", summary->commit + ":" + path});
            }
            EXPECT_EQ(after.files.at(path), want);
        }
        // git status shows the user's own changes, and of the deployed paths only the file the user saved
        // (or what another writer who moved the branch once it held the commit left staged).
        ++endings[!summary ? summary.error().message().substr(0, 40)
                  : moved  ? "committed, the working tree moved with the branch"
                           : "committed, no working tree had the branch checked out"];
        const bool moved_by_another =
            acted_later &&
            testing::try_git(repo->path(), {"merge-base", "--is-ancestor", summary->commit, after.tip}).exit_code != 0;
        std::map<std::string, std::string> status;
        for (const auto& [path, letters] : (moved_by_another ? after : *acted).status) {
            if (!deployed(path) || moved_by_another) status[path] = letters;
        }
        if (action.name == "a file the deploy changes saved") status[kOld] = " M";
        EXPECT_EQ(after.status, status);
        EXPECT_FALSE(std::filesystem::exists(repo->path() / ".git/index.lock"));
        expect_no_worktree_left(*repo);
        if (::testing::Test::HasFailure()) break;
    }
    for (const auto& [ending, count] : endings) fmt::print("  {}: {}\n", ending, count);
}

INSTANTIATE_TEST_SUITE_P(Actions, EveryHeldCommand,
                         ::testing::Combine(::testing::Values(Road::InPlace, Road::Worktree),
                                            ::testing::Range<std::size_t>(0, 6),
                                            ::testing::Range<std::size_t>(0, kParts)),
                         [](const auto& info) {
                             return fmt::format("{}{}Part{}",
                                                std::get<0>(info.param) == Road::InPlace ? "InPlace" : "Worktree",
                                                std::get<1>(info.param), std::get<2>(info.param));
                         });

// A working tree that git keeps CRLF on disk for files it stores LF (core.autocrlf=true) gets the deployed
// files as git checks them out, CRLF, with their stat data in the index: nothing shows as changed, even
// before git refreshes the index, and the next deploy goes through.
TEST_F(GitDeployMoveTest, ACrlfWorkingTreeGetsTheFilesAsGitChecksThemOut) {
    auto repo = project("crlf");
    repo->write(kOld, "old\nline\n");
    repo->write(kOld + "-meta.xml", "<ApexClass/>\n");
    repo->commit_all("lines");
    repo->git({"config", "core.autocrlf", "true"});
    for (const std::string& path : {kOld, kOld + "-meta.xml"}) std::filesystem::remove(repo->path() / path);
    repo->git({"checkout", "-q", "-f", repo->branch()});
    ASSERT_EQ(testing::read_file(repo->path() / kOld), "old\r\nline\r\n");
    const auto row = [](std::string body) {
        ComponentDifference changed = updated_old(std::move(body));
        changed.source.document = "<ApexClass/>\n";
        return changed;
    };
    auto summary = deploy(*repo, branch(repo->branch(), true), {row("deployed\nline\n")});
    ASSERT_TRUE(summary) << summary.error().message();
    // Nothing is stat-dirty: the index holds the stat data of the files as written.
    EXPECT_EQ(repo->git({"diff-files", "--name-only"}), "");
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(testing::read_file(repo->path() / kOld), "deployed\r\nline\r\n");
    EXPECT_EQ(testing::read_file(repo->path() / (kOld + "-meta.xml")), "<ApexClass/>\r\n");
    EXPECT_EQ(repo->git({"show", summary->commit + ":" + kOld}), "deployed\nline\n");

    auto again = deploy(*repo, branch(repo->branch(), true), {row("again\n")});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(testing::read_file(repo->path() / kOld), "again\r\n");
    EXPECT_EQ(repo->git({"diff-files", "--name-only"}), "");
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
    expect_no_worktree_left(*repo);
}

// A sparse checkout keeps its patterns: a deployed file outside them is committed but never written to
// disk, its skip-worktree bit set as git sets it, and one inside them is written.
TEST_F(GitDeployMoveTest, ASparseCheckoutKeepsItsPatternsAndSkipWorktreeBits) {
    const std::string comp = "force-app/main/default/lwc/comp/";
    auto repo = project("sparse");
    repo->git({"sparse-checkout", "set", "--no-cone", "/*", "!/force-app/main/default/lwc/"});
    ASSERT_FALSE(std::filesystem::exists(repo->path() / (comp + "comp.js")));
    auto summary = deploy(*repo, branch(repo->branch(), true),
                          {updated_old("deployed\n"), bundle("comp", {{"comp.js", "new js"}, {"comp.html", "h"}})});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(repo->git({"show", summary->commit + ":" + comp + "comp.js"}), "new js");
    EXPECT_EQ(testing::read_file(repo->path() / kOld), "deployed\n");
    EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/lwc"));
    EXPECT_EQ(repo->git({"ls-files", "-v", "--", comp}), fmt::format("S {0}comp.html\nS {0}comp.js\n", comp));
    EXPECT_EQ(repo->git({"ls-files", "-v", "--", kOld}), "H " + kOld + "\n");
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
    expect_no_worktree_left(*repo);
}

// A repository's first commit while the user makes their own (their first commit on the branch HEAD names,
// or on a branch they switched to): nothing is committed, HEAD stays where the user put it, and nothing of
// the deploy is in the working tree.
TEST_F(GitDeployMoveTest, AFirstCommitRacingTheUsersOwnChangesNothing) {
    const struct Case {
        std::string name;
        // The unborn branch HEAD names before the deploy.
        std::string head;
        std::vector<std::vector<std::string>> user;
        std::string message;
    } cases[] = {
        {"the user's first commit on the branch HEAD names",
         "start",
         {{"commit", "-q", "-m", "mine"}},
         "start got a first commit while this deploy was writing, so nothing was committed to main. Compare again."},
        {"the user's first commit on a branch they switched to",
         "start",
         {{"checkout", "-q", "-b", "mine"}, {"commit", "-q", "-m", "mine"}},
         "HEAD in {} no longer names start, so nothing was committed to main. Compare again."},
        {"the user's first commit on the deploy's branch",
         "main",
         {{"commit", "-q", "-m", "mine"}},
         "A branch named main already exists; choose another name for the new branch."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo(dir_.path(), fmt::format("first{}", n++));
        repo.git({"symbolic-ref", "HEAD", "refs/heads/" + c.head});
        test::LoggedGateway acting(std::make_unique<testing::ActingRunner>([&](std::size_t, std::string_view command,
                                                                               const std::vector<std::string>& argv) {
            // The deploy's own commit, not the empty start it makes for a first commit.
            if (command != "commit-tree" ||
                std::ranges::none_of(argv, [](const std::string& word) { return word.starts_with("Quillary: 1 "); }))
                return;
            repo.write("mine.txt", "mine\n");
            repo.git({"add", "mine.txt"});
            for (const auto& args : c.user) repo.git(args);
        }));
        const GitDeployOrchestrator deployer(acting.gateway, base_, documents_);
        auto summary =
            deployer.deploy_with_fls(repo.path(), branch("main"), {apex_class("Foo", "foo\n")}, {}, "dev", never_);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(),
                  fmt::format(fmt::runtime(c.message), std::filesystem::canonical(repo.path()).string()));
        const std::string mine = c.user.size() > 1 ? "mine" : c.head;
        EXPECT_EQ(repo.branch(), mine);
        EXPECT_EQ(repo.git({"log", "--all", "--format=%s"}), "mine\n");
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_FALSE(std::filesystem::exists(repo.path() / kFoo));
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git/index.lock"));
        expect_no_worktree_left(repo);
    }
}

// The target checked out in a linked worktree while the deploy stages its commit: that working tree moves with the
// branch, its index and files holding the commit, and the repository's own stays as it was.
TEST_F(GitDeployMoveTest, ATargetCheckedOutInALinkedWorktreeMovesWithIt) {
    auto repo = project("linked");
    repo->git({"branch", "target"});
    const std::string before = repo->head();
    const std::filesystem::path linked = dir_.path() / "linked-target";
    test::LoggedGateway acting(std::make_unique<testing::ActingRunner>(
        [&](std::size_t, std::string_view command, const std::vector<std::string>&) {
            if (command == "read-tree" && !std::filesystem::exists(linked)) {
                repo->git({"worktree", "add", "-q", linked.string(), "target"});
                std::ofstream(linked / "notes.txt") << "mine\n";
            }
        }));
    const GitDeployOrchestrator deployer(acting.gateway, base_, documents_);
    auto summary = deployer.deploy_with_fls(repo->path(), branch("target"), deployed_rows(), {}, "dev", never_,
                                            ComparedTarget{before});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/target"})), summary->commit);
    EXPECT_EQ(text::trim(testing::run_git(linked, {"symbolic-ref", "HEAD"})), "refs/heads/target");
    EXPECT_EQ(testing::run_git(linked, {"status", "--porcelain", "--untracked-files=all"}), "?? notes.txt\n");
    EXPECT_EQ(testing::read_file(linked / kOld), "deployed\n");
    EXPECT_EQ(testing::read_file(linked / kFoo), "foo\n");
    EXPECT_EQ(testing::read_file(repo->path() / kOld), "old");
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
}

// A new branch of the deploy's name checked out unborn while the deploy commits (`git checkout --orphan`):
// the working tree that has it is the user's, so nothing is committed and the branch is not made.
TEST_F(GitDeployMoveTest, ANewBranchCheckedOutUnbornMeanwhileGetsNothing) {
    auto repo = project("orphan");
    const std::string before = repo->head();
    const std::string start = repo->branch();
    test::LoggedGateway acting(std::make_unique<testing::ActingRunner>(
        [&](std::size_t, std::string_view command, const std::vector<std::string>&) {
            if (command == "commit-tree") repo->git({"checkout", "-q", "--orphan", "topic"});
        }));
    const GitDeployOrchestrator deployer(acting.gateway, base_, documents_);
    auto summary =
        deployer.deploy_with_fls(repo->path(), branch("topic", false, true), deployed_rows(), {}, "dev", never_);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(),
              fmt::format("topic was checked out in {} while this deploy was writing, so nothing was committed to it. "
                          "Compare again.",
                          std::filesystem::canonical(repo->path()).string()));
    EXPECT_NE(testing::try_git(repo->path(), {"rev-parse", "--verify", "--quiet", "refs/heads/topic"}).exit_code, 0);
    EXPECT_EQ(text::trim(repo->git({"symbolic-ref", "HEAD"})), "refs/heads/topic");
    EXPECT_EQ(testing::read_file(repo->path() / kOld), "old");
    EXPECT_FALSE(std::filesystem::exists(repo->path() / kFoo));
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + start})), before);
    expect_no_worktree_left(*repo);
}

// An index.lock another git holds in the working tree that has the target checked out (the repository's
// own, or a linked worktree that checked it out while the deploy staged its commit): nothing changes,
// the lock stays the other git's, and the deploy says another git command is running.
TEST_F(GitDeployMoveTest, AnIndexLockHeldByAnotherGitChangesNothing) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a linked worktree" : "the repository's own working tree");
        auto repo = project(linked ? "locked-linked" : "locked");
        repo->git({"branch", "target"});
        const std::string name = linked ? "target" : repo->branch();
        const std::string before = repo->head();
        const std::filesystem::path folder = linked ? dir_.path() / "locked-target" : repo->path();
        std::filesystem::path lock;
        const auto hold = [&] {
            const std::filesystem::path listed(
                text::trim(testing::run_git(folder, {"rev-parse", "--git-path", "index.lock"})));
            lock = listed.is_absolute() ? listed : folder / listed;
            std::ofstream(lock) << "held";
        };
        if (!linked) hold();
        test::LoggedGateway acting(std::make_unique<testing::ActingRunner>(
            [&](std::size_t, std::string_view command, const std::vector<std::string>&) {
                if (!linked || command != "read-tree" || std::filesystem::exists(folder)) return;
                repo->git({"worktree", "add", "-q", folder.string(), "target"});
                hold();
            }));
        const GitDeployOrchestrator deployer(acting.gateway, base_, documents_);
        auto summary = deployer.deploy_with_fls(repo->path(), branch(name, !linked), deployed_rows(), {}, "dev", never_,
                                                ComparedTarget{before});
        ASSERT_FALSE(summary);
        EXPECT_EQ(
            summary.error().message(),
            fmt::format("Another git command is running in {}, or one was stopped there before it ended: {} exists, "
                        "so nothing was committed to {}. Deploy again once it has ended; if no git command runs "
                        "there, remove that file.",
                        std::filesystem::canonical(folder).string(), std::filesystem::canonical(lock).string(), name));
        EXPECT_EQ(testing::read_file(lock), "held");
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), before);
        EXPECT_EQ(testing::read_file(folder / kOld), "old");
        EXPECT_FALSE(std::filesystem::exists(folder / kFoo));
        std::filesystem::remove(lock);
        EXPECT_EQ(testing::run_git(folder, {"status", "--porcelain", "--untracked-files=all"}), "");
        if (linked) repo->git({"worktree", "remove", "--force", folder.string()});
        expect_no_worktree_left(*repo);
    }
}

// The folder the deploy is given is a linked worktree that has the target checked out: the deploy runs in place
// there, under that worktree's own index lock (another git's lock there refuses it), and the repository's own
// working tree gets nothing.
TEST_F(GitDeployMoveTest, ALinkedWorktreeGivenAsTheRepositoryMovesUnderItsOwnIndexLock) {
    auto repo = project("named");
    repo->git({"branch", "target"});
    const std::filesystem::path linked = dir_.path() / "named-target";
    repo->git({"worktree", "add", "-q", linked.string(), "target"});
    const std::string before = repo->head();
    const std::filesystem::path listed(text::trim(testing::run_git(linked, {"rev-parse", "--git-path", "index.lock"})));
    const std::filesystem::path lock = listed.is_absolute() ? listed : linked / listed;
    std::ofstream(lock) << "held";
    const GitDeployOrchestrator deployer(logged_.gateway, base_, documents_);
    auto refused = deployer.deploy_with_fls(linked, branch("target", true), deployed_rows(), {}, "dev", never_,
                                            ComparedTarget{before});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("Another git command is running in {}, or one was stopped there before it ended: {} exists, "
                          "so nothing was committed to target. Deploy again once it has ended; if no git command runs "
                          "there, remove that file.",
                          std::filesystem::canonical(linked).string(), std::filesystem::canonical(lock).string()));
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/target"})), before);
    std::filesystem::remove(lock);

    auto summary = deployer.deploy_with_fls(linked, branch("target", true), deployed_rows(), {}, "dev", never_,
                                            ComparedTarget{before});
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/target"})), summary->commit);
    EXPECT_EQ(testing::read_file(linked / kOld), "deployed\n");
    EXPECT_EQ(testing::read_file(linked / kFoo), "foo\n");
    EXPECT_EQ(testing::run_git(linked, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(testing::read_file(repo->path() / kOld), "old");
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
    repo->git({"worktree", "remove", "--force", linked.string()});
    expect_no_worktree_left(*repo);
}

// A failure once the files moved (the swap finds the branch moved by another writer, or git fails to read
// HEAD again): the files go back by the reverse two-way merge, a file the user saved meanwhile keeps what
// they saved and is named, and nothing of the index or the branch changed.
TEST_F(GitDeployMoveTest, AFailureAfterTheFilesMovedPutsThemBack) {
    const struct Case {
        std::string name;
        bool save;
        std::string message;
    } cases[] = {
        {"the branch moved at the swap", false,
         "{} changed while this deploy was writing; nothing was committed to it. Compare again."},
        {"the branch moved at the swap, a deployed file saved", true,
         "{} changed while this deploy was writing; nothing was committed to it. Compare again. These files were "
         "saved in {} after this deploy wrote them, so they keep what was saved there, which may hold this deploy's "
         "version of them: force-app/main/default/classes/Old.cls."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = user_project(fmt::format("put-back{}", n++));
        const std::string name = repo->branch();
        const std::string before = repo->head();
        const std::string theirs(text::trim(repo->git({"rev-parse", "refs/tags/theirs"})));
        const std::string index = repo->git({"ls-files", "-s"});
        bool acted = false;
        test::LoggedGateway acting(std::make_unique<testing::ActingRunner>(
            [&](std::size_t, std::string_view command, const std::vector<std::string>&) {
                if (command != "update-ref" || acted) return;
                acted = true;
                // The files moved already.
                EXPECT_EQ(testing::read_file(repo->path() / kFoo), "foo\n");
                repo->git({"update-ref", "refs/heads/" + name, theirs});
                if (c.save) repo->write(kOld, kSaved);
            }));
        const GitDeployOrchestrator deployer(acting.gateway, base_, documents_);
        auto summary = deployer.deploy_with_fls(repo->path(), branch(name, true), deployed_rows(), {}, "dev", never_,
                                                ComparedTarget{before});
        ASSERT_TRUE(acted);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(), fmt::format(fmt::runtime(c.message), name, repo->path().string()));
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), theirs);
        EXPECT_EQ(repo->git({"ls-files", "-s"}), index);
        EXPECT_EQ(testing::read_file(repo->path() / kOld), c.save ? std::string(kSaved) : "old");
        EXPECT_FALSE(std::filesystem::exists(repo->path() / kFoo));
        EXPECT_FALSE(std::filesystem::exists(repo->path() / (kFoo + "-meta.xml")));
        EXPECT_EQ(testing::read_file(repo->path() / "README.md"), "readme, edited\n");
        EXPECT_FALSE(std::filesystem::exists(repo->path() / ".git/index.lock"));
        expect_no_worktree_left(*repo);
    }
}

// A source that stores a class with CRLF where the branch's attributes say `text`: git calls the file modified
// from the moment its own checkout writes it, and would not write over it. A failure once the files moved puts
// it back all the same, as the deploy's own, and names no file as saved by the user.
TEST_F(GitDeployMoveTest, AFileGitCallsModifiedOnceWrittenGoesBackAsTheDeploysOwn) {
    auto repo = user_project("crlf-put-back");
    const std::string name = repo->branch();
    repo->write(".gitattributes", "*.cls text\n");
    repo->git({"add", ".gitattributes"});
    repo->git({"commit", "-q", "-m", "attributes", "--", ".gitattributes"});
    const std::string before = repo->head();
    const std::string theirs(text::trim(repo->git({"rev-parse", "refs/tags/theirs"})));
    const std::string index = repo->git({"ls-files", "-s"});
    const std::string crlf = "deployed\r\n";
    ComparedSource source;
    source.blobs["classes/Old.cls"] = git::sha1_blob_id(crlf);
    bool acted = false;
    test::LoggedGateway acting(std::make_unique<testing::ActingRunner>(
        [&](std::size_t, std::string_view command, const std::vector<std::string>&) {
            if (command != "update-ref" || acted) return;
            acted = true;
            // The files moved already, and git calls the one it wrote with CRLF modified.
            EXPECT_EQ(testing::read_file(repo->path() / kOld), crlf);
            EXPECT_EQ(repo->git({"ls-files", "-m", "--", kOld}), kOld + "\n");
            repo->git({"update-ref", "refs/heads/" + name, theirs});
        }));
    const GitDeployOrchestrator deployer(acting.gateway, base_, documents_);
    auto summary =
        deployer.deploy_with_fls(repo->path(), branch(name, true), {updated_old(crlf), apex_class("Foo", "foo\n")}, {},
                                 "dev", never_, ComparedTarget{before}, source);
    ASSERT_TRUE(acted);
    ASSERT_FALSE(summary);
    EXPECT_EQ(
        summary.error().message(),
        fmt::format("{} changed while this deploy was writing; nothing was committed to it. Compare again.", name));
    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), theirs);
    EXPECT_EQ(repo->git({"ls-files", "-s"}), index);
    EXPECT_EQ(testing::read_file(repo->path() / kOld), "old");
    EXPECT_FALSE(std::filesystem::exists(repo->path() / kFoo));
    EXPECT_EQ(testing::read_file(repo->path() / "README.md"), "readme, edited\n");
    EXPECT_FALSE(std::filesystem::exists(repo->path() / ".git/index.lock"));
}

// Which of the user's hooks run where: none where the commit is written, as git's plumbing writes a change made
// elsewhere, and in the user's repository only reference-transaction as the branch moves; the working tree takes the
// commit without post-checkout, post-merge or post-index-change, as a fast-forward that runs no hook of its own.
TEST_F(GitDeployMoveTest, TheUsersHooksRunWhereTheirGitRunsThem) {
    auto repo = project("hooks");
    const std::filesystem::path log = dir_.path() / "hooks.log";
    for (const std::string hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "post-checkout",
                                   "post-merge", "post-index-change", "reference-transaction"}) {
        write_script(repo->path() / ".git/hooks" / hook,
                     "#!/bin/sh\n[ \"$1\" = prepared ] && exit 0\nprintf '%s %s\\n' \"" + hook + "\" \"$(pwd)\" >> '" +
                         log.string() + "'\n");
    }
    auto summary = deploy(*repo, branch(repo->branch(), true), deployed_rows());
    ASSERT_TRUE(summary) << summary.error().message();
    const std::string own = std::filesystem::canonical(repo->path()).string();
    const std::string deploys = std::filesystem::weakly_canonical(base_).string();
    std::map<std::string, std::set<std::string>> where;
    std::istringstream lines(testing::read_file(log));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        const std::string folder = line.substr(space + 1);
        where[line.substr(0, space)].insert(folder.starts_with(deploys) ? "the deploy's folder"
                                            : folder == own             ? "own"
                                                                        : folder);
    }
    EXPECT_EQ(where, (std::map<std::string, std::set<std::string>>{{"reference-transaction", {"own"}}}));
    EXPECT_EQ(testing::read_file(repo->path() / kFoo), "foo\n");
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
}

}  // namespace
}  // namespace ambrel::deployment::git_deploy
