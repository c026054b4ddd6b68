#pragma once

// The result of one single-package deploy: one result per row, the permission results, what the
// target reported, and whether the package reached a verdict of the target. Plain data.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/deployment.hpp"
#include "domain/fls.hpp"

namespace ambrel::deployment::single_package {

struct SinglePackageSummary {
    // Exactly one per input row, in input row order.
    std::vector<domain::ComponentDeploymentResult> component_results;
    // The results decided before the deploy, then those of the containers' pending grants.
    std::vector<domain::FlsResult> fls_results;
    // (tests run, test errors) as the target reported them.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> tests;
    std::optional<std::string> test_failures;
    std::optional<std::uint64_t> deployed_count;
    // What a successful validation leaves for a later quick deploy.
    std::optional<domain::QuickDeployTicket> quick_deploy;
    // The retry gate: true exactly when the package ended in success or in per-component failures
    // (or nothing had to be sent), a Failed Best Effort job included when every requested component
    // has a failure of its own and its test run reports neither a failure nor a code coverage warning
    // (`per_component_outcome`); false when the target rejected it as a whole or the command failed.
    // After a whole rejection every row carries the same message and retries would cut rows for
    // another row's failure, so retries run only when this is set.
    bool package_completed = false;
    // Set when the job was sent and left to the target (a cancel stopped the command once the job had
    // been sent, the job's one report found it still running, or no answer gave an outcome): the sentence
    // that says the target may still apply it (naming the job when it is known). Every row carries it too.
    std::optional<std::string> may_still_apply;
    // Notes for the deploy's details after its rows: what the call could not tidy up once the package
    // was sent (a permission retrieve folder left behind).
    std::vector<std::string> notes;

    bool operator==(const SinglePackageSummary&) const = default;
};

}  // namespace ambrel::deployment::single_package
