/*
 * Turns calls on the application's port interfaces into calls on scriptable members, so no
 * operation here does work of its own. Control goes from the caller to an override, from there to
 * the member of the same name in that object's script, and back with the member's answer
 * unchanged. The classes hold no lock and no state besides the script, so what happens on repeated
 * or parallel calls, or with nothing queued, is decided by Recorded. RecordingPorts at the end
 * makes one fake of each class, ready to be handed out.
 */
#pragma once

// One recording fake per port group of the application service. Each operation forwards to a public
// Recorded member of the same name in `script`, which records the call and answers from what the test
// queued (see recorded_call.hpp). Share a fake with std::make_shared and hand it to the service; keep
// the pointer to script answers and read the calls.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ports/bundle.hpp"
#include "app/ports/core_ports.hpp"
#include "app/ports/git_ports.hpp"
#include "app/ports/login.hpp"
#include "app/ports/permission_set_name_listing.hpp"
#include "app/ports/preparation.hpp"
#include "app/ports/procedure_versions.hpp"
#include "app/ports/quick_deploy.hpp"
#include "app/ports/schema.hpp"
#include "app/ports/target_layout_reading.hpp"
#include "app/ports/tracking.hpp"
#include "recorded_call.hpp"

namespace ambrel::testing {

namespace fake_ports_detail {
namespace p = app::ports;
using Token = const domain::CancellationToken&;
using Text = const std::string&;
using Objects = std::vector<cli::catalogs::SalesforceObject>;
using Endpoint = const endpoint::DeployEndpoint&;
using Path = const std::filesystem::path&;
using Names = const std::set<std::string>&;
using DocumentsByName = std::map<std::string, std::string>;
}  // namespace fake_ports_detail

// An operation has two parts that must stay in step: its signature in Script and the override
// further down. The compiler checks the override against the port and the forwarding call against
// the signature in Script, but neighbouring arguments of one type can be swapped in the forwarding
// line without an error. Keep the port's order in all three places.
class RecordingCorePorts final : public app::ports::CorePorts {
public:
    // The members are built with their own name as a text. The compiler does not compare the two,
    // so change both when an operation is renamed.
    struct Script {
        // Takes nothing but the token, so a recorded call says that the aliases were asked for,
        // not by whom or for which org.
        Recorded<fake_ports_detail::p::PortResult<std::vector<endpoint::OrgAlias>>(fake_ports_detail::Token)>
            org_alias_listing{"org_alias_listing"};
        // The first text is the org and the second the detail. metadata_listing has exactly the
        // same signature with the org in second place, so an expectation copied from one to the
        // other still compiles but looks at the wrong argument.
        Recorded<fake_ports_detail::p::PortResult<fake_ports_detail::Objects>(
            fake_ports_detail::Text, fake_ports_detail::Text, fake_ports_detail::Token)>
            object_listing{"object_listing"};
        // The type name comes first here. In a call for an org named dev, the text dev is the
        // second argument, while in object_listing it is the first.
        Recorded<fake_ports_detail::p::PortResult<fake_ports_detail::Objects>(
            fake_ports_detail::Text, fake_ports_detail::Text, fake_ports_detail::Token)>
            metadata_listing{"metadata_listing"};
        // Answers the same vector type as the two listings above, so one prepared list of objects
        // can serve all three members.
        Recorded<fake_ports_detail::p::PortResult<fake_ports_detail::Objects>(fake_ports_detail::Text,
                                                                              fake_ports_detail::Token)>
            apex_class_listing{"apex_class_listing"};
        // The keys are a vector, not a set, so a check on them sees the caller's order and any
        // duplicates.
        Recorded<fake_ports_detail::p::PortResult<app::ports::DependencyDiscovery>(
            fake_ports_detail::Text, const std::vector<domain::ComponentKey>&, fake_ports_detail::Token)>
            dependency_discovery{"dependency_discovery"};
        // The first two texts are the source org and the target org, and the last one is the API
        // version. The continuation is a bare pointer, the one argument here that can be null, so
        // a check must test it before looking behind it.
        Recorded<fake_ports_detail::p::PortResult<app::compare::RetrievedWorkspace>(
            fake_ports_detail::Text, fake_ports_detail::Text, const app::compare::CompareSelection&,
            fake_ports_detail::Names, const app::compare::RetrieveContinuation*, metadata::retrieve::RetrieveScope,
            fake_ports_detail::Text, fake_ports_detail::Token)>
            metadata_retrieval{"metadata_retrieval"};
        // One call covers one metadata type and one folder, so reading several types shows up as
        // several calls. There is no token, so the caller cannot ask this operation to stop.
        Recorded<fake_ports_detail::p::PortResult<std::vector<domain::MetadataComponent>>(metadata_types::MetadataType,
                                                                                          fake_ports_detail::Path)>
            component_reading{"component_reading"};
        // Returns a bare vector instead of a port result, so no failure can be scripted for a
        // comparison. The source components come before the target ones and have the same type.
        Recorded<std::vector<domain::ComponentDifference>(
            const metadata_types::TypeDescriptor&, const std::vector<domain::MetadataComponent>&,
            const std::vector<domain::MetadataComponent>&, fake_ports_detail::Names)>
            component_comparison{"component_comparison"};
        // The source is an endpoint, but the target is given as a text, its user name, followed by
        // the API version as a second text. That differs from fls_synchronization, where both
        // sides are endpoints.
        Recorded<fake_ports_detail::p::PortResult<deployment::single_package::SinglePackageSummary>(
            const std::vector<domain::ComponentDifference>&, const domain::SelectedPermissions&, domain::FlsMode,
            const app::ports::ContainerSelection&, domain::DeployMode, const std::optional<domain::ApexTestConfig>&,
            fake_ports_detail::Endpoint, fake_ports_detail::Text, fake_ports_detail::Text, fake_ports_detail::Token)>
            single_package_deployment{"single_package_deployment"};
        Recorded<fake_ports_detail::p::PortResult<cli::catalogs::OrganizationDescription>(fake_ports_detail::Text,
                                                                                          fake_ports_detail::Token)>
            org_description{"org_description"};
        // The source endpoint comes first and the target second. Permissions, field mode and
        // containers follow in the same order as in single_package_deployment, but no deploy mode
        // is passed.
        Recorded<fake_ports_detail::p::PortResult<deployment::fls_synchronizer::FlsSyncOutcome>(
            fake_ports_detail::Endpoint, fake_ports_detail::Endpoint, const domain::SelectedPermissions&,
            domain::FlsMode, const app::ports::ContainerSelection&, fake_ports_detail::Token)>
            fls_synchronization{"fls_synchronization"};
        // Takes the same two endpoints as fls_synchronization, source first, yet no permissions
        // and no selection.
        Recorded<fake_ports_detail::p::PortResult<std::vector<domain::FlsContainerChoice>>(
            fake_ports_detail::Endpoint, fake_ports_detail::Endpoint, fake_ports_detail::Token)>
            container_matching{"container_matching"};
        // Text in, text out: there is no error result and no token. Whatever the script answers
        // reaches the caller as the sanitised text, so a test that compares messages has to reckon
        // with this member's answer.
        Recorded<std::string(fake_ports_detail::Text)> diagnostic_sanitizer{"diagnostic_sanitizer"};
    };
    // Mutable because the operations are const while the script has to be reachable from them as a
    // non-const object. It is public, so the test uses the same object that the operations do.
    mutable Script script;

    app::ports::PortResult<std::vector<endpoint::OrgAlias>> org_alias_listing(
        const domain::CancellationToken& token) const override {
        return script.org_alias_listing(token);
    }
    app::ports::PortResult<fake_ports_detail::Objects> object_listing(
        const std::string& org, const std::string& detail, const domain::CancellationToken& token) const override {
        return script.object_listing(org, detail, token);
    }
    app::ports::PortResult<fake_ports_detail::Objects> metadata_listing(
        const std::string& type_name, const std::string& org, const domain::CancellationToken& token) const override {
        return script.metadata_listing(type_name, org, token);
    }
    app::ports::PortResult<fake_ports_detail::Objects> apex_class_listing(
        const std::string& org, const domain::CancellationToken& token) const override {
        return script.apex_class_listing(org, token);
    }
    app::ports::PortResult<app::ports::DependencyDiscovery> dependency_discovery(
        const std::string& org, const std::vector<domain::ComponentKey>& keys,
        const domain::CancellationToken& token) const override {
        return script.dependency_discovery(org, keys, token);
    }
    // The longest reading call of this group. The object names are a set and therefore sorted and
    // free of duplicates, whatever order the user chose them in.
    app::ports::PortResult<app::compare::RetrievedWorkspace> metadata_retrieval(
        const std::string& source_org, const std::string& target_org, const app::compare::CompareSelection& selection,
        const std::set<std::string>& object_names, const app::compare::RetrieveContinuation* continuation,
        metadata::retrieve::RetrieveScope scope, const std::string& api_version,
        const domain::CancellationToken& token) const override {
        return script.metadata_retrieval(source_org, target_org, selection, object_names, continuation, scope,
                                         api_version, token);
    }
    app::ports::PortResult<std::vector<domain::MetadataComponent>> component_reading(
        metadata_types::MetadataType type, const std::filesystem::path& folder) const override {
        return script.component_reading(type, folder);
    }
    // The source vector is taken by value because the port declares it so; the target is a
    // reference.
    std::vector<domain::ComponentDifference> component_comparison(const metadata_types::TypeDescriptor& descriptor,
                                                                  std::vector<domain::MetadataComponent> source,
                                                                  const std::vector<domain::MetadataComponent>& target,
                                                                  const std::set<std::string>& names) const override {
        // The source is passed on as a named variable and binds to a const reference, so nothing
        // is moved out of it.
        return script.component_comparison(descriptor, source, target, names);
    }
    app::ports::PortResult<deployment::single_package::SinglePackageSummary> single_package_deployment(
        const std::vector<domain::ComponentDifference>& rows, const domain::SelectedPermissions& permissions,
        domain::FlsMode fls_mode, const app::ports::ContainerSelection& containers, domain::DeployMode deploy_mode,
        const std::optional<domain::ApexTestConfig>& tests, const endpoint::DeployEndpoint& source,
        const std::string& target_username, const std::string& api_version,
        const domain::CancellationToken& token) const override {
        // The test configuration is handed on as the optional itself, so a check can tell a
        // missing configuration from one with default values.
        return script.single_package_deployment(rows, permissions, fls_mode, containers, deploy_mode, tests, source,
                                                target_username, api_version, token);
    }
    app::ports::PortResult<cli::catalogs::OrganizationDescription> org_description(
        const std::string& org, const domain::CancellationToken& token) const override {
        return script.org_description(org, token);
    }
    app::ports::PortResult<deployment::fls_synchronizer::FlsSyncOutcome> fls_synchronization(
        const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
        const domain::SelectedPermissions& permissions, domain::FlsMode fls_mode,
        const app::ports::ContainerSelection& containers, const domain::CancellationToken& token) const override {
        return script.fls_synchronization(source, target, permissions, fls_mode, containers, token);
    }
    app::ports::PortResult<std::vector<domain::FlsContainerChoice>> container_matching(
        const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
        const domain::CancellationToken& token) const override {
        return script.container_matching(source, target, token);
    }
    std::string diagnostic_sanitizer(const std::string& text) const override {
        return script.diagnostic_sanitizer(text);
    }
};

// Two operations of this group, git_component_listing and git_commit, receive one argument more
// than they hand to the script. For the others the recorded arguments are the ones that the port
// was given.
class RecordingGitDependencies final : public app::ports::GitDependencies {
public:
    struct Script {
        // Three arguments against the four of the port: the optional target endpoint is missing
        // from this signature.
        Recorded<fake_ports_detail::p::PortResult<fake_ports_detail::Objects>(
            fake_ports_detail::Endpoint, metadata_types::MetadataType, fake_ports_detail::Token)>
            git_component_listing{"git_component_listing"};
        // The roots are an array of exactly two paths, and the optional folder after them is a
        // separate argument, not a third root. The types read as a whole come as a set, so their
        // order says nothing about the order of the selection.
        Recorded<fake_ports_detail::p::PortResult<app::ports::GitCompareReading>(
            fake_ports_detail::Endpoint, fake_ports_detail::Endpoint, const app::compare::CompareSelection&,
            const std::set<metadata_types::MetadataType>&, const std::array<std::filesystem::path, 2>&,
            const std::optional<std::filesystem::path>&, fake_ports_detail::Token)>
            git_compare_reading{"git_compare_reading"};
        // Without arguments, a call shows just that it happened. The answer holds a shared
        // pointer: if a test hands out the same pointer twice, both callers work on one workspace
        // object, so give each call its own where they must stay apart.
        Recorded<fake_ports_detail::p::PortResult<std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace>>()>
            workspace_creation{"workspace_creation"};
        // The text is the source label, and the optional text after it is the compared commit. An
        // empty optional there is a different thing from an empty string, and a check can tell the
        // two apart.
        Recorded<fake_ports_detail::p::PortResult<deployment::git_deploy::GitDeploySummary>(
            fake_ports_detail::Endpoint, const std::vector<domain::ComponentDifference>&,
            const app::ports::ContainerDocuments&, fake_ports_detail::Text, const std::optional<std::string>&,
            fake_ports_detail::Token)>
            git_commit{"git_commit"};
        // Has the same signature and result type as repo_initialization. As two members they stay
        // distinguishable, so a test can demand that a folder was inspected but not initialised.
        Recorded<fake_ports_detail::p::PortResult<git::GitRepoInspection>(fake_ports_detail::Path,
                                                                          fake_ports_detail::Token)>
            repo_inspection{"repo_inspection"};
        // A plain bool, so the port has no room for an error: a check that could not be carried
        // out can reach the caller only as true or false.
        Recorded<bool(fake_ports_detail::Path, const domain::CancellationToken&)> repo_init_check{"repo_init_check"};
        Recorded<fake_ports_detail::p::PortResult<git::GitRepoInspection>(fake_ports_detail::Path,
                                                                          fake_ports_detail::Token)>
            repo_initialization{"repo_initialization"};
        // Asks for the container files of a single endpoint, so listing both sides of a comparison
        // takes two calls, told apart by their endpoint.
        Recorded<fake_ports_detail::p::PortResult<std::vector<app::ports::FlsContainerFile>>(
            fake_ports_detail::Endpoint, fake_ports_detail::Token)>
            git_container_listing{"git_container_listing"};
        // Asks by container keys, while container_document_reading below asks by FlsContainer
        // values together with a set of subjects. Both answer with ContainerDocuments, so
        // documents prepared for one can also be queued on the other.
        Recorded<fake_ports_detail::p::PortResult<app::ports::ContainerDocuments>(
            fake_ports_detail::Endpoint, const std::vector<app::ports::ContainerKey>&, fake_ports_detail::Token)>
            git_container_reading{"git_container_reading"};
        // Has neither an endpoint nor a token, as it is given documents that were read before.
        // Source and target documents have one type and stand side by side, source first; in the
        // wrong order they would still compile.
        Recorded<fake_ports_detail::p::PortResult<app::ports::MergedContainers>(
            const app::ports::ContainerDocuments&, const app::ports::ContainerDocuments&,
            const domain::SelectedPermissions&, domain::FlsMode)>
            container_document_merge{"container_document_merge"};
        // The containers are a vector and keep the caller's order, whereas the subjects are a set,
        // sorted by their own ordering and without duplicates.
        Recorded<fake_ports_detail::p::PortResult<app::ports::ContainerDocuments>(
            fake_ports_detail::Endpoint, const std::vector<domain::FlsContainer>&,
            const std::set<domain::PermissionSubject>&, fake_ports_detail::Token)>
            container_document_reading{"container_document_reading"};
        // The answer is a check record wrapped in a port result, so a test has two ways to turn a
        // target down: a record that says so, or a failed call.
        Recorded<fake_ports_detail::p::PortResult<app::ports::GitTargetCheck>(fake_ports_detail::Endpoint,
                                                                              fake_ports_detail::Token)>
            git_target_validation{"git_target_validation"};
    };
    mutable Script script;

    // The target has no parameter name because it is dropped here. A test cannot learn from this
    // fake which target was passed, or whether there was one.
    app::ports::PortResult<fake_ports_detail::Objects> git_component_listing(
        const endpoint::DeployEndpoint& endpoint, const std::optional<endpoint::DeployEndpoint>& /*target*/,
        metadata_types::MetadataType type, const domain::CancellationToken& token) const override {
        return script.git_component_listing(endpoint, type, token);
    }
    app::ports::PortResult<app::ports::GitCompareReading> git_compare_reading(
        const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
        const app::compare::CompareSelection& selection, const std::set<metadata_types::MetadataType>& whole,
        const std::array<std::filesystem::path, 2>& roots,
        const std::optional<std::filesystem::path>& org_source_folder,
        const domain::CancellationToken& token) const override {
        return script.git_compare_reading(source, target, selection, whole, roots, org_source_folder, token);
    }
    app::ports::PortResult<std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace>> workspace_creation()
        const override {
        return script.workspace_creation();
    }
    // The source files are dropped on the way to the script, so two commits that differ in nothing
    // else are recorded alike. The rows, the documents, the label and the compared commit are all
    // passed on.
    app::ports::PortResult<deployment::git_deploy::GitDeploySummary> git_commit(
        const endpoint::DeployEndpoint& target, const std::vector<domain::ComponentDifference>& rows,
        const app::ports::ContainerDocuments& documents, const std::string& source_label,
        const std::optional<std::string>& compared_commit, const git::SourceFiles& /*source_files*/,
        const domain::CancellationToken& token) const override {
        return script.git_commit(target, rows, documents, source_label, compared_commit, token);
    }
    app::ports::PortResult<git::GitRepoInspection> repo_inspection(
        const std::filesystem::path& folder, const domain::CancellationToken& token) const override {
        return script.repo_inspection(folder, token);
    }
    bool repo_init_check(const std::filesystem::path& folder, const domain::CancellationToken& token) const override {
        return script.repo_init_check(folder, token);
    }
    app::ports::PortResult<git::GitRepoInspection> repo_initialization(
        const std::filesystem::path& folder, const domain::CancellationToken& token) const override {
        return script.repo_initialization(folder, token);
    }
    app::ports::PortResult<std::vector<app::ports::FlsContainerFile>> git_container_listing(
        const endpoint::DeployEndpoint& endpoint, const domain::CancellationToken& token) const override {
        return script.git_container_listing(endpoint, token);
    }
    app::ports::PortResult<app::ports::ContainerDocuments> git_container_reading(
        const endpoint::DeployEndpoint& endpoint, const std::vector<app::ports::ContainerKey>& containers,
        const domain::CancellationToken& token) const override {
        return script.git_container_reading(endpoint, containers, token);
    }
    // Nothing is merged here. The merged documents are whatever the script answers, even if they
    // have nothing in common with the two inputs.
    app::ports::PortResult<app::ports::MergedContainers> container_document_merge(
        const app::ports::ContainerDocuments& source, const app::ports::ContainerDocuments& target,
        const domain::SelectedPermissions& permissions, domain::FlsMode fls_mode) const override {
        return script.container_document_merge(source, target, permissions, fls_mode);
    }
    app::ports::PortResult<app::ports::ContainerDocuments> container_document_reading(
        const endpoint::DeployEndpoint& endpoint, const std::vector<domain::FlsContainer>& containers,
        const std::set<domain::PermissionSubject>& subjects, const domain::CancellationToken& token) const override {
        return script.container_document_reading(endpoint, containers, subjects, token);
    }
    app::ports::PortResult<app::ports::GitTargetCheck> git_target_validation(
        const endpoint::DeployEndpoint& endpoint, const domain::CancellationToken& token) const override {
        return script.git_target_validation(endpoint, token);
    }
};

// A group with a single operation. It is a class of its own because the port is one, so a service
// can be given this fake next to real or different groups.
class RecordingTargetLayoutReading final : public app::ports::TargetLayoutReading {
public:
    struct Script {
        // Names go in as a set and documents come back as a map of text by text. Nothing here
        // compares the map's keys with the names, so a test can answer with fewer entries, or
        // others, to play a target that lacks some of them.
        Recorded<fake_ports_detail::p::PortResult<fake_ports_detail::DocumentsByName>(
            fake_ports_detail::Endpoint, fake_ports_detail::Names, fake_ports_detail::Text, fake_ports_detail::Token)>
            target_layout_reading{"target_layout_reading"};
    };
    mutable Script script;

    app::ports::PortResult<fake_ports_detail::DocumentsByName> target_layout_reading(
        const endpoint::DeployEndpoint& target, const std::set<std::string>& names, const std::string& api_version,
        const domain::CancellationToken& token) const override {
        return script.target_layout_reading(target, names, api_version, token);
    }
};

// Has the same shape as the layout reading above, but is a separate port, so the two keep separate
// scripts and separate records.
class RecordingTrackingDependencies final : public app::ports::TrackingDependencies {
public:
    struct Script {
        // The signature equals that of target_layout_reading. Answers queued on the wrong one of
        // the two fakes therefore compile, and the operation under test then runs without them.
        Recorded<fake_ports_detail::p::PortResult<fake_ports_detail::DocumentsByName>(
            fake_ports_detail::Endpoint, fake_ports_detail::Names, fake_ports_detail::Text, fake_ports_detail::Token)>
            target_field_reading{"target_field_reading"};
    };
    mutable Script script;

    app::ports::PortResult<fake_ports_detail::DocumentsByName> target_field_reading(
        const endpoint::DeployEndpoint& target, const std::set<std::string>& names, const std::string& api_version,
        const domain::CancellationToken& token) const override {
        return script.target_field_reading(target, names, api_version, token);
    }
};

// Stands in for the deployment of a job that is known by its id. The script sees the id and the
// org but no rows, since the port does not pass any.
class RecordingQuickDeployDependencies final : public app::ports::QuickDeployDependencies {
public:
    struct Script {
        // The job id comes first and the target org second. Both are texts, so check them by
        // position: a call for job A and org B has to show A before B.
        Recorded<fake_ports_detail::p::PortResult<deployment::QuickDeployAnswer>(
            fake_ports_detail::Text, fake_ports_detail::Text, fake_ports_detail::Token)>
            quick_deployment{"quick_deployment"};
    };
    mutable Script script;

    app::ports::PortResult<deployment::QuickDeployAnswer> quick_deployment(
        const std::string& job_id, const std::string& target_org,
        const domain::CancellationToken& token) const override {
        return script.quick_deployment(job_id, target_org, token);
    }
};

// Lets a test go through a login without opening a browser or waiting for a user, as the created
// alias is simply the scripted answer.
class RecordingLoginDependencies final : public app::ports::LoginDependencies {
public:
    struct Script {
        // The alias comes before the instance URL, both as texts. The vector holds the aliases
        // that the caller already knew, so a test can check what was known at the time of the
        // login.
        Recorded<fake_ports_detail::p::PortResult<cli::CreatedOrgAlias>(
            fake_ports_detail::Text, fake_ports_detail::Text, const std::vector<endpoint::OrgAlias>&,
            fake_ports_detail::Token)>
            alias_login{"alias_login"};
    };
    mutable Script script;

    app::ports::PortResult<cli::CreatedOrgAlias> alias_login(const std::string& alias, const std::string& instance_url,
                                                             const std::vector<endpoint::OrgAlias>& known,
                                                             const domain::CancellationToken& token) const override {
        return script.alias_login(alias, instance_url, known, token);
    }
};

// Both operations take the same arguments and answer the same report type, so the name of the
// member that was called is all that tells them apart.
class RecordingPreparationDependencies final : public app::ports::PreparationDependencies {
public:
    struct Script {
        // The two texts are the source org and then the target org, unlike the (target, names)
        // order of the reading groups above.
        Recorded<fake_ports_detail::p::PortResult<data::preparation::OrgPreparationReport>(
            fake_ports_detail::Text, fake_ports_detail::Text, fake_ports_detail::Token)>
            preparation_inspection{"preparation_inspection"};
        // Kept apart from the inspection so that a test can queue a report there and then check
        // that nothing was applied. To play a full round, queue one report on each member; an
        // answer on one does not serve the other.
        Recorded<fake_ports_detail::p::PortResult<data::preparation::OrgPreparationReport>(
            fake_ports_detail::Text, fake_ports_detail::Text, fake_ports_detail::Token)>
            preparation_application{"preparation_application"};
    };
    mutable Script script;

    app::ports::PortResult<data::preparation::OrgPreparationReport> preparation_inspection(
        const std::string& source, const std::string& target, const domain::CancellationToken& token) const override {
        return script.preparation_inspection(source, target, token);
    }
    app::ports::PortResult<data::preparation::OrgPreparationReport> preparation_application(
        const std::string& source, const std::string& target, const domain::CancellationToken& token) const override {
        return script.preparation_application(source, target, token);
    }
};

// Gives a scripted set of names for an org in place of asking it, which makes names that exist on
// just one side easy to set up.
class RecordingPermissionSetNameListing final : public app::ports::PermissionSetNameListing {
public:
    struct Script {
        // The answer is a set, so a name listed twice counts once: A, A and B make a set of two,
        // in sorted order.
        Recorded<fake_ports_detail::p::PortResult<std::set<std::string>>(fake_ports_detail::Text,
                                                                         fake_ports_detail::Token)>
            permission_set_name_listing{"permission_set_name_listing"};
    };
    mutable Script script;

    app::ports::PortResult<std::set<std::string>> permission_set_name_listing(
        const std::string& org, const domain::CancellationToken& token) const override {
        return script.permission_set_name_listing(org, token);
    }
};

// Three listings that each ask one org. Comparing a source with a target thus takes two calls to
// the same member, and the first argument is what separates them.
class RecordingSchemaDependencies final : public app::ports::SchemaDependencies {
public:
    struct Script {
        // The org comes first, then the set of object names. An empty set is passed on like any
        // other, and what it should yield is up to the scripted answer.
        Recorded<fake_ports_detail::p::PortResult<cli::SchemaListing>(fake_ports_detail::Text, fake_ports_detail::Names,
                                                                      fake_ports_detail::Token)>
            object_field_listing{"object_field_listing"};
        // Takes the org alone, so unlike its two neighbours it cannot be narrowed to certain
        // objects.
        Recorded<fake_ports_detail::p::PortResult<metadata::adaptation::user_permission_filter::UserPermissionCatalog>(
            fake_ports_detail::Text, fake_ports_detail::Token)>
            user_permission_listing{"user_permission_listing"};
        // Takes the same arguments as object_field_listing but answers another listing type, so an
        // answer queued on the wrong member does not compile.
        Recorded<fake_ports_detail::p::PortResult<cli::ExternalKeyListing>(
            fake_ports_detail::Text, fake_ports_detail::Names, fake_ports_detail::Token)>
            external_key_field_listing{"external_key_field_listing"};
    };
    mutable Script script;

    app::ports::PortResult<cli::SchemaListing> object_field_listing(
        const std::string& org, const std::set<std::string>& objects,
        const domain::CancellationToken& token) const override {
        return script.object_field_listing(org, objects, token);
    }
    app::ports::PortResult<metadata::adaptation::user_permission_filter::UserPermissionCatalog> user_permission_listing(
        const std::string& org, const domain::CancellationToken& token) const override {
        return script.user_permission_listing(org, token);
    }
    app::ports::PortResult<cli::ExternalKeyListing> external_key_field_listing(
        const std::string& org, const std::set<std::string>& objects,
        const domain::CancellationToken& token) const override {
        return script.external_key_field_listing(org, objects, token);
    }
};

// Brings together the listings, transfers and target repairs that work on records. Reading and
// writing operations have separate members, so a test can check that a run which should just read
// called none of the transfer or deletion members.
class RecordingBundleDependencies final : public app::ports::BundleDependencies {
public:
    struct Script {
        // Shares its signature with constraint_model_listing, so the two accept each other's
        // answers; mind which member a prepared list is queued on.
        Recorded<fake_ports_detail::p::PortResult<fake_ports_detail::Objects>(fake_ports_detail::Text,
                                                                              fake_ports_detail::Token)>
            product_bundle_listing{"product_bundle_listing"};
        Recorded<fake_ports_detail::p::PortResult<fake_ports_detail::Objects>(fake_ports_detail::Text,
                                                                              fake_ports_detail::Token)>
            constraint_model_listing{"constraint_model_listing"};
        // The whole input travels in one request object. A check on a call therefore looks at the
        // fields of that request, not at the position of an argument.
        Recorded<fake_ports_detail::p::PortResult<app::RecordSynthesis>(const app::ports::RecordSynthesisRequest&,
                                                                        fake_ports_detail::Token)>
            bundle_document_synthesis{"bundle_document_synthesis"};
        // Answers a vector of row outcomes inside a port result. That gives two levels of failure:
        // the call as a whole can fail, or it can succeed and carry outcomes for single rows.
        Recorded<fake_ports_detail::p::PortResult<std::vector<deployment::RecordRowOutcome>>(
            const data::bundles::transfer::RecordDeployRequest&, fake_ports_detail::Token)>
            product_bundle_transfer{"product_bundle_transfer"};
        // Maps a text to a set of texts, so a key without entries can be scripted in two ways, as
        // an empty set or by leaving the key out. A caller may treat them differently, so choose
        // on purpose.
        Recorded<fake_ports_detail::p::PortResult<std::map<std::string, std::set<std::string>>>(
            fake_ports_detail::Text, fake_ports_detail::Names, fake_ports_detail::Token)>
            tagging_model_listing{"tagging_model_listing"};
        // Has the same shape as product_bundle_transfer but its own request and outcome types, so
        // neither answers nor expectations can be mixed up between the two.
        Recorded<fake_ports_detail::p::PortResult<std::vector<deployment::ModelRowOutcome>>(
            const deployment::ModelDeployRequest&, fake_ports_detail::Token)>
            constraint_model_transfer{"constraint_model_transfer"};
        // Takes the same request type as product_bundle_transfer but answers a report. A test can
        // compare the two recorded requests to see that what was planned is also what was sent.
        Recorded<fake_ports_detail::p::PortResult<data::bundles::transfer::HealthReport>(
            const data::bundles::transfer::RecordDeployRequest&, fake_ports_detail::Token)>
            target_health_planning{"target_health_planning"};
        // Takes a fix request, not the deploy request of the planning step, so the caller has to
        // build it in between. That step in the caller is what a check on this argument covers.
        Recorded<fake_ports_detail::p::PortResult<data::bundles::transfer::FixOutcome>(
            const data::bundles::transfer::TargetFixRequest&, fake_ports_detail::Token)>
            target_record_deletion{"target_record_deletion"};
    };
    mutable Script script;

    app::ports::PortResult<fake_ports_detail::Objects> product_bundle_listing(
        const std::string& org, const domain::CancellationToken& token) const override {
        return script.product_bundle_listing(org, token);
    }
    app::ports::PortResult<fake_ports_detail::Objects> constraint_model_listing(
        const std::string& org, const domain::CancellationToken& token) const override {
        return script.constraint_model_listing(org, token);
    }
    app::ports::PortResult<app::RecordSynthesis> bundle_document_synthesis(
        const app::ports::RecordSynthesisRequest& request, const domain::CancellationToken& token) const override {
        return script.bundle_document_synthesis(request, token);
    }
    app::ports::PortResult<std::vector<deployment::RecordRowOutcome>> product_bundle_transfer(
        const data::bundles::transfer::RecordDeployRequest& request,
        const domain::CancellationToken& token) const override {
        return script.product_bundle_transfer(request, token);
    }
    app::ports::PortResult<std::map<std::string, std::set<std::string>>> tagging_model_listing(
        const std::string& org, const std::set<std::string>& bundles,
        const domain::CancellationToken& token) const override {
        return script.tagging_model_listing(org, bundles, token);
    }
    app::ports::PortResult<std::vector<deployment::ModelRowOutcome>> constraint_model_transfer(
        const deployment::ModelDeployRequest& request, const domain::CancellationToken& token) const override {
        return script.constraint_model_transfer(request, token);
    }
    app::ports::PortResult<data::bundles::transfer::HealthReport> target_health_planning(
        const data::bundles::transfer::RecordDeployRequest& request,
        const domain::CancellationToken& token) const override {
        return script.target_health_planning(request, token);
    }
    app::ports::PortResult<data::bundles::transfer::FixOutcome> target_record_deletion(
        const data::bundles::transfer::TargetFixRequest& request,
        const domain::CancellationToken& token) const override {
        return script.target_record_deletion(request, token);
    }
};

// One operation reads versions and the other switches them, so the order in which a caller lists
// and then activates can be checked on two separate members.
class RecordingProcedureVersionDependencies final : public app::ports::ProcedureVersionDependencies {
public:
    struct Script {
        // The org comes first and the definition second. The answer is a vector, so the order of
        // the version records is the one that the test queued.
        Recorded<fake_ports_detail::p::PortResult<std::vector<app::ports::ExpressionSetVersionRecord>>(
            fake_ports_detail::Text, fake_ports_detail::Text, fake_ports_detail::Token)>
            expression_set_version_listing{"expression_set_version_listing"};
        // Three texts in a row: org, API version and version id. An expectation must keep that
        // order, as a swap still compiles. The result is a port result of void, so success carries
        // no value and a scripted answer is either plain success or an error.
        Recorded<fake_ports_detail::p::PortResult<void>(fake_ports_detail::Text, fake_ports_detail::Text,
                                                        fake_ports_detail::Text, bool, fake_ports_detail::Token)>
            expression_set_version_activation{"expression_set_version_activation"};
    };
    mutable Script script;

    app::ports::PortResult<std::vector<app::ports::ExpressionSetVersionRecord>> expression_set_version_listing(
        const std::string& org, const std::string& definition, const domain::CancellationToken& token) const override {
        return script.expression_set_version_listing(org, definition, token);
    }
    app::ports::PortResult<void> expression_set_version_activation(
        const std::string& org, const std::string& api_version, const std::string& version_id, bool active,
        const domain::CancellationToken& token) const override {
        // Switching on and switching off go through the same member. A test in which one version
        // is turned off and another turned on sees two calls here, and must look at the bool as
        // well as the id to tell which is which.
        return script.expression_set_version_activation(org, api_version, version_id, active, token);
    }
};

// Every group as a recording fake, and a service built over all of them (optional groups included).
struct RecordingPorts {
    // Made together with the struct, so none of these pointers starts out null. Copying the struct
    // copies the pointers: both copies then share the same fakes, scripts and recorded calls. Make
    // a second RecordingPorts where two services must not see each other's calls.
    std::shared_ptr<RecordingCorePorts> core = std::make_shared<RecordingCorePorts>();
    // Declared as the concrete class, here as in the other members, so that a test reaches the
    // script without a cast. The pointer converts to one of the port type when it is handed to
    // code that expects the port.
    std::shared_ptr<RecordingGitDependencies> git = std::make_shared<RecordingGitDependencies>();
    // Bears the same name as the operation inside the fake, so a test writes
    // target_layout_reading->script.target_layout_reading to get at the scripted member.
    std::shared_ptr<RecordingTargetLayoutReading> target_layout_reading =
        std::make_shared<RecordingTargetLayoutReading>();
    std::shared_ptr<RecordingTrackingDependencies> tracking = std::make_shared<RecordingTrackingDependencies>();
    std::shared_ptr<RecordingQuickDeployDependencies> quick_deploy =
        std::make_shared<RecordingQuickDeployDependencies>();
    std::shared_ptr<RecordingLoginDependencies> login = std::make_shared<RecordingLoginDependencies>();
    std::shared_ptr<RecordingPreparationDependencies> preparation =
        std::make_shared<RecordingPreparationDependencies>();
    // Here too the member and the operation share a name: the first names the fake, the second the
    // scripted call within it.
    std::shared_ptr<RecordingPermissionSetNameListing> permission_set_name_listing =
        std::make_shared<RecordingPermissionSetNameListing>();
    std::shared_ptr<RecordingSchemaDependencies> schema = std::make_shared<RecordingSchemaDependencies>();
    std::shared_ptr<RecordingBundleDependencies> bundle = std::make_shared<RecordingBundleDependencies>();
    // A test that wants another implementation for one group can use that in place of the member
    // here and keep the remaining fakes, since no fake refers to another.
    std::shared_ptr<RecordingProcedureVersionDependencies> procedure_versions =
        std::make_shared<RecordingProcedureVersionDependencies>();
};

}  // namespace ambrel::testing
