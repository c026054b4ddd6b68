/*
 * Reaches entries below a root by opening each folder of a relative path from the descriptor of
 * the one before it. The free functions split off the last name, walk to its parent with
 * open_directory, and then act on that name in the open parent, so no full path is resolved by the
 * system after the root. FolderCursor shares the same last steps but keeps its walk open between
 * calls in open_, and the descriptor it lends holds only until its next call.
 */
#include "platform_fs/below.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ambrel::platform_fs::below {
namespace {

using files::UniqueFd;

// A temporary name taken by another writer is skipped this many times.
constexpr int kTemporaryNameAttempts = 16;

// Call this right after the failing call, since any later one may overwrite errno.
std::error_code os_error() { return {errno, std::generic_category()}; }

// "a/b/c" as its parent part "a/b" and its name "c".
std::pair<std::string_view, std::string_view> split_last(std::string_view relative) {
    // A path without a slash, "c", has the parent "", which open_directory takes as the root
    // itself. "a/" splits into "a" and an empty name, which the callers refuse.
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// ".." must be refused by name: it is no link, so O_NOFOLLOW would let it climb out of the root.
bool is_bad_component(std::string_view name) { return name.empty() || name == "." || name == ".."; }

using files::holds_nul;
using files::nul_in_path;

// Opens one folder of a walk. It tries the open first and makes the folder only after ENOENT, so
// an existing folder costs a single call; the second round opens what the first one made.
std::expected<UniqueFd, std::error_code> open_child_directory(int parent, const std::string& name, bool create,
                                                              mode_t mode) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) return fd;
        const int error = errno;
        // Systems differ in which of the two they give for a link opened with O_DIRECTORY and
        // O_NOFOLLOW, so both become one answer.
        if (error == ELOOP || error == ENOTDIR)
            return std::unexpected(std::make_error_code(std::errc::not_a_directory));
        // In the second round even ENOENT ends the attempt: the folder was removed again after it
        // was made, and it is not made twice.
        if (error != ENOENT || !create || attempt > 0)
            return std::unexpected(std::error_code(error, std::generic_category()));
        // EEXIST means someone else made the entry since the open above. The next round opens it
        // and finds out whether it is a folder.
        if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(os_error());
    }
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_directory(const std::filesystem::path& root, std::string_view relative,
                                                        bool create_missing, mode_t mode) {
    if (holds_nul(root.native()) || holds_nul(relative)) return std::unexpected(nul_in_path());
    UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return std::unexpected(os_error());
    // For "a/b" the first turn takes "a" and leaves "b"; the second finds no slash, takes "b" and
    // leaves nothing, which ends the loop.
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string_view name = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        // Components are checked as they are reached, so folders already made for earlier ones
        // stay when a later one is refused.
        if (is_bad_component(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        auto next = open_child_directory(current.get(), std::string(name), create_missing, mode);
        if (!next) return std::unexpected(next.error());
        // The assignment closes the folder just left. It has to come after the open, which is
        // relative to that folder, and it keeps at most two descriptors open at any depth.
        current = std::move(*next);
    }
    return current;
}

namespace {

// The last step of `entry_kind`, in the open parent folder.
std::expected<EntryKind, std::error_code> entry_kind_in(int parent, std::string_view name) {
    struct stat status {};
    // The view need not end in NUL, so the name is copied; the temporary lives until the call has
    // returned.
    if (::fstatat(parent, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryKind::Missing;
        return std::unexpected(os_error());
    }
    if (S_ISREG(status.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(status.st_mode)) return EntryKind::Directory;
    if (S_ISLNK(status.st_mode)) return EntryKind::Link;
    // FIFOs, sockets and devices end up here.
    return EntryKind::Other;
}

// The last step of `read_file`, in the open parent folder.
std::expected<std::string, std::error_code> read_file_in(int parent, std::string_view name,
                                                         std::optional<std::size_t> max_bytes) {
    const std::string file(name);
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOFOLLOW turns a
    // link into ELOOP.
    UniqueFd fd(::openat(parent, file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        // Kept now because the fstatat below may change errno.
        const std::error_code error = os_error();
        // An entry that cannot even be opened (a socket, a folder the caller may not list) is still
        // there: when it is no regular file it says so, never a plain failure to open.
        if (error != std::errc::no_such_file_or_directory && error != std::errc::too_many_symbolic_link_levels) {
            struct stat status {};
            // If this look fails too, the error of the open is the one reported.
            if (::fstatat(parent, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) {
                return std::unexpected(std::make_error_code(std::errc::invalid_argument));
            }
        }
        return std::unexpected(error);
    }
    // The type is checked on the open descriptor, so the file that was checked is the one read,
    // even if the name is changed meanwhile.
    return files::read_open_regular_file(fd.get(), max_bytes);
}

}  // namespace

std::expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& root, std::string_view relative) {
    // The walk sees only the parent part, so a NUL in the last name has to be caught here; c_str()
    // would cut the name short at it and reach another entry.
    if (holds_nul(root.native()) || holds_nul(relative)) return std::unexpected(nul_in_path());
    const auto [parent_part, name] = split_last(relative);
    if (is_bad_component(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto parent = open_directory(root, parent_part, false);
    if (!parent) {
        // A missing root comes back through the same error, so it answers Missing as well. A file
        // in the place of a folder stays an error.
        if (parent.error() == std::errc::no_such_file_or_directory) return EntryKind::Missing;
        return std::unexpected(parent.error());
    }
    return entry_kind_in(parent->get(), name);
}

namespace {

// The entries of the open folder, each with its kind (a link as a link): the kind the listing gives where the
// file system gives one, else the entry's own status.
std::expected<std::vector<std::pair<std::string, EntryKind>>, std::error_code> list_open_folder(int fd) {
    // The copy keeps close-on-exec, which a plain dup would drop; the stream owns it.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Once fdopendir succeeds, closedir closes the copy, while `fd` stays open for entry_kind_in
    // and for the caller.
    DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
    if (stream == nullptr) {
        // Taken before the close below can change errno. When the copy itself failed, fdopendir
        // was not called and this is the error of fcntl.
        const std::error_code error = os_error();
        // A failed fdopendir leaves the descriptor with its caller.
        if (copy >= 0) ::close(copy);
        return std::unexpected(error);
    }
    // The copy shares the folder's reading position with `fd`, which a listing before this one moved.
    ::rewinddir(stream);
    std::vector<std::pair<std::string, EntryKind>> entries;
    std::error_code error;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) error = os_error();
            break;
        }
        // This view points into storage the next readdir may reuse, hence the copy made when the
        // entry is stored.
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::expected<EntryKind, std::error_code> kind;
        switch (entry->d_type) {
            case DT_REG: kind = EntryKind::Regular; break;
            case DT_DIR: kind = EntryKind::Directory; break;
            case DT_LNK: kind = EntryKind::Link; break;
            // Also taken for DT_UNKNOWN, which some file systems give for everything. An entry
            // removed since it was listed is kept in the result as Missing.
            default: kind = entry_kind_in(fd, name); break;
        }
        if (!kind) {
            // Leaves the loop, not the function, so the stream is still closed; the entries
            // gathered so far are dropped.
            error = kind.error();
            break;
        }
        entries.emplace_back(std::string(name), *kind);
    }
    ::closedir(stream);
    if (error) return std::unexpected(error);
    return entries;
}

}  // namespace

std::expected<std::vector<std::pair<std::string, EntryKind>>, std::error_code> list_folder(
    const std::filesystem::path& root, std::string_view relative) {
    // The whole path is walked as folders, with no last name split off, so "" is valid here and
    // lists the root.
    auto directory = open_directory(root, relative, false);
    if (!directory) return std::unexpected(directory.error());
    return list_open_folder(directory->get());
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& root, std::string_view relative,
                                                      std::optional<std::size_t> max_bytes) {
    if (holds_nul(root.native()) || holds_nul(relative)) return std::unexpected(nul_in_path());
    const auto [parent_part, name] = split_last(relative);
    if (is_bad_component(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto parent = open_directory(root, parent_part, false);
    // Unlike in entry_kind, a missing folder on the way is an error here, the same one a missing
    // file gives.
    if (!parent) return std::unexpected(parent.error());
    return read_file_in(parent->get(), name, max_bytes);
}

// Opens nothing: a root that is missing or unreadable shows up in the first call that needs it.
FolderCursor::FolderCursor(std::filesystem::path root) : root_(std::move(root)) {}

// Compares the path with the folders in open_, keeps the shared start and opens the rest. After
// "a/b/c", open_ holds "", "a", "b" and "c"; asking for "a/x" keeps "" and "a", closes "b" and
// "c", and opens "x" from "a".
std::expected<int, std::error_code> FolderCursor::folder(std::string_view relative, bool create_missing, mode_t mode) {
    if (holds_nul(root_.native()) || holds_nul(relative)) return std::unexpected(nul_in_path());
    // The root is opened once. The erasures below start at `depth`, which is at least 1, so it is
    // never dropped.
    if (open_.empty()) {
        UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) return std::unexpected(os_error());
        open_.emplace_back(std::string(), std::move(root));
    }
    // The folders the last walk opened are taken again as far as this path shares them.
    std::size_t depth = 1;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string_view name = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        if (is_bad_component(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        // A match costs no system call. After the first mismatch `depth` equals open_.size(), so
        // the remaining components all go on to be opened.
        if (depth < open_.size() && open_[depth].first == name) {
            ++depth;
            continue;
        }
        // Must come before the open: it makes open_.back() the parent of `name`.
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(depth), open_.end());
        auto next = open_child_directory(open_.back().second.get(), std::string(name), create_missing, mode);
        // open_ still holds a whole walk to the parent, so the next call can go on from there.
        if (!next) return std::unexpected(next.error());
        open_.emplace_back(std::string(name), std::move(*next));
        ++depth;
    }
    // Needed when the path is the start of the last one: after "a/b", asking for "a" gets here
    // with depth 2 and closes "b", so that back() is the folder asked for.
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(depth), open_.end());
    return open_.back().second.get();
}

std::expected<EntryKind, std::error_code> FolderCursor::entry_kind(std::string_view relative) {
    if (holds_nul(root_.native()) || holds_nul(relative)) return std::unexpected(nul_in_path());
    const auto [parent_part, name] = split_last(relative);
    if (is_bad_component(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The descriptor belongs to open_, so it is used before any further call to `folder` and not
    // closed here.
    auto parent = folder(parent_part, false);
    if (!parent) {
        if (parent.error() == std::errc::no_such_file_or_directory) return EntryKind::Missing;
        return std::unexpected(parent.error());
    }
    return entry_kind_in(*parent, name);
}

std::expected<std::vector<std::pair<std::string, EntryKind>>, std::error_code> FolderCursor::list_folder(
    std::string_view relative) {
    auto directory = folder(relative, false);
    if (!directory) return std::unexpected(directory.error());
    // Lists through a copy and rewinds it, so the kept descriptor can be listed again and gives
    // the full list.
    return list_open_folder(*directory);
}

std::expected<std::string, std::error_code> FolderCursor::read_file(std::string_view relative,
                                                                    std::optional<std::size_t> max_bytes) {
    if (holds_nul(root_.native()) || holds_nul(relative)) return std::unexpected(nul_in_path());
    const auto [parent_part, name] = split_last(relative);
    if (is_bad_component(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto parent = folder(parent_part, false);
    // A failed walk keeps the folders it did reach, which serves the next file in a run.
    if (!parent) return std::unexpected(parent.error());
    return read_file_in(*parent, name, max_bytes);
}

namespace {

// The write of `write_file_at`; with `executable`, what the file's owner may do once it is written: a file made
// executable (0777) is looked at again, since the umask may have taken the bit.
std::error_code write_at(int directory_fd, std::string_view name, std::string_view bytes, WriteMode mode,
                         bool* executable) {
    if (holds_nul(name)) return nul_in_path();
    // O_NOFOLLOW guards only the last component, and there is no walk here, so a name with a slash
    // could pass through a link.
    if (is_bad_component(name) || name.find('/') != std::string_view::npos) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    // O_TRUNC is left out on purpose of order: nothing may be cut before the entry is known to be
    // a regular file. O_NONBLOCK makes a FIFO without a reader fail instead of wait.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // For Anew this also covers an entry that appears between the removal and the open: it is
    // reported, not written to.
    if (mode != WriteMode::Replace) flags |= O_EXCL;
    mode_t bits = 0666;
    if (mode == WriteMode::Anew) {
        struct stat old {};
        if (::fstatat(directory_fd, std::string(name).c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(old.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
            if (!S_ISREG(old.st_mode)) return std::make_error_code(std::errc::invalid_argument);
            // An old file with 0744 asks for 0777, which a umask of 022 makes 0755; one with 0644
            // asks for 0666 and gets 0644.
            if ((old.st_mode & S_IXUSR) != 0) bits = 0777;
            // Only this name goes: other hard links to the old file keep its content, which
            // writing in place would change.
            if (::unlinkat(directory_fd, std::string(name).c_str(), 0) != 0) return os_error();
        } else if (errno != ENOENT) {
            return os_error();
        }
    }
    UniqueFd fd(::openat(directory_fd, std::string(name).c_str(), flags, bits));
    if (!fd) return os_error();
    // A file made by this open (O_EXCL) is a regular file; one opened as it stood may be anything.
    if (mode == WriteMode::Replace || (executable != nullptr && (bits & S_IXUSR) != 0)) {
        // A file newly made with 0666 skips this look, since the owner's execute bit was never
        // asked for.
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) return os_error();
        if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::invalid_argument);
        // Under a umask of 0177, for example, 0777 becomes 0600 and the answer is false.
        if (executable != nullptr) *executable = (status.st_mode & S_IXUSR) != 0;
    } else if (executable != nullptr) {
        *executable = false;
    }
    // Replace writes into the existing file, which keeps its mode and its other links. From here
    // the old content is gone, so a failed write leaves only part of the new.
    if (mode == WriteMode::Replace && ::ftruncate(fd.get(), 0) != 0) return os_error();
    if (std::error_code error = files::write_all(fd.get(), bytes)) return error;
    // Closed by hand because some file systems report a failed write only at close, and the
    // destructor would drop that error.
    return fd.close();
}

}  // namespace

std::error_code write_file_at(int directory_fd, std::string_view name, std::string_view bytes, WriteMode mode) {
    return write_at(directory_fd, name, bytes, mode, nullptr);
}

std::expected<bool, std::error_code> write_file_anew_at(int directory_fd, std::string_view name,
                                                        std::string_view bytes) {
    bool executable = false;
    if (std::error_code error = write_at(directory_fd, name, bytes, WriteMode::Anew, &executable)) {
        return std::unexpected(error);
    }
    return executable;
}

std::error_code write_file(const std::filesystem::path& root, std::string_view relative, std::string_view bytes,
                           WriteMode mode) {
    if (holds_nul(root.native()) || holds_nul(relative)) return nul_in_path();
    const auto [parent_part, name] = split_last(relative);
    // Refused before the walk, so a bad last name creates no folders.
    if (is_bad_component(name)) return std::make_error_code(std::errc::invalid_argument);
    auto parent = open_directory(root, parent_part, true);
    if (!parent) return parent.error();
    return write_file_at(parent->get(), name, bytes, mode);
}

// Checks what is at the target, writes a temporary file in the same folder, then renames it over
// the target. Any failure before the rename leaves the target as it was.
std::error_code replace_file(const std::filesystem::path& root, std::string_view relative, std::string_view bytes,
                             mode_t mode) {
    const auto [parent_part, name] = split_last(relative);
    if (is_bad_component(name)) return std::make_error_code(std::errc::invalid_argument);
    auto parent = open_directory(root, parent_part, true);
    if (!parent) return parent.error();
    const std::string target(name);
    struct stat status {};
    // renameat would put the new file over a link or a FIFO without complaint, so this check is
    // what spares them.
    if (::fstatat(parent->get(), target.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    } else if (errno != ENOENT) {
        return os_error();
    }
    std::string temporary;
    UniqueFd fd;
    // EEXIST alone leads to another turn, and each turn draws a new number for the name; any other
    // error ends the call.
    for (int attempt = 0; attempt < kTemporaryNameAttempts && !fd; ++attempt) {
        temporary = files::temporary_name_beside(name);
        fd = UniqueFd(
            ::openat(parent->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd && errno != EEXIST) return os_error();
    }
    if (!fd) return std::make_error_code(std::errc::file_exists);
    std::error_code error = files::write_all(fd.get(), bytes);
    // The close runs in every case, but its error counts only when the write succeeded, so the
    // first failure is the one returned.
    if (std::error_code closed = fd.close(); !error) error = closed;
    // Both names are taken in the same open folder, so the rename stays on one file system.
    // Nothing is flushed to disk first, which files::replace_durably does.
    if (!error && ::renameat(parent->get(), temporary.c_str(), parent->get(), target.c_str()) != 0) error = os_error();
    // Reached only while the temporary name still exists; the result is ignored so that the
    // earlier error is kept.
    if (error) ::unlinkat(parent->get(), temporary.c_str(), 0);
    return error;
}

std::error_code remove_file(const std::filesystem::path& root, std::string_view relative) {
    if (holds_nul(root.native()) || holds_nul(relative)) return nul_in_path();
    const auto [parent_part, name] = split_last(relative);
    if (is_bad_component(name)) return std::make_error_code(std::errc::invalid_argument);
    auto parent = open_directory(root, parent_part, false);
    if (!parent) return parent.error();
    // Without AT_REMOVEDIR a folder is refused by the system. A file that is already gone is an
    // error, not a success.
    if (::unlinkat(parent->get(), std::string(name).c_str(), 0) != 0) return os_error();
    return {};
}

std::error_code remove_empty_folder(const std::filesystem::path& root, std::string_view relative) {
    if (holds_nul(root.native()) || holds_nul(relative)) return nul_in_path();
    const auto [parent_part, name] = split_last(relative);
    if (is_bad_component(name)) return std::make_error_code(std::errc::invalid_argument);
    auto parent = open_directory(root, parent_part, false);
    if (!parent) return parent.error();
    // unlinkat with AT_REMOVEDIR removes no link: a link there is ENOTDIR.
    if (::unlinkat(parent->get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) {
        // ENOTEMPTY already compares equal to directory_not_empty, so EEXIST is the one value that
        // needs translating.
        const std::error_code error = os_error();
        // Linux says EEXIST or ENOTEMPTY for a folder that holds anything.
        if (error == std::errc::file_exists) return std::make_error_code(std::errc::directory_not_empty);
        return error;
    }
    return {};
}

}  // namespace ambrel::platform_fs::below
