/*
 * A test builds a repository, names the branch to write, runs the deploy on hand-made rows, and
 * then compares the returned summary with what git itself reports. The repositories and the
 * deploy's working folder lie below one temporary directory, so the check for leftovers can look
 * at that working folder as well as at git's own list. The row builders only fill in memory;
 * nothing reaches a repository until a row is deployed.
 */
#pragma once

// The fixture of the deploy-to-a-branch tests: rows of each kind, a small project in a real temporary
// repository, an orchestrator over a logging gateway, and helpers that read what a commit holds.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "deployment/git_deploy/git_deploy.hpp"
#include "git_helpers.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy::test_fixture {

using domain::ChangeKind;
using domain::ComponentDifference;
using metadata_types::MetadataType;
using testing::GitRepo;
using Texts = std::vector<std::string>;
namespace test = git::test;

inline constexpr std::string_view kClasses = "force-app/main/default/classes/";
// The class the branch starts with, and the one a deploy adds.
inline const std::string kOld = std::string(kClasses) + "Old.cls";
// The starting project lacks this class, so deploying it commits two paths: this one and the same
// path with "-meta.xml" added.
inline const std::string kFoo = std::string(kClasses) + "Foo.cls";
inline constexpr std::string_view kDirtySentenceStart =
    "The checked-out branch has uncommitted changes in files this deploy would change; commit or stash them and "
    "deploy again. Changed files: ";
// Ends right before the file list, so a test can append the expected path and compare the whole
// message.
inline constexpr std::string_view kDirtyReadSentenceStart =
    "The checked-out branch has uncommitted changes in files this deploy reads to decide what to write; commit or "
    "stash them and deploy again. Changed files: ";

// The row counts as an addition; a caller that changes a class the branch already has must set
// `change` to Update itself.
inline ComponentDifference apex_class(std::string name, std::string body) {
    ComponentDifference row;
    row.source.key = {MetadataType::ApexClass, std::move(name)};
    row.source.document = "<ApexClass/>";
    row.source.body = domain::ComponentBody{{}, std::move(body)};
    row.change = ChangeKind::Add;
    return row;
}

// The class the branch starts with, updated to `body`.
inline ComponentDifference updated_old(std::string body) {
    ComponentDifference row = apex_class("Old", std::move(body));
    row.change = ChangeKind::Update;
    return row;
}

// An executable file (a hook) holding `text`.
inline void write_script(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // git can run the file.
    std::ofstream(file) << text;
    // Replaces the mode with 0700; git passes over a hook that is not executable.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// `files` is the source's whole bundle, with paths relative to its folder. `removed_bundle_files`
// stays as constructed; a test of counted removals sets it on the row.
inline ComponentDifference bundle(std::string name, std::map<std::string, std::string> files) {
    ComponentDifference row;
    row.source.key = {MetadataType::LightningComponentBundle, std::move(name)};
    row.source.bundle_files = std::move(files);
    row.change = ChangeKind::Update;
    return row;
}

// `name` is the object and the field joined by a dot: "Thing__c.Secret__c" belongs in
// objects/Thing__c/fields/Secret__c.field-meta.xml.
inline ComponentDifference field(std::string name) {
    ComponentDifference row;
    row.source.key = {MetadataType::CustomField, std::move(name)};
    row.source.document = "<CustomField/>";
    row.change = ChangeKind::Add;
    return row;
}

inline ComponentDifference label(std::string name, std::string value) {
    ComponentDifference row;
    // `name` is copied, not moved, because the document below still needs it.
    row.source.key = {*metadata_types::generic_type_by_api_name("CustomLabel"), name};
    row.source.document = fmt::format(
        "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    "
        "<labels><fullName>{}</fullName><value>{}</value></labels>\n</CustomLabels>\n",
        name, value);
    row.change = ChangeKind::Update;
    return row;
}

// A deploy's results by outcome: each failed row's message by its name, and the names of the others.
struct Outcomes {
    // Keyed by name alone: of two failed rows of different types with one name, only the later
    // message remains.
    std::map<std::string, std::string> failed;
    std::set<std::string> succeeded;
};

inline Outcomes outcomes_of(const GitDeploySummary& summary) {
    Outcomes out;
    for (const auto& result : summary.results) {
        if (result.status == domain::ComponentDeploymentStatus::Failed) {
            out.failed[result.key.name] = result.message;
        } else {
            // Every status other than Failed lands here, so a test that needs the exact status
            // reads the results themselves.
            out.succeeded.insert(result.key.name);
        }
    }
    return out;
}

class GitDeployTest : public ::testing::Test {
protected:
    void SetUp() override {
        AMBREL_REQUIRE_GIT();
        // Only the path is set; the folder is not created here, which is why the leftover check
        // first asks whether it exists.
        base_ = dir_.path() / "workspace/quillary";
    }

    // A repository with one commit holding a project, a class and a labels document.
    std::unique_ptr<GitRepo> project(std::string_view name = "repo") {
        // Tests that loop over cases pass a different name each time, since all their repositories
        // share `dir_`.
        auto repo = std::make_unique<GitRepo>(dir_.path(), name);
        repo->write("sfdx-project.json", R"({"packageDirectories":[{"path":"force-app","default":true}]})");
        repo->write(std::string(kClasses) + "Old.cls", "old");
        repo->write(std::string(kClasses) + "Old.cls-meta.xml", "<ApexClass/>");
        repo->write("force-app/main/default/labels/CustomLabels.labels-meta.xml",
                    "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    "
                    "<labels><fullName>Zeta</fullName><value>z</value></labels>\n</CustomLabels>\n");
        // A row holding a new comp.js, the same comp.html and no old.css commits comp.js and the
        // removal of old.css; comp.html is unchanged and stays out of the commit.
        repo->write("force-app/main/default/lwc/comp/comp.js", "js");
        repo->write("force-app/main/default/lwc/comp/comp.html", "html");
        repo->write("force-app/main/default/lwc/comp/old.css", "css");
        repo->commit_all("initial");
        return repo;
    }

    GitDeployOrchestrator orchestrator(std::size_t budget = kDefaultArgumentBudget) const {
        return GitDeployOrchestrator(logged_.gateway, base_, documents_, budget);
    }

    static endpoint::GitBranchRef branch(std::string name, bool current = false, bool create = false,
                                         std::optional<std::string> base = std::nullopt,
                                         std::optional<std::string> remote = std::nullopt) {
        // The aggregate's order differs from the parameters': remote and base come before the two
        // flags.
        return endpoint::GitBranchRef{std::move(name), std::move(remote), std::move(base), current, create};
    }

    // Without `compared` the deploy is given no commit to measure later changes against. The token
    // here never cancels; a test of cancellation calls the orchestrator with its own.
    std::expected<GitDeploySummary, git::GitError> deploy(
        const GitRepo& repo, const endpoint::GitBranchRef& ref, const std::vector<ComponentDifference>& rows,
        const FlsDocuments& fls = {}, std::size_t budget = kDefaultArgumentBudget,
        const std::optional<ComparedTarget>& compared = std::nullopt) {
        return orchestrator(budget).deploy_with_fls(repo.path(), ref, rows, fls, "dev", never_, compared);
    }

    static Texts committed_paths(const GitRepo& repo, const std::string& commit) {
        // The empty format drops the commit's header, and -z ends each path with a NUL and leaves
        // unusual names unquoted. Removed files are listed too.
        const std::string out = repo.git({"show", "--name-only", "--format=", "-z", commit});
        Texts paths;
        std::size_t start = 0;
        // For "a\0b\0" the ends found are 1 and 3, giving "a" and "b", and start becomes 4, which
        // stops the loop.
        while (start < out.size()) {
            std::size_t end = out.find('\0', start);
            if (end == std::string::npos) end = out.size();
            if (end > start) paths.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        // Byte order, so expected lists must follow it: "__tests__/" comes before "comp.js".
        std::ranges::sort(paths);
        return paths;
    }

    void expect_no_worktree_left(const GitRepo& repo) const {
        std::error_code ignored;
        if (std::filesystem::exists(base_)) {
            // On an error is_empty returns false, so an unreadable folder fails the expectation
            // although the code is not looked at.
            EXPECT_TRUE(std::filesystem::is_empty(base_, ignored));
        }
        // Only the main worktree is listed.
        const std::string list = repo.git({"worktree", "list", "--porcelain"});
        // The main worktree opens the output with no newline before it, so this text appears only
        // from a second entry on.
        EXPECT_EQ(list.find("\nworktree "), std::string::npos) << list;
    }

    testing::TempDir dir_;
    std::filesystem::path base_;
    test::LoggedGateway logged_;
    git::ContainerDocuments documents_ = git::metadata_container_documents();
    domain::NeverCancelled never_;
};

}  // namespace ambrel::deployment::git_deploy::test_fixture
