/*
 * Sends REST requests through the CLI's "api request rest" command and turns what it prints into a
 * response or a one-sentence error. The public calls of SfRestChannel check alias, path and ids
 * before a process starts. get reads the printed body directly and judges success by exit code,
 * timeout and final line feed, as it has no status code. The calls with a body go through send,
 * which puts the body in a private temporary file, then run, which parses the status line and
 * headers, and settle_body_request, which deals with the folder's removal.
 */
#include "cli/rest.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/catalog_results.hpp"
#include "logging/log_sink.hpp"
#include "platform_fs/files.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::cli {

std::string_view wire_word(RestMethod method) noexcept {
    switch (method) {
        case RestMethod::Post: return "POST";
        case RestMethod::Patch: return "PATCH";
        case RestMethod::Delete: return "DELETE";
    }
    return "POST";
}

namespace rest {
namespace {

constexpr std::string_view kPathPrefix = "/services/data/v";

CatalogError sentence(std::string text) { return CatalogError::Message{std::move(text)}; }

CatalogError unsupported_path() {
    return sentence(fmt::format("{} failed: the request path is not supported.", kRequestLabel));
}

// " ({})" around a sanitized reason, or nothing when there is no reason (an empty one still shows).
std::string reason_suffix(const std::optional<std::string>& reason) {
    if (!reason) return {};
    return fmt::format(" ({})", SfCliGateway::sanitize(*reason));
}

CatalogError refusal(std::string_view path, const std::optional<std::string>& reason) {
    return sentence(
        fmt::format("{} failed on {}{}. {}", kRequestLabel, redacted_path(path), reason_suffix(reason), kRequestHint));
}

// Why a GET failed: the error body the CLI printed (a Salesforce error array or object), else the CLI's
// own error from standard error (it printed nothing when it failed before the request was answered).
std::optional<std::string> printed_refusal_reason(std::string_view printed, std::string_view stderr_text) {
    if (auto body = json::parse(printed)) {
        if (auto reason = refusal_reason_from_body(&*body)) return reason;
    }
    std::string cli_text = cli_error_text(stderr_text);
    if (cli_text.empty()) return std::nullopt;
    return cli_text;
}

CatalogError body_file_refusal(std::string_view path, std::string_view detail) {
    return sentence(fmt::format("{} could not prepare its request body on {} ({}). {}", kRequestLabel,
                                redacted_path(path), SfCliGateway::sanitize(detail), kRequestHint));
}

// Removes terminal escape sequences (ESC '[' … letter) that a coloured CLI writes around words.
std::string without_terminal_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            // For ESC "[31mError", j starts at '3' and stops at 'm', and the loop's own increment
            // moves on to 'E'. A sequence with no closing letter drops the rest of the text.
            std::size_t j = i + 2;
            while (j < text.size() && !text::is_ascii_letter(text[j])) ++j;
            i = j;  // the letter ends the sequence (or the text ran out)
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view strip_carriage_return(std::string_view line) noexcept {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// "HTTP/<version> <three digits>" with an optional reason phrase after one more space.
std::optional<std::int64_t> status_code_of(std::string_view line) noexcept {
    constexpr std::string_view kHttp = "HTTP/";
    if (!line.starts_with(kHttp)) return std::nullopt;
    std::string_view rest = line.substr(kHttp.size());
    const std::size_t space = rest.find(' ');
    // "HTTP/1.1 404 Not Found" leaves "1.1 404 Not Found" here, so the space is at 3 and the code
    // becomes 4 * 100 + 0 * 10 + 4 = 404. An empty version or a line without a space is refused.
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    for (char c : rest.substr(0, space)) {
        if (!text::is_ascii_digit(c) && c != '.') return std::nullopt;
    }
    rest.remove_prefix(space + 1);
    if (rest.size() < 3 || !text::is_ascii_digit(rest[0]) || !text::is_ascii_digit(rest[1]) ||
        !text::is_ascii_digit(rest[2])) {
        return std::nullopt;
    }
    // A fourth digit makes the code invalid, so "2000" is not read as 200.
    if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
    return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

// "lower-case-name: value" (the value may be empty).
std::optional<std::pair<std::string_view, std::string_view>> header_of(std::string_view line) noexcept {
    // This test also finds where the headers end: a blank line has no colon, and a JSON line such
    // as {"id":1} has a brace and quotes before it. Upper-case names are refused as well.
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (char c : line.substr(0, colon)) {
        const bool token = (c >= 'a' && c <= 'z') || text::is_ascii_digit(c) || c == '-' || c == '_' || c == '.';
        if (!token) return std::nullopt;
    }
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() != ' ') return std::nullopt;
    if (!value.empty()) value.remove_prefix(1);
    return std::pair{line.substr(0, colon), value};
}

void require_alias(std::string_view alias) { support::require(!text::is_blank(alias), "Org alias must not be blank"); }

}  // namespace

bool is_valid_rest_path(std::string_view path) noexcept {
    if (path.size() < kPathPrefix.size() || !path.starts_with(kPathPrefix)) return false;
    if (path.find("..") != std::string_view::npos) return false;
    for (char c : path) {
        // '?', '&' and '%' are not in the set, so a path with a query string or escapes is
        // refused. delete_composite needs a query and therefore checks its parts itself instead of
        // calling this function.
        if (!text::is_ascii_letter(c) && !text::is_ascii_digit(c) && c != '-' && c != '.' && c != '/' && c != '_')
            return false;
    }
    return true;
}

std::optional<std::string> refusal_reason_from_body(const json::Value* body) {
    if (body == nullptr) return std::nullopt;
    if (const json::Array* array = json::as_array(*body)) {
        if (array->empty()) return std::nullopt;
        // Only the first error is reported. [{"errorCode":"NOT_FOUND","message":"Gone"}] gives
        // "NOT_FOUND: Gone"; if either member is missing or not a string, there is no reason at
        // all.
        const json::Value& first = (*array)[0];
        const json::Value* code = json::find(first, "errorCode");
        const json::Value* message = json::find(first, "message");
        if (code == nullptr || message == nullptr) return std::nullopt;
        auto code_text = json::as_string(*code);
        auto message_text = json::as_string(*message);
        if (!code_text || !message_text) return std::nullopt;
        return fmt::format("{}: {}", *code_text, *message_text);
    }
    if (const json::Value* message = json::find(*body, "message")) {
        if (auto text = json::as_string(*message)) return std::string(*text);
    }
    return std::nullopt;
}

std::expected<IncludedResponse, IncludedResponseFault> parse_included_response(std::string_view stdout_text) {
    std::size_t line_end = stdout_text.find('\n');
    std::string_view first = strip_carriage_return(stdout_text.substr(0, line_end));
    // The two faults stay apart because run treats them differently: a missing status line sends
    // it to standard error for the reason, while an unreadable code gets a sentence of its own
    // unless the CLI timed out.
    if (!first.starts_with("HTTP/")) return std::unexpected(IncludedResponseFault::NoStatusLine);
    const std::optional<std::int64_t> code = status_code_of(first);
    if (!code) return std::unexpected(IncludedResponseFault::NoStatusCode);

    IncludedResponse response;
    response.status_code = *code;
    std::size_t position = line_end == std::string_view::npos ? stdout_text.size() : line_end + 1;
    while (position < stdout_text.size()) {
        line_end = stdout_text.find('\n', position);
        const std::size_t end = line_end == std::string_view::npos ? stdout_text.size() : line_end;
        const auto header = header_of(strip_carriage_return(stdout_text.substr(position, end - position)));
        // The first line that is not a header stops the loop with position still at its start, so
        // it is kept as part of the body.
        if (!header) break;
        response.headers[std::string(header->first)] = std::string(header->second);
        position = line_end == std::string_view::npos ? stdout_text.size() : line_end + 1;
    }

    std::string_view body = stdout_text.substr(position);
    // One line feed is dropped; then an empty body becomes JSON null, a JSON text its parsed
    // value, and other text a JSON string, so refusal_reason_from_body can take the result in each
    // case.
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (body.empty()) {
        response.body = nullptr;
    } else if (auto document = json::parse(body)) {
        response.body = std::move(*document);
    } else {
        response.body = json::String(body);
    }
    return response;
}

std::string cli_error_text(std::string_view stderr_text) {
    // Escapes must go before the search below: a coloured line starts with ESC, so
    // starts_with("Error") would miss it.
    std::string cleaned = without_terminal_escapes(catalogs::strip_cli_update_warnings(stderr_text));
    // Notices printed before the error (the first run's usage-data notice) are not part of it.
    for (std::size_t start = 0; start < cleaned.size();) {
        // find gives npos on a last line without a line feed, which min turns into the text's
        // size; start then passes the end and the loop stops. If no line begins with "Error", the
        // whole text is kept.
        const std::size_t end = std::min(cleaned.find('\n', start), cleaned.size());
        if (text::trim(std::string_view(cleaned).substr(start, end - start)).starts_with("Error")) {
            cleaned.erase(0, start);
            break;
        }
        start = end + 1;
    }
    // Redaction runs while line breaks are still present and before the cut, so it sees whole
    // lines and whole values rather than a shortened piece.
    cleaned = SfCliGateway::sanitize(cleaned);
    cleaned = text::collapse_white_space(text::replace_control_characters(cleaned));
    return std::string(text::first_chars(cleaned, catalogs::kMaxDetailChars));
}

// Returns the request's outcome unchanged whatever happened to the folder. A removal error after a
// success is logged and reported, since failing here could lead a caller to repeat a change the
// org has already made; after a failed request it is dropped in favour of the request's own error.
std::expected<RestResponse, CatalogError> settle_body_request(std::expected<RestResponse, CatalogError> outcome,
                                                              const std::filesystem::path& folder,
                                                              std::error_code removal_error, std::string_view path,
                                                              const SfCliGateway& gateway) {
    if (!outcome || !removal_error) return outcome;
    const std::string note = fmt::format(
        "{} on {} succeeded, but its request body folder {} could not be removed ({}).", kRequestLabel,
        redacted_path(path), text::decode_lossy(folder.string()), SfCliGateway::sanitize(removal_error.message()));
    if (gateway.log()) gateway.log()->failure(note);
    support::report_diagnostic(note);
    return outcome;
}

}  // namespace rest

// Runs a command that was given --include and turns its answer into a response. The path serves
// just the messages, as the arguments already contain it. An error from execute_raw is passed on,
// while timeouts and exit codes arrive inside the answer and are judged here.
std::expected<RestResponse, CatalogError> SfRestChannel::run(const std::vector<std::string>& arguments,
                                                             std::string_view path,
                                                             const domain::CancellationToken& token) const {
    auto answer = gateway_->execute_raw(arguments, std::nullopt, timeout_, token);
    if (!answer) return std::unexpected(CatalogError(std::move(answer.error())));

    auto response = rest::parse_included_response(answer->raw_stdout);
    if (!response) {
        if (response.error() == rest::IncludedResponseFault::NoStatusCode && !answer->timed_out) {
            return std::unexpected(
                rest::sentence(fmt::format("{} failed without an HTTP status code on {}. {}", rest::kRequestLabel,
                                           rest::redacted_path(path), rest::kRequestHint)));
        }
        std::string reason = rest::cli_error_text(answer->stderr_text);
        // An empty reason has to become nullopt, or reason_suffix would print " ()".
        return std::unexpected(rest::refusal(path, reason.empty() ? std::nullopt : std::optional(std::move(reason))));
    }

    const std::int64_t code = response->status_code;
    const bool two_hundreds = code >= 200 && code <= 299;
    // The timeout is tested before the status: a 200 line may have been printed before the time
    // ran out, with the body cut short.
    if (answer->timed_out) return std::unexpected(rest::refusal(path, rest::refusal_reason_from_body(&response->body)));
    // Tested before the exit code so that the HTTP status reaches the message: a 404 with exit
    // code 1 is reported as "HTTP 404", not as a plain failure.
    if (!two_hundreds) {
        return std::unexpected(rest::sentence(
            fmt::format("{} failed with HTTP {} on {}{}. {}", rest::kRequestLabel, code, rest::redacted_path(path),
                        rest::reason_suffix(rest::refusal_reason_from_body(&response->body)), rest::kRequestHint)));
    }
    if (answer->exit_code != 0) {
        return std::unexpected(rest::refusal(path, rest::refusal_reason_from_body(&response->body)));
    }
    return RestResponse{std::move(response->body), code};
}

std::expected<std::string, CatalogError> SfRestChannel::get(std::string_view alias, std::string_view path,
                                                            const domain::CancellationToken& token) const {
    rest::require_alias(alias);
    if (auto refusal = catalogs::alias_refusal(alias)) return std::unexpected(std::move(*refusal));
    if (!rest::is_valid_rest_path(path)) return std::unexpected(rest::unsupported_path());
    auto answer = gateway_->execute_raw(
        {"api", "request", "rest", std::string(path), "--method", "GET", "--target-org", std::string(alias)},
        std::nullopt, timeout_, token);
    if (!answer) return std::unexpected(CatalogError(std::move(answer.error())));

    std::string printed = std::move(answer->raw_stdout);
    // The CLI ends what it prints with one line feed of its own; without it the output was cut short.
    const bool whole = printed.ends_with('\n');
    // One line feed goes, so a body that ends in its own keeps it: "{}\n\n" returns as "{}\n".
    if (whole) printed.pop_back();
    if (whole && answer->exit_code == 0 && !answer->timed_out) return printed;
    return std::unexpected(rest::refusal(path, rest::printed_refusal_reason(printed, answer->stderr_text)));
}

std::expected<RestResponse, CatalogError> SfRestChannel::post(std::string_view alias, std::string_view path,
                                                              std::string_view body,
                                                              const domain::CancellationToken& token) const {
    rest::require_alias(alias);
    if (auto refusal = catalogs::alias_refusal(alias)) return std::unexpected(std::move(*refusal));
    if (!rest::is_valid_rest_path(path)) return std::unexpected(rest::unsupported_path());
    return send(alias, path, RestMethod::Post, body, token);
}

std::expected<RestResponse, CatalogError> SfRestChannel::patch(std::string_view alias, std::string_view path,
                                                               std::string_view body,
                                                               const domain::CancellationToken& token) const {
    rest::require_alias(alias);
    if (auto refusal = catalogs::alias_refusal(alias)) return std::unexpected(std::move(*refusal));
    if (!rest::is_valid_rest_path(path)) return std::unexpected(rest::unsupported_path());
    return send(alias, path, RestMethod::Patch, body, token);
}

std::expected<RestResponse, CatalogError> SfRestChannel::delete_composite(
    std::string_view alias, std::string_view api_version, std::span<const std::string> ids,
    const domain::CancellationToken& token) const {
    rest::require_alias(alias);
    if (auto refusal = catalogs::alias_refusal(alias)) return std::unexpected(std::move(*refusal));
    // An empty list is an error here, not a success with nothing done, so callers must split long
    // lists and skip empty ones.
    if (ids.empty() || ids.size() > rest::kMaxDeleteIds) {
        return std::unexpected(rest::sentence(fmt::format(
            "{} failed: a delete request carries from 1 to {} record ids.", rest::kRequestLabel, rest::kMaxDeleteIds)));
    }
    // The version is put into the path unescaped, so digits and dots are the whole allowed set:
    // "62.0" passes, "62..0" and "v62.0" do not.
    const bool version_ok =
        !api_version.empty() && api_version.find("..") == std::string_view::npos &&
        std::ranges::all_of(api_version, [](char c) { return text::is_ascii_digit(c) || c == '.'; });
    if (!version_ok) return std::unexpected(rest::unsupported_path());
    for (const std::string& id : ids) {
        if (!rest::is_valid_record_id(id)) {
            return std::unexpected(rest::sentence(
                fmt::format("{} failed: a record id does not look like a Salesforce id.", rest::kRequestLabel)));
        }
    }
    // With "62.0" and two ids A and B the path reads
    // /services/data/v62.0/composite/sobjects?ids=A,B&allOrNone=false. Because allOrNone is false,
    // some records can be deleted while others fail under a 2xx status, so callers have to read
    // the results in the body.
    const std::string path =
        fmt::format("/services/data/v{}/composite/sobjects?ids={}&allOrNone=false", api_version, fmt::join(ids, ","));
    return send(alias, path, RestMethod::Delete, "{}", token);
}

std::expected<RestResponse, CatalogError> SfRestChannel::send(std::string_view alias, std::string_view path,
                                                              RestMethod method, std::string_view body,
                                                              const domain::CancellationToken& token) const {
    // The body folder lies in the system's temporary folder, private to this user.
    auto folder = platform_fs::files::PrivateTempDir::create(rest::kBodyDirectoryPrefix);
    if (!folder) return std::unexpected(rest::body_file_refusal(path, folder.error().message()));
    // Copied because settle_body_request names the folder after the attempt to remove it.
    const std::filesystem::path folder_path = folder->path();

    const std::filesystem::path file = folder_path / rest::kBodyFileName;
    if (std::error_code error = platform_fs::files::write_new_private_file(file, body)) {
        return std::unexpected(rest::body_file_refusal(path, error.message()));
    }
    const std::string file_text = file.string();
    // The path goes into the CLI's argument list, so bytes that are not UTF-8 are refused before
    // the request is sent.
    if (!text::is_valid_utf8(file_text)) {
        return std::unexpected(rest::body_file_refusal(path, "the temporary path is not valid UTF-8"));
    }

    // The "@" tells the CLI to read the body from the file, which keeps it out of the process's
    // argument list. --include makes it print the status line and headers that run parses.
    auto outcome = run({"api", "request", "rest", std::string(path), "--method", std::string(wire_word(method)),
                        "--body", "@" + file_text, "--include", "--target-org", std::string(alias)},
                       path, token);

    // Removal waits until run has returned, since the CLI reads the file while it runs.
    const std::error_code removal_error = folder->remove();
    return rest::settle_body_request(std::move(outcome), folder_path, removal_error, path, *gateway_);
}

}  // namespace ambrel::cli
