// The fixed-failure defaults of the optional port groups: each ignores its arguments (the token is not
// polled) and fails at once.

#include "app/ports/login.hpp"
#include "app/ports/preparation.hpp"
#include "app/ports/procedure_versions.hpp"
#include "app/ports/quick_deploy.hpp"
#include "app/ports/tracking.hpp"

namespace ambrel::app::ports {

namespace {

// Builds the one-message failure of kind Validation shared by four of the five defaults here. The
// procedure version default does not use it, because its failures have kind Operation.
WorkflowFailure validation(std::string_view message) {
    return WorkflowFailure::single(FailureKind::Validation, message);
}

// Like the other defaults below, it has no fields, so concurrent calls share nothing that could
// change and need no lock. It sits in the unnamed namespace, so other files can get one only
// through `unsupported()`.
class UnsupportedTracking final : public TrackingDependencies {
public:
    PortResult<std::map<std::string, std::string>> target_field_reading(
        const endpoint::DeployEndpoint&, const std::set<std::string>&, const std::string&,
        const domain::CancellationToken&) const override {
        // The failure travels as a value in the result, so a caller handles a port that is not
        // configured on the same path as a port call that failed.
        return std::unexpected(validation(kTrackingUnsupported));
    }
};

class UnsupportedQuickDeploy final : public QuickDeployDependencies {
public:
    PortResult<deployment::QuickDeployAnswer> quick_deployment(const std::string&, const std::string&,
                                                               const domain::CancellationToken&) const override {
        return std::unexpected(validation(kQuickDeployUnsupported));
    }
};

class UnsupportedLogin final : public LoginDependencies {
public:
    PortResult<cli::CreatedOrgAlias> alias_login(const std::string&, const std::string&,
                                                 const std::vector<endpoint::OrgAlias>&,
                                                 const domain::CancellationToken&) const override {
        return std::unexpected(validation(kLoginUnsupported));
    }
};

// Inspection and application give the same message, so a caller that goes straight to the
// application gets the same answer as one that inspects first.
class UnsupportedPreparation final : public PreparationDependencies {
public:
    PortResult<data::preparation::OrgPreparationReport> preparation_inspection(
        const std::string&, const std::string&, const domain::CancellationToken&) const override {
        return std::unexpected(validation(kPreparationUnsupported));
    }
    PortResult<data::preparation::OrgPreparationReport> preparation_application(
        const std::string&, const std::string&, const domain::CancellationToken&) const override {
        return std::unexpected(validation(kPreparationUnsupported));
    }
};

// The kind is Operation here, unlike the Validation of the other defaults, so code that branches
// on the failure kind treats this port differently even though the message has the same form.
class UnsupportedProcedureVersions final : public ProcedureVersionDependencies {
public:
    PortResult<std::vector<ExpressionSetVersionRecord>> expression_set_version_listing(
        const std::string&, const std::string&, const domain::CancellationToken&) const override {
        return std::unexpected(WorkflowFailure::operation(kProcedureVersionsUnsupported));
    }
    // The result has no value to carry, so the error is the only sign that no version was
    // switched. The `active` flag is ignored too: activating and deactivating fail alike.
    PortResult<void> expression_set_version_activation(const std::string&, const std::string&, const std::string&, bool,
                                                       const domain::CancellationToken&) const override {
        return std::unexpected(WorkflowFailure::operation(kProcedureVersionsUnsupported));
    }
};

}  // namespace

// Defined here and not in the header because the concrete class is visible only in this file. Each
// call makes a new object that the caller owns through the base type; as it has no state, one
// instance may be shared or several made with the same effect.
std::shared_ptr<const TrackingDependencies> TrackingDependencies::unsupported() {
    return std::make_shared<UnsupportedTracking>();
}

std::shared_ptr<const QuickDeployDependencies> QuickDeployDependencies::unsupported() {
    return std::make_shared<UnsupportedQuickDeploy>();
}

std::shared_ptr<const LoginDependencies> LoginDependencies::unsupported() {
    return std::make_shared<UnsupportedLogin>();
}

std::shared_ptr<const PreparationDependencies> PreparationDependencies::unsupported() {
    return std::make_shared<UnsupportedPreparation>();
}

std::shared_ptr<const ProcedureVersionDependencies> ProcedureVersionDependencies::unsupported() {
    return std::make_shared<UnsupportedProcedureVersions>();
}

}  // namespace ambrel::app::ports
