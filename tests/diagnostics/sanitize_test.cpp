#include "diagnostics/sanitize.hpp"

#include <gtest/gtest.h>

#include "text/text.hpp"

namespace ambrel::diagnostics::sanitize {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(ScrubCredentialUrls, DropsUserInformationAndKeepsTheRest) {
    struct Case {
        std::string_view input;
        std::string_view output;
    };
    const Case cases[] = {
        {"fatal: https://user:p4ss@github.com/org/repo.git not found",
         "fatal: https://github.com/org/repo.git not found"},
        {"HTTPS://token@host/x and ssh+git://u@h:22/r", "HTTPS://host/x and ssh+git://h:22/r"},
        {"https://github.com/org/repo.git", "https://github.com/org/repo.git"},
        {"mail me at user@example.com", "mail me at user@example.com"},
        {"https://a b@c", "https://a b@c"},  // white space ends the user part
        {"https://x/y@z", "https://x/y@z"},  // so does a slash
        // A password holding "@" goes whole: the user part runs to the last "@" of the authority.
        {"https://u:p@ss@host/r", "https://host/r"},
        {"https://u:p@ss@host/r@x https://a@b", "https://host/r@x https://b"},
        {"git://u@@h", "git://h"},
        {"no scheme://", "no scheme://"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_credential_urls(c.input), c.output) << c.input;
}

TEST(ScrubRepoPaths, ShowsTheRepositoryFolderAndItsRelativePart) {
    const Paths repo{"/home/dana/work/repo"};
    EXPECT_EQ(scrub_repo_paths("error: /home/dana/work/repo/force-app/x.cls: bad", repo),
              "error: repo/force-app/x.cls: bad");
    // A parent folder that is still mentioned becomes its own last component.
    EXPECT_EQ(scrub_repo_paths("see /home/dana/work/other", repo), "see work/other");
    // Two paths: the worktree and the repository, longest first.
    const Paths two{"/tmp/wt/quillary-wt-1", "/home/dana/work/repo"};
    EXPECT_EQ(scrub_repo_paths("/tmp/wt/quillary-wt-1/a and /home/dana/work/repo/b", two),
              "quillary-wt-1/a and repo/b");
    EXPECT_EQ(scrub_repo_paths("nothing to see", Paths{}), "nothing to see");
    // A trailing separator is part of the given path's text; its ancestors follow the components.
    EXPECT_EQ(scrub_repo_paths("at /srv/repo/ and /srv/repo", Paths{"/srv/repo/"}), "at repo and srv/repo");
}

TEST(ScrubRepoPaths, AnAncestorIsReplacedAsAPlainSubstringEvenInsideUnrelatedPaths) {
    EXPECT_EQ(scrub_repo_paths("/ab/c and /a/repo", Paths{"/a/repo"}), "ab/c and repo");
}

TEST(ScrubRepoPath, ReplacesEveryOccurrenceWithTheFolderName) {
    EXPECT_EQ(scrub_repo_path("/r/x/r/x", "/r/x"), "xx");
    EXPECT_EQ(scrub_repo_path("untouched", "/r/x"), "untouched");
    EXPECT_EQ(scrub_repo_path("a / b", "/"), "a repository b");
    EXPECT_EQ(scrub_repo_path("abc", ""), "abc");
}

TEST(ScrubResidualAbsolutePaths, CutsAbsolutePathTokensToTheirLastComponent) {
    struct Case {
        std::string_view input;
        std::string_view output;
    };
    const Case cases[] = {
        {"open '/etc/secret/file.txt': denied", "open 'file.txt': denied"},
        {"C:\\Users\\dana\\repo\\x.xml failed", "x.xml failed"},
        {"\"/var/tmp/\", then", "\"tmp\", then"},
        {"a / b", "a / b"},
        {"(/not/at/start) key=/x/y", "(/not/at/start) key=/x/y"},
        {"relative/path stays", "relative/path stays"},
        {"tabs\t/a/b\n  /c/d.", "tabs\tb\n  d."},
        {"no separators at all", "no separators at all"},
        {"`/x/y`:", "`y`:"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_residual_absolute_paths(c.input), c.output) << c.input;
}

TEST(Diagnostic, CleansTheChosenStream) {
    const Paths repo{"/home/dana/repo"};
    EXPECT_EQ(diagnostic("fatal: from stdout\n", " \n\t", repo), "fatal: from stdout");
    EXPECT_EQ(diagnostic("ignored", "  error: https://u:p@h/r at /home/dana/repo/f and /opt/x/y\tz\x7f ", repo),
              "error: https://h/r at repo/f and y z ");
    EXPECT_EQ(diagnostic("", "", repo), "");
    const std::string long_text = std::string(3000, 'x') + "é";
    const std::string cut = diagnostic("", "\xC3\xA9" + long_text, repo);
    EXPECT_EQ(text::count_chars(cut), kMaxDiagnosticChars);
    EXPECT_TRUE(text::is_valid_utf8(cut));
    EXPECT_EQ(replace_control_characters("a\tb\xC2\x85"
                                         "c"),
              "a b c");
}

TEST(RefusedDirectories, EntriesAndLists) {
    EXPECT_EQ(sanitize_refused_entry("/abs/path/"), "");
    EXPECT_EQ(sanitize_refused_entry("C:\\x\\y"), "y");
    EXPECT_EQ(sanitize_refused_entry("https://u:p@h/a\tb"), "https://h/a b");
    EXPECT_EQ(sanitize_refused_entry(std::string(100, 'e')), std::string(60, 'e'));

    const std::vector<std::string> three{"../up", "/abs/dir", "ok"};
    EXPECT_EQ(refused_directory_list(three), "../up, dir, ok");
    const std::vector<std::string> four{"a", "b", "c", "d"};
    EXPECT_EQ(refused_directory_list(four), "a, b, c, \xE2\x80\xA6");
    EXPECT_EQ(refused_directory_list(std::vector<std::string>{}), "");
}

}  // namespace
}  // namespace ambrel::diagnostics::sanitize
