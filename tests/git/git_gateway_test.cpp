#include "git/gateway.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "git/git_error.hpp"
#include "git/repo_path.hpp"
#include "git_helpers.hpp"
#include "support/blocking_git.hpp"
#include "support/doubles.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

using testing::ScriptedRunner;

struct Scripted {
    std::shared_ptr<ScriptedRunner::State> state = std::make_shared<ScriptedRunner::State>();
    test::LoggedGateway logged{std::make_unique<ScriptedRunner>(state)};

    void answer(ScriptedRunner::Outcome outcome) { state->outcomes.push_back(std::move(outcome)); }
    const testing::RunnerCall& call(std::size_t index) const { return state->calls.at(index); }
    json::Object last_line() const { return logged.writer->lines().back(); }
};

// The environment of every run: git's repository-local variables removed, then the fixed settings.
std::vector<process::EnvironmentPair> fixed_environment() {
    std::vector<process::EnvironmentPair> pairs;
    for (const std::string_view name : gateway::kRepositoryVariables) {
        pairs.emplace_back(std::string(name), process::kUnsetValue);
    }
    pairs.insert(pairs.end(), {{"GIT_LITERAL_PATHSPECS", "0"},
                               {"GIT_GLOB_PATHSPECS", "0"},
                               {"GIT_NOGLOB_PATHSPECS", "0"},
                               {"GIT_ICASE_PATHSPECS", "0"},
                               {"GIT_ALLOW_PROTOCOL", "none"},
                               {"GIT_NO_LAZY_FETCH", "1"}});
    return pairs;
}

// The variables removed from every run are the ones the installed git names as repository-local, no fewer.
TEST(GitGateway, RemovesEveryRepositoryVariableTheInstalledGitNames) {
    if (!testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
    std::set<std::string> named;
    std::istringstream listed(
        testing::run_git(std::filesystem::temp_directory_path(), {"rev-parse", "--local-env-vars"}));
    for (std::string line; std::getline(listed, line);) named.insert(line);
    ASSERT_FALSE(named.empty());
    for (const std::string_view name : gateway::kRepositoryVariables) named.erase(std::string(name));
    EXPECT_EQ(named, std::set<std::string>{});
}

TEST(GitGateway, PutsTheLeadingWordsBeforeTheArgumentsAndRunsWithoutDirectory) {
    Scripted s;
    s.answer(ScriptedRunner::output("ok\n"));
    auto output = s.logged.gateway.execute("/repos/work", {"rev-parse", "--show-toplevel"});
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_text, "ok\n");
    EXPECT_EQ(s.call(0).arguments, (std::vector<std::string>{"git", "-C", "/repos/work", "--literal-pathspecs", "-c",
                                                             "core.fsmonitor=false", "rev-parse", "--show-toplevel"}));
    EXPECT_FALSE(s.call(0).working_directory);
    EXPECT_EQ(s.call(0).timeout, kGitCommandTimeout);
    EXPECT_EQ(s.call(0).environment, fixed_environment());
    const auto line = s.last_line();
    EXPECT_EQ(line.at("command").as_string(), "git rev-parse");
    EXPECT_EQ(line.at("outcome").as_string(), "ok");
}

// A gateway given an environment variable runs every command with it after the fixed ones; the gateway
// it was made from runs without it.
TEST(GitGateway, AnEnvironmentVariableGivenGoesToEveryCommandAfterTheFixedOnes) {
    Scripted s;
    s.answer(ScriptedRunner::output(""));
    s.answer(ScriptedRunner::output(""));
    const GitGateway privately = s.logged.gateway.with_environment("GIT_INDEX_FILE", "/repos/work/.git/index.lock");
    ASSERT_TRUE(privately.execute("/repos/work", {"read-tree", "--empty"}));
    ASSERT_TRUE(s.logged.gateway.execute("/repos/work", {"ls-files"}));
    std::vector<process::EnvironmentPair> with_index = fixed_environment();
    with_index.emplace_back("GIT_INDEX_FILE", "/repos/work/.git/index.lock");
    EXPECT_EQ(s.call(0).environment, with_index);
    EXPECT_EQ(s.call(1).environment, fixed_environment());
}

TEST(GitGateway, EmptyArgumentsLogTheProgramAlone) {
    Scripted s;
    s.answer(ScriptedRunner::output(""));
    ASSERT_TRUE(s.logged.gateway.execute("/r", {}));
    EXPECT_EQ(s.call(0).arguments,
              (std::vector<std::string>{"git", "-C", "/r", "--literal-pathspecs", "-c", "core.fsmonitor=false"}));
    EXPECT_EQ(s.last_line().at("command").as_string(), "git");
}

// A path that is not UTF-8 reaches git as its own bytes (a decoded one would name another folder, one
// whose name holds U+FFFD); the log, which is text, shows an argument that is not UTF-8 decoded.
TEST(GitGateway, ARepositoryPathThatIsNotUtf8ReachesGitAsItsOwnBytes) {
    Scripted s;
    s.answer(ScriptedRunner::output(""));
    ASSERT_TRUE(s.logged.gateway.execute(std::filesystem::path("/r/\xff"
                                                               "x"),
                                         {"worktree", "add", "/w/\xff"}));
    EXPECT_EQ(s.call(0).arguments.at(2),
              "/r/\xff"
              "x");
    EXPECT_EQ(s.call(0).arguments.back(), "/w/\xff");
    const auto argv = s.last_line().at("argv").as_array();
    EXPECT_EQ(argv.back().as_string(), "/w/\xEF\xBF\xBD");
}

TEST(GitGateway, NonZeroExitIsOutputAndLoggedAsErrorWithTheDiagnostic) {
    struct Case {
        std::string name;
        process::ProcessOutput output;
        std::string error;
    };
    const Case cases[] = {
        {"exit 128", ScriptedRunner::output("", 128, "fatal: not a git repository: /repos/work/.git\n"),
         "fatal: not a git repository: work/.git"},
        {"silent exit 1", ScriptedRunner::output("", 1), ""},
        {"credentials", ScriptedRunner::output("", 128, "fatal: https://u:p@ss@host/r failed"),
         "fatal: https://host/r failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.answer(c.output);
        auto output = s.logged.gateway.execute("/repos/work", {"status"});
        ASSERT_TRUE(output);
        EXPECT_EQ(output->exit_code, c.output.exit_code);
        const auto line = s.last_line();
        EXPECT_EQ(line.at("outcome").as_string(), "error");
        EXPECT_EQ(line.at("error").as_string(), c.error);
    }
}

TEST(GitGateway, ProcessFailuresBecomeTheFixedSentences) {
    struct Case {
        std::string name;
        ScriptedRunner::Outcome outcome;
        GitGatewayError::Kind kind;
        std::string_view message;
    };
    const Case cases[] = {
        {"time-out", ScriptedRunner::output("partial", -1, "", true), GitGatewayError::Kind::TimedOut,
         "The git command timed out."},
        {"start", std::unexpected(process::ProcessError{process::ProcessError::Kind::StartFailed, {}}),
         GitGatewayError::Kind::StartFailed, "Could not start the git process."},
        {"read", std::unexpected(process::ProcessError{process::ProcessError::Kind::ReadFailed, {}}),
         GitGatewayError::Kind::StartFailed, "Could not start the git process."},
        {"cancel", std::unexpected(process::ProcessError{process::ProcessError::Kind::Cancelled, {}}),
         GitGatewayError::Kind::Cancelled, "The git command was cancelled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.answer(c.outcome);
        auto output = s.logged.gateway.execute("/r", {"status"});
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().kind, c.kind);
        EXPECT_EQ(output.error().message(), c.message);
        const auto line = s.last_line();
        EXPECT_EQ(line.at("error").as_string(), c.message);
    }
}

// git would enter a repository path holding a NUL character only up to the NUL: nothing runs, and the
// failure says why, for a command and for the object reader alike.
TEST(GitGateway, ARepositoryPathHoldingANulRunsNothing) {
    Scripted s;
    s.answer(ScriptedRunner::output("ok\n"));
    const std::filesystem::path repository(std::string("/repos/abc") + std::string(1, '\0') + "def");
    const auto output = s.logged.gateway.execute(repository, {"status"});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), "The repository path contains a NUL character.");
    EXPECT_EQ(GitError::from_gateway(output.error()).message(), "The repository path contains a NUL character.");
    const auto reader = s.logged.gateway.start_object_reader(repository);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), output.error());
    EXPECT_TRUE(s.state->calls.empty());
}

TEST(GitGateway, DetailedLogScrubsCredentialsAndTheRepositoryFromArguments) {
    Scripted s;
    s.answer(ScriptedRunner::output(""));
    ASSERT_TRUE(s.logged.gateway.execute("/home/dana/repo", {"fetch", "https://u:pw@host/x", "/home/dana/repo/a"}));
    const json::Object line = s.last_line();
    const auto& argv = line.at("argv").as_array();
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[1].as_string(), "https://host/x");
    EXPECT_EQ(argv[2].as_string(), "repo/a");
}

TEST(GitGateway, VersionProbe) {
    struct Case {
        std::string name;
        ScriptedRunner::Outcome outcome;
        bool usable;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"any output", ScriptedRunner::output("whatever"), true, std::nullopt},
        {"timed out", ScriptedRunner::output("", 0, "", true), false, "The git command timed out."},
        // What a stopped probe printed is its diagnostic.
        {"timed out with output", ScriptedRunner::output("git version 2", 0, "", true), false, "git version 2"},
        {"exit silently", ScriptedRunner::output("", 3), false,
         "The git version probe exited with code 3 and no output."},
        {"start", std::unexpected(process::ProcessError{process::ProcessError::Kind::StartFailed, {}}), false,
         "Could not start the git process."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.answer(c.outcome);
        EXPECT_EQ(s.logged.gateway.is_usable(), c.usable);
        EXPECT_EQ(s.call(0).arguments, (std::vector<std::string>{"git", "version"}));
        EXPECT_EQ(s.call(0).timeout, kGitProbeTimeout);
        const auto line = s.last_line();
        EXPECT_EQ(line.at("command").as_string(), "git version");
        if (c.error) {
            EXPECT_EQ(line.at("error").as_string(), *c.error);
        } else {
            EXPECT_FALSE(line.contains("error"));
        }
    }
}

TEST(GitCommandOutput, DiagnosticCleansCredentialsPathsAndControlCharacters) {
    const GitCommandOutput output{
        "ignored because stderr has text",
        "  fatal: could not read https://user:p@ss@host.example/repo.git\tfrom /home/dana/work/repo/force-app and "
        "'/etc/secret/file': no\x01way\n",
        128, std::nullopt, "git fetch"};
    const std::filesystem::path paths[] = {"/home/dana/work/repo"};
    EXPECT_EQ(output.diagnostic_for(paths),
              "fatal: could not read https://host.example/repo.git from repo/force-app and 'file': no way");
    const GitCommandOutput only_stdout{"message on stdout", " \n\t ", 1, std::nullopt, "git log"};
    EXPECT_EQ(only_stdout.diagnostic_for({}), "message on stdout");
}

// A git that a signal ended is named with the signal, after whatever it printed before: a message never
// ends up empty, or naming a failure of nothing.
TEST(GitGateway, AGitEndedByASignalIsNamedWithIt) {
    Scripted s;
    s.answer(ScriptedRunner::output("", -1, "", false, 9));
    s.answer(ScriptedRunner::output("", -1, "error: half way\n", false, 15));
    auto silent = s.logged.gateway.execute("/r", {"update-index", "--add", "-z", "--index-info"});
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->signal, 9);
    EXPECT_EQ(silent->diagnostic_for({}), "git update-index was ended by signal 9 (SIGKILL).");
    EXPECT_EQ(s.last_line().at("error").as_string(), "git update-index was ended by signal 9 (SIGKILL).");
    auto said = s.logged.gateway.execute_with_input("/r", {"check-attr", "-z", "--stdin"}, "a\0");
    ASSERT_TRUE(said);
    EXPECT_EQ(said->diagnostic_for({}), "error: half way git check-attr was ended by signal 15 (SIGTERM).");
}

// A run given its paths on standard input may take longer the more it is given: one run hashes every file of
// a deploy, however many.
TEST(GitGateway, ARunGivenItsPathsOnStandardInputHasATimeLimitThatGrowsWithThem) {
    Scripted s;
    for (int k = 0; k < 4; ++k) s.answer(ScriptedRunner::output(""));
    std::string many;
    for (int k = 0; k < 40'000; ++k) many += "force-app/main/default/classes/C" + std::to_string(k) + ".cls\n";
    ASSERT_TRUE(s.logged.gateway.execute_with_input("/r", {"hash-object", "--stdin-paths"}, ""));
    ASSERT_TRUE(s.logged.gateway.execute_with_input("/r", {"hash-object", "--stdin-paths"}, "one\ntwo"));
    ASSERT_TRUE(
        s.logged.gateway.execute_with_input("/r", {"update-index", "-z", "--stdin"}, std::string("a\0b\0c\0", 6)));
    ASSERT_TRUE(s.logged.gateway.execute_with_input("/r", {"hash-object", "--stdin-paths"}, many));
    EXPECT_EQ(s.call(0).timeout, kGitCommandTimeout);
    EXPECT_EQ(s.call(1).timeout, kGitCommandTimeout + 2 * kTimeoutPerInputEntry);
    EXPECT_EQ(s.call(2).timeout, kGitCommandTimeout + 3 * kTimeoutPerInputEntry);
    EXPECT_EQ(s.call(3).timeout, kGitCommandTimeout + 40'000 * kTimeoutPerInputEntry);
    EXPECT_GE(s.call(3).timeout, std::chrono::minutes(4));
}

// A command that runs the repository's hooks runs as the user's own would: git hands its options and
// environment on to the hooks, so it gets none of the gateway's own but what is given for it.
TEST(GitGateway, ACommandThatRunsHooksCarriesNoneOfTheGatewaysOwnOptions) {
    Scripted s;
    s.answer(ScriptedRunner::output(""));
    const GitGateway configured =
        s.logged.gateway.with_setting("core.ignorecase=false").with_environment("GIT_INDEX_FILE", "/r/.git/i");
    const GitGateway hooks = configured.for_hooks().with_setting("core.hooksPath=/r/.git/hooks");
    ASSERT_TRUE(hooks.execute("/r", {"commit", "-m", "x"}));
    EXPECT_EQ(s.call(0).arguments, (std::vector<std::string>{"git", "-C", "/r", "-c", "core.fsmonitor=false", "-c",
                                                             "core.hooksPath=/r/.git/hooks", "commit", "-m", "x"}));
    std::vector<process::EnvironmentPair> removed;
    for (const std::string_view name : gateway::kRepositoryVariables) {
        removed.emplace_back(std::string(name), process::kUnsetValue);
    }
    EXPECT_EQ(s.call(0).environment, removed);
}

TEST(GitGatewayLogCommand, StopsAtTheFirstOption) {
    const std::vector<std::string> worktree{"worktree", "add", "-b", "x"};
    const std::vector<std::string> with_empty{"show", "", "HEAD:a b"};
    EXPECT_EQ(gateway::log_command("git", worktree), "git worktree add");
    EXPECT_EQ(gateway::log_command("git", with_empty), "git show  HEAD:a b");
    EXPECT_EQ(gateway::log_command("git", {}), "git");
}

TEST(GitError, MessagesOfTheConstructors) {
    const std::vector<std::string> five{"/a/b", "c", "d", "e", "f"};
    struct Case {
        GitError error;
        GitError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {GitError::unsafe_path_at("a\nb"), GitError::Kind::UnsafePath,
         "The repository contains an unsafe metadata path. Offending path: a b"},
        {GitError::not_a_regular_file("classes/x"), GitError::Kind::UnsafePath,
         "The repository entry at this metadata path is not a regular file: classes/x"},
        {GitError::aliased_destination("Foo.cls"), GitError::Kind::UnsafePath,
         "The repository already contains this file under a different spelling that this filesystem treats as "
         "the same name: Foo.cls"},
        {GitError::undeliverable_component("X"), GitError::Kind::UnsafePath,
         "The plugin could not derive a repository path for this component: X"},
        {GitError::unparsable_manifest_paths({}), GitError::Kind::NotAnSfdxProject,
         "The repository's sfdx-project.json could not be parsed."},
        {GitError::unparsable_manifest_paths(std::vector<std::string>{"../x"}), GitError::Kind::NotAnSfdxProject,
         "The repository's sfdx-project.json could not be parsed. Refused package directories: ../x"},
        {GitError::missing_sfdx_project(BranchSide::Source, "feature/x"), GitError::Kind::NotAnSfdxProject,
         "The source branch feature/x is not an SFDX project (missing sfdx-project.json)."},
        {GitError::missing_sfdx_project(BranchSide::Target, "two\nlines"), GitError::Kind::NotAnSfdxProject,
         "The target branch two lines is not an SFDX project (missing sfdx-project.json)."},
        {GitError::no_package_directory(BranchSide::Target, "main", {}), GitError::Kind::UnusableSfdxProject,
         "The target branch main has an sfdx-project.json that lists no package directory."},
        {GitError::no_package_directory(BranchSide::Source, "main", five), GitError::Kind::UnusableSfdxProject,
         "The source branch main lists package directories, but none of them is a safe relative path: b, c, d, "
         "\xE2\x80\xA6"},
        {GitError::from_gateway({GitGatewayError::Kind::StartFailed}), GitError::Kind::GitUnusable,
         "Git is not usable on this machine. Run 'git version' in a terminal and install or repair git until it "
         "prints a version. Could not start the git process."},
        {GitError::from_gateway({GitGatewayError::Kind::TimedOut}), GitError::Kind::CommandFailed,
         "The git command timed out."},
        {GitError::file_system("Could not write the metadata file", std::make_error_code(std::errc::permission_denied)),
         GitError::Kind::FileSystem, "Could not write the metadata file: permission denied"},
        {GitError::file_system("Could not write the metadata file", std::make_error_code(std::errc::io_error)),
         GitError::Kind::FileSystem, "Could not write the metadata file: Input/output error"},
        {GitError::file_system("Could not read the metadata file",
                               std::make_error_code(std::errc::bad_file_descriptor)),
         GitError::Kind::FileSystem, "Could not read the metadata file: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

// The file-system words that end a FileSystem message, whichever category the error comes in (the
// file code makes both system and generic ones); a kind outside the table reads as the system's own
// text.
TEST(GitError, FileSystemErrorsReadAsShortWords) {
    struct Case {
        std::errc error;
        std::string_view description;
    };
    const Case cases[] = {
        {std::errc::no_such_file_or_directory, "not found"},
        {std::errc::permission_denied, "permission denied"},
        {std::errc::operation_not_permitted, "permission denied"},
        {std::errc::file_exists, "already exists"},
        {std::errc::not_a_directory, "not a directory"},
        {std::errc::is_a_directory, "is a directory"},
        {std::errc::directory_not_empty, "directory not empty"},
        {std::errc::read_only_file_system, "read-only file system"},
        {std::errc::no_space_on_device, "storage full"},
        {std::errc::filename_too_long, "file name too long"},
        {std::errc::too_many_symbolic_link_levels, "filesystem loop"},
        {std::errc::invalid_argument, "invalid input"},
        {std::errc::file_too_large, "file too large"},
        {std::errc::interrupted, "interrupted"},
        {std::errc::resource_unavailable_try_again, "would block"},
        {std::errc::too_many_files_open, "too many open files"},
        {std::errc::too_many_files_open_in_system, "too many open files"},
        {std::errc::cross_device_link, "crosses devices"},
        // Outside the table: the system's own text, whatever the C library calls it.
        {std::errc::io_error, {}},
        {std::errc::bad_file_descriptor, {}},
        {std::errc::broken_pipe, {}},
    };
    for (const Case& c : cases) {
        const int value = static_cast<int>(c.error);
        const std::string expected =
            c.description.empty() ? std::system_category().message(value) : std::string(c.description);
        SCOPED_TRACE(expected);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(io_error_description(std::error_code(value, std::system_category())), expected);
        EXPECT_EQ(io_error_description(std::make_error_code(c.error)), expected);
    }
}

TEST(RepoPathInput, ResolvesTypedPaths) {
    testing::TempDir dir;
    const auto spaced = dir.path() / "ends with space ";
    std::filesystem::create_directories(spaced);
    const std::filesystem::path home = "/home/dana";
    struct Case {
        std::string typed;
        std::optional<std::filesystem::path> home;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"\xE2\x80\x9C/work/repo\xE2\x80\x9D\n", home, "/work/repo"},
        {"\xE2\x80\x8B/work/repo", home, "/work/repo"},
        {"\xEF\xBB\xBF/work/repo", home, "/work/repo"},
        {spaced.string(), home, spaced},
        {"~", std::nullopt, "~"},
        {"~", home, home},
        {"'~/code'", home, home / "code"},
        {"\"/a'", home, "\"/a'"},
        {"~other/x", home, "~other/x"},
        {"  ", home, ""},
        {"\xC2\xAB/x\xC2\xBB", home, "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(repo_path::resolve_repo_path_input(c.typed, c.home), c.expected);
    }
}

// A path git printed, decoded with U+FFFD in place of bytes that are not UTF-8, is the folder on the way
// to where git ran whose decoded path it is, or a path below that folder: never the folder whose own name
// holds U+FFFD, unless git ran there. A path decoding left alone is taken as printed.
TEST(RepoPathInput, APrintedPathThatDecodingChangedIsFoundFromTheFolderGitRanIn) {
    testing::TempDir dir;
    const auto real = dir.path() / "caf\xff";
    const auto decoy = dir.path() / "caf\xEF\xBF\xBD";
    std::filesystem::create_directories(real / "force-app" / "main");
    std::filesystem::create_directories(decoy);
    std::filesystem::create_directory_symlink(real, dir.path() / "link");
    const std::string top = text::decode_lossy(std::filesystem::canonical(real).native());
    struct Case {
        std::string printed;
        std::filesystem::path anchor;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {top, dir.path() / "link", std::filesystem::canonical(real)},
        {top, real / "force-app" / "main", std::filesystem::canonical(real)},
        {top + "/.git/hooks", dir.path() / "link", std::filesystem::canonical(real) / ".git/hooks"},
        {top + "2", dir.path() / "link", std::nullopt},
        // git run in the folder whose name holds U+FFFD itself names that folder.
        {top, decoy, std::filesystem::canonical(decoy)},
        {top, dir.path(), std::nullopt},
        {"/plain/path", decoy, std::filesystem::path("/plain/path")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed + " from " + text::decode_lossy(c.anchor.native()));
        EXPECT_EQ(repo_path::printed_path(c.printed, c.anchor), c.expected);
    }
}

// An executable shell script.
void write_script(const std::filesystem::path& path, std::string_view body) {
    std::ofstream(path) << fmt::format("#!/bin/sh\n{}\n", body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(GitGateway, ARepositorysFsmonitorCommandNeverRuns) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    const testing::GitRepo repo(dir.path(), "received");
    repo.write("a.txt", "a");
    repo.commit_all("one");
    const auto marker = dir.path() / "fsmonitor-ran";
    const auto monitor = dir.path() / "monitor.sh";
    write_script(monitor, fmt::format("touch '{}'", marker.string()));
    repo.git({"config", "core.fsmonitor", monitor.string()});
    repo.write("a.txt", "changed");
    test::LoggedGateway logged;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignored=matching"},
             {"ls-files", "--cached", "--others", "--exclude-standard", "-z"},
             {"add", "--", "a.txt"},
             {"commit", "--no-gpg-sign", "-m", "two", "--", "a.txt"}}) {
        SCOPED_TRACE(args.front());
        auto output = logged.gateway.execute(repo.path(), args);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->exit_code, 0) << output->stderr_text;
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    // The user's own git does run it: the marker shows that the check above can see a run.
    repo.git({"status"});
    EXPECT_TRUE(std::filesystem::exists(marker));
}

// A partial clone whose promisor remote names its own upload-pack program: no run of the gateway ever
// starts it, neither to fetch an object the clone lacks (a command, the object reader, which answers that
// object as missing and then starts anew) nor for a fetch asked outright. The user's own git does fetch:
// the marker shows that the check can see a run.
TEST(GitGateway, NoRunReachesARemoteOrRunsItsTransport) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    const testing::GitRepo origin(dir.path(), "origin");
    origin.write("a.txt", "a");
    origin.write("b.txt", "b");
    origin.commit_all("one");
    origin.git({"config", "uploadpack.allowFilter", "true"});
    const auto clone = dir.path() / "clone";
    testing::run_git(dir.path(), {"clone", "-q", "--filter=blob:none", "--no-checkout",
                                  "file://" + origin.path().string(), "clone"});
    const auto marker = dir.path() / "transport-ran";
    const auto transport = dir.path() / "upload-pack.sh";
    write_script(transport, fmt::format("touch '{}'\nexec git-upload-pack \"$@\"", marker.string()));
    testing::run_git(clone, {"config", "remote.origin.uploadpack", transport.string()});
    test::LoggedGateway logged;

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"cat-file", "-p", "HEAD:a.txt"}, {"fetch", "origin"}, {"diff", "HEAD~0", "--", "a.txt"}}) {
        SCOPED_TRACE(args.front());
        auto output = logged.gateway.execute(clone, args);
        ASSERT_TRUE(output);
        EXPECT_NE(output->exit_code, 0) << output->stdout_text;
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    auto reader = logged.gateway.start_object_reader(clone);
    ASSERT_TRUE(reader);
    auto missing = (*reader)->read("HEAD:a.txt");
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->kind, GitObject::Kind::Missing);
    EXPECT_FALSE((*reader)->usable());
    EXPECT_FALSE(std::filesystem::exists(marker));
    reader->reset();
    EXPECT_EQ(logged.writer->lines().back().at("error").as_string(),
              "git ended without answering for the last object asked.");

    EXPECT_EQ(testing::run_git(clone, {"cat-file", "-p", "HEAD:b.txt"}), "b");
    EXPECT_TRUE(std::filesystem::exists(marker));
}

// Every command takes path names, never pathspecs, whatever pathspec settings the user's environment
// holds: "check-ignore" (which refuses every pathspec magic) still answers which paths are ignored, and
// a path with a glob character names that one file.
TEST(GitGateway, PathsStayPathsWhateverPathspecSettingsTheUserHas) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    const testing::GitRepo repo(dir.path(), "repo");
    repo.write(".gitignore", "*.log\n");
    repo.write("a*.cls", "star");
    repo.write("ab.cls", "plain");
    repo.commit_all("one");
    test::LoggedGateway logged;
    for (const char* variable :
         {"GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"}) {
        SCOPED_TRACE(variable);
        const testing::ScopedVariable set(variable, "1");
        auto ignored = logged.gateway.execute(repo.path(), {"check-ignore", "--", "new.log", "new.cls"});
        ASSERT_TRUE(ignored);
        EXPECT_EQ(ignored->exit_code, 0) << ignored->stderr_text;
        EXPECT_EQ(ignored->stdout_text, "new.log\n");
        auto listed = logged.gateway.execute(repo.path(), {"ls-files", "-z", "--", "a*.cls"});
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->exit_code, 0) << listed->stderr_text;
        EXPECT_EQ(listed->stdout_text, std::string("a*.cls\0", 7));
    }
}

// A cancel stops a git that is still running: the answer says cancelled and its process is gone. An
// object reader bound to a token answers no more once the token is cancelled.
TEST(GitGateway, ACancelStopsARunningGitAndTheObjectReader) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    {
        // The run is held until released, which never happens, and git's own time-out is an hour: only
        // the cancel can end it.
        testing::BlockingGit held(dir.path() / "blocking-git", "status");
        const GitGateway slow(std::make_unique<process::DefaultProcessRunner>(), std::string(kGitProgram),
                              std::chrono::hours(1));
        testing::TestToken token;
        auto running =
            std::async(std::launch::async, [&] { return slow.with_token(token).execute(dir.path(), {"status"}); });
        const bool started = held.wait_until_started();
        token.cancel();
        auto output = running.get();
        ASSERT_TRUE(started) << "git never ran";
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().kind, GitGatewayError::Kind::Cancelled);
        EXPECT_TRUE(held.wait_until_gone()) << "the held git was not stopped";
    }

    const testing::GitRepo repo(dir.path(), "repo");
    repo.write("a.txt", "a");
    repo.commit_all("one");
    test::LoggedGateway logged;
    testing::TestToken reading;
    const GitGateway bound = logged.gateway.with_token(reading);
    auto reader = bound.start_object_reader(repo.path());
    ASSERT_TRUE(reader);
    auto first = (*reader)->read("HEAD:a.txt");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, "a");
    reading.cancel();
    auto second = (*reader)->read("HEAD:a.txt");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, GitGatewayError::Kind::Cancelled);
    // The gateway itself is not bound: its commands still run.
    auto unbound = logged.gateway.execute(repo.path(), {"rev-parse", "HEAD"});
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->exit_code, 0);
}

// An object git cannot read (its loose file a FIFO that nobody writes) holds the object reader only
// until the token is cancelled: the answer is abandoned, cat-file is stopped, and its log line says
// the run was cancelled, not that it timed out.
TEST(GitGateway, ACancelEndsAnObjectReaderWaitingForAnAnswer) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    const testing::GitRepo repo(dir.path(), "repo");
    repo.write("a.txt", "a");
    repo.commit_all("one");
    const std::string blob(text::trim_end(repo.git({"rev-parse", "HEAD:a.txt"})));
    const auto object = repo.path() / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2);
    std::filesystem::remove(object);
    ASSERT_EQ(::mkfifo(object.c_str(), 0600), 0);
    test::LoggedGateway logged;
    // Polled once before the request goes out, then while the answer is awaited.
    const testing::TestToken token([&token] { return token.polls() >= 3; });
    {
        const GitGateway bound = logged.gateway.with_token(token);
        auto reader = bound.start_object_reader(repo.path());
        ASSERT_TRUE(reader);
        auto read = (*reader)->read("HEAD:a.txt");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, GitGatewayError::Kind::Cancelled);
        EXPECT_EQ(token.polls(), 3);
    }
    const json::Object line = logged.writer->lines().back();
    EXPECT_EQ(line.at("command").as_string(), "git cat-file");
    EXPECT_EQ(line.at("error").as_string(), kCancelledMessage);
    EXPECT_EQ(line.if_contains("timedOut"), nullptr);
}

// Many objects asked at once (more than one window of requests) come back in the order asked, each
// as a single read would give it: a missing one and a name that cannot travel on a request line are
// Missing, a tree is Other, and the child goes on answering afterwards.
TEST(GitGateway, ObjectsAskedTogetherComeBackInOrderAsSingleReadsGiveThem) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    const testing::GitRepo repo(dir.path(), "repo");
    constexpr int kFiles = 150;
    for (int k = 0; k < kFiles; ++k)
        repo.write("f/" + std::to_string(k) + ".txt", std::string(static_cast<std::size_t>(k), 'x'));
    repo.commit_all("many");
    test::LoggedGateway logged;
    auto reader = logged.gateway.start_object_reader(repo.path());
    ASSERT_TRUE(reader);
    std::vector<std::string> names;
    for (int k = 0; k < kFiles; ++k) names.push_back("HEAD:f/" + std::to_string(k) + ".txt");
    names.insert(names.begin() + 70, "HEAD:f/none.txt");
    names.insert(names.begin() + 3, "HEAD:f/1.txt\nHEAD:f/2.txt");
    names.push_back("HEAD:f");
    const std::vector<std::string_view> asked(names.begin(), names.end());
    auto objects = (*reader)->read_all(asked);
    ASSERT_TRUE(objects);
    ASSERT_EQ(objects->size(), names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        auto single = (*reader)->read(names[k]);
        ASSERT_TRUE(single);
        EXPECT_EQ((*objects)[k].kind, single->kind);
        EXPECT_EQ((*objects)[k].bytes, single->bytes);
    }
    EXPECT_EQ((*objects)[3].kind, GitObject::Kind::Missing);
    EXPECT_EQ((*objects)[71].kind, GitObject::Kind::Missing);
    EXPECT_EQ(objects->back().kind, GitObject::Kind::Tree);
    EXPECT_EQ((*objects)[0].bytes, "");
    EXPECT_EQ((*objects)[kFiles + 1].bytes, std::string(kFiles - 1, 'x'));
}

// The requests of one call go out before its answers are read: a git whose "cat-file --batch" answers
// nothing until it has read two requests still gives every object, where a reader that waited for each
// answer before asking for the next would wait until its time-out.
TEST(GitGateway, ObjectRequestsGoOutBeforeTheirAnswersAreRead) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    const testing::GitRepo repo(dir.path(), "repo");
    repo.write("a.txt", "a");
    repo.write("b.txt", "bb");
    repo.write("c.txt", "ccc");
    repo.commit_all("three");
    const auto program = dir.path() / "holding-git";
    write_script(program, R"(case "$*" in
  *" cat-file --batch") ;;
  *) exec git "$@" ;;
esac
IFS= read -r first || exit 1
IFS= read -r second || exit 1
{ printf '%s\n%s\n' "$first" "$second"; exec cat; } | git "$@")");
    const GitGateway holding(std::make_unique<process::DefaultProcessRunner>(), program.string());
    auto reader = holding.start_object_reader(repo.path());
    ASSERT_TRUE(reader);
    const std::string_view names[] = {"HEAD:a.txt", "HEAD:b.txt", "HEAD:c.txt"};
    auto objects = (*reader)->read_all(names);
    ASSERT_TRUE(objects) << objects.error().message();
    ASSERT_EQ(objects->size(), 3u);
    EXPECT_EQ((*objects)[0].bytes, "a");
    EXPECT_EQ((*objects)[1].bytes, "bb");
    EXPECT_EQ((*objects)[2].bytes, "ccc");
}

TEST(RepoPathInput, HomeDirectoryFallsBackToUserProfile) {
    {
        testing::ScopedVariable home("HOME", "");
        testing::ScopedVariable profile("USERPROFILE", "/profile");
        EXPECT_EQ(repo_path::home_directory(), std::filesystem::path("/profile"));
    }
    testing::ScopedVariable home("HOME", "/h");
    EXPECT_EQ(repo_path::home_directory(), std::filesystem::path("/h"));
}

}  // namespace
}  // namespace ambrel::git
