/*
 * Gathers compare, deploy, org and git operations behind one object whose state is twelve shared
 * pointers to const port groups. One static factory takes the groups that have no builder, and the
 * static builders then pass the service along by value to swap in the others. The operations are
 * const, so data enters through their arguments and leaves in the returned result. Classes that
 * carry out a longer operation take their groups from the public accessors: the compare road reads
 * the core, git and bundle groups that way. The message texts at the top are shared with such
 * classes.
 */
#pragma once

// QuillaryApplicationService: the implementation of QuillaryUseCases. It owns nothing but its ports,
// in declared order: the core ports, the git ports, the target layout reading, the tracking group,
// the quick deploy group, the login group, the preparation group, the permission set name listing,
// the schema group, the bundle group, the procedure version group and the deploy adaptation group. Every use case
// reaches the CLI, git, the file system and the record-data code only through them.
//
// `with_git_and_layouts` builds the service with the optional groups at their fixed-failure defaults;
// each `with_…` builder takes the service by value, replaces one group (releasing the one it
// replaced) and returns it. A missing (null) group is a programming error. Once built the service is
// immutable and holds no lock: its operations may run on several threads at once, and every port
// must allow that.
//
// The compare roads and the deploy use case are the service's own classes in their folders
// (`compare::CompareRoads` in app/compare/compare_roads.hpp, `deploy::DeployRoad` in
// app/deploy/deploy_use_case.hpp), made from the service's ports for each call.

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "app/compare/expansion_loop.hpp"
#include "app/deploy/deploy_passes.hpp"
#include "app/deploy/layout_collapse.hpp"
#include "app/deploy/model_expansion.hpp"
#include "app/deploy/pending_activation.hpp"
#include "app/ports/bundle.hpp"
#include "app/ports/core_ports.hpp"
#include "app/ports/deploy_adaptation.hpp"
#include "app/ports/git_ports.hpp"
#include "app/ports/login.hpp"
#include "app/ports/permission_set_name_listing.hpp"
#include "app/ports/preparation.hpp"
#include "app/ports/procedure_versions.hpp"
#include "app/ports/quick_deploy.hpp"
#include "app/ports/schema.hpp"
#include "app/ports/target_layout_reading.hpp"
#include "app/ports/tracking.hpp"
#include "app/record_synthesis.hpp"
#include "app/target_org_class.hpp"
#include "app/use_cases.hpp"
#include "dependency/dependency_graph.hpp"
#include "dependency/warnings.hpp"

namespace ambrel::app {

// A diagnostic shown by a use case is cut to this many characters.
inline constexpr std::size_t kDiagnosticCharacterLimit = 65'536;

// The two-org compare checks the source alias before the target alias, and an alias of blanks
// counts as none. With both blank, the user therefore sees this message and not the next one.
inline constexpr std::string_view kSelectSourceMessage = "Select a source org or git repository.";
inline constexpr std::string_view kSelectTargetMessage = "Select a target org or git repository.";
// Both component messages stand for the same condition, a selection in which no type holds a name.
// The two-org road gives this one and the road with a git side gives the next.
inline constexpr std::string_view kSelectComponentMessage = "Select at least one component.";
inline constexpr std::string_view kSelectComponentToCompareMessage = "Select at least one component to compare.";
// The placeholder takes kSourceSide or kTargetSide. The road formats it through fmt::runtime, so
// the compiler does not check it against its argument: a second placeholder here would throw when
// the message is built.
inline constexpr std::string_view kAliasUnavailableFormat = "The selected {} Salesforce alias is no longer available.";
// Given when the listed org has a blank org id or a blank username, on either side.
inline constexpr std::string_view kUnresolvedIdentitiesMessage =
    "Could not resolve the selected Salesforce org identities.";
// Decided by org id, not by alias, so two aliases that lead to one org are refused as well. A
// compare with a git side has at most one org and needs no such check.
inline constexpr std::string_view kSameOrgMessage = "Source and target must be different Salesforce orgs.";
// Returned as an operation failure, while the other refusal texts here are returned as validation
// failures.
inline constexpr std::string_view kRecordsBetweenOrgsOnlyMessage =
    "Product bundles and constraint models are compared between two orgs only.";
// Dependencies are expanded from a source org, so a git source gets this warning whether the
// target is an org or another branch.
inline constexpr std::string_view kGitSourceDiscoveryWarning = "Dependency discovery is unavailable for a git source.";
// The one warning of a git compare that counts the names of both branches that are not UTF-8.
inline constexpr std::string_view kNamesNotUtf8Warning = "{} file(s) with names that are not UTF-8 were skipped.";
// These two words are put into the alias message as they are, so a change here changes what the
// user reads.
inline constexpr std::string_view kSourceSide = "source";
inline constexpr std::string_view kTargetSide = "target";

// The members are pointers to const and the operations are const, so what belongs to one call,
// such as a compare's workspace and warnings, has to live in that call's own locals. Adding a
// mutable member would break the rule that several threads may use one service at once.
class QuillaryApplicationService final : public QuillaryUseCases {
public:
    // The six groups taken here are exactly those without a `with_…` builder, so they cannot be
    // exchanged once the service exists. The other six have a builder each and may be left at
    // their defaults.
    static QuillaryApplicationService with_git_and_layouts(
        std::shared_ptr<const ports::CorePorts> core, std::shared_ptr<const ports::GitDependencies> git,
        std::shared_ptr<const ports::TargetLayoutReading> target_layout_reading,
        std::shared_ptr<const ports::PermissionSetNameListing> permission_set_name_listing,
        std::shared_ptr<const ports::SchemaDependencies> schema,
        std::shared_ptr<const ports::BundleDependencies> bundle);

    // The builders are static and hand the changed service back, so a dropped return value loses
    // the change. Calls can be nested, as in with_login(with_tracking(std::move(service),
    // tracking), login), and their order does not matter because each replaces a different group.
    static QuillaryApplicationService with_tracking(QuillaryApplicationService service,
                                                    std::shared_ptr<const ports::TrackingDependencies> tracking);
    static QuillaryApplicationService with_quick_deploy(
        QuillaryApplicationService service, std::shared_ptr<const ports::QuickDeployDependencies> quick_deploy);
    static QuillaryApplicationService with_login(QuillaryApplicationService service,
                                                 std::shared_ptr<const ports::LoginDependencies> login);
    static QuillaryApplicationService with_preparation(
        QuillaryApplicationService service, std::shared_ptr<const ports::PreparationDependencies> preparation);
    static QuillaryApplicationService with_procedure_versions(
        QuillaryApplicationService service, std::shared_ptr<const ports::ProcedureVersionDependencies> versions);

    // The accessors dereference without a check and rely on the group not being null. The
    // reference stays valid as long as some owner holds the group. A service that was moved into a
    // builder has given its pointers away and must not be asked again.
    const ports::CorePorts& core() const noexcept { return *core_; }
    const ports::GitDependencies& git() const noexcept { return *git_; }
    const ports::TargetLayoutReading& target_layout_reading() const noexcept { return *target_layout_reading_; }
    const ports::TrackingDependencies& tracking() const noexcept { return *tracking_; }
    // Named differently from its neighbours because `quick_deploy` is already the use case
    // declared below.
    const ports::QuickDeployDependencies& quick_deploy_dependencies() const noexcept { return *quick_deploy_; }
    const ports::LoginDependencies& login() const noexcept { return *login_; }
    const ports::PreparationDependencies& preparation() const noexcept { return *preparation_; }
    const ports::PermissionSetNameListing& permission_set_name_listing() const noexcept {
        return *permission_set_name_listing_;
    }
    const ports::SchemaDependencies& schema() const noexcept { return *schema_; }
    // The two-org compare uses this group twice: to widen the selection before dependencies are
    // expanded, and to synthesize record documents once both sides are retrieved. The road with a
    // git side does not use it.
    const ports::BundleDependencies& bundle() const noexcept { return *bundle_; }
    const ports::ProcedureVersionDependencies& procedure_versions() const noexcept { return *procedure_versions_; }

    // A failure, cancellation included, comes back as the error of the result, so callers have to
    // test the result before they read its value.
    UseCaseResult<std::vector<endpoint::OrgAlias>> list_orgs(const domain::CancellationToken& token) const override;
    UseCaseResult<std::vector<cli::catalogs::SalesforceObject>> list_source_objects(
        const endpoint::DeployEndpoint& source, const std::optional<endpoint::DeployEndpoint>& target,
        metadata_types::MetadataType type, const domain::CancellationToken& token) const override;
    // The three compare forms differ in the settings they let the caller give: this one has
    // neither flag, the next adds the best-effort flag and the last adds the retry flag too. The
    // road behind them takes both flags, so a shorter form has to settle the value of each flag it
    // lacks.
    SessionResult compare_endpoints(const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
                                    const compare::CompareSelection& selection,
                                    metadata_types::LayoutComparisonMode layout_mode,
                                    const domain::CancellationToken& token) const override;
    SessionResult compare_endpoints_allowing_production(const endpoint::DeployEndpoint& source,
                                                        const endpoint::DeployEndpoint& target,
                                                        const compare::CompareSelection& selection,
                                                        metadata_types::LayoutComparisonMode layout_mode,
                                                        bool allow_best_effort_on_production,
                                                        const domain::CancellationToken& token) const override;
    // The layout mode and the two flags have no influence on what the road retrieves. It hands
    // them on unchanged to the assembly of the session.
    SessionResult compare_endpoints_with_settings(const endpoint::DeployEndpoint& source,
                                                  const endpoint::DeployEndpoint& target,
                                                  const compare::CompareSelection& selection,
                                                  metadata_types::LayoutComparisonMode layout_mode,
                                                  bool allow_best_effort_on_production,
                                                  bool retry_unexpected_errors_alone,
                                                  const domain::CancellationToken& token) const override;
    // Takes a finished comparison session instead of two endpoints, so a compare has to come
    // first, and the selected keys pick from that session.
    UseCaseResult<deployment::DeploymentSummary> deploy(const compare::ComparisonSession& session,
                                                        const compare::SelectedKeys& selected, domain::FlsMode fls_mode,
                                                        const ports::ContainerSelection& containers,
                                                        domain::DeployMode deploy_mode,
                                                        const std::optional<domain::ApexTestConfig>& tests,
                                                        const domain::CancellationToken& token) const override;
    UseCaseResult<deployment::DeploymentSummary> quick_deploy(
        const domain::QuickDeployTicket& ticket, const std::vector<domain::ComponentDeploymentResult>& validated,
        const domain::CancellationToken& token) const override;
    UseCaseResult<data::preparation::OrgPreparationReport> inspect_org_preparation(
        const std::string& source_org, const std::string& target_org,
        const domain::CancellationToken& token) const override;
    UseCaseResult<data::preparation::OrgPreparationReport> apply_org_preparation(
        const std::string& source_org, const std::string& target_org,
        const domain::CancellationToken& token) const override;
    UseCaseResult<data::key_readiness::ExternalKeysState> check_external_keys(
        const std::string& source_org, const std::string& target_org,
        const domain::CancellationToken& token) const override;
    UseCaseResult<cli::CreatedOrgAlias> create_org_alias(const std::string& alias, const std::string& instance_url,
                                                         const std::vector<endpoint::OrgAlias>& known_aliases,
                                                         const domain::CancellationToken& token) const override;
    UseCaseResult<std::vector<domain::FlsContainerChoice>> match_fls_containers(
        const compare::ComparisonSession& session, const compare::SelectedKeys& selected,
        const domain::CancellationToken& token) const override;
    UseCaseResult<std::vector<domain::ApexTestCandidate>> list_apex_tests(
        const compare::ComparisonSession& session, const compare::SelectedKeys& selected,
        const domain::CancellationToken& token) const override;
    UseCaseResult<data::bundles::transfer::HealthReport> check_target_health(
        const compare::ComparisonSession& session, const compare::SelectedKeys& selected,
        const domain::CancellationToken& token) const override;
    // Works on a report of the type check_target_health returns, so that check comes first. The
    // chosen numbers are a set: a number given twice counts once, and they are visited in
    // ascending order.
    UseCaseResult<data::bundles::transfer::FixOutcome> fix_target_health(
        const compare::ComparisonSession& session, const data::bundles::transfer::HealthReport& report,
        const std::set<std::size_t>& chosen_findings, const domain::CancellationToken& token) const override;
    UseCaseResult<ports::GitTargetCheck> validate_git_target(const endpoint::DeployEndpoint& endpoint,
                                                             const domain::CancellationToken& token) const override;
    UseCaseResult<git::GitRepoInspection> inspect_git_repo(const std::filesystem::path& folder,
                                                           const domain::CancellationToken& token) const override;
    // A plain bool, unlike the git operations around it, so the caller gets no reason with a false
    // and cannot tell a refusal from a cancelled check.
    bool can_initialize_git_repo(const std::filesystem::path& folder,
                                 const domain::CancellationToken& token) const override;
    UseCaseResult<git::GitRepoInspection> init_git_repo(const std::filesystem::path& folder,
                                                        const domain::CancellationToken& token) const override;
    std::string sanitize_diagnostic(const std::string& text) const override;

    // The group of the deploy's adaptation passes; it defaults to `ports::DeployAdaptation::standard()`.
    static QuillaryApplicationService with_deploy_adaptation(QuillaryApplicationService service,
                                                             std::shared_ptr<const ports::DeployAdaptation> adaptation);
    const ports::DeployAdaptation& deploy_adaptation() const;

private:
    // Leaves all twelve pointers empty, which breaks the rule that no group is null. It is private
    // so that the static functions alone can start from such a service, and they must fill it
    // before they return it.
    QuillaryApplicationService() = default;

    // Members are destroyed in reverse order of declaration, so the service lets go of the
    // adaptation group first and of the core group last. A group that has another owner lives on
    // after that.
    std::shared_ptr<const ports::CorePorts> core_;
    std::shared_ptr<const ports::GitDependencies> git_;
    std::shared_ptr<const ports::TargetLayoutReading> target_layout_reading_;
    std::shared_ptr<const ports::TrackingDependencies> tracking_;
    std::shared_ptr<const ports::QuickDeployDependencies> quick_deploy_;
    std::shared_ptr<const ports::LoginDependencies> login_;
    std::shared_ptr<const ports::PreparationDependencies> preparation_;
    std::shared_ptr<const ports::PermissionSetNameListing> permission_set_name_listing_;
    std::shared_ptr<const ports::SchemaDependencies> schema_;
    std::shared_ptr<const ports::BundleDependencies> bundle_;
    std::shared_ptr<const ports::ProcedureVersionDependencies> procedure_versions_;
    std::shared_ptr<const ports::DeployAdaptation> deploy_adaptation_;
};

}  // namespace ambrel::app
