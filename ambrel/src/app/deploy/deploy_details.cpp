/*
 * Builds and amends the message texts of a deployment summary. The append functions change one
 * message in place and layer on each other: the sign-in advice uses the sentence form, which uses
 * the plain note form for spacing. build_details then joins the row messages and notes into one
 * text, so advice meant for the details has to be added to a row before it runs.
 */
#include "app/deploy/deploy_details.hpp"

#include <utility>

#include "app/application_service.hpp"
#include "cli/gateway.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"

namespace ambrel::app::deploy {

namespace {

std::string_view type_label(metadata_types::MetadataType type) {
    // Record-data types have no descriptor; their object name stands in for the label.
    if (type.is_data_record()) return type.wire_id();
    return type.descriptor().singular_label;
}

std::string_view fls_status_word(domain::FlsResultStatus status) { return domain::wire_id(status); }

}  // namespace

void append_row_note(std::string& message, std::string_view note) {
    // A message of white space alone is replaced, so the note never starts with a stray space.
    if (text::trim(message).empty()) {
        message.assign(note);
        return;
    }
    message.resize(text::trim_end(message).size());
    message.push_back(' ');
    message.append(note);
}

void append_row_sentence(std::string& message, std::string_view sentence) {
    const std::string_view kept = text::trim_end(message);
    constexpr std::string_view kEllipsis = "\u2026";
    // "Deploy failed " becomes "Deploy failed." before the note is added. A blank message gets no
    // full stop, so that append_row_note still sees it as blank. The ellipsis is compared as a
    // string because it takes several bytes in UTF-8.
    if (!kept.empty() && !kept.ends_with('.') && !kept.ends_with('!') && !kept.ends_with('?') &&
        !kept.ends_with(kEllipsis)) {
        message.resize(kept.size());
        message.push_back('.');
    }
    append_row_note(message, sentence);
}

void advise_signing_in_again(std::string& message) {
    if (!cli::auth_failure::is_refresh_refusal(message) && !cli::auth_failure::is_session_refusal(message) &&
        !cli::auth_failure::is_missing_authorization(message)) {
        return;
    }
    // Makes a repeated call harmless: a message that already carries the advice is left as it is.
    if (message.find(kSignInAgainToDeploy) != std::string::npos) return;
    append_row_sentence(message, kSignInAgainToDeploy);
}

void build_details(const std::function<std::string(const std::string&)>& sanitizer,
                   deployment::DeploymentSummary& summary) {
    // Moves the notes out of the summary, so a second call would rebuild the details without them.
    deployment::DetailNotes notes = std::exchange(summary.detail_notes, deployment::DetailNotes{});
    std::string text;
    bool first = true;
    auto line = [&](std::string_view piece) {
        if (!first) text.push_back('\n');
        first = false;
        text.append(piece);
    };
    for (const auto& result : summary.component_results) {
        std::string row;
        row.append(type_label(result.key.metadata_type));
        row.push_back(' ');
        row.append(result.key.name);
        row.append(" [");
        row.append(domain::wire_id(result.status));
        row.append("]: ");
        row.append(result.message);
        line(row);
    }
    for (const auto& result : summary.fls_results) {
        std::string row = "Permission ";
        row.append(domain::wire_id(result.container_kind));
        row.push_back(' ');
        row.append(result.container);
        row.push_back(' ');
        row.append(result.subject.api_name());
        row.append(" [");
        row.append(fls_status_word(result.status));
        row.append("]: ");
        row.append(result.message);
        line(row);
    }
    // Each note is put in front of the text so far: notes A, B end up as B, A, then the rows.
    for (const auto& note : notes.leading_notes) {
        std::string joined = note;
        if (!text.empty()) joined.push_back('\n');
        joined.append(text);
        text = std::move(joined);
    }
    for (const auto& note : notes.trailing_notes) {
        if (!text.empty()) text.push_back('\n');
        text.append(note);
    }
    // The cut comes after the sanitizer, so the sanitizer sees the whole text and the limit holds
    // for what it returns, even if that is longer than its input.
    summary.details = std::string(text::first_chars(sanitizer(text), kDiagnosticCharacterLimit));
}

}  // namespace ambrel::app::deploy
