// Every workflow method through the dispatcher, over a real controller and a recording fake of the use
// cases: the parameters refused before any command runs, the answer each command gives in a fresh
// session, and the use case each started command reaches with the values the request carried.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.hpp"
#include "dispatch/methods.hpp"
#include "dispatch/params.hpp"
#include "git/repo_path.hpp"
#include "server/stand_in_service.hpp"
#include "support/fake_use_cases.hpp"
#include "support/folder_watch.hpp"
#include "support/test_paths.hpp"

namespace ambrel::dispatch {
namespace {

using ambrel::testing::entries_of;
using ambrel::testing::FolderWatch;
using ambrel::testing::RecordingUseCases;
using ambrel::testing::TempDir;

// This is a ceiling and not a delay: eventually returns as soon as its condition holds, so a large
// bound costs time just when a wait is going to fail.
constexpr std::chrono::seconds kWaitBound{60};

// The id and the params are pasted in as raw JSON text, so params may be "null", "{}" or a whole
// object. The method goes between quotes without escaping and must not need any. Doubled braces
// are how fmt writes one literal brace.
std::string request_text(std::string_view id, std::string_view method, std::string_view params) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params);
}

// Answers are compared as whole texts, so this must match the compact writer in key order and
// spacing. For example, id 7 with {"cleared":true} gives
// {"jsonrpc":"2.0","id":7,"result":{"cleared":true}}.
std::string result_of(std::string_view id, std::string_view result) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result);
}

// The message is passed as plain text and quoted here, so the quotes inside sentences such as
// "Parameter 'path' must be a string." need no preparation by the caller. The code is written as a
// bare number.
std::string error_of(std::string_view id, std::int64_t code, std::string_view message) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", id, code,
                       json::quote(message));
}

// True once the condition holds; false when the bound passes first.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the bound correct if the system time is changed while a test waits.
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping, and each sleep is followed by another try before the deadline is looked at. A
    // condition that itself blocks is not interrupted by the bound.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// GoogleTest builds a new fixture for each test, so the call counts, the scripted answers and the
// session state start afresh every time. Tests script the fake first, then send requests through
// answer() and read the recorded calls back from the same fake.
class MethodTableTest : public ::testing::Test {
protected:
    // The handshake comes before any workflow request. It uses id 0 while answer() uses 7, so its
    // reply cannot be taken for the reply to a later request. A failed assertion here makes
    // GoogleTest skip the test body.
    void SetUp() override {
        const auto answer = dispatcher_.process_frame(fmt::format(
            R"({{"jsonrpc":"2.0","id":0,"method":"initialize","params":{{"protocolVersion":41,"workspaceRoot":{}}}}})",
            json::quote(root_.path().string())));
        // The next line dereferences the answer, so an absent one has to stop here.
        ASSERT_TRUE(answer);
        ASSERT_EQ(json::find(*answer, "error"), nullptr) << json::write_compact(*answer);
    }
    // GoogleTest runs this even after a failed assertion, and while the fake and the channel are
    // still alive, so the dispatcher is shut down before any member is destroyed.
    void TearDown() override { dispatcher_.shutdown(); }

    // Sends one request and returns its answer as compact JSON, whichever way it comes: directly
    // from process_frame, or later through the outgoing channel. Every request uses id 7, so
    // requests must be made one at a time. Frames read from the channel that do not match are
    // dropped, and a test cannot look at them afterwards.
    std::string answer(std::string_view method, std::string_view params) {
        const auto response = dispatcher_.process_frame(request_text("7", method, params));
        if (response) return json::write_compact(*response);
        // Answered from the git executor: the first frame carrying the id is the answer.
        while (const auto frame = outgoing_->receive()) {
            // A blank line ends the frame's header, and the 4 skips the two line breaks that form
            // it. With "A: 5\r\n\r\n{}" the search gives 4 and the body starts at 8.
            const std::string body = frame->substr(frame->find("\r\n\r\n") + 4);
            // The comma after the 7 belongs to the match: without it an id such as 70 would match
            // too.
            if (body.starts_with(R"({"jsonrpc":"2.0","id":7,)")) return body;
        }
        // The channel ended without an answer. This text is not JSON, so it equals no expected
        // answer and shows up plainly in a failure message.
        return "none";
    }

    // The kind of the current screen.
    std::string state_kind() {
        // The state is asked for through the dispatcher like any other request, so this also uses
        // id 7 and must not run beside another call to answer(). The lookups below expect a result
        // that holds state.kind; a kind that is not a string gives an empty text, which matches no
        // screen a test waits for.
        const auto state = answer("workflow/getState", "null");
        const auto parsed = json::parse(state);
        const auto* kind = json::find(*json::find(*json::find(*parsed, "result"), "state"), "kind");
        return std::string(json::as_string(*kind).value_or(""));
    }

    // The org list and every member listing answer empty.
    void answer_empty_listings() {
        // Call this before the first command that lists anything, since the answers must be in
        // place when the controller asks for them.
        auto& script = fake_->script;
        script.list_orgs.answer_with(
            [](const domain::CancellationToken&) { return app::UseCaseResult<std::vector<endpoint::OrgAlias>>{}; });
        // The endpoint and the type are ignored, so a listing succeeds for any source and any
        // metadata type; tests learn which ones were asked for from the recorded calls.
        script.list_source_objects.answer_with(
            [](const endpoint::DeployEndpoint&, metadata_types::MetadataType, const domain::CancellationToken&) {
                // A value-initialised result is a success with an empty list, not a failure, so
                // the command that asked for it completes normally.
                return app::UseCaseResult<std::vector<cli::catalogs::SalesforceObject>>{};
            });
    }

    // Tests use this sum to show that a request reached no use case, either as zero or as
    // unchanged between two readings. A use case added to the fake has to be added here as well,
    // or calls to it would go unnoticed by those tests.
    std::size_t use_case_calls() const {
        const auto& s = fake_->script;
        return s.list_orgs.count() + s.list_source_objects.count() + s.compare_endpoints.count() +
               s.compare_endpoints_allowing_production.count() + s.compare_endpoints_with_settings.count() +
               s.deploy.count() + s.quick_deploy.count() + s.inspect_org_preparation.count() +
               s.apply_org_preparation.count() + s.create_org_alias.count() + s.match_fls_containers.count() +
               s.list_apex_tests.count() + s.check_target_health.count() + s.validate_git_target.count() +
               s.inspect_git_repo.count() + s.can_initialize_git_repo.count() + s.init_git_repo.count();
    }

    // Member order matters: the initialiser of dispatcher_ reads outgoing_ and fake_, so both are
    // declared before it. Destruction runs the other way round, and the dispatcher goes first.
    TempDir root_;
    // Shared with the services the dispatcher gets, so a test can script answers and read calls on
    // the very object the controller is using.
    std::shared_ptr<RecordingUseCases> fake_ = std::make_shared<RecordingUseCases>();
    std::shared_ptr<server::OutgoingChannel> outgoing_ = server::OutgoingChannel::create();
    // The factory takes the place of the real service construction. It ignores the workspace root
    // and both sinks, and its capture holds its own share of the fake.
    Dispatcher dispatcher_{outgoing_,
                           [fake = fake_](const std::filesystem::path&, std::shared_ptr<progress::ProgressSink>,
                                          std::shared_ptr<logging::LogSink>) {
                               // The fake is the same on every call of the factory, while the
                               // command cache and the endpoint memory are made new.
                               return ServiceParts{fake, cli::CliCommandCache::create(),
                                                   std::make_shared<endpoint_memory::NoEndpointMemory>()};
                           }};
};

// Compares names and order in one step, so a missing, extra, renamed or misplaced entry fails the
// test.
TEST_F(MethodTableTest, TheTableIsSortedAndHoldsEveryBoundMethod) {
    std::vector<std::string_view> names;
    for (const auto& entry : method_table()) names.push_back(entry.name);
    // The order is by character: "workflow/back" comes before "workflow/backToReview" because it
    // is a prefix of it, and "compare" before "componentSource" because 'a' sorts before 'o'. A
    // new method has to be inserted at its sorted place here too.
    const std::vector<std::string_view> expected = {"workflow/applyOrgPreparation",
                                                    "workflow/back",
                                                    "workflow/backToReview",
                                                    "workflow/cancel",
                                                    "workflow/clearManifest",
                                                    "workflow/compare",
                                                    "workflow/componentSource",
                                                    "workflow/confirmFlsContainers",
                                                    "workflow/confirmTargetHealth",
                                                    "workflow/confirmTests",
                                                    "workflow/createOrgAlias",
                                                    "workflow/deploy",
                                                    "workflow/exportManifest",
                                                    "workflow/exportSession",
                                                    "workflow/getState",
                                                    "workflow/importManifest",
                                                    "workflow/importSession",
                                                    "workflow/initGitRepo",
                                                    "workflow/inspectGitRepo",
                                                    "workflow/inspectOrgPreparation",
                                                    "workflow/loadOrgs",
                                                    "workflow/newComparison",
                                                    "workflow/quickDeploy",
                                                    "workflow/selectMetadataType",
                                                    "workflow/selectSource",
                                                    "workflow/selectTarget",
                                                    "workflow/setComponentBody",
                                                    "workflow/setLogLevel"};
    EXPECT_EQ(names, expected);
}

// Sends requests with one fault each and expects the exact error code and sentence, with no use
// case touched. No answers are scripted, because none should be asked for.
TEST_F(MethodTableTest, RefusedParametersCallNoCommand) {
    struct Case {
        std::string method;
        std::string params;
        std::int64_t code;
        std::string message;
    };
    constexpr auto kInvalid = protocol::kInvalidParams;
    // Some rows are near misses. "getstate" differs from a real method just by case and is
    // reported as an unknown method, not as bad parameters. A sessionId of 3.0 is refused although
    // it is a JSON number, and "additive" is refused where ADDITIVE is accepted. "fix" needs at
    // least one finding, while other actions in this document go without the list.
    const std::vector<Case> cases = {
        {"workflow/getstate", "null", protocol::kMethodNotFound, "Unknown method: workflow/getstate"},
        {"workflow/exportSession", R"({"currentSelection":[]})", kInvalid, "Parameter 'path' must be a string."},
        {"workflow/exportSession", R"({"path":"/x","selected":[]})", kInvalid,
         "Parameters 'selected' and 'flsMode' must be sent together or not at all."},
        {"workflow/importSession", "null", kInvalid, "Parameter 'path' must be a string."},
        {"workflow/selectSource", "null", kInvalid, "Parameter 'endpoint' must be an object."},
        {"workflow/selectSource", R"({"endpoint":{"kind":"org","alias":""}})", kInvalid,
         "An org endpoint must carry a non-empty 'alias'."},
        {"workflow/selectTarget", R"({"endpoint":{"kind":"github"}})", kInvalid,
         "GitHub endpoints are not yet supported."},
        {"workflow/selectMetadataType", R"({"metadataType":"Nope","currentSelection":[]})", kInvalid,
         "Parameter 'metadataType' must be a selectable metadata type id."},
        {"workflow/compare", R"({"currentSelection":["a"],"layoutMode":3})", kInvalid,
         "Parameter 'layoutMode' must be one of whole, elements."},
        {"workflow/compare", R"({"currentSelection":["a"],"allowBestEffortOnProduction":"true"})", kInvalid,
         "Parameter 'allowBestEffortOnProduction' must be a boolean."},
        {"workflow/compare", R"({"currentSelection":["a"],"retryUnexpectedErrorsAlone":1})", kInvalid,
         "Parameter 'retryUnexpectedErrorsAlone' must be a boolean."},
        {"workflow/deploy", R"({"selected":[]})", kInvalid, "Parameter 'flsMode' must be one of NONE, ADDITIVE, ALL."},
        {"workflow/deploy", R"({"selected":[],"flsMode":"additive"})", kInvalid,
         "Parameter 'flsMode' must be one of NONE, ADDITIVE, ALL."},
        {"workflow/deploy", R"({"selected":[],"flsMode":"NONE","deployMode":5})", kInvalid,
         std::string(kDeployModeMessage)},
        {"workflow/deploy", R"({"selected":[],"flsMode":"NONE","deployMode":"FAST"})", kInvalid,
         std::string(kDeployModeMessage)},
        {"workflow/confirmTests", R"({"sessionId":3.0,"tests":[]})", kInvalid,
         "Parameter 'sessionId' must be a number."},
        {"workflow/confirmFlsContainers", R"({"containers":{}})", kInvalid, "Parameter 'containers' must be an array."},
        {"workflow/confirmFlsContainers", R"({"containers":[],"deployMode":{}})", kInvalid,
         std::string(kDeployModeMessage)},
        {"workflow/confirmTargetHealth", R"({"action":"fix","findings":[]})", kInvalid,
         "Parameter 'findings' must be a non-empty array of non-negative integers."},
        {"workflow/confirmTargetHealth", R"({"action":"skip"})", kInvalid,
         "Parameter 'action' must be one of fix, recheck, deploy."},
        {"workflow/createOrgAlias", R"({"side":"left","alias":"a","instanceUrl":"u"})", kInvalid,
         "Parameter 'side' must be source or target."},
        {"workflow/createOrgAlias", R"({"side":"source","instanceUrl":"u"})", kInvalid,
         "Parameter 'alias' must be a string."},
        {"workflow/createOrgAlias", R"({"side":"source","alias":"a"})", kInvalid,
         "Parameter 'instanceUrl' must be a string."},
        {"workflow/inspectGitRepo", "{}", kInvalid, "Parameter 'path' must be a string."},
        {"workflow/initGitRepo", R"({"path":7})", kInvalid, "Parameter 'path' must be a string."},
        {"workflow/setComponentBody", R"({"sessionId":1,"metadataType":"Flow","name":"f"})", kInvalid,
         "Parameter 'body' must be a string or null."},
        {"workflow/setComponentBody", R"({"sessionId":"1","metadataType":"Flow","name":"f","body":null})", kInvalid,
         "Parameter 'sessionId' must be a number."},
        {"workflow/exportManifest", R"({"currentSelection":[]})", kInvalid, "Parameter 'path' must be a string."},
        {"workflow/importManifest", "null", kInvalid, "Parameter 'path' must be a string."},
        {"workflow/selectTarget", R"({"endpoint":{"kind":"git","path":"/r","branch":{"name":""}}})", kInvalid,
         "A git branch must carry a non-empty 'name'."},
    };
    for (const auto& c : cases) {
        // Several rows share a method, so the trace carries the parameters too; otherwise a
        // failure could not be matched to its row.
        SCOPED_TRACE(c.method + " " + c.params);
        EXPECT_EQ(answer(c.method, c.params), error_of("7", c.code, c.message));
    }
    // Read once after the loop, the total covers all rows: a single call made by any of them would
    // make it non-zero.
    EXPECT_EQ(use_case_calls(), 0u);
}

// The counterpart of the refusal test: here the parameters are well formed, and the answer depends
// on the session having no orgs loaded, no comparison and no running operation.
TEST_F(MethodTableTest, CommandsAnswerInAFreshSession) {
    struct Case {
        std::string method;
        std::string params;
        std::string expected;
    };
    // A null operationId is a successful result, not an error: the request was understood, but
    // there is no operation for the client to follow or cancel.
    const std::string null_operation = result_of("7", R"({"operationId":null})");
    // The two kinds of refusal differ. Moves between screens and deploy steps that do not fit the
    // present state answer with a null operation, while the methods that read or edit a component
    // of a comparison report a server error, because there is no session to look in. Cancelling
    // the unknown operation 999 is not an error either; it answers false.
    const std::vector<Case> cases = {
        {"workflow/back", "null", null_operation},
        {"workflow/backToReview", "null", null_operation},
        {"workflow/quickDeploy", "null", null_operation},
        {"workflow/deploy", R"({"selected":[{"metadataType":"Flow","name":"f"}],"flsMode":"NONE"})", null_operation},
        {"workflow/confirmTests", R"({"sessionId":1,"tests":["T"],"deployMode":"VALIDATE_ONLY"})", null_operation},
        {"workflow/confirmFlsContainers", R"({"containers":[{"kind":"PROFILE","apiName":"Admin"}]})", null_operation},
        {"workflow/confirmTargetHealth", R"({"action":"recheck"})", null_operation},
        {"workflow/setComponentBody", R"({"sessionId":1,"metadataType":"Flow","name":"f","body":"<x/>"})",
         error_of("7", protocol::kServerError, kNoActiveSession)},
        {"workflow/componentSource", R"({"sessionId":1,"metadataType":"Flow","name":"f"})",
         error_of("7", protocol::kServerError, kNoActiveSession)},
        {"workflow/cancel", R"({"operationId":999})", result_of("7", R"({"cancelled":false})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params);
        EXPECT_EQ(answer(c.method, c.params), c.expected);
    }
    // None of these requests may get as far as a use case, even though their parameters are valid.
    EXPECT_EQ(use_case_calls(), 0u);
}

// Each started command reaches its use case with the values of the request, in the order a front end
// sends them: orgs, a repository source, a repository target, a type, a compare.
TEST_F(MethodTableTest, StartedCommandsReachTheirUseCasesWithTheRequestValues) {
    auto& script = fake_->script;
    answer_empty_listings();
    // The default result stands for a target that passes the check, so the flow can go on to the
    // compare.
    script.validate_git_target.answer_with([](const endpoint::DeployEndpoint&, const domain::CancellationToken&) {
        return app::UseCaseResult<app::ports::GitTargetCheck>{};
    });
    // The compare is made to fail on purpose. The test is about the values that reach the use
    // case, and a failure spares it from building a comparison result.
    script.compare_endpoints_with_settings.answer(std::unexpected(app::WorkflowFailure::operation("compare refused")));
    script.compare_endpoints.answer(std::unexpected(app::WorkflowFailure::operation("compare refused")));
    // A recorded call shows that a use case was entered, not that the controller has finished with
    // its result. The waits below therefore ask for both the count and this state; the state alone
    // would not do, since the screen may already be "selecting" before the command has begun.
    const auto settled = [this] { return state_kind() == "selecting"; };
    // The operation id is not known beforehand, so the text is matched up to the id and then
    // searched for "null", which would mean that nothing was started.
    const auto started = [](const std::string& response) {
        return response.starts_with(R"({"jsonrpc":"2.0","id":7,"result":{"operationId":)") &&
               response.find("null") == std::string::npos;
    };

    EXPECT_PRED1(started, answer("workflow/loadOrgs", "null"));
    // Fatal on purpose: the commands after this one build on the state it leaves behind.
    ASSERT_TRUE(eventually([&] { return script.list_orgs.count() == 1 && settled(); }));

    EXPECT_PRED1(started,
                 answer("workflow/selectSource",
                        R"({"endpoint":{"kind":"git","path":"/src","branch":{"name":"dev","kind":"local"}}})"));
    ASSERT_TRUE(eventually([&] { return script.list_source_objects.count() == 1 && settled(); }));
    // A copy, because the first listing is compared again after later calls have been recorded.
    const auto listing = script.list_source_objects.calls().front();
    // Checked first because git() is dereferenced on the next lines.
    ASSERT_TRUE(std::get<0>(listing).is_git());
    EXPECT_EQ(std::get<0>(listing).git()->repository, "/src");
    EXPECT_EQ(std::get<0>(listing).git()->branch.name, "dev");

    EXPECT_EQ(answer("workflow/selectTarget",
                     R"({"endpoint":{"kind":"git","path":"/dst","branch":{"name":"main","kind":"remote"}}})"),
              result_of("7", R"({"operationId":null})"));
    // No wait is needed here: the target is checked before the answer is given, although the
    // answer carries no operation id. The listing that follows does run on its own and is waited
    // for below.
    ASSERT_EQ(script.validate_git_target.count(), 1u);
    const auto target = std::get<0>(script.validate_git_target.calls().front());
    ASSERT_TRUE(target.is_git());
    EXPECT_EQ(target.git()->repository, "/dst");
    // The request gave the branch kind "remote" but no remote name, and "origin" is what gets
    // filled in.
    EXPECT_EQ(target.git()->branch.remote, std::optional<std::string>("origin"));
    // A git source lists its current type again beside a branch target.
    ASSERT_TRUE(eventually([&] { return script.list_source_objects.count() == 2 && settled(); }));
    // The test has not chosen a type yet, so both listings must carry the type the controller
    // started with.
    EXPECT_EQ(std::get<1>(script.list_source_objects.calls().back()), std::get<1>(listing));

    EXPECT_PRED1(started, answer("workflow/selectMetadataType", R"({"metadataType":"Flow","currentSelection":[]})"));
    // The counts are running totals: one listing for the source, one for the target, and this
    // third one for the type.
    ASSERT_TRUE(eventually([&] { return script.list_source_objects.count() == 3 && settled(); }));
    // The newest call is the one to look at, since the two before it were made with the earlier
    // type.
    EXPECT_EQ(std::get<1>(script.list_source_objects.calls().back()), metadata_types::MetadataType::Flow);

    EXPECT_PRED1(started, answer("workflow/compare",
                                 R"({"currentSelection":["f"],"layoutMode":"elements",)"
                                 R"("allowBestEffortOnProduction":true,"retryUnexpectedErrorsAlone":false})"));
    // Waiting for the recorded call is enough here, because nothing after it depends on the
    // screen.
    ASSERT_TRUE(eventually([&] { return script.compare_endpoints_with_settings.count() == 1; }));
    const auto compared = script.compare_endpoints_with_settings.calls().front();
    // The source comes first and the target second; the two different paths would reveal a swap.
    EXPECT_EQ(std::get<0>(compared).git()->repository, "/src");
    EXPECT_EQ(std::get<1>(compared).git()->repository, "/dst");
    EXPECT_EQ(std::get<3>(compared).wire_id(), "elements");
    // The request sends true for allowBestEffortOnProduction and false for
    // retryUnexpectedErrorsAlone. Opposite values make sure that two flags passed in the wrong
    // order would fail the test.
    EXPECT_TRUE(std::get<4>(compared));
    EXPECT_FALSE(std::get<5>(compared));
}

// Covers the commands whose outcome is in the answer itself, such as written or cleared, and
// checks the file system or the recorded call behind it. The steps share one session, so their
// order matters: the export with a selection needs the type chosen just before it.
TEST_F(MethodTableTest, ImmediateCommandsAnswerWithTheirOutcome) {
    auto& script = fake_->script;
    script.list_orgs.answer_with(
        [](const domain::CancellationToken&) { return app::UseCaseResult<std::vector<endpoint::OrgAlias>>{}; });
    (void)answer("workflow/loadOrgs", "null");
    ASSERT_TRUE(eventually([&] { return state_kind() == "selecting"; }));

    // The empty selection is reported, and not the unusable folder, so the selection is checked
    // before any attempt to write.
    EXPECT_EQ(answer("workflow/exportManifest", R"({"path":"/nowhere/p.xml","currentSelection":[]})"),
              error_of("7", protocol::kServerError, workflow::kManifestExportEmpty));
    // Clearing succeeds even though this session has not imported a manifest.
    EXPECT_EQ(answer("workflow/clearManifest", "null"), result_of("7", R"({"cleared":true})"));

    const auto manifest = root_.path() / "package.xml";
    // No source has been chosen, so there is nothing to list and no operation starts. The type and
    // the selection are still taken over, and the exports below rely on them.
    EXPECT_EQ(answer("workflow/selectMetadataType", R"({"metadataType":"Flow","currentSelection":["f"]})"),
              result_of("7", R"({"operationId":null})"));
    EXPECT_EQ(answer("workflow/exportManifest",
                     fmt::format(R"({{"path":{},"currentSelection":["f"]}})", json::quote(manifest.string()))),
              result_of("7", R"({"written":true})"));
    // The answer says the file was written; this confirms that it exists on disk.
    EXPECT_TRUE(std::filesystem::exists(manifest));

    // Session files: the controller's failure as a server error, then a written file that imports again.
    EXPECT_TRUE(
        answer("workflow/exportSession", R"({"path":"/nowhere/s.json","currentSelection":["f"]})")
            .starts_with(
                R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"Could not write the session file: )"));
    // The same file is written here and imported further down, so the export has to succeed first.
    const auto scenario = root_.path() / "session.json";
    EXPECT_EQ(answer("workflow/exportSession",
                     fmt::format(R"({{"path":{},"currentSelection":["f"]}})", json::quote(scenario.string()))),
              result_of("7", R"({"written":true})"));
    EXPECT_TRUE(std::filesystem::exists(scenario));
    // A path that leads to no file is not an invalid parameter: the request is well formed, and
    // the answer is a null operation instead of an error.
    EXPECT_EQ(answer("workflow/importSession",
                     fmt::format(R"({{"path":{}}})", json::quote((root_.path() / "missing.json").string()))),
              result_of("7", R"({"operationId":null})"));
    EXPECT_TRUE(answer("workflow/importSession", fmt::format(R"({{"path":{}}})", json::quote(scenario.string())))
                    .starts_with(R"({"jsonrpc":"2.0","id":7,"result":{"operationId":)"));

    // The inspection answers are the controller's own values, unchanged.
    const auto inspected = answer("workflow/inspectGitRepo", R"({"path":"/repo/x"})");
    // The call is recorded by the time the answer arrives, so the count is read without waiting.
    ASSERT_EQ(script.inspect_git_repo.count(), 1u);
    EXPECT_EQ(std::get<0>(script.inspect_git_repo.calls().front()), "/repo/x");
    EXPECT_TRUE(inspected.starts_with(R"({"jsonrpc":"2.0","id":7,"result":{)")) << inspected;
    const auto initialised = answer("workflow/initGitRepo", R"({"path":"/repo/y"})");
    EXPECT_TRUE(initialised.starts_with(R"({"jsonrpc":"2.0","id":7,"result":{)")) << initialised;
    ASSERT_EQ(script.init_git_repo.count(), 1u);
    EXPECT_EQ(std::get<0>(script.init_git_repo.calls().front()), "/repo/y");

    EXPECT_PRED1(
        [](const std::string& r) { return r.starts_with(R"({"jsonrpc":"2.0","id":7,"result":{"operationId":)"); },
        answer("workflow/createOrgAlias", R"({"side":"target","alias":"dev","instanceUrl":"https://x"})"));
    // Unlike the two repository calls above, this command answers with an operation id and does
    // its work separately, so the call has to be waited for.
    ASSERT_TRUE(eventually([&] { return script.create_org_alias.count() == 1; }));
    const auto created = script.create_org_alias.calls().front();
    // The alias comes first and the URL second, both exactly as the request gave them.
    EXPECT_EQ(std::get<0>(created), "dev");
    EXPECT_EQ(std::get<1>(created), "https://x");
}

// A path holding a NUL character would be cut short where it meets the system, so every method that takes
// a path refuses it as an invalid parameter naming the parameter, before anything is read, written or
// run: an export writes no file named like the part before the NUL, an import does not read the file so
// named that lies there, and no repository is inspected, created, listed or checked. The session has a
// source and a selection, so each of these would otherwise go on.
TEST_F(MethodTableTest, APathHoldingANulIsRefusedBeforeAnythingIsReadWrittenOrRun) {
    auto& script = fake_->script;
    answer_empty_listings();
    const auto settled = [this] { return state_kind() == "selecting"; };
    (void)answer("workflow/loadOrgs", "null");
    ASSERT_TRUE(eventually(settled));
    (void)answer("workflow/selectSource",
                 R"({"endpoint":{"kind":"git","path":"/src","branch":{"name":"dev","kind":"local"}}})");
    // No target is chosen in this test, so the listings number one for the source and two for the
    // type.
    ASSERT_TRUE(eventually([&] { return script.list_source_objects.count() == 1 && settled(); }));
    (void)answer("workflow/selectMetadataType", R"({"metadataType":"Flow","currentSelection":["f"]})");
    ASSERT_TRUE(eventually([&] { return script.list_source_objects.count() == 2 && settled(); }));

    // One row for each method that takes a path, with the way to build its parameters and the name
    // the refusal must use.
    struct Case {
        std::string method;
        // The request's parameters around the path (a JSON text) that holds the NUL.
        std::function<std::string(const std::string& path)> params;
        // The name as it appears in the message; for a path inside an endpoint it is the dotted
        // "endpoint.path".
        std::string parameter;
        // The export that first writes a file named like the part before the NUL, for an import to find.
        std::string lying_there;
    };
    // Returns a function that puts the quoted path in front of the remaining parameters. The rest
    // is either empty or starts with its own comma, as in {"path":"...","currentSelection":["f"]}.
    // It is captured by copy because the argument is gone once with_path has returned.
    const auto with_path = [](std::string rest) {
        return [rest](const std::string& path) { return fmt::format(R"({{"path":{}{}}})", path, rest); };
    };
    const auto git_endpoint = [](const std::string& path) {
        return fmt::format(R"({{"endpoint":{{"kind":"git","path":{},"branch":{{"name":"main"}}}}}})", path);
    };
    // Both imports name the export that prepares their file, so the file lying at the shortened
    // path is one the import could really read. For the other rows the folder starts out empty.
    const std::vector<Case> cases = {
        {"workflow/exportSession", with_path(R"(,"currentSelection":["f"])"), "path", ""},
        {"workflow/exportManifest", with_path(R"(,"currentSelection":["f"])"), "path", ""},
        {"workflow/importSession", with_path(""), "path", "workflow/exportSession"},
        {"workflow/importManifest", with_path(""), "path", "workflow/exportManifest"},
        {"workflow/inspectGitRepo", with_path(""), "path", ""},
        {"workflow/initGitRepo", with_path(""), "path", ""},
        {"workflow/selectSource", git_endpoint, "endpoint.path", ""},
        {"workflow/selectTarget", git_endpoint, "endpoint.path", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A new folder for each row keeps the files and events of one method out of the checks of
        // the next.
        TempDir folder;
        // The full name is "abc", a NUL and "def.json"; "abc" is what remains if the text is taken
        // to end at the NUL.
        const std::filesystem::path cut = folder.path() / "abc";
        if (!c.lying_there.empty()) {
            ASSERT_EQ(answer(c.lying_there,
                             fmt::format(R"({{"path":{},"currentSelection":["f"]}})", json::quote(cut.string()))),
                      result_of("7", R"({"written":true})"));
        }
        // The entries, the call count and the watch are all taken after the preparing export, so
        // its own writing is not mistaken for an effect of the refused request.
        const std::set<std::string> entries = entries_of(folder.path());
        const std::size_t calls = use_case_calls();
        // Comparing the entries before and after could not reveal a file that was created and
        // removed in between, so the folder is watched as well.
        FolderWatch watch(folder.path());

        // The NUL is added as a one-character string. Written inside a literal as "\0def.json" it
        // would end the text at once, and nothing would be appended.
        const std::string path = json::quote(cut.string() + std::string(1, '\0') + "def.json");
        EXPECT_EQ(answer(c.method, c.params(path)),
                  error_of("7", protocol::kInvalidParams,
                           fmt::format("Parameter '{}' must not contain a NUL character.", c.parameter)));

        // The refusal must leave the session on the same screen, and the checks below should read
        // it at rest.
        ASSERT_TRUE(eventually(settled));
        // The text searched for includes the opening brace, so an importSummary that is null does
        // not count as an import.
        EXPECT_EQ(answer("workflow/getState", "null").find("importSummary\":{"), std::string::npos);
        EXPECT_EQ(use_case_calls(), calls);
        EXPECT_EQ(watch.drain(), std::vector<std::string>{}) << "the folder was touched";
        EXPECT_EQ(entries_of(folder.path()), entries);
    }
}

// Checks the mapping from each override error to the code and sentence a client receives, without
// a dispatcher or a session.
TEST(SourceOverrideRefusal, KeepsTheSentenceAndTellsRequestFaultsApart) {
    using Error = app::SourceOverrideError;
    struct Case {
        Error::Variant error;
        std::int64_t code;
        std::string message;
    };
    // Errors about the edit or the row it names are invalid parameters: not an own document, not
    // deployable, too long, holding a NUL, or an unsafe path. Errors that depend on the
    // comparison, its content or the disk are server errors. The limit and the component name are
    // placed into their sentences, and the text of an Io error is passed on unchanged.
    const std::vector<Case> cases = {
        {Error::NotInComparison{}, protocol::kServerError,
         "The requested component is not part of the active comparison."},
        {Error::NotOwnDocument{}, protocol::kInvalidParams,
         "Only a metadata document that belongs entirely to this row can be edited."},
        {Error::NotDeployable{}, protocol::kInvalidParams,
         "This row is not deployable, so its document cannot be edited."},
        {Error::TooLong{2000000}, protocol::kInvalidParams, "The edited document is longer than 2000000 characters."},
        {Error::HoldsNul{}, protocol::kInvalidParams,
         "The edited document holds a NUL character (U+0000), which no metadata document may hold."},
        {Error::UnsafePath{}, protocol::kInvalidParams, "The component name does not render a safe file path."},
        {Error::NoContent{"Flow.f"}, protocol::kServerError,
         "The edited component Flow.f carries no content to replace."},
        {Error::SessionClosed{}, protocol::kServerError,
         "The comparison session has been closed; the workspace has been removed."},
        {Error::Io{"disk full"}, protocol::kServerError, "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto refusal = source_override_refusal(Error(c.error));
        EXPECT_EQ(refusal.code, c.code);
        EXPECT_EQ(refusal.message, c.message);
    }
}

// A path starting with "~" must be expanded before the use case sees it, so the recorded path is
// the resolved one and not the text of the request.
TEST_F(MethodTableTest, RepositoryPathsAreResolvedBeforeTheCommand) {
    (void)answer("workflow/inspectGitRepo", R"({"path":"~/projects/app"})");
    ASSERT_EQ(fake_->script.inspect_git_repo.count(), 1u);
    // This check uses the same resolver the expectation is about, so it also holds where no home
    // directory is found.
    EXPECT_EQ(std::get<0>(fake_->script.inspect_git_repo.calls().front()),
              git::repo_path::resolve_repo_path_input("~/projects/app", git::repo_path::home_directory()));
    // With a known home the result is spelled out independently of the resolver: for a home of
    // /home/u it must be /home/u/projects/app.
    if (const auto home = git::repo_path::home_directory()) {
        EXPECT_EQ(std::get<0>(fake_->script.inspect_git_repo.calls().front()), *home / "projects/app");
    }
}

TEST(StandInServices, RememberEndpointsInTheDataDirectory) {
    TempDir root;
    const auto parts = server::stand_in_service_factory(cli::CliCommandCache::create())(root.path(), nullptr, nullptr);
    // The cast gives null if the factory supplied another kind of memory, and the assertion then
    // stops the test before the pointer is used. The pointer is borrowed from parts, which has to
    // outlive it.
    const auto* memory = dynamic_cast<const endpoint_memory::FileEndpointMemory*>(parts.endpoint_memory.get());
    ASSERT_NE(memory, nullptr);
    // The directory must be the discovered one, and discover() is not given the workspace root, so
    // remembered endpoints do not depend on which workspace is open.
    EXPECT_EQ(memory->data_directory(), endpoint_memory::FileEndpointMemory::discover().data_directory());
}

}  // namespace
}  // namespace ambrel::dispatch
