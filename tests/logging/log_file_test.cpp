/*
 * Checks the log helpers (level ids, local timestamps, character truncation, the closing
 * truncation line) and then the JSONL file writer against a real file system. The writer tests
 * share one path: open a writer on a temporary folder, arrange files, links or limits around it,
 * call write_line, then inspect the folder, the file's bytes and is_disabled(). The order matters,
 * because opening only fixes the path; folder creation, pruning and the opening of the file wait
 * for the first line. Tests that expect trouble therefore set it up before the write they watch.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "logging/log_writer.hpp"
#include "support/special_files.hpp"
#include "support/test_paths.hpp"

namespace ambrel::logging {
namespace {

using ambrel::testing::file_mode;
using ambrel::testing::read_file;

namespace fs = std::filesystem;

// Line feeds are stripped, so byte counts built from these strings must add one per line. A last
// piece without a line feed is returned as a line too.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The stream is a temporary, closed at the end of the statement, so the four bytes are on disk
// when this returns. The parent folder must exist: a failed open is silent and leaves no file.
void touch(const fs::path& path) { std::ofstream(path) << "old\n"; }

// Sets TZ for one test and restores it afterwards.
class ZoneScope {
public:
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned. tzset then makes the C library read the new zone. The environment belongs to the
    // whole process, so use this only while no other thread reads it.
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from TZ set to an empty string: the
    // destructor unsets the variable in the first case and puts the string back in the second.
    std::optional<std::string> saved_;
};

TEST(LogLevel, WireIdsAreExact) {
    struct Case {
        std::string_view text;
        std::optional<LogLevel> level;
    };
    // Matching is exact: a capital letter or a space on either side makes an id unknown, and
    // unknown text gives nullopt instead of falling back to some level.
    const Case cases[] = {
        {"off", LogLevel::Off},     {"standard", LogLevel::Standard}, {"detailed", LogLevel::Detailed},
        {"Standard", std::nullopt}, {" standard", std::nullopt},      {"standard ", std::nullopt},
        {"", std::nullopt},         {"verbose", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(log_level_from_wire_id(c.text), c.level) << c.text;
    // The round trip ties the two functions together, so a level whose id is changed in only one
    // of them fails here.
    for (LogLevel level : {LogLevel::Off, LogLevel::Standard, LogLevel::Detailed}) {
        EXPECT_EQ(log_level_from_wire_id(log_level_wire_id(level)), level);
    }
}

TEST(LocalTimestamp, FollowsTheLocalZone) {
    {
        ZoneScope zone("UTC");
        EXPECT_EQ(local_timestamp(0), "1970-01-01T00:00:00.000");
        // Month, day, hour, minute, second and milliseconds all need zero padding in this value:
        // 42 ms has to appear as .042.
        EXPECT_EQ(local_timestamp(1741338301042), "2025-03-07T09:05:01.042");
        // The first number is midnight at the start of the leap day 2000-02-29, and 86399999 ms is
        // one millisecond less than a day, so the result must still be that day.
        EXPECT_EQ(local_timestamp(951782400000 + 86399999), "2000-02-29T23:59:59.999");
    }
    {
        // POSIX zone strings count west of Greenwich as positive: UTC-2 is two hours ahead.
        ZoneScope zone("UTC-2");
        EXPECT_EQ(local_timestamp(0), "1970-01-01T02:00:00.000");
    }
    {
        ZoneScope zone("UTC+5");
        // Five hours west of Greenwich the epoch falls on the evening before, so the date has to
        // move back along with the hour.
        EXPECT_EQ(local_timestamp(0), "1969-12-31T19:00:00.000");
        EXPECT_EQ(local_timestamp(5), "1969-12-31T19:00:00.005");
    }
}

TEST(TruncateChars, CutsAtCharactersNeverInsideOne) {
    const std::string exact(2048, 'a');
    EXPECT_EQ(truncate_chars(exact), exact);
    EXPECT_EQ(truncate_chars(exact + "b"), exact);
    std::string accented;
    // Each character here takes two bytes, so 2049 of them make 4098 bytes. Cutting to 2048
    // characters leaves 4096 bytes; a limit counted in bytes would keep only 1024 characters.
    for (int i = 0; i < 2049; ++i) accented += "\xC3\xA9";
    const std::string cut = truncate_chars(accented);
    EXPECT_EQ(cut.size(), 2048u * 2);
    EXPECT_EQ(cut, accented.substr(0, 4096));
    EXPECT_EQ(truncate_chars(""), "");
}

TEST(TruncationLine, NamesTheLimit) {
    const auto parsed = json::parse(truncation_line());
    ASSERT_TRUE(parsed) << parsed.error().message();
    const json::Object& line = parsed->as_object();
    ASSERT_EQ(line.size(), 5u);
    auto it = line.begin();
    // The members are walked in order because their position is part of the format; lookups by key
    // alone would let a reordering pass.
    EXPECT_EQ((it++)->key(), "localTime");
    EXPECT_EQ((it++)->key(), "ts");
    EXPECT_EQ((it++)->key(), "event");
    EXPECT_EQ((it++)->key(), "op");
    EXPECT_EQ((it++)->key(), "limitBytes");
    EXPECT_EQ(*json::get_string(line, "event"), "logTruncated");
    EXPECT_EQ(*json::get_uint64(line, "op"), 0u);
    // 8388608 is 8 * 1024 * 1024, so the line states the limit in bytes, not in MiB.
    EXPECT_EQ(*json::get_uint64(line, "limitBytes"), 8388608u);
}

TEST(JsonlFileWriter, NamesTheFileAfterTimeAndProcess) {
    testing::TempDir dir;
    const auto writer = JsonlFileWriter::open(dir.path() / "logs", 1700000000123, 4242);
    // The path is known right after opening, before any file exists; later tests rely on this to
    // place a link or a FIFO there.
    EXPECT_EQ(writer->path(), dir.path() / "logs" / "session-1700000000123-4242.jsonl");
}

TEST(JsonlFileWriter, CreatesNothingBeforeTheFirstLineThenPrivateFolderAndFile) {
    testing::TempDir dir;
    const fs::path app = dir.path() / "workspace" / "quillary";
    const auto writer = JsonlFileWriter::open(app / "logs", 1, 2);
    EXPECT_FALSE(fs::exists(dir.path() / "workspace"));

    writer->write_line(R"({"a":1})");
    writer->write_line(R"({"b":2})");
    // Each line gets exactly one line feed. Reading while the writer is still open also shows that
    // lines reach the file without waiting for it to be closed.
    EXPECT_EQ(read_file(*writer->path()), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_EQ(file_mode(*writer->path()), 0600u);
    EXPECT_EQ(file_mode(app), 0700u);
    EXPECT_EQ(file_mode(app / "logs"), 0700u);
}

TEST(JsonlFileWriter, TightensExistingFoldersOfTheUser) {
    testing::TempDir dir;
    const fs::path app = dir.path() / "quillary";
    fs::create_directories(app / "logs");
    // The modes are set explicitly because those from create_directories depend on the umask. Both
    // the log folder and its parent start too open, and both must end at 0700.
    fs::permissions(app, fs::perms(0755));
    fs::permissions(app / "logs", fs::perms(0777));
    const auto writer = JsonlFileWriter::open(app / "logs", 1, 2);
    writer->write_line("{}");
    EXPECT_EQ(file_mode(app), 0700u);
    EXPECT_EQ(file_mode(app / "logs"), 0700u);
}

TEST(JsonlFileWriter, KeepsTheFileCloseOnExec) {
    testing::TempDir dir;
    const auto writer = JsonlFileWriter::open(dir.path(), 1, 2);
    writer->write_line("{}");
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The error code overload keeps a descriptor that cannot be read from throwing; the
        // iterator's own descriptor is listed too and does not match. The kernel reports resolved
        // targets, so the comparison needs a temporary path without links in it.
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (error || target != *writer->path()) continue;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ++found;
    }
    // Without this count the test would pass even if no descriptor matched and the flag was never
    // looked at.
    EXPECT_EQ(found, 1);
}

TEST(JsonlFileWriter, PrunesToTheFourNewestOlderLogsOnTheFirstLine) {
    testing::TempDir dir;
    const fs::path logs = dir.path() / "logs";
    fs::create_directories(logs / "session-0-dir.jsonl");  // a folder of that form is never deleted
    // Five of these have the log's form, one more than pruning keeps, so only session-100-1 has to
    // go. The other three differ in prefix, extension or letter case and must survive.
    for (const char* name : {"session-100-1.jsonl", "session-200-1.jsonl", "session-300-1.jsonl", "session-400-1.jsonl",
                             "session-500-1.jsonl", "other.jsonl", "session-1.txt", "Session-000-1.jsonl"}) {
        touch(logs / name);
    }
    // A link of the log's form is neither counted nor deleted.
    fs::create_symlink(logs / "other.jsonl", logs / "session-000-link.jsonl");

    const auto writer = JsonlFileWriter::open(logs, 600, 1);
    EXPECT_TRUE(fs::exists(logs / "session-100-1.jsonl"));  // nothing happens before the first line
    writer->write_line("{}");

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs)) names.insert(entry.path().filename().string());
    const std::set<std::string> expected = {
        "session-0-dir.jsonl", "session-200-1.jsonl",    "session-300-1.jsonl", "session-400-1.jsonl",
        "session-500-1.jsonl", "session-600-1.jsonl",    "other.jsonl",         "session-1.txt",
        "Session-000-1.jsonl", "session-000-link.jsonl",
    };
    EXPECT_EQ(names, expected);
}

TEST(JsonlFileWriter, KeepsFourOrFewerOlderLogs) {
    testing::TempDir dir;
    for (const char* name : {"session-1-1.jsonl", "session-2-1.jsonl", "session-3-1.jsonl", "session-4-1.jsonl"}) {
        touch(dir.path() / name);
    }
    // The new file is session-0-1, lower than the four older ones, yet it is neither counted among
    // them nor deleted: four plus its own make five.
    const auto writer = JsonlFileWriter::open(dir.path(), 0, 1);
    writer->write_line("{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 5);
}

TEST(JsonlFileWriter, StopsAfterTheLineThatReachesTheCap) {
    testing::TempDir dir;
    const auto writer = JsonlFileWriter::open(dir.path(), 0, 1);
    const std::uint64_t mib = 1024 * 1024;
    const std::string chunk(mib - 1, 'x');  // one MiB with its line feed
    for (int i = 0; i < 7; ++i) writer->write_line(chunk);
    EXPECT_FALSE(writer->is_disabled());
    const std::string crossing(mib + 99, 'y');  // from 7 MiB to 8 MiB + 100 bytes
    writer->write_line(crossing);
    EXPECT_TRUE(writer->is_disabled());
    writer->write_line("never written");

    const std::vector<std::string> lines = read_lines(*writer->path());
    // Seven chunks, the crossing line and the closing logTruncated line. The crossing line is kept
    // whole, and the line written after it leaves no trace.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[7], crossing);
    const auto last = json::parse(lines[8]);
    ASSERT_TRUE(last);
    EXPECT_EQ(*json::get_string(last->as_object(), "event"), "logTruncated");
    // 7 MiB of chunks plus 1 MiB and 100 bytes give the first two terms. The closing line comes on
    // top of the cap, and the final 1 is its line feed.
    EXPECT_EQ(fs::file_size(*writer->path()), 8 * mib + 100 + lines[8].size() + 1);
}

TEST(JsonlFileWriter, ALineEndingExactlyAtTheCapEndsTheLog) {
    testing::TempDir dir;
    const auto writer = JsonlFileWriter::open(dir.path(), 0, 1);
    // With its line feed this line takes the cap minus 10 bytes, so the writer must still be
    // enabled after it.
    const std::string first(kLogSizeLimitBytes - 11, 'a');
    writer->write_line(first);
    EXPECT_FALSE(writer->is_disabled());
    writer->write_line("123456789");  // 10 bytes with its line feed: exactly the cap
    EXPECT_TRUE(writer->is_disabled());
    const std::vector<std::string> lines = read_lines(*writer->path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("\"logTruncated\""), std::string::npos);
}

TEST(JsonlFileWriter, ConcurrentLinesNeverInterleave) {
    testing::TempDir dir;
    const auto writer = JsonlFileWriter::open(dir.path(), 0, 1);
    constexpr int kThreads = 6;
    // Lengths run from 1000 to at most 3999 characters plus a short prefix, so 1800 lines stay
    // near 7.2 million bytes, below the cap. Raising the counts much further would end the log
    // early and break the line count.
    constexpr int kLinesPerThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                const std::string line = std::to_string(t) + ":" + std::to_string(i) + ":" +
                                         std::string(static_cast<std::size_t>(1000 + 37 * i % 3000), char('a' + t));
                writer->write_line(line);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const std::vector<std::string> lines = read_lines(*writer->path());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    std::set<std::string> seen;
    for (const std::string& line : lines) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        ASSERT_NE(second, std::string::npos);
        const int t = std::stoi(line.substr(0, first));
        const int i = std::stoi(line.substr(first + 1, second - first - 1));
        EXPECT_EQ(line.substr(second + 1), std::string(static_cast<std::size_t>(1000 + 37 * i % 3000), char('a' + t)));
        seen.insert(line.substr(0, second));
    }
    EXPECT_EQ(seen.size(), lines.size());
}

// A log folder that cannot be made ends logging for the session, which goes on; the writer says so
// once, naming the folder and the reason.
TEST(JsonlFileWriter, AFolderThatCannotBeMadeEndsLoggingWithOneReport) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& logs)> block;
    };
    const std::vector<Case> cases = {
        {"a regular file in its place", [](const fs::path& logs) { touch(logs); }},
        {"a dangling link in its place", [](const fs::path& logs) { fs::create_symlink("missing", logs); }},
        {"a regular file in place of its parent", [](const fs::path& logs) { touch(logs.parent_path()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path logs = dir.path() / "quillary" / "logs";
        fs::create_directories(dir.path());
        // The third case needs the parent's place free, because its block puts a regular file
        // there.
        if (c.name != "a regular file in place of its parent") fs::create_directories(logs.parent_path());
        c.block(logs);
        std::vector<std::string> reports;
        const auto writer =
            JsonlFileWriter::open(logs, 0, 1, [&reports](const std::string& sentence) { reports.push_back(sentence); });
        writer->write_line("{}");
        EXPECT_TRUE(writer->is_disabled());
        writer->write_line("{}");
        // symlink_status does not follow a link in the last component, so even a dangling link at
        // the log path would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(*writer->path())));
        ASSERT_EQ(reports.size(), 1u);
        const std::string opening = "the session log cannot be kept in " + logs.string() + ": ";
        EXPECT_EQ(reports[0].rfind(opening, 0), 0u) << reports[0];
        EXPECT_TRUE(reports[0].ends_with("; the session goes on without it")) << reports[0];
        // The reason itself depends on the system's wording, so only its presence between the
        // fixed opening and ending is required.
        EXPECT_GT(reports[0].size(), opening.size() + std::string("; the session goes on without it").size());
    }
}

// A write that fails (the disk is full) ends logging with one report naming the file; the lines before
// it stay.
TEST(JsonlFileWriter, AFailedWriteEndsLoggingWithOneReport) {
    testing::TempDir dir;
    std::vector<std::string> reports;
    const auto writer = JsonlFileWriter::open(dir.path(), 0, 1,
                                              [&reports](const std::string& sentence) { reports.push_back(sentence); });
    writer->write_line("{}");
    {
        // The first line takes 3 bytes and fits under 8; the second is longer and cannot. The
        // block ends the cap's lifetime right after that one write.
        ambrel::testing::FileSizeCap cap(8);
        writer->write_line(R"({"long":"enough to pass the cap"})");
    }
    EXPECT_TRUE(writer->is_disabled());
    writer->write_line("{}");
    EXPECT_EQ(reports,
              (std::vector<std::string>{"the session log " + writer->path()->string() +
                                        " cannot be written: File too large; the session goes on without it"}));
    // Only the first three bytes are compared, since part of the failed line may follow them.
    EXPECT_EQ(read_file(*writer->path()).substr(0, 3), "{}\n");
}

// Each writer holds a lock on its own file while its session runs, and pruning leaves a locked file
// alone: a session started later on the same workspace never deletes the log of one still running,
// and prunes the rest as before. Once a session has ended its log is pruned like any other.
TEST(JsonlFileWriter, PruningNeverDeletesTheLogOfARunningSession) {
    testing::TempDir dir;
    const fs::path logs = dir.path();
    for (const char* name : {"session-150-9.jsonl", "session-200-9.jsonl", "session-300-9.jsonl", "session-400-9.jsonl",
                             "session-500-9.jsonl"}) {
        touch(logs / name);
    }
    auto running = JsonlFileWriter::open(logs, 100, 1);
    running->write_line(R"({"line":1})");
    // The running session's log is older than every other by name; a pruning that counted it would
    // delete it first.
    const auto later = JsonlFileWriter::open(logs, 600, 2);
    later->write_line("{}");

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs)) names.insert(entry.path().filename().string());
    const std::set<std::string> expected = {"session-100-1.jsonl", "session-200-9.jsonl", "session-300-9.jsonl",
                                            "session-400-9.jsonl", "session-500-9.jsonl", "session-600-2.jsonl"};
    EXPECT_EQ(names, expected);
    running->write_line(R"({"line":2})");
    EXPECT_EQ(read_lines(*running->path()), (std::vector<std::string>{R"({"line":1})", R"({"line":2})"}));

    // A session whose log reached the cap still runs: its log stays too.
    running->write_line(std::string(kLogSizeLimitBytes, 'x'));
    ASSERT_TRUE(running->is_disabled());
    // With 550 there are five logs that no running session holds: 200, 300, 400, 500 and 550. The
    // next pruning must therefore remove 200, while the lower-numbered 100 stays.
    touch(logs / "session-550-9.jsonl");
    // The temporary writer is destroyed at the end of the statement, so session 700 has already
    // ended when the next one prunes.
    JsonlFileWriter::open(logs, 700, 3)->write_line("{}");
    EXPECT_TRUE(fs::exists(logs / "session-100-1.jsonl"));
    EXPECT_FALSE(fs::exists(logs / "session-200-9.jsonl"));

    // Ended, its log is an older log like the others.
    running.reset();
    JsonlFileWriter::open(logs, 800, 4)->write_line("{}");
    EXPECT_FALSE(fs::exists(logs / "session-100-1.jsonl"));
}

TEST(JsonlFileWriter, AnExistingLinkAtTheLogPathIsNotFollowed) {
    testing::TempDir dir;
    touch(dir.path() / "elsewhere");
    const auto writer = JsonlFileWriter::open(dir.path(), 5, 5);
    // The link can be planted after opening because the writer has not touched the path yet. A
    // writer that followed it would append to or empty the target, so the target's content is
    // checked below.
    fs::create_symlink(dir.path() / "elsewhere", *writer->path());
    writer->write_line("{}");
    EXPECT_TRUE(writer->is_disabled());
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "old\n");
}

TEST(JsonlFileWriter, AFifoAtTheLogPathEndsLoggingWithoutWaitingForAReader) {
    testing::TempDir dir;
    const auto writer = JsonlFileWriter::open(dir.path(), 6, 6);
    // Opening a FIFO for writing normally blocks until someone reads it. Nobody does here, so a
    // writer that waited would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(writer->path()->c_str(), 0600), 0);
    writer->write_line("{}");
    EXPECT_TRUE(writer->is_disabled());
}

}  // namespace
}  // namespace ambrel::logging
