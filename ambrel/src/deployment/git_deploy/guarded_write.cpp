/*
 * Writes one file of a deploy below a root folder and refuses destinations that are reached
 * through a link, spelled differently on disk or not regular files. write_regular_file first runs
 * check_destination, which only looks, then gets the folder from the cursor and writes the name
 * relative to that folder. Both share the caller's DestinationFolders: its cursor, and the names
 * of each folder listed so far, which a successful write must keep current. The looking goes
 * through DeployFileSystem, which RealDeployFileSystem answers from the disk, while the folder and
 * the write use platform_fs directly.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;
using platform_fs::below::EntryKind;

constexpr std::string_view kReadDirectoryStep = "Could not read the metadata directory";
constexpr std::string_view kCreateDirectoryStep = "Could not create the metadata directory";

// Cuts at the last slash: "a/b/c.txt" gives "a/b" and "c.txt", "c.txt" an empty folder, and "a/"
// an empty name, which callers must refuse. Both views point into the argument.
std::pair<std::string_view, std::string_view> split_last(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ENOTDIR and ELOOP: a part of the path is no folder, or is a link that was not followed.
bool leads_outside(std::error_code error) {
    return error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels;
}

// The refusal of a path that something on its way leads outside the folders below `root`: a link, named
// as one, where a folder of the path is a symbolic link; else the unsafe path.
GitError way_refusal(const DeployFileSystem& file_system, platform_fs::below::FolderCursor& below_root,
                     std::string_view relative) {
    // For "a/b/c.txt" this looks at "a", then "a/b", never at the file itself, so the outermost
    // link is the one named.
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
        const std::string_view folder = relative.substr(0, slash);
        auto kind = file_system.entry_kind(below_root, folder);
        if (kind && *kind == EntryKind::Link) return GitError::link_on_the_way(folder, relative);
        // Below a missing, unreadable or non-folder entry there is no further link to find.
        if (!kind || *kind != EntryKind::Directory) break;
    }
    return GitError::unsafe_path_at(relative);
}

}  // namespace

std::expected<EntryKind, std::error_code> RealDeployFileSystem::entry_kind(platform_fs::below::FolderCursor& below_root,
                                                                           std::string_view relative) const {
    return below_root.entry_kind(relative);
}

std::expected<std::vector<std::string>, std::error_code> RealDeployFileSystem::list_directory(
    const std::filesystem::path& root, std::string_view relative) const {
    auto directory = platform_fs::below::open_directory(root, relative, false);
    if (!directory) return std::unexpected(directory.error());
    DIR* stream = ::fdopendir(directory->get());
    if (stream == nullptr) return std::unexpected(platform_fs::files::last_error());
    (void)directory->release();  // the stream owns it now
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // Taken before closedir, which may set errno itself.
    const std::error_code error = errno != 0 ? platform_fs::files::last_error() : std::error_code();
    ::closedir(stream);
    // A listing cut short is an error, since a name lacking from it would pass for an alias.
    if (error) return std::unexpected(error);
    return names;
}

GitError not_a_regular_file_refusal(std::string_view relative) {
    const std::string_view name = split_last(relative).second;
    if (name.empty()) return {GitError::Kind::UnsafePath, std::string(git::kUnsafePathSentence)};
    return GitError::not_a_regular_file(name);
}

// Steps of the guarded write that only look: the spelling check and the kind of the destination.
std::expected<void, GitError> check_destination(const DeployFileSystem& file_system, DestinationFolders& folders,
                                                std::string_view relative) {
    const auto [folder, name] = split_last(relative);
    if (name.empty())
        return std::unexpected(GitError(GitError::Kind::UnsafePath, std::string(git::kUnsafePathSentence)));
    auto kind = file_system.entry_kind(folders.below_root, relative);
    if (!kind) {
        if (leads_outside(kind.error())) return std::unexpected(way_refusal(file_system, folders.below_root, relative));
        return std::unexpected(GitError::file_system(kCheckFileStep, kind.error()));
    }
    // On a file system that ignores case, "Foo.cls" is found where the folder holds "foo.cls", so
    // the exact bytes are looked up in the listing. Names beyond ASCII are left out: the disk may
    // hold them in another Unicode normalization.
    if (is_ascii(name) && *kind != EntryKind::Missing) {
        auto cached = folders.names.find(std::string(folder));
        if (cached == folders.names.end()) {
            auto names = file_system.list_directory(folders.below_root.root(), folder);
            if (!names) return std::unexpected(GitError::file_system(kReadDirectoryStep, names.error()));
            // Each folder is listed once, however many files of the deploy go into it.
            cached =
                folders.names.emplace(std::string(folder), std::set<std::string>(names->begin(), names->end())).first;
        }
        if (!cached->second.contains(std::string(name))) {
            return std::unexpected(GitError::aliased_destination(text::decode_lossy(name)));
        }
    }
    // Comes after the spelling check, so a folder under another spelling is refused as an alias. A
    // missing entry passes: the write makes it.
    if (*kind != EntryKind::Missing && *kind != EntryKind::Regular) {
        return std::unexpected(not_a_regular_file_refusal(relative));
    }
    return {};
}

std::expected<bool, GitError> write_regular_file(const DeployFileSystem& file_system, DestinationFolders& folders,
                                                 std::string_view relative, std::string_view content,
                                                 std::string_view branch) {
    // Goes first, so that a refused destination leaves no new folder behind.
    if (auto checked = check_destination(file_system, folders, relative); !checked) {
        return std::unexpected(checked.error());
    }
    const auto [folder, name] = split_last(relative);
    auto directory = folders.below_root.folder(folder, true);
    if (!directory) {
        if (leads_outside(directory.error()))
            return std::unexpected(way_refusal(file_system, folders.below_root, relative));
        return std::unexpected(file_not_written(kCreateDirectoryStep, relative, directory.error(), branch));
    }
    auto executable = platform_fs::below::write_file_anew_at(*directory, name, content);
    if (!executable) {
        const std::error_code error = executable.error();
        // The entry may have changed since the check, so the write's own error can still mean that
        // no regular file stands there.
        if (leads_outside(error) || error == std::errc::invalid_argument) {
            return std::unexpected(not_a_regular_file_refusal(relative));
        }
        return std::unexpected(file_not_written(kWriteFileStep, relative, error, branch));
    }
    // Without this, a second write of a file new to a listed folder would find it on disk but not
    // among the names, and be refused as an alias. A folder not listed yet needs nothing: its
    // first listing will show the file.
    if (auto cached = folders.names.find(std::string(folder)); cached != folders.names.end()) {
        cached->second.insert(std::string(name));
    }
    return *executable;
}

}  // namespace ambrel::deployment::git_deploy
