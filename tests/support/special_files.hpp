#pragma once

// What a user may name where the system writes a file: nodes that are not regular files, made in a
// test's own temporary folder (never one of the system's), and a cap on the size of the files this
// process writes, which fails a write as a full disk would.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_paths.hpp"

namespace ambrel::testing {

// Makes a character device node (the numbers of the null device) at `path`. Only root may, and the
// tests run as root under CI; elsewhere a Unix socket, which is no regular file either, stands in for
// it. Answers what was made, for a trace; a failure fails the test.
inline std::string make_device_node(const std::filesystem::path& path) {
    if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) return "character device";
    const int error = errno;
    if (error != EPERM || under_ci()) {
        ADD_FAILURE() << "mknod " << path << ": " << std::strerror(error);
        return "nothing";
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (fd < 0 || text.size() >= sizeof address.sun_path) {
        ADD_FAILURE() << "no socket can stand in for a device at " << path;
        if (fd >= 0) ::close(fd);
        return "nothing";
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (!bound) ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    return "socket (not root: no device node)";
}

// The kind of node at the path itself (links not followed), as `st_mode & S_IFMT`; 0 when nothing is there.
inline mode_t node_kind(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & S_IFMT;
}

// While it lives, no file this process writes may grow beyond `bytes`: a longer write fails with
// EFBIG ("File too large"), as it would on a full disk, instead of raising SIGXFSZ.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_), 0);
        previous_signal_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = previous_;
        capped.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    }
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previous_signal_);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

private:
    rlimit previous_{};
    sighandler_t previous_signal_ = SIG_DFL;
};

}  // namespace ambrel::testing
