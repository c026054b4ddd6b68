/*
 * Builds the ports that synchronise field permissions and match profiles and permission sets
 * between two sides, with the helpers that read and merge the documents of such containers. A side
 * is either an org, read through the Salesforce CLI under its username, or a git branch, read
 * through an index of its files; the helpers branch on this and give both the same result types.
 * Each port call binds the git gateway to its own token and keeps it, with the catalogue and the
 * opened sides, in local variables, because later steps still read through them. Errors of the
 * called services are mapped to WorkflowFailure here, mostly by the functions of failure_mapping.
 */
#include "wiring/fls_ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "deployment/deploy_gateway/gateway.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/permission_batch/batch_deployer.hpp"
#include "diagnostics/sanitize.hpp"
#include "metadata/permissions/permission_models/permission_component_key.hpp"
#include "metadata/permissions/permission_retrieve/permission_retrieve_service.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"
#include "wiring/failure_mapping.hpp"

namespace ambrel::server::wiring {
namespace {

using app::WorkflowFailure;
using app::ports::PortResult;
using deployment::fls_catalog::SfFlsContainerCatalog;
using deployment::fls_synchronizer::FlsSyncError;
using deployment::fls_synchronizer::FlsSynchronizer;
using domain::CancellationToken;
using endpoint::DeployEndpoint;
using metadata::permissions::permission_models::PermissionComponentKey;

constexpr std::string_view kNamespaceSeparator = "__";

// A catalogue failure travels as the synchroniser's, so that cancellation and texts map alike.
WorkflowFailure catalog_failure(deployment::fls_catalog::FlsCatalogError error) {
    return fls_to_failure(FlsSyncError(FlsSyncError::Catalog{std::move(error)}), std::nullopt);
}

// The permission deploy gateway of a synchronisation: no tests, neither flag.
std::shared_ptr<deployment::deploy_gateway::SfCliMetadataDeployGateway> permission_deploy_gateway(
    std::shared_ptr<const cli::SfCliGateway> sf) {
    deployment::deploy_gateway::DeployOptions options;
    options.timeout = kPermissionDeployTimeout;
    options.cli_state_folder = cli_state_folder();
    return std::make_shared<deployment::deploy_gateway::SfCliMetadataDeployGateway>(options, std::move(sf));
}

// A choice that a git target keeps under a name that differs only in letter case (sales where it
// keeps Sales, a profile admin beside Admin) is refused with the sentence its deploy would give: the org
// reads the two as one container, so the deploy would write a second document of it.
void refuse_other_letter_case(std::vector<domain::FlsContainerChoice>& choices,
                              const std::vector<domain::FlsContainer>& kept, const GitSide& target) {
    using diagnostics::sanitize::replace_control_characters;
    for (domain::FlsContainerChoice& choice : choices) {
        // Folded once for the choice and then compared with each kept container's folded name.
        const std::string folded = text::fold_case(choice.api_name);
        // The same kind is required, so a permission set sales does not clash with a profile
        // Sales. An exact match is passed over and the search goes on: a choice Sales stays
        // selectable when the target keeps just Sales, but is refused when the target keeps both
        // Sales and sales.
        const auto other = std::ranges::find_if(kept, [&](const domain::FlsContainer& container) {
            return container.kind == choice.kind && container.api_name != choice.api_name &&
                   text::fold_case(container.api_name) == folded;
        });
        if (other == kept.end()) continue;
        const auto relative = git::fls::container_relative_path(choice.kind, choice.api_name);
        const auto other_relative = git::fls::container_relative_path(other->kind, other->api_name);
        // Both paths are needed to name the two files in the reason. Without them, or when the
        // index has no place for the other file, the choice stays as the matching left it.
        if (!relative || !other_relative) continue;
        const std::vector<git::ComponentLocation> places = target.index->locations_of(*other_relative);
        if (places.empty()) continue;
        // Where the deploy would write the chosen one: where the target keeps it, else below main/default
        // of the default package directory.
        const std::vector<git::ComponentLocation> own = target.index->locations_of(*relative);
        // With force-app as the default package directory and no file of the chosen name yet, the
        // path begins with force-app/main/default/. If the target already has the file, its first
        // known location is used, wherever it lies. The at call throws std::out_of_range if the
        // default directory is not among the package directories.
        const std::string written =
            own.empty()
                ? fmt::format("{}/{}/{}", target.project.package_directories.at(target.project.default_directory),
                              git::kMainDefault, *relative)
                : own.front().path;
        // The choice stays in the list with its reason, so it can be shown as blocked and does not
        // just vanish.
        choice.selectable = false;
        // The reason takes its values in this order: kind, chosen name, branch label, path the
        // target keeps, path the deploy would write. The names and paths come from repositories
        // and orgs, so control characters are replaced before they enter the message. The format
        // is read at run time, so a placeholder without a value throws fmt::format_error and is
        // not caught by the compiler.
        choice.block_reason = fmt::format(
            fmt::runtime(deployment::git_deploy::kOtherLetterCaseReason),
            choice.kind == domain::FlsContainerKind::Profile ? "Profile" : "PermissionSet",
            replace_control_characters(choice.api_name), replace_control_characters(target.reader->branch_label()),
            replace_control_characters(places.front().path), replace_control_characters(written));
    }
}

}  // namespace

// Gives the username of an org endpoint. A git endpoint and an org whose username is empty or only
// white space get the same Validation failure, so callers can pass the result to the CLI without
// testing it again.
PortResult<std::string> require_org_username(const DeployEndpoint& endpoint) {
    const auto* org = endpoint.org();
    if (org == nullptr || text::is_blank(org->org.username)) {
        return std::unexpected(WorkflowFailure::single(app::FailureKind::Validation, kOrgEndpointRequired));
    }
    return org->org.username;
}

// Builds a container from a file's kind and name alone. There is no org record to take an id or a
// label from, so the id is formatted from the kind and the name, and the label repeats the name.
domain::FlsContainer git_container(const git::FlsContainerFile& file) {
    domain::FlsContainer container;
    container.id = fmt::format(fmt::runtime(kGitContainerIdFormat), domain::name(file.kind), file.name);
    container.api_name = file.name;
    container.label = file.name;
    // The text before the first separator is the prefix: acme__Sales gives acme, and
    // acme__Sales__x gives acme too. A name without a separator, such as Sales, leaves the prefix
    // unset.
    if (const std::size_t separator = file.name.find(kNamespaceSeparator); separator != std::string::npos) {
        container.namespace_prefix = file.name.substr(0, separator);
    }
    container.kind = file.kind;
    container.retrievable = true;
    return container;
}

// Lists one side's containers, together with the opened git side if there is one. An org gives its
// containers and no side. A branch that opens without a project gives an empty list and no side,
// so a missing side does not prove that the endpoint is an org; callers that need to know ask the
// endpoint.
PortResult<std::pair<std::vector<domain::FlsContainer>, std::optional<GitSide>>> side_containers_with_project(
    const SfFlsContainerCatalog& catalog, const git::GitGateway& git, const DeployEndpoint& endpoint,
    git::BranchSide side, const CancellationToken& token, GitSnapshots* snapshots) {
    using Answer = std::pair<std::vector<domain::FlsContainer>, std::optional<GitSide>>;
    if (const auto* branch = endpoint.git()) {
        auto opened = git_side(git, branch->repository, branch->branch, side, snapshots);
        if (!opened) return std::unexpected(std::move(opened.error()));
        // Opening succeeded but there is no project to index, which counts as having no containers
        // and not as a failure.
        if (!*opened) return Answer{};
        auto files = git::fls::list_containers(*(*opened)->index);
        if (!files) return std::unexpected(git_to_failure(std::move(files.error())));
        std::vector<domain::FlsContainer> containers;
        containers.reserve(files->size());
        for (const git::FlsContainerFile& file : *files) containers.push_back(git_container(file));
        // The side is handed on so that callers can read documents or file locations later without
        // opening the branch again. Its index is still needed by the listing above, so it is moved
        // last.
        return Answer{std::move(containers), std::move(*opened)};
    }
    auto username = require_org_username(endpoint);
    if (!username) return std::unexpected(std::move(username.error()));
    // The token is passed to the catalogue here, while the git path above takes none: its gateway
    // comes from the caller already bound to one.
    auto containers = catalog.containers(*username, token);
    if (!containers) return std::unexpected(catalog_failure(std::move(containers.error())));
    return Answer{std::move(*containers), std::nullopt};
}

// Gives the synchroniser the source documents up front when the source is a git branch. With an
// org source it comes back unchanged.
PortResult<FlsSynchronizer> apply_git_source_documents(FlsSynchronizer synchronizer, const DeployEndpoint& source,
                                                       const git::GitGateway& git, GitSnapshots* snapshots) {
    const auto* side = source.git();
    if (side == nullptr) return synchronizer;
    auto opened = git_side(git, side->repository, side->branch, git::BranchSide::Source, snapshots);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Refers into opened, which must therefore outlive the reads below.
    const GitSide& repository = **opened;
    auto files = git::fls::list_containers(*repository.index);
    if (!files) return std::unexpected(git_to_failure(std::move(files.error())));
    // Every container is preset, chosen or not: the synchroniser applies the choice.
    std::vector<git::FlsContainerId> ids;
    ids.reserve(files->size());
    for (const git::FlsContainerFile& file : *files) ids.emplace_back(file.kind, file.name);
    auto documents = git::fls::read_documents(*repository.index, ids);
    if (!documents) return std::unexpected(git_to_failure(std::move(documents.error())));
    deployment::fls_synchronizer::PresetDocuments preset;
    // The text is moved into the preset, which is why the entries are taken by non-const
    // reference; the key is made anew from the kind and name.
    for (auto& [id, text] : *documents) {
        // A file named only by white space gives no container name; it is refused as a value.
        if (text::is_blank(id.second)) {
            return std::unexpected(fls_to_failure(deployment::fls_synchronizer::FlsSyncError::message(
                std::string(metadata::permissions::permission_models::kBlankFullNameMessage))));
        }
        preset.emplace(PermissionComponentKey::create(id.first, id.second), std::move(text));
    }
    return std::move(synchronizer).with_source_documents(std::move(preset));
}

// Without a source repository, source_licenses answers an empty map. The target's licence names
// are read from the org under target_username.
CliContainerLicenses::CliContainerLicenses(std::string target_username, std::optional<GitSide> source_repository,
                                           const cli::SfCliGateway& sf)
    : target_username_(std::move(target_username)),
      source_repository_(std::move(source_repository)),
      catalog_(sf, kContainerCatalogTimeout) {}

// Reads the licence that each source document names. The token parameter goes unused: the only
// outside work is the git read, which runs through the gateway that the repository was opened
// with.
std::expected<deployment::fls_synchronizer::LicenseMap, deployment::fls_synchronizer::LicenseChannelFailure>
CliContainerLicenses::source_licenses(const std::vector<deployment::fls_synchronizer::ContainerRef>& containers,
                                      const CancellationToken&) const {
    deployment::fls_synchronizer::LicenseMap licenses;
    if (!source_repository_) return licenses;
    auto documents = git::fls::read_documents(*source_repository_->index, containers);
    if (!documents) {
        // The flag false marks an ordinary failure, and the text is the first message of the
        // mapped git error. target_licenses sets the flag to true, with no text, for a cancelled
        // run.
        return std::unexpected(deployment::fls_synchronizer::LicenseChannelFailure{
            false, git_to_failure(std::move(documents.error())).first_message()});
    }
    for (const auto& [id, document] : *documents) {
        // A document that names no licence gets no entry, so a missing id in the map means that no
        // licence was found, not that the container is unknown.
        if (auto license = deployment::fls_synchronizer::source_document_license(document)) {
            licenses.emplace(id, std::move(*license));
        }
    }
    return licenses;
}

// Asks the target org for the names of its licences. Cancellation is split off before the mapping,
// because the failure type carries it as a flag and the mapping's first message alone would lose
// it.
std::expected<std::set<std::string>, deployment::fls_synchronizer::LicenseChannelFailure>
CliContainerLicenses::target_licenses(const CancellationToken& token) const {
    auto names = catalog_.license_names(target_username_, token);
    if (names) return std::move(*names);
    if (names.error().is_cancelled())
        return std::unexpected(deployment::fls_synchronizer::LicenseChannelFailure{true, {}});
    return std::unexpected(deployment::fls_synchronizer::LicenseChannelFailure{
        false, catalog_failure(std::move(names.error())).first_message()});
}

// The returned callable holds its own copies of what it takes from the context and keeps no
// reference to the context itself. The locals it makes on each call (gateway, location, catalogue,
// services) must stay in scope until sync has returned, since they are handed to one another by
// reference.
PortFunction<&app::ports::CorePorts::fls_synchronization> build_sync_fls(const WiringContext& context) {
    return [root = context.workspace_root, progress = context.progress, sf = context.sf, git = context.git,
            snapshots = context.git_snapshots](
               const DeployEndpoint& source, const DeployEndpoint& target,
               const domain::SelectedPermissions& permissions, domain::FlsMode mode,
               const app::ports::ContainerSelection& containers,
               const CancellationToken& token) -> PortResult<deployment::fls_synchronizer::FlsSyncOutcome> {
        progress->report(progress::ProgressStage::SynchronizingFls);
        auto deploy_gateway = permission_deploy_gateway(sf);
        auto location = workspace_location(root);
        // The temporary folder is settled before the endpoints are looked at, so with both a bad
        // folder and a bad target the folder's failure is the one reported.
        if (!location) return std::unexpected(WorkflowFailure::operation(location.error()));
        auto deployer =
            deployment::permission_batch::SfCliPermissionComponentBatchDeployer::create(*deploy_gateway, *location);
        const SfFlsContainerCatalog catalog(*sf, kContainerCatalogTimeout);
        const auto retrieve_service =
            metadata::permissions::permission_retrieve::PermissionMetadataRetrieveService::create(*sf, *location);
        // The target must be an org here; a git target ends with the Validation failure of
        // require_org_username.
        auto target_username = require_org_username(target);
        if (!target_username) return std::unexpected(std::move(target_username.error()));
        // A git source's documents are preset below, so its side runs under the target's name.
        auto source_username = source.is_git() ? target_username : require_org_username(source);
        if (!source_username) return std::unexpected(std::move(source_username.error()));
        // Making the licence channel does no work, so it can be handed over at construction.
        const CliContainerLicenses licenses(*target_username, std::nullopt, *sf);
        // Bound to this call's token, so cancelling one synchronisation leaves the gateway shared
        // by other calls alone.
        const git::GitGateway bound_git = git->with_token(token);
        auto synchronizer = apply_git_source_documents(
            FlsSynchronizer(*source_username, *target_username, catalog, retrieve_service, deployer, &licenses), source,
            bound_git, snapshots.get());
        // A failed read of the git source ends the call here, before sync has been started.
        if (!synchronizer) return std::unexpected(std::move(synchronizer.error()));
        auto rows = synchronizer->sync(permissions, mode, containers, token);
        // The failure carries the synchroniser's error and, if closing its workspace failed too,
        // that error as well. Both are passed on, so the second text follows the first.
        if (!rows)
            return std::unexpected(fls_to_failure(std::move(rows.error().error), std::move(rows.error().workspace)));
        return std::move(*rows);
    };
}

// Lists the source side, then the target side, then matches them. The steps run one after the
// other, so when both sides would fail the source's failure is reported. Licences take part for an
// org target, and the check for letter case for a git target with a project.
PortFunction<&app::ports::CorePorts::container_matching> build_container_matching(const WiringContext& context) {
    return [progress = context.progress, sf = context.sf, git = context.git, snapshots = context.git_snapshots](
               const DeployEndpoint& source, const DeployEndpoint& target,
               const CancellationToken& token) -> PortResult<std::vector<domain::FlsContainerChoice>> {
        progress->report(progress::ProgressStage::MatchingFlsContainers);
        const SfFlsContainerCatalog catalog(*sf, kContainerCatalogTimeout);
        // The sides' readers borrow the gateway: it lives as long as they do.
        const git::GitGateway bound_git = git->with_token(token);
        auto source_side =
            side_containers_with_project(catalog, bound_git, source, git::BranchSide::Source, token, snapshots.get());
        if (!source_side) return std::unexpected(std::move(source_side.error()));
        // A target branch without sfdx-project.json simply has no containers yet.
        auto target_side =
            side_containers_with_project(catalog, bound_git, target, git::BranchSide::Target, token, snapshots.get());
        if (!target_side) return std::unexpected(std::move(target_side.error()));
        // Moves the list out but leaves the pair's second part, the opened git side, in place for
        // the later steps. The list is moved again into the matching, so the copy for the letter
        // case check has to be taken before that.
        std::vector<domain::FlsContainer> target_containers = std::move(target_side->first);
        // A git target's containers, to refuse the choices it keeps in another letter case once matched.
        const std::vector<domain::FlsContainer> kept_containers =
            target_side->second ? target_containers : std::vector<domain::FlsContainer>();
        // Stays empty for a git target, and the matching then gets a null licence channel.
        std::optional<CliContainerLicenses> licenses;
        if (target.is_org()) {
            auto username = require_org_username(target);
            if (!username) return std::unexpected(std::move(username.error()));
            // Hands the source's git side over to the licence channel; source_side->second must
            // not be read after this. For an org source it is empty, and the channel then reports
            // no source licences.
            licenses.emplace(std::move(*username), std::move(source_side->second), *sf);
        }
        // The channel is passed as a pointer into the optional above, which lives until the
        // matching has returned.
        auto choices = deployment::fls_synchronizer::match_fls_container_choices_from(
            std::move(source_side->first), std::move(target_containers), licenses ? &*licenses : nullptr, token);
        if (!choices) return std::unexpected(fls_to_failure(std::move(choices.error()), std::nullopt));
        // Runs last because it changes finished choices. A target branch without a project has no
        // side and no kept files, so there is nothing to clash with.
        if (target_side->second) refuse_other_letter_case(*choices, kept_containers, *target_side->second);
        return std::move(*choices);
    };
}

// Reads the full documents of the given containers. From git they come straight out of the
// branch's index; from an org they are retrieved into a temporary workspace, read into memory and
// returned as values, so the result does not depend on the workspace that is closed before
// returning.
PortResult<app::ports::ContainerDocuments> read_container_documents(
    const cli::SfCliGateway& sf, const git::GitGateway& git, const std::filesystem::path& workspace_root,
    const DeployEndpoint& endpoint, const std::vector<domain::FlsContainer>& containers,
    const std::set<domain::PermissionSubject>& subjects, const CancellationToken& token, GitSnapshots* snapshots) {
    if (const auto* side = endpoint.git()) {
        std::vector<git::FlsContainerId> ids;
        ids.reserve(containers.size());
        for (const domain::FlsContainer& container : containers) ids.emplace_back(container.kind, container.api_name);
        // The deploy reads the source's documents here; a branch without a project file has none to give.
        auto opened = git_side(git, side->repository, side->branch, git::BranchSide::Source, snapshots);
        if (!opened) return std::unexpected(std::move(opened.error()));
        auto documents = git::fls::read_documents(*(*opened)->index, ids);
        if (!documents) return std::unexpected(git_to_failure(std::move(documents.error())));
        return std::move(*documents);
    }
    auto username = require_org_username(endpoint);
    if (!username) return std::unexpected(std::move(username.error()));
    metadata::permissions::permission_retrieve::PermissionKeys keys;
    for (const domain::FlsContainer& container : containers) {
        keys.insert(PermissionComponentKey::create(container.kind, container.api_name));
    }
    // Without containers no workspace is made and no retrieve is run. The username has been
    // checked by then, so a blank one fails even for an empty list.
    if (keys.empty()) return app::ports::ContainerDocuments{};
    auto location = workspace_location(workspace_root);
    if (!location) return std::unexpected(WorkflowFailure::operation(location.error()));
    const auto service =
        metadata::permissions::permission_retrieve::PermissionMetadataRetrieveService::create(sf, *location);
    // The same org is given as source and as target, since the service expects two sides and this
    // call needs one; the loop below reads the source files alone.
    auto retrieved = service.retrieve(*username, *username, keys, {}, subjects, token);
    if (!retrieved) return std::unexpected(WorkflowFailure::operation(retrieved.error().message()));
    // The workspace goes with this call, whatever the reads below give.
    const auto close = [&retrieved] {
        // The result of closing is dropped on purpose of the cast: the documents, or the read
        // failure, are returned whether or not the clean-up worked. A retrieve that gave no
        // workspace has nothing to close.
        if (retrieved->workspace) (void)retrieved->workspace->close();
    };
    app::ports::ContainerDocuments documents;
    for (const auto& [key, path] : retrieved->source_files) {
        auto content = platform_fs::files::read_regular_file(path);
        // Bytes that are not valid UTF-8 are turned into an error code, so the test below handles
        // an unreadable file and a wrongly encoded one alike.
        if (content && !text::is_valid_utf8(*content)) {
            content = std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
        }
        if (!content) {
            // One bad file fails the whole call, and the documents read so far are discarded, so a
            // caller does not get a partial set. The workspace is closed first because this return
            // skips the close after the loop.
            close();
            return std::unexpected(WorkflowFailure::operation(content.error().message()));
        }
        documents.emplace(app::ports::ContainerKey{key.kind(), key.full_name()}, std::move(*content));
    }
    close();
    return documents;
}

// Merges the selected permissions through the synchroniser's own merge and reshapes its answer
// into the port's types. The inputs are const and stay as they are; the merged texts come back as
// new documents.
PortResult<app::ports::MergedContainers> merge_container_documents(const app::ports::ContainerDocuments& source,
                                                                   const app::ports::ContainerDocuments& target,
                                                                   const domain::SelectedPermissions& permissions,
                                                                   domain::FlsMode fls_mode) {
    auto merged = deployment::fls_synchronizer::merge_container_documents(source, target, permissions, fls_mode);
    if (!merged) return std::unexpected(fls_to_failure(std::move(merged.error()), std::nullopt));
    app::ports::MergedContainers out;
    out.documents = std::move(merged->documents);
    for (auto& [key, grants] : merged->changed) {
        // Indexing creates the entry even if the grants list is empty, so each container that the
        // merge reports as changed appears in the result.
        auto& changed = out.grants[key];
        changed.reserve(grants.size());
        // Each grant becomes a pair of subject and grant, in the order the merge gave them.
        for (auto& grant : grants) changed.emplace_back(std::move(grant.subject), std::move(grant.grant));
    }
    return out;
}

}  // namespace ambrel::server::wiring
