/*
 * Lists the fields of an org's objects by running field-definition queries through the CLI, and
 * answers name lookups on the finished listings. object_fields and external_key_fields both go
 * through list, which filters the names, forms batches and, for each batch, calls execute_query,
 * then complete_records, then a callback that fills the listing. A batch whose answer reaches the
 * row limit is halved and asked again, because a capped answer otherwise looks complete. The first
 * error ends the whole run, so no partial listing is returned. CLI text passes through safe_text
 * before it enters an error message.
 */
#include "cli/schema_catalog.hpp"

#include <deque>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "cli/catalog_results.hpp"
#include "cli/gateway.hpp"
#include "metadata_types/name_rules.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::cli {
namespace {

using schema_catalog::kRowLimit;

// Both prefixes end in "IN " because list appends the quoted names in brackets and then the row
// limit, as in "IN ('Account', 'Contact') LIMIT n". Only the key query selects DataType, which
// external_key_fields reads.
constexpr std::string_view kFieldPrefix =
    "SELECT EntityDefinition.QualifiedApiName, QualifiedApiName FROM FieldDefinition WHERE "
    "EntityDefinition.QualifiedApiName IN ";
constexpr std::string_view kKeyPrefix =
    "SELECT EntityDefinition.QualifiedApiName, QualifiedApiName, DataType FROM FieldDefinition WHERE "
    "EntityDefinition.QualifiedApiName IN ";

SchemaCatalogError::InvalidResponse invalid_response(std::string_view message) {
    return SchemaCatalogError::InvalidResponse{std::string(message)};
}
SchemaCatalogError::IncompleteResponse incomplete(std::string_view message) {
    return SchemaCatalogError::IncompleteResponse{std::string(message)};
}

// Group 1 holds the name, the separator and the white space around it, so the replacement in
// safe_text keeps them: `clientSecret = "a b"` becomes `clientSecret = [REDACTED]`. The pattern is
// compiled once, on the first call.
const re2::RE2& embedded_secret_assignment() {
    static const re2::RE2 pattern(
        // A quoted value is taken whole, so a value with spaces leaks nothing and a value that the
        // gateway already replaced ("[REDACTED]") is not cut in the middle.
        R"((?i)((?:accessToken|refreshToken|authorization|clientSecret|sfdxAuthUrl)[\s\p{Z}\x{85}]*[:=][\s\p{Z}\x{85}]*)(?:"[^"]*"|[^,;\s\p{Z}\x{85}}\]]+))");
    support::require(pattern.ok(), "EMBEDDED_SECRET_ASSIGNMENT must compile");
    return pattern;
}

std::string with_detail(std::string_view message, const std::optional<std::string>& detail) {
    if (!detail) return std::string(message);
    return fmt::format("{} {}", message, *detail);
}

// The first of standard error and standard output that still says something once made safe.
std::optional<std::string> cli_detail(std::string_view stderr_text, std::string_view stdout_text) {
    for (std::string_view text : {stderr_text, stdout_text}) {
        std::string safe = schema_catalog::safe_text(text);
        // The test is on the cleaned text, not the raw one, so a stream that cleaning leaves empty
        // gives way to the next.
        if (!safe.empty()) return safe;
    }
    return std::nullopt;
}

// The set is ordered by exact spelling, so its own lookup would miss "account" when it holds
// "Account"; hence the linear scan.
bool contains_ci(const std::set<std::string>& names, std::string_view name) {
    for (const std::string& candidate : names) {
        if (text::equals_ascii_case_insensitive(candidate, name)) return true;
    }
    return false;
}

// Declared ahead of its body because required_text, in the other namespace, calls it before the
// definition appears.
std::expected<std::string, SchemaCatalogError> qualified_api_name(const json::Value* member, std::string_view message);

}  // namespace

bool SchemaListing::knows_object(std::string_view object_name) const { return contains_ci(objects, object_name); }

bool SchemaListing::knows_field(std::string_view object_name, std::string_view field_name) const {
    for (const auto& [object, field] : fields) {
        if (text::equals_ascii_case_insensitive(object, object_name) &&
            text::equals_ascii_case_insensitive(field, field_name)) {
            return true;
        }
    }
    return false;
}

bool ExternalKeyListing::knows_object(std::string_view object_name) const { return contains_ci(objects, object_name); }

// The reference points into this listing, or to a shared empty set when the object has no entry,
// so it must not outlive the listing. An object can be known and still have no entry here, since
// an entry is made only with its first key.
const std::set<std::string>& ExternalKeyListing::external_ids_of(std::string_view object_name) const {
    static const std::set<std::string> kNone;
    for (const auto& [object, keys] : external_keys) {
        if (text::equals_ascii_case_insensitive(object, object_name)) return keys;
    }
    return kNone;
}

bool ExternalKeyListing::has_external_id(std::string_view object_name, std::string_view field_name) const {
    for (const auto& [object, keys] : external_keys) {
        if (text::equals_ascii_case_insensitive(object, object_name)) return keys.contains(std::string(field_name));
    }
    return false;
}

// An object named here is also in `objects`: the callback in external_key_fields records the
// object before it judges the own key field.
bool ExternalKeyListing::own_key_unusable(std::string_view object_name) const {
    return contains_ci(unusable_own_keys, object_name);
}

std::string SchemaCatalogError::message() const {
    // std::visit needs an overload for each alternative, so a new kind of error does not compile
    // until it is given a text here.
    struct Visitor {
        std::string operator()(const FailedListing& value) const { return value.message; }
        std::string operator()(const InvalidResponse& value) const { return value.message; }
        std::string operator()(const IncompleteResponse& value) const { return value.message; }
        std::string operator()(const Cancelled&) const { return "Salesforce field workflow was cancelled"; }
    };
    return std::visit(Visitor{}, variant_);
}

namespace schema_catalog {

// Names go between the quotes without escaping, so they must already be fit for a SOQL string;
// list passes only names that is_safe_object_name accepts. No names give an empty text, which
// would make "IN ()", so list returns before it gets here with none.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += '\'';
        out += name;
        out += '\'';
    }
    return out;
}

std::expected<std::string, SchemaCatalogError> required_text(const json::Value& value, std::string_view message) {
    return qualified_api_name(json::find(value, "QualifiedApiName"), message);
}

}  // namespace schema_catalog

namespace {

std::expected<std::string, SchemaCatalogError> qualified_api_name(const json::Value* member, std::string_view message) {
    const auto name = member != nullptr ? json::as_string(*member) : std::nullopt;
    // A missing member, a value that is not text and a blank text all end in the same error. Other
    // names are trimmed, so " Account " is listed as "Account".
    if (!name || text::is_blank(*name)) return std::unexpected(invalid_response(message));
    return std::string(text::trim(*name));
}

}  // namespace

namespace schema_catalog {

// Gives the records only if the answer proves that it holds all of them. A wrong shape is an
// InvalidResponse; missing or contradictory signs of completeness are an IncompleteResponse. The
// pointers refer into `answer`, so they are valid only while it lives unchanged.
std::expected<std::vector<const json::Object*>, SchemaCatalogError> complete_records(const json::Value& answer) {
    const json::Value* result_value = json::find(answer, "result");
    const json::Object* result = result_value != nullptr ? json::as_object(*result_value) : nullptr;
    if (result == nullptr) return std::unexpected(invalid_response("Salesforce query response has no result object"));

    const json::Value* records_value = json::find(*result, "records");
    if (records_value == nullptr)
        return std::unexpected(invalid_response("Salesforce query response has no result.records"));
    std::vector<const json::Object*> records;
    if (const json::Array* array = json::as_array(*records_value)) {
        for (const json::Value& element : *array) {
            const json::Object* record = json::as_object(element);
            if (record == nullptr)
                return std::unexpected(invalid_response("Salesforce query returned a non-object record"));
            records.push_back(record);
        }
    } else if (const json::Object* single = json::as_object(*records_value)) {
        records.push_back(single);
    } else {
        return std::unexpected(invalid_response("Salesforce query returned invalid result.records"));
    }

    const auto done = json::get_bool(*result, "done");
    if (!done) return std::unexpected(incomplete("Salesforce query response has no valid result.done"));
    const json::Value* total_value = json::find(*result, "totalSize");
    const auto total = total_value != nullptr ? json::as_int64(*total_value) : std::nullopt;
    if (!total || *total < 0)
        return std::unexpected(incomplete("Salesforce query response has no valid result.totalSize"));

    bool has_warning = false;
    // Warnings may stand beside the result or inside it, and both places count. An absent member
    // or an empty array is fine; anything but an array is refused, because it cannot be shown to
    // be empty.
    for (const json::Value* holder : {&answer, result_value}) {
        const json::Value* warnings = json::find(*holder, "warnings");
        if (warnings == nullptr) continue;
        const json::Array* array = json::as_array(*warnings);
        if (array == nullptr) return std::unexpected(incomplete("Salesforce query response has malformed warnings"));
        has_warning = has_warning || !array->empty();
    }
    // All three signs must agree: done with a totalSize of 3 but two records is refused, while
    // done with 0 and no records passes as an empty answer. The negative check above keeps the
    // cast from wrapping round.
    if (!*done || static_cast<std::uint64_t>(*total) != records.size() || has_warning) {
        return std::unexpected(incomplete("Salesforce object-field query result is incomplete or truncated"));
    }
    return records;
}

// The order matters: secrets are replaced before the text is cut, so the cut cannot split a secret
// assignment into a form that the pattern no longer matches. Cutting last also means that the
// limit applies to the text as shown, after white space is collapsed.
std::string safe_text(std::string_view text) {
    std::string out = SfCliGateway::sanitize(text);
    re2::RE2::GlobalReplace(&out, embedded_secret_assignment(), "\\1[REDACTED]");
    out = text::collapse_white_space(out);
    return std::string(text::first_chars(out, kMaxDetailChars));
}

}  // namespace schema_catalog

// `retry` says whether a second run is worth making; execute_query reads it only when `outcome` is
// an error.
struct SfSchemaCatalog::Attempt {
    std::expected<json::Value, SchemaCatalogError> outcome;
    bool retry = false;
};

// Runs one query at most twice. Output without JSON, malformed JSON and a failure reported by the
// CLI are tried again; a cancellation or any other gateway error is final. The second outcome is
// returned whatever it is.
std::expected<json::Value, SchemaCatalogError> SfSchemaCatalog::execute_query(
    std::string_view username, const std::string& soql, const domain::CancellationToken& token) const {
    auto attempt = [&]() -> Attempt {
        auto answer = gateway_->execute_inner({"data", "query", "--query", soql, "--target-org", std::string(username)},
                                              std::nullopt, timeout_, token);
        if (!answer) {
            const CliError& error = answer.error();
            // Tested before the other kinds, so that a cancellation keeps its own error type and
            // is not wrapped in a failed listing.
            if (error.is_cancelled()) return {std::unexpected(SchemaCatalogError::Cancelled{}), false};
            if (const auto* no_json = error.get_if<CliError::NoJson>()) {
                return {std::unexpected(SchemaCatalogError::FailedListing{
                            with_detail("Salesforce CLI returned an invalid object-field query response.",
                                        cli_detail(no_json->stderr_text, no_json->stdout_text))}),
                        true};
            }
            if (const auto* malformed = error.get_if<CliError::MalformedJson>()) {
                return {std::unexpected(SchemaCatalogError::FailedListing{
                            with_detail("Salesforce CLI returned an invalid object-field query response.",
                                        cli_detail(malformed->stderr_text, malformed->stdout_text))}),
                        true};
            }
            std::string detail = schema_catalog::safe_text(error.message());
            if (detail.empty()) detail = "unknown error";
            return {std::unexpected(SchemaCatalogError::FailedListing{
                        fmt::format("Could not query the org's object fields. {}", detail)}),
                    false};
        }
        // Success needs a status of 0 in the JSON, an exit code of 0 and no timeout together. A
        // status that is missing or not an integer counts as failure, since an empty optional does
        // not equal 0.
        const json::Value* status = json::find(answer->json, "status");
        const bool success =
            status != nullptr && json::as_int64(*status) == 0 && answer->exit_code == 0 && !answer->timed_out;
        if (!success) {
            // The CLI's JSON error answer carries a stack of local install paths: only its name and
            // message are worth showing, as the other catalogues show them.
            std::optional<std::string> detail = catalogs::cli_error_answer_detail(answer->stdout_text);
            if (detail) detail = schema_catalog::safe_text(*detail);
            // The raw streams serve only when the JSON error answer gave no detail, or none that
            // was left after cleaning.
            if (!detail || detail->empty()) detail = cli_detail(answer->stderr_text, answer->stdout_text);
            return {std::unexpected(
                        SchemaCatalogError::FailedListing{with_detail("The object-field query failed.", detail)}),
                    true};
        }
        return {std::move(answer->json), false};
    };

    Attempt first = attempt();
    if (first.outcome || !first.retry) return std::move(first.outcome);
    // The token may have been cancelled during the first run, so it is checked before another
    // process is started.
    if (token.is_cancelled()) return std::unexpected(SchemaCatalogError::Cancelled{});
    return std::move(attempt().outcome);
}

// Shared body of both listings. `field_listing` chooses the query, the first batches and the
// message texts; `add_record` gets each row with its object and field names already checked and
// trimmed. The username is checked first, so a bad one is an error even when there are no names to
// ask about.
template <class Listing, class AddRecord>
std::expected<Listing, SchemaCatalogError> SfSchemaCatalog::list(std::string_view username,
                                                                 const std::set<std::string>& names, bool field_listing,
                                                                 const domain::CancellationToken& token,
                                                                 AddRecord add_record) const {
    if (text::is_blank(username)) {
        return std::unexpected(SchemaCatalogError::FailedListing{
            field_listing ? "The org username is empty, so its object fields cannot be listed."
                          : "The org username is empty, so its external key fields cannot be listed."});
    }
    if (text::contains_control(username)) {
        return std::unexpected(SchemaCatalogError::FailedListing{std::string(catalogs::kAliasControlRefusal)});
    }
    std::vector<std::string> safe;
    for (const std::string& name : names) {
        // Names that fail the check are left out without an error, so the finished listing simply
        // does not know them. If none is left, the empty listing is returned and the CLI is not
        // run.
        if (metadata_types::is_safe_object_name(name)) safe.push_back(name);
    }
    Listing listing;
    if (safe.empty()) return listing;

    std::deque<std::vector<std::string>> queue;
    if (field_listing) {
        for (std::size_t start = 0; start < safe.size(); start += schema_catalog::kFieldBatchSize) {
            // The last batch is cut at the end of the list and may be shorter than the others.
            const std::size_t end = std::min(safe.size(), start + schema_catalog::kFieldBatchSize);
            queue.emplace_back(safe.begin() + static_cast<std::ptrdiff_t>(start),
                               safe.begin() + static_cast<std::ptrdiff_t>(end));
        }
    } else {
        // The key listing starts with all names in one batch and relies on the halving below when
        // the rows do not fit.
        queue.push_back(std::move(safe));
    }

    while (!queue.empty()) {
        std::vector<std::string> batch = std::move(queue.front());
        queue.pop_front();
        if (token.is_cancelled()) return std::unexpected(SchemaCatalogError::Cancelled{});

        const std::string soql = fmt::format("{}({}) LIMIT {}", field_listing ? kFieldPrefix : kKeyPrefix,
                                             schema_catalog::quoted_list(batch), kRowLimit);
        auto answer = execute_query(username, soql, token);
        if (!answer) return std::unexpected(std::move(answer.error()));
        auto records = schema_catalog::complete_records(*answer);
        if (!records) return std::unexpected(std::move(records.error()));

        // The query's own LIMIT caps totalSize too, so complete_records accepts a capped answer as
        // whole. An answer that fills the limit exactly cannot be told from a cut one and is
        // treated as cut. This must come before any row is added, or rows from the cut answer
        // would enter the listing.
        if (records->size() >= kRowLimit) {
            // A single name cannot be divided further; without this exit the halving would put an
            // empty batch and the same name back in the queue without end.
            if (batch.size() == 1) {
                return std::unexpected(SchemaCatalogError::FailedListing{fmt::format(
                    fmt::runtime(
                        field_listing
                            ? "The object-field listing of '{}' does not fit one batch of {} rows, so it cannot "
                              "be complete."
                            : "The external key listing of '{}' does not fit one batch of {} rows, so it cannot "
                              "be complete."),
                    batch.front(), kRowLimit)});
            }
            // Five names give halves of two and three. With at least two names neither half is
            // empty and both are smaller than the batch, so the splitting ends.
            const auto middle = batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2);
            queue.emplace_back(batch.begin(), middle);
            queue.emplace_back(middle, batch.end());
            continue;
        }

        for (const json::Object* record : *records) {
            constexpr std::string_view kNoEntity =
                "Salesforce field listing record has no EntityDefinition.QualifiedApiName";
            // The object name comes from the row, not from the batch, so the listing carries the
            // org's spelling even where the caller's differs in case.
            const json::Value* entity = json::find(*record, "EntityDefinition");
            if (entity == nullptr || !entity->is_object()) return std::unexpected(invalid_response(kNoEntity));
            auto object = schema_catalog::required_text(*entity, kNoEntity);
            if (!object) return std::unexpected(std::move(object.error()));
            auto field = qualified_api_name(json::find(*record, "QualifiedApiName"),
                                            "Salesforce field listing record has no QualifiedApiName");
            if (!field) return std::unexpected(std::move(field.error()));
            add_record(listing, std::move(*object), std::move(*field), *record);
        }
    }
    return listing;
}

std::expected<SchemaListing, SchemaCatalogError> SfSchemaCatalog::object_fields(
    std::string_view username, const std::set<std::string>& object_names,
    const domain::CancellationToken& token) const {
    return list<SchemaListing>(username, object_names, true, token,
                               [](SchemaListing& listing, std::string object, std::string field, const json::Object&) {
                                   // `object` is copied here because the next line moves it away;
                                   // swapping the two lines would insert a moved-from string. An
                                   // object enters the listing only through a row, so one for
                                   // which the org returns no fields stays unknown.
                                   listing.objects.insert(object);
                                   listing.fields.emplace(std::move(object), std::move(field));
                               });
}

std::expected<ExternalKeyListing, SchemaCatalogError> SfSchemaCatalog::external_key_fields(
    std::string_view username, const std::set<std::string>& object_names,
    const domain::CancellationToken& token) const {
    return list<ExternalKeyListing>(
        username, object_names, false, token,
        [](ExternalKeyListing& listing, std::string object, std::string field, const json::Object& record) {
            listing.objects.insert(object);
            // A missing DataType reads as empty and so as no external ID. For the own key field,
            // "Text(18) (External ID)" passes both tests below, while "Number(18, 0) (External
            // ID)" fails the "Text(" test and marks the object's own key as unusable.
            const std::string_view data_type = json::get_string(record, "DataType").value_or(std::string_view{});
            const bool external_id = data_type.find("(External ID)") != std::string_view::npos;
            // The own field holds a key only as a Text external ID, the field preparation makes; one of that
            // name that is not (a Number, a Text field of the user's own) is no key, whatever its name says.
            if (field == schema_catalog::kOwnKeyField && !(external_id && data_type.starts_with("Text("))) {
                listing.unusable_own_keys.insert(std::move(object));
                return;
            }
            // Only names ending in "__c" count as external keys, so a standard field is skipped
            // even when its DataType carries the mark. The object itself is already recorded
            // above.
            if (field.ends_with("__c") && external_id)
                listing.external_keys[std::move(object)].insert(std::move(field));
        });
}

}  // namespace ambrel::cli
