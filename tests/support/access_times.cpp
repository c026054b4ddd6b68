#include "support/access_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ambrel::testing {
namespace {

// 2000-01-01 00:00:00 UTC: older than any file a test makes.
constexpr std::time_t kLongAgo = 946684800;

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Sets the access time of the entry (a link itself) to kLongAgo, its modification time kept.
void set_long_ago(const std::filesystem::path& path) {
    const timespec times[2] = {{kLongAgo, 0}, {0, UTIME_OMIT}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path << ": " << std::strerror(errno);
}

}  // namespace

UntouchedTree::UntouchedTree(std::filesystem::path folder) : folder_(std::move(folder)) {
    // The probe: a file beside the folder, on the same file system, read once its access time lies in the past.
    const std::filesystem::path probe = folder_.parent_path() / (folder_.filename().string() + ".access-probe");
    std::ofstream(probe, std::ios::binary) << "probe\n";
    set_long_ago(probe);
    std::string read;
    std::ifstream(probe, std::ios::binary) >> read;
    struct stat seen {};
    if (::lstat(probe.c_str(), &seen) != 0 || seen.st_atim.tv_sec == kLongAgo) {
        unseen_ = fmt::format(
            "reading {} left its access time where it was set (the file system is mounted noatime, or read-only)",
            probe.string());
    }
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    // Listing a folder moves its access time: every entry is listed first, then set, then read by lstat alone.
    const std::vector<std::string> entries = entries_below();
    for (const std::string& relative : entries) set_long_ago(path_of(relative));
    before_ = times_of(entries);
}

std::filesystem::path UntouchedTree::path_of(const std::string& relative) const {
    return relative.empty() ? folder_ : folder_ / relative;
}

std::vector<std::string> UntouchedTree::entries_below() const {
    std::vector<std::string> entries{std::string()};
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        entries.push_back(it->path().lexically_relative(folder_).string());
    }
    return entries;
}

std::map<std::string, UntouchedTree::Times> UntouchedTree::times_of(const std::vector<std::string>& entries) const {
    std::map<std::string, Times> times;
    for (const std::string& relative : entries) {
        struct stat seen {};
        if (::lstat(path_of(relative).c_str(), &seen) == 0) times[relative] = Times{seen.st_atim, seen.st_mtim};
    }
    return times;
}

std::vector<std::string> UntouchedTree::touched() const {
    std::vector<std::string> known;
    for (const auto& [relative, times] : before_) known.push_back(relative);
    // The times are read before anything is listed again.
    const std::map<std::string, Times> after = times_of(known);
    std::vector<std::string> found;
    for (const auto& [relative, times] : before_) {
        const auto now = after.find(relative);
        if (now == after.end()) {
            found.push_back(fmt::format("{}: removed", relative));
        } else if (!same(now->second.modified, times.modified)) {
            found.push_back(fmt::format("{}: changed", relative));
        } else if (!same(now->second.accessed, times.accessed)) {
            found.push_back(fmt::format("{}: read", relative));
        }
    }
    for (const std::string& relative : entries_below()) {
        if (!before_.contains(relative)) found.push_back(fmt::format("{}: made", relative));
    }
    return found;
}

}  // namespace ambrel::testing
