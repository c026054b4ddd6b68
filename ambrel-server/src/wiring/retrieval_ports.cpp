/*
 * Connects the application's retrieval ports to the metadata retrieve service, the component
 * readers and the git gateway. Layout and custom field readings both go through one routine, which
 * takes a git target's documents from its branch index and an org target's documents from a
 * workspace retrieved for that call. Both routes give a map from component name to document text,
 * in which a name without a readable document is simply missing. The general retrieval port
 * instead hands the workspace itself back to the caller, either new or continued from an earlier
 * retrieve. The port objects and the retrieval callable keep their own copy of the wiring context,
 * and failures leave as `WorkflowFailure` values.
 */
#include "wiring/retrieval_ports.hpp"

#include <utility>

#include "metadata/readers/component_reading.hpp"
#include "metadata/retrieve/retrieve_service.hpp"
#include "metadata/retrieve/selection.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/below.hpp"
#include "text/text.hpp"
#include "wiring/failure_mapping.hpp"
#include "wiring/git_ports.hpp"

namespace ambrel::server::wiring {
namespace {

using app::WorkflowFailure;
using app::ports::PortResult;
using domain::CancellationToken;
using metadata::retrieve::MetadataRetrieveService;
using metadata::retrieve::RetrieveScope;
using metadata_types::MetadataType;

// Takes the location by value so that it can be moved into the service. A service is built for
// each request because the API version belongs to the request, not to the context.
MetadataRetrieveService retrieve_service(const WiringContext& context,
                                         metadata::retrieve::workspace::WorkspaceLocation location,
                                         const std::string& api_version) {
    return MetadataRetrieveService{std::move(location), api_version, metadata::retrieve::kDefaultRetrieveTimeout,
                                   *context.sf};
}

// The document path of a named component when it has exactly one and it is safe.
std::optional<std::string> document_path(MetadataType type, const std::string& name) {
    // The result has two layers, and both must be present before the path may be used: the outer
    // one is the lookup itself, the inner one the path it may or may not yield. The relative-path
    // check comes last because it needs the string inside both.
    auto path = type.descriptor().content_format.decomposed_path(name);
    if (!path || !*path || !metadata_types::is_safe_relative_path(**path)) return std::nullopt;
    return std::move(**path);
}

// What an org retrieve of the names fetches. A custom field is retrieved with its object (the part of
// its name before the first "."), which must be among the present objects for the target side;
// Layouts are retrieved by name.
struct TargetSelection {
    metadata::retrieve::Selection selection;
    // Filled only for custom fields; for every other type it stays empty.
    metadata::retrieve::ObjectNames objects;
};

// For custom fields the names Account.Region__c and Account.Tier__c collapse into the single
// object Account, so the selection asks for CustomField with {Account} and the same set goes into
// `objects`. For another type the names pass through unchanged.
TargetSelection target_selection(MetadataType type, const std::set<std::string>& names) {
    TargetSelection out;
    if (type != MetadataType::CustomField) {
        out.selection.emplace(type, names);
        return out;
    }
    std::set<std::string> objects;
    for (const std::string& name : names) {
        const std::size_t dot = name.find('.');
        // A field name without a dot names no object, so it adds nothing to the request and ends
        // up absent from the documents.
        if (dot == std::string::npos) continue;
        std::string object = name.substr(0, dot);
        if (metadata::retrieve::is_object_api_name(object)) objects.insert(std::move(object));
    }
    // An entry with an empty set is never added. The set is copied here, since the next line moves
    // it away; swapping the two would leave the selection without its objects.
    if (!objects.empty()) out.selection.emplace(type, objects);
    out.objects = std::move(objects);
    return out;
}

// Returns the documents found for the names; a missing one is no failure. Callers therefore have
// to compare the keys with the names they asked for. Failures are kept for a side that cannot be
// opened, retrieved, read or closed.
PortResult<DocumentMap> read_target_documents(const WiringContext& context, const endpoint::DeployEndpoint& target,
                                              const std::set<std::string>& names, const std::string& api_version,
                                              MetadataType type, const CancellationToken& token) {
    if (const auto* side = target.git()) {
        // The gateway is bound to this call's token, so the git work below runs under the caller's
        // cancellation.
        const git::GitGateway git = context.git->with_token(token);
        auto opened =
            git_side(git, side->repository, side->branch, git::BranchSide::Target, context.git_snapshots.get());
        if (!opened) return std::unexpected(std::move(opened.error()));
        // Success without a side counts as a target that holds none of the documents, not as an
        // error.
        if (!*opened) return DocumentMap{};
        return read_branch_documents(*(*opened)->index, names, type);
    }
    // Reached only when the endpoint is not a git one, which is why the org is dereferenced
    // without a check.
    const std::string& alias = target.org()->org.alias;
    auto location = workspace_location(context.workspace_root);
    if (!location) return std::unexpected(WorkflowFailure::operation(location.error()));
    const MetadataRetrieveService service = retrieve_service(context, std::move(*location), api_version);
    const TargetSelection wanted = target_selection(type, names);
    // Nothing that could have a document is asked for, so no retrieve would find one.
    if (!metadata::retrieve::has_members(wanted.selection)) return DocumentMap{};
    context.progress->report(progress::ProgressStage::RetrievingMetadata);
    // The alias stands for both source and target because only one org takes part; the Target
    // scope makes the result land in the target project, which is the one read next.
    auto retrieved = service.retrieve(alias, alias, wanted.selection, wanted.objects, RetrieveScope::Target, token);
    if (!retrieved) return std::unexpected(retrieve_failure_to_workflow(std::move(retrieved.error())));
    // The texts are copied into memory before the workspace is closed, so the map does not depend
    // on its files. If closing fails, the documents already read are dropped and the call fails.
    DocumentMap documents = read_workspace_documents(retrieved->workspace->target_project(), names, type);
    if (auto closed = retrieved->workspace->close(); !closed) {
        return std::unexpected(WorkflowFailure::from_workspace_error(closed.error()));
    }
    return documents;
}

class TargetLayouts final : public app::ports::TargetLayoutReading {
public:
    explicit TargetLayouts(WiringContext context) : context_(std::move(context)) {}
    PortResult<std::map<std::string, std::string>> target_layout_reading(
        const endpoint::DeployEndpoint& target, const std::set<std::string>& layout_names,
        const std::string& api_version, const CancellationToken& token) const override {
        return read_target_documents(context_, target, layout_names, api_version, MetadataType::Layout, token);
    }

private:
    WiringContext context_;
};

class TargetFields final : public app::ports::TrackingDependencies {
public:
    explicit TargetFields(WiringContext context) : context_(std::move(context)) {}
    PortResult<std::map<std::string, std::string>> target_field_reading(const endpoint::DeployEndpoint& target,
                                                                        const std::set<std::string>& field_names,
                                                                        const std::string& api_version,
                                                                        const CancellationToken& token) const override {
        return read_target_documents(context_, target, field_names, api_version, MetadataType::CustomField, token);
    }

private:
    WiringContext context_;
};

}  // namespace

namespace {

// A retrieve's result, its report on the side it retrieved.
app::compare::RetrievedWorkspace retrieved_side(
    std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace, std::set<std::string> missing_objects,
    metadata::retrieve::RetrieveReport report, RetrieveScope scope) {
    // Only the report of the retrieved side is filled; the other stays empty. Any scope but Source
    // counts as the target.
    app::compare::RetrievedWorkspace retrieved{std::move(workspace), std::move(missing_objects), {}, {}};
    (scope == RetrieveScope::Source ? retrieved.source_report : retrieved.target_report) = std::move(report);
    return retrieved;
}

}  // namespace

PortFunction<&app::ports::CorePorts::metadata_retrieval> build_metadata_retrieval(const WiringContext& context) {
    // The context is captured by value because the callable can outlive the reference passed to
    // the builder.
    return [context](const std::string& source_org, const std::string& target_org,
                     const app::compare::CompareSelection& selection, const std::set<std::string>& object_names,
                     const app::compare::RetrieveContinuation* continuation, RetrieveScope scope,
                     const std::string& api_version,
                     const CancellationToken& token) -> PortResult<app::compare::RetrievedWorkspace> {
        auto location = workspace_location(context.workspace_root);
        if (!location) return std::unexpected(WorkflowFailure::operation(location.error()));
        const MetadataRetrieveService service = retrieve_service(context, std::move(*location), api_version);
        // With a continuation, the delta is fetched into the workspace the caller already holds,
        // and that same shared workspace is returned. Without one, a full retrieve supplies a new
        // workspace.
        if (continuation != nullptr) {
            // Progress shows only when something is fetched; the delta itself decides what that is.
            if (!metadata::retrieve::retrieve_delta_is_empty(continuation->retrieved, selection, object_names, scope)) {
                context.progress->report(progress::ProgressStage::RetrievingMetadata);
            }
            auto delta = service.retrieve_delta(source_org, target_org, *continuation->workspace,
                                                continuation->retrieved, selection, object_names, scope, token);
            if (!delta) return std::unexpected(retrieve_failure_to_workflow(std::move(delta.error())));
            return retrieved_side(continuation->workspace, std::move(delta->missing_objects), std::move(delta->report),
                                  scope);
        }
        context.progress->report(progress::ProgressStage::RetrievingMetadata);
        auto retrieved = service.retrieve(source_org, target_org, selection, object_names, scope, token);
        if (!retrieved) return std::unexpected(retrieve_failure_to_workflow(std::move(retrieved.error())));
        return retrieved_side(std::move(retrieved->workspace), std::move(retrieved->missing_objects),
                              std::move(retrieved->report), scope);
    };
}

PortFunction<&app::ports::CorePorts::component_reading> build_component_reading() {
    return [](MetadataType type,
              const std::filesystem::path& folder) -> PortResult<std::vector<domain::MetadataComponent>> {
        // Needs no context, since it reads from the given folder alone. A reader's error keeps
        // only its message.
        auto components = metadata::readers::read_components(type, folder);
        if (!components) return std::unexpected(WorkflowFailure::operation(components.error().message()));
        return std::move(*components);
    };
}

std::shared_ptr<const app::ports::TargetLayoutReading> make_target_layout_reading(const WiringContext& context) {
    return std::make_shared<const TargetLayouts>(context);
}

std::shared_ptr<const app::ports::TrackingDependencies> make_tracking_dependencies(const WiringContext& context) {
    return std::make_shared<const TargetFields>(context);
}

DocumentMap read_workspace_documents(const std::filesystem::path& project, const std::set<std::string>& names,
                                     MetadataType type) {
    DocumentMap documents;
    const std::filesystem::path base = project / kProjectMetadataFolder;
    for (const std::string& name : names) {
        const auto path = document_path(type, name);
        if (!path) continue;
        // Links on the way are not followed and a FIFO is never waited on; such a name is just absent.
        auto text = platform_fs::below::read_file(base, *path);
        // A failed read and text that is not valid UTF-8 are treated alike: the name is left out
        // and the loop goes on.
        if (!text || !text::is_valid_utf8(*text)) continue;
        documents.emplace(name, std::move(*text));
    }
    return documents;
}

PortResult<DocumentMap> read_branch_documents(const git::ComponentIndex& index, const std::set<std::string>& names,
                                              MetadataType type) {
    DocumentMap documents;
    for (const std::string& name : names) {
        const auto path = document_path(type, name);
        if (!path) continue;
        // The first place the side keeps the document wins, wherever below a package directory it lies.
        for (const git::ComponentLocation& location : index.locations_of(*path)) {
            // Only a missing file moves on to the next location. With two locations, if the first
            // is not found and the second reads, the second is used; if the first fails in another
            // way, the whole call fails and the documents gathered so far are discarded. When no
            // location has the file, the name stays absent.
            auto text = index.reader().read_file(location.path);
            if (text) {
                documents.emplace(name, std::move(*text));
                break;
            }
            if (text.error().kind() != git::GitError::Kind::FileNotFound) {
                return std::unexpected(git_to_failure(std::move(text.error())));
            }
        }
    }
    return documents;
}

}  // namespace ambrel::server::wiring
