#pragma once

// The optional port that quick-deploys a validated job. The default (`unsupported`) ignores its
// arguments and fails at once with kind Validation and "Quick Deploy is not available in this
// configuration.". Callable from several threads at once.

#include <memory>
#include <string>
#include <string_view>

#include "app/ports/port_result.hpp"
#include "deployment/quick_deploy_answer.hpp"
#include "domain/cancellation.hpp"

namespace ambrel::app::ports {

inline constexpr std::string_view kQuickDeployUnsupported = "Quick Deploy is not available in this configuration.";

class QuickDeployDependencies {
public:
    virtual ~QuickDeployDependencies() = default;

    virtual PortResult<deployment::QuickDeployAnswer> quick_deployment(
        const std::string& job_id, const std::string& target_org, const domain::CancellationToken& token) const = 0;

    static std::shared_ptr<const QuickDeployDependencies> unsupported();
};

}  // namespace ambrel::app::ports
