// Where a deploy to a branch writes, decided from what git holds of the branch: never from a disk that
// lacks what git has (a sparse checkout, a skip-worktree file, an uncommitted deletion), never over a
// commit since the compare that moved a component, never into package directories it cannot read, and
// never a file git would ignore once the deploy's own .gitignore is written.

#include <gtest/gtest.h>

#include "git_deploy_fixture.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using namespace test_fixture;

const std::string kOther = "other/main/default/";
const std::string kOtherClass = kOther + "classes/O.cls";
const std::string kOtherThing = kOther + "objects/Thing__c/";

ComponentDifference updated_o() {
    ComponentDifference row = apex_class("O", "new O");
    row.change = ChangeKind::Update;
    return row;
}

class GitDeployPlacesTest : public GitDeployTest {
protected:
    // The project with a second package directory "other" that keeps the class O and the object Thing__c.
    std::unique_ptr<GitRepo> two_directories(std::string_view name) {
        auto repo = project(name);
        repo->write("sfdx-project.json",
                    R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"other"}]})");
        repo->write(kOtherClass, "old O");
        repo->write(kOtherClass + "-meta.xml", "<ApexClass/>");
        repo->write(kOtherThing + "Thing__c.object-meta.xml", "<CustomObject/>");
        repo->commit_all("a second package directory");
        return repo;
    }
};

// A component the branch keeps in another package directory is written there although the disk that
// the deploy looks at lacks it: a sparse checkout whose patterns leave that directory out (a worktree
// takes them over) or a file the index marks skip-worktree.
TEST_F(GitDeployPlacesTest, AComponentIsWrittenWhereGitKeepsItWhateverTheDiskHolds) {
    struct Case {
        std::string name;
        bool current;
        std::function<void(const GitRepo&)> hide;
    };
    const Case cases[] = {
        {"a sparse checkout without other, checked out nowhere", false,
         [](const GitRepo& repo) {
             repo.git({"sparse-checkout", "set", "force-app"});
         }},
        {"skip-worktree files, in place", true,
         [](const GitRepo& repo) {
             repo.git({"update-index", "--skip-worktree", "--", kOtherClass, kOtherClass + "-meta.xml",
                       kOtherThing + "Thing__c.object-meta.xml"});
             std::filesystem::remove_all(repo.path() / "other");
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = two_directories(fmt::format("hidden{}", n++));
        const std::string target = c.current ? repo->branch() : "target";
        if (!c.current) repo->git({"branch", "target"});
        const std::string before = repo->head();
        c.hide(*repo);
        auto summary = deploy(*repo, branch(target, c.current), {updated_o(), field("Thing__c.New__c")});
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(committed_paths(*repo, summary->commit),
                  (Texts{kOtherClass, kOtherThing + "fields/New__c.field-meta.xml"}));
        EXPECT_EQ(repo->git({"show", summary->commit + ":" + kOtherClass}), "new O");
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        if (c.current) {
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
            EXPECT_FALSE(std::filesystem::exists(repo->path() / kClasses / "O.cls"));
        }
        expect_no_worktree_left(*repo);
    }
}

// In the checked-out branch, every place the deploy looked at to decide where a component goes is
// guarded like a destination: an uncommitted deletion or move there refuses the deploy before anything
// is written.
TEST_F(GitDeployPlacesTest, AnUncommittedDeletionOrMoveWhereTheBranchKeepsAComponentIsRefused) {
    struct Case {
        std::string name;
        std::function<void(const GitRepo&)> change;
        ComponentDifference row;
        std::string listed;
    };
    const Case cases[] = {
        {"the class deleted",
         [](const GitRepo& repo) {
             std::filesystem::remove(repo.path() / kOtherClass);
             std::filesystem::remove(repo.path() / (kOtherClass + "-meta.xml"));
         },
         updated_o(), kOtherClass + ", " + kOtherClass + "-meta.xml"},
        {"the class deleted and staged",
         [](const GitRepo& repo) {
             repo.git({"rm", "-q", "--", kOtherClass, kOtherClass + "-meta.xml"});
         },
         updated_o(), kOtherClass + ", " + kOtherClass + "-meta.xml"},
        {"the object moved to the default package directory",
         [](const GitRepo& repo) {
             std::filesystem::create_directories(repo.path() / "force-app/main/default/objects");
             std::filesystem::rename(repo.path() / kOtherThing,
                                     repo.path() / "force-app/main/default/objects/Thing__c");
         },
         field("Thing__c.New__c"), kOtherThing + "Thing__c.object-meta.xml"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = two_directories(fmt::format("dirty{}", n++));
        const std::string before = repo->head();
        c.change(*repo);
        const std::string status = repo->git({"status", "--porcelain", "--untracked-files=all"});
        auto summary = deploy(*repo, branch(repo->branch(), true), {c.row});
        ASSERT_FALSE(summary);
        // The object's definition is a place the deploy reads; the class's files are ones it writes.
        const bool read = c.listed.ends_with(".object-meta.xml");
        EXPECT_EQ(summary.error().message(),
                  std::string(read ? kDirtyReadSentenceStart : kDirtySentenceStart) + c.listed);
        EXPECT_EQ(repo->head(), before);
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), status);
        expect_no_worktree_left(*repo);
    }
}

// A commit made after the compare that takes a component out of the package directory that kept it
// is never undone by a second copy in the default package directory: the deploy is refused, naming
// the place that changed.
TEST_F(GitDeployPlacesTest, ACommitSinceTheCompareThatMovesAComponentIsNeverUndone) {
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = two_directories(current ? "moved-in-place" : "moved-worktree");
        const std::string name = current ? repo->branch() : "target";
        if (!current) {
            repo->git({"branch", "target"});
            repo->git({"checkout", "-q", "target"});
        }
        const std::string compared = repo->head();
        repo->git({"rm", "-q", "--", kOtherClass, kOtherClass + "-meta.xml"});
        const std::string later = repo->commit_all("O is no longer kept in other");
        if (!current) repo->git({"checkout", "-q", "-"});
        auto summary =
            deploy(*repo, branch(name, current), {updated_o()}, {}, kDefaultArgumentBudget, ComparedTarget{compared});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(), name + " changed since the compare in " + kOtherClass + ", " +
                                                 kOtherClass + "-meta.xml; compare again.");
        EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), later);
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        expect_no_worktree_left(*repo);
    }
}

// A file taken away below an object's folder since the compare refuses the deploy only where it matters:
// the object's definition, or a file the deploy writes; another field or a list view that went stays
// gone, below a new field and an updated one alike. The same holds for a deletion left uncommitted in
// the checked-out branch.
TEST_F(GitDeployPlacesTest, ARemovalBelowAnObjectFolderRefusesOnlyWhatTheDeployTouches) {
    const std::string kept_field = kOtherThing + "fields/Kept__c.field-meta.xml";
    const std::string other_field = kOtherThing + "fields/Other__c.field-meta.xml";
    const std::string list_view = kOtherThing + "listViews/All.listView-meta.xml";
    const std::string definition = kOtherThing + "Thing__c.object-meta.xml";
    struct Case {
        std::string name;
        std::string removed;
        // Empty: the deploy succeeds.
        std::string refused;
    };
    const Case cases[] = {
        {"another field", other_field, ""},
        {"a list view", list_view, ""},
        {"the definition", definition, definition},
        {"the field it updates", kept_field, kept_field},
    };
    ComponentDifference updated = field("Thing__c.Kept__c");
    updated.source.document = "<CustomField><label>Kept</label></CustomField>";
    updated.change = ChangeKind::Update;
    const std::vector<ComponentDifference> rows{field("Thing__c.New__c"), updated};
    int n = 0;
    for (const Case& c : cases) {
        for (const bool current : {false, true}) {
            for (const bool committed : {true, false}) {
                if (!current && !committed) continue;
                SCOPED_TRACE(c.name + (current ? ", in place" : ", checked out nowhere") +
                             (committed ? ", committed" : ", uncommitted"));
                auto repo = two_directories(fmt::format("object-removal{}", n++));
                repo->write(kept_field, "<CustomField/>");
                repo->write(other_field, "<CustomField/>");
                repo->write(list_view, "<ListView/>");
                repo->commit_all("an object with fields and a list view");
                const std::string name = current ? repo->branch() : "target";
                if (!current) {
                    repo->git({"branch", "target"});
                    repo->git({"checkout", "-q", "target"});
                }
                const std::string compared = repo->head();
                repo->git({"rm", "-q", "--", c.removed});
                const std::string later = committed ? repo->commit_all("another writer removes") : compared;
                if (!current) repo->git({"checkout", "-q", "-"});
                auto summary =
                    deploy(*repo, branch(name, current), rows, {}, kDefaultArgumentBudget, ComparedTarget{compared});
                if (!c.refused.empty()) {
                    ASSERT_FALSE(summary);
                    // The message shortens a place to its first 60 characters.
                    const std::string place = c.refused.substr(0, 60);
                    EXPECT_EQ(summary.error().message(),
                              committed ? name + " changed since the compare in " + place + "; compare again."
                                        : std::string(c.refused == definition ? kDirtyReadSentenceStart
                                                                              : kDirtySentenceStart) +
                                              place);
                    EXPECT_EQ(text::trim(repo->git({"rev-parse", "refs/heads/" + name})), later);
                    expect_no_worktree_left(*repo);
                    continue;
                }
                ASSERT_TRUE(summary) << summary.error().message();
                EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), later);
                EXPECT_EQ(committed_paths(*repo, summary->commit),
                          (Texts{kept_field, kOtherThing + "fields/New__c.field-meta.xml"}));
                // An uncommitted deletion stays the user's: the commit still holds the file.
                EXPECT_EQ(repo->git({"ls-tree", "--name-only", summary->commit, "--", c.removed}),
                          committed ? "" : c.removed + "\n");
                if (current) {
                    EXPECT_FALSE(std::filesystem::exists(repo->path() / c.removed));
                    EXPECT_EQ(repo->git({"status", "--porcelain"}), committed ? "" : "D  " + c.removed + "\n");
                }
                expect_no_worktree_left(*repo);
            }
        }
    }
}

// A project file that lists a package directory no deploy may read is refused with the entries it
// refuses, before anything is written.
TEST_F(GitDeployPlacesTest, APackageDirectoryThatIsNotReadRefusesTheDeploy) {
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "refused-in-place" : "refused-worktree");
        repo->write("sfdx-project.json",
                    R"({"packageDirectories":[{"path":"force-app","default":true},{"path":"other/../other"}]})");
        repo->write("other/main/default/classes/O.cls", "old O");
        repo->write("other/main/default/classes/O.cls-meta.xml", "<ApexClass/>");
        const std::string before = repo->commit_all("a package directory that is not read");
        auto summary = deploy(*repo, current ? branch(repo->branch(), true) : branch("fresh", false, true),
                              {apex_class("O", "second copy")});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(),
                  "The repository's sfdx-project.json could not be parsed. Refused package directories: "
                  "other/../other");
        EXPECT_EQ(repo->head(), before);
        EXPECT_NE(testing::try_git(repo->path(), {"rev-parse", "--verify", "--quiet", "refs/heads/fresh"}).exit_code,
                  0);
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        expect_no_worktree_left(*repo);
    }
}

// The plan lists what the branch keeps once, whatever the number of bundles it writes: each bundle's
// stale files come from that listing, not from a git run of their own, and still go.
TEST_F(GitDeployPlacesTest, OneListingServesThePlanWhateverTheNumberOfBundles) {
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        std::vector<std::size_t> listings;
        for (const int bundles : {1, 6}) {
            SCOPED_TRACE(bundles);
            auto repo = project(fmt::format("listings-{}-{}", current ? "here" : "tree", bundles));
            std::vector<ComponentDifference> rows;
            Texts expected;
            for (int k = 0; k < bundles; ++k) {
                const std::string name = fmt::format("card{}", k);
                const std::string folder = fmt::format("force-app/main/default/lwc/{}/", name);
                repo->write(folder + name + ".js", "old");
                repo->write(folder + "stale.css", "css");
                rows.push_back(bundle(name, {{name + ".js", "new"}}));
                expected.push_back(folder + name + ".js");
                expected.push_back(folder + "stale.css");
            }
            repo->commit_all("bundles");
            std::string target = repo->branch();
            if (!current) {
                target = "target";
                repo->git({"branch", target});
            }
            const auto listed = [&] { return logged_.count("git ls-files") + logged_.count("git ls-tree"); };
            const std::size_t before = listed();
            auto summary = deploy(*repo, branch(target, current), rows);
            ASSERT_TRUE(summary) << summary.error().message();
            std::ranges::sort(expected);
            EXPECT_EQ(committed_paths(*repo, summary->commit), expected);
            listings.push_back(listed() - before);
            expect_no_worktree_left(*repo);
        }
        EXPECT_EQ(listings.front(), listings.back());
    }
}

// A bundle whose own .gitignore ignores one of its new files: the deploy is refused with that file
// before anything is staged, and nothing of it stays.
TEST_F(GitDeployPlacesTest, AFileTheDeploysOwnGitignoreIgnoresIsRefused) {
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "a new branch, checked out nowhere");
        auto repo = project(current ? "ignoring-in-place" : "ignoring-worktree");
        // The CLI leaves dot files out of every bundle unless the project takes them back.
        repo->write(".forceignore", "!**/.gitignore\n");
        repo->commit_all("bundles keep their .gitignore");
        const std::string before = repo->head();
        const std::size_t adds = logged_.count("git add");
        auto summary = deploy(*repo, current ? branch(repo->branch(), true) : branch("fresh", false, true),
                              {apex_class("Foo", "foo"),
                               bundle("fresh", {{".gitignore", "*.css\n"}, {"fresh.css", "css"}, {"fresh.js", "js"}})});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(), "force-app/main/default/lwc/fresh/fresh.css is ignored by git in " +
                                                 repo->path().filename().string() +
                                                 "; this deploy would add a file that git does not track.");
        EXPECT_EQ(logged_.count("git add"), adds);
        EXPECT_EQ(repo->head(), before);
        EXPECT_NE(testing::try_git(repo->path(), {"rev-parse", "--verify", "--quiet", "refs/heads/fresh"}).exit_code,
                  0);
        EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_FALSE(std::filesystem::exists(repo->path() / "force-app/main/default/lwc/fresh"));
        expect_no_worktree_left(*repo);
    }
}

// What the project's .forceignore excludes is part of no component: the deploy of a bundle neither
// removes the Jest tests and settings the branch keeps in it nor writes an excluded file the source
// bundle brings, while a file of the bundle the source lacks still goes. A class the branch keeps in a
// folder not named "classes" is found where the CLI finds it and written there, never as a second copy;
// an ignored copy of it elsewhere is no place of it.
TEST_F(GitDeployPlacesTest, WhatTheProjectIgnoresIsNeverWrittenNorRemoved) {
    const std::string card = "force-app/main/default/lwc/brokerCard/";
    for (const bool current : {false, true}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(current ? "forceignore-in-place" : "forceignore-worktree");
        repo->write(".forceignore", "**/__tests__/**\n**/jsconfig.json\nforce-app/mocks/\n");
        repo->write(card + "brokerCard.js", "old js");
        repo->write(card + "brokerCard.js-meta.xml", "<LightningComponentBundle/>");
        repo->write(card + "old.css", "css");
        repo->write(card + "__tests__/brokerCard.test.js", "test");
        repo->write(card + "jsconfig.json", "{}");
        repo->write("force-app/main/domain/Service.cls", "old service");
        repo->write("force-app/main/domain/Service.cls-meta.xml", "<ApexClass/>");
        repo->write("force-app/mocks/classes/Service.cls", "mock service");
        repo->write("force-app/mocks/classes/Service.cls-meta.xml", "<ApexClass/>");
        const std::string before = repo->commit_all("a bundle with its tests and a class outside main/default");
        const std::string target = current ? repo->branch() : "target";
        if (!current) repo->git({"branch", "target"});
        ComponentDifference bundle_row =
            bundle("brokerCard", {{"brokerCard.js", "new js"},
                                  {"brokerCard.js-meta.xml", "<LightningComponentBundle/>"},
                                  {"jsconfig.json", "{\"from\": \"source\"}"}});
        bundle_row.change = ChangeKind::Update;
        ComponentDifference service = apex_class("Service", "new service");
        service.change = ChangeKind::Update;
        auto summary = deploy(*repo, branch(target, current), {bundle_row, service});
        ASSERT_TRUE(summary) << summary.error().message();
        ASSERT_EQ(summary->results.size(), 2u);
        EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Succeeded);
        EXPECT_EQ(summary->results[1].status, domain::ComponentDeploymentStatus::Succeeded);
        EXPECT_EQ(committed_paths(*repo, summary->commit),
                  (Texts{card + "brokerCard.js", card + "old.css", "force-app/main/domain/Service.cls"}));
        EXPECT_EQ(repo->git({"show", summary->commit + ":force-app/mocks/classes/Service.cls"}), "mock service");
        EXPECT_EQ(repo->git({"show", summary->commit + ":" + card + "__tests__/brokerCard.test.js"}), "test");
        EXPECT_EQ(repo->git({"show", summary->commit + ":" + card + "jsconfig.json"}), "{}");
        EXPECT_EQ(text::trim(repo->git({"rev-parse", summary->commit + "^"})), before);
        if (current) {
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all"}), "");
            EXPECT_TRUE(std::filesystem::exists(repo->path() / card / "__tests__/brokerCard.test.js"));
        }
        expect_no_worktree_left(*repo);
    }
}

// A package directory sfdx-project.json names composed (NFC) that a Mac wrote decomposed (NFD) is one folder: a
// new class goes into the folder the branch keeps, and a class the branch keeps there is updated there, never
// given a second copy in the default package directory, on both roads.
TEST_F(GitDeployPlacesTest, APackageDirectoryKeptDecomposedTakesItsComponents) {
    const std::string nfc = "\xC3\xA4pp";   // äpp
    const std::string nfd = "a\xCC\x88pp";  // äpp, its a and its diaeresis apart
    const std::string kept = nfd + "/main/default/classes/";
    const struct Case {
        std::string name;
        std::string project;
        ComponentDifference row;
    } cases[] = {
        {"a new class where the default package directory is kept decomposed",
         R"({"packageDirectories":[{"path":")" + nfc + R"(","default":true},{"path":"force-app"}]})",
         apex_class("Ext", "new")},
        {"a class kept in a second package directory kept decomposed",
         R"({"packageDirectories":[{"path":"force-app","default":true},{"path":")" + nfc + R"("}]})",
         [] {
             ComponentDifference row = apex_class("Ext", "new");
             row.change = ChangeKind::Update;
             return row;
         }()},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto repo = project(fmt::format("nfd{}", n++));
        repo->write("sfdx-project.json", c.project);
        if (c.row.change == ChangeKind::Update) {
            repo->write(kept + "Ext.cls", "old");
            repo->write(kept + "Ext.cls-meta.xml", "<ApexClass/>");
        } else {
            repo->write(kept + "Kept.cls", "kept");
            repo->write(kept + "Kept.cls-meta.xml", "<ApexClass/>");
        }
        repo->commit_all("a package directory macOS wrote decomposed");
        for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, ref.name));
            ComponentDifference row = c.row;
            row.source.body->text = ref.is_current ? "new" : "newer";
            auto summary = deploy(*repo, ref, {row});
            ASSERT_TRUE(summary) << summary.error().message();
            ASSERT_EQ(summary->results.size(), 1u);
            EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Succeeded)
                << summary->results[0].message;
            const Texts expected = c.row.change == ChangeKind::Update || !ref.is_current
                                       ? Texts{kept + "Ext.cls"}
                                       : Texts{kept + "Ext.cls", kept + "Ext.cls-meta.xml"};
            EXPECT_EQ(committed_paths(*repo, summary->commit), expected);
            EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
        }
    }
}

// A bundle file the branch keeps under one Unicode normalisation of its name and the source gives under the other,
// with the same bytes, is the same file: the commit neither adds the other name nor removes the kept one, on both
// roads.
TEST_F(GitDeployPlacesTest, ABundleFileRespelledInAnotherNormalisationIsTheSameFile) {
    const std::string nfc =
        "\xC3\xBC"
        "bersicht.js";  // übersicht.js
    const std::string nfd =
        "u\xCC\x88"
        "bersicht.js";
    const std::string folder = "force-app/main/default/lwc/comp/";
    int n = 0;
    for (const auto& [kept, given] : {std::pair{nfc, nfd}, std::pair{nfd, nfc}}) {
        auto repo = project(fmt::format("respelled{}", n++));
        repo->write(folder + kept, "export const a = 1;\n");
        repo->commit_all("a bundle file beyond ASCII");
        for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
            SCOPED_TRACE(fmt::format("{} kept, {}", kept == nfc ? "composed" : "decomposed", ref.name));
            const std::string js = ref.is_current ? "js2" : "js3";
            auto summary = deploy(
                *repo, ref,
                {bundle(
                    "comp",
                    {{"comp.js", js}, {"comp.html", "html"}, {"old.css", "css"}, {given, "export const a = 1;\n"}})});
            ASSERT_TRUE(summary) << summary.error().message();
            ASSERT_EQ(summary->results.size(), 1u);
            EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Succeeded)
                << summary->results[0].message;
            EXPECT_EQ(committed_paths(*repo, summary->commit), Texts{folder + "comp.js"});
            EXPECT_EQ(repo->git({"show", summary->commit + ":" + folder + kept}), "export const a = 1;\n");
            EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
        }
    }
}

}  // namespace
}  // namespace ambrel::deployment::git_deploy
