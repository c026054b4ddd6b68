#include "logging/log_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "platform_fs/files.hpp"
#include "platform_fs/unix.hpp"
#include "text/text.hpp"

namespace ambrel::logging {
namespace {

constexpr std::string_view kLogFilePrefix = "session-";
constexpr std::string_view kLogFileSuffix = ".jsonl";
constexpr std::int64_t kMillisPerDay = 86'400'000;
// Opening the log file again after a pruning of another session removed it in the moment between its
// creation and its lock; past these attempts the session logs on without the lock.
constexpr int kLockAttempts = 3;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (the era-based conversion by H. Hinnant).
CivilDate civil_from_days(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = floor_div(days, 146'097);
    const auto day_of_era = static_cast<std::uint64_t>(days - era * 146'097);
    const std::uint64_t year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint64_t month_index = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Writes the line and its line feed in one call where the system allows, retrying interrupted and
// partial writes; answers the failure, or nothing.
std::error_code write_line_bytes(int fd, std::string_view line) {
    static const char kLineFeed = '\n';
    iovec parts[2] = {
        {const_cast<char*>(line.data()), line.size()},
        {const_cast<char*>(&kLineFeed), 1},
    };
    std::size_t first = 0;
    while (true) {
        while (first < 2 && parts[first].iov_len == 0) ++first;
        if (first == 2) return {};
        const ssize_t written = ::writev(fd, parts + first, static_cast<int>(2 - first));
        if (written < 0) {
            if (errno == EINTR) continue;
            return platform_fs::files::last_error();
        }
        if (written == 0) return std::make_error_code(std::errc::io_error);
        auto remaining = static_cast<std::size_t>(written);
        for (std::size_t i = first; i < 2 && remaining > 0; ++i) {
            const std::size_t taken = std::min(remaining, parts[i].iov_len);
            parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + taken;
            parts[i].iov_len -= taken;
            remaining -= taken;
        }
    }
}

// Takes the writer's lock on an open file without waiting: false while another descriptor holds one.
bool try_lock(int fd) {
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Whether the path still names the file open on the descriptor (a pruning may have removed it).
bool still_named(int fd, const std::filesystem::path& path) {
    struct stat open_status {};
    struct stat named_status {};
    return ::fstat(fd, &open_status) == 0 && ::lstat(path.c_str(), &named_status) == 0 &&
           open_status.st_dev == named_status.st_dev && open_status.st_ino == named_status.st_ino;
}

// Opens an older log to look at its lock, without following a link or blocking on a FIFO planted there.
platform_fs::files::UniqueFd open_to_probe(const std::filesystem::path& path) {
    return platform_fs::files::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Whether another session's writer holds the lock of this log, so it still runs. A log that cannot be
// opened cannot tell, and counts as ended, as every older log did before logs were locked.
bool held_by_a_running_session(const std::filesystem::path& path) {
    const platform_fs::files::UniqueFd fd = open_to_probe(path);
    return fd && !try_lock(fd.get());
}

bool is_session_log_name(const std::string& name) {
    return text::is_valid_utf8(name) && name.starts_with(kLogFilePrefix) && name.ends_with(kLogFileSuffix);
}

}  // namespace

std::optional<LogLevel> log_level_from_wire_id(std::string_view text) {
    if (text == "off") return LogLevel::Off;
    if (text == "standard") return LogLevel::Standard;
    if (text == "detailed") return LogLevel::Detailed;
    return std::nullopt;
}

std::string_view log_level_wire_id(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Off: return "off";
        case LogLevel::Standard: return "standard";
        case LogLevel::Detailed: return "detailed";
    }
    return "off";
}

std::string local_timestamp(std::uint64_t millis_since_epoch) {
    const auto millis = static_cast<std::int64_t>(std::min<std::uint64_t>(
        millis_since_epoch, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    std::int64_t offset_seconds = 0;
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm broken_down{};
    if (::localtime_r(&seconds, &broken_down) != nullptr) offset_seconds = broken_down.tm_gmtoff;

    const std::int64_t local = saturating_add(millis, offset_seconds * 1000);
    const std::int64_t days = floor_div(local, kMillisPerDay);
    const std::int64_t of_day = local - days * kMillisPerDay;
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", date.year, date.month, date.day, of_day / 3'600'000,
                       of_day / 60'000 % 60, of_day / 1000 % 60, of_day % 1000);
}

std::string truncate_chars(std::string_view text) { return std::string(text::first_chars(text, kMaxLoggedChars)); }

std::uint64_t now_millis_since_epoch() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

std::string truncation_line() {
    const std::uint64_t now = now_millis_since_epoch();
    json::Object line;
    line["localTime"] = local_timestamp(now);
    line["ts"] = now;
    line["event"] = "logTruncated";
    line["op"] = std::uint64_t{0};
    line["limitBytes"] = kLogSizeLimitBytes;
    return json::write_compact(json::Value(std::move(line)));
}

std::shared_ptr<JsonlFileWriter> JsonlFileWriter::open(const std::filesystem::path& directory,
                                                       std::uint64_t millis_since_epoch, std::int64_t process_id,
                                                       LogFailureReport report_failure) {
    return std::make_shared<JsonlFileWriter>(
        directory / fmt::format("{}{}-{}{}", kLogFilePrefix, millis_since_epoch, process_id, kLogFileSuffix),
        std::move(report_failure));
}

JsonlFileWriter::JsonlFileWriter(std::filesystem::path path, LogFailureReport report_failure)
    : path_(std::move(path)), report_failure_(std::move(report_failure)) {}

JsonlFileWriter::~JsonlFileWriter() {
    if (state_.fd >= 0) ::close(state_.fd);
}

void JsonlFileWriter::write_line(std::string_view line) {
    if (disabled_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (disabled_.load(std::memory_order_relaxed)) return;
    if (state_.fd < 0 && !open_file_locked()) return;

    if (const std::error_code error = write_line_bytes(state_.fd, line)) {
        disable_locked(fmt::format("the session log {} cannot be written: {}; the session goes on without it",
                                   text::decode_lossy(path_.native()), error.message()));
        return;
    }
    const std::uint64_t added = static_cast<std::uint64_t>(line.size()) + 1;
    state_.bytes_written = state_.bytes_written > std::numeric_limits<std::uint64_t>::max() - added
                               ? std::numeric_limits<std::uint64_t>::max()
                               : state_.bytes_written + added;
    if (state_.bytes_written >= kLogSizeLimitBytes) {
        (void)write_line_bytes(state_.fd, truncation_line());
        disable_locked();
    }
}

bool JsonlFileWriter::open_file_locked() {
    const std::filesystem::path parent = path_.parent_path();
    const auto cannot_keep = [&parent](const std::error_code& error) {
        return fmt::format("the session log cannot be kept in {}: {}; the session goes on without it",
                           text::decode_lossy(parent.native()), error.message());
    };
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            disable_locked(cannot_keep(error));
            return false;
        }
        // Tightens the application folder and its logs folder to the user alone; best effort.
        if (const std::filesystem::path grandparent = parent.parent_path(); !grandparent.empty()) {
            (void)platform_fs::unix::create_private_directory(grandparent);
        }
        (void)platform_fs::unix::create_private_directory(parent);
    }
    platform_fs::files::UniqueFd file;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // Anything but a regular file at the log path (a FIFO, a link) ends logging.
        auto opened = platform_fs::files::open_private_append(path_);
        if (!opened) {
            disable_locked(cannot_keep(opened.error()));
            return false;
        }
        file = std::move(*opened);
        // Held until the writer goes away: a pruning by another session on this folder leaves a locked
        // log alone. A pruning that took the file in the moment before the lock makes a new one.
        if (try_lock(file.get()) && still_named(file.get(), path_)) break;
    }
    state_.fd = file.release();
    if (!parent.empty()) prune_older_logs();
    return true;
}

void JsonlFileWriter::prune_older_logs() const {
    const std::filesystem::path folder = path_.parent_path();
    const std::filesystem::path own_name = path_.filename();
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    std::vector<std::filesystem::path> older;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) return;
        std::error_code status_error;
        // Links are never counted (nor deleted): only regular files of the log's own form.
        const std::filesystem::file_status status = entries->symlink_status(status_error);
        if (status_error || !std::filesystem::is_regular_file(status)) continue;
        const std::filesystem::path name = entries->path().filename();
        if (name == own_name || !is_session_log_name(name.string())) continue;
        // The log of a session still running is never counted, nor deleted.
        if (held_by_a_running_session(entries->path())) continue;
        older.push_back(entries->path());
    }
    if (error) return;
    if (older.size() <= kKeptOlderLogs) return;
    std::sort(older.begin(), older.end());
    for (std::size_t i = 0; i + kKeptOlderLogs < older.size(); ++i) {
        // Removed under its lock, so a session that took the lock since keeps its log.
        const platform_fs::files::UniqueFd fd = open_to_probe(older[i]);
        if (fd && !try_lock(fd.get())) continue;
        std::error_code ignored;
        std::filesystem::remove(older[i], ignored);
    }
}

void JsonlFileWriter::disable_locked(std::optional<std::string> failure) {
    disabled_.store(true, std::memory_order_release);
    // The file stays open, and so locked, until the writer goes away: the session still runs.
    if (failure && report_failure_) report_failure_(*failure);
}

}  // namespace ambrel::logging
