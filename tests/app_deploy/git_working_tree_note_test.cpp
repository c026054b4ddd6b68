// A deploy to the checked-out branch whose working tree changed while it committed: the commit is
// reported, followed by what brings its files into the working tree.

#include <gtest/gtest.h>

#include <string>

#include "deploy_fixture.hpp"

namespace ambrel::deploy_tests {
namespace {

TEST(RunDeploy, AWorkingTreeLeftAsItWasIsNotedAfterTheCommit) {
    DeployFixture fixture;
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    const std::string note =
        "Your working tree changed while the deploy committed, so its files were not brought into it; `git restore "
        "--source=main --staged --worktree -- force-app/main/default/objects/Account/fields/Rating__c.field-meta.xml` "
        "brings them in.";
    fixture.ports.git->script.git_commit.answer(deployment::git_deploy::GitDeploySummary{"abc123", {}, note});
    auto session = session_of({.rows = {}, .target = repository("/repos/app", "main")});
    auto result = fixture.service().run_deploy(*session, {field}, {field}, {}, FlsMode::None, std::nullopt,
                                               DeployMode::BestEffort, std::nullopt, fixture.never);
    ASSERT_TRUE(result) << result.error().detail_text();
    EXPECT_EQ(result->detail_notes.leading_notes, (std::vector<std::string>{"Committed to app@main as abc123.", note}));
    EXPECT_TRUE(result->package_completed);
}

}  // namespace
}  // namespace ambrel::deploy_tests
