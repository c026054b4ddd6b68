#include "git/gateway.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"
#include "domain/cancellation.hpp"
#include "git/answer_memo.hpp"
#include "platform_fs/files.hpp"
#include "process/interactive_child.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRepositoryFlag = "-C";
constexpr std::string_view kLiteralPathspecs = "--literal-pathspecs";
// Takes path names, never pathspecs, and refuses to run under the literal-pathspec flag.
constexpr std::string_view kCheckIgnoreCommand = "check-ignore";
// The environment of every git run. Pathspec settings of the user's environment would turn our path
// names into patterns, or make git refuse them outright (a glob or case-insensitive setting beside the
// literal flag; any of them for "check-ignore"): every run turns them off. No run ever reaches another
// repository: every transport is refused (a protocol list naming none), which also stops the fetch a
// partial clone makes of an object it lacks before it runs the program the repository names for it
// (core.sshCommand, remote.<name>.uploadpack), and a git that knows it makes no such fetch at all.
// The repository-local variables git names (`git rev-parse --local-env-vars`) are removed: set in the
// server's environment (by an editor that `git commit` started, say), they would send every run to another
// index, git folder, working tree or object store than the repository named.
const std::vector<process::EnvironmentPair> kGitEnvironment = [] {
    std::vector<process::EnvironmentPair> pairs;
    for (const std::string_view name : git::gateway::kRepositoryVariables) {
        pairs.emplace_back(std::string(name), process::kUnsetValue);
    }
    pairs.insert(pairs.end(), {
                                  {"GIT_LITERAL_PATHSPECS", "0"},
                                  {"GIT_GLOB_PATHSPECS", "0"},
                                  {"GIT_NOGLOB_PATHSPECS", "0"},
                                  {"GIT_ICASE_PATHSPECS", "0"},
                                  {"GIT_ALLOW_PROTOCOL", "none"},
                                  {"GIT_NO_LAZY_FETCH", "1"},
                              });
    return pairs;
}();
constexpr std::string_view kConfigFlag = "-c";
// A repository's fsmonitor is a command it names; git would run it on every status, add and commit.
constexpr std::string_view kNoFsmonitor = "core.fsmonitor=false";
constexpr std::string_view kVersionCommand = "version";
constexpr std::string_view kCatFileCommand = "cat-file";
constexpr std::string_view kBatchFlag = "--batch";
// How long an object reader's child is given to exit by itself once its input is closed.
constexpr std::chrono::milliseconds kObjectReaderGrace{500};
// How many object requests are written before their answers are read.
constexpr std::size_t kObjectRequestWindow = 64;
// How much of an object above the caller's limit is read, and dropped, at a time.
constexpr std::size_t kObjectSkipPiece = 1 << 20;
// The log's word for an object reader whose git ended instead of answering.
constexpr std::string_view kEndedUnansweredMessage = "git ended without answering for the last object asked.";

// The environment of a command that runs hooks: the repository is the one named, and nothing else of ours
// reaches the hooks.
const std::vector<process::EnvironmentPair> kHooksEnvironment = [] {
    std::vector<process::EnvironmentPair> pairs;
    for (const std::string_view name : git::gateway::kRepositoryVariables) {
        pairs.emplace_back(std::string(name), process::kUnsetValue);
    }
    return pairs;
}();

std::vector<std::string> full_arguments(const std::string& program, const std::filesystem::path& repository,
                                        const std::vector<std::string>& settings, const std::vector<std::string>& args,
                                        bool for_hooks = false) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 6 + 2 * settings.size());
    argv.push_back(program);
    argv.emplace_back(kRepositoryFlag);
    // The path's own bytes: a decoded path would name another folder when the name is not UTF-8.
    argv.push_back(repository.native());
    if (!for_hooks && (args.empty() || args.front() != kCheckIgnoreCommand)) argv.emplace_back(kLiteralPathspecs);
    // Kept for the commands that run hooks too: it changes how fast a hook's git finds changed files, not
    // what it finds.
    argv.emplace_back(kConfigFlag);
    argv.emplace_back(kNoFsmonitor);
    for (const std::string& setting : settings) {
        argv.emplace_back(kConfigFlag);
        argv.push_back(setting);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// How many entries the input of a run holds: each ends with a line feed or a NUL (the last one may end
// with neither).
std::int64_t input_entries(std::string_view input) {
    const auto ends = std::ranges::count_if(input, [](char c) { return c == '\n' || c == '\0'; });
    const bool open_end = !input.empty() && input.back() != '\n' && input.back() != '\0';
    return static_cast<std::int64_t>(ends) + (open_end ? 1 : 0);
}

}  // namespace

std::string GitCommandOutput::diagnostic_for(std::span<const std::filesystem::path> repository_paths) const {
    // Output given back byte for byte (see `execute_with_input`) is text again in a message.
    std::string detail =
        diagnostics::sanitize::diagnostic(text::decode_lossy(stdout_text), stderr_text, repository_paths);
    if (!signal) return detail;
    const char* abbreviation = ::sigabbrev_np(*signal);
    const std::string name = abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : std::string("unknown");
    if (!detail.empty()) detail += ' ';
    detail += fmt::format(fmt::runtime(kEndedBySignalSentence), command.empty() ? std::string(kGitProgram) : command,
                          *signal, name);
    return detail;
}

std::string_view GitGatewayError::message() const noexcept {
    switch (kind) {
        case Kind::StartFailed: return kStartFailedMessage;
        case Kind::TimedOut: return kTimedOutMessage;
        case Kind::Cancelled: return kCancelledMessage;
        case Kind::NulInPath: return kNulInPathMessage;
    }
    return kStartFailedMessage;
}

namespace gateway {

bool is_object_id(std::string_view text) noexcept {
    return (text.size() == 40 || text.size() == 64) &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string_view> nul_pieces(std::string_view output) { return output_pieces(output, '\0'); }

std::vector<std::string_view> output_pieces(std::string_view output, char separator) {
    std::vector<std::string_view> out;
    while (!output.empty()) {
        const std::size_t end = output.find(separator);
        const std::string_view piece = output.substr(0, end);
        if (!piece.empty()) out.push_back(piece);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    }
    return out;
}

std::expected<std::optional<std::string>, GitGatewayError> resolve_commit(const GitGateway& gateway,
                                                                          const std::filesystem::path& repository,
                                                                          std::string_view revision) {
    auto output =
        gateway.execute(repository, {"rev-parse", "--verify", "--quiet", fmt::format("{}^{{commit}}", revision)});
    if (!output) return std::unexpected(output.error());
    const std::string_view id = text::trim(output->stdout_text);
    if (output->exit_code != 0 || !is_object_id(id)) return std::optional<std::string>();
    return std::optional<std::string>(std::string(id));
}

std::expected<void, GitGatewayError> execute_in_batches(const GitGateway& gateway,
                                                        const std::filesystem::path& directory,
                                                        const std::vector<std::string>& leading,
                                                        std::span<const std::string> paths, std::size_t budget,
                                                        const std::function<bool(GitCommandOutput&)>& each) {
    for (std::size_t begin = 0; begin < paths.size();) {
        std::vector<std::string> args = leading;
        std::size_t bytes = 0;
        std::size_t end = begin;
        while (end < paths.size() && (end == begin || bytes + paths[end].size() + 1 <= budget)) {
            bytes += paths[end].size() + 1;
            args.push_back(paths[end++]);
        }
        auto output = gateway.execute(directory, args);
        if (!output) return std::unexpected(output.error());
        if (!each(*output)) return {};
        begin = end;
    }
    return {};
}

std::string log_command(std::string_view program, std::span<const std::string> args) {
    std::string out(program);
    for (const std::string& arg : args) {
        if (!arg.empty() && arg.front() == '-') break;
        out += ' ';
        out += arg;
    }
    return out;
}

GitGatewayError map_runner_error(const process::ProcessError& error) {
    if (error.is_cancelled()) return GitGatewayError{GitGatewayError::Kind::Cancelled};
    return GitGatewayError{GitGatewayError::Kind::StartFailed};
}

}  // namespace gateway

GitGateway::GitGateway(std::unique_ptr<process::ProcessRunner> runner, std::string program,
                       std::chrono::milliseconds timeout, std::chrono::milliseconds probe_timeout)
    : runner_(std::move(runner)),
      program_(std::move(program)),
      timeout_(timeout),
      probe_timeout_(probe_timeout),
      log_(logging::LogSink::disabled()),
      environment_(kGitEnvironment) {
    support::require(runner_ != nullptr, "git gateway needs a runner");
}

GitGateway GitGateway::with_log(std::shared_ptr<logging::LogSink> log) && {
    support::require(log != nullptr, "git gateway needs a log sink");
    log_ = std::move(log);
    return std::move(*this);
}

GitGateway GitGateway::with_memo(std::shared_ptr<AnswerMemo> memo) && {
    memo_ = std::move(memo);
    return std::move(*this);
}

GitGateway GitGateway::with_token(const domain::CancellationToken& token) const {
    GitGateway bound(*this);
    bound.token_ = &token;
    return bound;
}

GitGateway GitGateway::without_token() const {
    GitGateway unbound(*this);
    unbound.token_ = nullptr;
    return unbound;
}

GitGateway GitGateway::with_timeout(std::chrono::milliseconds timeout) const {
    GitGateway bounded(*this);
    bounded.timeout_ = timeout;
    return bounded;
}

GitGateway GitGateway::with_setting(std::string setting) const {
    GitGateway configured(*this);
    configured.settings_.push_back(std::move(setting));
    return configured;
}

GitGateway GitGateway::for_hooks() const {
    GitGateway plain(*this);
    plain.for_hooks_ = true;
    plain.settings_.clear();
    plain.environment_ = kHooksEnvironment;
    return plain;
}

GitGateway GitGateway::with_environment(std::string name, std::string value) const {
    GitGateway configured(*this);
    configured.environment_.emplace_back(std::move(name), std::move(value));
    return configured;
}

const domain::CancellationToken& GitGateway::token() const noexcept {
    static const domain::NeverCancelled never;
    return token_ == nullptr ? never : *token_;
}

void GitGateway::log_run(const std::vector<std::string>& args, const std::filesystem::path* repository,
                         std::chrono::nanoseconds duration, std::optional<std::int32_t> exit_code,
                         std::uint64_t stdout_bytes, std::uint64_t stderr_bytes, bool timed_out,
                         std::optional<std::string> error) const {
    logging::CliCallRecord record;
    record.command = gateway::log_command(program_, args);
    record.duration = duration;
    record.exit_code = exit_code;
    record.stdout_bytes = stdout_bytes;
    record.stderr_bytes = stderr_bytes;
    record.timed_out = timed_out;
    record.error = std::move(error);
    if (log_->level() == logging::LogLevel::Detailed) {
        record.argv.reserve(args.size());
        for (const std::string& arg : args) {
            // The log is text: a path that is not UTF-8 goes there decoded.
            std::string cleaned = diagnostics::sanitize::scrub_credential_urls(text::decode_lossy(arg));
            if (repository != nullptr) cleaned = diagnostics::sanitize::scrub_repo_path(cleaned, *repository);
            record.argv.push_back(std::move(cleaned));
        }
    }
    log_->cli_call(record);
}

std::string GitGateway::memo_key(const std::filesystem::path& repository, std::span<const std::string> words) const {
    // Each part ends with a NUL, which none of them holds; the lists end with a byte no word starts with.
    std::string key;
    const auto add = [&key](std::string_view part) {
        key += part;
        key += '\0';
    };
    add(program_);
    add(repository.native());
    add(for_hooks_ ? "hooks" : "");
    for (const std::string& setting : settings_) add(setting);
    key += '\x01';
    for (const auto& [name, value] : environment_) {
        add(name);
        add(value);
    }
    key += '\x01';
    for (const std::string& word : words) add(word);
    return key;
}

std::optional<GitGatewayError> GitGateway::refuse_repository(const std::vector<std::string>& args,
                                                             const std::filesystem::path& repository) const {
    // git would enter the repository only up to the NUL: another folder than the one named.
    if (!platform_fs::files::holds_nul(repository.native())) return std::nullopt;
    const GitGatewayError error{GitGatewayError::Kind::NulInPath};
    log_run(args, &repository, std::chrono::nanoseconds{0}, std::nullopt, 0, 0, false, std::string(error.message()));
    return error;
}

std::expected<GitCommandOutput, GitGatewayError> GitGateway::execute(const std::filesystem::path& repository,
                                                                     const std::vector<std::string>& args) const {
    return run(repository, args, nullptr);
}

std::expected<GitCommandOutput, GitGatewayError> GitGateway::execute_with_input(const std::filesystem::path& repository,
                                                                                const std::vector<std::string>& args,
                                                                                std::string_view input) const {
    return run(repository, args, &input);
}

std::expected<GitCommandOutput, GitGatewayError> GitGateway::run(const std::filesystem::path& repository,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string_view* input) const {
    if (auto refused = refuse_repository(args, repository)) return std::unexpected(*refused);
    // A cancelled operation gets its answer from git, which refuses it.
    std::optional<std::string> key;
    if (memo_ && input == nullptr && AnswerMemo::command_is_kept(args) && !token().is_cancelled()) {
        key = memo_key(repository, args);
        if (auto kept = memo_->answer(*key)) return std::move(*kept);
    }
    const std::vector<std::string> argv = full_arguments(program_, repository, settings_, args, for_hooks_);
    const Clock::time_point start = Clock::now();
    auto result = input == nullptr ? runner_->run_with_env(argv, std::nullopt, timeout_, token(), environment_)
                                   : runner_->run_with_input(argv, std::nullopt,
                                                             timeout_ + kTimeoutPerInputEntry * input_entries(*input),
                                                             token(), environment_, *input);
    const auto elapsed = Clock::now() - start;
    if (!result) {
        const GitGatewayError error = gateway::map_runner_error(result.error());
        log_run(args, &repository, elapsed, std::nullopt, 0, 0, false, std::string(error.message()));
        return std::unexpected(error);
    }
    if (result->timed_out) {
        const GitGatewayError error{GitGatewayError::Kind::TimedOut};
        log_run(args, &repository, elapsed, result->exit_code, result->stdout_text.size(), result->stderr_text.size(),
                true, std::string(error.message()));
        return std::unexpected(error);
    }
    GitCommandOutput output{std::move(result->stdout_text), std::move(result->stderr_text), result->exit_code,
                            result->signal, gateway::log_command(program_, args)};
    std::optional<std::string> error;
    if (output.exit_code != 0) {
        const std::filesystem::path paths[] = {repository};
        error = output.diagnostic_for(paths);
    }
    log_run(args, &repository, elapsed, output.exit_code, output.stdout_text.size(), output.stderr_text.size(), false,
            std::move(error));
    if (key) memo_->keep_answer(std::move(*key), args, output);
    return output;
}

bool GitGateway::is_usable() const {
    const auto usable = probe_version();
    return usable && *usable;
}

std::expected<bool, GitGatewayError> GitGateway::probe_version() const {
    const std::vector<std::string> args{std::string(kVersionCommand)};
    const std::vector<std::string> argv{program_, std::string(kVersionCommand)};
    const Clock::time_point start = Clock::now();
    // Under the caller's token: a probe that outlives the request it answers for would hold up the
    // end of the session by its whole time-out.
    auto result = runner_->run_with_env(argv, std::nullopt, probe_timeout_, token(), environment_);
    const auto elapsed = Clock::now() - start;
    if (!result) {
        const GitGatewayError error = gateway::map_runner_error(result.error());
        log_run(args, nullptr, elapsed, std::nullopt, 0, 0, false, std::string(error.message()));
        if (error.kind == GitGatewayError::Kind::Cancelled) return std::unexpected(error);
        return false;
    }
    const GitCommandOutput output{result->stdout_text, result->stderr_text, result->exit_code, std::nullopt, {}};
    std::optional<std::string> error;
    if (result->timed_out) {
        std::string detail = output.diagnostic_for({});
        error = detail.empty() ? std::string(kTimedOutMessage) : std::move(detail);
    } else if (output.exit_code != 0) {
        std::string detail = output.diagnostic_for({});
        error = detail.empty()
                    ? fmt::format("The git version probe exited with code {} and no output.", output.exit_code)
                    : std::move(detail);
    }
    log_run(args, nullptr, elapsed, output.exit_code, output.stdout_text.size(), output.stderr_text.size(),
            result->timed_out, std::move(error));
    return output.exit_code == 0 && !result->timed_out;
}

std::expected<std::unique_ptr<ObjectReader>, GitGatewayError> GitGateway::start_object_reader(
    const std::filesystem::path& repository) const {
    const std::vector<std::string> args{std::string(kCatFileCommand), std::string(kBatchFlag)};
    if (auto refused = refuse_repository(args, repository)) return std::unexpected(*refused);
    if (memo_) return std::make_unique<ObjectReader>(*this, repository, nullptr);
    auto child = start_object_child(repository);
    if (!child) return std::unexpected(child.error());
    return std::make_unique<ObjectReader>(*this, repository, std::move(*child));
}

std::expected<std::unique_ptr<process::InteractiveChild>, GitGatewayError> GitGateway::start_object_child(
    const std::filesystem::path& repository) const {
    const std::vector<std::string> args{std::string(kCatFileCommand), std::string(kBatchFlag)};
    auto child = runner_->start_interactive(full_arguments(program_, repository, settings_, args), environment_);
    if (!child) {
        const GitGatewayError error = gateway::map_runner_error(child.error());
        log_run(args, &repository, std::chrono::nanoseconds{0}, std::nullopt, 0, 0, false,
                std::string(error.message()));
        return std::unexpected(error);
    }
    return std::move(*child);
}

ObjectReader::ObjectReader(const GitGateway& gateway, std::filesystem::path repository,
                           std::unique_ptr<process::InteractiveChild> child)
    : gateway_(gateway), repository_(std::move(repository)), child_(std::move(child)), started_(Clock::now()) {}

ObjectReader::~ObjectReader() {
    if (!child_) return;
    const process::InteractiveEnd end = child_->finish(kObjectReaderGrace);
    std::optional<std::string> error;
    if (ended_unanswered_) {
        error = std::string(kEndedUnansweredMessage);
    } else if (failure_) {
        error = std::string(failure_->message());
    }
    const std::vector<std::string> args{std::string(kCatFileCommand), std::string(kBatchFlag)};
    gateway_.log_run(args, &repository_, Clock::now() - started_, end.exit_code, end.stdout_bytes, end.stderr_bytes,
                     end.timed_out, std::move(error));
}

std::expected<GitObject, GitGatewayError> ObjectReader::read(std::string_view name, std::uint64_t limit) {
    const std::string_view names[] = {name};
    auto objects = read_all(names, limit);
    if (!objects) return std::unexpected(objects.error());
    return std::move(objects->front());
}

std::expected<std::vector<GitObject>, GitGatewayError> ObjectReader::read_all(std::span<const std::string_view> names,
                                                                              std::uint64_t limit) {
    if (failure_) return std::unexpected(*failure_);
    const std::shared_ptr<AnswerMemo>& memo = gateway_.memo_;
    if (!memo) return ask(names, limit);
    // A cancelled operation reads nothing, from the memo either.
    if (gateway_.token().is_cancelled()) {
        failure_ = GitGatewayError{GitGatewayError::Kind::Cancelled};
        return std::unexpected(*failure_);
    }
    std::vector<GitObject> objects(names.size());
    std::vector<std::string> keys(names.size());
    std::vector<std::size_t> asked;
    std::vector<std::string_view> asked_names;
    // Each object's key is the run's, with its name as the last word.
    const std::string words[] = {std::string(kCatFileCommand), std::string(kBatchFlag)};
    const std::string run_key = gateway_.memo_key(repository_, words);
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (AnswerMemo::object_name_is_kept(names[k])) {
            keys[k].reserve(run_key.size() + names[k].size() + 1);
            keys[k].append(run_key).append(names[k]).push_back('\0');
            if (auto kept = memo->object(keys[k], limit)) {
                objects[k] = std::move(*kept);
                continue;
            }
        }
        asked.push_back(k);
        asked_names.push_back(names[k]);
    }
    if (asked.empty()) return objects;
    if (!child_) {
        auto started = gateway_.start_object_child(repository_);
        if (!started) {
            failure_ = started.error();
            return std::unexpected(*failure_);
        }
        child_ = std::move(*started);
        started_ = Clock::now();
    }
    auto answered = ask(asked_names, limit);
    if (!answered) return std::unexpected(answered.error());
    for (std::size_t j = 0; j < asked.size(); ++j) {
        const std::size_t k = asked[j];
        objects[k] = std::move((*answered)[j]);
        if (!keys[k].empty()) memo->keep_object(std::move(keys[k]), objects[k]);
    }
    return objects;
}

std::expected<std::vector<GitObject>, GitGatewayError> ObjectReader::ask(std::span<const std::string_view> names,
                                                                         std::uint64_t limit) {
    std::vector<GitObject> objects(names.size());
    const auto fail = [this](process::InteractiveError error) -> std::unexpected<GitGatewayError> {
        switch (error.kind) {
            case process::InteractiveError::Kind::TimedOut:
                failure_ = GitGatewayError{GitGatewayError::Kind::TimedOut};
                break;
            case process::InteractiveError::Kind::Cancelled:
                failure_ = GitGatewayError{GitGatewayError::Kind::Cancelled};
                break;
            case process::InteractiveError::Kind::Ended:
            case process::InteractiveError::Kind::Io:
                failure_ = GitGatewayError{GitGatewayError::Kind::StartFailed};
                break;
        }
        return std::unexpected(*failure_);
    };
    // The batch protocol reads one name per line and drops a carriage return before its end: a name
    // holding either cannot be asked for.
    const auto askable = [](std::string_view name) {
        return !name.empty() && name.find_first_of("\r\n") == std::string_view::npos;
    };
    const domain::CancellationToken& token = gateway_.token();
    // Requests go out a window at a time and the answers are read after each window: far fewer round
    // trips than one per object, and a window's requests fit in the pipe, so neither side waits on the
    // other while both write.
    for (std::size_t first = 0; first < names.size(); first += kObjectRequestWindow) {
        // A cancelled operation reads no further object: the child is stopped when the reader goes away.
        if (token.is_cancelled()) {
            failure_ = GitGatewayError{GitGatewayError::Kind::Cancelled};
            return std::unexpected(*failure_);
        }
        const std::size_t last = std::min(names.size(), first + kObjectRequestWindow);
        const Clock::time_point deadline = Clock::now() + gateway_.timeout();
        std::string requests;
        for (std::size_t k = first; k < last; ++k) {
            if (!askable(names[k])) continue;
            requests += names[k];
            requests += '\n';
        }
        if (requests.empty()) continue;
        if (auto sent = child_->send(requests, deadline, token); !sent) return fail(sent.error());
        for (std::size_t k = first; k < last; ++k) {
            const std::string_view name = names[k];
            if (!askable(name)) continue;
            auto header = child_->read_line(deadline, token);
            if (!header) {
                // git ends rather than answer for an object it will not read, such as one a partial clone
                // lacks and may not fetch: the last object asked of a child that ended is not held. The
                // child is gone; the next read starts another.
                if (header.error().kind == process::InteractiveError::Kind::Ended &&
                    std::all_of(names.begin() + static_cast<std::ptrdiff_t>(k) + 1, names.end(),
                                [&](std::string_view next) { return !askable(next); })) {
                    failure_ = GitGatewayError{GitGatewayError::Kind::StartFailed};
                    ended_unanswered_ = true;
                    return objects;
                }
                return fail(header.error());
            }
            // "<name> missing" / "<name> ambiguous", else "<oid> <type> <size>".
            const std::string_view line = *header;
            if (line.starts_with(name) &&
                (line.substr(name.size()) == " missing" || line.substr(name.size()) == " ambiguous")) {
                continue;
            }
            const std::size_t last_space = line.rfind(' ');
            const std::size_t type_space =
                last_space == std::string_view::npos ? last_space : line.rfind(' ', last_space - 1);
            std::size_t size = 0;
            if (type_space == std::string_view::npos ||
                std::from_chars(line.data() + last_space + 1, line.data() + line.size(), size).ec != std::errc{}) {
                return fail(process::InteractiveError{process::InteractiveError::Kind::Io, {}});
            }
            const std::string_view type = line.substr(type_space + 1, last_space - type_space - 1);
            GitObject& object = objects[k];
            object.kind = type == "blob"   ? GitObject::Kind::Blob
                          : type == "tree" ? GitObject::Kind::Tree
                                           : GitObject::Kind::Other;
            object.size = size;
            if (size > limit) {
                // Read past a piece at a time, so the pipe stays in step without holding the object.
                for (std::size_t left = size + 1; left > 0;) {
                    const std::size_t piece = std::min(left, kObjectSkipPiece);
                    auto skipped = child_->read_exact(piece, deadline, token);
                    if (!skipped) return fail(skipped.error());
                    left -= piece;
                }
                continue;
            }
            auto bytes = child_->read_exact(size + 1, deadline, token);
            if (!bytes) return fail(bytes.error());
            bytes->pop_back();  // the line feed after the content
            if (object.kind != GitObject::Kind::Other) object.bytes = std::move(*bytes);
        }
    }
    return objects;
}

}  // namespace ambrel::git
