#pragma once

// What a complete permission transfer reports: one row per container and subject, and the notes that
// belong to no row but to the deploy's details. Plain data.

#include <string>
#include <vector>

#include "domain/fls.hpp"

namespace ambrel::deployment::fls_synchronizer {

struct FlsSyncOutcome {
    // Sorted by container, then subject.
    std::vector<domain::FlsResult> rows;
    // Complete sentences, such as a retrieve workspace that could not be removed once the documents
    // were deployed.
    std::vector<std::string> notes;

    friend bool operator==(const FlsSyncOutcome&, const FlsSyncOutcome&) = default;
};

}  // namespace ambrel::deployment::fls_synchronizer
