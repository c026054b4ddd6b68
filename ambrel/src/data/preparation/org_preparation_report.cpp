/*
 * Answers per object and side what an application did, laying the fields it deployed over the key
 * states that the plan recorded.
 */
#include "data/preparation/org_preparation_report.hpp"

namespace ambrel::data::preparation {

const PreparationOutcome* OrgPreparationReport::outcome(std::string_view object_api_name, PreparationSide side) const {
    const auto found = outcomes.find(std::pair{std::string(object_api_name), side});
    // The pointer leads into the map and is valid only while that entry exists.
    return found == outcomes.end() ? nullptr : &found->second;
}

KeyState OrgPreparationReport::key_state(const ObjectPreparation& row, PreparationSide side) const {
    if (created_fields.contains(std::pair{std::string(row.object_api_name), side})) {
        return KeyState{KeyState::OwnFieldPresent{}};
    }
    return side == PreparationSide::Source ? row.source_state : row.target_state;
}

}  // namespace ambrel::data::preparation
