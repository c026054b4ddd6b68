// The way to what a deploy writes, as the branch holds it entry by entry: a type folder, a package directory or
// a labels folder kept as a symbolic link, a submodule inside a package directory that the repository can read,
// and one whose commit it lacks. A row whose way holds a link or a submodule fails alone, naming it, and never
// gets a second copy beside what the link or the submodule keeps; the other rows go in, on both roads.

#include "deployment/git_deploy/git_deploy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "git_deploy_fixture.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using namespace test_fixture;

// The rows a deploy gave back, "{type}:{name}" -> "SUCCEEDED" or the failure's message.
std::map<std::string, std::string> outcomes(const GitDeploySummary& summary) {
    std::map<std::string, std::string> out;
    for (const auto& result : summary.results) {
        out[std::string(result.key.metadata_type.wire_id()) + ":" + result.key.name] =
            result.status == domain::ComponentDeploymentStatus::Succeeded ? std::string("SUCCEEDED") : result.message;
    }
    return out;
}

std::string linked(std::string_view link, std::string_view branch, std::string_view type, std::string_view name) {
    return fmt::format(
        "{} is a symbolic link in {}, which a deploy does not write through; keep the file itself there to deploy "
        "{} {}. Nothing was written for it.",
        link, branch, type, name);
}

// A link on the way to where a row goes (its type folder, the default package directory, the labels folder), as
// the branch commits it: the rows it would hold fail alone, naming the link (a class the branch keeps behind it
// too: never a second copy beside it), and the others are committed; nothing is written through the link.
TEST_F(GitDeployTest, ARowWhoseWayTheBranchKeepsAsALinkFailsAlone) {
    struct Case {
        std::string name;
        std::string package_directories;
        // Moves a folder of the project behind a link.
        std::function<void(const GitRepo&)> make;
        // "{type}:{name}" -> the link that fails it; every other row succeeds.
        std::map<std::string, std::string> failed;
        Texts committed;
    };
    const auto behind_link = [](const GitRepo& repo, const std::string& folder, const std::string& to,
                                const std::string& kept) {
        std::filesystem::create_directories((repo.path() / kept).parent_path());
        std::filesystem::rename(repo.path() / folder, repo.path() / kept);
        std::filesystem::create_directory_symlink(to, repo.path() / folder);
    };
    const std::string labels = "force-app/main/default/labels";
    // The new class of each road: "Foo" in place, "Bar" checked out nowhere (the first commit is below the second).
    const std::vector<Case> cases{
        {"a type folder",
         R"([{"path":"force-app","default":true}])",
         [&](const GitRepo& repo) {
             behind_link(repo, "force-app/main/default/classes", "../../../kept/classes", "kept/classes");
         },
         {{"ApexClass:New", "force-app/main/default/classes"}, {"ApexClass:Old", "force-app/main/default/classes"}},
         {"force-app/main/default/labels/CustomLabels.labels-meta.xml", "force-app/main/default/lwc/comp/comp.js"}},
        {"the default package directory",
         R"([{"path":"linked-app","default":true},{"path":"force-app"}])",
         [&](const GitRepo& repo) {
             repo.write("kept/main/default/classes/Kept.cls", "kept");
             std::filesystem::create_directory_symlink("kept", repo.path() / "linked-app");
         },
         {{"ApexClass:New", "linked-app"}},
         {kOld, "force-app/main/default/labels/CustomLabels.labels-meta.xml",
          "force-app/main/default/lwc/comp/comp.js"}},
        {"the labels folder",
         R"([{"path":"force-app","default":true}])",
         [&](const GitRepo& repo) { behind_link(repo, labels, "../../../kept/labels", "kept/labels"); },
         {{"CustomLabel:Zeta", labels}},
         {std::string(kClasses) + "New.cls", std::string(kClasses) + "New.cls-meta.xml", kOld,
          "force-app/main/default/lwc/comp/comp.js"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto repo = project(fmt::format("repo{}", &c - cases.data()));
        repo->write("sfdx-project.json", fmt::format(R"({{"packageDirectories":{}}})", c.package_directories));
        c.make(*repo);
        repo->commit_all("a folder kept as a link");
        for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
            SCOPED_TRACE(ref.name);
            const std::string added = ref.is_current ? "Foo" : "Bar";
            const std::string kept = repo->git({"ls-files", "-s", "kept"});
            auto summary = deploy(*repo, ref,
                                  {apex_class(added, "new"), updated_old(ref.name), label("Zeta", ref.name),
                                   bundle("comp", {{"comp.js", ref.name}, {"comp.html", "html"}, {"old.css", "css"}})});
            ASSERT_TRUE(summary) << summary.error().message();
            std::map<std::string, std::string> expected;
            for (const std::string_view row :
                 {"ApexClass:New", "ApexClass:Old", "CustomLabel:Zeta", "LightningComponentBundle:comp"}) {
                const std::string type(row.substr(0, row.find(':')));
                const std::string name = row == "ApexClass:New" ? added : std::string(row.substr(row.find(':') + 1));
                const auto failed = c.failed.find(std::string(row));
                expected[type + ":" + name] =
                    failed == c.failed.end() ? "SUCCEEDED" : linked(failed->second, ref.name, type, name);
            }
            EXPECT_EQ(outcomes(*summary), expected);
            Texts committed;
            for (const std::string& path : c.committed) {
                std::string named = path;
                if (const std::size_t at = named.find("/New.cls"); at != std::string::npos) {
                    named.replace(at + 1, 3, added);
                }
                committed.push_back(std::move(named));
            }
            std::ranges::sort(committed);
            EXPECT_EQ(committed_paths(*repo, summary->commit), committed);
            // What lies behind the link stays as it was.
            EXPECT_EQ(repo->git({"ls-files", "-s", "kept"}), kept);
            EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=all", "kept"}), "");
            if (ref.is_current) {
                EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
            }
        }
        expect_no_worktree_left(*repo);
    }
}

// A submodule inside the package directory that the repository can read keeps a class and a label: their
// updates fail alone, naming where they would be written in the submodule (never a second copy below the
// branch's own folders), while a new class and the branch's own class go in, on both roads.
TEST_F(GitDeployTest, AComponentASubmoduleInThePackageDirectoryKeepsIsNeverWrittenTwice) {
    GitRepo vendor(dir_.path(), "vendor");
    vendor.write("classes/VendorUtil.cls", "vendored");
    vendor.write("classes/VendorUtil.cls-meta.xml", "<ApexClass/>");
    vendor.write("labels/CustomLabels.labels-meta.xml",
                 "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    "
                 "<labels><fullName>Vendor</fullName><value>v</value></labels>\n</CustomLabels>\n");
    vendor.commit_all("vendor");
    auto repo = project();
    repo->git(
        {"-c", "protocol.file.allow=always", "submodule", "add", "-q", vendor.path().string(), "force-app/vendor"});
    repo->commit_all("a submodule inside the package directory");
    for (const auto& ref : {branch(repo->branch(), true), branch("fresh", false, true)}) {
        SCOPED_TRACE(ref.name);
        const std::string added = ref.is_current ? "Foo" : "Bar";
        ComponentDifference vendored = apex_class("VendorUtil", "changed");
        vendored.change = ChangeKind::Update;
        auto summary =
            deploy(*repo, ref, {vendored, label("Vendor", "changed"), apex_class(added, "new"), updated_old(ref.name)});
        ASSERT_TRUE(summary) << summary.error().message();
        const auto in_submodule = [&](std::string_view type, std::string_view name, std::string_view path) {
            return fmt::format(
                "{} {} would be written to {}, which lies in the submodule force-app/vendor of {}; a deploy does not "
                "write into a submodule: deploy it to that submodule's own repository. Nothing was written for it.",
                type, name, path, ref.name);
        };
        EXPECT_EQ(outcomes(*summary),
                  (std::map<std::string, std::string>{
                      {"ApexClass:" + added, "SUCCEEDED"},
                      {"ApexClass:Old", "SUCCEEDED"},
                      {"ApexClass:VendorUtil",
                       in_submodule("ApexClass", "VendorUtil", "force-app/vendor/classes/VendorUtil.cls-meta.xml")},
                      {"CustomLabel:Vendor", in_submodule("CustomLabel", "Vendor",
                                                          "force-app/vendor/labels/CustomLabels.labels-meta.xml")}}));
        EXPECT_EQ(
            committed_paths(*repo, summary->commit),
            (Texts{std::string(kClasses) + added + ".cls", std::string(kClasses) + added + ".cls-meta.xml", kOld}));
        EXPECT_EQ(testing::run_git(repo->path() / "force-app/vendor", {"status", "--porcelain"}), "");
    }
    expect_no_worktree_left(*repo);
}

}  // namespace
}  // namespace ambrel::deployment::git_deploy
