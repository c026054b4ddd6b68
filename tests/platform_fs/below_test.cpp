#include "platform_fs/below.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/test_paths.hpp"

namespace ambrel::platform_fs::below {
namespace {

using files::UniqueFd;
using testing::TempDir;

class BelowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root() / "a/b");
        std::ofstream(root() / "a/b/file.txt") << "content";
        std::ofstream(outside_.path() / "secret.txt") << "secret";
        std::filesystem::create_directory_symlink(outside_.path(), root() / "a/linked");
        std::filesystem::create_symlink(outside_.path() / "secret.txt", root() / "a/link.txt");
    }
    std::filesystem::path root() const { return dir_.path(); }

    TempDir dir_;
    TempDir outside_;
};

TEST_F(BelowTest, KindsWithoutFollowingLinks) {
    struct Case {
        std::string relative;
        std::optional<EntryKind> kind;
        std::errc error = {};
    };
    const Case cases[] = {
        {"a/b/file.txt", EntryKind::Regular},
        {"a/b", EntryKind::Directory},
        {"a/link.txt", EntryKind::Link},
        {"a/linked", EntryKind::Link},
        {"a/missing/x", EntryKind::Missing},
        {"a/linked/secret.txt", std::nullopt, std::errc::not_a_directory},
        {"a/b/file.txt/x", std::nullopt, std::errc::not_a_directory},
        {"a/../a/b", std::nullopt, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto kind = entry_kind(root(), c.relative);
        if (c.kind) {
            ASSERT_TRUE(kind) << kind.error().message();
            EXPECT_EQ(*kind, *c.kind);
        } else {
            ASSERT_FALSE(kind);
            EXPECT_EQ(kind.error(), c.error);
        }
    }
}

TEST_F(BelowTest, ReadsOnlyRegularFilesReachedWithoutLinks) {
    EXPECT_EQ(read_file(root(), "a/b/file.txt"), "content");
    EXPECT_EQ(read_file(root(), "a/link.txt").error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_file(root(), "a/linked/secret.txt").error(), std::errc::not_a_directory);
    EXPECT_EQ(read_file(root(), "a/b").error(), std::errc::invalid_argument);
    EXPECT_EQ(read_file(root(), "a/b/file.txt", 3).error(), std::errc::file_too_large);
    ASSERT_EQ(::mkfifo((root() / "a/fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_file(root(), "a/fifo").error(), std::errc::invalid_argument);
    // A socket cannot even be opened; it is still an entry that is not a regular file, never a failure
    // that could read as a missing one.
    ASSERT_EQ(::mknod((root() / "a/socket").c_str(), S_IFSOCK | 0600, 0), 0);
    EXPECT_EQ(read_file(root(), "a/socket").error(), std::errc::invalid_argument);
}

TEST_F(BelowTest, WritesCreateFoldersAndNeverLeaveTheRoot) {
    EXPECT_FALSE(write_file(root(), "new/deep/x.txt", "x", WriteMode::Exclusive));
    EXPECT_EQ(testing::read_file(root() / "new/deep/x.txt"), "x");
    EXPECT_EQ(write_file(root(), "new/deep/x.txt", "y", WriteMode::Exclusive), std::errc::file_exists);
    EXPECT_FALSE(write_file(root(), "new/deep/x.txt", "y", WriteMode::Replace));
    EXPECT_EQ(testing::read_file(root() / "new/deep/x.txt"), "y");
    EXPECT_EQ(write_file(root(), "a/linked/secret.txt", "owned", WriteMode::Replace), std::errc::not_a_directory);
    EXPECT_EQ(write_file(root(), "a/linked/new.txt", "owned", WriteMode::Replace), std::errc::not_a_directory);
    EXPECT_TRUE(write_file(root(), "a/link.txt", "owned", WriteMode::Replace));
    EXPECT_EQ(testing::read_file(outside_.path() / "secret.txt"), "secret");
    EXPECT_FALSE(std::filesystem::exists(outside_.path() / "new.txt"));
}

// A file written anew is a new file (a new inode, the old one's hard link left as it was), executable where the
// old one was executable by its owner; the write answers what git will read of its mode, with the umask's say.
TEST_F(BelowTest, AFileWrittenAnewSaysWhetherItIsExecutable) {
    UniqueFd folder(::open((root() / "a/b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    std::filesystem::create_hard_link(root() / "a/b/file.txt", root() / "a/kept.txt");
    std::filesystem::permissions(root() / "a/b/file.txt", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    const struct Case {
        std::string name;
        mode_t umask;
        bool executable;
    } cases[] = {
        {"file.txt", 022, true},
        {"file.txt", 0100, false},
        {"fresh.txt", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} under umask {:o}", c.name, c.umask));
        if (c.name == "file.txt") {
            std::filesystem::permissions(root() / "a/b/file.txt", std::filesystem::perms::owner_exec,
                                         std::filesystem::perm_options::add);
        }
        const mode_t old = ::umask(c.umask);
        auto written = write_file_anew_at(folder.get(), c.name, "new");
        ::umask(old);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(*written, c.executable);
        EXPECT_EQ((testing::file_mode(root() / "a/b" / c.name) & S_IXUSR) != 0, c.executable);
        EXPECT_EQ(testing::read_file(root() / "a/b" / c.name), "new");
    }
    EXPECT_EQ(testing::read_file(root() / "a/kept.txt"), "content");
    std::filesystem::create_symlink(outside_.path() / "secret.txt", root() / "a/b/link.txt");
    auto through = write_file_anew_at(folder.get(), "link.txt", "owned");
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(testing::read_file(outside_.path() / "secret.txt"), "secret");
}

// A file replaced by rename takes the new bytes and the mode asked for, even where its own bits refuse a
// writer, leaves no temporary file beside it, and is never put where a link, a folder or a link on the
// way stands.
TEST_F(BelowTest, ReplacesAFileByRenameAndNeverThroughALink) {
    std::filesystem::permissions(root() / "a/b/file.txt", std::filesystem::perms::owner_read);
    EXPECT_FALSE(replace_file(root(), "a/b/file.txt", "new", 0777));
    EXPECT_EQ(testing::read_file(root() / "a/b/file.txt"), "new");
    EXPECT_NE(testing::file_mode(root() / "a/b/file.txt") & S_IXUSR, 0u);
    EXPECT_FALSE(replace_file(root(), "fresh/deep/x.txt", "x", 0666));
    EXPECT_EQ(testing::read_file(root() / "fresh/deep/x.txt"), "x");
    EXPECT_EQ(testing::file_mode(root() / "fresh/deep/x.txt") & S_IXUSR, 0u);
    EXPECT_EQ(replace_file(root(), "a/link.txt", "owned", 0666), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(replace_file(root(), "a/b", "owned", 0666), std::errc::invalid_argument);
    EXPECT_EQ(replace_file(root(), "a/linked/secret.txt", "owned", 0666), std::errc::not_a_directory);
    EXPECT_EQ(testing::read_file(outside_.path() / "secret.txt"), "secret");
    EXPECT_TRUE(std::filesystem::is_symlink(root() / "a/link.txt"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root() / "a/b")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(BelowTest, RemovesFilesAndLinksButNothingBehindThem) {
    EXPECT_FALSE(remove_file(root(), "a/link.txt"));
    EXPECT_TRUE(std::filesystem::exists(outside_.path() / "secret.txt"));
    EXPECT_EQ(remove_file(root(), "a/linked/secret.txt"), std::errc::not_a_directory);
    EXPECT_TRUE(std::filesystem::exists(outside_.path() / "secret.txt"));
    EXPECT_FALSE(remove_file(root(), "a/b/file.txt"));
    EXPECT_FALSE(std::filesystem::exists(root() / "a/b/file.txt"));
}

// An empty folder is removed, one that holds anything is not, and nothing is reached through a link on the way:
// an empty folder behind it stays, and so does the link itself.
TEST_F(BelowTest, RemovesEmptyFoldersButNothingBehindALink) {
    std::filesystem::create_directories(outside_.path() / "empty");
    std::filesystem::create_directories(root() / "a/c");
    EXPECT_EQ(remove_empty_folder(root(), "a/linked/empty"), std::errc::not_a_directory);
    EXPECT_TRUE(std::filesystem::is_directory(outside_.path() / "empty"));
    EXPECT_EQ(remove_empty_folder(root(), "a/linked"), std::errc::not_a_directory);
    EXPECT_TRUE(std::filesystem::is_symlink(root() / "a/linked"));
    EXPECT_EQ(remove_empty_folder(root(), "a/b"), std::errc::directory_not_empty);
    EXPECT_FALSE(remove_empty_folder(root(), "a/c"));
    EXPECT_FALSE(std::filesystem::exists(root() / "a/c"));
}

// One cursor over many paths, in an order that moves between folders, answers what the one-shot
// functions answer for each.
TEST_F(BelowTest, ACursorAnswersAsTheOneShotFunctions) {
    ASSERT_EQ(::mkfifo((root() / "a/fifo").c_str(), 0600), 0);
    std::ofstream(root() / "a/top.txt") << "top";
    std::ofstream(root() / "root.txt") << "root";
    const std::string paths[] = {
        "a/b/file.txt", "a/b",      "a/b/missing", "a/top.txt",           "a/link.txt",     "a/linked", "a/fifo",
        "a/b/file.txt", "root.txt", "a/missing/x", "a/linked/secret.txt", "a/b/file.txt/x", "a/../a/b", "a/b/file.txt",
        "a/top.txt",    "",         "a/b/"};
    FolderCursor cursor(root());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(cursor.entry_kind(path), entry_kind(root(), path));
        EXPECT_EQ(cursor.read_file(path), read_file(root(), path));
        EXPECT_EQ(cursor.read_file(path, 3), read_file(root(), path, 3));
    }
}

// The cursor keeps the folder it walked: a link put in its place later never leads a read outside.
TEST_F(BelowTest, ACursorNeverFollowsALinkPutInPlaceOfItsFolder) {
    FolderCursor cursor(root());
    ASSERT_EQ(cursor.read_file("a/b/file.txt"), "content");
    std::filesystem::rename(root() / "a/b", root() / "a/moved");
    std::filesystem::create_directory_symlink(outside_.path(), root() / "a/b");
    auto read = cursor.read_file("a/b/secret.txt");
    EXPECT_FALSE(read);
    EXPECT_EQ(read_file(root(), "a/b/secret.txt").error(), std::errc::not_a_directory);
    // A folder not walked yet is walked afresh and refused.
    EXPECT_EQ(cursor.read_file("a/linked/secret.txt").error(), std::errc::not_a_directory);
}

// The folders on the way that the cursor keeps open are taken again as walked: a link put in place of one
// later never leads the walk to a folder outside.
TEST_F(BelowTest, ACursorNeverFollowsALinkPutInPlaceOfAFolderOnItsWay) {
    std::filesystem::create_directories(outside_.path() / "c");
    std::ofstream(outside_.path() / "c/secret.txt") << "secret";
    FolderCursor cursor(root());
    ASSERT_EQ(cursor.read_file("a/b/file.txt"), "content");
    std::filesystem::rename(root() / "a", root() / "moved");
    std::filesystem::create_directory_symlink(outside_.path(), root() / "a");
    EXPECT_FALSE(cursor.read_file("a/c/secret.txt"));
    EXPECT_EQ(cursor.entry_kind("a/c/secret.txt"), EntryKind::Missing);
    EXPECT_EQ(cursor.read_file("a/b/file.txt"), "content");
}

TEST_F(BelowTest, ACursorCreatesMissingFoldersOnlyWhenAsked) {
    FolderCursor cursor(root());
    EXPECT_EQ(cursor.folder("new/deep", false).error(), std::errc::no_such_file_or_directory);
    auto created = cursor.folder("new/deep", true);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_FALSE(write_file_at(*created, "x.txt", "x", WriteMode::Exclusive));
    EXPECT_EQ(read_file(root(), "new/deep/x.txt"), "x");
    EXPECT_EQ(cursor.folder("a/linked", true).error(), std::errc::not_a_directory);
    EXPECT_FALSE(std::filesystem::exists(outside_.path() / "deep"));
}

}  // namespace
}  // namespace ambrel::platform_fs::below
