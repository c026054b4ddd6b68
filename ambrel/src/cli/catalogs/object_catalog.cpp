/*
 * Queries the org for its customizable objects and turns each record into a row with a label and
 * an origin. The query helper checks the alias and the completeness of the listing; a local
 * validator then checks each record before it is filtered and converted. The first record of the
 * wrong shape fails the whole listing, and the order of the answer is kept.
 */
#include "cli/catalogs/object_catalog.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/catalog_results.hpp"
#include "cli/catalogs/listing_checks.hpp"
#include "cli/gateway.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::cli::catalogs {
namespace {

constexpr std::string_view kObjectCatalogLabel = "object catalog command";
constexpr std::string_view kObjectCatalogGuidance =
    "Verify the selected Salesforce org is authenticated and retry object loading.";

// One record after its fields are checked, before the fallback for the label and the choice of
// origin are applied.
struct ValidatedObjectRecord {
    std::string api_name;
    std::optional<std::string> label;
    bool is_customizable = false;
    bool namespaced = false;
};

// `path` is the record's place in the answer, such as "result.records[3]"; a field name is added
// to it, so an error names the exact value at fault.
std::expected<ValidatedObjectRecord, CatalogError> validate(const json::Value& value, const std::string& path) {
    const json::Object* record = json::as_object(value);
    if (record == nullptr) return std::unexpected(malformed_object(path, "entry is not an object"));
    ValidatedObjectRecord out;
    const auto name = json::get_string(*record, "QualifiedApiName");
    if (!name || text::is_blank(*name)) {
        return std::unexpected(malformed_object(path + ".QualifiedApiName", "value must be non-blank text"));
    }
    out.api_name = std::string(*name);
    auto label = object_required_nullable_text(*record, "Label", path);
    if (!label) return std::unexpected(std::move(label.error()));
    out.label = std::move(*label);
    auto prefix = object_required_nullable_text(*record, "NamespacePrefix", path);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    // A null or blank prefix counts as no namespace. The null test has to come first, as it guards
    // the dereference.
    out.namespaced = *prefix && !text::is_blank(**prefix);
    const auto customizable = json::get_bool(*record, "IsCustomizable");
    if (!customizable) return std::unexpected(malformed_object(path + ".IsCustomizable", "value must be boolean"));
    out.is_customizable = *customizable;
    return out;
}

}  // namespace

std::expected<std::vector<SalesforceObject>, CatalogError> ObjectCatalog::list_objects(
    std::string_view alias, const domain::CancellationToken& token) const {
    // Checks for a blank alias alone; control characters are refused later, in
    // query_listing_records.
    support::require(!text::is_blank(alias), "Source alias must not be blank");

    auto listed = query_listing_records(*gateway_, kObjectListingQuery, alias, timeout_, token, kObjectCatalogLabel,
                                        kObjectCatalogGuidance);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const json::Array* records = &*listed;

    std::vector<SalesforceObject> rows;
    for (std::size_t index = 0; index < records->size(); ++index) {
        auto record = validate((*records)[index], fmt::format("result.records[{}]", index));
        if (!record) return std::unexpected(std::move(record.error()));
        // Tests the flag again, although the query already filters on it. Validation comes first,
        // so a malformed record fails the listing even if it would be skipped.
        if (!record->is_customizable) continue;
        SalesforceObject row;
        // Broker__c with a null or blank label is shown as "Broker__c", so a row is not left
        // without a label.
        row.label = record->label && !text::is_blank(*record->label) ? *record->label : record->api_name;
        // Either sign is enough: the reported namespace, or a name such as ns__Thing__c with a
        // prefix before its custom suffix.
        row.origin = record->namespaced || metadata_types::PACKAGED_FIELD_PATTERN.matches(record->api_name)
                         ? ListingOrigin::Packaged
                         : ListingOrigin::Unpackaged;
        // Moved last, because the label and the origin above still read the name.
        row.api_name = std::move(record->api_name);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace ambrel::cli::catalogs
