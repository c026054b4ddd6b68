/*
 * Sends the chosen rows to an org as one metadata package, after preparing the permission
 * documents that go with them when the mode asks for it. The steps depend on their order: clear
 * the package folder, set up the guard that cleans up, prepare the permissions, deploy, then close
 * the retrieve workspace. The preparation links them: its containers and results move into the
 * run, while its retrieve stays behind to be closed. Calls share the folder counter and the
 * objects of the context; everything else is local to a call.
 */
#include "wiring/single_package_port.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <system_error>

#include "deployment/deploy_gateway/gateway.hpp"
#include "deployment/fls_catalog/fls_catalog.hpp"
#include "deployment/fls_synchronizer/synchronizer.hpp"
#include "deployment/permission_batch/batch_deployer.hpp"
#include "deployment/single_package/deployer.hpp"
#include "metadata/permissions/permission_retrieve/permission_retrieve_service.hpp"
#include "wiring/failure_mapping.hpp"
#include "wiring/fls_ports.hpp"

namespace ambrel::server::wiring {
namespace {

using app::WorkflowFailure;
using app::ports::PortResult;
using deployment::fls_synchronizer::FlsPreparation;
using deployment::fls_synchronizer::FlsSynchronizer;

// Shared by every call of the process: the number of the next package folder.
std::atomic<std::uint64_t> package_counter{0};

// ValidateOnly sets just check_only and BestEffort just ignore_errors; with another mode both
// flags stay false, so the package is really deployed and errors count. Without a test
// configuration the gateway's default for `tests` stands.
deployment::deploy_gateway::DeployOptions package_options(domain::DeployMode mode,
                                                          const std::optional<domain::ApexTestConfig>& tests) {
    deployment::deploy_gateway::DeployOptions options;
    if (tests) options.tests = tests->test_class_names;
    options.timeout = kPermissionDeployTimeout;
    options.check_only = mode == domain::DeployMode::ValidateOnly;
    options.ignore_errors = mode == domain::DeployMode::BestEffort;
    options.cli_state_folder = cli_state_folder();
    return options;
}

// Removes what an earlier process may have left at the folder's place; links are removed, never
// followed.
std::expected<void, std::error_code> clear_package_folder(const std::filesystem::path& folder) {
    // The error_code overload reports a failure instead of throwing, and a folder that does not
    // exist is no error, which is the normal case for a fresh name.
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (error) return std::unexpected(error);
    std::error_code status_error;
    // Looks again instead of relying on the removal alone: whatever still stands here would mix
    // with the new package. symlink_status looks at the entry itself, so a dangling link counts as
    // existing too. A "no such file" error is the outcome wanted here and is let through.
    const auto status = std::filesystem::symlink_status(folder, status_error);
    if (status_error && status_error != std::errc::no_such_file_or_directory) return std::unexpected(status_error);
    if (std::filesystem::exists(status)) return std::unexpected(std::make_error_code(std::errc::file_exists));
    return {};
}

// Bundles the arguments of one preparation. Nearly all members are references, so an object of
// this type must not outlive the call whose arguments it names; it is built as a temporary for a
// single prepare_permissions call.
struct PreparationInputs {
    const WiringContext& context;
    const domain::SelectedPermissions& permissions;
    domain::FlsMode fls_mode;
    const app::ports::ContainerSelection& containers;
    const endpoint::DeployEndpoint& source;
    const std::string& target_alias;
    const std::string& api_version;
    const domain::CancellationToken& token;
};

// Builds the gateway, deployer, catalog, retrieve service and licence channel as locals, wires
// them into a synchronizer and runs it before returning. The synchronizer is handed several of
// these by name or address, so it must not leave this function; only the finished preparation
// does.
PortResult<FlsPreparation> prepare_permissions(const PreparationInputs& in) {
    // Neither check_only nor ignore_errors is set: the deploy mode of the call plays no part in
    // this gateway, which belongs to the preparation.
    deployment::deploy_gateway::DeployOptions options;
    options.timeout = kPermissionDeployTimeout;
    options.cli_state_folder = cli_state_folder();
    deployment::deploy_gateway::SfCliMetadataDeployGateway deploy_gateway(options, in.context.sf);
    auto location = workspace_location(in.context.workspace_root);
    if (!location) return std::unexpected(WorkflowFailure::operation(location.error()));
    auto deployer = deployment::permission_batch::SfCliPermissionComponentBatchDeployer::with_api_version(
        deploy_gateway, *location, in.api_version);
    const deployment::fls_catalog::SfFlsContainerCatalog catalog(*in.context.sf, kContainerCatalogTimeout);
    const auto retrieve_service =
        metadata::permissions::permission_retrieve::PermissionMetadataRetrieveService::with_settings(
            *in.context.sf, *location, metadata::permissions::permission_retrieve::kDefaultPermissionTimeout,
            in.api_version);
    // A git source's documents are preset below, so its side runs under the target's name.
    std::string source_username = in.target_alias;
    // Only an org source needs a login of its own; a missing username ends the call here, before
    // the synchronizer is built.
    if (!in.source.is_git()) {
        auto username = require_org_username(in.source);
        if (!username) return std::unexpected(std::move(username.error()));
        source_username = std::move(*username);
    }
    // Making the licence channel does no work, so it can be handed over at construction.
    const CliContainerLicenses licenses(in.target_alias, std::nullopt, *in.context.sf);
    // A copy of the shared git gateway bound to this call's token, so cancelling one call does not
    // touch the git work of others using the same context.
    const git::GitGateway bound_git = in.context.git->with_token(in.token);
    auto synchronizer = apply_git_source_documents(
        FlsSynchronizer(std::move(source_username), in.target_alias, catalog, retrieve_service, deployer, &licenses),
        in.source, bound_git, in.context.git_snapshots.get());
    if (!synchronizer) return std::unexpected(std::move(synchronizer.error()));
    // The token goes in here as well, because the synchronizer's retrieves are separate from the
    // git reads bound above.
    auto prepared = synchronizer->prepare(in.permissions, in.fls_mode, in.containers, in.token);
    // The error brings its workspace along: no preparation reaches the caller in this case, so the
    // caller's CallLeftovers has nothing to close and the workspace has to be dealt with through
    // the failure.
    if (!prepared) {
        return std::unexpected(
            fls_to_failure(std::move(prepared.error().error), std::move(prepared.error().workspace)));
    }
    return std::move(*prepared);
}

// Closes the preparation's retrieve workspace (unless the call closed it and told the outcome) and
// removes the package folder when it goes, however the call ends (a thrown programming error
// included); a failure to do either here is ignored.
class CallLeftovers {
public:
    // Keeps a reference to the preparation, not a copy, so it sees what is assigned to it later.
    // The preparation must therefore be declared before this object, which makes it outlive the
    // destructor.
    CallLeftovers(std::filesystem::path package_folder, FlsPreparation& preparation)
        : package_folder_(std::move(package_folder)), preparation_(preparation) {}
    // Two guards over one folder and one preparation would clean up twice, so copying is ruled
    // out.
    CallLeftovers(const CallLeftovers&) = delete;
    CallLeftovers& operator=(const CallLeftovers&) = delete;
    ~CallLeftovers() {
        // Both checks are needed: a call without permissions has no retrieve at all, and a
        // retrieve may come without a workspace.
        if (preparation_.retrieved && preparation_.retrieved->workspace) {
            (void)preparation_.retrieved->workspace->close();
        }
        preparation_.retrieved.reset();
        // A throwing overload could end the process when the destructor runs during unwinding; the
        // error_code overload swallows the I/O error instead.
        std::error_code ignored;
        std::filesystem::remove_all(package_folder_, ignored);
    }

private:
    std::filesystem::path package_folder_;
    FlsPreparation& preparation_;
};

}  // namespace

PortFunction<&app::ports::CorePorts::single_package_deployment> build_deploy_single_package(
    const WiringContext& context) {
    // The context is captured by value, so the port stays usable after the reference given to the
    // builder is gone.
    return [context](
               const std::vector<domain::ComponentDifference>& rows, const domain::SelectedPermissions& permissions,
               domain::FlsMode fls_mode, const app::ports::ContainerSelection& containers,
               domain::DeployMode deploy_mode, const std::optional<domain::ApexTestConfig>& tests,
               const endpoint::DeployEndpoint& source, const std::string& target_alias, const std::string& api_version,
               const domain::CancellationToken& token) -> PortResult<deployment::single_package::SinglePackageSummary> {
        context.progress->report(progress::ProgressStage::DeployingPackage);
        // fetch_add returns the number before the increment: in a process with id 4711 the first
        // call gets "single-package-4711-0" and the third "single-package-4711-2".
        const std::filesystem::path package_folder =
            context.workspace_root / kPortTempFolder /
            fmt::format(fmt::runtime(kPackageFolderFormat), ::getpid(), package_counter.fetch_add(1));
        // Runs before the guard exists, so when clearing fails, the call returns without a second
        // attempt at removing the folder.
        if (auto cleared = clear_package_folder(package_folder); !cleared) {
            return std::unexpected(WorkflowFailure::operation(cleared.error().message()));
        }

        FlsPreparation preparation;
        const CallLeftovers leftovers(package_folder, preparation);
        // When either condition fails, the run below gets the containers and results of a
        // default-made preparation, and no retrieve needs closing.
        if (fls_mode != domain::FlsMode::None && !permissions.empty()) {
            auto prepared = prepare_permissions(PreparationInputs{context, permissions, fls_mode, containers, source,
                                                                  target_alias, api_version, token});
            if (!prepared) return std::unexpected(std::move(prepared.error()));
            preparation = std::move(*prepared);
        }

        deployment::deploy_gateway::SfCliMetadataDeployGateway gateway(package_options(deploy_mode, tests), context.sf);
        deployment::single_package::SinglePackageDeployer deployer(gateway);
        // Only the containers and results are moved out. `preparation.retrieved` keeps its
        // workspace, which stays open during the run and is closed after it.
        deployment::single_package::SinglePackageRun run{rows,
                                                         std::move(preparation.containers),
                                                         std::move(preparation.results),
                                                         package_folder / kPackageSourceFolder,
                                                         package_folder,
                                                         target_alias,
                                                         deploy_mode,
                                                         api_version};
        auto summary = deployer.run(run, token);
        // Whatever the run did in the org stands; a retrieve folder left behind is told beside it.
        const std::optional<std::string> left = deployment::fls_synchronizer::close_prepared_retrieve(preparation);
        // The deploy error stays the main failure and the closing error is attached to it, so a
        // clean-up problem cannot hide why the deploy failed.
        if (!summary) {
            WorkflowFailure failure = WorkflowFailure::operation(summary.error());
            if (left) failure.add_suppressed(*left);
            return std::unexpected(std::move(failure));
        }
        // A deploy that went through is not turned into a failure by a workspace that would not
        // close; the text becomes a note of the summary.
        if (left) summary->notes.push_back(*left);
        return std::move(*summary);
    };
}

}  // namespace ambrel::server::wiring
