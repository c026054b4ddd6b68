// A deploy to a branch as the deploy use case reports it: with every row failed in the plan, no commit
// and each row's own sentence.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy_fixture.hpp"

namespace ambrel::deploy_tests {
namespace {

// Every row failed where the deploy to the branch planned it: nothing was committed, the results keep
// each row's own sentence, and the details say so instead of naming a commit.
TEST(RunDeploy, RowsThatAllFailedInTheBranchsPlanKeepTheirSentencesAndNoCommitIsNamed) {
    DeployFixture fixture;
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    const std::string sentence =
        "CustomField Account.Rating__c is kept in main as force-app/main/default/objects/Account/fields/"
        "rating__c.field-meta.xml, a name that differs only in letter case from force-app/main/default/objects/"
        "Account/fields/Rating__c.field-meta.xml, which this deploy would write; rename or remove one of them in the "
        "branch. Nothing was written for it.";
    fixture.ports.git->script.git_commit.answer(deployment::git_deploy::GitDeploySummary{
        "",
        {domain::ComponentDeploymentResult{field.key(), sentence, field.change,
                                           domain::ComponentDeploymentStatus::Failed}},
        {}});
    auto session = session_of({.rows = {}, .target = repository("/repos/app", "main")});
    auto result = fixture.road().run_deploy(*session, {field}, {field}, {}, FlsMode::None, std::nullopt,
                                            DeployMode::BestEffort, std::nullopt, fixture.never);
    ASSERT_TRUE(result) << result.error().detail_text();
    EXPECT_EQ(result->detail_notes.leading_notes, (std::vector<std::string>{"Nothing was committed to app@main."}));
    ASSERT_EQ(result->component_results.size(), 1u);
    EXPECT_EQ(result->component_results[0].status, domain::ComponentDeploymentStatus::Failed);
    EXPECT_EQ(result->component_results[0].message, sentence);
}

}  // namespace
}  // namespace ambrel::deploy_tests

namespace ambrel::deploy_tests {
namespace {

// The compare's workspace is removed once the deploy to the branch ended, before the deploy answers; a removal
// that failed is said in the details.
TEST(DeployUseCase, AGitDeployRemovesTheComparesWorkspaceBeforeItAnswers) {
    const struct Case {
        std::string name;
        bool fails;
        std::string details;
    } cases[] = {
        {"removed", false, "Custom Field Account.Rating__c [SUCCEEDED]: deployed"},
        {"not removed", true,
         "Custom Field Account.Rating__c [SUCCEEDED]: deployed\n"
         "The comparison's temporary files could not be removed: folder busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeployFixture fixture;
        auto field = row(MetadataType::CustomField, "Account.Rating__c");
        fixture.ports.git->script.git_commit.answer(deployment::git_deploy::GitDeploySummary{
            "c0ffee",
            {domain::ComponentDeploymentResult{field.key(), "deployed", field.change,
                                               domain::ComponentDeploymentStatus::Succeeded}},
            {}});
        int tries = 0;
        auto session = session_of({.rows = {field},
                                   .target = repository("/repos/app", "main"),
                                   .closer = [&]() -> std::expected<void, WorkflowFailure> {
                                       ++tries;
                                       if (c.fails) return std::unexpected(WorkflowFailure::operation("folder busy"));
                                       return {};
                                   }});
        auto result = fixture.service().deploy(*session, {field.key()}, FlsMode::None, std::nullopt,
                                               DeployMode::BestEffort, std::nullopt, fixture.never);
        ASSERT_TRUE(result) << result.error().detail_text();
        EXPECT_EQ(tries, 1);
        EXPECT_EQ(result->details, "Committed to app@main as c0ffee.\n" + c.details);
    }
}

}  // namespace
}  // namespace ambrel::deploy_tests
