// A deploy to a branch reads the branch's .forceignore files as the Salesforce CLI reads them (the
// nearest one upward from each package directory) and its labels documents whatever they are called:
// it never writes or removes what the rules exclude, never writes a component where the CLI would not
// see it, never undoes a removal that an excluded file hides, and is refused when a .forceignore
// changed since the compare or holds an uncommitted change. One reader of sfdx-project.json serves the
// compare and the deploy.

#include <gtest/gtest.h>

#include <tuple>

#include "git/component_listing.hpp"
#include "git/materialize.hpp"
#include "git/reader.hpp"
#include "git_deploy_fixture.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using namespace test_fixture;

const std::string kCard = "force-app/main/default/lwc/comp/";
const std::string kLabels = "force-app/main/default/labels/CustomLabels.labels-meta.xml";
const std::string kLibLabels = "force-app/main/lib/labels/fflib-Common.labels-meta.xml";

std::string labels_document(const std::vector<std::pair<std::string, std::string>>& labels) {
    std::string text = "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n";
    for (const auto& [name, value] : labels) {
        text += fmt::format("    <labels><fullName>{}</fullName><value>{}</value></labels>\n", name, value);
    }
    return text + "</CustomLabels>\n";
}

class GitDeployIgnoreTest : public GitDeployTest {
protected:
    // The branch the deploy writes: the checked-out one in place, else "target" checked out nowhere.
    std::string target_of(GitRepo& repo, bool current) {
        if (current) return repo.branch();
        repo.git({"branch", "target"});
        return "target";
    }

    // Runs `change` as another writer's commit on the target branch, after the compare read `compared`.
    std::string commit_on(GitRepo& repo, const std::string& target, bool current, const std::function<void()>& change,
                          std::string_view message) {
        if (!current) repo.git({"checkout", "-q", target});
        change();
        std::string later = repo.commit_all(message);
        if (!current) repo.git({"checkout", "-q", "-"});
        return later;
    }
};

// A .forceignore in a package directory is the one the CLI takes for it, whether or not the root has
// one: a bundle's Jest test it excludes is neither removed nor rewritten. A file below the package
// directory is never read.
TEST_F(GitDeployIgnoreTest, APackageDirectorysOwnForceIgnoreKeepsWhatItExcludes) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> rules;
        bool test_kept;
    };
    const Case cases[] = {
        {"package directory", {{"force-app/.forceignore", "**/__tests__/**\n"}}, true},
        {"both", {{".forceignore", "*.md\n"}, {"force-app/.forceignore", "**/__tests__/**\n"}}, true},
        {"root says otherwise", {{".forceignore", "**/__tests__/**\n"}, {"force-app/.forceignore", "*.md\n"}}, false},
        {"below the package directory", {{"force-app/main/.forceignore", "**/__tests__/**\n"}}, false},
    };
    for (const Case& c : cases) {
        for (const bool current : {false, true}) {
            SCOPED_TRACE(c.name + (current ? ", in place" : ", checked out nowhere"));
            auto repo = project(c.name + (current ? "-here" : "-tree"));
            for (const auto& [path, text] : c.rules) repo->write(path, text);
            repo->write(kCard + "__tests__/comp.test.js", "test");
            repo->commit_all("a bundle with its Jest test");
            const std::string target = target_of(*repo, current);
            auto summary = deploy(*repo, branch(target, current),
                                  {bundle("comp", {{"comp.js", "new js"}, {"comp.html", "html"}})});
            ASSERT_TRUE(summary) << summary.error().message();
            Texts expected{kCard + "comp.js", kCard + "old.css"};
            if (!c.test_kept) expected.insert(expected.begin(), kCard + "__tests__/comp.test.js");
            EXPECT_EQ(committed_paths(*repo, summary->commit), expected);
            if (c.test_kept) {
                EXPECT_EQ(repo->git({"show", summary->commit + ":" + kCard + "__tests__/comp.test.js"}), "test");
            }
            expect_no_worktree_left(*repo);
        }
    }
}

// A bundle whose only change was a file the target's .forceignore excludes is written as the branch
// holds it already: its row says so, in the deploy's own words, and nothing moves.
TEST_F(GitDeployIgnoreTest, RowsThatChangeNothingTheCliSeesLeaveNothingToCommit) {
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "unchanged-here" : "unchanged-tree");
        repo->write("force-app/.forceignore", "**/__tests__/**\n");
        repo->write(kCard + "__tests__/comp.test.js", "old test");
        const std::string before = repo->commit_all("a bundle with its Jest test");
        const std::string target = target_of(*repo, current);
        auto summary = deploy(*repo, branch(target, current),
                              {bundle("comp", {{"comp.js", "js"},
                                               {"comp.html", "html"},
                                               {"old.css", "css"},
                                               {"__tests__/comp.test.js", "new test"}})});
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_TRUE(summary->commit.empty());
        ASSERT_EQ(summary->results.size(), 1u);
        EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Failed);
        EXPECT_EQ(summary->results[0].message, "LightningComponentBundle comp is stored in " + target +
                                                   " as the branch already holds it; nothing was committed for it.");
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + target})), before);
        expect_no_worktree_left(*repo);
    }
}

// A row of a compare says which files the target's bundle holds that the source's lacks: only those go.
// A file the compare left out (the source's rules exclude it, so the source said nothing of it) stays,
// though the target's rules keep it and the source's bundle lacks it.
TEST_F(GitDeployIgnoreTest, ABundleLosesOnlyTheFilesItsCompareCountedRemoved) {
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "counted-here" : "counted-tree");
        repo->write(kCard + "__tests__/comp.test.js", "test");
        repo->commit_all("a bundle with its Jest test");
        const std::string target = target_of(*repo, current);
        ComponentDifference row = bundle("comp", {{"comp.js", "new js"}, {"comp.html", "html"}});
        row.removed_bundle_files = std::set<std::string>{"old.css"};
        auto summary = deploy(*repo, branch(target, current), {row});
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{kCard + "comp.js", kCard + "old.css"}));
        EXPECT_EQ(repo->git({"show", summary->commit + ":" + kCard + "__tests__/comp.test.js"}), "test");
        expect_no_worktree_left(*repo);
    }
}

// Labels kept in a labels document of another name are that document's: a label it holds is updated
// there, a new one goes into the usual CustomLabels document (a new one where the branch has none), and
// no label is ever written twice.
TEST_F(GitDeployIgnoreTest, ALabelsDocumentOfAnyNameHoldsItsLabels) {
    for (const bool usual_document : {true, false}) {
        for (const bool current : {false, true}) {
            SCOPED_TRACE(std::string(usual_document ? "beside CustomLabels" : "alone") +
                         (current ? ", in place" : ", checked out nowhere"));
            auto repo = project(std::string(usual_document ? "beside" : "alone") + (current ? "-here" : "-tree"));
            repo->write(kLibLabels, labels_document({{"Lib", "old"}}));
            if (!usual_document) repo->git({"rm", "-q", "--", kLabels});
            repo->commit_all("labels in a library document");
            const std::string target = target_of(*repo, current);
            auto summary =
                deploy(*repo, branch(target, current), {label("Lib", "new"), label("Brand", "b"), label("Zeta", "z2")});
            ASSERT_TRUE(summary) << summary.error().message();
            ASSERT_EQ(summary->results.size(), 3u);
            for (const auto& result : summary->results) {
                EXPECT_EQ(result.status, domain::ComponentDeploymentStatus::Succeeded) << result.message;
            }
            EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{kLabels, kLibLabels}));
            EXPECT_EQ(repo->git({"show", summary->commit + ":" + kLibLabels}), labels_document({{"Lib", "new"}}));
            const std::string usual = repo->git({"show", summary->commit + ":" + kLabels});
            EXPECT_NE(usual.find("<fullName>Brand</fullName><value>b</value>"), std::string::npos) << usual;
            EXPECT_NE(usual.find("<fullName>Zeta</fullName><value>z2</value>"), std::string::npos) << usual;
            EXPECT_EQ(usual.find("Lib"), std::string::npos) << usual;
            expect_no_worktree_left(*repo);
        }
    }
}

// A component whose destination the target's .forceignore excludes fails on its own row, with nothing
// of it written (what the branch keeps there stays); the other rows are deployed as usual.
TEST_F(GitDeployIgnoreTest, ARowWhoseDestinationIsExcludedFailsAndWritesNothing) {
    const std::string classes(kClasses);
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "excluded-here" : "excluded-tree");
        repo->write(".forceignore",
                    "**/classes/Scratch*\n**/fields/Secret__c.field-meta.xml\nforce-app/main/default/labels/\n"
                    "**/lwc/scratchCard/**\n**/permissionsets/Hidden.permissionset-meta.xml\n");
        repo->write(classes + "ScratchC.cls", "kept by the branch");
        repo->write("force-app/main/default/objects/Thing__c/Thing__c.object-meta.xml", "<CustomObject/>");
        repo->commit_all("rules that exclude destinations");
        const std::string target = target_of(*repo, current);
        FlsDocuments fls;
        fls[{domain::FlsContainerKind::PermissionSet, "Hidden"}] = "<PermissionSet/>";
        fls[{domain::FlsContainerKind::PermissionSet, "Shown"}] = "<PermissionSet/>";
        auto summary = deploy(*repo, branch(target, current),
                              {apex_class("ScratchC", "new"), field("Thing__c.Secret__c"), label("Fresh", "f"),
                               bundle("scratchCard", {{"scratchCard.js", "js"}}), apex_class("Fine", "fine")},
                              fls);
        ASSERT_TRUE(summary) << summary.error().message();
        const auto sentence = [](std::string_view type, std::string_view name, std::string_view path) {
            return fmt::format(
                "{} {} would be written to {}, which the branch's .forceignore excludes; nothing was written for it.",
                type, name, path);
        };
        const auto [failed, succeeded] = outcomes_of(*summary);
        EXPECT_EQ(succeeded, (std::set<std::string>{"Fine"}));
        EXPECT_EQ(failed,
                  (std::map<std::string, std::string>{
                      {"ScratchC", sentence("ApexClass", "ScratchC", classes + "ScratchC.cls-meta.xml")},
                      {"Thing__c.Secret__c",
                       sentence("CustomField", "Thing__c.Secret__c",
                                "force-app/main/default/objects/Thing__c/fields/Secret__c.field-meta.xml")},
                      {"Fresh", sentence("CustomLabel", "Fresh", kLabels)},
                      {"scratchCard",
                       sentence("LightningComponentBundle", "scratchCard", "force-app/main/default/lwc/scratchCard")},
                      {"Hidden", sentence("PermissionSet", "Hidden",
                                          "force-app/main/default/permissionsets/Hidden.permissionset-meta.xml")},
                  }));
        EXPECT_EQ(committed_paths(*repo, summary->commit),
                  (Texts{classes + "Fine.cls", classes + "Fine.cls-meta.xml",
                         "force-app/main/default/permissionsets/Shown.permissionset-meta.xml"}));
        EXPECT_EQ(repo->git({"show", summary->commit + ":" + classes + "ScratchC.cls"}), "kept by the branch");
        if (current) {
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        }
        expect_no_worktree_left(*repo);
    }
}

// A profile the target's .forceignore excludes is one the CLI never sees, though the branch keeps it:
// chosen anyway, it fails by name with the excluded-destination sentence, never passed over in silence,
// and the branch's copy stays as it was.
TEST_F(GitDeployIgnoreTest, AnExcludedProfileChosenAnywayFailsByName) {
    const std::string admin = "force-app/main/default/profiles/Admin.profile-meta.xml";
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "profile-here" : "profile-tree");
        repo->write(".forceignore", "**/profiles/**\n");
        repo->write(admin, "<Profile>old</Profile>");
        repo->commit_all("a profile the rules exclude");
        const std::string target = target_of(*repo, current);
        FlsDocuments fls;
        fls[{domain::FlsContainerKind::Profile, "Admin"}] = "<Profile>new</Profile>";
        fls[{domain::FlsContainerKind::PermissionSet, "Shown"}] = "<PermissionSet/>";
        auto summary = deploy(*repo, branch(target, current), {apex_class("Fine", "fine")}, fls);
        ASSERT_TRUE(summary) << summary.error().message();
        std::vector<std::tuple<std::string, domain::ComponentDeploymentStatus, std::string>> results;
        for (const auto& result : summary->results) {
            results.emplace_back(result.key.name, result.status, result.message);
        }
        EXPECT_EQ(results, (std::vector<std::tuple<std::string, domain::ComponentDeploymentStatus, std::string>>{
                               {"Fine", domain::ComponentDeploymentStatus::Succeeded, ""},
                               {"Admin", domain::ComponentDeploymentStatus::Failed,
                                "Profile Admin would be written to " + admin +
                                    ", which the branch's .forceignore excludes; nothing was written for it."}}));
        EXPECT_EQ(committed_paths(*repo, summary->commit),
                  (Texts{std::string(kClasses) + "Fine.cls", std::string(kClasses) + "Fine.cls-meta.xml",
                         "force-app/main/default/permissionsets/Shown.permissionset-meta.xml"}));
        EXPECT_EQ(repo->git({"show", summary->commit + ":" + admin}), "<Profile>old</Profile>");
        expect_no_worktree_left(*repo);
    }
}

// A removal made after the compare is never undone, even where a file the rules exclude stays behind in
// the bundle's folder: the folder counts as gone when its component files went, and any component file
// taken away below a bundle folder the deploy looked at refuses the deploy, even one the new bundle lacks.
// Each case names exactly the places whose rule refuses it.
TEST_F(GitDeployIgnoreTest, ARemovalSinceTheCompareIsNeverUndoneBehindAnExcludedFile) {
    const std::string folder = "other/main/default/lwc/b";
    struct Case {
        std::string name;
        Texts removed;
        // What the refusal names after "{target} changed since the compare in ".
        std::string places;
    };
    const Case cases[] = {
        // The folder went (only the excluded test stays): the new bundle would go below main/default of
        // the default package directory, a second copy of what the branch removed.
        {"the whole bundle",
         {folder + "/b.css", folder + "/b.html", folder + "/b.js", folder + "/b.js-meta.xml"},
         folder + ", " + folder + "/b.css, " + folder + "/b.html, …"},
        {"one of its files", {folder + "/b.html"}, folder + "/b.html"},
        {"a file the new bundle lacks", {folder + "/b.css"}, folder + "/b.css"},
    };
    for (const Case& c : cases) {
        for (const bool current : {false, true}) {
            SCOPED_TRACE(c.name + (current ? ", in place" : ", checked out nowhere"));
            auto repo = project(c.name.substr(0, 5) + (current ? "-here" : "-tree"));
            repo->write("sfdx-project.json",
                        R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"other"}]})");
            repo->write(".forceignore", "**/__tests__/**\n");
            repo->write(folder + "/b.js", "js");
            repo->write(folder + "/b.html", "html");
            repo->write(folder + "/b.css", "css");
            repo->write(folder + "/b.js-meta.xml", "<LightningComponentBundle/>");
            repo->write(folder + "/__tests__/b.test.js", "test");
            repo->commit_all("a bundle in another package directory");
            const std::string target = target_of(*repo, current);
            const std::string compared = repo->head();
            const std::string later = commit_on(
                *repo, target, current,
                [&] {
                    std::vector<std::string> args{"rm", "-q", "--"};
                    args.insert(args.end(), c.removed.begin(), c.removed.end());
                    repo->git(args);
                },
                "another writer removes");
            auto summary = deploy(*repo, branch(target, current),
                                  {bundle("b", {{"b.js", "new js"}, {"b.html", "html"}, {"b.js-meta.xml", "<x/>"}})},
                                  {}, kDefaultArgumentBudget, ComparedTarget{compared});
            ASSERT_FALSE(summary);
            EXPECT_EQ(summary.error().message(),
                      target + " changed since the compare in " + c.places + "; compare again.");
            EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + target})), later);
            expect_no_worktree_left(*repo);
        }
    }
}

// Every .forceignore the plan read, or that would have been read had it been there, is a place the
// guards look at: a commit since the compare that adds, changes or deletes one, and an uncommitted
// change to one in the checked-out branch, refuse the deploy before anything is written.
TEST_F(GitDeployIgnoreTest, AForceIgnoreChangedSinceTheCompareOrUncommittedRefusesTheDeploy) {
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"changed", ".forceignore", "**/__tests__/**\n*.md\n"},
        {"deleted", ".forceignore", std::nullopt},
        {"added in the package directory", "force-app/.forceignore", "*.md\n"},
    };
    const auto apply = [](GitRepo& repo, const Case& c) {
        if (c.text) {
            repo.write(c.path, *c.text);
        } else {
            std::filesystem::remove(repo.path() / c.path);
        }
    };
    for (const Case& c : cases) {
        for (const bool current : {false, true}) {
            SCOPED_TRACE(c.name + (current ? ", in place" : ", checked out nowhere"));
            auto repo = project(c.name.substr(0, 5) + (current ? "-here" : "-tree"));
            repo->write(".forceignore", "**/__tests__/**\n");
            repo->write(kCard + "__tests__/comp.test.js", "test");
            repo->commit_all("rules");
            const std::string target = target_of(*repo, current);
            const std::string compared = repo->head();
            const std::string later = commit_on(
                *repo, target, current, [&] { apply(*repo, c); }, "another writer changes the rules");
            const std::vector<ComponentDifference> rows{bundle("comp", {{"comp.js", "new js"}})};
            auto summary =
                deploy(*repo, branch(target, current), rows, {}, kDefaultArgumentBudget, ComparedTarget{compared});
            ASSERT_FALSE(summary);
            EXPECT_EQ(summary.error().message(),
                      target + " changed since the compare in " + c.path + "; compare again.");
            EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + target})), later);
            if (current) {
                // The same change left uncommitted in the checked-out branch.
                repo->git({"reset", "-q", "--hard", compared});
                apply(*repo, c);
                auto dirty = deploy(*repo, branch(target, true), rows);
                ASSERT_FALSE(dirty);
                EXPECT_EQ(dirty.error().message(), std::string(kDirtyReadSentenceStart) + c.path);
                EXPECT_EQ(text::trim(repo->git({"rev-parse", "HEAD"})), compared);
            }
            expect_no_worktree_left(*repo);
        }
    }
}

// In the checked-out branch, a .forceignore that git ignores is read by the compare (and by the plan),
// though no commit holds it and git status does not show it: it refuses the deploy, with the command that
// tracks it (no commit or stash reaches a file git ignores), and the file its rules hid stays in the
// branch and on disk.
TEST_F(GitDeployIgnoreTest, AForceIgnoreThatGitIgnoresRefusesTheDeployInPlace) {
    for (const std::string rules : {".forceignore", "force-app/.forceignore"}) {
        SCOPED_TRACE(rules);
        auto repo = project(rules.size() > 12 ? "ignored-rules-inner" : "ignored-rules-root");
        repo->write(".gitignore", ".forceignore\n");
        repo->write(kCard + "jsconfig.json", "{}");
        const std::string before = repo->commit_all("a bundle with its jsconfig");
        repo->write(rules, "**/jsconfig.json\n");
        ASSERT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        auto summary = deploy(*repo, branch(repo->branch(), true),
                              {bundle("comp", {{"comp.js", "new js"}, {"comp.html", "html"}, {"old.css", "css"}})});
        ASSERT_FALSE(summary);
        EXPECT_EQ(
            summary.error().message(),
            "The checked-out branch has files that git ignores, which the compare read but no commit holds: " + rules +
                ". `git add -f -- " + rules + "` tracks them, or remove them; then compare and deploy again.");
        EXPECT_EQ(repo->head(), before);
        EXPECT_EQ(testing::read_file(repo->path() / (kCard + "jsconfig.json")), "{}");
        expect_no_worktree_left(*repo);
    }
}

// Package directories nested one in another, each with its own .forceignore that excludes what the other
// keeps: a class below both is the branch's when either's rules keep it, whichever the project file
// lists first. The compare lists it, and the deploy updates it where it lies, never a second copy.
TEST_F(GitDeployIgnoreTest, NestedPackageDirectoriesKeepWhatAnyOfTheirRulesKeep) {
    const std::string sub = "force-app/sub/main/default/classes/";
    for (const bool inner_first : {false, true}) {
        for (const bool current : {false, true}) {
            SCOPED_TRACE(std::string(inner_first ? "inner first" : "outer first") +
                         (current ? ", in place" : ", checked out nowhere"));
            auto repo =
                project(fmt::format("nested-{}-{}", inner_first ? "inner" : "outer", current ? "here" : "tree"));
            repo->write(
                "sfdx-project.json",
                inner_first
                    ? R"({"packageDirectories":[{"path":"force-app/sub"},{"path":"force-app","default":true}]})"
                    : R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"force-app/sub"}]})");
            repo->write("force-app/.forceignore", "Outer*\n");
            repo->write("force-app/sub/.forceignore", "Inner*\n");
            for (const std::string stem : {"InnerA", "OuterA"}) {
                repo->write(sub + stem + ".cls", "old");
                repo->write(sub + stem + ".cls-meta.xml", "<ApexClass/>");
            }
            repo->commit_all("nested package directories");
            const std::string target = target_of(*repo, current);

            const git::GitContentReader reader(logged_.gateway, repo->path(), target);
            auto sfdx_project = git::SfdxProject::read(reader);
            ASSERT_TRUE(sfdx_project) << sfdx_project.error().message();
            auto listed = git::list_components(reader, *sfdx_project, MetadataType::ApexClass, documents_);
            ASSERT_TRUE(listed) << listed.error().message();
            Texts names;
            for (const auto& object : *listed) names.push_back(object.api_name);
            EXPECT_EQ(names, (Texts{"InnerA", "Old", "OuterA"}));

            std::vector<ComponentDifference> rows{apex_class("InnerA", "new inner"), apex_class("OuterA", "new outer")};
            for (ComponentDifference& row : rows) row.change = ChangeKind::Update;
            auto summary = deploy(*repo, branch(target, current), rows);
            ASSERT_TRUE(summary) << summary.error().message();
            for (const auto& result : summary->results) {
                EXPECT_EQ(result.status, domain::ComponentDeploymentStatus::Succeeded) << result.message;
            }
            EXPECT_EQ(committed_paths(*repo, summary->commit), (Texts{sub + "InnerA.cls", sub + "OuterA.cls"}));
            expect_no_worktree_left(*repo);
        }
    }
}

// The deploy reads sfdx-project.json as the compare does: "force-app/", "./force-app" and "force-app//"
// are the package directory force-app, as the CLI reads them, and the entry marked default receives a
// new component whatever its spelling.
TEST_F(GitDeployIgnoreTest, TheProjectFileIsReadAsTheCompareReadsIt) {
    struct Case {
        std::string name;
        std::string project;
    };
    const Case cases[] = {
        {"trailing", R"({"packageDirectories":[{"path":"force-app/"}]})"},
        {"second", R"({"packageDirectories":[{"path":"other"},{"path":" force-app/ ","default":true}]})"},
        {"twice", R"({"packageDirectories":[{"path":"force-app/","default":true},{"path":"other","default":true}]})"},
        {"dotted", R"({"packageDirectories":[{"path":"./force-app"}]})"},
        {"doubled", R"({"packageDirectories":[{"path":"other//x"},{"path":".//force-app/.","default":true}]})"},
    };
    for (const Case& c : cases) {
        for (const bool current : {false, true}) {
            SCOPED_TRACE(c.name + (current ? ", in place" : ", checked out nowhere"));
            auto repo = project(c.name + (current ? "-here" : "-tree"));
            repo->write("sfdx-project.json", c.project);
            repo->commit_all("the project file");
            const std::string target = target_of(*repo, current);
            auto summary = deploy(*repo, branch(target, current), {apex_class("New", "n")});
            ASSERT_TRUE(summary) << summary.error().message();
            EXPECT_EQ(committed_paths(*repo, summary->commit),
                      (Texts{std::string(kClasses) + "New.cls", std::string(kClasses) + "New.cls-meta.xml"}));
            expect_no_worktree_left(*repo);
        }
    }
}

}  // namespace
}  // namespace ambrel::deployment::git_deploy
