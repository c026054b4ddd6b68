/*
 * Turns calls on the application's ports into runs of the `sf` command-line catalogues. The ports
 * come in two shapes: functions that bind_catalogue_ports puts into a CorePortSet, and small
 * classes handed out as shared pointers to a port interface. The classes and the org-facing
 * functions keep a copy of the WiringContext and build a catalogue or gateway anew for a call. A
 * value is moved out of the catalogue's result, while an error is mapped to a WorkflowFailure and
 * returned through fail or fail_for_org. The org listing runs two steps in a row, and its second
 * step depends on the first one succeeding.
 */
#include "wiring/catalogue_ports.hpp"

#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/catalogs/metadata_listing.hpp"
#include "cli/catalogs/object_catalog.hpp"
#include "cli/catalogs/org_catalog.hpp"
#include "cli/catalogs/organization_catalog.hpp"
#include "cli/describe.hpp"
#include "cli/login.hpp"
#include "cli/prerequisite.hpp"
#include "cli/schema_catalog.hpp"
#include "comparison/engine.hpp"
#include "dependency/dependency_catalog.hpp"
#include "deployment/deploy_gateway/gateway.hpp"
#include "deployment/fls_catalog/fls_catalog.hpp"
#include "metadata/adaptation/user_permission_filter/user_permission_filter.hpp"
#include "text/text.hpp"
#include "wiring/failure_mapping.hpp"

namespace ambrel::server::wiring {
namespace {

using app::WorkflowFailure;
using app::ports::PortResult;
using domain::CancellationToken;
using progress::ProgressStage;

// Returning a bare std::unexpected, not a PortResult of one type, lets ports with different value
// types share this helper: it converts to whichever PortResult the caller returns.
std::unexpected<WorkflowFailure> fail(WorkflowFailure failure) { return std::unexpected(std::move(failure)); }

// For failures of an org the user already knows by its alias; a port that leaves the alias out
// uses fail instead.
std::unexpected<WorkflowFailure> fail_for_org(WorkflowFailure failure, std::string_view alias) {
    return std::unexpected(WorkflowFailure::with_org_alias(std::move(failure), alias));
}

// Shared by the generic metadata listing and the Apex class listing, which differ only in the type
// name and the guidance. The guidance goes to the catalogue when it is built, so it has to be
// chosen before the query runs.
PortResult<std::vector<cli::catalogs::SalesforceObject>> list_metadata_of(
    const WiringContext& context, std::string_view type_name, const std::string& alias, const CancellationToken& token,
    std::string_view guidance = cli::catalogs::kListingGuidance) {
    auto listed = cli::catalogs::MetadataListingCatalog(*context.sf, kCatalogueTimeout, guidance)
                      .list_metadata(type_name, alias, token);
    if (!listed) return fail_for_org(catalog_to_failure(std::move(listed.error())), alias);
    // The explicit move is needed because `*listed` is an lvalue: returning it plainly would copy
    // the whole vector into the PortResult.
    return std::move(*listed);
}

class PermissionSetNamePort final : public app::ports::PermissionSetNameListing {
public:
    explicit PermissionSetNamePort(WiringContext context) : context_(std::move(context)) {}

    // Gives the names as a sorted set without duplicates, whatever the order in which the
    // catalogue answers them.
    PortResult<std::set<std::string>> permission_set_name_listing(const std::string& org,
                                                                  const CancellationToken& token) const override {
        auto names = deployment::fls_catalog::SfFlsContainerCatalog(*context_.sf, kCatalogueTimeout)
                         .permission_set_names(org, token);
        if (!names) {
            using deployment::fls_synchronizer::FlsSyncError;
            // fls_to_failure takes the synchronizer's error type, so the catalogue's error is
            // first wrapped as that type's Catalog case.
            return fail(fls_to_failure(FlsSyncError(FlsSyncError::Catalog{std::move(names.error())})));
        }
        return std::set<std::string>(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
    }

private:
    // Set once by the constructor and only read by the const port method, so calls share no
    // changing state through this object.
    WiringContext context_;
};

class SchemaPorts final : public app::ports::SchemaDependencies {
public:
    explicit SchemaPorts(WiringContext context) : context_(std::move(context)) {}

    PortResult<cli::SchemaListing> object_field_listing(const std::string& org,
                                                        const std::set<std::string>& object_names,
                                                        const CancellationToken& token) const override {
        auto listing = cli::SfSchemaCatalog(*context_.sf, kCatalogueTimeout).object_fields(org, object_names, token);
        if (!listing) return fail(schema_to_failure(std::move(listing.error())));
        return std::move(*listing);
    }

    // Describes the PermissionSet object of the org and derives the user permissions from that
    // description, so no permission set record is queried.
    PortResult<metadata::adaptation::user_permission_filter::UserPermissionCatalog> user_permission_listing(
        const std::string& org, const CancellationToken& token) const override {
        // Tested before the describe because a catalogue answers a blank alias by throwing; here
        // the caller gets an ordinary failure instead.
        if (text::is_blank(org)) return fail(WorkflowFailure::operation(kEmptyUsernameForPermissions));
        auto described =
            cli::SObjectDescribeCatalog(*context_.sf, kCatalogueTimeout).describe(org, kPermissionSetObject, token);
        if (!described) return fail(catalog_to_failure(std::move(described.error())));
        // The describe answers on two levels: an error when the call failed, and an empty optional
        // when it worked but the org has no such object. Both tests must come before the double
        // dereference below, which needs a value on each level.
        if (!described->has_value()) return fail(WorkflowFailure::operation(kNoPermissionSetEntity));
        return metadata::adaptation::user_permission_filter::user_permission_catalog(**described);
    }

    PortResult<cli::ExternalKeyListing> external_key_field_listing(const std::string& org,
                                                                   const std::set<std::string>& object_names,
                                                                   const CancellationToken& token) const override {
        // Like object_field_listing, this asks the schema catalogue about the given objects and
        // maps errors with schema_to_failure; only the catalogue query and the listing type
        // differ.
        auto listing =
            cli::SfSchemaCatalog(*context_.sf, kCatalogueTimeout).external_key_fields(org, object_names, token);
        if (!listing) return fail(schema_to_failure(std::move(listing.error())));
        return std::move(*listing);
    }

private:
    WiringContext context_;
};

class QuickDeployPort final : public app::ports::QuickDeployDependencies {
public:
    explicit QuickDeployPort(WiringContext context) : context_(std::move(context)) {}

    // Runs a gateway of its own for the one job. The answer is moved out to the caller, so the
    // gateway can end with the call.
    PortResult<deployment::QuickDeployAnswer> quick_deployment(const std::string& job_id, const std::string& target_org,
                                                               const CancellationToken& token) const override {
        // Reported before the gateway starts, since the call below may block for as long as the
        // quick deploy time-out allows.
        context_.progress->report(ProgressStage::DeployingPackage);
        deployment::deploy_gateway::DeployOptions options;
        // The time-out has to be in the options before the gateway is built, as the constructor is
        // where the gateway receives them. The other options keep their defaults.
        options.timeout = kQuickDeployTimeout;
        deployment::deploy_gateway::SfCliMetadataDeployGateway gateway(options, context_.sf);
        // The gateway takes the org before the job id, the reverse of this port's own parameters.
        // Both are strings, so the compiler may not notice if they are swapped.
        auto answer = gateway.quick_deploy(context_.workspace_root, target_org, job_id, token);
        // The gateway's error goes into an Operation failure directly, without one of the mapping
        // functions the catalogue errors pass through.
        if (!answer) return fail_for_org(WorkflowFailure::operation(answer.error()), target_org);
        return std::move(*answer);
    }

private:
    WiringContext context_;
};

class LoginPort final : public app::ports::LoginDependencies {
public:
    explicit LoginPort(WiringContext context) : context_(std::move(context)) {}

    PortResult<cli::CreatedOrgAlias> alias_login(const std::string& alias, const std::string& instance_url,
                                                 const std::vector<endpoint::OrgAlias>& known_aliases,
                                                 const CancellationToken& token) const override {
        // Tells the user that the next step waits for them: the call below blocks until the
        // sign-in ends, fails, is cancelled or runs into the login time-out.
        context_.progress->report(ProgressStage::WaitingForBrowserSignIn);
        // The alias does not exist yet, so a failure names no org.
        auto created =
            cli::OrgLoginService(*context_.sf, kLoginTimeout)
                .create_alias(alias, instance_url, std::span<const endpoint::OrgAlias>(known_aliases), token);
        if (!created) return fail(catalog_to_failure(std::move(created.error())));
        return std::move(*created);
    }

private:
    WiringContext context_;
};

}  // namespace

PortFunction<&CorePorts::org_alias_listing> make_org_alias_listing(const WiringContext& context) {
    // The context is captured by value because the returned function runs after this one has
    // returned, when the caller's reference may be gone.
    return [context](const CancellationToken& token) -> PortResult<std::vector<endpoint::OrgAlias>> {
        // The check runs on every listing: this is where a missing or broken CLI becomes visible.
        context.progress->report(ProgressStage::CheckingCli);
        const cli::SfCliPrerequisiteChecker checker(*context.sf, kCatalogueTimeout);
        // Returning here keeps the ListingOrgs stage from being reported for a listing that never
        // starts.
        if (auto checked = checker.check(token); !checked) return fail(catalog_to_failure(std::move(checked.error())));
        context.progress->report(ProgressStage::ListingOrgs);
        auto orgs = cli::catalogs::OrgCatalog(nullptr, *context.sf, kCatalogueTimeout).list_aliases(token);
        if (!orgs) return fail(catalog_to_failure(std::move(orgs.error())));
        return std::move(*orgs);
    };
}

PortFunction<&CorePorts::object_listing> make_object_listing(const WiringContext& context) {
    return [context](const std::string& org, const std::string& detail,
                     const CancellationToken& token) -> PortResult<std::vector<cli::catalogs::SalesforceObject>> {
        // The two empty optionals only fill the parameters that stand before the detail; this
        // listing has no values for them.
        context.progress->report(ProgressStage::ListingObjects, std::nullopt, std::nullopt, detail);
        auto objects = cli::catalogs::ObjectCatalog(*context.sf, kCatalogueTimeout).list_objects(org, token);
        if (!objects) return fail_for_org(catalog_to_failure(std::move(objects.error())), org);
        return std::move(*objects);
    };
}

PortFunction<&CorePorts::metadata_listing> make_metadata_listing(const WiringContext& context) {
    return [context](const std::string& type_name, const std::string& org,
                     const CancellationToken& token) -> PortResult<std::vector<cli::catalogs::SalesforceObject>> {
        // The type name serves as the detail of the stage, so listings of several types in a row
        // can be told apart in the progress display.
        context.progress->report(ProgressStage::ListingMetadata, std::nullopt, std::nullopt, type_name);
        return list_metadata_of(context, type_name, org, token);
    };
}

PortFunction<&CorePorts::apex_class_listing> make_apex_class_listing(const WiringContext& context) {
    return [context](const std::string& org,
                     const CancellationToken& token) -> PortResult<std::vector<cli::catalogs::SalesforceObject>> {
        context.progress->report(ProgressStage::ListingApexTests);
        constexpr auto kApexClass = metadata_types::MetadataType::ApexClass;
        // Takes the listing name from the type's descriptor where it has one and falls back to the
        // wire id, so a change in the type table reaches this listing without an edit here.
        const auto type_name = kApexClass.descriptor().listing_type_name.value_or(kApexClass.wire_id());
        // The test classes are listed on the way to a deploy.
        return list_metadata_of(context, type_name, org, token, cli::catalogs::kDeployListingGuidance);
    };
}

PortFunction<&CorePorts::dependency_discovery> make_dependency_discovery(const WiringContext& context) {
    return [context](const std::string& org, const std::vector<domain::ComponentKey>& keys,
                     const CancellationToken& token) -> PortResult<app::ports::DependencyDiscovery> {
        context.progress->report(ProgressStage::ResolvingDependencyIds);
        // The catalogue gets the progress sink as well, so it can report on its own while the
        // discovery runs; the other catalogues here are not given one.
        const dependency::DependencyCatalog catalog =
            dependency::DependencyCatalog(*context.sf, kCatalogueTimeout).with_progress(context.progress);
        auto outcome = catalog.discover(org, std::span<const domain::ComponentKey>(keys), token);
        if (!outcome) return fail_for_org(catalog_to_failure(std::move(outcome.error())), org);
        // A successful outcome is a variant: a string means that discovery is disabled and says
        // why, which is an answer and not a failure.
        if (auto* disabled = std::get_if<std::string>(&*outcome)) {
            return app::ports::DependencyDiscovery(app::ports::DiscoveryDisabled{std::move(*disabled)});
        }
        // std::get throws std::bad_variant_access for any alternative but the graph, so a further
        // kind of outcome would need its own branch above this line.
        return app::ports::DependencyDiscovery(std::get<dependency::DependencyGraph>(std::move(*outcome)));
    };
}

// Needs no context because the comparison works on the values it is given. The source components
// come by value and are moved on to the engine, while the target ones are only read.
PortFunction<&CorePorts::component_comparison> make_component_comparison() {
    return [](const metadata_types::TypeDescriptor& descriptor, std::vector<domain::MetadataComponent> source,
              const std::vector<domain::MetadataComponent>& target, const std::set<std::string>& missing) {
        return comparison::ComponentComparisonEngine::compare(descriptor, std::move(source), target, missing);
    };
}

PortFunction<&CorePorts::org_description> make_org_description(const WiringContext& context) {
    return [context](const std::string& org,
                     const CancellationToken& token) -> PortResult<cli::catalogs::OrganizationDescription> {
        // Runs without reporting a stage, and its failure goes out without the alias.
        auto description = cli::catalogs::OrganizationCatalog(*context.sf, kCatalogueTimeout).describe(org, token);
        if (!description) return fail(catalog_to_failure(std::move(description.error())));
        return std::move(*description);
    };
}

PortFunction<&CorePorts::diagnostic_sanitizer> make_diagnostic_sanitizer(const WiringContext& context) {
    // Captures the gateway handle alone and not the whole context, since sanitizing a text needs
    // neither progress nor the workspace.
    return [sf = context.sf](const std::string& text) { return sf->sanitize(text); };
}

// Replaces whatever the eight slots held before. The assignments do not depend on each other, so
// their order is free; a port added to this group must be assigned here to take effect.
void bind_catalogue_ports(CorePortSet& ports, const WiringContext& context) {
    ports.org_alias_listing = make_org_alias_listing(context);
    ports.object_listing = make_object_listing(context);
    ports.metadata_listing = make_metadata_listing(context);
    ports.apex_class_listing = make_apex_class_listing(context);
    ports.dependency_discovery = make_dependency_discovery(context);
    ports.component_comparison = make_component_comparison();
    ports.org_description = make_org_description(context);
    ports.diagnostic_sanitizer = make_diagnostic_sanitizer(context);
}

// The result points to a const interface, which is enough because the port's method is const, and
// may be shared by several owners.
std::shared_ptr<const app::ports::PermissionSetNameListing> make_permission_set_name_listing(
    const WiringContext& context) {
    return std::make_shared<PermissionSetNamePort>(context);
}

std::shared_ptr<const app::ports::SchemaDependencies> make_schema_ports(const WiringContext& context) {
    return std::make_shared<SchemaPorts>(context);
}

std::shared_ptr<const app::ports::QuickDeployDependencies> make_quick_deploy_port(const WiringContext& context) {
    return std::make_shared<QuickDeployPort>(context);
}

std::shared_ptr<const app::ports::LoginDependencies> make_login_port(const WiringContext& context) {
    return std::make_shared<LoginPort>(context);
}

}  // namespace ambrel::server::wiring
