#include "deployment/deploy_gateway/lost_answers.hpp"

#include <algorithm>
#include <map>
#include <span>

#include <fmt/format.h>

#include "cli/gateway.hpp"
#include "deployment/deploy_gateway/gateway.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::deploy_gateway {
namespace {

// The names of the CLI's errors that come before it sends anything to the org: the tests, the source
// and the project it refuses, a conflict with a source-tracked org, and its refusal of a job id (a
// quick deploy of a spent or unknown validation among them).
constexpr std::string_view kRefusedBeforeSending[] = {
    "NoTestsSpecifiedError",  "SourceConflictError",      "NothingToDeploy",
    "TypeInferenceError",     "ExpectedSourceFilesError", "RegistryError",
    "ConversionError",        "ComponentSetError",        "InvalidProjectWorkspaceError",
    "CannotQuickDeployError", "NoMatchingJobIdError",     "InvalidJobIdError",
    "NoTargetOrgError"};

constexpr std::size_t kShortIdLength = 15;

bool is_id_character(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The one deploy job id the texts name standing alone, its 15- and 18-character forms counting as one
// (the longer is given); a job whose first 15 characters are those of `except` is not counted.
std::optional<std::string> deploy_job_named_in(std::span<const std::string_view> texts, std::string_view except) {
    // The longest form of each job, by its first 15 characters.
    std::map<std::string, std::string, std::less<>> jobs;
    for (const std::string_view text : texts) {
        for (std::size_t at = text.find(kDeployJobPrefix); at != std::string_view::npos;
             at = text.find(kDeployJobPrefix, at + 1)) {
            if (at > 0 && is_id_character(text[at - 1])) continue;
            std::size_t end = at;
            while (end < text.size() && is_id_character(text[end])) ++end;
            const std::string_view id = text.substr(at, end - at);
            if (!is_job_id(id)) continue;
            const std::string_view short_id = id.substr(0, kShortIdLength);
            if (except.size() >= kShortIdLength && short_id == except.substr(0, kShortIdLength)) continue;
            auto [entry, added] = jobs.try_emplace(std::string(short_id), id);
            if (!added && id.size() > entry->second.size()) entry->second = std::string(id);
        }
    }
    if (jobs.size() != 1) return std::nullopt;
    return jobs.begin()->second;
}

// " (job {})" for this command's own job, else the sentence's words for a job sent meanwhile, else nothing.
std::string job_clause(LeftJob job) {
    if (!job.own.empty()) return fmt::format(fmt::runtime(kCancelledJob), job.own);
    if (!job.meanwhile.empty()) return fmt::format(fmt::runtime(kSentMeanwhile), job.meanwhile);
    return {};
}

}  // namespace

std::optional<UnreadAnswer> unread_answer(const cli::CliError& error) {
    if (const auto* none = error.get_if<cli::CliError::NoJson>()) {
        return UnreadAnswer{none->stdout_text, none->stderr_text, none->exit_code, none->timed_out, kPrintedNothing};
    }
    if (const auto* bad = error.get_if<cli::CliError::MalformedJson>()) {
        return UnreadAnswer{bad->stdout_text, bad->stderr_text, bad->exit_code, bad->timed_out, kPrintedNoJson};
    }
    return std::nullopt;
}

// What a cancel once the job went out leaves in the org: a deploy may still apply there, a validation
// may still finish but changes nothing.
std::string cancelled_while_deploying(LeftJob job, bool check_only) {
    return fmt::format(fmt::runtime(check_only ? kCancelledWhileValidating : kCancelledWhileDeploying),
                       job_clause(job));
}

// The same for a quick deploy whose own job is not known: the job named is the validation it deploys.
std::string cancelled_while_quick_deploying(std::string_view validated_job) {
    return fmt::format(fmt::runtime(kCancelledWhileDeploying),
                       fmt::format(fmt::runtime(kQuickOfValidatedJob), validated_job));
}

// An answer that gave no outcome once the job was sent: what gave it, how, and the job when known.
std::string no_outcome(std::string_view what, std::string_view cause, LeftJob job, bool check_only) {
    return fmt::format(fmt::runtime(check_only ? kNoOutcomeWhileValidating : kNoOutcomeWhileDeploying), what, cause,
                       job_clause(job));
}

// The same for a quick deploy whose own job is not known: the job named is the validation it deploys.
std::string quick_no_outcome(std::string_view what, std::string_view cause, std::string_view validated_job) {
    return fmt::format(fmt::runtime(kNoOutcomeWhileDeploying), what, cause,
                       fmt::format(fmt::runtime(kQuickOfValidatedJob), validated_job));
}

// Whether an error answer of the CLI says that nothing was sent: the org refused the login (the session
// refused, expired or invalid, the stored authorization no longer refreshing, none held), or the CLI
// refused the command before it reached the org. Any other error may come once the job went out.
bool says_nothing_was_sent(const json::Value& envelope) {
    const json::Value* name_value = json::find(envelope, "name");
    const std::string name(text::trim(name_value == nullptr ? std::string() : as_text(*name_value)));
    if (std::ranges::find(kRefusedBeforeSending, name) != std::end(kRefusedBeforeSending)) return true;
    return refuses_sign_in(envelope);
}

bool refuses_sign_in(const json::Value& envelope) {
    const json::Value* name_value = json::find(envelope, "name");
    const json::Value* message = json::find(envelope, "message");
    const std::string name(text::trim(name_value == nullptr ? std::string() : as_text(*name_value)));
    const std::string said = name + ": " + (message == nullptr ? std::string() : as_text(*message));
    return cli::auth_failure::is_refresh_refusal(said) || cli::auth_failure::is_session_refusal(said) ||
           cli::auth_failure::is_missing_authorization(said);
}

// A command that ran and whose answer was lost: it printed nothing, or no JSON answer, or its output
// could not be read (whatever stopped it: its end, a signal, the time-out). Not a command that could not
// start, nor one that a cancel stopped.
bool answer_lost(const cli::CliError& error) {
    if (unread_answer(error)) return true;
    const auto* process = error.get_if<cli::CliError::Process>();
    return process != nullptr && process->message == cli::kCouldNotReadProcessOutput;
}

// How a command whose answer was lost ended, and the first characters of what it said (its standard
// error, else its standard output).
std::string lost_answer_cause(const cli::CliError& error) {
    const auto unread = unread_answer(error);
    if (!unread) return std::string(kOutputUnread);
    std::string cause;
    if (unread->timed_out) {
        cause = kStoppedAtTimeOut;
    } else if (unread->exit_code == -1) {
        // The process runner's exit code of a process ended by a signal.
        cause = kEndedBySignal;
    } else {
        cause = fmt::format(fmt::runtime(unread->printed), unread->exit_code);
    }
    std::string said = SfCliMetadataDeployGateway::safe_text(unread->stderr_text);
    if (said.empty()) said = SfCliMetadataDeployGateway::safe_text(unread->stdout_text);
    if (said.empty()) return cause;
    return fmt::format("{}; {}", cause,
                       fmt::format(fmt::runtime(kItSaid), text::shorten_with_ellipsis(said, kShownOutputChars)));
}

// The deploy job a command whose answer was lost printed, other than `except`.
std::optional<std::string> job_in_lost_answer(const cli::CliError& error, std::string_view except) {
    const auto unread = unread_answer(error);
    if (!unread) return std::nullopt;
    const std::string_view texts[] = {unread->stdout_text, unread->stderr_text};
    return deploy_job_named_in(texts, except);
}

}  // namespace ambrel::deployment::deploy_gateway
