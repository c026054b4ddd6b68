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

#include "git/blob_id.hpp"
#include "git_deploy_fixture.hpp"
#include "user_replay.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using namespace test_fixture;

// A file at a path git refuses to store (below "git~1/" where core.protectNTFS is on) fails its row, none of its
// files staged, whether git would take it in as a file the deploy makes (which "update-index --add" refuses) or as
// the source's own blob (which "update-index --index-info" passes over); the other rows are committed.
TEST_F(GitDeployTest, AFileAtAPathGitRefusesToStoreFailsItsRow) {
    for (const bool from_branch : {false, true}) {
        SCOPED_TRACE(from_branch ? "the source's own blob" : "a file the deploy makes");
        auto repo = project(from_branch ? "refused-blob" : "refused-file");
        repo->write("sfdx-project.json",
                    R"({"packageDirectories":[{"path":"git~1/pkg","default":true},{"path":"force-app"}]})");
        repo->commit_all("a package directory git would not store with core.protectNTFS");
        const ComponentDifference bad = apex_class("Bad", "worse");
        ComparedSource source;
        if (from_branch) {
            for (const auto& [path, content] : {std::pair<std::string, std::string>{"classes/Bad.cls", "worse"},
                                                {"classes/Bad.cls-meta.xml", "<ApexClass/>"},
                                                {"classes/Old.cls", "new"}}) {
                source.blobs[path] = git::sha1_blob_id(content);
            }
        }
        auto summary =
            orchestrator().deploy_with_fls(repo->path(), branch("fresh", false, true, repo->branch()),
                                           {bad, updated_old("new")}, {}, "dev", never_, std::nullopt, source);
        ASSERT_TRUE(summary) << summary.error().message();
        ASSERT_EQ(summary->results.size(), 2u);
        EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Failed);
        EXPECT_EQ(summary->results[0].message,
                  "ApexClass Bad would be written to git~1/pkg/main/default/classes/Bad.cls-meta.xml, a path that git "
                  "refuses to store in fresh; nothing was committed for it.");
        EXPECT_EQ(summary->results[1].status, domain::ComponentDeploymentStatus::Succeeded);
        EXPECT_EQ(committed_paths(*repo, summary->commit), Texts{std::string(kClasses) + "Old.cls"});
        expect_no_worktree_left(*repo);
    }
}

// A file the deploy makes (content from an org) is stored as the user's own `git add` of it at its path in the
// target stores it, replayed in a scratch clone with the same configuration: line endings as the target's
// attributes and core.autocrlf say, git's guess of CRLF from the entry the target holds there, and a refusal under
// core.safecrlf=true failing the row alone with git's words; on both roads.
TEST_F(GitDeployTest, AFileTheDeployMakesIsStoredAsTheUsersOwnGitAddStoresIt) {
    const std::string foo = std::string(kClasses) + "Foo.cls";
    const struct Case {
        std::string name;
        std::string attributes;
        test_replay::Settings settings;
        std::string body;
        // Old.cls as the target holds it, where the case says.
        std::string old;
    } cases[] = {
        {"CRLF that a text file stores as LF, under core.safecrlf",
         "*.cls text\n",
         {{"core.safecrlf", "true"}},
         "public class Foo {\r\n}\r\n",
         ""},
        {"CRLF that core.autocrlf=input stores as LF",
         "",
         {{"core.autocrlf", "input"}},
         "public class Foo {\r\n}\r\n",
         ""},
        {"mixed line endings under text=auto eol=crlf and core.safecrlf",
         "*.cls text=auto eol=crlf\n",
         {{"core.safecrlf", "true"}},
         "public class Foo {\r\n}\n",
         ""},
        {"LF that eol=crlf checks out as CRLF", "*.cls text eol=crlf\n", {}, "public class Foo {\n}\n", ""},
        {"CRLF in a Windows clone", "", {{"core.autocrlf", "true"}}, "public class Foo {\r\n}\r\n", ""},
        {"CRLF where the target's entry keeps CRLF",
         "",
         {{"core.autocrlf", "true"}},
         "public class Foo {\r\n}\r\n",
         "public class Old {\r\n}\r\n"},
        {"CRLF where nothing converts it", "", {}, "public class Foo {\r\n}\r\n", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool current : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, current ? "in place" : "checked out nowhere"));
            auto repo = project(fmt::format("made{}", n++));
            if (!c.attributes.empty()) repo->write(".gitattributes", c.attributes);
            if (!c.old.empty()) repo->write(kOld, c.old);
            repo->git({"-c", "core.autocrlf=false", "add", "-A"});
            repo->git({"-c", "core.autocrlf=false", "commit", "-q", "--allow-empty", "-m", "the target's attributes"});
            for (const auto& [key, value] : c.settings) repo->git({"config", key, value});
            const std::string target = repo->branch();
            if (!current) repo->git({"checkout", "-q", "-b", "elsewhere"});
            ComponentDifference updated = updated_old(c.body);
            // The user's own `git add` of each file at its path, replayed before the deploy.
            const auto expected = test_replay::replayed_add(
                *repo, dir_.path(), target, {{foo, c.body}, {foo + "-meta.xml", "<ApexClass/>"}}, c.settings);
            const auto expected_old =
                test_replay::replayed_add(*repo, dir_.path(), target, {{kOld, c.body}}, c.settings);
            auto summary = deploy(*repo, branch(target, current), {apex_class("Foo", c.body), updated});
            ASSERT_TRUE(summary) << summary.error().message();
            ASSERT_EQ(summary->results.size(), 2u);
            const std::vector<std::string> foo_paths{foo, foo + "-meta.xml"};
            if (expected) {
                EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Succeeded)
                    << summary->results[0].message;
                EXPECT_EQ(test_replay::entries_of(*repo, summary->commit, foo_paths), *expected);
            } else {
                EXPECT_EQ(summary->results[0].status, domain::ComponentDeploymentStatus::Failed);
                EXPECT_TRUE(summary->results[0].message.starts_with(
                    fmt::format("ApexClass Foo cannot be committed to {} as written: ", target)))
                    << summary->results[0].message;
                if (!summary->commit.empty()) {
                    EXPECT_TRUE(test_replay::entries_of(*repo, summary->commit, foo_paths).empty());
                }
            }
            if (expected_old && summary->results[1].status == domain::ComponentDeploymentStatus::Succeeded) {
                EXPECT_EQ(test_replay::entries_of(*repo, summary->commit, {kOld}), *expected_old);
            } else {
                EXPECT_EQ(summary->results[1].status == domain::ComponentDeploymentStatus::Succeeded,
                          expected_old.has_value())
                    << summary->results[1].message;
            }
            if (current) {
                EXPECT_EQ(repo->git({"diff", "--cached", "--name-only"}), "");
                EXPECT_FALSE(!expected && std::filesystem::exists(repo->path() / foo));
            }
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

// The repository names a clean filter only for one branch (a setting of includeIf "onbranch:"): the user's own
// commit on that branch would store a class through it, so a class the deploy makes fails its row there, on both
// roads, while the other branch takes it in as it is.
TEST_F(GitDeployTest, AFileIsTakenInByTheConfigurationOfTheUsersOwnCommitOnItsBranch) {
    int n = 0;
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "in place" : "checked out nowhere");
        auto repo = project(fmt::format("onbranch{}", n++));
        repo->write(".gitattributes", "*.cls filter=mark\n");
        repo->commit_all("attributes");
        const std::string target = repo->branch();
        repo->git({"branch", "other"});
        const std::filesystem::path settings = dir_.path() / fmt::format("mark{}.cfg", n);
        std::ofstream(settings) << "[filter \"mark\"]\n\tclean = cat\n";
        repo->git({"config", fmt::format("includeIf.onbranch:{}.path", target), settings.string()});
        if (!current) repo->git({"checkout", "-q", "other"});
        auto summary = deploy(*repo, branch(target, current), {apex_class("Foo", "x\n"), updated_old("new")});
        ASSERT_TRUE(summary) << summary.error().message();
        ASSERT_EQ(summary->results.size(), 2u);
        for (const auto& result : summary->results) {
            EXPECT_EQ(result.status, domain::ComponentDeploymentStatus::Failed);
            EXPECT_NE(result.message.find("through its clean filter \"mark\""), std::string::npos) << result.message;
        }
        EXPECT_EQ(summary->commit, "");
        auto elsewhere = deploy(*repo, branch("other", !current), {apex_class("Foo", "x\n")});
        ASSERT_TRUE(elsewhere) << elsewhere.error().message();
        ASSERT_EQ(elsewhere->results.size(), 1u);
        EXPECT_EQ(elsewhere->results[0].status, domain::ComponentDeploymentStatus::Succeeded)
            << elsewhere->results[0].message;
        EXPECT_EQ(repo->git({"cat-file", "blob", elsewhere->commit + ":" + std::string(kClasses) + "Foo.cls"}), "x\n");
        expect_no_worktree_left(*repo);
    }
}

TEST_F(GitDeployTest, FilesFromASourceBranchAreCommittedAsTheUsersCheckoutOfThemStagesThem) {
    const std::string old_class = std::string(kClasses) + "Old.cls";
    const std::string tool_class = std::string(kClasses) + "Tool.cls";
    const std::string run_class = std::string(kClasses) + "Run.cls";
    const std::vector<std::string> paths{old_class, old_class + "-meta.xml", tool_class, tool_class + "-meta.xml",
                                         run_class, run_class + "-meta.xml"};
    const struct Case {
        std::string name;
        std::string attributes;
        test_replay::Settings settings;
    } cases[] = {
        {"text", "*.cls text\n", {}},
        {"text eol=lf", "*.cls text eol=lf\n", {}},
        {"eol=crlf", "*.cls eol=crlf\n", {}},
        {"-text", "*.cls -text\n", {}},
        {"text=auto", "* text=auto\n", {}},
        {"working-tree-encoding", "*.cls text working-tree-encoding=UTF-16LE\n", {}},
        {"core.autocrlf=true", "", {{"core.autocrlf", "true"}}},
        {"core.autocrlf=input", "", {{"core.autocrlf", "input"}}},
        {"core.fileMode=false", "", {{"core.fileMode", "false"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool current : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, current ? "in place" : "checked out nowhere"));
            auto repo = project(fmt::format("objects{}", n++));
            const std::string target = repo->branch();
            repo->write(tool_class, "public class Tool {}\n");
            repo->write(tool_class + "-meta.xml", "<ApexClass/>\n");
            repo->git({"add", "--", tool_class, tool_class + "-meta.xml"});
            repo->git({"update-index", "--chmod=+x", "--", tool_class});
            repo->git({"commit", "-q", "-m", "an executable class"});
            // The source: a class stored with CRLF, an executable bit dropped, a new executable class.
            repo->git({"checkout", "-q", "-b", "feature"});
            repo->write(old_class, "public class Old {\r\n    // from Windows\r\n}\r\n");
            repo->write(tool_class, "public class Tool { Integer n; }\n");
            repo->write(run_class, "public class Run {}\r\n");
            repo->write(run_class + "-meta.xml", "<ApexClass/>\r\n");
            repo->git({"-c", "core.autocrlf=false", "add", "-A"});
            repo->git({"update-index", "--chmod=-x", "--", tool_class});
            repo->git({"update-index", "--chmod=+x", "--", run_class});
            repo->git({"-c", "core.autocrlf=false", "commit", "-q", "-m", "feature"});
            // The target's own attributes and settings, which differ from the source's.
            repo->git({"checkout", "-q", "-f", target});
            if (!c.attributes.empty()) {
                repo->write(".gitattributes", c.attributes);
                repo->git({"add", "--", ".gitattributes"});
                repo->git({"commit", "-q", "-m", "attributes"});
            }
            for (const auto& [key, value] : c.settings) repo->git({"config", key, value});
            if (!current) repo->git({"checkout", "-q", "-f", "feature"});
            // The user's own checkout of the source's files on the target, replayed before the deploy.
            const auto expected =
                test_replay::replayed_checkout(*repo, dir_.path(), target, "feature", paths, c.settings);
            const std::vector<ComponentDifference> rows{
                test_replay::class_row(*repo, "feature", "Old", ChangeKind::Update),
                test_replay::class_row(*repo, "feature", "Tool", ChangeKind::Update),
                test_replay::class_row(*repo, "feature", "Run", ChangeKind::Add)};
            auto summary =
                orchestrator().deploy_with_fls(repo->path(), branch(target, current), rows, {}, "feature", never_,
                                               std::nullopt, test_replay::compared_source(*repo, "feature"));
            ASSERT_TRUE(summary) << summary.error().message();
            for (const auto& result : summary->results) {
                EXPECT_EQ(result.status, domain::ComponentDeploymentStatus::Succeeded) << result.message;
            }
            EXPECT_EQ(test_replay::entries_of(*repo, summary->commit, paths), expected);
            expect_no_worktree_left(*repo);
        }
    }
}

// The commit takes the identity the user's own commit on its branch takes, on both roads: what the repository
// includes for the branch (includeIf "onbranch:"), for its git folder (includeIf "gitdir:", by the folder or by
// the exact path of .git) and for a remote it names (includeIf "hasconfig:"), and what `git config --worktree`
// sets, all at once. The user's own commit on a branch checked out nowhere is made where they would check it out:
// their repository's folder, HEAD naming the branch.
TEST_F(GitDeployTest, TheCommitTakesTheIdentityOfTheUsersOwnCommitOnItsBranch) {
    const auto include = [&](const GitRepo& repo, std::string_view condition, std::string_view file,
                             std::string_view settings) {
        const std::filesystem::path path = dir_.path() / file;
        std::ofstream(path) << settings;
        repo.git({"config", fmt::format("includeIf.{}.path", condition), path.string()});
    };
    // "{name} <{email}>" of git's author and committer identity where `repo` runs.
    const auto identity = [](const GitRepo& repo) {
        const auto person = [&](std::string_view var) {
            const std::string ident = repo.git({"var", std::string(var)});
            return ident.substr(0, ident.rfind('>') + 1);
        };
        return person("GIT_AUTHOR_IDENT") + "|" + person("GIT_COMMITTER_IDENT");
    };
    int n = 0;
    for (const std::string gitdir_kind : {"folder", "exact"}) {
        for (const bool current : {true, false}) {
            SCOPED_TRACE(
                fmt::format("gitdir by its {}, {}", gitdir_kind, current ? "in place" : "checked out nowhere"));
            auto repo = project(fmt::format("identity{}", n++));
            const std::string home = repo->branch();
            repo->git({"branch", "release/one"});
            repo->git({"remote", "add", "origin", "https://example.com/acme/app.git"});
            const std::string folder = std::filesystem::canonical(repo->path()).string();
            include(*repo, "onbranch:release/**", fmt::format("release{}.cfg", n), "[user]\n\tname = Release Person\n");
            include(*repo,
                    gitdir_kind == "folder" ? fmt::format("gitdir:{}/", folder) : fmt::format("gitdir:{}/.git", folder),
                    fmt::format("folder{}.cfg", n), "[user]\n\temail = folder@example.com\n");
            include(*repo, "hasconfig:remote.*.url:https://example.com/acme/**", fmt::format("acme{}.cfg", n),
                    "[committer]\n\tname = Acme Committer\n");
            repo->git({"config", "extensions.worktreeConfig", "true"});
            repo->git({"config", "--worktree", "committer.email", "worktree@example.com"});
            if (current) repo->git({"checkout", "-q", "release/one"});
            // The user's own commit on release/one, made in their repository's folder.
            repo->git({"symbolic-ref", "HEAD", "refs/heads/release/one"});
            const std::string expected = identity(*repo);
            repo->git({"symbolic-ref", "HEAD", "refs/heads/" + (current ? std::string("release/one") : home)});
            EXPECT_EQ(expected, "Release Person <folder@example.com>|Acme Committer <worktree@example.com>");
            auto summary = deploy(*repo, branch("release/one", current), {apex_class("Foo", "f")});
            ASSERT_TRUE(summary) << summary.error().message();
            EXPECT_EQ(repo->git({"log", "-1", "--format=%an <%ae>|%cn <%ce>", summary->commit}), expected + "\n");
            expect_no_worktree_left(*repo);
        }
    }
}

}  // namespace
}  // namespace ambrel::deployment::git_deploy
