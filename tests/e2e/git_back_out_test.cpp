// How a deploy to a branch ends when the working tree that takes the commit cannot take it, end to end:
// ambrel-server driven over stdio by the pinned JSON-RPC client, the repositories real temporary ones, both
// roads where both apply (in place, with the target checked out, and checked out nowhere, with the
// target checked out in a linked worktree while the deploy commits). A file of the user's where the commit
// writes a new one is never overwritten; a put-back that fails part of the way removes what it can and names
// what still differs; a back-out after the index went in leaves the index as it was or says what it holds;
// and a server killed at any git run of the step leaves only the files the deploy documentation names, which its
// restore command clears in every ending. A write past the file-size limit fails the operation, never the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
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
#include "support/special_files.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e::back_out {
using two_branches::commit_all;
using two_branches::Ending;
using two_branches::ending_of;
using two_branches::init_repository;
using two_branches::kAdded;
using two_branches::kAddedOnFeature;
using two_branches::kFeature;
using two_branches::kKept;
using two_branches::kKeptOnFeature;
using two_branches::kKeptOnMain;
using two_branches::kLwc;
using two_branches::kRoads;
using two_branches::put;
using two_branches::Road;
using two_branches::shown;
using two_branches::status_of;
using two_branches::tail;
using two_branches::tip;
using two_branches::worktree_count;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

const std::string kFresh = kLwc + "fresh/fresh.js";
const std::string kLarge = kLwc + "zlarge/zlarge.js";
constexpr std::string_view kLargeOnMain = "export default class Zlarge {}\n";
constexpr std::string_view kMine = "mine, not the deploy's\n";

// main holds the project, the class Kept and the component zlarge; "feature", made from it, adds the class
// Added and the component fresh (a new folder), changes Kept and makes zlarge large. main is checked out on
// the in-place road; otherwise HEAD is detached at main.
void make_branches(const fs::path& folder, bool in_place) {
    put(folder, "sfdx-project.json", kProjectFile);
    put(folder, kKept, kKeptOnMain);
    put(folder, kKept + "-meta.xml", kSidecar);
    put(folder, kLarge, kLargeOnMain);
    put(folder, kLarge + "-meta.xml", kBundleMeta);
    commit_all(folder, "Main");
    run_git(folder, {"branch", "-M", std::string(kMain)});
    run_git(folder, {"checkout", "-q", "-b", std::string(kFeature)});
    put(folder, kAdded, kAddedOnFeature);
    put(folder, kAdded + "-meta.xml", kSidecar);
    put(folder, kKept, kKeptOnFeature);
    put(folder, kFresh, "export default class Fresh {}\n");
    put(folder, kFresh + "-meta.xml", kBundleMeta);
    put(folder, kLarge, "export default class Zlarge {\n" + std::string(300 * 1024, ' ') + "\n}\n");
    commit_all(folder, "Feature");
    run_git(folder, {"checkout", "-q", std::string(kMain)});
    if (!in_place) run_git(folder, {"checkout", "-q", "--detach"});
}

// The paths the deploy's commit changes.
const std::vector<std::string> kDeployed{kAdded, kAdded + "-meta.xml", kKept, kFresh, kFresh + "-meta.xml", kLarge};

// The steps that compare feature with main (the classes Added and Kept, the components fresh and zlarge)
// and deploy every deployable row; without `until` on the deploy when the session goes on to other steps.
bj::object deploy_script(const fs::path& repo, bool in_place, bool until = true) {
    bj::array steps{
        step("workflow/inspectGitRepo", {{"path", repo.string()}}),
        step("workflow/selectSource", {{"endpoint", git_endpoint(repo, kFeature)}}, {"selecting"}),
        step("workflow/selectTarget", {{"endpoint", git_endpoint(repo, kMain, in_place)}}, {"selecting"}),
        step("workflow/selectMetadataType", {{"metadataType", "ApexClass"}, {"currentSelection", bj::array{}}},
             {"selecting"}),
        step("workflow/selectMetadataType",
             {{"metadataType", "LightningComponentBundle"}, {"currentSelection", bj::array{"Added", "Kept"}}},
             {"selecting"}),
        step("workflow/compare", {{"currentSelection", bj::array{"fresh", "zlarge"}}}, {"reviewing"}),
        step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "ALL_OR_NOTHING"}},
             {"error", "results"}),
    };
    if (!until) steps.back().as_object().erase("until");
    return {{"steps", std::move(steps)}};
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A `git` first on the server's PATH whose bash runs each prelude whose word the command line holds, in
// order, then the real git (`{git}` in a prelude is the real one).
std::vector<std::pair<std::string, std::string>> scripted_git(
    const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& preludes) {
    const auto real = find_on_path("git");
    EXPECT_TRUE(real.has_value());
    const std::string git = quoted(real.value_or("git"));
    fs::create_directories(folder);
    std::ofstream script(folder / "git");
    script << "#!/bin/bash\n";
    for (const auto& [word, prelude] : preludes) {
        const std::string pattern = word.empty() ? std::string("*") : "*\" " + word + " \"*";
        script << "case \" $* \" in " << pattern << ") " << fmt::format(fmt::runtime(prelude), fmt::arg("git", git))
               << " ;; esac\n";
    }
    script << "exec " << git << " \"$@\"\n";
    script.close();
    fs::permissions(folder / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return {{"PATH", folder.string() + ":" + (path != nullptr ? path : "")}};
}

// The prelude that checks main out in `linked` as the deploy's commit is made (the target checked out nowhere).
std::string checkout_at_commit(const fs::path& repo, const fs::path& linked) {
    return fmt::format("{{git}} -C {} worktree add -q {} main >/dev/null 2>&1", quoted(repo), quoted(linked));
}

// An ignored or untracked file of the user's appears where the commit writes a new file while the commit
// is written (after the deploy's first look): the deploy refuses, naming it, and the file keeps what
// the user wrote. git's two-way merge takes an ignored file for expendable; the deploy does not.
TEST(GitBackOut, AUsersFileWhereTheCommitWritesANewOneIsNeverOverwritten) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const bool ignored : {true, false}) {
        for (const Road& road : kRoads) {
            SCOPED_TRACE(fmt::format("{}, {}", ignored ? "an ignored file" : "an untracked file", road.name));
            TempDir root;
            const fs::path repo = root.path() / "repo";
            const fs::path holder = road.in_place ? repo : root.path() / "linked";
            init_repository(repo);
            make_branches(repo, road.in_place);
            const std::string before = tip(repo);
            BlockingGit git(root.path() / "held-commit", "commit-tree", BlockingGit::Hold::UntilReleased, {}, 0);
            SessionOutput session;
            std::thread running([&] { session = run_session(root.path(), deploy_script(repo, road.in_place)); });
            const bool started = git.wait_until_started();
            if (started) {
                if (!road.in_place) run_git(repo, {"worktree", "add", "-q", holder.string(), std::string(kMain)});
                if (ignored) put(repo, ".git/info/exclude", "/" + kAdded + "\n");
                put(holder, kAdded, kMine);
            }
            git.release();
            running.join();
            ASSERT_TRUE(started) << tail(session);
            const Ending ending = ending_of(std::move(session));
            ASSERT_TRUE(ending.error) << tail(ending.session);
            // Neither file is one `git stash` takes: the deploy says which it is, once.
            const std::string said = fmt::format(
                "The working tree in {} holds files that git {} where this deploy adds files or folders "
                "({}), so nothing was committed to main. Move or remove them and deploy again.",
                shown(holder), ignored ? "ignores" : "does not track", kAdded);
            EXPECT_EQ(*ending.error, "Salesforce operation failed. " + said) << *ending.error;
            EXPECT_EQ(tip(repo), before);
            EXPECT_EQ(read_file(holder / kAdded), kMine);
            EXPECT_EQ(read_file(holder / kKept), kKeptOnMain);
            EXPECT_EQ(status_of(holder), ignored ? "" : "?? " + kAdded + "\n");
        }
    }
}

// git stops part of the way as it writes the files (killed at the large file), and putting back what it
// wrote fails too (no file can be written then): the deploy's new files and folders are removed all the same,
// and the deploy names only the files that still differ from the index, which is as it was.
TEST(GitBackOut, APutBackThatFailsPartOfTheWayRemovesWhatItCanAndNamesTheRest) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        const fs::path holder = road.in_place ? repo : root.path() / "linked";
        init_repository(repo);
        make_branches(repo, road.in_place);
        const std::string before = tip(repo);
        std::vector<std::pair<std::string, std::string>> preludes{{"read-tree", "ulimit -f 64"},
                                                                  {"checkout-index", "trap '' XFSZ; ulimit -f 0"}};
        if (!road.in_place) preludes.emplace_back("commit-tree", checkout_at_commit(repo, holder));
        const Ending ending = ending_of(run_session(root.path(), deploy_script(repo, road.in_place),
                                                    scripted_git(root.path() / "wrapper", preludes)));
        ASSERT_TRUE(ending.error) << tail(ending.session);
        EXPECT_NE(ending.error->find(
                      fmt::format("git could not bring the commit into the working tree in {}: ", shown(holder))),
                  std::string::npos)
            << *ending.error;
        EXPECT_NE(ending.error->find(fmt::format(" Nothing was committed to main and the index is as it was, but "
                                                 "these files could not be put back and may hold what the commit "
                                                 "holds: {}, {}.",
                                                 kKept, kLarge)),
                  std::string::npos)
            << *ending.error;
        EXPECT_EQ(tip(repo), before);
        EXPECT_EQ(trimmed(run_git(holder, {"diff", "--cached", "--name-only", "HEAD"})), "");
        for (const std::string& path : {kAdded, kAdded + "-meta.xml", kFresh}) {
            EXPECT_FALSE(fs::exists(holder / path)) << path;
        }
        EXPECT_FALSE(fs::exists(holder / kLwc / "fresh"));
        EXPECT_EQ(status_of(holder), fmt::format(" M {}\n M {}\n", kKept, kLarge));
    }
}

// The branch's move fails once the new index went in, and the reverse two-way merge cannot run either (the
// disk is full from the branch's move on; the working tree holding the branch was moved away with `git
// worktree move`): the old index, kept aside by a rename, takes its place again, and the deploy says so in
// one sentence after the failure's own, naming the files that may hold the commit's version; main is unmoved
// and nothing says the commit may be on it.
TEST(GitBackOut, ABackOutAfterTheIndexWentInSaysWhatIsTrue) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const struct Case {
        std::string name;
        bool in_place = false;
        bool moved = false;
    } cases[] = {
        {"the disk fills at the branch move, in place", true, false},
        {"the disk fills at the branch move, checked out meanwhile", false, false},
        {"the working tree moved away, checked out meanwhile", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        const fs::path holder = c.in_place ? repo : root.path() / "linked";
        const fs::path away = root.path() / "away";
        const fs::path full = root.path() / "full";
        init_repository(repo);
        make_branches(repo, c.in_place);
        const std::string before = tip(repo);
        std::vector<std::pair<std::string, std::string>> preludes;
        if (!c.in_place) preludes.emplace_back("commit-tree", checkout_at_commit(repo, holder));
        if (c.moved) {
            preludes.emplace_back(
                "update-ref", fmt::format("{{git}} -C {} worktree move {} {}; exec {{git}} -C {} \"$@\"", quoted(repo),
                                          quoted(holder), quoted(away), quoted(holder)));
        } else {
            preludes.emplace_back("update-ref", fmt::format("touch {}", quoted(full)));
            preludes.emplace_back("", fmt::format("[ -e {} ] && {{{{ trap '' XFSZ; ulimit -f 0; }}}}", quoted(full)));
        }
        const Ending ending = ending_of(
            run_session(root.path(), deploy_script(repo, c.in_place), scripted_git(root.path() / "wrapper", preludes)));
        const fs::path now = c.moved ? away : holder;
        ASSERT_TRUE(ending.error) << tail(ending.session);
        const std::string& said = *ending.error;
        // The update that moves the branch is what failed: the sentence says so, once.
        const std::string prefix = "git could not move main to this deploy's commit: ";
        EXPECT_NE(said.find(prefix), std::string::npos) << said;
        EXPECT_EQ(said.find(prefix, said.find(prefix) + 1), std::string::npos) << said;
        EXPECT_EQ(said.find("git could not bring the commit into the working tree"), std::string::npos) << said;
        EXPECT_EQ(said.find("may be on main"), std::string::npos) << said;
        EXPECT_NE(said.find(" Nothing was committed to main. The index in "), std::string::npos) << said;
        EXPECT_NE(said.find(" is as it was, but these files could not be put back and may hold what the commit "
                            "holds: "),
                  std::string::npos)
            << said;
        EXPECT_EQ(tip(repo), before);
        // The index holds the old branch: the next commit there commits nothing of the deploy.
        EXPECT_EQ(trimmed(run_git(now, {"diff", "--cached", "--name-only", "HEAD"})), "");
        const fs::path listed(trimmed(run_git(now, {"rev-parse", "--git-path", "index"})));
        const fs::path git_folder = (listed.is_absolute() ? listed : now / listed).parent_path();
        EXPECT_FALSE(fs::exists(git_folder / "index.lock"));
        for (const auto& entry : fs::directory_iterator(git_folder)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("index.quillary-")) << entry.path();
        }
    }
}

// As above, the disk full from the branch's move on, where the old index could not be kept by a second name
// (something of that name is in the way, made as git's two-way merge began): the deploy says that the index holds
// its changes staged over main and gives the command that drops them, which does.
TEST(GitBackOut, AnIndexThatCannotGoBackIsSaidToHoldTheDeploy) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const fs::path repo = root.path() / "repo";
    const fs::path full = root.path() / "full";
    init_repository(repo);
    make_branches(repo, true);
    const std::string before = tip(repo);
    const std::string index = run_git(repo, {"ls-files", "-s"});
    const Ending ending = ending_of(run_session(
        root.path(), deploy_script(repo, true),
        scripted_git(
            root.path() / "wrapper",
            {{"read-tree",
              "case \"$GIT_INDEX_FILE\" in */index.quillary-*) mkdir -p \"$GIT_INDEX_FILE.kept/in-the-way\";; esac"},
             {"update-ref", fmt::format("touch {}", quoted(full))},
             {"", fmt::format("[ -e {} ] && {{{{ trap '' XFSZ; ulimit -f 0; }}}}", quoted(full))}})));
    ASSERT_TRUE(ending.error) << tail(ending.session);
    // The files the deploy's commit changes; a file it writes as main holds it is none of them.
    const std::vector<std::string>& written = kDeployed;
    std::string paths;
    for (const std::string& path : written) paths += " " + path;
    EXPECT_NE(ending.error->find(fmt::format(
                  " Nothing was committed to main. The index in {} holds this deploy's changes staged over main, and "
                  "the files may hold them too: {}, {}, {}, …. Run git restore --staged --worktree --{} there to "
                  "drop them.",
                  shown(repo), written[0], written[1], written[2], paths)),
              std::string::npos)
        << *ending.error;
    EXPECT_EQ(tip(repo), before);
    std::vector<std::string> restore{"restore", "--staged", "--worktree", "--"};
    restore.insert(restore.end(), written.begin(), written.end());
    const GitRun ran = try_git(repo, restore);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(run_git(repo, {"ls-files", "-s"}), index);
    EXPECT_EQ(status_of(repo), "");
    EXPECT_EQ(read_file(repo / kKept), kKeptOnMain);
    EXPECT_FALSE(fs::exists(repo / kAdded));
}

// Whether a file a killed server may leave in a working tree's git folder is one the deploy documentation names:
// a lock, the deploy's record, the index copy and its lock, the old index kept aside.
bool named_left(const std::string& name) {
    return name == "index.lock" || name == "HEAD.lock" || name == "quillary-deploy-record" ||
           name.starts_with("index.quillary-");
}

// Every file of those names in the git folders of the repository and of its linked worktrees.
std::vector<fs::path> left_files(const fs::path& repo) {
    std::vector<fs::path> left;
    const fs::path common = repo / ".git";
    std::vector<fs::path> folders{common};
    if (fs::exists(common / "worktrees")) {
        for (const auto& entry : fs::directory_iterator(common / "worktrees")) folders.push_back(entry.path());
    }
    for (const fs::path& folder : folders) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".lock") || name.starts_with("index.") || name.starts_with("quillary-")) {
                left.push_back(entry.path());
            }
        }
    }
    return left;
}

// The deploy documentation's restore command, run as a shell runs it in the working tree.
void run_restore(const fs::path& folder) {
    std::string paths;
    for (const std::string& path : kDeployed) paths += " " + path;
    const std::string command = fmt::format(
        "git reset -q --{0} && git clean -fq --{0} && git ls-files -z --{0} | git checkout-index -fqz --stdin", paths);
    const GitRun ran = try_git(folder, {"-c", "alias.restore-deploy=!" + command, "restore-deploy"});
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
}

// A repository with main checked out (feature as make_branches makes it) and a linked worktree of feature
// in `other`, which a deploy to main does not move.
void make_repository(const fs::path& repo, const fs::path& other) {
    init_repository(repo);
    make_branches(repo, true);
    run_git(repo, {"worktree", "add", "-q", other.string(), std::string(kFeature)});
}

// The git runs of a whole deploy to main (each one's arguments), those that write from `first` on: from the
// reading of the commit into the deploy's private index to the last move of a ref.
struct StepRuns {
    std::vector<std::string> runs;
    std::size_t first = 0;
};

StepRuns step_runs(bool in_place = true) {
    StepRuns found;
    TempDir root;
    const fs::path repo = root.path() / "repo";
    make_repository(repo, root.path() / "other");
    if (!in_place) run_git(repo, {"checkout", "-q", "--detach"});
    const fs::path log = root.path() / "runs.log";
    const Ending ending = ending_of(
        run_session(root.path(), deploy_script(repo, in_place),
                    scripted_git(root.path() / "wrapper", {{"", fmt::format("echo \"$*\" >> {}", quoted(log))}})));
    EXPECT_FALSE(ending.error) << *ending.error;
    found.runs = lines(read_file(log));
    const auto commit = std::ranges::find_if(found.runs, [](const std::string& run) {
        return run.find(" read-tree ") != std::string::npos && run.find(" -m ") == std::string::npos;
    });
    const auto moved = [&](const std::string& run) {
        return in_place ? run.find("ORIG_HEAD") != std::string::npos
                        : run.find(" update-ref ") != std::string::npos &&
                              run.find(" refs/heads/main ") != std::string::npos;
    };
    const auto last = std::ranges::find_if(found.runs.rbegin(), found.runs.rend(), moved).base() - 1;
    EXPECT_NE(commit, found.runs.end());
    EXPECT_NE(last, found.runs.end());
    if (commit == found.runs.end() || last == found.runs.end()) return {};
    found.first = static_cast<std::size_t>(commit - found.runs.begin());
    found.runs.erase(last + 1, found.runs.end());
    return found;
}

// The server is killed right after each git run of the deploy that writes (one in every kKillGroups, from the
// group's own on, so that each group ends within a test's time), on both roads: in place, and with main checked out
// nowhere (HEAD detached at it), with a linked worktree of another branch the deploy does not move. What is left is
// the deploy's commit with the index and the files agreeing, or main as it was with the deploy's files and index
// entries in some state of the move, and beside them only the files the deploy documentation names (a lock of every
// working tree, the deploy's record, the index copy, its lock and the index kept aside). Removing those files and
// running the documented restore command leaves nothing of the deploy but its commit, in every ending.
constexpr int kKillGroups = 4;

class KilledServer : public ::testing::TestWithParam<int> {};

TEST_P(KilledServer, LeavesOnlyWhatTheReadmeNamesAndItsRestoreWorksInEveryEnding) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const bool in_place = GetParam() < kKillGroups;
    const StepRuns step = step_runs(in_place);
    ASSERT_FALSE(step.runs.empty());
    for (std::size_t n = step.first + static_cast<std::size_t>(GetParam() % kKillGroups); n < step.runs.size();
         n += kKillGroups) {
        SCOPED_TRACE(fmt::format("{}, killed after git run {}: git {}", in_place ? "in place" : "checked out nowhere",
                                 n, step.runs[n]));
        TempDir root;
        const fs::path repo = root.path() / "repo";
        const fs::path other = root.path() / "other";
        make_repository(repo, other);
        if (!in_place) run_git(repo, {"checkout", "-q", "--detach"});
        const std::string before = tip(repo);
        const std::string index = run_git(repo, {"ls-files", "-s"});
        const fs::path go = root.path() / "kill";
        bj::object script = deploy_script(repo, in_place, false);
        bj::array& steps = script.at("steps").as_array();
        steps.push_back(bj::object{{"waitFile", go.string()}});
        steps.push_back(bj::object{{"signal", "SIGKILL"}});
        {
            BlockingGit git(root.path() / "held", "", BlockingGit::Hold::AfterRun, {}, static_cast<int>(n));
            SessionOutput session;
            std::thread running([&] { session = run_session(root.path(), std::move(script)); });
            const bool started = git.wait_until_started();
            std::ofstream(go) << "go\n";
            running.join();
            ASSERT_TRUE(started) << tail(session);
        }
        const std::vector<fs::path> left = left_files(repo);
        for (const fs::path& file : left) {
            EXPECT_TRUE(named_left(file.filename().string())) << file;
            fs::remove(file);
        }
        if (in_place) run_restore(repo);
        const std::string after = tip(repo);
        if (after == before || !in_place) {
            EXPECT_EQ(run_git(repo, {"ls-files", "-s"}), index);
            EXPECT_EQ(read_file(repo / kKept), kKeptOnMain);
            EXPECT_EQ(read_file(repo / kLarge), kLargeOnMain);
            for (const std::string& path : {kAdded, kFresh}) EXPECT_FALSE(fs::exists(repo / path)) << path;
        } else {
            EXPECT_EQ(trimmed(run_git(repo, {"rev-parse", after + "^"})), before);
            EXPECT_EQ(read_file(repo / kKept), kKeptOnFeature);
            EXPECT_EQ(read_file(repo / kAdded), kAddedOnFeature);
        }
        EXPECT_EQ(status_of(repo), "");
        EXPECT_EQ(status_of(other), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, KilledServer, ::testing::Range(0, 2 * kKillGroups));

// The steps that inspect the repository and compare feature with main, checked out, stopping at the review.
bj::object compare_script(const fs::path& repo) {
    bj::object script = deploy_script(repo, true);
    script.at("steps").as_array().pop_back();
    return script;
}

// The run of `step` that holds every one of `words`, by its number.
std::optional<int> run_holding(const StepRuns& step, std::initializer_list<std::string_view> words) {
    for (std::size_t n = step.first; n < step.runs.size(); ++n) {
        const std::string run = " " + step.runs[n] + " ";
        if (std::ranges::all_of(words, [&](std::string_view word) { return run.find(word) != std::string::npos; })) {
            return static_cast<int>(n);
        }
    }
    return std::nullopt;
}

// A server killed in the commit step, in place, with a linked worktree of feature that the deploy does not move:
// right after git's two-way merge wrote the deploy's files (its index not yet in), and right after main moved (the
// index in, the locks still held). The next inspection of the repository names what the stopped deploy left, with
// the state git is in and the command that clears it; what is certainly the deploy's own and holds nothing of the
// user's (its locks, the linked worktree's too, the index copy, the old index kept aside) is removed as it is
// named, so it is named once. Where main lacks the commit, the compare of main's working tree never reads the
// deploy's files as main: it fails with the same words until the command has run, then compares main as it is.
TEST(GitBackOut, WhatAStoppedDeployLeftIsNamedWhereTheUserLooksNext) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const StepRuns step = step_runs();
    ASSERT_FALSE(step.runs.empty());
    const struct Case {
        std::string name;
        std::optional<int> after;
        bool committed;
    } cases[] = {
        {"the files written, the index not yet in", run_holding(step, {" read-tree ", " -m ", " -u "}), false},
        {"main moved", run_holding(step, {" update-ref ", " refs/heads/main "}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.after.has_value());
        TempDir root;
        const fs::path repo = root.path() / "repo";
        const fs::path other = root.path() / "other";
        make_repository(repo, other);
        const std::string before = tip(repo);
        const fs::path go = root.path() / "kill";
        bj::object script = deploy_script(repo, true, false);
        bj::array& steps = script.at("steps").as_array();
        steps.push_back(bj::object{{"waitFile", go.string()}});
        steps.push_back(bj::object{{"signal", "SIGKILL"}});
        {
            BlockingGit git(root.path() / "held", "", BlockingGit::Hold::AfterRun, {}, *c.after);
            SessionOutput session;
            std::thread running([&] { session = run_session(root.path(), std::move(script)); });
            const bool started = git.wait_until_started();
            std::ofstream(go) << "go\n";
            running.join();
            ASSERT_TRUE(started) << tail(session);
        }
        const fs::path other_lock = fs::path(trimmed(run_git(other, {"rev-parse", "--git-path", "index.lock"})));
        ASSERT_TRUE(fs::exists(other_lock));
        ASSERT_EQ(tip(repo) != before, c.committed);
        // The user's next git command there says index.lock exists and to remove it; they do.
        const GitRun next = try_git(repo, {"add", "-A"});
        EXPECT_NE(next.exit_code, 0);
        EXPECT_NE(next.err.find("index.lock"), std::string::npos) << next.err;
        fs::remove(repo / ".git/index.lock");

        const SessionOutput first = run_session(root.path(), compare_script(repo));
        const auto inspected = first.answer(0);
        ASSERT_TRUE(inspected) << tail(first);
        const std::string said = text_of(inspected->as_object(), "stoppedDeploy");
        const std::string opening = "A deploy of this server to main was stopped before it ended";
        EXPECT_TRUE(said.starts_with(opening)) << said;
        // The linked worktree's lock, which the deploy took and never moved anything under, is named and gone.
        EXPECT_NE(said.find(shown(other_lock.parent_path()) + "/index.lock"), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(other_lock));
        EXPECT_EQ(status_of(other), "");
        EXPECT_EQ(worktree_count(repo), 2u);
        // Only the record of a deploy whose changes the working tree holds stays, until they are gone.
        for (const fs::path& file : left_files(repo)) {
            EXPECT_TRUE(!c.committed && file.filename() == "quillary-deploy-record") << file;
        }
        if (c.committed) {
            EXPECT_NE(said.find(", once main held its commit " + tip(repo) + "."), std::string::npos) << said;
            EXPECT_TRUE(printed_commands(said).empty()) << said;
            EXPECT_TRUE(first.last_state("reviewing")) << tail(first);
            EXPECT_EQ(status_of(repo), "");
            // Named once: nothing is left to name.
            const SessionOutput again = run_session(root.path(), compare_script(repo));
            ASSERT_TRUE(again.answer(0)) << tail(again);
            EXPECT_EQ(text_of(again.answer(0)->as_object(), "stoppedDeploy"), "") << tail(again);
            continue;
        }
        EXPECT_NE(said.find(": main does not hold its commit "), std::string::npos) << said;
        EXPECT_NE(said.find(", but the working tree in " + shown(repo) + " holds its changes to "), std::string::npos)
            << said;
        const std::vector<std::string> commands = printed_commands(said);
        ASSERT_EQ(commands.size(), 1u) << said;
        // The compare does not read the deploy's files as main, now or at the next compare.
        for (const SessionOutput& compared : {first, run_session(root.path(), compare_script(repo))}) {
            EXPECT_FALSE(compared.last_state("reviewing")) << tail(compared);
            const auto error = compared.last_state("error");
            ASSERT_TRUE(error) << tail(compared);
            const std::string shown_error = text_of(*error, "message") + " " + text_of(*error, "details");
            // The state and its command, without the files removed once named.
            EXPECT_NE(shown_error.find(said.substr(0, said.find(" It left these"))), std::string::npos) << shown_error;
            EXPECT_NE(shown_error.find("A compare does not read that working tree as main while it holds them; "
                                       "compare again once they are gone."),
                      std::string::npos)
                << shown_error;
        }
        const GitRun ran = run_in_bash(repo, commands.front());
        EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
        EXPECT_EQ(status_of(repo), "");
        const SessionOutput cleared = run_session(root.path(), compare_script(repo));
        ASSERT_TRUE(cleared.answer(0)) << tail(cleared);
        EXPECT_EQ(text_of(cleared.answer(0)->as_object(), "stoppedDeploy"), "") << tail(cleared);
        const auto reviewing = cleared.last_state("reviewing");
        ASSERT_TRUE(reviewing) << tail(cleared);
        std::map<std::string, std::string> changes;
        for (const auto& value : reviewing->at("differences").as_array()) {
            changes[text_of(value.as_object(), "name")] = text_of(value.as_object(), "change");
        }
        EXPECT_EQ(changes.at("Kept"), "UPDATE");
        EXPECT_EQ(changes.at("Added"), "ADD");
        EXPECT_TRUE(left_files(repo).empty());
    }
}

// An index.lock that no git holds (left by a git or a server that was killed) in a working tree the deploy
// does not move: the deploy names it and says to remove it once no git command runs there.
TEST(GitBackOut, AStaleIndexLockIsNamedWithHowToTellIt) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    TempDir root;
    const fs::path repo = root.path() / "repo";
    const fs::path other = root.path() / "other";
    make_repository(repo, other);
    const fs::path lock = fs::path(trimmed(run_git(other, {"rev-parse", "--git-path", "index.lock"})));
    std::ofstream(lock) << "";
    const std::string before = tip(repo);
    const Ending ending = ending_of(run_session(root.path(), deploy_script(repo, true)));
    ASSERT_TRUE(ending.error) << tail(ending.session);
    EXPECT_NE(ending.error->find(fmt::format(
                  "Another git command is running in {}, or one was stopped there before it ended: {} exists, so "
                  "nothing was committed to main. Deploy again once it has ended; if no git command runs there, "
                  "remove that file.",
                  shown(other), shown(lock))),
              std::string::npos)
        << *ending.error;
    EXPECT_EQ(tip(repo), before);
    EXPECT_TRUE(fs::exists(lock));
}

// Under a file-size limit (RLIMIT_FSIZE, which the server and its git inherit), a bundle file larger than the
// limit: the compare's write of it into its workspace fails with "file too large" naming the file, as on a full
// disk, on both roads; the server is never ended by SIGXFSZ, and main, its working tree and the workspace hold
// nothing of the operation. (The deploy's own write past the limit, once the compare has read the branches, is
// GitDeployTest.AWriteTheDiskRefusesPartWayLeavesNothingOfTheDeploy.)
TEST(GitBackOut, AWritePastTheFileSizeLimitFailsTheOperationNotTheServer) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    constexpr rlim_t kLimit = 128 * 1024;
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        const fs::path repo = root.path() / "repo";
        init_repository(repo);
        make_branches(repo, road.in_place);
        const std::string before = tip(repo);
        const std::string status = status_of(repo);
        const Ending ending = [&] {
            const FileSizeCap cap(kLimit);
            return ending_of(run_session(root.path(), deploy_script(repo, road.in_place)));
        }();
        EXPECT_EQ(ending.session.out.find("ambrel-server: "), std::string::npos) << tail(ending.session);
        ASSERT_TRUE(ending.error) << tail(ending.session);
        EXPECT_EQ(
            *ending.error,
            "Salesforce operation failed. Could not write the metadata file lwc/zlarge/zlarge.js: file too large");
        EXPECT_EQ(tip(repo), before);
        EXPECT_EQ(status_of(repo), status);
        EXPECT_EQ(worktree_count(repo), 1u);
        const fs::path workspace = root.path() / "workspace" / "quillary";
        for (const auto& entry : fs::directory_iterator(workspace)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("git-worktree-") && entry.is_directory())
                << entry.path();
        }
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e::back_out
