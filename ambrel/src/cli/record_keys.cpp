/*
 * Finds the records of an object that lack a key value and writes the missing keys through the
 * gateway's `data` commands. The read methods build a SOQL string, pass it through `query`, and
 * check the shape of the returned `result` object before they trust a number or an Id. `fill_keys`
 * takes the ids a caller has gathered, writes them to a CSV file in the work directory and starts
 * a bulk upsert on it. When that job fails and names a job id, a second command fetches the failed
 * rows, and their distinct error texts are added to the failure message. Names and job ids are
 * checked before they become part of a query, an argument or a file name.
 */
#include "cli/record_keys.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/catalog_results.hpp"
#include "cli/catalogs/listing_checks.hpp"
#include "cli/gateway.hpp"
#include "cli/schema_catalog.hpp"
#include "metadata_types/name_rules.hpp"
#include "platform_fs/files.hpp"
#include "record_data/key_fill.hpp"
#include "text/text.hpp"

namespace ambrel::cli {
namespace {

using record_keys::kQueryHint;
using record_keys::kQueryLabel;

// This text and the next are details that go after the sentence built by `fill_failure`, not
// messages of their own.
constexpr std::string_view kCsvFailure = "the CSV file could not be written on this machine";
constexpr std::string_view kBulkDefault = "the bulk job did not complete";
// A complete message, since the query methods return it as it stands; its counterpart for the fill
// is only a detail for `fill_failure`.
constexpr std::string_view kUnsafeNameQuery =
    "An object or field name is not a valid Salesforce API name, so no record query was run.";
constexpr std::string_view kUnsafeNameFill = "the object or key field name is not a valid Salesforce API name";

// Every answer of an unexpected shape is reported through here, so all of them carry the same
// label and hint and differ only in the detail.
CatalogError invalid_records(std::string_view detail) {
    return catalogs::malformed_catalog_response(kQueryLabel, kQueryHint, detail);
}

// True only if every name passes. Object and field names stand in SOQL without quotes, where
// escaping a literal cannot help, so they have to be checked before the query text is built.
bool safe_names(std::initializer_list<std::string_view> names) {
    return std::ranges::all_of(names, [](std::string_view name) { return metadata_types::is_safe_object_name(name); });
}

}  // namespace

namespace record_keys {

// Rows are matched on the record's own Id, so the upsert addresses records that already exist. The
// line ending and delimiter arguments describe the CSV file and must stay in step with what
// `key_fill_csv` produces. The CLI's own wait is given in minutes and is separate from
// `upsert_timeout_`, which limits the whole command.
std::vector<std::string> upsert_arguments(std::string_view alias, std::string_view object, std::string_view csv_path) {
    // clang-format off
    return {"data",    "upsert", "bulk", "--sobject",         std::string(object), "--external-id",
            "Id",      "--file", std::string(csv_path), "--line-ending", "LF", "--column-delimiter",
            "COMMA",   "--wait", "10",   "--target-org",      std::string(alias)};
    // clang-format on
}

std::vector<std::string> bulk_results_arguments(std::string_view alias, std::string_view job_id) {
    return {"data", "bulk", "results", "--job-id", std::string(job_id), "--target-org", std::string(alias)};
}

// Accepts a non-empty run of ASCII letters and digits. The explicit ranges keep the result
// independent of the locale, and path separators, dots and a leading dash are all refused.
bool is_valid_job_id(std::string_view job_id) noexcept {
    return !job_id.empty() && std::ranges::all_of(job_id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Splits on line feeds outside quotes and keeps the quotes, because `split_csv_line` still needs
// them to find the fields. With the text `a,"x\ny"\r\nb` the result is two records, `a,"x\ny"` and
// `b`: the first line feed is quoted data, the carriage return is dropped. Empty lines come back
// as empty records.
std::vector<std::string> split_csv_records(std::string_view text) {
    std::vector<std::string> records;
    std::string current;
    bool in_quotes = false;
    for (char c : text) {
        if (c == '"') {
            // A doubled quote inside a field flips the state twice, so it ends up unchanged and
            // needs no look-ahead here.
            in_quotes = !in_quotes;
            current.push_back(c);
        } else if (c == '\n' && !in_quotes) {
            records.push_back(std::move(current));
            current.clear();
        } else if (c == '\r' && !in_quotes) {
            continue;
        } else {
            current.push_back(c);
        }
    }
    // The last record may lack a line feed; text that ends with one adds no empty record.
    if (!current.empty()) records.push_back(std::move(current));
    return records;
}

// Splits one record into fields and removes the quoting. The record `a,"b ""x"", c",` gives three
// fields: `a`, then `b "x", c`, then an empty one after the last comma. An empty record still
// gives one empty field, so the result is never empty.
std::vector<std::string> split_csv_line(std::string_view record) {
    std::vector<std::string> fields(1);
    bool in_quotes = false;
    for (std::size_t i = 0; i < record.size(); ++i) {
        const char c = record[i];
        if (in_quotes) {
            if (c == '"') {
                if (i + 1 < record.size() && record[i + 1] == '"') {
                    fields.back().push_back('"');
                    // Steps over the second quote of the pair, which would otherwise be read as
                    // the end of the field.
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                fields.back().push_back(c);
            }
        } else if (c == '"') {
            in_quotes = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

std::string truncate_reason(std::string_view text) { return text::shorten_with_ellipsis(text, kMaxReasonChars); }

// A blank detail leaves just the first sentence, so no message ends in a stray space.
std::string fill_failure(std::string_view object, std::string_view detail) {
    const std::string_view trimmed = text::trim(detail);
    if (trimmed.empty()) return fmt::format("The external ID could not be filled in for {}.", object);
    return fmt::format("The external ID could not be filled in for {}. {}", object, trimmed);
}

}  // namespace record_keys

// Runs one SOQL query and returns a copy of its `result` object, so callers hold nothing that
// points into the answer. The SOQL goes out as a single argument and is not checked here: callers
// must have validated the names and escaped the literals in it.
std::expected<json::Object, CatalogError> RecordKeyCatalog::query(std::string_view alias, std::string_view soql,
                                                                  const domain::CancellationToken& token) const {
    if (auto refusal = catalogs::alias_refusal(alias)) return std::unexpected(std::move(*refusal));
    auto answer =
        gateway_->execute_inner({"data", "query", "--query", std::string(soql), "--target-org", std::string(alias)},
                                std::nullopt, query_timeout_, token);
    if (!answer) return std::unexpected(CatalogError(std::move(answer.error())));
    auto document = catalogs::require_successful_catalog_command(*answer, kQueryLabel, kQueryHint);
    if (!document) return std::unexpected(std::move(document.error()));
    const json::Value* result = json::find(document->get(), "result");
    const json::Object* object = result != nullptr ? json::as_object(*result) : nullptr;
    if (object == nullptr) return std::unexpected(invalid_records("result is missing or is not an object"));
    return *object;
}

// Counts all records of the object, or only those whose key field is null when a key field is
// given. `SELECT COUNT()` reports its number in `totalSize`, not in a record.
std::expected<std::uint32_t, CatalogError> RecordKeyCatalog::count(std::string_view alias, std::string_view object,
                                                                   std::optional<std::string_view> key_field,
                                                                   const domain::CancellationToken& token) const {
    if (!safe_names({object}) || (key_field && !safe_names({*key_field}))) {
        return std::unexpected(CatalogError::Message{std::string(kUnsafeNameQuery)});
    }
    const std::string soql = key_field ? fmt::format("SELECT COUNT() FROM {} WHERE {} = null", object, *key_field)
                                       : fmt::format("SELECT COUNT() FROM {}", object);
    auto result = query(alias, soql, token);
    if (!result) return std::unexpected(std::move(result.error()));
    const json::Value* total = json::find(*result, "totalSize");
    const auto count = total != nullptr ? json::as_uint64(*total) : std::nullopt;
    // The range test keeps the cast below from wrapping: 4294967295 passes, while 4294967296 would
    // become 0 and is refused.
    if (!count || *count > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(invalid_records("totalSize is missing or is not a count"));
    }
    return static_cast<std::uint32_t>(*count);
}

// Returns the Ids of the records whose key field is null, in Id order. It is all or nothing: a
// single record without a text Id fails the call, so a caller never gets a partial list.
std::expected<std::vector<std::string>, CatalogError> RecordKeyCatalog::unkeyed_ids(
    std::string_view alias, std::string_view object, std::string_view key_field,
    const domain::CancellationToken& token) const {
    if (!safe_names({object, key_field})) return std::unexpected(CatalogError::Message{std::string(kUnsafeNameQuery)});
    auto result = query(alias, fmt::format("SELECT Id FROM {} WHERE {} = null ORDER BY Id", object, key_field), token);
    if (!result) return std::unexpected(std::move(result.error()));
    const json::Array* records = json::get_array(*result, "records");
    if (records == nullptr) return std::unexpected(invalid_records("records is missing or is not an array"));
    // A shortened answer would fill only some of the records and report the object as done.
    if (catalogs::is_truncated_listing(*result, records->size())) {
        return std::unexpected(invalid_records(catalogs::kTruncatedListingDetail));
    }
    std::vector<std::string> ids;
    ids.reserve(records->size());
    for (const json::Value& record : *records) {
        const json::Value* id = json::find(record, "Id");
        const auto id_text = id != nullptr ? json::as_string(*id) : std::nullopt;
        if (!id_text) return std::unexpected(invalid_records("a record carries no Id"));
        ids.emplace_back(*id_text);
    }
    return ids;
}

// An error means that the query could not be run or read; an empty optional means that it gave no
// usable profile, be it no records, no matching user or a ProfileId that is not text.
std::expected<std::optional<std::string>, CatalogError> RecordKeyCatalog::running_user_profile_id(
    std::string_view alias, std::string_view username, const domain::CancellationToken& token) const {
    // Checked here as well as in `query`, so that a bad alias is reported even when the user name
    // makes the method return early.
    if (auto refusal = catalogs::alias_refusal(alias)) return std::unexpected(std::move(*refusal));
    // No user of any org is named with a control character; the name never reaches the CLI.
    if (text::contains_control(username)) return std::optional<std::string>{};
    auto result = query(alias,
                        fmt::format("SELECT ProfileId FROM User WHERE Username = '{}' LIMIT 1",
                                    record_data::key_fill::escape_soql_literal(username)),
                        token);
    if (!result) return std::unexpected(std::move(result.error()));
    const json::Array* records = json::get_array(*result, "records");
    if (records == nullptr || records->empty()) return std::optional<std::string>{};
    const json::Value* profile = json::find((*records)[0], "ProfileId");
    const auto text = profile != nullptr ? json::as_string(*profile) : std::nullopt;
    if (!text) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(*text));
}

// The checks run before anything touches the disk, then the CSV is written, then the upsert runs.
// Every outcome is a `KeyFillResult`; cancellation is kept apart from failure only for the upsert
// command itself.
KeyFillResult RecordKeyCatalog::fill_keys(std::string_view alias, std::string_view object, std::string_view key_field,
                                          std::span<const std::string> ids, const std::filesystem::path& work_directory,
                                          const domain::CancellationToken& token) const {
    const std::optional<std::string> csv = record_data::key_fill::key_fill_csv(key_field, ids);
    if (!csv) return {KeyFillResult::NothingToFill{}};
    // The object name becomes a file name and the key field a column: only API names qualify.
    if (!safe_names({object, key_field})) {
        return {KeyFillResult::Failed{record_keys::fill_failure(object, kUnsafeNameFill)}};
    }
    if (catalogs::alias_refusal(alias)) {
        return {KeyFillResult::Failed{record_keys::fill_failure(object, catalogs::kAliasControlRefusal)}};
    }

    std::error_code error;
    std::filesystem::create_directories(work_directory, error);
    if (error) return {KeyFillResult::Failed{record_keys::fill_failure(object, kCsvFailure)}};
    const std::filesystem::path csv_file = work_directory / fmt::format("{}-keys.csv", object);
    // A value that tests true is the failure case here. Mode 0600 lets only the owner read and
    // write the file.
    if (platform_fs::files::replace_durably(csv_file, *csv, 0600))
        return {KeyFillResult::Failed{record_keys::fill_failure(object, kCsvFailure)}};

    auto answer =
        gateway_->execute_inner(record_keys::upsert_arguments(alias, object, text::decode_lossy(csv_file.string())),
                                work_directory, upsert_timeout_, token);
    if (!answer) {
        if (answer.error().is_cancelled()) return {KeyFillResult::Cancelled{answer.error().message()}};
        return {
            KeyFillResult::Failed{record_keys::fill_failure(object, SfCliGateway::sanitize(answer.error().message()))}};
    }
    const json::Value* status = json::find(answer->json, "status");
    // Success needs all three signs: a `status` of 0 in the answer, exit code 0 and no time-out. A
    // missing or non-integer `status` counts as failure. The number reported as filled is the
    // number of ids passed in, not one read from the answer.
    if (status != nullptr && json::as_int64(*status) == 0 && answer->exit_code == 0 && !answer->timed_out) {
        return {KeyFillResult::Filled{static_cast<std::uint32_t>(ids.size())}};
    }

    // The default text stands unless the answer carries a `message` string. Should that be blank
    // after sanitizing, `fill_failure` trims it away.
    std::string message(kBulkDefault);
    if (const json::Value* text = json::find(answer->json, "message")) {
        if (auto value = json::as_string(*text)) message = SfCliGateway::sanitize(*value);
    }
    const json::Value* data = json::find(answer->json, "data");
    const json::Value* job = data != nullptr ? json::find(*data, "jobId") : nullptr;
    const auto job_id = job != nullptr ? json::as_string(*job) : std::nullopt;
    if (!job_id) return {KeyFillResult::Failed{record_keys::fill_failure(object, message)}};

    // Any trouble in getting the reasons, a cancellation included, yields an empty list, and the
    // upsert's failure is then reported with its message alone.
    const std::vector<std::string> reasons = failed_record_reasons(alias, *job_id, work_directory, token);
    if (reasons.empty()) return {KeyFillResult::Failed{record_keys::fill_failure(object, message)}};
    return {KeyFillResult::Failed{
        record_keys::fill_failure(object, fmt::format("{} {}", message, fmt::join(reasons, " ")))}};
}

std::vector<std::string> RecordKeyCatalog::failed_record_reasons(std::string_view alias, std::string_view job_id,
                                                                 const std::filesystem::path& work_directory,
                                                                 const domain::CancellationToken& token) const {
    // The id names a file and an argument: anything but letters and digits could reach elsewhere.
    if (!record_keys::is_valid_job_id(job_id)) return {};
    // The command runs in the work directory because the file of failed records is looked for
    // there, under a name made from the job id: `750AB` leads to `750AB-failed-records.csv`.
    auto answer = gateway_->execute_inner(record_keys::bulk_results_arguments(alias, job_id), work_directory,
                                          query_timeout_, token);
    // Only the file the command leaves behind counts, not its answer.
    if (!answer) return {};
    const auto content =
        platform_fs::files::read_regular_file(work_directory / fmt::format("{}-failed-records.csv", job_id));
    // A file that is not text gives no reasons, so its raw bytes never reach a message.
    if (!content || !text::is_valid_utf8(*content)) return {};

    const std::vector<std::string> records = record_keys::split_csv_records(*content);
    if (records.empty()) return {};
    const std::vector<std::string> header = record_keys::split_csv_line(records.front());
    // The column is found by its header name, so its position may vary; without it there are no
    // reasons.
    const auto column = std::ranges::find(header, record_keys::kErrorColumn);
    if (column == header.end()) return {};
    const auto index = static_cast<std::size_t>(std::distance(header.begin(), column));

    std::vector<std::string> reasons;
    // Starts at 1 to pass over the header. The limit counts distinct reasons kept, not rows read,
    // so a thousand rows with the same error add one entry and the search goes on.
    for (std::size_t i = 1; i < records.size() && reasons.size() < record_keys::kMaxReasons; ++i) {
        if (text::is_blank(records[i])) continue;
        const std::vector<std::string> fields = record_keys::split_csv_line(records[i]);
        // A row shorter than the header may not reach the error column and is passed over.
        if (index >= fields.size()) continue;
        std::string reason(text::trim(fields[index]));
        if (reason.empty() || std::ranges::find(reasons, reason) != reasons.end()) continue;
        reasons.push_back(std::move(reason));
    }
    // Sanitizing comes before shortening, so the length limit applies to the text that is shown.
    // Duplicates were compared on the full raw text, so two long reasons that differ only near the
    // end can look alike here.
    for (std::string& reason : reasons) reason = record_keys::truncate_reason(SfCliGateway::sanitize(reason));
    return reasons;
}

}  // namespace ambrel::cli
