#pragma once

// The outcome of one metadata deploy as the deploy gateway reduces the CLI's answers to it, and the
// reading of a single answer (still running, or finished). Plain data.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "deployment/deploy_gateway/component_key.hpp"

namespace ambrel::deployment::deploy_gateway {

struct MetadataDeployResult {
    // The job ended successfully.
    struct Succeeded {
        // Trimmed; empty when the answer carried none.
        std::string job_id;
        bool run_tests_enabled = false;
        friend bool operator==(const Succeeded&, const Succeeded&) = default;
    };
    // Component failures of which at least one was tied to exactly one requested component.
    struct ComponentFailures {
        KeyedFailures failures;
        // The overall text of all failures.
        std::string message;
        // Some failure could not be tied to one requested component.
        bool has_unmatched = false;
        // Present when the job ended Failed or Canceled: the target rejected the package as a whole, so
        // no component deployed, whatever the failures name. The text says why (the failures, the
        // answer's own message, the Apex test failures and the code coverage, as far as given).
        std::optional<std::string> rejection;
        // With a rejection: the failures still give every row its own outcome, so the rejected rows may
        // be sent again. A Failed job free to keep what deployed ("rollbackOnError" false) in which
        // every requested component has a failure of its own, every failure is tied to a requested
        // component, and the test run reports no failure ("numberTestErrors" and "runTestResult" alike)
        // and no code coverage warning; a coverage check or a component that did not fail leaves it
        // false.
        bool per_component_outcome = false;
        // The requested components the answer's own successes list, each once, in the answer's order: a
        // row failed for another member of its object may say what the target answered of it.
        std::vector<MetadataComponentKey> listed_deployed{};
        friend bool operator==(const ComponentFailures&, const ComponentFailures&) = default;
    };
    // The job ended unsuccessfully and no component failure was tied; `failures` holds only code
    // coverage messages tied to one requested Apex class or trigger.
    struct Failed {
        std::string message;
        KeyedFailures failures;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // Nothing usable came back; the text is a complete user-facing message.
    struct Error {
        std::string message;
        // The job was sent and left to the target, which may have applied it or may still apply it, as the
        // text says: a cancel stopped the command once the job had been sent, the job's one report found it
        // still running, or the command (or the report) gave no outcome once the job had been sent.
        bool may_still_apply = false;
        friend bool operator==(const Error&, const Error&) = default;
    };

    std::variant<Succeeded, ComponentFailures, Failed, Error> value;

    friend bool operator==(const MetadataDeployResult&, const MetadataDeployResult&) = default;
};

// One answer read: the job still runs (its id), or it finished.
struct DeployResponse {
    struct Pending {
        std::string job_id;
        friend bool operator==(const Pending&, const Pending&) = default;
    };
    std::variant<Pending, MetadataDeployResult> value;

    friend bool operator==(const DeployResponse&, const DeployResponse&) = default;
};

}  // namespace ambrel::deployment::deploy_gateway
