#pragma once

// The texts a user reads after a deploy. `append_row_note` adds a note to one result's message: the
// note alone when the message is blank, else the message without its trailing white space, one space
// and the note. `build_details` renders a summary's details: one line per component result
// ("{label} {name} [{status}]: {message}") and per permission result ("Permission {kind} {container}
// {subject} [{status}]: {message}"), the leading notes above them (the last one first), the trailing
// notes after them, the whole passed through the sanitizer and cut to 65,536 characters. A row whose
// message shows a refused login says what to do (`advise_signing_in_again`), as a sentence of its own.
// A result of a record-data type shows the object's API name where other results show their type's
// label. Pure functions; never fail.

#include <functional>
#include <string>
#include <string_view>

#include "deployment/deployment_summary.hpp"

namespace ambrel::app::deploy {

void append_row_note(std::string& message, std::string_view note);

// Appends a note that is a sentence of its own, as `append_row_note` does, after ending the message's last
// sentence with "." where it ends otherwise (the CLI's words seldom do), so that the note never reads on
// from the message's words.
void append_row_sentence(std::string& message, std::string_view sentence);

// What a row says when the org refused the login the deploy used.
inline constexpr std::string_view kSignInAgainToDeploy =
    "Use the + button next to the Target dropdown to sign in to the target org again, then deploy again.";

// Appends kSignInAgainToDeploy (as a sentence of its own) to a message that shows a refused login: an org
// whose stored authorization no longer refreshes, one that refused the session it gave (expired or
// invalid), or one the CLI holds no authorization for. The caller leaves alone a message that says the
// org may have applied the deployment: what to do there is to check the org, not to deploy again.
void advise_signing_in_again(std::string& message);

// Takes the detail notes out of the summary (leaving both lists empty) and replaces `details`.
void build_details(const std::function<std::string(const std::string&)>& sanitizer,
                   deployment::DeploymentSummary& summary);

}  // namespace ambrel::app::deploy
