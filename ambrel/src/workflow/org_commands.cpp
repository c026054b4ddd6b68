// Git repository inspection, org alias creation, org preparation and the external-key check.

#include <utility>

#include "workflow/controller.hpp"

namespace ambrel::workflow {

namespace {

constexpr std::string_view kValidKey = "valid";
constexpr std::string_view kReasonKey = "reason";
constexpr std::string_view kSfdxProjectKey = "sfdxProject";
constexpr std::string_view kCurrentBranchKey = "currentBranch";
constexpr std::string_view kCanInitializeKey = "canInitialize";
constexpr std::string_view kBranchesKey = "branches";
constexpr std::string_view kStoppedDeployKey = "stoppedDeploy";
constexpr std::string_view kNameKey = "name";
constexpr std::string_view kKindKey = "kind";
constexpr std::string_view kIsCurrentKey = "isCurrent";
constexpr std::string_view kRemoteKey = "remote";
constexpr std::string_view kRemoteKind = "remote";
constexpr std::string_view kLocalKind = "local";

// Gives callers one failure path: whether the call returns an error or throws, the outcome is the
// error side of the same result, so a single `if (!result)` covers both. T has to be named at the
// call, because it cannot be deduced from a lambda through std::function.
template <class T>
app::UseCaseResult<T> caught(const std::function<app::UseCaseResult<T>()>& call) {
    try {
        return call();
    } catch (...) {
        return std::unexpected(panic_to_failure(std::current_exception()));
    }
}

// Empty unless both sides are chosen and both are orgs. The source alias comes first, so swapping
// source and target gives a different pair and counts as a new one for the external-key check. It
// reads the state, so call it with the lock held.
std::optional<std::pair<std::string, std::string>> org_pair(const State& state) {
    if (!state.source || !state.target || !state.source->is_org() || !state.target->is_org()) return std::nullopt;
    return std::pair(state.source->org()->org.alias, state.target->org()->org.alias);
}

}  // namespace

// ---- Git repositories ----

json::Value git_inspection_value(const git::GitRepoInspection& inspection) {
    json::Object value;
    // The success shape has no reason key; a reader tells the two shapes apart by `valid`.
    value[kValidKey] = true;
    value[kSfdxProjectKey] = inspection.has_sfdx_project;
    // The key is present even without a current branch, with null as its value, so readers need
    // not test for a missing key.
    value[kCurrentBranchKey] =
        inspection.current_branch ? json::Value(*inspection.current_branch) : json::Value(nullptr);
    value[kCanInitializeKey] = false;
    json::Array branches;
    for (const auto& branch : inspection.branches) {
        json::Object entry;
        entry[kNameKey] = branch.name;
        // Both the kind and the remote key below follow from the same optional, so an entry of
        // kind "remote" has a remote name and a "local" one has no such key.
        entry[kKindKey] = branch.remote ? kRemoteKind : kLocalKind;
        entry[kIsCurrentKey] = branch.is_current;
        if (branch.remote) entry[kRemoteKey] = *branch.remote;
        branches.push_back(std::move(entry));
    }
    value[kBranchesKey] = std::move(branches);
    // Left out, not null, when the inspection reports no stopped deploy.
    if (inspection.stopped_deploy) value[kStoppedDeployKey] = *inspection.stopped_deploy;
    return value;
}

// Builds the failure shape with the same base keys as a success, filled with false, null and an
// empty array, and adds the reason. A reader can therefore go through the branches without first
// testing `valid`.
json::Value Inner::git_inspection_failure_value(const std::filesystem::path& path, const app::WorkflowFailure& failure,
                                                const domain::CancellationToken& token) {
    json::Object value;
    value[kValidKey] = false;
    value[kReasonKey] = sanitized_failure(failure);
    value[kSfdxProjectKey] = false;
    value[kCurrentBranchKey] = nullptr;
    value[kBranchesKey] = json::Array();
    // Asked only now: the failed attempt may have changed what the folder holds. Under the request's
    // token, so that a request stopped by a cancel or by the end of the session answers at once.
    value[kCanInitializeKey] = parts_.use_cases->can_initialize_git_repo(path, token);
    return value;
}

// The same token serves the inspection and, after a failure, the question whether the folder can
// be initialized, so one cancel reaches both steps.
json::Value Inner::inspect_git_repo_under(const std::filesystem::path& path, const domain::CancellationToken& token) {
    auto inspection = caught<git::GitRepoInspection>([&] { return parts_.use_cases->inspect_git_repo(path, token); });
    if (!inspection) return git_inspection_failure_value(path, inspection.error(), token);
    return git_inspection_value(*inspection);
}

// A successful initialization answers with the inspection of the repository, in the same shape as
// inspect_git_repo_under, so the caller can show it without asking again.
json::Value Inner::init_git_repo_under(const std::filesystem::path& path, const domain::CancellationToken& token) {
    auto inspection = caught<git::GitRepoInspection>([&] { return parts_.use_cases->init_git_repo(path, token); });
    if (!inspection) return git_inspection_failure_value(path, inspection.error(), token);
    return git_inspection_value(*inspection);
}

// With no request token to watch, only the session's token can stop this call.
json::Value WorkflowController::inspect_git_repo(const std::filesystem::path& path) const {
    return inner_->inspect_git_repo_under(path, inner_->session_token());
}

json::Value WorkflowController::inspect_git_repo(const std::filesystem::path& path,
                                                 const domain::CancellationToken& request) const {
    // The joined token is a local that is passed on by reference. That works because the
    // inspection runs to its end on this thread before the method returns; work handed to an
    // executor could not borrow it.
    const JoinedToken token(request, inner_->session_token());
    return inner_->inspect_git_repo_under(path, token);
}

json::Value WorkflowController::init_git_repo(const std::filesystem::path& path) const {
    return inner_->init_git_repo_under(path, inner_->session_token());
}

json::Value WorkflowController::init_git_repo(const std::filesystem::path& path,
                                              const domain::CancellationToken& request) const {
    const JoinedToken token(request, inner_->session_token());
    return inner_->init_git_repo_under(path, token);
}

// ---- Org alias creation ----

std::optional<std::uint64_t> WorkflowController::create_org_alias(EndpointSide side, std::string alias,
                                                                  std::string instance_url) const {
    // The known orgs are copied under the lock, so the background job can read them later without
    // holding it.
    std::vector<endpoint::OrgAlias> known;
    {
        auto guard = inner_->lock();
        const State& state = inner_->state(guard);
        // An empty result means that nothing was started. With an id, the outcome arrives later as
        // a published state.
        if (state.closed || !std::holds_alternative<SelectingState>(*state.current)) return std::nullopt;
        known = state.orgs;
    }
    // The lock has been released since the check above, so the state may have changed meanwhile.
    // This call can still refuse, and its answer is the one that counts.
    auto started = inner_->begin_operation_if(OperationKind::CreateOrgAlias, true, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    // The jobs hold a shared reference, which keeps Inner alive until the last of them has run,
    // even if the controller is gone by then.
    std::shared_ptr<Inner> self = inner_;
    self->schedule_after_cleanup(
        std::move(*started), [self, id, side, alias = std::move(alias), instance_url = std::move(instance_url),
                              known = std::move(known)]() mutable {
            self->execute_background(id, [self, id, side, alias = std::move(alias),
                                          instance_url = std::move(instance_url), known = std::move(known)]() {
                const auto& use_cases = *self->parts().use_cases;
                // Declared outside the first guarded call because list_orgs below uses the same
                // token. It is filled inside that call, so a throw from require_token becomes an
                // ordinary failure too.
                std::unique_ptr<domain::CancellationToken> token;
                auto created = caught<cli::CreatedOrgAlias>([&] {
                    token = self->require_token(id);
                    return use_cases.create_org_alias(alias, instance_url, known, *token);
                });
                if (!created) {
                    self->complete_org_alias_failure(id, created.error());
                    return;
                }
                // The list is read again after the creation, so that the stored orgs come from a
                // fresh listing and not from the `known` snapshot. If this read fails, the
                // operation ends as a failure although the alias has already been created.
                auto orgs = caught<std::vector<endpoint::OrgAlias>>([&] { return use_cases.list_orgs(*token); });
                if (!orgs) {
                    self->complete_org_alias_failure(id, orgs.error());
                    return;
                }
                // The state is completed on the UI executor. A refused task comes back as a
                // non-empty result, and the failure is then recorded from this thread.
                auto refused = self->parts().ui->execute(
                    [self, id, side, created_alias = created->alias, orgs = std::move(*orgs)]() mutable {
                        self->complete_org_alias(id, std::move(orgs), std::move(created_alias), side);
                    });
                if (refused) self->record_ui_dispatcher_failure(id);
            });
        });
    return id;
}

void Inner::complete_org_alias(std::uint64_t id, std::vector<endpoint::OrgAlias> orgs, std::string created_alias,
                               EndpointSide side) {
    std::optional<Publication> publication;
    {
        auto guard = lock();
        // A different operation id means that this operation is no longer the running one. Its
        // result is dropped, so that it cannot overwrite the newer state.
        if (state_.closed || state_.operation_id != id) return;
        state_.orgs = std::move(orgs);
        // The new list is stored and the operation ended before the publication is built from the
        // state, so no screen is published that still shows the operation as running.
        end_operation_locked(state_);
        publication = selecting_publication(state_, std::nullopt);
    }
    deliver(std::move(*publication));
    // Only the alias is set here; the other fields keep their defaults. The selection runs after
    // the guard is released and after the new list has been delivered, so the chosen org is
    // already in the published list.
    endpoint::OrgAlias chosen;
    chosen.alias = std::move(created_alias);
    endpoint::DeployEndpoint endpoint{endpoint::DeployEndpoint::Org{std::move(chosen)}};
    if (side == EndpointSide::Target) {
        select_target_endpoint_with(std::move(endpoint), false, 0);
    } else {
        (void)select_source_endpoint_with(std::move(endpoint), false, 0);
    }
}

// Ends the operation and shows the message on the selection screen; org preparation uses it for
// its failures too. The text is made before queueing, because `failure` is only borrowed and the
// queued task may run after this call has returned.
void Inner::complete_org_alias_failure(std::uint64_t id, const app::WorkflowFailure& failure) {
    std::string message = sanitized_failure(failure);
    auto refused = parts_.ui->execute([self = shared_from_this(), id, message = std::move(message)]() mutable {
        std::optional<Publication> publication;
        {
            auto guard = self->lock();
            if (self->state_.closed || self->state_.operation_id != id) return;
            self->end_operation_locked(self->state_);
            publication = selecting_publication(self->state_, std::move(message));
        }
        self->deliver(std::move(*publication));
    });
    if (refused) record_ui_dispatcher_failure(id);
}

// ---- Org preparation ----

std::optional<std::uint64_t> WorkflowController::inspect_org_preparation() const {
    return inner_->run_org_preparation(false);
}

std::optional<std::uint64_t> WorkflowController::apply_org_preparation() const {
    return inner_->run_org_preparation(true);
}

// Inspecting and applying share this path. `apply` picks the use case; the key check afterwards
// depends on what the report says was applied. The pair is copied under the lock, so the job works
// on the orgs chosen at the start even if the selection changes later.
std::optional<std::uint64_t> Inner::run_org_preparation(bool apply) {
    std::pair<std::string, std::string> pair;
    {
        auto guard = lock();
        if (state_.closed || !std::holds_alternative<SelectingState>(*state_.current)) return std::nullopt;
        auto found = org_pair(state_);
        if (!found) return std::nullopt;
        pair = std::move(*found);
    }
    auto started = begin_operation_if(OperationKind::PrepareOrgs, true, false, std::nullopt);
    if (!started) return std::nullopt;
    const std::uint64_t id = started->id;
    schedule_after_cleanup(std::move(*started), [self = shared_from_this(), id, apply, pair]() {
        self->execute_background(id, [self, id, apply, pair]() {
            auto report = caught<data::preparation::OrgPreparationReport>([&] {
                auto token = self->require_token(id);
                const auto& use_cases = *self->parts_.use_cases;
                return apply ? use_cases.apply_org_preparation(pair.first, pair.second, *token)
                             : use_cases.inspect_org_preparation(pair.first, pair.second, *token);
            });
            if (!report) {
                self->complete_org_alias_failure(id, report.error());
                return;
            }
            // The published state and the task below both need the report, so they share one
            // immutable copy. The task reads `applied` after the state has been delivered.
            auto shared = std::make_shared<const data::preparation::OrgPreparationReport>(std::move(*report));
            auto refused = self->parts_.ui->execute([self, id, shared]() {
                std::optional<Publication> publication;
                {
                    auto guard = self->lock();
                    if (self->state_.closed || self->state_.operation_id != id) return;
                    self->end_operation_locked(self->state_);
                    // A preparation that a cancel stopped after it wrote shows what it did, and says where
                    // it stopped.
                    publication = state_publication_locked(
                        self->state_, selecting_state(self->state_, shared->interruption, std::nullopt, shared));
                }
                self->deliver(std::move(*publication));
                // A report that applied nothing leaves the earlier key check standing.
                if (!shared->applied) return;
                {
                    // The fields and keys may have changed: the same pair is checked again.
                    auto guard = self->lock();
                    // Clearing the stored pair is what forces the new check. With ("dev", "uat")
                    // still stored, refresh_external_keys would find the same pair and return at
                    // once.
                    self->state_.external_key_pair.reset();
                }
                self->refresh_external_keys();
            });
            if (refused) self->record_ui_dispatcher_failure(id);
        });
    });
    return id;
}

// ---- External keys ----

void Inner::refresh_external_keys() {
    // Brings the check in line with the current pair: starts one for a new pair, leaves an
    // unchanged pair alone, and clears everything when there is no pair. Token, check id, status
    // and pair belong together and change under one lock.
    if (!parts_.use_cases->supports_external_keys()) return;
    std::optional<Publication> publication;
    std::shared_ptr<MutableCancellationToken> token;
    std::optional<std::pair<std::string, std::string>> pair;
    std::uint64_t check_id = 0;
    {
        auto guard = lock();
        if (state_.closed) return;
        pair = org_pair(state_);
        if (pair) {
            // Covers a running check as well as a finished one. The pair stays stored after a
            // check that ended as Unavailable, so such a check is not repeated until the pair
            // changes or is cleared.
            if (state_.external_key_pair == pair) return;
            if (state_.external_key_token) state_.external_key_token->cancel();
            // The cancel alone is not enough, since the old check may already have its answer. If
            // check 4 is running, the new one gets 5, and a late result for 4 no longer matches
            // and is dropped.
            check_id = ++state_.external_key_check_id;
            token = std::make_shared<MutableCancellationToken>();
            state_.external_key_token = token;
            state_.external_key_status = ExternalKeyStatus::Checking;
            state_.external_key_pair = pair;
        } else {
            // Already clear, so there is nothing to cancel and no reason to publish the same
            // screen again.
            if (!state_.external_key_status && !state_.external_key_pair) return;
            if (state_.external_key_token) state_.external_key_token->cancel();
            state_.external_key_token = nullptr;
            // The id moves on although no check starts. Otherwise the result of the cancelled
            // check would still match and would put a status back for a pair that is gone.
            ++state_.external_key_check_id;
            state_.external_key_status.reset();
            state_.external_key_pair.reset();
        }
        publication = selecting_republication_locked(state_);
    }
    // Published before the check is queued, so Checking is shown ahead of its result.
    if (publication) publish(std::move(*publication));
    if (!pair) return;
    auto refused = parts_.external_keys->execute([self = shared_from_this(), pair = *pair, token, check_id]() {
        // Stays in place for a readiness that is neither Present nor Missing, so an undecided
        // answer does not pass for either.
        ExternalKeyStatus status = ExternalKeyStatus::Unavailable;
        try {
            auto readiness = self->parts_.use_cases->check_external_keys(pair.first, pair.second, *token);
            if (readiness == data::key_readiness::ExternalKeysState::Present) status = ExternalKeyStatus::Present;
            if (readiness == data::key_readiness::ExternalKeysState::Missing) status = ExternalKeyStatus::Missing;
        } catch (...) {
            status = ExternalKeyStatus::Unavailable;
        }
        self->complete_external_keys(check_id, status);
    });
    // No check will run, so the status is settled here; otherwise it would stay at Checking.
    if (refused) complete_external_keys(check_id, ExternalKeyStatus::Unavailable);
}

// Needs the lock held, and leaves the publishing to the caller once the lock is released. The pair
// is kept, which is how refresh_external_keys knows that this pair has been dealt with.
std::optional<Publication> Inner::apply_external_keys_locked(std::uint64_t check_id, ExternalKeyStatus status) {
    if (state_.closed || state_.external_key_check_id != check_id) return std::nullopt;
    state_.external_key_token = nullptr;
    state_.external_key_status = status;
    return selecting_republication_locked(state_);
}

void Inner::complete_external_keys(std::uint64_t check_id, ExternalKeyStatus status) {
    auto refused = parts_.ui->execute([self = shared_from_this(), check_id, status]() {
        std::optional<Publication> publication;
        {
            auto guard = self->lock();
            publication = self->apply_external_keys_locked(check_id, status);
        }
        if (publication) self->deliver(std::move(*publication));
    });
    if (!refused) return;
    auto guard = lock();
    // Without a UI executor nothing is published; the selection screen shows the status when rebuilt.
    if (state_.closed || state_.external_key_check_id != check_id) return;
    state_.external_key_token = nullptr;
    state_.external_key_status = status;
}

}  // namespace ambrel::workflow
