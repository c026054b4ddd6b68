#pragma once

// What the deploy gateway makes of a CLI answer that gives no outcome once a job may have gone out to
// the org: whether an answer says that nothing was sent, how a command whose answer was lost ended, the
// job it printed, and the sentences that leave the job to the org (gateway.hpp gives their texts).
// Pure functions of their arguments; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.hpp"
#include "json/json.hpp"

namespace ambrel::deployment::deploy_gateway {

// What a command printed when no JSON answer could be read from it, with how it ended.
struct UnreadAnswer {
    std::string_view stdout_text;
    std::string_view stderr_text;
    std::int32_t exit_code = 0;
    bool timed_out = false;
    // How the answer was unreadable ("it printed no answer, exit code {}").
    std::string_view printed;
};

// The output of a command that printed no JSON answer (none, or malformed); none for any other failure.
std::optional<UnreadAnswer> unread_answer(const cli::CliError& error);

// A command that ran and whose answer was lost: it printed nothing, or no JSON answer, or its output
// could not be read (whatever stopped it: its end, a signal, the time-out). Not a command that could not
// start, nor one that a cancel stopped.
bool answer_lost(const cli::CliError& error);

// How a command whose answer was lost ended, and the first characters of what it said (its standard
// error, else its standard output).
std::string lost_answer_cause(const cli::CliError& error);

// The deploy job a command whose answer was lost printed, other than `except`: the one deploy job id (15 or
// 18 letters and digits beginning with "0Af", standing alone) its output names, its 15- and 18-character
// forms counting as one (the longer is given). None when it names no such job, or several.
std::optional<std::string> job_in_lost_answer(const cli::CliError& error, std::string_view except = {});

// Whether an error answer of the CLI says that nothing was sent: the org refused the login (the session
// refused, expired or invalid, the stored authorization no longer refreshing, none held), or the CLI
// refused the command before it reached the org. Any other error may come once the job went out.
bool says_nothing_was_sent(const json::Value& envelope);
// Whether an error answer of the CLI says that the org refused the login (the session refused, expired or
// invalid, the stored authorization no longer refreshing, none held): nothing was sent.
bool refuses_sign_in(const json::Value& envelope);

// The job a sentence that leaves a deploy to the org names: this command's own, else one the CLI
// remembers sending meanwhile to this org with the same components (named only as such), else none.
struct LeftJob {
    std::string_view own;
    std::string_view meanwhile;
};

// What a cancel once the job went out leaves in the org, naming the job when known: a deploy may still
// apply there, a validation may still finish but changes nothing.
std::string cancelled_while_deploying(LeftJob job, bool check_only);
// The same for a quick deploy whose own job is not known: the job named is the validation it deploys.
std::string cancelled_while_quick_deploying(std::string_view validated_job);

// An answer that gave no outcome once the job was sent: what gave it, how, and the job when known.
std::string no_outcome(std::string_view what, std::string_view cause, LeftJob job, bool check_only);
// The same for a quick deploy whose own job is not known: the job named is the validation it deploys.
std::string quick_no_outcome(std::string_view what, std::string_view cause, std::string_view validated_job);

}  // namespace ambrel::deployment::deploy_gateway
