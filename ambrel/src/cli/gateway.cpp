/*
 * Runs Salesforce CLI commands and turns each run into a result or a CliError. execute_inner adds
 * JSON mode, the answer cache and parsing, while execute_raw returns the output as it came; both
 * leave the run itself to run_logged. Each run handed to the runner gets one log entry: run_logged
 * writes it for the runs it fails, and its callers write it for those it returns as Finished.
 * Cache hits and calls cancelled before the start write none here. The helpers above the class
 * code shape log fields and sort authentication failures by their text.
 */
#include "cli/gateway.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "cli/rest_paths.hpp"
#include "logging/log_sink.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::cli {

namespace gateway {

// The size test comes first because it guards the three index reads; {"api", "request"} alone is
// not a REST request.
bool is_rest_request(std::span<const std::string> arguments) noexcept {
    return arguments.size() >= 3 && arguments[0] == "api" && arguments[1] == "request" && arguments[2] == "rest";
}

// Joins the leading words up to the first flag, so flag values stay out of the command name:
// "sobject describe --sobject Account" gives "sobject describe". A REST path stands among those
// leading words, so it goes through redacted_path first.
std::string log_command(std::span<const std::string> arguments) {
    const bool rest = is_rest_request(arguments);
    std::string out;
    bool first = true;
    for (const auto& argument : arguments) {
        if (argument.starts_with('-')) break;
        if (!first) out += ' ';
        first = false;
        out += rest && argument.starts_with('/') ? rest::redacted_path(argument) : argument;
    }
    return out;
}

// Takes the argument after the first "--target-org". None when the flag comes last or another flag
// follows it, so {"--target-org", "--json"} does not log "--json" as an org.
std::optional<std::string> log_org(std::span<const std::string> arguments) {
    const auto flag = std::ranges::find(arguments, std::string_view("--target-org"));
    if (flag == arguments.end() || std::next(flag) == arguments.end()) return std::nullopt;
    const std::string& org = *std::next(flag);
    if (org.starts_with('-')) return std::nullopt;
    return org;
}

}  // namespace gateway

namespace auth_failure {

std::string shortened(std::string_view text) { return text::shorten_with_ellipsis(text, 64); }

namespace {

// The three lists are tested independently, so one text can satisfy more than one of the checks
// below; a caller that needs a single cause has to choose the order.
constexpr std::string_view kRefreshMarkers[] = {"Unable to refresh session",
                                                "Error authenticating with the refresh token", "RefreshTokenAuthError"};
constexpr std::string_view kSessionRefusalMarkers[] = {"INVALID_SESSION_ID", "Session expired or invalid"};
constexpr std::string_view kMissingAuthorizationMarkers[] = {"No authorization information found for",
                                                             "NamedOrgNotFoundError"};

// Taking the array by reference lets N be deduced, so a list can grow without a count to update.
// The search is case-sensitive and finds a marker anywhere in the text.
template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&markers)[N]) noexcept {
    for (std::string_view marker : markers) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

bool is_refresh_refusal(std::string_view text) noexcept { return contains_any(text, kRefreshMarkers); }

bool is_session_refusal(std::string_view text) noexcept { return contains_any(text, kSessionRefusalMarkers); }

bool is_missing_authorization(std::string_view text) noexcept {
    return contains_any(text, kMissingAuthorizationMarkers);
}

}  // namespace auth_failure

namespace {

// The answer qualifies for the cache: status the integer 0 (0.0 does not count), exit code 0, no
// time-out. The CLI answers "version" without an envelope (no "status"): there an object naming the
// CLI's version qualifies.
bool is_cacheable_answer(std::span<const std::string> arguments, const json::Value& document,
                         const ProcessOutput& output) {
    // Comes first so that a failed or timed-out run is not stored, whatever its document says, and
    // the next call asks the CLI again.
    if (output.exit_code != 0 || output.timed_out) return false;
    const json::Value* status = json::find(document, "status");
    if (status == nullptr && arguments.size() == 1 && arguments.front() == "version") {
        const json::Value* version = json::find(document, "cliVersion");
        return version != nullptr && json::as_string(*version).has_value();
    }
    if (status == nullptr || !json::is_integer(*status)) return false;
    const auto value = json::as_int64(*status);
    return value && *value == 0;
}

}  // namespace

// What run_logged hands to its callers after a completed run. The log entry is still owed at that
// point, because only the caller can tell whether the output was usable; the arguments and
// duration travel along for it.
struct SfCliGateway::Finished {
    ProcessOutput output;
    std::vector<std::string> logged_arguments;
    std::chrono::nanoseconds duration{0};
};

SfCliGateway::SfCliGateway(std::string executable, std::unique_ptr<ProcessRunner> runner)
    : SfCliGateway(std::move(executable), std::move(runner), logging::LogSink::disabled(), CliCommandCache::create()) {}

SfCliGateway::SfCliGateway(std::string executable, std::unique_ptr<ProcessRunner> runner,
                           std::shared_ptr<logging::LogSink> log, std::shared_ptr<CliCommandCache> cache)
    : executable_(std::move(executable)), runner_(std::move(runner)), log_(std::move(log)), cache_(std::move(cache)) {
    // The checks look at the members because the parameters have already been moved from and are
    // null. The methods below use all three pointers without testing them again.
    support::require(runner_ != nullptr, "CLI gateway needs a process runner");
    support::require(log_ != nullptr, "CLI gateway needs a log sink");
    support::require(cache_ != nullptr, "CLI gateway needs a command cache");
}

SfCliGateway::~SfCliGateway() = default;

// Changes this gateway and then moves it into the returned one, so the gateway it was called on
// must not be used afterwards.
SfCliGateway SfCliGateway::with_log(std::shared_ptr<logging::LogSink> log) && {
    support::require(log != nullptr, "CLI gateway needs a log sink");
    log_ = std::move(log);
    return std::move(*this);
}

// Works like with_log, and since both return a temporary the two calls can be chained. Passing one
// cache to several gateways makes them share its answers.
SfCliGateway SfCliGateway::with_cache(std::shared_ptr<CliCommandCache> cache) && {
    support::require(cache != nullptr, "CLI gateway needs a command cache");
    cache_ = std::move(cache);
    return std::move(*this);
}

// output is null when the runner itself failed; the exit code, sizes and time-out then keep the
// record's defaults. Of the two streams only the sizes are recorded, taken from the raw text, not
// the contents.
void SfCliGateway::log_call(const std::vector<std::string>& arguments, const std::vector<std::string>& logged_arguments,
                            std::chrono::nanoseconds duration, const ProcessOutput* output,
                            const std::optional<std::string>& error) const {
    logging::CliCallRecord record;
    record.command = gateway::log_command(arguments);
    record.org = gateway::log_org(arguments);
    record.duration = duration;
    if (output != nullptr) {
        record.exit_code = output->exit_code;
        record.stdout_bytes = output->stdout_text.size();
        record.stderr_bytes = output->stderr_text.size();
        record.timed_out = output->timed_out;
    }
    record.error = error;
    record.argv = logged_arguments;
    log_->cli_call(record);
}

std::expected<SfCliGateway::Finished, CliError> SfCliGateway::run_logged(
    const std::vector<std::string>& arguments, bool json_mode,
    const std::optional<std::filesystem::path>& working_directory, std::chrono::milliseconds timeout,
    const domain::CancellationToken& token, const std::vector<EnvironmentPair>& environment) const {
    std::vector<std::string> argv;
    // Leaves room for the executable and a possible "--json": four arguments reserve six places.
    argv.reserve(arguments.size() + 2);
    argv.push_back(executable_);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Added only when the caller has not passed it, so the flag does not appear twice.
    if (json_mode && std::ranges::find(arguments, std::string_view("--json")) == arguments.end()) {
        argv.emplace_back("--json");
    }

    std::vector<EnvironmentPair> child_environment;
    child_environment.reserve(std::size(kFixedEnvironment) + environment.size());
    for (const auto& [name, value] : kFixedEnvironment) child_environment.emplace_back(name, value);
    // The caller's pairs follow the fixed ones. A name present in both stays in the list twice,
    // with the caller's value last.
    child_environment.insert(child_environment.end(), environment.begin(), environment.end());

    // A steady clock is not moved by changes to the system time, and it also covers runs that
    // fail, so their log entries have a duration too.
    const auto started = std::chrono::steady_clock::now();
    auto ran = runner_->run_with_env(argv, working_directory, timeout, token, child_environment);
    std::expected<ProcessOutput, CliError> output = ran ? std::expected<ProcessOutput, CliError>(std::move(*ran))
                                                        : std::unexpected(CliError::from_process(ran.error()));
    const auto duration = std::chrono::steady_clock::now() - started;

    // REST requests log no arguments at all: their paths and bodies name records.
    std::vector<std::string> logged_arguments;
    if (!gateway::is_rest_request(arguments) && log_->level() == logging::LogLevel::Detailed) {
        // argv holds at least the executable, so the subtraction cannot wrap. The loop skips that
        // first element but does record an added "--json".
        logged_arguments.reserve(argv.size() - 1);
        for (auto it = std::next(argv.begin()); it != argv.end(); ++it) {
            // An argument may hold a secret assignment, a URL with a user and password, or a token.
            logged_arguments.push_back(gateway::sanitize(*it));
        }
    }

    if (!output) {
        log_call(arguments, logged_arguments, duration, nullptr, output.error().message());
        return std::unexpected(std::move(output.error()));
    }
    // A read-only command that ended after cancellation is reported as cancelled (its answer may
    // belong to a stale operation). A command that may have changed the org keeps its answer: losing
    // it would hide what was done; the caller's next cancellation check stops the work.
    if (token.is_cancelled() && cache::is_cacheable_prefix(arguments)) {
        // The output is still logged beside the error, so the exit code and sizes remain visible
        // although the caller receives only the cancellation.
        CliError error = CliError::cancelled(kCommandCancelled);
        log_call(arguments, logged_arguments, duration, &*output, error.message());
        return std::unexpected(std::move(error));
    }
    return Finished{std::move(*output), std::move(logged_arguments),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(duration)};
}

// Tries the cache, then a run, then the parser. Any output that parses as JSON is returned as a
// result, even with exit code 1 or a time-out; judging it is left to the caller.
std::expected<CliJsonResult, CliError> SfCliGateway::execute_inner(
    const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& working_directory,
    std::chrono::milliseconds timeout, const domain::CancellationToken& token,
    const std::vector<EnvironmentPair>& environment) const {
    if (token.is_cancelled()) return std::unexpected(CliError::cancelled(kCommandCancelledBeforeStart));
    // The lookup is given the executable, arguments and directory but not the environment. Calls
    // with extra pairs therefore bypass the cache here and again when storing, or an answer made
    // under one environment could be served to another.
    if (environment.empty()) {
        if (auto stored = cache_->lookup(executable_, arguments, working_directory)) return std::move(*stored);
    }

    auto finished = run_logged(arguments, true, working_directory, timeout, token, environment);
    if (!finished) return std::unexpected(std::move(finished.error()));
    const ProcessOutput& output = finished->output;

    // Both the error and the success paths need these redacted copies. The blank test and the
    // parser below work on the raw text, because redaction could alter the document.
    std::string stdout_text = gateway::sanitize(output.stdout_text);
    std::string stderr_text = gateway::sanitize(output.stderr_text);

    // Tested before parsing, so that a silent run is reported as NoJson and not as a syntax error.
    if (text::is_blank(output.stdout_text)) {
        CliError error =
            CliError::NoJson{std::move(stdout_text), std::move(stderr_text), output.exit_code, output.timed_out};
        log_call(arguments, finished->logged_arguments, finished->duration, &output, error.message());
        return std::unexpected(std::move(error));
    }

    auto document = json::parse(output.stdout_text);
    if (!document) {
        // Line and column count in the raw output, while the text stored beside them is the
        // redacted copy, so the position need not match that copy exactly.
        CliError error =
            CliError::MalformedJson{document.error().line,  document.error().column, std::move(stdout_text),
                                    std::move(stderr_text), output.exit_code,        output.timed_out};
        log_call(arguments, finished->logged_arguments, finished->duration, &output, error.message());
        return std::unexpected(std::move(error));
    }

    log_call(arguments, finished->logged_arguments, finished->duration, &output, std::nullopt);

    // document and the redacted texts are moved from here on, which is why the cache test reads
    // result.json.
    CliJsonResult result{std::move(*document), std::move(stdout_text), std::move(stderr_text), output.exit_code,
                         output.timed_out};
    if (environment.empty() && is_cacheable_answer(arguments, result.json, output)) {
        cache_->store(executable_, arguments, working_directory, result);
    }
    return result;
}

// Neither reads nor fills the cache and adds no "--json". Blank output or a nonzero exit code is
// no error here; the caller sees both in the result.
std::expected<CliRawOutput, CliError> SfCliGateway::execute_raw(
    const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& working_directory,
    std::chrono::milliseconds timeout, const domain::CancellationToken& token,
    const std::vector<EnvironmentPair>& environment) const {
    if (token.is_cancelled()) return std::unexpected(CliError::cancelled(kCommandCancelledBeforeStart));

    auto finished = run_logged(arguments, false, working_directory, timeout, token, environment);
    if (!finished) return std::unexpected(std::move(finished.error()));
    ProcessOutput& output = finished->output;

    // Must come before stdout_text is moved into the result below, since the log entry takes its
    // size. The redacted copy is made ahead of that move for the same reason.
    log_call(arguments, finished->logged_arguments, finished->duration, &output, std::nullopt);

    CliRawOutput result;
    result.stdout_text = gateway::sanitize(output.stdout_text);
    result.stderr_text = gateway::sanitize(output.stderr_text);
    result.raw_stdout = std::move(output.stdout_text);
    result.exit_code = output.exit_code;
    result.timed_out = output.timed_out;
    return result;
}

}  // namespace ambrel::cli
