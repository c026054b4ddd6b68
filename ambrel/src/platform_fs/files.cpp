#include "platform_fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "text/text.hpp"

namespace ambrel::platform_fs::files {
namespace {

constexpr std::size_t kReadChunk = 65536;
// A stale temporary file of an earlier process with the same id can block one name; a few further
// numbers get past it without ever touching that file.
constexpr int kTemporaryNameAttempts = 16;
// The most links followed from a path a user named, as Linux follows at most 40 in one lookup.
constexpr int kMaxLinkHops = 40;
// The bits a written file keeps of the one it replaces: read, write and execute for owner, group, others.
constexpr mode_t kPermissionBits = 0777;
// The most bytes one name in a folder may hold on the file systems we write to.
constexpr std::size_t kMaxNameBytes = NAME_MAX;

std::atomic<std::uint64_t> temporary_file_counter{0};

int fsync_retrying(int fd) noexcept {
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

// The name of a temporary file beside `name`: "{name}.{pid}.{n}.tmp", keeping only as much of the
// name's start as lets the whole fit in one folder entry, so a name as long as the folder allows can
// still be replaced. The name is cut between whole UTF-8 sequences.
std::string temporary_name(std::string_view name, long long pid, std::uint64_t number) {
    const std::string suffix = fmt::format(".{}.{}.tmp", pid, number);
    std::size_t keep = std::min(name.size(), kMaxNameBytes - suffix.size());
    while (keep > 0 && !text::is_char_boundary(name, keep)) --keep;
    std::string temporary(name.substr(0, keep));
    temporary += suffix;
    return temporary;
}

// Makes a rename durable. Some file systems refuse fsync on a directory; the new file is in place
// either way, so this is best effort.
void sync_directory(const std::filesystem::path& directory) noexcept {
    UniqueFd fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)fsync_retrying(fd.get());
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::error_code UniqueFd::close() noexcept {
    if (fd_ < 0) return {};
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? std::error_code() : last_error();
}

std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

namespace {

class PathCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "ambrel.path"; }
    std::string message(int) const override { return std::string(kNulInPathMessage); }
};

}  // namespace

std::error_code nul_in_path() noexcept {
    static const PathCategory category;
    return {1, category};
}

bool holds_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::optional<std::size_t> max_bytes, LinkPolicy links) {
    if (holds_nul(path.native())) return std::unexpected(nul_in_path());
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (links == LinkPolicy::NotFollowed) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected(last_error());
    return read_open_regular_file(fd.get(), max_bytes);
}

std::expected<std::string, std::error_code> read_open_regular_file(int fd, std::optional<std::size_t> max_bytes) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(last_error());
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

    std::string bytes;
    if (status.st_size > 0) {
        std::size_t expected = static_cast<std::size_t>(status.st_size);
        if (max_bytes) expected = std::min(expected, *max_bytes + 1);
        bytes.reserve(expected);
    }
    char chunk[kReadChunk];
    for (;;) {
        std::size_t wanted = sizeof chunk;
        if (max_bytes) {
            const std::size_t room = *max_bytes + 1 - bytes.size();
            if (room == 0) break;
            wanted = std::min(wanted, room);
        }
        const ssize_t got = ::read(fd, chunk, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    if (max_bytes && bytes.size() > *max_bytes) {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    return bytes;
}

std::expected<UniqueFd, std::error_code> open_private_append(const std::filesystem::path& path) {
    if (holds_nul(path.native())) return std::unexpected(nul_in_path());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(last_error());
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(last_error());
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return fd;
}

std::error_code write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (written == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
    if (holds_nul(path.native())) return nul_in_path();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return last_error();
    std::error_code error = write_all(fd.get(), bytes);
    if (std::error_code closed = fd.close(); !error) error = closed;
    if (error) ::unlink(path.c_str());
    return error;
}

namespace {

// Writes the bytes to a new temporary file beside `target` (`temporary_name`, created exclusively
// without following a link, a taken name skipped), lets `adjust` set its attributes through the open
// descriptor, flushes it, renames it over the target and flushes the folder (best effort). On failure
// the target is untouched and the temporary file removed. A path without a file name names nothing to
// replace: it is `no_such_file_or_directory`, and nothing is created anywhere.
template <class Adjust>
std::error_code replace_through_temporary(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                          Adjust&& adjust) {
    if (holds_nul(target.native())) return nul_in_path();
    const std::filesystem::path directory = target.parent_path();
    const std::string name = target.filename().string();
    if (name.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    const auto pid = static_cast<long long>(::getpid());
    std::filesystem::path temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && !fd; ++attempt) {
        temporary = directory / temporary_name(name, pid, temporary_file_counter.fetch_add(1));
        // Created exclusively and without following a link: the temporary name is ours alone.
        fd = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd && errno != EEXIST) return last_error();
    }
    if (!fd) return std::make_error_code(std::errc::file_exists);

    // Flushed before the rename: otherwise a power loss can leave the renamed file empty.
    std::error_code error = write_all(fd.get(), bytes);
    if (!error) error = adjust(fd.get());
    if (!error && fsync_retrying(fd.get()) != 0) error = last_error();
    if (std::error_code closed = fd.close(); !error) error = closed;
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = last_error();
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    sync_directory(directory);
    return {};
}

// Where the bytes of `write_named_file` go: the file the named path leads to, and its status when it
// exists.
struct NamedTarget {
    std::filesystem::path path;
    std::optional<struct stat> existing;
};

std::expected<NamedTarget, NamedFileError> resolve_named_file(const std::filesystem::path& named) {
    std::filesystem::path current = named;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            const int error = errno;
            if (error == ENOENT && hop > 0) {
                return std::unexpected(NamedFileError{NamedFileError::Kind::DanglingLink, {}});
            }
            // Nothing at the named path itself: the file is created there.
            if (error == ENOENT) return NamedTarget{current, std::nullopt};
            if (error == ELOOP) return std::unexpected(NamedFileError{NamedFileError::Kind::LinkLoop, {}});
            return std::unexpected(NamedFileError{NamedFileError::Kind::System, {error, std::generic_category()}});
        }
        if (!S_ISLNK(status.st_mode)) {
            if (!S_ISREG(status.st_mode)) {
                return std::unexpected(NamedFileError{NamedFileError::Kind::NotRegularFile, {}});
            }
            return NamedTarget{current, status};
        }
        std::error_code error;
        const std::filesystem::path link = std::filesystem::read_symlink(current, error);
        if (error) return std::unexpected(NamedFileError{NamedFileError::Kind::System, error});
        // A relative link names a path from the folder that holds the link.
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return std::unexpected(NamedFileError{NamedFileError::Kind::LinkLoop, {}});
}

}  // namespace

std::string temporary_name_beside(std::string_view name) {
    return temporary_name(name, static_cast<long long>(::getpid()), temporary_file_counter.fetch_add(1));
}

std::error_code replace_durably(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    return replace_through_temporary(target, bytes, mode, [](int) { return std::error_code(); });
}

std::string NamedFileError::message(const std::filesystem::path& named) const {
    const std::string path = text::decode_lossy(named.native());
    switch (kind) {
        case Kind::NotRegularFile: return fmt::format("{} is not a regular file.", path);
        case Kind::DanglingLink: return fmt::format("{} is a symbolic link to a file that does not exist.", path);
        case Kind::LinkLoop: return fmt::format("{} is a loop of symbolic links.", path);
        case Kind::NotWritable: return fmt::format("{}: {}.", path, error.message());
        case Kind::System: break;
    }
    // An empty path names no file: its reason stands alone.
    if (path.empty()) return error.message();
    return fmt::format("{}: {}.", path, error.message());
}

std::expected<void, NamedFileError> write_named_file(const std::filesystem::path& path, std::string_view bytes) {
    if (holds_nul(path.native())) return std::unexpected(NamedFileError{NamedFileError::Kind::System, nul_in_path()});
    auto target = resolve_named_file(path);
    if (!target) return std::unexpected(target.error());
    std::error_code error;
    if (!target->existing) {
        error = replace_durably(target->path, bytes);
    } else {
        // The rename needs only the folder's write bit; the file's own bits say whether this writer may
        // change it, as an editor honours them (root passes, as it would with an editor).
        if (::faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0) {
            return std::unexpected(NamedFileError{NamedFileError::Kind::NotWritable, last_error()});
        }
        const struct stat existing = *target->existing;
        // Private until its owner and mode are the old file's, so no one else may open it in between.
        error = replace_through_temporary(target->path, bytes, 0600, [&existing](int fd) -> std::error_code {
            // Only a privileged process may give a file away; a group the process belongs to may still
            // be kept. Either refusal leaves the new file the writer's own.
            if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
                if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
                    ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
                    // Neither: the new file stays the writer's own.
                }
            }
            if (::fchmod(fd, existing.st_mode & kPermissionBits) != 0) return last_error();
            return {};
        });
    }
    if (error) return std::unexpected(NamedFileError{NamedFileError::Kind::System, error});
    return {};
}

std::error_code remove_tree(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> below;
    std::error_code error;
    // A link in place of the folder is removed as a link: nothing is listed through it.
    const bool real_folder = std::filesystem::is_directory(std::filesystem::symlink_status(folder, error));
    for (std::filesystem::directory_iterator entry = real_folder ? std::filesystem::directory_iterator(folder, error)
                                                                 : std::filesystem::directory_iterator(),
                                             end;
         !error && entry != end; entry.increment(error)) {
        std::error_code kind_error;
        if (entry->is_directory(kind_error) && !entry->is_symlink(kind_error)) below.push_back(entry->path());
    }
    std::vector<std::error_code> errors(below.size());
    const auto remove = [](const std::filesystem::path& path, std::error_code& failed) noexcept {
        try {
            std::filesystem::remove_all(path, failed);
        } catch (const std::bad_alloc&) {
            failed = std::make_error_code(std::errc::not_enough_memory);
        }
    };
    // A few threads take the folders in turn, this one among them; whatever threads cannot be had, this one
    // takes the turns they would have taken.
    std::atomic<std::size_t> next = 0;
    const auto take_turns = [&]() noexcept {
        for (std::size_t k = next++; k < below.size(); k = next++) remove(below[k], errors[k]);
    };
    {
        const std::size_t takers =
            std::min<std::size_t>(below.size(), std::max(2U, std::thread::hardware_concurrency()));
        std::vector<std::jthread> others;
        others.reserve(takers);
        try {
            while (others.size() + 1 < takers) others.emplace_back(take_turns);
        } catch (const std::system_error&) {
        }
        take_turns();
    }
    for (const std::error_code& failed : errors) {
        if (failed) return failed;
    }
    error.clear();
    std::filesystem::remove_all(folder, error);
    return error;
}

std::error_code create_directories_below(const std::filesystem::path& base, const std::filesystem::path& relative) {
    if (holds_nul(base.native()) || holds_nul(relative.native())) return nul_in_path();
    if (relative.is_absolute()) return std::make_error_code(std::errc::invalid_argument);
    // Every segment is checked before anything is created, so a refused path leaves nothing behind.
    for (const std::filesystem::path& segment : relative) {
        const std::string name = segment.string();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            return std::make_error_code(std::errc::invalid_argument);
        }
    }
    UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) return last_error();
    for (const std::filesystem::path& segment : relative) {
        const std::string name = segment.string();
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
        // Opened relative to the folder already checked and without following a link, so a link planted
        // in the tree can never lead the creation outside it.
        UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return last_error();
        current = std::move(next);
    }
    return {};
}

std::expected<PrivateTempDir, std::error_code> PrivateTempDir::create(
    std::string_view prefix, const std::optional<std::filesystem::path>& parent) {
    if (holds_nul(prefix) || (parent && holds_nul(parent->native()))) return std::unexpected(nul_in_path());
    std::filesystem::path folder;
    if (parent) {
        folder = *parent;
    } else {
        std::error_code error;
        folder = std::filesystem::temp_directory_path(error);
        if (error) return std::unexpected(error);
    }
    std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp creates the directory with mode 0700 and draws a new name while one is taken.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(last_error());
    return PrivateTempDir(std::filesystem::path(pattern));
}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
    if (this != &other) {
        (void)remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

PrivateTempDir::~PrivateTempDir() { (void)remove(); }

std::error_code PrivateTempDir::remove() {
    if (path_.empty()) return {};
    const std::filesystem::path path = std::exchange(path_, {});
    std::error_code error;
    // remove_all removes a link inside the tree as a link; it never descends through one.
    std::filesystem::remove_all(path, error);
    return error;
}

}  // namespace ambrel::platform_fs::files
