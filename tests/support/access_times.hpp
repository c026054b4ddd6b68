#pragma once

// What any process did to the files of a folder tree, told by the file system itself: `UntouchedTree` sets the
// access time of every entry below a folder (and of the folder) far in the past, older than its modification
// time, so that the next read of a file or listing of a folder moves it (a file system mounted `relatime`
// moves an access time that is not newer than the modification time); after the run it names every entry
// whose access or modification time moved, or that appeared or went. Whether this file system records
// access times at all is probed beside the folder first: one mounted `noatime` (or a read-only one) cannot
// tell a read, and says why.

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ambrel::testing {

class UntouchedTree {
public:
    // Sets the times below `folder` (links themselves, never what they lead to) and reads them back.
    explicit UntouchedTree(std::filesystem::path folder);

    // Why reads cannot show here (the probe's file kept its access time), or none when they can.
    const std::optional<std::string>& unseen_reason() const { return unseen_; }
    // Every entry (by its path below the folder, "" for the folder itself) read, listed, written, made or removed
    // since the times were set, each with what changed, in path order. Its own listing moves the folders'
    // access times: ask once.
    std::vector<std::string> touched() const;

private:
    struct Times {
        timespec accessed{};
        timespec modified{};
    };
    std::filesystem::path path_of(const std::string& relative) const;
    // Every entry below the folder, the folder itself first (""): listing them moves the folders' access times.
    std::vector<std::string> entries_below() const;
    // The times of each entry, read by lstat alone.
    std::map<std::string, Times> times_of(const std::vector<std::string>& entries) const;

    std::filesystem::path folder_;
    std::map<std::string, Times> before_;
    std::optional<std::string> unseen_;
};

// Ends the test when the file system below `tree` records no reads: a skip, a failure under CI.
#define AMBREL_REQUIRE_ACCESS_TIMES(tree)                                                          \
    do {                                                                                           \
        if (const auto& unseen = (tree).unseen_reason()) {                                         \
            AMBREL_SKIP_UNLESS_CI("this file system cannot show what a process read: " + *unseen); \
        }                                                                                          \
    } while (false)

}  // namespace ambrel::testing
