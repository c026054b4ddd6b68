#pragma once

// The one place where the system deploys metadata to an org. `SfCliMetadataDeployGateway` runs the
// Salesforce CLI's "project deploy start" for a folder of SFDX source, follows a job that is still
// running with exactly one "project deploy report", and reduces the JSON answer to one
// `MetadataDeployResult`; it also quick-deploys a validated job. It never retries, never loops over
// reports and never throws for anything an answer holds: every outcome is a value.
//
// Failures (texts of `MetadataDeployResult::Error`): "Target Salesforce alias is blank.", "No
// Salesforce metadata components were requested for deployment.", "Salesforce deployment job did not
// reach a terminal state. Job {} may still complete in the target.", "Salesforce metadata deployment
// was cancelled." (before anything was sent), "Cancelled while the org was deploying; the org may
// still apply this deployment{ (job {})}. Check the deployment status in the org before deploying
// again." (once the start command was launched; for a validation "Cancelled while the org was
// validating; the org may still finish this validation{ (job {})}; it changes nothing in the org."),
// "Could not run Salesforce CLI. {}" (the cleaned detail or "unknown error"; the command did not
// start), or an error of the CLI that says nothing was sent: the org refused the login (a session
// refused, expired or invalid, a stored authorization that no longer refreshes, or none held), or the
// CLI refused the command before it reached the org (its tests, its source, a conflict). An error of
// the CLI reads "{name}: {message}", the message alone when it begins with the code of the name.
//
// Once the start command was launched, an answer that gives no outcome (no output, output that is no
// JSON answer, a CLI stopped by a signal or at its time-out, output that could not be read, or any
// other error of the CLI, which may come once the job went out: its job memory not writable, a
// connection lost) is never read as a failure: the org may have applied the job. An outcome comes only
// from a job this command gave: its JSON answer, a job its answer names still running (an expired
// wait's "data" → "id" among them), or the one job the text it printed around its answer names; such a
// job is asked of the org with one report (its "--target-org" the alias, as the CLI's report asks the
// org it remembers for a job it sent), whose outcome is the deploy's. The CLI's job memory is never
// taken for this command's: the user's terminal shares it, and it keeps neither the folder nor the
// process that sent a job. Without a job of its own, or when the report gives no outcome either, the
// result is an `Error` that may still apply: "{what} gave no outcome ({cause}); the org may have applied
// this deployment or may still apply it{ (job {})}. Check the deployment status in the org, or compare
// again, before deploying again." (a validation: "...; the org may still finish this validation{ (job
// {})}, which changes nothing in the org."), {what} being "The Salesforce CLI's answer to the
// deployment" or "The Salesforce CLI's report of the deployment", {cause} saying how the command ended
// and the first 200 characters of what it said. Where no job of its own is known and the CLI remembers
// exactly one job sent since the command started to this org with exactly these components, of this
// kind (job_memory.hpp), the sentence names it only as what it is: "{ (a job sent to this org with the
// same components meanwhile, which may be this deploy's or another's: {id})}"; so does a cancel's.
//
// A terminal answer in which the org says the job succeeded is a success whatever the exit code; one
// in which it says the job was cancelled fails with "The deployment was cancelled in the target org{
// by {name}}." ("The validation was cancelled ...").
//
// Quick deploy adds "The validated deployment job ID is blank." and "The target refused the quick
// deployment."; cancelled once its command was launched, it gives the deploy's "Cancelled while the org
// was deploying; …" sentence with the job of a pending quick deploy, else "(quick deployment of
// validated job {})". A quick deploy whose answer gives no outcome is an answer without rows that may
// still apply, with the sentence above ("The Salesforce CLI's answer to the quick deployment"), naming
// the quick deploy's own job when the command printed it (then asked of the org once), else the
// validated job as such. The CLI remembers a quick deploy's job as a status and a time alone, which
// nothing ties to this command: it is never asked.
//
// Thread-safety: each recorded value has its own mutex, held only while it is read or replaced and
// never while a process runs. Callers run one deploy at a time on an object; two at once would mix
// their recorded values.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/cli_result.hpp"
#include "deployment/deploy_gateway/component_key.hpp"
#include "deployment/deploy_gateway/deploy_result.hpp"
#include "deployment/quick_deploy_answer.hpp"
#include "domain/cancellation.hpp"
#include "json/json.hpp"

namespace ambrel::cli {
class SfCliGateway;
}

namespace ambrel::deployment::deploy_gateway {

inline constexpr std::string_view kBlankAlias = "Target Salesforce alias is blank.";
inline constexpr std::string_view kNothingRequested =
    "No Salesforce metadata components were requested for deployment.";
inline constexpr std::string_view kNotTerminal =
    "Salesforce deployment job did not reach a terminal state. Job {} may still complete in the target.";
inline constexpr std::string_view kCancelled = "Salesforce metadata deployment was cancelled.";
// A cancel after "project deploy start" was launched: the job may go on in the org. The placeholder is
// empty or " (job {id})" when the CLI printed the job's id.
inline constexpr std::string_view kCancelledWhileDeploying =
    "Cancelled while the org was deploying; the org may still apply this deployment{}. Check the deployment "
    "status in the org before deploying again.";
// The same for a validation ("--dry-run"), which changes nothing whatever the org does with it.
inline constexpr std::string_view kCancelledWhileValidating =
    "Cancelled while the org was validating; the org may still finish this validation{}; it changes nothing in "
    "the org.";
inline constexpr std::string_view kCancelledJob = " (job {})";
// A job the CLI remembers sending to this org with the same components since the command started, which
// the command itself never named: never this deploy's outcome.
inline constexpr std::string_view kSentMeanwhile =
    " (a job sent to this org with the same components meanwhile, which may be this deploy's or another's: {})";
// A quick deploy whose own job is not known: the job named is the validation it deploys.
inline constexpr std::string_view kQuickOfValidatedJob = " (quick deployment of validated job {})";
// An answer that gave no outcome once the job was sent. The placeholders: what gave no outcome, how
// the command ended, and kCancelledJob with the job's id or nothing.
inline constexpr std::string_view kNoOutcomeWhileDeploying =
    "{} gave no outcome ({}); the org may have applied this deployment or may still apply it{}. Check the "
    "deployment status in the org, or compare again, before deploying again.";
inline constexpr std::string_view kNoOutcomeWhileValidating =
    "{} gave no outcome ({}); the org may still finish this validation{}, which changes nothing in the org.";
inline constexpr std::string_view kStartAnswer = "The Salesforce CLI's answer to the deployment";
inline constexpr std::string_view kReportAnswer = "The Salesforce CLI's report of the deployment";
inline constexpr std::string_view kQuickAnswer = "The Salesforce CLI's answer to the quick deployment";
// How the command ended.
inline constexpr std::string_view kPrintedNothing = "it printed no answer, exit code {}";
inline constexpr std::string_view kPrintedNoJson = "it printed no readable answer, exit code {}";
inline constexpr std::string_view kStoppedAtTimeOut = "it was stopped at its time-out";
inline constexpr std::string_view kEndedBySignal = "it was ended by a signal";
inline constexpr std::string_view kOutputUnread = "its output could not be read";
inline constexpr std::string_view kItSaid = "it said: {}";
// What the command said is shown up to this many characters, then "…".
inline constexpr std::size_t kShownOutputChars = 200;
inline constexpr std::string_view kCouldNotRun = "Could not run Salesforce CLI.";
inline constexpr std::string_view kUnknownError = "unknown error";
inline constexpr std::string_view kCliTemplate = "Salesforce CLI {}.";
inline constexpr std::string_view kTimedOutNoJob = "timed out with no recoverable job";
inline constexpr std::string_view kMalformedJson = "returned malformed or missing JSON";
inline constexpr std::string_view kCommandTimedOut =
    "Salesforce deployment command timed out without a recoverable job ID.";
inline constexpr std::string_view kNoTerminalResult =
    "Salesforce deployment response has no terminal result or recoverable job ID.";
inline constexpr std::string_view kMalformedDetails = "Salesforce returned malformed component failure details.";
inline constexpr std::string_view kMalformedFailure = "Salesforce returned an empty or malformed component failure.";
inline constexpr std::string_view kRejectedComponents = "Salesforce rejected one or more metadata components.";
inline constexpr std::string_view kRejectedComponent = "Salesforce rejected this metadata component.";
inline constexpr std::string_view kRejectedByTarget = "Deployment rejected by the target.";
// A job the org reports Canceled; the placeholders: " by {name}" when the org names who cancelled it.
inline constexpr std::string_view kDeploymentCancelledInOrg = "The deployment was cancelled in the target org{}.";
inline constexpr std::string_view kValidationCancelledInOrg = "The validation was cancelled in the target org{}.";
inline constexpr std::string_view kBlankJobId = "The validated deployment job ID is blank.";
inline constexpr std::string_view kQuickRefused = "The target refused the quick deployment.";
inline constexpr std::string_view kQuickSucceeded = "Component deployed successfully.";
inline constexpr std::string_view kUnspecifiedType = "(unspecified component type)";
inline constexpr std::string_view kUnspecifiedComponent = "(unspecified component)";
// The pseudo row the CLI reports for the package manifest itself.
inline constexpr std::string_view kPackageManifestRow = "package.xml";

// The CLI's own wait, in minutes, and the time-out the wiring gives every process.
inline constexpr std::string_view kWaitMinutes = "30";
inline constexpr std::chrono::seconds kDefaultTimeout{1860};
// Cleaned texts keep at most this many characters.
inline constexpr std::size_t kMaxTextChars = 2000;
// A job id reaches argv only with this shape, and answers that expired the wait carry it under
// "data" → "id" with this prefix.
inline constexpr std::string_view kDeployJobPrefix = "0Af";

using Arguments = std::vector<std::string>;

class MetadataDeployGateway {
public:
    virtual ~MetadataDeployGateway() = default;

    // Deploys the contents of `source_dir` from the project `working_dir`. `requested` only serves
    // to tie failures to components; it never reaches the CLI.
    virtual MetadataDeployResult deploy(const std::filesystem::path& source_dir,
                                        const std::filesystem::path& working_dir, const std::string& target_org,
                                        const RequestedComponents& requested,
                                        const domain::CancellationToken& token) = 0;
    // (tests run, test errors) summed over the answers read so far.
    virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> recorded_tests() const = 0;
    virtual std::optional<std::string> recorded_test_failures() const = 0;
    // Components the last answer read reports as deployed; 0 for a job that failed or was cancelled.
    virtual std::optional<std::uint64_t> recorded_deployed_count() const = 0;
};

// How one gateway object deploys.
struct DeployOptions {
    // Apex test classes to run; absent means no test arguments at all.
    std::optional<std::vector<std::string>> tests;
    std::chrono::milliseconds timeout = kDefaultTimeout;
    // "--dry-run": validation only.
    bool check_only = false;
    // "--ignore-errors": deploy what succeeds.
    bool ignore_errors = false;
    // The CLI's state folder (".sf" in the home folder the CLI runs with), where it remembers the deploy
    // jobs it sent (its aliases are in ".sfdx" beside it), read only to name a job sent meanwhile with
    // the same components in a sentence without an outcome; absent: no such job is named.
    std::optional<std::filesystem::path> cli_state_folder;
};

// Borrows nothing: shares the CLI gateway.
class SfCliMetadataDeployGateway final : public MetadataDeployGateway {
public:
    SfCliMetadataDeployGateway(DeployOptions options, std::shared_ptr<const cli::SfCliGateway> gateway);

    MetadataDeployResult deploy(const std::filesystem::path& source_dir, const std::filesystem::path& working_dir,
                                const std::string& target_org, const RequestedComponents& requested,
                                const domain::CancellationToken& token) override;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> recorded_tests() const override;
    std::optional<std::string> recorded_test_failures() const override;
    std::optional<std::uint64_t> recorded_deployed_count() const override;

    // Rows of the quick deploy of a validated job; records nothing.
    std::expected<deployment::QuickDeployAnswer, std::string> quick_deploy(const std::filesystem::path& working_dir,
                                                                           const std::string& target_org,
                                                                           const std::string& job_id,
                                                                           const domain::CancellationToken& token);

    // Runs `sf` with the arguments in the folder; a parsed answer is returned whatever it says.
    std::expected<cli::CliJsonResult, std::string> execute(const Arguments& arguments,
                                                           const std::filesystem::path& working_dir,
                                                           const domain::CancellationToken& token) const;
    // Reads one answer of a start or report; records the values of every answer not pending.
    DeployResponse classify(const cli::CliJsonResult& answer, const RequestedComponents& requested);

    // The text of a run that gave no answer: "Salesforce metadata deployment was cancelled.", "Could not
    // run Salesforce CLI. {}", or "Salesforce CLI {}." with "timed out with no recoverable job" or
    // "returned malformed or missing JSON", then the first 200 characters of what it said.
    static std::string describe_failure(const cli::CliError& error);
    // Secrets redacted, each run of CR/LF/TAB one space, trimmed, the first 2,000 characters.
    static std::string safe_text(std::string_view text);
    // The first non-blank of "problem", "error", "message", cleaned; else the fixed sentence.
    static std::string component_message(const json::Value& failure);
    // The first non-blank of the envelope's "message", "result" → "errorMessage", "result" → "message".
    static std::optional<std::string> response_message(const json::Value& envelope);
    // "Apex test failures: {}" of the test failure lines of a "result", cleaned.
    static std::optional<std::string> test_failure_detail(const json::Value& result);
    // "{name}: {message}", or the message alone.
    static std::string coverage_detail(std::string_view name, std::string_view message);

    const DeployOptions& options() const noexcept { return options_; }

private:
    // What the CLI remembers before a command, and the username its alias stands for.
    struct CommandMemory {
        std::optional<std::set<std::string>> before;
        std::optional<std::string> username;
    };
    CommandMemory command_memory(const std::string& target_org) const;
    void record(const json::Value& result, std::string_view status_word);
    // The report of a job this command gave: its outcome, or an `Error` that may still apply.
    MetadataDeployResult report_sent_job(const std::string& job_id, const std::filesystem::path& working_dir,
                                         const std::string& target_org, const RequestedComponents& requested,
                                         const domain::CancellationToken& token);
    // The job that the CLI remembers sending since the snapshot to this org with exactly these components,
    // of this kind: named in a sentence, never this command's outcome; empty when none, or several.
    std::string job_sent_meanwhile(const CommandMemory& memory, const RequestedComponents& requested) const;

    DeployOptions options_;
    std::shared_ptr<const cli::SfCliGateway> gateway_;
    mutable std::mutex tests_mutex_;  // guards recorded_test_totals_
    std::optional<std::pair<std::uint32_t, std::uint32_t>> recorded_test_totals_;
    mutable std::mutex failure_mutex_;  // guards recorded_failure_text_
    std::optional<std::string> recorded_failure_text_;
    mutable std::mutex count_mutex_;  // guards recorded_component_count_
    std::optional<std::uint64_t> recorded_component_count_;
};

// A JSON string gives its text, a boolean "true"/"false", a number its exact decimal text; null,
// arrays and objects give empty text.
std::string as_text(const json::Value& value);
// The present parts trimmed, blanks dropped, joined by one space; the fallback when none is left.
std::string join_details(std::string_view fallback, const std::vector<std::optional<std::string>>& parts);
// 15 or 18 ASCII letters and digits: the only job ids that reach a command line.
bool is_job_id(std::string_view text) noexcept;

Arguments start_args(const std::string& source_dir, const std::string& target_org, const DeployOptions& options);
Arguments report_args(const std::string& job_id, const std::string& target_org);
Arguments quick_args(const std::string& job_id, const std::string& target_org);
// The full name a quick deploy row's file name stands for, when exactly one candidate fits.
std::optional<std::string> full_name_from_file_name(std::string_view type_name, std::string_view file_name);

}  // namespace ambrel::deployment::deploy_gateway
