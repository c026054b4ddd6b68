/*
 * Builds the small inputs that application tests need: difference rows, component keys, org and
 * git endpoints, and a workspace on disk. The builders fill in the fields a test usually cares
 * about and leave the others at their defaults, so a test changes the returned value for anything
 * more. The workspace fixture differs in that it touches the file system and owns what it creates.
 */
#pragma once

// Row and workspace builders shared by the tests of the application frame.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "domain/difference.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "metadata_types/metadata_type.hpp"
#include "support/test_paths.hpp"

namespace ambrel::app_tests {

using domain::ChangeKind;
using domain::ComponentDifference;
using domain::ComponentKey;
using domain::MetadataDeployScope;
using metadata_types::MetadataType;

// The defaults describe an added, deployable row with full scope. Only the source side is filled,
// so a test that needs a target side must set it on the result.
inline ComponentDifference row(MetadataType type, std::string name, ChangeKind change = ChangeKind::Add,
                               bool deployable = true, std::string document = "<doc/>") {
    ComponentDifference difference;
    difference.source.key = ComponentKey{type, std::move(name)};
    difference.source.document = std::move(document);
    difference.change = change;
    difference.deployable = deployable;
    difference.deploy_scope = MetadataDeployScope::Full;
    return difference;
}

// An ApexClass row whose source has a body.
inline ComponentDifference apex_class(std::string name, std::string body = "public class X {}") {
    // Going through row() gives the class the same defaults: Add, deployable and the "<doc/>"
    // document.
    ComponentDifference difference = row(MetadataType::ApexClass, std::move(name));
    difference.source.body = domain::ComponentBody{"classes/X.cls", std::move(body)};
    return difference;
}

inline ComponentKey key(MetadataType type, std::string name) { return ComponentKey{type, std::move(name)}; }

// Username and org id are empty unless given, so the alias alone identifies the org. Fields not
// set here, such as its kind, keep their defaults.
inline endpoint::DeployEndpoint org_endpoint(std::string alias, std::string username = "", std::string org_id = "") {
    endpoint::OrgAlias org;
    org.alias = std::move(alias);
    org.username = std::move(username);
    org.org_id = std::move(org_id);
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{std::move(org)}};
}

inline endpoint::DeployEndpoint git_endpoint(std::string repository, std::string branch) {
    endpoint::GitBranchRef ref;
    ref.name = std::move(branch);
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Git{std::move(repository), std::move(ref)}};
}

// A real workspace below a private temporary anchor, in its "quillary" parent.
class WorkspaceFixture {
public:
    // Uses EXPECT because a constructor cannot contain the fatal ASSERT macros, which return from
    // the function. When creation fails, the failure is recorded and workspace_ stays null.
    WorkspaceFixture() {
        auto location = metadata::retrieve::workspace::WorkspaceTrustAnchor::at(anchor_.path())
                            .workspace_at(anchor_.path() / "quillary");
        EXPECT_TRUE(location.has_value());
        auto created = metadata::retrieve::workspace::MetadataWorkspace::create(*location, "65.0");
        EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
        if (created) workspace_ = std::move(*created);
    }
    const std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace>& workspace() const { return workspace_; }
    const std::filesystem::path& anchor() const { return anchor_.path(); }

private:
    // Declared before workspace_ so that it is destroyed after it: the fixture lets go of the
    // workspace while the directory still exists.
    testing::TempDir anchor_;
    std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace_;
};

}  // namespace ambrel::app_tests
