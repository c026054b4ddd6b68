#pragma once

// What the automatic fix of the target health check deleted and what the target refused, and, for a
// fix that a cancel stopped once it had begun to delete, what was left. Plain data.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ambrel::data::bundles::transfer {

// Where a cancel stopped a fix.
struct FixStop {
    // Ids over all groups, duplicates counted.
    std::uint64_t total = 0;
    // The Ids of the delete request under way when the cancel was noticed (the target may have deleted
    // them), in request order; empty when it was noticed between requests.
    std::vector<std::string> in_flight;
    // The Ids never sent, in the order given.
    std::vector<std::string> not_sent;

    bool operator==(const FixStop&) const = default;
};

struct FixOutcome {
    // Object name to the records the target reported as deleted.
    std::map<std::string, std::uint64_t> deleted;
    // Record id to the reason; a later reason for the same id replaces an earlier one.
    std::map<std::string, std::string> refused;
    // Set when a cancel stopped the fix; the counts above are what was known then.
    std::optional<FixStop> stopped;

    bool operator==(const FixOutcome&) const = default;
};

}  // namespace ambrel::data::bundles::transfer
