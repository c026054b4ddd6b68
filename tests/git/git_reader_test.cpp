#include "git/reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include "git_helpers.hpp"
#include "metadata_types/name_rules.hpp"
#include "support/blocking_git.hpp"
#include "support/git_repo.hpp"
#include "support/mode_bits.hpp"
#include "support/test_paths.hpp"

namespace ambrel::git {
namespace {

using testing::GitRepo;
using Files = std::vector<std::string>;

class GitReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        AMBREL_REQUIRE_GIT();
        repo_ = std::make_unique<GitRepo>(dir_.path(), "repo");
        repo_->write(".gitignore", "*.log\n");
        repo_->write("force-app/main/default/classes/A.cls", "class A {}");
        repo_->write("force-app/main/default/classes/A.cls-meta.xml", "<meta/>");
        repo_->write("force-app/main/default/gone.txt", "tracked then deleted");
        repo_->write("other/readme.md", "other");
        repo_->write("wild*/x.txt", "star folder");
        repo_->write("wildcard/y.txt", "plain folder");
        repo_->write("bad/latin1.txt", "caf\xe9");
        std::filesystem::create_symlink("A.cls", repo_->path() / "force-app/main/default/classes/Link.cls");
        repo_->commit_all("first");
        std::filesystem::remove(repo_->path() / "force-app/main/default/gone.txt");
        repo_->write("force-app/main/default/untracked.txt", "new");
        repo_->write("force-app/main/default/debug.log", "ignored");
    }

    GitContentReader working() const { return GitContentReader(logged_.gateway, repo_->path(), std::nullopt); }
    GitContentReader at(std::string ref) const { return GitContentReader(logged_.gateway, repo_->path(), ref); }

    testing::TempDir dir_;
    std::unique_ptr<GitRepo> repo_;
    test::LoggedGateway logged_;
};

TEST_F(GitReaderTest, WorkingTreeListsTrackedAndUnignoredFilesThatAreRegular) {
    auto files = working().list_files("force-app");
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(*files, (Files{"force-app/main/default/classes/A.cls", "force-app/main/default/classes/A.cls-meta.xml",
                             "force-app/main/default/untracked.txt"}));
}

// A committed link is no file at a ref either: never listed, and a read names it as the working
// tree's read does, whether the path was listed first or not.
TEST_F(GitReaderTest, RefListsCommittedFilesButNotLinks) {
    auto files = at("HEAD").list_files("force-app");
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(*files, (Files{"force-app/main/default/classes/A.cls", "force-app/main/default/classes/A.cls-meta.xml",
                             "force-app/main/default/gone.txt"}));
    for (const bool listed_first : {false, true}) {
        SCOPED_TRACE(listed_first ? "listed first" : "read alone");
        const GitContentReader reader = at("HEAD");
        if (listed_first) {
            ASSERT_TRUE(reader.ensure_listed("force-app"));
        }
        auto link = reader.read_file("force-app/main/default/classes/Link.cls");
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().kind(), GitError::Kind::UnsafePath);
        EXPECT_EQ(link.error().message(),
                  "The repository entry at this metadata path is not a regular file: "
                  "force-app/main/default/classes/Link.cls");
    }
}

TEST_F(GitReaderTest, EmptyPrefixListsEverythingAndAWildcardIsLiteral) {
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const GitContentReader reader = from_ref ? at("HEAD") : working();
        auto all = reader.list_files("");
        ASSERT_TRUE(all);
        EXPECT_NE(std::ranges::find(*all, "other/readme.md"), all->end());
        auto wild = reader.list_files("wild*");
        ASSERT_TRUE(wild);
        EXPECT_EQ(*wild, Files{"wild*/x.txt"});
    }
}

TEST_F(GitReaderTest, ReadsFromBothSourcesAndRefusesWhatIsNotAFile) {
    struct Case {
        std::string name;
        bool from_ref;
        std::string path;
        std::optional<std::string> text;
        GitError::Kind kind = GitError::Kind::FileNotFound;
        std::string message = std::string(kFileNotFoundSentence);
    };
    const Case cases[] = {
        {"working file", false, "force-app/main/default/classes/A.cls", "class A {}"},
        {"ref file", true, "force-app/main/default/classes/A.cls", "class A {}"},
        {"untracked", false, "force-app/main/default/untracked.txt", "new"},
        {"untracked at ref", true, "force-app/main/default/untracked.txt", std::nullopt},
        {"deleted", false, "force-app/main/default/gone.txt", std::nullopt},
        {"deleted at ref", true, "force-app/main/default/gone.txt", "tracked then deleted"},
        {"missing", true, "nope.txt", std::nullopt},
        {"working link", false, "force-app/main/default/classes/Link.cls", std::nullopt, GitError::Kind::UnsafePath,
         "The repository entry at this metadata path is not a regular file: force-app/main/default/classes/Link.cls"},
        {"working directory", false, "force-app/main", std::nullopt, GitError::Kind::UnsafePath,
         "The repository entry at this metadata path is not a regular file: force-app/main"},
        {"ref directory", true, "force-app/main", std::nullopt, GitError::Kind::UnsafePath,
         "The repository entry at this metadata path is not a regular file: force-app/main"},
        {"below a file", false, "other/readme.md/x.txt", std::nullopt},
        {"below a file at ref", true, "other/readme.md/x.txt", std::nullopt},
        {"below a missing folder", false, "nowhere/x.txt", std::nullopt},
        {"working latin1", false, "bad/latin1.txt", std::nullopt, GitError::Kind::UnreadableDocument,
         "bad/latin1.txt in the working tree is not UTF-8 text."},
        {"ref latin1", true, "bad/latin1.txt", std::nullopt, GitError::Kind::UnreadableDocument,
         "bad/latin1.txt in HEAD is not UTF-8 text."},
        {"unknown ref", false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GitContentReader reader = c.name == "unknown ref" ? at("no-such-branch")
                                        : c.from_ref            ? at("HEAD")
                                                                : working();
        auto text = reader.read_file(c.name == "unknown ref" ? "force-app/main/default/classes/A.cls" : c.path);
        if (c.text) {
            ASSERT_TRUE(text) << text.error().message();
            EXPECT_EQ(*text, *c.text);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().kind(), c.kind);
            EXPECT_EQ(text.error().message(), c.message);
        }
    }
}

TEST_F(GitReaderTest, NamesWithLineFeedsAndNonAsciiComeBackAsStored) {
    const std::string odd = "names/a\nb \xC3\xA9t\xC3\xA9.txt";
    repo_->write(odd, "odd");
    repo_->commit_all("odd");
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const GitContentReader reader = from_ref ? at("HEAD") : working();
        auto files = reader.list_files("names");
        ASSERT_TRUE(files);
        EXPECT_EQ(*files, Files{odd});
        auto text = reader.read_file(odd);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, "odd");
    }
}

TEST_F(GitReaderTest, ALinkedFolderNeverLeadsAReadOutsideTheRepository) {
    testing::TempDir outside;
    { std::ofstream(outside.path() / "secret.cls") << "secret"; }
    std::filesystem::create_symlink(outside.path(), repo_->path() / "force-app/main/default/linked");
    repo_->commit_all("linked folder");
    auto text = working().read_file("force-app/main/default/linked/secret.cls");
    ASSERT_FALSE(text);
    // The link on the way is named: git keeps no file below it.
    EXPECT_EQ(text.error().message(),
              "The repository entry at this metadata path is not a regular file: force-app/main/default/linked");
    auto files = working().list_files("force-app/main/default/linked");
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
    // A path that climbs is refused the same way.
    auto climbing = working().read_file("force-app/../other/readme.md");
    ASSERT_FALSE(climbing);
    EXPECT_EQ(climbing.error().kind(), GitError::Kind::UnsafePath);
}

TEST_F(GitReaderTest, AFifoIsNeitherListedNorWaitedFor) {
    ASSERT_EQ(::mkfifo((repo_->path() / "other/pipe.txt").c_str(), 0600), 0);
    auto files = working().list_files("other");
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, Files{"other/readme.md"});
    auto text = working().read_file("other/pipe.txt");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(),
              "The repository entry at this metadata path is not a regular file: other/pipe.txt");
}

// Only an entry that is not there reads as missing. One that is there but cannot be opened as a file
// (a socket here, which even root cannot open) is refused as an entry that is not a regular file; a
// file that the reader may not read names itself, the branch and why.
TEST_F(GitReaderTest, AnEntryThatIsThereButCannotBeReadIsNeverMissing) {
    ASSERT_EQ(::mknod((repo_->path() / "other/socket.txt").c_str(), S_IFSOCK | 0600, 0), 0);
    auto socket = working().read_file("other/socket.txt");
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().kind(), GitError::Kind::UnsafePath);
    EXPECT_EQ(socket.error().message(),
              "The repository entry at this metadata path is not a regular file: other/socket.txt");
}

TEST_F(GitReaderTest, AFileTheReaderMayNotReadIsNeverMissing) {
    const testing::ModeBitsBind bound;  // root too is held to the permission bits
    if (!bound.holds()) AMBREL_SKIP_UNLESS_CI(bound.why_not());
    const std::filesystem::path file = repo_->path() / "other/readme.md";
    std::filesystem::permissions(file, std::filesystem::perms::none);
    const GitContentReader reader(logged_.gateway, repo_->path(), std::nullopt, "release");
    auto text = reader.read_file("other/readme.md");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), GitError::Kind::UnreadableDocument);
    EXPECT_EQ(text.error().message(), "other/readme.md in release cannot be read: permission denied.");
}

// An object the repository does not hold (a partial clone that cannot fetch, a damaged repository) is
// never read as a file that is not there: a listed file whose content is gone says so, read alone, after
// its listing or after a read-ahead, and a listing that git refuses for a ref that it knows (its tree is
// gone) keeps git's failure. Only a ref git does not know reads as missing.
TEST_F(GitReaderTest, ContentTheRepositoryDoesNotHoldIsNeverMissing) {
    ASSERT_TRUE(repo_->drop_object("HEAD:other/readme.md"));
    const std::string gone = "other/readme.md in HEAD cannot be read: the repository does not hold its content.";
    for (const int way : {0, 1, 2}) {
        SCOPED_TRACE(way);
        const GitContentReader reader = at("HEAD");
        if (way > 0) {
            ASSERT_TRUE(reader.ensure_listed("other"));
        }
        if (way == 2) {
            const std::vector<std::string> ahead{"other/readme.md"};
            reader.prefetch(ahead);
        }
        auto text = reader.read_file("other/readme.md");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind(), GitError::Kind::UnreadableDocument);
        EXPECT_EQ(text.error().message(), gone);
        // The reader still answers for what the repository holds.
        EXPECT_EQ(reader.read_file("force-app/main/default/classes/A.cls"), "class A {}");
    }

    const std::string commit = repo_->head();
    ASSERT_TRUE(repo_->drop_object("HEAD^{tree}"));
    for (const std::string& ref : {commit, std::string("HEAD")}) {
        SCOPED_TRACE(ref);
        auto text = at(ref).read_file("force-app/main/default/classes/A.cls");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind(), GitError::Kind::CommandFailed) << text.error().message();
    }
    auto unknown = at("no-such-branch").read_file("force-app/main/default/classes/A.cls");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), GitError::Kind::FileNotFound);
}

// A read-ahead may name one file many times, among others and in any order (every component of an
// object folder names the whole folder): each file still reads as its own text, and reads again after.
TEST_F(GitReaderTest, AReadAheadThatNamesAFileSeveralTimesGivesEachItsOwnText) {
    const GitContentReader reader = at("HEAD");
    ASSERT_TRUE(reader.ensure_listed("force-app"));
    ASSERT_TRUE(reader.ensure_listed("other"));
    const std::string body = "force-app/main/default/classes/A.cls";
    const std::string meta = body + "-meta.xml";
    const std::string readme = "other/readme.md";
    const std::vector<std::string> ahead{meta, body, meta, "not/listed.txt", readme, body, meta, readme};
    reader.prefetch(ahead);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(reader.read_file(body), "class A {}");
        EXPECT_EQ(reader.read_file(meta), "<meta/>");
        EXPECT_EQ(reader.read_file(readme), "other");
    }
}

TEST_F(GitReaderTest, TheRepositoryItselfMayLieBelowALink) {
    std::filesystem::create_symlink(repo_->path(), dir_.path() / "via-link");
    const GitContentReader reader(logged_.gateway, dir_.path() / "via-link", std::nullopt);
    auto text = reader.read_file("other/readme.md");
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "other");
}

TEST_F(GitReaderTest, ARefThatGitWouldReadAsAnOptionIsRefused) {
    for (const std::string ref : {"--output=/tmp/x", "-p", ""}) {
        SCOPED_TRACE(ref);
        const GitContentReader reader = at(ref);
        auto files = reader.list_files("");
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().kind(), GitError::Kind::CommandFailed);
        EXPECT_EQ(files.error().message(),
                  "A branch name must not be empty, and a branch or revision name must not start with a hyphen.");
        EXPECT_FALSE(reader.read_file("other/readme.md"));
    }
    EXPECT_TRUE(logged_.commands().empty());
}

TEST_F(GitReaderTest, ListingAnUnknownRefFailsWithGitsMessage) {
    auto files = at("no-such-branch").list_files("");
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().kind(), GitError::Kind::CommandFailed);
    EXPECT_NE(files.error().message().find("no-such-branch"), std::string::npos);
}

TEST_F(GitReaderTest, OneListingPerPrefixAndOneCatFileChildPerReader) {
    {
        const GitContentReader reader = at("HEAD");
        ASSERT_TRUE(reader.list_files("force-app/main/default"));
        ASSERT_TRUE(reader.list_files("force-app/main/default/classes"));
        ASSERT_TRUE(reader.list_files("force-app/main/default/classes/A.cls"));
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(reader.read_file("force-app/main/default/classes/A.cls"));
            ASSERT_TRUE(reader.read_file("other/readme.md"));
        }
        // A file outside every listing is listed once on its own before it is read by its id.
        EXPECT_EQ(logged_.count("git ls-tree"), 2u);
        // The child's line is written when it ends.
        EXPECT_EQ(logged_.count("git cat-file"), 0u);
    }
    EXPECT_EQ(logged_.count("git cat-file"), 1u);
    EXPECT_EQ(logged_.commands().size(), 3u);
}

TEST_F(GitReaderTest, ReadsFromSeveralThreadsThroughOneReader) {
    const GitContentReader reader = at("HEAD");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto a = reader.read_file("force-app/main/default/classes/A.cls");
                auto b = reader.read_file("other/readme.md");
                if (a && *a == "class A {}" && b && *b == "other") ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 80);
}

// A git that never answers within the time-out is stopped: both the listing a read starts with and
// the object reader's child are held by the wrapper until the time-out has ended them.
TEST_F(GitReaderTest, AGitAnswerPastTheTimeOutStopsTheChild) {
    test::LoggedGateway hasty(std::make_unique<process::DefaultProcessRunner>(), std::chrono::milliseconds(0));
    {
        // The read lists the path first; that listing runs out of time.
        testing::BlockingGit held(dir_.path() / "held-ls-tree", "ls-tree");
        const GitContentReader reader(hasty.gateway, repo_->path(), "HEAD");
        auto text = reader.read_file("other/readme.md");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind(), GitError::Kind::CommandFailed);
        EXPECT_EQ(text.error().message(), "The git command timed out.");
    }
    {
        // The cat-file child's answer runs out of time too.
        const std::string object_id = repo_->git({"rev-parse", "HEAD:other/readme.md"}).substr(0, 40);
        testing::BlockingGit held(dir_.path() / "held-cat-file", "cat-file");
        auto objects = hasty.gateway.start_object_reader(repo_->path());
        ASSERT_TRUE(objects);
        auto object = (*objects)->read(object_id);
        ASSERT_FALSE(object);
        EXPECT_EQ(object.error().kind, GitGatewayError::Kind::TimedOut);
    }
    const auto lines = hasty.writer->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("command").as_string(), "git ls-tree");
    EXPECT_TRUE(lines[0].at("timedOut").as_bool());
    EXPECT_EQ(lines[1].at("command").as_string(), "git cat-file");
    EXPECT_TRUE(lines[1].at("timedOut").as_bool());
}

TEST_F(GitReaderTest, ACatFileChildThatCannotStartMeansGitIsUnusable) {
    test::LoggedGateway failing(std::make_unique<test::FailingRunner>(
        std::vector<test::FailingRunner::Rule>{{"cat-file", test::Failure::StartFailed}}));
    const GitContentReader reader(failing.gateway, repo_->path(), "HEAD");
    auto text = reader.read_file("other/readme.md");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), GitError::Kind::GitUnusable);
}

// Reads at a ref go through one cat-file child; every answer must be what "git show <ref>:<path>"
// gives: the same bytes for a text file, "not found" for whatever show refuses; content that is not
// UTF-8, a link and a submodule are refused with their own sentences.
TEST_F(GitReaderTest, RefReadsGiveWhatGitShowGives) {
    const std::string binary("\x00\x01\xFF\xFE\x89PNG\r\n\x1A\n\x00tail", 17);
    repo_->write("same/binary.bin", binary);
    repo_->write("same/crlf.txt", "one\r\ntwo\r\n");
    repo_->write("same/empty.txt", "");
    repo_->write("same/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", "non-ASCII name");
    repo_->write("same/with spaces/a b.txt", "spaces");
    repo_->write("same/no-final-newline.txt", "last line");
    std::filesystem::create_symlink("../other/readme.md", repo_->path() / "same/link.md");
    repo_->commit_all("same bytes");
    // A submodule entry: a gitlink to a commit that this repository does not hold.
    repo_->git({"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,same/sub"});
    repo_->git({"commit", "-q", "-m", "submodule"});

    struct Case {
        std::string name;
        std::string path;
        bool found;
        GitError::Kind kind = GitError::Kind::FileNotFound;
        std::string message = std::string(kFileNotFoundSentence);
    };
    const Case cases[] = {
        {"binary", "same/binary.bin", true, GitError::Kind::UnreadableDocument,
         "same/binary.bin in HEAD is not UTF-8 text."},
        {"CRLF", "same/crlf.txt", true},
        {"empty", "same/empty.txt", true},
        {"non-ASCII path", "same/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", true},
        {"path with spaces", "same/with spaces/a b.txt", true},
        {"no final line feed", "same/no-final-newline.txt", true},
        {"symbolic link", "same/link.md", true, GitError::Kind::UnsafePath,
         "The repository entry at this metadata path is not a regular file: same/link.md"},
        {"missing", "same/missing.txt", false},
        {"submodule", "same/sub", false, GitError::Kind::UnsafePath,
         "The repository entry at this metadata path is not a regular file: same/sub"},
        {"line feed in a missing name", "same/a\nHEAD:same/crlf.txt", false},
        {"carriage return in a missing name", "same/crlf.txt\r", false},
    };
    for (const bool listed_first : {false, true}) {
        const GitContentReader reader = at("HEAD");
        if (listed_first) {
            ASSERT_TRUE(reader.ensure_listed("same"));
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (listed_first ? " (listed first)" : ""));
            auto shown = logged_.gateway.execute(repo_->path(), {"show", "HEAD:" + c.path});
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->exit_code == 0, c.found) << shown->stderr_text;
            auto text = reader.read_file(c.path);
            if (c.found && c.message == kFileNotFoundSentence) {
                ASSERT_TRUE(text) << text.error().message();
                EXPECT_EQ(*text, shown->stdout_text);
            } else {
                ASSERT_FALSE(text);
                EXPECT_EQ(text.error().kind(), c.kind);
                EXPECT_EQ(text.error().message(), c.message);
            }
        }
    }
    EXPECT_EQ(at("HEAD").read_file("same/crlf.txt"), "one\r\ntwo\r\n");
    EXPECT_EQ(at("HEAD").read_file("same/empty.txt"), "");
}

// A name with a line feed cannot be one cat-file request; read without a listing first it still
// gives the file's bytes, and no second request is smuggled in.
TEST_F(GitReaderTest, ANameWithALineFeedIsReadAsItsOwnFileOnly) {
    const std::string odd = "names/x\nHEAD:force-app/main/default/classes/A.cls";
    repo_->write(odd, "the odd file");
    repo_->commit_all("odd");
    const GitContentReader reader = at("HEAD");
    EXPECT_EQ(reader.read_file(odd), "the odd file");
    auto missing = reader.read_file("names/y\nHEAD:force-app/main/default/classes/A.cls");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), kFileNotFoundSentence);
    // The child still answers the next request with the right file.
    EXPECT_EQ(reader.read_file("force-app/main/default/classes/A.cls-meta.xml"), "<meta/>");
}

// A name holding a carriage return is treated like one holding a line feed: listed first and read
// by its id, else missing. git would drop the carriage return from a request and answer another file.
TEST_F(GitReaderTest, ANameWithACarriageReturnIsReadAsItsOwnFileOnly) {
    repo_->write("names/plain", "the plain file");
    repo_->write("names/odd\r", "the odd file");
    repo_->commit_all("carriage return");
    for (const bool listed_first : {false, true}) {
        SCOPED_TRACE(listed_first ? "listed first" : "read alone");
        const GitContentReader reader = at("HEAD");
        if (listed_first) {
            ASSERT_TRUE(reader.ensure_listed("names"));
        }
        EXPECT_EQ(reader.read_file("names/odd\r"), "the odd file");
        auto missing = reader.read_file("names/plain\r");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), kFileNotFoundSentence);
        EXPECT_EQ(reader.read_file("names/plain"), "the plain file");
    }
}

// Names that are not UTF-8 are never listed (they could only be read or written under another name)
// and are counted once each, on both roads; a name that really holds U+FFFD is an ordinary name.
TEST_F(GitReaderTest, NamesThatAreNotUtf8AreSkippedAndCounted) {
    repo_->write(
        "odd/Bad\xff"
        "File.cls",
        "class Bad {}");
    repo_->write("odd/caf\xe9.cls", "class Cafe {}");
    repo_->write("odd/Real\xEF\xBF\xBD.cls", "class Real {}");
    repo_->commit_all("odd names");
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const GitContentReader reader = from_ref ? at("HEAD") : working();
        auto files = reader.list_files("odd");
        ASSERT_TRUE(files) << files.error().message();
        EXPECT_EQ(*files, Files{"odd/Real\xEF\xBF\xBD.cls"});
        ASSERT_TRUE(reader.list_files(""));
        EXPECT_EQ(reader.names_not_utf8(), 2u);
        EXPECT_EQ(reader.read_file("odd/Real\xEF\xBF\xBD.cls"), "class Real {}");
        // The decoded name reads nothing: never another file's bytes under it.
        EXPECT_FALSE(
            reader.read_file("odd/Bad\xEF\xBF\xBD"
                             "File.cls"));
    }
}

// A file at the top of a ref resolved to its commit is read from the commit's root tree, without a
// listing of its own, and answers exactly what the listing road answers: a file, an executable, a link,
// a submodule, a folder, a missing name, bytes that are not UTF-8 and a file above the size limit.
TEST_F(GitReaderTest, AFileAtTheTopOfACommitIsReadAsTheListingWouldReadIt) {
    repo_->write("top.json", "{\"a\":1}");
    repo_->write("run.sh", "#!/bin/sh\n");
    std::filesystem::permissions(repo_->path() / "run.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::create_symlink("top.json", repo_->path() / "top-link");
    repo_->write("folder.json/inner.txt", "inside");
    repo_->write("latin.txt", "caf\xe9");
    repo_->write("Huge.cls", std::string(metadata_types::kMaxComponentDocumentBytes + 1, 'a'));
    repo_->commit_all("top files");
    repo_->git({"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,sub"});
    repo_->git({"commit", "-q", "-m", "submodule"});
    const std::string commit = repo_->head();
    const std::string names[] = {"top.json",     "run.sh",    "top-link", "sub",       "folder.json",
                                 "missing.json", "latin.txt", "Huge.cls", ".gitignore"};
    const auto answer = [](const std::expected<std::string, GitError>& read) {
        return read ? "bytes " + *read
                    : "error " + std::to_string(static_cast<int>(read.error().kind())) + " " + read.error().message();
    };
    const test::LoggedGateway by_id;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const GitContentReader listed(logged_.gateway, repo_->path(), "HEAD", "release");
        const GitContentReader from_tree(by_id.gateway, repo_->path(), commit, "release");
        EXPECT_EQ(answer(from_tree.read_file(name)), answer(listed.read_file(name)));
    }
    // Only the folder was listed by ls-tree; every other name came from the root tree.
    EXPECT_EQ(by_id.count("git ls-tree"), 1u);
}

// A document above the size limit is refused, naming the file and the branch, before it is read.
TEST_F(GitReaderTest, ADocumentAboveTheSizeLimitIsRefusedOnBothRoads) {
    const std::string big(metadata_types::kMaxComponentDocumentBytes + 1, 'a');
    repo_->write("big/Huge.cls", big);
    repo_->write("big/Edge.cls", std::string(metadata_types::kMaxComponentDocumentBytes, 'b'));
    repo_->commit_all("big");
    // The object readers the working tree's reads started (an unmodified file is read as the index holds it).
    std::size_t working_tree_readers = 0;
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        if (from_ref) working_tree_readers = logged_.count("git cat-file");
        const GitContentReader reader = from_ref
                                            ? GitContentReader(logged_.gateway, repo_->path(), "HEAD", "release")
                                            : GitContentReader(logged_.gateway, repo_->path(), std::nullopt, "main");
        auto huge = reader.read_file("big/Huge.cls");
        ASSERT_FALSE(huge);
        EXPECT_EQ(huge.error().kind(), GitError::Kind::UnreadableDocument);
        EXPECT_EQ(huge.error().message(), std::string("big/Huge.cls in ") + (from_ref ? "release" : "main") +
                                              " is larger than 10 MB, the limit for one component document.");
        auto edge = reader.read_file("big/Edge.cls");
        ASSERT_TRUE(edge) << edge.error().message();
        EXPECT_EQ(edge->size(), metadata_types::kMaxComponentDocumentBytes);
    }
    // At a ref the size comes from the listing: the refused blob is never asked for.
    EXPECT_EQ(logged_.count("git cat-file") - working_tree_readers, 1u);
}

// The working tree of a checked-out branch is read as git would commit it, whatever the line endings on
// disk: an unmodified tracked file as the index holds it, a modified or untracked one as "git add" takes
// it in (line endings by the attributes and core.autocrlf, CRLF kept where a guessed file's index entry
// keeps it, "$Id$" folded). git itself is the judge: each read equals what "git add" then stages.
TEST_F(GitReaderTest, TheWorkingTreeIsReadAsGitWouldCommitIt) {
    struct Case {
        std::string name;
        // core.autocrlf, when set.
        std::optional<std::string> autocrlf;
        std::string attributes;
        // The attributes come in a commit of their own after the files.
        bool attributes_later;
        // Committed (as written on disk), then changed on disk (none: left as committed).
        std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> files;
        // Written after the commit, never added.
        std::vector<std::pair<std::string, std::string>> untracked;
    };
    const Case cases[] = {
        {"text eol=crlf",
         std::nullopt,
         "*.cls text eol=crlf\n",
         false,
         {{"A.cls", "a\r\nb\r\n", std::nullopt}, {"B.cls", "b\r\n", "b\r\nchanged\r\n"}},
         {{"C.cls", "c\r\nnew\r\n"}}},
        {"core.autocrlf=true",
         "true",
         "",
         false,
         {{"A.cls", "a\r\nb\r\n", std::nullopt}, {"B.cls", "b\r\n", "b\r\nchanged\r\n"}},
         {{"C.cls", "c\r\nnew\r\n"}}},
        {"text=auto keeps CRLF an index entry keeps",
         "false",
         "*.cls text=auto\n",
         true,
         {{"A.cls", "a\r\nb\r\n", "a\r\nchanged\r\n"}},
         {{"C.cls", "c\r\nnew\r\n"}}},
        {"-text keeps every byte",
         "true",
         "*.cls -text\n",
         false,
         {{"A.cls", "a\r\n", "a\r\nchanged\r\n"}},
         {{"C.cls", "c\r\n"}}},
        {"guessed binary, lone CR, ident",
         "true",
         "*.txt text\n*.cls ident\n",
         false,
         {{"A.cls", "a\r\n\x01\x02\x03\x04\r\n", "a\r\nb\x01\x02\x03\r\n"},
          {"B.txt", "lone\rcr\r\n", "lone\rcr\r\nmore\r\n"},
          {"D.cls", "$Id$\r\n", "// $Id: 0123 $ and $Id: cut\n$\r\n"}},
         {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GitRepo repo(dir_.path(), fmt::format("checkin{}", n++));
        if (c.autocrlf) repo.git({"config", "core.autocrlf", *c.autocrlf});
        const std::string folder = "force-app/main/default/classes/";
        if (!c.attributes.empty() && !c.attributes_later) repo.write(".gitattributes", c.attributes);
        for (const auto& [name, committed, changed] : c.files) repo.write(folder + name, committed);
        repo.commit_all("as written");
        if (c.attributes_later) {
            repo.write(".gitattributes", c.attributes);
            repo.commit_all("attributes");
        }
        for (const auto& [name, committed, changed] : c.files) {
            if (changed) repo.write(folder + name, *changed);
        }
        for (const auto& [name, text] : c.untracked) repo.write(folder + name, text);

        const GitContentReader reader(logged_.gateway, repo.path(), std::nullopt, "main");
        auto listed = reader.list_files("force-app");
        ASSERT_TRUE(listed) << listed.error().message();
        std::map<std::string, std::string> read;
        for (const std::string& path : *listed) {
            auto text = reader.read_file(path);
            ASSERT_TRUE(text) << path << ": " << text.error().message();
            read[path] = *text;
        }
        repo.git({"add", "-A", "--", "force-app"});
        std::map<std::string, std::string> staged;
        for (const std::string& path : *listed) staged[path] = repo.git({"show", ":" + path});
        EXPECT_EQ(read, staged);
        // What git status calls clean reads as the index holds it, whatever the disk holds.
        for (const auto& [name, committed, changed] : c.files) {
            if (!changed) {
                EXPECT_EQ(read[folder + name], repo.git({"show", "HEAD:" + folder + name})) << name;
            }
        }
    }
}

// A clean filter is a command the repository names: reading the working tree runs one only where `git status`
// would, for a tracked file git cannot judge without it. A file whose stat data git cannot trust (written no
// earlier than the index: racily clean) is judged by its content, first with every filter turned off, and read
// as the index holds it when that content is what git stores; a tracked file git still calls modified is asked
// of git as `git status` asks it, and when git calls it changed (here by its size, which needs no filter) it
// cannot be read as git would store it; an untracked one git would pass through the filter cannot be read
// either; a driver whose name git's command line cannot carry refuses the read before anything runs.
TEST_F(GitReaderTest, ReadingTheWorkingTreeRunsAFilterOnlyWhereGitStatusWould) {
    const std::filesystem::path marker = dir_.path() / "filter-ran";
    const GitRepo repo(dir_.path(), "filtered");
    repo.git({"config", "filter.mark.clean", "echo %f >> '" + marker.string() + "'; cat"});
    repo.git({"config", "filter.mark.smudge", "cat"});
    repo.git({"config", "filter.mark.required", "true"});
    repo.write(".gitattributes", "*.cls filter=mark\n");
    const std::string folder = "force-app/main/default/classes/";
    repo.write(folder + "A.cls", "a");
    repo.write(folder + "B.cls", "b");
    // Newer than the index git is about to write: their entries stay racily clean, so git must read
    // their content to tell whether they changed.
    for (const std::string name : {"A.cls", "B.cls"}) {
        std::filesystem::last_write_time(repo.path() / folder / name,
                                         std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    }
    repo.commit_all("filtered classes");
    repo.write(folder + "B.cls", "b changed");
    repo.write(folder + "C.cls", "c");
    std::filesystem::remove(marker);

    const GitContentReader reader(logged_.gateway, repo.path(), std::nullopt, "main");
    auto listed = reader.list_files("force-app");
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, (Files{folder + "A.cls", folder + "B.cls", folder + "C.cls"}));
    EXPECT_EQ(reader.read_file(folder + "A.cls"), "a");
    auto changed = reader.read_file(folder + "B.cls");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), GitError::Kind::UnreadableDocument);
    EXPECT_EQ(changed.error().message(),
              folder +
                  "B.cls in main has uncommitted changes that git stores only after its clean filter \"mark\", which "
                  "a compare does not run; commit them to compare it.");
    auto added = reader.read_file(folder + "C.cls");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(),
              folder +
                  "C.cls in main has uncommitted changes that git stores only after its clean filter \"mark\", which "
                  "a compare does not run; commit them to compare it.");
    // git tells B.cls changed by its size, without its filter, as `git status` would: none ran.
    EXPECT_FALSE(std::filesystem::exists(marker));

    repo.git({"config", "filter.a=b.clean", "cat"});
    const GitContentReader refused(logged_.gateway, repo.path(), std::nullopt, "main");
    auto unlisted = refused.list_files("force-app");
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().message(),
              "main cannot be read as git would commit it: its configuration names a filter (\"a=b\") that cannot be "
              "turned off for a compare.");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace ambrel::git
