/*
 * Runs a child process as a request-and-answer partner: requests go into one end of a socket pair,
 * answers come back through a pipe. A single poll step, `pump`, appends standard output to a
 * shared buffer, and an offset marks how much of it callers have taken. Reads repeat that step
 * until enough unread bytes are there, and a write that finds the socket full runs it too. A
 * deadline or cancellation noticed while waiting stops the process group, and the object then
 * refuses further requests. Ending closes the input first, gives the child time to exit, and
 * stores the outcome for later calls.
 */
#include "process/interactive_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "process/child_process.hpp"

namespace ambrel::process {
namespace {

using platform_fs::files::UniqueFd;
using std::chrono::milliseconds;

// Serves as both the size of one read and the amount of consumed data that makes shifting the
// buffer worthwhile.
constexpr std::size_t kReadChunk = 65536;
// The longest wait between two looks at the caller's token.
constexpr milliseconds kTokenPollSlice{100};

// How long one wait may last: up to the deadline, and never longer than one slice.
int poll_timeout(InteractiveChild::Clock::time_point deadline) {
    // Rounding up keeps a remainder below one millisecond from becoming a zero timeout that would
    // spin. With 40.2 ms left the result is 41, with 5 s left it is 100, and after the deadline it
    // is 0.
    const auto left = std::chrono::ceil<milliseconds>(deadline - InteractiveChild::Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kTokenPollSlice.count()));
}

}  // namespace

// Being an `OutputPump` itself, this state can be handed to `ChildProcess`, so output keeps
// flowing while the child is waited for or stopped.
struct InteractiveChild::Impl final : public OutputPump {
    UniqueFd input;
    UniqueFd output;
    UniqueFd errors;
    std::unique_ptr<ChildProcess> child;
    std::string buffer;
    // Offset of the first unread byte in `buffer`. It stays at or below `buffer.size()`, and the
    // unread length is the difference of the two.
    std::size_t consumed = 0;
    std::uint64_t stdout_bytes = 0;
    std::uint64_t stderr_bytes = 0;
    // Set by a failure or by `finish` and not cleared again; the reads and `send` then answer
    // `Ended`.
    bool failed = false;
    // Once filled, `finish` returns it unchanged instead of touching the child again.
    std::optional<InteractiveEnd> end;
    std::vector<char> chunk = std::vector<char>(kReadChunk);

    bool all_closed() const noexcept override { return !output && !errors; }

    // Reads whatever is ready on both output streams within `limit`; standard error is dropped.
    void wait(int wake_fd, milliseconds limit) override { (void)pump(wake_fd, static_cast<int>(limit.count())); }

    // One poll round. Returns an error code for a failed poll or read of standard output.
    std::error_code pump(int wake_fd, int timeout_ms) {
        pollfd entries[3];
        // Parallel to `entries`. The slot of `wake_fd` keeps a null owner, so that descriptor can
        // end the poll but is not read here.
        UniqueFd* owners[3] = {nullptr, nullptr, nullptr};
        nfds_t count = 0;
        if (wake_fd >= 0) entries[count++] = pollfd{wake_fd, POLLIN, 0};
        for (UniqueFd* fd : {&output, &errors}) {
            if (!*fd) continue;
            owners[count] = fd;
            entries[count++] = pollfd{fd->get(), POLLIN, 0};
        }
        const int ready = ::poll(entries, count, timeout_ms);
        // An interrupted poll counts as a round without data, which leaves the loop around it to
        // check its deadline and token again.
        if (ready < 0) return errno == EINTR ? std::error_code() : last_os_error();
        for (nfds_t i = 0; i < count; ++i) {
            if (owners[i] == nullptr || entries[i].revents == 0) continue;
            // One read per stream and round, because poll vouches only for the first read not
            // blocking. A hang-up also lands here and shows as a read of 0.
            const ssize_t read = ::read(owners[i]->get(), chunk.data(), chunk.size());
            if (read < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                const std::error_code error = last_os_error();
                // Closing the stream keeps later rounds from polling a broken descriptor. Only a
                // failure on standard output is reported, since standard error carries no answers.
                owners[i]->reset();
                if (owners[i] == &output) return error;
                continue;
            }
            if (read == 0) {
                owners[i]->reset();
                continue;
            }
            if (owners[i] == &output) {
                // Drop what was handed out before growing the buffer, so it never holds old answers.
                if (consumed > 0 && consumed == buffer.size()) {
                    buffer.clear();
                    consumed = 0;
                } else if (consumed > kReadChunk) {
                    // Erasing moves the unread tail to the front, so smaller consumed prefixes are
                    // left in place. Offsets into the buffer held across this call become stale.
                    buffer.erase(0, consumed);
                    consumed = 0;
                }
                buffer.append(chunk.data(), static_cast<std::size_t>(read));
                stdout_bytes += static_cast<std::uint64_t>(read);
            } else {
                // Standard error must be read even though it is dropped: a child blocked on a full
                // pipe would stop answering.
                stderr_bytes += static_cast<std::uint64_t>(read);
            }
        }
        return {};
    }

    // Marks the object unusable and builds the error. A timeout or cancellation also stops the
    // group and fixes `end` at once; for `Ended` and `Io` the child is left for `finish` to
    // collect.
    std::unexpected<InteractiveError> fail(InteractiveError::Kind kind, std::error_code error = {}) {
        failed = true;
        if (kind == InteractiveError::Kind::TimedOut || kind == InteractiveError::Kind::Cancelled) {
            input.reset();
            child->terminate_tree(this);
            const std::optional<int> status = child->wait_blocking();
            end = InteractiveEnd{status ? std::optional<std::int32_t>(exit_code_of(*status)) : std::nullopt,
                                 stdout_bytes, stderr_bytes, kind == InteractiveError::Kind::TimedOut};
        }
        return std::unexpected(InteractiveError{kind, error});
    }

    // Why a wait must end now: the token was cancelled or the deadline passed; none otherwise.
    static std::optional<InteractiveError::Kind> stop_reason(Clock::time_point deadline,
                                                             const domain::CancellationToken& token) {
        // Cancellation is tested first, so it wins when the deadline has passed as well.
        if (token.is_cancelled()) return InteractiveError::Kind::Cancelled;
        if (Clock::now() >= deadline) return InteractiveError::Kind::TimedOut;
        return std::nullopt;
    }

    // Waits until at least `count` unread bytes are buffered.
    std::expected<void, InteractiveError> fill(std::size_t count, Clock::time_point deadline,
                                               const domain::CancellationToken& token) {
        // Bytes already buffered satisfy the request without looking at deadline or token. The
        // unread length is recomputed each round, which stays correct when `pump` compacts the
        // buffer.
        while (buffer.size() - consumed < count) {
            // With the stream closed the missing bytes can't arrive, so this comes before the stop
            // check and no time is spent waiting.
            if (!output) return fail(InteractiveError::Kind::Ended);
            if (const auto stop = stop_reason(deadline, token)) return fail(*stop);
            if (std::error_code error = pump(-1, poll_timeout(deadline))) {
                return fail(InteractiveError::Kind::Io, error);
            }
        }
        return {};
    }
};

InteractiveChild::InteractiveChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InteractiveChild::~InteractiveChild() { (void)finish(milliseconds{500}); }

std::expected<std::unique_ptr<InteractiveChild>, ProcessError> InteractiveChild::start(
    const std::vector<std::string>& arguments, const std::vector<EnvironmentPair>& environment) {
    check_spawn_inputs(arguments, environment);
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        return std::unexpected(ProcessError{ProcessError::Kind::StartFailed, last_os_error()});
    }
    // Both ends get owners right away, so each early return below closes them.
    UniqueFd ours(sockets[0]);
    UniqueFd theirs(sockets[1]);
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(ProcessError{ProcessError::Kind::StartFailed, out_pipe.error()});
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(ProcessError{ProcessError::Kind::StartFailed, err_pipe.error()});
    auto pid = spawn_child(arguments, std::nullopt, environment,
                           ChildStreams{theirs.get(), out_pipe->write_end.get(), err_pipe->write_end.get()});
    // The child holds its own copies now; ours must go, or the streams never reach their end.
    theirs.reset();
    out_pipe->write_end.reset();
    err_pipe->write_end.reset();
    if (!pid) return std::unexpected(ProcessError{ProcessError::Kind::StartFailed, pid.error()});
    auto impl = std::make_unique<Impl>();
    // From here the child has an owner that stops and collects it on destruction.
    impl->child = std::make_unique<ChildProcess>(*pid);
    impl->input = std::move(ours);
    impl->output = std::move(out_pipe->read_end);
    impl->errors = std::move(err_pipe->read_end);
    return std::unique_ptr<InteractiveChild>(new InteractiveChild(std::move(impl)));
}

std::expected<void, InteractiveError> InteractiveChild::send(std::string_view bytes, Clock::time_point deadline,
                                                             const domain::CancellationToken& token) {
    Impl& impl = *impl_;
    if (impl.failed || !impl.input) return std::unexpected(InteractiveError{InteractiveError::Kind::Ended, {}});
    while (!bytes.empty()) {
        // `MSG_DONTWAIT` makes a full socket return at once, so the loop can check the token and
        // drain output instead of blocking in the kernel.
        const ssize_t written = ::send(impl.input.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            // A send may take only part of the bytes; the rest goes out in the next round.
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno == EPIPE || errno == ECONNRESET) return impl.fail(InteractiveError::Kind::Ended);
            return impl.fail(InteractiveError::Kind::Io, last_os_error());
        }
        if (const auto stop = Impl::stop_reason(deadline, token)) return impl.fail(*stop);
        // The child's input is full: read its output meanwhile, or both sides would wait forever.
        pollfd entry{impl.input.get(), POLLOUT, 0};
        (void)::poll(&entry, 1, 0);
        // With room again, the send is retried directly. Otherwise output is read for at most 10
        // ms, because that poll does not watch the input socket and would not notice room
        // appearing.
        if ((entry.revents & POLLOUT) == 0) {
            if (std::error_code error = impl.pump(-1, std::min(poll_timeout(deadline), 10))) {
                return impl.fail(InteractiveError::Kind::Io, error);
            }
        }
    }
    return {};
}

std::expected<std::string, InteractiveError> InteractiveChild::read_line(Clock::time_point deadline,
                                                                         const domain::CancellationToken& token) {
    Impl& impl = *impl_;
    if (impl.failed) return std::unexpected(InteractiveError{InteractiveError::Kind::Ended, {}});
    std::size_t searched = impl.consumed;
    for (;;) {
        const std::size_t found = impl.buffer.find('\n', searched);
        if (found != std::string::npos) {
            // With "ab\ncd" and `consumed` at 0, the line is "ab" and `consumed` becomes 3, past
            // the line feed. An empty line gives an empty string.
            std::string line = impl.buffer.substr(impl.consumed, found - impl.consumed);
            impl.consumed = found + 1;
            return line;
        }
        searched = impl.buffer.size();
        // Kept relative to `consumed` because compaction shifts positions: with `consumed` 70000
        // and size 70010 the offset is 10, and after an erase the search resumes at index 10.
        const std::size_t offset = searched - impl.consumed;
        // Asks for one byte more than is unread, which forces at least one new read.
        if (auto filled = impl.fill(impl.buffer.size() - impl.consumed + 1, deadline, token); !filled) {
            return std::unexpected(filled.error());
        }
        // A fill may have compacted the buffer; search on from the same unread offset.
        searched = impl.consumed + offset;
    }
}

std::expected<std::string, InteractiveError> InteractiveChild::read_exact(std::size_t count, Clock::time_point deadline,
                                                                          const domain::CancellationToken& token) {
    Impl& impl = *impl_;
    if (impl.failed) return std::unexpected(InteractiveError{InteractiveError::Kind::Ended, {}});
    // A count of 0 succeeds at once with an empty string.
    if (auto filled = impl.fill(count, deadline, token); !filled) return std::unexpected(filled.error());
    std::string bytes = impl.buffer.substr(impl.consumed, count);
    impl.consumed += count;
    return bytes;
}

InteractiveEnd InteractiveChild::finish(milliseconds grace) {
    Impl& impl = *impl_;
    if (impl.end) return *impl.end;
    // Closing the input tells a child that reads requests until end of file to leave by itself.
    impl.input.reset();
    const Clock::time_point deadline = Clock::now() + grace;
    bool exited = false;
    while (!exited) {
        auto state = impl.child->try_wait();
        // A failed status check is treated like a child that did not exit, so the group gets
        // stopped below.
        if (!state) break;
        exited = *state;
        if (exited || Clock::now() >= deadline) break;
        impl.child->wait_for_exit(&impl,
                                  std::min(std::chrono::ceil<milliseconds>(deadline - Clock::now()), milliseconds{50}));
    }
    bool stopped = false;
    if (!exited) {
        impl.child->terminate_tree(&impl);
        stopped = true;
    }
    const std::optional<int> status = impl.child->wait_blocking();
    // What is still in the pipes is counted, never waited for.
    while (!impl.all_closed()) {
        const std::uint64_t before = impl.stdout_bytes + impl.stderr_bytes;
        (void)impl.pump(-1, 0);
        // A descendant may still hold a write end open, so end of file might not come; a round
        // without new bytes ends the draining.
        if (impl.stdout_bytes + impl.stderr_bytes == before) break;
    }
    impl.output.reset();
    impl.errors.reset();
    // The exit code is withheld for a stopped child, since its status would reflect the stop.
    impl.end = InteractiveEnd{status && !stopped ? std::optional<std::int32_t>(exit_code_of(*status)) : std::nullopt,
                              impl.stdout_bytes, impl.stderr_bytes, false};
    impl.failed = true;
    return *impl.end;
}

}  // namespace ambrel::process
