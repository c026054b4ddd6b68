// The deploy road of the controller: the deploy request and the target health check, the answers of
// the target health screen and the fixes, the routing to the Apex test screen, the FLS container
// screen or the deploy, the deploy itself and the quick deploy. Rules without state live in
// deploy_road.cpp; the machinery of operations and disposal in operations.cpp and disposal.cpp.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "workflow/controller.hpp"

namespace ambrel::workflow {

namespace {

using data::bundles::transfer::FixOutcome;
using data::bundles::transfer::HealthReport;

// The state's screen of kind T when it works on the controller's current session, else null.
template <class T>
const T* screen_of_current_session(const State& state) {
    // Both tests are needed: the screen must be a T, and its session must be the one the
    // controller holds now. The explicit null test keeps a screen without a session from matching
    // a controller without one. The pointer leads into the state, so callers copy what they need
    // before they let go of the lock.
    const auto* screen = std::get_if<T>(state.current.get());
    if (screen == nullptr || !state.current_session || screen->session != state.current_session) return nullptr;
    return screen;
}

// Closes the session, adds its clean-up failure's messages to `failure` and keeps a session that
// failed to close for a later retry.
void close_into(Inner& inner, app::WorkflowFailure& failure, const SessionRef& session) {
    // The clean-up messages ride along on the failure already at hand instead of replacing it, so
    // the first cause stays the one reported.
    SessionCleanupResult result = close_all({session});
    if (result.failure) {
        for (const auto& message : result.failure->messages) failure.add_suppressed(message);
    }
    inner.retain_cleanup_failures_or_retry(std::move(result.failed));
}

// Runs a use case with its exceptions turned into failures.
template <class T, class F>
app::UseCaseResult<T> guarded(F&& call) {
    // Callers get one failure path: a use case that returns an error and one that throws both
    // arrive as an empty result with an error, which they handle by closing the session. Throws
    // outside this wrapper are caught by the job runner instead.
    try {
        return call();
    } catch (...) {
        return std::unexpected(panic_to_failure(std::current_exception()));
    }
}

// Stops a job whose operation went stale before it started: its session is closed unless the
// controller still holds it as its current session. True when the job may go on.
bool still_current_or_close(Inner& inner, std::uint64_t id, const SessionRef& session) {
    {
        // The inner block lets go of the guard before the session is handed on, so closing a
        // session does not happen under the state's lock. The operation id is what makes a job
        // stale: once the state carries another id, a job queued under the old one must not act.
        auto guard = inner.lock();
        const State& state = inner.state(guard);
        if (!state.closed && state.operation_id == id) return true;
    }
    if (!inner.match_session_still_owned_elsewhere(id, session)) inner.close_and_surface(session, id);
    return false;
}

// Ends a failed job of the deploy road: dropped when the controller still holds the session for a
// newer state; otherwise the session is closed and the operation fails with it.
void fail_with_session(Inner& inner, std::uint64_t id, app::WorkflowFailure failure, const SessionRef& session) {
    // Ownership is tested before anything is closed, because closing a session that a newer state
    // works on would break that state.
    if (inner.match_session_still_owned_elsewhere(id, session)) return;
    // Closing comes before completing the operation so that the clean-up messages are already in
    // `failure` when it is moved away.
    close_into(inner, failure, session);
    inner.complete_failure(id, std::move(failure), session);
}

// The target fixes made so far in the session, when the controller holds them.
template <class S>
auto* fixes_of(S& state, const app::compare::ComparisonSession& session) {
    // The record is matched by session id, so fixes made in an earlier comparison do not count for
    // this one. The result is const when the state is const, and it points into the state, so it
    // is good only while the lock is held.
    auto& fix = state.accumulated_target_fix;
    return fix && fix->session_id == session.id() ? &*fix : nullptr;
}

// The deploy request's decision when the fixes so far made it FixAndDeploy; null otherwise.
FixAndDeploy* fix_decision_of(State& state) {
    // Null covers three cases: no deploy request yet, a request without a decision, and a decision
    // of another kind.
    if (!state.deploy_snapshot || !state.deploy_snapshot->decision) return nullptr;
    return std::get_if<FixAndDeploy>(&*state.deploy_snapshot->decision);
}

// A check replaced the findings on the screen: the fixes so far settle none of the new ones, a record in
// flight that the check found again was not deleted, and the deploy's decision says so.
void take_check_locked(State& state, const app::compare::ComparisonSession& session, const HealthReport& report) {
    // The decision is looked up apart from the fix record, since either may be missing: the count
    // of settled findings is cleared even when no fixes are held for this session.
    FixAndDeploy* fixed = fix_decision_of(state);
    if (fixed != nullptr) fixed->settled_unchecked.reset();
    AccumulatedTargetFix* fix = fixes_of(state, session);
    if (fix == nullptr) return;
    // The fix record takes the check first and its in-flight list is counted afterwards; counting
    // earlier would carry records into the decision that the check has just ruled out.
    take_check(*fix, report);
    if (fixed != nullptr) fixed->in_flight = fix->in_flight.size();
}

// A failed check says what the fixes of its session did to the target: the records they deleted and those
// a cancel stopped while they were being deleted.
void add_what_fixes_left(app::WorkflowFailure& failure, const AccumulatedTargetFix& fix) {
    // Each helper may give no message, and then nothing is added. Callers do this before they pass
    // the failure on to be moved, so these lines stand ahead of the ones from closing the session.
    if (auto deleted = deleted_before_recheck_message(fix.total_deleted())) failure.add_suppressed(*deleted);
    if (auto in_flight = in_flight_before_recheck_message(fix.in_flight.size())) failure.add_suppressed(*in_flight);
}

// Whether a fix sent anything to the target (its first delete marks the target change).
bool fix_sent(const FixOutcome& outcome) { return !outcome.deleted.empty() || !outcome.refused.empty(); }

// Posts a body that works on a session; a refusal closes the session and fails the operation, and a
// body that throws fails the operation with its session.
void post_with_session(Inner& inner, std::uint64_t id, const SessionRef& session, Task body) {
    // The queued job holds a shared reference to the controller's inner part, which therefore
    // outlives the wait in the queue. The session is captured beside the body because the handler
    // still needs it after the body has thrown, when the body may have moved its own copy away.
    auto refused = inner.parts().background->execute(
        [self = inner.shared_from_this(), id, session, body = std::move(body)]() mutable {
            try {
                body();
            } catch (...) {
                fail_with_session(*self, id, panic_to_failure(std::current_exception()), session);
            }
        });
    // After a refusal the body will not run, so nothing else would close the session or end the
    // operation.
    if (refused) inner.close_and_surface_after_reject(id, session);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Deploy request and target health check
// ---------------------------------------------------------------------------------------------

std::optional<std::uint64_t> WorkflowController::deploy(app::compare::SelectedKeys selected, domain::FlsMode fls_mode,
                                                        domain::DeployMode deploy_mode) const {
    Inner& inner = *inner_;
    SessionRef session;
    {
        // The lock is held just long enough to copy the session reference; the selection and
        // refusal rules below run without it. A closed controller or a running operation ends the
        // request with no change at all.
        auto guard = inner.lock();
        const State& state = inner.state(guard);
        if (state.closed || state.active_operation) return std::nullopt;
        if (const auto* reviewing = screen_of_current_session<ReviewingState>(state)) session = reviewing->session;
    }
    // A deploy sent anywhere but the review of the current comparison (repeated, or sent late) leaves
    // that screen, its session and the deploy request as they are, so the review stays reachable.
    if (!session) return std::nullopt;
    // From here on `keys` replaces the raw selection: the snapshot, the health check and every
    // route work on it, so what is checked is also what is deployed.
    app::compare::SelectedKeys keys = deployable_selection(*session, selected, fls_mode);
    if (keys.empty()) return inner.refuse_on_review(session, std::string(kSelectDeployableComponent));
    // These are the same two questions route_deploy asks, and the two places must stay in step.
    // When neither screen will open, there is no later point at which the user could pick another
    // mode, so a refusal has to come now, before a health check is spent on it. With a screen
    // ahead, the refusal waits for that screen's confirmation.
    const bool direct_route =
        !opens_test_screen(*session, keys) &&
        (fls_mode == domain::FlsMode::None || !session->selection_carries_permission_subjects(&keys));
    // A validation of a git target is refused on every route, before the check and before anything runs.
    const bool git_validation = deploy_mode == domain::DeployMode::ValidateOnly && session->target().is_git();
    if (direct_route || git_validation) {
        if (auto refusal = session->refuses_deploy_mode(deploy_mode, keys)) {
            return inner.refuse_on_review(session, std::move(*refusal));
        }
    }
    {
        // The snapshot is written after the refusals above, so a refused request leaves the
        // previous one standing. It is replaced as a whole: a decision from an earlier request
        // does not carry over, and one is set here just when fixes were already made in this same
        // session.
        auto guard = inner.lock();
        State& state = inner.state(guard);
        DeploySnapshot snapshot;
        snapshot.selected = keys;
        snapshot.fls_mode = fls_mode;
        snapshot.deploy_mode = deploy_mode;
        if (const AccumulatedTargetFix* fix = fixes_of(state, *session)) snapshot.decision = fix_and_deploy(*fix);
        state.deploy_snapshot = std::move(snapshot);
    }
    if (needs_target_health_check(*session, keys)) {
        // The lock was released since the first test, so starting may still give nothing, and the
        // request then ends without an id. The id is copied out before `started` is moved into the
        // scheduling call.
        auto started = inner.begin_operation_if(OperationKind::CheckTargetHealth, false, false, std::nullopt);
        if (!started) return std::nullopt;
        const std::uint64_t id = started->id;
        inner.schedule_after_cleanup(
            std::move(*started), [self = inner_, id, session, keys = std::move(keys), fls_mode, deploy_mode]() mutable {
                // Empty notes and a false last argument mark the first check of a request: if it
                // finds nothing, the road goes on without stopping at the health screen.
                self->execute_check_target_health(id, std::move(session), std::move(keys), fls_mode, deploy_mode, {},
                                                  false);
            });
        return id;
    }
    return inner.route_deploy(std::move(session), std::move(keys), fls_mode, deploy_mode);
}

// Runs the check in the background and ends in one of four ways: a stale job stops, a failed check
// closes the session and fails the operation, findings or a re-check open the health screen, and a
// clean first check goes on to routing by way of the UI executor.
void Inner::execute_check_target_health(std::uint64_t id, SessionRef session, app::compare::SelectedKeys keys,
                                        domain::FlsMode fls_mode, domain::DeployMode deploy_mode,
                                        std::vector<std::string> notes, bool recheck) {
    Task body = [self = shared_from_this(), id, session, keys = std::move(keys), fls_mode, deploy_mode,
                 notes = std::move(notes), recheck]() mutable {
        if (!still_current_or_close(*self, id, session)) return;
        auto token = self->require_token(id);
        // The fixes made so far are copied under the lock before the check runs, so that a failure
        // can be explained afterwards without reading the state again. Without fixes in this
        // session the copy stays as default-constructed.
        AccumulatedTargetFix earlier;
        {
            auto guard = self->lock();
            if (const AccumulatedTargetFix* fix = fixes_of(self->state_, *session)) earlier = *fix;
        }
        auto report =
            guarded<HealthReport>([&] { return self->parts_.use_cases->check_target_health(*session, keys, *token); });
        if (!report) {
            add_what_fixes_left(report.error(), earlier);
            fail_with_session(*self, id, std::move(report.error()), session);
            return;
        }
        log_target_health_check(*self->parts_.log, *report);
        // A re-check was asked for from the health screen, so its answer is shown there even when
        // it is empty. With 0 findings a first check falls through to the routing below, while a
        // re-check with 0 findings still opens the screen and waits for the user to confirm the
        // deploy.
        if (!report->findings.empty() || recheck) {
            self->dispatch_completion(id, [report = std::move(*report), notes = std::move(notes), session,
                                           keys = std::move(keys), fls_mode, deploy_mode](State& state) mutable {
                // The report is read into the fix record here, before the next statement moves it
                // into the screen. This runs inside the completion, where the state is handed in,
                // so the decision and the screen change together.
                take_check_locked(state, *session, report);
                return WorkflowState(TargetHealthState{session->review_rows(), std::move(report), std::move(notes),
                                                       session, std::move(keys), fls_mode, deploy_mode});
            });
            return;
        }
        // The check's operation is still the running one while this waits for the UI executor;
        // continue_after_health_check ends it. If the executor refuses, that step will not come,
        // so the failure is recorded against the same id.
        auto refused =
            self->parts_.ui->execute([self, id, session, keys = std::move(keys), fls_mode, deploy_mode]() mutable {
                self->continue_after_health_check(id, std::move(session), std::move(keys), fls_mode, deploy_mode);
            });
        if (refused) self->record_ui_dispatcher_failure(id);
    };
    post_with_session(*this, id, session, std::move(body));
}

// Second half of a clean first check. The check's operation has to be ended before routing, since
// route_deploy begins an operation of its own under a new id. The id is tested again because the
// controller may have been closed or moved on while this step was queued.
void Inner::continue_after_health_check(std::uint64_t id, SessionRef session, app::compare::SelectedKeys keys,
                                        domain::FlsMode fls_mode, domain::DeployMode deploy_mode) {
    {
        auto guard = lock();
        if (state_.closed || state_.operation_id != id) return;
        end_operation_locked(state_);
    }
    (void)route_deploy(std::move(session), std::move(keys), fls_mode, deploy_mode);
}

// ---------------------------------------------------------------------------------------------
// Target health answers and fixes
// ---------------------------------------------------------------------------------------------

std::optional<std::uint64_t> WorkflowController::confirm_target_health(TargetHealthAction action) const {
    Inner& inner = *inner_;
    std::optional<TargetHealthState> screen;
    {
        auto guard = inner.lock();
        const State& state = inner.state(guard);
        if (state.closed || state.active_operation) return std::nullopt;
        const auto* health = screen_of_current_session<TargetHealthState>(state);
        if (health == nullptr) return std::nullopt;
        // The screen is copied whole, not pointed at: the code below moves the report and the
        // selection out of it, and must not do that to the state's own screen.
        screen = *health;
    }
    SessionRef session = screen->session;
    logging::LogSink& log = *inner.parts().log;

    // A re-check uses the selection and modes kept on the screen, not a new request. It passes no
    // notes, so the lines a fix left on the old screen do not come back, and its last argument
    // makes the result show even when nothing is found.
    if (std::holds_alternative<TargetHealthAction::Recheck>(action.value)) {
        log.target_health_decision(kHealthActionRecheck, std::nullopt);
        auto started = inner.begin_operation_if(OperationKind::CheckTargetHealth, false, false, std::nullopt);
        if (!started) return std::nullopt;
        const std::uint64_t id = started->id;
        inner.schedule_after_cleanup(std::move(*started), [self = inner_, id, screen = std::move(*screen)]() mutable {
            self->execute_check_target_health(id, screen.session, std::move(screen.selection), screen.fls_mode,
                                              screen.deploy_mode, {}, true);
        });
        return id;
    }

    if (auto* fix = std::get_if<TargetHealthAction::Fix>(&action.value)) {
        // The choice is tested before the decision is logged and before an operation starts. An
        // invalid one just shows the same screen again with fresh rows, its findings and notes
        // unchanged, and gives no id.
        if (!valid_fix_choice(screen->report, fix->findings)) {
            screen->rows = session->review_rows();
            inner.transition(std::move(*screen));
            return std::nullopt;
        }
        // The number of chosen findings is read here because the set itself is moved into the job
        // below.
        log.target_health_decision(kHealthActionFix, fix->findings.size());
        auto started = inner.begin_operation_if(OperationKind::FixTargetHealth, false, false, std::nullopt);
        if (!started) return std::nullopt;
        const std::uint64_t id = started->id;
        inner.schedule_after_cleanup(std::move(*started), [self = inner_, id, screen = std::move(*screen),
                                                           chosen = std::move(fix->findings)]() mutable {
            self->execute_fix_target_health(id, screen.session, std::move(screen.report), std::move(chosen),
                                            std::move(screen.selection), screen.fls_mode, screen.deploy_mode);
        });
        return id;
    }

    // What is left is the answer to deploy as things stand. The number of findings on the screen
    // goes into the decision: with 3 findings shown the count passed is 3, after a clean re-check
    // it is 0. execute_deploy later puts that decision in front of the result's details.
    const std::uint64_t findings = screen->report.findings.size();
    log.target_health_decision(kHealthActionDeploy, findings);
    {
        auto guard = inner.lock();
        State& state = inner.state(guard);
        if (state.deploy_snapshot)
            state.deploy_snapshot->decision = decision_after_deploy(state.deploy_snapshot->decision, findings);
    }
    // The target is not checked again here, so accepting the findings cannot lead back to the
    // health screen.
    return inner.route_deploy(std::move(session), std::move(screen->selection), screen->fls_mode, screen->deploy_mode);
}

// Applies the chosen fixes, adds their outcome to the session's record and then checks the target
// again, all within one operation and one cancel token. Normally it ends on the health screen with
// the new findings. A fix that was stopped, or a follow-up check that was cancelled after deletes
// were sent, ends there with the old findings instead.
void Inner::execute_fix_target_health(std::uint64_t id, SessionRef session, HealthReport report,
                                      std::set<std::size_t> chosen, app::compare::SelectedKeys keys,
                                      domain::FlsMode fls_mode, domain::DeployMode deploy_mode) {
    Task body = [self = shared_from_this(), id, session, report = std::move(report), chosen = std::move(chosen),
                 keys = std::move(keys), fls_mode, deploy_mode]() mutable {
        if (!still_current_or_close(*self, id, session)) return;
        auto token = self->require_token(id);
        auto outcome = guarded<FixOutcome>(
            [&] { return self->parts_.use_cases->fix_target_health(*session, report, chosen, *token); });
        if (!outcome) {
            fail_with_session(*self, id, std::move(outcome.error()), session);
            return;
        }
        log_target_health_fix(*self->parts_.log, *outcome);
        const auto clean = [&](const std::string& text) { return self->parts_.use_cases->sanitize_diagnostic(text); };
        // The refusal lines serve twice: they are stored with the accumulated fix and later become
        // the notes on the health screen, so they are built before either use.
        std::vector<std::string> lines = refusal_lines(report, *outcome, clean);
        AccumulatedTargetFix after;
        {
            auto guard = self->lock();
            State& state = self->state_;
            AccumulatedTargetFix fix;
            // The earlier record is moved out, extended and put back under one guard, so no other
            // thread sees the emptied value. If the stored record belongs to another session, a
            // fresh one starts here and replaces it.
            if (AccumulatedTargetFix* earlier = fixes_of(state, *session)) fix = std::move(*earlier);
            fix.session_id = session->id();
            add_fix(fix, report, chosen, *outcome, lines);
            // The decision is rebuilt from the record after this fix was added, so it covers all
            // fixes of the session and not just the latest.
            if (state.deploy_snapshot) state.deploy_snapshot->decision = fix_and_deploy(fix, outcome->refused);
            // This copy is taken before the record is moved into the state; a failed follow-up
            // check uses it to say what the fixes did, without taking the lock again.
            after = fix;
            state.accumulated_target_fix = std::move(fix);
        }
        // A fix that already deleted records in the target is not hidden by a cancel: it ends on the
        // screen it started from, the findings as they were, with what each chosen fix did. A deploy from
        // there does not count the findings the fixes since their check settled as left unfixed.
        const auto end_on_findings = [&](std::vector<std::string> notes) {
            // Moves the report and the keys out of the job's own captures, so it can be called
            // once at most and the job must return straight after it; the follow-up check still
            // needs the keys.
            self->dispatch_completion(id, [report = std::move(report), notes = std::move(notes), session,
                                           keys = std::move(keys), fls_mode, deploy_mode](State& state) mutable {
                const AccumulatedTargetFix* fix = fixes_of(state, *session);
                // No new check replaced these findings, so take_check_locked is not used here.
                // Instead the decision learns how many of them the fixes have settled: if 2 of 5
                // findings on the screen are settled, 2 is stored beside the decision, until the
                // next check clears it.
                if (FixAndDeploy* fixed = fix_decision_of(state); fixed != nullptr && fix != nullptr) {
                    fixed->settled_unchecked = settled_findings(report, *fix).size();
                }
                return WorkflowState(TargetHealthState{session->review_rows(), std::move(report), std::move(notes),
                                                       session, std::move(keys), fls_mode, deploy_mode});
            });
        };
        if (outcome->stopped) {
            // The lines are built as the argument, thus before the call moves the report they are
            // read from.
            end_on_findings(stopped_fix_lines(report, chosen, *outcome, clean));
            return;
        }
        auto checked =
            guarded<HealthReport>([&] { return self->parts_.use_cases->check_target_health(*session, keys, *token); });
        // All three conditions count. If the check was cancelled after at least one delete was
        // accepted or refused, the user returns to the findings. If it was cancelled with nothing
        // deleted and nothing refused, or failed for another reason, the branch below closes the
        // session and fails the operation.
        if (!checked && token->is_cancelled() && fix_sent(*outcome)) {
            lines.emplace_back(kCheckAfterFixCancelled);
            end_on_findings(std::move(lines));
            return;
        }
        if (!checked) {
            add_what_fixes_left(checked.error(), after);
            fail_with_session(*self, id, std::move(checked.error()), session);
            return;
        }
        log_target_health_check(*self->parts_.log, *checked);
        // The new report replaces the old one even when it is empty, and the refusal lines become
        // its notes. The deploy does not start by itself after a fix; the user confirms it from
        // this screen.
        self->dispatch_completion(id, [report = std::move(*checked), lines = std::move(lines), session,
                                       keys = std::move(keys), fls_mode, deploy_mode](State& state) mutable {
            take_check_locked(state, *session, report);
            return WorkflowState(TargetHealthState{session->review_rows(), std::move(report), std::move(lines), session,
                                                   std::move(keys), fls_mode, deploy_mode});
        });
    };
    post_with_session(*this, id, session, std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Routing and the deploy
// ---------------------------------------------------------------------------------------------

std::optional<std::uint64_t> Inner::refuse_on_review(const SessionRef& session, std::string refusal) {
    // Shows the review again with the refusal on it and returns no id, so callers can return its
    // result directly to say that nothing was started. The pending scenario is copied under the
    // lock and the rows are built outside it.
    std::optional<PendingScenario> pending;
    {
        auto guard = lock();
        pending = state_.pending_scenario;
    }
    Rows rows = session->review_rows();
    // The scenario is worked out from the rows before the next statement moves them into the
    // screen.
    auto scenario = reviewing_scenario(pending, rows);
    transition(ReviewingState{session, std::move(rows), std::move(refusal), std::move(scenario)});
    return std::nullopt;
}

// Picks the next step in a fixed order: test screen, container screen, deploy. A deploy that needs
// both screens visits the tests first, and confirm_tests then asks the permission question again
// to reach the containers. The mode is tested here for the direct deploy alone; on the other
// routes the confirmations test it.
std::optional<std::uint64_t> Inner::route_deploy(SessionRef session, app::compare::SelectedKeys keys,
                                                 domain::FlsMode fls_mode, domain::DeployMode deploy_mode) {
    if (opens_test_screen(*session, keys)) {
        auto started = begin_operation_if(OperationKind::ListApexTests, false, false, std::nullopt);
        if (!started) return std::nullopt;
        const std::uint64_t id = started->id;
        schedule_after_cleanup(std::move(*started), [self = shared_from_this(), id, session, keys = std::move(keys),
                                                     fls_mode, deploy_mode]() mutable {
            // Listing the tests does not post itself to the background as the other jobs do, so it
            // is wrapped here. The wrapper also gives it the handling of throws and of a refused
            // executor.
            post_with_session(
                *self, id, session, [self, id, session, keys = std::move(keys), fls_mode, deploy_mode]() mutable {
                    self->execute_list_apex_tests(id, std::move(session), std::move(keys), fls_mode, deploy_mode);
                });
        });
        return id;
    }
    if (fls_mode != domain::FlsMode::None && session->selection_carries_permission_subjects(&keys)) {
        auto started = begin_operation_if(OperationKind::MatchFls, false, false, std::nullopt);
        if (!started) return std::nullopt;
        const std::uint64_t id = started->id;
        schedule_after_cleanup(std::move(*started), [self = shared_from_this(), id, session, keys = std::move(keys),
                                                     fls_mode, deploy_mode]() mutable {
            // No test names are passed, because this route did not come through the test screen.
            self->execute_match(id, std::move(session), std::move(keys), fls_mode, deploy_mode, std::nullopt);
        });
        return id;
    }
    // Refused as the deploy request refuses it, whichever screen of the comparison routed here: the
    // review, where the mode is chosen, keeps the comparison one step from another try.
    if (auto refusal = session->refuses_deploy_mode(deploy_mode, keys)) {
        return refuse_on_review(session, std::move(*refusal));
    }
    auto started = begin_operation_if(OperationKind::Deploy, false, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    // The deploying screen is set before the job is scheduled; the other way round, a quick job
    // could finish first and have its results covered by it. The keys are copied here and moved in
    // the next statement.
    transition(DeployingState{std::nullopt, session, keys, fls_mode, deploy_mode});
    schedule_after_cleanup(std::move(*started), [self = shared_from_this(), id, session, keys = std::move(keys),
                                                 fls_mode, deploy_mode]() mutable {
        self->execute_deploy(id, std::move(session), std::move(keys), fls_mode, deploy_mode, std::nullopt,
                             std::nullopt);
    });
    return id;
}

// Runs the deploy in the background and takes over the session for good. The test names are empty
// when no tests were chosen, and the containers are empty when no container screen was passed;
// both reach the use case in that form.
void Inner::execute_deploy(std::uint64_t id, SessionRef session, app::compare::SelectedKeys keys,
                           domain::FlsMode fls_mode, domain::DeployMode deploy_mode,
                           std::optional<std::vector<std::string>> test_names,
                           std::optional<ContainerChoice> containers) {
    Task body = [self = shared_from_this(), id, session, keys = std::move(keys), fls_mode, deploy_mode,
                 test_names = std::move(test_names), containers = std::move(containers)]() mutable {
        bool current = false;
        {
            // The id is tested and the flag is set under one guard, so no new operation can slip
            // in between and treat the session as its own to close.
            auto guard = self->lock();
            State& state = self->state_;
            current = !state.closed && state.operation_id == id;
            // From here on a new operation leaves this session to this task.
            if (current) state.deployment_started = true;
        }
        if (!current) {
            self->close_and_surface(session, id);
            return;
        }
        auto token = self->require_token(id);
        std::optional<domain::ApexTestConfig> tests;
        // A missing list gives no test configuration at all, which is not the same as a
        // configuration with an empty list. confirm_tests turns an empty choice into a missing one
        // for this reason.
        if (test_names) tests = domain::ApexTestConfig{std::move(*test_names)};
        auto summary = guarded<deployment::DeploymentSummary>([&] {
            return self->parts_.use_cases->deploy(*session, keys, fls_mode, containers, deploy_mode, tests, *token);
        });
        if (!summary) {
            // The session is closed without asking whether the controller still holds it, unlike
            // in the earlier jobs: since the flag was set, closing it is this task's duty.
            close_into(*self, summary.error(), session);
            self->complete_failure(id, std::move(summary.error()), session);
            return;
        }
        {
            auto guard = self->lock();
            const auto& snapshot = self->state_.deploy_snapshot;
            if (snapshot && snapshot->decision) {
                std::string decision = target_health_details(*snapshot->decision);
                // The decision comes first, on a line of its own. Decision "D" with details "A"
                // gives "D", a line break and "A"; with empty details it gives "D" alone, without
                // a trailing break.
                summary->details = summary->details.empty() ? std::move(decision) : decision + "\n" + summary->details;
            }
        }
        // The target has changed: its outcome is logged and shown first. The deploy closed the session as it
        // ended (its details say when the workspace could not be removed); a close that failed there is tried
        // again after the results are out, and when it fails again that session is kept for a later clean-up and
        // the failure goes to the log.
        log_deployment_outcome(*self->parts_.log, *summary);
        self->dispatch_completion(id, [summary = std::move(*summary), session](State& state) mutable {
            // The reference is cleared only if it is still this session, so a newer comparison's
            // session is not dropped by a deploy that ends late.
            if (state.current_session == session) state.current_session = nullptr;
            return WorkflowState(ResultsState{std::move(summary)});
        });
        SessionCleanupResult cleanup = close_all({session});
        if (cleanup.failure) (void)self->sanitized_failure(*cleanup.failure);
        self->retain_cleanup_failures_or_retry(std::move(cleanup.failed));
    };
    post_with_session(*this, id, session, std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Apex test screen
// ---------------------------------------------------------------------------------------------

void Inner::execute_list_apex_tests(std::uint64_t id, SessionRef session, app::compare::SelectedKeys keys,
                                    domain::FlsMode fls_mode, domain::DeployMode deploy_mode) {
    // Runs inside the job that route_deploy posted. That job's captured reference keeps this
    // object alive, and a throw from here ends in its handler, which closes the session.
    if (!still_current_or_close(*this, id, session)) return;
    auto token = require_token(id);
    auto candidates = guarded<std::vector<domain::ApexTestCandidate>>(
        [&] { return parts_.use_cases->list_apex_tests(*session, keys, *token); });
    if (!candidates) {
        fail_with_session(*this, id, std::move(candidates.error()), session);
        return;
    }
    dispatch_completion(id, [candidates = std::move(*candidates), session, keys = std::move(keys), fls_mode,
                             deploy_mode](State& state) mutable {
        // Tests named by a pending scenario are dealt with before the candidates are moved into
        // the screen. The scenario's deploy mode is stored beside the requested mode and does not
        // overwrite it.
        preselect_scenario_tests(state.pending_scenario, candidates);
        std::optional<domain::DeployMode> scenario_mode;
        if (state.pending_scenario) scenario_mode = state.pending_scenario->deploy_mode;
        return WorkflowState(SelectingTestsState{session, session->review_rows(), std::move(candidates),
                                                 std::move(keys), fls_mode, deploy_mode, scenario_mode, std::nullopt});
    });
}

// Leaves the test screen for the containers or the deploy. It works on a copy of the screen taken
// under the lock, and writes to the deploy snapshot only after the mode and the names have passed,
// so a refused confirmation leaves the snapshot as it was.
std::optional<std::uint64_t> WorkflowController::confirm_tests(std::vector<std::string> tests,
                                                               std::optional<domain::DeployMode> deploy_mode) const {
    Inner& inner = *inner_;
    std::optional<SelectingTestsState> screen;
    {
        auto guard = inner.lock();
        const State& state = inner.state(guard);
        // A confirmation counts only on its own screen of the current comparison while nothing runs: one
        // that arrives anywhere else (repeated, or sent late) leaves that screen and its session alone.
        if (state.closed || state.active_operation) return std::nullopt;
        const auto* selecting = screen_of_current_session<SelectingTestsState>(state);
        if (selecting == nullptr) return std::nullopt;
        screen = *selecting;
    }
    // A mode given with the confirmation wins over the one the screen was opened with.
    const domain::DeployMode mode = deploy_mode.value_or(screen->deploy_mode);
    const SessionRef session = screen->session;
    const bool fls_route =
        screen->fls_mode != domain::FlsMode::None && session->selection_carries_permission_subjects(&screen->selection);
    // On the way to the container screen the mode is not tested yet, because the user can still
    // change it there; confirm_fls_containers tests whichever mode is final.
    if (!fls_route) {
        if (auto refusal = session->refuses_deploy_mode(mode, screen->selection)) {
            // The user chooses another mode or goes back to the review: the screen stays, with the refusal.
            screen->rows = session->review_rows();
            screen->error_message = std::move(*refusal);
            inner.transition(std::move(*screen));
            return std::nullopt;
        }
    }
    // Names that the screen's candidates do not cover end the confirmation without an id, and the
    // screen stays as it is.
    if (!candidates_cover(screen->candidates, tests)) return std::nullopt;
    std::optional<std::vector<std::string>> chosen;
    // The names are copied here since the snapshot takes the originals below. An empty choice
    // leaves `chosen` without a value while the snapshot records an empty list; the choice "A" is
    // held by both.
    if (!tests.empty()) chosen = tests;
    {
        auto guard = inner.lock();
        State& state = inner.state(guard);
        if (state.deploy_snapshot) {
            state.deploy_snapshot->test_names = std::move(tests);
            state.deploy_snapshot->deploy_mode = mode;
        }
    }
    const OperationKind kind = fls_route ? OperationKind::MatchFls : OperationKind::Deploy;
    auto started = inner.begin_operation_if(kind, false, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    const domain::FlsMode fls_mode = screen->fls_mode;
    if (fls_route) {
        inner.schedule_after_cleanup(
            std::move(*started), [self = inner_, id, session, keys = std::move(screen->selection), fls_mode, mode,
                                  chosen = std::move(chosen)]() mutable {
                self->execute_match(id, std::move(session), std::move(keys), fls_mode, mode, std::move(chosen));
            });
        return id;
    }
    // This takes copies of the names and the selection, as the job scheduled next moves the
    // originals. It also has to come before the scheduling, so that it cannot cover the job's
    // outcome.
    inner.transition(DeployingState{chosen, session, screen->selection, fls_mode, mode});
    inner.schedule_after_cleanup(std::move(*started), [self = inner_, id, session, keys = std::move(screen->selection),
                                                       fls_mode, mode, chosen = std::move(chosen)]() mutable {
        self->execute_deploy(id, std::move(session), std::move(keys), fls_mode, mode, std::move(chosen), std::nullopt);
    });
    return id;
}

// ---------------------------------------------------------------------------------------------
// FLS container screen
// ---------------------------------------------------------------------------------------------

void Inner::execute_match(std::uint64_t id, SessionRef session, app::compare::SelectedKeys keys,
                          domain::FlsMode fls_mode, domain::DeployMode deploy_mode,
                          std::optional<std::vector<std::string>> test_names) {
    // Asks the target side for matching containers and opens the container screen. The test names
    // have no part in the matching; they are carried along so that the later deploy still runs the
    // tests chosen one screen earlier.
    Task body = [self = shared_from_this(), id, session, keys = std::move(keys), fls_mode, deploy_mode,
                 test_names = std::move(test_names)]() mutable {
        if (!still_current_or_close(*self, id, session)) return;
        auto token = self->require_token(id);
        auto choices = guarded<std::vector<domain::FlsContainerChoice>>(
            [&] { return self->parts_.use_cases->match_fls_containers(*session, keys, *token); });
        if (!choices) {
            fail_with_session(*self, id, std::move(choices.error()), session);
            return;
        }
        self->dispatch_completion(id, [choices = std::move(*choices), session, keys = std::move(keys), fls_mode,
                                       deploy_mode, test_names = std::move(test_names)](State& state) mutable {
            SelectingFlsContainersState screen;
            if (state.pending_scenario) {
                if (const auto& named = state.pending_scenario->permission_containers) {
                    // The scenario's containers are compared with the choices here, before the
                    // choices are moved into the screen further down. A scenario that names no
                    // containers leaves both fields as they were but still passes on its deploy
                    // mode.
                    screen.scenario_unmatched_containers = scenario_unmatched_containers(*named, choices);
                    screen.scenario_containers = *named;
                }
                screen.scenario_deploy_mode = state.pending_scenario->deploy_mode;
            }
            screen.rows = session->review_rows();
            screen.choices = std::move(choices);
            screen.test_names = std::move(test_names);
            screen.session = session;
            screen.selection = std::move(keys);
            screen.fls_mode = fls_mode;
            screen.deploy_mode = deploy_mode;
            return WorkflowState(std::move(screen));
        });
    };
    post_with_session(*this, id, session, std::move(body));
}

// The last stop before the deploy on the permission route. A deploy is the sole next step from
// here, so the mode is tested in every case, and the test names kept on the screen are passed on
// with the containers.
std::optional<std::uint64_t> WorkflowController::confirm_fls_containers(
    ContainerChoice containers, std::optional<domain::DeployMode> deploy_mode) const {
    Inner& inner = *inner_;
    std::optional<SelectingFlsContainersState> screen;
    {
        auto guard = inner.lock();
        const State& state = inner.state(guard);
        // As for the test confirmation: only its own screen of the current comparison counts.
        if (state.closed || state.active_operation) return std::nullopt;
        const auto* selecting = screen_of_current_session<SelectingFlsContainersState>(state);
        if (selecting == nullptr) return std::nullopt;
        screen = *selecting;
    }
    const domain::DeployMode mode = deploy_mode.value_or(screen->deploy_mode);
    const SessionRef session = screen->session;
    if (auto refusal = session->refuses_deploy_mode(mode, screen->selection)) {
        // As on the test screen: the containers stay offered, with the refusal above them.
        screen->rows = session->review_rows();
        screen->error_message = std::move(*refusal);
        inner.transition(std::move(*screen));
        return std::nullopt;
    }
    {
        auto guard = inner.lock();
        State& state = inner.state(guard);
        if (state.deploy_snapshot) {
            // The snapshot gets a copy, because the containers themselves are moved into the
            // deploy job below.
            state.deploy_snapshot->containers = containers;
            state.deploy_snapshot->deploy_mode = mode;
        }
    }
    auto started = inner.begin_operation_if(OperationKind::Deploy, false, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    const domain::FlsMode fls_mode = screen->fls_mode;
    inner.transition(DeployingState{screen->test_names, session, screen->selection, fls_mode, mode});
    inner.schedule_after_cleanup(std::move(*started),
                                 [self = inner_, id, session, keys = std::move(screen->selection), fls_mode, mode,
                                  tests = std::move(screen->test_names), containers = std::move(containers)]() mutable {
                                     self->execute_deploy(id, std::move(session), std::move(keys), fls_mode, mode,
                                                          std::move(tests), std::move(containers));
                                 });
    return id;
}

// ---------------------------------------------------------------------------------------------
// Quick deploy
// ---------------------------------------------------------------------------------------------

std::optional<std::uint64_t> WorkflowController::quick_deploy() const {
    Inner& inner = *inner_;
    std::optional<domain::QuickDeployTicket> ticket;
    std::vector<domain::ComponentDeploymentResult> validated;
    {
        auto guard = inner.lock();
        const State& state = inner.state(guard);
        if (state.closed || state.active_operation) return std::nullopt;
        // The results screen is looked up directly, not through the current session: a finished
        // deploy has cleared that session, and the results hold none. Everything a quick deploy
        // needs, the ticket and the component results, is copied from the summary under the lock.
        // Without a ticket there is nothing to start.
        const auto* results = std::get_if<ResultsState>(state.current.get());
        if (results == nullptr || !results->summary.quick_deploy) return std::nullopt;
        ticket = results->summary.quick_deploy;
        validated = results->summary.component_results;
    }
    auto started = inner.begin_operation_if(OperationKind::QuickDeploy, false, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    // The alias is read for the screen before the ticket is moved into the job.
    inner.transition(QuickDeployingState{ticket->target_org_alias});
    inner.schedule_after_cleanup(std::move(*started), [self = inner_, id, ticket = std::move(*ticket),
                                                       validated = std::move(validated)]() mutable {
        self->quick_deploy(id, std::move(ticket), std::move(validated));
    });
    return id;
}

// There is no session here, so post_with_session does not fit. This does the same work without
// one: a throw fails the operation, and so does an executor that refuses the job, since otherwise
// the operation would stay open with nothing left to end it.
void Inner::quick_deploy(std::uint64_t id, domain::QuickDeployTicket ticket,
                         std::vector<domain::ComponentDeploymentResult> validated) {
    auto refused = parts_.background->execute(
        [self = shared_from_this(), id, ticket = std::move(ticket), validated = std::move(validated)]() {
            try {
                self->execute_quick_deploy(id, ticket, validated);
            } catch (...) {
                self->complete_failure(id, panic_to_failure(std::current_exception()));
            }
        });
    if (refused) {
        complete_failure(id,
                         app::WorkflowFailure::single(app::FailureKind::Operation, kBackgroundRejectedQuickDeployment));
    }
}

void Inner::execute_quick_deploy(std::uint64_t id, const domain::QuickDeployTicket& ticket,
                                 const std::vector<domain::ComponentDeploymentResult>& validated) {
    {
        auto guard = lock();
        // A stale job can simply return, as there is no session to close. As in the full deploy,
        // the test and the flag share one guard.
        if (state_.closed || state_.operation_id != id) return;
        state_.deployment_started = true;
    }
    auto token = require_token(id);
    auto summary = guarded<deployment::DeploymentSummary>(
        [&] { return parts_.use_cases->quick_deploy(ticket, validated, *token); });
    if (!summary) {
        complete_failure(id, std::move(summary.error()));
        return;
    }
    log_deployment_outcome(*parts_.log, *summary);
    // The new summary replaces the results the ticket came from, so another quick deploy is
    // possible only if this summary carries a ticket of its own.
    dispatch_completion(id, [summary = std::move(*summary)](State&) mutable {
        return WorkflowState(ResultsState{std::move(summary)});
    });
}

}  // namespace ambrel::workflow
