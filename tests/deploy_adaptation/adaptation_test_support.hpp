/*
 * Supplies the inputs and the service that the deploy adaptation tests work with. Rows come from
 * key and row, endpoints from org and git, and SessionOptions gathers them so that session can
 * move them into a ComparisonSession. Harness puts the application service on top of recording
 * ports, which stay reachable for scripting and inspection. The functions result and package build
 * the outcome values that a deployment would report. Everything is inline because the header may
 * be included by several test sources.
 */
#pragma once

// Builders shared by the deploy adaptation tests: rows, sessions over org or git endpoints, a
// service over recording fakes whose sanitizer returns its input, and document wrappers.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/application_service.hpp"
#include "app/compare/comparison_session.hpp"
#include "app/deploy/deploy_passes.hpp"
#include "domain/difference.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "metadata_types/metadata_type.hpp"
#include "support/fake_ports.hpp"

namespace ambrel::adaptation_tests {

using domain::ChangeKind;
using domain::ComponentDeploymentResult;
using domain::ComponentDeploymentStatus;
using domain::ComponentDifference;
using domain::ComponentKey;
using metadata_types::MetadataType;

inline constexpr std::string_view kNs = "http://soap.sforce.com/2006/04/metadata";

// Dereferences the lookup result without a check, so the wire id must be one the lookup knows; a
// misspelt id is undefined behaviour, not a test failure.
inline MetadataType type_of(std::string_view wire_id) { return *metadata_types::metadata_type_by_wire_id(wire_id); }

inline ComponentKey key(std::string_view wire_id, std::string name) {
    return ComponentKey{type_of(wire_id), std::move(name)};
}

// The defaults describe a row that can be deployed in full. Tests for excluded rows copy it and
// change one field, so a new default here shifts the starting point of those tests.
inline ComponentDifference row(std::string_view wire_id, std::string name, std::string document,
                               ChangeKind change = ChangeKind::Update) {
    ComponentDifference difference;
    difference.source.key = key(wire_id, std::move(name));
    difference.source.document = std::move(document);
    difference.change = change;
    difference.deployable = true;
    difference.deploy_scope = domain::MetadataDeployScope::Full;
    return difference;
}

// "<{root} xmlns=...>{body}</{root}>" with the declaration line.
inline std::string document(std::string_view root, std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(root) + " xmlns=\"" + std::string(kNs) +
           "\">\n" + std::string(body) + "</" + std::string(root) + ">\n";
}

inline endpoint::DeployEndpoint org(std::string alias) {
    endpoint::OrgAlias org;
    // The alias is copied here and read again for the username, so it must not be moved at this
    // point. Different aliases therefore give different usernames.
    org.alias = alias;
    org.username = alias + "@example.com";
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{std::move(org)}};
}

inline endpoint::DeployEndpoint git(std::string repository) {
    endpoint::GitBranchRef ref;
    ref.name = "main";
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Git{std::move(repository), std::move(ref)}};
}

// The defaults describe an org-to-org comparison against a non-production target, with no rows, no
// workspace and both permissions to go further switched off. A test sets only the fields it is
// about.
struct SessionOptions {
    endpoint::DeployEndpoint source = org("src");
    endpoint::DeployEndpoint target = org("tgt");
    std::vector<ComponentDifference> rows;
    std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace;
    app::TargetOrgClass target_class = app::TargetOrgClass::NonProduction;
    bool allow_production = false;
    bool retry_alone = false;
    std::string api_version = "66.0";
};

inline std::shared_ptr<app::compare::ComparisonSession> session(SessionOptions options = {}) {
    app::compare::ComparisonSession::Parts parts;
    // The usernames are copied out before the endpoints are moved below; after the move,
    // options.source and options.target can no longer be relied on. A git endpoint yields a null
    // pointer here and leaves the username at its default.
    if (const auto* o = options.source.org()) parts.source_username = o->org.username;
    if (const auto* o = options.target.org()) parts.target_username = o->org.username;
    parts.source = std::move(options.source);
    parts.target = std::move(options.target);
    parts.rows = std::move(options.rows);
    parts.workspace = std::move(options.workspace);
    // Closing the session reports success and does no work, since there is nothing to release.
    parts.closer = []() -> std::expected<void, app::WorkflowFailure> { return {}; };
    parts.target_org_class = options.target_class;
    parts.allow_best_effort_on_production = options.allow_production;
    parts.retry_unexpected_errors_alone = options.retry_alone;
    parts.api_version = std::move(options.api_version);
    return app::compare::ComparisonSession::from_parts(std::move(parts));
}

// Recording fakes of every port and a service over them; the sanitizer returns its input.
struct Harness {
    // Must stay declared before service: members are initialised in declaration order, and the
    // initialiser of service calls make(), which already uses ports.
    testing::RecordingPorts ports;
    app::QuillaryApplicationService service = make();
    // What the retries record for the unexpected-error retries.
    app::deploy::RetriedRows retried;

    app::QuillaryApplicationService make() {
        // The sanitizer is scripted before the service is built, and hands back its input so that
        // expected messages can be written out literally.
        ports.core->script.diagnostic_sanitizer.answer_with([](const std::string& text) { return text; });
        auto built = app::QuillaryApplicationService::with_git_and_layouts(
            ports.core, ports.git, ports.target_layout_reading, ports.permission_set_name_listing, ports.schema,
            ports.bundle);
        return app::QuillaryApplicationService::with_procedure_versions(std::move(built), ports.procedure_versions);
    }
};

// The parameter order differs from the field order of the struct: status comes before message so
// that operation can be last and take a default.
inline ComponentDeploymentResult result(ComponentKey k, ComponentDeploymentStatus status, std::string message,
                                        ChangeKind operation = ChangeKind::Update) {
    return ComponentDeploymentResult{std::move(k), std::move(message), operation, status};
}

// Passing completed as false describes a package that did not finish while still carrying results
// for its components.
inline deployment::single_package::SinglePackageSummary package(std::vector<ComponentDeploymentResult> results,
                                                                bool completed = true) {
    deployment::single_package::SinglePackageSummary summary;
    summary.component_results = std::move(results);
    summary.package_completed = completed;
    return summary;
}

}  // namespace ambrel::adaptation_tests
