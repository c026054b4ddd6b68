/*
 * Reads from a Salesforce org, through CLI commands, its Permission Sets and Profiles, its license
 * names and its Permission Set names. A request passes through one shared path: arguments and
 * failure sentences are built, attempt runs the command and sorts its outcome, and with_retry may
 * run it a second time. The JSON answer is then checked for completeness by complete_records or
 * read_inventory before a record is parsed. An incomplete or malformed answer ends the request
 * with an error, so a caller does not get a partial list. Text taken from the CLI's output goes
 * through safe_text before it enters an error message.
 */
#include "deployment/fls_catalog/fls_catalog.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <tuple>

#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::fls_catalog {
namespace {

using domain::FlsContainer;
using domain::FlsContainerKind;

// Messages holding {} are patterns with one slot, filled by format(); the others are used as they
// stand. Passing a pattern straight to an error would show the braces to the user.
constexpr std::string_view kNoResultObject = "Salesforce query response has no result object";
constexpr std::string_view kNoRecords = "Salesforce query response has no result.records";
constexpr std::string_view kNonObjectRecord = "Salesforce query returned a non-object record";
constexpr std::string_view kInvalidRecords = "Salesforce query returned invalid result.records";
constexpr std::string_view kNoDone = "Salesforce query response has no valid result.done";
constexpr std::string_view kNoTotalSize = "Salesforce query response has no valid result.totalSize";
constexpr std::string_view kMalformedWarnings = "Salesforce query response has malformed warnings";
constexpr std::string_view kIncomplete = "Salesforce {} query result is incomplete or truncated";
constexpr std::string_view kNoValidId = "PermissionSet record has no valid Id";
constexpr std::string_view kNoValidBoolean = "Salesforce record has no valid {} boolean";
constexpr std::string_view kNoProfileRelationship = "Profile-owned PermissionSet record has no Profile relationship";
constexpr std::string_view kNoProfileName = "Profile-owned PermissionSet record has no Profile.Name";
constexpr std::string_view kNoName = "PermissionSet record has no Name";
constexpr std::string_view kNoField = "Salesforce record has no {} field";
constexpr std::string_view kInvalidText = "Salesforce record has invalid {} text";
constexpr std::string_view kCouldNotQuery = "Could not query Salesforce {}.";
constexpr std::string_view kInvalidQueryResponse = "Salesforce CLI returned an invalid {} query response.";
constexpr std::string_view kQueryFailed = "Salesforce {} query failed.";
constexpr std::string_view kCouldNotList = "Could not list retrievable {} metadata.";
constexpr std::string_view kInvalidInventory = "Salesforce CLI returned an invalid {} metadata inventory.";
constexpr std::string_view kInventoryFailed = "Salesforce {} metadata inventory failed.";
constexpr std::string_view kNoWarningsArray = "Salesforce {} metadata inventory has no warnings array";
constexpr std::string_view kInventoryWarnings = "Salesforce {} metadata inventory contains warnings";
constexpr std::string_view kNoResultArray = "Salesforce {} metadata inventory has no result array";
constexpr std::string_view kNonObjectListing = "Salesforce {} inventory returned a non-object";
constexpr std::string_view kNoListedType = "{} inventory record has no valid type";
constexpr std::string_view kOtherType = "Salesforce {} inventory returned a different metadata type";
constexpr std::string_view kNoListedFullName = "{} inventory record has no valid fullName";
// Compared as a prefix, so the org name that follows in the CLI's warning does not matter.
constexpr std::string_view kNothingListed = "No metadata found for type: {} in org: ";
constexpr std::string_view kBlankLicenseUser = "The target org username is empty, so its licenses cannot be listed.";
constexpr std::string_view kBlankPermissionSetUser =
    "The target org username is empty, so its Permission Sets cannot be listed.";
constexpr std::string_view kNoLicenses = "Salesforce license query returned no records";
constexpr std::string_view kNoLicenseName = "License record has no valid name";
// Members whose text may explain a failure. Strings under other names are left out of the error
// detail.
constexpr std::string_view kDiagnosticKeys[] = {"name", "problem", "message", "errorCode", "statusCode"};

// The piece only views the text, so the text must outlive it. The patterns below are compiled from
// it at once, and RE2 keeps its own copy.
re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// Compiled once, on first use, for the whole process.
const re2::RE2& permission_set_id() {
    // C++ initialises a local static once even when several threads arrive together, and a const
    // RE2 may be matched from several threads.
    static const re2::RE2 pattern{piece(kPermissionSetIdPattern)};
    return pattern;
}
const re2::RE2& embedded_secret_assignment() {
    static const re2::RE2 pattern{piece(kEmbeddedSecretAssignmentPattern)};
    return pattern;
}
const re2::RE2& whitespace_run() {
    static const re2::RE2 pattern{piece(kWhitespaceRunPattern)};
    return pattern;
}

// Every credential assignment's value becomes "[REDACTED]"; a value the gateway's redaction already
// replaced is left as it stands, so it is not redacted twice into "[REDACTED]]\"".
std::string redact_assignments(const std::string& input) {
    std::string out;
    re2::StringPiece rest(input);
    // Slot 0 receives the whole match and slot 1 the first group, which is the part kept in front
    // of the value.
    re2::StringPiece match[2];
    const auto& pattern = embedded_secret_assignment();
    std::size_t copied = 0;
    while (pattern.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, match, 2)) {
        // The match points into input's own buffer, so subtracting the two addresses gives an
        // offset in the whole text, not just in rest.
        const std::size_t begin = static_cast<std::size_t>(match[0].data() - input.data());
        // This relies on group 1 starting where the match starts. With a match at offset 4, a
        // group of 6 characters and 9 characters in all, value_begin is 10 and end is 13, so
        // characters 10 to 12 are the value.
        const std::size_t value_begin = begin + match[1].size();
        const std::size_t end = begin + match[0].size();
        const std::string_view value(input.data() + value_begin, end - value_begin);
        // Copies the untouched text since the last value together with the kept part of this
        // match, so only the value itself is replaced.
        out.append(input, copied, value_begin - copied);
        if (value.starts_with("\"[REDACTED") || value.starts_with("[REDACTED")) {
            out.append(value);
        } else {
            out.append(cli::gateway::kRedacted);
        }
        // Both positions move past the value together. If copied lagged behind, the next append
        // would bring the value just replaced back into the output.
        copied = end;
        rest = re2::StringPiece(input.data() + end, input.size() - end);
        // An empty match would leave rest where it was and the loop would find it again without
        // end.
        if (match[0].empty()) break;
    }
    // Adds what follows the last match; when nothing matched, copied is still 0 and the whole
    // input is returned unchanged.
    out.append(input, copied, std::string::npos);
    return out;
}

// The pattern is known only at run time, so fmt cannot check it while compiling. A pattern that
// needs more than one value throws instead of failing the build.
std::string format(std::string_view pattern, std::string_view value) {
    return fmt::format(fmt::runtime(pattern), value);
}

std::vector<std::string> query_args(std::string_view soql, const std::string& alias) {
    return {"data", "query", "--query", std::string(soql), "--target-org", alias};
}

// Success needs all three signs together: an integer "status" of 0 in the JSON, exit code 0, and
// no timeout. An answer with status 0 from a command that timed out therefore still counts as
// failed.
bool is_successful(const cli::CliJsonResult& answer) {
    const auto* object = json::as_object(answer.json);
    if (object == nullptr) return false;
    const auto* status = json::find(*object, "status");
    if (status == nullptr || !json::is_integer(*status)) return false;
    const auto value = json::as_int64(*status);
    return value && *value == 0 && answer.exit_code == 0 && !answer.timed_out;
}

// Walks the JSON depth first and appends matching texts in document order, which later decides
// which message is shown. A string is judged by the member that holds it, so strings standing
// directly in an array are passed over, while objects inside that array are searched.
void collect(const json::Value& value, std::vector<std::string>& out) {
    if (const auto* object = json::as_object(value)) {
        for (const auto& member : *object) {
            const std::string_view key(member.key().data(), member.key().size());
            if (const auto text = json::as_string(member.value())) {
                for (const auto wanted : kDiagnosticKeys) {
                    // Key case is ignored, so "ErrorCode" matches "errorCode". The break keeps one
                    // member from being added twice.
                    if (text::equals_ascii_case_insensitive(key, wanted)) {
                        out.emplace_back(*text);
                        break;
                    }
                }
            } else {
                collect(member.value(), out);
            }
        }
    } else if (const auto* array = json::as_array(value)) {
        for (const auto& element : *array) collect(element, out);
    }
}

std::string first_chars(std::string_view value, std::size_t count) {
    return std::string(text::first_chars(value, count));
}

}  // namespace

// A missing or blank detail leaves the message alone, without a trailing space.
std::string append_detail(std::string_view message, const std::optional<std::string>& detail) {
    if (detail && !text::is_blank(*detail)) return fmt::format("{} {}", message, *detail);
    return std::string(message);
}

std::vector<std::string> collect_diagnostic_texts(const json::Value& value) {
    std::vector<std::string> out;
    collect(value, out);
    return out;
}

// The order matters: redaction works on the full text, and the cut to kMaxDetailChars comes last.
// Cutting first could leave part of a credential that the pattern no longer recognises. Collapsing
// whitespace before the cut also keeps line breaks and padding from using up the limit.
std::string SfFlsContainerCatalog::safe_text(std::string_view value) {
    std::string cleaned = cli::SfCliGateway::sanitize(value);
    cleaned = redact_assignments(cleaned);
    re2::RE2::GlobalReplace(&cleaned, whitespace_run(), " ");
    return first_chars(text::trim(cleaned), kMaxDetailChars);
}

// For sentences that need some text after them: where safe_text leaves nothing, kUnknownError
// stands in.
std::string SfFlsContainerCatalog::safe_failure(std::string_view value) {
    std::string cleaned = safe_text(value);
    return cleaned.empty() ? std::string(kUnknownError) : cleaned;
}

// Used when the answer could not be read as JSON, so the raw streams are all there is. The error
// stream is preferred; the output stream is used when the former holds nothing after safe_text.
std::optional<std::string> SfFlsContainerCatalog::diagnostic_protocol(std::string_view stdout_text,
                                                                      std::string_view stderr_text) {
    if (auto cleaned = safe_text(stderr_text); !cleaned.empty()) return cleaned;
    if (auto cleaned = safe_text(stdout_text); !cleaned.empty()) return cleaned;
    return std::nullopt;
}

// Takes the first candidate with text left after safe_text. Texts from the JSON come first, as
// they are more specific than the raw streams, then the error stream, then the output stream,
// which may be the whole JSON answer again.
std::optional<std::string> SfFlsContainerCatalog::diagnostic_result(const cli::CliJsonResult& answer) {
    std::vector<std::string> candidates = collect_diagnostic_texts(answer.json);
    candidates.push_back(answer.stderr_text);
    candidates.push_back(answer.stdout_text);
    for (const auto& candidate : candidates) {
        if (auto cleaned = safe_text(candidate); !cleaned.empty()) return cleaned;
    }
    return std::nullopt;
}

// Runs the command once and returns either the JSON or an error, with a flag telling with_retry
// whether a second run is worthwhile. Cancellation and a process failure are final; an unreadable
// answer and an answer reporting failure may be tried again.
SfFlsContainerCatalog::Attempt SfFlsContainerCatalog::attempt(const std::vector<std::string>& arguments,
                                                              const Sentences& sentences,
                                                              const domain::CancellationToken& token) const {
    auto run = gateway_->execute_inner(arguments, std::nullopt, timeout_, token);
    if (!run) {
        const auto& error = run.error();
        if (error.is_cancelled()) return {std::unexpected(FlsCatalogError::cancelled()), false};
        if (const auto* process = error.get_if<cli::CliError::Process>()) {
            return {std::unexpected(FlsCatalogError::query_failed(
                        fmt::format("{} {}", sentences.final_failure, safe_failure(process->message)))),
                    false};
        }
        // Stays empty for an error of another kind, and append_detail then gives the sentence
        // alone.
        std::optional<std::string> detail;
        if (const auto* none = error.get_if<cli::CliError::NoJson>()) {
            detail = diagnostic_protocol(none->stdout_text, none->stderr_text);
        } else if (const auto* malformed = error.get_if<cli::CliError::MalformedJson>()) {
            detail = diagnostic_protocol(malformed->stdout_text, malformed->stderr_text);
        }
        return {std::unexpected(FlsCatalogError::query_failed(append_detail(sentences.invalid_answer, detail))), true};
    }
    // The JSON is moved out of the run here; the failure branch below still needs the whole run
    // for its diagnostics.
    if (is_successful(*run)) return {std::move(run->json), false};
    return {
        std::unexpected(FlsCatalogError::query_failed(append_detail(sentences.failed_answer, diagnostic_result(*run)))),
        true};
}

// Runs the command at most twice. The first outcome is returned when it succeeded or is final;
// otherwise the second outcome is returned whatever it is, so the first error is dropped.
std::expected<json::Value, FlsCatalogError> SfFlsContainerCatalog::with_retry(
    const std::vector<std::string>& arguments, const Sentences& sentences,
    const domain::CancellationToken& token) const {
    Attempt first = attempt(arguments, sentences, token);
    if (first.outcome || !first.retryable) return std::move(first.outcome);
    // A cancellation that arrived during the first run is honoured here, before another process is
    // started.
    if (token.is_cancelled()) return std::unexpected(FlsCatalogError::cancelled());
    return std::move(attempt(arguments, sentences, token).outcome);
}

// A single run whose retryable flag goes back to the caller. Arguments and sentences match those
// of execute_query, so the two must be changed together.
SfFlsContainerCatalog::Attempt SfFlsContainerCatalog::execute_query_attempt(
    std::string_view soql, const std::string& alias, QueryLabels labels, const domain::CancellationToken& token) const {
    return attempt(query_args(soql, alias),
                   {format(kCouldNotQuery, labels.plural), format(kInvalidQueryResponse, labels.singular),
                    format(kQueryFailed, labels.singular)},
                   token);
}

std::expected<json::Value, FlsCatalogError> SfFlsContainerCatalog::execute_query(
    std::string_view soql, const std::string& alias, QueryLabels labels, const domain::CancellationToken& token) const {
    return with_retry(query_args(soql, alias),
                      {format(kCouldNotQuery, labels.plural), format(kInvalidQueryResponse, labels.singular),
                       format(kQueryFailed, labels.singular)},
                      token);
}

std::expected<json::Value, FlsCatalogError> SfFlsContainerCatalog::execute_inventory(
    std::string_view type, const std::string& alias, const domain::CancellationToken& token) const {
    return with_retry({"org", "list", "metadata", "--metadata-type", std::string(type), "--target-org", alias},
                      {format(kCouldNotList, type), format(kInvalidInventory, type), format(kInventoryFailed, type)},
                      token);
}

// Checks the warnings before the result, because a listing with warnings may lack entries, and a
// missing entry would later make a container look not retrievable. An absent warnings member is an
// error here, unlike in complete_records.
std::expected<MetadataInventory, FlsCatalogError> read_inventory(const json::Value& answer, std::string_view type) {
    const auto* envelope = json::as_object(answer);
    const json::Value* warnings = envelope ? json::find(*envelope, "warnings") : nullptr;
    if (warnings == nullptr) return std::unexpected(FlsCatalogError::incomplete(format(kNoWarningsArray, type)));
    const auto* warning_list = json::as_array(*warnings);
    if (warning_list == nullptr) return std::unexpected(FlsCatalogError::incomplete(std::string(kMalformedWarnings)));
    const json::Value* result = json::find(*envelope, "result");
    // A missing or wrongly typed result is only noted here, since the warnings are judged first
    // and their error takes precedence.
    const auto* listed = result ? json::as_array(*result) : nullptr;
    if (!warning_list->empty()) {
        // An org with nothing of the type answers an empty result with one "No metadata found"
        // warning per type; that is an empty listing, not a defect.
        const std::string nothing = format(kNothingListed, type);
        // The result must be an empty array and every warning must begin with the sentence for
        // this type. For "Profile" that is "No metadata found for type: Profile in org: "; one
        // other warning beside it makes the listing incomplete.
        const bool only_nothing_found = listed != nullptr && listed->empty() &&
                                        std::all_of(warning_list->begin(), warning_list->end(), [&](const auto& w) {
                                            const auto text = json::as_string(w);
                                            return text && text->starts_with(nothing);
                                        });
        if (!only_nothing_found) return std::unexpected(FlsCatalogError::incomplete(format(kInventoryWarnings, type)));
    }
    if (listed == nullptr) return std::unexpected(FlsCatalogError::invalid(format(kNoResultArray, type)));
    MetadataInventory inventory;
    for (const auto& element : *listed) {
        const auto* row = json::as_object(element);
        if (row == nullptr) return std::unexpected(FlsCatalogError::invalid(format(kNonObjectListing, type)));
        const auto listed_type = json::get_string(*row, "type");
        if (!listed_type) return std::unexpected(FlsCatalogError::invalid(format(kNoListedType, type)));
        // The comparison is exact. One row of another type refuses the whole listing rather than
        // being skipped.
        if (*listed_type != type) return std::unexpected(FlsCatalogError::invalid(format(kOtherType, type)));
        const auto full_name = json::get_string(*row, "fullName");
        if (!full_name) return std::unexpected(FlsCatalogError::invalid(format(kNoListedFullName, type)));
        if (const auto id = json::get_string(*row, "id"); id && !text::is_blank(*id)) {
            // The id is cut to kListedIdPrefixChars, and containers() cuts its lookup ids to the
            // same length, so both sides must keep the same limit. If two rows share a prefix, the
            // later name replaces the earlier one.
            inventory.ids.insert_or_assign(first_chars(text::trim(*id), kListedIdPrefixChars), std::string(*full_name));
        }
        // Names are kept also for rows without an id, because containers() falls back to them when
        // no id matches.
        inventory.names.insert(std::string(*full_name));
    }
    return inventory;
}

std::expected<MetadataInventory, FlsCatalogError> SfFlsContainerCatalog::metadata_inventory(
    std::string_view type, const std::string& alias, const domain::CancellationToken& token) const {
    auto answer = execute_inventory(type, alias, token);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return read_inventory(*answer, type);
}

// The returned pointers refer into the answer, so the answer must stay alive and unmoved while
// they are used. An envelope that is no object, or has no result object, is reported as invalid;
// doubts about completeness are reported as incomplete.
std::expected<std::vector<const json::Object*>, FlsCatalogError> complete_records(const json::Value& answer,
                                                                                  std::string_view singular) {
    const auto* envelope = json::as_object(answer);
    const json::Value* result_value = envelope ? json::find(*envelope, "result") : nullptr;
    const auto* result = result_value ? json::as_object(*result_value) : nullptr;
    if (result == nullptr) return std::unexpected(FlsCatalogError::invalid(std::string(kNoResultObject)));
    const json::Value* records_value = json::find(*result, "records");
    if (records_value == nullptr) return std::unexpected(FlsCatalogError::invalid(std::string(kNoRecords)));
    std::vector<const json::Object*> records;
    if (const auto* array = json::as_array(*records_value)) {
        for (const auto& element : *array) {
            const auto* record = json::as_object(element);
            if (record == nullptr) return std::unexpected(FlsCatalogError::invalid(std::string(kNonObjectRecord)));
            records.push_back(record);
        }
    } else if (const auto* single = json::as_object(*records_value)) {
        // A lone object in place of an array is taken as a list of one, and totalSize must then be
        // 1.
        records.push_back(single);
    } else {
        return std::unexpected(FlsCatalogError::invalid(std::string(kInvalidRecords)));
    }
    const json::Value* done_value = json::find(*result, "done");
    const auto done = done_value ? json::as_bool(*done_value) : std::nullopt;
    if (!done) return std::unexpected(FlsCatalogError::incomplete(std::string(kNoDone)));
    const json::Value* total_value = json::find(*result, "totalSize");
    const auto total = total_value && json::is_integer(*total_value) ? json::as_uint64(*total_value) : std::nullopt;
    if (!total) return std::unexpected(FlsCatalogError::incomplete(std::string(kNoTotalSize)));
    bool warned = false;
    // Warnings may stand beside the result or inside it, and both places are looked at. Having
    // none is fine, but a member that is not an array is an error.
    for (const json::Object* holder : {envelope, result}) {
        const json::Value* warnings = json::find(*holder, "warnings");
        if (warnings == nullptr) continue;
        const auto* list = json::as_array(*warnings);
        if (list == nullptr) return std::unexpected(FlsCatalogError::incomplete(std::string(kMalformedWarnings)));
        if (!list->empty()) {
            warned = true;
            break;
        }
    }
    // Guards against a partial page: with totalSize 2500 and 2000 records the answer is refused,
    // even if done is true.
    if (!*done || *total != records.size() || warned) {
        return std::unexpected(FlsCatalogError::incomplete(format(kIncomplete, singular)));
    }
    return records;
}

// The message is used as it stands, so a pattern must be filled in before it is passed.
std::expected<std::string, FlsCatalogError> required_text(const json::Object& record, std::string_view field,
                                                          std::string_view message) {
    if (auto value = display_text(record, field)) return std::move(*value);
    return std::unexpected(FlsCatalogError::invalid(std::string(message)));
}

// Treats a blank value like a missing one and trims the rest, so callers need no blank check of
// their own.
std::optional<std::string> display_text(const json::Object& record, std::string_view field) {
    const auto value = json::get_string(record, field);
    if (!value || text::is_blank(*value)) return std::nullopt;
    return std::string(text::trim(*value));
}

// Prefers DeveloperName and falls back to Name when that is missing or blank. No license is a
// normal result, not an error.
std::optional<std::string> license_name(const json::Object& record) {
    const auto* license = json::get_object(record, "License");
    if (license == nullptr) return std::nullopt;
    if (auto name = display_text(*license, "DeveloperName")) return name;
    return display_text(*license, "Name");
}

// Turns one record of the container query into a ContainerRecord, or fails on the first required
// value that is missing or malformed. A Profile appears in this query as a Permission Set owned by
// it, so its name and metadata id come from the Profile fields rather than from the record's own.
std::expected<ContainerRecord, FlsCatalogError> parse_container(const json::Object& record) {
    ContainerRecord out;
    auto id = required_text(record, "Id", kNoValidId);
    if (!id) return std::unexpected(std::move(id.error()));
    // The whole id must match, not just a part of it.
    if (!re2::RE2::FullMatch(*id, permission_set_id())) {
        return std::unexpected(FlsCatalogError::invalid(std::string(kNoValidId)));
    }
    out.id = std::move(*id);
    const auto owned = json::get_bool(record, "IsOwnedByProfile");
    if (!owned) return std::unexpected(FlsCatalogError::invalid(format(kNoValidBoolean, "IsOwnedByProfile")));
    out.owned_by_profile = *owned;
    if (out.owned_by_profile) {
        const auto* profile = json::get_object(record, "Profile");
        if (profile == nullptr) return std::unexpected(FlsCatalogError::invalid(std::string(kNoProfileRelationship)));
        auto name = required_text(*profile, "Name", kNoProfileName);
        if (!name) return std::unexpected(std::move(name.error()));
        out.name = *name;
        out.label = std::move(*name);
        // May be absent; containers() then looks the Profile up by name.
        out.metadata_id = display_text(record, "ProfileId");
    } else {
        auto name = required_text(record, "Name", kNoName);
        if (!name) return std::unexpected(std::move(name.error()));
        out.name = std::move(*name);
        out.label = display_text(record, "Label");
        // For a Permission Set the record's own id is also the id in the metadata listing.
        out.metadata_id = out.id;
    }
    // The member must be present even when it is null, which shows that the query asked for it.
    // Null and blank both mean no namespace.
    const json::Value* prefix = json::find(record, "NamespacePrefix");
    if (prefix == nullptr) return std::unexpected(FlsCatalogError::invalid(format(kNoField, "NamespacePrefix")));
    if (!prefix->is_null()) {
        const auto prefix_text = json::as_string(*prefix);
        if (!prefix_text) return std::unexpected(FlsCatalogError::invalid(format(kInvalidText, "NamespacePrefix")));
        if (!text::is_blank(*prefix_text)) out.namespace_prefix = std::string(text::trim(*prefix_text));
    }
    out.license = license_name(record);
    return out;
}

// Orders by name without regard to case, then by exact name, kind and id, so the order does not
// depend on how the org returned the rows. "Admin" and "admin" share the first part, and the
// second puts "Admin" first.
std::tuple<std::string, std::string, std::string, std::string> container_sort_key(const FlsContainer& container) {
    return {text::to_lower(container.api_name), container.api_name, std::string(domain::wire_id(container.kind)),
            container.id};
}

// Joins three answers: the container query gives the records, and the two metadata listings tell
// which of them can be retrieved and under what name. An error in any of them fails the call. The
// token is checked before each command.
std::expected<std::vector<FlsContainer>, FlsCatalogError> SfFlsContainerCatalog::containers(
    const std::string& alias, const domain::CancellationToken& token) const {
    // A blank alias breaks the caller's contract here, while the two methods below report a blank
    // username as an ordinary error.
    support::require(!text::is_blank(alias), kBlankAlias);
    if (token.is_cancelled()) return std::unexpected(FlsCatalogError::cancelled());
    auto answer = execute_query(kContainerQuery, alias, kContainerLabels, token);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto records = complete_records(*answer, kContainerLabels.singular);
    if (!records) return std::unexpected(std::move(records.error()));
    std::vector<ContainerRecord> parsed;
    for (const auto* record : *records) {
        auto container = parse_container(*record);
        if (!container) return std::unexpected(std::move(container.error()));
        parsed.push_back(std::move(*container));
    }
    // With no containers the two listings have nothing to add, so their commands are not run.
    if (parsed.empty()) return std::vector<FlsContainer>{};

    if (token.is_cancelled()) return std::unexpected(FlsCatalogError::cancelled());
    auto permission_sets = metadata_inventory(kPermissionSetType, alias, token);
    if (!permission_sets) return std::unexpected(std::move(permission_sets.error()));
    if (token.is_cancelled()) return std::unexpected(FlsCatalogError::cancelled());
    auto profiles = metadata_inventory(kProfileType, alias, token);
    if (!profiles) return std::unexpected(std::move(profiles.error()));

    std::vector<std::pair<std::tuple<std::string, std::string, std::string, std::string>, FlsContainer>> keyed;
    for (auto& record : parsed) {
        const MetadataInventory& inventory = record.owned_by_profile ? *profiles : *permission_sets;
        FlsContainer container;
        // Gives the end iterator when there is no id to look for or the listing carried none,
        // which leads to the lookup by name below.
        const auto listed = record.metadata_id && !inventory.ids.empty()
                                ? inventory.ids.find(first_chars(*record.metadata_id, kListedIdPrefixChars))
                                : inventory.ids.end();
        if (listed != inventory.ids.end()) {
            // An id match proves the container is listed, and the listed name is taken because it
            // is the one metadata commands use; it may differ from the name in the record.
            container.api_name = listed->second;
            container.retrievable = true;
        } else {
            container.api_name = record.name;
            // Without an id match the record's own name is kept, and the container counts as
            // retrievable only if the listing holds exactly that name.
            container.retrievable = inventory.names.contains(record.name);
        }
        container.label = record.label ? *record.label : container.api_name;
        container.id = std::move(record.id);
        container.namespace_prefix = std::move(record.namespace_prefix);
        container.license_name = std::move(record.license);
        container.kind = record.owned_by_profile ? FlsContainerKind::Profile : FlsContainerKind::PermissionSet;
        // The key copies the name and id, so it must be built before the container is moved into
        // the list. Storing it also saves lowering the names again at each comparison.
        auto key = container_sort_key(container);
        keyed.emplace_back(std::move(key), std::move(container));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FlsContainer> out;
    out.reserve(keyed.size());
    for (auto& [key, container] : keyed) out.push_back(std::move(container));
    return out;
}

// Merges the names from the Permission Set License and user license queries into one sorted set,
// so a name found in both appears once. The two kinds are read from different fields, which is why
// each source carries its own. A failure in either query discards the names already gathered.
std::expected<std::set<std::string>, FlsCatalogError> SfFlsContainerCatalog::license_names(
    const std::string& username, const domain::CancellationToken& token) const {
    if (text::is_blank(username)) return std::unexpected(FlsCatalogError::query_failed(std::string(kBlankLicenseUser)));
    std::set<std::string> names;
    struct Source {
        std::string_view soql;
        std::string_view field;
        bool may_be_empty;
    };
    // An org may hold no Permission Set Licence at all; every org has user licences.
    for (const Source source :
         {Source{kPermissionSetLicenseQuery, "DeveloperName", true}, Source{kUserLicenseQuery, "Name", false}}) {
        if (token.is_cancelled()) return std::unexpected(FlsCatalogError::cancelled());
        auto answer = execute_query(source.soql, username, kLicenseLabels, token);
        if (!answer) return std::unexpected(std::move(answer.error()));
        auto records = complete_records(*answer, kLicenseLabels.singular);
        if (!records) return std::unexpected(std::move(records.error()));
        // An empty answer is accepted only from the source that allows it; for user licenses it is
        // treated as a bad answer, not as an org without licenses.
        if (records->empty() && !source.may_be_empty) {
            return std::unexpected(FlsCatalogError::invalid(std::string(kNoLicenses)));
        }
        for (const auto* record : *records) {
            auto name = required_text(*record, source.field, kNoLicenseName);
            if (!name) return std::unexpected(std::move(name.error()));
            names.insert(std::move(*name));
        }
    }
    return names;
}

// Reuses the container query and its parser but needs no metadata listing. Since records are
// parsed before they are filtered, a malformed Profile record also fails this call.
std::expected<std::vector<std::string>, FlsCatalogError> SfFlsContainerCatalog::permission_set_names(
    const std::string& username, const domain::CancellationToken& token) const {
    if (text::is_blank(username)) {
        return std::unexpected(FlsCatalogError::query_failed(std::string(kBlankPermissionSetUser)));
    }
    if (token.is_cancelled()) return std::unexpected(FlsCatalogError::cancelled());
    auto answer = execute_query(kContainerQuery, username, kContainerLabels, token);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto records = complete_records(*answer, kContainerLabels.singular);
    if (!records) return std::unexpected(std::move(records.error()));
    std::set<std::string> names;
    for (const auto* record : *records) {
        auto container = parse_container(*record);
        if (!container) return std::unexpected(std::move(container.error()));
        if (container->owned_by_profile) continue;
        // A namespaced set gets its prefix in front: prefix "abc" and name "Sales" give
        // "abc__Sales", so it stays distinct from a local "Sales".
        names.insert(container->namespace_prefix ? fmt::format("{}__{}", *container->namespace_prefix, container->name)
                                                 : container->name);
    }
    // The set has already sorted the names and dropped duplicates; its order is by character code,
    // so upper-case letters come before lower-case ones.
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace ambrel::deployment::fls_catalog
