/*
 * Answers the application's ports without any outside call: a port method that can fail ignores
 * its arguments and returns the one failure built by a shared helper, and the few that cannot fail
 * return a fixed or unchanged value. The port classes hold no data and sit in an unnamed
 * namespace, so other code reaches them through the functions at the end, which hand out shared
 * pointers to the const interfaces. The service factory joins six of these groups into an
 * application service and adds the command cache and the endpoint memory. Tracking, preparation
 * and procedure versions are not passed there, so a caller that wants their failures asks for
 * those groups itself.
 */
#include "server/stand_in_service.hpp"

#include "app/application_service.hpp"
#include "endpoint_memory/endpoint_memory.hpp"

namespace ambrel::server {
namespace {

using namespace app::ports;
using app::WorkflowFailure;
using data::bundles::transfer::RecordDeployRequest;
using data::bundles::transfer::TargetFixRequest;
using domain::CancellationToken;

// The return type is the bare error half of a result, which converts to a PortResult of whatever
// value type the calling method declares, void included. That lets one helper serve all the port
// classes, so a change of kind or message here reaches every failing port at once.
std::unexpected<WorkflowFailure> stand_in() { return std::unexpected(WorkflowFailure::operation(kStandInMessage)); }

// Parameters are left unnamed because nothing reads them, the cancellation token included: a
// cancelled call gets the same Operation failure as a running one. Two methods return plain values
// instead of a PortResult and therefore have no way to report that failure.
class StandInCore final : public CorePorts {
public:
    PortResult<std::vector<endpoint::OrgAlias>> org_alias_listing(const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<std::vector<cli::catalogs::SalesforceObject>> object_listing(const std::string&, const std::string&,
                                                                            const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<std::vector<cli::catalogs::SalesforceObject>> metadata_listing(const std::string&, const std::string&,
                                                                              const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<std::vector<cli::catalogs::SalesforceObject>> apex_class_listing(
        const std::string&, const CancellationToken&) const override {
        return stand_in();
    }
    // The failure is returned even for an empty list of component keys, so a caller cannot get an
    // empty but successful discovery from this port.
    PortResult<DependencyDiscovery> dependency_discovery(const std::string&, const std::vector<domain::ComponentKey>&,
                                                         const CancellationToken&) const override {
        return stand_in();
    }
    // Fails before any continuation or path argument is looked at. The continuation may be null
    // here, since the pointer is never dereferenced.
    PortResult<app::compare::RetrievedWorkspace> metadata_retrieval(
        const std::string&, const std::string&, const app::compare::CompareSelection&, const std::set<std::string>&,
        const app::compare::RetrieveContinuation*, metadata::retrieve::RetrieveScope, const std::string&,
        const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<std::vector<domain::MetadataComponent>> component_reading(metadata_types::MetadataType,
                                                                         const std::filesystem::path&) const override {
        return stand_in();
    }
    // The return type has no error side, so the answer is an empty list whatever is passed: two
    // source components against no target components still give zero rows. An empty result from
    // this port therefore says nothing about whether the two sides are equal.
    std::vector<domain::ComponentDifference> component_comparison(const metadata_types::TypeDescriptor&,
                                                                  std::vector<domain::MetadataComponent>,
                                                                  const std::vector<domain::MetadataComponent>&,
                                                                  const std::set<std::string>&) const override {
        return {};
    }
    // No summary is produced in any deploy mode, validation included, so a caller sees one failure
    // for the whole package and no per-component results.
    PortResult<deployment::single_package::SinglePackageSummary> single_package_deployment(
        const std::vector<domain::ComponentDifference>&, const domain::SelectedPermissions&, domain::FlsMode,
        const ContainerSelection&, domain::DeployMode, const std::optional<domain::ApexTestConfig>&,
        const endpoint::DeployEndpoint&, const std::string&, const std::string&,
        const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<cli::catalogs::OrganizationDescription> org_description(const std::string&,
                                                                       const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<deployment::fls_synchronizer::FlsSyncOutcome> fls_synchronization(
        const endpoint::DeployEndpoint&, const endpoint::DeployEndpoint&, const domain::SelectedPermissions&,
        domain::FlsMode, const ContainerSelection&, const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<std::vector<domain::FlsContainerChoice>> container_matching(const endpoint::DeployEndpoint&,
                                                                           const endpoint::DeployEndpoint&,
                                                                           const CancellationToken&) const override {
        return stand_in();
    }
    std::string diagnostic_sanitizer(const std::string& text) const override { return text; }
};

// Reading, committing and initializing a repository all fail alike, so the order in which these
// methods are called has no effect on their answers. The one method with a plain bool result is
// the exception.
class StandInGit final : public GitDependencies {
public:
    PortResult<std::vector<cli::catalogs::SalesforceObject>> git_component_listing(
        const endpoint::DeployEndpoint&, const std::optional<endpoint::DeployEndpoint>&, metadata_types::MetadataType,
        const CancellationToken&) const override {
        return stand_in();
    }
    // The two directories and the optional path are only accepted, never opened or filled, so they
    // are the same after the failure as before the call.
    PortResult<app::ports::GitCompareReading> git_compare_reading(
        const endpoint::DeployEndpoint&, const endpoint::DeployEndpoint&, const app::compare::CompareSelection&,
        const std::set<metadata_types::MetadataType>&, const std::array<std::filesystem::path, 2>&,
        const std::optional<std::filesystem::path>&, const CancellationToken&) const override {
        return stand_in();
    }
    // No workspace object is created, so the caller receives an error and no shared pointer that
    // it would have to keep or release.
    PortResult<std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace>> workspace_creation() const override {
        return stand_in();
    }
    // Nothing is staged or committed: the call fails before the endpoint, the rows or the source
    // files are read, and an empty list of differences fails too.
    PortResult<deployment::git_deploy::GitDeploySummary> git_commit(const endpoint::DeployEndpoint&,
                                                                    const std::vector<domain::ComponentDifference>&,
                                                                    const ContainerDocuments&, const std::string&,
                                                                    const std::optional<std::string>&,
                                                                    const git::SourceFiles&,
                                                                    const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<git::GitRepoInspection> repo_inspection(const std::filesystem::path&,
                                                       const CancellationToken&) const override {
        return stand_in();
    }
    bool repo_init_check(const std::filesystem::path&, const domain::CancellationToken&) const override {
        return false;
    }
    PortResult<git::GitRepoInspection> repo_initialization(const std::filesystem::path&,
                                                           const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<std::vector<FlsContainerFile>> git_container_listing(const endpoint::DeployEndpoint&,
                                                                    const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<ContainerDocuments> git_container_reading(const endpoint::DeployEndpoint&,
                                                         const std::vector<ContainerKey>&,
                                                         const CancellationToken&) const override {
        return stand_in();
    }
    // All inputs are already in memory and there is no cancellation token, yet this fails like the
    // ports that would need outside access. Merging two empty sets of documents is a failure as
    // well, not an empty merge.
    PortResult<app::ports::MergedContainers> container_document_merge(const ContainerDocuments&,
                                                                      const ContainerDocuments&,
                                                                      const domain::SelectedPermissions&,
                                                                      domain::FlsMode) const override {
        return stand_in();
    }
    PortResult<ContainerDocuments> container_document_reading(const endpoint::DeployEndpoint&,
                                                              const std::vector<domain::FlsContainer>&,
                                                              const std::set<domain::PermissionSubject>&,
                                                              const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<GitTargetCheck> git_target_validation(const endpoint::DeployEndpoint&,
                                                     const CancellationToken&) const override {
        return stand_in();
    }
};

// Fails rather than returning an empty map, because an empty map would be a successful reading
// that found nothing, and a caller could not tell the two apart.
class StandInLayouts final : public TargetLayoutReading {
public:
    PortResult<std::map<std::string, std::string>> target_layout_reading(const endpoint::DeployEndpoint&,
                                                                         const std::set<std::string>&,
                                                                         const std::string&,
                                                                         const CancellationToken&) const override {
        return stand_in();
    }
};

// As with the layouts, an error is returned instead of an empty set, so a failed listing is not
// taken for an org without permission sets.
class StandInPermissionSets final : public PermissionSetNameListing {
public:
    PortResult<std::set<std::string>> permission_set_name_listing(const std::string&,
                                                                  const CancellationToken&) const override {
        return stand_in();
    }
};

// The object, permission and external key listings share one failure. An empty set of object names
// is not treated as a special case and fails too.
class StandInSchema final : public SchemaDependencies {
public:
    PortResult<cli::SchemaListing> object_field_listing(const std::string&, const std::set<std::string>&,
                                                        const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<metadata::adaptation::user_permission_filter::UserPermissionCatalog> user_permission_listing(
        const std::string&, const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<cli::ExternalKeyListing> external_key_field_listing(const std::string&, const std::set<std::string>&,
                                                                   const CancellationToken&) const override {
        return stand_in();
    }
};

// Listings, synthesis, transfers, health planning and deletion are refused in the same way, so a
// flow through this group stops at whichever of its methods it calls first.
class StandInBundles final : public BundleDependencies {
public:
    PortResult<std::vector<cli::catalogs::SalesforceObject>> product_bundle_listing(
        const std::string&, const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<std::vector<cli::catalogs::SalesforceObject>> constraint_model_listing(
        const std::string&, const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<app::RecordSynthesis> bundle_document_synthesis(const RecordSynthesisRequest&,
                                                               const CancellationToken&) const override {
        return stand_in();
    }
    // The result is one failure for the whole call, not a list with a failed outcome per row. Code
    // that counts row outcomes has none to count.
    PortResult<std::vector<deployment::RecordRowOutcome>> product_bundle_transfer(
        const RecordDeployRequest&, const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<std::map<std::string, std::set<std::string>>> tagging_model_listing(
        const std::string&, const std::set<std::string>&, const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<std::vector<deployment::ModelRowOutcome>> constraint_model_transfer(
        const deployment::ModelDeployRequest&, const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<data::bundles::transfer::HealthReport> target_health_planning(const RecordDeployRequest&,
                                                                             const CancellationToken&) const override {
        return stand_in();
    }
    // The request is not read, so no record id in it is checked or acted on before the failure is
    // returned.
    PortResult<data::bundles::transfer::FixOutcome> target_record_deletion(const TargetFixRequest&,
                                                                           const CancellationToken&) const override {
        return stand_in();
    }
};

// The service factory below leaves this group out. It takes effect only where a caller passes the
// pointer from stand_in_tracking_dependencies to a service.
class StandInTracking final : public TrackingDependencies {
public:
    PortResult<std::map<std::string, std::string>> target_field_reading(const endpoint::DeployEndpoint&,
                                                                        const std::set<std::string>&,
                                                                        const std::string&,
                                                                        const CancellationToken&) const override {
        return stand_in();
    }
};

// Inspection and application give the same failure and keep nothing between calls, so applying
// without an earlier inspection behaves no differently.
class StandInPreparation final : public PreparationDependencies {
public:
    PortResult<data::preparation::OrgPreparationReport> preparation_inspection(
        const std::string&, const std::string&, const CancellationToken&) const override {
        return stand_in();
    }
    PortResult<data::preparation::OrgPreparationReport> preparation_application(
        const std::string&, const std::string&, const CancellationToken&) const override {
        return stand_in();
    }
};

class StandInProcedureVersions final : public ProcedureVersionDependencies {
public:
    PortResult<std::vector<ExpressionSetVersionRecord>> expression_set_version_listing(
        const std::string&, const std::string&, const CancellationToken&) const override {
        return stand_in();
    }
    // A PortResult of void has no value to return on success, so the error state is the whole
    // answer. Both values of the bool argument lead to it.
    PortResult<void> expression_set_version_activation(const std::string&, const std::string&, const std::string&, bool,
                                                       const CancellationToken&) const override {
        return stand_in();
    }
};

}  // namespace

// Each call makes a new object, but the objects are stateless and interchangeable. The pointer is
// to the const interface because the concrete type is not visible outside this source.
std::shared_ptr<const TrackingDependencies> stand_in_tracking_dependencies() {
    return std::make_shared<StandInTracking>();
}
std::shared_ptr<const PreparationDependencies> stand_in_preparation_dependencies() {
    return std::make_shared<StandInPreparation>();
}
std::shared_ptr<const ProcedureVersionDependencies> stand_in_procedure_version_dependencies() {
    return std::make_shared<StandInProcedureVersions>();
}

std::shared_ptr<const CorePorts> stand_in_core_ports() { return std::make_shared<StandInCore>(); }
std::shared_ptr<const GitDependencies> stand_in_git_dependencies() { return std::make_shared<StandInGit>(); }
std::shared_ptr<const TargetLayoutReading> stand_in_target_layout_reading() {
    return std::make_shared<StandInLayouts>();
}
std::shared_ptr<const PermissionSetNameListing> stand_in_permission_set_name_listing() {
    return std::make_shared<StandInPermissionSets>();
}
std::shared_ptr<const SchemaDependencies> stand_in_schema_dependencies() { return std::make_shared<StandInSchema>(); }
std::shared_ptr<const BundleDependencies> stand_in_bundle_dependencies() { return std::make_shared<StandInBundles>(); }

// The cache pointer is moved into the closure, which keeps the cache alive for as long as the
// factory exists. A factory called twice builds two services that share this one cache.
dispatch::ServiceFactory stand_in_service_factory(std::shared_ptr<cli::CliCommandCache> cache) {
    // The path and the progress and log sinks are required by the factory signature but unused, so
    // the built service does not depend on them.
    return [cache = std::move(cache)](const std::filesystem::path&, std::shared_ptr<progress::ProgressSink>,
                                      std::shared_ptr<logging::LogSink>) {
        auto service = app::QuillaryApplicationService::with_git_and_layouts(
            stand_in_core_ports(), stand_in_git_dependencies(), stand_in_target_layout_reading(),
            stand_in_permission_set_name_listing(), stand_in_schema_dependencies(), stand_in_bundle_dependencies());
        // The service is built as a value and then moved into shared ownership. The cache is
        // copied from the closure, not moved, because a later call of the factory needs it again.
        // Endpoint discovery runs inside the closure, so it happens once per service built and not
        // when the factory is created.
        return dispatch::ServiceParts{
            std::make_shared<app::QuillaryApplicationService>(std::move(service)), cache,
            std::make_shared<endpoint_memory::FileEndpointMemory>(endpoint_memory::FileEndpointMemory::discover())};
    };
}

}  // namespace ambrel::server
