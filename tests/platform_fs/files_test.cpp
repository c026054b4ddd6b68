#include "platform_fs/files.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/folder_watch.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::platform_fs::files {
namespace {

namespace fs = std::filesystem;
using ambrel::testing::file_mode;
using ambrel::testing::read_file;
using ambrel::testing::TempDir;

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElseAtOnce) {
    TempDir dir;
    write(dir.path() / "doc.xml", "<a/>\n");
    fs::create_symlink(dir.path() / "doc.xml", dir.path() / "link.xml");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.xml").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");

    ASSERT_EQ(read_regular_file(dir.path() / "doc.xml"), "<a/>\n");
    EXPECT_EQ(read_regular_file(dir.path() / "link.xml"),
              std::unexpected(std::error_code(ELOOP, std::generic_category())));
    EXPECT_EQ(read_regular_file(dir.path() / "link.xml", std::nullopt, LinkPolicy::Followed), "<a/>\n");
    // A FIFO without a writer would block a plain open; here it is refused without waiting.
    EXPECT_EQ(read_regular_file(dir.path() / "fifo.xml"),
              std::unexpected(std::make_error_code(std::errc::invalid_argument)));
    EXPECT_EQ(read_regular_file("/dev/zero", 16), std::unexpected(std::make_error_code(std::errc::invalid_argument)));
    EXPECT_FALSE(read_regular_file(dir.path() / "folder"));
    EXPECT_EQ(read_regular_file(dir.path() / "missing"),
              std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST(ReadRegularFile, TheLimitAdmitsExactlyItsSize) {
    TempDir dir;
    write(dir.path() / "five", "12345");
    EXPECT_EQ(read_regular_file(dir.path() / "five", 5), "12345");
    EXPECT_EQ(read_regular_file(dir.path() / "five", 4),
              std::unexpected(std::make_error_code(std::errc::file_too_large)));
    write(dir.path() / "empty", "");
    EXPECT_EQ(read_regular_file(dir.path() / "empty", 0), "");
    const std::string big(200000, 'x');
    write(dir.path() / "big", big);
    EXPECT_EQ(read_regular_file(dir.path() / "big", big.size()), big);
    EXPECT_FALSE(read_regular_file(dir.path() / "big", big.size() - 1));
}

TEST(WriteNewPrivateFile, CreatesOnlyNewPrivateFilesAndNeverFollowsALink) {
    TempDir dir;
    const fs::path file = dir.path() / "body.json";
    ASSERT_FALSE(write_new_private_file(file, "{}"));
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(file_mode(file) & 0777, 0600u);
    EXPECT_EQ(write_new_private_file(file, "other"), std::errc::file_exists);
    EXPECT_EQ(read_file(file), "{}");

    write(dir.path() / "target", "kept");
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    EXPECT_TRUE(write_new_private_file(dir.path() / "link", "changed"));
    EXPECT_EQ(read_file(dir.path() / "target"), "kept");
}

TEST(ReplaceDurably, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "last-endpoints.json";
    ASSERT_FALSE(replace_durably(target, "first", 0600));
    ASSERT_FALSE(replace_durably(target, "second"));
    EXPECT_EQ(read_file(target), "second");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // A link at the target is replaced as an entry; the file it pointed to is left alone.
    write(dir.path() / "elsewhere", "untouched");
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "linked");
    ASSERT_FALSE(replace_durably(dir.path() / "linked", "new"));
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "linked"));

    EXPECT_TRUE(replace_durably(dir.path() / "missing-folder" / "file", "x"));
}

// A name as long as a folder entry may be is replaced all the same: the temporary file beside it keeps
// only as much of the name as fits, cut between whole UTF-8 sequences.
TEST(ReplaceDurably, ANameAsLongAsAFolderEntryAllowsIsReplacedThroughATemporaryNameThatFits) {
    // Two-byte characters starting at odd and at even offsets: whatever the length of the temporary
    // name's own part, one of them is cut where a character would be split.
    std::string accented;
    for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";
    const std::vector<std::string> names = {std::string(255, 'n'), "a" + accented, accented, std::string(241, 'm')};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        ambrel::testing::FolderWatch watch(dir.path(), IN_CREATE);

        ASSERT_FALSE(replace_durably(dir.path() / name, "first"));
        ASSERT_FALSE(replace_durably(dir.path() / name, "second"));
        EXPECT_EQ(read_file(dir.path() / name), "second");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1u);

        // The kernel queued one creation per temporary file before each call returned.
        const std::vector<std::string> created = watch.drain();
        ASSERT_EQ(created.size(), 2u);
        for (const auto& temporary : created) {
            EXPECT_NE(temporary, name);
            EXPECT_TRUE(temporary.ends_with(".tmp")) << temporary;
            EXPECT_TRUE(text::is_valid_utf8(temporary)) << temporary;
            const std::string kept = temporary.substr(0, temporary.find('.', 1));
            EXPECT_TRUE(name.starts_with(kept)) << temporary;
        }
    }
}

// The file a user named keeps who owns it: root gives the new content to the old owner and group; any
// other writer keeps at least the mode (the owner is then its own, as it already was).
TEST(WriteNamedFile, KeepsTheOwnerAndModeOfTheFileItReplaces) {
    TempDir dir;
    const fs::path file = dir.path() / "shared.json";
    write(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    // The numbers of the usual "nobody" account; any owner other than root serves.
    constexpr uid_t kOtherUser = 65534;
    constexpr gid_t kOtherGroup = 65534;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherGroup), 0);
    }
    ASSERT_TRUE(write_named_file(file, "new"));
    EXPECT_EQ(read_file(file), "new");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, root ? kOtherUser : ::geteuid());
    EXPECT_EQ(status.st_gid, root ? kOtherGroup : ::getegid());
}

TEST(WriteNamedFile, RefusalsNameThePathTheCallerWasGiven) {
    const fs::path named = "/some/where/out.json";
    EXPECT_EQ((NamedFileError{NamedFileError::Kind::NotRegularFile, {}}).message(named),
              "/some/where/out.json is not a regular file.");
    EXPECT_EQ((NamedFileError{NamedFileError::Kind::DanglingLink, {}}).message(named),
              "/some/where/out.json is a symbolic link to a file that does not exist.");
    EXPECT_EQ((NamedFileError{NamedFileError::Kind::LinkLoop, {}}).message(named),
              "/some/where/out.json is a loop of symbolic links.");
    EXPECT_EQ((NamedFileError{NamedFileError::Kind::NotWritable, std::make_error_code(std::errc::permission_denied)})
                  .message(named),
              "/some/where/out.json: Permission denied.");
    // A step the system refused names the path too; an empty path names nothing, so its reason stands alone.
    EXPECT_EQ((NamedFileError{NamedFileError::Kind::System, std::make_error_code(std::errc::no_space_on_device)})
                  .message(named),
              "/some/where/out.json: No space left on device.");
    EXPECT_EQ((NamedFileError{NamedFileError::Kind::System, std::make_error_code(std::errc::no_such_file_or_directory)})
                  .message(fs::path()),
              "No such file or directory");
}

// The folders right below go on threads of their own; links are removed as links wherever they lie, the folder's
// own place included, and nothing they lead to is touched.
TEST(RemoveTree, RemovesEverythingBelowAndNothingALinkLeadsTo) {
    TempDir dir;
    TempDir outside;
    std::ofstream(outside.path() / "kept.txt") << "kept";
    const auto tree = dir.path() / "tree";
    for (const char* folder : {"source/a/b", "target/c", "edits"}) std::filesystem::create_directories(tree / folder);
    std::ofstream(tree / "source/a/b/one.txt") << "1";
    std::ofstream(tree / "target/c/two.txt") << "2";
    std::ofstream(tree / "top.txt") << "top";
    std::filesystem::create_directory_symlink(outside.path(), tree / "linked");
    std::filesystem::create_directory_symlink(outside.path(), tree / "source/a/linked");
    EXPECT_FALSE(remove_tree(tree));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
    EXPECT_EQ(read_file(outside.path() / "kept.txt"), "kept");

    std::filesystem::create_directory_symlink(outside.path(), tree);
    EXPECT_FALSE(remove_tree(tree));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
    EXPECT_EQ(read_file(outside.path() / "kept.txt"), "kept");
    EXPECT_FALSE(remove_tree(dir.path() / "missing"));
}

TEST(PrivateTempDir, IsPrivateAndRemovesItselfWithoutFollowingLinks) {
    TempDir outside;
    write(outside.path() / "precious", "keep");
    fs::path made;
    {
        auto dir = PrivateTempDir::create("ambrel-test-", outside.path());
        ASSERT_TRUE(dir);
        made = dir->path();
        EXPECT_EQ(made.parent_path(), outside.path());
        EXPECT_EQ(made.filename().string().rfind("ambrel-test-", 0), 0u);
        EXPECT_EQ(made.filename().string().size(), std::string("ambrel-test-").size() + 6);
        EXPECT_EQ(file_mode(made) & 0777, 0700u);
        fs::create_directories(made / "a" / "b");
        write(made / "a" / "b" / "file", "x");
        fs::create_directory_symlink(outside.path(), made / "a" / "out");
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(read_file(outside.path() / "precious"), "keep");
}

TEST(PrivateTempDir, RemoveReportsAndDetachKeeps) {
    auto dir = PrivateTempDir::create("ambrel-test-");
    ASSERT_TRUE(dir);
    const fs::path made = dir->path();
    EXPECT_FALSE(dir->remove());
    EXPECT_TRUE(dir->path().empty());
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(dir->remove());

    auto kept = PrivateTempDir::create("ambrel-test-");
    ASSERT_TRUE(kept);
    const fs::path detached = kept->detach();
    kept = PrivateTempDir::create("ambrel-test-").value();
    EXPECT_TRUE(fs::is_directory(detached));
    fs::remove_all(detached);

    EXPECT_FALSE(PrivateTempDir::create("x-", fs::path("/nonexistent/ambrel")));
}

TEST(CreateDirectoriesBelow, CreatesOnlyBelowAnExistingBaseAndNeverThroughALink) {
    TempDir temp;
    const fs::path base = temp.path() / "edits";
    EXPECT_EQ(create_directories_below(base, "a/b"), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(fs::exists(base));

    fs::create_directory(base);
    EXPECT_FALSE(create_directories_below(base, "a/b/c"));
    EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
    EXPECT_FALSE(create_directories_below(base, "a/b"));
    EXPECT_FALSE(create_directories_below(base, ""));

    TempDir outside;
    fs::create_directory_symlink(outside.path(), base / "link");
    EXPECT_TRUE(create_directories_below(base, "link/x"));
    EXPECT_TRUE(fs::is_empty(outside.path()));

    for (const char* bad : {"../x", "n/./b", "n/../../x", "/abs", "n/"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(create_directories_below(base, bad), std::make_error_code(std::errc::invalid_argument));
    }
    EXPECT_FALSE(fs::exists(temp.path() / "x"));
    EXPECT_FALSE(fs::exists(base / "n"));
}

}  // namespace
}  // namespace ambrel::platform_fs::files
