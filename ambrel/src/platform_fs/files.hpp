#pragma once

// The one home of the system's POSIX file code: an owning file descriptor, reading a whole regular
// file without following a link or blocking, writing a new private file, replacing a file durably,
// and a private temporary directory that removes itself.
//
// Every descriptor opened here is close-on-exec. Failures are `std::error_code` values of the generic
// category; what is not a regular file reads as `std::errc::invalid_argument`, a file beyond the
// caller's limit as `std::errc::file_too_large`. A path holding a NUL character is `nul_in_path()`
// ("Path contains a NUL character"), answered before anything is opened: the system would read the path
// only up to the NUL, and so act on another file than the one named. Nothing here keeps state; every
// function may be called from any thread.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ambrel::platform_fs::files {

// A file descriptor that is closed when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes the descriptor now (an error of close is dropped).
    void reset() noexcept;
    // Closes the descriptor and reports what close said (a write may fail only there).
    std::error_code close() noexcept;
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// The errno of the last failed call as an error code.
std::error_code last_error() noexcept;

inline constexpr std::string_view kNulInPathMessage = "Path contains a NUL character";

// The refusal of a path holding a NUL character, in a category of its own (it equals no errno value);
// its message is kNulInPathMessage. Every unit of this kit that takes a path answers it.
std::error_code nul_in_path() noexcept;
// Whether a path (its `native()` text) or a part of one holds a NUL character.
bool holds_nul(std::string_view text) noexcept;

// Whether a read may pass through a symbolic link at the last component of the path.
enum class LinkPolicy { NotFollowed, Followed };

// Reads the whole file. It is opened without blocking (a FIFO planted where a document should be
// cannot stall the caller), by default without following a link, and checked through the open
// descriptor to be a regular file (`invalid_argument` otherwise). With `max_bytes`, at most one byte
// more than the limit is read, and a longer file is `file_too_large`: a device whose size reads 0 or a
// growing file is never read without bound.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::optional<std::size_t> max_bytes = std::nullopt,
                                                              LinkPolicy links = LinkPolicy::NotFollowed);

// Reads the whole file behind an open descriptor, which must be a regular file (`invalid_argument`
// otherwise), with the same byte limit as `read_regular_file`.
std::expected<std::string, std::error_code> read_open_regular_file(int fd, std::optional<std::size_t> max_bytes);

// Opens a file for appending, creating it with mode 0600 when missing. It is opened without following
// a link and without blocking (a FIFO at the path would otherwise hold the caller until some reader
// came), and must be a regular file (`invalid_argument` otherwise).
std::expected<UniqueFd, std::error_code> open_private_append(const std::filesystem::path& path);

// Writes all bytes to the descriptor, going on after EINTR; a write of zero bytes is `io_error`.
std::error_code write_all(int fd, std::string_view bytes) noexcept;

// Creates a new file with mode 0600 that must not exist yet (a link at the path is not followed) and
// writes the bytes. A file left half-written is removed.
std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces `target` with the bytes so that a reader sees either the old or the new content, also after
// a power loss: the bytes go to a new temporary file beside it ("{name}.{pid}.{n}.tmp", keeping only as
// much of {name} as lets the whole fit in one folder entry of 255 bytes; created exclusively without
// following a link, a taken name skipped), which is flushed, renamed over the target, and the
// folder flushed after (best effort: some file systems refuse it). `mode` is the creation mode before
// the umask. On failure the target is untouched and the temporary file removed. A target without a
// file name (an empty path) is `no_such_file_or_directory`, and nothing is created.
std::error_code replace_durably(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0666);

// A fresh name for a temporary file beside `name` in its folder, as `replace_durably` makes them
// ("{name}.{pid}.{n}.tmp", cut to fit one folder entry); each call gives another number.
std::string temporary_name_beside(std::string_view name);

// Why `write_named_file` wrote nothing.
struct NamedFileError {
    enum class Kind {
        // The path, or the file its links lead to, exists and is no regular file (a FIFO, a device, a folder).
        NotRegularFile,
        // A link on the way names a file that does not exist.
        DanglingLink,
        // The links never reach a file: they loop, or there are more of them than a system follows.
        LinkLoop,
        // The file exists and its own permission bits (or the file system) keep this process from writing
        // it; `error` says why.
        NotWritable,
        // The system refused a step; `error` says why.
        System,
    };
    Kind kind = Kind::System;
    std::error_code error;

    // The reason as a sentence about the path the caller was given: "{path} is not a regular file.",
    // "{path} is a symbolic link to a file that does not exist.", "{path} is a loop of symbolic links.",
    // "{path}: {reason}." for a file it may not write ("{path}: Permission denied.") and for a step the
    // system refused ("{path}: No such file or directory." in a folder that does not exist, "{path}: No
    // space left on device."), the system's description of `error` alone for an empty path.
    std::string message(const std::filesystem::path& named) const;
    friend bool operator==(const NamedFileError&, const NamedFileError&) = default;
};

// Writes the bytes as the whole content of a file that a user named, as an editor saves it: a symbolic
// link at the path (or a chain of them) is followed to the file it names, which stays where it is; an
// existing file keeps its permission bits and, where the process may set them, its owner and group; a
// new file gets mode 0666 before the umask. A path that exists and is no regular file, a link that leads
// to nothing and a loop of links are refused and left untouched; nothing is ever opened there. An
// existing file that this process may not write by its own bits (a 0444 file, even in a folder it may
// write) is refused and left untouched; an empty path names no file and nothing is written. The
// bytes go to a temporary file in the folder of the file they replace, which is flushed and renamed
// over it (as `replace_durably` does), so a write that fails (a full disk) leaves the old content whole
// and no temporary file behind. Special mode bits (set-id, sticky) are not carried over: a document is
// no program.
std::expected<void, NamedFileError> write_named_file(const std::filesystem::path& path, std::string_view bytes);

// Creates the folders of `relative` (a relative path of plain segments) one by one below `base`, which
// must already exist: `base` itself is never created, and no segment is passed through a link (a link
// where a folder should be is `too_many_symbolic_link_levels` or `not_a_directory`). An empty, ".",
// ".." or absolute segment is `invalid_argument`. Existing folders are kept; new ones get mode 0777
// before the umask.
std::error_code create_directories_below(const std::filesystem::path& base, const std::filesystem::path& relative);

// Removes `folder` and everything below it as std::filesystem::remove_all does (a link removed as a link, never
// followed; a folder that is not there is no error), the folders right below it taken in turn by a few threads
// (as many as the machine runs at once), so a tree of a few large folders goes in a fraction of the time.
std::error_code remove_tree(const std::filesystem::path& folder);

// A directory with mode 0700 and a unique name (the prefix and six random characters) that this
// object owns: it is removed with everything in it, links removed as links and never followed, when
// the object goes away, unless `remove` already did so or `detach` gave it up.
class PrivateTempDir {
public:
    // Creates the directory in `parent`, or in the system's temporary folder when none is given.
    static std::expected<PrivateTempDir, std::error_code> create(
        std::string_view prefix, const std::optional<std::filesystem::path>& parent = std::nullopt);

    PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    // Removes the directory; an error is dropped (call `remove` to see it).
    ~PrivateTempDir();

    // Empty once removed or detached.
    const std::filesystem::path& path() const noexcept { return path_; }
    // Removes the directory now and reports a failure; the object no longer owns it either way.
    std::error_code remove();
    // Gives the directory up: nothing removes it any more.
    std::filesystem::path detach() noexcept { return std::exchange(path_, {}); }

private:
    explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

}  // namespace ambrel::platform_fs::files
