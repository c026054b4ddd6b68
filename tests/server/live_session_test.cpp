// The server loop over the stand-in services, driven a request at a time: an org load ends on the
// stand-in failure, and choosing a repository as the source starts a listing that ends the same way.
// The executable itself keeps answering while git blocks on a repository, a cancel or the end of the
// input stops such a git, and a git target check keeps the order of the requests that follow it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_sf.hpp"
#include "json/json.hpp"
#include "live_server.hpp"
#include "server/stand_in_service.hpp"
#include "support/blocking_git.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::server {
namespace {

using ambrel::testing::LiveServer;
using ambrel::testing::TempDir;
namespace fake = ambrel::testing::fake_sf;

constexpr std::string_view kStateChanged = R"({"jsonrpc":"2.0","method":"workflow/stateChanged")";

bool is_response(const std::string& body, std::string_view id) {
    return body.starts_with(fmt::format(R"({{"jsonrpc":"2.0","id":{},)", id));
}

// Makes `repository` a repository whose HEAD is a FIFO that nobody writes: every git that reads HEAD
// waits until `release_head` lets it. Gives HEAD's path, none when the FIFO could not be made.
std::optional<std::filesystem::path> make_repository_with_fifo_head(const std::filesystem::path& repository) {
    std::filesystem::create_directories(repository / ".git" / "objects");
    std::filesystem::create_directories(repository / ".git" / "refs" / "heads");
    std::filesystem::path head = repository / ".git" / "HEAD";
    if (::mkfifo(head.c_str(), 0600) != 0) return std::nullopt;
    return head;
}

// Lets a git blocked on a HEAD that is a FIFO read it: the first opening goes through the FIFO, every
// later one reads a plain file that names the main branch.
void release_head(const std::filesystem::path& head) {
    const int fifo = ::open(head.c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    std::filesystem::remove(head);
    std::ofstream(head) << "ref: refs/heads/main\n";
    constexpr std::string_view kHead = "ref: refs/heads/main\n";
    EXPECT_EQ(::write(fifo, kHead.data(), kHead.size()), static_cast<ssize_t>(kHead.size()));
    ::close(fifo);
}

// A state notification of the error screen that shows the stand-in text.
bool is_stand_in_failure(const std::string& body) {
    if (!body.starts_with(kStateChanged)) return false;
    const auto message = json::parse(body);
    if (!message) return false;
    const auto* state = json::find(*json::find(*message, "params"), "state");
    const auto kind = json::as_string(*json::find(*state, "kind"));
    return kind == "error" && body.find(kStandInMessage) != std::string::npos;
}

TEST(LiveSession, OrgLoadAndSourceListingEndOnTheStandInFailure) {
    TempDir home;
    TempDir root;
    LiveServer server(home.path(), stand_in_service_factory(cli::CliCommandCache::create()));
    ASSERT_TRUE(server.send(fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":41,"workspaceRoot":{}}}}})",
        json::quote(root.path().string()))));
    ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "1"); }));

    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":2,"method":"workflow/loadOrgs"})"));
    bool load_failed = false;
    bool load_answered = false;
    const auto load = server.read_until([&](const std::string& body) {
        load_failed = load_failed || is_stand_in_failure(body);
        load_answered = load_answered || is_response(body, "2");
        return load_failed && load_answered;
    });
    ASSERT_TRUE(load) << "the org load never reached the error screen";
    bool answered = false;
    for (const auto& body : *load) {
        if (!is_response(body, "2")) continue;
        answered = true;
        EXPECT_TRUE(body.starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"operationId":)")) << body;
        EXPECT_EQ(body.find(R"("operationId":null)"), std::string::npos) << body;
    }
    EXPECT_TRUE(answered);

    const std::string repository = (root.path() / "repo").string();
    ASSERT_TRUE(server.send(fmt::format(
        R"({{"jsonrpc":"2.0","id":3,"method":"workflow/selectSource","params":{{"endpoint":{{"kind":"git","path":{},"branch":{{"name":"main","kind":"local"}}}}}}}})",
        json::quote(repository))));
    // The response and the notifications leave from different threads, so either may come first.
    bool listing_started = false;
    bool failure_seen = false;
    bool response_seen = false;
    const auto listing = server.read_until([&](const std::string& body) {
        listing_started = listing_started || (body.starts_with(kStateChanged) &&
                                              body.find(R"("kind":"loadingComponents")") != std::string::npos);
        failure_seen = failure_seen || (listing_started && is_stand_in_failure(body));
        response_seen = response_seen || is_response(body, "3");
        return failure_seen && response_seen;
    });
    ASSERT_TRUE(listing) << "the source listing never reached the error screen";
    bool loading_seen = false;
    bool listing_answered = false;
    for (const auto& body : *listing) {
        if (body.starts_with(kStateChanged) && body.find(R"("kind":"loadingComponents")") != std::string::npos) {
            loading_seen = true;
        }
        if (is_response(body, "3")) {
            listing_answered = true;
            EXPECT_EQ(body.find(R"("operationId":null)"), std::string::npos) << body;
        }
    }
    EXPECT_TRUE(loading_seen);
    EXPECT_TRUE(listing_answered);

    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":4,"method":"shutdown"})"));
    const auto shut = server.read_until([](const std::string& body) { return is_response(body, "4"); });
    ASSERT_TRUE(shut);
    EXPECT_EQ(shut->back(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
    EXPECT_EQ(server.finish(), 0);
}

// A repository whose git blocks (its HEAD a FIFO that nobody writes) holds up its own inspection only:
// the server goes on answering, and the inspection is answered once git can read HEAD.
TEST(LiveSession, AnInspectionWhoseGitBlocksLeavesTheServerAnswering) {
    TempDir home;
    TempDir root;
    const std::filesystem::path repository = root.path() / "stuck";
    const auto fifo_head = make_repository_with_fifo_head(repository);
    ASSERT_TRUE(fifo_head);
    const std::filesystem::path& head = *fifo_head;
    LiveServer server(home.path());
    ASSERT_TRUE(server.send(fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":41,"workspaceRoot":{}}}}})",
        json::quote(root.path().string()))));
    ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "1"); }));

    ASSERT_TRUE(server.send(
        fmt::format(R"({{"jsonrpc":"2.0","id":2,"method":"workflow/inspectGitRepo","params":{{"path":{}}}}})",
                    json::quote(repository.string()))));
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":3,"method":"workflow/getState"})"));
    const auto answered = server.read_until([](const std::string& body) { return is_response(body, "3"); });
    ASSERT_TRUE(answered) << "getState was not answered while git blocked";
    for (const auto& body : *answered) EXPECT_FALSE(is_response(body, "2")) << body;

    release_head(head);
    const auto inspected = server.read_until([](const std::string& body) { return is_response(body, "2"); });
    ASSERT_TRUE(inspected) << "the inspection was never answered";
    EXPECT_TRUE(inspected->back().starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"valid":)")) << inspected->back();

    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":4,"method":"shutdown"})"));
    ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "4"); }));
    EXPECT_EQ(server.finish(), 0);
}

// The "cli" lines of the session logs below the workspace root whose command is the given one.
std::vector<json::Object> cli_lines(const std::filesystem::path& root, std::string_view command) {
    std::vector<json::Object> lines;
    const auto folder = root / "quillary" / "logs";
    if (!std::filesystem::exists(folder)) return lines;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        for (std::string text; std::getline(in, text);) {
            auto line = json::parse(text);
            if (!line || !line->is_object()) continue;
            const json::Object& object = line->as_object();
            const auto* event = json::find(object, "event");
            const auto* name = json::find(object, "command");
            if (event == nullptr || json::as_string(*event) != "cli" || name == nullptr) continue;
            if (json::as_string(*name) == command) lines.push_back(object);
        }
    }
    return lines;
}

// The error text of a "cli" line; empty when the run ended without one.
std::string error_of(const json::Object& line) {
    const auto* error = json::find(line, "error");
    return error == nullptr ? std::string() : std::string(json::as_string(*error).value_or(""));
}

std::string initialize_request(const std::filesystem::path& root) {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":41,"workspaceRoot":{}}}}})",
        json::quote(root.string()));
}

std::string git_endpoint_request(std::string_view id, std::string_view method, const std::filesystem::path& repository,
                                 std::string_view branch) {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{{"endpoint":{{"kind":"git","path":{},"branch":{{"name":"{}","kind":"local"}}}}}}}})",
        id, method, json::quote(repository.string()), branch);
}

// The fake `sf` answering the version and the org list of the stand-in orgs, for the server started
// after it.
std::unique_ptr<fake::FakeSf> org_list_cli() {
    auto cli = std::make_unique<fake::FakeSf>();
    cli->write(fake::Scenario()
                   .on_exact({"version", "--json"}, fake::Answer::capture("version"))
                   .on_prefix({"org", "list"}, fake::Answer::capture("standin/orglist")));
    return cli;
}

// Loads the orgs and waits for the selection screen, where a target may be chosen.
bool reach_selection(LiveServer& server) {
    if (!server.send(R"({"jsonrpc":"2.0","id":"orgs","method":"workflow/loadOrgs"})")) return false;
    return server
        .read_until([](const std::string& body) {
            return body.starts_with(kStateChanged) && body.find(R"("kind":"selecting")") != std::string::npos;
        })
        .has_value();
}

// A project committed on the checked-out branch and on "other".
std::unique_ptr<testing::GitRepo> project(const std::filesystem::path& parent) {
    auto repo = std::make_unique<testing::GitRepo>(parent, "repo");
    repo->write("sfdx-project.json", R"({"packageDirectories":[{"path":"force-app","default":true}]})");
    repo->write("force-app/main/default/classes/A.cls", "class A {}");
    repo->write("force-app/main/default/classes/A.cls-meta.xml", "<ApexClass/>");
    repo->commit_all("initial");
    repo->git({"branch", "other"});
    return repo;
}

// A cancel is answered while the git of the operation it cancels does not answer, and so is the
// request after it: the cancel stops that git instead of waiting for it.
TEST(LiveSession, ACancelIsAnsweredWhileTheOperationsGitHangsAndStopsIt) {
    if (!testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
    TempDir home;
    TempDir root;
    const auto repo = project(root.path());
    // Before the server, so that it finds this git first on its PATH.
    testing::BlockingGit git(root.path() / "blocking-git", "ls-tree");
    LiveServer server(home.path());
    ASSERT_TRUE(server.send(initialize_request(root.path())));
    ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "1"); }));

    ASSERT_TRUE(server.send(git_endpoint_request("2", "workflow/selectSource", repo->path(), "other")));
    ASSERT_TRUE(git.wait_until_started()) << "the listing never reached ls-tree";
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":3,"method":"workflow/cancel"})"));
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":4,"method":"workflow/getState"})"));
    const auto answered = server.read_until([](const std::string& body) { return is_response(body, "4"); });
    ASSERT_TRUE(answered) << "the cancel waited for git";
    bool cancelled = false;
    for (const auto& body : *answered) {
        if (is_response(body, "3")) cancelled = body == R"({"jsonrpc":"2.0","id":3,"result":{"cancelled":true}})";
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(answered->back().starts_with(
        R"({"jsonrpc":"2.0","id":4,"result":{"state":{"kind":"error","message":"Operation cancelled.")"))
        << answered->back();
    EXPECT_TRUE(git.wait_until_gone()) << "the listing's git was not stopped";

    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":5,"method":"shutdown"})"));
    ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "5"); }));
    EXPECT_EQ(server.finish(), 0);
    // Stopped by the cancel, not ended by its time-out.
    const auto lines = cli_lines(root.path(), "git ls-tree");
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(error_of(line), "The git command was cancelled.");
    }
}

// A repository whose object git cannot read (its file a FIFO that nobody writes) blocks the listing's
// cat-file; the end of the input or a stop signal ends the server all the same, cat-file stopped as
// cancelled rather than waited out.
TEST(LiveSession, TheServerStopsWhileAnObjectReaderHangs) {
    if (!testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
    for (const int stop : {0, SIGTERM}) {
        SCOPED_TRACE(stop == 0 ? "the end of the input" : "SIGTERM");
        TempDir home;
        TempDir root;
        const auto repo = project(root.path());
        const std::string blob(text::trim_end(repo->git({"rev-parse", "other:sfdx-project.json"})));
        const auto object = repo->path() / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2);
        std::filesystem::remove(object);
        ASSERT_EQ(::mkfifo(object.c_str(), 0600), 0);
        // Told of once the object has been asked for: the listing then waits for an answer that git,
        // blocked on opening the FIFO, never gives.
        testing::BlockingGit git(root.path() / "blocking-git", "cat-file", testing::BlockingGit::Hold::AnnounceAtInput,
                                 blob);
        LiveServer server(home.path());
        ASSERT_TRUE(server.send(initialize_request(root.path())));
        ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "1"); }));
        ASSERT_TRUE(server.send(git_endpoint_request("2", "workflow/selectSource", repo->path(), "other")));
        ASSERT_TRUE(git.wait_until_started()) << "the listing never asked for the object";

        EXPECT_EQ(stop == 0 ? server.finish() : server.finish_on_signal(stop), 0);
        EXPECT_TRUE(git.wait_until_gone());
        const auto lines = cli_lines(root.path(), "git cat-file");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(error_of(lines[0]), "The git command was cancelled.");
        EXPECT_EQ(json::find(lines[0], "timedOut"), nullptr);
    }
}

// The requests that wait on git without an operation (inspecting or creating a repository, checking a
// git target) are stopped by the end of the input: each is answered as stopped, its git gone.
TEST(LiveSession, TheEndOfTheInputStopsTheGitOfARequest) {
    if (!testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
    struct Case {
        std::string name;
        std::string method;
        // The git sub-command that hangs.
        std::string word;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"an inspection", "workflow/inspectGitRepo", "rev-parse",
         R"({"jsonrpc":"2.0","id":2,"result":{"valid":false,"reason":"The git command was cancelled.","sfdxProject":false,"currentBranch":null,"branches":[],"canInitialize":false}})"},
        {"a target check", "workflow/selectTarget", "rev-parse",
         R"({"jsonrpc":"2.0","id":2,"result":{"operationId":null}})"},
        {"a creation", "workflow/initGitRepo", "init",
         R"({"jsonrpc":"2.0","id":2,"result":{"valid":false,"reason":"The git command was cancelled.","sfdxProject":false,"currentBranch":null,"branches":[],"canInitialize":false}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        TempDir root;
        // A repository whose HEAD is a FIFO that nobody writes: git waits for it; a plain folder for the
        // creation, whose git is held before it starts.
        const std::filesystem::path repository = root.path() / "stuck";
        std::filesystem::create_directories(repository);
        std::optional<testing::BlockingGit> git;
        if (c.word == "init") {
            git.emplace(root.path() / "blocking-git", c.word);
        } else {
            ASSERT_TRUE(make_repository_with_fifo_head(repository));
            git.emplace(root.path() / "blocking-git", c.word, testing::BlockingGit::Hold::AnnounceOnly);
        }
        const auto cli = org_list_cli();
        const fake::ScopedFakeSf installed(*cli);
        LiveServer server(home.path());
        ASSERT_TRUE(server.send(initialize_request(root.path())));
        ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "1"); }));
        ASSERT_TRUE(reach_selection(server));
        if (c.method == "workflow/selectTarget") {
            ASSERT_TRUE(server.send(git_endpoint_request("2", c.method, repository, "main")));
        } else {
            ASSERT_TRUE(server.send(fmt::format(R"({{"jsonrpc":"2.0","id":2,"method":"{}","params":{{"path":{}}}}})",
                                                c.method, json::quote(repository.string()))));
        }
        ASSERT_TRUE(git->wait_until_started()) << "git never started";

        EXPECT_EQ(server.finish(), 0);
        EXPECT_TRUE(git->wait_until_gone());
        std::vector<std::string> answers;
        for (const auto& body : server.rest()) {
            if (is_response(body, "2")) answers.push_back(body);
        }
        EXPECT_EQ(answers, std::vector<std::string>{c.answer});
        // Stopped, not ended by its time-out.
        const auto lines = cli_lines(root.path(), "git " + c.word);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(error_of(lines[0]), "The git command was cancelled.");
    }
}

// Checking a git target waits on git off the reader thread: a request that changes nothing is answered
// meanwhile, one that changes the workflow waits its turn, and the target's answer comes once the
// check has ended.
TEST(LiveSession, AGitTargetCheckKeepsTheOrderOfRequestsThatChangeTheWorkflow) {
    TempDir home;
    TempDir root;
    const std::filesystem::path repository = root.path() / "stuck";
    const auto fifo_head = make_repository_with_fifo_head(repository);
    ASSERT_TRUE(fifo_head);
    const std::filesystem::path& head = *fifo_head;
    const auto cli = org_list_cli();
    const fake::ScopedFakeSf installed(*cli);
    LiveServer server(home.path());
    ASSERT_TRUE(server.send(initialize_request(root.path())));
    ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "1"); }));
    ASSERT_TRUE(reach_selection(server));

    ASSERT_TRUE(server.send(git_endpoint_request("2", "workflow/selectTarget", repository, "main")));
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":3,"method":"workflow/clearManifest"})"));
    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":4,"method":"workflow/getState"})"));
    const auto state = server.read_until([](const std::string& body) { return is_response(body, "4"); });
    ASSERT_TRUE(state) << "getState was not answered while git blocked";
    // Once git has given up on HEAD (the check answered), no git would open the FIFO below.
    for (const auto& body : *state) ASSERT_FALSE(is_response(body, "2") || is_response(body, "3")) << body;

    release_head(head);
    const auto rest = server.read_until([](const std::string& body) { return is_response(body, "3"); });
    ASSERT_TRUE(rest) << "the request after the check was never answered";
    std::vector<std::string> answers;
    for (const auto& body : *rest) {
        if (is_response(body, "2") || is_response(body, "3")) answers.push_back(body);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":2,"result":{"operationId":null}})",
                                                 R"({"jsonrpc":"2.0","id":3,"result":{"cleared":true}})"}));

    ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":5,"method":"shutdown"})"));
    ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "5"); }));
    EXPECT_EQ(server.finish(), 0);
}

constexpr std::string_view kCancelledInspection =
    R"("result":{"valid":false,"reason":"The git command was cancelled.","sfdxProject":false,"currentBranch":null,"branches":[],"canInitialize":false}})";

// A cancel that must wait its turn behind a git target check does not wait for that check's git (nor
// for the git of the inspection or creation ahead of it): it stops the git of every request ahead,
// each answered as a stopped check, and is answered next, all while the git would still block.
TEST(LiveSession, ACancelBehindAGitRequestStopsItsGitAndIsAnsweredNext) {
    if (!testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
    struct Case {
        std::string name;
        // The git request ahead of the target check: none, "workflow/inspectGitRepo" or
        // "workflow/initGitRepo"; without one the source listing runs while the target is checked.
        std::string ahead;
        // The log's command of the git that started the scene, which the cancel stopped (the target
        // check's own git may not have started yet).
        std::string stopped;
        // The answers of the requests after the one that starts the scene, the cancel's last.
        std::vector<std::string> answers;
    };
    const std::vector<Case> cases = {
        {"a target check while the source listing runs",
         "",
         "git ls-tree",
         {R"({"jsonrpc":"2.0","id":3,"result":{"operationId":null}})",
          R"({"jsonrpc":"2.0","id":4,"result":{"cancelled":true}})"}},
        {"an inspection and a target check",
         "workflow/inspectGitRepo",
         "git rev-parse",
         {std::string(R"({"jsonrpc":"2.0","id":2,)") + std::string(kCancelledInspection),
          R"({"jsonrpc":"2.0","id":3,"result":{"operationId":null}})",
          R"({"jsonrpc":"2.0","id":4,"result":{"cancelled":false}})"}},
        {"a creation and a target check",
         "workflow/initGitRepo",
         "git init",
         {std::string(R"({"jsonrpc":"2.0","id":2,)") + std::string(kCancelledInspection),
          R"({"jsonrpc":"2.0","id":3,"result":{"operationId":null}})",
          R"({"jsonrpc":"2.0","id":4,"result":{"cancelled":false}})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        TempDir root;
        // The target's HEAD is a FIFO that nobody writes: its check blocks in git until stopped.
        const std::filesystem::path target = root.path() / "stuck-target";
        ASSERT_TRUE(make_repository_with_fifo_head(target));
        const auto source = project(root.path());
        // The git that starts the scene is held (or, for the inspection, blocks on its own FIFO HEAD)
        // and is never released.
        std::optional<testing::BlockingGit> git;
        const std::filesystem::path ahead = root.path() / "ahead";
        if (c.ahead.empty()) {
            git.emplace(root.path() / "blocking-git", "ls-tree");
        } else if (c.ahead == "workflow/inspectGitRepo") {
            ASSERT_TRUE(make_repository_with_fifo_head(ahead));
            git.emplace(root.path() / "blocking-git", "rev-parse", testing::BlockingGit::Hold::AnnounceOnly);
        } else {
            std::filesystem::create_directories(ahead);
            git.emplace(root.path() / "blocking-git", "init");
        }
        const auto cli = org_list_cli();
        const fake::ScopedFakeSf installed(*cli);
        LiveServer server(home.path());
        ASSERT_TRUE(server.send(initialize_request(root.path())));
        ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "1"); }));
        if (c.ahead.empty()) {
            ASSERT_TRUE(server.send(git_endpoint_request("2", "workflow/selectSource", source->path(), "other")));
        } else {
            ASSERT_TRUE(reach_selection(server));
            ASSERT_TRUE(server.send(fmt::format(R"({{"jsonrpc":"2.0","id":2,"method":"{}","params":{{"path":{}}}}})",
                                                c.ahead, json::quote(ahead.string()))));
        }
        ASSERT_TRUE(git->wait_until_started()) << "the first git never started";

        ASSERT_TRUE(server.send(git_endpoint_request("3", "workflow/selectTarget", target, "main")));
        ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":4,"method":"workflow/cancel"})"));
        const auto answered = server.read_until([](const std::string& body) { return is_response(body, "4"); });
        ASSERT_TRUE(answered) << "the cancel was never answered";
        std::vector<std::string> answers;
        for (const auto& body : *answered) {
            if (is_response(body, "2") || is_response(body, "3") || is_response(body, "4")) answers.push_back(body);
        }
        if (c.ahead.empty()) {
            // The listing's answer came before the scene.
            std::erase_if(answers, [](const std::string& body) { return is_response(body, "2"); });
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_TRUE(git->wait_until_gone()) << "the first git was not stopped";

        EXPECT_EQ(server.finish(), 0);
        // Stopped by the cancel, not ended by its time-out, and so was the target check's git if it ran.
        const auto lines = cli_lines(root.path(), c.stopped);
        EXPECT_TRUE(std::ranges::any_of(
            lines, [](const json::Object& line) { return error_of(line) == "The git command was cancelled."; }));
        for (const auto& line : lines) EXPECT_EQ(json::find(line, "timedOut"), nullptr);
        for (const auto& line : cli_lines(root.path(), "git rev-parse"))
            EXPECT_EQ(json::find(line, "timedOut"), nullptr);
    }
}

// With a git that never answers, the end of the input ends the requests queued behind the one whose
// git runs: none of them probes git ("git version") after it is stopped, each says that its git was
// stopped and that the folder cannot be made a repository now, and the server exits while git would
// still block.
TEST(LiveSession, TheEndOfTheInputEndsQueuedInspectionsWithoutProbingGit) {
    if (!testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
    TempDir home;
    TempDir root;
    // Every git run is held, the version probe included, and none is ever released.
    testing::BlockingGit git(root.path() / "blocking-git", "");
    LiveServer server(home.path());
    ASSERT_TRUE(server.send(initialize_request(root.path())));
    ASSERT_TRUE(server.read_until([](const std::string& body) { return is_response(body, "1"); }));
    for (const std::string id : {"2", "3", "4"}) {
        const std::filesystem::path folder = root.path() / ("folder-" + id);
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(server.send(
            fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"workflow/inspectGitRepo","params":{{"path":{}}}}})", id,
                        json::quote(folder.string()))));
    }
    ASSERT_TRUE(git.wait_until_started()) << "the first inspection's git never started";

    EXPECT_EQ(server.finish(), 0);
    EXPECT_TRUE(git.wait_until_gone());
    std::vector<std::string> answers;
    for (const auto& body : server.rest()) {
        if (is_response(body, "2") || is_response(body, "3") || is_response(body, "4")) answers.push_back(body);
    }
    std::vector<std::string> expected;
    for (const std::string id : {"2", "3", "4"}) {
        expected.push_back(fmt::format(R"({{"jsonrpc":"2.0","id":{},{})", id, kCancelledInspection));
    }
    EXPECT_EQ(answers, expected);
    // A probe that ran was stopped with the request, never left to its time-out.
    for (const auto& line : cli_lines(root.path(), "git version")) {
        EXPECT_EQ(error_of(line), "The git command was cancelled.");
        EXPECT_EQ(json::find(line, "timedOut"), nullptr);
    }
}

}  // namespace
}  // namespace ambrel::server
