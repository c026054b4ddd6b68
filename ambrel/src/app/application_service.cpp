/*
 * Assembles the service from its port groups and hands each use case to the code that carries it
 * out. with_git_and_layouts builds the base service, and the other with_ functions each take a
 * service by value, replace one group and return it. Comparisons all pass through
 * compare_endpoints_with_settings to CompareRoads, and deploys go to DeployRoad. Org preparation
 * and git requests check the cancellation token first and then call their port directly.
 */
#include "app/application_service.hpp"

#include <utility>

#include "app/compare/compare_roads.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/deploy/deploy_use_case.hpp"
#include "git/gateway.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::app {

namespace {

// A git request stopped before its git started says what one stopped while it ran says.
WorkflowFailure git_request_cancelled() {
    return WorkflowFailure::single(FailureKind::Cancelled, git::kCancelledMessage);
}

// Checks a group while the service is being built, so that the use cases below can dereference it
// without testing for null themselves.
template <class T>
std::shared_ptr<const T> required(std::shared_ptr<const T> group, std::string_view what) {
    support::require(group != nullptr, what);
    return group;
}

}  // namespace

// Six groups must be given here. deploy_adaptation_ is not set by this function, and its accessor
// copes with null.
QuillaryApplicationService QuillaryApplicationService::with_git_and_layouts(
    std::shared_ptr<const ports::CorePorts> core, std::shared_ptr<const ports::GitDependencies> git,
    std::shared_ptr<const ports::TargetLayoutReading> target_layout_reading,
    std::shared_ptr<const ports::PermissionSetNameListing> permission_set_name_listing,
    std::shared_ptr<const ports::SchemaDependencies> schema, std::shared_ptr<const ports::BundleDependencies> bundle) {
    QuillaryApplicationService service;
    service.core_ = required(std::move(core), "the core ports are required");
    service.git_ = required(std::move(git), "the git ports are required");
    service.target_layout_reading_ = required(std::move(target_layout_reading), "the layout reading port is required");
    // Optional groups start with their unsupported() value and keep it until the matching with_
    // function replaces it. A new optional group needs such a start value too, because its users
    // do not test for null.
    service.tracking_ = ports::TrackingDependencies::unsupported();
    service.quick_deploy_ = ports::QuickDeployDependencies::unsupported();
    service.login_ = ports::LoginDependencies::unsupported();
    service.preparation_ = ports::PreparationDependencies::unsupported();
    service.permission_set_name_listing_ =
        required(std::move(permission_set_name_listing), "the permission set listing port is required");
    service.schema_ = required(std::move(schema), "the schema ports are required");
    service.bundle_ = required(std::move(bundle), "the bundle ports are required");
    service.procedure_versions_ = ports::ProcedureVersionDependencies::unsupported();
    return service;
}

// Taking the service by value lets calls be chained, as in
// with_login(with_tracking(std::move(service), tracking), login). A caller that passes a copy
// keeps its own service as it was, with the other groups shared between the two.
QuillaryApplicationService QuillaryApplicationService::with_tracking(
    QuillaryApplicationService service, std::shared_ptr<const ports::TrackingDependencies> tracking) {
    service.tracking_ = required(std::move(tracking), "the tracking port is required");
    return service;
}

QuillaryApplicationService QuillaryApplicationService::with_quick_deploy(
    QuillaryApplicationService service, std::shared_ptr<const ports::QuickDeployDependencies> quick_deploy) {
    // A second call replaces the group set by the first, so the last one counts.
    service.quick_deploy_ = required(std::move(quick_deploy), "the quick deploy port is required");
    return service;
}

QuillaryApplicationService QuillaryApplicationService::with_login(
    QuillaryApplicationService service, std::shared_ptr<const ports::LoginDependencies> login) {
    service.login_ = required(std::move(login), "the login port is required");
    return service;
}

QuillaryApplicationService QuillaryApplicationService::with_preparation(
    QuillaryApplicationService service, std::shared_ptr<const ports::PreparationDependencies> preparation) {
    // Both org preparation calls use this group; without this step they reach the unsupported()
    // one.
    service.preparation_ = required(std::move(preparation), "the preparation ports are required");
    return service;
}

QuillaryApplicationService QuillaryApplicationService::with_procedure_versions(
    QuillaryApplicationService service, std::shared_ptr<const ports::ProcedureVersionDependencies> versions) {
    service.procedure_versions_ = required(std::move(versions), "the procedure version ports are required");
    return service;
}

// Null is refused here and does not select the standard group; to get the standard group, leave
// this call out.
QuillaryApplicationService QuillaryApplicationService::with_deploy_adaptation(
    QuillaryApplicationService service, std::shared_ptr<const ports::DeployAdaptation> adaptation) {
    service.deploy_adaptation_ = required(std::move(adaptation), "the deploy adaptation group is required");
    return service;
}

const ports::DeployAdaptation& QuillaryApplicationService::deploy_adaptation() const {
    // A service built without with_deploy_adaptation uses the standard group.
    if (deploy_adaptation_ == nullptr) return *ports::DeployAdaptation::standard();
    // The reference is borrowed from the shared group, so it must not be kept longer than the
    // service or another owner of that group.
    return *deploy_adaptation_;
}

SessionResult QuillaryApplicationService::compare_endpoints(const endpoint::DeployEndpoint& source,
                                                            const endpoint::DeployEndpoint& target,
                                                            const compare::CompareSelection& selection,
                                                            metadata_types::LayoutComparisonMode layout_mode,
                                                            const domain::CancellationToken& token) const {
    // The first false keeps Best Effort on production off, the second keeps lone retries off. They
    // are neighbouring bools, so swapping them would still compile.
    return compare_endpoints_with_settings(source, target, selection, layout_mode, false, false, token);
}

SessionResult QuillaryApplicationService::compare_endpoints_allowing_production(
    const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
    const compare::CompareSelection& selection, metadata_types::LayoutComparisonMode layout_mode,
    bool allow_best_effort_on_production, const domain::CancellationToken& token) const {
    // Passes on the caller's production choice and still leaves lone retries off; a caller that
    // wants both settings has to use compare_endpoints_with_settings.
    return compare_endpoints_with_settings(source, target, selection, layout_mode, allow_best_effort_on_production,
                                           false, token);
}

SessionResult QuillaryApplicationService::compare_endpoints_with_settings(
    const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
    const compare::CompareSelection& selection, metadata_types::LayoutComparisonMode layout_mode,
    bool allow_best_effort_on_production, bool retry_unexpected_errors_alone,
    const domain::CancellationToken& token) const {
    // CompareRoads is made for this one call and is given this service, so the service must live
    // until the comparison returns. The token is passed on without a check here.
    return compare::CompareRoads(*this).compare_endpoints(
        source, target, selection, layout_mode, allow_best_effort_on_production, retry_unexpected_errors_alone, token);
}

UseCaseResult<deployment::DeploymentSummary> QuillaryApplicationService::deploy(
    const compare::ComparisonSession& session, const compare::SelectedKeys& selected, domain::FlsMode fls_mode,
    const ports::ContainerSelection& containers, domain::DeployMode deploy_mode,
    const std::optional<domain::ApexTestConfig>& tests, const domain::CancellationToken& token) const {
    // Like the comparison, the deploy runs on an object that lasts for this call only; an absent
    // test configuration is passed on as it is.
    return deploy::DeployRoad(*this).deploy(session, selected, fls_mode, containers, deploy_mode, tests, token);
}

UseCaseResult<data::preparation::OrgPreparationReport> QuillaryApplicationService::inspect_org_preparation(
    const std::string& source_org, const std::string& target_org, const domain::CancellationToken& token) const {
    // Despite its name, throw_if_cancelled returns its failure as a value, which is passed on
    // before the port is asked. The port gets the token as well, for a cancel that comes later.
    if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
    return preparation_->preparation_inspection(source_org, target_org, token);
}

UseCaseResult<data::preparation::OrgPreparationReport> QuillaryApplicationService::apply_org_preparation(
    const std::string& source_org, const std::string& target_org, const domain::CancellationToken& token) const {
    // This check comes before the port is called, so a token that is already cancelled means this
    // call applies nothing to the target org.
    if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
    return preparation_->preparation_application(source_org, target_org, token);
}

UseCaseResult<ports::GitTargetCheck> QuillaryApplicationService::validate_git_target(
    const endpoint::DeployEndpoint& endpoint, const domain::CancellationToken& token) const {
    // An endpoint that is not git has nothing to validate here, and this comes before the token
    // check: it is reported valid even when the token is cancelled.
    if (!endpoint.is_git()) return ports::GitTargetCheck::valid();
    // Git requests use their own cancelled failure instead of throw_if_cancelled, so the user
    // reads the same text whether git had started or not.
    if (token.is_cancelled()) return std::unexpected(git_request_cancelled());
    return git_->git_target_validation(endpoint, token);
}

UseCaseResult<git::GitRepoInspection> QuillaryApplicationService::inspect_git_repo(
    const std::filesystem::path& folder, const domain::CancellationToken& token) const {
    if (token.is_cancelled()) return std::unexpected(git_request_cancelled());
    return git_->repo_inspection(folder, token);
}

bool QuillaryApplicationService::can_initialize_git_repo(const std::filesystem::path& folder,
                                                         const domain::CancellationToken& token) const {
    // A bool has no room for a cancelled state, so a cancel reads as "cannot initialize"; a caller
    // that needs to tell the two apart has to look at the token.
    if (token.is_cancelled()) return false;
    return git_->repo_init_check(folder, token);
}

UseCaseResult<git::GitRepoInspection> QuillaryApplicationService::init_git_repo(
    const std::filesystem::path& folder, const domain::CancellationToken& token) const {
    // Stopping before the port call means a request that is already cancelled creates no
    // repository in the folder.
    if (token.is_cancelled()) return std::unexpected(git_request_cancelled());
    return git_->repo_initialization(folder, token);
}

std::string QuillaryApplicationService::sanitize_diagnostic(const std::string& text) const {
    // The sanitizer sees the whole text and the cut comes after it. Cutting first could split a
    // passage that it needs to see complete, and the limit would then not hold for the text it
    // returns. The outer std::string copies the characters before the sanitizer's temporary result
    // is destroyed at the end of the statement.
    return std::string(text::first_chars(core_->diagnostic_sanitizer(text), kDiagnosticCharacterLimit));
}

}  // namespace ambrel::app
