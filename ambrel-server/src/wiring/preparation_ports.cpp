/*
 * Carries org preparation between the application service and the Salesforce CLI. A request enters
 * the dependencies object in the unnamed namespace, which passes the shared adapter to the
 * orchestrator; the orchestrator then works through the adapter's port methods. The reads build a
 * short-lived catalogue over the shared gateway for each call, so no result is kept between calls.
 * The two writes follow one order: open a workspace, run the write under its root, close the
 * workspace, and only then decide which error to answer.
 */
#include "wiring/preparation_ports.hpp"

#include <utility>

#include "cli/describe.hpp"
#include "cli/record_keys.hpp"
#include "data/field_deploy/field_deploy.hpp"
#include "data/orchestrator/orchestrator.hpp"
#include "data/permission_carrier/profile_carrier.hpp"
#include "deployment/deploy_gateway/gateway.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "wiring/failure_mapping.hpp"
#include "wiring/wiring_context.hpp"

namespace ambrel::server::wiring {
namespace {

using app::WorkflowFailure;
using app::ports::PortResult;
using data::preparation::KeyFillResult;
using data::preparation::OrgPreparationReport;
using metadata::retrieve::workspace::MetadataWorkspace;

// A private workspace for one write, or the text that says why there is none.
std::expected<std::shared_ptr<MetadataWorkspace>, std::string> open_write_workspace(const std::filesystem::path& root) {
    // Either step can refuse, and both refusals leave as plain text, so the two writers need only
    // one check before they touch the org.
    auto location = workspace_location(root);
    if (!location) return std::unexpected(std::move(location.error()));
    auto workspace = MetadataWorkspace::create(*location, kPreparationApiVersion);
    if (!workspace) return std::unexpected(workspace.error().message());
    return std::move(*workspace);
}

// Tells whether the fill already has a bad ending of its own. Every other alternative of the
// variant counts as a good ending, so one added later would be replaced by a close error unless it
// is listed here.
bool is_failed_or_cancelled(const KeyFillResult& result) {
    return std::holds_alternative<KeyFillResult::Failed>(result.value) ||
           std::holds_alternative<KeyFillResult::Cancelled>(result.value);
}

// Callers use the returned catalogue within a single expression, while the adapter's own shared
// pointer keeps the gateway alive.
cli::RecordKeyCatalog record_keys(const cli::SfCliGateway& gateway) {
    return cli::RecordKeyCatalog(gateway, kPreparationQueryTimeout, kPreparationUpsertTimeout);
}

// The methods are const, yet the orchestrator gets a mutable adapter: constness of a shared
// pointer does not reach the object it points to. The adapter must not be null, since both methods
// dereference it unchecked.
class CliPreparationDependencies final : public app::ports::PreparationDependencies {
public:
    explicit CliPreparationDependencies(std::shared_ptr<CliPreparationPorts> adapter) : adapter_(std::move(adapter)) {}

    PortResult<OrgPreparationReport> preparation_inspection(const std::string& source_org,
                                                            const std::string& target_org,
                                                            const domain::CancellationToken& token) const override {
        return as_port_result(data::orchestrator::inspect(*adapter_, source_org, target_org, token));
    }
    PortResult<OrgPreparationReport> preparation_application(const std::string& source_org,
                                                             const std::string& target_org,
                                                             const domain::CancellationToken& token) const override {
        return as_port_result(data::orchestrator::apply(*adapter_, source_org, target_org, token));
    }

private:
    // The orchestrator's cancellation is a sentence of its own and stays kind Operation.
    static PortResult<OrgPreparationReport> as_port_result(std::expected<OrgPreparationReport, std::string> outcome) {
        if (!outcome) return std::unexpected(WorkflowFailure::single(app::FailureKind::Operation, outcome.error()));
        // Moves the report out of the local result, because the two expected types differ in their
        // error and the value has to be rebuilt.
        return std::move(*outcome);
    }

    std::shared_ptr<CliPreparationPorts> adapter_;
};

}  // namespace

std::expected<std::optional<record_data::schema::ObjectSchema>, cli::CatalogError> CliPreparationPorts::describe(
    std::string_view org, std::string_view object, const domain::CancellationToken& cancel) {
    return cli::SObjectDescribeCatalog(*gateway_, kPreparationQueryTimeout).describe(org, object, cancel);
}

std::expected<std::uint32_t, cli::CatalogError> CliPreparationPorts::count_records(
    std::string_view org, std::string_view object, std::optional<std::string_view> key_field,
    const domain::CancellationToken& cancel) {
    return record_keys(*gateway_).count(org, object, key_field, cancel);
}

std::expected<std::vector<std::string>, cli::CatalogError> CliPreparationPorts::unkeyed_ids(
    std::string_view org, std::string_view object, std::string_view key_field,
    const domain::CancellationToken& cancel) {
    auto ids = record_keys(*gateway_).unkeyed_ids(org, object, key_field, cancel);
    // Only the error is rewritten. An empty list of Ids is a success and passes through as it is.
    if (!ids) return std::unexpected(sanitized_catalog_error(*gateway_, std::move(ids.error())));
    return ids;
}

std::expected<std::optional<std::string>, cli::CatalogError> CliPreparationPorts::running_user_profile(
    std::string_view org, const domain::CancellationToken& cancel) {
    auto profile = data::permission_carrier::ProfileCarrierCatalog(*gateway_, kPreparationQueryTimeout)
                       .running_user_profile_full_name(org, cancel);
    // An absent profile name is a success with an empty optional, distinct from the error handled
    // here.
    if (!profile) return std::unexpected(sanitized_catalog_error(*gateway_, std::move(profile.error())));
    return profile;
}

std::expected<void, std::string> CliPreparationPorts::deploy_fields(std::string_view org,
                                                                    const std::vector<std::string>& objects,
                                                                    const std::optional<std::string>& profile,
                                                                    const domain::CancellationToken& cancel) {
    // A refused workspace ends the call before anything is sent to the org.
    auto workspace = open_write_workspace(workspace_root_);
    if (!workspace) return std::unexpected(std::move(workspace.error()));

    deployment::deploy_gateway::DeployOptions options;
    options.timeout = kPreparationDeployTimeout;
    options.cli_state_folder = cli_state_folder();
    // The options are spent by this move, so every setting has to be made above it. The gateway is
    // shared, not handed over.
    deployment::deploy_gateway::SfCliMetadataDeployGateway deploy_gateway(std::move(options), gateway_);
    auto deployed = data::field_deploy::PreparationFieldDeployer(deploy_gateway)
                        .deploy((*workspace)->root(), org, objects, profile, kPreparationApiVersion, cancel);

    // Closing comes before either result is examined, so a failed deploy gives up its workspace
    // too. An early return placed above this line would skip the explicit close.
    auto closed = (*workspace)->close();
    // The deploy error wins: if the deploy fails with "A" and the close with "B", the caller gets
    // "A".
    if (!deployed) return deployed;
    // An error from here follows a deploy that succeeded, so it does not mean that the org is
    // unchanged.
    if (!closed) return std::unexpected(closed.error().message());
    return {};
}

KeyFillResult CliPreparationPorts::fill_keys(std::string_view org, std::string_view object, std::string_view key_field,
                                             std::span<const std::string> ids,
                                             const domain::CancellationToken& cancel) {
    auto workspace = open_write_workspace(workspace_root_);
    // The result type has no separate error channel, so a workspace refusal becomes its Failed
    // alternative, with no record touched.
    if (!workspace) return KeyFillResult{KeyFillResult::Failed{std::move(workspace.error())}};

    KeyFillResult result = record_keys(*gateway_).fill_keys(org, object, key_field, ids, (*workspace)->root(), cancel);

    auto closed = (*workspace)->close();
    // A failed or cancelled fill is answered as it stands, whatever the close did. For any other
    // result a clean close is required: a finished fill with a failed close falls through and is
    // answered as Failed, although its keys may already be in the org.
    if (is_failed_or_cancelled(result) || closed) return result;
    return KeyFillResult{KeyFillResult::Failed{closed.error().message()}};
}

void CliPreparationPorts::report_progress(progress::ProgressStage stage, std::optional<std::uint32_t> current,
                                          std::optional<std::uint32_t> total, std::string_view detail) {
    progress_->report(stage, current, total, detail);
}

// Takes a ready adapter, so the caller can keep its own reference to the one that the ports use.
std::shared_ptr<const app::ports::PreparationDependencies> make_preparation_ports(
    std::shared_ptr<CliPreparationPorts> adapter) {
    return std::make_shared<CliPreparationDependencies>(std::move(adapter));
}

std::shared_ptr<const app::ports::PreparationDependencies> make_preparation_ports(const WiringContext& context) {
    return make_preparation_ports(
        std::make_shared<CliPreparationPorts>(context.workspace_root, context.sf, context.progress));
}

}  // namespace ambrel::server::wiring
