/*
 * Walks the rows of a comparison in ten passes, grouped by the kind of document read, and turns
 * the references that the readers find into pairs of requiring and required key.
 * collect_delta_dependencies does the walking and gathers pairs and warning texts side by side;
 * the delta_dependency_pairs overloads run it, replay the texts into the caller's warning list and
 * hand over the pairs. The type lookup steers the work, since a pass is skipped when it cannot
 * name a type the pass depends on. Three passes read custom field documents, and two of these go
 * through the RowDocumentCache.
 */
#include "app/dependencies/delta_dependency_pairs.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "data/bundles/document/bundle_document.hpp"
#include "metadata/references/context_reader.hpp"
#include "metadata/references/custom_metadata_reader.hpp"
#include "metadata/references/dataset_link_reader.hpp"
#include "metadata/references/decision_table_reader.hpp"
#include "metadata/references/expression_set_reader.hpp"
#include "metadata/references/pricing_recipe_reader.hpp"
#include "metadata/references/value_set_reader.hpp"
#include "metadata/retrieve/selection.hpp"
#include "metadata_types/namespace_policy.hpp"

namespace ambrel::app::dependencies {

using domain::ComponentDifference;
using domain::ComponentKey;
using metadata_types::MetadataType;

namespace {

// The reader's failure text that means a record name without a type part.

struct PairSink {
    // Both members are borrowed, so a sink must not outlive the vector or the row it was built
    // from; the passes build one inside the loop body for the current row.
    std::vector<DependencyPair>& pairs;
    const ComponentKey& requiring;

    // The requiring key is copied into each pair, while the name is taken by value and moved, so a
    // caller that no longer needs its string can move it in. The method can be const because it
    // changes the vector behind the reference, not the sink.
    void add(MetadataType type, std::string name) const {
        pairs.emplace_back(requiring, ComponentKey{type, std::move(name)});
    }
    // An object name typed by its custom suffix; packaged and standard objects give nothing.
    void add_object(const std::string& object) const {
        // An object without a definition type is dropped without a warning, so a document that
        // names such objects alone gives no object pairs.
        if (const auto type = metadata_types::object_definition_type(object)) add(*type, object);
    }
};

// A named component may be followed: not packaged, and a valid member name.
bool passes_name_test(std::string_view name) {
    // A name that fails is dropped silently by the passes that call this. It guards value sets,
    // decision tables and pricing procedures; field names and the context definitions of pass 1 do
    // not go through it.
    return !metadata_types::NamespacePolicy::is_packaged_generic_component(name) && is_member_name(name);
}

// The head is the label of the document kind: "Decision Table" and "Rates" give "Could not parse
// Decision Table 'Rates'; its dependencies were not followed."
std::string unparsed_warning(std::string_view pattern_head, std::string_view name) {
    return fmt::format("Could not parse {} '{}'; its dependencies were not followed.", pattern_head, name);
}

// Collects a warning as given; whoever replays the list dedupes and caps it.
void warn(std::vector<std::string>& warnings, std::string_view pattern_head, std::string_view name) {
    warnings.push_back(unparsed_warning(pattern_head, name));
}

// A row of the type whose document is read.
bool is_read_of(const ComponentDifference& row, MetadataType type) {
    // The type alone is not enough: a row without a document would otherwise reach a parser and
    // could add a warning about a text that was not read.
    return row.key().metadata_type == type && carries_document(row);
}

// A type the lookup did not know matches no row, so pass 7 can test both of its row types even
// when one of them is unknown.
bool is_type(const ComponentDifference& row, const std::optional<MetadataType>& type) {
    return type && is_read_of(row, *type);
}

}  // namespace

bool carries_document(const ComponentDifference& row) noexcept {
    // This looks at the state of the row and not at the text, so a comparable row whose document
    // was read but is empty still goes to its parser.
    return row.change != domain::ChangeKind::NotComparable && !row.source_unread;
}

const std::expected<metadata::references::lookup_reader::LookupReferences, metadata::FieldReadError>&
RowDocumentCache::lookup(const ComponentDifference& row) {
    auto found = lookups_.find(&row.key());
    if (found == lookups_.end()) {
        // The whole result is stored, failures included, so a second call for the same row returns
        // the same error without parsing again. References to unordered_map elements survive
        // rehashing, so a returned reference stays valid while further rows are added.
        found = lookups_
                    .emplace(&row.key(), metadata::references::lookup_reader::parse_lookup_references(
                                             row.key().name, row.source.document))
                    .first;
    }
    return found->second;
}

const std::expected<metadata::references::rollup_reader::RollupReferences, metadata::FieldReadError>&
RowDocumentCache::rollup(const ComponentDifference& row) {
    // This map is separate from the lookup one because the result types differ: a field read by
    // both passes is parsed once by each reader, not once in total.
    auto found = rollups_.find(&row.key());
    if (found == rollups_.end()) {
        found = rollups_
                    .emplace(&row.key(), metadata::references::rollup_reader::parse_rollup_references(
                                             row.key().name, row.source.document))
                    .first;
    }
    return found->second;
}

// Passes 2, 4 and 5 each use this text, so one unreadable field can put it into the collected list
// up to three times.
std::string unparsed_custom_field_warning(std::string_view full_name) {
    return fmt::format("Could not parse custom field '{}'; its dependencies were not followed.", full_name);
}

std::expected<metadata::references::custom_metadata_reader::CustomMetadataReferences, metadata::FieldReadError>
parse_custom_metadata_references_reporting(std::string_view record_name, std::string_view document,
                                           dependency::WarningList& warnings) {
    auto references =
        metadata::references::custom_metadata_reader::parse_custom_metadata_references(record_name, document);
    if (!references) {
        // The two failures are told apart by searching the reader's message for its own constant
        // phrase. If the message stopped containing that phrase, a malformed record name would get
        // the general warning below.
        if (references.error().message().find(
                metadata::references::custom_metadata_reader::kMalformedRecordNameWords) != std::string::npos) {
            dependency::push_warning(warnings, fmt::format("Custom Metadata record name '{}' is not of the form "
                                                           "Type.Record; its dependencies were not followed.",
                                                           record_name));
        } else {
            dependency::push_warning(warnings, unparsed_warning("Custom Metadata record", record_name));
        }
    }
    return references;
}

std::optional<std::vector<ChildProduct>> read_child_bundles(std::string_view document) {
    auto parsed = data::bundles::document::parse_bundle_document(document);
    // An empty optional means the document was refused, which pass 10 reports; a bundle without
    // child products gives an empty vector instead, and no warning.
    if (!parsed) return std::nullopt;
    std::vector<ChildProduct> products;
    products.reserve(parsed->child_products.size());
    // The loop takes nodes by mutable reference so that names can be moved out of the parsed
    // document, which is local and discarded afterwards.
    for (data::bundles::document::ChildProductNode& node : parsed->child_products) {
        products.push_back(ChildProduct{std::move(node.name), node.bundle});
    }
    return products;
}

std::set<std::string> child_bundle_keys(std::span<const ComponentDifference> rows) {
    std::set<std::string> names;
    for (const ComponentDifference& row : rows) {
        // Rows are counted without asking whether they carry a document, so a bundle that cannot
        // be compared still counts as present, and a parent containing it gets a pair, not a
        // warning.
        if (row.key().metadata_type == MetadataType::ProductBundle) names.insert(row.key().name);
    }
    return names;
}

std::vector<std::string> expression_set_reference_keys(const std::set<std::string>& context_definitions) {
    std::vector<std::string> names;
    for (const std::string& name : context_definitions) {
        // The whole name must match the pattern, not just a part of it. Names that do not are left
        // out without a warning, and the rest keep the ascending order of the set.
        if (RE2::FullMatch(name, metadata::retrieve::OBJECT_API_NAME())) names.push_back(name);
    }
    return names;
}

std::vector<DependencyPair> delta_dependency_pairs(std::span<const ComponentDifference> rows,
                                                   dependency::WarningList& warnings,
                                                   const ChildBundleReader& child_bundles, TypeLookup lookup) {
    // The cache ends with this call; a caller that reads the same fields in other steps passes its
    // own cache to the other overload.
    RowDocumentCache cache;
    return delta_dependency_pairs(rows, warnings, cache, child_bundles, lookup);
}

std::vector<DependencyPair> delta_dependency_pairs(std::span<const ComponentDifference> rows,
                                                   dependency::WarningList& warnings, RowDocumentCache& cache,
                                                   const ChildBundleReader& child_bundles, TypeLookup lookup) {
    DeltaDependencies delta = collect_delta_dependencies(rows, cache, child_bundles, lookup);
    replay_delta_warnings(delta, warnings);
    // A member of a local is not moved implicitly on return, so without std::move the whole vector
    // would be copied.
    return std::move(delta.pairs);
}

// The delta is left unchanged, so one reading can be replayed into more than one list.
void replay_delta_warnings(const DeltaDependencies& delta, dependency::WarningList& warnings) {
    for (const std::string& warning : delta.warnings) dependency::push_warning(warnings, warning);
}

DeltaDependencies collect_delta_dependencies(std::span<const ComponentDifference> rows, RowDocumentCache& cache,
                                             const ChildBundleReader& child_bundles, TypeLookup lookup) {
    DeltaDependencies delta;
    std::vector<DependencyPair>& pairs = delta.pairs;
    std::vector<std::string>& warnings = delta.warnings;
    // CustomField and ProductBundle are named directly as enumerators, so they are not looked up
    // here; the types below may be missing from the catalogue and are tested before use.
    const auto context_definition = lookup("ContextDefinition");
    const auto global_value_set = lookup("GlobalValueSet");
    const auto decision_table = lookup("DecisionTable");
    const auto custom_metadata = lookup("CustomMetadata");
    const auto expression_set_definition = lookup("ExpressionSetDefinition");
    const auto expression_set_version = lookup("ExpressionSetDefinitionVersion");
    const auto pricing_recipe = lookup("PricingRecipe");
    const auto dataset_link = lookup("DecisionTableDatasetLink");

    // 1. Context definitions: their fields, objects and the context definitions they extend.
    if (context_definition) {
        // Each pass finishes all rows before the next one starts, which fixes the output order:
        // for custom fields A and B, the value set pairs of A and B come before the lookup filter
        // pairs of A.
        for (const ComponentDifference& row : rows) {
            if (!is_type(row, context_definition)) continue;
            const auto refs =
                metadata::references::context_reader::parse_context_references(row.key().name, row.source.document);
            if (!refs) {
                warn(warnings, "Context Definition", row.key().name);
                continue;
            }
            const PairSink sink{pairs, row.key()};
            for (const std::string& field : refs->fields) sink.add(MetadataType::CustomField, field);
            for (const std::string& object : refs->objects) sink.add_object(object);
            // These names are taken as the reader gives them, without the pattern test that pass 7
            // applies to context definitions.
            for (const std::string& name : refs->context_definitions) sink.add(*context_definition, name);
        }
    }
    // 2. The global value set of a custom field.
    if (global_value_set) {
        for (const ComponentDifference& row : rows) {
            if (!is_read_of(row, MetadataType::CustomField)) continue;
            const auto value_set = metadata::references::value_set_reader::parse_global_value_set_reference(
                row.key().name, row.source.document);
            if (!value_set) {
                warnings.push_back(unparsed_custom_field_warning(row.key().name));
                continue;
            }
            // There are two layers here: the outer result says whether the document could be
            // parsed, the inner one whether the field names a global value set at all. A field
            // without one gives neither pair nor warning.
            if (*value_set && passes_name_test(**value_set)) {
                PairSink{pairs, row.key()}.add(*global_value_set, **value_set);
            }
        }
    }
    // 3. Decision tables: their fields and objects.
    if (decision_table) {
        for (const ComponentDifference& row : rows) {
            if (!is_type(row, decision_table)) continue;
            const auto refs = metadata::references::decision_table_reader::parse_decision_table_references(
                row.key().name, row.source.document);
            if (!refs) {
                warn(warnings, "Decision Table", row.key().name);
                continue;
            }
            const PairSink sink{pairs, row.key()};
            for (const std::string& field : refs->fields) sink.add(MetadataType::CustomField, field);
            for (const std::string& object : refs->objects) sink.add_object(object);
        }
    }
    // 4. Lookup filter fields.
    for (const ComponentDifference& row : rows) {
        if (!is_read_of(row, MetadataType::CustomField)) continue;
        // Held by reference, since the cache owns the result. Just the filter fields become pairs
        // in this pass.
        const auto& refs = cache.lookup(row);
        if (!refs) {
            warnings.push_back(unparsed_custom_field_warning(row.key().name));
            continue;
        }
        for (const std::string& field : refs->filter_fields)
            PairSink{pairs, row.key()}.add(MetadataType::CustomField, field);
    }
    // 5. Roll-up summaries: the summarised field, then the filter fields.
    for (const ComponentDifference& row : rows) {
        if (!is_read_of(row, MetadataType::CustomField)) continue;
        const auto& refs = cache.rollup(row);
        // The two readers fail independently, so a field already reported by pass 4 is reported
        // again here with the same text.
        if (!refs) {
            warnings.push_back(unparsed_custom_field_warning(row.key().name));
            continue;
        }
        const PairSink sink{pairs, row.key()};
        if (refs->summarized_field) sink.add(MetadataType::CustomField, *refs->summarized_field);
        for (const std::string& field : refs->filter_fields) sink.add(MetadataType::CustomField, field);
    }
    // 6. The fields a custom metadata record gives values to.
    if (custom_metadata) {
        for (const ComponentDifference& row : rows) {
            if (!is_type(row, custom_metadata)) continue;
            // The helper writes to a WarningList, while the collector keeps plain texts, so a
            // temporary list catches the refusal and its entries are moved over. On success the
            // helper pushes nothing, so nothing is lost when the list is dropped.
            dependency::WarningList refusal;
            const auto refs = parse_custom_metadata_references_reporting(row.key().name, row.source.document, refusal);
            if (!refs) {
                warnings.insert(warnings.end(), std::make_move_iterator(refusal.begin()),
                                std::make_move_iterator(refusal.end()));
                continue;
            }
            for (const std::string& field : refs->fields)
                PairSink{pairs, row.key()}.add(MetadataType::CustomField, field);
        }
    }
    // 7. Expression sets and their versions: decision tables, then context definitions.
    if (decision_table && context_definition && (expression_set_definition || expression_set_version)) {
        for (const ComponentDifference& row : rows) {
            // One known row type is enough to enter this pass, but both target types must be
            // known. Definitions and versions share the label "Expression Set" in the warning.
            if (!is_type(row, expression_set_definition) && !is_type(row, expression_set_version)) continue;
            const auto refs = metadata::references::expression_set_reader::parse_expression_set_references(
                row.key().name, row.source.document);
            if (!refs) {
                warn(warnings, "Expression Set", row.key().name);
                continue;
            }
            const PairSink sink{pairs, row.key()};
            for (const std::string& table : refs->decision_tables) {
                if (passes_name_test(table)) sink.add(*decision_table, table);
            }
            // The returned vector lives until the loop ends and belongs to nobody else, so its
            // strings can be moved into the pairs.
            for (std::string& name : expression_set_reference_keys(refs->context_definitions)) {
                sink.add(*context_definition, std::move(name));
            }
        }
    }
    // 8. Pricing recipes: pricing procedures, then lookup tables.
    if (pricing_recipe && expression_set_definition && decision_table) {
        // All three types are required together: without ExpressionSetDefinition the lookup tables
        // of a recipe are not paired either.
        for (const ComponentDifference& row : rows) {
            if (!is_type(row, pricing_recipe)) continue;
            const auto refs = metadata::references::pricing_recipe_reader::parse_pricing_recipe_references(
                row.key().name, row.source.document);
            if (!refs) {
                warn(warnings, "Pricing Recipe", row.key().name);
                continue;
            }
            const PairSink sink{pairs, row.key()};
            // A pricing procedure is required as an ExpressionSetDefinition, and a lookup table
            // below as a DecisionTable.
            for (const std::string& name : refs->pricing_procedures) {
                if (passes_name_test(name)) sink.add(*expression_set_definition, name);
            }
            for (const std::string& name : refs->lookup_tables) {
                if (passes_name_test(name)) sink.add(*decision_table, name);
            }
        }
    }
    // 9. Decision table dataset links: the decision table.
    if (dataset_link && decision_table) {
        for (const ComponentDifference& row : rows) {
            if (!is_type(row, dataset_link)) continue;
            const auto refs = metadata::references::dataset_link_reader::parse_dataset_link_references(
                row.key().name, row.source.document);
            if (!refs) {
                warn(warnings, "Decision Table Dataset Link", row.key().name);
                continue;
            }
            // A link that names no decision table, or one that fails the name test, gives nothing
            // and no warning.
            if (refs->decision_table && passes_name_test(*refs->decision_table)) {
                PairSink{pairs, row.key()}.add(*decision_table, *refs->decision_table);
            }
        }
    }
    // 10. Product bundles: the child bundles they contain.
    if (child_bundles) {
        // Collected from all rows before the walk, so a child is found even when its row comes
        // after its parent's.
        const std::set<std::string> bundles = child_bundle_keys(rows);
        for (const ComponentDifference& row : rows) {
            if (!is_read_of(row, MetadataType::ProductBundle)) continue;
            const auto products = child_bundles(row.source.document);
            if (!products) {
                warn(warnings, "Product Bundle", row.key().name);
                continue;
            }
            for (const ChildProduct& product : *products) {
                // Products that are not bundles need no pair, and a bundle listing itself would
                // otherwise require itself.
                if (!product.bundle || product.name == row.key().name) continue;
                // With rows A and B, where A contains the bundles B and C, this gives the pair (A,
                // B) and the warning "Product bundle A contains bundle C, which is not in this
                // comparison."
                if (bundles.contains(product.name)) {
                    PairSink{pairs, row.key()}.add(MetadataType::ProductBundle, product.name);
                } else {
                    warnings.push_back(
                        fmt::format("Product bundle {} contains bundle {}, which is not in this "
                                    "comparison.",
                                    row.key().name, product.name));
                }
            }
        }
    }
    return delta;
}

}  // namespace ambrel::app::dependencies
