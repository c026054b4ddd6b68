#pragma once

// The paths a user may name for an export, as one table both exports run: a link is written through to
// the file it names, an existing file keeps its mode, anything that is not a regular file is refused
// and left as it was, and a write that fails leaves the old content whole.

#include <sys/stat.h>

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

#include "support/special_files.hpp"
#include "support/test_paths.hpp"

namespace ambrel::workflow::testing {

namespace fs = std::filesystem;

using Export = std::function<std::expected<void, std::string>(const fs::path&)>;

inline void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

inline std::set<std::string> entries_of(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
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
    };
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
        std::map<std::string, fs::perms> modes;
        if (!c.written.empty()) modes[c.written] = fs::status(temp.path() / c.written).permissions();

        const auto answer = export_to(named);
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
            EXPECT_EQ(fs::status(temp.path() / c.written).permissions(), modes[c.written]);
            EXPECT_EQ(ambrel::testing::node_kind(named), kind_before) << "the named path keeps what it was";
        }
        // Nothing is left beside: no temporary file, no replaced entry.
        EXPECT_EQ(entries_of(temp.path()), before);
    }
}

// A write that fails part way (the disk is full) answers the system's reason and leaves the file as it was.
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
    EXPECT_EQ(answer.error(), opening + "File too large");
    EXPECT_EQ(ambrel::testing::read_file(named), "old");
    EXPECT_EQ(entries_of(temp.path()), std::set<std::string>{"named.out"});
}

}  // namespace ambrel::workflow::testing
