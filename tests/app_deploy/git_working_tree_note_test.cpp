// A deploy to the checked-out branch whose working tree changed while it committed: the details say
// first that the commit was made, then what brings its files into the working tree.

#include <gtest/gtest.h>

#include <string>

#include "app/deploy/deploy_details.hpp"
#include "deploy_fixture.hpp"

namespace ambrel::deploy_tests {
namespace {

TEST(RunDeploy, AWorkingTreeLeftAsItWasIsNotedAfterTheCommit) {
    DeployFixture fixture;
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    const std::string note =
        "Your working tree changed while the deploy committed, so its files were not brought into it: the index still "
        "holds them as they were before the commit, staging the commit undone. `git --literal-pathspecs restore "
        "--source=HEAD --staged --worktree -- force-app/main/default/objects/Account/fields/Rating__c.field-meta.xml`, "
        "run at the top of the working tree, brings them in.";
    fixture.ports.git->script.git_commit.answer(deployment::git_deploy::GitDeploySummary{"abc123", {}, note});
    auto session = session_of({.rows = {}, .target = repository("/repos/app", "main")});
    auto result = fixture.service().run_deploy(*session, {field}, {field}, {}, FlsMode::None, std::nullopt,
                                               DeployMode::BestEffort, std::nullopt, fixture.never);
    ASSERT_TRUE(result) << result.error().detail_text();
    EXPECT_TRUE(result->package_completed);
    app::deploy::build_details([](const std::string& text) { return text; }, *result);
    EXPECT_EQ(result->details, "Committed to app@main as abc123.\n" + note);
}

}  // namespace
}  // namespace ambrel::deploy_tests
