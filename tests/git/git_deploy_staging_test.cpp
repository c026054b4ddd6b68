// The staging of a deploy's plan read back from the index: a written file git passed over (a path it refuses
// to store) fails its row, wherever it lies and whether or not the plan knew what the branch held there, and
// nothing of that row stays staged; a file stored as the branch holds it is no refusal.

#include <gtest/gtest.h>

#include "git_deploy_fixture.hpp"

#include "deployment/git_deploy/staging.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using namespace test_fixture;

TEST_F(GitDeployTest, AFileTheIndexDoesNotHoldAsStagedFailsItsRow) {
    // Whether the plan read what the start holds of the written paths.
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "the plan knows what the start holds" : "the index is asked");
        GitRepo repo(dir_.path(), known ? "known" : "asked");
        repo.write("kept.txt", "kept\n");
        const std::string start = repo.commit_all("start");
        // What the deploy wrote: one file as the start holds it, one row's two files, one of them below a
        // folder git refuses to store when core.protectNTFS is on.
        repo.write("kept.txt", "kept\n");
        repo.write("row/good.txt", "good\n");
        repo.write("row/git~1/bad.txt", "bad\n");
        Plan plan;
        plan.actions = {WriteFile{"kept.txt", "kept\n"}, WriteFile{"row/good.txt", "good\n"},
                        WriteFile{"row/git~1/bad.txt", "bad\n"}};
        plan.results = {
            domain::ComponentDeploymentResult{{MetadataType::ApexClass, "Kept"},
                                              "",
                                              ChangeKind::Update,
                                              domain::ComponentDeploymentStatus::Succeeded},
            domain::ComponentDeploymentResult{
                {MetadataType::ApexClass, "Row"}, "", ChangeKind::Add, domain::ComponentDeploymentStatus::Succeeded}};
        plan.result_paths = {{0, {"kept.txt"}}, {1, {"row/good.txt", "row/git~1/bad.txt"}}};
        if (known) {
            const std::string kept_id(text::trim(repo.git({"rev-parse", start + ":kept.txt"})));
            plan.start_entries = {{"kept.txt", TreeEntry{"100644", kept_id}},
                                  {"row/good.txt", std::nullopt},
                                  {"row/git~1/bad.txt", std::nullopt}};
        }
        auto staged = stage_plan(logged_.gateway.with_setting("core.protectNTFS=true"), repo.path(), repo.path(), start,
                                 "main", plan);
        ASSERT_TRUE(staged) << staged.error().message();
        EXPECT_EQ(plan.results[1].status, domain::ComponentDeploymentStatus::Failed);
        EXPECT_EQ(plan.results[1].message,
                  "ApexClass Row would be written to row/git~1/bad.txt, a path that git refuses to store in main; "
                  "nothing was committed for it.");
        EXPECT_TRUE(staged->expected.empty());
        EXPECT_EQ(staged->written, Texts{"kept.txt"});
        // The row's other file is not left staged.
        EXPECT_EQ(repo.git({"diff", "--cached", "--name-only", start}), "");
        // The file stored as the start holds it fails as such, never as a refused path.
        EXPECT_EQ(plan.results[0].message.find("refuses"), std::string::npos) << plan.results[0].message;
    }
}

}  // namespace
}  // namespace ambrel::deployment::git_deploy
