/*
 * Widens a selection in repeated passes until the components it reads ask for nothing more. Each
 * pass of run_dependency_expansion sorts freshly read documents into lists by type, and
 * append_document_rules runs the rules over those lists. The object-child rule and the discovery
 * graph add their keys to the same Additions collector, whose content then widens the working
 * selection. The workspace and the manifest travel to the next pass in a continuation, so on
 * failure the cleanup goes through the continuation before a retrieve succeeds and through the
 * pass's own workspace afterwards.
 */
#include "app/compare/expansion_loop.hpp"

#include <array>
#include <map>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/compare/compare_steps.hpp"
#include "app/dependencies/context_additions.hpp"
#include "app/dependencies/custom_field_additions.hpp"
#include "app/dependencies/layout_additions.hpp"
#include "app/dependencies/object_additions.hpp"
#include "app/dependencies/pricing_additions.hpp"
#include "app/wire_ids.hpp"
#include "support/programming_error.hpp"

namespace ambrel::app::compare {

namespace {

using domain::ComponentKey;
using domain::MetadataComponent;
using metadata_types::MetadataType;

constexpr std::string_view kContextDefinition = "ContextDefinition";
constexpr std::string_view kPermissionSetGroup = "PermissionSetGroup";
constexpr std::string_view kDecisionTable = "DecisionTable";
constexpr std::string_view kExpressionSetDefinitionVersion = "ExpressionSetDefinitionVersion";
constexpr std::string_view kCustomMetadata = "CustomMetadata";
constexpr std::string_view kPricingRecipe = "PricingRecipe";
constexpr std::string_view kDecisionTableDatasetLink = "DecisionTableDatasetLink";

// The document lists a pass fills, by the rules that read them.
enum DocumentList : std::size_t {
    kLayouts,
    kContextDefinitions,
    kPermissionSetGroups,
    kDecisionTables,
    kExpressionSets,
    kCustomMetadataRecords,
    kPricingRecipes,
    kDatasetLinks,
    kCustomFields,
    // Must stay last: the enumerators count up from 0, so this one equals the number of lists (9
    // now) and sizes the Documents array. A list added after it would index past the array's end.
    kDocumentListCount,
};

using Documents = std::array<std::vector<MetadataComponent>, kDocumentListCount>;

// Which list each type's components go into; looked up once per loop.
std::map<MetadataType, DocumentList> document_list_types() {
    std::map<MetadataType, DocumentList> lists;
    lists.emplace(MetadataType::Layout, kLayouts);
    lists.emplace(MetadataType::CustomField, kCustomFields);
    // A wire id the catalogue does not know is skipped, so its list stays empty and its rule is
    // called with an empty span.
    const auto add = [&lists](std::string_view wire_id, DocumentList list) {
        if (const auto type = metadata_types::metadata_type_by_wire_id(wire_id)) lists.emplace(*type, list);
    };
    add(kContextDefinition, kContextDefinitions);
    add(kPermissionSetGroup, kPermissionSetGroups);
    add(kDecisionTable, kDecisionTables);
    // Both expression set types share one list, so a single rule call sees the definitions and the
    // versions together.
    for (const MetadataType type : expression_set_types()) lists.emplace(type, kExpressionSets);
    add(kCustomMetadata, kCustomMetadataRecords);
    add(kPricingRecipe, kPricingRecipes);
    add(kDecisionTableDatasetLink, kDatasetLinks);
    return lists;
}

// The additions of one pass: each key once, at its first place.
class Additions {
public:
    void append(std::vector<ComponentKey> keys) {
        for (ComponentKey& key : keys) {
            // The set takes a copy of the key, so the later move into the ordered list is sound;
            // moving first would leave the set comparing an emptied key. Appending A, B and then
            // B, C gives A, B, C.
            if (seen_.insert(key).second) ordered_.push_back(std::move(key));
        }
    }
    bool empty() const noexcept { return ordered_.empty(); }
    const std::vector<ComponentKey>& keys() const noexcept { return ordered_; }

private:
    std::set<ComponentKey> seen_;
    std::vector<ComponentKey> ordered_;
};

// Each rule gets the same unwidened selection, so one rule does not see what another has just
// added. Two rules may therefore name the same key, and Additions drops the repeat. The custom
// field list is read by three rules, which is why the documents are handed out as read-only spans
// and not moved into a rule.
void append_document_rules(Additions& additions, const Documents& documents, const CompareSelection& working,
                           dependency::WarningList& warnings) {
    const auto docs = [&documents](DocumentList list) { return std::span<const MetadataComponent>(documents[list]); };
    additions.append(dependencies::layout_field_additions(docs(kLayouts), working));
    additions.append(dependencies::context_definition_additions(docs(kContextDefinitions), working, warnings));
    additions.append(dependencies::permission_set_group_additions(docs(kPermissionSetGroups), working, warnings));
    additions.append(dependencies::global_value_set_additions(docs(kCustomFields), working, warnings));
    additions.append(dependencies::decision_table_additions(docs(kDecisionTables), working, warnings));
    additions.append(dependencies::lookup_field_additions(docs(kCustomFields), working, warnings));
    additions.append(dependencies::rollup_field_additions(docs(kCustomFields), working, warnings));
    additions.append(dependencies::expression_set_additions(docs(kExpressionSets), working, warnings));
    additions.append(dependencies::custom_metadata_record_additions(docs(kCustomMetadataRecords), working, warnings));
    additions.append(dependencies::pricing_recipe_additions(docs(kPricingRecipes), working, warnings));
    additions.append(dependencies::dataset_link_additions(docs(kDatasetLinks), working, warnings));
}

}  // namespace

std::vector<MetadataType> expression_set_types() {
    std::vector<MetadataType> types;
    for (const std::string_view wire_id : {kExpressionSetDefinitionWireId, kExpressionSetDefinitionVersion}) {
        if (const auto type = metadata_types::metadata_type_by_wire_id(wire_id)) types.push_back(*type);
    }
    return types;
}

void merge_analysis(std::optional<dependency::DependencyGraph>& accumulated, dependency::DependencyGraph pass_graph) {
    if (!accumulated) {
        // Takes the pass graph over whole, its warnings included; the caller has to empty those
        // first if they are not to travel along.
        accumulated = std::move(pass_graph);
        return;
    }
    // Indexing creates an empty entry for a key that has no edges yet, so new and known keys take
    // the same path.
    for (auto& [key, required] : pass_graph.edges) accumulated->edges[key].merge(required);
    for (auto& [key, references] : pass_graph.unresolved) {
        std::vector<dependency::UnresolvedDependency>& into = accumulated->unresolved[key];
        for (dependency::UnresolvedDependency& reference : references) {
            // The comparison runs against the growing list, so a reference repeated within the
            // pass graph itself is also added just once.
            bool known = false;
            for (const dependency::UnresolvedDependency& existing : into) {
                if (existing == reference) {
                    known = true;
                    break;
                }
            }
            if (!known) into.push_back(std::move(reference));
        }
    }
}

std::expected<ExpansionOutcome, WorkflowFailure> run_dependency_expansion(
    const ports::CorePorts& core, const ExpansionSettings& settings, const CompareSelection& requested,
    CompareSelection& working, dependency::WarningList& warnings, std::optional<dependency::DependencyGraph>& graph,
    const domain::CancellationToken& token) {
    const std::map<MetadataType, DocumentList> lists = document_list_types();
    // Empty in the first pass, which hands the retrieve a null pointer; later it holds the
    // previous pass's workspace and the manifest already retrieved.
    std::optional<RetrieveContinuation> continuation;
    std::set<ComponentKey> previous_read;
    // Keys a discovery call has answered for with a graph; a disabled discovery answers for none.
    std::set<ComponentKey> discovered;
    bool first_pass = true;
    std::size_t widenings = 0;
    // What every pass's retrieve said, handed on with the last pass.
    metadata::retrieve::RetrieveReport source_report;

    for (;;) {
        if (token.is_cancelled())
            return std::unexpected(close_continuation(continuation, WorkflowFailure::cancelled()));

        // Built before the selection is widened and kept unchanged until the end of the pass. The
        // continuation must record what was retrieved, not what was added afterwards, or the new
        // members would count as already present.
        CompareSelection manifest = settings.manifest_of(working);
        const std::set<std::string> object_names = settings.object_names_of(working);
        auto retrieved = core.metadata_retrieval(
            settings.source_org, settings.target_org, manifest, object_names, continuation ? &*continuation : nullptr,
            metadata::retrieve::RetrieveScope::Source, settings.api_version, token);
        if (!retrieved) return std::unexpected(close_continuation(continuation, std::move(retrieved.error())));
        RetrievedWorkspace pass = std::move(*retrieved);
        support::require(pass.workspace != nullptr, "a retrieve answers with the compare's workspace");
        // Merge first, then copy the total back: the pass that turns out to be the last must carry
        // the reports of all earlier ones, and the loop cannot know yet which pass that is.
        source_report.merge(pass.source_report);
        pass.source_report = source_report;
        // Usable only once this pass's retrieve has succeeded, because it closes the workspace
        // held by the pass. It refers to the pass by reference, so it must not be called after the
        // pass has been moved into an outcome.
        const auto fail = [&pass](WorkflowFailure failure) {
            return std::unexpected(close_preserving_workspace(pass.workspace, std::move(failure)));
        };
        const std::filesystem::path source_folder = pass.workspace->source_project() / kProjectMetadataFolder;

        // Read every selected type; only what no earlier pass read goes on to the rules, and only
        // what no discovery has answered for goes to discovery.
        Documents documents;
        std::set<ComponentKey> read_keys;
        std::vector<ComponentKey> undiscovered;
        // The selection is only read in this loop; the additions wait in their own collector until
        // the walk is over.
        for (const auto& [type, names] : working) {
            const metadata_types::TypeDescriptor& descriptor = type.descriptor();
            auto components = core.component_reading(type, source_folder);
            if (!components) return fail(std::move(components.error()));
            const auto list = lists.find(type);
            for (MetadataComponent& component : read_selected(std::move(*components), descriptor, names)) {
                read_keys.insert(component.key);
                // This test comes before the one for earlier reads on purpose. If pass 1 read A
                // while discovery was disabled and then added B, pass 2 asks discovery about A and
                // B but gives the rules only B's document.
                if (!discovered.contains(component.key)) undiscovered.push_back(component.key);
                if (previous_read.contains(component.key)) continue;
                // A type without a list is still read, checked for loss and sent to discovery;
                // only its document is dropped. The move comes last because the key is needed
                // above.
                if (list != lists.end()) documents[list->second].push_back(std::move(component));
            }
        }
        if (!first_pass) {
            // The selection only grows, so whatever was read once must be read again. A selected
            // name for which no component was found is not in this set and causes no failure here.
            for (const ComponentKey& key : previous_read) {
                if (!read_keys.contains(key)) return fail(WorkflowFailure::operation(kIncrementalRetrieveLostMessage));
            }
        }
        previous_read = std::move(read_keys);

        std::optional<ports::DependencyDiscovery> discovery;
        if (!undiscovered.empty()) {
            auto answered = core.dependency_discovery(settings.discovery_org, undiscovered, token);
            if (!answered) return fail(std::move(answered.error()));
            discovery = std::move(*answered);
            // A disabled discovery (a time-out, a failed query) may answer in a later pass.
            if (std::holds_alternative<dependency::DependencyGraph>(*discovery)) {
                discovered.insert(undiscovered.begin(), undiscovered.end());
            }
        }

        Additions additions;
        append_document_rules(additions, documents, working, warnings);
        additions.append(dependencies::object_child_additions(requested, working, settings.target_object_names));
        if (discovery) {
            if (auto* pass_graph = std::get_if<dependency::DependencyGraph>(&*discovery)) {
                for (std::string& warning : pass_graph->warnings)
                    dependency::push_warning(warnings, std::move(warning));
                // The first merge takes the graph over whole, so without this the moved-from
                // warning strings would end up in the accumulated graph.
                pass_graph->warnings.clear();
                // Must run before the merge, which moves the graph away.
                additions.append(dependencies::dependency_additions(*pass_graph, working));
                merge_analysis(graph, std::move(*pass_graph));
            } else {
                // The pass goes on with the rule additions alone. If those are empty too, the loop
                // ends here and discovery is not asked again.
                dependency::push_warning(warnings, std::get<ports::DiscoveryDisabled>(*discovery).reason);
            }
        }

        if (additions.empty()) return ExpansionOutcome{std::move(pass), widenings, ExpansionStop::NothingNew};
        // Tested before counting, so ten widenings allow eleven passes. The eleventh pass's
        // additions are dropped, and the working selection still matches what that pass retrieved.
        if (widenings == kMaxWidenings) {
            dependency::push_warning(warnings, fmt::format(fmt::runtime(kExpansionStoppedFormat), kMaxWidenings));
            return ExpansionOutcome{std::move(pass), widenings, ExpansionStop::WideningLimit};
        }
        ++widenings;
        for (const ComponentKey& key : additions.keys()) working[key.metadata_type].insert(key.name);

        if (token.is_cancelled()) return fail(WorkflowFailure::cancelled());
        // Hands the workspace on to the next pass, since the pass object ends with this iteration;
        // from here a cancellation or a failed retrieve closes it through the continuation.
        continuation = RetrieveContinuation{pass.workspace, std::move(manifest)};
        first_pass = false;
    }
}

}  // namespace ambrel::app::compare
