/*
 * Turns checked comparison rows and prepared permission containers into one package on disk,
 * deploys it at most once through the gateway and merges the outcome into a summary. Row checks
 * finish before the first folder is created, so a refused selection leaves nothing behind. Rows
 * then split into packaged ones and ones that failed early for want of a placeholder. The
 * gateway's answer is mapped onto the packaged rows, and both lists are woven back into request
 * order at the end.
 */
#include "deployment/single_package/deployer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "deployment/component_batch/component_batch.hpp"
#include "deployment/permission_batch/permission_batch.hpp"
#include "deployment/single_package/results.hpp"
#include "metadata/adaptation/object_placeholder/object_placeholder.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "platform_fs/files.hpp"
#include "platform_fs/unix.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::single_package {
namespace {

using deploy_gateway::MetadataDeployResult;
using metadata_types::ContentFormat;
using metadata_types::PathTemplate;
using Result = MetadataDeployResult;

const re2::RE2& api_name() {
    static const re2::RE2 compiled{re2::StringPiece(kApiNamePattern.data(), kApiNamePattern.size())};
    return compiled;
}

// Tracking-only rows count as deployable metadata too; any other scope, or a row without a change,
// does not. A row that fails here makes `run` throw rather than return a message.
bool can_deploy_metadata(const domain::ComponentDifference& row) {
    return row.deployable &&
           (row.deploy_scope == domain::MetadataDeployScope::Full ||
            row.deploy_scope == domain::MetadataDeployScope::TrackingOnly) &&
           row.change != domain::ChangeKind::NoChange;
}

// Keeps empty parts: `Account..Name` gives `Account`, an empty part and `Name`, and an empty name
// gives one empty part. The result therefore has at least one element, which name_refusal relies
// on when it calls `back()`. The views point into `name`, which must outlive them.
std::vector<std::string_view> dot_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = name.find('.', start);
        parts.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// The refusal of a row's full name, or none.
std::optional<std::string_view> name_refusal(const domain::ComponentDifference& row) {
    // Types with a name grammar of their own are settled first and return early. A layout such as
    // `Account-Account Layout` holds a hyphen and a space, so the API name pattern further down
    // would refuse it.
    const metadata_types::MetadataType type = row.key().metadata_type;
    const auto& descriptor = type.descriptor();
    const std::string& name = row.key().name;
    const auto* xml = std::get_if<ContentFormat::DecomposedXml>(&descriptor.content_format.value);
    if (descriptor.api_name == "Profile" ||
        std::holds_alternative<ContentFormat::ContainerDocument>(descriptor.content_format.value)) {
        // Form is judged before namespace, so a name that is both malformed and packaged is
        // reported as invalid.
        if (!component_batch::valid_component_full_name(type, name)) return kInvalidNames;
        if (metadata_types::NamespacePolicy::is_packaged_generic_component(name)) return kNamespaced;
        return std::nullopt;
    }
    if (xml != nullptr && std::holds_alternative<PathTemplate::Layout>(xml->path_template.value)) {
        if (!component_batch::valid_component_full_name(type, name)) return kInvalidNames;
        if (metadata_types::is_packaged_layout(name)) return kNamespaced;
        return std::nullopt;
    }
    const auto parts = dot_parts(name);
    if (type.is_generic()) {
        // The rule the retrieve and a branch's listing follow: a member they admit is deployed.
        if (name.empty()) return kBlankNames;
        if (!component_batch::valid_component_full_name(type, name)) return kInvalidNames;
    } else {
        // Each part must match by itself. `Account.Name` passes, `Account.My-Field` is invalid,
        // and `Account.` is reported as blank because the empty part is caught before the pattern
        // runs.
        for (const auto part : parts) {
            if (part.empty()) return kBlankNames;
            if (!re2::RE2::FullMatch(re2::StringPiece(part.data(), part.size()), api_name())) return kInvalidNames;
        }
    }
    // Only the text after the first dot is tested for a namespace, so the parent object's own
    // prefix does not decide the answer. A name without a dot is tested whole.
    if (xml != nullptr && std::holds_alternative<PathTemplate::ObjectChild>(xml->path_template.value)) {
        const auto dot = name.find('.');
        const std::string_view child =
            dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
        if (metadata_types::NamespacePolicy::is_packaged_generic_component(child)) return kNamespaced;
        return std::nullopt;
    }
    // A field is judged by its last part alone: for `Acme__Thing__c.Color__c` only `Color__c` is
    // tested. A tracking-only row skips the namespace test but has still passed the name pattern
    // above.
    if (row.key().metadata_type == metadata_types::MetadataType::CustomField) {
        if (row.deploy_scope != domain::MetadataDeployScope::TrackingOnly &&
            metadata_types::NamespacePolicy::is_packaged_field(parts.back())) {
            return kNamespaced;
        }
        return std::nullopt;
    }
    // For the remaining types one packaged part anywhere in the name is enough to refuse the row.
    for (const auto part : parts) {
        if (metadata_types::NamespacePolicy::is_packaged_field(part)) return kNamespaced;
    }
    return std::nullopt;
}

// True for an added object definition the user has not edited. An edited one is packaged with its
// own document, so the edit is not replaced by a placeholder.
bool is_placeholder_row(const domain::ComponentDifference& row) {
    if (row.change != domain::ChangeKind::Add || row.edited) return false;
    const auto* xml =
        std::get_if<ContentFormat::DecomposedXml>(&row.key().metadata_type.descriptor().content_format.value);
    return xml != nullptr && std::holds_alternative<PathTemplate::ObjectDefinition>(xml->path_template.value);
}

// Creates the project folder itself without following or reusing anything already there: a folder
// left by an earlier run under the same name would otherwise deploy its files as unselected
// components.
std::expected<void, std::string> create_fresh_project_root(const std::filesystem::path& root) {
    const auto parent = root.parent_path();
    std::error_code probe;
    // symlink_status does not follow links, so a dangling link at the parent's path counts as
    // present and no folder is created in its place; the mkdir below then fails.
    if (!parent.empty() && !std::filesystem::exists(std::filesystem::symlink_status(parent, probe))) {
        if (auto created = platform_fs::unix::create_private_directory(parent); !created) {
            return std::unexpected(created.error().message());
        }
    }
    // mkdir tests and creates in one step, which leaves no gap for another process between a check
    // and the creation. Switching to create_directories would accept an existing folder without an
    // error.
    if (::mkdir(root.c_str(), 0777) != 0) {
        if (errno == EEXIST) {
            return std::unexpected(fmt::format(fmt::runtime(kFolderExists), root.filename().string()));
        }
        return std::unexpected(platform_fs::files::last_error().message());
    }
    return {};
}

std::expected<void, std::string> write_container(const PreparedFlsContainer& container,
                                                 const std::filesystem::path& package_dir) {
    // The name is spliced into a path below, so it is checked first; one holding a slash is
    // refused here.
    if (auto refusal = permission_batch::validate_full_name(container.full_name)) {
        return std::unexpected(permission_batch::append_kind(kContainerFailed, *refusal));
    }
    const std::string relative = container.kind == domain::FlsContainerKind::Profile
                                     ? fmt::format("profiles/{}.profile-meta.xml", container.full_name)
                                     : fmt::format("permissionsets/{}.permissionset-meta.xml", container.full_name);
    // Checked again on the finished relative path, before it is joined to the package folder and
    // any directory is made.
    if (!metadata_types::is_safe_relative_path_for(relative, false))
        return std::unexpected(std::string(kContainerUnsafe));
    const auto destination = package_dir / component_batch::kMainDefault / relative;
    if (!destination.has_parent_path()) return std::unexpected(std::string(kContainerNoParent));
    std::error_code error;
    std::filesystem::create_directories(destination.parent_path(), error);
    if (error) return std::unexpected(error.message());
    // The file must be new. Two containers of the same kind and name lead to one path, and the
    // second stops the run; a profile and a permission set of the same name do not clash, as their
    // folders differ.
    if (auto written = component_batch::write_new_file(destination, container.xml)) {
        if (written == std::errc::file_exists) return std::unexpected(std::string(kContainerExists));
        return std::unexpected(written.message());
    }
    return {};
}

}  // namespace

// An error string is returned only before the gateway call; from then on the outcome, good or bad,
// travels in the summary. An error after the project root is created leaves that folder in place,
// and a second run with the same root is refused until the caller has removed it.
std::expected<SinglePackageSummary, std::string> SinglePackageDeployer::run(const SinglePackageRun& request,
                                                                            const domain::CancellationToken& token) {
    // What the caller guarantees.
    if (text::is_blank(request.target_org)) support::fail_precondition(std::string(kBlankTarget));
    for (const auto& row : request.rows) {
        if (!can_deploy_metadata(row)) {
            support::fail_precondition(fmt::format(fmt::runtime(kCannotDeploy), row.key().name, row.summary()));
        }
    }
    // The merge at the end pairs early failures with rows by key, so it depends on keys being
    // unique.
    std::set<domain::ComponentKey> keys;
    for (const auto& row : request.rows) {
        if (!keys.insert(row.key()).second) support::fail_precondition(std::string(kDuplicateKeys));
    }
    // Org data can hold names no package may carry; such a row stops the run before anything is sent.
    for (const auto& row : request.rows) {
        // The first refused row in request order ends the run, with a text such as "Component API
        // names are invalid: Account.My-Field".
        if (auto refusal = name_refusal(row)) return std::unexpected(fmt::format("{}: {}", *refusal, row.key().name));
    }

    if (auto created = create_fresh_project_root(request.project_root); !created)
        return std::unexpected(created.error());
    if (auto manifest =
            metadata::retrieve::workspace::write_project_manifest(request.project_root, request.api_version);
        !manifest) {
        return std::unexpected(manifest.error().message());
    }

    // `components` and `packaged` grow in step, one entry per row that goes into the package.
    // `packaged` holds pointers into `request.rows`, which must stay unchanged until the results
    // are mapped.
    std::vector<domain::MetadataComponent> components;
    std::vector<const domain::ComponentDifference*> packaged;
    std::vector<domain::ComponentDeploymentResult> early_failures;
    deploy_gateway::RequestedComponents requested;
    for (const auto& row : request.rows) {
        // A copy, so that a placeholder can replace the document in the package without touching
        // the caller's row.
        domain::MetadataComponent snapshot = row.source;
        if (is_placeholder_row(row)) {
            auto placeholder = metadata::adaptation::object_placeholder::placeholder_object_xml(
                row.key().metadata_type.descriptor(), row.source);
            if (!placeholder) {
                // Only Best Effort carries on past a missing placeholder. The row becomes a failed
                // result and is left out of the package; the other modes stop here with nothing
                // sent.
                if (request.mode != domain::DeployMode::BestEffort) return std::unexpected(placeholder.error());
                early_failures.push_back(
                    {row.key(), placeholder.error(), row.change, domain::ComponentDeploymentStatus::Failed});
                continue;
            }
            snapshot.document = std::move(*placeholder);
        }
        components.push_back(std::move(snapshot));
        requested.insert(expected_metadata_key(row));
        packaged.push_back(&row);
    }
    if (auto written = component_batch::package_metadata_components(components, request.package_dir); !written) {
        return std::unexpected(written.error());
    }
    // Each container also joins `requested`, so a run with containers still deploys when every row
    // has failed early.
    for (const auto& container : request.containers) {
        if (auto written = write_container(container, request.package_dir); !written) {
            return std::unexpected(written.error());
        }
        requested.insert(permission_batch::to_metadata_component_key(
            metadata::permissions::permission_models::PermissionComponentKey::create(container.kind,
                                                                                     container.full_name)));
    }

    SinglePackageSummary summary;
    summary.fls_results = request.fls_results;
    // Nothing is left to deploy, for example in Best Effort when the placeholders of both selected
    // objects failed. The gateway is not called, the two failures are the whole answer, and the
    // test fields keep their defaults.
    if (requested.empty()) {
        summary.component_results = std::move(early_failures);
        summary.package_completed = true;
        return summary;
    }

    const MetadataDeployResult result =
        gateway_.deploy(request.package_dir, request.project_root, request.target_org, requested, token);

    // A ticket needs a validation that succeeded, ran tests and returned a job id that is not
    // blank. The count may be taken over all request rows: early failures arise only in Best
    // Effort, so in this mode every row was packaged.
    if (const auto* succeeded = std::get_if<Result::Succeeded>(&result.value);
        succeeded != nullptr && request.mode == domain::DeployMode::ValidateOnly && succeeded->run_tests_enabled &&
        !text::trim(succeeded->job_id).empty()) {
        summary.quick_deploy = domain::QuickDeployTicket{std::string(text::trim(succeeded->job_id)), request.target_org,
                                                         domain::deployed_component_count(request.rows)};
    }

    auto mapped = map_metadata_results(packaged, result, request.mode);
    // Only this outcome can leave some rows succeeded beside failed ones, which is what the second
    // pass looks for. It edits `mapped` in place, so it has to follow the first mapping.
    if (const auto* tied = std::get_if<Result::ComponentFailures>(&result.value)) {
        apply_object_children_share_one_component(packaged, mapped, tied->failures, request.mode,
                                                  tied->listed_deployed);
    }
    auto container_results = map_container_results(request.containers, result, request.mode);
    summary.fls_results.insert(summary.fls_results.end(), std::make_move_iterator(container_results.begin()),
                               std::make_move_iterator(container_results.end()));

    // Both lists are in request order, so two cursors are enough. For rows A, B, C where B failed
    // early, A takes mapped[0], B takes early_failures[0] and C takes mapped[1].
    std::size_t early = 0;
    std::size_t next = 0;
    for (const auto& row : request.rows) {
        if (early < early_failures.size() && early_failures[early].key == row.key()) {
            summary.component_results.push_back(std::move(early_failures[early++]));
            continue;
        }
        // A shortfall in the mapping throws here instead of reading past the end of `mapped`.
        if (next >= mapped.size()) support::fail_precondition("every packaged row must have a mapped result");
        summary.component_results.push_back(std::move(mapped[next++]));
    }

    // Read after the deploy and whatever its outcome, so the tests of a failed deploy reach the
    // summary too.
    summary.tests = gateway_.recorded_tests();
    summary.test_failures = gateway_.recorded_test_failures();
    summary.deployed_count = gateway_.recorded_deployed_count();
    // Retries after a whole rejection would deploy what the tests refused, or cut rows for another
    // row's failure; only an outcome per component lets them run.
    const auto* tied = std::get_if<Result::ComponentFailures>(&result.value);
    // True on success, and for component failures that came without a rejection or with an outcome
    // per component. Any other result leaves it false.
    summary.package_completed = std::holds_alternative<Result::Succeeded>(result.value) ||
                                (tied != nullptr && (!tied->rejection || tied->per_component_outcome));
    // The rows already carry this text as failed results; the separate field tells the caller that
    // the failure is not final.
    if (const auto* error = std::get_if<Result::Error>(&result.value); error != nullptr && error->may_still_apply) {
        summary.may_still_apply = error->message;
    }
    return summary;
}

}  // namespace ambrel::deployment::single_package
