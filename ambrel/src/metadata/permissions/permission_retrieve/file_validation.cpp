/*
 * Decides whether a retrieve left the requested documents where they belong, and turns the answer
 * into a map from key to absolute path. ProjectRootIdentity::capture has to run before the command
 * that fills the project, because validate_retrieved_files compares the folder with that record
 * again and again. Keys are split by kind; validate_kind then walks down the metadata folders,
 * lists the last one once and matches the requested names against a case-folded index. Failures
 * leave through invalid_output when the project is not as required, and through
 * execution_stat_error when the system could not answer.
 */
#include "metadata/permissions/permission_retrieve/file_validation.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "metadata/retrieve/manifest/api_versions.hpp"
#include "text/text.hpp"

namespace ambrel::metadata::permissions::permission_retrieve {
namespace {

namespace fs = std::filesystem;
using domain::FlsContainerKind;

// Kept as separate parts because validate_kind appends and checks them one by one, from the top
// down.
constexpr std::string_view kMetadataFolder[] = {"force-app", "main", "default"};

// The first two reasons come from capture, before the run. The next three come from verify and
// mean that a folder already recorded has changed since.
constexpr std::string_view kProjectRootMissing = "project root is missing";
constexpr std::string_view kProjectRootNotDirectory = "project root is not a regular directory";
constexpr std::string_view kProjectRootDisappeared = "project root disappeared";
constexpr std::string_view kProjectRootReplaced = "project root was replaced by a non-directory or symbolic link";
constexpr std::string_view kProjectRootIdentityChanged = "project root identity changed";
constexpr std::string_view kDirectoryMissing = "expected metadata directory is missing";
constexpr std::string_view kDirectoryNotDirectory = "expected metadata directory is not a regular directory";
constexpr std::string_view kCouldNotEnumerate = "could not enumerate the expected metadata directory";
constexpr std::string_view kFileMissing = "expected metadata file is missing";
constexpr std::string_view kDuplicateFiles = "duplicate case-folded metadata file identities were retrieved";
constexpr std::string_view kWrongCase = "retrieved metadata filename does not use the exact requested case";
constexpr std::string_view kFileDisappeared = "enumerated metadata file disappeared before validation";
constexpr std::string_view kFileIsLink = "expected metadata file is a symbolic link";
constexpr std::string_view kFileNotRegular = "expected metadata path is not a regular file";

// The entry's own status (a link is not followed), or the errno of the failure.
std::expected<struct stat, std::error_code> entry_status(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return status;
}

// Only ENOENT counts as missing. Another errno, such as EACCES or ENOTDIR, is reported as
// CouldNotRun and not as a finding about the metadata.
bool is_missing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// Failures name the first key of the kind, since a folder belongs to no single document. Callers
// must go one level at a time: lstat leaves only the last component unfollowed, so one call does
// not notice a link higher up in the path.
std::expected<void, MetadataRetrieveError> check_directory_on_the_way(std::string_view alias, const fs::path& path,
                                                                      const PermissionComponentKey& first) {
    const auto status = entry_status(path);
    if (!status) {
        if (is_missing(status.error())) return std::unexpected(invalid_output(alias, first, kDirectoryMissing));
        return std::unexpected(execution_stat_error(alias, status.error().message()));
    }
    // The status is the entry's own, so a link that points to a directory has the link type and is
    // refused here as well.
    if (!S_ISDIR(status->st_mode)) return std::unexpected(invalid_output(alias, first, kDirectoryNotDirectory));
    return {};
}

// The name was in the listing a moment ago, so a missing file gets a different reason here from a
// name that was never listed.
std::expected<void, MetadataRetrieveError> check_file(std::string_view alias, const fs::path& path,
                                                      const PermissionComponentKey& key) {
    const auto status = entry_status(path);
    if (!status) {
        if (is_missing(status.error())) return std::unexpected(invalid_output(alias, key, kFileDisappeared));
        return std::unexpected(execution_stat_error(alias, status.error().message()));
    }
    // A link would fail the regular-file test too; testing for it first gives it its own reason.
    if (S_ISLNK(status->st_mode)) return std::unexpected(invalid_output(alias, key, kFileIsLink));
    if (!S_ISREG(status->st_mode)) return std::unexpected(invalid_output(alias, key, kFileNotRegular));
    return {};
}

// The listed paths by their lower-cased last name, in listing order.
std::map<std::string, std::vector<fs::path>> index_listing(const std::vector<fs::path>& listing) {
    std::map<std::string, std::vector<fs::path>> index;
    for (const fs::path& path : listing) {
        // Names that differ only in case share one slot: "Admin.profile-meta.xml" and
        // "admin.profile-meta.xml" give one key with two paths. The lookup in validate_kind must
        // fold with the same to_lower, or listed files would not be found.
        index[text::to_lower(text::decode_lossy(path.filename().native()))].push_back(path);
    }
    return index;
}

// The list must not be empty, because its front is read at once to name failures. Entries go into
// `files` as each key passes, so after a failure the map may be partly filled and the caller has
// to drop it.
std::expected<void, MetadataRetrieveError> validate_kind(std::string_view alias, const fs::path& project_root,
                                                         FlsContainerKind kind,
                                                         const std::vector<const PermissionComponentKey*>& keys,
                                                         const ProjectRootIdentity& identity,
                                                         const DirectoryLister& lister, PermissionFiles& files) {
    const PermissionComponentKey& first = *keys.front();
    if (auto verified = identity.verify(alias, first); !verified) return verified;
    fs::path expected = project_root;
    for (std::string_view part : kMetadataFolder) expected /= part;
    expected /= expected_folder_name(kind);
    if (auto verified = identity.verify(alias, first); !verified) return verified;

    // Starts again at the root and proves force-app, force-app/main and force-app/main/default in
    // that order, then the kind's folder. When a level is examined, its parents have already been
    // seen to be real directories.
    fs::path step = project_root;
    for (std::string_view part : kMetadataFolder) {
        step /= part;
        if (auto checked = check_directory_on_the_way(alias, step, first); !checked) return checked;
    }
    step /= expected_folder_name(kind);
    if (auto checked = check_directory_on_the_way(alias, step, first); !checked) return checked;
    // The walk above worked on path names, not on an open handle, so the root is compared once
    // more before the listing relies on it.
    if (auto verified = identity.verify(alias, first); !verified) return verified;

    const DirectoryListing listing = lister(expected);
    if (!listing) return std::unexpected(invalid_output(alias, first, kCouldNotEnumerate));
    const auto index = index_listing(*listing);

    for (const PermissionComponentKey* key : keys) {
        const std::string file_name = expected_file_name(*key);
        const auto found = index.find(text::to_lower(file_name));
        if (found == index.end()) return std::unexpected(invalid_output(alias, *key, kFileMissing));
        // Comes before the exact-case test, so two entries that fold together are refused even
        // when one of them has exactly the requested name.
        if (found->second.size() > 1) return std::unexpected(invalid_output(alias, *key, kDuplicateFiles));
        // The lister can be replaced, so its paths are normalised and their folder is compared
        // too. For the permission set Sales_Admin, a listed "sales_admin.permissionset-meta.xml"
        // is found through the folded key and then fails the last comparison. The folders can
        // match only because the project root went through the same normalisation.
        const fs::path path = retrieve::manifest::absolute_normalized(found->second.front());
        if (!path.has_parent_path() || path.parent_path() != expected || path.filename().native() != file_name) {
            return std::unexpected(invalid_output(alias, *key, kWrongCase));
        }
        if (auto checked = check_file(alias, path, *key); !checked) return checked;
        files.emplace(*key, path);
    }
    // Covers the listing and the file checks, which ran after the previous comparison.
    return identity.verify(alias, first);
}

}  // namespace

// The static is built once, even when first calls overlap, and callers share it. The lambda keeps
// no state between calls, so both sides may list at the same time.
std::shared_ptr<const DirectoryLister> default_directory_lister() {
    static const auto lister = std::make_shared<const DirectoryLister>([](const fs::path& folder) -> DirectoryListing {
        std::vector<fs::path> entries;
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) return std::unexpected(error);
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) return std::unexpected(error);
            entries.push_back(it->path());
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops as if the
        // folder were exhausted. This test tells a listing that was cut short from a complete one.
        if (error) return std::unexpected(error);
        return entries;
    });
    return lister;
}

MetadataRetrieveError invalid_output(std::string_view alias, const PermissionComponentKey& key,
                                     std::string_view reason) {
    return MetadataRetrieveError::InvalidPermissionMetadata{std::string(alias), key.full_name(), std::string(reason),
                                                            key.kind()};
}

MetadataRetrieveError execution_stat_error(std::string_view alias, std::string_view error_text) {
    return MetadataRetrieveError::CouldNotRun{std::string(alias), std::string(error_text)};
}

// A kind other than PermissionSet gets the profile ending. The split must agree with
// expected_folder_name, or a document would be looked for in the wrong folder.
std::string expected_file_name(const PermissionComponentKey& key) {
    return key.full_name() +
           (key.kind() == FlsContainerKind::PermissionSet ? ".permissionset-meta.xml" : ".profile-meta.xml");
}

std::string_view expected_folder_name(FlsContainerKind kind) noexcept {
    return kind == FlsContainerKind::PermissionSet ? "permissionsets" : "profiles";
}

// The type is tested before the identity is taken, so a link in place of the project folder is
// refused and not recorded.
std::expected<ProjectRootIdentity, MetadataRetrieveError> ProjectRootIdentity::capture(std::string_view alias,
                                                                                       const fs::path& project,
                                                                                       const PermissionKeys& keys) {
    const PermissionComponentKey& first = *keys.begin();
    fs::path root = retrieve::manifest::absolute_normalized(project);
    const auto status = entry_status(root);
    if (!status) {
        if (is_missing(status.error())) return std::unexpected(invalid_output(alias, first, kProjectRootMissing));
        return std::unexpected(execution_stat_error(alias, status.error().message()));
    }
    if (!S_ISDIR(status->st_mode)) return std::unexpected(invalid_output(alias, first, kProjectRootNotDirectory));
    const auto identity = platform_fs::unix::identity_of(root);
    if (!identity) return std::unexpected(execution_stat_error(alias, identity.error().message()));
    return ProjectRootIdentity(std::move(root), *identity);
}

// The tests run from gone, to another type, to another directory, so each change gets its own
// reason. A folder that was deleted and created again passes the first two, and only the identity
// comparison can tell it apart.
std::expected<void, MetadataRetrieveError> ProjectRootIdentity::verify(std::string_view alias,
                                                                       const PermissionComponentKey& key) const {
    const auto status = entry_status(root_);
    if (!status) {
        if (is_missing(status.error())) return std::unexpected(invalid_output(alias, key, kProjectRootDisappeared));
        return std::unexpected(execution_stat_error(alias, status.error().message()));
    }
    if (!S_ISDIR(status->st_mode)) return std::unexpected(invalid_output(alias, key, kProjectRootReplaced));
    const auto identity = platform_fs::unix::identity_of(root_);
    if (!identity) return std::unexpected(execution_stat_error(alias, identity.error().message()));
    if (*identity != identity_) return std::unexpected(invalid_output(alias, key, kProjectRootIdentityChanged));
    return {};
}

// The two lists hold pointers into `keys`, which must stay alive and unchanged during the call.
// Permission sets are proved before profiles, each in set order, and this decides which of several
// failures is reported.
std::expected<PermissionFiles, MetadataRetrieveError> validate_retrieved_files(std::string_view alias,
                                                                               const fs::path& project,
                                                                               const PermissionKeys& keys,
                                                                               const ProjectRootIdentity& identity,
                                                                               const DirectoryLister& lister) {
    const fs::path project_root = retrieve::manifest::absolute_normalized(project);
    std::vector<const PermissionComponentKey*> permission_sets;
    std::vector<const PermissionComponentKey*> profiles;
    for (const PermissionComponentKey& key : keys) {
        (key.kind() == FlsContainerKind::PermissionSet ? permission_sets : profiles).push_back(&key);
    }
    PermissionFiles files;
    for (const auto& [kind, list] : {std::pair{FlsContainerKind::PermissionSet, &permission_sets},
                                     std::pair{FlsContainerKind::Profile, &profiles}}) {
        // A kind that was not requested is skipped, so its folder need not exist and validate_kind
        // gets a list with a front.
        if (list->empty()) continue;
        if (auto done = validate_kind(alias, project_root, kind, *list, identity, lister, files); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    if (auto verified = identity.verify(alias, *keys.begin()); !verified)
        return std::unexpected(std::move(verified.error()));
    return files;
}

}  // namespace ambrel::metadata::permissions::permission_retrieve
