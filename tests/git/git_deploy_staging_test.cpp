// The staging of a deploy's plan read back from the index: a written file git passed over (a path it refuses
// to store) fails its row, wherever it lies and whether or not the plan knew what the branch held there, and
// nothing of that row stays staged; a file stored as the branch holds it is no refusal. Each file is written as
// git's checkout writes it there and taken in again with the source's blob in the index, as the user's own
// `git checkout {source} -- {path}` then `git add` takes it: under core.safecrlf=true git has nothing to refuse
// where its round trip gives the source's blob back (the blob is committed as the source holds it), and a file whose
// line endings a checkout cannot reproduce fails its row with git's own words, as the user's own `git add` of it
// refuses it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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
        const FailedRows none;
        auto staged = stage_plan(logged_.gateway.with_setting("core.protectNTFS=true"), repo.path(), repo.path(), start,
                                 "main", ToStage{plan, none, plan.actions, {}});
        ASSERT_TRUE(staged) << staged.error().message();
        const auto results = results_with(plan.results, staged->failed);
        EXPECT_EQ(results[1].status, domain::ComponentDeploymentStatus::Failed);
        EXPECT_EQ(results[1].message,
                  "ApexClass Row would be written to row/git~1/bad.txt, a path that git refuses to store in main; "
                  "nothing was committed for it.");
        EXPECT_TRUE(staged->expected.empty());
        EXPECT_EQ(staged->written, Texts{"kept.txt"});
        // The row's other file is not left staged.
        EXPECT_EQ(repo.git({"diff", "--cached", "--name-only", start}), "");
        // The file stored as the start holds it fails as such, never as a refused path.
        EXPECT_EQ(results[0].message.find("refuses"), std::string::npos) << results[0].message;
    }
}

TEST_F(GitDeployTest, UnderSafeCrlfOnlyARoundTripGitRefusesFailsItsRow) {
    const std::string foo = std::string(kClasses) + "Foo.cls";
    const struct Case {
        std::string name;
        std::string attributes;
        std::string autocrlf;
        std::string body;
        // git's words of its refusal; empty where the source's blob is committed.
        std::string refusal;
    } cases[] = {
        {"CRLF that a text file stores as LF", "*.cls text\n", "", "public class Foo {\r\n}\r\n",
         "CRLF would be replaced by LF"},
        {"CRLF that core.autocrlf=input keeps where the index holds it", "", "input", "public class Foo {\r\n}\r\n",
         ""},
        {"mixed line endings that text=auto eol=crlf keeps where the index holds them", "*.cls text=auto eol=crlf\n",
         "", "public class Foo {\r\n}\n", ""},
        {"LF that eol=crlf checks out as CRLF", "*.cls text eol=crlf\n", "", "public class Foo {\n}\n", ""},
        {"LF that core.autocrlf=true checks out as CRLF", "", "true", "public class Foo {\n}\n", ""},
        {"CRLF where nothing converts it", "", "", "public class Foo {\r\n}\r\n", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool current : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, current ? "in place" : "a new branch"));
            auto repo = project(fmt::format("safecrlf{}", n++));
            if (!c.attributes.empty()) {
                repo->write(".gitattributes", c.attributes);
                repo->commit_all("attributes");
            }
            repo->git({"config", "core.safecrlf", "true"});
            if (!c.autocrlf.empty()) repo->git({"config", "core.autocrlf", c.autocrlf});
            const std::string before = repo->head();
            const std::string name = current ? repo->branch() : "fresh";
            // The source's blob of the class, and what git's checkout writes of it here.
            const std::filesystem::path source = dir_.path() / fmt::format("source{}", n);
            std::ofstream(source, std::ios::binary) << c.body;
            const std::string blob(text::trim(repo->git({"hash-object", "-w", "--no-filters", source.string()})));
            {
                // The user's own `git checkout {source} -- {path}` of the blob, then `git add` of the file it wrote,
                // taken in anew (its stat data changed): git refuses it, or stores the blob.
                repo->git({"update-index", "--add", "--cacheinfo", "100644," + blob + "," + foo});
                repo->git({"checkout-index", "-f", "--", foo});
                std::filesystem::last_write_time(
                    repo->path() / foo, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
                const testing::GitRun own = testing::try_git(repo->path(), {"add", "--", foo});
                if (c.refusal.empty()) {
                    EXPECT_EQ(own.exit_code, 0) << own.err;
                    EXPECT_EQ(text::trim(repo->git({"rev-parse", ":" + foo})), blob);
                } else {
                    EXPECT_NE(own.exit_code, 0);
                    EXPECT_NE(own.err.find(c.refusal), std::string::npos) << own.err;
                }
                repo->git({"update-index", "--force-remove", "--", foo});
                std::filesystem::remove(repo->path() / foo);
            }
            auto summary = deploy(*repo, current ? branch(name, true) : branch(name, false, true),
                                  {apex_class("Foo", c.body), updated_old("new")});
            ASSERT_TRUE(summary) << summary.error().message();
            ASSERT_EQ(summary->results.size(), 2u);
            EXPECT_EQ(summary->results[1].status, domain::ComponentDeploymentStatus::Succeeded);
            EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
            if (c.refusal.empty()) {
                EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Succeeded)
                    << summary->results[0].message;
                EXPECT_EQ(committed_paths(*repo, summary->commit),
                          (Texts{foo, foo + "-meta.xml", std::string(kClasses) + "Old.cls"}));
                EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + ":" + foo})), blob);
            } else {
                EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Failed);
                EXPECT_EQ(summary->results[0].message,
                          fmt::format("ApexClass Foo cannot be committed to {} as written: {} in {}, which "
                                      "core.safecrlf=true refuses, as git add does; nothing was committed for it.",
                                      name, c.refusal, foo));
                EXPECT_EQ(committed_paths(*repo, summary->commit), Texts{std::string(kClasses) + "Old.cls"});
                EXPECT_FALSE(std::filesystem::exists(repo->path() / foo));
            }
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
            expect_no_worktree_left(*repo);
        }
    }
}

// A document the deploy merges into the branch's own (a labels document, read as the checkout wrote it) is taken
// in as the user's own edit of the branch's file is: in a Windows clone (core.autocrlf=true) the checkout writes CRLF
// and git stores LF again, since the branch's blob holds none; the commit changes the document by the new label
// alone, every other label's bytes as the branch holds them, on both roads.
TEST_F(GitDeployTest, ADocumentMergedIntoTheBranchsOwnIsStoredAsAnEditOfIt) {
    const std::string labels = "force-app/main/default/labels/CustomLabels.labels-meta.xml";
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "in place" : "a new branch");
        auto repo = project(current ? "merged-here" : "merged-there");
        repo->git({"config", "core.autocrlf", "true"});
        // The working tree as a checkout gives it there.
        std::filesystem::remove(repo->path() / labels);
        repo->git({"checkout-index", "-f", "-u", "-a"});
        ASSERT_NE(testing::read_file(repo->path() / labels).find("\r\n"), std::string::npos);
        const std::string before = repo->head();
        auto summary =
            deploy(*repo, current ? branch(repo->branch(), true) : branch("fresh", false, true), {label("Alpha", "a")});
        ASSERT_TRUE(summary) << summary.error().message();
        ASSERT_EQ(summary->results.size(), 1u);
        EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Succeeded)
            << summary->results[0].message;
        const std::string stored = repo->git({"cat-file", "blob", summary->commit + ":" + labels});
        EXPECT_EQ(stored.find('\r'), std::string::npos) << stored;
        EXPECT_NE(stored.find("<fullName>Zeta</fullName><value>z</value>"), std::string::npos) << stored;
        EXPECT_NE(stored.find("<fullName>Alpha</fullName><value>a</value>"), std::string::npos) << stored;
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        if (current) {
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        }
        expect_no_worktree_left(*repo);
    }
}

// The repository names a clean filter only where its branch is checked out (a setting of includeIf
// "onbranch:"): the temporary worktree, detached, has none, so git stores the class there as written and the row
// succeeds, the source's blob committed, as git's own plumbing in that worktree would store it.
TEST_F(GitDeployTest, TheTemporaryWorktreeTakesFilesInByItsOwnConfiguration) {
    auto repo = project("onbranch");
    repo->write(".gitattributes", "*.cls filter=mark\n");
    repo->commit_all("attributes");
    const std::filesystem::path settings = dir_.path() / "mark.cfg";
    std::ofstream(settings) << "[filter \"mark\"]\n\tclean = cat\n";
    repo->git({"config", fmt::format("includeIf.onbranch:{}.path", repo->branch()), settings.string()});
    const std::string before = repo->head();
    auto summary = deploy(*repo, branch(repo->branch(), true), {apex_class("Foo", "x\n"), updated_old("new")});
    ASSERT_TRUE(summary) << summary.error().message();
    ASSERT_EQ(summary->results.size(), 2u);
    for (const auto& result : summary->results) {
        EXPECT_EQ(result.status, domain::ComponentDeploymentStatus::Succeeded) << result.message;
    }
    EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
    EXPECT_EQ(repo->git({"cat-file", "blob", summary->commit + ":" + std::string(kClasses) + "Foo.cls"}), "x\n");
    expect_no_worktree_left(*repo);
}

}  // namespace
}  // namespace ambrel::deployment::git_deploy
