/*
 * Carries a metadata selection from checked input to files in a workspace. Both entry points
 * validate and strip the selection, work out the missing objects, narrow the selection for the
 * requested side, write that side's manifest and then run the retrieve against its project folder.
 * They differ in who owns the workspace: retrieve creates one and closes it on failure, while
 * retrieve_delta works in the caller's and leaves it open. When narrowing leaves nothing to fetch,
 * the run is skipped and the report stays empty.
 */
#include "metadata/retrieve/retrieve_service.hpp"

#include <optional>

#include "metadata/retrieve/manifest/api_versions.hpp"
#include "metadata/retrieve/manifest/package_manifest_writer.hpp"
#include "metadata/retrieve/retrieve_pair.hpp"
#include "platform_fs/files.hpp"

namespace ambrel::metadata::retrieve {
namespace {

// The checks shared by both retrieves: the stripped selection, or the failure.
std::expected<Selection, RetrieveFailure> checked_selection(std::string_view source_alias,
                                                            std::string_view target_alias, const Selection& selection,
                                                            const ObjectNames& present,
                                                            const domain::CancellationToken& token) {
    // This looks at the selection before stripping. One that holds only ProductBundle members
    // passes here and becomes empty below, which is a success with nothing to fetch rather than an
    // input error.
    if (!has_members(selection)) {
        return std::unexpected(RetrieveFailure{MetadataRetrieveError::invalid_input(kSelectionEmpty), {}});
    }
    Selection stripped = strip_documentless_members(selection);
    // Names removed by the stripping are not validated, so they cannot make the call fail.
    if (auto valid = validate_inputs(source_alias, target_alias, stripped, present); !valid) {
        return std::unexpected(RetrieveFailure{std::move(valid.error()), {}});
    }
    if (token.is_cancelled()) return std::unexpected(RetrieveFailure{MetadataRetrieveError::Cancelled{}, {}});
    return stripped;
}

// Set difference of the selected object names and the present ones: with Account and Foo__c
// selected and only Account present, the result is Foo__c. Names arrive in ascending order, so the
// end is the right insertion hint.
ObjectNames missing_objects_of(const Selection& stripped, const ObjectNames& present) {
    ObjectNames missing;
    for (const std::string& name : selected_objects(stripped)) {
        if (!present.contains(name)) missing.insert(missing.end(), name);
    }
    return missing;
}

MetadataRetrieveError manifest_not_written(std::error_code error) {
    return MetadataRetrieveError::Workspace{workspace::WorkspaceError::io(error, kCouldNotWriteRetrieveManifest)};
}

const std::filesystem::path& project_of(const workspace::MetadataWorkspace& workspace, RetrieveScope scope) {
    return scope == RetrieveScope::Source ? workspace.source_project() : workspace.target_project();
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> write_manifest(std::string_view api_version,
                                                                     const std::filesystem::path& manifest_path,
                                                                     const Selection& selection) {
    const std::filesystem::path target = manifest::absolute_normalized(manifest_path);
    std::error_code error;
    // Without a parent path the error code stays clear and the write is attempted directly. The
    // folders must exist before the file can be placed in them.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(error);
    const std::string text = manifest::PackageManifestWriter(std::string(api_version)).render_types(selection);
    // A non-zero code means failure; the path is returned only after the replacement succeeded.
    if (const std::error_code written = platform_fs::files::replace_durably(target, text); written) {
        return std::unexpected(written);
    }
    return target;
}

// The original error is stored first and a closing error is added beside it, so a failed close
// never hides why the retrieve failed.
RetrieveFailure fail_after_cleanup(MetadataRetrieveError error, const workspace::MetadataWorkspace& workspace) {
    RetrieveFailure failure{std::move(error), {}};
    if (auto closed = workspace.close(); !closed) failure.cleanup_errors.push_back(std::move(closed.error()));
    return failure;
}

std::expected<RetrievedMetadata, RetrieveFailure> MetadataRetrieveService::retrieve(
    std::string_view source_alias, std::string_view target_alias, const Selection& selection,
    const ObjectNames& present, RetrieveScope scope, const domain::CancellationToken& token) const {
    auto stripped = checked_selection(source_alias, target_alias, selection, present, token);
    if (!stripped) return std::unexpected(std::move(stripped.error()));
    // Computed for both scopes and before any narrowing, so a source retrieve also reports the
    // objects that are absent from the present set.
    ObjectNames missing = missing_objects_of(*stripped, present);

    auto created = workspace::MetadataWorkspace::create(location, api_version);
    if (!created) {
        // No workspace exists at this point, so the failure is returned without the cleanup step
        // that later failures go through.
        return std::unexpected(RetrieveFailure{MetadataRetrieveError::Workspace{std::move(created.error())}, {}});
    }
    std::shared_ptr<workspace::MetadataWorkspace> workspace = std::move(*created);

    std::optional<SideRequest> source_request;
    std::optional<SideRequest> target_request;
    if (scope == RetrieveScope::Source) {
        // The source manifest is written even for an empty selection, so the project always has one.
        if (auto written =
                write_manifest(api_version, workspace->source_project() / "manifest" / "package.xml", *stripped);
            !written) {
            return std::unexpected(fail_after_cleanup(manifest_not_written(written.error()), *workspace));
        }
        // An empty stripped selection leaves the request unset, and the CLI run below is then
        // skipped although the manifest was written.
        if (!stripped->empty()) source_request = SideRequest{std::string(source_alias), workspace->source_project()};
    } else {
        // If only CustomObject Foo__c is selected and it is not present, nothing remains: neither
        // manifest nor request is made, and Foo__c shows up in the missing objects alone.
        const Selection scoped = target_scoped(*stripped, present);
        if (!scoped.empty()) {
            if (auto written =
                    write_manifest(api_version, workspace->target_project() / "manifest" / "package.xml", scoped);
                !written) {
                return std::unexpected(fail_after_cleanup(manifest_not_written(written.error()), *workspace));
            }
            target_request = SideRequest{std::string(target_alias), workspace->target_project()};
        }
    }
    RetrieveReport report;
    // The scope branch sets at most one request, so the pair runner gets a single side here and
    // the other report stays empty.
    if (source_request || target_request) {
        auto ran = run_retrieve_pair(gateway, timeout, source_request, target_request, token);
        // Closing the workspace here cannot pull folders from under a worker, since
        // run_retrieve_pair joins its workers before returning.
        if (!ran) return std::unexpected(fail_after_cleanup(std::move(ran.error()), *workspace));
        report = std::move(source_request ? ran->source : ran->target);
    }
    return RetrievedMetadata{std::move(workspace), std::move(missing), std::move(report)};
}

std::expected<DeltaRetrieved, RetrieveFailure> MetadataRetrieveService::retrieve_delta(
    std::string_view source_alias, std::string_view target_alias, const workspace::MetadataWorkspace& workspace,
    const Selection& already_retrieved, const Selection& selection, const ObjectNames& present, RetrieveScope scope,
    const domain::CancellationToken& token) const {
    auto stripped = checked_selection(source_alias, target_alias, selection, present, token);
    if (!stripped) return std::unexpected(std::move(stripped.error()));
    ObjectNames missing = missing_objects_of(*stripped, present);

    // Only the source side subtracts what was already retrieved. With Account and Case selected as
    // CustomObject and Account already retrieved, the source manifest lists Case, while the target
    // manifest lists both if both are present.
    const Selection side = scope == RetrieveScope::Source ? manifest_delta(*stripped, already_retrieved)
                                                          : target_scoped(*stripped, present);
    // Returning before the write leaves a manifest from an earlier retrieve in this project
    // untouched.
    if (side.empty()) return DeltaRetrieved{std::move(missing), {}};
    const std::filesystem::path& project = project_of(workspace, scope);
    // This replaces the manifest at the same path, so the run asks for the members of this call
    // alone. On failure the workspace stays open, hence the empty cleanup list.
    if (auto written = write_manifest(api_version, project / "manifest" / "package.xml", side); !written) {
        return std::unexpected(RetrieveFailure{manifest_not_written(written.error()), {}});
    }
    // Alias and project must follow the same scope; mixing them would put one org's files into the
    // other side's folder.
    std::optional<SideRequest> request =
        SideRequest{std::string(scope == RetrieveScope::Source ? source_alias : target_alias), project};
    auto ran = scope == RetrieveScope::Source ? run_retrieve_pair(gateway, timeout, request, std::nullopt, token)
                                              : run_retrieve_pair(gateway, timeout, std::nullopt, request, token);
    if (!ran) return std::unexpected(RetrieveFailure{std::move(ran.error()), {}});
    return DeltaRetrieved{std::move(missing), std::move(scope == RetrieveScope::Source ? ran->source : ran->target)};
}

}  // namespace ambrel::metadata::retrieve
