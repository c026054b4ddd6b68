// The selection screen and what feeds it: the org load, the member listing of the current type, the
// choice of metadata type, and the helpers every selection-side command shares.

#include <algorithm>
#include <utility>

#include "metadata_types/name_rules.hpp"
#include "workflow/controller.hpp"

namespace ambrel::workflow {

namespace {

// Keeps the selection screen in step with the shared state: the orgs, the chosen endpoints, the
// member listings cached by listing strategy, and the manifest of chosen names. Loading orgs or
// opening a type whose members are not cached starts an operation, shows a loading screen and
// lists in the background; a completion then edits the state and returns a screen rebuilt from it.
// The names ticked on screen belong to the type being left, so they must be committed before the
// current type changes. Publications are prepared under the lock and sent after it is released.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // Folding by hand keeps the result independent of the locale and leaves bytes outside A to
        // Z as they are.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A listed org matches a stored org endpoint when the alias is the same and the login is the same.
bool same_login(const endpoint::OrgAlias& listed, const endpoint::OrgAlias& stored) {
    // The alias is compared exactly, so "Dev" and "dev" differ, while the username and org id may
    // differ in case. An alias that now points to another login fails here, and retain_org then
    // drops the endpoint.
    return listed.alias == stored.alias && equal_ignoring_ascii_case(listed.username, stored.username) &&
           equal_ignoring_ascii_case(listed.org_id, stored.org_id);
}

std::optional<metadata_types::ListingStrategy> strategy_of(metadata_types::MetadataType type) {
    // Record-data types have no descriptor and no listing.
    if (type.is_data_record()) return std::nullopt;
    return type.descriptor().listing_strategy;
}

}  // namespace

// The caller holds the lock. An empty result can mean a record-data type, a strategy with nothing
// cached, or a listing in which nothing suits the current type.
std::vector<cli::catalogs::SalesforceObject> components_locked(const State& state) {
    std::vector<cli::catalogs::SalesforceObject> shown;
    const auto strategy = strategy_of(state.current_type);
    if (!strategy) return shown;
    const auto entry = state.listing_cache.find(*strategy);
    if (entry == state.listing_cache.end()) return shown;
    for (const auto& object : entry->second) {
        // The cache holds one list per strategy, which types with the same strategy share, so it
        // is narrowed to the current type on every read.
        if (state.current_type.object_listing_admits(object.api_name)) shown.push_back(object);
    }
    return shown;
}

// Copies the screen out of the state, so state changes must come before the call. The three other
// arguments live only in the screen being shown: passing nothing for them clears them.
WorkflowState selecting_state(const State& state, std::optional<std::string> error_message,
                              std::optional<ImportSummary> import_summary,
                              std::shared_ptr<const data::preparation::OrgPreparationReport> org_preparation) {
    SelectingState selecting;
    selecting.orgs = state.orgs;
    selecting.components = components_locked(state);
    selecting.error_message = std::move(error_message);
    selecting.import_summary = std::move(import_summary);
    selecting.source = state.source;
    selecting.target = state.target;
    selecting.manifest = state.manifest;
    selecting.org_preparation = std::move(org_preparation);
    selecting.current_type = state.current_type;
    selecting.external_keys = state.external_key_status;
    return selecting;
}

Publication selecting_publication(State& state, std::optional<std::string> error_message) {
    return state_publication_locked(state, selecting_state(state, std::move(error_message), std::nullopt, nullptr));
}

std::optional<Publication> selecting_republication_locked(State& state) {
    const auto* shown = std::get_if<SelectingState>(state.current.get());
    if (shown == nullptr) return std::nullopt;
    // Used when the state changed beneath a selection screen that should keep its message, summary
    // and report. They are copied into the new screen before the publication is made, while the
    // old one is still current.
    return state_publication_locked(
        state, selecting_state(state, shown->error_message, shown->import_summary, shown->org_preparation));
}

// The names replace the whole set stored for the type, they are not merged into it. The type must
// be the one the names were ticked under.
void commit_selection(ManifestSelection& selection, metadata_types::MetadataType type, std::set<std::string> names) {
    // For record data the names are ignored and the entry is removed, without touching derived
    // members.
    if (type.is_data_record()) {
        selection.erase(type);
        return;
    }
    if (names.empty()) {
        selection.erase(type);
    } else {
        selection[type] = std::move(names);
    }
    // Runs after a removal as well as after an assignment, because clearing a type changes the
    // selection too.
    metadata_types::apply_derived_members(selection, type);
}

// Carries an endpoint over to a freshly loaded org list. A git endpoint passes unchanged, and an
// org is replaced by its newly listed record, so details that changed in the list are picked up.
std::optional<endpoint::DeployEndpoint> retain_org(const std::vector<endpoint::OrgAlias>& orgs,
                                                   const std::optional<endpoint::DeployEndpoint>& endpoint) {
    if (!endpoint) return std::nullopt;
    const auto* stored = endpoint->org();
    if (stored == nullptr) return endpoint;
    const endpoint::OrgAlias* match = nullptr;
    for (const auto& listed : orgs) {
        if (!same_login(listed, stored->org)) continue;
        // Two listed orgs with the same alias and login leave no way to tell which was meant, so
        // the endpoint is dropped.
        if (match != nullptr) return std::nullopt;
        match = &listed;
    }
    if (match == nullptr) return std::nullopt;
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{*match}};
}

// Prunes the manifest after a new listing, for every type that shares the listed type's strategy
// and not only for that type. Entries with another strategy are not judged by this listing.
void retain_manifest_for_strategy_locked(State& state, metadata_types::MetadataType type,
                                         const std::vector<cli::catalogs::SalesforceObject>& objects,
                                         bool source_is_org) {
    const auto strategy = strategy_of(type);
    if (!strategy) return;
    std::set<std::string_view> listed;
    for (const auto& object : objects) listed.insert(object.api_name);
    for (auto entry = state.manifest.begin(); entry != state.manifest.end();) {
        if (strategy_of(entry->first) != strategy) {
            ++entry;
            continue;
        }
        std::erase_if(entry->second, [&](const std::string& name) {
            // With A and B listed and A and C chosen, an org source loses C. For any other source,
            // C goes only if the listed type's own rule admits that name; otherwise its absence
            // from the listing says nothing and it stays.
            return !listed.contains(name) && (source_is_org || type.object_listing_admits(name));
        });
        // A type left without names is removed, the same rule that commit_selection keeps. Erasing
        // returns the next position, which is why the loop header does not advance.
        entry = entry->second.empty() ? state.manifest.erase(entry) : std::next(entry);
    }
}

void Inner::selection_error(std::string message) {
    std::optional<Publication> publication;
    {
        auto guard = lock();
        // A refusal never takes the place of the screen of work that is changing its target.
        if (state_.closed || target_change_running_locked()) return;
        if (const auto* reviewing = std::get_if<ReviewingState>(state_.current.get())) {
            // The review screen survives an error: a copy of it with the message replaces it, so
            // the user's place is kept. From other screens the selection screen is shown instead.
            ReviewingState next = *reviewing;
            next.error_message = std::move(message);
            publication = state_publication_locked(state_, std::move(next));
        } else {
            publication = selecting_publication(state_, std::move(message));
        }
    }
    publish(std::move(*publication));
}

// Closes an operation that turned out to have nothing to list. The id check makes this do nothing
// if another operation has taken over since.
void Inner::end_with_selection_screen(std::uint64_t id) {
    std::optional<Publication> publication;
    {
        auto guard = lock();
        if (state_.closed || state_.operation_id != id) return;
        end_operation_locked(state_);
        publication = selecting_publication(state_, std::nullopt);
    }
    publish(std::move(*publication));
}

// ---- Org load ----

std::optional<std::uint64_t> WorkflowController::load_orgs() const {
    auto started = inner_->begin_operation_if(OperationKind::LoadOrgs, true, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    inner_->transition(LoadingOrgsState{});
    inner_->schedule_after_cleanup(std::move(*started), [self = inner_, id] { self->schedule_org_load(id, true); });
    return id;
}

// Unlike load_orgs, this asks for no new member listing afterwards, so what is cached stays in use
// as long as the source survives the new org list. A refused restart returns before the pending
// scenario is dropped.
std::optional<std::uint64_t> WorkflowController::restart() const {
    auto started = inner_->begin_operation_if(OperationKind::LoadOrgs, true, true, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    {
        // A new comparison starts from scratch: an imported scenario is not replayed into it.
        auto guard = inner_->lock();
        inner_->state(guard).pending_scenario.reset();
    }
    inner_->transition(LoadingOrgsState{});
    inner_->schedule_after_cleanup(std::move(*started), [self = inner_, id] { self->schedule_org_load(id, false); });
    return id;
}

void Inner::schedule_org_load(std::uint64_t id, bool relist) {
    execute_background(id, [self = shared_from_this(), id, relist]() {
        // The lambda runs at once and turns a thrown exception into an ordinary failure, so the
        // operation is completed either way and the loading screen does not linger.
        app::UseCaseResult<std::vector<endpoint::OrgAlias>> listed = [&]() -> decltype(listed) {
            try {
                auto token = self->require_token(id);
                return self->parts_.use_cases->list_orgs(*token);
            } catch (...) {
                return std::unexpected(panic_to_failure(std::current_exception()));
            }
        }();
        if (!listed) {
            self->complete_failure(id, std::move(listed.error()));
            return;
        }
        self->dispatch_completion(id, [orgs = std::move(*listed)](State& state) mutable {
            state.orgs = std::move(orgs);
            // Needs the new list already stored above, since both endpoints are matched against
            // it.
            state.source = retain_org(state.orgs, state.source);
            state.target = retain_org(state.orgs, state.target);
            // A source marked as incompletely listed is let go only if nothing is cached and
            // nothing is chosen; a single chosen member is enough to hold it. The dropped flag is
            // set just when there was still a source to let go.
            if (state.listing_incomplete && state.listing_cache.empty() && state.manifest.empty()) {
                if (state.source) state.source_dropped = true;
                state.source.reset();
            }
            // Listings and chosen members came from the source, so they go with it, whether it was
            // lost to the new org list or let go just above.
            if (!state.source) {
                state.listing_cache.clear();
                state.manifest.clear();
            }
            std::optional<std::string> message;
            if (state.orgs.empty()) message = std::string(kNoOrgAliases);
            return selecting_state(state, std::move(message), std::nullopt, nullptr);
        });
        // The follow-up steps run after the completion; one the UI executor refuses is dropped.
        auto& ui = *self->parts_.ui;
        // The org load's id is passed along so that the step can tell whether another operation
        // has started in the meantime and give way to it.
        if (relist) (void)ui.execute([self, id] { self->reload_current_listing(id); });
        (void)ui.execute([self, id] { self->restore_remembered_endpoints(id); });
        (void)ui.execute([self] { self->refresh_external_keys(); });
    });
}

void Inner::reload_current_listing(std::uint64_t org_load_id) {
    std::optional<endpoint::DeployEndpoint> source;
    {
        auto guard = lock();
        if (state_.closed || state_.operation_id != org_load_id) return;
        if (!std::holds_alternative<SelectingState>(*state_.current)) return;
        if (!state_.source) return;
        source = state_.source;
    }
    auto started = begin_operation_if(OperationKind::LoadComponents, true, false, org_load_id);
    if (!started) return;
    const std::uint64_t id = started->id;
    std::vector<endpoint::OrgAlias> orgs;
    std::optional<endpoint::DeployEndpoint> target;
    // A placeholder only; the current type is read under the lock below.
    metadata_types::MetadataType type = metadata_types::MetadataType::CustomField;
    {
        auto guard = lock();
        // The whole cache is emptied though only one type is listed again. Other strategies are
        // listed when one of their types is next opened, because select_metadata_type then finds
        // no entry for them.
        state_.listing_cache.clear();
        orgs = state_.orgs;
        target = state_.target;
        type = state_.current_type;
    }
    // Such a type has no listing to wait for, but an operation has already begun and must be ended
    // before the selection screen returns.
    if (type.is_data_record()) {
        end_with_selection_screen(id);
        return;
    }
    transition(LoadingComponentsState{std::move(orgs), *source, target});
    schedule_member_listing(std::move(*started), std::move(*source), std::move(target), type);
}

// ---- Member listing ----

std::optional<std::uint64_t> WorkflowController::select_metadata_type(metadata_types::MetadataType type,
                                                                      std::set<std::string> names) const {
    if (!type.is_selectable()) return std::nullopt;
    Inner& inner = *inner_;
    endpoint::DeployEndpoint source;
    {
        auto guard = inner.lock();
        State& state = inner.state(guard);
        if (state.closed || !std::holds_alternative<SelectingState>(*state.current)) return std::nullopt;
        if (inner.target_change_running_locked()) return std::nullopt;
        const auto strategy = strategy_of(type);
        // With no strategy, a cached listing or no source there is nothing to fetch, so the type
        // is switched on the spot. The result is empty because no operation runs, although the
        // choice was made.
        if (!strategy || state.listing_cache.contains(*strategy) || !state.source) {
            // Leaving type T with A and B ticked stores both under T; with the next two steps
            // swapped they would land under the new type.
            commit_selection(state.manifest, state.current_type, std::move(names));
            state.current_type = type;
            Publication publication = selecting_publication(state, std::nullopt);
            // Released by hand because publishing must happen without the lock, and the return is
            // still inside its scope.
            guard.unlock();
            inner.publish(std::move(publication));
            return std::nullopt;
        }
        source = *state.source;
    }
    // The same two steps in the same order as above, but run only once the operation has been
    // accepted.
    return inner.schedule_component_load(std::move(source), [type, names = std::move(names)](State& state) mutable {
        commit_selection(state.manifest, state.current_type, std::move(names));
        state.current_type = type;
    });
}

std::optional<std::uint64_t> Inner::schedule_component_load(endpoint::DeployEndpoint source,
                                                            std::move_only_function<void(State&)> choose) {
    auto started = begin_operation_if(OperationKind::LoadComponents, true, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    std::vector<endpoint::OrgAlias> orgs;
    std::optional<endpoint::DeployEndpoint> target;
    metadata_types::MetadataType type = metadata_types::MetadataType::CustomField;
    {
        auto guard = lock();
        // The choice is stored only once the listing has begun: a refused listing keeps the one before.
        choose(state_);
        orgs = state_.orgs;
        target = state_.target;
        type = state_.current_type;
    }
    // The type is known only after the choice has run. The operation is already over when this
    // returns, so no id is handed out.
    if (type.is_data_record()) {
        end_with_selection_screen(id);
        return std::nullopt;
    }
    transition(LoadingComponentsState{std::move(orgs), source, target});
    schedule_member_listing(std::move(*started), std::move(source), std::move(target), type);
    return id;
}

void Inner::schedule_member_listing(StartedOperation started, endpoint::DeployEndpoint source,
                                    std::optional<endpoint::DeployEndpoint> target, metadata_types::MetadataType type) {
    const std::uint64_t id = started.id;
    schedule_after_cleanup(std::move(started), [self = shared_from_this(), id, source = std::move(source),
                                                target = std::move(target), type]() {
        // Copied rather than moved, since the enclosing lambda is not mutable and its captures are
        // constant.
        self->execute_background(id, [self, id, source, target, type]() {
            app::UseCaseResult<std::vector<cli::catalogs::SalesforceObject>> listed = [&]() -> decltype(listed) {
                try {
                    auto token = self->require_token(id);
                    return self->parts_.use_cases->list_source_objects(source, target, type, *token);
                } catch (...) {
                    return std::unexpected(panic_to_failure(std::current_exception()));
                }
            }();
            if (!listed) {
                self->complete_failure(id, std::move(listed.error()));
                return;
            }
            // The source's label travels with the result, and the completion compares it with the
            // source chosen by then.
            self->dispatch_completion(id, [label = source.label(), source_is_org = source.is_org(), type,
                                           objects = std::move(*listed)](State& state) mutable {
                // A source changed meanwhile: the listing is not its own, so only the screen returns.
                if (!state.source || state.source->label() != label) {
                    return selecting_state(state, std::nullopt, std::nullopt, nullptr);
                }
                // Pruning comes before the listing is moved into the cache, because it still reads
                // the names from it.
                retain_manifest_for_strategy_locked(state, type, objects, source_is_org);
                if (const auto strategy = strategy_of(type)) state.listing_cache[*strategy] = std::move(objects);
                state.listing_incomplete = false;
                return selecting_state(state, std::nullopt, std::nullopt, nullptr);
            });
        });
    });
}

}  // namespace ambrel::workflow
