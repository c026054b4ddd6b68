/*
 * Filters and checks the selections, maps from metadata type to member names, that decide what a
 * manifest asks for. Stripping comes first and validation works on its result; the narrowing
 * functions then derive what one side has to fetch. Each of them builds a new map and leaves out
 * types without names, so empty() on a result means that there is nothing to fetch. The inputs are
 * not modified.
 */
#include "metadata/retrieve/selection.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "cli/catalog_results.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"

namespace ambrel::metadata::retrieve {
namespace {

using metadata_types::MetadataType;

MetadataRetrieveError invalid_name(std::string_view name) {
    return MetadataRetrieveError::invalid_input(fmt::format("Invalid Salesforce object API name: {}", name));
}

}  // namespace

const re2::RE2& OBJECT_API_NAME() {
    // The function-local static is built once on first use, and the language makes that
    // initialisation thread-safe. Both anchors force a match of the whole name: Foo__c matches,
    // while 1Foo, _Foo and an empty name do not.
    static const re2::RE2 pattern("^[A-Za-z][A-Za-z0-9_]*$");
    return pattern;
}

bool is_object_api_name(std::string_view name) { return metadata_types::is_object_api_name(name); }

// A type mapped to an empty set does not count, so this can be false for a map that is not
// empty().
bool has_members(const Selection& selection) {
    for (const auto& [type, names] : selection) {
        if (!names.empty()) return true;
    }
    return false;
}

// Drops two types entirely and, from the remaining types, the names that count as standard tabs. A
// type whose names all go is dropped as well.
Selection strip_documentless_members(const Selection& selection) {
    Selection stripped;
    for (const auto& [type, names] : selection) {
        if (type == MetadataType::ProductBundle || type == MetadataType::ConstraintModel) continue;
        std::set<std::string> kept;
        for (const std::string& name : names) {
            if (!metadata_types::NamespacePolicy::is_standard_tab_name(name)) kept.insert(kept.end(), name);
        }
        if (!kept.empty()) stripped.emplace(type, std::move(kept));
    }
    return stripped;
}

// Stops at the first problem, aliases before names. Both aliases must be valid even if only one
// side will be retrieved.
std::expected<void, MetadataRetrieveError> validate_inputs(std::string_view source_alias, std::string_view target_alias,
                                                           const Selection& selection, const ObjectNames& present) {
    if (text::is_blank(source_alias)) return std::unexpected(MetadataRetrieveError::invalid_input(kSourceAliasBlank));
    if (text::is_blank(target_alias)) return std::unexpected(MetadataRetrieveError::invalid_input(kTargetAliasBlank));
    // An alias travels as one argument; a control character (a NUL above all) must never reach the CLI.
    if (text::contains_control(source_alias) || text::contains_control(target_alias)) {
        return std::unexpected(MetadataRetrieveError::invalid_input(cli::catalogs::kAliasControlRefusal));
    }
    for (const auto& [type, names] : selection) {
        for (const std::string& name : names) {
            if (!metadata_types::is_valid_member_name(type, name)) return std::unexpected(invalid_name(name));
        }
    }
    // The present set is held to the object name rule too, so one malformed entry there rejects
    // the call even when it was not selected.
    for (const std::string& name : present) {
        if (!is_object_api_name(name)) return std::unexpected(invalid_name(name));
    }
    return {};
}

// Picks the types whose member names are compared with object names. CustomField belongs here
// because its entries are treated as object names, not as names of single fields.
bool is_object_listed(MetadataType type) {
    return type == MetadataType::CustomField || type == MetadataType::CustomObject ||
           type == MetadataType::CustomMetadataType || type == MetadataType::PlatformEvent;
}

// The union removes repeats: Account listed under both CustomField and CustomObject appears once.
ObjectNames selected_objects(const Selection& selection) {
    ObjectNames objects;
    for (const auto& [type, names] : selection) {
        if (is_object_listed(type)) objects.insert(names.begin(), names.end());
    }
    return objects;
}

// Names of object-listed types survive only if present; other types are copied whole. With Account
// present, CustomObject {Account, Foo__c} becomes {Account}, whatever happens to the other
// entries.
Selection target_scoped(const Selection& selection, const ObjectNames& present) {
    Selection scoped;
    for (const auto& [type, names] : selection) {
        if (!is_object_listed(type)) {
            if (!names.empty()) scoped.emplace(type, names);
            continue;
        }
        std::set<std::string> kept;
        for (const std::string& name : names) {
            if (present.contains(name)) kept.insert(kept.end(), name);
        }
        if (!kept.empty()) scoped.emplace(type, std::move(kept));
    }
    return scoped;
}

// Compares within each type, so Account already retrieved as CustomObject is still missing when it
// is selected under CustomField.
Selection manifest_delta(const Selection& selection, const Selection& already_retrieved) {
    Selection delta;
    for (const auto& [type, names] : selection) {
        const auto done = already_retrieved.find(type);
        std::set<std::string> missing;
        for (const std::string& name : names) {
            // The end check must come first, since a type that was never retrieved has no entry to
            // dereference.
            if (done == already_retrieved.end() || !done->second.contains(name)) missing.insert(missing.end(), name);
        }
        if (!missing.empty()) delta.emplace(type, std::move(missing));
    }
    return delta;
}

// Makes the same choice by scope as retrieve_delta but does not strip the selection itself. Pass a
// stripped one, or a selection of only ProductBundle members counts as work although the retrieve
// would fetch nothing.
bool retrieve_delta_is_empty(const Selection& already_retrieved, const Selection& selection, const ObjectNames& present,
                             RetrieveScope scope) {
    if (scope != RetrieveScope::Source) return target_scoped(selection, present).empty();
    return manifest_delta(selection, already_retrieved).empty();
}

}  // namespace ambrel::metadata::retrieve
