#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "deploy_fixtures.hpp"
#include "selection_support.hpp"
#include "support/test_paths.hpp"

namespace ambrel::workflow {
namespace {

using namespace testing;
using data::bundles::transfer::FixOutcome;
using data::bundles::transfer::HealthReport;
using domain::DeployMode;
using domain::FlsMode;
using Events = std::vector<std::string>;

// Each key names the same component as the row helper beneath it, field to field, Apex class to
// Apex class and bundle to bundle. Selections are made by key and a comparison holds rows, so a
// key without its row in the session selects nothing deployable; the "nothing deployable" case
// further down relies on exactly that by choosing kApex in a session that has only the field row.
const domain::ComponentKey kField = key(MetadataType::CustomField, "Account.X__c");
const domain::ComponentKey kApex = key(MetadataType::ApexClass, "SvcTest");
const domain::ComponentKey kBundle = key(MetadataType::ProductBundle, "Bundle");

domain::ComponentDifference field_row() { return row(MetadataType::CustomField, "Account.X__c"); }
domain::ComponentDifference apex_row() { return row(MetadataType::ApexClass, "SvcTest"); }
// The Records scope is what sets this row apart from the other two. A selection holding it passes
// through the target health check before anything else, and it can be deployed in best effort
// only, so ValidateOnly is refused with kRecordsRefusal.
domain::ComponentDifference bundle_row() {
    return row(MetadataType::ProductBundle, "Bundle", ChangeKind::Update, MetadataDeployScope::Records);
}

// The three refusals are compared with the screen's error_message word for word, so a change of
// wording in the controller has to be made here too.
constexpr std::string_view kRecordsRefusal = "Records cannot roll back and deploy in Best Effort only.";
constexpr std::string_view kProductionRefusal =
    "Best effort is not available against a production org. Use Validate or Deploy instead.";
constexpr std::string_view kGitRefusal = "Validate is not available for a git target. Use Deploy instead.";

// Sums the calls of the five use cases a deploy request can lead to. Tests take the sum before and
// after a command: equal sums show that the refusal came before any work reached the target. The
// quick deploy has a counter of its own and is not part of this sum.
std::size_t use_case_calls(const DeployRoad& road) {
    const auto& script = road.h.use_cases->script;
    return script.deploy.count() + script.check_target_health.count() + script.list_apex_tests.count() +
           script.match_fls_containers.count() + script.fix_target_health.count();
}

// Looks only at the first step a deploy request takes, so nothing is settled: the checks see the
// operation just begun, before its work has run. The rows show the precedence. Apex tests are
// listed before containers are matched even when FLS is asked for, a record row goes to the health
// check, and an Apex class bound for a git target deploys directly because no tests are listed
// there.
TEST(DeployRequest, RoutesBySelection) {
    struct Case {
        std::string name;
        SessionSpec spec;
        app::compare::SelectedKeys selected;
        FlsMode fls;
        std::string operation;
        // The review stays on the screen while a preparatory operation (test listing, container
        // matching, health check) runs. Only a route that goes directly to the deploy changes the
        // screen at once.
        std::string screen;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"plain field", {{field_row()}}, {kField}, FlsMode::None, "deploy", "deploying"},
        {"field with FLS", {{field_row()}}, {kField}, FlsMode::Additive, "matchFls", "reviewing"},
        {"apex class even with FLS", {{apex_row(), field_row()}}, {kApex, kField}, FlsMode::All, "listApexTests",
         "reviewing"},
        {"changed product bundle", {{bundle_row()}}, {kBundle}, FlsMode::None, "checkTargetHealth", "reviewing"},
        {"git target never lists tests", {{apex_row()}, true}, {kApex}, FlsMode::None, "deploy", "deploying"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployRoad road(c.spec);
        const auto id = road.h.controller->deploy(c.selected, c.fls, DeployMode::BestEffort);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(road.h.controller->state_snapshot().active_operation, c.operation);
        EXPECT_EQ(road.h.kind(), c.screen);
        const auto snapshot = road.snapshot();
        ASSERT_TRUE(snapshot.has_value());
        // The request is kept in the snapshot as soon as it is accepted, because the later
        // confirmation screens build on it.
        EXPECT_EQ(snapshot->selected, c.selected);
        EXPECT_EQ(snapshot->fls_mode, c.fls);
        // A decision is recorded when the user answers the target health screen, or carried over
        // from earlier fixes in the same session. A first request has neither, even on the route
        // that starts with the health check.
        EXPECT_FALSE(snapshot->decision.has_value());
    }
}

// A production org refuses best effort alone. This is the counterpart of the "best effort on
// production" case: the same row and target class, accepted because the mode is ValidateOnly.
TEST(DeployRequest, ValidationAgainstProductionStartsTheDeploy) {
    DeployRoad road({{field_row()}, false, app::TargetOrgClass::Production});
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::ValidateOnly));
    EXPECT_EQ(road.h.kind(), "deploying");
    EXPECT_EQ(std::get<DeployingState>(*road.h.state()).deploy_mode, DeployMode::ValidateOnly);
}

// Two separate reasons for a refusal are tried in turn. First another operation holds the
// controller while the review is still shown; then the controller is closed, after which the
// confirmations and the quick deploy must answer nothing as well. A single sum at the end covers
// both halves, so a call started by either would show up there.
TEST(DeployRequest, RefusedWhileAnOperationRunsOrAfterClose) {
    DeployRoad road({{field_row()}});
    ASSERT_TRUE(road.h.start_keeping(OperationKind::MatchFls));
    EXPECT_EQ(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort), std::nullopt);
    EXPECT_EQ(road.h.kind(), "reviewing");
    road.h.settle();
    road.h.controller->close();
    EXPECT_EQ(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort), std::nullopt);
    EXPECT_EQ(road.h.controller->confirm_tests({}, std::nullopt), std::nullopt);
    EXPECT_EQ(road.h.controller->confirm_fls_containers({}, std::nullopt), std::nullopt);
    EXPECT_EQ(road.h.controller->quick_deploy(), std::nullopt);
    EXPECT_EQ(use_case_calls(road), 0U);
}

// The reference for a deploy that goes well. The other Deploy tests change one condition each and
// are best read against the checks made here.
TEST(Deploy, SuccessShowsResultsLogsTheOutcomeAndClosesTheSession) {
    DeployRoad road({{field_row()}});
    auto summary = summary_with_details("deployed");
    // The ticket is set so that the comparison of the whole summary below also proves that it
    // reaches the results screen; without it a later quick deploy is refused.
    summary.quick_deploy = domain::QuickDeployTicket{"0Af1", "tgt", 1};
    road.h.use_cases->script.deploy.answer(summary);
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::ValidateOnly));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "results");
    EXPECT_EQ(std::get<ResultsState>(*road.h.state()).summary, summary);
    EXPECT_EQ(road.probe.close_count(), 1);
    EXPECT_EQ(road.h.copy_of_state().current_session, nullptr);
    // The order matters, not just the set: the outcome is logged inside the operation, before the
    // event that ends it.
    EXPECT_EQ(road.h.log_events(), (Events{"operationStarted", "deployOutcome", "operationFinished"}));
    const auto calls = road.h.use_cases->script.deploy.calls();
    ASSERT_EQ(calls.size(), 1U);
    // The recorded call is a tuple in the order of the use case's parameters. Index 1 is the
    // selection, 3 the container choice, 4 the deploy mode and 5 the Apex test configuration.
    // Indexes 3 and 5 are nullopt here because neither confirmation screen was visited; a visited
    // screen on which nothing was chosen passes an empty value instead, as the FlsContainers tests
    // show for the containers.
    EXPECT_EQ(std::get<1>(calls[0]), (app::compare::SelectedKeys{kField}));
    EXPECT_EQ(std::get<3>(calls[0]), std::nullopt);
    EXPECT_EQ(std::get<4>(calls[0]), DeployMode::ValidateOnly);
    EXPECT_EQ(std::get<5>(calls[0]), std::nullopt);
}

// The controller's own close of the session comes after the results (the deploy closed it as it ended; this one
// tries again where that failed): when it runs, the results screen is already on its way to the front end.
TEST(Deploy, TheResultsAreSentBeforeTheComparesWorkspaceIsRemoved) {
    // What the front end would have been shown had its executor run everything queued for it by the close.
    std::optional<std::string> shown_at_close;
    // The callback needs the harness, but the harness is part of the road, which is built from the
    // spec that holds the callback. The pointer breaks that circle: it is null until the road
    // exists and is set before settle() can run a close. Both captured variables are declared
    // before the road and so outlive it.
    Harness* harness = nullptr;
    SessionSpec spec{{field_row()}};
    spec.on_close = [&] {
        // Draining the UI queue at this very moment freezes what has been sent so far. If the
        // controller closed the session first and queued the results afterwards, the screen read
        // on the next line would still be the deploying one.
        harness->ui->run_all();
        shown_at_close = harness->kind();
    };
    DeployRoad road(std::move(spec));
    harness = &road.h;
    road.h.use_cases->script.deploy.answer(summary_with_details("deployed"));
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::ValidateOnly));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "results");
    // Comparing the optional with the text also fails when the callback never ran, since an empty
    // optional equals no string.
    EXPECT_EQ(shown_at_close, "results");
    EXPECT_EQ(road.probe.close_count(), 1);
}

// Removing the workspace is cleanup after the real work, so its failure must not cost the user the
// outcome of a deploy that has already happened. The failure is logged, and the session is kept in
// a list for a later operation to dispose of.
TEST(Deploy, AFailedWorkspaceRemovalAfterSuccessStillShowsTheResults) {
    // The last value makes the session's first close fail and lets a later one succeed, which is
    // what the checks at the end of the test depend on.
    DeployRoad road({{field_row()}, false, app::TargetOrgClass::NonProduction, false, 1});
    auto summary = summary_with_details("deployed");
    summary.quick_deploy = domain::QuickDeployTicket{"0Af1", "tgt", 1};
    road.h.use_cases->script.deploy.answer(summary);
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::ValidateOnly));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "results");
    // The quick-deploy ticket survives.
    EXPECT_EQ(std::get<ResultsState>(*road.h.state()).summary.quick_deploy, summary.quick_deploy);
    // Compared with a clean success there is one more event, "failure", and it falls after the
    // outcome and before the end of the operation. The operation still finishes as a successful
    // one.
    EXPECT_EQ(road.h.log_events(), (Events{"operationStarted", "deployOutcome", "failure", "operationFinished"}));
    const State state = road.h.copy_of_state();
    // The pending entry must be the very session of this road. If it were dropped here, nothing
    // would be left from which the later operation could remove the workspace.
    ASSERT_EQ(state.awaiting_disposal.size(), 1U);
    EXPECT_EQ(state.awaiting_disposal[0], road.session());
    // The next operation that takes the sessions awaiting disposal removes it.
    ASSERT_TRUE(road.h.inner().begin_operation_if(OperationKind::LoadOrgs, true, true, std::nullopt));
    road.h.settle();
    // The count is one although a close was attempted both at the end of the deploy and now: the
    // failed attempt does not count.
    EXPECT_EQ(road.probe.close_count(), 1);
}

// The request itself is accepted and returns an operation id, because the refusal happens only
// when the work is handed to the background executor. The deploy task then never runs, so it
// cannot close the session as it ends; the controller has to do that on this path, or the
// workspace would be left behind.
TEST(Deploy, ARefusedBackgroundExecutorClosesTheSession) {
    DeployRoad road({{field_row()}});
    road.h.background->refuse(true);
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort));
    road.h.settle();
    EXPECT_EQ(as_error(*road.h.state()).details, "Background executor rejected the deployment.");
    EXPECT_EQ(road.probe.close_count(), 1);
    EXPECT_EQ(road.h.use_cases->script.deploy.count(), 0U);
}

// A failed deploy gives up the comparison just as a successful one does: the session is closed
// once and is no longer current. The text of the use case's failure is passed on as the details of
// the error screen.
TEST(Deploy, AFailureClosesTheSessionAndShowsTheError) {
    DeployRoad road({{field_row()}});
    road.h.use_cases->script.deploy.answer(std::unexpected(app::WorkflowFailure::operation("target said no")));
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "error");
    EXPECT_EQ(as_error(*road.h.state()).details, "target said no");
    EXPECT_EQ(road.probe.close_count(), 1);
    EXPECT_EQ(road.h.copy_of_state().current_session, nullptr);
}

TEST(Deploy, AnExceptionInsideTheUseCaseBecomesTheErrorScreen) {
    DeployRoad road({{field_row()}});
    // The parameter pack accepts whatever arguments the use case is called with. The return type
    // has to be written out: the body only throws, so it would otherwise be deduced as void and
    // not fit the scripted signature.
    road.h.use_cases->script.deploy.answer_with(
        [](auto&&...) -> app::UseCaseResult<deployment::DeploymentSummary> { throw std::runtime_error("bad state"); });
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort));
    road.h.settle();
    // The exception's what() text becomes the details. From here on the path is the same as for a
    // returned failure, including the single close of the session.
    EXPECT_EQ(as_error(*road.h.state()).details, "bad state");
    EXPECT_EQ(road.probe.close_count(), 1);
}

// A cancel that arrives before the queued task has run. The task must notice on starting that its
// operation is over, call no use case, and still close the session, because by then nothing else
// owns that duty.
TEST(Deploy, ADeployTaskThatFindsItselfSupersededClosesTheSessionAndDeploysNothing) {
    DeployRoad road({{field_row()}});
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort));
    // There is no settle() between the request and the cancel. That gap is the point of the test:
    // the deploy is still waiting in the queue when its operation is ended.
    ASSERT_TRUE(road.h.controller->cancel_operation(std::nullopt));
    road.h.settle();
    EXPECT_EQ(road.h.use_cases->script.deploy.count(), 0U);
    EXPECT_EQ(road.h.kind(), "error");
    EXPECT_EQ(road.probe.close_count(), 1);
}

// Once a deploy has begun to change its target, a cancel no longer throws its outcome away: a commit
// being written goes on (the cancel and a new comparison are refused) and a deploy job sent to an org
// is left to the org, its command stopped; both end on their results. Before anything was sent the
// cancel ends the deploy at once, as every cancel does.
TEST(Deploy, ACancelAfterTheTargetChangedEndsOnTheResults) {
    struct Case {
        std::string name;
        bool git_target;
        // Empty means that the work never announces a change to the target, which stands for a
        // cancel arriving before anything was sent.
        std::optional<domain::TargetChange> change;
        // The next two fields differ in whose view they take. cancel_answer is what the user's
        // command is told, work_cancelled is what the running work sees on its token. For a commit
        // being written both are false: the cancel is refused and the work is left alone. For a
        // job already sent both are true, yet the run still ends on its results.
        bool cancel_answer;
        bool work_cancelled;
        std::string final_kind;
    };
    const std::vector<Case> cases = {
        {"commit being written", true, domain::TargetChange::Unstoppable, false, false, "results"},
        {"job sent to the org", false, domain::TargetChange::Sent, true, true, "results"},
        {"nothing sent yet", false, std::nullopt, true, true, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployRoad road({{field_row()}, c.git_target});
        std::optional<bool> cancelled;
        // The outer optional tells whether restart() was called at all, the inner one is its
        // answer. A refused restart is thus an engaged outer optional holding nullopt, which a
        // single optional could not tell apart from a restart that was never tried.
        std::optional<std::optional<std::uint64_t>> restarted;
        bool work_cancelled = false;
        // The commands are issued from inside the use case, so they reach the controller exactly
        // while the deploy is at work. The lambda refers to variables of this loop round, which is
        // sound because settle() runs it before the round ends. The last of its seven arguments is
        // the token; the others are not needed.
        road.h.use_cases->script.deploy.answer_with(
            [&](auto&&, auto&&, auto&&, auto&&, auto&&, auto&&,
                const domain::CancellationToken& token) -> app::UseCaseResult<deployment::DeploymentSummary> {
                if (c.change) {
                    // Announcing the change succeeds because nothing has been cancelled yet. From
                    // this point on a cancel is judged by the kind of change announced.
                    EXPECT_TRUE(token.begin_target_change(*c.change));
                }
                cancelled = road.h.controller->cancel_operation(std::nullopt);
                if (c.git_target) restarted = road.h.controller->restart();
                work_cancelled = token.is_cancelled();
                // Work that saw the cancel before it sent anything changes nothing more.
                if (c.change) {
                    // Trying to announce another change shows what the cancel did to work in
                    // progress. After Unstoppable the cancel was refused, so the token still
                    // agrees and the call returns true; after Sent the token is cancelled and the
                    // call returns false, which stops any further change.
                    EXPECT_EQ(token.begin_target_change(domain::TargetChange::Sent), !work_cancelled);
                }
                return summary_with_details("deployed");
            });
        ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort));
        road.h.settle();
        EXPECT_EQ(cancelled, c.cancel_answer);
        EXPECT_EQ(work_cancelled, c.work_cancelled);
        if (c.git_target) {
            // A new comparison would throw away the commit's outcome: refused like every command now.
            ASSERT_TRUE(restarted.has_value());
            EXPECT_EQ(*restarted, std::nullopt);
        }
        if (c.final_kind == "results") {
            EXPECT_EQ(road.h.kind(), "results");
            EXPECT_EQ(std::get<ResultsState>(*road.h.state()).summary.details, "deployed");
            // The operation must be over as well. A cancel that only changed the screen could
            // leave an active operation that blocks every later command.
            EXPECT_FALSE(road.h.controller->state_snapshot().active_operation.has_value());
            EXPECT_EQ(road.probe.close_count(), 1);
        }
    }
}

// What the selection side holds, as a later screen shows it or the next run reads it. At namespace
// scope, not in the test's body: g++ 12 first meets the comparison of a class local to a function in
// the unevaluated return type by which `std::optional`'s `operator==` constrains itself (here for two
// `std::optional<Selection>`), and then never instantiates the library comparisons its members call
// (of `std::optional` and `std::map`). A Debug build links against copies other files emit; an
// optimised build, whose other files inline them, has none and fails to link.
struct Selection {
    std::optional<endpoint::DeployEndpoint> source;
    std::optional<endpoint::DeployEndpoint> target;
    ManifestSelection manifest;
    MetadataType current_type = MetadataType::CustomField;
    std::optional<ExternalKeyStatus> external_keys;
    // Records only whether a scenario is waiting, not which one. The state starts without one, so
    // an import that slipped through and left one pending would turn this to true.
    bool pending_scenario = false;
    // Defaulted, so that a member added to the struct takes part in the before and after
    // comparison without further work.
    bool operator==(const Selection&) const = default;
};

// Once a deploy has sent its job to the org (or writes its commit to a branch), a command that would
// begin another operation is refused whole: it answers no operation and changes nothing the user sees
// or the next run reads (screen, endpoints, member selection, listed type, remembered endpoints), the
// deploy's work is not cancelled, and the deploy ends on its own results. Some commands act only on
// the selection screen, which a refusal shown before the job was sent may have put in place of the
// deploy's screen.
TEST(Deploy, ACommandThatBeginsAnOperationWhileTheJobRunsInTheOrgChangesNothing) {
    using Command = std::function<std::optional<std::uint64_t>(const WorkflowController&)>;
    struct Case {
        std::string name;
        // True for commands that act only on the selection screen. For these the test first brings
        // that screen up in place of the deploy's, since on the deploying screen they would be
        // refused for being on the wrong screen and the rule under test would not be reached.
        bool on_selection_screen;
        Command command;
    };
    ambrel::testing::TempDir temp;
    const auto manifest_file = temp.path() / "package.xml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before any command reads it. It selects member B while the prepared state
    // selects A, so an import that was accepted by mistake would show up in the compared
    // selection.
    std::ofstream(manifest_file) << R"(<?xml version="1.0" encoding="UTF-8"?>
<Package xmlns="http://soap.sforce.com/2006/04/metadata">
    <types><members>B</members><name>ApexClass</name></types>
    <version>65.0</version>
</Package>
)";
    const auto scenario_file = temp.path() / "scenario.json";
    // Both sides name the alias "other", which is listed but is neither the source nor the target
    // of the prepared state. An accepted import would therefore change the endpoints and not
    // merely repeat them.
    std::ofstream(scenario_file) << R"({"version": 4, "capturedAt": 1, "source": {"kind": "org", "alias": "other"},
        "target": {"kind": "org", "alias": "other"}, "comparisonManifest": {"ApexClass": ["B"]}})";
    // This file is never written. The command would fail on reading it anyway, and the test shows
    // that even such a failure leaves the screen alone while the job runs.
    const auto unreadable_file = temp.path() / "missing.json";
    // Builds a compare command for a given choice of names. The names are captured by value
    // because the command is stored in the table and runs long after this call. With an empty set
    // the compare has a reason of its own to be refused, and that refusal must not replace the
    // screen either.
    const auto compare = [](std::set<std::string> names) -> Command {
        return [names](const WorkflowController& controller) {
            return controller.compare_with_options(names, metadata_types::LayoutComparisonMode::Whole, false, false);
        };
    };
    // The rows come in two groups, first the commands sent while the deploying screen shows, then
    // those sent from the selection screen. Some appear in both, such as the compare and the
    // listed source, because the same command takes a different way through the controller on each
    // screen. The alias "gone" is missing from the list of orgs prepared below, so choosing it is
    // refused for a reason that has nothing to do with the deploy.
    const std::vector<Case> cases = {
        {"new comparison", false, [](const WorkflowController& controller) { return controller.restart(); }},
        {"org load", false, [](const WorkflowController& controller) { return controller.load_orgs(); }},
        {"compare", false, compare({"B"})},
        {"compare refused for its choice", false, compare({})},
        {"a listed source", false,
         [](const WorkflowController& controller) { return controller.select_source_endpoint(org("other")); }},
        {"a source the org list lacks", false,
         [](const WorkflowController& controller) { return controller.select_source_endpoint(org("gone")); }},
        {"a source branch git would refuse", false,
         [](const WorkflowController& controller) {
             return controller.select_source_endpoint(testing::git_endpoint("/repos/app", "bad..name"));
         }},
        {"back to the selection", false,
         [](const WorkflowController& controller) { return controller.back_to_selection(); }},
        {"deploy again", false,
         [](const WorkflowController& controller) {
             return controller.deploy({kField}, FlsMode::None, DeployMode::BestEffort);
         }},
        {"target health answer", false,
         [](const WorkflowController& controller) {
             return controller.confirm_target_health(TargetHealthAction{TargetHealthAction::Deploy{}});
         }},
        {"tests confirmed", false,
         [](const WorkflowController& controller) { return controller.confirm_tests({}, std::nullopt); }},
        {"containers confirmed", false,
         [](const WorkflowController& controller) { return controller.confirm_fls_containers({}, std::nullopt); }},
        {"quick deploy", false, [](const WorkflowController& controller) { return controller.quick_deploy(); }},
        {"compare on the selection screen", true, compare({"B"})},
        {"another metadata type", true,
         [](const WorkflowController& controller) {
             return controller.select_metadata_type(MetadataType::Flow, {"B"});
         }},
        {"a listed source on the selection screen", true,
         [](const WorkflowController& controller) { return controller.select_source_endpoint(org("other")); }},
        {"manifest import", true,
         [&](const WorkflowController& controller) { return controller.import_manifest(manifest_file); }},
        {"session import", true,
         [&](const WorkflowController& controller) { return controller.import_session(scenario_file); }},
        {"unreadable session file", true,
         [&](const WorkflowController& controller) { return controller.import_session(unreadable_file); }},
        {"org alias", true,
         [](const WorkflowController& controller) {
             return controller.create_org_alias(EndpointSide::Target, "fresh", "https://login.salesforce.com");
         }},
        {"org preparation inspected", true,
         [](const WorkflowController& controller) { return controller.inspect_org_preparation(); }},
        {"org preparation applied", true,
         [](const WorkflowController& controller) { return controller.apply_org_preparation(); }},
    };
    // Both kinds of change must hold off a new operation, though they treat a cancel differently,
    // so the whole table is run once for each.
    const std::pair<const char*, domain::TargetChange> changes[] = {
        {"job sent", domain::TargetChange::Sent}, {"commit being written", domain::TargetChange::Unstoppable}};
    for (const auto& [change_name, change] : changes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(change_name);
            DeployRoad road({{field_row()}});
            // Records what the controller writes about remembered endpoints. Its number of writes
            // is compared later, which catches a refused command that still stores its endpoint
            // for the next run.
            auto memory = std::make_shared<RecordingMemory>();
            use_memory(road.h, memory);
            road.h.set_current_session(road.session());
            // Fills the selection side with values that an accepted command would visibly alter: a
            // source and target other than "other", member A chosen out of A and B, a listing in
            // the cache, and an external key status tied to the pair src and tgt. With empty
            // defaults many unwanted changes would go unnoticed.
            show_selecting(road.h, [](State& state) {
                state.orgs = listed_orgs({"src", "tgt", "other"});
                state.source = org("src");
                state.target = org("tgt");
                state.current_type = MetadataType::ApexClass;
                state.manifest = {{MetadataType::ApexClass, {"A"}}};
                state.listing_cache[strategy_of(MetadataType::ApexClass)] = members({"A", "B"});
                state.external_key_pair = std::pair(std::string("src"), std::string("tgt"));
                state.external_key_status = ExternalKeyStatus::Present;
            });
            // The review is shown again afterwards because a deploy is accepted only there. The
            // selection values set above stay in the state behind it, and those are what the
            // snapshots read.
            road.h.inner().transition(
                ReviewingState{road.session(), road.session()->ui_differences(), std::nullopt, std::nullopt});
            road.h.settle();
            // Copies the values out while the state is held through with_state, so the two
            // snapshots are independent of each other and of later changes.
            const auto selection = [&road] {
                return with_state(road.h, [](const State& state) {
                    return Selection{state.source,
                                     state.target,
                                     state.manifest,
                                     state.current_type,
                                     state.external_key_status,
                                     state.pending_scenario.has_value()};
                });
            };
            // Set only if the command really ran inside the use case. The check on the outer
            // optional after settle() keeps a deploy that never started from passing as a refusal.
            std::optional<std::optional<std::uint64_t>> answer;
            std::uint64_t id_before = 0;
            std::uint64_t id_after = 0;
            // Holding shared pointers to both screens allows a comparison by identity. The old
            // screen stays alive through its pointer, so a new one cannot turn up at the same
            // address and be mistaken for it.
            std::shared_ptr<const WorkflowState> screen_before;
            std::shared_ptr<const WorkflowState> screen_after;
            std::optional<Selection> selection_before;
            std::optional<Selection> selection_after;
            // Starts as true so that the final check fails unless the lambda ran and read the
            // token.
            bool work_cancelled = true;
            road.h.use_cases->script.deploy.answer_with(
                [&](auto&&, auto&&, auto&&, auto&&, auto&&, auto&&,
                    const domain::CancellationToken& token) -> app::UseCaseResult<deployment::DeploymentSummary> {
                    EXPECT_TRUE(token.begin_target_change(change));
                    // The first readings are taken after the change was announced and directly
                    // before the command, the second ones directly after it. Whatever differs
                    // between them is the command's doing, not that of the deploy's start or of
                    // the step that brought up the selection screen.
                    id_before = road.h.controller->state_snapshot().operation_id;
                    screen_before = road.h.state();
                    selection_before = selection();
                    answer = c.command(*road.h.controller);
                    id_after = road.h.controller->state_snapshot().operation_id;
                    screen_after = road.h.state();
                    selection_after = selection();
                    work_cancelled = token.is_cancelled();
                    return summary_with_details("deployed");
                });
            ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort));
            if (c.on_selection_screen) {
                // Refused before the job goes out: the selection screen takes the deploy screen's place.
                EXPECT_EQ(road.h.controller->select_source_endpoint(org("gone")), std::nullopt);
                // From here on the deploy is still the active operation while the selection screen
                // is shown. This is the one situation in which the commands of the second group
                // reach the controller on their own screen with a job running.
                ASSERT_EQ(road.h.kind(), "selecting");
            }
            // Counted after the refused "gone" source, so that only writes caused by the command
            // under test could change the number.
            const std::size_t remembered_before = memory->written().size();
            road.h.settle();
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*answer, std::nullopt);
            EXPECT_EQ(id_after, id_before);
            // The pointers must be equal, not just the contents: even republishing an identical
            // screen would count as a change. The kinds are printed on failure because an address
            // says nothing useful.
            EXPECT_EQ(screen_after.get(), screen_before.get())
                << kind_name(*screen_before) << " became " << kind_name(*screen_after);
            EXPECT_EQ(kind_name(*screen_before), c.on_selection_screen ? "selecting" : "deploying");
            EXPECT_TRUE(selection_after == selection_before);
            EXPECT_EQ(memory->written().size(), remembered_before);
            EXPECT_FALSE(work_cancelled);
            // The results replace whatever is shown, also where the selection screen had taken the
            // place of the deploy's, so the outcome of the job is not lost.
            ASSERT_EQ(road.h.kind(), "results");
            EXPECT_EQ(std::get<ResultsState>(*road.h.state()).summary.details, "deployed");
            const auto& script = road.h.use_cases->script;
            // Covers the use cases that the commands in the table would have started. Together
            // with the single deploy call below, which also rules out the "deploy again" row, it
            // shows that nothing ran beside the original job.
            EXPECT_EQ(script.list_orgs.count() + script.list_source_objects.count() +
                          script.compare_endpoints_with_settings.count() + script.create_org_alias.count() +
                          script.inspect_org_preparation.count() + script.apply_org_preparation.count() +
                          script.check_external_keys.count(),
                      0U);
            EXPECT_EQ(script.deploy.count(), 1U);
            EXPECT_EQ(road.h.log_events(), (Events{"operationStarted", "deployOutcome", "operationFinished"}));
        }
    }
}

// The target health screen: (findings of the first check) -> screen and route.
TEST(TargetHealth, FirstCheckWithoutFindingsGoesStraightOnToTheDeploy) {
    DeployRoad road({{bundle_row()}});
    // A report without findings, which on the first check means that there is nothing to ask the
    // user. The same empty report after a fix or a recheck keeps the screen open, as later tests
    // show.
    road.h.use_cases->script.check_target_health.answer(HealthReport{});
    road.h.use_cases->script.deploy.answer(summary_with_details("deployed"));
    ASSERT_TRUE(road.h.controller->deploy({kBundle}, FlsMode::None, DeployMode::BestEffort));
    road.h.settle();
    EXPECT_EQ(road.h.kind(), "results");
    const auto kinds = road.kinds_seen();
    // The final screen alone could hide a health screen that flashed past, so all the kinds the
    // front end was shown are searched.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "targetHealth"), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "deploying"), 1);
    // The check and the deploy are two operations, each with its own start and end. The second
    // begins only after the first has finished, although the user sent a single request.
    EXPECT_EQ(road.h.log_events(), (Events{"operationStarted", "targetHealthCheck", "operationFinished",
                                           "operationStarted", "deployOutcome", "operationFinished"}));
}

TEST(TargetHealth, FindingsFixesAndTheDeployDecision) {
    DeployRoad road({{bundle_row()}});
    HealthReport report;
    // The first argument says whether a finding can be fixed, the last is the id of its record.
    // Indexes 0 and 2 can be fixed and index 1 cannot; the choices below are indexes into this
    // list.
    report.findings = {finding(true, "Bundle A", "a0A1"), finding(false, "Other"), finding(true, "Bundle C", "a0A3")};
    road.h.use_cases->script.check_target_health.answer(report);
    ASSERT_TRUE(road.h.controller->deploy({kBundle}, FlsMode::None, DeployMode::BestEffort));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "targetHealth");
    EXPECT_EQ(std::get<TargetHealthState>(*road.h.state()).report, report);

    // Invalid choices republish the screen and start nothing.
    for (const std::set<std::size_t>& chosen : {std::set<std::size_t>{}, {1}, {0, 5}}) {
        SCOPED_TRACE(::testing::PrintToString(chosen));
        road.h.seen->clear();
        // Each of the three choices breaks one rule. The empty set fixes nothing, {1} names a
        // finding that cannot be fixed, and {0, 5} contains an index past the end of the three
        // findings. The last is refused as a whole, although its index 0 would be valid alone.
        EXPECT_EQ(road.h.controller->confirm_target_health({TargetHealthAction::Fix{chosen}}), std::nullopt);
        road.h.settle();
        EXPECT_EQ(road.kinds_seen(), (std::vector<std::string>{"targetHealth"}));
        EXPECT_EQ(road.h.use_cases->script.fix_target_health.count(), 0U);
    }

    // A fix deletes records of two objects and is refused one record; the check after it finds one left.
    FixOutcome outcome;
    outcome.deleted = {{"Product2", 2}, {"Account", 1}};
    outcome.refused = {{"a0A3", "locked"}};
    road.h.use_cases->script.fix_target_health.answer(outcome);
    HealthReport after;
    after.findings = {finding(false, "Other")};
    road.h.use_cases->script.check_target_health.answer(after);
    ASSERT_TRUE(road.h.controller->confirm_target_health({TargetHealthAction::Fix{{0, 2}}}));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "targetHealth");
    const auto& screen = std::get<TargetHealthState>(*road.h.state());
    EXPECT_EQ(screen.report, after);
    // The fix reports a refusal by record id. The screen shows the title instead, found through
    // the finding with that id: a0A3 belongs to index 2, hence "Bundle C". The lookup has to use
    // the findings from before the fix, because the new report no longer contains that record.
    EXPECT_EQ(screen.fix_refusals, (std::vector<std::string>{"Bundle C: locked"}));
    EXPECT_EQ(std::get<2>(road.h.use_cases->script.fix_target_health.calls()[0]), (std::set<std::size_t>{0, 2}));
    const auto accumulated = road.accumulated();
    ASSERT_TRUE(accumulated.has_value());
    // Two Product2 records and one Account make 3. The refused record is not part of the sum.
    EXPECT_EQ(accumulated->total_deleted(), 3U);
    const auto snapshot = road.snapshot();
    ASSERT_TRUE(snapshot && snapshot->decision);
    // The decision keeps the refusals as the fix reported them, with ids, next to the readable
    // lines made for the screen.
    EXPECT_EQ(std::get<FixAndDeploy>(*snapshot->decision).refused, outcome.refused);

    // Deploying with one finding left records the fix and the finding in front of the details.
    road.h.use_cases->script.deploy.answer(summary_with_details("deployed"));
    ASSERT_TRUE(road.h.controller->confirm_target_health({TargetHealthAction::Deploy{}}));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "results");
    // The health lines go in front of the deploy's own details. Objects are listed by name, so
    // Account precedes Product2 although the outcome named them the other way round, and the one
    // finding counted as unfixed is "Other" from the second report.
    EXPECT_EQ(std::get<ResultsState>(*road.h.state()).summary.details,
              "Target fix: Account: 1 deleted, Product2: 2 deleted, 1 refused (Bundle C: locked).\n"
              "Target health check: deployed without fixing 1 findings.\ndeployed");
    const auto events = road.h.log_events();
    // Both the fix and the later deploy are answers to the screen, which gives two decisions, but
    // only one of them ran a fix. The three refused choices above logged no decision.
    EXPECT_EQ(std::count(events.begin(), events.end(), "targetHealthDecision"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "targetHealthFix"), 1);
}

// Going back to the review does not undo deletions in the target. A second request within the same
// session therefore has to start from what the earlier fix did, or the record of the deploy would
// leave those deletions out.
TEST(TargetHealth, ASecondRequestOnTheSameSessionStartsFromTheEarlierFixes) {
    DeployRoad road({{bundle_row()}});
    HealthReport report;
    report.findings = {finding(true, "Bundle A", "a0A1")};
    road.h.use_cases->script.check_target_health.answer(report);
    ASSERT_TRUE(road.h.controller->deploy({kBundle}, FlsMode::None, DeployMode::BestEffort));
    road.h.settle();
    FixOutcome outcome;
    outcome.deleted = {{"Product2", 1}};
    outcome.refused = {{"a0A1", "locked"}};
    road.h.use_cases->script.fix_target_health.answer(outcome);
    road.h.use_cases->script.check_target_health.answer(HealthReport{});
    ASSERT_TRUE(road.h.controller->confirm_target_health({TargetHealthAction::Fix{{0}}}));
    road.h.settle();
    // The check after the fix found nothing, and yet the screen stays. Only the first check of a
    // request goes on by itself; after a fix the user has to see what became of it.
    ASSERT_EQ(road.h.kind(), "targetHealth");
    // Going back begins no operation, so the answer is empty even though the command succeeds. The
    // next line, not the return value, tells whether it worked.
    ASSERT_EQ(road.h.controller->back_to_review(), std::nullopt);
    ASSERT_EQ(road.h.kind(), "reviewing");

    road.h.use_cases->script.check_target_health.answer(std::unexpected(app::WorkflowFailure::operation("later")));
    ASSERT_TRUE(road.h.controller->deploy({kBundle}, FlsMode::None, DeployMode::BestEffort));
    // Read before settling, which proves that the decision comes from the earlier fix and not from
    // the check still waiting in the queue.
    const auto snapshot = road.snapshot();
    ASSERT_TRUE(snapshot && snapshot->decision);
    EXPECT_EQ(*snapshot->decision, (TargetHealthDecision{FixAndDeploy{{"Bundle A: locked"}, {{"Product2", 1}}, {}}}));
    road.h.settle();
    // The failed check counts the records the earlier fix deleted in this session.
    EXPECT_EQ(as_error(*road.h.state()).details,
              "later\n1 records were deleted in the target before the check failed.");
}

// The counterpart of the test above. What was fixed belongs to one comparison session and must not
// be charged to a deploy of another.
TEST(TargetHealth, FixesOfAnotherSessionAreNotCounted) {
    DeployRoad road({{bundle_row()}});
    {
        // The state is reached only through the lock's guard, and the block ends the guard's life
        // before the next command, which needs the state itself.
        auto guard = road.h.inner().lock();
        // The session's own id plus one is certain to differ from it. If the controller ignored
        // the id, the five deletions would appear as an extra line in the error below.
        road.h.inner().state(guard).accumulated_target_fix =
            AccumulatedTargetFix{{"Other: no"}, road.session()->id() + 1, {{"Product2", 5}}};
    }
    road.h.use_cases->script.check_target_health.answer(std::unexpected(app::WorkflowFailure::operation("later")));
    ASSERT_TRUE(road.h.controller->deploy({kBundle}, FlsMode::None, DeployMode::BestEffort));
    EXPECT_FALSE(road.snapshot()->decision.has_value());
    road.h.settle();
    EXPECT_EQ(as_error(*road.h.state()).details, "later");
}

// After a recheck that finds nothing the screen waits for an explicit Deploy, and the summary
// records that a re-check took place.
TEST(TargetHealth, RecheckWithoutFindingsStaysOnTheScreenAndDeployRecordsIt) {
    DeployRoad road({{bundle_row()}});
    HealthReport report;
    report.findings = {finding(false, "Other")};
    road.h.use_cases->script.check_target_health.answer(report);
    ASSERT_TRUE(road.h.controller->deploy({kBundle}, FlsMode::None, DeployMode::BestEffort));
    road.h.settle();
    road.h.use_cases->script.check_target_health.answer(HealthReport{});
    ASSERT_TRUE(road.h.controller->confirm_target_health({TargetHealthAction::Recheck{}}));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "targetHealth");
    EXPECT_TRUE(std::get<TargetHealthState>(*road.h.state()).report.findings.empty());
    // With empty details the summary must consist of the health line alone, without a newline left
    // over from joining it to the deploy's text.
    road.h.use_cases->script.deploy.answer(summary_with_details(""));
    ASSERT_TRUE(road.h.controller->confirm_target_health({TargetHealthAction::Deploy{}}));
    road.h.settle();
    EXPECT_EQ(std::get<ResultsState>(*road.h.state()).summary.details,
              "Target health check: no findings remained after the re-check.");
}

// The deletions are real even when the check that follows them fails. The error screen is the last
// the user sees of this comparison, so the number has to be added there.
TEST(TargetHealth, ACheckThatFailsAfterEarlierDeletionsSaysSo) {
    DeployRoad road({{bundle_row()}});
    HealthReport report;
    report.findings = {finding(true, "Bundle A", "a0A1")};
    road.h.use_cases->script.check_target_health.answer(report);
    ASSERT_TRUE(road.h.controller->deploy({kBundle}, FlsMode::None, DeployMode::BestEffort));
    road.h.settle();
    FixOutcome outcome;
    outcome.deleted = {{"Product2", 3}};
    road.h.use_cases->script.fix_target_health.answer(outcome);
    road.h.use_cases->script.check_target_health.answer(
        std::unexpected(app::WorkflowFailure::operation("query failed")));
    ASSERT_TRUE(road.h.controller->confirm_target_health({TargetHealthAction::Fix{{0}}}));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "error");
    EXPECT_EQ(as_error(*road.h.state()).details,
              "query failed\n3 records were deleted in the target before the check failed.");
    EXPECT_EQ(road.probe.close_count(), 1);
}

// Once a fix began to delete in the target, a cancel no longer hides what it did: the cancel is
// answered, a new comparison is refused, the fix stops before its next delete (or the check after it
// stops) and the operation ends on the target health screen with the findings it started from and, per
// chosen fix, whether it was applied, refused, in the request the cancel stopped or never sent. The
// deletions count for the deploy's record of the fix, and a deploy from that screen counts as unfixed
// only the findings the fix did not settle, saying that the target was not checked again.
TEST(TargetHealth, ACancelOnceTheFixBeganToDeleteEndsOnTheFindingsWithWhatEachFixDid) {
    struct Case {
        std::string name;
        bool during_the_check;
        FixOutcome outcome;
        std::vector<std::string> notes;
        std::uint64_t deleted;
        std::string details;
    };
    // The outcome of a fix stopped halfway through four records: one deleted, a0A2 refused, a0A3
    // in the request under way and a0A4 never sent. The stop holds the total first, then the ids
    // in flight, then the ids not attempted.
    FixOutcome stopped;
    stopped.deleted = {{"PricebookEntry", 1}};
    stopped.refused = {{"a0A2", "ENTITY_IS_LOCKED: locked"}};
    stopped.stopped = data::bundles::transfer::FixStop{4, {"a0A3"}, {"a0A4"}};
    // All four records were dealt with, three deleted and one refused, so there is no stop. In
    // this case the cancel comes only during the check that follows.
    FixOutcome whole;
    whole.deleted = {{"PricebookEntry", 3}};
    whole.refused = {{"a0A2", "ENTITY_IS_LOCKED: locked"}};
    // The number of unfixed findings follows from the five in the report. In the first case Bundle
    // A was deleted and Bundle C may have been, so B, "Other" and D remain, which is 3. In the
    // second case only B was refused and "Other" could not be fixed, which leaves 2. A record in
    // flight is not counted as unfixed but is named separately as possibly deleted.
    const std::vector<Case> cases = {
        {"during the deletes",
         false,
         stopped,
         {"The target fix was cancelled after 1 of 4 records were deleted; a delete request for 1 more was already "
          "sent and may have been applied by the target.",
          "Bundle A: deleted", "Bundle B: ENTITY_IS_LOCKED: locked",
          "Bundle C: cancelled while being deleted; the target may have deleted it",
          "Bundle D: not attempted: cancelled before it was sent"},
         1,
         "Target fix: PricebookEntry: 1 deleted, 1 cancelled while being deleted (the target may have deleted them), 1 "
         "refused (Bundle B: ENTITY_IS_LOCKED: locked).\n"
         "Target health check: deployed without checking again after the fix and without fixing 3 findings.\n"
         "deployed"},
        {"during the check after the fix",
         true,
         whole,
         {"Bundle B: ENTITY_IS_LOCKED: locked",
          "The check after the fix was cancelled; the findings shown are those from before the fix."},
         3,
         "Target fix: PricebookEntry: 3 deleted, 1 refused (Bundle B: ENTITY_IS_LOCKED: locked).\n"
         "Target health check: deployed without checking again after the fix and without fixing 2 findings.\n"
         "deployed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployRoad road({{bundle_row()}});
        HealthReport report;
        report.findings = {finding(true, "Bundle A", "a0A1"), finding(true, "Bundle B", "a0A2"),
                           finding(false, "Other"), finding(true, "Bundle C", "a0A3"),
                           finding(true, "Bundle D", "a0A4")};
        road.h.use_cases->script.check_target_health.answer(report);
        ASSERT_TRUE(road.h.controller->deploy({kBundle}, FlsMode::None, DeployMode::BestEffort));
        road.h.settle();
        ASSERT_EQ(road.h.kind(), "targetHealth");

        std::optional<bool> cancelled;
        std::optional<std::optional<std::uint64_t>> restarted;
        // Both commands are sent in a row from inside the running work. The cancel is answered
        // with true, while the restart right after it must still be refused, because the operation
        // has an outcome to deliver first.
        const auto cancel = [&] {
            cancelled = road.h.controller->cancel_operation(std::nullopt);
            restarted = road.h.controller->restart();
        };
        road.h.use_cases->script.fix_target_health.answer_with(
            [&](auto&&, auto&&, auto&&, const domain::CancellationToken& token) -> app::UseCaseResult<FixOutcome> {
                // The first delete marks the target change, as the real fix does.
                EXPECT_TRUE(token.begin_target_change(domain::TargetChange::Sent));
                if (!c.during_the_check) cancel();
                // The outcome is returned although the token is cancelled. The controller has to
                // use it, as it is the only account of what was deleted.
                return c.outcome;
            });
        // Installed after the first check has already been answered, so it serves only the check
        // that follows the fix. When the deletes were stopped it must not be called at all, which
        // the call count below confirms.
        road.h.use_cases->script.check_target_health.answer_with(
            [&](auto&&, auto&&, const domain::CancellationToken& token) -> app::UseCaseResult<HealthReport> {
                cancel();
                EXPECT_TRUE(token.is_cancelled());
                return std::unexpected(app::WorkflowFailure::cancelled());
            });
        // Chooses every finding that can be fixed. Index 2 is "Other" and is left out, since
        // including it would have the whole choice refused.
        ASSERT_TRUE(road.h.controller->confirm_target_health({TargetHealthAction::Fix{{0, 1, 3, 4}}}));
        road.h.settle();
        EXPECT_EQ(cancelled, true);
        ASSERT_TRUE(restarted.has_value());
        EXPECT_EQ(*restarted, std::nullopt);
        ASSERT_EQ(road.h.kind(), "targetHealth");
        const auto& screen = std::get<TargetHealthState>(*road.h.state());
        // No check replaced the findings, so the screen goes back to the report the fix started
        // from. The notes beside it tell what has changed since.
        EXPECT_EQ(screen.report, report);
        EXPECT_EQ(screen.fix_refusals, c.notes);
        EXPECT_FALSE(road.h.controller->state_snapshot().active_operation.has_value());
        EXPECT_EQ(road.h.use_cases->script.check_target_health.count(), c.during_the_check ? 2U : 1U);
        const auto accumulated = road.accumulated();
        ASSERT_TRUE(accumulated.has_value());
        EXPECT_EQ(accumulated->total_deleted(), c.deleted);
        // Only refusals by the target become refusal lines. The notes on cancelled and unsent
        // records belong to the screen and must not be recorded as refused.
        EXPECT_EQ(accumulated->refusal_lines, (std::vector<std::string>{"Bundle B: ENTITY_IS_LOCKED: locked"}));
        // The session has to stay open, because the deploy that follows from this screen still
        // needs it.
        EXPECT_EQ(road.probe.close_count(), 0);

        road.h.use_cases->script.deploy.answer(summary_with_details("deployed"));
        ASSERT_TRUE(road.h.controller->confirm_target_health({TargetHealthAction::Deploy{}}));
        road.h.settle();
        ASSERT_EQ(road.h.kind(), "results");
        EXPECT_EQ(std::get<ResultsState>(*road.h.state()).summary.details, c.details);
    }
}

// Several fixes in a row, each stopped by a cancel (during its deletes, or during the check after it), or
// followed by a recheck: what a deploy says and what a failed check adds count what all of them did. The
// findings a fix settled stay settled across the next fixes on the same findings; a record a cancel left in
// a delete request counts once, until a later fix deletes or is refused it, or a check finds it again; a
// check that replaces the findings settles none of them any more.
TEST(TargetHealth, SeveralStoppedFixesCountWhatEachOfThemDid) {
    using data::bundles::transfer::FixStop;
    // What the check after a fix (or a recheck) does: a cancel stops it, it finds a report, or it fails.
    struct Cancelled {};
    using Check = std::variant<Cancelled, HealthReport, std::string>;
    // A fix of the chosen findings (a cancel stops its deletes when the outcome says so), or a recheck
    // when nothing is chosen.
    struct Step {
        // Indexes into the three findings of the report below. An empty set stands for a recheck,
        // in which case the outcome is not used.
        std::set<std::size_t> chosen;
        FixOutcome outcome;
        // Cancelled is the first alternative, so an empty initialiser in the table means
        // Cancelled. Steps whose deletes are stopped are written that way; for them no check
        // follows and the value plays no part.
        Check check;
    };
    const auto deleted = [](std::uint64_t count) {
        FixOutcome outcome;
        outcome.deleted = {{"PricebookEntry", count}};
        return outcome;
    };
    const auto stopped = [](std::uint64_t count, std::vector<std::string> in_flight) {
        FixOutcome outcome;
        // Nothing is entered for a count of zero, so that the deploy's record reads "nothing
        // deleted" and does not list an object with 0.
        if (count > 0) outcome.deleted = {{"PricebookEntry", count}};
        // A braced list is evaluated from left to right, so the size is read before the vector is
        // moved from. In a plain function call the order would be open and the size might be taken
        // from an emptied vector.
        outcome.stopped = FixStop{count + in_flight.size(), std::move(in_flight), {}};
        return outcome;
    };
    const auto refused = [](std::string id) {
        FixOutcome outcome;
        outcome.refused = {{std::move(id), "ENTITY_IS_LOCKED: locked"}};
        return outcome;
    };
    // The second delete of a record the target already deleted.
    FixOutcome gone = deleted(1);
    // The same outcome carries a deletion, that of Bundle B, and a refusal for Bundle A, whose
    // record went with the fix before. The refusal must not turn A back into an unfixed finding.
    gone.refused = {{"a0A1", "ENTITY_IS_DELETED: entity is deleted"}};
    HealthReport report;
    report.findings = {finding(true, "Bundle A", "a0A1"), finding(true, "Bundle B", "a0A2"),
                       finding(true, "Bundle C", "a0A3")};
    HealthReport without_a;
    without_a.findings = {finding(true, "Bundle B", "a0A2"), finding(true, "Bundle C", "a0A3")};
    const Check failed = std::string("query failed");
    struct Case {
        std::string name;
        std::vector<Step> steps;
        // The deploy's details; for a run that ends on the error screen, its details.
        std::string details;
    };
    // The counts follow from three findings. Fixing A and then B gives 2 deleted and leaves only
    // C. Choosing A again changes neither number, it only adds the refusal. A record in flight
    // moves to deleted or refused when a later fix settles it. A recheck that returns all three
    // findings shows that A was not deleted, so its mark is dropped and 3 are unfixed; a recheck
    // without A keeps the mark and leaves 2. The last two rows end on the error screen with both
    // numbers.
    const std::vector<Case> cases = {
        {"two fixes whose checks are both cancelled",
         {{{0}, deleted(1), Cancelled{}}, {{1}, deleted(1), Cancelled{}}},
         "Target fix: PricebookEntry: 2 deleted.\nTarget health check: deployed without checking again after the fix "
         "and without fixing 1 findings.\ndeployed"},
        {"a deleted finding chosen again, both checks cancelled",
         {{{0}, deleted(1), Cancelled{}}, {{0, 1}, gone, Cancelled{}}},
         "Target fix: PricebookEntry: 2 deleted, 1 refused (Bundle A: ENTITY_IS_DELETED: entity is deleted).\nTarget "
         "health check: deployed without checking again after the fix and without fixing 1 findings.\ndeployed"},
        {"a record in flight, deleted by the next fix",
         {{{0}, stopped(0, {"a0A1"}), {}}, {{0}, deleted(1), without_a}},
         "Target fix: PricebookEntry: 1 deleted.\nTarget health check: deployed without fixing 2 findings.\ndeployed"},
        {"a record in flight, deleted by the next fix whose check is cancelled",
         {{{0}, stopped(0, {"a0A1"}), {}}, {{0}, deleted(1), Cancelled{}}},
         "Target fix: PricebookEntry: 1 deleted.\nTarget health check: deployed without checking again after the fix "
         "and without fixing 2 findings.\ndeployed"},
        {"a record in flight, refused by the next fix",
         {{{0, 1}, stopped(1, {"a0A2"}), {}}, {{1}, refused("a0A2"), Cancelled{}}},
         "Target fix: PricebookEntry: 1 deleted, 1 refused (Bundle B: ENTITY_IS_LOCKED: locked).\nTarget health "
         "check: deployed without checking again after the fix and without fixing 2 findings.\ndeployed"},
        {"a record in flight that a recheck finds again",
         {{{0}, stopped(0, {"a0A1"}), {}}, {{}, {}, report}},
         "Target fix: nothing deleted.\nTarget health check: deployed without fixing 3 findings.\ndeployed"},
        {"a record in flight that a recheck no longer finds",
         {{{0}, stopped(0, {"a0A1"}), {}}, {{}, {}, without_a}},
         "Target fix: 1 cancelled while being deleted (the target may have deleted them).\nTarget health check: "
         "deployed without fixing 2 findings.\ndeployed"},
        {"a settled finding after a recheck",
         {{{0}, deleted(1), Cancelled{}}, {{}, {}, report}},
         "Target fix: PricebookEntry: 1 deleted.\nTarget health check: deployed without fixing 3 findings.\ndeployed"},
        {"a failed recheck after a fix whose delete was in flight",
         {{{0, 1}, stopped(1, {"a0A2"}), {}}, {{}, {}, failed}},
         "query failed\n1 records were deleted in the target before the check failed.\n1 records were cancelled while "
         "being deleted before the check failed; the target may have deleted them."},
        {"a failed check after a fix, an earlier delete in flight",
         {{{1}, stopped(0, {"a0A2"}), {}}, {{0}, deleted(1), failed}},
         "query failed\n1 records were deleted in the target before the check failed.\n1 records were cancelled while "
         "being deleted before the check failed; the target may have deleted them."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployRoad road({{bundle_row()}});
        road.h.use_cases->script.check_target_health.answer(report);
        ASSERT_TRUE(road.h.controller->deploy({kBundle}, FlsMode::None, DeployMode::BestEffort));
        road.h.settle();
        ASSERT_EQ(road.h.kind(), "targetHealth");
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            const auto cancel = [&] { EXPECT_TRUE(road.h.controller->cancel_operation(std::nullopt)); };
            // Scripted anew for each step, since the answer depends on the step. The references to
            // the step and the cancel stay valid because settle() at the end of the round runs
            // everything they are used for.
            road.h.use_cases->script.fix_target_health.answer_with(
                [&](auto&&, auto&&, auto&&, const domain::CancellationToken& token) -> app::UseCaseResult<FixOutcome> {
                    // The first delete marks the target change, as the real fix does.
                    EXPECT_TRUE(token.begin_target_change(domain::TargetChange::Sent));
                    // The cancel is sent only when the outcome describes a stopped fix, so the
                    // token and the reported outcome agree with each other.
                    if (step.outcome.stopped) cancel();
                    return step.outcome;
                });
            road.h.use_cases->script.check_target_health.answer_with(
                [&](auto&&, auto&&, const domain::CancellationToken&) -> app::UseCaseResult<HealthReport> {
                    // A report is returned as found and a text becomes a failure of the check.
                    // What remains is Cancelled, which really cancels the operation before
                    // answering so, because the controller treats a cancelled operation
                    // differently from a check that failed by itself.
                    if (const auto* found = std::get_if<HealthReport>(&step.check)) return *found;
                    if (const auto* message = std::get_if<std::string>(&step.check)) {
                        return std::unexpected(app::WorkflowFailure::operation(*message));
                    }
                    cancel();
                    return std::unexpected(app::WorkflowFailure::cancelled());
                });
            const auto action = step.chosen.empty() ? TargetHealthAction{TargetHealthAction::Recheck{}}
                                                    : TargetHealthAction{TargetHealthAction::Fix{step.chosen}};
            ASSERT_TRUE(road.h.controller->confirm_target_health(action));
            road.h.settle();
        }
        // A failed check closes the road to the deploy, so the text on the error screen is the
        // result to compare and the deploy below is skipped.
        if (road.h.kind() == "error") {
            EXPECT_EQ(as_error(*road.h.state()).details, c.details);
            continue;
        }
        ASSERT_EQ(road.h.kind(), "targetHealth");
        road.h.use_cases->script.deploy.answer(summary_with_details("deployed"));
        ASSERT_TRUE(road.h.controller->confirm_target_health({TargetHealthAction::Deploy{}}));
        road.h.settle();
        ASSERT_EQ(road.h.kind(), "results");
        EXPECT_EQ(std::get<ResultsState>(*road.h.state()).summary.details, c.details);
    }
}

// An answer counts only while its screen is shown and no operation runs. The first attempt comes
// from the review; the others come while a recheck, deliberately left unsettled, still holds the
// controller.
TEST(TargetHealth, AnswersOffTheScreenOrDuringAnOperationDoNothing) {
    DeployRoad road({{bundle_row()}});
    EXPECT_EQ(road.h.controller->confirm_target_health({TargetHealthAction::Recheck{}}), std::nullopt);
    EXPECT_EQ(road.h.kind(), "reviewing");
    road.h.use_cases->script.check_target_health.answer(HealthReport{{finding(false)}, 0});
    ASSERT_TRUE(road.h.controller->deploy({kBundle}, FlsMode::None, DeployMode::BestEffort));
    road.h.settle();
    ASSERT_TRUE(road.h.controller->confirm_target_health({TargetHealthAction::Recheck{}}));
    // The recheck runs: a second answer and the way back are refused.
    EXPECT_EQ(road.h.controller->confirm_target_health({TargetHealthAction::Deploy{}}), std::nullopt);
    EXPECT_EQ(road.h.controller->back_to_review(), std::nullopt);
    EXPECT_EQ(road.h.kind(), "targetHealth");
}

// Follows the test screen from the listing to the results and sends stray confirmations at each
// stage. A confirmation is taken once, on its own screen; before, during and after the deploy a
// wrong one must neither start anything nor publish a screen.
TEST(ApexTests, ListingConfirmationAndDeploy) {
    DeployRoad road({{apex_row()}});
    const std::vector<domain::ApexTestCandidate> candidates = {
        {"MyTest", domain::TestCandidateOrigin::Session, true},
        {"OtherTest", domain::TestCandidateOrigin::Target, false}};
    road.h.use_cases->script.list_apex_tests.answer(candidates);
    ASSERT_TRUE(road.h.controller->deploy({kApex}, FlsMode::None, DeployMode::AllOrNothing));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "selectingTests");
    const auto& screen = std::get<SelectingTestsState>(*road.h.state());
    EXPECT_EQ(screen.candidates, candidates);
    EXPECT_EQ(screen.deploy_mode, DeployMode::AllOrNothing);

    // A name that is no candidate starts nothing and changes nothing.
    road.h.seen->clear();
    EXPECT_EQ(road.h.controller->confirm_tests({"Nope"}, std::nullopt), std::nullopt);
    road.h.settle();
    // Nothing is published for a name that is no candidate, unlike the health screen, which
    // publishes itself again after an invalid choice.
    EXPECT_TRUE(road.h.seen->empty());
    EXPECT_EQ(road.h.kind(), "selectingTests");

    road.h.use_cases->script.deploy.answer(summary_with_details("ok"));
    // Candidates are matched without regard to case, so "MYTEST" stands for "MyTest". The name is
    // then passed on as it was sent and not as it was listed, which the call and the snapshot
    // below confirm.
    ASSERT_TRUE(road.h.controller->confirm_tests({"MYTEST"}, std::nullopt));
    EXPECT_EQ(road.h.kind(), "deploying");
    // Confirming again while the deploy runs starts nothing and leaves its screen.
    road.h.seen->clear();
    EXPECT_EQ(road.h.controller->confirm_tests({"MYTEST"}, std::nullopt), std::nullopt);
    EXPECT_EQ(road.h.controller->confirm_fls_containers({}, std::nullopt), std::nullopt);
    EXPECT_EQ(road.h.kind(), "deploying");
    EXPECT_TRUE(road.h.seen->empty());
    road.h.settle();
    EXPECT_EQ(road.h.kind(), "results");
    // A confirmation arriving after the deploy ended leaves its results on the screen.
    road.h.seen->clear();
    EXPECT_EQ(road.h.controller->confirm_tests({"MYTEST"}, std::nullopt), std::nullopt);
    EXPECT_EQ(road.h.controller->confirm_fls_containers({}, std::nullopt), std::nullopt);
    road.h.settle();
    EXPECT_EQ(road.h.kind(), "results");
    EXPECT_TRUE(road.h.seen->empty());
    const auto calls = road.h.use_cases->script.deploy.calls();
    ASSERT_EQ(calls.size(), 1U);
    // The confirmation gave no mode, so the one from the deploy request applies.
    EXPECT_EQ(std::get<4>(calls[0]), DeployMode::AllOrNothing);
    EXPECT_EQ(std::get<5>(calls[0]), (domain::ApexTestConfig{{"MYTEST"}}));
    EXPECT_EQ(road.snapshot()->test_names, (std::vector<std::string>{"MYTEST"}));
}

TEST(ApexTests, ConfirmationCases) {
    struct Case {
        std::string name;
        std::vector<domain::ComponentDifference> rows;
        std::vector<std::string> tests;
        std::optional<DeployMode> mode;
        FlsMode fls;
        std::string screen;
        // The operation that the confirmation should begin. It also decides whether an id is
        // expected; an empty value would mean a refusal.
        std::optional<std::string> operation;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"empty list deploys without tests", {apex_row()}, {}, std::nullopt, FlsMode::None, "deploying", "deploy"},
        {"FLS route skips the mode check", {apex_row(), bundle_row(), field_row()}, {}, DeployMode::ValidateOnly,
         FlsMode::Additive, "selectingTests", "matchFls"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployRoad road({c.rows});
        app::compare::SelectedKeys selected;
        // Selects all the rows of the case. In the second one this includes the bundle, so the
        // request passes the health check first, which is why an empty report is scripted as well.
        for (const auto& r : c.rows) selected.insert(r.key());
        road.h.use_cases->script.list_apex_tests.answer(std::vector<domain::ApexTestCandidate>{});
        road.h.use_cases->script.check_target_health.answer(HealthReport{});
        ASSERT_TRUE(road.h.controller->deploy(selected, c.fls, DeployMode::BestEffort));
        road.h.settle();
        ASSERT_EQ(road.h.kind(), "selectingTests");
        // In the second case validation is chosen although a record row is selected. It is
        // accepted at this point because the road leads on to the container screen, where a mode
        // can be chosen again. Without FLS the same choice is refused here, as a case of the
        // refusal table further down shows.
        const auto id = road.h.controller->confirm_tests(c.tests, c.mode);
        EXPECT_EQ(id.has_value(), c.operation.has_value());
        EXPECT_EQ(road.h.kind(), c.screen);
        if (c.operation) {
            // The matching runs while the test screen is still shown, so the screen alone does not
            // tell that the confirmation was accepted.
            EXPECT_EQ(road.h.controller->state_snapshot().active_operation, c.operation);
            EXPECT_EQ(road.snapshot()->test_names, std::vector<std::string>{});
        }
    }
}

// Two ways of arriving too late: a listing that completes after another operation has begun, and a
// confirmation sent from a screen other than the test screen.
TEST(ApexTests, AStaleListingChangesNothingAndConfirmOffTheScreenChangesNothing) {
    DeployRoad road({{apex_row()}});
    road.h.use_cases->script.list_apex_tests.answer(std::vector<domain::ApexTestCandidate>{});
    ASSERT_TRUE(road.h.controller->deploy({kApex}, FlsMode::None, DeployMode::BestEffort));
    // Only the background executor is drained, and settle() is avoided on purpose. The listing has
    // then done its work while its completion still waits, which leaves room for a newer operation
    // to overtake it.
    road.h.background->run_all();
    road.h.background->run_all();
    // The user goes back before the completion runs, then starts another operation.
    ASSERT_TRUE(road.h.start_keeping(OperationKind::MatchFls));
    road.h.settle();
    EXPECT_EQ(road.h.kind(), "reviewing");
    // Neither while that operation runs nor once it ended does a confirmation leave the review.
    EXPECT_EQ(road.h.controller->confirm_tests({}, std::nullopt), std::nullopt);
    EXPECT_EQ(road.h.kind(), "reviewing");
    ASSERT_TRUE(road.h.controller->cancel_operation(std::nullopt));
    road.h.settle();
    // Keeps the pointer to the screen shown. The comparison at the end is one of identity, so
    // publishing an equal review again would fail the test.
    const auto shown = road.h.state();
    EXPECT_EQ(road.h.controller->confirm_tests({}, std::nullopt), std::nullopt);
    EXPECT_TRUE(road.h.state() == shown) << "now on " << road.h.kind();
}

// The refusal a screen of the deploy road shows above its rows; none on any other screen.
std::optional<std::string> refusal_shown(const WorkflowState& state) {
    // Each of the three screens has its own error_message, and this is the one place that has to
    // learn of a further screen able to show a refusal. The error screen is not included, because
    // its text tells of a failure and not of a refused request.
    if (const auto* review = std::get_if<ReviewingState>(&state)) return review->error_message;
    if (const auto* tests = std::get_if<SelectingTestsState>(&state)) return tests->error_message;
    if (const auto* containers = std::get_if<SelectingFlsContainersState>(&state)) return containers->error_message;
    return std::nullopt;
}

// Every deploy request that cannot go on answers no operation and leaves the comparison reachable: a
// deploy refused on the review stays on the review with the refusal above the rows, a confirmation whose
// deploy mode the target refuses stays on its own screen with the refusal, and a deploy or a
// confirmation sent on any screen but its own (repeated by the front end, or sent late) leaves that
// screen, the comparison session and the deploy request as they are.
TEST(DeployRequests, ARefusedRequestKeepsTheComparisonReachable) {
    using Send = std::function<std::optional<std::uint64_t>(DeployRoad&)>;
    using Reach = std::function<void(DeployRoad&)>;
    struct Request {
        std::string name;
        // The only kind of screen on which this request may go on. Pairs that match it are left
        // out of the generated cases below.
        std::string own_screen;
        Send send;
    };
    const std::vector<Request> requests = {
        {"deploy", "reviewing",
         [](DeployRoad& road) { return road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort); }},
        {"test confirmation", "selectingTests",
         [](DeployRoad& road) { return road.h.controller->confirm_tests({}, std::nullopt); }},
        {"container confirmation", "selectingFlsContainers",
         [](DeployRoad& road) { return road.h.controller->confirm_fls_containers({}, DeployMode::AllOrNothing); }},
    };
    struct Screen {
        std::string name;
        Reach reach;
        std::string kind;
    };
    const auto stay = [](DeployRoad&) {};
    const std::vector<Screen> screens = {
        {"review", stay, "reviewing"},
        {"review of a comparison that is no longer the current one",
         [](DeployRoad& road) {
             // Makes a different session the current one while the review still shows the road's.
             // The screen's kind is then right but its comparison is outdated, and a deploy from
             // it has to be refused.
             auto other = std::make_shared<RowSession>(SessionSpec{{field_row()}});
             road.h.set_current_session(other->session);
         },
         "reviewing"},
        {"selection",
         [](DeployRoad& road) {
             // Unlike the way back to the review, this one answers with a value when it succeeds,
             // so it can be asserted directly.
             ASSERT_TRUE(road.h.controller->back_to_selection());
             road.h.settle();
         },
         "selecting"},
        {"Apex test screen",
         [](DeployRoad& road) {
             road.h.use_cases->script.list_apex_tests.answer(std::vector<domain::ApexTestCandidate>{});
             ASSERT_TRUE(road.h.controller->deploy({kApex}, FlsMode::None, DeployMode::BestEffort));
             road.h.settle();
         },
         "selectingTests"},
        {"container screen",
         [](DeployRoad& road) {
             road.h.use_cases->script.match_fls_containers.answer(std::vector<domain::FlsContainerChoice>{});
             ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::Additive, DeployMode::BestEffort));
             road.h.settle();
         },
         "selectingFlsContainers"},
        {"error screen of a failed deploy",
         [](DeployRoad& road) {
             road.h.use_cases->script.deploy.answer(std::unexpected(app::WorkflowFailure::operation("target said no")));
             ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort));
             road.h.settle();
         },
         "error"},
        {"results",
         [](DeployRoad& road) {
             road.h.use_cases->script.deploy.answer(summary_with_details("deployed"));
             ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort));
             road.h.settle();
         },
         "results"},
        {"deploy running",
         [](DeployRoad& road) {
             // Left unsettled, so the deploy is still the running operation when the stray request
             // arrives.
             ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::None, DeployMode::BestEffort));
         },
         "deploying"},
    };

    struct Case {
        std::string name;
        SessionSpec spec;
        Send send;
        // The refusal the screen shows afterwards; none when the screen stays as it was shown.
        std::optional<std::string> message;
        Reach reach;
        // The screen the request is sent on, and the one it ends on.
        std::string screen = "reviewing";
    };
    const auto deploy = [](app::compare::SelectedKeys selected, FlsMode fls, DeployMode mode) -> Send {
        // The arguments are captured by value because the request is stored in the table and sent
        // much later.
        return [selected, fls, mode](DeployRoad& road) { return road.h.controller->deploy(selected, fls, mode); };
    };
    const SessionSpec fields{{field_row()}};
    const SessionSpec records{{bundle_row(), field_row()}};
    const SessionSpec production{{field_row()}, false, app::TargetOrgClass::Production};
    const SessionSpec git{{field_row()}, true};
    const SessionSpec git_records{{bundle_row()}, true};
    const auto validate = DeployMode::ValidateOnly;
    const auto confirm_tests = [](std::optional<DeployMode> mode) -> Send {
        return [mode](DeployRoad& road) { return road.h.controller->confirm_tests({}, mode); };
    };
    const auto confirm_containers = [](std::optional<DeployMode> mode) -> Send {
        return [mode](DeployRoad& road) { return road.h.controller->confirm_fls_containers({}, mode); };
    };
    // Reaches the confirmation screen that a deploy of the selection opens; a record row is checked first.
    const auto opened_by = [](app::compare::SelectedKeys selected, FlsMode fls, DeployMode mode) -> Reach {
        // Scripts an empty answer for each preparatory step, whichever of them the selection
        // needs. A bundle in the selection is checked first, and the empty report lets the road go
        // on to the confirmation screen without stopping at the health screen.
        return [selected, fls, mode](DeployRoad& road) {
            road.h.use_cases->script.list_apex_tests.answer(std::vector<domain::ApexTestCandidate>{});
            road.h.use_cases->script.match_fls_containers.answer(std::vector<domain::FlsContainerChoice>{});
            road.h.use_cases->script.check_target_health.answer(HealthReport{});
            ASSERT_TRUE(road.h.controller->deploy(selected, fls, mode));
            road.h.settle();
        };
    };
    const SessionSpec apex_records{{apex_row(), bundle_row()}};
    // With an Apex class the request is accepted in best effort even against production, because
    // the test screen still offers a choice of mode. The refusal comes at the confirmation, also
    // when it gives no mode and so keeps the request's. A plain field has no such screen, and its
    // request is refused at once.
    const SessionSpec apex_production{{apex_row()}, false, app::TargetOrgClass::Production};
    const auto best_effort = DeployMode::BestEffort;
    const auto all_or_nothing = DeployMode::AllOrNothing;
    std::vector<Case> cases = {
        {"nothing deployable", fields, deploy({kApex}, FlsMode::None, DeployMode::BestEffort),
         "Select at least one deployable component.", stay},
        {"validation with a record row", records, deploy({kBundle, kField}, FlsMode::None, validate),
         std::string(kRecordsRefusal), stay},
        {"best effort on production", production, deploy({kField}, FlsMode::None, DeployMode::BestEffort),
         std::string(kProductionRefusal), stay},
        {"validation of a git target", git, deploy({kField}, FlsMode::None, validate), std::string(kGitRefusal), stay},
        {"validation of a git target on the FLS route", git, deploy({kField}, FlsMode::Additive, validate),
         std::string(kGitRefusal), stay},
        {"validation of a git target with a record row", git_records, deploy({kBundle}, FlsMode::None, validate),
         std::string(kGitRefusal), stay},
        {"test confirmation validating a record row", apex_records, confirm_tests(validate),
         std::string(kRecordsRefusal), opened_by({kApex, kBundle}, FlsMode::None, best_effort), "selectingTests"},
        {"test confirmation choosing best effort on production", apex_production, confirm_tests(best_effort),
         std::string(kProductionRefusal), opened_by({kApex}, FlsMode::None, all_or_nothing), "selectingTests"},
        {"test confirmation keeping the request's best effort on production", apex_production,
         confirm_tests(std::nullopt), std::string(kProductionRefusal), opened_by({kApex}, FlsMode::None, best_effort),
         "selectingTests"},
        {"container confirmation validating a record row", records, confirm_containers(validate),
         std::string(kRecordsRefusal), opened_by({kBundle, kField}, FlsMode::Additive, best_effort),
         "selectingFlsContainers"},
        {"container confirmation choosing best effort on production", production, confirm_containers(best_effort),
         std::string(kProductionRefusal), opened_by({kField}, FlsMode::Additive, all_or_nothing),
         "selectingFlsContainers"},
        {"container confirmation validating on a git target", git, confirm_containers(validate),
         std::string(kGitRefusal), opened_by({kField}, FlsMode::Additive, best_effort), "selectingFlsContainers"},
    };
    // Both rows are needed, because the ways to the different screens deploy either the Apex class
    // or the field from the same session.
    const SessionSpec apex_and_field{{apex_row(), field_row()}};
    // Pairs each request with each screen. Eight screens and three requests make 24 pairs, of
    // which three are a request on its own screen and are skipped, leaving 21 cases. A new screen
    // or request is covered as soon as it is added to its list.
    for (const auto& screen : screens) {
        for (const auto& request : requests) {
            // A request on its own screen of the current comparison goes on; the table holds those that cannot.
            const bool stale = screen.name == "review of a comparison that is no longer the current one";
            if (request.own_screen == screen.kind && !stale) continue;
            // No message is expected: a request sent on the wrong screen is dropped silently, and
            // the screen must remain the same object.
            cases.push_back({request.name + " on the " + screen.name, apex_and_field, request.send, std::nullopt,
                             screen.reach, screen.kind});
        }
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployRoad road(c.spec);
        c.reach(road);
        // A fatal assertion inside a reach function leaves only that function. This check stops
        // the case when the intended screen was not reached, so that the refusal is not tested on
        // the wrong one.
        ASSERT_EQ(road.h.kind(), c.screen);
        const auto shown = road.h.state();
        const State before = road.h.copy_of_state();
        const auto snapshot = road.snapshot();
        const std::size_t calls = use_case_calls(road);
        // Taken as a starting value and not assumed to be zero, since the roads to the error and
        // results screens have already closed the session once.
        const int closes = road.probe.close_count();

        EXPECT_EQ(c.send(road), std::nullopt);

        if (c.message) {
            const auto state = road.h.state();
            EXPECT_EQ(road.h.kind(), c.screen);
            // A refusal for the mode or the selection is shown on the screen the request came
            // from. The screen is published anew with the message, so here its contents are
            // compared and not its identity.
            EXPECT_EQ(refusal_shown(*state), c.message);
            EXPECT_EQ(session_of(*state), road.session());
            if (const auto* review = std::get_if<ReviewingState>(state.get())) {
                EXPECT_EQ(review->rows.size(), road.session()->ui_differences().size());
            }
            // The confirmation screen keeps what it offered and the request it came from.
            if (const auto* tests = std::get_if<SelectingTestsState>(state.get())) {
                // The screen from before the request is the measure. The mode is part of it: the
                // refused one must not replace the request's, or a second confirmation without a
                // mode would be refused again for a choice the user has already dropped.
                const auto& was = std::get<SelectingTestsState>(*shown);
                EXPECT_EQ(tests->rows.size(), was.rows.size());
                EXPECT_EQ(tests->candidates, was.candidates);
                EXPECT_EQ(tests->selection, was.selection);
                EXPECT_EQ(tests->fls_mode, was.fls_mode);
                EXPECT_EQ(tests->deploy_mode, was.deploy_mode);
            }
            if (const auto* containers = std::get_if<SelectingFlsContainersState>(state.get())) {
                const auto& was = std::get<SelectingFlsContainersState>(*shown);
                EXPECT_EQ(containers->rows.size(), was.rows.size());
                EXPECT_EQ(containers->choices, was.choices);
                EXPECT_EQ(containers->test_names, was.test_names);
                EXPECT_EQ(containers->selection, was.selection);
                EXPECT_EQ(containers->fls_mode, was.fls_mode);
                EXPECT_EQ(containers->deploy_mode, was.deploy_mode);
            }
        } else {
            EXPECT_TRUE(road.h.state() == shown) << "now on " << road.h.kind();
        }
        const State after = road.h.copy_of_state();
        EXPECT_EQ(after.current_session, before.current_session);
        // An unchanged id shows that the request was turned down before it could begin an
        // operation, and not begun and then ended.
        EXPECT_EQ(after.operation_id, before.operation_id);
        EXPECT_EQ(after.active_operation, before.active_operation);
        EXPECT_EQ(road.snapshot(), snapshot);
        EXPECT_EQ(use_case_calls(road), calls);
        EXPECT_EQ(road.probe.close_count(), closes);

        // From a refused confirmation the review of the same comparison is one step away.
        if (c.message && c.screen != "reviewing") {
            // Succeeds without beginning an operation, so the empty answer is expected and the
            // screen is what proves it.
            EXPECT_EQ(road.h.controller->back_to_review(), std::nullopt);
            road.h.settle();
            EXPECT_EQ(road.h.kind(), "reviewing");
            EXPECT_EQ(session_of(*road.h.state()), road.session());
        }
    }
}

// The routing refuses a deploy mode the target refuses as the deploy request does, from whichever screen
// of the comparison it is reached (the review, or the target health screen): the review of the same
// comparison with the refusal above its rows, no operation begun, nothing run and nothing closed. The
// deploy request refuses such a mode before it routes, so no road reaches this today; the routing is
// called directly.
TEST(DeployRequests, TheRoutingRefusesADeployModeAsTheRequestDoes) {
    struct Case {
        std::string name;
        SessionSpec spec;
        // The keys decide, not the rows of the comparison. All three sessions contain the bundle,
        // but only the first case selects it, and only there is the refusal the one about records.
        app::compare::SelectedKeys keys;
        DeployMode mode;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"validation with a record row",
         {{bundle_row(), field_row()}},
         {kBundle, kField},
         DeployMode::ValidateOnly,
         std::string(kRecordsRefusal)},
        {"best effort on production",
         {{bundle_row(), field_row()}, false, app::TargetOrgClass::Production},
         {kField},
         DeployMode::BestEffort,
         std::string(kProductionRefusal)},
        {"validation of a git target",
         {{bundle_row(), field_row()}, true},
         {kField},
         DeployMode::ValidateOnly,
         std::string(kGitRefusal)},
    };
    for (const auto& c : cases) {
        for (const bool from_health_screen : {false, true}) {
            SCOPED_TRACE(c.name + (from_health_screen ? " from the target health screen" : " from the review"));
            DeployRoad road(c.spec);
            if (from_health_screen) {
                // The health screen is put in place directly, with the same keys and mode as the
                // case, because a request with a refused mode would never lead to it.
                road.h.inner().transition(TargetHealthState{road.session()->ui_differences(),
                                                            HealthReport{{finding(false)}, 0},
                                                            {},
                                                            road.session(),
                                                            c.keys,
                                                            FlsMode::None,
                                                            c.mode});
                road.h.settle();
                ASSERT_EQ(road.h.kind(), "targetHealth");
            }
            const State before = road.h.copy_of_state();
            const auto snapshot = road.snapshot();
            const std::size_t calls = use_case_calls(road);

            // Called on the inner object, past the checks that the public request makes first. An
            // empty answer means that no operation was begun.
            EXPECT_EQ(road.h.inner().route_deploy(road.session(), c.keys, FlsMode::None, c.mode), std::nullopt);
            road.h.settle();

            ASSERT_EQ(road.h.kind(), "reviewing");
            const auto& review = std::get<ReviewingState>(*road.h.state());
            EXPECT_EQ(review.error_message, c.refusal);
            // The review must belong to the same session, because the user has to be able to send
            // a corrected request from it without comparing again.
            EXPECT_EQ(review.session, road.session());
            EXPECT_EQ(review.rows.size(), road.session()->ui_differences().size());
            const State after = road.h.copy_of_state();
            EXPECT_EQ(after.current_session, before.current_session);
            EXPECT_EQ(after.operation_id, before.operation_id);
            EXPECT_EQ(after.active_operation, std::nullopt);
            EXPECT_EQ(road.snapshot(), snapshot);
            EXPECT_EQ(use_case_calls(road), calls);
            // Refused before any work was begun, so the session remains open for the next attempt.
            EXPECT_EQ(road.probe.close_count(), 0);
        }
    }
}

// The container screen in its simplest form, without Apex tests before it. The choice made there
// has to arrive unchanged both in the call and in the snapshot, and a second confirmation during
// the deploy must not start another.
TEST(FlsContainers, MatchConfirmAndDeploy) {
    DeployRoad road({{field_row()}});
    std::vector<domain::FlsContainerChoice> choices(1);
    choices[0].kind = domain::FlsContainerKind::Profile;
    choices[0].api_name = "Admin";
    road.h.use_cases->script.match_fls_containers.answer(choices);
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::Additive, DeployMode::AllOrNothing));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "selectingFlsContainers");
    EXPECT_EQ(std::get<SelectingFlsContainersState>(*road.h.state()).choices, choices);

    road.h.use_cases->script.deploy.answer(summary_with_details("ok"));
    const ContainerChoice chosen = {{domain::FlsContainerKind::Profile, "Admin"}};
    ASSERT_TRUE(road.h.controller->confirm_fls_containers(chosen, std::nullopt));
    EXPECT_EQ(road.h.kind(), "deploying");
    EXPECT_EQ(road.h.controller->confirm_fls_containers(chosen, std::nullopt), std::nullopt);
    EXPECT_EQ(road.h.controller->confirm_tests({}, std::nullopt), std::nullopt);
    EXPECT_EQ(road.h.kind(), "deploying");
    road.h.settle();
    EXPECT_EQ(road.h.kind(), "results");
    const auto calls = road.h.use_cases->script.deploy.calls();
    ASSERT_EQ(calls.size(), 1U);
    // The chosen container travels as an engaged optional. The plain deploy without FLS passes
    // nullopt at the same place.
    EXPECT_EQ(std::get<3>(calls[0]), std::optional<ContainerChoice>(chosen));
    EXPECT_EQ(std::get<4>(calls[0]), DeployMode::AllOrNothing);
    EXPECT_EQ(road.snapshot()->containers, chosen);
}

// The longest road without records: first tests, then containers, then the deploy. What was chosen
// on the first screen must survive the second, so both the test names and the mode are checked on
// the container screen, in the call and in the snapshot.
TEST(FlsContainers, TestsChosenFirstReachTheDeployWithAnEmptyContainerChoice) {
    DeployRoad road({{apex_row(), field_row()}});
    road.h.use_cases->script.list_apex_tests.answer(
        std::vector<domain::ApexTestCandidate>{{"SvcTest", domain::TestCandidateOrigin::Session, true}});
    road.h.use_cases->script.match_fls_containers.answer(std::vector<domain::FlsContainerChoice>{});
    road.h.use_cases->script.deploy.answer(summary_with_details("ok"));
    ASSERT_TRUE(road.h.controller->deploy({kApex, kField}, FlsMode::Additive, DeployMode::BestEffort));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "selectingTests");
    // The request asked for best effort and the confirmation gives another mode. From here on the
    // later choice holds, and the container confirmation, which gives none, keeps it.
    ASSERT_TRUE(road.h.controller->confirm_tests({"SvcTest"}, DeployMode::AllOrNothing));
    road.h.settle();
    ASSERT_EQ(road.h.kind(), "selectingFlsContainers");
    const auto& screen = std::get<SelectingFlsContainersState>(*road.h.state());
    EXPECT_EQ(screen.test_names, (std::vector<std::string>{"SvcTest"}));
    EXPECT_EQ(screen.deploy_mode, DeployMode::AllOrNothing);
    ASSERT_TRUE(road.h.controller->confirm_fls_containers({}, std::nullopt));
    EXPECT_EQ(road.h.kind(), "deploying");
    road.h.settle();
    const auto calls = road.h.use_cases->script.deploy.calls();
    ASSERT_EQ(calls.size(), 1U);
    // The container screen was visited and nothing was chosen, which is an engaged but empty
    // choice. Collapsing it into nullopt would make it look as if no container screen had been
    // shown.
    EXPECT_EQ(std::get<3>(calls[0]), std::optional<ContainerChoice>(ContainerChoice{}));
    EXPECT_EQ(std::get<4>(calls[0]), DeployMode::AllOrNothing);
    EXPECT_EQ(std::get<5>(calls[0]), (domain::ApexTestConfig{{"SvcTest"}}));
    const auto snapshot = road.snapshot();
    EXPECT_EQ(snapshot->test_names, (std::vector<std::string>{"SvcTest"}));
    EXPECT_EQ(snapshot->containers, ContainerChoice{});
    EXPECT_EQ(snapshot->deploy_mode, DeployMode::AllOrNothing);
}

// The matching has run, but its completion is still waiting when a newer operation begins. The
// late answer may then neither open the container screen nor close the session, which the review
// still uses.
TEST(FlsContainers, AMatchCompletedAfterANewerOperationChangesNothing) {
    DeployRoad road({{field_row()}});
    road.h.use_cases->script.match_fls_containers.answer(std::vector<domain::FlsContainerChoice>{});
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::All, DeployMode::BestEffort));
    road.h.background->run_all();
    ASSERT_EQ(road.h.use_cases->script.match_fls_containers.count(), 1U);
    ASSERT_TRUE(road.h.start_keeping(OperationKind::ListApexTests));
    road.h.settle();
    EXPECT_EQ(road.h.kind(), "reviewing");
    EXPECT_EQ(road.probe.close_count(), 0);
}

// Any failure while matching gives up the comparison, here one that reports a cancel. It is shown
// with the message for a cancelled operation, and the session is closed once.
TEST(FlsContainers, AFailedMatchClosesTheSession) {
    DeployRoad road({{field_row()}});
    road.h.use_cases->script.match_fls_containers.answer(std::unexpected(app::WorkflowFailure::cancelled()));
    ASSERT_TRUE(road.h.controller->deploy({kField}, FlsMode::All, DeployMode::BestEffort));
    road.h.settle();
    EXPECT_EQ(as_error(*road.h.state()).message, "Operation cancelled.");
    EXPECT_EQ(road.probe.close_count(), 1);
}

// Tries the two conditions one at a time. The first results have no ticket and no operation runs;
// the second have a ticket, but an org load holds the controller. The use case must not be called
// in either.
TEST(QuickDeploy, RefusedWithoutATicketOrDuringAnOperation) {
    Harness h;
    h.inner().transition(ResultsState{summary_with_details("no ticket")});
    EXPECT_EQ(h.controller->quick_deploy(), std::nullopt);
    EXPECT_EQ(h.kind(), "results");
    auto with_ticket = summary_with_details("validated");
    with_ticket.quick_deploy = domain::QuickDeployTicket{"0Af1", "tgt", 2};
    h.inner().transition(ResultsState{with_ticket});
    ASSERT_TRUE(h.start_keeping(OperationKind::LoadOrgs));
    EXPECT_EQ(h.controller->quick_deploy(), std::nullopt);
    EXPECT_EQ(h.use_cases->script.quick_deploy.count(), 0U);
}

// On "results" a request begins something only as docs/protocol.md says there: a quick deploy of a ticket,
// a compare of the same selection again, and, as from any screen, the ones that start again (loadOrgs,
// newComparison, selectSource); every command of another screen does nothing and leaves the results, and the
// two answered at once that need the selection screen say so.
TEST(ResultsScreen, OnlyTheRequestsTheProtocolListsThereBeginAnything) {
    using Command = std::function<std::optional<std::uint64_t>(const WorkflowController&)>;
    const auto source = org("src");
    struct Case {
        const char* name;
        Command command;
        // Whether the command is expected to answer with an operation id. A command that begins
        // nothing must also leave the results on the screen.
        bool begins;
    };
    const std::vector<Case> cases = {
        {"quickDeploy", [](const WorkflowController& c) { return c.quick_deploy(); }, true},
        {"compare",
         [](const WorkflowController& c) {
             return c.compare_with_options({"Account"}, metadata_types::LayoutComparisonMode::Whole, false, false);
         },
         true},
        {"loadOrgs", [](const WorkflowController& c) { return c.load_orgs(); }, true},
        {"newComparison", [](const WorkflowController& c) { return c.restart(); }, true},
        {"selectSource", [&source](const WorkflowController& c) { return c.select_source_endpoint(source); }, true},
        {"selectTarget", [](const WorkflowController& c) { return c.select_target_endpoint(org("tgt")); }, false},
        {"selectMetadataType",
         [](const WorkflowController& c) { return c.select_metadata_type(MetadataType::ApexClass, {}); }, false},
        {"deploy",
         [](const WorkflowController& c) { return c.deploy({kField}, FlsMode::None, DeployMode::BestEffort); }, false},
        {"back", [](const WorkflowController& c) { return c.back_to_selection(); }, false},
        {"backToReview", [](const WorkflowController& c) { return c.back_to_review(); }, false},
        {"confirmTests", [](const WorkflowController& c) { return c.confirm_tests({}, std::nullopt); }, false},
        {"confirmFlsContainers",
         [](const WorkflowController& c) { return c.confirm_fls_containers(ContainerChoice{}, std::nullopt); }, false},
        {"confirmTargetHealth",
         [](const WorkflowController& c) {
             return c.confirm_target_health(TargetHealthAction{TargetHealthAction::Recheck{}});
         },
         false},
        {"createOrgAlias",
         [](const WorkflowController& c) { return c.create_org_alias(EndpointSide::Source, "new", "https://x"); },
         false},
        {"inspectOrgPreparation", [](const WorkflowController& c) { return c.inspect_org_preparation(); }, false},
        {"applyOrgPreparation", [](const WorkflowController& c) { return c.apply_org_preparation(); }, false},
        {"importManifest", [](const WorkflowController& c) { return c.import_manifest("/no/such/package.xml"); },
         false},
        {"importSession", [](const WorkflowController& c) { return c.import_session("/no/such/session.json"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        {
            auto guard = h.inner().lock();
            State& state = h.inner().state(guard);
            // Provides what the compare needs to begin: listed orgs, both endpoints and a member
            // selection that the command repeats. Without these it would be refused for reasons
            // that have nothing to do with the results screen.
            state.orgs = {org("src").org()->org, org("tgt").org()->org};
            state.source = org("src");
            state.target = org("tgt");
            state.manifest[MetadataType::CustomField] = {"Account"};
        }
        auto validated = summary_with_details("validated");
        // Gives the quick deploy its ticket. The other commands meet the same results, so the
        // screen is the same for all the rows.
        validated.quick_deploy = domain::QuickDeployTicket{"0Af1", "tgt", 1};
        h.inner().transition(ResultsState{validated});
        EXPECT_EQ(c.command(*h.controller).has_value(), c.begins);
        if (!c.begins) {
            EXPECT_EQ(h.kind(), "results");
        }
    }
    // These two answer at once with a value or an error and have no operation id, so they do not
    // fit the table. On the wrong screen they give the reason back to the caller and leave the
    // results in place.
    Harness h;
    h.inner().transition(ResultsState{summary_with_details("validated")});
    EXPECT_EQ(h.controller->clear_manifest().error(),
              "Clearing the selection is only available on the selection screen.");
    EXPECT_EQ(h.controller->export_manifest("/tmp/x.xml", {}).error(),
              "Manifest export is only available on the selection screen.");
    EXPECT_EQ(h.kind(), "results");
}

// The quick deploy needs no comparison session, which is why these tests use a bare harness.
// Everything it knows comes from the ticket in the results it starts from, and its own summary
// takes the place of those results.
TEST(QuickDeploy, ReplacesTheResultsWithItsOwnSummary) {
    Harness h;
    auto validated = summary_with_details("validated");
    validated.quick_deploy = domain::QuickDeployTicket{"0Af1", "tgt", 2};
    h.inner().transition(ResultsState{validated});
    auto quick = summary_with_details("quick");
    quick.quick_deploy_performed = true;
    h.use_cases->script.quick_deploy.answer(quick);
    ASSERT_TRUE(h.controller->quick_deploy());
    // Checked before settling: the screen has changed although the command has not run yet. The
    // alias it shows comes from the ticket.
    ASSERT_EQ(h.kind(), "quickDeploying");
    EXPECT_EQ(std::get<QuickDeployingState>(*h.state()).target_alias, "tgt");
    h.settle();
    ASSERT_EQ(h.kind(), "results");
    EXPECT_EQ(std::get<ResultsState>(*h.state()).summary, quick);
    EXPECT_EQ(std::get<0>(h.use_cases->script.quick_deploy.calls()[0]), *validated.quick_deploy);
    const auto lines = h.log_writer->lines();
    // Looks the outcome up in the written lines by its event name, so that a missing entry is
    // reported as such before the order of events is compared.
    const auto outcome = std::find_if(lines.begin(), lines.end(),
                                      [](const auto& line) { return line.at("event").as_string() == "deployOutcome"; });
    ASSERT_NE(outcome, lines.end());
    EXPECT_EQ(h.log_events(), (Events{"operationStarted", "deployOutcome", "operationFinished"}));
}

// A cancel once the quick deploy's command was sent leaves the job to the org: the quick deploy goes on
// to its results instead of the cancelled screen. Before the command was sent the cancel ends it at once.
TEST(QuickDeploy, ACancelAfterTheCommandWasSentEndsOnTheResults) {
    struct Case {
        std::string name;
        bool sent;
        std::string final_kind;
    };
    const std::vector<Case> cases = {
        {"command sent", true, "results"},
        {"nothing sent yet", false, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto validated = summary_with_details("validated");
        validated.quick_deploy = domain::QuickDeployTicket{"0Af1", "tgt", 2};
        // One result row from the validation, so that the comparison inside the use case has
        // something to compare and would notice rows that were not passed on.
        validated.component_results = {{kApex, "Component would deploy successfully.", ChangeKind::Update,
                                        domain::ComponentDeploymentStatus::Succeeded}};
        h.inner().transition(ResultsState{validated});
        std::optional<bool> cancelled;
        bool work_cancelled = false;
        h.use_cases->script.quick_deploy.answer_with(
            [&](const domain::QuickDeployTicket&, const std::vector<domain::ComponentDeploymentResult>& rows,
                const domain::CancellationToken& token) -> app::UseCaseResult<deployment::DeploymentSummary> {
                // The use case gets the rows the validation's results showed, to report them on a cancel.
                EXPECT_EQ(rows, validated.component_results);
                if (c.sent) {
                    EXPECT_TRUE(token.begin_target_change(domain::TargetChange::Sent));
                }
                // The cancel is accepted in both cases and the token is cancelled in both. What
                // separates them is whether a target change was announced beforehand, and that
                // alone decides the final screen.
                cancelled = h.controller->cancel_operation(std::nullopt);
                work_cancelled = token.is_cancelled();
                auto quick = summary_with_details("quick");
                quick.quick_deploy_performed = true;
                // The same summary is returned in both cases. When nothing had been sent, the
                // operation has already ended with the cancel and the summary is discarded.
                return quick;
            });
        ASSERT_TRUE(h.controller->quick_deploy());
        h.settle();
        EXPECT_EQ(cancelled, true);
        EXPECT_TRUE(work_cancelled);
        ASSERT_EQ(h.kind(), c.final_kind);
        if (c.final_kind == "results") {
            EXPECT_EQ(std::get<ResultsState>(*h.state()).summary.details, "quick");
            EXPECT_FALSE(h.controller->state_snapshot().active_operation.has_value());
        } else {
            EXPECT_EQ(as_error(*h.state()).message, "Operation cancelled.");
        }
    }
}

// As with the deploy, the request is accepted and the refusal by the executor appears only as the
// error screen. The details name the quick deployment, so the two paths can be told apart.
TEST(QuickDeploy, ARefusedBackgroundExecutorShowsTheError) {
    Harness h;
    auto validated = summary_with_details("validated");
    validated.quick_deploy = domain::QuickDeployTicket{"0Af1", "tgt", 2};
    h.inner().transition(ResultsState{validated});
    h.background->refuse(true);
    ASSERT_TRUE(h.controller->quick_deploy());
    h.settle();
    EXPECT_EQ(as_error(*h.state()).details, "Background executor rejected the quick deployment.");
}

}  // namespace
}  // namespace ambrel::workflow
