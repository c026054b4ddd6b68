#pragma once

// The paths a user may name for an export, as one table both exports run: a link is written through to
// the file it names, an existing file keeps its mode, a file whose own bits refuse the writer and
// anything that is not a regular file are refused and left as they were, a name as long as a folder
// takes is written, an empty path writes nothing anywhere, and a write that fails leaves the old content
// whole.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/folder_watch.hpp"
#include "support/mode_bits.hpp"
#include "support/special_files.hpp"
#include "support/test_paths.hpp"

namespace ambrel::workflow::testing {

namespace fs = std::filesystem;

using Export = std::function<std::expected<void, std::string>(const fs::path&)>;

inline void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using ambrel::testing::entries_of;

// The content and permission bits of every regular file below the folder (links not followed), by
// relative path.
inline std::map<std::string, std::pair<std::string, fs::perms>> regular_files_of(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, fs::perms>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const fs::file_status status = entry.symlink_status();
        if (!fs::is_regular_file(status)) continue;
        files[fs::relative(entry.path(), folder).string()] = {ambrel::testing::read_file(entry.path()),
                                                              status.permissions()};
    }
    return files;
}

// `opening` is the export's own opening words ("Could not write the session file: "); `marker` a text
// every file it writes holds.
inline void expect_exports_to_named_paths(const std::string& opening, const Export& export_to,
                                          const std::string& marker) {
    struct Case {
        std::string name;
        // Makes what stands at the named path in the folder and answers the named path.
        std::function<fs::path(const fs::path& folder)> make;
        // The refusal after the opening words, with "{path}" for the named path; none when written.
        std::optional<std::string> refusal;
        // The file that must hold the new content (relative to the folder) when written.
        std::string written;
        // The node kind the named path keeps when refused.
        mode_t kept_kind = 0;
        // Whether the export must meet the permission bits as an ordinary user does (root too is held to them).
        bool held_to_bits = false;
    };
    // Names as long as a folder entry may be: a temporary name made by adding to them would not fit.
    const std::string longest = std::string(251, 'n') + ".out";
    const std::string long_name = std::string(237, 'm') + ".out";
    // A temporary name that adds ".{pid}.{n}.tmp" to it takes at least 8 bytes more (one-digit numbers):
    // 256, past what a folder entry holds whatever the process id, so only a temporary name cut to fit
    // lets it be replaced.
    const std::string cut_name = std::string(244, 'k') + ".out";
    const std::vector<Case> cases = {
        {"a link to a private file",
         [](const fs::path& folder) {
             write_text(folder / "real.out", "old");
             fs::permissions(folder / "real.out", fs::perms(0600));
             fs::create_symlink("real.out", folder / "named.out");
             return folder / "named.out";
         },
         std::nullopt, "real.out"},
        {"a chain of links to a file in another folder",
         [](const fs::path& folder) {
             fs::create_directory(folder / "inner");
             write_text(folder / "inner" / "real.out", "old");
             fs::permissions(folder / "inner" / "real.out", fs::perms(0640));
             fs::create_symlink(folder / "inner" / "real.out", folder / "hop.out");
             fs::create_symlink("hop.out", folder / "named.out");
             return folder / "named.out";
         },
         std::nullopt, "inner/real.out"},
        {"a 0600 file",
         [](const fs::path& folder) {
             write_text(folder / "named.out", "old");
             fs::permissions(folder / "named.out", fs::perms(0600));
             return folder / "named.out";
         },
         std::nullopt, "named.out"},
        {"a 0444 file of one's own",
         [](const fs::path& folder) {
             write_text(folder / "named.out", "old");
             fs::permissions(folder / "named.out", fs::perms(0444));
             return folder / "named.out";
         },
         "{path}: Permission denied.", "", S_IFREG, true},
        {"a link to a 0444 file of one's own",
         [](const fs::path& folder) {
             write_text(folder / "real.out", "old");
             fs::permissions(folder / "real.out", fs::perms(0444));
             fs::create_symlink("real.out", folder / "named.out");
             return folder / "named.out";
         },
         "{path}: Permission denied.", "", S_IFLNK, true},
        {"a new file whose name has 255 bytes", [&longest](const fs::path& folder) { return folder / longest; },
         std::nullopt, longest},
        {"a 0600 file whose name has 241 bytes",
         [&long_name](const fs::path& folder) {
             write_text(folder / long_name, "old");
             fs::permissions(folder / long_name, fs::perms(0600));
             return folder / long_name;
         },
         std::nullopt, long_name},
        {"a 0600 file whose name has 248 bytes",
         [&cut_name](const fs::path& folder) {
             write_text(folder / cut_name, "old");
             fs::permissions(folder / cut_name, fs::perms(0600));
             return folder / cut_name;
         },
         std::nullopt, cut_name},
        {"a 0640 file whose name has 255 bytes, held to the bits",
         [&longest](const fs::path& folder) {
             write_text(folder / longest, "old");
             fs::permissions(folder / longest, fs::perms(0640));
             return folder / longest;
         },
         std::nullopt, longest, 0, true},
        {"a FIFO",
         [](const fs::path& folder) {
             EXPECT_EQ(::mkfifo((folder / "named.out").c_str(), 0600), 0);
             return folder / "named.out";
         },
         "{path} is not a regular file.", "", S_IFIFO},
        {"a device node",
         [](const fs::path& folder) {
             SCOPED_TRACE(ambrel::testing::make_device_node(folder / "named.out"));
             return folder / "named.out";
         },
         "{path} is not a regular file.", ""},
        {"a folder",
         [](const fs::path& folder) {
             fs::create_directory(folder / "named.out");
             return folder / "named.out";
         },
         "{path} is not a regular file.", "", S_IFDIR},
        {"a link to a FIFO",
         [](const fs::path& folder) {
             EXPECT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
             fs::create_symlink("pipe", folder / "named.out");
             return folder / "named.out";
         },
         "{path} is not a regular file.", "", S_IFLNK},
        {"a dangling link",
         [](const fs::path& folder) {
             fs::create_symlink("missing.out", folder / "named.out");
             return folder / "named.out";
         },
         "{path} is a symbolic link to a file that does not exist.", "", S_IFLNK},
        {"a file in a folder that does not exist",
         [](const fs::path& folder) { return folder / "missing" / "named.out"; }, "{path}: No such file or directory.",
         ""},
        {"a loop of links",
         [](const fs::path& folder) {
             fs::create_symlink("other.out", folder / "named.out");
             fs::create_symlink("named.out", folder / "other.out");
             return folder / "named.out";
         },
         "{path} is a loop of symbolic links.", "", S_IFLNK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ambrel::testing::TempDir temp;
        const fs::path named = c.make(temp.path());
        const mode_t kind_before = ambrel::testing::node_kind(named);
        const std::set<std::string> before = entries_of(temp.path());
        auto files_before = regular_files_of(temp.path());
        std::map<std::string, fs::perms> modes;
        if (!c.written.empty() && fs::exists(temp.path() / c.written)) {
            modes[c.written] = fs::status(temp.path() / c.written).permissions();
        }

        std::optional<ambrel::testing::ModeBitsBind> bound;
        if (c.held_to_bits) {
            bound.emplace();
            if (!bound->holds()) {
                if (ambrel::testing::under_ci()) ADD_FAILURE() << "missing under CI: " << bound->why_not();
                continue;
            }
        }
        const auto answer = export_to(named);
        bound.reset();
        if (c.refusal) {
            std::string expected = *c.refusal;
            expected.replace(expected.find("{path}"), 6, named.string());
            EXPECT_EQ(answer ? std::string("written") : answer.error(), opening + expected);
            EXPECT_EQ(ambrel::testing::node_kind(named), kind_before);
            if (c.kept_kind != 0) {
                EXPECT_EQ(kind_before, c.kept_kind);
            }
        } else {
            EXPECT_TRUE(answer) << (answer ? "" : answer.error());
            const std::string content = ambrel::testing::read_file(temp.path() / c.written);
            EXPECT_NE(content.find(marker), std::string::npos) << content;
            if (modes.contains(c.written)) {
                EXPECT_EQ(fs::status(temp.path() / c.written).permissions(), modes[c.written]);
                EXPECT_EQ(ambrel::testing::node_kind(named), kind_before) << "the named path keeps what it was";
            }
            files_before.erase(c.written);
        }
        // Nothing is left beside: no temporary file, no replaced entry, every other file as it was.
        auto files_after = regular_files_of(temp.path());
        if (!c.refusal) files_after.erase(c.written);
        EXPECT_EQ(files_after, files_before);
        std::set<std::string> expected_entries = before;
        if (!c.refusal) expected_entries.insert(fs::path(c.written).begin()->string());
        EXPECT_EQ(entries_of(temp.path()), expected_entries);
    }
}

// An empty path names no file: the export answers the system's reason and writes nothing, not even a
// temporary file in the folder the process runs in.
inline void expect_an_empty_path_writes_nothing(const std::string& opening, const Export& export_to) {
    ambrel::testing::TempDir temp;
    ambrel::testing::FolderWatch watch(temp.path(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);

    std::expected<void, std::string> answer;
    {
        // The process works in the watched folder while the export runs, and goes back after.
        const fs::path previous = fs::current_path();
        fs::current_path(temp.path());
        answer = export_to(fs::path());
        fs::current_path(previous);
    }

    EXPECT_EQ(answer ? std::string("written") : answer.error(), opening + "No such file or directory");
    EXPECT_EQ(watch.drain(), std::vector<std::string>{}) << "something was written in the working folder";
    EXPECT_TRUE(entries_of(temp.path()).empty());
}

// A write that fails part way (the disk is full) answers the path and the system's reason, as every other
// refusal of a named path does, and leaves the file as it was.
inline void expect_a_failed_write_keeps_the_old_content(const std::string& opening, const Export& export_to) {
    ambrel::testing::TempDir temp;
    const fs::path named = temp.path() / "named.out";
    write_text(named, "old");
    std::expected<void, std::string> answer;
    {
        ambrel::testing::FileSizeCap cap(8);
        answer = export_to(named);
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), opening + named.string() + ": File too large.");
    EXPECT_EQ(ambrel::testing::read_file(named), "old");
    EXPECT_EQ(entries_of(temp.path()), std::set<std::string>{"named.out"});
}

inline fs::path write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return path;
}

}  // namespace ambrel::workflow::testing
