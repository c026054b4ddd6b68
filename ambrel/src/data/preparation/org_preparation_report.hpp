#pragma once

// The answer of an inspection or an application of the org preparation: the plan and, once
// applied, the outcome per object and side and the fields it deployed, and the one-line summary shown
// above them. Plain data.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "data/preparation/org_preparation_plan.hpp"
#include "data/preparation/preparation_outcome.hpp"
#include "data/preparation/preparation_side.hpp"

namespace ambrel::data::preparation {

struct OrgPreparationReport {
    OrgPreparationPlan plan;
    // Ordered by object name, then side; empty after an inspection.
    std::map<std::pair<std::string, PreparationSide>, PreparationOutcome> outcomes;
    bool applied = false;
    // Set when a cancel stopped the application after it had written to an org: the sentence that says
    // where (the outcomes are what was done until then).
    std::optional<std::string> interruption;
    // The objects whose own external-id field the application deployed, by side.
    std::set<std::pair<std::string, PreparationSide>> created_fields{};

    // The outcome of that object on that side; null when it has none.
    const PreparationOutcome* outcome(std::string_view object, PreparationSide side) const;
    // The key state of that row on that side as the report shows it: the plan's, except that a field
    // the application deployed is in place (`OwnFieldPresent`), whatever the plan said.
    KeyState key_state(const ObjectPreparation& row, PreparationSide side) const;

    // The plan's summary (`OrgPreparationPlan::summary`), except after an application in which some
    // object failed: the planned numbers would then claim work that was not done, so the text is
    // "Preparation failed for {} object(s); {} record(s) keyed. See each object's message." with the
    // number of objects that failed on either org and the records actually keyed; and after one that a
    // cancel stopped, its interruption sentence.
    std::string summary() const;

    bool operator==(const OrgPreparationReport&) const = default;
};

}  // namespace ambrel::data::preparation
