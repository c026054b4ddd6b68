/*
 * Gives reference parsers with different result types a single call form, so that a test can loop
 * over them. Calling an entry's parse runs the real reader; flatten() then passes on the error's
 * message or lets the entry's inner lambda list the result through add(), and sorts what was
 * listed. The entries also carry the markup and the wrong-root reason that a generic test needs,
 * while document() and failure() build the input and the expected failure text around them. The
 * table is built on the first call of all_parsers() and is read-only and shared after that.
 */
#include "parsers_under_test.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "metadata/references/context_reader.hpp"
#include "metadata/references/custom_metadata_reader.hpp"
#include "metadata/references/dataset_link_reader.hpp"
#include "metadata/references/decision_table_reader.hpp"
#include "metadata/references/expression_set_reader.hpp"
#include "metadata/references/lookup_reader.hpp"
#include "metadata/references/permission_set_group_reader.hpp"
#include "metadata/references/pricing_recipe_reader.hpp"
#include "metadata/references/rollup_reader.hpp"
#include "metadata/references/value_set_reader.hpp"

namespace ambrel::metadata::testing {

namespace {

// Appends without clearing, so an entry can call it once for each part. An empty set adds nothing:
// the part then leaves no trace in the output. For part "filter" and the values A and B it adds
// "filter:A" and "filter:B".
void add(std::vector<std::string>& out, std::string_view part, const std::set<std::string>& values) {
    for (const std::string& value : values) out.push_back(fmt::format("{}:{}", part, value));
}

// An absent value adds nothing, while a present but empty one would add the part with a bare
// colon. The type of the result's member picks the overload, so the lambdas below call add() alike
// for sets and optional values.
void add(std::vector<std::string>& out, std::string_view part, const std::optional<std::string>& value) {
    if (value) out.push_back(fmt::format("{}:{}", part, *value));
}

// flatten_result runs on success alone and gets the empty output first, then the result. It may
// add texts in any order.
template <typename Result, typename Flatten>
Flattened flatten(const std::expected<Result, FieldReadError>& result, Flatten flatten_result) {
    // Just the message is kept; callers can no longer ask which form the error had.
    if (!result) return std::unexpected(result.error().message());
    std::vector<std::string> out;
    flatten_result(out, *result);
    // Sorting goes across the parts and not by the order of the add() calls. For an expression set
    // "context:B" comes before "table:A", although the tables are added first, so expected lists
    // must be sorted as texts too.
    std::sort(out.begin(), out.end());
    return out;
}

// For readers that accept one root name. The expression set entry writes out its own reason
// because it accepts two.
std::string single_root(std::string_view root) { return fmt::format("root element must be {}", root); }

}  // namespace

// root appears in both the start and the end tag, so it must be a bare element name without
// attributes. body is inserted as markup and starts on the third line of the text. The newlines
// around it mean that the root holds white space even when body is empty, so a self-closed root
// has to be written by hand.
std::string document(std::string_view root, std::string_view body) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<{} xmlns=\"{}\">\n{}\n</{}>\n", root, kMetadataNs,
                       body, root);
}

// For example, "Group" and "unknown entity: nbsp" give "Invalid metadata in Group: unknown entity:
// nbsp".
std::string failure(std::string_view full_name, std::string_view reason) {
    return fmt::format("Invalid metadata in {}: {}", full_name, reason);
}

const std::vector<ParserUnderTest>& all_parsers() {
    // A local static is initialized once, on first use, so the table does not depend on the order
    // in which other files set up their globals. The string views point at literals, which last as
    // long as the program. In each entry the closing markup must undo the opening markup in
    // reverse order, or the document around a value is not well formed.
    static const std::vector<ParserUnderTest> parsers = {
        {"rollup", "CustomField", single_root("CustomField"), "<summarizedField>", "</summarizedField>",
         [](std::string_view n, std::string_view t) {
             return flatten(references::rollup_reader::parse_rollup_references(n, t), [](auto& out, const auto& r) {
                 add(out, "key", r.summary_foreign_key);
                 add(out, "summarized", r.summarized_field);
                 add(out, "filter", r.filter_fields);
             });
         }},
        {"lookup", "CustomField", single_root("CustomField"), "<referenceTo>", "</referenceTo>",
         [](std::string_view n, std::string_view t) {
             // CustomField is the root for the rollup, lookup and value set readers, so a document
             // made for one of them has an accepted root for the other two as well.
             return flatten(references::lookup_reader::parse_lookup_references(n, t), [](auto& out, const auto& r) {
                 add(out, "object", r.referenced_objects);
                 add(out, "filter", r.filter_fields);
             });
         }},
        {"value set", "CustomField", single_root("CustomField"), "<valueSet><valueSetName>",
         "</valueSetName></valueSet>",
         [](std::string_view n, std::string_view t) {
             // The success value is itself what add() takes, with no struct around it, so it is
             // passed on whole.
             return flatten(references::value_set_reader::parse_global_value_set_reference(n, t),
                            [](auto& out, const auto& r) { add(out, "value set", r); });
         }},
        {"custom metadata", "CustomMetadata", single_root("CustomMetadata"), "<values><field>", "</field></values>",
         [](std::string_view n, std::string_view t) {
             // type_object_name is left out, so a record without custom fields flattens to an
             // empty list. The full name must have the form Type.Record, such as Region.West; with
             // a plain name this entry fails before the text matters.
             return flatten(references::custom_metadata_reader::parse_custom_metadata_references(n, t),
                            [](auto& out, const auto& r) { add(out, "field", r.fields); });
         }},
        {"pricing recipe", "PricingRecipe", single_root("PricingRecipe"), "<defaultPricingProcedureDeveloperName>",
         "</defaultPricingProcedureDeveloperName>",
         [](std::string_view n, std::string_view t) {
             return flatten(references::pricing_recipe_reader::parse_pricing_recipe_references(n, t),
                            [](auto& out, const auto& r) {
                                add(out, "procedure", r.pricing_procedures);
                                add(out, "lookup table", r.lookup_tables);
                            });
         }},
        {"permission set group", "PermissionSetGroup", single_root("PermissionSetGroup"), "<permissionSets>",
         "</permissionSets>",
         [](std::string_view n, std::string_view t) {
             return flatten(references::permission_set_group_reader::parse_permission_set_group_references(n, t),
                            [](auto& out, const auto& r) { add(out, "permission set", r); });
         }},
        {"expression set", "ExpressionSetDefinitionVersion",
         "root element must be ExpressionSetDefinition or ExpressionSetDefinitionVersion", "<contextDefinitions>",
         "</contextDefinitions>",
         [](std::string_view n, std::string_view t) {
             return flatten(references::expression_set_reader::parse_expression_set_references(n, t),
                            [](auto& out, const auto& r) {
                                add(out, "table", r.decision_tables);
                                add(out, "context", r.context_definitions);
                            });
         }},
        {"context", "ContextDefinition", single_root("ContextDefinition"), "<contextNodeMappings><object>",
         "</object></contextNodeMappings>",
         [](std::string_view n, std::string_view t) {
             // The full name affects the result here: a mapped definition with that same name is
             // dropped. The counted value is judged as well, so Invoice__c gives
             // "object:Invoice__c" while Account gives nothing.
             return flatten(references::context_reader::parse_context_references(n, t), [](auto& out, const auto& r) {
                 add(out, "field", r.fields);
                 add(out, "object", r.objects);
                 add(out, "context", r.context_definitions);
             });
         }},
        {"decision table", "DecisionTable", single_root("DecisionTable"), "<sourceObject>", "</sourceObject>",
         [](std::string_view n, std::string_view t) {
             // The counted element alone can yield an object but no field, since a field also
             // needs a parameter or a source criterion.
             return flatten(references::decision_table_reader::parse_decision_table_references(n, t),
                            [](auto& out, const auto& r) {
                                add(out, "field", r.fields);
                                add(out, "object", r.objects);
                            });
         }},
        {"dataset link", "DecisionTableDatasetLink", single_root("DecisionTableDatasetLink"), "<decisionTableName>",
         "</decisionTableName>",
         [](std::string_view n, std::string_view t) {
             // Each part holds at most one value, so repeating the counted element gives the last
             // non-empty value and not several texts.
             return flatten(references::dataset_link_reader::parse_dataset_link_references(n, t),
                            [](auto& out, const auto& r) {
                                add(out, "decision table", r.decision_table);
                                add(out, "source object", r.source_object);
                            });
         }},
    };
    return parsers;
}

}  // namespace ambrel::metadata::testing
