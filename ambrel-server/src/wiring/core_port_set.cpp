/*
 * Joins separately made callables into one object with the service's core port interface.
 * core_ports_from checks each callable of the set, then moves the whole set into a
 * CallableCorePorts, whose overrides pass their arguments on and return the callable's answer
 * unchanged. The checks run before the object exists, so a gap in the wiring shows when the ports
 * are joined and not at the first request that needs the port. The object keeps no state besides
 * the callables, and its ports can be called in any order.
 */
#include "wiring/core_port_set.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "support/programming_error.hpp"

namespace ambrel::server::wiring {
namespace {

using namespace app::ports;
using domain::CancellationToken;

// Each override must call the member of its own name: several ports have similar signatures
// (object_listing and metadata_listing both take two strings and a token), so a mix-up would still
// compile. Failures come back inside the PortResult as the callable made them; no override maps,
// logs or retries.
class CallableCorePorts final : public CorePorts {
public:
    // The constructor does not look for empty callables. That is done in core_ports_from, and
    // calling an empty std::function throws std::bad_function_call.
    explicit CallableCorePorts(CorePortSet ports) : ports_(std::move(ports)) {}

    PortResult<std::vector<endpoint::OrgAlias>> org_alias_listing(const CancellationToken& token) const override {
        return ports_.org_alias_listing(token);
    }
    PortResult<std::vector<cli::catalogs::SalesforceObject>> object_listing(
        const std::string& org, const std::string& detail, const CancellationToken& token) const override {
        return ports_.object_listing(org, detail, token);
    }
    PortResult<std::vector<cli::catalogs::SalesforceObject>> metadata_listing(
        const std::string& type_name, const std::string& org, const CancellationToken& token) const override {
        return ports_.metadata_listing(type_name, org, token);
    }
    PortResult<std::vector<cli::catalogs::SalesforceObject>> apex_class_listing(
        const std::string& org, const CancellationToken& token) const override {
        return ports_.apex_class_listing(org, token);
    }
    PortResult<DependencyDiscovery> dependency_discovery(const std::string& org,
                                                         const std::vector<domain::ComponentKey>& keys,
                                                         const CancellationToken& token) const override {
        return ports_.dependency_discovery(org, keys, token);
    }
    PortResult<app::compare::RetrievedWorkspace> metadata_retrieval(
        const std::string& source_org, const std::string& target_org, const app::compare::CompareSelection& selection,
        const std::set<std::string>& object_names, const app::compare::RetrieveContinuation* continuation,
        metadata::retrieve::RetrieveScope scope, const std::string& api_version,
        const CancellationToken& token) const override {
        // The continuation is a plain pointer that is passed on without being read, so a null
        // reaches the callable as null. The callable gets it for the length of the call; this
        // object keeps no copy.
        return ports_.metadata_retrieval(source_org, target_org, selection, object_names, continuation, scope,
                                         api_version, token);
    }
    PortResult<std::vector<domain::MetadataComponent>> component_reading(
        metadata_types::MetadataType type, const std::filesystem::path& folder) const override {
        // This port takes no cancellation token, so a caller that wants to stop between two types
        // or folders has to test its token itself.
        return ports_.component_reading(type, folder);
    }
    std::vector<domain::ComponentDifference> component_comparison(const metadata_types::TypeDescriptor& descriptor,
                                                                  std::vector<domain::MetadataComponent> source,
                                                                  const std::vector<domain::MetadataComponent>& target,
                                                                  const std::set<std::string>& names) const override {
        // The source rows arrive by value and are moved on, which saves a copy of what may be a
        // large list; the target rows are passed by reference and stay the caller's. The answer is
        // a plain vector and not a PortResult, so this port has no way to return a failure.
        return ports_.component_comparison(descriptor, std::move(source), target, names);
    }
    PortResult<deployment::single_package::SinglePackageSummary> single_package_deployment(
        const std::vector<domain::ComponentDifference>& rows, const domain::SelectedPermissions& permissions,
        domain::FlsMode fls_mode, const ContainerSelection& containers, domain::DeployMode deploy_mode,
        const std::optional<domain::ApexTestConfig>& tests, const endpoint::DeployEndpoint& source,
        const std::string& target_username, const std::string& api_version,
        const CancellationToken& token) const override {
        return ports_.single_package_deployment(rows, permissions, fls_mode, containers, deploy_mode, tests, source,
                                                target_username, api_version, token);
    }
    PortResult<cli::catalogs::OrganizationDescription> org_description(const std::string& org,
                                                                       const CancellationToken& token) const override {
        return ports_.org_description(org, token);
    }
    PortResult<deployment::fls_synchronizer::FlsSyncOutcome> fls_synchronization(
        const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
        const domain::SelectedPermissions& permissions, domain::FlsMode fls_mode, const ContainerSelection& containers,
        const CancellationToken& token) const override {
        return ports_.fls_synchronization(source, target, permissions, fls_mode, containers, token);
    }
    PortResult<std::vector<domain::FlsContainerChoice>> container_matching(
        const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
        const CancellationToken& token) const override {
        return ports_.container_matching(source, target, token);
    }
    std::string diagnostic_sanitizer(const std::string& text) const override {
        return ports_.diagnostic_sanitizer(text);
    }

private:
    // Set once by the constructor and not changed afterwards. The overrides are const, but a const
    // std::function can still run a callable that changes its own captured state, so const here
    // does not make a port fit for several threads; the callables must see to that.
    CorePortSet ports_;
};

// A template because the ports have different std::function types; all it needs of a port is the
// test for being empty.
template <class Function>
void require(const Function& port, std::string_view name) {
    // With object_listing left unset the text reads "The core port object_listing has no
    // callable".
    if (!port) support::fail_precondition("The core port " + std::string(name) + " has no callable");
}

}  // namespace

// The checks follow the order of the members in CorePortSet, so with several gaps the first one
// declared is named. A port added to the set needs a line here as well as an override: without the
// line an empty callable would pass and fail at its first call.
std::shared_ptr<const CorePorts> core_ports_from(CorePortSet ports) {
    require(ports.org_alias_listing, "org_alias_listing");
    require(ports.object_listing, "object_listing");
    require(ports.metadata_listing, "metadata_listing");
    require(ports.apex_class_listing, "apex_class_listing");
    require(ports.dependency_discovery, "dependency_discovery");
    require(ports.metadata_retrieval, "metadata_retrieval");
    require(ports.component_reading, "component_reading");
    require(ports.component_comparison, "component_comparison");
    require(ports.single_package_deployment, "single_package_deployment");
    require(ports.org_description, "org_description");
    require(ports.fls_synchronization, "fls_synchronization");
    require(ports.container_matching, "container_matching");
    require(ports.diagnostic_sanitizer, "diagnostic_sanitizer");
    // The set is moved only after the last check, since the checks read the same callables.
    return std::make_shared<CallableCorePorts>(std::move(ports));
}

}  // namespace ambrel::server::wiring
