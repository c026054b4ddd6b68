/*
 * Checks that the runner starts a program as asked, collects its output without blocking and ends
 * it on a time-out or a cancellation. Most tests script the fake sf through run_fake and then read
 * back what the child recorded about itself, such as its descriptors, folder, group and variables;
 * those on standard input use small system programs instead. Outcomes come in two forms: a run
 * that ended or timed out is a ProcessOutput, while a failed start or a cancellation is a
 * ProcessError. Promptness is proved by children that would sleep far longer than the bound
 * allows. Several helpers read /proc and so need Linux.
 */
#include "process/process_runner.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_sf.hpp"
#include "platform_fs/files.hpp"
#include "support/doubles.hpp"
#include "support/programming_error.hpp"
#include "support/test_paths.hpp"

namespace ambrel::process {
namespace {

using ambrel::testing::ScopedVariable;
using ambrel::testing::TestToken;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::fake_sf::Answer;
using testing::fake_sf::FakeSf;
using testing::fake_sf::RecordedCall;
using testing::fake_sf::Scenario;

using Clock = std::chrono::steady_clock;

// A generous bound: long enough for a slow sanitized build, far shorter than the children's sleeps.
constexpr auto kPrompt = 5s;

// Running, not a zombie: an orphaned zombie waits for an init process that may never collect it.
bool is_running(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists and may be signalled.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The process may vanish between the two looks, and then it no longer runs.
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // search runs from the end. In "12 (a) b) Z 1" the last parenthesis is the one after b, and
    // two places on stands the state letter Z.
    const auto after_name = line.rfind(')');
    return after_name == std::string::npos || line.at(after_name + 2) != 'Z';
}

// Linux keeps 15 bytes of a thread name.
bool has_thread_named(const std::string& name) {
    // Each entry is one thread of this test process. A thread that ends during the walk only makes
    // its read fail.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Gives 0 when the file is missing or still empty, so a caller can wait for a number above 0.
pid_t read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Gives each test a runner, a token that never cancels, a fake sf with its own record of calls,
// and a scratch folder for the files a test makes itself.
class ProcessRunnerTest : public ::testing::Test {
protected:
    // Runs the fake sf with the given answer for every call.
    std::expected<ProcessOutput, ProcessError> run_fake(const Answer& answer, std::vector<std::string> args = {"probe"},
                                                        std::chrono::milliseconds timeout = 30s,
                                                        const domain::CancellationToken* token = nullptr,
                                                        std::vector<EnvironmentPair> extra = {},
                                                        std::optional<std::filesystem::path> working_directory = {},
                                                        const DefaultProcessRunner* with_runner = nullptr) {
        // Each call replaces the scenario. Runs that overlap must therefore not go through this
        // helper with the same fake; such tests write the scenario once and call the runner
        // directly.
        fake_.write(Scenario().otherwise(answer));
        std::vector<std::string> argv{testing::fake_sf::executable().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The extra pairs go last, so they win over those that lead the child to its scenario.
        auto environment = fake_.environment();
        environment.insert(environment.end(), extra.begin(), extra.end());
        return (with_runner ? *with_runner : runner_)
            .run_with_env(argv, working_directory, timeout, token ? *token : never_, environment);
    }

    // For tests that run the fake exactly once. An ASSERT cannot be used in a function that
    // returns a value, so a wrong count is noted and an empty record stands in when there is no
    // call at all.
    RecordedCall only_call() const {
        const auto calls = fake_.calls();
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? RecordedCall{} : calls.front();
    }

    DefaultProcessRunner runner_;
    domain::NeverCancelled never_;
    FakeSf fake_;
    TempDir scratch_;
};

TEST_F(ProcessRunnerTest, ReportsExitStatusOrMinusOneForASignal) {
    struct Case {
        Answer answer;
        std::int32_t expected;
    };
    // 255 is the largest status an exit can carry. A child ended by a signal has no status, and -1
    // cannot be mistaken for one.
    const std::vector<Case> cases = {
        {Answer(), 0},
        {Answer().exit_code(3), 3},
        {Answer().exit_code(255), 255},
        {Answer().signal(SIGTERM), -1},
        {Answer().signal(SIGKILL), -1},
    };
    for (const auto& [answer, expected] : cases) {
        const auto output = run_fake(answer);
        ASSERT_TRUE(output.has_value()) << output.error().message();
        EXPECT_EQ(output->exit_code, expected);
        // A signal the child got by itself must not look like a time-out, though both give -1.
        EXPECT_FALSE(output->timed_out);
    }
}

TEST_F(ProcessRunnerTest, CapturesLargeOutputOnBothStreamsAtOnce) {
    // Far beyond a pipe's capacity on each stream, written in alternating slices: a runner that
    // drained one stream before the other would deadlock here.
    const std::string out_unit(1000, 'o');
    // 999 letters and a newline make a unit of 1000 bytes, which keeps the sums below simple.
    const std::string err_unit = std::string(999, 'e') + "\n";
    // 2048 units make 2,048,000 bytes on standard output and 1024 units make 1,024,000 on standard
    // error; a Linux pipe holds 65,536 by default.
    const auto output = run_fake(Answer().out(out_unit).out_repeat(2048).err(err_unit).err_repeat(1024));
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->stdout_text.size(), 2048u * 1000u);
    EXPECT_EQ(output->stderr_text.size(), 1024u * 1000u);
    // Finding no other letter shows that nothing of standard error slipped into this stream.
    EXPECT_EQ(output->stdout_text.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(output->stderr_text.substr(0, 1000), err_unit);
}

// Each invalid byte turns into its own replacement character, EF BF BD in UTF-8, so the two bad
// bytes give two of them. The two-byte letter on standard error is valid and stays as it is.
TEST_F(ProcessRunnerTest, DecodesInvalidUtf8Lossily) {
    const auto bytes = scratch_.path() / "bytes.out";
    std::ofstream(bytes, std::ios::binary) << "ok \xff\xfe end\n";
    const auto output = run_fake(Answer().out_file(bytes).err("caf\xc3\xa9\n"));
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->stdout_text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n");
    EXPECT_EQ(output->stderr_text, "caf\xc3\xa9\n");
}

// The limit holds for each stream by itself: the letter on standard error is kept although
// standard output is full. The child writes 16 x 10000 = 160,000 bytes, more than a pipe holds by
// default, so the runner has to go on reading and dropping after the tenth byte. If it stopped,
// the child would block and never reach its exit code 4.
TEST_F(ProcessRunnerTest, CaptureLimitKeepsTheFirstBytesAndLetsTheChildFinish) {
    const DefaultProcessRunner limited(10);
    const auto output = run_fake(Answer().out("0123456789abcdef").out_repeat(10000).err("e").exit_code(4), {"probe"},
                                 30s, nullptr, {}, {}, &limited);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->stdout_text, "0123456789");
    EXPECT_EQ(output->stderr_text, "e");
    EXPECT_EQ(output->exit_code, 4);
}

TEST_F(ProcessRunnerTest, ChildGetsTheNullDeviceAsStandardInputAndTheGivenDirectory) {
    const auto output = run_fake(Answer(), {"probe"}, 30s, nullptr, {}, scratch_.path());
    ASSERT_TRUE(output.has_value()) << output.error().message();
    const RecordedCall call = only_call();
    EXPECT_EQ(call.fds.at(0), "/dev/null");
    EXPECT_THAT(call.fds.at(1), StartsWith("pipe:"));
    EXPECT_THAT(call.fds.at(2), StartsWith("pipe:"));
    // Two different pipes, or the streams could not be told apart afterwards.
    EXPECT_NE(call.fds.at(1), call.fds.at(2));
    // The child reports its folder with links resolved, so the expected path has to be resolved as
    // well.
    EXPECT_EQ(std::filesystem::path(call.cwd), std::filesystem::canonical(scratch_.path()));
    EXPECT_EQ(call.args, (std::vector<std::string>{"probe"}));
}

// Every byte value, NUL and invalid UTF-8 among them, repeated far beyond what a pipe or a socket holds.
std::string every_byte_times(std::size_t repeat) {
    // The unit is 256 bytes long, so a repeat of 4096 makes 1 MiB.
    std::string unit;
    for (int byte = 0; byte < 256; ++byte) unit.push_back(static_cast<char>(byte));
    std::string bytes;
    // The final size is known, so the text is not copied again and again while it grows.
    bytes.reserve(unit.size() * repeat);
    for (std::size_t i = 0; i < repeat; ++i) bytes += unit;
    return bytes;
}

TEST_F(ProcessRunnerTest, AnInputOfMegabytesGoesInAndComesBackByteForByte) {
    // 8 MiB each way: a runner that wrote all the input before reading would wait forever on a child
    // that waits for its full output pipe to be read.
    const std::string input = every_byte_times(8 * 4096);
    const auto output = runner_.run_with_input({"cat"}, std::nullopt, 60s, never_, {}, input);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->exit_code, 0);
    // The size is checked by itself because a wrong number says more than the plain true or false
    // of the next check.
    EXPECT_EQ(output->stdout_text.size(), input.size());
    // A plain truth check, since EXPECT_EQ would print megabytes on a mismatch. The input is not
    // valid UTF-8 and still comes back equal, so run_with_input hands over raw bytes and does not
    // replace invalid ones as the scripted runs above do.
    EXPECT_TRUE(output->stdout_text == input);
    EXPECT_EQ(output->stderr_text, "");
}

TEST_F(ProcessRunnerTest, AnEmptyInputIsAnEndOfFileAtOnce) {
    // The runner has to close the child's input even with nothing to write; otherwise cat would
    // wait for more until the time-out.
    const auto output = runner_.run_with_input({"cat"}, std::nullopt, 30s, never_, {}, "");
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->exit_code, 0);
    EXPECT_EQ(output->stdout_text, "");
}

TEST_F(ProcessRunnerTest, AChildThatEndsWithoutReadingItsInputEndsTheRunWithItsExit) {
    // The writes that follow the child's end fail; the server lives on and the child's exit is the answer.
    struct Case {
        std::vector<std::string> arguments;
        std::int32_t exit_code;
        std::string stdout_text;
    };
    // The three programs cover a success, a failure and a child that reads a little and then
    // stops. The length 5 is given because the expected text begins with a NUL, at which a plain
    // literal would end.
    const std::vector<Case> cases = {
        {{"true"}, 0, ""},
        {{"false"}, 1, ""},
        {{"head", "-c", "5"}, 0, std::string("\0\1\2\3\4", 5)},
    };
    // 4 MiB, so a large part is still unwritten when the child ends.
    const std::string input = every_byte_times(4 * 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const auto output = runner_.run_with_input(c.arguments, std::nullopt, 30s, never_, {}, input);
        ASSERT_TRUE(output.has_value()) << output.error().message();
        EXPECT_EQ(output->exit_code, c.exit_code);
        EXPECT_EQ(output->stdout_text, c.stdout_text);
        EXPECT_FALSE(output->timed_out);
    }
}

// The two ways to stop differ in their result: a cancellation is an error, while a time-out gives
// an output with timed_out set.
TEST_F(ProcessRunnerTest, CancellationOrTheTimeOutStopsAChildThatDoesNotReadItsInput) {
    // "sleep" never reads: the runner is still writing when the token or the time-out ends the run.
    const std::string input = every_byte_times(4 * 4096);
    // The token turns after 200 ms, when the child's input has long been full, and well before the
    // 60 s time-out could end the run instead.
    const auto cancel_at = Clock::now() + 200ms;
    const TestToken token([&] { return Clock::now() >= cancel_at; });
    auto started = Clock::now();
    const auto cancelled = runner_.run_with_input({"sleep", "30"}, std::nullopt, 60s, token, {}, input);
    EXPECT_LT(Clock::now() - started, kPrompt);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, ProcessError::Kind::Cancelled);

    started = Clock::now();
    // Here the token never cancels, so only the time-out of 200 ms can end the run before the 30 s
    // of sleep are over.
    const auto timed_out = runner_.run_with_input({"sleep", "30"}, std::nullopt, 200ms, never_, {}, input);
    EXPECT_LT(Clock::now() - started, kPrompt);
    ASSERT_TRUE(timed_out.has_value()) << timed_out.error().message();
    EXPECT_TRUE(timed_out->timed_out);
}

TEST_F(ProcessRunnerTest, ChildLeadsItsOwnProcessGroup) {
    ASSERT_TRUE(run_fake(Answer()).has_value());
    const RecordedCall call = only_call();
    // A process whose group number equals its own leads that group. A signal to the group then
    // reaches the child and its descendants, but not the test process, whose group differs.
    EXPECT_EQ(call.pgid, call.pid);
    EXPECT_NE(call.pgid, static_cast<std::int64_t>(::getpgrp()));
}

TEST_F(ProcessRunnerTest, ArgumentsPassUnchangedWithoutAShell) {
    // A shell would split, expand or drop each of the odd ones: the quotes, the variable, the
    // star, the empty text and the command separators.
    const std::vector<std::string> args = {"data",  "query", "--query", "SELECT Id FROM X WHERE a = 'b c'",
                                           "$HOME", "*",     "",        "a;b|c"};
    ASSERT_TRUE(run_fake(Answer(), args).has_value());
    EXPECT_EQ(only_call().args, args);
}

TEST_F(ProcessRunnerTest, TheInheritedEnvironmentPassesUnchanged) {
    // Set in the test process before the run, so the child can only have it by inheritance.
    const ScopedVariable force_color("FORCE_COLOR", "1");
    const ScopedVariable inherited("SF_INHERITED_MARK", "kept");
    ASSERT_TRUE(run_fake(Answer()).has_value());
    const auto env = only_call().env;
    // The runner adds nothing of its own: the gateways choose their children's variables.
    EXPECT_EQ(env.at("FORCE_COLOR"), "1");
    EXPECT_EQ(env.at("SF_INHERITED_MARK"), "kept");
    // A count of 0 means that the variable is absent, not merely empty.
    EXPECT_EQ(env.count("SF_DISABLE_AUTOUPDATE"), 0u);
}

// SF_TEMP_SHOW_SECRETS is given twice and the later pair counts, so the child sees "false".
TEST_F(ProcessRunnerTest, CallersPairsWinInTheirOrder) {
    ASSERT_TRUE(run_fake(Answer(), {"probe"}, 30s, nullptr,
                         {{"FORCE_COLOR", "1"},
                          {"SF_WEB_OAUTH_SERVER_TIMEOUT", "600000"},
                          {"SF_TEMP_SHOW_SECRETS", "true"},
                          {"SF_TEMP_SHOW_SECRETS", "false"}})
                    .has_value());
    const auto env = only_call().env;
    EXPECT_EQ(env.at("FORCE_COLOR"), "1");
    EXPECT_EQ(env.at("SF_WEB_OAUTH_SERVER_TIMEOUT"), "600000");
    EXPECT_EQ(env.at("SF_TEMP_SHOW_SECRETS"), "false");
}

// A pair whose value is kUnsetValue removes the variable, inherited or set by an earlier pair; a later pair
// sets it again.
TEST_F(ProcessRunnerTest, AnUnsetPairRemovesTheVariableUntilALaterPairSetsIt) {
    const ScopedVariable inherited("SF_INHERITED_MARK", "kept");
    const ScopedVariable other("SF_OTHER_MARK", "kept");
    // The pairs are applied one after the other: SF_SET_MARK is set and then removed,
    // SF_OTHER_MARK is removed and then set again. Collecting the removals and doing them last
    // would lose the second one.
    ASSERT_TRUE(run_fake(Answer(), {"probe"}, 30s, nullptr,
                         {{"SF_INHERITED_MARK", process::kUnsetValue},
                          {"SF_SET_MARK", "set"},
                          {"SF_SET_MARK", process::kUnsetValue},
                          {"SF_OTHER_MARK", process::kUnsetValue},
                          {"SF_OTHER_MARK", "again"}})
                    .has_value());
    const auto env = only_call().env;
    // Absence is checked by count, because a variable left in place with an empty value would not
    // be removed.
    EXPECT_EQ(env.count("SF_INHERITED_MARK"), 0u);
    EXPECT_EQ(env.count("SF_SET_MARK"), 0u);
    EXPECT_EQ(env.at("SF_OTHER_MARK"), "again");
}

// A path that does not exist, a bare name the search path does not hold and a missing working
// folder for a program that does exist. The system error is the same for all three, so a caller
// cannot tell from it whether the program or the folder was missing.
TEST_F(ProcessRunnerTest, StartFailuresAreValues) {
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::filesystem::path>>> cases = {
        {{"/nonexistent/ambrel/sf", "version"}, std::nullopt},
        {{"ambrel-no-such-program-anywhere"}, std::nullopt},
        {{testing::fake_sf::executable().string()}, scratch_.path() / "missing-directory"},
    };
    for (const auto& [argv, directory] : cases) {
        const auto output = runner_.run(argv, directory, 30s, never_);
        ASSERT_FALSE(output.has_value());
        EXPECT_EQ(output.error().kind, ProcessError::Kind::StartFailed);
        EXPECT_FALSE(output.error().is_cancelled());
        EXPECT_EQ(output.error().error, std::errc::no_such_file_or_directory);
    }
}

// A working folder holding a NUL character would be entered only up to the NUL: the run starts nothing
// and says why, even where a folder named like the part before it exists.
TEST_F(ProcessRunnerTest, AWorkingFolderHoldingANulStartsNothing) {
    // This folder makes the test sharp: a path cut at the NUL would be a valid one, and the child
    // would start in the wrong place.
    std::filesystem::create_directory(scratch_.path() / "abc");
    // The NUL is added as a string of length 1, since a literal with a NUL inside would end there
    // and give just "abc".
    const auto output = run_fake(Answer(), {"probe"}, 30s, nullptr, {},
                                 scratch_.path() / (std::string("abc") + std::string(1, '\0') + "def"));
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().kind, ProcessError::Kind::StartFailed);
    EXPECT_EQ(output.error().error, platform_fs::files::nul_in_path());
    EXPECT_EQ(output.error().message(), "could not start the process: Path contains a NUL character");
    // The fake records each call, so an empty list shows that no child ran at all.
    EXPECT_TRUE(fake_.calls().empty());
}

// An empty command is a mistake in the calling code, so it is thrown, unlike the start failures
// above that come back as values.
TEST_F(ProcessRunnerTest, EmptyCommandIsAProgrammingError) {
    try {
        (void)runner_.run({}, std::nullopt, 1s, never_);
        // Reached only when nothing was thrown.
        FAIL() << "no programming error";
    } catch (const support::ProgrammingError& error) {
        EXPECT_STREQ(error.what(), "Process command must not be empty");
    }
}

TEST_F(ProcessRunnerTest, TokenCancelledBeforeStartStartsNothing) {
    TestToken token;
    token.cancel();
    // The answer would succeed at once, so the error can only come from a look at the token before
    // the start.
    const auto output = run_fake(Answer(), {"probe"}, 30s, &token);
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(output.error().is_cancelled());
    // A kind of its own lets a caller tell that the command cannot have had an effect;
    // is_cancelled() is true for both kinds.
    EXPECT_EQ(output.error().kind, ProcessError::Kind::CancelledBeforeStart);
    // The child itself writes the record file, so its absence proves that none was started.
    EXPECT_FALSE(std::filesystem::exists(fake_.record_file()));
}

TEST_F(ProcessRunnerTest, CancellationStopsTheWholeGroupPromptly) {
    const auto grandchild_pid = scratch_.path() / "grandchild.pid";
    // Cancelled once the child has written the grandchild's pid, i.e. while both are running.
    const TestToken token([&] { return std::filesystem::exists(grandchild_pid) && read_pid(grandchild_pid) > 0; });
    // Child and grandchild each sleep 20 s and the time-out is 60 s, so ending within the 5 s of
    // kPrompt means that both were stopped.
    const auto started = Clock::now();
    const auto output =
        run_fake(Answer().out("before\n").grandchild(20000, grandchild_pid).sleep_ms(20000), {"probe"}, 60s, &token);
    EXPECT_LT(Clock::now() - started, kPrompt);
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(output.error().is_cancelled());
    EXPECT_EQ(output.error().kind, ProcessError::Kind::Cancelled);
    EXPECT_FALSE(is_running(only_call().pid));
    // The grandchild is not a child of the runner; only a signal to the whole group reaches it.
    EXPECT_FALSE(is_running(read_pid(grandchild_pid)));
}

TEST_F(ProcessRunnerTest, TimeOutKillsAGroupThatIgnoresSigtermAndKeepsTheOutput) {
    const auto grandchild_pid = scratch_.path() / "grandchild.pid";
    const auto started = Clock::now();
    // Both processes ignore SIGTERM, so only SIGKILL, which cannot be ignored, ends them. The
    // time-out of 2 s and the bound of 5 s more add up to 7 s, well below the 20 s they would
    // sleep.
    const auto output = run_fake(Answer()
                                     .out("partial\n")
                                     .err("warn\n")
                                     .ignore_sigterm()
                                     .grandchild(20000, grandchild_pid, true)
                                     .sleep_ms(20000),
                                 // Long enough for a sanitized child on a loaded machine to print before the time-out.
                                 {"probe"}, 2s);
    EXPECT_LT(Clock::now() - started, 2s + kPrompt);
    // A time-out is a value and not an error, so that what the child printed before it still
    // reaches the caller.
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_TRUE(output->timed_out);
    // The child was killed by a signal, hence -1; timed_out is what tells this from a signal of
    // another origin.
    EXPECT_EQ(output->exit_code, -1);
    EXPECT_EQ(output->stdout_text, "partial\n");
    EXPECT_EQ(output->stderr_text, "warn\n");
    EXPECT_FALSE(is_running(only_call().pid));
    EXPECT_FALSE(is_running(read_pid(grandchild_pid)));
}

TEST_F(ProcessRunnerTest, ProcessLeftHoldingStandardOutputDoesNotHoldTheRun) {
    const auto grandchild_pid = scratch_.path() / "grandchild.pid";
    const auto started = Clock::now();
    // The child exits at once, but the grandchild has inherited its output pipe and holds it for
    // 20 s. A runner that waited for the end of the stream would hang as long, so the exit of the
    // child has to end the run.
    const auto output = run_fake(Answer().out("done\n").exit_code(5).grandchild(20000, grandchild_pid));
    EXPECT_LT(Clock::now() - started, kPrompt);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->stdout_text, "done\n");
    EXPECT_EQ(output->exit_code, 5);
    EXPECT_FALSE(output->timed_out);
    // A child that exits by itself is not followed by a group termination, and the pipe it holds is
    // drained by a named thread rather than closed under it.
    const pid_t left_behind = read_pid(grandchild_pid);
    // Still running, so the group was not signalled. It is killed at the end of the test so that
    // it does not sleep on.
    EXPECT_TRUE(is_running(left_behind));
    // The thread names itself once it runs.
    const auto named_by = Clock::now() + kPrompt;
    while (!has_thread_named("quillary-proces") && Clock::now() < named_by) std::this_thread::sleep_for(1ms);
    // The name is cut to the 15 bytes the system keeps, so it must be compared in this short form.
    EXPECT_TRUE(has_thread_named("quillary-proces"));
    ::kill(left_behind, SIGKILL);
}

TEST_F(ProcessRunnerTest, ConcurrentChildrenDoNotInheritEachOthersDescriptors) {
    // A long-lived child runs while a short one starts; the short one must see none of the long
    // one's pipes, or its output would stay open until the long one ends.
    FakeSf long_fake;
    long_fake.write(Scenario().otherwise(Answer().out("long\n").sleep_ms(20000)));
    TestToken stop_long;
    // Filled by the other thread and read only after join(), so no lock is needed. The outer
    // optional tells a thread that never stored a result from a run that failed.
    std::optional<std::expected<ProcessOutput, ProcessError>> long_result;
    std::thread long_run([&] {
        long_result = runner_.run_with_env({testing::fake_sf::executable().string(), "long"}, std::nullopt, 60s,
                                           stop_long, long_fake.environment());
    });
    // The record file may exist before the fake has finished writing it.
    std::vector<RecordedCall> long_calls;
    while ((long_calls = long_fake.calls()).empty()) std::this_thread::sleep_for(5ms);
    // From here on the long child is known to run, as it has recorded itself and sleeps for 20 s.
    const RecordedCall long_call = long_calls.front();
    const auto long_proc = "/proc/" + std::to_string(long_call.pid) + "/fd/";
    // The link of a descriptor names the pipe behind it, so equal texts mean the same pipe. It
    // must be read before the long run is stopped, because the entry vanishes with the process.
    const auto long_stdout = std::filesystem::read_symlink(long_proc + "1").string();
    const auto long_stderr = std::filesystem::read_symlink(long_proc + "2").string();

    const auto started = Clock::now();
    const auto short_output = run_fake(Answer().out("short\n"));
    // Taken before the long run is joined, so that the wait for its end does not count.
    const auto short_elapsed = Clock::now() - started;
    // Stopped and joined before the first ASSERT that follows: leaving the test with a thread not
    // yet joined would end the whole program.
    stop_long.cancel();
    long_run.join();

    ASSERT_TRUE(short_output.has_value()) << short_output.error().message();
    EXPECT_EQ(short_output->stdout_text, "short\n");
    EXPECT_LT(short_elapsed, kPrompt);
    // Descriptors the test process itself inherited may show up; none of the runner's may.
    const RecordedCall short_call = only_call();
    for (const auto& [fd, target] : short_call.fds) {
        // The first three descriptors are the child's own streams and are meant to be there.
        if (fd <= 2) continue;
        EXPECT_NE(target, long_stdout) << "descriptor " << fd;
        EXPECT_NE(target, long_stderr) << "descriptor " << fd;
        // A second descriptor on the child's own pipe would matter as well: passed on to a
        // descendant, it would keep the stream open after the child has closed its own.
        EXPECT_NE(target, short_call.fds.at(1)) << "descriptor " << fd;
        EXPECT_NE(target, short_call.fds.at(2)) << "descriptor " << fd;
        // A process descriptor belongs to the runner's way of watching a child and has no business
        // in the child itself.
        EXPECT_THAT(target, ::testing::Not(HasSubstr("pidfd"))) << "descriptor " << fd;
    }
    ASSERT_TRUE(long_result.has_value());
    ASSERT_FALSE(long_result->has_value());
    EXPECT_TRUE(long_result->error().is_cancelled());
}

TEST_F(ProcessRunnerTest, ParallelRunsKeepTheirOwnOutputs) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes to its own slot and the vector never moves
    // under them.
    std::vector<std::optional<std::expected<ProcessOutput, ProcessError>>> results(4);
    // Written once for all four runs. The placeholder takes the value after --id, so one scenario
    // gives each run a text of its own.
    fake_.write(Scenario().otherwise(Answer().out("${arg:--id}\n").out_repeat(3000)));
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is copied, because the loop goes on counting while the thread runs.
        threads.emplace_back([&, i] {
            results[i] = runner_.run_with_env({testing::fake_sf::executable().string(), "--id", std::to_string(i)},
                                              std::nullopt, 30s, never_, fake_.environment());
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i].has_value() && results[i]->has_value());
        std::string expected;
        // For index 2 this is "2" and a newline 3000 times, 6000 bytes, so a single line that
        // strayed from another run breaks the comparison.
        for (int n = 0; n < 3000; ++n) expected += std::to_string(i) + "\n";
        EXPECT_EQ((*results[i])->stdout_text, expected);
    }
}

}  // namespace
}  // namespace ambrel::process
