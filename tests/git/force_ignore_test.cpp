#include "git/force_ignore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ambrel::git {
namespace {

// Each pattern becomes exactly the expression the pinned CLI's matcher makes of it (the sources below
// are what that matcher printed for the same lines).
TEST(ForceIgnorePatterns, BecomeTheCliMatchersExpressions) {
    struct Case {
        std::string line;
        std::optional<std::string> source;
    };
    const Case cases[] = {
        {"**/*.dup", R"(^(?:.*\/)?[^\/]*\.dup(?=$|\/$))"},
        {"**/.*", R"(^(?:.*\/)?\.[^/]*(?=$|\/$))"},
        {"!.sf", R"((?:^|\/)\.sf(?=$|\/$))"},
        {"**/.sf/**", R"(^(?:.*\/)?\.sf\/.+(?=$|\/$))"},
        {"!**/.sf/orgs/*/remoteMetadata/**", R"(^(?:.*\/)?\.sf\/orgs\/[^\/]*\/remoteMetadata\/.+(?=$|\/$))"},
        {"**/__tests__/**", R"(^(?:.*\/)?__tests__\/.+(?=$|\/$))"},
        {"**/jsconfig.json", R"(^(?:.*\/)?jsconfig\.json(?=$|\/$))"},
        {"package.xml", R"((?:^|\/)package\.xml(?=$|\/$))"},
        {"/force-app/test/", R"(^force-app\/test\/$)"},
        {"*.md", R"((?:^|\/)[^\/]*\.md(?=$|\/$))"},
        {"foo/", R"((?:^|\/)foo\/$)"},
        {"force-app/main/default/profiles", R"(^force-app\/main\/default\/profiles(?=$|\/$))"},
        {"a?c", R"((?:^|\/)a[^\/]c(?=$|\/$))"},
        {"[abc]x", R"((?:^|\/)[abc]x(?=$|\/$))"},
        {"\\!bang", R"((?:^|\/)!bang(?=$|\/$))"},
        {"\\#hash", R"((?:^|\/)#hash(?=$|\/$))"},
        {"trailing  ", R"((?:^|\/)trailing(?=$|\/$))"},
        {"trail\\ ", R"((?:^|\/)trail (?=$|\/$))"},
        {"**/lwc/**/*.test.js", R"(^(?:.*\/)?lwc(?:\/[^\/]+)*\/[^\/]*\.test\.js(?=$|\/$))"},
        {"force-app/**/mocks", R"(^force-app(?:\/[^\/]+)*\/mocks(?=$|\/$))"},
        {"/*.json", R"(^[^\/]*\.json(?=$|\/$))"},
        {"[z-a]b", R"((?:^|\/)[]b(?=$|\/$))"},
        {"x[", R"((?:^|\/)x[](?=$|\/$))"},
        {"a/**/b", R"(^a(?:\/[^\/]+)*\/b(?=$|\/$))"},
        {"**", R"((?:^|\/)[^\/]*[^/]*(?=$|\/$))"},
        {"*", R"((?:^|\/)[^/]*(?=$|\/$))"},
        {"/", R"(^(?=$|\/$))"},
        {"!", ""},
        {"a\\\\ ", R"((?:^|\/)a\\(?=$|\/$))"},
        {"odd\\\\\\ ", R"((?:^|\/)odd\\ (?=$|\/$))"},
        {"a**b", R"((?:^|\/)a[^\/]*b(?=$|\/$))"},
        {"abc*", R"((?:^|\/)abc[^/]*(?=$|\/$))"},
        {"/abc/*", R"(^abc\/[^/]+(?=$|\/$))"},
        {"x/**", R"(^x\/.+(?=$|\/$))"},
        {"\\*star", R"((?:^|\/)\*star(?=$|\/$))"},
        {"[^a]c", R"((?:^|\/)[\^a]c(?=$|\/$))"},
        {"[]z", R"((?:^|\/)[]z(?=$|\/$))"},
        {"dir/sub/", R"(^dir\/sub\/$)"},
        {"a\\qb", R"((?:^|\/)a\qb(?=$|\/$))"},
        {std::string("\xEF\xBB\xBF") + "bom", R"((?:^|\/)bom(?=$|\/$))"},
        {"\xC3\xA9*", "(?:^|\\/)\xC3\xA9[^/]*(?=$|\\/$)"},
        {"x\\ y", R"((?:^|\/)x y(?=$|\/$))"},
        {"a[b/c]d", R"(^a[b\/c]d(?=$|\/$))"},
        {"[a\\]b]", R"((?:^|\/)[]b](?=$|\/$))"},
        {"\\[lit]", R"((?:^|\/)\[lit](?=$|\/$))"},
        {"a+b(c)", R"((?:^|\/)a\+b\(c\)(?=$|\/$))"},
        {"{x}", R"((?:^|\/)\{x}(?=$|\/$))"},
        {"m$n^o|p", R"((?:^|\/)m\$n\^o\|p(?=$|\/$))"},
        // Lines that are no pattern.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"# comment", std::nullopt},
        {"ends\\", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ForceIgnore::expression_source(c.line), c.source);
    }
}

// What a project's file excludes, path by path, as the pinned CLI's matcher judged the same file: the
// defaults ahead of the project's lines, the last matching rule deciding, letter case ignored, and a
// file below an excluded folder excluded whatever a later "!" says.
TEST(ForceIgnoreVerdicts, FollowTheCliMatcher) {
    const ForceIgnore project = ForceIgnore::from_text(
        "# comment\r\n**/__tests__/**\n**/jsconfig.json\n\n**/.eslintrc.json\nforce-app/main/default/profiles\n*.md\n"
        "!keep.md\nmocks/\n!force-app/main/default/profiles/Keep.profile-meta.xml\n/root.txt\nLWC/Other\n");
    const ForceIgnore defaults = ForceIgnore::defaults();
    struct Case {
        std::string path;
        bool project;
        bool defaults;
    };
    const Case cases[] = {
        {"force-app/main/default/lwc/brokerCard/__tests__/brokerCard.test.js", true, false},
        {"force-app/main/default/lwc/brokerCard/brokerCard.js", false, false},
        {"force-app/main/default/lwc/jsconfig.json", true, false},
        {"force-app/main/default/lwc/.eslintrc.json", true, true},
        {"force-app/main/default/profiles/Admin.profile-meta.xml", true, false},
        // Below an excluded folder a "!" line re-includes nothing.
        {"force-app/main/default/profiles/Keep.profile-meta.xml", true, false},
        {"README.md", true, false},
        {"docs/keep.md", false, false},
        {"force-app/test/mocks/x.js", true, false},
        {"force-app/test/mocks", false, false},
        {"root.txt", true, false},
        {"sub/root.txt", false, false},
        {"lwc/other/x.js", true, false},
        {"force-app/main/default/classes/A.cls", false, false},
        {".forceignore", true, true},
        {"force-app/.sf/orgs/x/remoteMetadata/a", false, false},
        {"force-app/.sf/y", true, true},
        {"x.dup", true, true},
        {"a/package2-descriptor.json", true, true},
        {"a/.hidden/b.cls", true, true},
        // Paths the matcher refuses to judge are never excluded.
        {"...", false, false},
        {"./x", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(project.denies(c.path), c.project);
        EXPECT_EQ(defaults.denies(c.path), c.defaults);
    }
    // An empty file is the defaults alone.
    EXPECT_TRUE(ForceIgnore::from_text("").denies("a/.b"));
    EXPECT_FALSE(ForceIgnore::from_text("").denies("a/b"));
    // A lone "!" re-includes everything the defaults exclude at the top.
    EXPECT_FALSE(ForceIgnore::from_text("!").denies(".b"));
}

// Patterns whose expressions only JavaScript reads (an empty class, a negated empty class, a POSIX
// bracket) mean what they mean there, and one verdict cache serves a whole listing.
TEST(ForceIgnoreVerdicts, ClassesMeanWhatTheyMeanInTheCli) {
    const ForceIgnore ignore = ForceIgnore::from_text("[]z\nx[\n[[:alpha:]]q\n\\[lit]\n");
    ForceIgnore::FolderVerdicts folders;
    EXPECT_FALSE(ignore.denies("z", folders));
    EXPECT_FALSE(ignore.denies("x", folders));
    EXPECT_TRUE(ignore.denies("dir/[]q", folders));
    EXPECT_FALSE(ignore.denies("dir/aq", folders));
    EXPECT_TRUE(ignore.denies("dir/[lit]", folders));
    ASSERT_EQ(folders.rules.size(), 1u);
    EXPECT_FALSE(folders.rules.front().judged.empty());
}

// One verdict cache over a whole listing, files coming folder by folder or in any order, answers each
// path as a fresh look does: an excluded folder, a file re-included in a kept folder, a folder excluded
// below a kept one, a Jest folder, and files at the top.
TEST(ForceIgnoreVerdicts, OneCacheOverAListingAnswersAsAFreshLookDoes) {
    const ForceIgnore ignore = ForceIgnore::from_text("skip/\n*.log\n!keep.log\nforce-app/main/deep/inner/\n");
    const std::vector<std::string> listing{
        "a.txt",
        "force-app/main/default/classes/A.cls",
        "force-app/main/default/classes/A.cls-meta.xml",
        "force-app/main/default/classes/debug.log",
        "force-app/main/default/classes/keep.log",
        "force-app/main/default/lwc/card/__tests__/card.test.js",
        "force-app/main/default/lwc/card/card.js",
        "force-app/main/deep/inner/x.cls",
        "force-app/main/deep/outer.cls",
        "force-app/skip/y.cls",
        "force-app/skip/z/w.cls",
        "x.log",
    };
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "in order");
        std::vector<std::string> paths = listing;
        if (reversed) std::ranges::reverse(paths);
        ForceIgnore::FolderVerdicts folders;
        for (int round = 0; round < 2; ++round) {
            for (const std::string& path : paths) EXPECT_EQ(ignore.denies(path, folders), ignore.denies(path)) << path;
        }
    }
    EXPECT_TRUE(ignore.denies("force-app/skip/z/w.cls"));
    EXPECT_FALSE(ignore.denies("force-app/main/default/classes/keep.log"));
    EXPECT_TRUE(ignore.denies("force-app/main/deep/inner/x.cls"));
    EXPECT_FALSE(ignore.denies("force-app/main/deep/outer.cls"));
}

// A project's files, as a reader gives them, remembering which were asked for.
struct ProjectFiles {
    std::map<std::string, std::string> files;
    std::set<std::string> asked;

    ForceIgnore::FileReader reader() {
        return [this](const std::string& path) -> std::expected<std::string, GitError> {
            asked.insert(path);
            const auto found = files.find(path);
            if (found == files.end()) return std::unexpected(GitError(GitError::Kind::FileNotFound, path));
            return found->second;
        };
    }
};

// Each package directory takes the nearest .forceignore upward from it and is judged relative to the
// folder holding that file; a file below a package directory is never read, and a path below no
// package directory is judged by the root's.
TEST(ForceIgnoreProject, EachPackageDirectoryTakesTheNearestFileUpward) {
    ProjectFiles project{{{".forceignore", "*.md\n"},
                          {"force-app/.forceignore", "**/__tests__/**\n"},
                          {"apps/.forceignore", "/sales/skip/\n"},
                          {"lib/sub/.forceignore", "**/x.cls\n"}},
                         {}};
    const std::vector<std::string> directories{"force-app", "apps/sales", "apps/service", "lib"};
    auto ignore = ForceIgnore::for_project(directories, project.reader(), BranchSide::Source, "main");
    ASSERT_TRUE(ignore) << ignore.error().message();
    struct Case {
        std::string path;
        bool denied;
    };
    const Case cases[] = {
        {"force-app/main/default/lwc/card/__tests__/card.test.js", true},
        {"force-app/README.md", false},
        {"force-app/.hidden", true},
        {"apps/sales/skip/A.cls", true},
        {"apps/sales/README.md", false},
        {"apps/service/skip/A.cls", false},
        {"lib/README.md", true},
        {"lib/sub/x.cls", false},
        {"lib/main/default/lwc/card/__tests__/card.test.js", false},
        {"README.md", true},
    };
    ForceIgnore::FolderVerdicts folders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ignore->denies(c.path), c.denied);
        EXPECT_EQ(ignore->denies(c.path, folders), c.denied);
    }
    EXPECT_FALSE(project.asked.contains("lib/sub/.forceignore"));
    EXPECT_EQ(ForceIgnore::candidate_files(directories),
              (std::vector<std::string>{".forceignore", "apps/.forceignore", "apps/sales/.forceignore",
                                        "apps/service/.forceignore", "force-app/.forceignore", "lib/.forceignore"}));
    EXPECT_TRUE(ignore->warnings("main").empty());
}

// A .forceignore kept under another spelling of its name (".ForceIgnore") is read where none of its own name
// lies, as a file system that folds letter case finds it: the one of its own name first, then the first other
// spelling in byte order; the spelling read is handed on.
TEST(ForceIgnoreProject, AFileKeptUnderAnotherSpellingOfItsNameIsRead) {
    ProjectFiles project{{{".FORCEIGNORE", "*.md\n"},
                          {"force-app/.ForceIgnore", "**/__tests__/**\n"},
                          {"force-app/.forceIgnore", "*.cls\n"},
                          {"apps/.forceignore", "*.js\n"},
                          {"apps/.ForceIgnore", "*.cls\n"}},
                         {}};
    const auto names_in = [&](const std::string& folder) -> std::expected<std::vector<std::string>, GitError> {
        std::vector<std::string> names;
        const std::string prefix = folder.empty() ? folder : folder + "/";
        for (const auto& [path, text] : project.files) {
            if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos) {
                names.push_back(path.substr(prefix.size()));
            }
        }
        // In no order: the reader sorts them.
        std::ranges::reverse(names);
        return names;
    };
    std::vector<std::string> found;
    auto ignore = ForceIgnore::for_project(
        {"force-app", "apps/sales", "lib"},
        ForceIgnore::folded_reader(project.reader(), names_in, [&](const std::string& path) { found.push_back(path); }),
        BranchSide::Source, "main");
    ASSERT_TRUE(ignore) << ignore.error().message();
    EXPECT_TRUE(ignore->denies("force-app/main/default/lwc/card/__tests__/card.test.js"));
    EXPECT_FALSE(ignore->denies("force-app/main/default/classes/A.cls"));
    EXPECT_TRUE(ignore->denies("apps/sales/main/default/lwc/card/card.js"));
    EXPECT_FALSE(ignore->denies("apps/sales/main/default/classes/A.cls"));
    EXPECT_TRUE(ignore->denies("lib/README.md"));
    EXPECT_EQ(found, (std::vector<std::string>{"force-app/.ForceIgnore", ".FORCEIGNORE"}));
}

// Package directories nested one in another: the CLI reads each on its own with its nearest file, so a
// path below both is part of the project when either's rules keep it, in whichever order the project
// file lists them; a path below the outer one alone follows the outer rules.
TEST(ForceIgnoreProject, APathBelowNestedPackageDirectoriesIsKeptWhenAnyOfTheirRulesKeepsIt) {
    ProjectFiles project{
        {{"force-app/.forceignore", "**/__tests__/**\nOuter*\n"}, {"force-app/sub/.forceignore", "Inner*\n"}}, {}};
    struct Case {
        std::string path;
        bool denied;
    };
    const Case cases[] = {
        {"force-app/sub/main/default/classes/InnerA.cls", false},
        {"force-app/sub/main/default/classes/OuterA.cls", false},
        {"force-app/sub/main/default/lwc/card/__tests__/card.test.js", false},
        {"force-app/main/default/classes/OuterA.cls", true},
        {"force-app/main/default/classes/InnerA.cls", false},
        {"force-app/main/default/lwc/top/__tests__/top.test.js", true},
        {"force-app/sub/.hidden", true},
    };
    for (const bool inner_first : {false, true}) {
        SCOPED_TRACE(inner_first ? "inner first" : "outer first");
        const std::vector<std::string> directories = inner_first
                                                         ? std::vector<std::string>{"force-app/sub", "force-app"}
                                                         : std::vector<std::string>{"force-app", "force-app/sub"};
        auto ignore = ForceIgnore::for_project(directories, project.reader(), BranchSide::Target, "main");
        ASSERT_TRUE(ignore) << ignore.error().message();
        ForceIgnore::FolderVerdicts folders;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(ignore->denies(c.path), c.denied);
            EXPECT_EQ(ignore->denies(c.path, folders), c.denied);
        }
    }
}

// The CLI applies its default exclusions only with a file: without one nothing is excluded, not even a
// dot file; an empty file is the defaults alone. A file that cannot be read fails with its sentence.
TEST(ForceIgnoreProject, WithoutAFileNothingIsExcluded) {
    for (const bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "an empty file" : "no file");
        ProjectFiles project;
        if (empty_file) project.files["force-app/.forceignore"] = "";
        auto ignore = ForceIgnore::for_project({"force-app"}, project.reader(), BranchSide::Source, "main");
        ASSERT_TRUE(ignore) << ignore.error().message();
        EXPECT_EQ(ignore->denies("force-app/lwc/card/.eslintrc.json"), empty_file);
        EXPECT_EQ(ignore->denies("force-app/x.dup"), empty_file);
        EXPECT_FALSE(ignore->denies("force-app/lwc/card/card.js"));
    }
    auto none = ForceIgnore::from_file(std::unexpected(GitError(GitError::Kind::FileNotFound, ".forceignore")),
                                       BranchSide::Source, "main");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->denies(".hidden"));
    EXPECT_FALSE(ForceIgnore().denies("a/.b"));

    ProjectFiles unreadable{{{"force-app/.forceignore", "caf\xe9"}}, {}};
    const ForceIgnore::FileReader not_utf8 = [](const std::string& path) -> std::expected<std::string, GitError> {
        return std::unexpected(GitError::not_utf8_text(path, "main"));
    };
    auto failed = ForceIgnore::for_project({"force-app"}, not_utf8, BranchSide::Target, "main");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "The target branch main has a .forceignore that cannot be read: it is not UTF-8 text.");
}

// A line whose expression JavaScript refuses makes the CLI drop its whole file: that file excludes
// nothing, its defaults included, and says so once; another package directory's file still applies.
TEST(ForceIgnoreProject, ALineTheCliCannotReadDropsItsWholeFile) {
    ProjectFiles project{{{".forceignore", "**/__tests__/**\n[~-!]\n*.md\n"}, {"lib/.forceignore", "*.md\n"}}, {}};
    auto ignore =
        ForceIgnore::for_project({"force-app", "apps", "lib"}, project.reader(), BranchSide::Source, "feature/x");
    ASSERT_TRUE(ignore) << ignore.error().message();
    EXPECT_FALSE(ignore->denies("force-app/lwc/card/__tests__/card.test.js"));
    EXPECT_FALSE(ignore->denies("force-app/.hidden"));
    EXPECT_FALSE(ignore->denies("apps/README.md"));
    EXPECT_TRUE(ignore->denies("lib/README.md"));
    EXPECT_EQ(ignore->warnings("feature/x"),
              (std::vector<std::string>{"feature/x's .forceignore has a line the Salesforce CLI cannot read ([~-!]); "
                                        "it then excludes nothing."}));
}

// A quantifier bound of 2^31 or more reads as 2^31-1, and an upper bound of 2^31-1 means no bound, as
// the CLI's Node.js reads them (tests/real_sf holds the same lines against the CLI's matcher): such a
// line is no reason to drop its file, and it matches what the CLI's matcher matches.
TEST(ForceIgnorePatterns, AQuantifierBoundOf2To31OrMoreReadsAsTheCliReadsIt) {
    struct Accepted {
        std::string line;
        bool accepted;
    };
    const Accepted lines[] = {
        {"x\\\\{2147483648,2147483647}", true},
        {"x\\\\{99999999999999999999,2147483647}", true},
        {"x\\\\{2147483647,2147483646}", false},
        {"x\\\\{99999999999999999999,1}", false},
        {"x\\\\{3,2}", false},
    };
    for (const Accepted& c : lines) {
        SCOPED_TRACE(c.line);
        const auto source = ForceIgnore::expression_source(c.line);
        ASSERT_TRUE(source);
        EXPECT_EQ(ForceIgnore::javascript_accepts(*source), c.accepted) << *source;
    }
    // The file keeps its other lines.
    const ForceIgnore kept = ForceIgnore::from_text("x\\\\{2147483648,2147483647}\n**/__tests__/**\n");
    EXPECT_TRUE(kept.warnings("main").empty());
    EXPECT_TRUE(kept.denies("force-app/lwc/card/__tests__/card.test.js"));
    struct Verdict {
        std::string line;
        std::string path;
        bool denied;
    };
    const Verdict verdicts[] = {
        {"x\\\\{0,2147483648}", "x", true},
        {"x\\\\{0,2147483648}", "dir/x\\", true},
        {"x\\\\{0,2147483647}", "x\\\\\\", true},
        {"x\\\\{1,99999999999}", "x", false},
        {"x\\\\{1,99999999999}", "x\\", true},
        {"x\\\\{0,1001}", "x\\", true},
        {"x\\\\{0,2}", "x\\\\", true},
        {"x\\\\{0,2}", "x\\\\\\", false},
        {"x\\\\{0,2}", "x\\{0,2}", false},
        {"x\\\\{2147483648,2147483647}", "x\\", false},
        {"x\\\\{,2}", "x\\{,2}", true},
    };
    for (const Verdict& c : verdicts) {
        SCOPED_TRACE(c.line + " on " + c.path);
        EXPECT_EQ(ForceIgnore::from_text(c.line).denies(c.path), c.denied);
    }
}

// The warning about a file the CLI drops names the file when it is not the root's, once per file.
TEST(ForceIgnoreProject, TheUnreadableLineWarningNamesAFileBelowTheRoot) {
    ProjectFiles project{{{".forceignore", "[~-!]\n"}, {"force-app/.forceignore", "*.md\n[\xC3\xA9-a]\n[~-!]\n"}}, {}};
    auto ignore = ForceIgnore::for_project({"force-app", "apps", "force-app/sub"}, project.reader(), BranchSide::Source,
                                           "feature/x");
    ASSERT_TRUE(ignore) << ignore.error().message();
    EXPECT_FALSE(ignore->denies("force-app/README.md"));
    EXPECT_EQ(ignore->warnings("feature/x"),
              (std::vector<std::string>{
                  "feature/x's force-app/.forceignore has a line the Salesforce CLI cannot read ([\xC3\xA9-a]); "
                  "it then excludes nothing.",
                  "feature/x's .forceignore has a line the Salesforce CLI cannot read ([~-!]); it then excludes "
                  "nothing."}));
}

// Whether JavaScript compiles the expression of a line, as the pinned CLI's matcher printed for the same
// lines ("Range out of order in character class", "Unmatched ')'" and the like for the refused ones).
TEST(ForceIgnorePatterns, JavaScriptAcceptsWhatTheCliMatcherCompiles) {
    struct Case {
        std::string line;
        bool accepted;
    };
    const Case cases[] = {
        {"**/__tests__/**", true},
        {"[", true},
        {"a[", true},
        {"[z-a]", true},
        {"[~-!]", false},
        {"(", true},
        {"a)", true},
        {"a{2,1}", true},
        {"{", true},
        {"}", true},
        {"a]", true},
        {"\\\\\\", false},
        {"[a-\\d]", true},
        {"*(", true},
        {"a+", true},
        {"a?", true},
        {"[\xC3\xA9-a]", false},
        {"foo/[b-a]/x", true},
        {"\\1", true},
        {"\\u", true},
        {"[[]", true},
        {"[]]", true},
        {"(?", true},
        {"x[!a]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto source = ForceIgnore::expression_source(c.line);
        ASSERT_TRUE(source);
        EXPECT_EQ(ForceIgnore::javascript_accepts(*source), c.accepted) << *source;
    }
    // The grammar's own errors, on expressions written directly.
    for (const std::string_view refused : {"a**", "(a", "a)", "*a", "a{2,1}", "[a", "a\\", "(?x)", "(?<=a)*", "(?<1>a)",
                                           "(?<n>a)(?<n>b)", "(?<n>a)\\k<m>", "{1}"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(ForceIgnore::javascript_accepts(refused));
    }
    for (const std::string_view accepted :
         {"a*?", "(?=a)*", "a{2,}", "a{,2}", "\\k<m>", "(?<n>a)\\k<n>", "[\\d-a]", "\\c", "[\\c]", "x{", "\\u{12}"}) {
        SCOPED_TRACE(accepted);
        EXPECT_TRUE(ForceIgnore::javascript_accepts(accepted));
    }
}

}  // namespace
}  // namespace ambrel::git
