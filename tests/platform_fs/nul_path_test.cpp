// Every function of the platform kit that takes a path refuses one holding a NUL character: the system
// would read such a path only up to the NUL, so each answers its own error and never acts on the part
// before it, neither on the file or folder named like that part nor on the folder around it.

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform_fs/below.hpp"
#include "platform_fs/data_directory.hpp"
#include "platform_fs/files.hpp"
#include "platform_fs/unix.hpp"
#include "support/folder_watch.hpp"
#include "support/test_paths.hpp"

namespace ambrel::platform_fs {
namespace {

namespace fs = std::filesystem;
using ambrel::testing::entries_of;
using ambrel::testing::FolderWatch;
using ambrel::testing::read_file;
using ambrel::testing::TempDir;

// The wording is checked beside the error code, so changing the message behind
// files::nul_in_path() fails this test as well.
constexpr std::string_view kNulMessage = "Path contains a NUL character";

// `name` with a NUL and more after it.
std::string nul_after(std::string_view name) { return std::string(name) + std::string(1, '\0') + "def"; }

// Brings calls that return a value or an error down to the bare code, the form that the other
// calls in the table return directly. Success becomes the default code, so a call that goes
// through shows up as a mismatch with nul_in_path().
template <class T>
std::error_code error_of(const std::expected<T, std::error_code>& result) {
    return result ? std::error_code() : result.error();
}

// The cases run in turn over one shared folder, so each must leave it as it found it for the next.
// The checks in the loop are EXPECTs, so one failing case does not hide the rest.
TEST(PathsHoldingANul, AreRefusedBeforeAnythingIsTouched) {
    TempDir dir;
    // What lies there, named like the parts before the NUL: a file with content and a folder.
    const fs::path file = dir.path() / "abc";
    // The writing cases pass "new" as content, so reading "old" afterwards shows that none of them
    // reached this file.
    std::ofstream(file, std::ios::binary) << "old";
    fs::create_directory(dir.path() / "sub");
    // The path object holds all seven bytes of the last name, "abc", the NUL and "def", while a
    // system call given its c_str() would stop at "abc" and find the real file.
    const fs::path named_file = dir.path() / nul_after("abc");
    const fs::path named_folder = dir.path() / nul_after("sub");
    // Nothing is called "new" yet, so a call that cut the name short would add an entry to the
    // folder.
    const fs::path new_name = dir.path() / nul_after("new");
    const files::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);

    // The call is stored rather than made here, so that it runs in the loop once the watch is in
    // place. The lambdas capture by reference, so the locals they use must outlive the table.
    struct Case {
        std::string name;
        std::function<std::error_code()> call;
    };
    const std::vector<Case> cases = {
        {"reading a file", [&] { return error_of(files::read_regular_file(named_file)); }},
        {"reading a file through links",
         [&] { return error_of(files::read_regular_file(named_file, std::nullopt, files::LinkPolicy::Followed)); }},
        {"opening a file to append", [&] { return error_of(files::open_private_append(new_name)); }},
        {"writing a new file", [&] { return files::write_new_private_file(new_name, "new"); }},
        {"replacing a file", [&] { return files::replace_durably(named_file, "new"); }},
        {"replacing a file in a folder", [&] { return files::replace_durably(named_folder / "x", "new"); }},
        {"writing a named file",
         [&] {
             // The error here is a struct with the code in its `error` member, so error_of() does
             // not fit.
             auto written = files::write_named_file(named_file, "new");
             return written ? std::error_code() : written.error().error;
         }},
        {"making folders below a folder",
         [&] { return files::create_directories_below(dir.path(), nul_after("new")); }},
        {"making folders below a named folder", [&] { return files::create_directories_below(named_folder, "new"); }},
        {"making a temporary folder in a named folder",
         [&] { return error_of(files::PrivateTempDir::create("t", named_folder)); }},
        {"making a temporary folder under a named prefix",
         [&] { return error_of(files::PrivateTempDir::create(nul_after("t"), dir.path())); }},
        {"opening a folder below a named root",
         [&] { return error_of(below::open_directory(named_folder, "", false)); }},
        {"opening a named folder below a root",
         [&] { return error_of(below::open_directory(dir.path(), nul_after("sub"), true)); }},
        {"the kind of a named entry", [&] { return error_of(below::entry_kind(dir.path(), nul_after("abc"))); }},
        {"reading a named file below a root", [&] { return error_of(below::read_file(dir.path(), nul_after("abc"))); }},
        {"writing a named file below a root",
         [&] { return below::write_file(dir.path(), nul_after("abc"), "new", below::WriteMode::Replace); }},
        {"writing a named file in an open folder",
         [&] { return below::write_file_at(folder.get(), nul_after("abc"), "new", below::WriteMode::Replace); }},
        {"removing a named file below a root", [&] { return below::remove_file(dir.path(), nul_after("abc")); }},
        {"reading through a cursor",
         [&] {
             below::FolderCursor cursor(dir.path());
             return error_of(cursor.read_file(nul_after("abc")));
         }},
        {"a cursor over a named root",
         [&] {
             // A constructor returns no error, so a bad root can only show in the first query. "x"
             // is an ordinary name, which leaves the root as the cause.
             below::FolderCursor cursor(named_folder);
             return error_of(cursor.entry_kind("x"));
         }},
        {"making a private folder", [&] { return error_of(unix::create_private_directory(new_name)); }},
        {"the identity of a named entry", [&] { return error_of(unix::identity_of(named_file)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Listed before the watch starts, so that this listing cannot be among the events it
        // queues.
        const std::set<std::string> entries = entries_of(dir.path());
        FolderWatch watch(dir.path());
        const std::error_code error = c.call();
        EXPECT_EQ(error, files::nul_in_path());
        EXPECT_EQ(error.message(), kNulMessage);
        // Drained before the checks below, which open the folder and the file themselves and could
        // queue events of their own.
        EXPECT_EQ(watch.drain(), std::vector<std::string>{}) << "the folder was touched";
        EXPECT_EQ(entries_of(dir.path()), entries);
        EXPECT_EQ(read_file(file), "old");
        // An inotify watch on a folder does not report what happens inside its subfolders, so
        // something like "sub/new" has to be looked for here.
        EXPECT_TRUE(entries_of(dir.path() / "sub").empty());
    }

    // The data directory's file is written through the same replacement.
    FolderWatch watch(dir.path());
    EXPECT_FALSE(write_data_file(dir.path(), nul_after("abc"), "new"));
    EXPECT_EQ(watch.drain(), std::vector<std::string>{});
    EXPECT_EQ(read_file(file), "old");
}

}  // namespace
}  // namespace ambrel::platform_fs
