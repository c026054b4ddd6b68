/*
 * Wraps the POSIX `read`, `write` and `poll` calls so that failures come back as values. The
 * reader keeps its unread bytes between `begin_` and `end_` of one buffer: `fill` shows that range
 * and refills it only when it is empty, and `consume` moves its start forward. A caller therefore
 * alternates the two, since `fill` without `consume` shows the same bytes again.
 */
#include "main/io.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include <utility>

namespace ambrel::server {

IoError last_io_error() {
    // Copied first, because a later library call may change `errno`.
    const int error = errno;
    return IoError{std::strerror(error)};
}

// A zero capacity would make `read` return 0, which `fill` reports as the end of the input.
BufferedReader::BufferedReader(int fd, std::size_t capacity) : buffer_(capacity == 0 ? 1 : capacity, '\0'), fd_(fd) {}

std::expected<bool, IoError> BufferedReader::stop_requested() {
    for (;;) {
        pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_io_error());
        }
        // Tested before the input, so a stop wins when both are ready.
        if (fds[0].revents != 0) return true;
        // Input, its end or an error: the read tells which.
        if (fds[1].revents != 0) return false;
    }
}

std::expected<std::string_view, IoError> BufferedReader::fill() {
    // Buffered bytes are handed out even after a stop was requested. The view points into
    // `buffer_`, so the next refill overwrites what it shows.
    if (begin_ < end_) return std::string_view(buffer_).substr(begin_, end_ - begin_);
    begin_ = 0;
    end_ = 0;
    if (stop_fd_ >= 0) {
        auto stop = stop_requested();
        if (!stop) return std::unexpected(std::move(stop.error()));
        if (*stop) return std::string_view();
    }
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got >= 0) {
            end_ = static_cast<std::size_t>(got);
            return std::string_view(buffer_).substr(0, end_);
        }
        if (errno == EINTR) continue;
        return std::unexpected(last_io_error());
    }
}

// Clamped so that `begin_` never passes `end_`.
void BufferedReader::consume(std::size_t count) noexcept { begin_ += count < end_ - begin_ ? count : end_ - begin_; }

std::expected<void, IoError> FdOutput::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_io_error());
        }
        // `write` may take only part: after 60 of 100 bytes, the loop goes on with the remaining
        // 40.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

void write_diagnostic(std::string_view line) {
    std::string text;
    text.reserve(kDiagnosticPrefix.size() + line.size() + 1);
    text.append(kDiagnosticPrefix).append(line).push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t put = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (put <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
}

}  // namespace ambrel::server
