#pragma once

// The only place that starts `git`. Every repository command runs as "git -C <repository>
// --literal-pathspecs -c core.fsmonitor=false [-c <setting>...] <args...>" ("check-ignore", which
// takes path names and refuses the literal-pathspec flag, without it) with no working directory, none of
// the repository-local variables git names (GIT_DIR, GIT_INDEX_FILE, GIT_WORK_TREE and the rest of
// `gateway::kRepositoryVariables`: the repository is the one named, whatever the server's environment
// says), the user's pathspec settings turned off (GIT_LITERAL_PATHSPECS, GIT_GLOB_PATHSPECS, GIT_NOGLOB_PATHSPECS
// and GIT_ICASE_PATHSPECS set to 0: every argument is a path name), every transport refused
// (GIT_ALLOW_PROTOCOL naming none, GIT_NO_LAZY_FETCH=1: no run reaches another repository, and a partial
// clone never fetches an object it lacks through the program its configuration names; git ends instead,
// and the object reads as missing), a fixed time-out (60 seconds, or
// the one given with `with_timeout`; the "git version" probe 5 seconds), the settings given with
// `with_setting`, the environment variables given with `with_environment` and the token the gateway is
// bound to (`with_token`; none by default), which the version probe obeys too. The repository's own
// fsmonitor command never runs: comparing a repository received from someone else must not execute
// what it names. A command that runs to its end comes back as a `GitCommandOutput` whatever its exit
// code: the caller decides what a non-zero code means. Only a process failure, or a repository path
// git cannot be given, is an error of the gateway:
//   StartFailed "Could not start the git process."  (git missing, not startable, output unreadable)
//   TimedOut    "The git command timed out."        (the whole process group was stopped)
//   Cancelled   "The git command was cancelled."    (a runner that reports a cancellation)
//   NulInPath   "The repository path contains a NUL character."  (nothing runs: git would enter the
//               path only up to the NUL)
// Each run is one "cli" line of the session log; at level "detailed" the line carries the caller's
// arguments with credentials and the repository path scrubbed.
//
// The gateway also starts the long-lived `git ... cat-file --batch` child of a content reader
// (`start_object_reader`), whose answers have the same 60-second bound, which refuses a request once
// the token is cancelled, stops (its group with it) when the token is cancelled while it waits for an
// answer, and whose end is logged as one "cli" line "git cat-file".
//
// Immutable after construction; several threads may run commands through one gateway at once. A
// gateway bound to a token borrows it: it must not outlive the token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/cancellation.hpp"
#include "logging/log_sink.hpp"
#include "process/process_runner.hpp"

namespace ambrel::process {
class InteractiveChild;
}

namespace ambrel::git {

inline constexpr std::string_view kGitProgram = "git";
inline constexpr std::chrono::milliseconds kGitCommandTimeout{60'000};
inline constexpr std::chrono::milliseconds kGitProbeTimeout{5'000};
inline constexpr std::string_view kStartFailedMessage = "Could not start the git process.";
inline constexpr std::string_view kTimedOutMessage = "The git command timed out.";
inline constexpr std::string_view kCancelledMessage = "The git command was cancelled.";
inline constexpr std::string_view kNulInPathMessage = "The repository path contains a NUL character.";
// The command's words, the signal's number and its name ("SIGKILL").
inline constexpr std::string_view kEndedBySignalSentence = "{} was ended by signal {} ({}).";
// How much longer a run given its paths on standard input may take for each of them, beyond the gateway's
// time-out: a deploy of tens of thousands of files hashes them all in one run.
inline constexpr std::chrono::milliseconds kTimeoutPerInputEntry{5};

struct GitCommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    // -1 when git was ended by a signal.
    std::int32_t exit_code = 0;
    // The signal that ended git, when one did.
    std::optional<int> signal;
    // The command's words as the log shows them ("git update-index"), which a message names.
    std::string command;

    // The cleaned message detail of a failed run (see diagnostics::sanitize::diagnostic), followed, for a git
    // ended by a signal, by kEndedBySignalSentence.
    std::string diagnostic_for(std::span<const std::filesystem::path> repository_paths) const;

    friend bool operator==(const GitCommandOutput&, const GitCommandOutput&) = default;
};

struct GitGatewayError {
    enum class Kind : std::uint8_t { StartFailed, TimedOut, Cancelled, NulInPath };
    Kind kind = Kind::StartFailed;

    std::string_view message() const noexcept;
    friend bool operator==(const GitGatewayError&, const GitGatewayError&) = default;
};

// The objects of a repository read through one long-lived "cat-file --batch" child.
class ObjectReader;
// The answers of git that no change of a repository alters (git/answer_memo.hpp).
class AnswerMemo;

class GitGateway {
public:
    // A gateway over the runner that logs nothing. The program and the time-outs may be changed for
    // tests; the defaults are "git", 60 seconds and 5 seconds.
    explicit GitGateway(std::unique_ptr<process::ProcessRunner> runner, std::string program = std::string(kGitProgram),
                        std::chrono::milliseconds timeout = kGitCommandTimeout,
                        std::chrono::milliseconds probe_timeout = kGitProbeTimeout);

    // Replaces the log sink.
    GitGateway with_log(std::shared_ptr<logging::LogSink> log) &&;
    // Answers the commands and object reads the memo may keep from it (git/answer_memo.hpp), for this
    // gateway and every one made from it; an answer from the memo runs nothing and logs nothing. With a
    // memo an object reader starts its child only once an object is asked that the memo does not hold.
    GitGateway with_memo(std::shared_ptr<AnswerMemo> memo) &&;

    // A gateway over the same runner and log whose commands stop (their process group with them) once
    // the token is cancelled. Borrows the token.
    GitGateway with_token(const domain::CancellationToken& token) const;
    // A gateway over the same runner and log bound to no token: for the clean-up after a cancelled
    // operation, and for work that must run to its end once it began (a deploy's commit).
    GitGateway without_token() const;
    // The same gateway whose commands end at `timeout` instead.
    GitGateway with_timeout(std::chrono::milliseconds timeout) const;
    // The same gateway whose commands also run with the configuration "-c {setting}" (key=value),
    // after the fixed ones.
    GitGateway with_setting(std::string setting) const;
    // The same gateway whose commands also run with the environment variable set, after the fixed ones
    // (a deploy's private index: GIT_INDEX_FILE, which no option of git names).
    GitGateway with_environment(std::string name, std::string value) const;
    // The same gateway (runner, log, token, time-out) for a command that runs the repository's hooks (a
    // commit, the making of a worktree): git hands its options and environment on to every hook, so the
    // command runs as the user's own would, without the literal-pathspec flag, with none of the settings
    // given so far (but core.fsmonitor=false, which changes how fast a hook's git finds changed files, not what
    // it finds, and keeps the repository's fsmonitor from running) and none of the fixed environment but the
    // repository variables' removal; only what is given to the returned gateway is added.
    GitGateway for_hooks() const;

    std::expected<GitCommandOutput, GitGatewayError> execute(const std::filesystem::path& repository,
                                                             const std::vector<std::string>& args) const;
    // As `execute`, with `input` on git's standard input (the paths or entries of a "--stdin",
    // "--stdin-paths" or "--index-info" form: one run for any number of them, where arguments would
    // need as many runs as the command line's limit makes). Standard output comes back as git wrote it,
    // byte for byte. The time-out grows by kTimeoutPerInputEntry for each entry of the input (each line
    // feed or NUL ending one).
    std::expected<GitCommandOutput, GitGatewayError> execute_with_input(const std::filesystem::path& repository,
                                                                        const std::vector<std::string>& args,
                                                                        std::string_view input) const;

    // True when "git version" exits with 0 within its time-out. The probe obeys the bound token like
    // every other run: a cancelled one answers false.
    bool is_usable() const;
    // The same probe, telling a cancelled run (Cancelled) from a git that is not usable (false).
    std::expected<bool, GitGatewayError> probe_version() const;

    // Starts a "cat-file --batch" child in the repository.
    std::expected<std::unique_ptr<ObjectReader>, GitGatewayError> start_object_reader(
        const std::filesystem::path& repository) const;

    const std::string& program() const noexcept { return program_; }
    // The token the gateway is bound to; null when none.
    const domain::CancellationToken* bound_token() const noexcept { return token_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }

private:
    friend class ObjectReader;
    // The refusal of a repository path holding a NUL character, logged as the run's line; none otherwise.
    std::optional<GitGatewayError> refuse_repository(const std::vector<std::string>& args,
                                                     const std::filesystem::path& repository) const;
    std::expected<GitCommandOutput, GitGatewayError> run(const std::filesystem::path& repository,
                                                         const std::vector<std::string>& args,
                                                         const std::string_view* input) const;
    // The "cat-file --batch" child of an object reader.
    std::expected<std::unique_ptr<process::InteractiveChild>, GitGatewayError> start_object_child(
        const std::filesystem::path& repository) const;
    // The memo's key of a run of `words` in the repository under this gateway's program, settings and
    // environment.
    std::string memo_key(const std::filesystem::path& repository, std::span<const std::string> words) const;
    void log_run(const std::vector<std::string>& args, const std::filesystem::path* repository,
                 std::chrono::nanoseconds duration, std::optional<std::int32_t> exit_code, std::uint64_t stdout_bytes,
                 std::uint64_t stderr_bytes, bool timed_out, std::optional<std::string> error) const;

    const domain::CancellationToken& token() const noexcept;

    std::shared_ptr<const process::ProcessRunner> runner_;
    std::string program_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds probe_timeout_;
    std::shared_ptr<logging::LogSink> log_;
    std::shared_ptr<AnswerMemo> memo_;
    // "key=value" configuration given to every command after the fixed settings.
    std::vector<std::string> settings_;
    // A gateway for commands that run hooks: no fixed leading options.
    bool for_hooks_ = false;
    // The environment of every command: the fixed pairs, then those given with `with_environment`.
    std::vector<process::EnvironmentPair> environment_;
    // Null: commands run to their end or their time-out.
    const domain::CancellationToken* token_ = nullptr;
};

// One answer of the object reader.
struct GitObject {
    enum class Kind : std::uint8_t { Blob, Tree, Missing, Other };
    Kind kind = Kind::Missing;
    // The object's bytes for a blob or a tree; none when its size is above the limit it was read with.
    std::string bytes;
    // The object's size as git gave it.
    std::uint64_t size = 0;
};

// Not thread-safe: the content reader serialises its requests. Borrows the gateway, which must outlive it.
class ObjectReader {
public:
    // Without a child (a gateway with a memo), the child starts at the first object the memo does not hold.
    ObjectReader(const GitGateway& gateway, std::filesystem::path repository,
                 std::unique_ptr<process::InteractiveChild> child);
    ObjectReader(const ObjectReader&) = delete;
    ObjectReader& operator=(const ObjectReader&) = delete;
    // Ends the child, if one started, and writes its log line.
    ~ObjectReader();

    // The object named by `name` (an object id or "<rev>:<path>"; a name holding a line feed or a
    // carriage return is Missing without asking). TimedOut when git did not answer within the time-out;
    // Cancelled when the gateway's token was cancelled first; StartFailed when the child ended before or
    // its output could not be read. A child that ends instead of answering for the last object asked
    // (git dies rather than read an object a partial clone lacks, which it may not fetch) answers that
    // object as Missing, and the reader is no longer usable.
    // An object larger than `limit` bytes comes back with its kind and size but without its bytes, which
    // are never held whole.
    std::expected<GitObject, GitGatewayError> read(std::string_view name,
                                                   std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
    // The objects named, in order, with the requests pipelined (written a window at a time, then the
    // window's answers read). A name that cannot be asked for is Missing. The first failure ends the
    // call (and the reader, as for `read`).
    std::expected<std::vector<GitObject>, GitGatewayError> read_all(
        std::span<const std::string_view> names, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

    // False once the child failed or ended: every later request fails, and a new reader must be started.
    bool usable() const noexcept { return !failure_; }

private:
    // The objects named, all asked of the child.
    std::expected<std::vector<GitObject>, GitGatewayError> ask(std::span<const std::string_view> names,
                                                               std::uint64_t limit);

    const GitGateway& gateway_;
    std::filesystem::path repository_;
    std::unique_ptr<process::InteractiveChild> child_;
    std::chrono::steady_clock::time_point started_;
    std::optional<GitGatewayError> failure_;
    // The child ended instead of answering for the last object asked.
    bool ended_unanswered_ = false;
};

namespace gateway {

// The words the log shows: the program and the leading arguments up to the first one starting with
// "-".
std::string log_command(std::string_view program, std::span<const std::string> args);

GitGatewayError map_runner_error(const process::ProcessError& error);

// Whether the text is an object id as git prints one: 40 (SHA-1) or 64 (SHA-256) lowercase hex digits.
bool is_object_id(std::string_view text) noexcept;

// What follows a commit's id to name its root tree.
inline constexpr std::string_view kRootTreeSuffix = "^{tree}";

// The pieces of git's output between `separator`s (a line end, or NUL for `-z`), empty ones dropped.
std::vector<std::string_view> output_pieces(std::string_view output, char separator);

// The NUL-separated pieces of git's output (`-z`), empty ones dropped.
std::vector<std::string_view> nul_pieces(std::string_view output);

// The variables that git reads as naming the repository it works on, as `git rev-parse --local-env-vars`
// lists them: no run of the gateway inherits them.
inline constexpr std::string_view kRepositoryVariables[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// The exit status of "git config --get-regexp" when no key matches.
inline constexpr std::int32_t kConfigNothingFound = 1;

// How many bytes of paths one git command line carries; more paths take more commands.
inline constexpr std::size_t kPathArgumentBudget = 64 * 1024;

// Runs git in `directory` with the fixed leading arguments followed by the paths, as many commands as
// `budget` (bytes of paths per command, one path at least) needs, handing each command's output to
// `each`, which answers whether to go on. The gateway's first failure ends the runs.
std::expected<void, GitGatewayError> execute_in_batches(const GitGateway& gateway,
                                                        const std::filesystem::path& directory,
                                                        const std::vector<std::string>& leading,
                                                        std::span<const std::string> paths, std::size_t budget,
                                                        const std::function<bool(GitCommandOutput&)>& each);

// The commit `revision` names in `repository` ("rev-parse --verify --quiet {revision}^{commit}"); none
// when it names no commit (an unborn HEAD, an unknown name).
std::expected<std::optional<std::string>, GitGatewayError> resolve_commit(const GitGateway& gateway,
                                                                          const std::filesystem::path& repository,
                                                                          std::string_view revision);

}  // namespace gateway

}  // namespace ambrel::git
