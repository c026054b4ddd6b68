/*
 * Turns CLI runs and their JSON answers into usable values or into CatalogError sentences.
 * require_successful_catalog_command judges a run and hands back its document; the typed readers
 * check single members of such a document and name the offending path when one is wrong. For a
 * failed run, failure_detail picks the explanation from the two output streams, and clean_detail
 * redacts and shortens it before it joins the sentence. Nothing here keeps state, and refusals are
 * returned as values rather than thrown.
 */
#include "cli/catalog_results.hpp"

#include <fmt/format.h>

#include "cli/redaction.hpp"
#include "text/text.hpp"

namespace ambrel::cli::catalogs {

namespace {

constexpr std::string_view kOrgLabel = "org catalog command";
constexpr std::string_view kOrgGuidance = "Run 'sf org list --json' to verify local org authentication, then retry.";
constexpr std::string_view kObjectLabel = "object catalog command";
constexpr std::string_view kObjectGuidance =
    "Verify the selected Salesforce org is authenticated and retry object loading.";
constexpr std::string_view kMetadataLabel = "metadata listing command";
// Used for both the metadata listing and the record listing.
constexpr std::string_view kComponentGuidance =
    "Verify the selected Salesforce org is authenticated and retry component loading.";
constexpr std::string_view kRecordLabel = "Revenue Cloud record listing command";

// U+203A SINGLE RIGHT-POINTING ANGLE QUOTATION MARK and U+00BB RIGHT-POINTING DOUBLE ANGLE
// QUOTATION MARK: the CLI's continuation marks.
constexpr std::string_view kSingleAngle = "\xE2\x80\xBA";
constexpr std::string_view kDoubleAngle = "\xC2\xBB";

std::string status_text(const json::Value& document) {
    const json::Value* status = json::find(document, "status");
    // An absent status and a null one read the same in the sentence. A status of another type,
    // such as the text "0", is reported as "invalid" with the word for its type.
    if (status == nullptr || status->is_null()) return "missing";
    if (json::is_integer(*status)) return *json::number_text(*status);
    return fmt::format("invalid {}", json::type_word(*status));
}

bool is_zero_status(const json::Value& document) {
    const json::Value* status = json::find(document, "status");
    if (status == nullptr || !json::is_integer(*status)) return false;
    const auto value = json::as_int64(*status);
    // An integer that does not fit 64 bits yields no value and so counts as not zero.
    return value && *value == 0;
}

// A member that is a text and not blank, trimmed.
std::optional<std::string_view> non_blank_trimmed(const json::Value& document, std::string_view key) {
    const json::Value* member = json::find(document, key);
    if (member == nullptr) return std::nullopt;
    const auto text = json::as_string(*member);
    if (!text || text::is_blank(*text)) return std::nullopt;
    // The view points into the document, which must outlive it.
    return text::trim(*text);
}

}  // namespace

std::optional<std::string> json_error_detail(std::string_view stdout_text) {
    const auto document = json::parse(stdout_text);
    if (!document) return std::nullopt;
    const auto message = non_blank_trimmed(*document, "message");
    if (!message) return std::nullopt;
    const auto name = non_blank_trimmed(*document, "name");
    // Both views point into the local document, so the combined string has to be built before this
    // function returns. An absent or blank name becomes empty text, which leaves the message
    // alone.
    return error_name_and_message(name.value_or(std::string_view{}), *message);
}

std::string error_name_and_message(std::string_view name, std::string_view message) {
    if (text::is_blank(name)) return std::string(message);
    const std::size_t colon = name.rfind(':');
    // For "sf:INVALID_SESSION_ID" the tail is "INVALID_SESSION_ID"; without a colon the whole name
    // is the tail. A name that ends in ":" has an empty tail, which every message starts with, so
    // the message is returned alone.
    const std::string_view tail = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (message.starts_with(tail)) return std::string(message);
    return fmt::format("{}: {}", name, message);
}

namespace {

// The text returned is still raw: it must go through clean_detail before it is shown.
std::optional<std::string> failure_detail(const CliJsonResult& result) {
    if (auto detail = json_error_detail(result.stdout_text)) return detail;
    std::string stripped = strip_cli_update_warnings(result.stderr_text);
    if (!text::is_blank(stripped)) return stripped;
    if (!text::is_blank(result.stdout_text)) return result.stdout_text;
    // Reached only when standard error held nothing but update warnings and standard output was
    // blank; the warnings are then better than no detail.
    if (!text::is_blank(result.stderr_text)) return result.stderr_text;
    return std::nullopt;
}

std::string clean_detail(std::string_view detail) {
    // Redaction comes before the cut. Cutting first could split a credential so that its pattern
    // no longer matches and a part of it stays in the text.
    const std::string scrubbed = gateway::redact_secret_assignments(gateway::redact_credentials(detail));
    return std::string(text::first_chars(scrubbed, kMaxDetailChars));
}

// The line without terminal escape sequences: ESC "[" up to and including the next ASCII letter (the
// rest of the line when none follows).
std::string without_escape_sequences(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        // For ESC "[33mWarning:" j starts at the first "3", stops at "m", and copying resumes at
        // "W". An ESC without "[" after it is copied like any other character.
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < line.size() && !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) {
                ++j;
            }
            i = j < line.size() ? j + 1 : line.size();
            continue;
        }
        out += line[i];
        ++i;
    }
    return out;
}

std::string_view without_leading_marks(std::string_view text) {
    // Removes an unbroken run of marks in any mixture, a whole UTF-8 sequence at a time. White
    // space ends the run, so the caller trims the rest.
    while (true) {
        if (text.starts_with(kSingleAngle)) {
            text.remove_prefix(kSingleAngle.size());
        } else if (text.starts_with(kDoubleAngle)) {
            text.remove_prefix(kDoubleAngle.size());
        } else {
            return text;
        }
    }
}

CatalogError malformed_with(std::string_view label, std::string_view guidance, std::string_view path,
                            std::string_view problem) {
    // With the path "result.nonScratchOrgs[2].alias" and the problem "value must be text or null",
    // the detail is the two joined by a space, and the label and guidance are put around it.
    return malformed_catalog_response(label, guidance, fmt::format("{} {}", path, problem));
}

std::string member_path(std::string_view path, std::string_view key) { return fmt::format("{}.{}", path, key); }

}  // namespace

std::expected<std::reference_wrapper<const json::Value>, CatalogError> require_successful_catalog_command(
    const CliJsonResult& result, std::string_view label, std::string_view guidance) {
    // All three must hold: exit code 0 with status 1 is a failure, and so is a run that timed out
    // after printing a good answer. The returned reference points into result, so the caller must
    // keep result alive while reading the document.
    if (is_zero_status(result.json) && result.exit_code == 0 && !result.timed_out) return std::cref(result.json);

    std::string sentence = fmt::format("Salesforce CLI {} failed (exit code {}, status {}, timed out: {}). {}", label,
                                       result.exit_code, status_text(result.json), result.timed_out, guidance);
    // With no detail the sentence ends after the guidance.
    if (const auto detail = failure_detail(result)) {
        sentence += " CLI details: ";
        sentence += clean_detail(*detail);
    }
    return std::unexpected(CatalogError::Message{std::move(sentence)});
}

std::optional<CatalogError> alias_refusal(std::string_view alias) {
    if (!text::contains_control(alias)) return std::nullopt;
    return CatalogError::Message{std::string(kAliasControlRefusal)};
}

std::optional<std::string> cli_error_answer_detail(std::string_view stdout_text) {
    // Unlike failure_detail, this never falls back to the raw streams, so a caller can tell a real
    // error answer from other output.
    auto detail = json_error_detail(stdout_text);
    if (!detail) return std::nullopt;
    return clean_detail(*detail);
}

std::string strip_cli_update_warnings(std::string_view text) {
    std::string out;
    bool first_kept = true;
    // True while the line before was dropped, which is what makes a marked line a continuation.
    bool inside_warning = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool has_break = end != std::string_view::npos;
        if (!has_break) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Only a "\r" that belongs to a line break is removed; one at the end of an unterminated
        // last line stays.
        if (has_break && line.ends_with('\r')) line.remove_suffix(1);
        start = has_break ? end + 1 : text.size();

        // The cleaned copy serves the tests only. It must stay alive as long as trimmed, which is
        // a view into it.
        const std::string cleaned = without_escape_sequences(line);
        const std::string_view trimmed = text::trim(cleaned);
        const bool marked = trimmed.starts_with(kSingleAngle) || trimmed.starts_with(kDoubleAngle);
        const bool warning = text::trim(without_leading_marks(trimmed)).starts_with("Warning:");
        // Given "› Warning: update available", "› run the installer" and "Error: no org", the
        // first is a warning, the second is marked and follows a dropped line, and the third is
        // kept and resets the state. A marked line after that is kept, since it continues no
        // warning.
        const bool dropped = warning || (marked && inside_warning);
        inside_warning = dropped;
        if (dropped) continue;
        // A flag is used rather than a test for empty output so that a blank first line survives:
        // "\na" stays "\na". A final line break is not reproduced: "a\n" gives "a".
        if (!first_kept) out += '\n';
        first_kept = false;
        // The original line goes out, escape sequences and indentation included.
        out += line;
    }
    return out;
}

CatalogError malformed_catalog_response(std::string_view label, std::string_view guidance, std::string_view detail) {
    // The format adds the full stop after the detail, so details are passed without one.
    return CatalogError::Message{
        fmt::format("Salesforce CLI {} returned an invalid response: {}. {}", label, detail, guidance)};
}

CatalogError malformed_org(std::string_view path, std::string_view problem) {
    return malformed_with(kOrgLabel, kOrgGuidance, path, problem);
}

CatalogError malformed_object(std::string_view path, std::string_view problem) {
    return malformed_with(kObjectLabel, kObjectGuidance, path, problem);
}

CatalogError malformed_metadata_list(std::string_view path, std::string_view problem) {
    return malformed_with(kMetadataLabel, kComponentGuidance, path, problem);
}

std::expected<std::string, CatalogError> org_required_non_blank_text(const json::Object& object, std::string_view key,
                                                                     std::string_view path) {
    const json::Value* member = json::find(object, key);
    const auto text = member == nullptr ? std::nullopt : json::as_string(*member);
    // Absent, null, of another type and blank all give the same refusal, so the error does not
    // tell which it was.
    if (!text || text::is_blank(*text)) {
        return std::unexpected(malformed_org(member_path(path, key), "value must be non-blank text"));
    }
    return std::string(*text);
}

std::expected<std::optional<std::string>, CatalogError> org_optional_text(const json::Object& object,
                                                                          std::string_view key, std::string_view path) {
    const json::Value* member = json::find(object, key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    const auto text = json::as_string(*member);
    if (!text) return std::unexpected(malformed_org(member_path(path, key), "value must be text or null"));
    // Blank text is treated as absent here, unlike in metadata_optional_text, which passes it on.
    if (text::is_blank(*text)) return std::nullopt;
    return std::string(*text);
}

std::expected<std::optional<std::string>, CatalogError> object_required_nullable_text(const json::Object& object,
                                                                                      std::string_view key,
                                                                                      std::string_view path) {
    const json::Value* member = json::find(object, key);
    // Absence is tested before null because here the two differ: null is a valid answer, while a
    // missing member means the response has the wrong shape.
    if (member == nullptr) {
        return std::unexpected(malformed_object(member_path(path, key), "value must be present as text or null"));
    }
    if (member->is_null()) return std::nullopt;
    const auto text = json::as_string(*member);
    if (!text) return std::unexpected(malformed_object(member_path(path, key), "value must be text or null"));
    return std::string(*text);
}

std::expected<std::optional<std::string>, CatalogError> metadata_optional_text(const json::Object& object,
                                                                               std::string_view key,
                                                                               std::string_view path) {
    const json::Value* member = json::find(object, key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    const auto text = json::as_string(*member);
    if (!text) return std::unexpected(malformed_metadata_list(member_path(path, key), "value must be text or null"));
    // Returned without a blank test, so callers must be ready for empty text as well as none.
    return std::string(*text);
}

std::expected<std::string, CatalogError> required_text(const json::Object& record, std::string_view key) {
    const json::Value* member = json::find(record, key);
    const auto text = member == nullptr ? std::nullopt : json::as_string(*member);
    if (!text || text::is_blank(*text)) {
        // No path is passed in, so the error names the member but not the record: the brackets in
        // "result.records[]" stay empty.
        return std::unexpected(malformed_catalog_response(
            kRecordLabel, kComponentGuidance, fmt::format("result.records[].{} must be non-empty text", key)));
    }
    return std::string(*text);
}

}  // namespace ambrel::cli::catalogs
