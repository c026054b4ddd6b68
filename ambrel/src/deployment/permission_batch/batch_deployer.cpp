/*
 * Turns a batch of permission documents into files inside a temporary project and hands that
 * project to the deploy gateway. The deployer's entry point validates and sorts the batch, asks
 * the workspace factory for a project, lets the private step write and submit the files, and then
 * runs the workspace's cleanup whatever result that step returned. Directory and file identities
 * are the state shared between steps: they are recorded when an entry is first captured and
 * compared with the disk around each write and once more before the gateway call. Internal
 * failures travel as short kinds and become user-facing messages at the edge.
 */
#include "deployment/permission_batch/batch_deployer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <utility>

#include "deployment/permission_batch/permission_batch.hpp"
#include "metadata/retrieve/manifest/api_versions.hpp"
#include "platform_fs/files.hpp"
#include "platform_fs/unix.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::permission_batch {
namespace {

namespace fs = std::filesystem;
using metadata::retrieve::manifest::absolute_normalized;
using metadata::retrieve::workspace::WorkspaceError;

// Both modes are upper bounds that the process umask narrows: with umask 022, directories end up
// 0755 and files 0644.
constexpr mode_t kDirectoryMode = 0777;
constexpr mode_t kFileMode = 0666;
constexpr std::string_view kProfileSuffix = ".profile-meta.xml";
constexpr std::string_view kPermissionSetSuffix = ".permissionset-meta.xml";

PermissionInternalError illegal() { return PermissionInternalError::of(kIllegalArgument); }

// Compiled on the first call and reused afterwards; the pointer and length are passed together
// because a string_view does not promise a terminating null.
const re2::RE2& control_characters() {
    static const re2::RE2 compiled{
        re2::StringPiece(kControlCharactersPattern.data(), kControlCharactersPattern.size())};
    return compiled;
}

enum class EntryType { Directory, Regular };

// Uses lstat, so a symbolic link fails the type test even when it points to an entry of the wanted
// type. A missing path, a wrong type and an unreadable identity all give the same kind, so callers
// can't tell them apart. The owner comes from the second lstat, after the device, inode and
// creation time have been read.
std::expected<EntryIdentity, PermissionInternalError> capture_entry(const fs::path& path, EntryType type) {
    const fs::path absolute = absolute_normalized(path);
    struct stat info {};
    if (::lstat(absolute.c_str(), &info) != 0) return std::unexpected(illegal());
    const bool fits = type == EntryType::Directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    if (!fits) return std::unexpected(illegal());
    const auto identity = platform_fs::unix::identity_of(absolute);
    if (!identity) return std::unexpected(illegal());
    struct stat again {};
    if (::lstat(absolute.c_str(), &again) != 0) return std::unexpected(illegal());
    EntryIdentity out;
    out.path = absolute;
    out.device = identity->device;
    out.inode = identity->inode;
    out.created_nanos = identity->creation_time_ns;
    out.owner_uid = again.st_uid;
    return out;
}

// A dangling link counts as existing. An lstat that fails for another reason counts as absent,
// which is tolerable because the O_EXCL open in write_new_file still refuses an occupied name.
bool exists_without_following(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::expected<void, PermissionInternalError> write_new_file(const fs::path& path, std::string_view bytes) {
    // O_CREAT with O_EXCL makes the open fail if the name is taken, even by a link, so an existing
    // file is not truncated or written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) return std::unexpected(PermissionInternalError::of(kIoFailure));
    platform_fs::files::UniqueFd file(fd);
    if (platform_fs::files::write_all(file.get(), bytes))
        return std::unexpected(PermissionInternalError::of(kIoFailure));
    // Closing explicitly lets an error reported only at close fail the write; a partly written
    // file is left for the workspace cleanup.
    if (file.close()) return std::unexpected(PermissionInternalError::of(kIoFailure));
    return {};
}

MetadataDeployResult error(std::string message) { return {MetadataDeployResult::Error{std::move(message)}}; }

// A cancellation takes precedence over the kind, which is then dropped from the message.
MetadataDeployResult packaging_failure(const PermissionInternalError& failure) {
    if (failure.cancelled) return error(std::string(kDeployCancelled));
    return error(append_kind(kPackagingFailed, failure.kind));
}

}  // namespace

std::expected<DirectoryIdentity, PermissionInternalError> DirectoryIdentity::capture(const fs::path& path) {
    auto entry = capture_entry(path, EntryType::Directory);
    if (!entry) return std::unexpected(entry.error());
    return DirectoryIdentity{std::move(*entry)};
}

std::expected<PackagedFileIdentity, PermissionInternalError> PackagedFileIdentity::capture(const fs::path& path) {
    auto entry = capture_entry(path, EntryType::Regular);
    if (!entry) return std::unexpected(entry.error());
    return PackagedFileIdentity{std::move(*entry)};
}

// Captures the path afresh and compares device, inode, creation time and owner. File contents and
// size are not compared, so an in-place edit passes while a replacement by another file fails.
std::expected<void, PermissionInternalError> PackagedFileIdentity::verify() const {
    auto again = capture(path);
    if (!again) return std::unexpected(again.error());
    if (!same_entry(*again)) return std::unexpected(illegal());
    return {};
}

std::expected<void, PermissionInternalError> PermissionPackageIdentity::verify() const {
    // The count has to be checked first, because the code below indexes up to entry 4 and calls
    // front().
    if (directories.size() != 7) return std::unexpected(illegal());
    // Entries 0 to 4 must form a chain in which each is the direct parent of the next: parent,
    // root, force-app, main, default. The two document directories are siblings under entry 4, so
    // they are tested separately.
    for (std::size_t i = 1; i < 5; ++i) {
        if (directories[i].path.parent_path() != directories[i - 1].path) return std::unexpected(illegal());
    }
    if (permission_sets.path.parent_path() != directories[4].path ||
        profiles.path.parent_path() != directories[4].path) {
        return std::unexpected(illegal());
    }
    for (const auto& directory : directories) {
        auto again = DirectoryIdentity::capture(directory.path);
        if (!again) return std::unexpected(again.error());
        if (!directory.same_entry(*again)) return std::unexpected(illegal());
    }
    // One owner must hold the whole tree, including the directory above the project root. The
    // recorded owners can be compared here because the loop above has just matched them with the
    // disk.
    for (const auto& directory : directories) {
        if (directory.owner_uid != directories.front().owner_uid) return std::unexpected(illegal());
    }
    return {};
}

std::expected<PermissionDeploymentWorkspace, PermissionInternalError> PermissionDeploymentWorkspace::create(
    fs::path project_root, WorkspaceCleanup cleanup) {
    support::require(project_root.has_parent_path(), kProjectRootHasParent);
    const fs::path root = absolute_normalized(project_root);
    const fs::path parent = absolute_normalized(project_root.parent_path());
    // The parent is derived in two ways, before and after normalizing, and both must agree: for
    // /w/p each way gives /w. A root whose spelling makes them differ is refused before anything
    // is captured.
    if (root.parent_path() != parent) return std::unexpected(illegal());

    // The order is a contract: verify() relies on it for the parent chain, and the named members
    // below are taken from positions 2, 5 and 6.
    const std::vector<fs::path> paths{parent,
                                      root,
                                      root / kForceApp,
                                      root / kForceApp / "main",
                                      root / kForceApp / "main" / "default",
                                      root / kForceApp / "main" / "default" / kPermissionSetsDir,
                                      root / kForceApp / "main" / "default" / kProfilesDir};
    PermissionPackageIdentity identity;
    for (const auto& path : paths) {
        auto captured = DirectoryIdentity::capture(path);
        if (!captured) return std::unexpected(captured.error());
        identity.directories.push_back(std::move(*captured));
    }
    identity.force_app = identity.directories[2];
    identity.permission_sets = identity.directories[5];
    identity.profiles = identity.directories[6];
    // The separate captures are checked together once, so a directory swapped while the list was
    // being built is noticed before the workspace is handed out.
    if (auto verified = identity.verify(); !verified) return std::unexpected(verified.error());
    return PermissionDeploymentWorkspace(std::move(project_root), std::move(identity), std::move(cleanup));
}

std::expected<void, WorkspaceError> PermissionDeploymentWorkspace::cleanup() {
    if (!cleanup_) return {};
    // The callback is cleared before it runs, so a failed cleanup is reported once and is not
    // retried: the next call returns success. Whatever the callback owns is released when this
    // local goes out of scope.
    auto run = std::exchange(cleanup_, nullptr);
    return run();
}

std::expected<void, PermissionInternalError> prepare_permission_directories(const fs::path& project_root) {
    const fs::path default_dir = absolute_normalized(project_root / kForceApp / "main" / "default");
    struct stat info {};
    if (::lstat(default_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::unexpected(illegal());
    for (const std::string_view name : {kPermissionSetsDir, kProfilesDir}) {
        const fs::path directory = default_dir / name;
        // An existing entry makes mkdir fail, so this works once per project and reports
        // kIoFailure on a second run. If the second directory fails, the first one stays behind
        // for the caller to clean up.
        if (::mkdir(directory.c_str(), kDirectoryMode) != 0)
            return std::unexpected(PermissionInternalError::of(kIoFailure));
        struct stat made {};
        if (::lstat(directory.c_str(), &made) != 0 || !S_ISDIR(made.st_mode)) return std::unexpected(illegal());
    }
    return {};
}

std::string_view workspace_failure_kind(const WorkspaceError& error) noexcept {
    return std::visit(
        [](const auto& value) -> std::string_view {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, WorkspaceError::InvalidApiVersion>) {
                return kInvalidApiVersionKind;
            } else if constexpr (std::is_same_v<T, WorkspaceError::NotDirectChild>) {
                return kNotDirectChildKind;
            } else if constexpr (std::is_same_v<T, WorkspaceError::ReplacedPath>) {
                return kIdentityMismatchKind;
            } else if constexpr (std::is_same_v<T, WorkspaceError::InsecureParent>) {
                return kInsecureParentKind;
            } else {
                // Catches every alternative not named above, so a new kind of workspace error
                // would be reported as an I/O failure without a compile error.
                return kIoFailure;
            }
        },
        error.variant());
}

WorkspaceFactory metadata_workspace_factory(metadata::retrieve::workspace::WorkspaceLocation location,
                                            std::string api_version) {
    // The location and version are held by value, so the factory can be called once per batch and
    // asks for a new workspace each time.
    return [location = std::move(location),
            api_version =
                std::move(api_version)]() -> std::expected<PermissionDeploymentWorkspace, PermissionInternalError> {
        auto workspace = metadata::retrieve::workspace::MetadataWorkspace::create(location, api_version);
        if (!workspace) return std::unexpected(PermissionInternalError::of(workspace_failure_kind(workspace.error())));
        const fs::path root = (*workspace)->source_project();
        // The close result is ignored so that the caller sees why preparation failed.
        if (auto prepared = prepare_permission_directories(root); !prepared) {
            (void)(*workspace)->close();
            return std::unexpected(prepared.error());
        }
        // std::function needs a copyable callable, hence shared ownership. The cleanup closure
        // then keeps the workspace alive for as long as the deployment workspace holds it.
        std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> owned = std::move(*workspace);
        return PermissionDeploymentWorkspace::create(root, [owned]() { return owned->close(); });
    };
}

std::expected<std::vector<PreparedPermissionComponent>, PermissionInternalError> validate_and_order(
    std::span<const PreparedPermissionComponent> components) {
    std::set<metadata::permissions::permission_models::PermissionComponentKey> seen;
    for (const auto& component : components) {
        // Two components with equal keys would map to the same file name, so the batch is refused
        // before anything is written.
        if (!seen.insert(component.key).second) return std::unexpected(illegal());
    }
    for (const auto& component : components) {
        if (validate_full_name(component.key.full_name())) return std::unexpected(illegal());
        if (text::is_blank(component.xml)) return std::unexpected(illegal());
    }
    std::vector<PreparedPermissionComponent> sorted(components.begin(), components.end());
    // Sorting a copy makes the write order independent of the caller's order and leaves the
    // caller's span untouched.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return sorted;
}

MetadataDeployResult with_cleanup_failure(MetadataDeployResult result) {
    if (std::holds_alternative<MetadataDeployResult::Succeeded>(result.value)) {
        // The org accepted the deploy: a leftover folder must not turn it into a failure, so it is
        // only reported.
        support::report_diagnostic(kCleanupFailed);
        return result;
    }
    // Each run of line breaks and tabs becomes one space, so "a\r\n\tb" turns into "a b". Cutting
    // the original text first keeps room for the cleanup sentence: a 3,000-character message is
    // cut to 1,942, and the space plus 57 characters bring it to 2,000. An empty message leaves
    // just the sentence, as the final trim drops the leading space.
    const auto compose = [](std::string& message) {
        std::string flat = message;
        re2::RE2::GlobalReplace(&flat, control_characters(), " ");
        const std::string cut(text::first_chars(text::trim(flat), kMessageCharsBeforeCleanup));
        const std::string joined = cut + " " + std::string(kCleanupFailed);
        message = std::string(text::first_chars(text::trim(joined), kMaxMessageChars));
    };
    std::visit(
        [&](auto& value) {
            using T = std::decay_t<decltype(value)>;
            // Every outcome other than success must have a message member, or this will not
            // compile.
            if constexpr (!std::is_same_v<T, MetadataDeployResult::Succeeded>) compose(value.message);
        },
        result.value);
    return result;
}

SfCliPermissionComponentBatchDeployer SfCliPermissionComponentBatchDeployer::create(
    deploy_gateway::MetadataDeployGateway& gateway, metadata::retrieve::workspace::WorkspaceLocation location) {
    return with_api_version(gateway, std::move(location), std::string(kDefaultApiVersion));
}

SfCliPermissionComponentBatchDeployer SfCliPermissionComponentBatchDeployer::with_api_version(
    deploy_gateway::MetadataDeployGateway& gateway, metadata::retrieve::workspace::WorkspaceLocation location,
    std::string api_version) {
    return SfCliPermissionComponentBatchDeployer(
        gateway, metadata_workspace_factory(std::move(location), std::move(api_version)));
}

// Callable on an rvalue only: the deployer is moved into the return value, so callers chain it
// onto a creation call and keep the result.
SfCliPermissionComponentBatchDeployer SfCliPermissionComponentBatchDeployer::with_workspace_factory(
    WorkspaceFactory factory) && {
    workspace_factory_ = std::move(factory);
    return std::move(*this);
}

SfCliPermissionComponentBatchDeployer SfCliPermissionComponentBatchDeployer::with_before_write_hook(
    BeforeWriteHook hook) && {
    before_write_hook_ = std::move(hook);
    return std::move(*this);
}

MetadataDeployResult SfCliPermissionComponentBatchDeployer::deploy(
    std::span<const PreparedPermissionComponent> components, const std::string& target_alias,
    const domain::CancellationToken& token) {
    // The order of these checks decides the outcome: a blank alias is an error even for an empty
    // batch, while an empty batch succeeds even if the token is already cancelled. Validation
    // precedes the factory call, so a refused batch creates no workspace.
    if (text::is_blank(target_alias)) return error(std::string(kBlankTargetAlias));
    if (components.empty()) return {MetadataDeployResult::Succeeded{}};
    if (token.is_cancelled()) return error(std::string(kDeployCancelled));
    auto sorted = validate_and_order(components);
    if (!sorted) return packaging_failure(sorted.error());

    auto workspace = workspace_factory_();
    if (!workspace) {
        if (workspace.error().cancelled) return error(std::string(kDeployCancelled));
        return error(append_kind(kWorkspaceNotCreated, workspace.error().kind));
    }
    MetadataDeployResult result = run_primary(*sorted, *workspace, target_alias, token);
    // Reached for each result run_primary returns, including cancellation and packaging errors, so
    // its early returns need no cleanup of their own.
    if (!workspace->cleanup()) return with_cleanup_failure(std::move(result));
    return result;
}

MetadataDeployResult SfCliPermissionComponentBatchDeployer::run_primary(
    const std::vector<PreparedPermissionComponent>& sorted, const PermissionDeploymentWorkspace& workspace,
    const std::string& target_alias, const domain::CancellationToken& token) {
    if (token.is_cancelled()) return error(std::string(kDeployCancelled));
    const auto& identity = workspace.identity();
    const fs::path root = absolute_normalized(workspace.project_root());
    const fs::path source_dir = absolute_normalized(root / kForceApp);
    // The path about to be deployed must be the very one that was pinned; otherwise the identity
    // checks would cover a different directory.
    if (source_dir.parent_path() != root || source_dir != identity.force_app.path) return packaging_failure(illegal());
    if (auto verified = identity.verify(); !verified) return packaging_failure(verified.error());

    std::vector<PackagedFileIdentity> written;
    for (const auto& component : sorted) {
        const bool profile = component.key.kind() == domain::FlsContainerKind::Profile;
        const fs::path& directory = profile ? identity.profiles.path : identity.permission_sets.path;
        // A profile named Admin becomes profiles/Admin.profile-meta.xml; any other kind goes to
        // the permission set directory.
        const fs::path target = absolute_normalized(
            directory / (component.key.full_name() + std::string(profile ? kProfileSuffix : kPermissionSetSuffix)));
        // A name containing a separator would land elsewhere: "a/b" gives a parent ending in
        // permissionsets/a, which differs from the pinned directory.
        if (target.parent_path() != directory) return packaging_failure(illegal());
        if (exists_without_following(target)) return packaging_failure(illegal());
        // Runs before the directory check, so a change the hook makes to the directories is seen
        // by that check.
        before_write_hook_();
        if (auto verified = identity.verify(); !verified) return packaging_failure(verified.error());
        if (auto made = write_new_file(target, component.xml); !made) return packaging_failure(made.error());
        // Checking again after the write shows whether the directories were still the pinned ones
        // once the file had been made; only then is the file's own identity recorded.
        if (auto verified = identity.verify(); !verified) return packaging_failure(verified.error());
        auto file = PackagedFileIdentity::capture(target);
        if (!file) return packaging_failure(file.error());
        if (auto verified = file->verify(); !verified) return packaging_failure(verified.error());
        written.push_back(std::move(*file));
    }

    // Cancellation is not polled inside the write loop, so a request made while writing takes
    // effect here, before the gateway is called.
    if (token.is_cancelled()) return error(std::string(kDeployCancelled));
    if (auto verified = identity.verify(); !verified) return packaging_failure(verified.error());
    // Earlier files may have been replaced while later ones were written, so the whole list is
    // compared again just before the deploy.
    for (const auto& file : written) {
        if (auto verified = file.verify(); !verified) return packaging_failure(verified.error());
    }

    deploy_gateway::RequestedComponents requested;
    // Built from the same sorted list that produced the files, so the request names exactly the
    // components written. The gateway's result is returned unchanged.
    for (const auto& component : sorted) requested.insert(to_metadata_component_key(component.key));
    return gateway_->deploy(source_dir, root, target_alias, requested, token);
}

}  // namespace ambrel::deployment::permission_batch
