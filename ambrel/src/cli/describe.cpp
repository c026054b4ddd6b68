/*
 * Fetches the schema of one object and keeps three outcomes apart: a schema, no such object, or an
 * error. The arguments are checked first, then the command runs through the gateway, and its
 * answer is tested for not-found before a successful envelope is demanded. The "result" member is
 * then parsed and its name compared with the one asked for.
 */
#include "cli/describe.hpp"

#include "cli/catalog_results.hpp"
#include "cli/gateway.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::cli {
namespace {

constexpr std::string_view kDescribeLabel = "sobject describe command";
constexpr std::string_view kDescribeGuidance = "Check that the org is reachable and retry.";
constexpr std::string_view kNotFound = "NOT_FOUND";

// A status that cannot be read as an integer gives an empty optional, which never equals 0, so it
// counts as a failure, as does a time-out with exit code 0.
bool is_success(const CliJsonResult& answer) {
    const json::Value* status = json::find(answer.json, "status");
    return status != nullptr && json::as_int64(*status) == 0 && answer.exit_code == 0 && !answer.timed_out;
}

// Both comparisons are exact and on single members, so a message that merely mentions NOT_FOUND
// does not count.
bool says_not_found(const json::Value& document) {
    if (const json::Value* name = json::find(document, "name");
        name != nullptr && json::as_string(*name) == kNotFound) {
        return true;
    }
    const json::Value* data = json::find(document, "data");
    const json::Value* code = data != nullptr ? json::find(*data, "errorCode") : nullptr;
    return code != nullptr && json::as_string(*code) == kNotFound;
}

}  // namespace

namespace describe {

std::vector<std::string> describe_arguments(std::string_view alias, std::string_view object_name) {
    return {"sobject", "describe", "--sobject", std::string(object_name), "--target-org", std::string(alias)};
}

}  // namespace describe

std::expected<std::optional<record_data::schema::ObjectSchema>, CatalogError> SObjectDescribeCatalog::describe(
    std::string_view alias, std::string_view object_name, const domain::CancellationToken& token) const {
    support::require(!text::is_blank(alias), "Org alias must not be blank");
    support::require(!text::is_blank(object_name), "Object name must not be blank");
    // Comes before the check of the object name, so a bad alias is an error even when the object
    // name alone would have given none.
    if (auto refusal = catalogs::alias_refusal(alias)) return std::unexpected(std::move(*refusal));
    // No object of any org is named with a control character; the name never reaches the CLI.
    if (text::contains_control(object_name)) return std::nullopt;

    auto answer =
        gateway_->execute_inner(describe::describe_arguments(alias, object_name), std::nullopt, timeout_, token);
    if (!answer) return std::unexpected(CatalogError(std::move(answer.error())));
    // Must stay ahead of the next check, which would turn a missing object into an error. Asking
    // for a failed run as well keeps a successful answer that happens to hold NOT_FOUND from
    // passing as an absent object.
    if (!is_success(*answer) && says_not_found(answer->json)) return std::nullopt;
    // document refers to the parsed answer and does not own it, so answer has to stay alive and
    // unmoved until the schema is parsed.
    auto document = catalogs::require_successful_catalog_command(*answer, kDescribeLabel, kDescribeGuidance);
    if (!document) return std::unexpected(std::move(document.error()));

    const json::Value* result = json::find(document->get(), "result");
    if (result == nullptr || !result->is_object()) {
        return std::unexpected(catalogs::malformed_catalog_response(kDescribeLabel, kDescribeGuidance,
                                                                    "result is missing or is not an object"));
    }
    auto schema = record_data::schema::ObjectSchema::parse(*result);
    if (!schema)
        return std::unexpected(catalogs::malformed_catalog_response(kDescribeLabel, kDescribeGuidance, schema.error()));
    // The comparison includes case: asking for "account" when the schema is named "Account" is
    // refused.
    if (schema->name != object_name) {
        return std::unexpected(catalogs::malformed_catalog_response(kDescribeLabel, kDescribeGuidance,
                                                                    "result describes a different object"));
    }
    return std::optional(std::move(*schema));
}

}  // namespace ambrel::cli
