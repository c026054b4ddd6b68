#pragma once

// The only place where the system starts child processes (`sf` and `git`). A run starts one program
// in a process group of its own, captures its standard output and standard error, and ends when the
// program exits, when the time-out elapses (the whole group is stopped and the output so far comes
// back with `timed_out` set) or when the token reports cancellation (the group is stopped and the run
// fails). The runner does not parse, log or retry, and knows nothing of the programs it runs: the
// gateways add their own environment pairs and turn a `ProcessError` into their own sentences.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "domain/cancellation.hpp"

namespace ambrel::process {

class InteractiveChild;

// The result of a run that reached an end. Captured bytes are decoded as lossy UTF-8 (each invalid
// sequence becomes U+FFFD), except standard output of a run given an input (`run_with_input`), which
// comes back as the child wrote it.
struct ProcessOutput {
    std::string stdout_text;
    std::string stderr_text;
    // The exit status (0 to 255) of a normal exit; -1 when the child was ended by a signal or the
    // final wait after a time-out failed.
    std::int32_t exit_code = 0;
    // True when the run was stopped because its time-out elapsed.
    bool timed_out = false;
    // The signal that ended the child, when one did (and the run was not stopped by its time-out).
    std::optional<int> signal;

    friend bool operator==(const ProcessOutput&, const ProcessOutput&) = default;
};

// One extra environment variable of a child: (name, value).
using EnvironmentPair = std::pair<std::string, std::string>;
// The value of an `EnvironmentPair` that removes the variable from the child's environment instead of
// setting it: a lone NUL byte, which no variable's value can hold.
inline const std::string kUnsetValue(1, '\0');

// Why a run gave no output.
struct ProcessError {
    enum class Kind {
        // The token was cancelled before anything started.
        CancelledBeforeStart,
        // The token was cancelled while the child ran; its group was stopped.
        Cancelled,
        // The pipes could not be made or the program could not be started.
        StartFailed,
        // The child's state or output could not be read.
        ReadFailed,
    };
    Kind kind = Kind::StartFailed;
    // The operating system's error for StartFailed and ReadFailed.
    std::error_code error;

    bool is_cancelled() const noexcept { return kind == Kind::CancelledBeforeStart || kind == Kind::Cancelled; }
    // A plain description for diagnostics; gateways show their own sentences.
    std::string message() const;

    friend bool operator==(const ProcessError&, const ProcessError&) = default;
};

// Runs one program to completion. Implementations are immutable and safe to use from several threads
// at once.
//
// `arguments` holds the program first, then its arguments (an argv vector: no shell; a program
// without '/' is looked up in PATH). An empty vector is a programming error. `working_directory`
// absent means the server's own; one holding a NUL character fails with StartFailed
// (`platform_fs::files::nul_in_path()`) and starts nothing. The time-out is measured from the start of the child.
// Standard input is the null device (but see `run_with_input`). The child inherits the server's environment with the
// caller's pairs set on top, in their order (a later pair wins); a pair whose value is `kUnsetValue` removes its
// variable.
//
// Failures: a `ProcessError` of kind CancelledBeforeStart (the token was already cancelled, nothing
// started), Cancelled (cancelled while the child ran, the group stopped), StartFailed or ReadFailed.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    virtual std::expected<ProcessOutput, ProcessError> run(
        const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& working_directory,
        std::chrono::milliseconds timeout, const domain::CancellationToken& token) const = 0;

    // As `run`, with extra environment variables set on top of the inherited ones, in their order.
    virtual std::expected<ProcessOutput, ProcessError> run_with_env(
        const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& working_directory,
        std::chrono::milliseconds timeout, const domain::CancellationToken& token,
        const std::vector<EnvironmentPair>& environment) const = 0;

    // As `run_with_env`, with `input` on the child's standard input: a stream the runner writes while it
    // reads the child's output (neither side waits on the other, however large both are), closed after
    // the last byte. A child that exits, or closes its input, before reading all of it is no failure of
    // the run: its exit code says how it ended. Standard output comes back undecoded, byte for byte (the
    // commands given names on their input give names back, which need not be UTF-8). A runner that cannot
    // feed a child fails with StartFailed (operation_not_supported).
    virtual std::expected<ProcessOutput, ProcessError> run_with_input(
        const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& working_directory,
        std::chrono::milliseconds timeout, const domain::CancellationToken& token,
        const std::vector<EnvironmentPair>& environment, std::string_view input) const;

    // Starts a long-lived child that answers requests on its standard input (see InteractiveChild), with
    // the extra environment variables set as for `run_with_env`. A runner that cannot keep children fails
    // with StartFailed (operation_not_supported).
    virtual std::expected<std::unique_ptr<InteractiveChild>, ProcessError> start_interactive(
        const std::vector<std::string>& arguments, const std::vector<EnvironmentPair>& environment = {}) const;

protected:
    ProcessRunner() = default;
    ProcessRunner(const ProcessRunner&) = default;
    ProcessRunner& operator=(const ProcessRunner&) = default;
};

// The runner over posix_spawn. The child leads a new process group; a time-out or a cancellation
// sends SIGTERM to the group, waits up to 500 ms for it to vanish, then sends SIGKILL and waits up to
// 500 ms more. The calling thread reads both pipes while it waits and wakes as soon as the child
// exits. Once the child has ended it reads on for at most 500 ms (a process left behind may hold a
// pipe open) and returns what was read by then; a pipe still open is then drained and dropped by a
// thread named "quillary-process-stream", so that process keeps running. A child given an input reads
// it from one end of a socket pair that the same poll writes with MSG_NOSIGNAL, so a child that ended
// first never raises SIGPIPE in the server; its input is closed once the child has ended.
class DefaultProcessRunner final : public ProcessRunner {
public:
    // Without a capture limit every byte is retained.
    DefaultProcessRunner() = default;
    // Retains at most `capture_limit` bytes of each stream (the child still runs to completion and
    // the rest of its output is read and dropped).
    explicit DefaultProcessRunner(std::optional<std::size_t> capture_limit) : capture_limit_(capture_limit) {}

    std::optional<std::size_t> capture_limit() const noexcept { return capture_limit_; }

    std::expected<ProcessOutput, ProcessError> run(const std::vector<std::string>& arguments,
                                                   const std::optional<std::filesystem::path>& working_directory,
                                                   std::chrono::milliseconds timeout,
                                                   const domain::CancellationToken& token) const override;

    std::expected<ProcessOutput, ProcessError> run_with_env(
        const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& working_directory,
        std::chrono::milliseconds timeout, const domain::CancellationToken& token,
        const std::vector<EnvironmentPair>& environment) const override;

    std::expected<ProcessOutput, ProcessError> run_with_input(
        const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& working_directory,
        std::chrono::milliseconds timeout, const domain::CancellationToken& token,
        const std::vector<EnvironmentPair>& environment, std::string_view input) const override;

    std::expected<std::unique_ptr<InteractiveChild>, ProcessError> start_interactive(
        const std::vector<std::string>& arguments, const std::vector<EnvironmentPair>& environment) const override;

private:
    std::expected<ProcessOutput, ProcessError> run_inner(const std::vector<std::string>& arguments,
                                                         const std::optional<std::filesystem::path>& working_directory,
                                                         std::chrono::milliseconds timeout,
                                                         const domain::CancellationToken& token,
                                                         const std::vector<EnvironmentPair>& environment,
                                                         const std::string_view* input) const;

    std::optional<std::size_t> capture_limit_;
};

}  // namespace ambrel::process
