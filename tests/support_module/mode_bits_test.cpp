// The test helper that holds a thread to the permission bits of files: as root it must really make
// an unreadable file, an unlistable folder and a locked folder fail, for the thread, for the threads
// it starts and for the programs it runs, and give root its way back afterwards; as another user it
// changes nothing.

#include "support/mode_bits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_paths.hpp"

extern char** environ;

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;

// errno of opening the file for reading, 0 when it opened.
int open_error(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// errno of listing the folder, 0 when it could be listed.
int list_error(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return errno;
    ::closedir(dir);
    return 0;
}

// The exit status of `cat FILE` with its output thrown away, or -1 when it did not end normally.
int cat_status(const fs::path& file) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "cat";
    std::string path = file.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class ModeBits : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "locked.txt") << "secret";
        fs::permissions(dir_.path() / "locked.txt", fs::perms::none);
        fs::create_directory(dir_.path() / "closed");
        std::ofstream(dir_.path() / "closed" / "inside.txt") << "inside";
        fs::permissions(dir_.path() / "closed", fs::perms::none);
        fs::create_directory(dir_.path() / "kept");
        std::ofstream(dir_.path() / "kept" / "file") << "kept";
        fs::permissions(dir_.path() / "kept", fs::perms::owner_read | fs::perms::owner_exec);
    }
    void TearDown() override {
        fs::permissions(dir_.path() / "closed", fs::perms::owner_all);
        fs::permissions(dir_.path() / "kept", fs::perms::owner_all);
    }
    fs::path locked() const { return dir_.path() / "locked.txt"; }
    fs::path closed() const { return dir_.path() / "closed"; }
    fs::path kept() const { return dir_.path() / "kept" / "file"; }

    TempDir dir_;
};

TEST_F(ModeBits, TheBoundThreadItsThreadsAndItsProgramsMeetThePermissionBits) {
    {
        const ModeBitsBind bound;
        ASSERT_TRUE(bound.holds()) << bound.why_not();
        EXPECT_EQ(open_error(locked()), EACCES);
        EXPECT_EQ(list_error(closed()), EACCES);
        EXPECT_EQ(open_error(closed() / "inside.txt"), EACCES);
        std::error_code removed;
        fs::remove(kept(), removed);
        EXPECT_EQ(removed, std::errc::permission_denied);
        EXPECT_EQ(::chmod(locked().c_str(), 0600), 0) << "the owner may still change the mode";
        EXPECT_EQ(::chmod(locked().c_str(), 0), 0);

        int from_thread = 0;
        std::thread([&] { from_thread = open_error(locked()); }).join();
        EXPECT_EQ(from_thread, EACCES);
        EXPECT_EQ(cat_status(locked()), 1);
    }
    EXPECT_TRUE(fs::exists(kept()));
    if (::geteuid() == 0) {
        // Root has its way back once the bind ends.
        EXPECT_EQ(open_error(locked()), 0);
        EXPECT_EQ(list_error(closed()), 0);
        EXPECT_EQ(cat_status(locked()), 0);
    }
}

// A readable file stays readable, for the thread and for what it runs: the bind takes nothing else.
TEST_F(ModeBits, WhatTheBitsAllowStaysAllowed) {
    std::ofstream(dir_.path() / "open.txt") << "open";
    const ModeBitsBind bound;
    ASSERT_TRUE(bound.holds()) << bound.why_not();
    EXPECT_EQ(open_error(dir_.path() / "open.txt"), 0);
    EXPECT_EQ(cat_status(dir_.path() / "open.txt"), 0);
    std::ofstream(dir_.path() / "written.txt") << "written";
    EXPECT_TRUE(fs::exists(dir_.path() / "written.txt"));
}

}  // namespace
}  // namespace ambrel::testing
