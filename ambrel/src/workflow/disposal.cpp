/*
 * Takes sessions out of the controller's state and closes them, keeping those that fail so a later
 * cleanup can try again. The state changes under the lock, and the closing runs after it is
 * released, mostly as a task on the cleanup executor. Before a next step or an error report goes
 * ahead, its operation id is compared with the state's, so work that was overtaken or outlived the
 * controller stops quietly. Failed closes wait in a list while the controller is open, and closing
 * the controller collects that list along with the sessions still held.
 */
#include <algorithm>
#include <memory>
#include <utility>

#include "support/programming_error.hpp"
#include "workflow/controller.hpp"

namespace ambrel::workflow {

namespace {

bool holds(const SessionList& sessions, const SessionRef& session) {
    return std::find(sessions.begin(), sessions.end(), session) != sessions.end();
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// The non-blank messages of `from` appended, as they are, to `to`.
void append_messages(app::WorkflowFailure& to, const app::WorkflowFailure& from) {
    for (const auto& message : from.messages) {
        if (!is_blank(message)) to.messages.push_back(message);
    }
}

}  // namespace

void Inner::run_next_step(std::uint64_t id, Task& next_step) {
    // A next step that throws must still end its operation, with the error screen of its failure.
    try {
        next_step();
    } catch (...) {
        complete_failure(id, panic_to_failure(std::current_exception()));
    }
}

// Drops nulls and later duplicates and keeps the order: {a, null, b, a} becomes {a, b}. Lists
// joined from several places pass through here so that close() is called once per session.
SessionList identity_distinct(SessionList sessions) {
    SessionList distinct;
    distinct.reserve(sessions.size());
    for (auto& session : sessions) {
        if (session && !holds(distinct, session)) distinct.push_back(std::move(session));
    }
    return distinct;
}

// The caller must hold the state lock. Both session slots are empty afterwards, even when the
// current session is left out of the returned list.
SessionList detach_sessions_locked(State& state, bool force) {
    SessionList detached;
    if (state.pending_session) detached.push_back(std::exchange(state.pending_session, nullptr));
    if (SessionRef current = std::exchange(state.current_session, nullptr)) {
        // A deployment that has started still uses its session, so without `force` the state
        // merely lets go of it and it is not handed out for closing.
        const bool owned_by_running_deploy =
            state.active_operation == OperationKind::Deploy && !force && state.deployment_started;
        if (!owned_by_running_deploy) detached.push_back(std::move(current));
        // The recorded target fixes belong to the session the controller lets go of.
        state.accumulated_target_fix.reset();
    }
    return identity_distinct(std::move(detached));
}

// One session that fails or throws does not keep the rest from being closed. `failure` is set
// exactly when `failed` is non-empty: the first failure is kept whole, and later ones add only
// their non-blank messages.
SessionCleanupResult close_all(const SessionList& sessions) {
    SessionCleanupResult result;
    for (const auto& session : identity_distinct(sessions)) {
        std::expected<void, app::WorkflowFailure> closed;
        try {
            closed = session->close();
        } catch (...) {
            closed = std::unexpected(panic_to_failure(std::current_exception()));
        }
        if (closed) continue;
        result.failed.push_back(session);
        if (!result.failure) {
            result.failure = std::move(closed.error());
        } else {
            append_messages(*result.failure, closed.error());
        }
    }
    return result;
}

// An executor that refuses a task hands it back, so the work is never lost: it goes to `executor`,
// then to the fallback, and at last runs on the calling thread. The wrapper checks the thread when
// it runs, not when it is queued, because the last resort may be the UI thread itself; it then
// asks the fallback once more before running the task in place.
void Inner::execute_non_project_cleanup(const std::shared_ptr<TaskExecutor>& executor, Task task) {
    Task wrapper = [self = shared_from_this(), task = std::move(task)]() mutable {
        if (self->parts_.is_ui_thread()) {
            // The UI thread must stay free for completions while another thread can be had.
            if (auto back = self->parts_.fallback->execute(std::move(task))) (*back)();
            return;
        }
        task();
    };
    auto back = executor->execute(std::move(wrapper));
    if (!back) return;
    back = parts_.fallback->execute(std::move(*back));
    if (back) (*back)();
}

// Must be called without the state lock, which it takes itself. Sessions already waiting are
// skipped, so reporting the same failure twice keeps one entry.
void Inner::retain_cleanup_failures_or_retry(SessionList failed) {
    if (failed.empty()) return;
    {
        auto guard = lock();
        if (!state_.closed) {
            for (auto& session : failed) {
                if (!holds(state_.awaiting_disposal, session)) state_.awaiting_disposal.push_back(std::move(session));
            }
            return;
        }
    }
    // After closing nothing is kept for later: one more try, and a second failure is dropped.
    (void)close_all(failed);
}

// Runs `next_step` only once the sessions detached for this operation are closed. With none to
// close it runs at once on the calling thread; otherwise it follows the cleanup, on whichever
// thread that ran.
void Inner::schedule_after_cleanup(StartedOperation started, Task next_step) {
    if (started.sessions.empty()) {
        {
            auto guard = lock();
            if (state_.closed || state_.operation_id != started.id) return;
        }
        run_next_step(started.id, next_step);
        return;
    }
    execute_non_project_cleanup(parts_.cleanup, [self = shared_from_this(), sessions = std::move(started.sessions),
                                                 id = started.id, next_step = std::move(next_step)]() mutable {
        SessionCleanupResult result = close_all(sessions);
        std::optional<app::WorkflowFailure> failure = std::move(result.failure);
        self->retain_cleanup_failures_or_retry(std::move(result.failed));
        if (!failure) {
            {
                // Closing can take a while, so the operation may have been replaced meanwhile.
                // With id 4 started and the state now at 5, the step is dropped. The guard ends
                // before the step runs.
                auto guard = self->lock();
                if (self->state_.closed || self->state_.operation_id != id) return;
            }
            self->run_next_step(id, next_step);
            return;
        }
        app::WorkflowFailure cleanup = app::WorkflowFailure::single(app::FailureKind::Validation, kCleanupFailed);
        append_messages(cleanup, *failure);
        self->complete_failure(id, std::move(cleanup));
    });
}

// `result.failure` must be set. The failed list is passed as a copy here because the report below
// needs it again, and the sessions are kept before the precondition is checked.
void Inner::surface_cleanup_failure(SessionCleanupResult result, std::uint64_t id) {
    retain_cleanup_failures_or_retry(result.failed);
    if (!result.failure) support::fail_precondition(std::string(kSurfaceNeedsFailure));
    // Shared with the report so that it can be cleared after the task was built. If the UI
    // executor refuses the report, it runs right here: the state still changes, but the screen is
    // not delivered from this thread.
    auto delivered = std::make_shared<bool>(true);
    Task report = [self = shared_from_this(), delivered, failed = std::move(result.failed),
                   failure = std::move(*result.failure), id]() mutable {
        SessionList dispose;
        std::optional<Publication> publication;
        {
            auto guard = self->lock();
            State& state = self->state_;
            if (state.closed || state.operation_id != id) return;
            // Raising the id makes the failed operation stale, so its remaining steps stop at
            // their id checks.
            ++state.operation_id;
            if (state.operation_token) state.operation_token->cancel();
            state.operation_token = nullptr;
            dispose = failed;
            // Forced, so even the session of a started deployment is taken and closed.
            for (auto& session : detach_sessions_locked(state, true)) dispose.push_back(std::move(session));
            dispose = identity_distinct(std::move(dispose));
            state.active_operation.reset();
            state.deployment_started = false;
            std::string details = self->sanitized_failure(failure);
            self->parts_.log->cancel_operation();
            publication = state_publication_locked(state, error_state(std::string(kCleanupFailed), std::move(details)));
        }
        if (*delivered) self->deliver(std::move(*publication));
        if (dispose.empty()) return;
        self->execute_non_project_cleanup(self->parts_.cleanup, [self, dispose]() {
            SessionCleanupResult again = close_all(dispose);
            {
                auto guard = self->lock();
                auto& awaiting = self->state_.awaiting_disposal;
                // Only sessions that were tried again and closed this time leave the waiting list.
                // Those that failed again stay, and the call below does not add them twice.
                std::erase_if(awaiting, [&](const SessionRef& session) {
                    return holds(dispose, session) && !holds(again.failed, session);
                });
            }
            self->retain_cleanup_failures_or_retry(std::move(again.failed));
        });
    };
    auto back = parts_.ui->execute(std::move(report));
    if (back) {
        *delivered = false;
        (*back)();
    }
}

void Inner::close_and_surface(SessionRef session, std::uint64_t id) {
    SessionCleanupResult result = close_all({std::move(session)});
    if (result.failure) surface_cleanup_failure(std::move(result), id);
}

void Inner::schedule_close_and_surface(SessionRef session, std::uint64_t id) {
    execute_non_project_cleanup(parts_.cleanup, [self = shared_from_this(), session = std::move(session),
                                                 id]() mutable { self->close_and_surface(std::move(session), id); });
}

// For a deployment the background executor would not take. The rejection message comes first and
// any cleanup messages follow it. The session is copied into the list because it is still passed
// on at the end.
void Inner::close_and_surface_after_reject(std::uint64_t id, SessionRef session) {
    app::WorkflowFailure failure =
        app::WorkflowFailure::single(app::FailureKind::Operation, kBackgroundRejectedDeployment);
    SessionCleanupResult result = close_all({session});
    if (result.failure) append_messages(failure, *result.failure);
    retain_cleanup_failures_or_retry(std::move(result.failed));
    complete_failure(id, std::move(failure), std::move(session));
}

// False while operation `id` is still the current one of an open controller. Otherwise it tells
// whether the state now holds this same session, in which case the overtaken operation is not its
// only user.
bool Inner::match_session_still_owned_elsewhere(std::uint64_t id, const SessionRef& session) {
    auto guard = lock();
    if (!state_.closed && state_.operation_id == id) return false;
    return state_.current_session == session;
}

// Nothing means the controller was already closed; an empty list means this call closed it and
// found no session.
std::optional<SessionList> Inner::detach_for_disposal() {
    auto guard = lock();
    if (state_.closed) return std::nullopt;
    state_.closed = true;
    ++state_.operation_id;
    ++state_.publication_generation;
    if (state_.operation_token) state_.operation_token->cancel();
    state_.operation_token = nullptr;
    session_token_.cancel();
    if (state_.external_key_token) state_.external_key_token->cancel();
    state_.external_key_token = nullptr;
    // Must come before the active operation and `deployment_started` are reset, since both decide
    // whether a running deployment keeps its session.
    SessionList sessions = detach_sessions_locked(state_, false);
    for (auto& session : state_.awaiting_disposal) sessions.push_back(std::move(session));
    state_.awaiting_disposal.clear();
    state_.listeners.clear();
    state_.active_operation.reset();
    parts_.log->cancel_operation();
    state_.deployment_started = false;
    return identity_distinct(std::move(sessions));
}

// A second call finds nothing to do. Off the UI thread the sessions are closed before this
// returns; on it they go to the cleanup executor. The controller already counts as closed, so a
// session that fails gets one more try and is not kept.
void WorkflowController::close() const {
    std::optional<SessionList> sessions = inner_->detach_for_disposal();
    if (!sessions || sessions->empty()) return;
    auto dispose = [inner = inner_, sessions = std::move(*sessions)]() {
        SessionCleanupResult result = close_all(sessions);
        inner->retain_cleanup_failures_or_retry(std::move(result.failed));
    };
    if (inner_->parts().is_ui_thread()) {
        inner_->execute_non_project_cleanup(inner_->parts().cleanup, std::move(dispose));
        return;
    }
    dispose();
}

}  // namespace ambrel::workflow
