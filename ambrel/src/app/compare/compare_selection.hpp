#pragma once

// The selection a compare works on and what one retrieve of a compare hands to the next. Plain data.
//
// A selection maps each metadata type to its member names; for CustomField the names are object API
// names standing for all custom fields of that object, for every other type a name is the full name
// of one component. The selection the user made is never changed: a compare widens a copy of it.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "domain/component_key.hpp"
#include "metadata/retrieve/retrieve_command.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "metadata_types/metadata_type.hpp"

namespace ambrel::app::compare {

using CompareSelection = std::map<metadata_types::MetadataType, std::set<std::string>>;

// The number of member names over every type of the selection.
inline std::uint64_t member_count(const CompareSelection& selection) {
    std::uint64_t count = 0;
    for (const auto& [type, names] : selection) count += names.size();
    return count;
}

// An ordered set of row keys, as the review selects them.
using SelectedKeys = std::set<domain::ComponentKey>;

// What one retrieve of a compare hands to the next, so that the next works in the same workspace and
// fetches only what is new. Releasing it releases one share of the workspace, never removes it.
struct RetrieveContinuation {
    std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace;
    // What has already been retrieved into the workspace.
    CompareSelection retrieved;
};

// The result of a retrieve: the compare's workspace (made by the first retrieve, the same one after)
// and the selected object-scoped names that the target lacks.
struct RetrievedWorkspace {
    std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace;
    std::set<std::string> missing_objects;
    // What the retrieves of each side said besides their files (the members they did not give, their
    // problems): a port fills the side it retrieved; the compare gathers them over its retrieves.
    metadata::retrieve::RetrieveReport source_report = {};
    metadata::retrieve::RetrieveReport target_report = {};
};

}  // namespace ambrel::app::compare
