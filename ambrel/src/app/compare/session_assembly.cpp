#include "app/compare/session_assembly.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/application_service.hpp"
#include "app/compare/compare_roads.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/compare/comparison_session.hpp"
#include "app/compare/retrieve_problems.hpp"
#include "app/compare/row_policies.hpp"
#include "app/compare/row_retention.hpp"
#include "app/dependencies/dependency_graph.hpp"
#include "app/wire_ids.hpp"
#include "comparison/layout.hpp"
#include "data/bundles/synthesis/tagging_model_names.hpp"
#include "data/bundles/synthesis/versions.hpp"
#include "metadata/retrieve/manifest/package_manifest_writer.hpp"
#include "text/text.hpp"

namespace ambrel::app::compare {

namespace {

using domain::ChangeKind;
using domain::ComponentDifference;
using domain::ComponentKey;
using domain::MetadataDeployScope;
using metadata_types::MetadataType;

constexpr std::string_view kCustomTab = "CustomTab";
constexpr std::string_view kRecordType = "RecordType";
constexpr std::string_view kDefinitionVersionWireId = "ExpressionSetDefinitionVersion";

using Rows = std::vector<ComponentDifference>;

bool is_record_type(MetadataType type) {
    return type == MetadataType::ProductBundle || type == MetadataType::ConstraintModel;
}

// The components of a type on one side: a git side's as the compare read them, an org side's (or any side
// without them) from the retrieved folder.
std::expected<std::vector<domain::MetadataComponent>, WorkflowFailure> side_components(
    const ports::CorePorts& core, ports::ComparedSources* sources, ports::CompareSide side, MetadataType type,
    const std::filesystem::path& folder) {
    if (sources != nullptr && sources->holds(side)) return sources->components(type, side);
    return core.component_reading(type, folder);
}

// What the shared steps compared: the rows, and the fields only the target gave, which have no row (a
// component only the target has is never deployed) but are shown when a reason makes their object's fields
// not comparable.
struct ComparedTypes {
    Rows rows;
    std::vector<ComponentKey> target_only_fields;
};

// The shared steps: read, filter and compare each selected type, then the row policies. A component the git
// sides keep identical is compared as an unread component with only its key on each side (equal, so
// unchanged), and its row marked unread.
std::expected<ComparedTypes, WorkflowFailure> compare_selected_types(const ports::CorePorts& core,
                                                                     const compare::CompareSelection& working,
                                                                     const compare::RetrievedWorkspace& retrieved,
                                                                     metadata_types::LayoutComparisonMode layout_mode,
                                                                     dependency::WarningList& warnings,
                                                                     const domain::CancellationToken& token,
                                                                     ports::ComparedSources* sources = nullptr) {
    if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
    const std::filesystem::path source_folder = retrieved.workspace->source_project() / compare::kProjectMetadataFolder;
    const std::filesystem::path target_folder = retrieved.workspace->target_project() / compare::kProjectMetadataFolder;
    static const std::set<std::string> kNoMissingObjects;
    // Each type's rows are kept apart and joined once at the end, so that no row moves twice.
    std::vector<Rows> rows_by_type;
    std::vector<ComponentKey> target_only_fields;
    rows_by_type.reserve(working.size());
    for (const auto& [type, names] : working) {
        const metadata_types::TypeDescriptor& descriptor = type.descriptor();
        if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
        auto source = side_components(core, sources, ports::CompareSide::Source, type, source_folder);
        if (!source) return std::unexpected(std::move(source.error()));
        std::vector<domain::MetadataComponent> source_components =
            compare::read_selected(std::move(*source), descriptor, names);
        if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
        auto target = side_components(core, sources, ports::CompareSide::Target, type, target_folder);
        if (!target) return std::unexpected(std::move(target.error()));
        std::vector<domain::MetadataComponent> target_components =
            compare::read_selected(std::move(*target), descriptor, names);
        if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());
        // The unread components follow the target's read ones, where their names stay for the rows' marks.
        const std::size_t unread_from = target_components.size();
        if (sources != nullptr) {
            std::vector<domain::MetadataComponent> unread;
            for (const std::string& name : sources->identical(type)) {
                domain::MetadataComponent component;
                component.key = {type, name};
                unread.push_back(std::move(component));
            }
            unread = compare::read_selected(std::move(unread), descriptor, names);
            source_components.insert(source_components.end(), unread.begin(), unread.end());
            target_components.insert(target_components.end(), std::make_move_iterator(unread.begin()),
                                     std::make_move_iterator(unread.end()));
        }
        const std::span<const domain::MetadataComponent> unread = std::span(target_components).subspan(unread_from);

        Rows type_rows;
        if (layout_mode == metadata_types::LayoutComparisonMode::Elements && type == MetadataType::Layout) {
            comparison::layout::LayoutComparison compared =
                comparison::layout::compare_layouts(source_components, target_components);
            for (std::string& warning : compared.warnings) warnings.push_back(std::move(warning));
            type_rows = std::move(compared.rows);
        } else {
            type_rows =
                core.component_comparison(descriptor, std::move(source_components), target_components,
                                          descriptor.parent_type ? retrieved.missing_objects : kNoMissingObjects);
        }
        if (!unread.empty()) {
            std::unordered_set<std::string_view> unread_names;
            for (const domain::MetadataComponent& component : unread) unread_names.insert(component.key.name);
            for (ComponentDifference& row : type_rows) row.source_unread = unread_names.contains(row.key().name);
        }
        if (type == MetadataType::CustomField) {
            std::set<std::string_view> compared;
            for (const ComponentDifference& row : type_rows) compared.insert(row.key().name);
            for (const domain::MetadataComponent& component : target_components) {
                if (!compared.contains(component.key.name)) target_only_fields.push_back(component.key);
            }
        }
        if (!descriptor.deploys_through_metadata_api) {
            const std::string reason = fmt::format(fmt::runtime(compare::kNotSupportedYetFormat), descriptor.api_name);
            for (ComponentDifference& row : type_rows) {
                row.deployable = false;
                row.block_reason = reason;
            }
        }
        rows_by_type.push_back(std::move(type_rows));
    }
    Rows rows;
    std::size_t total = 0;
    for (const Rows& type_rows : rows_by_type) total += type_rows.size();
    rows.reserve(total);
    for (Rows& type_rows : rows_by_type) {
        rows.insert(rows.end(), std::make_move_iterator(type_rows.begin()), std::make_move_iterator(type_rows.end()));
    }
    compare::apply_object_definition_policy(rows);
    compare::apply_standard_profile_policy(rows);
    compare::apply_field_unblock_policy(rows);
    compare::apply_path_safety_policy(rows, layout_mode);
    return ComparedTypes{std::move(rows), std::move(target_only_fields)};
}

void decide_record_rows(Rows& rows, const RecordSynthesis& synthesis, TargetOrgClass target_class,
                        bool allow_best_effort_on_production) {
    for (ComponentDifference& row : rows) {
        if (!is_record_type(row.key().metadata_type)) continue;
        std::optional<std::string> reason;
        if (const auto found = synthesis.row_reasons.find(row.key()); found != synthesis.row_reasons.end()) {
            reason = found->second;
        } else if (const auto type_found = synthesis.type_reasons.find(row.key().metadata_type);
                   type_found != synthesis.type_reasons.end()) {
            reason = type_found->second;
        } else if (target_class == TargetOrgClass::Production) {
            if (!allow_best_effort_on_production) reason = std::string(compare::kProductionRecordsReason);
        } else if (target_class == TargetOrgClass::Unconfirmed) {
            reason = std::string(compare::kUnconfirmedRecordsReason);
        }
        if (reason) {
            row.deployable = false;
            row.block_reason = std::move(reason);
        } else {
            row.deployable = true;
            row.block_reason.reset();
            row.deploy_scope = MetadataDeployScope::Records;
        }
    }
}

void block_expression_sets_of_models(Rows& rows) {
    std::set<std::string> model_names;
    std::set<std::string> version_names;
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type != MetadataType::ConstraintModel || !row.deployable) continue;
        model_names.insert(row.key().name);
        version_names.merge(data::bundles::synthesis::version_names_in(row.source.document));
    }
    if (model_names.empty()) return;
    const auto definition = metadata_types::metadata_type_by_wire_id(kExpressionSetDefinitionWireId);
    const auto version = metadata_types::metadata_type_by_wire_id(kDefinitionVersionWireId);
    for (ComponentDifference& row : rows) {
        const MetadataType type = row.key().metadata_type;
        const bool deployed_by_model = (definition && type == *definition && model_names.contains(row.key().name)) ||
                                       (version && type == *version && version_names.contains(row.key().name));
        if (!deployed_by_model) continue;
        row.deployable = false;
        row.block_reason = std::string(compare::kDeployedByModelReason);
    }
}

// A component a side could not give follows the rows of its type (at the end when its type has none),
// in key order: it compares as nothing else, and nothing of it can be deployed. A row the other side's
// copy made of it (a field one side gives and the other cannot) gives way to it in place.
void append_not_comparable_rows(Rows& rows, const std::map<ComponentKey, std::string>& not_comparable) {
    for (const auto& [key, reason] : not_comparable) {
        ComponentDifference row;
        row.source.key = key;
        row.change = ChangeKind::NotComparable;
        row.deployable = false;
        row.block_reason = reason;
        const auto compared = std::find_if(rows.begin(), rows.end(),
                                           [&key](const ComponentDifference& each) { return each.key() == key; });
        if (compared != rows.end()) {
            *compared = std::move(row);
            continue;
        }
        const auto last = std::find_if(rows.rbegin(), rows.rend(), [&key](const ComponentDifference& each) {
            return each.key().metadata_type == key.metadata_type;
        });
        rows.insert(last == rows.rend() ? rows.end() : last.base(), std::move(row));
    }
}

// The reasons by row: a reason given for an object's fields as a whole (a CustomField key named by the object
// alone, such as a folder a side keeps as a link, or an object's file a retrieve could not give) is each
// field's of that object that has none of its own, a compared row's or one only the target gave
// (`target_only_fields`, which then gets a row of its own: an org's retrieve that could not give the object
// says nothing of which fields the org has, so a field the other org gave stays in the review);
// where there is no such field, nor a field of the object given the same reason on its own, it is a warning
// when `warnings` is given (a retrieve's problem is one already). Object and field names compare ignoring
// ASCII letter case, as the org folds them: a reason for a field spelled otherwise than its row is that
// row's.
std::map<ComponentKey, std::string> for_each_field(const Rows& rows,
                                                   const std::vector<ComponentKey>& target_only_fields,
                                                   const std::map<ComponentKey, std::string>& not_comparable,
                                                   dependency::WarningList* warnings) {
    std::map<ComponentKey, std::string> by_row;
    const auto whole_object = [](const ComponentKey& key) {
        return key.metadata_type == MetadataType::CustomField && key.name.find('.') == std::string::npos;
    };
    // The field keys either side gave, as their rows (or the target's own files) spell them.
    std::vector<const ComponentKey*> fields;
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type == MetadataType::CustomField) fields.push_back(&row.key());
    }
    for (const ComponentKey& key : target_only_fields) fields.push_back(&key);
    for (const auto& [key, reason] : not_comparable) {
        if (whole_object(key)) continue;
        const ComponentKey* spelled = &key;
        if (key.metadata_type == MetadataType::CustomField) {
            const auto same = std::ranges::find_if(fields, [&key](const ComponentKey* field) {
                return text::equals_ascii_case_insensitive(field->name, key.name);
            });
            if (same != fields.end()) spelled = *same;
        }
        by_row.emplace(*spelled, reason);
    }
    for (const auto& [key, reason] : not_comparable) {
        if (!whole_object(key)) continue;
        const std::string prefix = text::to_ascii_lower(key.name + ".");
        // A field of the object given the same reason on its own says it already.
        bool any = std::ranges::any_of(by_row, [&prefix, &reason](const auto& entry) {
            return entry.first.metadata_type == MetadataType::CustomField && entry.second == reason &&
                   text::to_ascii_lower(entry.first.name).starts_with(prefix);
        });
        for (const ComponentKey* field : fields) {
            if (!text::to_ascii_lower(field->name).starts_with(prefix)) continue;
            by_row.try_emplace(*field, reason);
            any = true;
        }
        if (!any && warnings != nullptr) dependency::push_warning(*warnings, reason);
    }
    return by_row;
}

// Each tagged model joins the pull-in map behind the first bundle (in key order) that it tags.
void add_tagged_models(const Rows& rows, compare::PullInMap& pull_in) {
    std::map<ComponentKey, ComponentKey> first_bundle;
    for (const auto& [bundle, models] : compare::tagged_model_pairs(rows)) {
        for (const ComponentKey& model : models) first_bundle.emplace(model, bundle);
    }
    for (auto& [model, bundle] : first_bundle) pull_in.emplace(model, bundle);
}

std::shared_ptr<compare::ComparisonSession> make_session(
    endpoint::DeployEndpoint source, endpoint::DeployEndpoint target, Rows rows,
    const compare::RetrievedWorkspace& retrieved, dependency::WarningList warnings,
    dependencies::ComparisonDependencyGraph graph, TargetOrgClass target_class, const std::string& api_version,
    bool allow_best_effort_on_production, bool retry_unexpected_errors_alone,
    std::optional<std::string> target_commit = std::nullopt, git::SourceFiles source_files = {},
    std::shared_ptr<const ports::KeptSources> kept = nullptr) {
    dependency::DependencyGraph session_graph{
        .warnings = std::move(warnings),
        .edges = std::move(graph.edges),
        .unresolved = std::move(graph.unresolved),
    };
    return compare::ComparisonSession::with_retry_unexpected_errors_alone(
        std::move(source), std::move(target), std::move(rows), retrieved.workspace, std::move(session_graph),
        target_class, api_version, allow_best_effort_on_production, retry_unexpected_errors_alone,
        std::move(target_commit), std::move(source_files), std::move(kept));
}

}  // namespace

endpoint::DeployEndpoint org_endpoint(const std::string& alias, const std::string& username,
                                      const std::string& org_id) {
    endpoint::OrgAlias org;
    org.alias = alias;
    org.username = username;
    org.org_id = org_id;
    org.kind = endpoint::OrgKind::Other;
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{std::move(org)}};
}

void synthesize_permission_only_rows(Rows& rows, const compare::CompareSelection& working) {
    std::set<MetadataType> carrying{MetadataType::CustomObject, MetadataType::PlatformEvent, MetadataType::ApexClass,
                                    MetadataType::ApexPage};
    for (const std::string_view wire_id : {kCustomTab, kRecordType}) {
        if (const auto type = metadata_types::metadata_type_by_wire_id(wire_id)) carrying.insert(*type);
    }
    // Only looked up, never walked, so hash sets serve.
    std::map<MetadataType, std::unordered_set<std::string_view>> present;
    for (const ComponentDifference& row : rows) {
        if (carrying.contains(row.key().metadata_type)) present[row.key().metadata_type].insert(row.key().name);
    }
    Rows added;
    for (const auto& [type, names] : working) {
        if (!carrying.contains(type)) continue;
        const auto found = present.find(type);
        for (const std::string& name : names) {
            if (found != present.end() && found->second.contains(name)) continue;
            ComponentDifference row;
            row.source.key = ComponentKey{type, name};
            row.change = ChangeKind::NoChange;
            row.deploy_scope = MetadataDeployScope::PermissionsOnly;
            row.deployable = true;
            added.push_back(std::move(row));
        }
    }
    if (added.empty()) return;
    rows.insert(rows.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ComponentDifference& a, const ComponentDifference& b) { return a.key() < b.key(); });
}

void tagged_by_warnings(const Rows& rows, dependency::WarningList& warnings) {
    std::set<std::string_view> models;
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type == MetadataType::ConstraintModel) models.insert(row.key().name);
    }
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type != MetadataType::ProductBundle) continue;
        for (const std::string& model : data::bundles::synthesis::tagging_model_names(row.source.document)) {
            if (models.contains(model)) continue;
            dependency::push_warning(
                warnings, fmt::format(fmt::runtime(compare::kTaggedByMissingModelFormat), row.key().name, model));
        }
    }
}

TargetOrgClass CompareRoads::target_org_class(const std::optional<endpoint::OrgAlias>& target,
                                              const domain::CancellationToken& token) const {
    if (!target) return TargetOrgClass::Unconfirmed;
    if (target->kind == endpoint::OrgKind::Scratch || target->kind == endpoint::OrgKind::Sandbox) {
        return TargetOrgClass::NonProduction;
    }
    auto description = core_->org_description(target->username, token);
    if (!description) return TargetOrgClass::Unconfirmed;
    if (description->is_sandbox) return TargetOrgClass::NonProduction;
    if (text::equals_ascii_case_insensitive(text::trim(description->organization_type),
                                            compare::kDeveloperEditionType)) {
        return TargetOrgClass::NonProduction;
    }
    return TargetOrgClass::Production;
}

SessionResult CompareRoads::build_session(
    const std::string& source_alias, const std::string& target_alias, const endpoint::OrgAlias& source,
    const endpoint::OrgAlias& target, const compare::CompareSelection& working,
    const compare::CompareSelection& requested, const compare::RetrievedWorkspace& retrieved,
    std::optional<dependency::DependencyGraph> discovered, dependency::WarningList warnings,
    metadata_types::LayoutComparisonMode layout_mode, const std::string& api_version, const RecordSynthesis& synthesis,
    bool allow_best_effort_on_production, bool retry_unexpected_errors_alone,
    const domain::CancellationToken& token) const {
    auto compared = compare_selected_types(*core_, working, retrieved, layout_mode, warnings, token);
    if (!compared) return std::unexpected(std::move(compared.error()));
    Rows rows = std::move(compared->rows);
    compare::synthesize_permission_only_rows(rows, working);
    // A component a retrieve did not give is not comparable, with the retrieve's own words; what the
    // retrieves reported reaches the review as warnings.
    append_not_comparable_rows(
        rows, for_each_field(rows, compared->target_only_fields,
                             compare::apply_retrieve_reports(retrieved, working, source_alias, target_alias, warnings),
                             nullptr));
    const TargetOrgClass target_class = target_org_class(target, token);
    decide_record_rows(rows, synthesis, target_class, allow_best_effort_on_production);
    block_expression_sets_of_models(rows);
    compare::tagged_by_warnings(rows, warnings);
    if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());

    dependencies::DependencyAnalysis dependencies =
        dependencies::analyse_dependencies(rows, discovered, retrieved.missing_objects, warnings);
    dependencies::ComparisonDependencyGraph& graph = dependencies.graph;
    compare::PullInMap& pull_in = dependencies.blocked;
    add_tagged_models(rows, pull_in);
    compare::retain_requested_rows(rows, requested, graph.edges, graph.unresolved, pull_in);
    return make_session(compare::org_endpoint(source_alias, source.username, source.org_id),
                        compare::org_endpoint(target_alias, target.username, target.org_id), std::move(rows), retrieved,
                        std::move(warnings), std::move(graph), target_class, api_version,
                        allow_best_effort_on_production, retry_unexpected_errors_alone);
}

SessionResult CompareRoads::build_session_from_endpoints(
    const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
    const compare::CompareSelection& working, const compare::CompareSelection& requested,
    const compare::RetrievedWorkspace& retrieved, std::optional<dependency::DependencyGraph> discovered,
    dependency::WarningList warnings, metadata_types::LayoutComparisonMode layout_mode, const std::string& api_version,
    bool allow_best_effort_on_production, bool retry_unexpected_errors_alone, const domain::CancellationToken& token,
    GitSides git_sides) const {
    auto compared = compare_selected_types(*core_, working, retrieved, layout_mode, warnings, token, git_sides.sources);
    if (!compared) return std::unexpected(std::move(compared.error()));
    Rows rows = std::move(compared->rows);
    // A side of a branch keeps only what its files hold: a field it does not keep has no row here, and a
    // reason for its object's fields names those it keeps (or is a warning).
    append_not_comparable_rows(rows, for_each_field(rows, {}, git_sides.not_comparable, &warnings));
    if (auto live = compare::throw_if_cancelled(token); !live) return std::unexpected(live.error());

    // The compare's texts are dropped: what reads the unread rows later is kept. Those at which an edge may
    // start are read now, so that the graph sees every edge.
    std::shared_ptr<const ports::KeptSources> kept;
    if (git_sides.sources != nullptr) kept = git_sides.sources->keep();
    if (dependencies::UnreadEdgeStarts starts = dependencies::unread_rows_edges_may_start_at(rows);
        !starts.rows.empty()) {
        // One that cannot be read stays unread: no edge starts at it, as none starts at a row not comparable;
        // nor at one that gives none of the names it must give to start one.
        const ports::UnreadRows needed{std::move(starts.rows), std::move(starts.naming)};
        auto read = kept->unread_sources(needed, token);
        if (!read) return std::unexpected(std::move(read.error()));
        std::map<ComponentKey, domain::MetadataComponent*> by_key;
        for (domain::MetadataComponent& component : read->components) by_key.emplace(component.key, &component);
        for (ComponentDifference& row : rows) {
            const auto found = row.source_unread ? by_key.find(row.key()) : by_key.end();
            if (found == by_key.end()) continue;
            row.source = std::move(*found->second);
            row.source_unread = false;
        }
    }

    dependencies::DependencyAnalysis dependencies =
        dependencies::analyse_dependencies(rows, discovered, retrieved.missing_objects, warnings);
    dependencies::ComparisonDependencyGraph& graph = dependencies.graph;
    const compare::PullInMap& pull_in = dependencies.blocked;
    compare::retain_requested_rows(rows, requested, graph.edges, graph.unresolved, pull_in);
    std::optional<endpoint::OrgAlias> target_org;
    if (const endpoint::DeployEndpoint::Org* org = target.org()) target_org = org->org;
    const TargetOrgClass target_class = target_org_class(target_org, token);
    return make_session(source, target, std::move(rows), retrieved, std::move(warnings), std::move(graph), target_class,
                        api_version, allow_best_effort_on_production, retry_unexpected_errors_alone,
                        std::move(git_sides.target_commit), std::move(git_sides.source_files), std::move(kept));
}

}  // namespace ambrel::app::compare
