#pragma once

// Watches one folder through inotify from its construction on. The kernel queues the events of a call on
// the folder's entries before the call returns, so once a call is back the queue says what it did there:
// nothing at all when it is empty. A failure of the kernel's calls fails the test.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform_fs/files.hpp"

namespace ambrel::testing {

class FolderWatch {
public:
    // Opening, creating, changing, moving and removing an entry.
    static const std::uint32_t kTouches;

    explicit FolderWatch(const std::filesystem::path& folder, std::uint32_t events = kTouches);

    // The names the queued events carry, in order (empty for an event of the folder itself); the queue is
    // emptied.
    std::vector<std::string> drain();

private:
    platform_fs::files::UniqueFd fd_;
};

// The names of the folder's entries.
std::set<std::string> entries_of(const std::filesystem::path& folder);

}  // namespace ambrel::testing
