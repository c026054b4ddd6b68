/*
 * Turns the rows of a comparison into edges between row keys, warnings and a list of blocked rows.
 * The rows are indexed by key first, then the delta pairs are collected through a document cache
 * that the later passes share. build_indexed_graph runs numbered passes that feed most edges
 * through EdgeBuilder, while the delta pairs are tested against the rows directly. The same pairs
 * then give the blocked rows. The order of the passes matters mainly for the warnings, which come
 * out in that order. A separate table of document rules lets unread_rows_edges_may_start_at tell
 * which unread rows could add edges, so it has to match the passes.
 */
#include "app/dependencies/dependency_graph.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "app/key_address.hpp"
#include "metadata/adaptation/expression_set_version_status.hpp"
#include "metadata/references/dataset_link_reader.hpp"
#include "metadata/references/permission_set_group_reader.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"

namespace ambrel::app::dependencies {

using domain::ChangeKind;
using domain::ComponentDifference;
using domain::ComponentKey;
using domain::MetadataDeployScope;
using metadata_types::MetadataType;

namespace {

// Longest list of missing reference texts a warning spells out.
constexpr std::size_t kMissingReferencesShown = 10;
// The field names a layout may require: custom fields, longer than the bare suffix.
constexpr std::size_t kMinCustomFieldNameLength = 3;

// Row key, held by address in the rows, to the first row of that key. Only looked up, never walked,
// so a hash map serves.
class RowIndex {
public:
    // The index stores pointers into the given rows, so the rows must outlive it and must not move
    // while it is used. emplace leaves an existing entry alone, so when two rows share a key the
    // earlier one is found.
    explicit RowIndex(std::span<const ComponentDifference> rows) {
        rows_.reserve(rows.size());
        for (const ComponentDifference& row : rows) rows_.emplace(&row.key(), &row);
    }
    const ComponentDifference* find(const ComponentKey& key) const {
        // The address passed here is that of the caller's key, often one taken from a document and
        // not from a row. The lookup therefore relies on hashing and comparing the keys pointed
        // at, not the pointers.
        const auto found = rows_.find(&key);
        return found == rows_.end() ? nullptr : found->second;
    }
    bool contains(const ComponentKey& key) const { return rows_.contains(&key); }

private:
    std::unordered_map<const ComponentKey*, const ComponentDifference*, KeyAddressHash, KeyAddressEqual> rows_;
};

const ComponentDifference* find_row(const RowIndex& index, const ComponentKey& key) { return index.find(key); }

// A change that can deploy as metadata.
bool deploys_as_metadata(const ComponentDifference& row) {
    // Together with is_blocked_dependency this splits the changed rows in two: a changed row
    // satisfies exactly one of them, and an unchanged row neither. Step 10 makes edges to rows of
    // this kind, and blocked_rows_of collects the other kind, so the two conditions must be
    // changed together.
    return row.deploy_scope != MetadataDeployScope::PermissionsOnly && row.deployable &&
           row.change != ChangeKind::NoChange;
}

// A change that cannot deploy as metadata.
bool is_blocked_dependency(const ComponentDifference& row) {
    return row.change != ChangeKind::NoChange &&
           (row.deploy_scope == MetadataDeployScope::PermissionsOnly || !row.deployable);
}

// Gives the part of the name before the dot, or an empty view when there is no dot. The view
// points into the key, so it is valid only as long as the key is.
std::string_view object_part(const ComponentKey& key) {
    const auto split = metadata_types::split_once_dot(key.name);
    return split ? split->first : std::string_view{};
}

bool ends_with_custom_suffix(std::string_view name) {
    return name.size() >= kMinCustomFieldNameLength && name.ends_with(metadata_types::kCustomFieldSuffix);
}

// Gathers the edges of the passes that may only point at added rows. It keeps references to the
// index and to the edge map, both of which must outlive it. Because edges are sets under each
// requiring key, two passes may find the same edge without harm.
class EdgeBuilder {
public:
    EdgeBuilder(const RowIndex& rows, compare::RowKeyMap& edges) noexcept : rows_(rows), edges_(edges) {}

    // An edge only ever points at a row that is missing in the target.
    void add(const ComponentKey& requiring, const ComponentKey& required) {
        // Drops self-references and requiring keys that have no row, since catalogue edges and
        // document references can name components outside the comparison. The checks come before
        // edges_ is indexed, so a refused edge leaves no empty entry behind. The requiring row's
        // own change is not looked at: an unchanged row can start an edge.
        if (requiring == required || !rows_.contains(requiring)) return;
        const ComponentDifference* target = find_row(rows_, required);
        if (target == nullptr || target->change != ChangeKind::Add) return;
        edges_[requiring].insert(required);
    }

private:
    const RowIndex& rows_;
    compare::RowKeyMap& edges_;
};

bool is_packaged_reference(const ComponentKey& key) {
    // A field key holds object and field name, so the field part alone is judged. Testing the
    // whole name would let the object's name influence the answer. A field key without a dot is
    // judged by its full name.
    if (key.metadata_type == MetadataType::CustomField) {
        const auto split = metadata_types::split_once_dot(key.name);
        return metadata_types::NamespacePolicy::is_packaged_generic_component(split ? split->second
                                                                                    : std::string_view{key.name});
    }
    return metadata_types::NamespacePolicy::is_packaged_generic_component(key.name);
}

void push_missing_reference_warnings(const RowIndex& rows, std::span<const DependencyPair> references,
                                     std::span<const DependencyPair> delta_pairs, dependency::WarningList& warnings) {
    // Both levels are ordered and free of repeats, so the warnings come out sorted by requiring
    // key, the texts within each are sorted too, and a component named by both lists is counted
    // once.
    std::map<ComponentKey, std::set<std::string>> missing;
    for (const auto* list : {&references, &delta_pairs}) {
        for (const auto& [requiring, required] : *list) {
            const ComponentDifference* row = find_row(rows, requiring);
            // An unchanged requiring row gives no warning. A requiring key without any row does,
            // as the test skips only rows that are found and unchanged.
            if (row != nullptr && row->change == ChangeKind::NoChange) continue;
            // A row in any state, even unchanged, counts as present here. Packaged components are
            // left out because a missing row is no news for them.
            if (rows.contains(required) || is_packaged_reference(required)) continue;
            missing[requiring].insert(fmt::format("{} {}", required.metadata_type.wire_id(), required.name));
        }
    }
    for (const auto& [requiring, texts] : missing) {
        std::string listed;
        std::size_t shown = 0;
        for (const std::string& text : texts) {
            if (shown == kMissingReferencesShown) break;
            // The counter is raised while testing it, so the separator goes before every text but
            // the first. With 12 texts, the loop lists 10 of them joined by commas and the suffix
            // below reads " (and 2 more)"; with exactly 10 there is no suffix.
            if (shown++ > 0) listed += ", ";
            listed += text;
        }
        const std::string more = texts.size() > kMissingReferencesShown
                                     ? fmt::format(" (and {} more)", texts.size() - kMissingReferencesShown)
                                     : std::string{};
        dependency::push_warning(
            warnings, fmt::format("{} '{}' references components that have no row in this comparison and were not "
                                  "followed: {}{}.",
                                  requiring.metadata_type.descriptor().singular_label, requiring.name, listed, more));
    }
}

// Keeps the first occurrence and its place, so candidates stay in document order. A set would lose
// that order; the price is a linear scan for each candidate.
void append_unique(std::vector<LayoutDependencyCandidate>& candidates, LayoutDependencyCandidate candidate) {
    for (const LayoutDependencyCandidate& existing : candidates) {
        if (existing == candidate) return;
    }
    candidates.push_back(std::move(candidate));
}

}  // namespace

// The name before the dot is the object whose rows the list shows, and the name after it is the
// field that links them to the page's object. For "Invoice__c.Account__c" with the columns
// "Amount__c" and "Owner.Rank__c", the candidates are Account__c and Amount__c, both on
// Invoice__c.
std::vector<LayoutDependencyCandidate> related_list_dependencies(
    const metadata::layout::RelatedListItem& related_list) {
    std::vector<LayoutDependencyCandidate> candidates;
    const auto split = metadata_types::split_once_dot(related_list.related_list);
    if (!split) return candidates;  // a standard related list
    const std::string object{split->first};
    const auto consider = [&](std::string_view name) {
        // A name with a dot reaches through a relationship to a field of another object, so
        // pairing it with this list's object would name a field that does not belong there. Names
        // without the custom suffix are passed over as well.
        if (name.find('.') != std::string_view::npos || !ends_with_custom_suffix(name)) return;
        append_unique(candidates, {object, std::string{name}});
    };
    consider(split->second);
    for (const std::string& field : related_list.fields) consider(field);
    if (related_list.sort_field) consider(*related_list.sort_field);
    return candidates;
}

// Handles both a row for a whole layout and a row for a single element of one, told apart by
// whether the name parses as an element name. Section fields and field elements are returned
// without a check for the custom suffix or for packaged names; step 7a of build_indexed_graph does
// that filtering.
std::vector<LayoutDependencyCandidate> layout_element_dependencies(const ComponentDifference& row,
                                                                   LayoutModelCache& cache) {
    std::vector<LayoutDependencyCandidate> candidates;
    const auto element = metadata_types::parse_layout_element_name(row.key().name);
    const std::string_view layout_name = element ? std::string_view{element->layout_name} : row.key().name;
    // The object is the text before the first dash: "Account-Sales Layout" gives "Account".
    // Without a dash there is no object to pair the fields with, so the result is empty.
    const auto dash = layout_name.find('-');
    if (dash == std::string_view::npos) return candidates;
    const std::string object{layout_name.substr(0, dash)};
    // The row's name already holds the field, so this case returns before the document is parsed
    // or the cache touched.
    if (element && element->element.kind == metadata_types::LayoutElementKind::Field) {
        candidates.push_back({object, element->element.element_name});
        return candidates;
    }
    // The cache is keyed by layout name and not by row, so several element rows of one layout
    // share one model, parsed from the document of the first such row to get here. A failed parse
    // is stored as an empty optional, which the test after this block turns into an empty result.
    auto cached = cache.find(layout_name);
    if (cached == cache.end()) {
        auto model = metadata::layout::layout_reader::parse_layout_model(layout_name, row.source.document,
                                                                         row.source.source_path);
        cached = cache
                     .emplace(std::string{layout_name},
                              model ? std::optional<metadata::layout::LayoutModel>{std::move(*model)} : std::nullopt)
                     .first;
    }
    if (!cached->second) return candidates;
    const metadata::layout::LayoutModel& model = *cached->second;
    if (element) {
        for (const metadata::layout::RelatedListItem& related_list : model.related_lists) {
            // An element row stands for one related list, so only the first list with that name is
            // read and the rest of the layout is ignored.
            if (related_list.related_list != element->element.element_name) continue;
            for (auto& candidate : related_list_dependencies(related_list))
                append_unique(candidates, std::move(candidate));
            break;
        }
        return candidates;
    }
    for (const metadata::layout::LayoutSection& section : model.sections) {
        for (const auto& column : section.columns) {
            for (const metadata::layout::LayoutItem& item : column) {
                if (const auto* field = std::get_if<metadata::layout::LayoutItem::Field>(&item.value)) {
                    append_unique(candidates, {object, field->field});
                }
            }
        }
    }
    for (const metadata::layout::RelatedListItem& related_list : model.related_lists) {
        for (auto& candidate : related_list_dependencies(related_list)) append_unique(candidates, std::move(candidate));
    }
    return candidates;
}

namespace {

// The graph over rows already indexed, with the delta pairs already read through `documents`; the
// delta's warnings are pushed where the reading would have pushed them.
ComparisonDependencyGraph build_indexed_graph(std::span<const ComponentDifference> rows, const RowIndex& index,
                                              const std::optional<dependency::DependencyGraph>& analysis,
                                              const std::set<std::string>& retrieved_object_names,
                                              dependency::WarningList& warnings, RowDocumentCache& documents,
                                              const DeltaDependencies& delta_dependencies, TypeLookup lookup) {
    ComparisonDependencyGraph graph;
    // Writes straight into graph.edges, the same map that step 10 later fills without this
    // builder.
    EdgeBuilder edges{index, graph.edges};

    // 2. Catalogue edges.
    if (analysis) {
        for (const auto& [key, required] : analysis->edges) {
            for (const ComponentKey& target : required) edges.add(key, target);
        }
    }
    // 3. and 4. New fields to their new object; new fields by object.
    std::map<std::string, std::vector<ComponentKey>, std::less<>> new_fields;
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type != MetadataType::CustomField || row.change != ChangeKind::Add) continue;
        const std::string object = row.key().to_field_key().object_api_name;
        // Two conditions must hold before the edge is tried: the object was retrieved, and its
        // name maps to an object definition type. EdgeBuilder then still requires the object's row
        // to be an added one, so a new field on an object that already exists in the target gets
        // no edge here.
        if (retrieved_object_names.contains(object)) {
            if (const auto type = metadata_types::object_definition_type(object)) edges.add(row.key(), {*type, object});
        }
    }
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type != MetadataType::CustomField || row.change != ChangeKind::Add) continue;
        new_fields[row.key().to_field_key().object_api_name].push_back(row.key());
    }
    // Returns a view into new_fields, which is complete by now and not altered afterwards. An
    // object without added fields gives an empty span, so callers can loop over it without a
    // check.
    const auto new_fields_of = [&](std::string_view object) -> std::span<const ComponentKey> {
        const auto found = new_fields.find(object);
        return found == new_fields.end() ? std::span<const ComponentKey>{} : std::span{found->second};
    };
    // 5. Object children require their new object and its new fields.
    for (const ComponentDifference& row : rows) {
        if (!row.key().metadata_type.is_object_child()) continue;
        const auto split = metadata_types::split_once_dot(row.key().name);
        if (!split) continue;
        const auto type = metadata_types::object_definition_type(split->first);
        if (!type) continue;
        const ComponentKey object{*type, std::string{split->first}};
        const ComponentDifference* object_row = find_row(index, object);
        // The fields are required only when the object itself is added. Take a child "Foo__c.Rule"
        // with "Foo__c.A__c" added: if Foo__c is added, the child requires both the field and the
        // object. If Foo__c exists and is merely changed, the loop is skipped and the edge to the
        // object is refused as well.
        if (object_row != nullptr && object_row->change == ChangeKind::Add) {
            for (const ComponentKey& field : new_fields_of(split->first)) edges.add(row.key(), field);
        }
        edges.add(row.key(), object);
    }
    // 6. Unresolved references of the catalogue.
    if (analysis) graph.unresolved = analysis->unresolved;
    // 7a. Layouts require the custom fields they place.
    LayoutModelCache layouts;
    for (const ComponentDifference& row : rows) {
        // A row whose document was not read has no layout model to offer. Such rows are what
        // unread_rows_edges_may_start_at reports, through the Layout entry of its table.
        if (row.key().metadata_type != MetadataType::Layout || row.source_unread) continue;
        for (const LayoutDependencyCandidate& candidate : layout_element_dependencies(row, layouts)) {
            // layout_element_dependencies also hands over standard and packaged fields, which are
            // dropped here. Layout references go directly to the edges and not into the reference
            // list, so a placed field without a row causes no warning in step 11.
            if (metadata_types::PACKAGED_FIELD_PATTERN.matches(candidate.field_name) ||
                !ends_with_custom_suffix(candidate.field_name)) {
                continue;
            }
            edges.add(row.key(),
                      {MetadataType::CustomField, fmt::format("{}.{}", candidate.object_name, candidate.field_name)});
        }
    }
    // 7b. Permission set groups require their permission sets.
    const auto permission_set_group = lookup("PermissionSetGroup");
    const auto permission_set = lookup("PermissionSet");
    // Both types must be known to the lookup; otherwise the whole pass is skipped without a
    // warning. The pairs are kept apart from the reference list of step 8, so a permission set
    // that has no row is not reported from here.
    if (permission_set_group && permission_set) {
        std::vector<DependencyPair> group_pairs;
        for (const ComponentDifference& row : rows) {
            if (row.key().metadata_type != *permission_set_group || !carries_document(row)) continue;
            const auto names = metadata::references::permission_set_group_reader::parse_permission_set_group_references(
                row.key().name, row.source.document);
            if (!names) {
                dependency::push_warning(warnings, fmt::format("Could not parse Permission Set Group '{}'; its "
                                                               "dependencies were not followed.",
                                                               row.key().name));
                continue;
            }
            for (const std::string& name : *names)
                group_pairs.emplace_back(row.key(), ComponentKey{*permission_set, name});
        }
        for (const auto& [requiring, required] : group_pairs) edges.add(requiring, required);
    }
    // 8. The reference list.
    std::vector<DependencyPair> references;
    std::vector<DependencyPair> object_references;  // those of 8d and 8e, for step 9
    if (const auto custom_metadata = lookup("CustomMetadata")) {
        for (const ComponentDifference& row : rows) {
            if (row.key().metadata_type != *custom_metadata || !carries_document(row)) continue;
            // The warnings list is handed to the parser, so an absent result is skipped here
            // without a message of its own.
            const auto refs = parse_custom_metadata_references_reporting(row.key().name, row.source.document, warnings);
            if (!refs) continue;
            if (const auto type = metadata_types::object_definition_type(refs->type_object_name)) {
                references.emplace_back(row.key(), ComponentKey{*type, refs->type_object_name});
            }
        }
    }
    // Roll-up fields get their own pass, apart from the lookup pass further down, which fixes the
    // order of the warnings: those for roll-ups come before those for expression sets, and those
    // for lookups after them.
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type != MetadataType::CustomField || !carries_document(row)) continue;
        const auto& refs = documents.rollup(row);
        if (!refs) {
            dependency::push_warning(warnings, unparsed_custom_field_warning(row.key().name));
            continue;
        }
        if (refs->summary_foreign_key) {
            references.emplace_back(row.key(), ComponentKey{MetadataType::CustomField, *refs->summary_foreign_key});
        }
    }
    const auto version_type = lookup("ExpressionSetDefinitionVersion");
    const auto definition_type = lookup("ExpressionSetDefinition");
    if (version_type && definition_type) {
        namespace status = metadata::adaptation::expression_set_version_status;
        // EdgeBuilder tests only that a row is added, not that it is deployable. Leaving these
        // names out of the reference list keeps a version from requiring an added definition that
        // cannot be deployed.
        std::set<std::string, std::less<>> blocked_definitions;
        for (const ComponentDifference& row : rows) {
            if (row.key().metadata_type == *definition_type && !row.deployable)
                blocked_definitions.insert(row.key().name);
        }
        for (const ComponentDifference& row : rows) {
            if (row.key().metadata_type != *version_type || !carries_document(row)) continue;
            // The result has two levels. An absent outer value means the document could not be
            // read and earns a warning; an absent inner value means it has no such element, which
            // is passed over silently.
            const auto child = status::root_child(row.source.document, status::kDefinitionElement);
            if (!child) {
                dependency::push_warning(warnings, fmt::format("Could not parse Expression Set '{}'; its dependencies "
                                                               "were not followed.",
                                                               row.key().name));
                continue;
            }
            if (!*child) continue;
            const std::string& name = (*child)->text;
            // Tested before the name's validity, so a packaged definition is skipped without the
            // warning that the next check could raise for it.
            if (metadata_types::NamespacePolicy::is_packaged_generic_component(name)) continue;
            if (!status::is_valid_definition_name(name)) {
                dependency::push_warning(warnings, fmt::format("Expression Set Definition name '{}' referenced by '{}' "
                                                               "{}",
                                                               name, row.key().name, kNotFollowedEnding));
                continue;
            }
            if (blocked_definitions.contains(name)) continue;
            references.emplace_back(row.key(), ComponentKey{*definition_type, name});
        }
    }
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type != MetadataType::CustomField || !carries_document(row)) continue;
        const auto& refs = documents.lookup(row);
        if (!refs) {
            dependency::push_warning(warnings, unparsed_custom_field_warning(row.key().name));
            continue;
        }
        for (const std::string& object : refs->referenced_objects) {
            if (const auto type = metadata_types::object_definition_type(object)) {
                references.emplace_back(row.key(), ComponentKey{*type, object});
                // Object references go in both lists. The first gives the edge to the object and
                // feeds the missing-row warnings; the second lets step 9 add edges to the object's
                // new fields.
                object_references.push_back(references.back());
            }
        }
    }
    if (const auto dataset_link = lookup("DecisionTableDatasetLink")) {
        for (const ComponentDifference& row : rows) {
            if (row.key().metadata_type != *dataset_link || !carries_document(row)) continue;
            const auto refs = metadata::references::dataset_link_reader::parse_dataset_link_references(
                row.key().name, row.source.document);
            if (!refs) {
                dependency::push_warning(warnings, fmt::format("Could not parse Decision Table Dataset Link '{}'; its "
                                                               "dependencies were not followed.",
                                                               row.key().name));
                continue;
            }
            if (!refs->source_object) continue;
            if (const auto type = metadata_types::object_definition_type(*refs->source_object)) {
                references.emplace_back(row.key(), ComponentKey{*type, *refs->source_object});
                object_references.push_back(references.back());
            }
        }
    }
    // 9. The reference list's edges; a reference to a new object also requires its new fields.
    for (const auto& [requiring, required] : references) edges.add(requiring, required);
    // If a lookup field "Order__c.Ship__c" points at the added object Shipment__c, which has the
    // added field "Shipment__c.Code__c", the loop above adds the edge to Shipment__c and this one
    // the edge to Code__c.
    for (const auto& [requiring, required] : object_references) {
        const ComponentDifference* target = find_row(index, required);
        if (target == nullptr || target->change != ChangeKind::Add) continue;
        // A field that looks up to its own object would otherwise require every other new field of
        // that object, and two such fields would require each other.
        if (requiring.metadata_type == MetadataType::CustomField && object_part(requiring) == required.name) continue;
        for (const ComponentKey& field : new_fields_of(required.name)) edges.add(requiring, field);
    }
    // 10. Delta pairs admit any deployable change, updates included.
    replay_delta_warnings(delta_dependencies, warnings);
    const std::vector<DependencyPair>& delta = delta_dependencies.pairs;
    for (const auto& [requiring, required] : delta) {
        // EdgeBuilder is bypassed because it accepts only added rows. Its other two checks,
        // against self-references and missing requiring rows, are therefore repeated here.
        if (requiring == required || !index.contains(requiring)) continue;
        const ComponentDifference* target = find_row(index, required);
        if (target != nullptr && deploys_as_metadata(*target)) graph.edges[requiring].insert(required);
    }
    // 11. References without a row become warnings.
    push_missing_reference_warnings(index, references, delta, warnings);
    return graph;
}

compare::PullInMap blocked_rows_of(const RowIndex& index, const std::vector<DependencyPair>& delta) {
    compare::PullInMap blocked;
    for (const auto& [requiring, required] : delta) {
        // A row that names itself is not blocked by itself.
        if (requiring == required) continue;
        const ComponentDifference* target = find_row(index, required);
        // try_emplace keeps the first entry: with the pairs (A, X) and (B, X) and X blocked, the
        // result maps X to A. The requiring key is not checked for a row of its own.
        if (target != nullptr && is_blocked_dependency(*target)) blocked.try_emplace(required, requiring);
    }
    return blocked;
}

// What a row's document may name for an edge: the type whose documents are read, the type they may name
// (kObjects: an object definition type, CustomObject, CustomMetadataType or PlatformEvent), whether the
// named row must be added or may have any change, and how the document or the row's key gives the named row's
// name for the edge to start: its whole name (a field's object and field names each, the layout's object
// being in its key), a field by its field name alone, or otherwise. Every rule of build_indexed_graph and of
// collect_delta_dependencies that reads a document is here.
constexpr std::string_view kObjects = "";
// Added mirrors the test in EdgeBuilder::add. Changed mirrors the delta pairs, which can reach any
// changed row, either as an edge in step 10 or as a blocked row.
enum class Followed : std::uint8_t { Added, Changed };
enum class Naming : std::uint8_t { Whole, FieldName, Otherwise };
struct DocumentReference {
    std::string_view from;
    std::string_view to;
    Followed change;
    Naming naming;
};
// A type may have several entries, and they are combined: one that applies with Naming::Otherwise
// removes the name filter for the whole type. A new rule that reads a document needs an entry
// here, or unread rows of its type may go unreported and their edges be lost. Choosing Otherwise
// is the cautious option, as it reports more rows and never fewer.
constexpr DocumentReference kDocumentReferences[] = {
    {"Layout", "CustomField", Followed::Added, Naming::Whole},
    {"PermissionSetGroup", "PermissionSet", Followed::Added, Naming::Whole},
    // A record's type object comes of its name's first part, which is not the object's name.
    {"CustomMetadata", kObjects, Followed::Added, Naming::Otherwise},
    {"CustomMetadata", "CustomField", Followed::Changed, Naming::FieldName},
    {"CustomField", "CustomField", Followed::Changed, Naming::Whole},
    {"CustomField", kObjects, Followed::Added, Naming::Whole},
    {"CustomField", "GlobalValueSet", Followed::Changed, Naming::Whole},
    {"ExpressionSetDefinitionVersion", "ExpressionSetDefinition", Followed::Added, Naming::Otherwise},
    {"ExpressionSetDefinitionVersion", "DecisionTable", Followed::Changed, Naming::Otherwise},
    {"ExpressionSetDefinitionVersion", "ContextDefinition", Followed::Changed, Naming::Otherwise},
    {"ExpressionSetDefinition", "DecisionTable", Followed::Changed, Naming::Otherwise},
    {"ExpressionSetDefinition", "ContextDefinition", Followed::Changed, Naming::Otherwise},
    {"DecisionTableDatasetLink", kObjects, Followed::Added, Naming::Otherwise},
    {"DecisionTableDatasetLink", "CustomField", Followed::Added, Naming::Otherwise},
    {"DecisionTableDatasetLink", "DecisionTable", Followed::Changed, Naming::Otherwise},
    {"ContextDefinition", "CustomField", Followed::Changed, Naming::Otherwise},
    {"ContextDefinition", kObjects, Followed::Changed, Naming::Otherwise},
    {"ContextDefinition", "ContextDefinition", Followed::Changed, Naming::Otherwise},
    {"DecisionTable", "CustomField", Followed::Changed, Naming::Otherwise},
    {"DecisionTable", kObjects, Followed::Changed, Naming::Otherwise},
    {"PricingRecipe", "ExpressionSetDefinition", Followed::Changed, Naming::Otherwise},
    {"PricingRecipe", "DecisionTable", Followed::Changed, Naming::Otherwise},
    {"ProductBundle", "ProductBundle", Followed::Changed, Naming::Otherwise},
};

bool is_object_definition(MetadataType type) {
    return type == MetadataType::CustomObject || type == MetadataType::CustomMetadataType ||
           type == MetadataType::PlatformEvent;
}

// The name by which a document gives a row as the rule names it: a field's field name alone, or its whole
// name; none when that is not made of letters, digits and underscores (a field's two names each, joined by
// a dot).
std::optional<std::string_view> name_as_named(const ComponentKey& key, Naming naming) {
    const auto plain = [](std::string_view name) {
        return !name.empty() && std::ranges::all_of(name, [](char c) {
            return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '_';
        });
    };
    // No name can stand for the row under this rule, and the caller takes the empty result to mean
    // that the type's rows cannot be narrowed by name.
    if (naming == Naming::Otherwise) return std::nullopt;
    if (key.metadata_type != MetadataType::CustomField) {
        return plain(key.name) ? std::optional<std::string_view>(key.name) : std::nullopt;
    }
    const auto split = metadata_types::split_once_dot(key.name);
    if (!split || !plain(split->first) || !plain(split->second)) return std::nullopt;
    // For "Order__c.Ship__c", FieldName gives "Ship__c" and Whole gives the full name. Both are
    // views into the key, so the caller copies them into its own set.
    return naming == Naming::FieldName ? split->second : std::string_view(key.name);
}

}  // namespace

// Works backwards from the changed rows: for each document rule it looks for changed rows the rule
// could point at, and notes their names under the type whose documents would name them. With one
// added field "Order__c.Ship__c" and no other change, unread Layout rows are reported with that
// full name, CustomMetadata rows with "Ship__c", and ContextDefinition rows without a name filter.
UnreadEdgeStarts unread_rows_edges_may_start_at(std::span<const ComponentDifference> rows, TypeLookup lookup) {
    UnreadEdgeStarts starts;
    // The changed rows, by type.
    std::map<MetadataType, std::vector<const ComponentDifference*>> changed;
    bool unread = false;
    for (const ComponentDifference& row : rows) {
        unread = unread || row.source_unread;
        if (row.change != ChangeKind::NoChange) changed[row.key().metadata_type].push_back(&row);
    }
    // With no unread row there is nothing to report, and with no changed row no rule has a target.
    // Both tests need the full loop above to have finished.
    if (!unread || changed.empty()) return starts;
    // By type of the rows read: the names their documents or keys must give, or nothing when they may start an
    // edge whatever they name.
    std::map<MetadataType, std::optional<std::set<std::string>>> reading;
    for (const DocumentReference& reference : kDocumentReferences) {
        const auto from = lookup(reference.from);
        if (!from) continue;
        std::vector<const ComponentDifference*> named;
        for (const auto& [type, typed] : changed) {
            // A target type the lookup does not know compares unequal to every type, so the rule
            // finds no rows and is passed over below.
            const bool kind = reference.to == kObjects ? is_object_definition(type) : lookup(reference.to) == type;
            if (!kind) continue;
            for (const ComponentDifference* row : typed) {
                if (reference.change == Followed::Changed || row->change == ChangeKind::Add) named.push_back(row);
            }
        }
        if (named.empty()) continue;
        // The entry is made even if the names are given up later, because its presence alone marks
        // the type's unread rows as possible starts. try_emplace returns the existing entry when
        // an earlier rule has already made one, so names add up across rules.
        std::optional<std::set<std::string>>& names = reading.try_emplace(*from, std::set<std::string>{}).first->second;
        // An emptied optional is final: an earlier rule found that the type can start an edge
        // whatever it names, and adding names again would wrongly narrow it.
        if (!names) continue;
        for (const ComponentDifference* row : named) {
            const std::optional<std::string_view> name = name_as_named(row->key(), reference.naming);
            if (!name) {
                names.reset();
                break;
            }
            names->emplace(*name);
        }
    }
    for (const ComponentDifference& row : rows) {
        // Unread rows are reported whether or not they changed themselves, since an unchanged row
        // can also start an edge. Rows that were read are sent to the end iterator and skipped.
        const auto found = row.source_unread ? reading.find(row.key().metadata_type) : reading.end();
        if (found == reading.end()) continue;
        starts.rows.push_back(row.key());
        // The names are written once per type, at its first unread row, and come out sorted
        // because they are held in a set. A type without a filter gets no entry in naming, which
        // differs from having an empty list.
        if (found->second && !starts.naming.contains(found->first)) {
            starts.naming.emplace(found->first, std::vector<std::string>(found->second->begin(), found->second->end()));
        }
    }
    return starts;
}

ComparisonDependencyGraph build_dependency_graph(std::span<const ComponentDifference> rows,
                                                 const std::optional<dependency::DependencyGraph>& analysis,
                                                 const std::set<std::string>& retrieved_object_names,
                                                 dependency::WarningList& warnings,
                                                 const ChildBundleReader& child_bundles, TypeLookup lookup) {
    const RowIndex index(rows);
    RowDocumentCache documents;
    // Fills the document cache that build_indexed_graph goes on using. The delta's warnings are
    // not pushed at this point; step 10 does that.
    const DeltaDependencies delta = collect_delta_dependencies(rows, documents, child_bundles, lookup);
    return build_indexed_graph(rows, index, analysis, retrieved_object_names, warnings, documents, delta, lookup);
}

compare::PullInMap blocked_dependency_rows(std::span<const ComponentDifference> rows, dependency::WarningList& warnings,
                                           const ChildBundleReader& child_bundles, TypeLookup lookup) {
    RowDocumentCache documents;
    const DeltaDependencies delta = collect_delta_dependencies(rows, documents, child_bundles, lookup);
    replay_delta_warnings(delta, warnings);
    // The index is needed only for this call, so a temporary is enough. No graph is built here,
    // and the delta's warnings are the only ones pushed.
    return blocked_rows_of(RowIndex(rows), delta.pairs);
}

DependencyAnalysis analyse_dependencies(std::span<const ComponentDifference> rows,
                                        const std::optional<dependency::DependencyGraph>& analysis,
                                        const std::set<std::string>& retrieved_object_names,
                                        dependency::WarningList& warnings, const ChildBundleReader& child_bundles,
                                        TypeLookup lookup) {
    // One index and one set of delta pairs serve both results, which keeps the graph and the
    // blocked rows in agreement about each row's state.
    const RowIndex index(rows);
    RowDocumentCache documents;
    const DeltaDependencies delta = collect_delta_dependencies(rows, documents, child_bundles, lookup);
    DependencyAnalysis result;
    result.graph =
        build_indexed_graph(rows, index, analysis, retrieved_object_names, warnings, documents, delta, lookup);
    // The blocked rows read the same documents again in the two-call form, so their warnings come again.
    replay_delta_warnings(delta, warnings);
    result.blocked = blocked_rows_of(index, delta.pairs);
    return result;
}

}  // namespace ambrel::app::dependencies
