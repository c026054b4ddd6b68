// The main of every test program: GoogleTest's, plus what a process that runs a group of tests needs
// so that each test's outcome stays its own.
//
// - Every skip keeps its message: it becomes the test's property "skip_message", which GoogleTest's
//   JSON output carries (its own JSON has none), so that a summary can say why a test skipped.
// - `--ambrel_time_limit=<seconds>` gives each test that long: a watchdog thread aborts the process
//   when a test (or a suite's set-up or tear-down, the global ones, or the exit after the last test)
//   runs past it, after writing which one on standard error.
// - `--ambrel_exact_filter` says that --gtest_filter names, one by one, the tests this process must
//   run: the process fails when a name matches no test of the program (a stale listing), when a named
//   test never started (GoogleTest's sharding variables left it to another shard) or when a test ends
//   the process (exit or quick_exit) before the others ran, which would otherwise leave status 0. Its
//   JSON report (--gtest_output=json:<file>) is written first as a placeholder that names the tests, which
//   GoogleTest replaces at the end: a process that ends in a way no handler sees (_exit, a signal) leaves
//   the placeholder, and the sum of the reports fails the run for it.
// - A failure in a suite's set-up or tear-down becomes the suite's property "suite_failure": GoogleTest's
//   JSON shows the tests of a suite whose set-up failed as skipped, and carries no trace of the failure.
//   A failure outside every suite becomes a property of the run, with its place (a global test
//   environment has no name): "global_set_up_failure", "outside_tests_failure" (between the global
//   set-up and tear-down, from another thread) or "global_tear_down_failure". GoogleTest 1.12 writes a
//   JSON report that cannot be read when there is such a failure (no comma before the suite it adds
//   for it); the main mends it.
// - `--ambrel_all_skipped_code=<n>` ends a process that succeeded, and whose every test skipped (or that
//   ran none, its tests all disabled), with status n: CTest's SKIP_RETURN_CODE then shows it as skipped.
//   A process that failed in any way keeps its failing status, and the leak check at exit still runs.
//
// - `--ambrel_mark_listing_end` ends a listing (--gtest_list_tests) with the line "[ LISTED ] the end", so
//   that whoever reads the listing knows this main listed every test: a program that ends before its
//   main runs (a static initialiser that calls _exit(0)) would otherwise list no test with status 0.
//
// Without these flags a program runs as with GoogleTest's own main. The flags come from the group
// registration (cmake/write_test_groups.cmake).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kTimeLimitFlag = "--ambrel_time_limit=";
constexpr std::string_view kExactFilterFlag = "--ambrel_exact_filter";
constexpr std::string_view kAllSkippedCodeFlag = "--ambrel_all_skipped_code=";
constexpr std::string_view kJsonOutputPrefix = "json:";
constexpr std::string_view kFailedLine = "Failed\n";
constexpr std::string_view kOwnFlagPrefix = "--ambrel_";
constexpr std::string_view kMarkListingEndFlag = "--ambrel_mark_listing_end";
constexpr std::string_view kListingEndLine = "[ LISTED ] the end";

// Written with one write(2), so that it reaches the log even from a thread that is about to abort the
// process, or while another thread holds the lock of stdout.
void say(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

// What the process is doing now ("test Suite.Name", "the set-up of suite Suite", ...), and, when a
// limit is given, a thread that aborts the process when one phase lasts past it. Made once and never
// destroyed: the thread and the exit check read it while the process exits.
class Watch {
public:
    // Starts the watchdog thread when `limit` is positive. Every signal stays blocked in that thread, so
    // that a signal meant for the code under test is never delivered to it.
    explicit Watch(std::chrono::seconds limit) : limit_(limit) {
        if (limit_.count() <= 0) return;
        sigset_t all;
        sigset_t previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread([this] { guard(); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    // The process enters `phase`; its clock starts now.
    void enter(std::string phase) {
        {
            std::lock_guard lock(mutex_);
            phase_ = std::move(phase);
            deadline_ = std::chrono::steady_clock::now() + limit_;
            ++entered_;
        }
        changed_.notify_one();
    }

    std::string phase() {
        std::lock_guard lock(mutex_);
        return phase_;
    }

private:
    void guard() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (entered_ == 0) {
                changed_.wait(lock);
                continue;
            }
            const auto watched = entered_;
            if (changed_.wait_until(lock, deadline_, [&] { return entered_ != watched; })) continue;
            say("[ WATCHDOG ] " + phase_ + " ran past its time limit of " + std::to_string(limit_.count()) +
                " s: aborting the process");
            std::abort();
        }
    }

    const std::chrono::seconds limit_;
    // State below is guarded by `mutex_`.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string phase_;
    std::chrono::steady_clock::time_point deadline_;
    unsigned long entered_ = 0;
};

Watch* the_watch = nullptr;
pid_t the_pid = 0;
// True from the start of the tests to their end: an exit in between cuts the group short.
std::atomic<bool> tests_running = false;

std::string full_name(const ::testing::TestInfo& test) {
    return std::string(test.test_suite_name()) + "." + test.name();
}

// Follows the run for the watch and the exact-filter check.
class Phases : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest&) override { tests_running = true; }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override { the_watch->enter("the global set-up"); }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& unit) override {
        record_run_failures(unit, "global_set_up_failure");
    }
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
        the_watch->enter(std::string("the set-up of suite ") + suite.name());
    }
    void OnTestStart(const ::testing::TestInfo& test) override {
        started.insert(full_name(test));
        the_watch->enter("test " + full_name(test));
    }
    // What follows a test is the next one or its suite's tear-down.
    void OnTestEnd(const ::testing::TestInfo& test) override {
        the_watch->enter(std::string("the tear-down of suite ") + test.test_suite_name() + " after test " +
                         full_name(test));
    }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest& unit) override {
        record_run_failures(unit, "outside_tests_failure");
        the_watch->enter("the global tear-down");
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        tests_running = false;
        the_watch->enter("the exit after the last test");
    }
    // Keeps each skip's message with the test, where the JSON output can carry it.
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.skipped()) ::testing::Test::RecordProperty("skip_message", result.message());
    }
    // Called before the JSON output is written (GoogleTest calls the listeners of an end in reverse order,
    // and this one was added last); the suite is still the current one, so the property is the suite's.
    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
        record_failures(suite.ad_hoc_test_result(), 0, "suite_failure", false);
    }
    void OnTestIterationEnd(const ::testing::UnitTest& unit, int) override {
        record_run_failures(unit, "global_tear_down_failure");
    }

    std::set<std::string> started;

private:
    // Records the failures of `result` from its part `from` on under `key`, one a line; with `placed`,
    // each after its place ("file:line: ").
    static void record_failures(const ::testing::TestResult& result, int from, const char* key, bool placed) {
        std::string messages;
        for (int i = from; i < result.total_part_count(); ++i) {
            const auto& part = result.GetTestPartResult(i);
            if (!part.failed()) continue;
            if (!messages.empty()) messages += "\n";
            if (placed && part.file_name() != nullptr) {
                messages += std::string(part.file_name()) + ":" + std::to_string(part.line_number()) + ": ";
            }
            std::string_view message = part.message();
            // FAIL() opens its message with a line of its own.
            if (message.starts_with(kFailedLine)) message.remove_prefix(kFailedLine.size());
            messages += message;
        }
        if (!messages.empty()) ::testing::Test::RecordProperty(key, messages);
    }

    // Records the failures of the run outside every suite since the last call under `key`.
    void record_run_failures(const ::testing::UnitTest& unit, const char* key) {
        const auto& result = unit.ad_hoc_test_result();
        record_failures(result, run_parts_recorded_, key, true);
        run_parts_recorded_ = result.total_part_count();
    }

    int run_parts_recorded_ = 0;
};

// A test that calls exit or quick_exit ends its group with the status it chose, and the tests after it
// never run: the group fails instead, naming the phase. A child made by fork keeps its own exit.
void refuse_early_exit() {
    if (!tests_running || ::getpid() != the_pid) return;
    say("[  FAILED  ] the process exited during " + the_watch->phase() + ", before the other tests it names ran");
    std::_Exit(1);
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    while (true) {
        const auto end = text.find(separator);
        pieces.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) return pieces;
        text.remove_prefix(end + 1);
    }
}

// Says each name of the filter that no test of this program has (a stale listing) and each test the
// filter chose that did not start; true when there is none, that is when the process ran exactly the
// tests its filter names.
bool ran_exactly_the_filter(const std::set<std::string>& started) {
    std::set<std::string> in_program;
    std::vector<std::string> not_started;
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const auto& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const auto& test = *suite.GetTestInfo(j);
            in_program.insert(full_name(test));
            // A test the sharding variables left to another shard matched the filter all the same.
            const bool chosen = test.should_run() || test.is_in_another_shard();
            if (chosen && !started.contains(full_name(test))) not_started.push_back(full_name(test));
        }
    }
    std::vector<std::string> unknown;
    for (const auto& name : split(GTEST_FLAG_GET(filter), ':')) {
        if (!in_program.contains(name)) unknown.push_back(name);
    }
    for (const auto& name : unknown) {
        say("[  FAILED  ] " + name + ": the filter names it, and this program has no such test (a stale listing)");
    }
    for (const auto& name : not_started) say("[  FAILED  ] " + name + ": the filter names it, and it never started");
    return unknown.empty() && not_started.empty();
}

// The JSON report's file, when --gtest_output names one.
std::optional<std::string> json_report() {
    const std::string output = GTEST_FLAG_GET(output);
    if (!output.starts_with(kJsonOutputPrefix) || output.ends_with('/')) return std::nullopt;
    return output.substr(kJsonOutputPrefix.size());
}

// What GoogleTest's report holds until it replaces it: the tests of the filter, under a key of ours.
bool write_placeholder(const std::string& file) {
    // GoogleTest makes the report's folder when it writes the report; the placeholder comes first.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string names;
    for (const char c : GTEST_FLAG_GET(filter)) {
        if (c == '"' || c == '\\') names += '\\';
        names += c;
    }
    out << "{\n  \"ambrel_unfinished\": \"" << names << "\"\n}\n";
    out.close();
    return static_cast<bool>(out);
}

// GoogleTest 1.12 writes the suite it adds for a failure outside every suite right after the last
// one, without the comma between them. Puts the comma in, replacing the report whole; true unless it
// could not.
bool mend_report(const std::string& file) {
    constexpr std::string_view kMissingComma = "}    {\n      \"name\": \"NonTestSuiteFailure\"";
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto at = text.rfind(kMissingComma);
    if (at == std::string::npos) return true;
    text.replace(at, 5, "},\n    ");
    const std::string temporary = file + ".mended";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    return !error;
}

// True when every test the process ran skipped, or it ran none.
bool all_skipped() {
    const auto& unit = *::testing::UnitTest::GetInstance();
    return unit.skipped_test_count() == unit.test_to_run_count();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::chrono::seconds limit{0};
    bool exact_filter = false;
    std::optional<int> all_skipped_code;
    bool mark_listing_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with(kTimeLimitFlag)) {
            const auto digits = argument.substr(kTimeLimitFlag.size());
            long seconds = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
            if (error != std::errc() || end != digits.data() + digits.size() || seconds <= 0) {
                say(std::string(argument) + ": the time limit must be a positive number of seconds");
                return 2;
            }
            limit = std::chrono::seconds(seconds);
        } else if (argument == kExactFilterFlag) {
            exact_filter = true;
        } else if (argument == kMarkListingEndFlag) {
            mark_listing_end = true;
        } else if (argument.starts_with(kAllSkippedCodeFlag)) {
            const auto digits = argument.substr(kAllSkippedCodeFlag.size());
            int code = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
            if (error != std::errc() || end != digits.data() + digits.size() || code < 1 || code > 255) {
                say(std::string(argument) + ": the code must be a number from 1 to 255");
                return 2;
            }
            all_skipped_code = code;
        } else if (argument.starts_with(kOwnFlagPrefix)) {
            say(std::string(argument) + ": unknown option");
            return 2;
        }
    }
    if (exact_filter && GTEST_FLAG_GET(filter).find_first_of("*?-") != std::string::npos) {
        say(std::string(kExactFilterFlag) + " needs a filter that names each test: " + GTEST_FLAG_GET(filter));
        return 2;
    }

    if (const auto report = json_report(); exact_filter && report && !write_placeholder(*report)) {
        say("cannot write the report " + *report);
        return 2;
    }

    the_pid = ::getpid();
    the_watch = new Watch(limit);
    auto* phases = new Phases;
    ::testing::UnitTest::GetInstance()->listeners().Append(phases);
    if (exact_filter) {
        std::atexit(refuse_early_exit);
        std::at_quick_exit(refuse_early_exit);
    }
    const int status = RUN_ALL_TESTS();
    if (mark_listing_end && GTEST_FLAG_GET(list_tests)) {
        std::printf("%s\n", std::string(kListingEndLine).c_str());
        std::fflush(stdout);
    }
    if (const auto report = json_report();
        report && ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() && !mend_report(*report)) {
        say("cannot mend the report " + *report);
        return 1;
    }
    if (exact_filter && !ran_exactly_the_filter(phases->started)) return 1;
    if (status == 0 && all_skipped_code && all_skipped()) return *all_skipped_code;
    return status;
}
