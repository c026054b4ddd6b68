/*
 * Follows the references inside expression sets and pricing recipes and turns them into selection
 * keys. Each function first resolves the types it needs through the lookup and returns
 * empty-handed when a required one is unknown. It then goes document by document: parse, drop or
 * warn about names that cannot be followed, and add the rest to a KeyCollector. A name or document
 * that fails is skipped on its own, so the others still contribute. Warnings are pushed as the
 * loops run, which makes the order of the steps visible to the user.
 */
#include "app/dependencies/pricing_additions.hpp"

#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/wire_ids.hpp"
#include "metadata/adaptation/expression_set_version_status.hpp"
#include "metadata/references/expression_set_reader.hpp"
#include "metadata/references/pricing_recipe_reader.hpp"
#include "metadata_types/namespace_policy.hpp"

namespace ambrel::app::dependencies {

namespace {

using domain::ComponentKey;
using domain::MetadataComponent;
using metadata_types::MetadataType;

constexpr std::string_view kExpressionSetVersionWireId = "ExpressionSetDefinitionVersion";

// These labels fill the first placeholder of the recipe warnings, so changing one changes text the
// user reads.
constexpr std::string_view kProcedureLabel = "Procedure";
constexpr std::string_view kPricingDecisionTableLabel = "Decision table";

// Shared by the root check and the reference parse, so both failures give the same text for a
// document and the list can fold them into one entry.
void warn_unparsed_expression_set(dependency::WarningList& warnings, const MetadataComponent& document) {
    dependency::push_warning(warnings, fmt::format("Could not parse Expression Set '{}'; its dependencies were not "
                                                   "followed.",
                                                   document.key.name));
}

// The definition a version belongs to, from its root child "expressionSetDefinition".
void add_version_definition(KeyCollector& keys, dependency::WarningList& warnings, MetadataType definition_type,
                            const MetadataComponent& version) {
    namespace status = metadata::adaptation::expression_set_version_status;
    // The result has two layers: an empty outer value means the document could not be read and
    // earns a warning, while an empty inner value means the element is absent, which is accepted
    // silently.
    const auto child = status::root_child(version.document, status::kDefinitionElement);
    if (!child) {
        warn_unparsed_expression_set(warnings, version);
        return;
    }
    if (!*child) return;
    const std::string& name = (*child)->text;
    // Tested before validity, so a packaged name is dropped quietly and never reported as invalid.
    if (metadata_types::NamespacePolicy::is_packaged_generic_component(name)) return;
    if (!status::is_valid_definition_name(name)) {
        dependency::push_warning(warnings, fmt::format("Expression Set Definition name '{}' referenced by '{}' {}",
                                                       name, version.key.name, kNotFollowedEnding));
        return;
    }
    keys.add(definition_type, name);
}

}  // namespace

std::vector<ComponentKey> expression_set_additions(std::span<const MetadataComponent> expression_sets,
                                                   const compare::CompareSelection& selection,
                                                   dependency::WarningList& warnings, TypeLookup lookup) {
    const auto decision_table_type = lookup(kDecisionTableWireId);
    const auto context_type = lookup(kContextDefinitionWireId);
    // Both types are required even for a document that refers to just one of them. The two lookups
    // that follow are optional and only control the step for versions.
    if (!decision_table_type || !context_type) return {};
    const auto definition_type = lookup(kExpressionSetDefinitionWireId);
    const auto version_type = lookup(kExpressionSetVersionWireId);

    KeyCollector keys(selection);
    for (const MetadataComponent& document : expression_sets) {
        // The optionals are checked first because the comparison dereferences version_type and the
        // call dereferences definition_type.
        if (definition_type && version_type && document.key.metadata_type == *version_type) {
            // Runs in addition to the reference parse below, not instead of it: a version can add
            // its definition and its tables, and a failure here does not end the iteration.
            add_version_definition(keys, warnings, *definition_type, document);
        }
        const auto references = metadata::references::expression_set_reader::parse_expression_set_references(
            document.key.name, document.document);
        if (!references) {
            warn_unparsed_expression_set(warnings, document);
            continue;
        }
        // Tables come before contexts, which fixes the order of their warnings; the order of the
        // returned keys does not depend on it.
        for (const std::string& name : references->decision_tables) {
            if (metadata_types::NamespacePolicy::is_packaged_generic_component(name)) continue;
            if (!is_member_name(name)) {
                dependency::push_warning(warnings, fmt::format("Decision table name '{}' referenced by '{}' {}", name,
                                                               document.key.name, kNotFollowedEnding));
                continue;
            }
            keys.add(*decision_table_type, name);
        }
        // The reader already leaves standard contexts out; no packaged test applies here.
        for (const std::string& name : references->context_definitions) {
            if (!is_member_name(name)) {
                dependency::push_warning(warnings, fmt::format("Context definition name '{}' referenced by '{}' {}",
                                                               name, document.key.name, kNotFollowedEnding));
                continue;
            }
            keys.add(*context_type, name);
        }
    }
    return std::move(keys).take();
}

std::vector<ComponentKey> pricing_recipe_additions(std::span<const MetadataComponent> recipes,
                                                   const compare::CompareSelection& selection,
                                                   dependency::WarningList& warnings, TypeLookup lookup) {
    const auto definition_type = lookup(kExpressionSetDefinitionWireId);
    const auto decision_table_type = lookup(kDecisionTableWireId);
    // Checked before the recipes are read, so with either type unknown no warning is recorded.
    if (!definition_type || !decision_table_type) return {};

    KeyCollector keys(selection);
    for (const MetadataComponent& recipe : recipes) {
        const auto references = metadata::references::pricing_recipe_reader::parse_pricing_recipe_references(
            recipe.key.name, recipe.document);
        if (!references) {
            dependency::push_warning(warnings, fmt::format("Could not parse Pricing Recipe '{}'; its dependencies "
                                                           "were not followed.",
                                                           recipe.key.name));
            continue;
        }
        // Built anew for each recipe because it captures the current recipe by reference for the
        // warning text. Both kinds of reference share the same rules and differ only in label and
        // key type.
        const auto follow = [&](const std::set<std::string>& names, std::string_view label, MetadataType type) {
            for (const std::string& name : names) {
                if (metadata_types::NamespacePolicy::is_packaged_generic_component(name)) continue;
                if (!is_member_name(name)) {
                    dependency::push_warning(warnings, fmt::format("{} name '{}' referenced by Pricing Recipe '{}' {}",
                                                                   label, name, recipe.key.name, kNotFollowedEnding));
                    continue;
                }
                keys.add(type, name);
            }
        };
        // A procedure is selected as an expression set definition: "Base_Price" becomes the key
        // (ExpressionSetDefinition, "Base_Price"), though a warning would call it a "Procedure".
        follow(references->pricing_procedures, kProcedureLabel, *definition_type);
        follow(references->lookup_tables, kPricingDecisionTableLabel, *decision_table_type);
    }
    return std::move(keys).take();
}

}  // namespace ambrel::app::dependencies
