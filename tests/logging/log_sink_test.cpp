/*
 * Checks how the log sink turns calls into JSON lines: which members a line has and in what order,
 * what each level lets through, and how commands are added up in the open operation. Most tests
 * send events through a sink joined to a capturing writer and read the lines back as parsed
 * objects; a few use the real file writer, where file creation or threads matter. The sink keeps
 * state between calls (its level, a session start held back while logging is off, the open
 * operation with its totals), so the order of calls in a test decides which lines come out.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.hpp"
#include "logging/log_sink.hpp"
#include "support/doubles.hpp"
#include "support/test_paths.hpp"

namespace ambrel::logging {
namespace {

using CapturingWriter = ambrel::testing::CapturingLogWriter;

// Keeps the order of the object, so comparing with a vector checks the position of members as well
// as their presence.
std::vector<std::string> keys_of(const json::Object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
}

// The lookup is dereferenced unchecked, so use this only on lines that have the member. The same
// holds for op_of.
std::string event_of(const json::Object& object) { return std::string(*json::get_string(object, "event")); }
std::uint64_t op_of(const json::Object& object) { return *json::get_uint64(object, "op"); }

// The writer must stay declared before the sink: members are initialised in declaration order, and
// the sink is created from the writer.
struct Fixture {
    std::shared_ptr<CapturingWriter> writer = std::make_shared<CapturingWriter>(std::filesystem::path("/logs/x.jsonl"));
    std::shared_ptr<LogSink> sink;
    explicit Fixture(LogLevel level = LogLevel::Standard) : sink(LogSink::create(writer, level)) {}
};

TEST(LogSink, BaseHoldsTheFourCommonMembers) {
    Fixture f;
    const json::Object line = f.sink->base("something", 9);
    EXPECT_EQ(keys_of(line), (std::vector<std::string>{"localTime", "ts", "event", "op"}));
    EXPECT_EQ(event_of(line), "something");
    EXPECT_EQ(op_of(line), 9u);
    // A timestamp such as 1970-01-01T00:00:00.000 has 10 characters of date, the T and 12 of time.
    EXPECT_EQ(json::get_string(line, "localTime")->size(), 23u);
}

TEST(LogSink, SessionStartedLine) {
    Fixture f(LogLevel::Detailed);
    f.sink->session_started(41);
    const auto lines = f.writer->lines();
    // The count is asserted, not just expected, so that a missing line ends the test before
    // lines[0] is read out of range. The other tests do the same.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"localTime", "ts", "event", "op", "pid", "protocolVersion",
                                                           "level", "coreVersion"}));
    EXPECT_EQ(event_of(lines[0]), "sessionStarted");
    EXPECT_EQ(op_of(lines[0]), 0u);
    EXPECT_EQ(*json::get_int64(lines[0], "pid"), ::getpid());
    EXPECT_EQ(*json::get_uint64(lines[0], "protocolVersion"), 41u);
    EXPECT_EQ(*json::get_string(lines[0], "level"), "detailed");
    // The version is written out here, so this expectation has to change together with the core's
    // version.
    EXPECT_EQ(*json::get_string(lines[0], "coreVersion"), "0.1.4");
}

TEST(LogSink, OffWritesNothingAndCreatesNoFileUntilSwitchedOn) {
    testing::TempDir dir;
    const auto writer = JsonlFileWriter::open(dir.path() / "quillary" / "logs", 1, 2);
    // Starting at Off with the real writer makes two things visible: that nothing reaches the
    // disk, and what the sink still remembers once it is switched on.
    const auto sink = LogSink::create(writer, LogLevel::Off);
    sink->session_started(40);
    sink->session_started(41);  // a second start replaces the first
    sink->begin_operation(1, "compare");
    sink->failure("nothing");
    sink->cli_call({.command = "sf org list"});
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quillary"));

    sink->set_level(LogLevel::Standard);
    // The operation began while logging was off, so it has no operationStarted line, but the sink
    // kept it open and can still close it with its number and totals.
    sink->finish_operation();
    sink->set_level(LogLevel::Detailed);  // nothing is held back any more

    // The writer is still open here, so the lines have to be in the file already, without help
    // from its destructor.
    std::ifstream in(*writer->path());
    std::vector<json::Object> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line)->as_object());
    // Of the five events sent at Off only the session start comes back, and only its latest
    // version. The operation's start, the failure and the command are not written afterwards.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(event_of(lines[0]), "sessionStarted");
    EXPECT_EQ(*json::get_uint64(lines[0], "protocolVersion"), 41u);
    // The held-back start shows the level that was switched on, not the Off that was in force when
    // session_started was called.
    EXPECT_EQ(*json::get_string(lines[0], "level"), "standard");
    EXPECT_EQ(event_of(lines[1]), "operationFinished");
    EXPECT_EQ(op_of(lines[1]), 1u);
    // Commands run at level Off still count into the operation.
    EXPECT_EQ(*json::get_uint64(lines[1], "cliCalls"), 1u);
}

TEST(LogSink, DisabledSinkDoesNothing) {
    const auto sink = LogSink::disabled();
    EXPECT_EQ(sink->level(), LogLevel::Off);
    EXPECT_EQ(sink->path(), std::nullopt);
    sink->session_started(41);
    // Raising the level must not make the later calls fail, even though this sink has no path. The
    // test passes if every call returns normally.
    sink->set_level(LogLevel::Detailed);
    sink->begin_operation(1, "deploy");
    sink->cli_call({.command = "sf"});
    sink->failure("x");
    sink->deploy_outcome({});
    sink->target_health_decision("fix", 1);
    sink->finish_operation();
    SUCCEED();
}

TEST(LogSink, PathComesFromTheWriter) {
    Fixture f;
    EXPECT_EQ(f.sink->path(), std::filesystem::path("/logs/x.jsonl"));
}

TEST(LogSink, BeginningAnOperationClosesTheOpenOne) {
    Fixture f;
    f.sink->begin_operation(6, "compare");
    // Starting 7 while 6 is open first writes the finish of 6, so lines come in the order start 6,
    // finish 6, start 7, finish 7.
    f.sink->begin_operation(7, "deploy");
    f.sink->finish_operation();
    // With no operation open, a second finish and a cancel write nothing, so callers may close
    // twice without adding lines.
    f.sink->finish_operation();
    f.sink->cancel_operation();
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(event_of(lines[0]), "operationStarted");
    EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"localTime", "ts", "event", "op", "kind"}));
    EXPECT_EQ(event_of(lines[1]), "operationFinished");
    EXPECT_EQ(op_of(lines[1]), 6u);
    EXPECT_EQ(*json::get_string(lines[1], "kind"), "compare");
    EXPECT_EQ(keys_of(lines[1]),
              (std::vector<std::string>{"localTime", "ts", "event", "op", "kind", "durationMs", "cliCalls", "cliMs"}));
    EXPECT_EQ(event_of(lines[2]), "operationStarted");
    EXPECT_EQ(op_of(lines[2]), 7u);
    EXPECT_EQ(event_of(lines[3]), "operationFinished");
    EXPECT_EQ(op_of(lines[3]), 7u);
}

TEST(LogSink, CancelClosesWithItsOwnEvent) {
    Fixture f;
    f.sink->begin_operation(3, "retrieve");
    f.sink->cancel_operation();
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(event_of(lines[1]), "operationCancelled");
    EXPECT_EQ(op_of(lines[1]), 3u);
}

TEST(LogSink, CliLineOfASuccessfulCommand) {
    Fixture f;
    // Designated initialisers must follow the declaration order of the record's fields, so a field
    // moved there has to move in these calls too.
    f.sink->cli_call({.command = "sf org list",
                      .org = std::nullopt,
                      .duration = std::chrono::milliseconds(1500) + std::chrono::microseconds(999),
                      .exit_code = 0,
                      .stdout_bytes = 10,
                      .stderr_bytes = 0,
                      .argv = {"org", "list", "--json"}});
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 1u);
    // Absent parts are left out instead of written as null or false: there is no org, no timedOut
    // and no error. The argv was given but is missing too, as this is the standard level.
    EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"localTime", "ts", "event", "op", "command", "durationMs",
                                                           "exitCode", "stdoutBytes", "stderrBytes", "outcome"}));
    EXPECT_EQ(event_of(lines[0]), "cli");
    // The duration was 1500 ms and 999 µs. Whole milliseconds are cut, not rounded, so 1501 would
    // be wrong.
    EXPECT_EQ(*json::get_uint64(lines[0], "durationMs"), 1500u);
    EXPECT_EQ(*json::get_string(lines[0], "outcome"), "ok");
}

TEST(LogSink, CliLineOfAFailedCommandAtDetailedLevel) {
    Fixture f(LogLevel::Detailed);
    f.sink->cli_call({.command = "sf project deploy start",
                      .org = "dev",
                      .duration = std::chrono::seconds(2),
                      .exit_code = -1,
                      .stdout_bytes = 1,
                      .stderr_bytes = 2,
                      .timed_out = true,
                      .error = std::string(3000, 'e'),
                      .argv = {"project", "deploy"}});
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 1u);
    // Compared with the successful command, org, timedOut, error and argv appear, each at a fixed
    // place; argv comes last and needs the detailed level.
    EXPECT_EQ(keys_of(lines[0]),
              (std::vector<std::string>{"localTime", "ts", "event", "op", "command", "org", "durationMs", "exitCode",
                                        "stdoutBytes", "stderrBytes", "timedOut", "outcome", "error", "argv"}));
    // Read as a signed number because the exit code can be negative.
    EXPECT_EQ(*json::get_int64(lines[0], "exitCode"), -1);
    EXPECT_EQ(*json::get_bool(lines[0], "timedOut"), true);
    EXPECT_EQ(*json::get_string(lines[0], "outcome"), "error");
    // The text is ASCII, one byte per character, so the limit of 2048 characters can be checked as
    // a size in bytes.
    EXPECT_EQ(json::get_string(lines[0], "error")->size(), 2048u);
    EXPECT_EQ(json::get_array(lines[0], "argv")->size(), 2u);
}

TEST(LogSink, CommandsOutsideAnOperationCountNowhere) {
    Fixture f;
    f.sink->cli_call({.command = "sf version", .duration = std::chrono::seconds(1)});
    f.sink->begin_operation(2, "loadOrgs");
    f.sink->cli_call({.command = "sf org list", .duration = std::chrono::milliseconds(250)});
    f.sink->cli_call({.command = "sf org list", .duration = std::chrono::milliseconds(250)});
    f.sink->finish_operation();
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(op_of(lines[0]), 0u);
    EXPECT_EQ(op_of(lines[2]), 2u);
    // Only the two commands inside the operation count: 2 calls and 250 + 250 = 500 ms. Adding the
    // earlier one would give 3 and 1500.
    EXPECT_EQ(*json::get_uint64(lines[4], "cliCalls"), 2u);
    EXPECT_EQ(*json::get_uint64(lines[4], "cliMs"), 500u);
}

TEST(LogSink, FailureIsCutAndCarriesTheOperation) {
    Fixture f;
    f.sink->begin_operation(5, "deploy");
    f.sink->failure(std::string(5000, 'f'));
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(op_of(lines[1]), 5u);
    EXPECT_EQ(json::get_string(lines[1], "message")->size(), 2048u);
}

// The component totals are fixed at 70 = 10 + 60 whatever the first argument is, so pass 60
// components if the rows are to agree with them. The FLS totals follow the second argument, and 0
// stands for a deployment without FLS results.
DeployOutcomeRecord outcome_with_failures(std::size_t components, std::size_t fls) {
    DeployOutcomeRecord record{.deploy_mode = "BestEffort", .total = 70, .succeeded = 10, .failed = 60};
    for (std::size_t i = 0; i < components; ++i) {
        record.failed_components.push_back({"ApexClass", fmt::format("C{}", i), "ADD", "FAILED", "boom"});
    }
    for (std::size_t i = 0; i < fls; ++i) record.failed_fls.push_back({"Admin", "A.f", "FAILED", "no"});
    record.fls_total = fls;
    record.fls_failed = fls;
    return record;
}

TEST(LogSink, DeployOutcomeAtDetailedLevelShowsFiftyFailedRows) {
    Fixture f(LogLevel::Detailed);
    f.sink->deploy_outcome(outcome_with_failures(60, 51));
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::get_array(lines[0], "failures")->size(), 50u);
    // At most 50 rows are listed per kind and the rest is only counted: 60 - 50 = 10 here, and 51
    // - 50 = 1 for the FLS rows. The two lists are cut separately.
    EXPECT_EQ(*json::get_uint64(lines[0], "omittedFailures"), 10u);
    EXPECT_EQ(json::get_array(lines[0], "flsFailures")->size(), 50u);
    EXPECT_EQ(*json::get_uint64(lines[0], "omittedFlsFailures"), 1u);
    const json::Object& row = json::get_array(lines[0], "failures")->at(0).as_object();
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{"type", "name", "operation", "status", "message"}));
    const json::Object& fls_row = json::get_array(lines[0], "flsFailures")->at(0).as_object();
    EXPECT_EQ(keys_of(fls_row), (std::vector<std::string>{"containerApiName", "subject", "status", "message"}));
}

TEST(LogSink, DeployOutcomeAtStandardLevelHasNoRows) {
    Fixture f;
    f.sink->deploy_outcome(outcome_with_failures(60, 0));
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 1u);
    // Sixty rows were passed in, yet the standard level writes only the totals, without even a
    // count of what was left out. notAttempted appears although the record never set it.
    EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"localTime", "ts", "event", "op", "deployMode", "total",
                                                           "succeeded", "failed", "notAttempted"}));
}

TEST(LogSink, DeployOutcomeWithEveryOptionalMember) {
    Fixture f(LogLevel::Detailed);
    DeployOutcomeRecord record{
        .deploy_mode = "ValidateOnly",
        .total = 2,
        .succeeded = 2,
        .fls_total = 3,
        .tests_run = 4,
        .tests_failed = 0,
        .quick_deploy_performed = true,
        .retried_permission_set_groups = {"G"},
        .retried_context_definitions = {},
        .retried_permission_sets = {"P1", "P2"},
        .retried_profiles = {"Admin"},
        .deployed_by_target = 2,
        .failed_components = {{"T", "N", "ADD", "FAILED", std::string(3000, 'm')}},
    };
    f.sink->deploy_outcome(record);
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 1u);
    // tests_failed is 0 and still gets its member, whereas the empty retried_context_definitions
    // gets none. flsFailed and flsFailures follow from fls_total being 3, although no failed FLS
    // row was given. With a single failed component nothing is omitted, so there is no
    // omittedFailures.
    EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"localTime",
                                                           "ts",
                                                           "event",
                                                           "op",
                                                           "deployMode",
                                                           "total",
                                                           "succeeded",
                                                           "failed",
                                                           "notAttempted",
                                                           "flsTotal",
                                                           "flsFailed",
                                                           "testsRun",
                                                           "testsFailed",
                                                           "quickDeployPerformed",
                                                           "retriedPermissionSetGroups",
                                                           "retriedPermissionSets",
                                                           "retriedProfiles",
                                                           "deployedByTarget",
                                                           "failures",
                                                           "flsFailures"}));
    const json::Object& row = json::get_array(lines[0], "failures")->at(0).as_object();
    EXPECT_EQ(json::get_string(row, "message")->size(), 2048u);
}

TEST(LogSink, DeployOutcomeWithoutFlsResultsHasNoFlsMembers) {
    Fixture f(LogLevel::Detailed);
    f.sink->deploy_outcome({.deploy_mode = "AllOrNothing"});
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 1u);
    for (const char* key : {"flsTotal", "flsFailed", "flsFailures", "omittedFlsFailures", "omittedFailures"}) {
        EXPECT_EQ(json::find(lines[0], key), nullptr) << key;
    }
    // At the detailed level the failures array is present even when empty, unlike the FLS members,
    // which depend on there being FLS results.
    EXPECT_TRUE(json::get_array(lines[0], "failures")->empty());
}

TEST(LogSink, TargetHealthEvents) {
    Fixture f;
    f.sink->target_health_check(1, 2, 3, 4, 5);
    // Product2 is given twice on purpose. The later count replaces the earlier one, 7 and not 3 +
    // 7 = 10, while the key keeps its first position, ahead of PricebookEntry.
    f.sink->target_health_fix({{"Product2", 3}, {"PricebookEntry", 1}, {"Product2", 7}}, 2);
    f.sink->target_health_decision("recheck", std::nullopt);
    f.sink->target_health_decision("fix", 4);
    const auto lines = f.writer->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"localTime", "ts", "event", "op", "unfixable", "duplicates",
                                                           "missingCatalogs", "dependents", "fixable"}));
    EXPECT_EQ(*json::get_uint64(lines[0], "missingCatalogs"), 3u);
    const json::Object& deleted = *json::get_object(lines[1], "deleted");
    EXPECT_EQ(keys_of(deleted), (std::vector<std::string>{"Product2", "PricebookEntry"}));
    EXPECT_EQ(*json::get_uint64(deleted, "Product2"), 7u);
    EXPECT_EQ(*json::get_uint64(lines[1], "refused"), 2u);
    // Without a findings number the member is left out altogether, so a reader can tell "not
    // given" from zero.
    EXPECT_EQ(json::find(lines[2], "findings"), nullptr);
    EXPECT_EQ(*json::get_uint64(lines[3], "findings"), 4u);
}

TEST(LogSink, LinesFromManyThreadsAllArriveWhole) {
    testing::TempDir dir;
    const auto writer = JsonlFileWriter::open(dir.path(), 0, 1);
    const auto sink = LogSink::create(writer, LogLevel::Detailed);
    sink->begin_operation(1, "compare");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&sink, t] {
            for (int i = 0; i < 200; ++i) {
                sink->cli_call({.command = "sf data query",
                                .duration = std::chrono::milliseconds(1),
                                .argv = {std::string(500, char('a' + t))}});
            }
        });
    }
    // All commands must be in before the operation is finished: its totals are written at that
    // moment, and the check below expects the finish as the last line.
    for (auto& thread : threads) thread.join();
    sink->finish_operation();

    std::ifstream in(*writer->path());
    std::size_t count = 0;
    std::optional<json::Object> last;
    for (std::string line; std::getline(in, line); ++count) {
        auto parsed = json::parse(line);
        ASSERT_TRUE(parsed) << line.substr(0, 80);
        last = parsed->as_object();
    }
    // 4 threads with 200 commands each give 800 lines, plus one for the start and one for the
    // finish of the operation.
    EXPECT_EQ(count, 802u);
    EXPECT_EQ(*json::get_uint64(*last, "cliCalls"), 800u);
    // Every command lasted 1 ms, so the sum equals the number of calls; an update lost between
    // threads would lower one of the two totals.
    EXPECT_EQ(*json::get_uint64(*last, "cliMs"), 800u);
}

}  // namespace
}  // namespace ambrel::logging
