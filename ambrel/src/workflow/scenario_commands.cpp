// Session scenario files on the controller: export of the current session and import with the
// operation that applies the file's member selection and keeps the rest for replay.

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "endpoint/deploy_endpoint.hpp"
#include "platform_fs/files.hpp"
#include "workflow/controller.hpp"

namespace ambrel::workflow {

namespace {

using metadata_types::MetadataType;
namespace scenario_file = session_export;

// Milliseconds since the Unix epoch; 0 before the epoch or past 64 bits.
std::uint64_t captured_at_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// Of an org only the alias is written, which is also all that resolve_scenario_endpoint compares
// when the file is read back.
std::optional<scenario_file::ScenarioEndpoint> scenario_endpoint(
    const std::optional<endpoint::DeployEndpoint>& endpoint) {
    if (!endpoint) return std::nullopt;
    if (const auto* org = endpoint->org()) {
        return scenario_file::ScenarioEndpoint{scenario_file::ScenarioEndpoint::Org{org->org.alias}};
    }
    // An endpoint that is not an org is taken to be a git one, so the pointer is used without a
    // check.
    const auto* git = endpoint->git();
    return scenario_file::ScenarioEndpoint{
        scenario_file::ScenarioEndpoint::Git{endpoint::repo_directory_name(git->repository), git->branch.name}};
}

// The refusal of the screen, or nothing when the session can be captured from it.
std::optional<std::string_view> export_refusal(StateKind kind) {
    switch (kind) {
        case StateKind::LoadingOrgs:
        case StateKind::ReturningToSelection:
        case StateKind::LoadingComponents: return kSessionExportLoading;
        case StateKind::Comparing: return kSessionExportComparing;
        case StateKind::TargetHealth: return kSessionExportTargetHealth;
        case StateKind::Deploying:
        case StateKind::QuickDeploying: return kSessionExportDeploying;
        case StateKind::Error: return kSessionExportError;
        // A kind not listed above may be exported, so a new busy screen must be added to the
        // refusals to be kept out.
        default: return std::nullopt;
    }
}

// Record-data entries can never be read back from a file, so they are not written into one.
void drop_record_data(scenario_file::SessionScenario& scenario) {
    std::erase_if(scenario.comparison_manifest, [](const auto& entry) { return entry.first.is_data_record(); });
    if (scenario.deploy_selection) {
        std::erase_if(*scenario.deploy_selection, [](const auto& key) { return key.metadata_type.is_data_record(); });
    }
}

}  // namespace

// Gathers the scenario under the lock, then publishes and writes the file after releasing it, so
// slow disk work does not hold up other commands. The error string is the text for the user;
// success carries no value.
std::expected<void, std::string> WorkflowController::export_session(const std::filesystem::path& path,
                                                                    LiveScreenSelection live) const {
    Inner& inner = *inner_;
    scenario_file::SessionScenario scenario;
    std::optional<Publication> publication;
    {
        auto guard = inner.lock();
        State& state = inner.state(guard);
        if (state.closed) return std::unexpected(std::string(kSessionExportClosed));
        const WorkflowState& current = *state.current;
        if (auto refusal = export_refusal(kind_of(current))) return std::unexpected(std::string(*refusal));
        // The names ticked for the current type are known only to the client until they are
        // committed. Storing them before the manifest is copied puts them in the file as well as
        // in the session.
        if (std::holds_alternative<SelectingState>(current) && live.current_selection) {
            commit_selection(state.manifest, state.current_type, std::move(*live.current_selection));
            // The rebuilt screen is given no error, import summary or preparation report, so any
            // of these still showing disappear. Only the publication is made here; it is sent once
            // the lock is released.
            publication = state_publication_locked(state, selecting_state(state, std::nullopt, std::nullopt, nullptr));
        }
        scenario.captured_at = captured_at_now();
        scenario.source = scenario_endpoint(state.source);
        scenario.target = scenario_endpoint(state.target);
        scenario.comparison_manifest = state.manifest;
        // `current` may have been replaced above; read the screen from the state again.
        const WorkflowState& screen = *state.current;
        if (std::holds_alternative<SelectingState>(screen)) {
            scenario.screen = scenario_file::Screen::Selecting;
        } else if (std::holds_alternative<ReviewingState>(screen)) {
            // A client that sends no keys gets an empty selection written rather than none. The
            // two differ on import, where a missing selection alone can leave the review screen
            // without a preselection.
            scenario.deploy_selection = live.selected_keys.value_or(app::compare::SelectedKeys{});
            scenario.permissions_mode = live.fls_mode.value_or(domain::FlsMode::None);
            scenario.screen = scenario_file::Screen::Reviewing;
        } else if (std::holds_alternative<SelectingTestsState>(screen)) {
            apply_deploy_snapshot(scenario, state.deploy_snapshot);
            // This must follow the snapshot, since the list on screen is newer than any test names
            // the snapshot holds. If the client sends none, an empty list replaces them.
            scenario.apex_tests = live.tests.value_or(std::vector<std::string>{});
            scenario.screen = scenario_file::Screen::SelectingTests;
        } else if (std::holds_alternative<SelectingFlsContainersState>(screen)) {
            apply_deploy_snapshot(scenario, state.deploy_snapshot);
            // As with the tests above, the choice on screen wins over the containers in the
            // snapshot, even when it is empty.
            scenario.permission_containers = live.containers.value_or(ContainerChoice{});
            scenario.screen = scenario_file::Screen::SelectingFlsContainers;
        } else if (const auto* results = std::get_if<ResultsState>(&screen)) {
            apply_deploy_snapshot(scenario, state.deploy_snapshot);
            // The mode in the results summary replaces the one requested in the snapshot, and the
            // flag below marks it as the outcome.
            scenario.deploy_mode = results->summary.deploy_mode;
            scenario.deploy_mode_is_final = true;
            scenario.screen = scenario_file::Screen::Results;
        }
    }
    // Sent before the checks below, so the committed selection reaches the screen even if the
    // export then ends in an error.
    if (publication) inner.publish(std::move(*publication));
    // The filter has to come before the emptiness test: a manifest holding nothing but record data
    // is refused as empty instead of being written as a file without members.
    drop_record_data(scenario);
    if (scenario.comparison_manifest.empty()) return std::unexpected(std::string(kSessionExportEmpty));
    // Written into the file the user named (through a link, keeping its mode), never into anything else;
    // a failed write never leaves a half-written scenario behind.
    if (auto written = platform_fs::files::write_named_file(path, scenario.to_json()); !written) {
        const std::string detail = inner.parts().use_cases->sanitize_diagnostic(written.error().message(path));
        return std::unexpected(fmt::format(fmt::runtime(kSessionWriteFailed), detail));
    }
    return {};
}

// Checks the screen, reads the file, restores the endpoints and only then starts the operation
// that resolves the members. An empty result means that no operation was started; after a failed
// read, the reason is handed to selection_error.
std::optional<std::uint64_t> WorkflowController::import_session(const std::filesystem::path& path) const {
    {
        auto guard = inner_->lock();
        const State& state = inner_->state(guard);
        if (state.closed || !std::holds_alternative<SelectingState>(*state.current)) return std::nullopt;
        if (inner_->target_change_running_locked()) return std::nullopt;
    }
    // Read with the lock released, which is why the check for running work is repeated afterwards.
    auto scenario = scenario_file::read_session_scenario_file(path);
    if (!scenario) {
        inner_->selection_error(inner_->parts().use_cases->sanitize_diagnostic(scenario.error().message()));
        return std::nullopt;
    }
    std::vector<endpoint::OrgAlias> orgs;
    {
        auto guard = inner_->lock();
        // Asked again: a job may have been sent while the file was read, and the endpoints come next.
        if (inner_->target_change_running_locked()) return std::nullopt;
        orgs = inner_->state(guard).orgs;
    }
    std::vector<std::string> warnings;
    // An endpoint missing from the file, or one that cannot be resolved, leaves the session's
    // present choice untouched; the second case also adds a warning for the import summary.
    const auto restore = [&](const std::optional<scenario_file::ScenarioEndpoint>& endpoint, std::string_view side,
                             auto&& choose) {
        if (!endpoint) return;
        auto resolved = resolve_scenario_endpoint(orgs, side, *endpoint);
        if (auto* org = std::get_if<endpoint::OrgAlias>(&resolved)) {
            choose(endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{std::move(*org)}});
        } else {
            warnings.push_back(std::move(std::get<std::string>(resolved)));
        }
    };
    // Both endpoints are chosen before the operation starts, because the background job takes its
    // source and target from the state and not from the file.
    restore(scenario->source, kSourceSide,
            [&](endpoint::DeployEndpoint chosen) { inner_->select_source_endpoint_with(std::move(chosen), false, 0); });
    restore(scenario->target, kTargetSide,
            [&](endpoint::DeployEndpoint chosen) { inner_->select_target_endpoint_with(std::move(chosen), false, 0); });

    auto started = inner_->begin_operation_if(OperationKind::ImportSession, true, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    std::shared_ptr<Inner> self = inner_;
    // The manifest is moved out first and the pending scenario is built after it; that works
    // because pending_scenario_of does not read the manifest. The captured shared pointer keeps
    // the controller's inner object alive until the job has finished.
    self->schedule_after_cleanup(
        std::move(*started), [self, id, manifest = std::move(scenario->comparison_manifest),
                              pending = pending_scenario_of(*scenario), warnings = std::move(warnings)]() mutable {
            self->execute_background(id, [self, id, manifest = std::move(manifest), pending = std::move(pending),
                                          warnings = std::move(warnings)]() mutable {
                auto token = self->require_token(id);
                std::optional<endpoint::DeployEndpoint> source;
                std::optional<endpoint::DeployEndpoint> target;
                ListingCache cache;
                {
                    auto guard = self->lock();
                    const State& state = self->state(guard);
                    // Copied under the lock so that the members can be resolved without holding
                    // it.
                    source = state.source;
                    target = state.target;
                    cache = state.listing_cache;
                }
                // Empty means "leave the member selection alone", which is the case without a
                // source. A file with an empty manifest and a source present gives an engaged but
                // empty resolution instead, and that clears the selection in the completion below.
                std::optional<ManifestResolution> applied;
                if (!source) {
                    if (!manifest.empty()) warnings.emplace_back(kScenarioManifestWithoutSource);
                } else if (manifest.empty()) {
                    applied.emplace();
                } else {
                    auto resolved = self->resolve_manifest_against_source(std::move(manifest), {}, warnings, cache,
                                                                          *source, target, *token);
                    if (!resolved) {
                        // The same failure completion as a manifest import: the pending scenario, the
                        // member selection and the listed type stay as they were.
                        self->fail_manifest_import(id, self->failure_message(resolved.error()));
                        return;
                    }
                    applied = std::move(*resolved);
                }
                const std::uint64_t imported = applied ? app::compare::member_count(applied->manifest) : 0;
                self->dispatch_completion(id, [applied = std::move(applied), pending = std::move(pending),
                                               warnings = std::move(warnings), imported](State& state) mutable {
                    if (applied) {
                        const bool fetched_any = !applied->fetched.empty();
                        for (auto& [strategy, objects] : applied->fetched) {
                            state.listing_cache[strategy] = std::move(objects);
                        }
                        // Cleared only when this import fetched a listing; a manifest resolved
                        // wholly from the cache proves nothing new about the source.
                        if (fetched_any) state.listing_incomplete = false;
                        // The screen opens on the first imported type it can show, and stays on
                        // the current type if there is none. This has to read the manifest before
                        // it is moved into the state below.
                        for (const auto& entry : applied->manifest) {
                            if (entry.first.is_data_record() || entry.first.is_selectable()) {
                                state.current_type = entry.first;
                                break;
                            }
                        }
                        state.manifest = std::move(applied->manifest);
                    }
                    // Replaced even when no members were applied, so the import without a source
                    // still leaves its deploy choices for the next comparison.
                    state.pending_scenario = std::move(pending);
                    // Built last, because the screen is a copy of the state and would miss any
                    // change made after it.
                    return selecting_state(state, std::nullopt, ImportSummary{std::move(warnings), imported}, nullptr);
                });
            });
        });
    // Returned once the job is scheduled; its outcome arrives later through the completion.
    return id;
}

}  // namespace ambrel::workflow
