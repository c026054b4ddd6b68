/*
 * Talks to the org about expression set versions and transferred records, turning CLI answers into
 * typed results. The free functions check names and Ids, send one request and answer with workflow
 * failures; the channel class does the same kind of work for record transfer but answers with
 * channel errors, converting at its edge. Activation exists once as a free function and is reached
 * both from the channel class and from the procedure version ports. Reads that go wrong in shape
 * are failures here, so callers do not receive partly understood data.
 */
#include "wiring/record_channels.hpp"

#include <fmt/format.h>
#include <array>
#include <utility>

#include "cli/catalogs/revenue_cloud_catalog.hpp"
#include "cli/describe.hpp"
#include "cli/rest.hpp"
#include "data/bundles/model_transfer/model_transfer.hpp"
#include "metadata/adaptation/expression_set_version_status.hpp"
#include "text/text.hpp"
#include "wiring/failure_mapping.hpp"
#include "wiring/wiring_context.hpp"

namespace ambrel::server::wiring {
namespace {

namespace synthesis = data::bundles::synthesis;
using app::WorkflowFailure;
using app::ports::ExpressionSetVersionRecord;
using app::ports::PortResult;
using synthesis::ChannelError;
using synthesis::ChannelResult;
using synthesis::CompositeOutcome;

// In these paths the first placeholder takes the API version and the second, where there is one,
// the record Id. The letter "v" is already in the text, so the version is passed as "65.0" and not
// "v65.0". They are formatted at run time, so the compiler does not check the placeholders against
// the arguments.
constexpr std::string_view kDefinitionVersionPathFormat =
    "/services/data/v{}/sobjects/ExpressionSetDefinitionVersion/{}";
constexpr std::string_view kConstraintModelPathFormat =
    "/services/data/v{}/sobjects/ExpressionSetDefinitionVersion/{}/ConstraintModel";
constexpr std::string_view kVersionPathFormat = "/services/data/v{}/sobjects/ExpressionSetVersion/{}";
constexpr std::string_view kCompositePathFormat = "/services/data/v{}/composite/sobjects";
constexpr std::string_view kIsActiveField = "IsActive";
constexpr std::string_view kIdField = "Id";
constexpr std::string_view kApiNameField = "ApiName";
constexpr std::string_view kAllOrNoneMember = "allOrNone";
constexpr std::string_view kRecordsMember = "records";

// Spelled out as ranges instead of using std::isalnum, which depends on the locale and is
// undefined for a negative char. Bytes of a non-ASCII letter therefore fail.
bool is_ascii_letter_or_digit(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Goes through the workflow failure so that catalogue errors are classified in one place. No org
// alias is attached on this route, unlike the writes that call with_org_alias themselves.
ChannelError to_channel_error(cli::CatalogError error) {
    return workflow_failure_to_channel_error(catalog_to_failure(std::move(error)));
}

// The outcomes of a 2xx composite or delete answer, or the sentence that says why it cannot be read.
ChannelResult<std::vector<CompositeOutcome>> read_outcomes(const json::Value& body, std::size_t sent,
                                                           std::string_view refusal_format,
                                                           std::string_view reason_format) {
    // The number sent is part of the parse, because outcomes can be tied to records only when
    // there is one for each. A failure from this function follows an answer with a success status,
    // so it does not prove that the org changed nothing.
    auto outcomes = synthesis::parse_composite_outcomes(body, sent);
    if (outcomes) return std::move(*outcomes);
    // A body that is no outcome list may still carry the org's own reason. That reason is
    // preferred to the parse error because it says more, and it is sanitized since it is text from
    // outside.
    if (auto reason = cli::rest::refusal_reason_from_body(&body)) {
        return std::unexpected(
            ChannelError::failure(fmt::format(fmt::runtime(refusal_format), cli::SfCliGateway::sanitize(*reason))));
    }
    return std::unexpected(ChannelError::failure(fmt::format(fmt::runtime(reason_format), outcomes.error())));
}

// A member that must be a text not blank after trimming; kept as received.
std::optional<std::string> present_text(const json::Object& row, std::string_view key) {
    const auto value = json::get_string(row, key);
    // Missing, not a string and blank all give nothing. Trimming serves the test alone: " ab " is
    // answered with its spaces.
    if (!value || text::is_blank(*value)) return std::nullopt;
    return std::string(*value);
}

}  // namespace

// Both length bounds are inclusive. The Id is written straight into a request path, and allowing
// only letters and digits keeps out "/" and "?", which would address something else. The test
// covers form only; whether the record exists is for the org to say.
bool is_valid_record_id(std::string_view id) noexcept {
    if (id.size() < kMinRecordIdLength || id.size() > kMaxRecordIdLength) return false;
    for (const char c : id) {
        if (!is_ascii_letter_or_digit(c)) return false;
    }
    return true;
}

PortResult<void> set_expression_set_version_active(const cli::SfCliGateway& gateway, std::string_view org,
                                                   std::string_view api_version, std::string_view version_id,
                                                   bool active, const domain::CancellationToken& token) {
    // Has to come before the path is built, so that an unfit Id never becomes part of a request.
    if (!is_valid_record_id(version_id)) return std::unexpected(WorkflowFailure::operation(kVersionIdInvalid));
    const std::string path = fmt::format(fmt::runtime(kVersionPathFormat), api_version, version_id);
    // The body names a single field, for example {"IsActive":true}, so the patch leaves the
    // version's other fields as they are.
    json::Object body;
    body[kIsActiveField] = active;
    const cli::SfRestChannel channel(gateway, kRecordRequestTimeout);
    auto answer = channel.patch(org, path, json::write_compact(body), token);
    // Success is judged by the call alone; the body of the answer is not read. A failure gets the
    // org alias, so that the message tells which org refused.
    if (!answer)
        return std::unexpected(WorkflowFailure::with_org_alias(catalog_to_failure(std::move(answer.error())), org));
    return {};
}

// All or nothing: the first unfit row ends the listing with its failure, and the records gathered
// so far are dropped. No rows at all give an empty list, which is a success. The order of the rows
// is kept.
PortResult<std::vector<ExpressionSetVersionRecord>> parse_expression_set_version_records(
    const std::vector<json::Object>& rows) {
    std::vector<ExpressionSetVersionRecord> records;
    records.reserve(rows.size());
    for (const json::Object& row : rows) {
        const auto active = json::get_bool(row, kIsActiveField);
        // Tests whether the flag is there, not its value: an inactive version holds false and
        // passes. As this check comes first, a row that lacks all three members is reported for
        // IsActive.
        if (!active) return std::unexpected(WorkflowFailure::operation(kListingWithoutIsActive));
        auto id = present_text(row, kIdField);
        if (!id) {
            return std::unexpected(
                WorkflowFailure::operation(fmt::format(fmt::runtime(kListingWithoutMemberFormat), kIdField)));
        }
        auto api_name = present_text(row, kApiNameField);
        if (!api_name) {
            return std::unexpected(
                WorkflowFailure::operation(fmt::format(fmt::runtime(kListingWithoutMemberFormat), kApiNameField)));
        }
        // The flag is dereferenced only here, after the check above has shown that it is present.
        records.push_back(ExpressionSetVersionRecord{std::move(*id), std::move(*api_name), *active});
    }
    return records;
}

PortResult<std::vector<ExpressionSetVersionRecord>> list_expression_set_versions(
    const cli::SfCliGateway& gateway, std::string_view org, std::string_view definition_name,
    const domain::CancellationToken& token) {
    // The name goes into the query unescaped: only an API name may pass.
    if (!metadata::adaptation::expression_set_version_status::is_valid_definition_name(definition_name)) {
        return std::unexpected(WorkflowFailure::operation(kDefinitionNameInvalid));
    }
    const cli::catalogs::RevenueCloudRecordCatalog catalog(gateway, kRecordRequestTimeout);
    auto rows =
        catalog.query_records(org, fmt::format(fmt::runtime(kVersionListingQueryFormat), definition_name), token);
    if (!rows)
        return std::unexpected(WorkflowFailure::with_org_alias(catalog_to_failure(std::move(rows.error())), org));
    // A failed query and an unreadable row stay apart: only the former carries the org alias,
    // because the latter is judged locally from rows already received.
    return parse_expression_set_version_records(*rows);
}

// Passes the query text on as given, so the caller answers for any escaping in it.
ChannelResult<std::vector<json::Object>> CliRecordChannels::query(std::string_view org, std::string_view soql,
                                                                  const domain::CancellationToken& token) {
    const cli::catalogs::RevenueCloudRecordCatalog catalog(*gateway_, kRecordRequestTimeout);
    auto rows = catalog.query_records(org, soql, token);
    if (!rows) return std::unexpected(to_channel_error(std::move(rows.error())));
    return std::move(*rows);
}

ChannelResult<std::optional<record_data::schema::ObjectSchema>> CliRecordChannels::describe(
    std::string_view org, std::string_view object, const domain::CancellationToken& token) {
    const cli::SObjectDescribeCatalog catalog(*gateway_, kRecordRequestTimeout);
    auto schema = catalog.describe(org, object, token);
    if (!schema) return std::unexpected(to_channel_error(std::move(schema.error())));
    // The optional inside the result is kept: an empty one reaches the caller as a success without
    // a schema, not as an error.
    return std::move(*schema);
}

// Sorts what the CLI printed into a model, no model, or a failure. For example, {"a":1} gives an
// empty optional, "abc" in quotes gives the text abc, null gives an empty text, and 12 gives a
// failure. The model name serves only the failure message; the request is addressed by version Id.
ChannelResult<std::optional<std::string>> CliRecordChannels::read_cml(std::string_view org, std::string_view model,
                                                                      std::string_view version_id,
                                                                      const domain::CancellationToken& token) {
    const cli::SfRestChannel channel(*gateway_, kRecordRequestTimeout);
    auto printed =
        channel.get(org, fmt::format(fmt::runtime(kConstraintModelPathFormat), api_version_, version_id), token);
    if (!printed) return std::unexpected(to_channel_error(std::move(printed.error())));
    // The CLI prints a body that is not JSON as it came: that is the model, byte for byte.
    auto value = json::parse(*printed);
    // The parse reads the printed text without consuming it, so the original can still be moved
    // out here unchanged.
    if (!value) return std::optional<std::string>(std::move(*printed));
    // An object is the org saying that the version holds no model.
    if (value->is_object()) return std::optional<std::string>();
    // A string whose text is not JSON is printed as it came too, so its text is exact.
    if (const json::String* text = value->if_string()) return std::optional<std::string>(std::string(*text));
    // A present but empty text, unlike the empty optional for an object above: the caller can tell
    // a blank model from a missing one.
    if (value->is_null()) return std::optional<std::string>(std::string());
    // A number, a boolean or an array the CLI re-prints in a form of its own (spacing, line breaks, the
    // spelling of a number), and nothing it prints tells what the org stored: a changed model must never
    // be compared or transferred as if it were the one in the org.
    return std::unexpected(ChannelError::failure(fmt::format(fmt::runtime(kCmlNotExactFormat), model)));
}

// Sends the records as one request and does not split them, so the caller must keep each batch
// within the org's limit of 200 records for this resource.
ChannelResult<std::vector<CompositeOutcome>> CliRecordChannels::composite(std::string_view org,
                                                                          synthesis::CompositeMethod method,
                                                                          const std::vector<json::Object>& records,
                                                                          const domain::CancellationToken& token) {
    const std::string path = fmt::format(fmt::runtime(kCompositePathFormat), api_version_);
    json::Object body;
    // With false, the org judges each record by itself: if one of three is refused, the other two
    // are still saved. The caller therefore has to look at each outcome, as a successful call does
    // not mean that every record was written.
    body[kAllOrNoneMember] = false;
    json::Array sent;
    sent.reserve(records.size());
    // Copies each record, since the caller keeps its list, and preserves the order, because the
    // org lists its outcomes in the order of the request.
    for (const json::Object& record : records) sent.emplace_back(record);
    body[kRecordsMember] = std::move(sent);
    const std::string text = json::write_compact(body);

    const cli::SfRestChannel channel(*gateway_, kRecordRequestTimeout);
    // Create is sent as POST, and any other method as PATCH to the same path. A further method in
    // the enumeration would become an update here without a warning.
    auto answer = method == synthesis::CompositeMethod::Create ? channel.post(org, path, text, token)
                                                               : channel.patch(org, path, text, token);
    if (!answer) return std::unexpected(to_channel_error(std::move(answer.error())));
    return read_outcomes(answer->body, records.size(), kUnexpectedBodyRefusalFormat, kUnexpectedBodyFormat);
}

// Patches the version record itself, whereas the read fetches the model from the ConstraintModel
// resource below it. A change to one path format therefore does not carry over to the other.
ChannelResult<void> CliRecordChannels::write_cml(std::string_view org, std::string_view version_id,
                                                 std::string_view constraint_model,
                                                 const domain::CancellationToken& token) {
    if (!is_valid_record_id(version_id)) {
        // Built as a workflow failure first, so that a rejected Id passes through the same
        // conversion as a failed request.
        return std::unexpected(
            workflow_failure_to_channel_error(WorkflowFailure::operation(kDefinitionVersionIdInvalid)));
    }
    const std::string path = fmt::format(fmt::runtime(kDefinitionVersionPathFormat), api_version_, version_id);
    const cli::SfRestChannel channel(*gateway_, kRecordRequestTimeout);
    auto answer = channel.patch(org, path, data::bundles::model_transfer::cml_patch_body(constraint_model), token);
    if (!answer) {
        // The alias is added before the conversion, because with_org_alias works on workflow
        // failures, not on channel errors.
        return std::unexpected(workflow_failure_to_channel_error(
            WorkflowFailure::with_org_alias(catalog_to_failure(std::move(answer.error())), org)));
    }
    return {};
}

// The gateway's channel builds the delete path itself, so it gets the bare API version and not a
// formatted path. With three Ids sent, three outcomes are needed; an answer with two becomes a
// failure.
ChannelResult<std::vector<CompositeOutcome>> CliRecordChannels::remove(std::string_view org,
                                                                       const std::vector<std::string>& ids,
                                                                       const domain::CancellationToken& token) {
    const cli::SfRestChannel channel(*gateway_, kRecordRequestTimeout);
    auto answer = channel.delete_composite(org, api_version_, ids, token);
    if (!answer) return std::unexpected(to_channel_error(std::move(answer.error())));
    // Another number of outcomes than ids sent cannot be matched to the ids: a failure, not a guess.
    return read_outcomes(answer->body, ids.size(), kUnexpectedDeleteBodyRefusalFormat, kUnexpectedDeleteBodyFormat);
}

// Supplies the API version held by this object and leaves the Id check and the org alias to the
// shared function; only the error type is converted here.
ChannelResult<void> CliRecordChannels::set_version_active(std::string_view org, std::string_view version_id,
                                                          bool active, const domain::CancellationToken& token) {
    auto done = set_expression_set_version_active(*gateway_, org, api_version_, version_id, active, token);
    if (!done) return std::unexpected(workflow_failure_to_channel_error(std::move(done.error())));
    return {};
}

namespace {

// Gives the service the listing and the activation without the channel class. It holds no API
// version: activation receives one with each call, and the listing takes none.
class CliProcedureVersions final : public app::ports::ProcedureVersionDependencies {
public:
    explicit CliProcedureVersions(std::shared_ptr<const cli::SfCliGateway> gateway) : gateway_(std::move(gateway)) {}

    PortResult<std::vector<ExpressionSetVersionRecord>> expression_set_version_listing(
        const std::string& org, const std::string& definition_name,
        const domain::CancellationToken& token) const override {
        return list_expression_set_versions(*gateway_, org, definition_name, token);
    }
    PortResult<void> expression_set_version_activation(const std::string& org, const std::string& api_version,
                                                       const std::string& version_id, bool active,
                                                       const domain::CancellationToken& token) const override {
        return set_expression_set_version_active(*gateway_, org, api_version, version_id, active, token);
    }

private:
    // A shared reference, so the gateway lives at least as long as these ports, even after the
    // wiring context is gone.
    std::shared_ptr<const cli::SfCliGateway> gateway_;
};

}  // namespace

// Needs only a gateway, which lets the ports be made without a whole wiring context. The gateway
// must not be null, as both methods dereference it unchecked.
std::shared_ptr<const app::ports::ProcedureVersionDependencies> make_procedure_version_ports(
    std::shared_ptr<const cli::SfCliGateway> gateway) {
    return std::make_shared<CliProcedureVersions>(std::move(gateway));
}

std::shared_ptr<const app::ports::ProcedureVersionDependencies> make_procedure_version_ports(
    const WiringContext& context) {
    // Copies the context's shared pointer, so these ports use the same gateway as the rest of the
    // session.
    return make_procedure_version_ports(context.sf);
}

}  // namespace ambrel::server::wiring
