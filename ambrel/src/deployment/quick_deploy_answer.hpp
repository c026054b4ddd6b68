#pragma once

// The answer of a quick deploy of a validated job: one row per component and whether the whole
// deploy succeeded. Plain data.

#include <optional>
#include <string>
#include <vector>

namespace ambrel::deployment {

// One component row of a quick deploy's answer.
struct QuickDeployComponent {
    // The Metadata API type name.
    std::string type;
    std::string full_name;
    std::string message;
    bool success = false;
    bool created = false;
    bool operator==(const QuickDeployComponent&) const = default;
};

// The components of a quick deploy and whether it succeeded as a whole.
struct QuickDeployAnswer {
    std::vector<QuickDeployComponent> components;
    bool succeeded = false;
    // Set, with no components, when the command was sent but gave no outcome: the sentence that says
    // the org may have applied the job or may still apply it, naming the job.
    std::optional<std::string> may_still_apply;
    // Set, with no components, when the org refused the sign-in, so nothing was sent: the CLI's words. The
    // validated job is untouched.
    std::optional<std::string> not_sent{};
    bool operator==(const QuickDeployAnswer&) const = default;
};

}  // namespace ambrel::deployment
