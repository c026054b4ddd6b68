/*
 * Turns the constraint models of one org into document text in two passes. The first walks the
 * requested names, fetches each model's versions, their language text and its tags, and parks the
 * result in a pending list. The second looks up the records that the tags of all pending models
 * refer to, and only then renders, because a tag can be written by name only once the shared map
 * of addressees is filled. A model that drops out of the first pass contributes neither a document
 * nor references to look up.
 */
#include "data/bundles/synthesis/model_documents.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "data/bundles/identity/identity.hpp"
#include "data/bundles/synthesis/query_text.hpp"
#include "metadata_types/name_rules.hpp"

namespace ambrel::data::bundles::synthesis {

namespace {

using identity::lookup;
using identity::normalized_member;

// The placeholder stands inside quotes, so the value has to go through `soql_quote` first. The IN
// formats below have bare parentheses because `id_list` quotes its values itself. ORDER BY also
// sets the order in which versions are read and handed to the document.
constexpr std::string_view kVersionQueryFormat =
    "SELECT Id, DeveloperName, Status, VersionNumber, ExpressionSetDefinition.DeveloperName FROM "
    "ExpressionSetDefinitionVersion WHERE ExpressionSetDefinition.DeveloperName = '{}' ORDER BY VersionNumber";
constexpr std::string_view kTagQueryFormat =
    "SELECT Id, ConstraintModelTag, ConstraintModelTagType, ReferenceObjectId, ExpressionSetId FROM "
    "ExpressionSetConstraintObj WHERE ExpressionSetId = '{}'";
constexpr std::string_view kProductQueryFormat = "SELECT Id, Name, Type FROM Product2 WHERE Id IN ({})";
constexpr std::string_view kClassificationQueryFormat = "SELECT Id, Code FROM ProductClassification WHERE Id IN ({})";
constexpr std::string_view kGroupQueryFormat =
    "SELECT Id, Name, ParentProduct.Name FROM ProductComponentGroup WHERE Id IN ({})";
constexpr std::string_view kComponentQueryFormat =
    "SELECT Id, ParentProduct.Name, ProductComponentGroup.Name, ChildProduct.Name, "
    "ChildProductClassification.Code FROM ProductRelatedComponent WHERE Id IN ({})";

constexpr std::string_view kInvalidNameFormat = "{} is not a valid record row name and was skipped.";
constexpr std::string_view kCmlAsObjectFormat =
    "The constraint model language of version {} of {} in {} came back as an object instead of text.";

// The product type whose products are addressed as bundles.
constexpr std::string_view kBundleProductType = "Bundle";

constexpr std::string_view kProductKey = "product";
constexpr std::string_view kProductBundleKey = "productBundle";
constexpr std::string_view kClassificationKey = "classification";
constexpr std::string_view kGroupKey = "group";
constexpr std::string_view kChildProductKey = "childProduct";
constexpr std::string_view kChildClassificationKey = "childClassification";

// One model between the two passes: its versions are complete, its tags still raw rows. Rendering
// moves the definition and versions out, so an entry serves only once.
struct PendingModel {
    std::string name;
    std::string definition;
    std::vector<document::ModelVersion> versions;
    std::vector<json::Object> tag_rows;
};

// A name absent from the map gives empty text rather than an error, so the model or version is
// still rendered.
std::string document_of(const std::map<std::string, std::string>& documents, const std::string& name) {
    const auto found = documents.find(name);
    return found == documents.end() ? std::string() : found->second;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Leaves out an absent value, so the list holds just the names the row really has, in the order of
// the calls.
void add_pair(Pairs& pairs, std::string_view key, std::optional<std::string> value) {
    if (value) pairs.emplace_back(std::string(key), std::move(*value));
}

// Each returned row adds or replaces the entry of its Id; rows lacking a needed member are skipped.
void name_products(const std::vector<json::Object>& rows, AddresseeAttributes& addressees) {
    for (const json::Object& row : rows) {
        auto id = identity::record_id(row);
        auto name = normalized_member(row, "Name");
        if (!id || !name) continue;
        const auto type = normalized_member(row, "Type");
        // A missing Type counts as a plain product. A row with Type "Bundle" and Name "Desk Set"
        // becomes productBundle = "Desk Set"; with any other Type it becomes product = "Desk Set".
        const std::string_view key = type && *type == kBundleProductType ? kProductBundleKey : kProductKey;
        addressees[std::move(*id)] = Pairs{{std::string(key), std::move(*name)}};
    }
}

void name_classifications(const std::vector<json::Object>& rows, AddresseeAttributes& addressees) {
    for (const json::Object& row : rows) {
        auto id = identity::record_id(row);
        auto code = normalized_member(row, "Code");
        if (!id || !code) continue;
        addressees[std::move(*id)] = Pairs{{std::string(kClassificationKey), std::move(*code)}};
    }
}

void name_groups(const std::vector<json::Object>& rows, AddresseeAttributes& addressees) {
    for (const json::Object& row : rows) {
        auto id = identity::record_id(row);
        auto name = normalized_member(row, "Name");
        if (!id || !name) continue;
        Pairs pairs;
        // The parent's name may be missing; the group name then stands alone and still resolves
        // the tag.
        add_pair(pairs, kProductBundleKey, lookup(row, "ParentProduct", "Name"));
        add_pair(pairs, kGroupKey, std::move(name));
        addressees[std::move(*id)] = std::move(pairs);
    }
}

// Requires only the Id, since a component is described by whichever of four related names are
// present. A row with parent "Desk Set" and child product "Lamp" but no group or classification
// yields two pairs.
void name_components(const std::vector<json::Object>& rows, AddresseeAttributes& addressees) {
    for (const json::Object& row : rows) {
        auto id = identity::record_id(row);
        if (!id) continue;
        Pairs pairs;
        add_pair(pairs, kProductBundleKey, lookup(row, "ParentProduct", "Name"));
        add_pair(pairs, kGroupKey, lookup(row, "ProductComponentGroup", "Name"));
        add_pair(pairs, kChildProductKey, lookup(row, "ChildProduct", "Name"));
        add_pair(pairs, kChildClassificationKey, lookup(row, "ChildProductClassification", "Code"));
        // Stored even without pairs: the tag then reads as unresolved.
        addressees[std::move(*id)] = std::move(pairs);
    }
}

// The four addressee queries per chunk of referenced Ids, in this order.
struct AddresseeQuery {
    std::string_view format;
    void (*name)(const std::vector<json::Object>&, AddresseeAttributes&);
};
constexpr AddresseeQuery kAddresseeQueries[] = {
    {kProductQueryFormat, name_products},
    {kClassificationQueryFormat, name_classifications},
    {kGroupQueryFormat, name_groups},
    {kComponentQueryFormat, name_components},
};

ChannelResult<AddresseeAttributes> read_addressees(RecordChannels& channels, std::string_view alias,
                                                   const std::vector<PendingModel>& pending,
                                                   const domain::CancellationToken& token) {
    // Several tags, even of different models, may refer to the same record; the set makes sure it
    // is asked for once.
    std::set<std::string> ids;
    for (const PendingModel& model : pending) {
        for (const json::Object& row : model.tag_rows) {
            if (auto id = normalized_member(row, "ReferenceObjectId")) ids.insert(std::move(*id));
        }
    }
    const std::vector<std::string> ordered(ids.begin(), ids.end());
    AddresseeAttributes addressees;
    for (std::size_t start = 0; start < ordered.size(); start += kMaxRecordsPerRequest) {
        const std::size_t count = std::min(kMaxRecordsPerRequest, ordered.size() - start);
        const std::string list = id_list(std::span<const std::string>(ordered).subspan(start, count));
        // The object behind a reference is not worked out from its Id: the whole chunk goes to
        // each object, which answers only for the rows it holds. An Id that none of them returns
        // stays out of the map.
        for (const AddresseeQuery& query : kAddresseeQueries) {
            // The format is picked from the table at run time, so fmt cannot check it while
            // compiling; a table entry with a second placeholder would throw here.
            auto rows = channels.query(alias, fmt::format(fmt::runtime(query.format), list), token);
            if (!rows) return std::unexpected(std::move(rows.error()));
            query.name(*rows, addressees);
        }
    }
    return addressees;
}

}  // namespace

document::ModelTag render_tag(const json::Object& row, const AddresseeAttributes& addressees) {
    document::ModelTag tag;
    tag.tag_type = normalized_member(row, "ConstraintModelTagType").value_or(std::string());
    tag.tag = normalized_member(row, "ConstraintModelTag").value_or(std::string());
    const auto reference = normalized_member(row, "ReferenceObjectId");
    if (!reference) return tag;
    if (const auto found = addressees.find(*reference); found != addressees.end()) {
        // Copied, not moved, because other tags may refer to the same record.
        tag.attributes = found->second;
    }
    // Covers both an Id missing from the map and one stored without pairs, so a reference that
    // names nothing stays distinct from a tag that has no reference.
    if (tag.attributes.empty()) tag.unresolved = *reference;
    return tag;
}

ChannelResult<ModelDocumentsOutcome> read_model_documents(RecordChannels& channels, const ModelSide& side,
                                                          const std::set<std::string>& model_names,
                                                          const std::map<std::string, std::string>& expression_sets,
                                                          const domain::CancellationToken& token) {
    ModelDocumentsOutcome outcome;
    std::vector<PendingModel> pending;
    for (const std::string& name : model_names) {
        // Checked before any request because the name goes into query text, the CML read and the
        // document path.
        if (!metadata_types::is_valid_record_row_name(name)) {
            if (side.is_source) outcome.messages.push_back(fmt::format(kInvalidNameFormat, name));
            continue;
        }
        const auto expression_set = expression_sets.find(name);
        // A requested model without an expression set in this org is skipped silently, before
        // anything is sent for it.
        if (expression_set == expression_sets.end()) continue;

        auto version_rows = channels.query(side.alias, fmt::format(kVersionQueryFormat, soql_quote(name)), token);
        if (!version_rows) return std::unexpected(std::move(version_rows.error()));
        PendingModel model{name, document_of(side.definition_documents, name), {}, {}};
        // The `break` below leaves only the version loop; this flag carries the decision on to the
        // model loop.
        bool blocked = false;
        for (const json::Object& row : *version_rows) {
            auto developer_name = normalized_member(row, "DeveloperName");
            if (!developer_name) continue;
            std::string constraint_model;
            // A version row without an Id is kept with empty constraint model text, whereas one
            // without a DeveloperName is dropped above.
            if (const auto id = identity::record_id(row)) {
                auto cml = channels.read_cml(side.alias, name, *id, token);
                if (!cml) return std::unexpected(std::move(cml.error()));
                // Two levels of result: a failed request has already returned above, while an
                // empty inner value means the answer was an object, which costs only this model.
                if (!*cml) {
                    outcome.blocked_rows[domain::ComponentKey{metadata_types::MetadataType::ConstraintModel, name}] =
                        fmt::format(kCmlAsObjectFormat, *developer_name, name, side.label);
                    blocked = true;
                    break;
                }
                constraint_model = std::move(**cml);
            }
            std::string status = normalized_member(row, "Status").value_or(std::string());
            // Looked up before the next statement moves `developer_name` away.
            std::string shell = document_of(side.version_documents, *developer_name);
            model.versions.push_back(document::ModelVersion{std::move(*developer_name), std::move(status),
                                                            std::move(shell), std::move(constraint_model)});
        }
        // Comes before the tag query, so a blocked model sends none and its references never reach
        // the addressee lookup.
        if (blocked) continue;

        auto tag_rows =
            channels.query(side.alias, fmt::format(kTagQueryFormat, soql_quote(expression_set->second)), token);
        if (!tag_rows) return std::unexpected(std::move(tag_rows.error()));
        model.tag_rows = std::move(*tag_rows);
        pending.push_back(std::move(model));
    }

    // One lookup for all pending models. No document has been rendered yet, so a failure here
    // leaves no partial result.
    auto addressees = read_addressees(channels, side.alias, pending, token);
    if (!addressees) return std::unexpected(std::move(addressees.error()));

    for (PendingModel& model : pending) {
        document::ModelDocument document;
        document.name = model.name;
        document.definition = std::move(model.definition);
        document.versions = std::move(model.versions);
        // The map must be complete by now: a reference not found in it is written as unresolved
        // for good.
        for (const json::Object& row : model.tag_rows) document.tags.push_back(render_tag(row, *addressees));
        outcome.documents[fmt::format(kModelDocumentPathFormat, model.name)] =
            document::render_model_document(document);
    }
    return outcome;
}

}  // namespace ambrel::data::bundles::synthesis
