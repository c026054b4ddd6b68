#pragma once

// Files below a root folder reached without following any link on the way: every folder of a
// "/"-separated relative path is opened with O_NOFOLLOW from the one before it, so a tracked link to
// a folder can never lead a read or a write outside the root. The root itself is opened following
// links (it may lie below one).
//
// Failures are `std::error_code` values of the generic category: a link, a file or anything else that
// is not a folder where a folder of the walk must be is `not_a_directory`; a link at the last
// component is `too_many_symbolic_link_levels`; another entry that is not a regular file is
// `invalid_argument`, even one that cannot be opened (a socket); the rest is what the operating system
// said (`permission_denied` for a regular file the caller may not read). A root or relative path holding a
// NUL character is `files::nul_in_path()`, before anything is opened. Every descriptor is close-on-exec.
// Nothing here keeps state; any thread.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform_fs/files.hpp"

namespace ambrel::platform_fs::below {

enum class EntryKind { Missing, Regular, Directory, Link, Other };

// Opens the folder at `relative` ("" for the root itself). With `create_missing`, missing folders are
// made one level at a time with `mode` (before the umask).
std::expected<files::UniqueFd, std::error_code> open_directory(const std::filesystem::path& root,
                                                               std::string_view relative, bool create_missing,
                                                               mode_t mode = 0777);

// The kind of the entry at `relative`, its last component not followed. A missing entry (or a missing
// folder on the way) is Missing.
std::expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& root, std::string_view relative);

// The entries of the folder at `relative` ("" for the root), each with its kind (links not followed), in
// the order the folder lists them.
std::expected<std::vector<std::pair<std::string, EntryKind>>, std::error_code> list_folder(
    const std::filesystem::path& root, std::string_view relative);

// Reads the whole regular file at `relative` without blocking on a FIFO; `file_too_large` past
// `max_bytes`.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& root, std::string_view relative,
                                                      std::optional<std::size_t> max_bytes = std::nullopt);

enum class WriteMode {
    // Creates the file or replaces the content of the regular file that is there.
    Replace,
    // Creates the file; an existing entry is `file_exists`.
    Exclusive,
    // Creates the file anew, as git's checkout writes one: a regular file there is removed first, and the new
    // one is executable (0777 before the umask) where the old one was executable by its owner.
    Anew,
};

// Writes the bytes to the file at `relative` (mode 0666 before the umask), creating missing folders
// one level at a time (mode 0777 before the umask). The file is opened with O_NOFOLLOW and must be
// a regular file.
std::error_code write_file(const std::filesystem::path& root, std::string_view relative, std::string_view bytes,
                           WriteMode mode);

// Writes the bytes to the file `name` in the open folder, as `write_file` does.
std::error_code write_file_at(int directory_fd, std::string_view name, std::string_view bytes, WriteMode mode);

// Writes the file `name` in the open folder anew (WriteMode::Anew) and answers whether git reads it as executable:
// whether its owner may execute it, as the umask left its bits.
std::expected<bool, std::error_code> write_file_anew_at(int directory_fd, std::string_view name,
                                                        std::string_view bytes);

// Puts the bytes at `relative` as a new file (mode `mode` before the umask, whatever the old file's bits
// were) renamed over the regular file there, or created, so a reader sees the old content or the new one,
// never a part; missing folders are made one level at a time. A link at the path is
// `too_many_symbolic_link_levels` and anything else that is not a regular file `invalid_argument`, left
// as it is. On failure the temporary file is removed.
std::error_code replace_file(const std::filesystem::path& root, std::string_view relative, std::string_view bytes,
                             mode_t mode);

// Removes the file at `relative` (never a folder; a link is removed as a link).
std::error_code remove_file(const std::filesystem::path& root, std::string_view relative);

// Removes the empty folder at `relative`: one that holds anything is `directory_not_empty`, and a link there
// (or on the way) is `not_a_directory`, left as it is with what lies behind it.
std::error_code remove_empty_folder(const std::filesystem::path& root, std::string_view relative);

// The functions above for many files below one root: the descriptors of the folder used last and of the
// folders on the way to it are kept, so a run of files in one folder (a sorted listing) walks to it once
// instead of once per file, and the next folder is reached from the deepest one the two paths share.
// Answers and errors are those of the functions above. A kept descriptor names the folder that was walked
// without following a link, even if the path is changed on disk meanwhile.
// Not thread-safe: one owner at a time.
class FolderCursor {
public:
    explicit FolderCursor(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // The open folder at `relative` ("" for the root), as `open_directory` opens it; the descriptor
    // belongs to the cursor and stays valid until the next call.
    std::expected<int, std::error_code> folder(std::string_view relative, bool create_missing, mode_t mode = 0777);
    std::expected<EntryKind, std::error_code> entry_kind(std::string_view relative);
    std::expected<std::vector<std::pair<std::string, EntryKind>>, std::error_code> list_folder(
        std::string_view relative);
    std::expected<std::string, std::error_code> read_file(std::string_view relative,
                                                          std::optional<std::size_t> max_bytes = std::nullopt);

private:
    std::filesystem::path root_;
    // The folders open from the root (named "") to the one used last: each one's name and descriptor.
    std::vector<std::pair<std::string, files::UniqueFd>> open_;
};

}  // namespace ambrel::platform_fs::below
