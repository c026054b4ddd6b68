#pragma once

// The deploy use case (`DeployRoad::deploy`, which `QuillaryApplicationService::deploy` runs) and its
// steps (deploy_use_case.cpp, package_run.cpp, model_steps.cpp), with its own helpers.
// `close_preserving_session` closes the comparison session after a failure and keeps that failure: the
// non-blank messages of a failed close are appended to it, its kind and org alias stay.
// `validate_object_prerequisites` refuses a selection of custom fields whose object the deploy would
// create without its object row being selected: kind Validation, "Missing target object '{}': select its
// object row or deselect its fields." once per object in ascending order, joined with one space.
//
// `DeployRoad` borrows the service it is made from, which must outlive it; it holds no state of its own,
// so it may serve several threads at once, as the service does.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/application_service.hpp"
#include "app/compare/compare_selection.hpp"
#include "app/workflow_failure.hpp"

namespace ambrel::app::compare {
class ComparisonSession;
}  // namespace ambrel::app::compare

namespace ambrel::app::deploy {

inline constexpr std::string_view kProductionBestEffortRefusal =
    "Best effort is not available against a production org. Use Validate or Deploy instead.";
inline constexpr std::string_view kRecordsNeedBestEffort = "Records cannot roll back and deploy in Best Effort only.";
inline constexpr std::string_view kGitValidateRefusal =
    "Validate is not available for a git target. Use Deploy instead.";
inline constexpr std::string_view kCloseFailedNote = "The comparison's temporary files could not be removed: {}";

WorkflowFailure close_preserving_session(const compare::ComparisonSession& session, WorkflowFailure failure);

std::expected<void, WorkflowFailure> validate_object_prerequisites(const compare::ComparisonSession& session,
                                                                   const compare::SelectedKeys& selected);

class DeployRoad {
public:
    explicit DeployRoad(const QuillaryApplicationService& service) noexcept : service_(service) {}

    // The use case of `QuillaryUseCases::deploy`.
    UseCaseResult<deployment::DeploymentSummary> deploy(const compare::ComparisonSession& session,
                                                        const compare::SelectedKeys& selected, domain::FlsMode fls_mode,
                                                        const ports::ContainerSelection& containers,
                                                        domain::DeployMode deploy_mode,
                                                        const std::optional<domain::ApexTestConfig>& tests,
                                                        const domain::CancellationToken& token) const;
    UseCaseResult<void> validate_session_org_bindings(const compare::ComparisonSession& session,
                                                      const domain::CancellationToken& token) const;
    // `metadata_keys` are the keys of the deploy's metadata rows.
    UseCaseResult<ModelExpansion> expand_model_rows(const compare::ComparisonSession& session,
                                                    const std::vector<domain::ComponentDifference>& model_rows,
                                                    const std::set<domain::ComponentKey>& metadata_keys,
                                                    const domain::CancellationToken& token) const;
    UseCaseResult<deployment::DeploymentSummary> run_deploy(
        const compare::ComparisonSession& session, const std::vector<domain::ComponentDifference>& rows,
        std::vector<domain::ComponentDifference> package_rows, const std::vector<domain::PermissionSubject>& subjects,
        domain::FlsMode fls_mode, const ports::ContainerSelection& containers, domain::DeployMode deploy_mode,
        const std::optional<domain::ApexTestConfig>& tests, const domain::CancellationToken& token) const;
    UseCaseResult<LayoutCollapse> collapse_layouts(const compare::ComparisonSession& session,
                                                   std::vector<domain::ComponentDifference> package_rows,
                                                   const domain::CancellationToken& token) const;
    UseCaseResult<TrackingSplice> splice_tracking_toggles(const compare::ComparisonSession& session,
                                                          std::vector<domain::ComponentDifference> rows,
                                                          const domain::CancellationToken& token) const;
    UseCaseResult<deployment::DeploymentSummary> run_best_effort_package(
        const compare::ComparisonSession& session, std::vector<domain::ComponentDifference> rows_to_deploy,
        const std::vector<domain::ComponentDifference>& permission_rows,
        const std::vector<domain::PermissionSubject>& subjects, domain::FlsMode fls_mode,
        const ports::ContainerSelection& containers, const std::optional<domain::ApexTestConfig>& tests,
        const domain::CancellationToken& token) const;
    void activate_deployed_expression_set_versions(const compare::ComparisonSession& session,
                                                   const std::vector<PendingActivation>& pending,
                                                   std::vector<domain::ComponentDeploymentResult>& results,
                                                   domain::DeployMode deploy_mode,
                                                   const domain::CancellationToken& token) const;
    void transfer_deployed_models(const compare::ComparisonSession& session, const ModelExpansion& expansion,
                                  std::vector<domain::ComponentDeploymentResult>& results,
                                  const domain::CancellationToken& token) const;

private:
    const ports::CorePorts& core() const noexcept { return service_.core(); }
    const ports::GitDependencies& git() const noexcept { return service_.git(); }
    const ports::TargetLayoutReading& target_layout_reading() const noexcept {
        return service_.target_layout_reading();
    }
    const ports::TrackingDependencies& tracking() const noexcept { return service_.tracking(); }
    const ports::BundleDependencies& bundle() const noexcept { return service_.bundle(); }
    const ports::ProcedureVersionDependencies& procedure_versions() const noexcept {
        return service_.procedure_versions();
    }
    const ports::DeployAdaptation& deploy_adaptation() const { return service_.deploy_adaptation(); }
    std::string sanitize_diagnostic(const std::string& text) const { return service_.sanitize_diagnostic(text); }

    const QuillaryApplicationService& service_;
};

}  // namespace ambrel::app::deploy
