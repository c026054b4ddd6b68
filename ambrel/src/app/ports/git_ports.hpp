#pragma once

// The twelve git ports of the application service: branch listings, what a compare reads of its git
// sides, the workspace of a git compare, the commit of a deploy, repository inspection and creation,
// container documents of a repository and their merge, and the check of a git target.
//
// Every operation may be called any number of times and from several threads at once. Failures are
// WorkflowFailure values; `repo_init_check` cannot fail. Tokens are borrowed for one call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/compare/compare_selection.hpp"
#include "app/ports/kept_sources.hpp"
#include "app/ports/port_result.hpp"
#include "cli/catalogs/salesforce_object.hpp"
#include "component_source/component_source.hpp"
#include "deployment/git_deploy/summary.hpp"
#include "domain/cancellation.hpp"
#include "domain/difference.hpp"
#include "domain/fls.hpp"
#include "domain/permission.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "git/inspection.hpp"
#include "git/source_files.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "metadata_types/metadata_type.hpp"

namespace ambrel::app::ports {

// A Profile or PermissionSet document found in a repository.
struct FlsContainerFile {
    domain::FlsContainerKind kind = domain::FlsContainerKind::PermissionSet;
    std::string name;
    bool operator==(const FlsContainerFile&) const = default;
};

// What reading a branch for a compare left out: a component that cannot be compared is skipped whole. A
// name its type refuses (selected, or found in the branch's listing of a selected type) is one warning,
// and so is a component kept in two package directories; a component whose files cannot be given as they
// stand (an unsafe path, a document that is not UTF-8 or too large, a source file without its -meta.xml
// companion) is in `not_comparable` with the sentence saying why (a field by its full name,
// "{object}.{field}", while its object's other files are given); names that are not UTF-8 are only
// counted. `commit` is the commit read (for the working tree, the commit checked out then); none
// when the repository has no commit yet.
// Per type, each component name that cannot be compared with the sentence saying why.
using NotComparableRows = std::map<metadata_types::MetadataType, std::map<std::string, std::string>>;

struct GitMaterialization {
    std::vector<std::string> warnings;
    compare::CompareSelection skipped;
    std::map<metadata_types::MetadataType, std::map<std::string, std::string>> not_comparable;
    std::size_t names_not_utf8 = 0;
    std::optional<std::string> commit;
    // Of a source: the blob of each file and those it keeps executable, by the paths below main/default at which
    // the workspace received them.
    git::SourceFiles source_files;
    bool operator==(const GitMaterialization&) const = default;
};

// What a compare read of its git sides, held in memory: the components of each git side, those identical on
// both sides left unread. The compare's own; one thread.
class ComparedSources {
public:
    virtual ~ComparedSources() = default;
    // Whether the side is a git side, whose components these are.
    virtual bool holds(CompareSide side) const = 0;
    // The components of a type on a git side, as component reading reads a retrieved folder, without those
    // identical on both sides.
    virtual PortResult<std::vector<domain::MetadataComponent>> components(metadata_types::MetadataType type,
                                                                          CompareSide side) const = 0;
    // The names of the type's components whose files are the same blobs on both sides (none unless both are
    // git sides).
    virtual const std::set<std::string, std::less<>>& identical(metadata_types::MetadataType type) const = 0;
    // What the steps after the compare need; the texts read for the compare are dropped.
    virtual std::shared_ptr<const KeptSources> keep() = 0;
};

// What a compare read of its git sides: what each git side left out, and the components read.
struct GitCompareReading {
    std::optional<GitMaterialization> source;
    std::optional<GitMaterialization> target;
    std::unique_ptr<ComparedSources> sources;
};

// The verdict on a git target: valid, or refused with the text shown to the user. (A check that could
// not be made is a WorkflowFailure instead.)
struct GitTargetCheck {
    std::optional<std::string> refusal;

    static GitTargetCheck valid() { return {}; }
    static GitTargetCheck refused(std::string text) { return GitTargetCheck{std::move(text)}; }
    bool is_valid() const noexcept { return !refusal.has_value(); }
    bool operator==(const GitTargetCheck&) const = default;
};

class GitDependencies {
public:
    virtual ~GitDependencies() = default;

    // The members of the type a git source lists; with a git target, also those the target keeps that the source
    // may keep where a compare cannot read them (behind a symbolic link on the way, say), whose rows the compare
    // then gives NOT_COMPARABLE naming why.
    virtual PortResult<std::vector<cli::catalogs::SalesforceObject>> git_component_listing(
        const endpoint::DeployEndpoint& endpoint, const std::optional<endpoint::DeployEndpoint>& target,
        metadata_types::MetadataType type, const domain::CancellationToken& token) const = 0;
    // Reads the selected components of the git sides of a compare (at least one of the two endpoints
    // is git) into memory, nothing written anywhere: a target branch without sfdx-project.json holds
    // nothing, such a source fails. With a git target, each selected bundle's file that the rules of a git
    // side exclude where that side keeps the bundle is part of neither side's compare (a deploy to the
    // branch neither writes nor removes it): it is taken out of the git sides and, for an org source, out of
    // `org_source_folder`, its retrieved metadata folder. Components identical on both sides are left
    // unread, but for the types `whole` names. Read below `roots` (the metadata folders an org side's
    // retrieve would fill), each component keeps the path it would have there. With two git sides, the rows
    // that one side may keep behind a symbolic link on the way to a package directory that is not its default
    // one, where the other keeps them, are the target's not comparable rows, each with the link sentence.
    virtual PortResult<GitCompareReading> git_compare_reading(
        const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
        const compare::CompareSelection& selection, const std::set<metadata_types::MetadataType>& whole,
        const std::array<std::filesystem::path, 2>& roots,
        const std::optional<std::filesystem::path>& org_source_folder,
        const domain::CancellationToken& token) const = 0;
    virtual PortResult<std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace>> workspace_creation()
        const = 0;
    // `compared_commit` is the commit the compare read of the target (none: the repository had no
    // commit then); a destination changed on the branch since is refused, and nothing is written.
    // `source_files` are what a git source keeps of the files the compare read (GitMaterialization::source_files).
    virtual PortResult<deployment::git_deploy::GitDeploySummary> git_commit(
        const endpoint::DeployEndpoint& target, const std::vector<domain::ComponentDifference>& rows,
        const ContainerDocuments& container_documents, const std::string& source_label,
        const std::optional<std::string>& compared_commit, const git::SourceFiles& source_files,
        const domain::CancellationToken& token) const = 0;
    // The token stops the git runs of the inspection, the creation and the target check.
    virtual PortResult<git::GitRepoInspection> repo_inspection(const std::filesystem::path& folder,
                                                               const domain::CancellationToken& token) const = 0;
    // Cannot fail; the token stops its version probe (then false).
    virtual bool repo_init_check(const std::filesystem::path& folder, const domain::CancellationToken& token) const = 0;
    virtual PortResult<git::GitRepoInspection> repo_initialization(const std::filesystem::path& folder,
                                                                   const domain::CancellationToken& token) const = 0;
    virtual PortResult<std::vector<FlsContainerFile>> git_container_listing(
        const endpoint::DeployEndpoint& endpoint, const domain::CancellationToken& token) const = 0;
    virtual PortResult<ContainerDocuments> git_container_reading(const endpoint::DeployEndpoint& endpoint,
                                                                 const std::vector<ContainerKey>& containers,
                                                                 const domain::CancellationToken& token) const = 0;
    virtual PortResult<MergedContainers> container_document_merge(const ContainerDocuments& source,
                                                                  const ContainerDocuments& target,
                                                                  const domain::SelectedPermissions& permissions,
                                                                  domain::FlsMode fls_mode) const = 0;
    virtual PortResult<ContainerDocuments> container_document_reading(
        const endpoint::DeployEndpoint& endpoint, const std::vector<domain::FlsContainer>& containers,
        const std::set<domain::PermissionSubject>& subjects, const domain::CancellationToken& token) const = 0;
    virtual PortResult<GitTargetCheck> git_target_validation(const endpoint::DeployEndpoint& endpoint,
                                                             const domain::CancellationToken& token) const = 0;
};

}  // namespace ambrel::app::ports
