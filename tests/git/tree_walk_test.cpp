// The one reading of a side's trees: a path resolved entry by entry, the first entry on the way that is no
// folder deciding whatever level it sits at; what the listings never reached is not known. Against real git, the
// way read of a commit and of an index gives the same answers.

#include "git/tree_walk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git_helpers.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::git {
namespace {

constexpr std::string_view kBlob = "100644 blob 1111111111111111111111111111111111111111\t";
constexpr std::string_view kLink = "120000 blob 2222222222222222222222222222222222222222\t";
constexpr std::string_view kGitlink = "160000 commit 3333333333333333333333333333333333333333\t";

std::string listing(const std::vector<std::pair<std::string_view, std::string>>& entries) {
    std::string out;
    for (const auto& [head, path] : entries) {
        out += head;
        out += path;
        out += '\0';
    }
    return out;
}

// A walk of one listed package directory (force-app, listed whole) and the way to it.
TreeWalk package_walk() {
    TreeWalk walk;
    walk.add_tree_listing(listing({{kBlob, "force-app/main/default/classes/A.cls"},
                                   {kLink, "force-app/main/default/labels"},
                                   {kGitlink, "force-app/vendor"},
                                   {kLink, "force-app/main/default/lwc/card/card.js"}}));
    walk.cover("force-app");
    walk.cover_entries("");
    return walk;
}

TEST(TreeWalk, ThePathIsDecidedByTheFirstEntryOnItsWayThatIsNoFolder) {
    struct Case {
        std::string path;
        std::optional<WayEntry> want;
    };
    const std::vector<Case> cases{
        {"force-app", WayEntry{WayKind::Folder, "force-app", ""}},
        {"force-app/main/default/classes/A.cls",
         WayEntry{WayKind::File, "force-app/main/default/classes/A.cls", "1111111111111111111111111111111111111111"}},
        // A file where a folder of the path must be: nothing lies there.
        {"force-app/main/default/classes/A.cls/x",
         WayEntry{WayKind::Missing, "force-app/main/default/classes/A.cls/x", ""}},
        {"force-app/main/default/labels/CustomLabels.labels-meta.xml",
         WayEntry{WayKind::Link, "force-app/main/default/labels", "2222222222222222222222222222222222222222"}},
        {"force-app/main/default/labels",
         WayEntry{WayKind::Link, "force-app/main/default/labels", "2222222222222222222222222222222222222222"}},
        {"force-app/vendor/classes/V.cls",
         WayEntry{WayKind::Gitlink, "force-app/vendor", "3333333333333333333333333333333333333333"}},
        {"force-app/main/default/lwc/card/card.js", WayEntry{WayKind::Link, "force-app/main/default/lwc/card/card.js",
                                                             "2222222222222222222222222222222222222222"}},
        {"force-app/main/default/objects/X__c/X__c.object-meta.xml",
         WayEntry{WayKind::Missing, "force-app/main/default/objects/X__c/X__c.object-meta.xml", ""}},
        // The top's own entries were listed: a folder there that holds nothing listed is missing.
        {"other-app/main", WayEntry{WayKind::Missing, "other-app/main", ""}},
    };
    const TreeWalk walk = package_walk();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(walk.resolve(c.path), c.want);
    }
}

TEST(TreeWalk, AWayNoListingReachedIsNotKnownUntilGitIsAsked) {
    TreeWalk walk;
    walk.cover("pkg/core");
    EXPECT_EQ(walk.resolve("pkg/core/main"), std::nullopt);
    EXPECT_EQ(walk.unknown_on_the_way("pkg/core/main"), (std::vector<std::string>{"pkg"}));
    walk.add_tree_listing(listing({{kLink, "pkg"}}));
    walk.know("pkg");
    EXPECT_EQ(walk.resolve("pkg/core/main"),
              (WayEntry{WayKind::Link, "pkg", "2222222222222222222222222222222222222222"}));
    EXPECT_EQ(walk.unknown_on_the_way("pkg/core/main"), std::vector<std::string>{});
}

// The way git reads, of a commit and of the index, at every level: a link above the package directory, a gitlink
// at one, a link at a type folder.
TEST(TreeWalk, TheWayReadOfACommitAndOfTheIndexTellTheSame) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    const testing::GitRepo repo(dir.path(), "ways");
    repo.write("elsewhere/core/main/default/classes/A.cls", "a");
    std::filesystem::create_directory_symlink("elsewhere", repo.path() / "pkg");
    repo.write("force-app/main/default/lwc/card/card.js", "js");
    std::filesystem::create_directories(repo.path() / "force-app/main/default");
    std::filesystem::create_directory_symlink("../../../elsewhere", repo.path() / "force-app/main/default/classes");
    repo.git({"add", "-A"});
    repo.git({"update-index", "--add", "--cacheinfo", "160000," + std::string(40, 'e') + ",vendor/lib"});
    repo.git({"commit", "-q", "-m", "ways"});
    const test::LoggedGateway logged;
    const std::vector<std::string> paths{"pkg/core/main/default/classes/A.cls", "vendor/lib/force-app/main",
                                         "force-app/main/default/classes/B.cls", "force-app/main/default/lwc/card"};
    for (const std::optional<std::string>& revision :
         {std::optional<std::string>("HEAD"), std::optional<std::string>()}) {
        SCOPED_TRACE(revision ? "commit" : "index");
        TreeWalk walk;
        ASSERT_TRUE(read_way(logged.gateway, repo.path(), revision, ways_to(paths), walk));
        EXPECT_EQ(walk.resolve(paths[0])->kind, WayKind::Link);
        EXPECT_EQ(walk.resolve(paths[0])->at, "pkg");
        EXPECT_EQ(walk.resolve(paths[1])->kind, WayKind::Gitlink);
        EXPECT_EQ(walk.resolve(paths[1])->at, "vendor/lib");
        EXPECT_EQ(walk.resolve(paths[1])->id, std::string(40, 'e'));
        EXPECT_EQ(walk.resolve(paths[2])->kind, WayKind::Link);
        EXPECT_EQ(walk.resolve(paths[2])->at, "force-app/main/default/classes");
        EXPECT_EQ(walk.resolve(paths[3])->kind, WayKind::Folder);
    }
}

}  // namespace
}  // namespace ambrel::git
