/*
 * Checks how the last used source and target orgs are turned into a small JSON document, read
 * back, and kept in a file of a private data folder. The document tests work on text alone; the
 * file tests go through `remember` and `recall` on real temporary folders and then look at
 * content, modes and leftover entries. Two results are kept apart throughout: a document that is
 * readable but names no org, and one that cannot be read at all. The second is never changed by
 * reading, and is set aside before a write replaces it.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "endpoint_memory/endpoint_memory.hpp"
#include "support/test_paths.hpp"

namespace ambrel::endpoint_memory {
namespace {

namespace fs = std::filesystem;
using ambrel::testing::file_mode;
using ambrel::testing::read_file;
using ambrel::testing::TempDir;

// Binary mode and no added newline, so the tests can compare the file byte for byte. The stream
// closes on return, before the code under test opens the file.
void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Sorted because a directory iterator gives no fixed order. The listing takes in every entry, so
// comparing it whole also catches a temporary file left behind.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(EndpointMemoryDocument, ReadingTakesEachSideOnItsOwn) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<RememberedEndpoints> expected;
    };
    const std::vector<Case> cases = {
        {"both sides", R"({"v":1,"source":{"kind":"org","alias":"dev"},"target":{"kind":"org","alias":"uat"}})",
         RememberedEndpoints{"dev", "uat"}},
        {"alias trimmed", R"({"v":1,"source":{"kind":"org","alias":"  dev\u3000"},"target":null})",
         RememberedEndpoints{"dev", std::nullopt}},
        {"git target ignored", R"({"v":1,"source":{"kind":"org","alias":"dev"},"target":{"kind":"git","alias":"x"}})",
         RememberedEndpoints{"dev", std::nullopt}},
        {"kind in capitals", R"({"v":1,"source":{"kind":"ORG","alias":"dev"}})", RememberedEndpoints{}},
        {"blank alias", R"({"v":1,"source":{"kind":"org","alias":"  "},"target":{"kind":"org","alias":"t"}})",
         RememberedEndpoints{std::nullopt, "t"}},
        {"alias not text", R"({"v":1,"source":{"kind":"org","alias":5}})", RememberedEndpoints{}},
        {"side not an object", R"({"v":1,"source":"dev"})", RememberedEndpoints{}},
        {"only the version", R"({"v":1})", RememberedEndpoints{}},
        {"nulls", R"({"v":1,"source":null,"target":null})", RememberedEndpoints{}},
        {"other members ignored", R"({"x":[],"v":1,"source":{"alias":"a","kind":"org","y":2}})",
         RememberedEndpoints{"a", std::nullopt}},
        {"version as text", R"({"v":"1","source":{"kind":"org","alias":"dev"}})", std::nullopt},
        {"version as 1.0", R"({"v":1.0,"source":{"kind":"org","alias":"dev"}})", std::nullopt},
        {"version 2", R"({"v":2,"source":{"kind":"org","alias":"dev"}})", std::nullopt},
        {"version null", R"({"v":null})", std::nullopt},
        {"version missing", R"({"source":{"kind":"org","alias":"dev"}})", std::nullopt},
        {"top-level array", R"([1])", std::nullopt},
        {"top-level null", "null", std::nullopt},
        {"invalid json", "{\"v\":1,", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_memory_document(c.text), c.expected);
    }
}

// The exact text matters here, with its member order, explicit nulls and final newline, since the
// file tests compare whole documents with it.
TEST(EndpointMemoryDocument, WritingHasOneFixedForm) {
    EXPECT_EQ(render_memory_document({}), "{\"v\":1,\"source\":null,\"target\":null}\n");
    EXPECT_EQ(render_memory_document({"dev", std::nullopt}),
              "{\"v\":1,\"source\":{\"kind\":\"org\",\"alias\":\"dev\"},\"target\":null}\n");
    const RememberedEndpoints quoted{"a\"b", "é"};
    const std::string text = render_memory_document(quoted);
    EXPECT_NE(text.find(R"("alias":"a\"b")"), std::string::npos);
    EXPECT_NE(text.find("\"alias\":\"é\""), std::string::npos);
    EXPECT_EQ(parse_memory_document(text), quoted);
}

TEST(FileEndpointMemory, RemembersAcrossInstancesInAPrivateFolder) {
    TempDir temp;
    // Neither "parent" nor the folder below it exists yet, so `recall` first meets a missing
    // folder and `remember` has to create both levels.
    const fs::path data = temp.path() / "parent" / "quillary";
    const FileEndpointMemory first(data);
    EXPECT_EQ(first.recall(), RememberedEndpoints{});
    ASSERT_TRUE(first.remember({"dev", "uat"}));
    EXPECT_EQ(file_mode(data) & 0777, 0700U);
    EXPECT_EQ(
        read_file(data / "last-endpoints.json"),
        "{\"v\":1,\"source\":{\"kind\":\"org\",\"alias\":\"dev\"},\"target\":{\"kind\":\"org\",\"alias\":\"uat\"}}\n");
    // A new object has no memory of the earlier call, so the pair can only have come from the
    // file.
    EXPECT_EQ(FileEndpointMemory(data).recall(), (RememberedEndpoints{"dev", "uat"}));
    EXPECT_EQ(entries_of(data), std::vector<std::string>{"last-endpoints.json"});
}

// The document names the user's orgs: like the session logs, only its owner may read it, whatever the
// umask lets a new file be, and so does every document written over it.
TEST(FileEndpointMemory, TheDocumentIsReadableByItsOwnerAlone) {
    TempDir temp;
    const fs::path data = temp.path() / "quillary";
    // The mask belongs to the whole process. Under 022 a file created with the usual 0666 would
    // come out as 0644, readable by others, so 0600 shows that the code asks for the narrower mode
    // itself.
    const mode_t old_mask = ::umask(022);
    const FileEndpointMemory memory(data);
    const bool first = memory.remember({"dev", "uat"}).written;
    // Taken before the second write, because that write may put a new file in place of this one.
    const mode_t first_mode = file_mode(data / "last-endpoints.json") & 0777;
    const bool second = memory.remember({"dev", std::nullopt}).written;
    ::umask(old_mask);
    // The results are checked only after the mask is restored: a failing ASSERT returns at once
    // and would otherwise leave 022 set for later tests.
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first_mode, 0600U);
    EXPECT_EQ(file_mode(data / "last-endpoints.json") & 0777, 0600U);
}

// With no folder to write to, `remember` reports failure and does not throw, and `recall` gives
// the empty pair. NoEndpointMemory behaves the same way.
TEST(FileEndpointMemory, WithoutADataDirectoryNothingIsRemembered) {
    const FileEndpointMemory memory(std::nullopt);
    EXPECT_FALSE(memory.remember({"dev", std::nullopt}));
    EXPECT_EQ(memory.recall(), RememberedEndpoints{});
    EXPECT_FALSE(NoEndpointMemory().remember({"dev", std::nullopt}));
    EXPECT_EQ(NoEndpointMemory().recall(), RememberedEndpoints{});
}

TEST(FileEndpointMemory, ADamagedOrForeignDocumentIsReadAsNothingAndLeftAsItIs) {
    TempDir temp;
    const fs::path file = temp.path() / "last-endpoints.json";
    // Three ways to be unreadable: a version other than 1, text that is not JSON, and JSON whose
    // string holds a byte that is not valid UTF-8.
    const std::vector<std::string> documents = {"{\"v\":2,\"source\":{\"kind\":\"org\",\"alias\":\"dev\"}}", "not json",
                                                std::string("{\"v\":1,\"source\":\"\xff\"}")};
    for (const auto& document : documents) {
        SCOPED_TRACE(document);
        write(file, document);
        EXPECT_EQ(FileEndpointMemory(temp.path()).recall(), RememberedEndpoints{});
        // Reading must not repair or remove the file, which may still be of use to whoever wrote
        // it.
        EXPECT_EQ(read_file(file), document);
    }
}

TEST(FileEndpointMemory, ADocumentThatCouldNotBeReadIsKeptBesideBeforeItIsWrittenOver) {
    // The last document is 1,048,577 spaces, one byte over 1 MiB, and has to be kept aside in full
    // like the short ones.
    const std::vector<std::string> documents = {"{\"v\":2,\"source\":{\"kind\":\"org\",\"alias\":\"dev\"}}", "not json",
                                                std::string("{\"v\":1,\"source\":\"\xff\"}"),
                                                std::string(1024 * 1024 + 1, ' ')};
    const std::string written = "{\"v\":1,\"source\":{\"kind\":\"org\",\"alias\":\"dev\"},\"target\":null}\n";
    for (const auto& document : documents) {
        // Cut to 40 characters so that a failure does not print the megabyte document.
        SCOPED_TRACE(document.substr(0, 40));
        TempDir temp;
        const fs::path file = temp.path() / "last-endpoints.json";
        const fs::path aside = temp.path() / "last-endpoints.json.unreadable";
        // A file already stands under the aside name, so the test also shows that the newer
        // unreadable document takes its place and no second aside file appears.
        write(aside, "an older kept document");
        write(file, document);
        const FileEndpointMemory memory(temp.path());
        const RememberOutcome first = memory.remember({"dev", std::nullopt});
        EXPECT_TRUE(first.written);
        EXPECT_EQ(first.kept_aside, aside);
        EXPECT_EQ(read_file(aside), document);
        EXPECT_EQ(read_file(file), written);
        // The document now read is written over without keeping anything.
        const RememberOutcome second = memory.remember({"dev", std::nullopt});
        // By now the file holds what the first call wrote, which is readable, so nothing is set
        // aside and the earlier aside copy keeps its content.
        EXPECT_TRUE(second.written);
        EXPECT_EQ(second.kept_aside, std::nullopt);
        EXPECT_EQ(read_file(aside), document);
        EXPECT_EQ(entries_of(temp.path()),
                  (std::vector<std::string>{"last-endpoints.json", "last-endpoints.json.unreadable"}));
    }
    // A document that is read, even with a side dropped, is simply replaced.
    TempDir temp;
    // A git source is dropped when read, but the version is right, so the document counts as
    // readable and is replaced with no copy kept.
    write(temp.path() / "last-endpoints.json", R"({"v":1,"source":{"kind":"git","alias":"x"}})");
    const RememberOutcome outcome = FileEndpointMemory(temp.path()).remember({"dev", std::nullopt});
    EXPECT_TRUE(outcome.written);
    EXPECT_EQ(outcome.kept_aside, std::nullopt);
    EXPECT_EQ(entries_of(temp.path()), std::vector<std::string>{"last-endpoints.json"});
}

TEST(FileEndpointMemory, AFifoOrALinkIsNotRead) {
    TempDir temp;
    const fs::path elsewhere = temp.path() / "elsewhere.json";
    // The link's target is a valid document naming "dev", so an empty result shows that the link
    // was not followed, not that its content was refused.
    write(elsewhere, R"({"v":1,"source":{"kind":"org","alias":"dev"}})");
    const fs::path linked = temp.path() / "linked";
    fs::create_directories(linked);
    fs::create_symlink(elsewhere, linked / "last-endpoints.json");
    EXPECT_EQ(FileEndpointMemory(linked).recall(), RememberedEndpoints{});
    const fs::path piped = temp.path() / "piped";
    fs::create_directories(piped);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // `recall` that opened it in the plain way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((piped / "last-endpoints.json").c_str(), 0600), 0);
    EXPECT_EQ(FileEndpointMemory(piped).recall(), RememberedEndpoints{});
}

TEST(FileEndpointMemory, AFailedWriteKeepsThePreviousDocumentAndLeavesNoTemporaryFile) {
    TempDir temp;
    const FileEndpointMemory memory(temp.path());
    ASSERT_TRUE(memory.remember({"dev", "uat"}));
    const std::string before = read_file(temp.path() / "last-endpoints.json");
    // A folder where the document should be cannot be replaced by a rename.
    fs::remove(temp.path() / "last-endpoints.json");
    // The inner folder keeps the directory from being empty. Renaming a file onto a directory
    // fails whatever the user's rights, so the failure does not depend on permission bits, which
    // root would pass over.
    fs::create_directories(temp.path() / "last-endpoints.json" / "inside");
    EXPECT_FALSE(memory.remember({"other", std::nullopt}));
    EXPECT_TRUE(fs::is_directory(temp.path() / "last-endpoints.json" / "inside"));
    // The document's name is the only entry left, so the failed write has removed whatever it had
    // prepared beside it.
    EXPECT_EQ(entries_of(temp.path()), std::vector<std::string>{"last-endpoints.json"});
    EXPECT_FALSE(before.empty());
    // A data directory below a file cannot be created.
    const fs::path blocked = temp.path() / "file";
    write(blocked, "x");
    // A regular file stands where a parent folder is needed, so creating the data folder fails,
    // and the file must keep its content.
    EXPECT_FALSE(FileEndpointMemory(blocked / "quillary").remember({"dev", std::nullopt}));
    EXPECT_EQ(read_file(blocked), "x");
}

TEST(FileEndpointMemory, DiscoverFollowsThePlatformRule) {
    TempDir temp;
    // Both variables are replaced so that the folder found does not depend on the environment of
    // whoever runs the tests.
    ambrel::testing::ScopedVariable home("HOME", temp.path().string());
    ambrel::testing::ScopedVariable xdg("XDG_DATA_HOME", "");
    const auto found = FileEndpointMemory::discover().data_directory();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->filename(), "quillary");
    // `rfind` with position 0 can match only at the start, so this asks whether the path begins
    // with the temporary home.
    EXPECT_EQ(found->string().rfind(temp.path().string(), 0), 0U);
    // Finding the folder must not create it; the first `remember` does that.
    EXPECT_FALSE(fs::exists(*found));
    // A HOME of one space counts as no home, so there is no data folder at all, rather than one
    // under a path named by a blank.
    ambrel::testing::ScopedVariable no_home("HOME", " ");
    EXPECT_FALSE(FileEndpointMemory::discover().data_directory().has_value());
}

}  // namespace
}  // namespace ambrel::endpoint_memory
