#include "wiring/git_ports.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

#include "concurrency/side_by_side.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "git/branch_name.hpp"
#include "git/container_documents.hpp"
#include "git/copy_plan.hpp"
#include "git/executable_files.hpp"
#include "git/fls.hpp"
#include "git/gateway.hpp"
#include "git/inspector.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "metadata_types/name_rules.hpp"
#include "platform_fs/below.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"
#include "wiring/compared_sources.hpp"
#include "wiring/failure_mapping.hpp"
#include "wiring/fls_ports.hpp"

namespace ambrel::server::wiring {
namespace {

using app::WorkflowFailure;
using app::ports::PortResult;
using domain::CancellationToken;
using endpoint::DeployEndpoint;
using progress::ProgressStage;

std::unexpected<WorkflowFailure> validation(std::string_view message) {
    return std::unexpected(WorkflowFailure::single(app::FailureKind::Validation, message));
}

std::unexpected<WorkflowFailure> git_failure(git::GitError error) {
    return std::unexpected(git_to_failure(std::move(error)));
}

class GitPorts final : public app::ports::GitDependencies {
public:
    GitPorts(std::shared_ptr<const cli::SfCliGateway> sf, std::shared_ptr<const git::GitGateway> git,
             std::filesystem::path workspace_root, std::shared_ptr<const progress::ProgressSink> progress,
             std::shared_ptr<GitSnapshots> snapshots)
        : sf_(std::move(sf)),
          git_(std::move(git)),
          root_(std::move(workspace_root)),
          progress_(std::move(progress)),
          snapshots_(std::move(snapshots)) {}

    PortResult<std::vector<cli::catalogs::SalesforceObject>> git_component_listing(
        const DeployEndpoint& endpoint, const std::optional<DeployEndpoint>& target, metadata_types::MetadataType type,
        const CancellationToken& token) const override {
        const auto* side = endpoint.git();
        if (side == nullptr) return validation(kNotGitSourceMessage);
        progress_->report(ProgressStage::ListingObjects, std::nullopt, std::nullopt, endpoint.label());
        const git::GitGateway git = git_->with_token(token);
        auto opened = git_side(git, side->repository, side->branch, git::BranchSide::Source, snapshots_.get());
        if (!opened) return std::unexpected(std::move(opened.error()));
        const git::ContainerDocuments documents = git::metadata_container_documents();
        auto listed = git::list_components(*(*opened)->index, type, documents);
        if (!listed) return git_failure(std::move(listed.error()));
        const auto* other = target ? target->git() : nullptr;
        if (other == nullptr) return std::move(*listed);
        // What the target keeps where the source cannot be read (behind a link on the way, say) is offered too:
        // its row is NOT_COMPARABLE, saying why, never silently absent. A target that cannot be read offers
        // nothing here; the compare says why.
        auto beside = git_side(git, other->repository, other->branch, git::BranchSide::Target, snapshots_.get());
        if (!beside) {
            if (token.is_cancelled()) return std::unexpected(std::move(beside.error()));
            return std::move(*listed);
        }
        if (!*beside) return std::move(*listed);
        auto kept = git::list_components(*(*beside)->index, type, documents);
        if (!kept) {
            if (token.is_cancelled()) return git_failure(std::move(kept.error()));
            return std::move(*listed);
        }
        std::set<std::string> names;
        for (const auto& object : *listed) names.insert(object.api_name);
        std::map<std::string, const cli::catalogs::SalesforceObject*> others;
        std::set<std::string> other_names;
        for (const auto& object : *kept) {
            others.emplace(object.api_name, &object);
            other_names.insert(object.api_name);
        }
        auto held =
            git::held_where_unread(*(*opened)->index, *(*beside)->index, type, names, other_names, documents, token);
        if (!held) return git_failure(std::move(held.error()));
        if (held->empty()) return std::move(*listed);
        for (const std::string& name : *held) listed->push_back(*others.at(name));
        std::ranges::sort(*listed, {}, &cli::catalogs::SalesforceObject::api_name);
        return std::move(*listed);
    }

    PortResult<app::ports::GitCompareReading> git_compare_reading(
        const DeployEndpoint& source, const DeployEndpoint& target, const app::compare::CompareSelection& selection,
        const std::set<metadata_types::MetadataType>& whole, const std::array<std::filesystem::path, 2>& roots,
        const std::optional<std::filesystem::path>& org_source_folder, const CancellationToken& token) const override {
        if (!source.is_git() && !target.is_git()) return validation(kNotGitSideMessage);
        const git::GitGateway git = git_->with_token(token);
        app::ports::GitCompareReading reading;
        // The sides of the compare, read through the operation's snapshots.
        std::array<std::optional<GitSide>, 2> sides;
        std::array<ComparedSideInfo, 2> info;
        const std::pair<const DeployEndpoint*, bool> endpoints[] = {{&source, false}, {&target, true}};
        // Both git sides are looked at at once; what each look found is said in the sides' order, each side's
        // progress once the side before it is open, as if they were opened in turn.
        std::array<std::optional<SideLook>, 2> looks;
        std::vector<std::function<void()>> opens;
        for (std::size_t k = 0; k < 2; ++k) {
            const auto [endpoint, target_side] = endpoints[k];
            if (!endpoint->is_git()) continue;
            opens.emplace_back([&, k, endpoint, target_side] { looks[k] = look_at_side(git, *endpoint, target_side); });
        }
        const std::size_t first = source.is_git() ? 0 : 1;
        if (!opens.empty()) {
            progress_->report(ProgressStage::RetrievingMetadata, std::nullopt, std::nullopt,
                              endpoints[first].first->label());
        }
        concurrency::side_by_side(opens);
        for (std::size_t k = 0; k < 2; ++k) {
            const auto [endpoint, target_side] = endpoints[k];
            info[k].root = roots[k];
            if (!endpoint->is_git()) continue;
            if (k != first) {
                progress_->report(ProgressStage::RetrievingMetadata, std::nullopt, std::nullopt, endpoint->label());
            }
            app::ports::GitMaterialization report;
            auto opened = open_side(git, *endpoint, *looks[k], report);
            if (!opened) return std::unexpected(std::move(opened.error()));
            info[k].git = true;
            if (*opened) {
                info[k].branch = std::string((*opened)->reader->branch_label());
                sides[k] = std::move(**opened);
            }
            (target_side ? reading.target : reading.source) = std::move(report);
        }
        const git::ContainerDocuments documents = git::metadata_container_documents();
        auto read = git::read_compared_sides(sides[0] ? sides[0]->index : nullptr, sides[1] ? sides[1]->index : nullptr,
                                             selection, documents, whole,
                                             source.is_git() ? std::nullopt : org_source_folder, token);
        if (!read) return git_failure(std::move(read.error()));
        std::optional<git::ComparedSide>* compared[] = {&read->source, &read->target};
        std::optional<app::ports::GitMaterialization>* reports[] = {&reading.source, &reading.target};
        for (std::size_t k = 0; k < 2; ++k) {
            if (!sides[k] || !*compared[k]) continue;
            git::MaterializeReport& written = (*compared[k])->report;
            // The branch's listing left out the names its rule refuses: each is named once.
            for (const auto& [type, names] : selection) {
                auto refused = git::refused_member_names(*sides[k]->index, type, documents);
                if (!refused) return git_failure(std::move(refused.error()));
                for (const std::string& name : *refused) {
                    std::string warning = git::refused_member_warning(type, name);
                    if (std::ranges::find(written.warnings, warning) == written.warnings.end()) {
                        written.warnings.push_back(std::move(warning));
                    }
                }
            }
            app::ports::GitMaterialization& report = **reports[k];
            report.warnings.insert(report.warnings.end(), std::make_move_iterator(written.warnings.begin()),
                                   std::make_move_iterator(written.warnings.end()));
            report.skipped = std::move(written.skipped);
            report.not_comparable = std::move(written.unreadable);
            report.names_not_utf8 = written.names_not_utf8;
            // What the source keeps of its files, so that a deploy of its components commits their blobs and
            // executable bits as the source keeps them.
            if (k == 0) {
                auto files = git::source_files(*sides[k]->reader, sides[k]->project.package_directories);
                if (!files) return git_failure(std::move(files.error()));
                report.source_files = std::move(*files);
            }
        }
        // What one branch may keep behind a link to a package directory that is not its default one is named
        // from what the other keeps there.
        if (sides[0] && sides[1] && reading.target) {
            for (const auto& [side, other] :
                 {std::pair{sides[0]->index, sides[1]->index}, std::pair{sides[1]->index, sides[0]->index}}) {
                for (auto& [type, reasons] : git::held_behind_linked_directories(*side, *other, selection)) {
                    reading.target->not_comparable[type].merge(reasons);
                }
            }
        }
        // Against a side with no listing of its own (an org), what the source may keep behind a link on the way to
        // the selected types' places cannot be named component by component: each such link is said.
        if (sides[0] && !target.is_git() && reading.source) {
            std::set<metadata_types::MetadataType> types;
            for (const auto& [type, names] : selection) {
                if (!names.empty()) types.insert(type);
            }
            std::vector<std::string>& warnings = reading.source->warnings;
            for (std::string& warning : git::unlisted_behind_links(*sides[0]->index, types)) {
                if (std::ranges::find(warnings, warning) == warnings.end()) warnings.push_back(std::move(warning));
            }
        }
        reading.sources = make_compared_sources(std::move(*read), std::move(info),
                                                std::make_shared<const git::GitGateway>(git_->without_token()));
        return reading;
    }

    PortResult<std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace>> workspace_creation() const override {
        auto location = workspace_location(root_);
        if (!location) return std::unexpected(WorkflowFailure::operation(location.error()));
        auto workspace = metadata::retrieve::workspace::MetadataWorkspace::create(*location, kGitWorkspaceApiVersion);
        if (!workspace) return std::unexpected(WorkflowFailure::from_workspace_error(workspace.error()));
        return std::move(*workspace);
    }

    PortResult<deployment::git_deploy::GitDeploySummary> git_commit(
        const DeployEndpoint& target, const std::vector<domain::ComponentDifference>& rows,
        const app::ports::ContainerDocuments& container_documents, const std::string& source_label,
        const std::optional<std::string>& compared_commit, const git::SourceFiles& source_files,
        const CancellationToken& token) const override {
        const auto* side = target.git();
        if (side == nullptr) return validation(kNotGitTargetMessage);
        progress_->report(ProgressStage::DeployingPackage, std::nullopt, std::nullopt, target.label());
        const git::GitGateway git = git_->with_token(token);
        auto root = repository_root(git, side->repository);
        if (!root) return std::unexpected(std::move(root.error()));
        const std::filesystem::path base = root_ / kPortTempFolder;
        std::error_code error;
        std::filesystem::create_directories(base, error);
        if (error) return std::unexpected(WorkflowFailure::operation(error.message()));
        const git::ContainerDocuments documents = git::metadata_container_documents();
        const deployment::git_deploy::GitDeployOrchestrator orchestrator(git, base, documents);
        auto summary =
            orchestrator.deploy_with_fls(*root, side->branch, rows, container_documents, source_label, token,
                                         deployment::git_deploy::ComparedTarget{compared_commit}, source_files);
        if (!summary) return git_failure(std::move(summary.error()));
        return std::move(*summary);
    }

    PortResult<git::GitRepoInspection> repo_inspection(const std::filesystem::path& folder,
                                                       const CancellationToken& token) const override {
        const git::GitGateway git = git_->with_token(token);
        const git::GitRepoInspector inspector(git);
        // The run that finds the repository names its checked-out branch too.
        auto location = inspector.locate(folder, true);
        if (!location) return git_failure(std::move(location.error()));
        const std::filesystem::path& root = location->root;
        auto inspection = inspector.inspect(root, &*location);
        if (!inspection) return git_failure(std::move(inspection.error()));
        // What a deploy that was stopped left in the repository, said where the user looks at it.
        const auto [stopped, looked] = stopped_deploys(git, root);
        if (looked && !stopped->notice.empty()) inspection->stopped_deploy = stopped->notice;
        return std::move(*inspection);
    }

    bool repo_init_check(const std::filesystem::path& folder, const CancellationToken& token) const override {
        return git::GitRepoInspector(git_->with_token(token)).can_initialize(folder);
    }

    PortResult<git::GitRepoInspection> repo_initialization(const std::filesystem::path& folder,
                                                           const CancellationToken& token) const override {
        if (auto created = git::GitRepoInspector(git_->with_token(token)).initialize_repository(folder); !created) {
            return git_failure(std::move(created.error()));
        }
        return repo_inspection(folder, token);
    }

    PortResult<std::vector<app::ports::FlsContainerFile>> git_container_listing(
        const DeployEndpoint& endpoint, const CancellationToken& token) const override {
        const auto* side = endpoint.git();
        if (side == nullptr) return validation(kNotGitSideMessage);
        const git::GitGateway git = git_->with_token(token);
        auto opened = git_side(git, side->repository, side->branch, git::BranchSide::Target, snapshots_.get());
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (!*opened) return std::vector<app::ports::FlsContainerFile>{};
        auto listed = git::fls::list_containers(*(*opened)->index);
        if (!listed) return git_failure(std::move(listed.error()));
        std::vector<app::ports::FlsContainerFile> files;
        files.reserve(listed->size());
        for (git::FlsContainerFile& file : *listed) files.push_back({file.kind, std::move(file.name)});
        return files;
    }

    PortResult<app::ports::ContainerDocuments> git_container_reading(
        const DeployEndpoint& endpoint, const std::vector<app::ports::ContainerKey>& containers,
        const CancellationToken& token) const override {
        const auto* side = endpoint.git();
        if (side == nullptr) return validation(kNotGitSideMessage);
        const git::GitGateway git = git_->with_token(token);
        auto opened = git_side(git, side->repository, side->branch, git::BranchSide::Target, snapshots_.get());
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (!*opened) return app::ports::ContainerDocuments{};
        auto documents = git::fls::read_documents(*(*opened)->index, containers);
        if (!documents) return git_failure(std::move(documents.error()));
        return std::move(*documents);
    }

    PortResult<app::ports::MergedContainers> container_document_merge(const app::ports::ContainerDocuments& source,
                                                                      const app::ports::ContainerDocuments& target,
                                                                      const domain::SelectedPermissions& permissions,
                                                                      domain::FlsMode fls_mode) const override {
        return merge_container_documents(source, target, permissions, fls_mode);
    }

    PortResult<app::ports::ContainerDocuments> container_document_reading(
        const DeployEndpoint& endpoint, const std::vector<domain::FlsContainer>& containers,
        const std::set<domain::PermissionSubject>& subjects, const CancellationToken& token) const override {
        return read_container_documents(*sf_, git_->with_token(token), root_, endpoint, containers, subjects, token,
                                        snapshots_.get());
    }

    PortResult<app::ports::GitTargetCheck> git_target_validation(const DeployEndpoint& endpoint,
                                                                 const CancellationToken& token) const override {
        const auto* side = endpoint.git();
        if (side == nullptr) return app::ports::GitTargetCheck::valid();
        const git::GitGateway git = git_->with_token(token);
        const git::GitRepoInspector inspector(git);
        // One run finds the repository, tells whether it is bare and reads HEAD's commit; a repository
        // without a commit fails it and is asked step by step.
        auto location = inspector.locate(side->repository, true);
        if (!location) return git_failure(std::move(location.error()));
        if (location->bare) return app::ports::GitTargetCheck::refused(std::string(kBareTargetRefusal));
        const std::filesystem::path& root = location->root;
        const endpoint::GitBranchRef& branch = side->branch;
        // Every name the deploy would hand to git is checked now, the way the deploy checks it again.
        std::vector<std::pair<std::string_view, git::BranchRole>> names;
        if (branch.create) {
            names.emplace_back(branch.local_name(), git::BranchRole::New);
            if (branch.base) names.emplace_back(*branch.base, git::BranchRole::Base);
        } else if (branch.remote) {
            names.emplace_back(branch.name, git::BranchRole::Remote);
        } else {
            // A repository without a commit has no branch yet: its first commit makes the named one.
            bool has_commit = location->head_commit.has_value();
            if (!has_commit) {
                auto head = git.execute(root, {"rev-parse", "--verify", "--quiet", "HEAD"});
                if (!head) return git_failure(git::GitError::from_gateway(head.error()));
                has_commit = head->exit_code == 0;
            }
            names.emplace_back(branch.name, has_commit ? git::BranchRole::Local : git::BranchRole::New);
        }
        for (const auto& [name, role] : names) {
            auto verified = inspector.verify_branch(root, name, role);
            if (verified) continue;
            if (verified.error().kind() != git::GitError::Kind::CommandFailed)
                return git_failure(std::move(verified.error()));
            std::string refusal = verified.error().message();
            // The first commit names the branch it makes: an invalid name there reads as any other branch's.
            if (role == git::BranchRole::New && !branch.create && refusal == git::kInvalidNewBranchSentence) {
                refusal = std::string(git::kInvalidBranchSentence);
            }
            return app::ports::GitTargetCheck::refused(std::move(refusal));
        }
        return app::ports::GitTargetCheck::valid();
    }

private:
    // A git side of a compare through the operation's snapshot, its commit and the notice of a stopped deploy
    // going into `report`: none for a target branch without sfdx-project.json, which compares as empty (such
    // a source fails); a working tree holding changes a stopped deploy left is never read as the branch.
    //
    // The look is made by `look_at_side` (its git runs read only; any thread); `open_side` takes the side out of it,
    // the sides in turn. What stopped deploys left is looked for there, one side after the other, for the look
    // settles what holds nothing of the user's: two sides of one repository never settle it at once.
    struct SideLook {
        PortResult<std::shared_ptr<const GitSnapshot>> snapshot;
        PortResult<std::optional<GitSide>> opened = std::optional<GitSide>();
    };

    SideLook look_at_side(const git::GitGateway& git, const DeployEndpoint& endpoint, bool target_side) const {
        const auto* side = endpoint.git();
        SideLook look{.snapshot = git_snapshot(git, side->repository, side->branch, snapshots_.get())};
        if (!look.snapshot) return look;
        look.opened = git_side(git, side->repository, side->branch,
                               target_side ? git::BranchSide::Target : git::BranchSide::Source, snapshots_.get());
        return look;
    }

    PortResult<std::optional<GitSide>> open_side(const git::GitGateway& git, const DeployEndpoint& endpoint,
                                                 SideLook& look, app::ports::GitMaterialization& report) const {
        const auto* side = endpoint.git();
        // The commit read goes back with the files, so that a deploy can tell whether the branch moved.
        if (!look.snapshot) return std::unexpected(look.snapshot.error());
        report.commit = (*look.snapshot)->commit();
        auto& opened = look.opened;
        if (!opened) return std::unexpected(std::move(opened.error()));
        // What a deploy that was stopped left in the repository is said once; a working tree that holds changes of
        // it that the branch lacks is never read as the branch.
        const std::filesystem::path& root = (*look.snapshot)->root();
        const auto [stopped, looked] = stopped_deploys(git, root);
        if (*opened && !(*opened)->reader->ref() &&
            deployment::git_deploy::reads_unsettled(*stopped, root,
                                                    fmt::format("refs/heads/{}", side->branch.local_name()))) {
            return std::unexpected(WorkflowFailure::operation(
                fmt::format("{} {}", stopped->notice,
                            fmt::format(fmt::runtime(deployment::git_deploy::kStoppedNotReadSentence),
                                        side->branch.local_name()))));
        }
        if (looked && !stopped->notice.empty()) report.warnings.push_back(stopped->notice);
        return std::move(opened);
    }

    // What deploys that were stopped left in the repository at `root`, looked for once per operation.
    std::pair<std::shared_ptr<const deployment::git_deploy::StoppedDeploys>, bool> stopped_deploys(
        const git::GitGateway& git, const std::filesystem::path& root) const {
        if (snapshots_) return snapshots_->stopped_deploys(git, root, root_ / kPortTempFolder);
        return GitSnapshots().stopped_deploys(git, root, root_ / kPortTempFolder);
    }

    std::shared_ptr<const cli::SfCliGateway> sf_;
    std::shared_ptr<const git::GitGateway> git_;
    std::filesystem::path root_;
    std::shared_ptr<const progress::ProgressSink> progress_;
    std::shared_ptr<GitSnapshots> snapshots_;
};

}  // namespace

PortResult<std::filesystem::path> repository_root(const git::GitGateway& gateway,
                                                  const std::filesystem::path& repository) {
    auto location = git::GitRepoInspector(gateway).locate(repository);
    if (!location) return git_failure(std::move(location.error()));
    return std::move(location->root);
}

PortResult<std::unique_ptr<git::GitContentReader>> git_reader(const git::GitGateway& gateway,
                                                              const std::filesystem::path& root,
                                                              const endpoint::GitBranchRef& branch,
                                                              const git::RepositoryLocation* location) {
    const git::GitRepoInspector inspector(gateway);
    const auto verified = [&](std::string_view name, git::BranchRole role) -> PortResult<git::VerifiedBranch> {
        auto found = inspector.resolve_branch(root, name, role);
        if (!found) return git_failure(std::move(found.error()));
        return std::move(*found);
    };
    std::optional<std::string> ref;
    // The object id that show-ref printed for the branch's ref, which git reads as the branch's commit:
    // the ref needs no resolving of its own.
    std::optional<std::string> shown;
    const auto take = [&](git::VerifiedBranch found) {
        ref = std::move(found.ref);
        if (!found.object.empty()) shown = std::move(found.object);
    };
    if (branch.create) {
        if (auto fresh = verified(branch.local_name(), git::BranchRole::New); !fresh)
            return std::unexpected(fresh.error());
        ref = std::string(kHeadRef);
        if (branch.base) {
            auto base = verified(*branch.base, git::BranchRole::Base);
            if (!base) return std::unexpected(std::move(base.error()));
            take(std::move(*base));
        }
    } else if (branch.remote) {
        auto remote = verified(branch.name, git::BranchRole::Remote);
        if (!remote) return std::unexpected(std::move(remote.error()));
        take(std::move(*remote));
    } else {
        // The repository, not the request, says whether the branch is the one checked out now: only
        // then is the working tree read, uncommitted files included.
        bool bare = false;
        if (location != nullptr) {
            bare = location->bare;
        } else {
            auto asked = inspector.is_bare(root);
            if (!asked) return git_failure(std::move(asked.error()));
            bare = *asked;
        }
        std::optional<std::string> current;
        if (!bare && location != nullptr && location->current_known) {
            current = location->current;
        } else if (!bare) {
            auto checked_out = inspector.current_branch(root);
            if (!checked_out) return git_failure(std::move(checked_out.error()));
            current = std::move(*checked_out);
        }
        if ((!current || *current != branch.name) && location != nullptr && location->branch) {
            take(*location->branch);
        } else if (!current || *current != branch.name) {
            auto local = verified(branch.name, git::BranchRole::Local);
            if (!local) return std::unexpected(std::move(local.error()));
            take(std::move(*local));
        } else if (!git::branch_name::is_branch_name(branch.name)) {
            return git_failure(git::GitError::command_failed(std::string(git::kInvalidBranchSentence)));
        }
    }
    if (shown) {
        ref = std::move(*shown);
    } else if (ref) {
        // The ref is resolved once: every read of the side sees one commit, even when the branch moves
        // meanwhile. A ref that names no commit yet (an unborn HEAD) is read as it is.
        auto commit = git::gateway::resolve_commit(gateway, root, *ref);
        if (!commit) return git_failure(git::GitError::from_gateway(commit.error()));
        if (*commit) ref = std::move(**commit);
    }
    // Without a ref the working tree on disk is read, uncommitted files included. Messages name the
    // branch whose files are read: the chosen one, or the base of a branch still to be created.
    std::string label = branch.create ? branch.base.value_or(std::string(kHeadRef)) : branch.name;
    return std::make_unique<git::GitContentReader>(gateway, root, std::move(ref), std::move(label));
}

namespace {

// In the working tree, lists sfdx-project.json in one run with the paths its text on disk (read without following
// a link) names to list, so that the project file is judged as git would commit it and its package directories
// need no run of their own. What git then reads of the file decides: a file git takes otherwise (as the index
// holds it, or not at all) lists what it names in a run of its own. A file on disk that gives no project, or a
// run that fails, leaves the listing to the reads that follow, which meet any failure again.
void list_with_project_file(const git::GitContentReader& files, const std::filesystem::path& root) {
    auto text = platform_fs::below::read_file(root, git::kSfdxProjectFile, metadata_types::kMaxComponentDocumentBytes);
    if (!text) return;
    const auto project = git::SfdxProject::from_file(std::move(*text), git::BranchSide::Source, files.branch_label());
    if (!project) return;
    auto paths = git::ComponentIndex::listed_paths(files, *project);
    if (!paths) return;
    paths->emplace_back(git::kSfdxProjectFile);
    (void)files.ensure_listed_all(*paths);
}

}  // namespace

bool GitSnapshot::Token::is_cancelled() const {
    if (*stopped_) return true;
    std::lock_guard lock(mutex_);
    for (const domain::CancellationToken* caller : callers_) {
        if (caller->is_cancelled()) return true;
    }
    return false;
}

void GitSnapshot::Token::add(const domain::CancellationToken* token) {
    if (token == nullptr) return;
    std::lock_guard lock(mutex_);
    callers_.insert(token);
}

void GitSnapshot::Token::remove(const domain::CancellationToken* token) {
    if (token == nullptr) return;
    std::lock_guard lock(mutex_);
    if (auto found = callers_.find(token); found != callers_.end()) callers_.erase(found);
}

bool GitSnapshot::Relay::is_cancelled() const {
    std::shared_ptr<const Token> token;
    {
        std::lock_guard lock(mutex_);
        token = token_;
    }
    return token != nullptr && token->is_cancelled();
}

void GitSnapshot::Relay::follow(std::shared_ptr<const Token> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

GitSnapshot::GitSnapshot(const git::GitGateway& gateway, std::shared_ptr<StopFlag> stopped)
    : token_(std::make_shared<Token>(stopped ? std::move(stopped) : std::make_shared<StopFlag>(false))),
      gateway_(gateway.with_token(*token_)) {}

PortResult<std::shared_ptr<const GitSnapshot>> GitSnapshot::make(const git::GitGateway& gateway,
                                                                 const std::filesystem::path& repository,
                                                                 const endpoint::GitBranchRef& branch,
                                                                 std::shared_ptr<StopFlag> stopped,
                                                                 const GitSnapshot* earlier) {
    auto made = std::make_shared<GitSnapshot>(gateway.without_token(), std::move(stopped));
    // The caller's token stops the runs that make the snapshot.
    const domain::CancellationToken* caller = gateway.bound_token();
    made->token_->add(caller);
    auto opened = made->open(repository, branch, earlier);
    made->token_->remove(caller);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return made;
}

bool GitSnapshot::listed_commit() const noexcept {
    const Listing& listing = *listing_;
    const auto& ref = listing.reader->ref();
    return ref && git::gateway::is_object_id(*ref) && listing.project && !listing.ignore_failure && listing.index &&
           listing.index->has_value();
}

PortResult<void> GitSnapshot::open(const std::filesystem::path& repository, const endpoint::GitBranchRef& branch,
                                   const GitSnapshot* earlier) {
    // Only a local branch asks which branch is checked out. Its name, once git takes it for a branch name, is
    // resolved in the same run, where it names a commit; a name that fails here fails below, once the
    // repository is found.
    const git::GitRepoInspector inspector(gateway_);
    const bool local = !branch.create && !branch.remote;
    std::optional<std::string> ref;
    if (local) {
        if (auto valid = inspector.is_valid_branch_name(repository, branch.name); valid && *valid) {
            ref = fmt::format("{}{}", git::kLocalRefPrefix, branch.name);
        }
    }
    auto location = inspector.locate(repository, local, ref);
    if (!location) return git_failure(std::move(location.error()));
    // The listing's reader runs git as the latest snapshot that took the listing does.
    auto listing = std::make_shared<Listing>();
    listing->relay.follow(token_);
    listing->gateway = std::make_unique<const git::GitGateway>(gateway_.with_token(listing->relay));
    auto reader = git_reader(*listing->gateway, location->root, branch, &*location);
    if (!reader) return std::unexpected(std::move(reader.error()));
    root_ = location->root;
    // The commit read, so that a deploy can tell whether the branch moved since.
    if (const auto& read = (*reader)->ref(); read && git::gateway::is_object_id(*read)) {
        commit_ = *read;
        // A commit an earlier look at the side read is listed already.
        if (earlier != nullptr && earlier->listed_commit() && earlier->commit_ == commit_ && earlier->root_ == root_ &&
            earlier->listing_->reader->branch_label() == (*reader)->branch_label()) {
            listing_ = earlier->listing_;
            listing_->relay.follow(token_);
            return {};
        }
    } else if (!read && location->head_commit) {
        commit_ = *location->head_commit;
    } else if (!read) {
        auto head = git::gateway::resolve_commit(gateway_, location->root, kHeadRef);
        if (!head) return git_failure(git::GitError::from_gateway(head.error()));
        commit_ = std::move(*head);
    }
    listing->reader = std::move(*reader);
    listing_ = listing;
    const git::GitContentReader& files = *listing->reader;
    if (!files.ref()) list_with_project_file(files, root_);
    listing->project_file = files.read_file(git::kSfdxProjectFile);
    // A project is the same whichever side asks; only the sentences of a failure name the side.
    if (auto project =
            git::SfdxProject::from_file(listing->project_file, git::BranchSide::Source, files.branch_label())) {
        // One listing of every package directory and .forceignore serves every type, component and
        // document read later; a failure here is reported to every side that asks.
        if (auto listed = git::ComponentIndex::list(files, *project); !listed) {
            listing->index = std::unexpected(std::move(listed.error()));
        } else if (auto ignore = git::ComponentIndex::read_ignore(files, *project, git::BranchSide::Source)) {
            listing->index = git::ComponentIndex::build(files, *project, std::move(*ignore));
        } else if (ignore.error().kind() != git::GitError::Kind::UnusableSfdxProject) {
            listing->index = std::unexpected(std::move(ignore.error()));
        } else {
            // The file's own fault: its sentence names whichever side asks.
            auto as_target = git::ComponentIndex::read_ignore(files, *project, git::BranchSide::Target);
            support::require(!as_target, "a .forceignore that cannot be read reads for the target");
            listing->ignore_failure.emplace(std::move(ignore.error()), std::move(as_target.error()));
        }
        listing->project = std::move(*project);
    }
    return {};
}

PortResult<std::optional<GitSide>> GitSnapshot::side(const domain::CancellationToken* token,
                                                     git::BranchSide side) const {
    const Listing& listing = *listing_;
    if (!listing.project) {
        git::GitError error =
            git::SfdxProject::from_file(listing.project_file, side, listing.reader->branch_label()).error();
        // Only a missing project file makes a target empty: a project file that is there but unusable,
        // or that could not be read, fails the target as it fails the source.
        if (side == git::BranchSide::Target && error.kind() == git::GitError::Kind::NotAnSfdxProject) {
            return std::optional<GitSide>();
        }
        return git_failure(std::move(error));
    }
    if (listing.ignore_failure) {
        return git_failure(side == git::BranchSide::Source ? listing.ignore_failure->first
                                                           : listing.ignore_failure->second);
    }
    if (!*listing.index) return git_failure(listing.index->error());
    token_->add(token);
    std::shared_ptr<const void> caller(token, [token = token_](const void* held) {
        token->remove(static_cast<const domain::CancellationToken*>(held));
    });
    return GitSide{nullptr, listing.reader.get(), *listing.project, &**listing.index, std::move(caller)};
}

void GitSnapshots::operation_boundary(bool running) noexcept {
    std::map<std::string, std::shared_ptr<Slot>> dropped;
    {
        std::lock_guard lock(mutex_);
        running_ = running;
        dropped.swap(slots_);
    }
    {
        std::lock_guard lock(stopped_mutex_);
        stopped_.clear();
    }
    // A snapshot still in use by the ended operation's work, or still being made for it, stops its git
    // runs; its reader goes with the last side that holds it. The slot's own lock is not taken: it is
    // held for as long as a snapshot is being made, which may be as long as git takes.
    for (const auto& [key, slot] : dropped) *slot->stopped = true;
}

std::pair<std::shared_ptr<const deployment::git_deploy::StoppedDeploys>, bool> GitSnapshots::stopped_deploys(
    const git::GitGateway& gateway, const std::filesystem::path& root, const std::filesystem::path& base_directory) {
    const auto look = [&] {
        auto folders = deployment::git_deploy::read_repository_folders(gateway, root);
        return std::make_shared<const deployment::git_deploy::StoppedDeploys>(
            folders ? deployment::git_deploy::settle_stopped_deploys(gateway, *folders, base_directory)
                    : deployment::git_deploy::StoppedDeploys{});
    };
    bool running = false;
    {
        std::lock_guard lock(mutex_);
        running = running_;
    }
    if (!running) return {look(), true};
    std::lock_guard lock(stopped_mutex_);
    auto& found = stopped_[root.native()];
    if (found) return {found, false};
    found = look();
    return {found, true};
}

PortResult<std::shared_ptr<const GitSnapshot>> GitSnapshots::snapshot(const git::GitGateway& gateway,
                                                                      const std::filesystem::path& repository,
                                                                      const endpoint::GitBranchRef& branch) {
    std::string key = repository.native();
    for (const std::string& part :
         {branch.name, branch.remote ? "r:" + *branch.remote : std::string("l"),
          branch.base ? "b:" + *branch.base : std::string("-"), std::string(branch.create ? "c" : "e")}) {
        key += '\0';
        key += part;
    }
    std::shared_ptr<Slot> slot;
    std::shared_ptr<const GitSnapshot> earlier;
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            if (const auto found = read_commits_.find(key); found != read_commits_.end()) earlier = found->second;
            auto& held = slots_[key];
            if (!held) held = std::make_shared<Slot>();
            slot = held;
        }
    }
    // The last look at the side that listed a commit is kept, for a later look that finds the same commit.
    const auto keep = [&](const std::shared_ptr<const GitSnapshot>& made) {
        if (!made->listed_commit()) return;
        std::lock_guard lock(mutex_);
        read_commits_[key] = made;
    };
    if (!slot) return GitSnapshot::make(gateway, repository, branch);
    std::lock_guard lock(slot->mutex);
    if (!slot->snapshot) {
        auto made = GitSnapshot::make(gateway, repository, branch, slot->stopped, earlier.get());
        if (!made) return made;
        keep(*made);
        slot->snapshot = std::move(*made);
    }
    return slot->snapshot;
}

PortResult<std::shared_ptr<const GitSnapshot>> git_snapshot(const git::GitGateway& gateway,
                                                            const std::filesystem::path& repository,
                                                            const endpoint::GitBranchRef& branch,
                                                            GitSnapshots* snapshots) {
    if (snapshots != nullptr) return snapshots->snapshot(gateway, repository, branch);
    return GitSnapshot::make(gateway, repository, branch);
}

PortResult<std::optional<GitSide>> git_side(const git::GitGateway& gateway, const std::filesystem::path& repository,
                                            const endpoint::GitBranchRef& branch, git::BranchSide side,
                                            GitSnapshots* snapshots) {
    auto snapshot = git_snapshot(gateway, repository, branch, snapshots);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto read = (*snapshot)->side(gateway.bound_token(), side);
    if (read && *read) (*read)->snapshot = *snapshot;
    return read;
}

std::shared_ptr<const app::ports::GitDependencies> make_git_dependencies(const WiringContext& context) {
    return std::make_shared<const GitPorts>(context.sf, context.git, context.workspace_root, context.progress,
                                            context.git_snapshots);
}

}  // namespace ambrel::server::wiring
