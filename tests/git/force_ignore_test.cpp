#include "git/force_ignore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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
    EXPECT_FALSE(folders.judged.empty());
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

}  // namespace
}  // namespace ambrel::git
