/*
 * Turns the names found in context definitions, decision tables and dataset links into new
 * selection keys. Each addition parses a document, tests the names it refers to and passes the
 * good ones to a KeyCollector over the caller's selection, whose take() gives the result. A
 * document that cannot be parsed, or a name that fails the test, leads to a warning and the work
 * goes on with the next one. Context definitions and decision tables share one step for their
 * objects, while dataset links follow a narrower rule.
 */
#include "app/dependencies/context_additions.hpp"

#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/wire_ids.hpp"
#include "metadata/references/context_reader.hpp"
#include "metadata/references/dataset_link_reader.hpp"
#include "metadata/references/decision_table_reader.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"

namespace ambrel::app::dependencies {

namespace {

using domain::ComponentKey;
using domain::MetadataComponent;
using metadata_types::MetadataType;

// How the object warning names the kind of document.
constexpr std::string_view kContextDefinitionLabel = "Context Definition";
constexpr std::string_view kDecisionTableLabel = "Decision Table";
constexpr std::string_view kDatasetLinkLabel = "Decision Table Dataset Link";

// The label fills the middle of the sentence, so the same text serves each kind of document
// handled here.
void warn_unparsed(dependency::WarningList& warnings, std::string_view label, const MetadataComponent& document) {
    dependency::push_warning(warnings, fmt::format("Could not parse {} '{}'; its dependencies were not followed.",
                                                   label, document.key.name));
}

void warn_object(dependency::WarningList& warnings, std::string_view object, std::string_view label,
                 const MetadataComponent& document) {
    dependency::push_warning(warnings, fmt::format("Object name '{}' referenced by {} '{}' {}", object, label,
                                                   document.key.name, kNotFollowedEnding));
}

// The objects of one document: the part before the first "." of each field path, and each object
// name as it stands; each added with its definition, or refused with the document's warning.
void add_document_objects(KeyCollector& keys, dependency::WarningList& warnings, const std::set<std::string>& fields,
                          const std::set<std::string>& object_names, std::string_view label,
                          const MetadataComponent& document) {
    // One set merges both sources, so an object is added or warned about once per document. With
    // the paths Account.Name and Account.Industry and the object name Account, the set holds just
    // Account. Its views point into the two argument sets, which must stay unchanged until the
    // loop below is done.
    std::set<std::string_view> objects(object_names.begin(), object_names.end());
    for (const std::string& path : fields) {
        // A path that does not split names no object and is passed over without a warning.
        if (const auto parts = metadata_types::split_once_dot(path)) objects.insert(parts->first);
    }
    for (const std::string_view object : objects) {
        if (!is_member_name(object)) {
            warn_object(warnings, object, label, document);
            continue;
        }
        keys.add_object_with_definition(object);
    }
}

}  // namespace

std::vector<ComponentKey> context_definition_additions(std::span<const MetadataComponent> contexts,
                                                       const compare::CompareSelection& selection,
                                                       dependency::WarningList& warnings, TypeLookup lookup) {
    // The type is looked up before any document is parsed, so an unknown type yields no keys and
    // no warnings, not even for the objects the documents name.
    const auto context_type = lookup(kContextDefinitionWireId);
    if (!context_type) return {};
    KeyCollector keys(selection);
    for (const MetadataComponent& context : contexts) {
        const auto references =
            metadata::references::context_reader::parse_context_references(context.key.name, context.document);
        if (!references) {
            warn_unparsed(warnings, kContextDefinitionLabel, context);
            continue;
        }
        // Objects come before context names to keep the documented order of warnings. The order of
        // the returned keys does not depend on it, because the collector sorts them.
        add_document_objects(keys, warnings, references->fields, references->objects, kContextDefinitionLabel, context);
        for (const std::string& name : references->context_definitions) {
            if (!is_member_name(name)) {
                dependency::push_warning(warnings, fmt::format("Context definition name '{}' referenced by '{}' {}",
                                                               name, context.key.name, kNotFollowedEnding));
                continue;
            }
            // A definition that names itself or another one already selected adds nothing here,
            // since the collector drops known keys.
            keys.add(*context_type, name);
        }
    }
    // take() can be called on an rvalue only, hence the move; the collector is not used again
    // afterwards.
    return std::move(keys).take();
}

// No type lookup is needed, unlike in the other two additions: the keys come from
// add_document_objects alone, which uses CustomField and the object's own definition type.
std::vector<ComponentKey> decision_table_additions(std::span<const MetadataComponent> tables,
                                                   const compare::CompareSelection& selection,
                                                   dependency::WarningList& warnings) {
    KeyCollector keys(selection);
    for (const MetadataComponent& table : tables) {
        const auto references = metadata::references::decision_table_reader::parse_decision_table_references(
            table.key.name, table.document);
        if (!references) {
            warn_unparsed(warnings, kDecisionTableLabel, table);
            continue;
        }
        add_document_objects(keys, warnings, references->fields, references->objects, kDecisionTableLabel, table);
    }
    return std::move(keys).take();
}

std::vector<ComponentKey> dataset_link_additions(std::span<const MetadataComponent> links,
                                                 const compare::CompareSelection& selection,
                                                 dependency::WarningList& warnings, TypeLookup lookup) {
    const auto decision_table_type = lookup(kDecisionTableWireId);
    if (!decision_table_type) return {};
    KeyCollector keys(selection);
    for (const MetadataComponent& link : links) {
        const auto references =
            metadata::references::dataset_link_reader::parse_dataset_link_references(link.key.name, link.document);
        if (!references) {
            warn_unparsed(warnings, kDatasetLinkLabel, link);
            continue;
        }
        // An absent table or a packaged one is skipped in silence. The packaged test comes before
        // the name test, so a packaged name never causes a warning.
        if (const auto& table = references->decision_table;
            table && !metadata_types::NamespacePolicy::is_packaged_generic_component(*table)) {
            if (is_member_name(*table)) {
                keys.add(*decision_table_type, *table);
            } else {
                dependency::push_warning(warnings, fmt::format("Decision table name '{}' referenced by '{}' {}", *table,
                                                               link.key.name, kNotFollowedEnding));
            }
        }
        // The source object is handled on its own, so a table that was missing, packaged or
        // refused does not keep the object from being added.
        if (const auto& object = references->source_object) {
            // There are three outcomes: a bad name is warned about, a valid name without a
            // definition type is dropped silently, and one with a definition type gives two keys.
            // add_object_with_definition would not do here, because it adds the CustomField key
            // even when there is no definition.
            if (!is_member_name(*object)) {
                warn_object(warnings, *object, kDatasetLinkLabel, link);
            } else if (const auto definition = metadata_types::object_definition_type(*object)) {
                keys.add(MetadataType::CustomField, *object);
                keys.add(*definition, *object);
            }
        }
    }
    return std::move(keys).take();
}

}  // namespace ambrel::app::dependencies
