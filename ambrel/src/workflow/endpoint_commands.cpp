// Choosing the source and the target, and remembering them across runs.

#include <utility>

#include "git/branch_name.hpp"
#include "text/text.hpp"
#include "workflow/controller.hpp"

namespace ambrel::workflow {

namespace {

// A git endpoint has no alias to remember, so choosing one clears what was remembered for that
// side.
std::optional<std::string> remembered_alias(const std::optional<endpoint::DeployEndpoint>& endpoint) {
    if (!endpoint || !endpoint->is_org()) return std::nullopt;
    return endpoint->org()->org.alias;
}

// The org endpoint of the one listed org with exactly this alias; nothing when none or several.
std::optional<endpoint::DeployEndpoint> org_endpoint_for(const std::vector<endpoint::OrgAlias>& orgs,
                                                         const std::optional<std::string>& alias) {
    if (!alias) return std::nullopt;
    // Only the alias is filled in, as the lookup compares nothing else and returns the listed
    // entry.
    endpoint::OrgAlias wanted;
    wanted.alias = *alias;
    return resolve_endpoint(orgs, endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{std::move(wanted)}});
}

// The sentence refusing a git side whose branch, base or new branch name is not a git branch name;
// none for an org side or sound names. Such a name never reaches git, not even to be checked.
std::optional<std::string> branch_name_refusal(const endpoint::DeployEndpoint& endpoint) {
    const auto* side = endpoint.git();
    if (side == nullptr) return std::nullopt;
    const endpoint::GitBranchRef& branch = side->branch;
    using git::branch_name::is_branch_name;
    if (branch.create) {
        if (!is_branch_name(branch.local_name())) return std::string(git::kInvalidNewBranchSentence);
        if (branch.base && !is_branch_name(*branch.base)) return std::string(git::kInvalidBaseSentence);
        return std::nullopt;
    }
    if (!is_branch_name(branch.name) || !is_branch_name(branch.local_name())) {
        return std::string(git::kInvalidBranchSentence);
    }
    return std::nullopt;
}

}  // namespace

// A git endpoint passes through unchanged. An org is replaced by the listed entry with its alias,
// so its other details come from the list and not from the caller. With the aliases dev, qa and
// qa, "dev" resolves, while "qa" is ambiguous and gives nothing.
std::optional<endpoint::DeployEndpoint> resolve_endpoint(const std::vector<endpoint::OrgAlias>& orgs,
                                                         endpoint::DeployEndpoint endpoint) {
    const auto* chosen = endpoint.org();
    if (chosen == nullptr) return endpoint;
    const endpoint::OrgAlias* match = nullptr;
    for (const auto& listed : orgs) {
        if (listed.alias != chosen->org.alias) continue;
        if (match != nullptr) return std::nullopt;
        match = &listed;
    }
    if (match == nullptr) return std::nullopt;
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{*match}};
}

std::optional<std::uint64_t> WorkflowController::select_source_endpoint(endpoint::DeployEndpoint endpoint) const {
    return inner_->select_source_endpoint_with(std::move(endpoint), false, 0);
}

// Returns nothing even when the new target starts another listing, so a caller cannot learn that
// operation's id here.
std::optional<std::uint64_t> WorkflowController::select_target_endpoint(endpoint::DeployEndpoint endpoint) const {
    inner_->select_target_endpoint_with(std::move(endpoint), false, 0);
    return std::nullopt;
}

std::optional<std::uint64_t> WorkflowController::select_target_endpoint(
    endpoint::DeployEndpoint endpoint, const domain::CancellationToken& request) const {
    inner_->select_target_endpoint_with(std::move(endpoint), false, 0, &request);
    return std::nullopt;
}

// Returns the id of the listing it started, or nothing when the choice was refused or the current
// type is a data record. `expected_id` counts only in restore mode, where it is handed to
// `begin_operation_if` as the operation the restore belongs to.
std::optional<std::uint64_t> Inner::select_source_endpoint_with(endpoint::DeployEndpoint endpoint, bool restore_mode,
                                                                std::uint64_t expected_id) {
    if (auto refusal = branch_name_refusal(endpoint)) {
        selection_error(std::move(*refusal));
        return std::nullopt;
    }
    std::optional<endpoint::DeployEndpoint> resolved;
    {
        // The guard covers only the check and the lookup. The error and the new operation come
        // after it is released, so the state may change in between, which is why a refused start
        // is looked at again below.
        auto guard = lock();
        if (state_.closed || target_change_running_locked()) return std::nullopt;
        resolved = resolve_endpoint(state_.orgs, std::move(endpoint));
    }
    if (!resolved) {
        selection_error(std::string(kSelectSource));
        return std::nullopt;
    }
    std::optional<std::uint64_t> result;
    auto started = begin_operation_if(OperationKind::LoadComponents, true, false,
                                      restore_mode ? std::optional<std::uint64_t>(expected_id) : std::nullopt);
    if (started) {
        const std::uint64_t id = started->id;
        std::vector<endpoint::OrgAlias> orgs;
        std::optional<endpoint::DeployEndpoint> target;
        metadata_types::MetadataType type = metadata_types::MetadataType::CustomField;
        {
            auto guard = lock();
            // The cache and the manifest belong to the previous source and are cleared in the same
            // locked step that sets the new one. The copies taken here let the screen and the
            // listing work from one consistent view without the lock.
            state_.source = *resolved;
            state_.listing_incomplete = false;
            state_.listing_cache.clear();
            state_.manifest.clear();
            orgs = state_.orgs;
            target = state_.target;
            type = state_.current_type;
        }
        // Data records have no member listing, so the operation just begun is ended with the
        // selection screen and no id is returned.
        if (type.is_data_record()) {
            end_with_selection_screen(id);
        } else {
            transition(LoadingComponentsState{std::move(orgs), *resolved, target});
            schedule_member_listing(std::move(*started), std::move(*resolved), std::move(target), type);
            result = id;
        }
    } else {
        // Refused because a job went out meanwhile: the keys and the remembered endpoints stay too.
        auto guard = lock();
        if (target_change_running_locked()) return std::nullopt;
    }
    refresh_external_keys();
    remember_endpoints(restore_mode);
    return result;
}

// Checks the state, validates a git target without the lock, then checks the state again before
// writing. A refused or unresolved choice leaves the old target in place and is not remembered.
void Inner::select_target_endpoint_with(endpoint::DeployEndpoint endpoint, bool restore_mode, std::uint64_t expected_id,
                                        const domain::CancellationToken* request) {
    auto accepts = [](const State& state) {
        return std::holds_alternative<SelectingState>(*state.current) ||
               std::holds_alternative<LoadingComponentsState>(*state.current);
    };
    {
        auto guard = lock();
        // Once an org preparation has written to the pair, a new target would show its report beside a
        // pair it did not prepare: the choice is refused whole.
        if (state_.closed || !accepts(state_) || target_change_running_locked()) return;
    }
    std::optional<std::string> message = branch_name_refusal(endpoint);
    // A bad branch name has already set the message, so git is asked only about sound names.
    // Either token can cancel the check: the caller's request or the session's own. A throw
    // becomes a failure, so it is shown as a message too.
    if (endpoint.is_git() && !message) {
        app::UseCaseResult<app::ports::GitTargetCheck> check = [&]() -> decltype(check) {
            try {
                if (request == nullptr) return parts_.use_cases->validate_git_target(endpoint, session_token_);
                const JoinedToken token(*request, session_token_);
                return parts_.use_cases->validate_git_target(endpoint, token);
            } catch (...) {
                return std::unexpected(panic_to_failure(std::current_exception()));
            }
        }();
        if (!check) {
            message = sanitized_failure(check.error());
        } else if (!check->is_valid()) {
            message = check->refusal;
        }
    }
    std::optional<Publication> publication;
    bool relist = false;
    {
        auto guard = lock();
        if (state_.closed || target_change_running_locked()) return;
        // A restored target must not override newer choices: it is dropped once another operation
        // has begun or a target is set.
        const bool stale = restore_mode && (state_.operation_id != expected_id || state_.target.has_value());
        if (!accepts(state_) || stale) {
            // Released first, because the refresh runs outside the state lock.
            guard.unlock();
            refresh_external_keys();
            return;
        }
        if (message) {
            publication = selecting_publication(state_, std::move(message));
        } else if (auto resolved = resolve_endpoint(state_.orgs, std::move(endpoint))) {
            // Choosing the same target again does not disturb a preparation. For a different one,
            // the preparation must give way or the choice is dropped.
            if (resolved != state_.target && !supersede_preparation_locked()) return;
            // A git source lists, beside its own members, what a git target keeps where the source cannot be
            // read: another target lists them again.
            relist = resolved != state_.target && state_.source && state_.source->is_git() &&
                     (resolved->is_git() || (state_.target && state_.target->is_git()));
            state_.target = std::move(resolved);
            if (relist) {
                state_.listing_cache.clear();
            } else if (const auto* loading = std::get_if<LoadingComponentsState>(state_.current.get())) {
                publication = state_publication_locked(
                    state_, LoadingComponentsState{loading->orgs, loading->source, state_.target});
            } else {
                publication = selecting_publication(state_, std::nullopt);
            }
        } else {
            publication = selecting_publication(state_, std::string(kSelectTarget));
            message = std::string(kSelectTarget);
        }
    }
    // When listing again, no publication was made above; `relist_for_target` brings up the next
    // screen itself.
    if (relist) {
        relist_for_target();
    } else {
        publish(std::move(*publication));
    }
    refresh_external_keys();
    if (!message) remember_endpoints(restore_mode);
}

// Call without the state lock, after the new target is stored and the cache cleared. Everything is
// read afresh from the state, and if no operation can begin, the selection screen is published so
// that the new target still shows.
void Inner::relist_for_target() {
    auto started = begin_operation_if(OperationKind::LoadComponents, true, false, std::nullopt);
    std::vector<endpoint::OrgAlias> orgs;
    std::optional<endpoint::DeployEndpoint> source;
    std::optional<endpoint::DeployEndpoint> target;
    metadata_types::MetadataType type = metadata_types::MetadataType::CustomField;
    {
        auto guard = lock();
        if (!started) {
            Publication publication = selecting_publication(state_, std::nullopt);
            guard.unlock();
            publish(std::move(publication));
            return;
        }
        orgs = state_.orgs;
        source = state_.source;
        target = state_.target;
        type = state_.current_type;
    }
    // The operation has already begun, so it must be ended here rather than just abandoned.
    if (!source || type.is_data_record()) {
        end_with_selection_screen(started->id);
        return;
    }
    transition(LoadingComponentsState{std::move(orgs), *source, target});
    schedule_member_listing(std::move(*started), std::move(*source), std::move(target), type);
}

void Inner::remember_endpoints(bool restore_mode) {
    if (restore_mode) return;
    // Taken before the state lock and held until the write is done, so an older snapshot cannot
    // overwrite a newer one. The state lock covers only the snapshot, and the write does not block
    // the state.
    auto memory_guard = lock_endpoints();
    endpoint_memory::RememberedEndpoints remembered;
    {
        auto guard = lock();
        remembered.source = remembered_alias(state_.source);
        remembered.target = remembered_alias(state_.target);
    }
    // A memory that cannot be written only means the next run preselects less.
    const endpoint_memory::RememberOutcome outcome = parts_.endpoint_memory->remember(remembered);
    if (outcome.kept_aside) {
        // Said once: the document written in its place is readable, so the next write keeps nothing.
        json::Object line = parts_.log->base("endpointMemoryKeptAside", 0);
        line["path"] = text::decode_lossy(outcome.kept_aside->string());
        parts_.log->emit(line);
    }
}

// Runs after the org load `org_load_id` and preselects the remembered orgs, at most once.
void Inner::restore_remembered_endpoints(std::uint64_t org_load_id) {
    bool consulted = false;
    bool dropped = false;
    {
        auto guard = lock();
        consulted = state_.remembered_endpoints_consulted;
        dropped = state_.source_dropped;
        state_.source_dropped = false;
    }
    // Done even when the memory was consulted before, so that a dropped source is written out. It
    // comes before the recall, which would otherwise read the older entry.
    if (dropped) remember_endpoints(false);
    if (consulted) return;
    const endpoint_memory::RememberedEndpoints remembered = parts_.endpoint_memory->recall();
    std::optional<endpoint::DeployEndpoint> source;
    std::optional<endpoint::DeployEndpoint> target;
    {
        auto guard = lock();
        // A choice made already wins over the memory, which is then not consulted again.
        if (state_.source || state_.target) {
            state_.remembered_endpoints_consulted = true;
            return;
        }
        // The consulted flag stays unset here, so a later org load can still restore the
        // endpoints.
        if (state_.orgs.empty() || state_.closed || state_.operation_id != org_load_id ||
            !std::holds_alternative<SelectingState>(*state_.current)) {
            return;
        }
        state_.remembered_endpoints_consulted = true;
        source = org_endpoint_for(state_.orgs, remembered.source);
        target = org_endpoint_for(state_.orgs, remembered.target);
    }
    // The target goes first because it is accepted only while the operation id is still
    // `org_load_id`. Selecting the source begins a listing with its own id: after load 7, a target
    // restored second would be compared with the newer id and dropped as stale.
    if (target) select_target_endpoint_with(std::move(*target), true, org_load_id);
    if (source) (void)select_source_endpoint_with(std::move(*source), true, org_load_id);
}

}  // namespace ambrel::workflow
