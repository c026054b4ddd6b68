/*
 * Turns a few rows and endpoints into a comparison session and supplies a service for running
 * deploy code on it. A test builds rows with row(), passes them to session_of() in a SessionSpec,
 * and uses the service of a DeployFixture. The default endpoints and the fixture's scripted org
 * listing describe the same two orgs, so the values have to change together. The service works on
 * the fakes held in the fixture's ports, so answers scripted after construction still reach it.
 */
#pragma once

// What the deploy tests share: a service over recording fakes of every port group and of the
// adaptation group, sessions built from rows, and package answers that succeed row by row.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/application_service.hpp"
#include "app/compare/comparison_session.hpp"
#include "app/deploy/deploy_use_case.hpp"
#include "domain/cancellation.hpp"
#include "support/doubles.hpp"
#include "support/fake_deploy_adaptation.hpp"
#include "support/fake_ports.hpp"

namespace ambrel::deploy_tests {

using app::FailureKind;
using app::QuillaryApplicationService;
using app::WorkflowFailure;
using app::compare::ComparisonSession;
using domain::ChangeKind;
using domain::ComponentDeploymentResult;
using domain::ComponentDeploymentStatus;
using domain::ComponentDifference;
using domain::ComponentKey;
using domain::DeployMode;
using domain::FlsMode;
using domain::MetadataDeployScope;
using metadata_types::MetadataType;

// An unknown id is recorded as a test failure but does not stop the test, so CustomObject is
// returned to give the caller a valid type.
inline MetadataType wire(std::string_view id) {
    auto type = metadata_types::metadata_type_by_wire_id(id);
    EXPECT_TRUE(type.has_value()) << id;
    return type.value_or(MetadataType::CustomObject);
}

// A deploy result and a constraint model's expansion, built member by member: a braced temporary of either,
// its key's name a string, reads to GCC 12's optimised analysis as a string its exception path may destroy
// unmade.
inline ComponentDeploymentResult result(ComponentKey key, std::string message, ChangeKind operation,
                                        ComponentDeploymentStatus status) {
    ComponentDeploymentResult made;
    made.key = std::move(key);
    made.message = std::move(message);
    made.operation = operation;
    made.status = status;
    return made;
}

inline app::deploy::ExpandedModel expanded_model(std::string name, std::string note, std::string document,
                                                 ChangeKind change) {
    app::deploy::ExpandedModel made;
    made.model = ComponentKey{MetadataType::ConstraintModel, std::move(name)};
    made.note = std::move(note);
    made.document = std::move(document);
    made.change = change;
    return made;
}

// Fills the source side and leaves the target side at its defaults. The row is marked deployable,
// so a test of a blocked row has to clear that flag itself. The default document is well-formed
// XML, enough for tests that do not look at its content.
inline ComponentDifference row(MetadataType type, std::string name, ChangeKind change = ChangeKind::Update,
                               MetadataDeployScope scope = MetadataDeployScope::Full, std::string document = "<doc/>") {
    ComponentDifference difference;
    difference.source.key = ComponentKey{type, std::move(name)};
    difference.source.document = std::move(document);
    difference.change = change;
    difference.deployable = true;
    difference.deploy_scope = scope;
    return difference;
}

inline endpoint::DeployEndpoint org(std::string alias, std::string username, std::string org_id) {
    endpoint::OrgAlias value;
    value.alias = std::move(alias);
    value.username = std::move(username);
    value.org_id = std::move(org_id);
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{std::move(value)}};
}

// Only the branch name is set on the ref. A test that needs a target commit gives it through
// SessionSpec::target_commit.
inline endpoint::DeployEndpoint repository(std::string path, std::string branch) {
    endpoint::GitBranchRef ref;
    ref.name = std::move(branch);
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Git{std::move(path), std::move(ref)}};
}

// Carries the same three values as org(), but as the bare alias entry that an org listing returns,
// not wrapped in an endpoint.
inline endpoint::OrgAlias listed(std::string alias, std::string username, std::string org_id) {
    endpoint::OrgAlias value;
    value.alias = std::move(alias);
    value.username = std::move(username);
    value.org_id = std::move(org_id);
    return value;
}

// Every member has a default, so a test names only what it changes, as in {.rows = rows, .target =
// repository("/repos/app", "main")}. Designated initialisers must follow declaration order, so
// moving a member here can break callers that name several.
struct SessionSpec {
    std::vector<ComponentDifference> rows{};
    endpoint::DeployEndpoint source = org("src", "src@example.com", "00Dsrc");
    endpoint::DeployEndpoint target = org("tgt", "tgt@example.com", "00Dtgt");
    app::TargetOrgClass target_class = app::TargetOrgClass::NonProduction;
    bool allow_best_effort_on_production = false;
    app::compare::SessionCloser closer{};
    std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace{};
    std::optional<std::string> target_commit{};
};

// Takes the spec by value and moves its parts into the session, so the caller's own rows stay
// untouched when a pass later edits them.
inline std::shared_ptr<ComparisonSession> session_of(SessionSpec spec) {
    ComparisonSession::Parts parts;
    // Picks the username or the org id of an org side. A Git side has neither and gives an empty
    // string for both, so repository("/repos/app", "main") as the target leaves target_username
    // and target_org_id empty.
    auto identity = [](const endpoint::DeployEndpoint& side, bool username) {
        const auto* value = side.org();
        if (value == nullptr) return std::string();
        return username ? value->org.username : value->org.org_id;
    };
    parts.source_username = identity(spec.source, true);
    parts.source_org_id = identity(spec.source, false);
    parts.target_username = identity(spec.target, true);
    parts.target_org_id = identity(spec.target, false);
    // The endpoints are moved only now because the four identity values above are read from them.
    parts.source = std::move(spec.source);
    parts.target = std::move(spec.target);
    parts.rows = std::move(spec.rows);
    parts.closer = std::move(spec.closer);
    parts.workspace = std::move(spec.workspace);
    parts.target_org_class = spec.target_class;
    parts.allow_best_effort_on_production = spec.allow_best_effort_on_production;
    parts.api_version = "65.0";
    parts.target_commit = std::move(spec.target_commit);
    return ComparisonSession::from_parts(std::move(parts));
}

// Gives one succeeded result per row, in row order and with the row's own change as the operation.
// Three rows give a deployed count of 3, and no rows still give a completed package with a count
// of 0.
inline deployment::single_package::SinglePackageSummary succeeded_package(
    const std::vector<ComponentDifference>& rows) {
    deployment::single_package::SinglePackageSummary summary;
    for (const auto& row : rows)
        summary.component_results.push_back(
            ComponentDeploymentResult{row.key(), "deployed", row.change, ComponentDeploymentStatus::Succeeded});
    summary.package_completed = true;
    summary.deployed_count = rows.size();
    return summary;
}

class DeployFixture {
public:
    // The service is built from ports and adaptation, which works because both are declared before
    // service_ and members are initialised in declaration order.
    DeployFixture() : service_(build(ports, adaptation)) {
        // Hands diagnostic text back unchanged, so a test can compare messages word for word.
        ports.core->script.diagnostic_sanitizer.answer_with([](const std::string& text) { return text; });
        ports.core->script.org_alias_listing.answer_with([](const domain::CancellationToken&) {
            return app::ports::PortResult<std::vector<endpoint::OrgAlias>>(std::vector<endpoint::OrgAlias>{
                listed("src", "src@example.com", "00Dsrc"), listed("tgt", "tgt@example.com", "00Dtgt")});
        });
        // Computes its answer from the rows of each call, so the summary matches whatever was
        // actually sent, including a reduced set of rows.
        ports.core->script.single_package_deployment.answer_with(
            [](const std::vector<ComponentDifference>& rows, const domain::SelectedPermissions&, FlsMode,
               const app::ports::ContainerSelection&, DeployMode, const std::optional<domain::ApexTestConfig>&,
               const endpoint::DeployEndpoint&, const std::string&, const std::string&,
               const domain::CancellationToken&) {
                return app::ports::PortResult<deployment::single_package::SinglePackageSummary>(
                    succeeded_package(rows));
            });
    }

    const QuillaryApplicationService& service() const { return service_; }
    // The deploy use case over this fixture's service.
    app::deploy::DeployRoad road() const { return app::deploy::DeployRoad(service_); }

    // Public so that a test can script further answers and read the recorded calls.
    testing::RecordingPorts ports;
    std::shared_ptr<testing::RecordingDeployAdaptation> adaptation =
        std::make_shared<testing::RecordingDeployAdaptation>();
    domain::NeverCancelled never;

private:
    // Static because it runs while service_ is still being initialised and must not touch the
    // object. Each step takes the service built so far and returns it with one more port group,
    // ending with the adaptation fake.
    static QuillaryApplicationService build(const testing::RecordingPorts& ports,
                                            const std::shared_ptr<testing::RecordingDeployAdaptation>& adaptation) {
        auto service = QuillaryApplicationService::with_git_and_layouts(
            ports.core, ports.git, ports.target_layout_reading, ports.permission_set_name_listing, ports.schema,
            ports.bundle);
        service = QuillaryApplicationService::with_tracking(std::move(service), ports.tracking);
        service = QuillaryApplicationService::with_procedure_versions(std::move(service), ports.procedure_versions);
        return QuillaryApplicationService::with_deploy_adaptation(std::move(service), adaptation);
    }

    QuillaryApplicationService service_;
};

// The Metadata API's XML namespace, and a document of `root` holding `body` in it.
inline constexpr std::string_view kNamespace = "http://soap.sforce.com/2006/04/metadata";

// The body goes in as it is, without escaping, so it must be valid XML and end with its own line
// break. An empty body leaves the closing tag on the line right after the opening one.
inline std::string document(std::string_view root, std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(root) + " xmlns=\"" + std::string(kNamespace) +
           "\">\n" + std::string(body) + "</" + std::string(root) + ">\n";
}

}  // namespace ambrel::deploy_tests
