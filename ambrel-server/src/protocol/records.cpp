/*
 * Converts the server's domain records into JSON values, one function per record kind, each
 * inserting members in the order the client receives them. Larger records are put together from
 * smaller ones: a difference row uses the component key arrays, and a preparation report writes
 * both of its sides through the same function. The two catalogue functions walk one shared list of
 * selectable types, so their types and categories agree. Nothing is kept between calls.
 */
#include "protocol/records.hpp"

#include <algorithm>

#include "metadata_types/metadata_type.hpp"
#include "record_data/registry.hpp"
#include "text/text.hpp"

namespace ambrel::protocol {
namespace {

using data::preparation::KeyState;
using data::preparation::PreparationSide;
using metadata_types::MetadataType;

// A key without an entry gives an empty array, so "dependencies" and "cascadeSelects" are arrays
// on every row, not null.
json::Array keys_of(const KeyMap& map, const domain::ComponentKey& key) {
    const auto found = map.find(key);
    return found == map.end() ? json::Array{} : component_keys_to_value(found->second);
}

std::string_view status_wire_id(data::preparation::PreparationStatus status) {
    switch (status) {
        case data::preparation::PreparationStatus::Succeeded: return "succeeded";
        case data::preparation::PreparationStatus::Skipped: return "skipped";
        case data::preparation::PreparationStatus::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators above; the switch has no default, so
    // compilers that warn about unhandled enumerators can point out a new one.
    return "skipped";
}

// The index of the active alternative picks the name, so `kIds` has to follow the order of the
// alternatives in `KeyState`: index 2 gives "ownFieldPresent". Adding or reordering an alternative
// means changing this table with it.
std::string_view key_state_wire_id(const KeyState& state) {
    static constexpr std::string_view kIds[] = {"objectAbsent",         "notCustomizable", "ownFieldPresent",
                                                "foreignFieldAccepted", "fieldMissing",    "ownFieldUnusable"};
    return kIds[state.value.index()];
}

// The fixed and generic types of the catalogue, then the record-data types: the order both catalogue
// arrays walk.
std::vector<MetadataType> selectable_types() {
    std::vector<MetadataType> types;
    for (const MetadataType& type : metadata_types::all_metadata_types()) {
        if (type.is_selectable()) types.push_back(type);
    }
    // Record-data types are made from their registry index, so the registry's order is their order
    // in the list.
    for (std::size_t index = 0; index < record_data::registry::kDataObjectCount; ++index) {
        const MetadataType type = MetadataType::DataRecord(index);
        if (type.is_selectable()) types.push_back(type);
    }
    return types;
}

// Decides the "records" flag of a category: two named types count as carrying records besides the
// record-data types.
bool carries_records(const MetadataType& type) {
    return type == MetadataType::ProductBundle || type == MetadataType::ConstraintModel || type.is_data_record();
}

}  // namespace

// Only a missing text becomes null; a text that is present but empty is written as an empty
// string, so the client can tell the two apart.
json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value component_key_to_value(const domain::ComponentKey& key) {
    json::Object object;
    object["metadataType"] = key.metadata_type.wire_id();
    object["name"] = key.name;
    return object;
}

// The set gives its keys in sorted order and without duplicates, so equal sets produce equal
// arrays.
json::Array component_keys_to_value(const std::set<domain::ComponentKey>& keys) {
    json::Array array;
    array.reserve(keys.size());
    for (const auto& key : keys) array.push_back(component_key_to_value(key));
    return array;
}

// Writes one row of the comparison. The three maps cover the whole comparison and are looked up by
// this row's key; the deploy flags are worked out here from the row's change, scope and
// deployability.
json::Value component_difference_to_value(const domain::ComponentDifference& row, const KeyMap& edges,
                                          const UnresolvedMap& unresolved, const KeyMap& cascades, bool target_is_org) {
    const auto& key = row.key();
    const bool changed = row.change != domain::ChangeKind::NoChange;
    const auto scope = row.deploy_scope;
    json::Object object;
    object["metadataType"] = key.metadata_type.wire_id();
    object["name"] = key.name;
    object["change"] = domain::wire_id(row.change);
    object["deployable"] = row.deployable;
    object["blockReason"] = optional_text(row.block_reason);
    // Metadata can go only for a changed, deployable row whose scope is Full or TrackingOnly. For
    // a changed, deployable row with scope PermissionsOnly, both this flag and "canDeploy" are
    // false.
    object["canDeployMetadata"] =
        row.deployable && changed &&
        (scope == domain::MetadataDeployScope::Full || scope == domain::MetadataDeployScope::TrackingOnly);
    // This test excludes one scope where the one above lists those it accepts, so a scope outside
    // the three named here would give "canDeploy" true and "canDeployMetadata" false.
    object["canDeploy"] = row.deployable && changed && scope != domain::MetadataDeployScope::PermissionsOnly;
    // Asked of the row itself and not combined with `changed` here, so it can differ from the two
    // flags above.
    object["canSyncPermissions"] = row.can_sync_permissions();
    object["metadataDeploy"] = domain::wire_id(scope);
    object["summary"] = row.summary();
    json::Array attributes;
    for (const auto& attribute : row.attribute_differences) {
        json::Object entry;
        entry["displayName"] = attribute.label;
        entry["sourceValue"] = optional_text(attribute.source_value);
        entry["targetValue"] = optional_text(attribute.target_value);
        attributes.push_back(std::move(entry));
    }
    object["attributeDifferences"] = std::move(attributes);
    object["dependencies"] = keys_of(edges, key);
    object["cascadeSelects"] = keys_of(cascades, key);
    // Needs an org as target, so every row of a comparison against a git branch has false here;
    // record-data types are ruled out before the type is asked.
    object["opensTestScreen"] =
        target_is_org && !key.metadata_type.is_data_record() && key.metadata_type.opens_test_screen();
    object["edited"] = row.edited;
    object["editable"] = row.source_is_editable();
    object["bodyChanged"] = row.body_changed;
    json::Array unresolved_entries;
    // A row without an entry keeps the empty array, so the client can loop over it without a null
    // check.
    if (const auto found = unresolved.find(key); found != unresolved.end()) {
        for (const auto& entry : found->second) {
            json::Object item;
            item["reference"] = entry.reference;
            item["message"] = entry.message;
            unresolved_entries.push_back(std::move(item));
        }
    }
    object["unresolvedDependencies"] = std::move(unresolved_entries);
    return object;
}

// Keeps the order of `rows` and writes one entry for each, with the same maps and target flag
// passed to all of them.
json::Value differences_to_value(std::span<const domain::ComponentDifference> rows, const KeyMap& edges,
                                 const UnresolvedMap& unresolved, const KeyMap& cascades, bool target_is_org) {
    json::Array array;
    array.reserve(rows.size());
    for (const auto& row : rows) {
        array.push_back(component_difference_to_value(row, edges, unresolved, cascades, target_is_org));
    }
    return array;
}

json::Value org_to_value(const endpoint::OrgAlias& org) {
    json::Object object;
    object["alias"] = org.alias;
    object["username"] = org.username;
    object["orgId"] = org.org_id;
    return object;
}

// The "kind" member tells the client which form it has. An org is the plain org record with "kind"
// added last, after "orgId", while a git endpoint opens with "kind".
json::Value endpoint_to_value(const endpoint::DeployEndpoint& endpoint) {
    if (const auto* org = std::get_if<endpoint::DeployEndpoint::Org>(&endpoint.value)) {
        json::Value value = org_to_value(org->org);
        value.as_object()["kind"] = kOrgEndpointKind;
        return value;
    }
    // std::get throws on any alternative other than Git, so a further endpoint form needs a branch
    // of its own before this line.
    const auto& git = std::get<endpoint::DeployEndpoint::Git>(endpoint.value);
    json::Object branch;
    branch["name"] = git.branch.name;
    // The presence of a remote decides the kind: with one the branch is "remote" and the member
    // below names it, without one it is "local" and that member is left out. "base" is written
    // either way, as null when unset.
    branch["kind"] = git.branch.remote ? kRemoteBranchKind : kLocalBranchKind;
    branch["isCurrent"] = git.branch.is_current;
    branch["create"] = git.branch.create;
    branch["base"] = optional_text(git.branch.base);
    if (git.branch.remote) branch["remote"] = *git.branch.remote;
    json::Object object;
    object["kind"] = kGitEndpointKind;
    object["path"] = text::decode_lossy(git.repository.native());
    object["branch"] = std::move(branch);
    return object;
}

json::Value object_to_value(const cli::catalogs::SalesforceObject& object) {
    json::Object value;
    value["apiName"] = object.api_name;
    value["label"] = object.label;
    return value;
}

// Uses the wire id of each type as the member name and its selected names as the array. A type
// with no names still appears, with an empty array.
json::Value manifest_to_value(const workflow::ManifestSelection& selection) {
    json::Object object;
    for (const auto& [type, names] : selection) {
        json::Array members;
        members.reserve(names.size());
        for (const auto& name : names) members.emplace_back(name);
        object[type.wire_id()] = std::move(members);
    }
    return object;
}

json::Value metadata_types_to_value() {
    json::Array array;
    for (const MetadataType& type : selectable_types()) {
        json::Object object;
        object["id"] = type.wire_id();
        object["label"] = type.selection_label();
        object["category"] = metadata_types::wire_id(type.category());
        array.push_back(std::move(object));
    }
    return array;
}

json::Value metadata_categories_to_value() {
    // `used` keeps categories without a selectable type out of the result, and `with_records`
    // marks those where at least one type carries records; a single such type is enough.
    std::set<metadata_types::MetadataCategory> used;
    std::set<metadata_types::MetadataCategory> with_records;
    for (const MetadataType& type : selectable_types()) {
        used.insert(type.category());
        if (carries_records(type)) with_records.insert(type.category());
    }
    json::Array array;
    // Walking the indexes gives the category order whatever order the types came in. The cast
    // relies on the enumerators running from 0 to the count minus one without gaps.
    for (std::size_t index = 0; index < metadata_types::kMetadataCategoryCount; ++index) {
        const auto category = static_cast<metadata_types::MetadataCategory>(index);
        if (!used.contains(category)) continue;
        json::Object object;
        object["id"] = metadata_types::wire_id(category);
        object["label"] = metadata_types::label(category);
        object["records"] = with_records.contains(category);
        array.push_back(std::move(object));
    }
    return array;
}

json::Value progress_to_value(const progress::ProgressEvent& event) {
    json::Object object;
    object["operationId"] = event.operation_id;
    object["stage"] = progress::wire_id(event.stage);
    // Tests for presence, not for a value above zero: a current count of 0 is written as 0, and
    // only an unset one is left out.
    if (event.current) object["current"] = *event.current;
    if (event.total) object["total"] = *event.total;
    if (event.detail) object["detail"] = *event.detail;
    object["message"] = event.message;
    return object;
}

json::Value log_to_value(const logging::LogSink& log) {
    json::Object object;
    object["level"] = logging::log_level_wire_id(log.level());
    // The path is read once into a local, so the test and the conversion see the same value.
    const auto path = log.path();
    object["path"] = path ? json::Value(text::decode_lossy(path->native())) : json::Value(nullptr);
    return object;
}

json::Value component_source_to_value(const component_source::ComponentSource& source) {
    json::Object object;
    object["sourceText"] = optional_text(source.source_text);
    object["targetText"] = optional_text(source.target_text);
    object["sourceMetadataText"] = optional_text(source.source_metadata_text);
    object["targetMetadataText"] = optional_text(source.target_metadata_text);
    object["sourceLabel"] = source.source_label;
    object["targetLabel"] = source.target_label;
    return object;
}

json::Value component_result_to_value(const domain::ComponentDeploymentResult& result) {
    json::Object object;
    object["metadataType"] = result.key.metadata_type.wire_id();
    object["name"] = result.key.name;
    object["operation"] = domain::wire_id(result.operation);
    object["status"] = domain::wire_id(result.status);
    object["message"] = result.message;
    return object;
}

json::Value fls_result_to_value(const domain::FlsResult& result) {
    json::Object object;
    object["kind"] = domain::wire_id(result.container_kind);
    object["container"] = result.container;
    object["containerLabel"] = result.container_label;
    object["permission"] = result.subject.wire_kind();
    object["name"] = result.subject.api_name();
    object["grant"] = result.grant.describe();
    object["status"] = domain::wire_id(result.status);
    object["message"] = result.message;
    return object;
}

// Writes one side, source or target, of an object. What the plan found (key state, unkeyed count)
// comes first, then what was done there, taken from the report's outcome for the same object and
// side.
json::Value preparation_side_to_value(const data::preparation::OrgPreparationReport& report,
                                      const data::preparation::ObjectPreparation& object, PreparationSide side) {
    // Null when the report has no outcome for this object and side; the three outcome members
    // below are then null.
    const auto* outcome = report.outcome(object.object_api_name, side);
    const KeyState state = report.key_state(object, side);
    const auto& unkeyed = side == PreparationSide::Source ? object.source_unkeyed : object.target_unkeyed;
    json::Object value;
    value["keyState"] = key_state_wire_id(state);
    value["keyStateLabel"] = data::preparation::key_state_label(state);
    // Only two states name a key field: the own field gives the fixed name and an accepted foreign
    // field gives its own. All other states write null.
    if (std::holds_alternative<KeyState::OwnFieldPresent>(state.value)) {
        value["keyField"] = data::preparation::kOwnField;
    } else if (const auto* foreign = std::get_if<KeyState::ForeignFieldAccepted>(&state.value)) {
        value["keyField"] = foreign->field;
    } else {
        value["keyField"] = nullptr;
    }
    // An unset count becomes null and a count of 0 stays 0, so "not known" and "none waiting"
    // remain distinct.
    value["recordsAwaitingKey"] = unkeyed ? json::Value(*unkeyed) : json::Value(nullptr);
    value["outcome"] = outcome ? json::Value(status_wire_id(outcome->status)) : json::Value(nullptr);
    value["recordsKeyed"] = outcome ? json::Value(outcome->records_keyed) : json::Value(nullptr);
    // Null in two cases: there is no outcome, or the outcome carries no message.
    value["message"] = outcome ? optional_text(outcome->message) : json::Value(nullptr);
    return value;
}

json::Value org_preparation_to_value(const data::preparation::OrgPreparationReport& report) {
    json::Object value;
    value["sourceAlias"] = report.plan.source_alias;
    value["targetAlias"] = report.plan.target_alias;
    value["applied"] = report.applied;
    value["hasWork"] = report.plan.has_work();
    value["summary"] = report.summary();
    json::Array objects;
    // Objects keep the plan's order, and "loadOrder" is sent as a member of its own; the array is
    // not sorted by it here.
    for (const auto& object : report.plan.objects) {
        json::Object entry;
        entry["apiName"] = object.object_api_name;
        entry["displayName"] = object.display_name;
        entry["loadOrder"] = static_cast<std::uint64_t>(object.load_order);
        entry["source"] = preparation_side_to_value(report, object, PreparationSide::Source);
        entry["target"] = preparation_side_to_value(report, object, PreparationSide::Target);
        objects.push_back(std::move(entry));
    }
    value["objects"] = std::move(objects);
    return value;
}

}  // namespace ambrel::protocol
