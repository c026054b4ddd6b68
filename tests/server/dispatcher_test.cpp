/*
 * Drives a Dispatcher inside the test process: JSON bodies without their Content-Length header go
 * into process_frame, and the reply is compared as compact JSON text. Small helpers build the
 * bodies, and the fixture gives each test a fresh temporary root, outgoing channel and dispatcher.
 * State carries over between the calls of a test, so their order matters: a session exists only
 * after an accepted initialize, and shutdown ends it for good. Notifications are read from the
 * outgoing channel. The tests outside the fixture supply their own service factory to make the
 * start of a session fail.
 */
#include "dispatch/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/stand_in_service.hpp"
#include "support/test_paths.hpp"

namespace ambrel::dispatch {
namespace {

using ambrel::testing::TempDir;

// The id and the capabilities are spliced in as raw JSON, so a text id must bring its own quotes;
// only the root is quoted here. Doubled braces in the format string come out as single ones.
std::string initialize_request(std::string_view id, std::string_view root, std::string_view capabilities = "{}") {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":41,"workspaceRoot":{},"capabilities":{}}}}})",
        id, json::quote(root), capabilities);
}

// Takes id and params as raw JSON and puts the method between quotes unescaped, so it must hold
// nothing that JSON escapes. Without params the body still has the member, as null.
std::string request(std::string_view id, std::string_view method, std::string_view params = "null") {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params);
}

// Linux lists one directory per thread of the process under /proc/self/task, so counting the
// entries counts the live threads. If the folder cannot be opened the result is 0.
std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

class DispatcherTest : public ::testing::Test {
protected:
    // An empty reply, which a notification gets, becomes the word none. That is no JSON reply, so
    // a table can expect silence in the same column as answers.
    std::string answer(std::string_view body) {
        auto response = dispatcher_.process_frame(body);
        return response ? json::write_compact(*response) : "none";
    }
    std::string initialize(std::string_view capabilities = "{}") {
        return answer(initialize_request("1", root_.path().string(), capabilities));
    }

    // Members are destroyed in reverse order, so the dispatcher goes before the folder its session
    // writes logs to. The channel must also stand above the dispatcher, whose initializer uses it.
    TempDir root_;
    std::shared_ptr<server::OutgoingChannel> outgoing_ = server::OutgoingChannel::create();
    Dispatcher dispatcher_{outgoing_, server::stand_in_service_factory(cli::CliCommandCache::create())};
};

// All cases share one dispatcher, and none may initialize it: a well-formed request is expected to
// get the not initialized error, which shows that its id was read and echoed.
TEST_F(DispatcherTest, AnswersMalformedMessages) {
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    const std::string parse_error =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Could not parse the JSON-RPC message."}})";
    const std::string missing_method =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The request is missing the method field."}})";
    const auto too_deep = [](std::string_view id) {
        return fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32600,"message":"The request nests JSON values deeper )"
            R"(than 512 levels."}}}})",
            id);
    };
    const std::vector<Case> cases = {
        {"not JSON", "{bad", parse_error},
        {"trailing characters", R"({"jsonrpc":"2.0","method":"x"} x)", parse_error},
        {"empty body", "", parse_error},
        {"nested arrays beyond the depth limit", std::string(100'000, '[') + std::string(100'000, ']'),
         too_deep("null")},
        // The request's id is read before its params go too deep, and the refusal is the request's answer.
        {"a request nested beyond the depth limit",
         R"({"jsonrpc":"2.0","id":7,"method":"workflow/getState","params":)" + std::string(600, '[') +
             std::string(600, ']') + "}",
         too_deep("7")},
        {"a request with a text id nested beyond the depth limit",
         R"({"jsonrpc":"2.0","id":"x","method":"workflow/getState","params":{"a":)" + std::string(513, '[') +
             std::string(513, ']') + "}}",
         too_deep(R"("x")")},
        // Wherever the id stands in the object, after what is refused too, it is the refusal's id; an id
        // inside the params is not the request's, and of two the last counts, as when nothing is refused.
        {"an id after params nested beyond the depth limit",
         R"({"jsonrpc":"2.0","method":"workflow/getState","params":)" + std::string(600, '[') + std::string(600, ']') +
             R"(,"id":9})",
         too_deep("9")},
        {"an escaped id name holding brackets after params nested beyond the depth limit",
         R"({"method":"workflow/getState","params":{"a":)" + std::string(600, '[') + std::string(600, ']') +
             R"(},"\u0069d":"[{\"x"})",
         too_deep(R"("[{\"x")")},
        {"an id only inside params nested beyond the depth limit",
         R"({"method":"workflow/getState","params":{"id":3,"a":)" + std::string(600, '[') + std::string(600, ']') +
             "}}",
         too_deep("null")},
        {"two ids around params nested beyond the depth limit",
         R"({"id":1,"method":"workflow/getState","params":)" + std::string(600, '[') + std::string(600, ']') +
             R"(,"id":2})",
         too_deep("2")},
        {"an object id after params nested beyond the depth limit",
         R"({"method":"workflow/getState","params":)" + std::string(600, '[') + std::string(600, ']') +
             R"(,"id":{"a":1}})",
         too_deep("null")},
        {"array", "[1]", missing_method},
        {"bare number", "7", missing_method},
        {"neither id nor method", "{}", missing_method},
        {"method not a text", R"({"id":4,"method":5})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"The request is missing the method field."}})"},
        {"notification before initialize", R"({"jsonrpc":"2.0","method":"workflow/getState"})", "none"},
        {"text id", request(R"("abc")", "workflow/getState"),
         R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32000,"message":"The server has not been initialized."}})"},
        {"null id", request("null", "workflow/nothing"),
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"The server has not been initialized."}})"},
        {"object id", request(R"({"a":[1]})", "workflow/getState"),
         R"({"jsonrpc":"2.0","id":{"a":[1]},"error":{"code":-32000,"message":"The server has not been initialized."}})"},
        // Any id the server writes back as it came is echoed, whatever its kind; one it would write otherwise
        // is refused, since the client could not match the answer to its request.
        {"boolean id", request("true", "workflow/getState"),
         R"({"jsonrpc":"2.0","id":true,"error":{"code":-32000,"message":"The server has not been initialized."}})"},
        {"fraction id", request("1.5", "workflow/getState"),
         R"({"jsonrpc":"2.0","id":1.5,"error":{"code":-32000,"message":"The server has not been initialized."}})"},
        {"array id", request("[1,\"a\"]", "workflow/getState"),
         R"({"jsonrpc":"2.0","id":[1,"a"],"error":{"code":-32000,"message":"The server has not been initialized."}})"},
        {"fraction id written otherwise", request("1.50", "workflow/getState"),
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The request id 1.50 cannot be answered )"
         R"(exactly; use a string or an integer of at most 64 bits."}})"},
        // Before "initialize" a name no method has is refused as any other request is.
        {"unknown method before initialize", request("5", "workflow/noSuchMethod"),
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"The server has not been initialized."}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.body), c.expected);
    }
    // A body holding more values than its size allows keeps its id too, after the values it refuses.
    std::string zeros = R"({"jsonrpc":"2.0","method":"workflow/getState","params":[0)";
    // Makes 20,001 zeros together with the first one above. Each further value costs two bytes, so
    // the count passes its limit while the body stays near 40 KB.
    for (int i = 0; i < 20'000; ++i) zeros += ",0";
    zeros += R"(],"id":"late"})";
    // The limit depends on the body's size, so both numbers in the message are computed from the
    // finished text, after the id was appended.
    EXPECT_EQ(answer(zeros),
              fmt::format(R"({{"jsonrpc":"2.0","id":"late","error":{{"code":-32600,"message":"The request holds more )"
                          R"(JSON values than a body of {} bytes may hold ({})."}}}})",
                          zeros.size(), dispatch::value_bound(zeros.size())));
}

TEST_F(DispatcherTest, RefusesMalformedInitializeAndStaysUninitialized) {
    struct Case {
        std::string name;
        std::string params;
        std::string error;
    };
    const std::string root = json::quote(root_.path().string());
    // Covers more than text: -41, 41.5 and even 41.0 get this message, while 40 is read as a
    // version and then found incompatible.
    const std::string numeric = R"({"code":-32602,"message":"initialize requires a numeric protocolVersion."})";
    const std::string log = R"({"code":-32602,"message":"capabilities.log must be one of off, standard, detailed."})";
    // The error column holds the whole error object because the codes differ: -32000 for the
    // version, -32602 for the parameters. A null log is refused, whereas a capabilities object
    // without a log is accepted, as a later test shows.
    const std::vector<Case> cases = {
        {"version 40", R"({"protocolVersion":40})",
         R"({"code":-32000,"message":"Incompatible protocol version 40; server speaks 41."})"},
        {"version as text", R"({"protocolVersion":"41"})", numeric},
        {"version 41.5", R"({"protocolVersion":41.5})", numeric},
        {"version 41.0", R"({"protocolVersion":41.0})", numeric},
        {"version negative", R"({"protocolVersion":-41})", numeric},
        {"no params", "null", numeric},
        {"empty workspace root", R"({"protocolVersion":41,"workspaceRoot":""})",
         R"({"code":-32602,"message":"initialize requires a workspaceRoot string."})"},
        {"log null", R"({"protocolVersion":41,"workspaceRoot":)" + root + R"(,"capabilities":{"log":null}})", log},
        {"log unknown", R"({"protocolVersion":41,"workspaceRoot":)" + root + R"(,"capabilities":{"log":"verbose"}})",
         log},
        // Two faults: the first parameter in the order docs/protocol.md lists answers, and the folder, the one
        // step that makes anything, comes after every parameter.
        {"version 40 without a root", R"({"protocolVersion":40,"capabilities":{"log":"loud"}})",
         R"({"code":-32000,"message":"Incompatible protocol version 40; server speaks 41."})"},
        {"no root and log unknown", R"({"protocolVersion":41,"capabilities":{"log":"loud"}})",
         R"({"code":-32602,"message":"initialize requires a workspaceRoot string."})"},
        {"log unknown and a root that cannot hold the workspaces",
         R"({"protocolVersion":41,"workspaceRoot":)" + json::quote((root_.path() / "file" / "ws").string()) +
             R"(,"capabilities":{"log":"loud"}})",
         log},
        // The root would be made only up to the NUL.
        {"workspace root holding a NUL",
         R"({"protocolVersion":41,"workspaceRoot":)" +
             json::quote((root_.path() / "ws").string() + std::string(1, '\0') + "x") + "}",
         R"({"code":-32602,"message":"Parameter 'workspaceRoot' must not contain a NUL character."})"},
    };
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // loop. Being a regular file, it makes it impossible to create file/ws beneath it.
    std::ofstream(root_.path() / "file") << "a file, not a folder";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(request("2", "initialize", c.params)), R"({"jsonrpc":"2.0","id":2,"error":)" + c.error + "}");
    }
    // The folder alone is refused once every parameter passed.
    const std::string folder = (root_.path() / "file" / "ws").string();
    EXPECT_THAT(
        answer(request("2", "initialize", R"({"protocolVersion":41,"workspaceRoot":)" + json::quote(folder) + "}")),
        ::testing::StartsWith(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Temporary )"
                              R"(workspaces cannot be made in )"));
    EXPECT_EQ(answer(request("3", "workflow/getState")),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"The server has not been initialized."}})");
    // A root cut at its NUL would have created ws here. The other bad root lies under file, so
    // this path belongs to the NUL case alone.
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "ws"));
}

TEST_F(DispatcherTest, InitializeBuildsTheSessionOnce) {
    const std::string log_path = (root_.path() / "quillary" / "logs").string();
    // A progress value that is not a boolean is taken as off and not refused, unlike a bad log
    // level, which fails initialize.
    const std::string result = initialize(R"({"progress":"yes","log":"detailed"})");
    EXPECT_TRUE(result.starts_with(
        R"({"jsonrpc":"2.0","id":1,"result":{"serverVersion":"0.1.4","protocolVersion":41,"capabilities":{"progress":false},"log":{"level":"detailed","path":")" +
        log_path + "/session-"))
        << result;
    EXPECT_EQ(answer(initialize_request("5", root_.path().string())),
              R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"The server is already initialized."}})");
    // Method names are case-sensitive. Inside a session an unknown one gets -32601, where before
    // initialize it got -32000.
    EXPECT_EQ(answer(request("6", "workflow/getstate")),
              R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Unknown method: workflow/getstate"}})");
    // The fixed text up to the opening quote of the path is 56 characters, and 8 from the log
    // folder make 64. The path is still reported although the level is now off.
    EXPECT_EQ(answer(request("7", "workflow/setLogLevel", R"({"level":"off"})")).substr(0, 64),
              R"({"jsonrpc":"2.0","id":7,"result":{"level":"off","path":")" + log_path.substr(0, 8));
    EXPECT_EQ(
        answer(request("8", "workflow/setLogLevel", R"({"level":"loud"})")),
        R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Parameter 'level' must be one of off, standard, detailed."}})");
    EXPECT_EQ(
        answer(request("9", "workflow/componentSource", R"({"sessionId":1,"metadataType":"ApexClass","name":"A"})")),
        R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"There is no active comparison session for this request."}})");
    // There is still no comparison session here, yet the answer is -32602: the parameter's type is
    // checked before the session is looked up. The missing metadataType and name go unmentioned
    // because sessionId is checked first.
    EXPECT_EQ(
        answer(request("10", "workflow/componentSource", R"({"sessionId":"1"})")),
        R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Parameter 'sessionId' must be a number."}})");
}

TEST_F(DispatcherTest, WithoutCapabilitiesProgressIsOffAndTheLogStandard) {
    const std::string result = initialize();
    EXPECT_NE(result.find(R"("capabilities":{"progress":false},"log":{"level":"standard")"), std::string::npos)
        << result;
}

TEST_F(DispatcherTest, GetStateAnswersTheStateObjectAndStatesAreNotified) {
    initialize(R"({"progress":true})");
    const std::string state = answer(request("2", "workflow/getState"));
    EXPECT_TRUE(state.starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"state":{"kind":")")) << state;
    EXPECT_EQ(answer(request("3", "workflow/cancel", R"({"operationId":999})")),
              R"({"jsonrpc":"2.0","id":3,"result":{"cancelled":false}})");
    // With nothing running, a cancel without an id changes nothing either; starting an operation does.
    EXPECT_EQ(answer(request("4", "workflow/cancel")), R"({"jsonrpc":"2.0","id":4,"result":{"cancelled":false}})");
    (void)answer(request("5", "workflow/loadOrgs"));
    // The state is delivered on the UI executor's thread; wait for it (bounded, so a missing
    // notification fails instead of hanging).
    auto first = std::async(std::launch::async, [this] { return outgoing_->receive(); });
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto value = first.get();
    ASSERT_TRUE(value);
    // Unlike process_frame's replies, the channel's text is already framed. Searching for the
    // blank line together with the opening of the body makes sure the notification starts right
    // after the header.
    const bool notified =
        value->starts_with("Content-Length: ") &&
        value->find(
            "\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"workflow/stateChanged\",\"params\":{\"state\":{\"kind\":") !=
            std::string::npos;
    EXPECT_TRUE(notified);
}

TEST_F(DispatcherTest, ShutdownWorksInEveryStateAndEndsTheSession) {
    EXPECT_EQ(answer(request("1", "shutdown")), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_TRUE(dispatcher_.is_shut_down());
    // Shutdown is final, so even a valid initialize is refused, and the shut down message takes
    // the place of the not initialized one.
    EXPECT_EQ(answer(initialize_request("2", root_.path().string())),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"The server has shut down."}})");
    EXPECT_EQ(answer(request("3", "workflow/getState")),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"The server has shut down."}})");
    EXPECT_EQ(answer(request("4", "shutdown")), R"({"jsonrpc":"2.0","id":4,"result":{}})");
}

TEST_F(DispatcherTest, ShutdownJoinsTheSessionThreads) {
    const std::size_t before = thread_count();
    initialize();
    // A session brings at least four threads. Without this check the equality below would also
    // hold if none had been started.
    EXPECT_GE(thread_count(), before + 4);
    (void)answer(request("2", "shutdown"));
    // The count is taken as soon as shutdown has answered, so the threads must be gone before
    // process_frame returns.
    EXPECT_EQ(thread_count(), before);
}

TEST(DispatcherFailures, AFailedStartJoinsWhatItStartedAndMayBeRetried) {
    TempDir root;
    auto outgoing = server::OutgoingChannel::create();
    // The factory captures this and stand_in by reference, so both must be declared before the
    // dispatcher and outlive it.
    int calls = 0;
    auto stand_in = server::stand_in_service_factory(cli::CliCommandCache::create());
    // The first session gets no use cases, so building its controller fails after its executors ran.
    Dispatcher dispatcher(outgoing,
                          [&](const std::filesystem::path& path, std::shared_ptr<progress::ProgressSink> progress,
                              std::shared_ptr<logging::LogSink> log) {
                              auto parts = stand_in(path, std::move(progress), std::move(log));
                              // Counts every call but removes the use cases only on the first, so
                              // the retry gets complete parts.
                              if (++calls == 1) parts.use_cases = nullptr;
                              return parts;
                          });
    const std::size_t before = thread_count();
    auto first = dispatcher.process_frame(initialize_request("1", root.path().string()));
    ASSERT_TRUE(first);
    EXPECT_EQ(
        json::write_compact(*first),
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"The server encountered an internal error."}})");
    // The executors of the failed session had started by then, so an equal count means they were
    // joined on the error path.
    EXPECT_EQ(thread_count(), before);
    // Uses the same root again: the failed start must leave neither a session, which would give
    // the already initialized error, nor anything in the folder that blocks a new one.
    auto second = dispatcher.process_frame(initialize_request("2", root.path().string()));
    ASSERT_TRUE(second);
    EXPECT_TRUE(json::write_compact(*second).starts_with(R"({"jsonrpc":"2.0","id":2,"result":)"));
}

// A failure while a request is handled answers -32603 and the server goes on serving; running out of
// memory says so.
TEST(DispatcherFailures, AThrowingFactoryIsAnInternalError) {
    struct Case {
        std::string name;
        void (*fail)();
        std::string message;
    };
    // Answers are compared whole, so the first row also shows that the exception's own text does
    // not reach the client. Running out of memory has a message of its own under the same code.
    const std::vector<Case> cases = {
        {"an exception", [] { throw std::runtime_error("token=secret"); }, "The server encountered an internal error."},
        {"no memory", [] { throw std::bad_alloc(); }, "The server ran out of memory handling the request."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        // The factory ignores its arguments and copies the function pointer. The call to fail
        // throws in each row, so the empty parts after it are there for the return type alone.
        Dispatcher dispatcher(server::OutgoingChannel::create(),
                              [fail = c.fail](const std::filesystem::path&, std::shared_ptr<progress::ProgressSink>,
                                              std::shared_ptr<logging::LogSink>) -> ServiceParts {
                                  fail();
                                  return {};
                              });
        auto response = dispatcher.process_frame(initialize_request("1", root.path().string()));
        ASSERT_TRUE(response);
        EXPECT_EQ(json::write_compact(*response),
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":")" + c.message + R"("}})");
        EXPECT_FALSE(dispatcher.is_shut_down());
        // The not initialized error here shows two things: the dispatcher still serves, and the
        // failed initialize left no half-built session.
        auto next = dispatcher.process_frame(R"({"jsonrpc":"2.0","id":2,"method":"workflow/getState"})");
        ASSERT_TRUE(next);
        EXPECT_EQ(
            json::write_compact(*next),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"The server has not been initialized."}})");
    }
}

}  // namespace
}  // namespace ambrel::dispatch
