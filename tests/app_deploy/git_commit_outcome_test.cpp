// A deploy to a branch as the deploy use case reports it: with every row failed in the plan, no commit
// and each row's own sentence.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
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

// The compare's workspace is removed beside the deploy to the branch, which works from the rows it is given, and
// waited for before the deploy answers; a removal that failed there is tried again before the results, whose
// details say only what the last try gave.
TEST(DeployUseCase, AGitDeployRemovesTheComparesWorkspaceBesideItsOwnCleanUp) {
    const struct Case {
        std::string name;
        // Whether each try to remove the workspace fails.
        std::vector<bool> fails;
        int tries;
        std::string details;
    } cases[] = {
        {"removed beside the clean-up", {false}, 1, "Custom Field Account.Rating__c [SUCCEEDED]: deployed"},
        {"failed there, removed before the results",
         {true, false},
         2,
         "Custom Field Account.Rating__c [SUCCEEDED]: deployed"},
        {"failed both times",
         {true, true},
         2,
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
        std::atomic<int> tries = 0;
        // The thread of the first try: the deploy's own, here the test's, or one beside it.
        std::thread::id first_try_on;
        auto session = session_of({.rows = {field},
                                   .target = repository("/repos/app", "main"),
                                   .closer = [&]() -> std::expected<void, WorkflowFailure> {
                                       const int attempt = tries++;
                                       if (attempt == 0) first_try_on = std::this_thread::get_id();
                                       if (c.fails.at(static_cast<std::size_t>(attempt))) {
                                           return std::unexpected(WorkflowFailure::operation("folder busy"));
                                       }
                                       return {};
                                   }});
        auto result = fixture.service().deploy(*session, {field.key()}, FlsMode::None, std::nullopt,
                                               DeployMode::BestEffort, std::nullopt, fixture.never);
        ASSERT_TRUE(result) << result.error().detail_text();
        EXPECT_EQ(tries, c.tries);
        // The first try ran beside the deploy, not after it on its thread.
        EXPECT_NE(first_try_on, std::this_thread::get_id());
        EXPECT_EQ(result->details, "Committed to app@main as c0ffee.\n" + c.details);
    }
}

}  // namespace
}  // namespace ambrel::deploy_tests
