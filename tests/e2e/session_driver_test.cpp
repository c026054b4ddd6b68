// The drivers themselves (the scripted session, the demo, the org listing): a server that ends in the middle of
// a session ends the driver at once, as a failure that says so, whatever was waiting on it.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/cancellation.hpp"
#include "e2e/harness.hpp"
#include "process/process_runner.hpp"
#include "support/node.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

// A stand-in server: answers "initialize", then ends with status 3 at the request `ends_at`, before or after
// answering it.
std::filesystem::path ending_server(const std::filesystem::path& folder, const std::string& ends_at, bool answers) {
    // The script answers a request it is not meant to end at with the same fixed object, so a
    // driver gets past the earlier steps. With `answers`, the process leaves 50 ms after the
    // handler returns, which gives the reply time to go out; without it, `process.exit(3)` runs
    // inside the handler and no reply is sent.
    const auto script = folder / "server.js";
    std::ofstream(script) << "const rpc = require('vscode-jsonrpc/node');\n"
                             "const c = rpc.createMessageConnection(new rpc.StreamMessageReader(process.stdin),\n"
                             "  new rpc.StreamMessageWriter(process.stdout));\n"
                             "c.onRequest((method) => {\n"
                             "  if (method !== '"
                          << ends_at << "') return { operationId: 1 };\n"
                          << (answers ? "  setTimeout(() => process.exit(3), 50);\n  return { operationId: 1 };\n"
                                      : "  process.exit(3);\n")
                          << "});\nc.listen();\n";
    const auto server = folder / "server";
    // `exec` puts node in the shell's place, so status 3 comes straight from the process the
    // driver started. The paths stand between single quotes, so a space in them does no harm but a
    // single quote would end the word early.
    std::ofstream(server) << "#!/bin/sh\nexec '" << node_executable()->string() << "' '" << script.string() << "'\n";
    // A file made by ofstream has no execute bit. `add` sets the owner's and leaves the other bits
    // alone.
    std::filesystem::permissions(server, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    return server;
}

TEST(SessionDriver, AServerThatEndsFailsTheSessionAtOnceWhateverStepWaitsOnIt) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    struct Case {
        const char* name;
        const char* ends_at;
        bool answers;
        boost::json::array steps;
    };
    const boost::json::object compare{
        {"request", "workflow/compare"}, {"params", boost::json::object{}}, {"until", boost::json::array{"reviewing"}}};
    // The rows differ in what is pending when the process goes: a state after an answered request,
    // the answer itself, the answer to the handshake before a step has run, or a progress text. In
    // the last row the compare step has no `until`, so the session moves on to `waitProgress`.
    const Case cases[] = {
        {"while a step waits for a state", "workflow/compare", true, {compare}},
        {"before answering a request", "workflow/compare", false, {compare}},
        {"before answering initialize", "initialize", false, {compare}},
        {"while a step waits for progress",
         "workflow/compare",
         true,
         {boost::json::object{{"request", "workflow/compare"}, {"params", boost::json::object{}}},
          boost::json::object{{"waitProgress", "never said"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const auto server = ending_server(root.path(), c.ends_at, c.answers);
        const SessionOutput session = run_session(root.path(), boost::json::object{{"steps", c.steps}}, {}, server);
        EXPECT_NE(session.exit_code, 0) << session.out;
        // Stays empty when no "failed" event came, and the search below then fails with the
        // session's output shown.
        std::string failed;
        for (const auto& event : session.events) {
            if (event.at("event") == "failed") failed = std::string(event.at("message").as_string());
        }
        EXPECT_NE(failed.find("the server ended (exit status 3)"), std::string::npos) << session.out;
        // Must stop the test here, since `back()` on an empty list is undefined.
        ASSERT_FALSE(session.events.empty()) << session.out;
        EXPECT_EQ(session.events.back().at("event"), "exit") << session.out;
        // The closing event carries the server's status, 3, while the driver's own exit code need
        // only be non-zero.
        EXPECT_EQ(session.events.back().at("code"), 3) << session.out;
    }
}

// The demo and the org listing wait in their own ways: for an answer, and for the screen a request ends on.
TEST(SessionDriver, TheDemoAndTheOrgListingEndAtOnceWithTheServer) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    struct Case {
        const char* name;
        const char* driver;
        const char* ends_at;
        bool answers;
        const char* says;
    };
    // `says` holds the whole sentence, so each row also proves that the driver names what it was
    // waiting for: the unanswered request in the first, the missing screen in the second.
    const Case cases[] = {
        {"the demo, waiting for an answer", "demo.js", "workflow/inspectGitRepo", false,
         "FAILED: the server ended (exit status 3) before answering workflow/inspectGitRepo"},
        {"the org listing, waiting for its screen", "load_orgs.js", "workflow/loadOrgs", true,
         "FAILED: Error: the server ended (exit status 3) before a selecting or error screen"},
    };
    const process::DefaultProcessRunner runner;
    const domain::NeverCancelled never;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const auto server = ending_server(root.path(), c.ends_at, c.answers);
        const auto driver = std::filesystem::path(AMBREL_SOURCE_DIR) / "tools" / "jsonrpc-client" / c.driver;
        std::vector<std::string> argv{node_executable()->string(), driver.string()};
        // Compared as a string_view because `==` on two `const char*` would compare addresses. The
        // demo takes named options, while the org listing takes the server and the workspace by
        // position.
        if (std::string_view(c.driver) == "demo.js") {
            argv.insert(argv.end(), {"--server", server.string(), "--root", (root.path() / "workspace").string(),
                                     "--repo", root.path().string(), "--source", "a", "--target", "b"});
        } else {
            argv.insert(argv.end(), {server.string(), (root.path() / "workspace").string()});
        }
        const auto ran = runner.run_with_env(argv, std::nullopt, std::chrono::minutes(5), never,
                                             {{"NODE_PATH", client_modules().string()}});
        // Leaves the test before `ran` is dereferenced without a value; the rows after it are then
        // not run.
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_NE(ran->exit_code, 0) << ran->stdout_text;
        EXPECT_NE(ran->stdout_text.find(c.says), std::string::npos) << ran->stdout_text << ran->stderr_text;
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
