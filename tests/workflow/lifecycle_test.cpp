/*
 * Exercises one workflow operation at a time from its start to its completion, cancellation,
 * failure or replacement, and checks the state, screen, token, log and sessions left behind. Tests
 * start work through the harness or the controller's inner object, then either drain the
 * background, UI and cleanup executors one by one to stop between two stages, or call settle to
 * let all of it finish. A completion or failure carries the id of its operation, and that id
 * decides whether it may still change the shared state. Scripted answers have to be set before the
 * work runs, and the screen pointer, operation id and listener records are compared before and
 * after to prove that nothing changed.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace ambrel::workflow {
namespace {

using testing::Harness;
using testing::ProbeSession;

using Events = std::vector<std::string>;

// Follows one compare through its whole life. The id and the active name are checked before
// settle, because they are set when the operation begins and the name is gone once the completion
// has been applied.
TEST(OperationLifecycle, ACompletionShowsItsScreenAndEndsTheOperationOnce) {
    Harness h;
    ProbeSession probe;
    h.use_cases->script.compare_endpoints_with_settings.answer(probe.session);
    const auto id = h.start_compare();
    ASSERT_EQ(id, 1U);
    EXPECT_EQ(h.controller->state_snapshot().active_operation, "compare");
    h.settle();
    EXPECT_EQ(h.kind(), "reviewing");
    const State state = h.copy_of_state();
    EXPECT_FALSE(state.active_operation.has_value());
    EXPECT_EQ(state.operation_token, nullptr);
    // Completing keeps the id at 1; the active operation and the token are what get cleared. An
    // idle controller is therefore recognised by its empty active operation, not by its id.
    EXPECT_EQ(state.operation_id, 1U);
    EXPECT_EQ(state.current_session, probe.session);
    EXPECT_EQ(h.log_events(), (Events{"operationStarted", "operationFinished"}));
    ASSERT_FALSE(h.seen->empty());
    // The last screen the listener received must already show the operation as ended, so the
    // screen and the end of the operation arrive together.
    EXPECT_EQ(h.seen->back().kind, "reviewing");
    EXPECT_FALSE(h.seen->back().active_operation.has_value());
    // The token the use case saw was live.
    const auto calls = h.use_cases->script.compare_endpoints_with_settings.calls();
    ASSERT_EQ(calls.size(), 1U);
    // Element 6 is the seventh argument of the use case, the cancellation token, recorded as
    // whether it was cancelled.
    EXPECT_FALSE(std::get<6>(calls[0]));
}

// Supersedes a compare at its most awkward point: the work has succeeded, but its completion still
// waits on the UI executor. When that completion finally runs it carries id 1 while the current id
// is 2, so it must not install the first session.
TEST(OperationLifecycle, TheLatestOperationWins) {
    Harness h;
    ProbeSession first;
    ProbeSession second;
    h.use_cases->script.compare_endpoints_with_settings.answer(first.session);
    h.use_cases->script.compare_endpoints_with_settings.answer(second.session);
    ASSERT_TRUE(h.start_compare());
    // The first compare's work runs and its completion is queued on the UI executor.
    h.background->run_all();
    ASSERT_TRUE(h.start_compare());
    h.settle();
    EXPECT_EQ(session_of(*h.state()), second.session);
    EXPECT_EQ(h.copy_of_state().current_session, second.session);
    // A superseded operation is logged as finished, not cancelled, and its end comes before the
    // start of its successor. The late completion must add no third finish.
    EXPECT_EQ(h.log_events(),
              (Events{"operationStarted", "operationFinished", "operationStarted", "operationFinished"}));
    // Looks at all published screens, not just the final one: a review screen with id 1 would mean
    // that the stale result flashed up before the second one replaced it.
    for (const auto& seen : *h.seen) {
        if (seen.kind == "reviewing") {
            EXPECT_EQ(seen.operation_id, 2U);
        }
    }
}

// Beginning an operation cancels the token of the one it replaces, so work that holds the old
// token can notice. Asking for the token of a replaced id gives a cancelled token rather than
// null, which lets late work use it without a special case.
TEST(OperationLifecycle, TheTokenOfASupersededOperationAnswersCancelled) {
    Harness h;
    auto first = h.inner().begin_operation_if(OperationKind::LoadOrgs, true, false, std::nullopt);
    auto token = h.inner().require_token(first->id);
    EXPECT_FALSE(token->is_cancelled());
    auto second = h.inner().begin_operation_if(OperationKind::LoadComponents, true, false, std::nullopt);
    EXPECT_TRUE(token->is_cancelled());
    EXPECT_TRUE(h.inner().require_token(first->id)->is_cancelled());
    EXPECT_FALSE(h.inner().require_token(second->id)->is_cancelled());
    // An expected id that is out of date begins nothing.
    EXPECT_FALSE(h.inner().begin_operation_if(OperationKind::LoadComponents, true, false, first->id));
}

// The cache keeps entries while a compare is the running operation. Starting another kind ends
// that scope at once, without waiting for the compare's work.
TEST(OperationLifecycle, OnlyACompareRunsWithItsOwnCommandCache) {
    Harness h;
    const std::vector<std::string> version{"version"};
    // Stores afresh before the lookup, so false means that the cache refuses to keep entries at
    // this moment, not merely that an earlier entry was dropped.
    auto cached = [&] {
        h.cache->store("sf", version, std::nullopt, cli::CliJsonResult{});
        return h.cache->lookup("sf", version, std::nullopt).has_value();
    };
    (void)h.inner().begin_operation_if(OperationKind::Compare, true, false, std::nullopt);
    EXPECT_TRUE(cached());
    (void)h.inner().begin_operation_if(OperationKind::LoadOrgs, true, false, std::nullopt);
    EXPECT_FALSE(cached());
}

// What the operation's scoped state (the git sides it has read) sees when the operation ends: its
// work's token already cancelled, whichever way the operation ends, so a wait of that state on the work
// is cut short rather than waited out under the controller's lock.
TEST(OperationLifecycle, TheTokenIsCancelledBeforeTheOperationsScopedStateIsToldOfItsEnd) {
    // Records, at the moment an operation ends, whether its token was already cancelled. Reading
    // the token after the end would not show the order of the two events.
    class Observer final : public cli::OperationScoped {
    public:
        void operation_boundary(bool running) noexcept override {
            if (!running && token != nullptr) seen_cancelled.push_back(token->is_cancelled());
        }
        // Null until the test has fetched the token, so boundary calls made while the operation
        // starts are not recorded. It does not own the token; the shared pointer in the loop does.
        const domain::CancellationToken* token = nullptr;
        std::vector<bool> seen_cancelled;
    };
    // One way to end a running operation, given its harness and id.
    struct Case {
        std::string name;
        std::function<void(Harness&, std::uint64_t)> end;
    };
    // The cancel ends the operation directly, while the failure and the completion go through the
    // UI executor, hence the settle after the call. The screen built by the completed case has no
    // bearing on the check.
    const std::vector<Case> cases = {
        {"cancelled", [](Harness& h, std::uint64_t id) { EXPECT_TRUE(h.controller->cancel_operation(id)); }},
        {"failed",
         [](Harness& h, std::uint64_t id) {
             h.inner().complete_failure(id, app::WorkflowFailure::single(app::FailureKind::Operation, "broken"));
         }},
        {"completed",
         [](Harness& h, std::uint64_t id) {
             h.inner().dispatch_completion(id, [](State&) -> WorkflowState { return error_state("done"); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto observer = std::make_shared<Observer>();
        h.cache->attach(observer);
        const auto id = h.start_keeping(OperationKind::ListApexTests);
        ASSERT_TRUE(id);
        // Has to be fetched while the operation is current, since a stale id would yield a token
        // that is cancelled from the start and the test would prove nothing.
        const auto token = h.inner().require_token(*id);
        observer->token = token.get();
        c.end(h, *id);
        h.settle();
        // Exactly one entry, and it is true. An empty list would mean that the end was not
        // announced, two entries that it was announced twice, and false that the token was
        // cancelled too late.
        EXPECT_EQ(observer->seen_cancelled, std::vector<bool>{true});
        EXPECT_FALSE(h.copy_of_state().active_operation.has_value());
    }
}

// Running just the background executor leaves a successful completion queued for the UI. The
// cancel then moves the id from 1 to 2, so the queued completion, still carrying 1, no longer
// matches and its session does not become the current one.
TEST(Cancellation, ACancelBeforeTheCompletionDropsTheCompletion) {
    Harness h;
    ProbeSession probe;
    h.use_cases->script.compare_endpoints_with_settings.answer(probe.session);
    const auto id = h.start_compare();
    h.background->run_all();
    EXPECT_TRUE(h.controller->cancel_operation(id));
    h.settle();
    EXPECT_EQ(testing::as_error(*h.state()).message, "Operation cancelled.");
    // A plain cancellation is not a fault, so the error screen offers no details to expand.
    EXPECT_FALSE(testing::as_error(*h.state()).details.has_value());
    EXPECT_EQ(h.copy_of_state().operation_id, 2U);
    EXPECT_EQ(h.copy_of_state().current_session, nullptr);
    EXPECT_EQ(h.log_events(), (Events{"operationStarted", "operationCancelled"}));
    EXPECT_EQ(h.seen->back().kind, "error");
}

// Covers a cancel that arrives just too late. The given id still equals the current operation id,
// so comparing ids alone would let it through; the cancel must also see that nothing is active, or
// it would throw away a finished review.
TEST(Cancellation, ACancelNamingAnOperationThatHasJustFinishedChangesNothing) {
    Harness h;
    ProbeSession probe;
    h.use_cases->script.compare_endpoints_with_settings.answer(probe.session);
    const auto id = h.start_compare();
    h.settle();
    ASSERT_EQ(h.kind(), "reviewing");
    // Keeps the screen pointer itself. The later comparison is by identity, so a rebuilt screen
    // with equal content would fail as well.
    const auto shown = h.state();
    const std::size_t publications = h.seen->size();
    EXPECT_FALSE(h.controller->cancel_operation(id));
    h.settle();
    EXPECT_EQ(h.state(), shown);
    EXPECT_EQ(h.copy_of_state().operation_id, *id);
    EXPECT_EQ(h.copy_of_state().current_session, probe.session);
    EXPECT_EQ(probe.close_count(), 0);
    // The settle before this line would have delivered a queued publication, so an equal count
    // proves that none was made.
    EXPECT_EQ(h.seen->size(), publications);
}

// Without an id there is nothing to compare, so the absence of an active operation is the sole
// reason to refuse. The review screen, its id and its open session must all survive.
TEST(Cancellation, ACancelWithoutAnIdWhileNothingRunsChangesNothing) {
    Harness h;
    ProbeSession probe;
    h.use_cases->script.compare_endpoints_with_settings.answer(probe.session);
    const auto id = h.start_compare();
    ASSERT_TRUE(id);
    h.settle();
    ASSERT_EQ(h.kind(), "reviewing");
    const auto shown = h.state();
    const std::size_t publications = h.seen->size();
    EXPECT_FALSE(h.controller->cancel_operation(std::nullopt));
    h.settle();
    EXPECT_EQ(h.state(), shown);
    EXPECT_EQ(h.copy_of_state().operation_id, *id);
    EXPECT_EQ(h.copy_of_state().current_session, probe.session);
    EXPECT_EQ(probe.close_count(), 0);
    EXPECT_FALSE(probe.session->is_closed());
    EXPECT_EQ(h.seen->size(), publications);
}

// The first operation has id 1 and the second id 2, so a cancel naming 1 must not hit the one now
// running.
TEST(Cancellation, ACancelOfAnOldIdChangesNothing) {
    Harness h;
    ASSERT_TRUE(h.start_keeping(OperationKind::ListApexTests));
    const auto second = h.start_keeping(OperationKind::MatchFls);
    const auto before = h.state();
    EXPECT_FALSE(h.controller->cancel_operation(1));
    EXPECT_EQ(h.state(), before);
    EXPECT_EQ(h.copy_of_state().operation_id, *second);
    EXPECT_EQ(h.copy_of_state().active_operation, OperationKind::MatchFls);
}

// The kind of the cancelled operation decides where the user lands. Nothing is settled here, as
// the cancel puts the new screen in place before it returns.
TEST(Cancellation, SomeKindsReturnToTheSelectionScreen) {
    struct Case {
        OperationKind kind;
        // Text expected on the selection screen; null means that the general error screen is
        // expected instead.
        const char* message;
        // True for the kinds whose interruption leaves the component listing partly loaded, so
        // that the state does not pass it off as complete.
        bool listing_incomplete;
    };
    const Case cases[] = {
        {OperationKind::CreateOrgAlias, "The org login was cancelled. You can close the browser tab it opened.", false},
        {OperationKind::PrepareOrgs, "Preparing the orgs was cancelled.", false},
        {OperationKind::LoadComponents, nullptr, true},
        {OperationKind::ImportManifest, nullptr, true},
        {OperationKind::ImportSession, nullptr, true},
        {OperationKind::Compare, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(wire_name(c.kind)));
        Harness h;
        ASSERT_TRUE(h.start_keeping(c.kind));
        EXPECT_TRUE(h.controller->cancel_operation(std::nullopt));
        if (c.message != nullptr) {
            const auto* selecting = std::get_if<SelectingState>(h.state().get());
            ASSERT_NE(selecting, nullptr);
            EXPECT_EQ(selecting->error_message, c.message);
        } else {
            EXPECT_EQ(testing::as_error(*h.state()).message, "Operation cancelled.");
        }
        EXPECT_EQ(h.copy_of_state().listing_incomplete, c.listing_incomplete);
    }
}

// Cancelling hands the current session over for disposal, and here closing it fails with the given
// text. The failure replaces the usual cancel message, and the session stays in the list awaiting
// disposal instead of being forgotten.
TEST(Cancellation, AFailedCleanupAfterCancellingIsShown) {
    Harness h;
    ProbeSession probe(1, "rm failed");
    h.set_current_session(probe.session);
    ASSERT_TRUE(h.start_keeping(OperationKind::ListApexTests));
    EXPECT_TRUE(h.controller->cancel_operation(std::nullopt));
    h.settle();
    const ErrorState& error = testing::as_error(*h.state());
    EXPECT_EQ(error.message, "Operation cancelled, but temporary metadata cleanup failed.");
    EXPECT_EQ(error.details, "rm failed");
    EXPECT_EQ(h.copy_of_state().awaiting_disposal, SessionList{probe.session});
}

// The controller lets go of the session in both cases, but who closes it depends on whether the
// deploy's work has begun. Once started, the work may still be using the session, so the cancel
// must leave it open; before that nobody else would close it, so the cancel must do so, exactly
// once.
TEST(Cancellation, CancellingARunningDeployLeavesItsSessionToTheDeploy) {
    for (const bool started : {true, false}) {
        SCOPED_TRACE(started ? "work started" : "work not started");
        Harness h;
        ProbeSession probe;
        h.set_current_session(probe.session);
        ASSERT_TRUE(h.start_keeping(OperationKind::Deploy));
        {
            // The state is reached through the lock's guard, and the inner block gives the lock
            // back before the cancel is called.
            auto guard = h.inner().lock();
            h.inner().state(guard).deployment_started = started;
        }
        EXPECT_TRUE(h.controller->cancel_operation(std::nullopt));
        h.settle();
        EXPECT_EQ(h.copy_of_state().current_session, nullptr);
        EXPECT_EQ(probe.close_count(), started ? 0 : 1);
    }
}

// A closed controller answers false instead of throwing.
TEST(Cancellation, FailsOnceClosed) {
    Harness h;
    h.controller->close();
    EXPECT_FALSE(h.controller->cancel_operation(std::nullopt));
}

// A failure with what the user sees for it on the error screen and how much of it goes to the log.
struct FailureCase {
    const char* name;
    app::WorkflowFailure failure;
    std::string message;
    std::optional<std::string> details;
    // Number of "failure" events expected between the start and the finish of the operation; 0
    // means that the failure is not worth logging.
    std::size_t failure_lines;
};

// The table holds the rules that turn a failure into text. The message is chosen by kind or by
// markers found in the failure's text, while the original text is kept in the details.
std::vector<FailureCase> failure_cases() {
    auto with_alias = [](app::WorkflowFailure failure, std::string alias) {
        return app::WorkflowFailure::with_org_alias(std::move(failure), alias);
    };
    // These two lengths sit around the limit for an alias in a message: 70 characters are cut to
    // 64 and followed by an ellipsis, while exactly 64 stay whole with no ellipsis.
    const std::string alias70(70, 'a');
    const std::string alias64(64, 'b');
    // A second message turns a silent cancellation into one worth showing: the screen keeps the
    // cancel text, but both messages appear in the details, joined by a line break, and one
    // failure is logged.
    app::WorkflowFailure two_cancelled = app::WorkflowFailure::cancelled();
    two_cancelled.add_suppressed("second");
    // Aliases are trimmed, so "  dev  " shows as 'dev', and one made of blanks counts as absent
    // and selects the wording without a name. When the text carries both a refresh marker and a
    // missing authorization marker, the refresh wording is chosen. A validation failure with an
    // empty text keeps an empty message and shows the name of its kind as details.
    return {
        {"cancelled, one message", app::WorkflowFailure::cancelled(), "Operation cancelled.", std::nullopt, 0},
        {"cancelled, two messages", two_cancelled, "Operation cancelled.",
         "Salesforce field workflow was cancelled\nsecond", 1},
        {"prerequisite", app::WorkflowFailure::single(app::FailureKind::Prerequisite, "no sf"),
         "Salesforce CLI is unavailable or incompatible. Install or update Salesforce CLI, make sure sf is on the IDE "
         "PATH, then retry.",
         "no sf", 1},
        {"validation without messages", app::WorkflowFailure::single(app::FailureKind::Validation, ""), "",
         "Validation", 1},
        {"validation", app::WorkflowFailure::single(app::FailureKind::Validation, "Pick one."), "Pick one.",
         "Pick one.", 1},
        {"operation", app::WorkflowFailure::operation("exit 1"), "Salesforce operation failed.", "exit 1", 1},
        {"missing authorization, alias with spaces",
         with_alias(app::WorkflowFailure::operation("NamedOrgNotFoundError: x"), "  dev  "),
         "No local authorization was found for the org 'dev'. Use the + button next to the Source or Target dropdown "
         "to sign in again, then retry.",
         "NamedOrgNotFoundError: x", 1},
        {"missing authorization, blank alias",
         with_alias(app::WorkflowFailure::operation("No authorization information found for x"), "   "),
         "No local authorization was found for the Salesforce org used by this operation. Use the + button next to "
         "the Source or Target dropdown to sign in again, then retry.",
         "No authorization information found for x", 1},
        {"refresh wins over missing authorization, long alias",
         with_alias(app::WorkflowFailure::operation("RefreshTokenAuthError NamedOrgNotFoundError"), alias70),
         "The Salesforce session for the org '" + std::string(64, 'a') +
             "…' could not be refreshed: its stored authorization may no longer be valid. Use the + button next to "
             "the Source or Target dropdown to sign in again, then retry.",
         "RefreshTokenAuthError NamedOrgNotFoundError", 1},
        {"refresh, alias of exactly 64 characters",
         with_alias(app::WorkflowFailure::operation("Unable to refresh session"), alias64),
         "The Salesforce session for the org '" + alias64 +
             "' could not be refreshed: its stored authorization may no longer be valid. Use the + button next to "
             "the Source or Target dropdown to sign in again, then retry.",
         "Unable to refresh session", 1},
        {"refresh without alias", app::WorkflowFailure::operation("Error authenticating with the refresh token"),
         "The Salesforce session for an org used by this operation could not be refreshed: its stored "
         "authorization may no longer be valid. Use the + button next to the Source or Target dropdown to sign in "
         "again, then retry.",
         "Error authenticating with the refresh token", 1},
    };
}

// Each case gets its own harness, so its log starts empty. The operation is a compare, which is
// why the sign-in texts in the table end with "then retry".
TEST(FailureReports, ShowTheErrorScreenOfTheFailureKind) {
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        Harness h;
        const auto id = h.start_keeping(OperationKind::Compare);
        h.inner().complete_failure(*id, c.failure);
        h.settle();
        const ErrorState& error = testing::as_error(*h.state());
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.details, c.details);
        // The same text must come from the message function called directly, so the screen and
        // other callers cannot drift apart.
        EXPECT_EQ(h.inner().failure_message(c.failure), c.message);
        // With one failure line the expected log is started, failure, finished; with none it is
        // started, finished. A failure of the cancelled kind also ends as finished, since
        // "operationCancelled" belongs to a cancel through the controller.
        Events expected{"operationStarted"};
        for (std::size_t i = 0; i < c.failure_lines; ++i) expected.emplace_back("failure");
        expected.emplace_back("operationFinished");
        EXPECT_EQ(h.log_events(), expected);
        EXPECT_FALSE(h.copy_of_state().active_operation.has_value());
    }
}

// A login refused on the way to a deploy (the test listing, the container matching, the target's health,
// the deploy itself) is done with by signing in again and deploying again, not by retrying a listing.
TEST(FailureReports, ALoginRefusedOnTheWayToADeploySaysToDeployAgain) {
    const auto refused = app::WorkflowFailure::with_org_alias(
        app::WorkflowFailure::operation("RefreshTokenAuthError: expired access/refresh token"), "uat");
    // Carries no alias on purpose, so the wording without an org name is checked for each kind
    // too.
    const auto missing = app::WorkflowFailure::operation("NamedOrgNotFoundError: x");
    // The deploy or quick deploy command itself refused by the org: an expired or invalid session.
    const auto session_refused = app::WorkflowFailure::with_org_alias(
        app::WorkflowFailure::operation("INVALID_SESSION_ID: Session expired or invalid"), "uat");
    const auto illegal_session = app::WorkflowFailure::operation(
        "INVALID_SESSION_ID: Invalid Session ID found in SessionHeader: Illegal Session");
    // Seven kinds by four failures give 28 runs. Compare is the counterexample: the same failures
    // must still say "retry" there, which shows that the ending depends on the kind and not on the
    // failure.
    for (const OperationKind kind :
         {OperationKind::ListApexTests, OperationKind::MatchFls, OperationKind::Deploy, OperationKind::QuickDeploy,
          OperationKind::CheckTargetHealth, OperationKind::FixTargetHealth, OperationKind::Compare}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const std::string then = kind == OperationKind::Compare ? "retry" : "deploy again";
        // Appending the ending makes each message a std::string, so all four pairs have one type,
        // as the braced list needs to be iterated.
        for (const auto& [failure, message] :
             {std::pair{refused,
                        "The Salesforce session for the org 'uat' could not be refreshed: its stored "
                        "authorization may no longer be valid. Use the + button next to the Source or Target "
                        "dropdown to sign in again, then " +
                            then + "."},
              std::pair{missing,
                        "No local authorization was found for the Salesforce org used by this operation. Use "
                        "the + button next to the Source or Target dropdown to sign in again, then " +
                            then + "."},
              std::pair{session_refused,
                        "The org 'uat' refused the Salesforce session of its stored authorization: the session may "
                        "have expired or been revoked. Use the + button next to the Source or Target dropdown to "
                        "sign in again, then " +
                            then + "."},
              std::pair{illegal_session,
                        "An org used by this operation refused the Salesforce session of its stored authorization: "
                        "the session may have expired or been revoked. Use the + button next to the Source or "
                        "Target dropdown to sign in again, then " +
                            then + "."}}) {
            Harness h;
            const auto id = h.start_keeping(kind);
            h.inner().complete_failure(*id, failure);
            h.settle();
            EXPECT_EQ(testing::as_error(*h.state()).message, message);
        }
    }
}

// A failure reported under id 1 after operation 2 began is dropped: the running operation keeps
// its loading screen and stays active.
TEST(FailureReports, AStaleFailureChangesNothing) {
    Harness h;
    const auto first = h.start_keeping(OperationKind::ListApexTests);
    ASSERT_TRUE(h.start_keeping(OperationKind::MatchFls));
    h.inner().complete_failure(*first, app::WorkflowFailure::operation("late"));
    h.settle();
    EXPECT_EQ(h.kind(), "loadingOrgs");
    EXPECT_EQ(h.copy_of_state().active_operation, OperationKind::MatchFls);
}

// The same failure is reported for two kinds, because the kind decides: a failed component load
// leaves a partial listing, whereas a failed compare says nothing about it.
TEST(FailureReports, AFailedComponentListingMarksTheListingIncomplete) {
    for (const OperationKind kind : {OperationKind::LoadComponents, OperationKind::Compare}) {
        SCOPED_TRACE(std::string(wire_name(kind)));
        Harness h;
        const auto id = h.start_keeping(kind);
        h.inner().complete_failure(*id, app::WorkflowFailure::operation("x"));
        h.settle();
        EXPECT_EQ(h.copy_of_state().listing_incomplete, kind == OperationKind::LoadComponents);
    }
}

// Exceptions from a use case must not escape into the executor, or the operation would stay active
// for good. They are turned into the same failures that a use case can return.
TEST(FailureReports, AThrowingUseCaseEndsItsOperationWithTheErrorScreen) {
    struct Case {
        const char* name;
        std::function<app::SessionResult()> body;
        std::string message;
        std::optional<std::string> details;
    };
    // Covers what can be thrown: a standard exception gives its text as details, a thrown workflow
    // failure keeps its own kind, and a thrown string is searched for sign-in markers like any
    // operation failure. An int carries no text, so the general message serves as details too.
    const Case cases[] = {
        {"formatted message", []() -> app::SessionResult { throw std::runtime_error("index 7 out of range"); },
         "Salesforce operation failed.", "index 7 out of range"},
        {"thrown failure",
         []() -> app::SessionResult { throw app::WorkflowFailure::single(app::FailureKind::Validation, "Nope."); },
         "Nope.", "Nope."},
        {"authentication marker", []() -> app::SessionResult { throw std::string("NamedOrgNotFoundError"); },
         "No local authorization was found for the Salesforce org used by this operation. Use the + button next to "
         "the Source or Target dropdown to sign in again, then retry.",
         "NamedOrgNotFoundError"},
        {"other payload", []() -> app::SessionResult { throw 7; }, "Salesforce operation failed.",
         "Salesforce operation failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Takes whatever arguments the compare passes and ignores them, leaving the throw as the
        // one thing that happens.
        h.use_cases->script.compare_endpoints_with_settings.answer_with(
            [&](auto&&...) -> app::SessionResult { return c.body(); });
        ASSERT_TRUE(h.start_compare());
        h.settle();
        const ErrorState& error = testing::as_error(*h.state());
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.details, c.details);
        EXPECT_FALSE(h.copy_of_state().active_operation.has_value());
    }
}

// Here the background work is done and the throw comes from the step that builds the screen. The
// operation must still end and release its token, otherwise the screen would stay on loading.
TEST(FailureReports, AThrowingCompletionStillEndsItsOperation) {
    Harness h;
    const auto id = h.start_keeping(OperationKind::ListApexTests);
    h.inner().dispatch_completion(*id, [](State&) -> WorkflowState { throw std::logic_error("bad row"); });
    h.settle();
    const ErrorState& error = testing::as_error(*h.state());
    EXPECT_EQ(error.message, "Salesforce operation failed.");
    EXPECT_EQ(error.details, "bad row");
    EXPECT_FALSE(h.copy_of_state().active_operation.has_value());
    EXPECT_EQ(h.copy_of_state().operation_token, nullptr);
}

// The refusal is set before the start, yet the start still returns an id: the operation begins
// first, and the refused task is then reported as an ordinary failure of that operation.
TEST(FailureReports, ABackgroundExecutorThatRefusesFailsTheOperation) {
    Harness h;
    h.background->refuse(true);
    ASSERT_TRUE(h.start_compare());
    h.settle();
    EXPECT_EQ(testing::as_error(*h.state()).message, "Salesforce operation failed.");
    EXPECT_EQ(testing::as_error(*h.state()).details, "Background executor rejected the task.");
}

// With no UI executor to deliver on, the error screen is written straight into the state and the
// listener is not called, so the operation ends although no one is told.
TEST(FailureReports, AUiExecutorThatRefusesTheCompletionLeavesAnUnpublishedErrorScreen) {
    Harness h;
    ProbeSession probe;
    h.use_cases->script.compare_endpoints_with_settings.answer(probe.session);
    const auto id = h.start_compare();
    // Delivers the screen published by the start, so that the count taken next is stable and the
    // later comparison concerns the completion alone.
    h.ui->run_all();
    const std::size_t publications = h.seen->size();
    h.ui->refuse(true);
    h.background->run_all();
    EXPECT_EQ(testing::as_error(*h.state()).message, "Could not publish workflow completion on the UI dispatcher.");
    EXPECT_FALSE(testing::as_error(*h.state()).details.has_value());
    EXPECT_EQ(h.copy_of_state().operation_id, *id);
    EXPECT_FALSE(h.copy_of_state().active_operation.has_value());
    EXPECT_EQ(h.seen->size(), publications);
}

// A failure can bring along a session that its operation had opened. Its disposal must not hang on
// the UI task that was refused, so running the cleanup executor alone has to close it. The screen
// then tells of the failed delivery, not of the original failure.
TEST(FailureReports, ARefusedFailureReportStillClosesItsSession) {
    Harness h;
    ProbeSession probe;
    const auto id = h.start_keeping(OperationKind::MatchFls);
    h.ui->refuse(true);
    h.inner().complete_failure(*id, app::WorkflowFailure::operation("x"), probe.session);
    h.cleanup->run_all();
    EXPECT_EQ(probe.close_count(), 1);
    EXPECT_EQ(testing::as_error(*h.state()).message, "Could not publish workflow completion on the UI dispatcher.");
}

// The token lookup answers for ids that do not match a running operation as well: 5 was not handed
// out here, and after close even the id of the last operation gets a cancelled token. Close also
// blocks new operations, so a begin returns nothing.
TEST(OperationLifecycle, ATokenIsAlwaysCancelledForAStaleOrClosedOperation) {
    Harness h;
    EXPECT_TRUE(h.inner().require_token(5)->is_cancelled());
    const auto id = h.start_keeping(OperationKind::Deploy);
    EXPECT_FALSE(h.inner().require_token(*id)->is_cancelled());
    h.controller->close();
    EXPECT_TRUE(h.inner().require_token(*id)->is_cancelled());
    EXPECT_FALSE(h.inner().begin_operation_if(OperationKind::LoadOrgs, true, true, std::nullopt));
}

}  // namespace
}  // namespace ambrel::workflow

namespace ambrel::workflow {
namespace {

// Covers the step passed to run after cleanup on both of its paths: directly when there is no
// session to dispose of, and after the old session's disposal otherwise. A throw must reach the
// error screen from either, since the operation has already begun and nothing else would end it.
TEST(FailureReports, ANextStepThatThrowsEndsItsOperation) {
    for (const bool with_session : {false, true}) {
        SCOPED_TRACE(with_session ? "after disposal" : "at once");
        testing::Harness h;
        testing::ProbeSession old;
        if (with_session) h.set_current_session(old.session);
        auto started = h.inner().begin_operation_if(OperationKind::Back, true, false, std::nullopt);
        ASSERT_TRUE(started);
        h.inner().schedule_after_cleanup(std::move(*started), [] { throw std::runtime_error("step broke"); });
        h.settle();
        EXPECT_EQ(testing::as_error(*h.state()).details, "step broke");
        EXPECT_FALSE(h.copy_of_state().active_operation.has_value());
    }
}

}  // namespace
}  // namespace ambrel::workflow
