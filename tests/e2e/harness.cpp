/*
 * Starts the Node client scripts and the demo repository script as child processes and turns what
 * they print into values a test can check. Each launch goes through `run`, which folds the outcome
 * into an exit code and one text. `run_session` goes further: it writes the script to disk, runs
 * it and parses the printed event lines into `SessionOutput`, whose queries filter that list
 * afresh on each call. The helpers at the end read single states. The launchers that use node
 * dereference `node_executable()` unchecked, so `client_installed()` must have held first.
 */
#include "e2e/harness.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "domain/cancellation.hpp"
#include "process/process_runner.hpp"
#include "support/node.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

constexpr std::chrono::minutes kRunTimeout{10};

std::filesystem::path source_dir() { return AMBREL_SOURCE_DIR; }

// Blocks until the child ends or `kRunTimeout` passes, with no way to cancel. Standard error is
// appended after all of standard output, so the text does not show how the two interleaved in
// time.
RunOutput run(const std::vector<std::string>& argv, const std::vector<process::EnvironmentPair>& environment,
              const std::optional<std::filesystem::path>& folder = std::nullopt) {
    const process::DefaultProcessRunner runner;
    const domain::NeverCancelled never;
    auto result = runner.run_with_env(argv, folder, kRunTimeout, never, environment);
    // No exit code exists when the runner itself reports an error, so -1 stands in and the error's
    // message takes the place of the output, where a failing assertion will print it.
    if (!result) return RunOutput{-1, result.error().message()};
    return RunOutput{result->exit_code, result->stdout_text + result->stderr_text};
}

}  // namespace

std::filesystem::path client_modules() { return source_dir() / "tools" / "jsonrpc-client" / "node_modules"; }

bool client_installed() {
    return node_executable().has_value() && std::filesystem::exists(client_modules() / "vscode-jsonrpc");
}

RunOutput make_demo_repo(const std::filesystem::path& repo, std::string_view checkout) {
    return run({(source_dir() / "scripts" / "make-demo-repo").string(), repo.string(), std::string(checkout)}, {});
}

RunOutput run_demo(const std::filesystem::path& root, const std::filesystem::path& repo,
                   const std::vector<std::string>& extra, const std::optional<std::filesystem::path>& folder) {
    // The folders are made from this process's working directory while the driver runs in
    // `folder`, so a relative `root` has to be joined here: folder /tmp/t and root ws give
    // /tmp/t/ws. An absolute `root` replaces `folder` in the join and stays as it is.
    const std::filesystem::path home = folder ? *folder / root : root;
    std::filesystem::create_directories(home / "home");
    std::filesystem::create_directories(home / "data");
    std::vector<std::string> argv{node_executable()->string(),
                                  (source_dir() / "tools" / "jsonrpc-client" / "demo.js").string(),
                                  "--server",
                                  AMBREL_SERVER_EXE,
                                  "--root",
                                  root.string(),
                                  "--repo",
                                  repo.string(),
                                  "--source",
                                  std::string(kSourceBranch),
                                  "--target",
                                  std::string(kTargetBranch)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // With HOME moved to an empty folder, git finds no user identity there; the fixed author and
    // committer let it commit all the same.
    return run(argv,
               {{"HOME", (home / "home").string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"NODE_PATH", client_modules().string()},
                {"GIT_AUTHOR_NAME", "Ambrel Test"},
                {"GIT_AUTHOR_EMAIL", "test@ambrel.invalid"},
                {"GIT_COMMITTER_NAME", "Ambrel Test"},
                {"GIT_COMMITTER_EMAIL", "test@ambrel.invalid"}},
               folder);
}

std::vector<boost::json::object> SessionOutput::states() const {
    std::vector<boost::json::object> states;
    for (const auto& event : events) {
        if (event.at("event") == "state") states.push_back(event.at("state").as_object());
    }
    return states;
}

// An `activeOperation` that is absent or null counts as idle. `states()` returns copies, so moving
// one out leaves `events` whole and a later query sees the same list.
std::optional<boost::json::object> SessionOutput::last_state(std::string_view kind) const {
    std::optional<boost::json::object> last;
    for (auto& state : states()) {
        const auto* active = state.if_contains("activeOperation");
        if (state.at("kind").is_string() && state.at("kind").as_string() == kind &&
            (active == nullptr || active->is_null()))
            last = std::move(state);
    }
    return last;
}

// Steps count from 0 in script order: after seven compare steps (0 to 6), the next one added is
// step 7. The first matching event wins.
std::optional<boost::json::value> SessionOutput::answer(int step) const {
    for (const auto& event : events) {
        if (event.at("event") == "answer" && event.at("step").to_number<int>() == step) return event.at("result");
    }
    return std::nullopt;
}

std::vector<std::string> SessionOutput::progress_messages() const {
    std::vector<std::string> messages;
    for (const auto& event : events) {
        if (event.at("event") != "progress") continue;
        if (const auto* message = event.at("params").as_object().if_contains("message");
            message && message->is_string()) {
            messages.emplace_back(message->as_string());
        }
    }
    return messages;
}

SessionOutput run_session(const std::filesystem::path& root, boost::json::object script,
                          const std::vector<std::pair<std::string, std::string>>& environment,
                          const std::optional<std::filesystem::path>& server) {
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "workspace");
    // Indexing inserts a null when the script has no "initialize", and anything but an object is
    // replaced by an empty one. Other members the caller set there survive; `workspaceRoot` is
    // overwritten.
    auto& initialize = script["initialize"];
    if (!initialize.is_object()) initialize = boost::json::object{};
    initialize.as_object()["workspaceRoot"] = (root / "workspace").string();
    const auto script_file = root / "session.json";
    {
        std::ofstream out(script_file, std::ios::trunc);
        out << boost::json::serialize(script);
    }
    std::vector<process::EnvironmentPair> pairs{{"HOME", (root / "home").string()},
                                                {"XDG_DATA_HOME", (root / "data").string()},
                                                {"NODE_PATH", client_modules().string()}};
    for (const auto& [name, value] : environment) pairs.emplace_back(name, value);
    const auto ran =
        run({node_executable()->string(), (source_dir() / "tools" / "jsonrpc-client" / "session.js").string(),
             "--server", server ? server->string() : std::string(AMBREL_SERVER_EXE), "--script", script_file.string()},
            pairs);
    SessionOutput output{ran.exit_code, ran.out, {}};
    std::istringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);) {
        // The text also holds standard error and other prints. Only lines that open with exactly
        // this key, without spaces, are taken as events.
        if (!line.starts_with("{\"event\"")) continue;
        boost::system::error_code error;
        // The overload with an error code does not throw on a line cut short: such a line is left
        // out of `events` but can still be read in `out`.
        auto parsed = boost::json::parse(line, error);
        if (!error && parsed.is_object()) output.events.push_back(std::move(parsed.as_object()));
    }
    return output;
}

// `expect_every_call_answered` looks for this exit code in the session log, so a scenario needs
// this answer as its fallback for that check to catch a missed call.
fake_sf::Answer unanswered_call() {
    return fake_sf::Answer().err("fake sf: no rule answers this call\n").exit_code(kUnansweredExitCode);
}

std::vector<std::pair<std::string, std::string>> fake_sf_environment(const fake_sf::FakeSf& sf) {
    auto environment = sf.environment();
    const char* path = std::getenv("PATH");
    // The colon is added only when PATH is set, because an empty PATH entry means the current
    // directory. With PATH=/usr/bin the value is the fake's folder, then ":/usr/bin".
    environment.emplace_back("PATH", fake_bin_dir().string() + (path != nullptr ? std::string(":") + path : ""));
    return environment;
}

// `path` is handed over as given, without the fake's folder in front, so the caller decides which
// `sf` can be found.
RunOutput run_load_orgs(const std::filesystem::path& root, const std::string& path) {
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "data");
    return run({node_executable()->string(), (source_dir() / "tools" / "jsonrpc-client" / "load_orgs.js").string(),
                AMBREL_SERVER_EXE, root.string()},
               {{"HOME", (root / "home").string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"NODE_PATH", client_modules().string()},
                {"PATH", path}});
}

// Strips every trailing line end but no spaces: "abc \r\n\n" becomes "abc ".
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Splits at "\n" alone: "a\n\nb\n" gives "a" and "b", while a "\r" before the line end stays in
// the line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

// Reports each error state without ending the test. A session that published no state passes, so
// callers check the exit code as well.
void expect_no_error_screen(const SessionOutput& session) {
    for (const auto& state : session.states()) {
        EXPECT_NE(text_of(state, "kind"), "error") << boost::json::serialize(state);
    }
}

// A value of another type, such as null or a number, also reads as empty text, so the result
// cannot tell a missing key from a wrong type.
std::string text_of(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::map<std::string, std::string> review_rows(const boost::json::object& reviewing) {
    std::map<std::string, std::string> rows;
    for (const auto& value : reviewing.at("differences").as_array()) {
        const auto& row = value.as_object();
        std::string change = text_of(row, "change");
        if (const auto reason = text_of(row, "blockReason"); !reason.empty()) change += ": " + reason;
        // Two rows with the same type and name share a key, and the later one wins. A blocked row
        // reads like "ApexClass:GhostClass" -> "NOT_COMPARABLE: reason".
        rows[text_of(row, "metadataType") + ":" + text_of(row, "name")] = change;
    }
    return rows;
}

std::vector<std::string> review_warnings(const boost::json::object& reviewing) {
    std::vector<std::string> warnings;
    for (const auto& warning : reviewing.at("dependencyWarnings").as_array())
        warnings.emplace_back(warning.as_string());
    return warnings;
}

}  // namespace ambrel::testing::e2e
