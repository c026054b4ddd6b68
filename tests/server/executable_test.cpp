// The real executable over pipes: the orderly runs of the server loop and a table of hostile inputs,
// each of which must end in the documented answer or a clean exit, never a crash, a hang or unbounded
// memory.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dispatch/dispatcher.hpp"
#include "json/json.hpp"
#include "pipe_feed.hpp"
#include "server_process.hpp"
#include "support/test_paths.hpp"

namespace ambrel::server {
namespace {

using ambrel::testing::frame_bodies;
using ambrel::testing::framed;
using ambrel::testing::run_server;
using ambrel::testing::ServerInput;
using ambrel::testing::ServerRun;
using ambrel::testing::TempDir;

constexpr std::string_view kPrefix = "ambrel-server: ";

std::string initialize_frame(const TempDir& root, std::string_view id = "1") {
    return framed(fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":41,"workspaceRoot":{}}}}})", id,
        json::quote(root.path().string())));
}

std::string request_frame(std::string_view id, std::string_view method) {
    return framed(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, method));
}

void expect_clean_exit(const ServerRun& run) {
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST(ServerExecutable, EmptyInputEndsAtOnceWithoutOutput) {
    const auto run = run_server({});
    expect_clean_exit(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST(ServerExecutable, AnswersTheLastRequestBeforeTheEndOfInput) {
    const auto run = run_server({request_frame("1", "workflow/getState")});
    expect_clean_exit(run);
    EXPECT_EQ(
        frame_bodies(run.out),
        (std::vector<std::string>{
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"The server has not been initialized."}})"}));
}

TEST(ServerExecutable, StopsReadingAfterShutdown) {
    TempDir root;
    const auto run = run_server({initialize_frame(root) + request_frame("2", "shutdown") +
                                 request_frame("3", "workflow/getState") + "garbage that is never read"});
    expect_clean_exit(run);
    const auto bodies = frame_bodies(run.out);
    ASSERT_EQ(bodies.size(), 2u) << run.out;
    EXPECT_TRUE(bodies[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"serverVersion":"0.1.4")"));
    EXPECT_EQ(bodies[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
    EXPECT_EQ(run.err, "");
}

TEST(ServerExecutable, AFrameErrorAfterRequestsKeepsTheirAnswers) {
    const auto run = run_server({request_frame("1", "a") + request_frame("2", "b") + "Content-Length: x\r\n\r\n"});
    expect_clean_exit(run);
    EXPECT_EQ(frame_bodies(run.out).size(), 2u);
    EXPECT_EQ(run.err, std::string(kPrefix) + "stopping on frame error: invalid Content-Length value: x\n");
}

TEST(ServerExecutable, NotificationsProduceNoOutput) {
    const auto run =
        run_server({framed(R"({"jsonrpc":"2.0","method":"workflow/getState"})") + request_frame("2", "x")});
    expect_clean_exit(run);
    EXPECT_EQ(frame_bodies(run.out).size(), 1u);
}

TEST(ServerExecutable, AClosedOutputIsReportedOnceAndEndsTheRun) {
    std::string input;
    for (int id = 1; id <= 50; ++id) input += request_frame(std::to_string(id), "workflow/getState");
    ServerInput closed{input};
    closed.close_output = true;
    const auto run = run_server(closed);
    expect_clean_exit(run);
    EXPECT_EQ(run.err, std::string(kPrefix) + "writer stream closed: Broken pipe\n");
}

// A hostile input, the answers it gets and what the server says on standard error. The input is made when
// its test runs: the largest are 64 MiB.
struct Hostile {
    std::string name;
    std::function<ServerInput()> input;
    std::vector<std::string> responses;
    std::string err;
};

constexpr std::size_t kLargest = std::size_t{64} << 20;

std::string not_initialized(std::string_view id) {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32000,"message":"The server has not been initialized."}}}})",
        id);
}

// `text` `count` times over, made by doubling: a 64 MiB body built a piece at a time costs the test more than
// the server's answer to it.
std::string repeated(std::string_view text, std::size_t count) {
    const std::size_t size = text.size() * count;
    std::string out(text);
    out.reserve(size);
    while (out.size() * 2 <= size) out += out;
    out.append(out, 0, size - out.size());
    return out;
}

// The costliest requests a 64 MiB body may carry: as many values as its size allows, padded with blanks,
// `item` (holding `item_values` values) between `open` and `close` as the params of "workflow/getState".
std::string most_values(std::string_view id, char open, std::string_view item, std::size_t item_values, char close) {
    std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"workflow/getState","params":{})", id, open);
    // The object, its four names, "2.0", the id, the method name and the params are the other nine.
    const std::size_t count = (dispatch::value_bound(kLargest) - 9) / item_values;
    body.reserve(kLargest);
    body += item;
    body += repeated(fmt::format(",{}", item), count - 1);
    body += close;
    body += '}';
    body.resize(kLargest, ' ');
    return body;
}

std::vector<Hostile> hostile_inputs() {
    const std::string parse_error =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Could not parse the JSON-RPC message."}})";
    const auto frame_error = [](std::string_view text) {
        return std::string(kPrefix) + "stopping on frame error: " + std::string(text) + "\n";
    };
    const auto bytes = [](std::string text) { return [text] { return ServerInput{text}; }; };
    // clang-format off
    std::vector<Hostile> cases = {
        {"header without a line feed", [] { ServerInput input{"Content-Length: 2"}; input.endless = 'a'; return input; },
         {}, frame_error("header line of 8193 bytes exceeded the 8192-byte limit")},
        {"content length of two to the 63", bytes("Content-Length: 9223372036854775808\r\n\r\n{}"), {},
         frame_error("invalid Content-Length value: 9223372036854775808")},
        {"body of 64 MiB and one byte",
         [] { ServerInput input{"Content-Length: 67108865\r\n\r\n"}; input.endless = 'x'; return input; },
         {}, frame_error("invalid Content-Length value: 67108865")},
        {"truncated body then the end", bytes("Content-Length: 100\r\n\r\n{\"jsonrpc\":"), {},
         frame_error("stream ended before the framed payload completed")},
        {"invalid UTF-8 in a method name", bytes(framed("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"workflow/\xc3\x28\"}")),
         {parse_error}, ""},
        {"nested arrays 100,000 deep", bytes(framed(std::string(100'000, '[') + std::string(100'000, ']'))),
         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The request nests JSON values deeper than 512 levels."}})"}, ""},
        {"a request whose params nest 100,000 deep",
         bytes(framed(R"({"jsonrpc":"2.0","id":15,"method":"workflow/getState","params":)" + std::string(100'000, '[') +
                      std::string(100'000, ']') + "}")),
         {R"({"jsonrpc":"2.0","id":15,"error":{"code":-32600,"message":"The request nests JSON values deeper than 512 levels."}})"}, ""},
        {"a batch array",
         bytes(framed(R"([{"jsonrpc":"2.0","id":1,"method":"initialize"},{"jsonrpc":"2.0","id":2,"method":"shutdown"}])")),
         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The request is missing the method field."}})"},
         ""},
    };
    // clang-format on
    // An id of every JSON kind comes back exactly as sent.
    for (const std::string id : {"null", "true", "-3", "2.5", "\"x\"", "[1,{}]", "{\"k\":[]}", "18446744073709551615",
                                 "-9223372036854775808", "1.0"}) {
        cases.push_back({"id " + id,
                         bytes(framed(R"({"jsonrpc":"2.0","method":"workflow/getState","id":)" + id + "}")),
                         {R"({"jsonrpc":"2.0","id":)" + id +
                          R"(,"error":{"code":-32000,"message":"The server has not been initialized."}})"},
                         ""});
    }
    // A numeric id that this server would write back differently is refused rather than changed.
    for (const std::string id : {"123456789012345678901234567890", "1e400", "-0", "1E2", "0.10"}) {
        cases.push_back({"id " + id,
                         bytes(framed(R"({"jsonrpc":"2.0","method":"workflow/getState","id":)" + id + "}")),
                         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The request id )" + id +
                          R"( cannot be answered exactly; use a string or an integer of at most 64 bits."}})"},
                         ""});
    }
    return cases;
}

// Bodies of 64 MiB, the most a frame may carry, each answered in memory bounded by its size.
std::vector<Hostile> largest_bodies() {
    std::vector<Hostile> cases;
    // A body of bare zeros would unfold to some 25 times its size: it is refused before it is built, and
    // the server goes on to answer the next request.
    cases.push_back(
        {"64 MiB of zeros in an array",
         [] {
             std::string zeros = "[0" + repeated(",0", (kLargest - 4) / 2);
             zeros += ']';
             zeros.resize(kLargest, ' ');
             return ServerInput{framed(zeros) + request_frame("2", "workflow/getState")};
         },
         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The request holds more JSON values than a body of 67108864 bytes may hold (8392704)."}})",
          R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"The server has not been initialized."}})"},
         ""});
    // The costliest requests a 64 MiB body may carry are answered like any other.
    cases.push_back({"64 MiB holding as many numbers as allowed",
                     [] {
                         return ServerInput{framed(most_values("7", '[', "0", 1, ']')) +
                                            request_frame("8", "workflow/getState")};
                     },
                     {not_initialized("7"), not_initialized("8")},
                     ""});
    cases.push_back({"64 MiB holding as many members of one name as allowed",
                     [] {
                         return ServerInput{framed(most_values("9", '{', R"("":0)", 2, '}')) +
                                            request_frame("10", "workflow/getState")};
                     },
                     {not_initialized("9"), not_initialized("10")},
                     ""});
    cases.push_back({"64 MiB holding as many objects of one member as allowed",
                     [] {
                         return ServerInput{framed(most_values("11", '[', R"({"a":0})", 3, ']')) +
                                            request_frame("12", "workflow/getState")};
                     },
                     {not_initialized("11"), not_initialized("12")},
                     ""});
    // A name is a value: members under one repeated name, one value each besides their names, are as
    // many values again and refused before they are built.
    cases.push_back(
        {"64 MiB of members under one repeated name",
         [] {
             std::string repeated_name = R"({"jsonrpc":"2.0","id":13,"method":"workflow/getState","params":{"":0)";
             repeated_name += repeated(R"(,"":0)", dispatch::value_bound(kLargest) - 10);
             repeated_name += "}}";
             repeated_name.resize(kLargest, ' ');
             return ServerInput{framed(repeated_name) + request_frame("14", "workflow/getState")};
         },
         {R"({"jsonrpc":"2.0","id":13,"error":{"code":-32600,"message":"The request holds more JSON values than a body of 67108864 bytes may hold (8392704)."}})",
          not_initialized("14")},
         ""});
    return cases;
}

std::string no_quarantine() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return std::string(options != nullptr ? options : "") + ":quarantine_size_mb=0";
}

// The peak of a server that reads nothing, measured once for the process.
long idle_kib() {
    static const long idle = [] {
        ambrel::testing::ScopedVariable options("ASAN_OPTIONS", no_quarantine());
        return run_server({}).max_rss_kib;
    }();
    return idle;
}

// The input ends in its documented answer or a clean exit, never a crash, a hang or unbounded memory: far
// below what storing an endless header or a refused body would cost, and for a body of 64 MiB at most ten
// times its size. Memory is the server's own peak above that of a server that reads nothing; the
// sanitizers' quarantine of freed blocks is no memory of the server's.
void expect_answer_or_clean_exit(const Hostile& c) {
    SCOPED_TRACE(c.name);
    const long idle = idle_kib();
    ASSERT_GT(idle, 0);
    const ServerInput input = c.input();
    const auto run = [&] {
        ambrel::testing::ScopedVariable options("ASAN_OPTIONS", no_quarantine());
        return run_server(input);
    }();
    expect_clean_exit(run);
    EXPECT_EQ(frame_bodies(run.out), c.responses);
    EXPECT_EQ(run.err, c.err);
    const bool largest = input.bytes.size() > kLargest;
    EXPECT_LT(run.max_rss_kib - idle, largest ? 10 * 64 * 1024 : 128 * 1024) << run.max_rss_kib;
}

class HostileInput : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileInput, GetsItsAnswerOrACleanExit) { expect_answer_or_clean_exit(hostile_inputs().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Inputs, HostileInput, ::testing::Range<std::size_t>(0, hostile_inputs().size()));

// Each costs a server's parse of 64 MiB: a process of its own (tests/CMakeLists.txt).
class LargestBody : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LargestBody, GetsItsAnswerOrACleanExit) { expect_answer_or_clean_exit(largest_bodies().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Bodies, LargestBody, ::testing::Range<std::size_t>(0, largest_bodies().size()));

std::string initialize_at_level(const std::filesystem::path& root, std::string_view level, std::string_view id = "1") {
    return framed(fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":41,"workspaceRoot":{},"capabilities":{{"log":"{}"}}}}}})",
        id, json::quote(root.string()), level));
}

// A workspace root whose folder for the compares' workspaces cannot be used is refused at every log
// level, with the folder and the reason; nothing of the refused root is kept, so a good root initialises
// the same server.
TEST(ServerExecutable, AWorkspaceFolderThatCannotBeUsedIsRefusedAtEveryLevel) {
    struct Case {
        std::string name;
        std::function<std::filesystem::path(const std::filesystem::path& temp)> make_root;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a regular file in place of the folder",
         [](const std::filesystem::path& temp) {
             std::ofstream(temp / "quillary") << "not a folder";
             return temp;
         },
         "it is not a folder"},
        {"a dangling link in place of the folder",
         [](const std::filesystem::path& temp) {
             std::filesystem::create_symlink("missing", temp / "quillary");
             return temp;
         },
         "it is a symbolic link"},
        {"a regular file as the workspace root",
         [](const std::filesystem::path& temp) {
             std::ofstream(temp / "a-file") << "not a folder";
             return temp / "a-file";
         },
         "Not a directory"},
    };
    for (const auto& c : cases) {
        for (const std::string level : {"off", "standard"}) {
            SCOPED_TRACE(c.name + " at level " + level);
            TempDir temp;
            const auto root = c.make_root(temp.path());
            TempDir good;
            const auto run = run_server(
                {initialize_at_level(root, level) + initialize_frame(good, "2") + request_frame("3", "shutdown")});
            expect_clean_exit(run);
            const auto bodies = frame_bodies(run.out);
            ASSERT_EQ(bodies.size(), 3u) << run.out;
            EXPECT_EQ(
                bodies[0],
                fmt::format(
                    R"({{"jsonrpc":"2.0","id":1,"error":{{"code":-32602,"message":"Temporary workspaces cannot be made in {}: {}."}}}})",
                    (root / "quillary").string(), c.reason));
            EXPECT_TRUE(bodies[1].starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"serverVersion":"0.1.4")"))
                << bodies[1];
            EXPECT_EQ(run.err, "");
        }
    }
}

// The log folder is made only at a level that writes; a log folder that cannot be kept leaves the
// session without its log, which says so in one line on standard error, and the session goes on.
TEST(ServerExecutable, ALogFolderThatCannotBeKeptLeavesTheSessionWithoutItsLog) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& logs)> block;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a usable root", [](const std::filesystem::path&) {}, ""},
        {"a regular file in place of the log folder",
         [](const std::filesystem::path& logs) { std::ofstream(logs) << "x"; }, "Not a directory"},
        {"a dangling link in place of the log folder",
         [](const std::filesystem::path& logs) { std::filesystem::create_symlink("missing", logs); }, "File exists"},
    };
    for (const auto& c : cases) {
        for (const std::string level : {"off", "standard"}) {
            SCOPED_TRACE(c.name + " at level " + level);
            TempDir root;
            const auto logs = root.path() / "quillary" / "logs";
            std::filesystem::create_directories(logs.parent_path());
            std::filesystem::permissions(logs.parent_path(), std::filesystem::perms(0700));
            c.block(logs);
            const auto kind_before = std::filesystem::symlink_status(logs).type();
            const auto run = run_server({initialize_at_level(root.path(), level) +
                                         request_frame("2", "workflow/getState") + request_frame("3", "shutdown")});
            expect_clean_exit(run);
            std::vector<std::string> responses;
            for (const auto& body : frame_bodies(run.out)) {
                if (!body.starts_with(R"({"jsonrpc":"2.0","method":"workflow/)")) responses.push_back(body);
            }
            ASSERT_EQ(responses.size(), 3u) << run.out;
            EXPECT_TRUE(responses[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"serverVersion":"0.1.4")"))
                << responses[0];
            EXPECT_TRUE(responses[1].starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"state":)")) << responses[1];
            const bool usable = c.reason.empty();
            if (level == "off") {
                EXPECT_EQ(run.err, "");
                // Nothing was made where the log would go.
                EXPECT_EQ(std::filesystem::symlink_status(logs).type(), kind_before);
            } else if (usable) {
                EXPECT_EQ(run.err, "");
                ASSERT_TRUE(std::filesystem::is_directory(logs));
                EXPECT_EQ(
                    std::distance(std::filesystem::directory_iterator(logs), std::filesystem::directory_iterator{}), 1);
            } else {
                EXPECT_EQ(run.err, std::string(kPrefix) + "the session log cannot be kept in " + logs.string() + ": " +
                                       c.reason + "; the session goes on without it\n");
                EXPECT_EQ(std::filesystem::symlink_status(logs).type(), kind_before);
            }
        }
    }
}

// SIGTERM, SIGHUP and SIGINT end a server whose input stays open as the end of the input does: the
// answers already given stand, the reason is the one diagnostic line, and the exit is clean; before
// "initialize" and within a session alike.
TEST(ServerExecutable, AStopSignalEndsTheRunAsTheEndOfTheInputDoes) {
    TempDir root;
    const std::vector<std::pair<int, std::string>> signals = {
        {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
    for (const auto& [signal_number, name] : signals) {
        for (const bool initialized : {false, true}) {
            SCOPED_TRACE(name + (initialized ? " in a session" : " before initialize"));
            ServerInput input{initialized ? initialize_frame(root) : request_frame("1", "workflow/getState")};
            input.signal = signal_number;
            const auto run = run_server(input);
            expect_clean_exit(run);
            const auto bodies = frame_bodies(run.out);
            ASSERT_EQ(bodies.size(), 1u) << run.out;
            EXPECT_TRUE(bodies[0].starts_with(initialized ? R"({"jsonrpc":"2.0","id":1,"result":{"serverVersion":)"
                                                          : R"({"jsonrpc":"2.0","id":1,"error":)"))
                << bodies[0];
            EXPECT_EQ(run.err, std::string(kPrefix) + "stopping on signal " + name + "\n");
        }
    }
}

TEST(ServerExecutable, ASessionRunsAndShutsDownInOrder) {
    TempDir root;
    const auto run = run_server({initialize_frame(root) + request_frame("2", "workflow/getState") +
                                 request_frame("3", "workflow/cancel") + request_frame("4", "shutdown")});
    expect_clean_exit(run);
    std::vector<std::string> responses;
    for (const auto& body : frame_bodies(run.out)) {
        if (!body.starts_with(R"({"jsonrpc":"2.0","method":"workflow/)")) responses.push_back(body);
    }
    ASSERT_EQ(responses.size(), 4u) << run.out;
    EXPECT_TRUE(responses[1].starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"state":{"kind":)"));
    EXPECT_TRUE(responses[2].starts_with(R"({"jsonrpc":"2.0","id":3,"result":{"cancelled":)"));
    EXPECT_EQ(responses[3], R"({"jsonrpc":"2.0","id":4,"result":{}})");
}

}  // namespace
}  // namespace ambrel::server
