// Compare and review: the compare command with its background job and completion, the edit of one
// row's document on the review screen, and the two ways back (to the review, to the selection).

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"
#include "workflow/controller.hpp"

namespace ambrel::workflow {

namespace {

using metadata_types::MetadataType;

constexpr std::string_view kSelectComponent = "Select at least one component.";
constexpr std::string_view kUnresolvedOrgIds = "Could not resolve the selected Salesforce org IDs.";
constexpr std::string_view kSameOrgs = "Source and target must be different Salesforce orgs.";

// Looks for names, not types: a manifest that lists two types with empty name sets counts as
// having no members.
bool has_members(const ManifestSelection& manifest) {
    for (const auto& [type, names] : manifest) {
        if (!names.empty()) return true;
    }
    return false;
}

// The first refusal of the compare's choice, if any.
std::optional<std::string_view> compare_refusal(const State& state, const ManifestSelection& trial) {
    // The order decides which message is shown: with nothing chosen, the source is asked for
    // first. The two null checks must also stay ahead of the org checks, which read through both
    // endpoints.
    if (!state.source) return kSelectSource;
    if (!state.target) return kSelectTarget;
    if (!has_members(trial)) return kSelectComponent;
    const auto* source = state.source->org();
    const auto* target = state.target->org();
    // The ids are compared only when both sides are orgs; any other combination passes without
    // this test.
    if (source != nullptr && target != nullptr) {
        const std::string source_id = std::string(text::trim_ascii(source->org.org_id));
        const std::string target_id = std::string(text::trim_ascii(target->org.org_id));
        // Empty ids are refused before the comparison, because two unresolved ids would compare
        // equal and be reported as the same org.
        if (source_id.empty() || target_id.empty()) return kUnresolvedOrgIds;
        // Spaces at the ends and letter case do not count: " 00Da " and "00DA" are taken as the
        // same org.
        if (text::equals_ascii_case_insensitive(source_id, target_id)) return kSameOrgs;
    }
    return std::nullopt;
}

}  // namespace

// Checks the choice under the lock, begins the operation, shows the comparing state, then runs the
// comparison in the background. The returned id says only that the compare has begun; the result
// comes through complete_comparison or complete_failure.
std::optional<std::uint64_t> WorkflowController::compare_with_options(std::set<std::string> current_selection,
                                                                      metadata_types::LayoutComparisonMode layout_mode,
                                                                      bool allow_best_effort_on_production,
                                                                      bool retry_unexpected_errors_alone) const {
    Inner& inner = *inner_;
    endpoint::DeployEndpoint source;
    endpoint::DeployEndpoint target;
    ManifestSelection manifest;
    {
        auto guard = inner.lock();
        State& state = inner.state(guard);
        if (state.closed || inner.target_change_running_locked()) return std::nullopt;
        // The shown selection is merged into a copy, so a refusal below leaves the stored manifest
        // as it was.
        ManifestSelection trial = state.manifest;
        commit_selection(trial, state.current_type, std::move(current_selection));
        if (auto refusal = compare_refusal(state, trial)) {
            // The lock is given up before the error is shown, and the refusal text does not depend
            // on it.
            guard.unlock();
            inner.selection_error(std::string(*refusal));
            return std::nullopt;
        }
        // Copies, so that the job compares what was chosen at this moment, whatever the selection
        // becomes later.
        source = *state.source;
        target = *state.target;
        manifest = std::move(trial);
    }
    auto started = inner.begin_operation_if(OperationKind::Compare, true, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    {
        // The shown selection is stored only once the compare has begun, as the very selection it
        // compares: a compare that is refused keeps the selection stored before.
        auto guard = inner.lock();
        inner.state(guard).manifest = manifest;
    }
    // Done before the job is scheduled. The other way round, a quick completion could be
    // overwritten by the comparing state.
    inner.transition(ComparingState{source, target, manifest});
    inner.schedule_after_cleanup(
        std::move(*started),
        [self = inner_, id, source = std::move(source), target = std::move(target), manifest = std::move(manifest),
         layout_mode, allow_best_effort_on_production, retry_unexpected_errors_alone]() mutable {
            self->execute_background(
                id, [self, id, source = std::move(source), target = std::move(target), manifest = std::move(manifest),
                     layout_mode, allow_best_effort_on_production, retry_unexpected_errors_alone]() {
                    auto token = self->require_token(id);
                    app::SessionResult result = [&]() -> app::SessionResult {
                        try {
                            return self->parts().use_cases->compare_endpoints_with_settings(
                                source, target, manifest, layout_mode, allow_best_effort_on_production,
                                retry_unexpected_errors_alone, *token);
                        } catch (...) {
                            return std::unexpected(panic_to_failure(std::current_exception()));
                        }
                    }();
                    if (!result) {
                        self->complete_failure(id, std::move(result.error()));
                        return;
                    }
                    SessionRef session = std::move(*result);
                    {
                        auto guard = self->lock();
                        State& state = self->state(guard);
                        // The operation ended while the comparison ran. The finished session has
                        // no screen to go to, so it is closed here, after the lock is released,
                        // instead of being left open.
                        if (state.closed || state.operation_id != id) {
                            guard.unlock();
                            self->close_and_surface(std::move(session), id);
                            return;
                        }
                        // The state holds the session until the UI task picks it up.
                        // complete_comparison uses this slot to tell whether the session is still
                        // its own to close.
                        state.pending_session = session;
                    }
                    self->complete_comparison(id, std::move(session));
                });
        });
    return id;
}

// Moves the finished session from the pending slot to the review screen, on the UI executor. If
// the operation has been replaced or the workflow closed by then, the session is closed and no
// review is shown.
void Inner::complete_comparison(std::uint64_t id, SessionRef session) {
    auto refused = parts_.ui->execute([self = shared_from_this(), id, session]() mutable {
        std::optional<Publication> publication;
        bool close_stale = false;
        {
            auto guard = self->lock();
            State& state = self->state_;
            if (state.closed || state.operation_id != id) {
                // Only a session still in the pending slot is closed here. If the slot was emptied
                // or now holds another session, this task leaves it alone, so the same session is
                // not closed twice.
                if (state.pending_session == session) {
                    state.pending_session = nullptr;
                    close_stale = true;
                }
            } else {
                if (state.pending_session == session) state.pending_session = nullptr;
                state.current_session = session;
                // A fix gathered for the previous session does not carry over to the new one.
                state.accumulated_target_fix.reset();
                self->end_operation_locked(state);
                Rows rows = session->review_rows();
                // The scenario is worked out from the rows before they are moved into the state on
                // the next statement.
                auto scenario = reviewing_scenario(state.pending_scenario, rows);
                publication = state_publication_locked(
                    state, ReviewingState{session, std::move(rows), std::nullopt, std::move(scenario)});
            }
        }
        if (close_stale) self->schedule_close_and_surface(std::move(session), id);
        if (publication) self->deliver(std::move(*publication));
    });
    // The UI executor took no task, so the cleanup happens on this thread: empty the slot, close
    // the session, then report the failure.
    if (!refused) return;
    {
        auto guard = lock();
        if (state_.pending_session == session) state_.pending_session = nullptr;
    }
    close_and_surface(session, id);
    complete_failure(id, app::WorkflowFailure::single(app::FailureKind::Operation, kUiDispatcherRejectedCompletion));
}

// Three outcomes: empty when this session is not under review, an error when the session refuses
// the edit, and otherwise the session's own answer. The edit runs without the lock, so the state
// is looked at once before and once after it.
std::optional<std::expected<bool, app::SourceOverrideError>> WorkflowController::set_component_body(
    std::uint64_t session_id, metadata_types::MetadataType type, const std::string& name,
    const std::optional<std::string>& body) const {
    Inner& inner = *inner_;
    SessionRef session;
    {
        auto guard = inner.lock();
        const State& state = inner.state(guard);
        const auto* reviewing = std::get_if<ReviewingState>(state.current.get());
        // The id check stops an edit sent from an earlier review from landing in the session
        // reviewed now.
        if (state.closed || reviewing == nullptr || !reviewing->session || reviewing->session->id() != session_id) {
            return std::nullopt;
        }
        session = reviewing->session;
    }
    std::expected<bool, app::SourceOverrideError> edited = session->set_source_override(type, name, body);
    if (!edited) return edited;
    std::optional<Publication> publication;
    {
        auto guard = inner.lock();
        State& state = inner.state(guard);
        const auto* reviewing = std::get_if<ReviewingState>(state.current.get());
        // The screen may have changed during the edit. In that case the edit's answer is still
        // returned, but no review is published over the new screen.
        if (!state.closed && reviewing != nullptr && reviewing->session == session) {
            // Only the rows are read again; the error message and the scenario on screen are
            // carried over unchanged.
            publication = state_publication_locked(
                state, ReviewingState{session, session->review_rows(), reviewing->error_message, reviewing->scenario});
        }
    }
    if (publication) inner.publish(std::move(*publication));
    return edited;
}

// The result is empty on success as well as on refusal, because going back starts no operation;
// the change is seen only through the published state.
std::optional<std::uint64_t> WorkflowController::back_to_review() const {
    Inner& inner = *inner_;
    std::optional<Publication> publication;
    {
        auto guard = inner.lock();
        State& state = inner.state(guard);
        if (state.closed) return std::nullopt;
        const WorkflowState& current = *state.current;
        // Only the target health screen is held back by a running operation; the other two can be
        // left at any time.
        if (std::holds_alternative<TargetHealthState>(current) && state.active_operation) return std::nullopt;
        std::optional<ReviewingState> reviewing;
        // The rows come from the screen being left, not from the session again. Each way back
        // clears the error message and works the scenario out anew from those rows.
        if (const auto* tests = std::get_if<SelectingTestsState>(&current)) {
            reviewing = ReviewingState{tests->session, tests->rows, std::nullopt,
                                       reviewing_scenario(state.pending_scenario, tests->rows)};
        } else if (const auto* fls = std::get_if<SelectingFlsContainersState>(&current)) {
            reviewing = ReviewingState{fls->session, fls->rows, std::nullopt,
                                       reviewing_scenario(state.pending_scenario, fls->rows)};
        } else if (const auto* health = std::get_if<TargetHealthState>(&current)) {
            reviewing = ReviewingState{health->session, health->rows, std::nullopt,
                                       reviewing_scenario(state.pending_scenario, health->rows)};
        }
        if (!reviewing) return std::nullopt;
        publication = state_publication_locked(state, std::move(*reviewing));
    }
    inner.publish(std::move(*publication));
    return std::nullopt;
}

std::optional<std::uint64_t> WorkflowController::back_to_selection() const {
    Inner& inner = *inner_;
    {
        auto guard = inner.lock();
        const State& state = inner.state(guard);
        // A first check only: the lock is released before the operation begins, so
        // begin_operation_if can still refuse.
        if (state.closed || state.active_operation) return std::nullopt;
        if (!std::holds_alternative<ReviewingState>(*state.current)) return std::nullopt;
    }
    auto started = inner.begin_operation_if(OperationKind::Back, true, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    // The screen shown on the way back is a copy of the selection, taken under the lock and handed
    // over after its release.
    ReturningToSelectionState returning;
    {
        auto guard = inner.lock();
        const State& state = inner.state(guard);
        returning.orgs = state.orgs;
        returning.source = state.source;
        returning.target = state.target;
        returning.current_type = state.current_type;
        returning.components = components_locked(state);
        returning.manifest = state.manifest;
    }
    inner.transition(std::move(returning));
    // The final selection screen is built from the state as it is when the completion runs, not
    // from the copies made above.
    inner.schedule_after_cleanup(std::move(*started), [self = inner_, id]() {
        self->dispatch_completion(
            id, [](State& state) { return selecting_state(state, std::nullopt, std::nullopt, nullptr); });
    });
    return id;
}

}  // namespace ambrel::workflow
