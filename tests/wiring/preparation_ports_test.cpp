// Org preparation over the fake `sf`: the read operations, the two writes in private workspaces that
// never outlive the call, and the two ports over the orchestrator.

#include "wiring/preparation_ports.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/describe.hpp"
#include "cli/record_keys.hpp"
#include "data/field_deploy/field_deploy.hpp"
#include "data/orchestrator/orchestrator.hpp"
#include "wiring/failure_mapping.hpp"
#include "wiring/fake_cli_session.hpp"

namespace ambrel::server::wiring {
namespace {

namespace fake = ambrel::testing::fake_sf;
namespace fs = std::filesystem;
using app::FailureKind;
using cli_session::query_answer;
using data::preparation::KeyFillResult;
using ::testing::HasSubstr;

using cli_session::kOrg;
// The text after accessToken is the marker that the read tests look for. The process exit code
// given with this answer is also 1, matching the status inside the JSON.
constexpr std::string_view kSecretFailure =
    R"({"status":1,"name":"INVALID_SESSION_ID","message":"Session refused accessToken: 00Dxx!AQ4secret","exitCode":1})";

class PreparationPortsTest : public cli_session::FakeCliSession {
protected:
    // Each call builds a new adapter over the fixture's gateway and progress sink, so two
    // adapter() calls in one test share the recorded CLI calls and events but not the adapter
    // object.
    std::shared_ptr<CliPreparationPorts> adapter() {
        return std::make_shared<CliPreparationPorts>(workspace_root(), gateway_, progress_);
    }
    // The entries left in the ports' folder below the workspace root.
    std::vector<fs::path> left_in_port_folder() const {
        // The error_code overload turns a missing or unreadable folder into an empty range instead
        // of an exception. An empty result therefore does not prove that the folder was ever made,
        // which is why the tests that run no deploy or fill check is_directory as well.
        std::vector<fs::path> left;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(workspace_root() / kPortTempFolder, error)) {
            left.push_back(entry.path());
        }
        return left;
    }
};

// With an empty object list the deploy succeeds without running `sf`. The shared ports' folder
// stays behind; only the per-call workspace inside it must be gone.
TEST_F(PreparationPortsTest, FieldDeployWithoutObjectsStillMakesAndRemovesItsWorkspace) {
    scenario(fake::Scenario().orgs({std::string(kOrg)}));
    auto deployed = adapter()->deploy_fields(kOrg, {}, std::string("Admin"), token_);
    ASSERT_TRUE(deployed) << deployed.error();
    EXPECT_TRUE(fs::is_directory(workspace_root() / kPortTempFolder));
    EXPECT_TRUE(left_in_port_folder().empty());
    EXPECT_TRUE(calls().empty());
}

TEST_F(PreparationPortsTest, FieldDeployFailuresKeepTheirTextAndLeaveNothing) {
    // Only commands beginning with project deploy start get this answer. It fails in both ways at
    // once: exit code 1 and a result whose success is false.
    scenario(fake::Scenario()
                 .orgs({std::string(kOrg)})
                 .on_prefix({"project", "deploy", "start"},
                            fake::Answer()
                                .out(R"({"status":1,"result":{"id":"0Af000gTHfPUbD9CML","done":true,"status":"Failed",)"
                                     R"("success":false,"errorMessage":"The org refused the package."}})")
                                .exit_code(1)));
    // A missing profile is refused with its own fixed text, even though an object is given.
    auto no_profile = adapter()->deploy_fields(kOrg, {"Product2"}, std::nullopt, token_);
    ASSERT_FALSE(no_profile);
    EXPECT_EQ(no_profile.error(), data::field_deploy::kMissingProfile);
    EXPECT_TRUE(left_in_port_folder().empty());

    auto refused = adapter()->deploy_fields(kOrg, {"Product2"}, std::string("Admin"), token_);
    ASSERT_FALSE(refused);
    // Only the opening of the message is pinned, so what follows the prefix may change without
    // breaking this test.
    EXPECT_THAT(refused.error(), ::testing::StartsWith(data::field_deploy::kCreationFailure));
    EXPECT_TRUE(left_in_port_folder().empty());

    // Two deploys were requested but one call is recorded: the one without a profile stopped
    // before reaching `sf`. The size check also guards the indexing below.
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_THAT(recorded[0].args, ::testing::IsSupersetOf({std::string("--target-org"), std::string(kOrg)}));
    // The deploy ran inside the call's own workspace below the ports' folder.
    EXPECT_EQ(fs::path(recorded[0].cwd).parent_path(), workspace_root() / kPortTempFolder);
}

// An empty id list is a result of its own, NothingToFill, and not a failure. The workspace is
// still made first and removed afterwards.
TEST_F(PreparationPortsTest, KeyFillWithNothingToFillStillMakesAndRemovesItsWorkspace) {
    scenario(fake::Scenario().orgs({std::string(kOrg)}));
    const KeyFillResult result = adapter()->fill_keys(kOrg, "Product2", "QuillaryExternalId__c", {}, token_);
    EXPECT_EQ(result, KeyFillResult{KeyFillResult::NothingToFill{}});
    EXPECT_TRUE(fs::is_directory(workspace_root() / kPortTempFolder));
    EXPECT_TRUE(left_in_port_folder().empty());
}

TEST_F(PreparationPortsTest, FailedKeyFillIsPassedOnAndLeavesNothing) {
    // Every command without a more specific answer fails, so the test does not depend on which
    // `sf` command the key fill runs first.
    scenario(fake::Scenario()
                 .orgs({std::string(kOrg)})
                 .otherwise(fake::Answer()
                                .out(R"({"status":1,"name":"BulkFailed","message":"The job failed.","exitCode":1})")
                                .exit_code(1)));
    const std::vector<std::string> ids = {"01t000000000001AAA"};
    const KeyFillResult result = adapter()->fill_keys(kOrg, "Product2", "QuillaryExternalId__c", ids, token_);
    EXPECT_TRUE(std::holds_alternative<KeyFillResult::Failed>(result.value));
    EXPECT_TRUE(left_in_port_folder().empty());
    // Stops the test before calls()[0] would index an empty list.
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(fs::path(calls()[0].cwd).parent_path(), workspace_root() / kPortTempFolder);
}

TEST_F(PreparationPortsTest, WorkspaceThatCannotBeMadeIsTheWriteFailure) {
    // The temporary stream closes at the end of its statement, so the file is on disk before the
    // adapter runs. No directory can then be created below that path.
    scenario(fake::Scenario().orgs({std::string(kOrg)}));
    // A file where the ports' folder belongs.
    std::ofstream(workspace_root() / kPortTempFolder) << "in the way";
    auto deployed = adapter()->deploy_fields(kOrg, {"Product2"}, std::string("Admin"), token_);
    ASSERT_FALSE(deployed);
    EXPECT_FALSE(deployed.error().empty());

    const std::vector<std::string> ids = {"01t000000000001AAA"};
    const KeyFillResult result = adapter()->fill_keys(kOrg, "Product2", "QuillaryExternalId__c", ids, token_);
    // Both writes must report the same text for the same obstacle, so that message cannot contain
    // anything that differs per call, such as a unique workspace name.
    EXPECT_EQ(result, KeyFillResult{KeyFillResult::Failed{deployed.error()}});
    EXPECT_TRUE(calls().empty());
}

TEST_F(PreparationPortsTest, ReadsForwardDescribeAndCountErrorsUnchangedAndCleanTheOthers) {
    scenario(fake::Scenario()
                 .orgs({std::string(kOrg)})
                 .otherwise(fake::Answer().out(std::string(kSecretFailure)).exit_code(1)));
    // These catalogs use the same gateway and timeouts as the expected side of the comparison.
    // Calling them directly yields the unaltered error, so any rewriting by the adapter shows up
    // as a difference.
    const cli::SObjectDescribeCatalog describer(*gateway_, kPreparationQueryTimeout);
    const cli::RecordKeyCatalog keys(*gateway_, kPreparationQueryTimeout, kPreparationUpsertTimeout);

    auto described = adapter()->describe(kOrg, "Product2", token_);
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error(), describer.describe(kOrg, "Product2", token_).error());

    auto counted = adapter()->count_records(kOrg, "Product2", std::nullopt, token_);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error(), keys.count(kOrg, "Product2", std::nullopt, token_).error());

    auto ids = adapter()->unkeyed_ids(kOrg, "Product2", "QuillaryExternalId__c", token_);
    ASSERT_FALSE(ids);
    ASSERT_NE(ids.error().get_if<cli::CatalogError::Message>(), nullptr);
    // Both checks are needed: the first shows that the rest of the message survived with a
    // placeholder, the second that the token text itself is gone.
    EXPECT_THAT(ids.error().message(), HasSubstr("[REDACTED]"));
    EXPECT_THAT(ids.error().message(), ::testing::Not(HasSubstr("AQ4secret")));

    auto profile = adapter()->running_user_profile(kOrg, token_);
    ASSERT_FALSE(profile);
    ASSERT_NE(profile.error().get_if<cli::CatalogError::Message>(), nullptr);
    EXPECT_THAT(profile.error().message(), ::testing::Not(HasSubstr("AQ4secret")));
}

TEST_F(PreparationPortsTest, ProgressGoesToTheSessionSink) {
    adapter()->report_progress(progress::ProgressStage::FillingExternalId, 2, 5, "Product2");
    const auto reported = events();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].stage, progress::ProgressStage::FillingExternalId);
    EXPECT_EQ(reported[0].current, std::optional<std::uint32_t>(2));
    EXPECT_EQ(reported[0].total, std::optional<std::uint32_t>(5));
    EXPECT_EQ(reported[0].detail, std::optional<std::string>("Product2"));
}

TEST_F(PreparationPortsTest, PortsTurnEveryOrchestratorFailureIntoAnOperationFailure) {
    scenario(fake::Scenario()
                 .orgs({std::string(kOrg)})
                 .otherwise(fake::Answer().out(std::string(kSecretFailure)).exit_code(1)));
    const auto ports = make_preparation_ports(adapter());

    // This call has to come before the cancel below, because it must fail through the CLI answer
    // and not through the token.
    auto inspected = ports->preparation_inspection(std::string(kOrg), "other", token_);
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().kind, FailureKind::Operation);
    EXPECT_EQ(inspected.error().org_alias, std::nullopt);
    EXPECT_FALSE(inspected.error().messages.empty());

    // The token stays cancelled for both passes of the loop. The fake would still answer with the
    // session failure, so getting kCancelled shows that cancellation decides the reported error
    // for inspection and application alike.
    token_.cancel();
    for (bool apply : {false, true}) {
        SCOPED_TRACE(apply);
        auto report = apply ? ports->preparation_application(std::string(kOrg), std::string(kOrg), token_)
                            : ports->preparation_inspection(std::string(kOrg), std::string(kOrg), token_);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), app::WorkflowFailure::operation(data::orchestrator::kCancelled));
    }
}

}  // namespace
}  // namespace ambrel::server::wiring
