/*
 * Turns the kernel's queue of inotify records into a list of entry names. The constructor opens a
 * non-blocking queue and adds the folder to it; `drain` then reads until nothing is left.
 */
#include "support/folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace ambrel::testing {

const std::uint32_t FolderWatch::kTouches = IN_OPEN | IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

FolderWatch::FolderWatch(const std::filesystem::path& folder, std::uint32_t events)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_) << std::strerror(errno);
    if (fd_) {
        EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), events), 0) << std::strerror(errno);
    }
}

std::vector<std::string> FolderWatch::drain() {
    std::vector<std::string> names;
    if (!fd_) return names;
    // Aligned because records are read in place through a cast; the size leaves room for many
    // records per read.
    alignas(inotify_event) char events[8192];
    for (;;) {
        const ssize_t got = ::read(fd_.get(), events, sizeof events);
        // On an empty queue the non-blocking read returns -1 instead of waiting, which ends the
        // loop.
        if (got <= 0) break;
        for (ssize_t offset = 0; offset < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
            names.emplace_back(event->len > 0 ? event->name : "");
            // `len` counts the name's NUL padding: with a 16-byte header and `len` 16, the next
            // record starts 32 bytes on.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names;
}

std::set<std::string> entries_of(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

}  // namespace ambrel::testing
