// How a working-tree file is taken in, as "git add" takes it: the attributes and core.autocrlf decide the
// line endings, a filter or a working-tree-encoding is named instead of applied, and the bytes come out
// as git stores them (the reader's tests hold every conversion against git itself).

#include "git/checkin.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/checkin_attributes.hpp"
#include "git_helpers.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::git::checkin {
namespace {

// Builds attributes with one field set, so a row in the tables below depends on that attribute
// alone while the others keep their defaults. The name must be one of the six spelled here:
// another one matches no branch and gives plain defaults, and the row would then test "nothing
// said". The value is moved at most once, since a name can equal only one of the literals.
Attributes with(std::string_view name, std::string value) {
    Attributes attributes;
    if (name == "text") attributes.text = std::move(value);
    if (name == "crlf") attributes.crlf = std::move(value);
    if (name == "eol") attributes.eol = std::move(value);
    if (name == "ident") attributes.ident = std::move(value);
    if (name == "filter") attributes.filter = std::move(value);
    if (name == "encoding") attributes.encoding = std::move(value);
    return attributes;
}

// The defaults describe a file with no "$Id$" folding and no step left undone, so a row spells out
// only what differs. The last argument is the exact text that names the step, such as
// "working-tree-encoding UTF-16".
Conversion converted(LineEndings line_endings, bool ident = false, std::optional<std::string> not_applied = {}) {
    return Conversion{line_endings, ident, std::move(not_applied)};
}

TEST(Checkin, TheAttributesAndAutocrlfDecideTheConversion) {
    // Only "lfs" counts as configured, which is why the row with filter=other expects no step to
    // be named.
    const std::set<std::string, std::less<>> filters{"lfs"};
    struct Case {
        std::string name;
        Attributes attributes;
        AutoCrlf autocrlf;
        Conversion expected;
    };
    // Where an attribute has to win, the row sets autocrlf to the opposite: "-text" is paired with
    // True, so Kept can come only from the attribute. Both eol values expect Text, because eol
    // picks the ending written to the working tree, while git stores LF either way.
    const Case cases[] = {
        {"nothing said, autocrlf false", {}, AutoCrlf::False, converted(LineEndings::Kept)},
        {"nothing said, autocrlf true", {}, AutoCrlf::True, converted(LineEndings::Auto)},
        {"nothing said, autocrlf input", {}, AutoCrlf::Input, converted(LineEndings::Auto)},
        {"text", with("text", "set"), AutoCrlf::False, converted(LineEndings::Text)},
        {"-text beats autocrlf", with("text", "unset"), AutoCrlf::True, converted(LineEndings::Kept)},
        {"text=auto", with("text", "auto"), AutoCrlf::False, converted(LineEndings::Auto)},
        {"the older crlf=input", with("crlf", "input"), AutoCrlf::False, converted(LineEndings::Text)},
        {"-crlf", with("crlf", "unset"), AutoCrlf::True, converted(LineEndings::Kept)},
        {"eol=crlf alone makes text", with("eol", "crlf"), AutoCrlf::False, converted(LineEndings::Text)},
        {"eol=lf alone makes text", with("eol", "lf"), AutoCrlf::False, converted(LineEndings::Text)},
        {"ident", with("ident", "set"), AutoCrlf::False, converted(LineEndings::Kept, true)},
        {"a configured filter", with("filter", "lfs"), AutoCrlf::True,
         converted(LineEndings::Kept, false, "clean filter \"lfs\"")},
        {"a filter the configuration does not name", with("filter", "other"), AutoCrlf::False,
         converted(LineEndings::Kept)},
        {"UTF-16", with("encoding", "UTF-16"), AutoCrlf::False,
         converted(LineEndings::Kept, false, "working-tree-encoding UTF-16")},
        {"utf8 is no encoding", with("encoding", "utf8"), AutoCrlf::True, converted(LineEndings::Auto)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(conversion_for(c.attributes, c.autocrlf, filters), c.expected);
    }
}

// Bytes that already are text as git stores it (a deploy's files) take the line endings and "$Id$" of
// their attributes whatever working-tree-encoding says, and the sentence names what converts their line
// endings as .gitattributes or the configuration says it.
TEST(Checkin, StoredTextTakesItsLineEndingsAndNamesWhatConvertsThem) {
    const std::set<std::string, std::less<>> filters{"lfs"};
    // The helper sets a single attribute, so text is added by hand for the one row that needs an
    // encoding and a text attribute together.
    Attributes encoded_text = with("encoding", "UTF-16LE");
    encoded_text.text = "set";
    struct Case {
        std::string name;
        Attributes attributes;
        AutoCrlf autocrlf;
        Conversion expected;
        std::string by;
    };
    // The filter row expects two answers that differ: the conversion is Kept and names the clean
    // filter, yet the sentence still says core.autocrlf=true, since line_endings_by is not given
    // the configured filter names. Where neither an attribute nor the configuration asks for
    // conversion, the name is empty.
    const Case cases[] = {
        {"UTF-16LE and text", encoded_text, AutoCrlf::False, converted(LineEndings::Text), "text"},
        {"UTF-16LE alone", with("encoding", "UTF-16LE"), AutoCrlf::Input, converted(LineEndings::Auto),
         "core.autocrlf=input"},
        {"a configured filter", with("filter", "lfs"), AutoCrlf::True,
         converted(LineEndings::Kept, false, "clean filter \"lfs\""), "core.autocrlf=true"},
        {"text=auto", with("text", "auto"), AutoCrlf::False, converted(LineEndings::Auto), "text=auto"},
        {"crlf=input", with("crlf", "input"), AutoCrlf::False, converted(LineEndings::Text), "crlf=input"},
        {"eol=crlf", with("eol", "crlf"), AutoCrlf::True, converted(LineEndings::Text), "eol=crlf"},
        {"-text", with("text", "unset"), AutoCrlf::True, converted(LineEndings::Kept), ""},
        {"nothing", {}, AutoCrlf::False, converted(LineEndings::Kept), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions get the same attributes and setting, so a change to the precedence in one
        // of them shows up here as a disagreement with the other.
        EXPECT_EQ(stored_conversion(c.attributes, c.autocrlf, filters), c.expected);
        EXPECT_EQ(line_endings_by(c.attributes, c.autocrlf), c.by);
    }
}

TEST(Checkin, AutocrlfIsReadAsGitReadsABooleanOrInput) {
    EXPECT_EQ(autocrlf_from(std::nullopt), AutoCrlf::False);
    // Letter case does not matter, and a number other than zero counts as true, hence the 2 beside
    // the 1.
    for (const std::string_view yes : {"true", "TRUE", "yes", "on", "1", "2"}) {
        EXPECT_EQ(autocrlf_from(yes), AutoCrlf::True) << yes;
    }
    for (const std::string_view no : {"false", "no", "off", "0", ""})
        EXPECT_EQ(autocrlf_from(no), AutoCrlf::False) << no;
    EXPECT_EQ(autocrlf_from("input"), AutoCrlf::Input);
}

// core.safecrlf and core.eol as git reads them.
TEST(Checkin, TheSafeCrlfAndEolSettingsAreReadAsGitReadsThem) {
    // An unset core.safecrlf means Warn, whereas an unset core.autocrlf means False; the two
    // defaults must not be merged.
    EXPECT_EQ(safecrlf_from(std::nullopt), SafeCrlf::Warn);
    EXPECT_EQ(safecrlf_from("true"), SafeCrlf::True);
    EXPECT_EQ(safecrlf_from("WARN"), SafeCrlf::Warn);
    EXPECT_EQ(safecrlf_from("off"), SafeCrlf::False);
    EXPECT_EQ(core_eol_from("CRLF"), CoreEol::Crlf);
    EXPECT_EQ(core_eol_from("native"), CoreEol::Native);
}

TEST(Checkin, TheBytesComeOutAsGitStoresThem) {
    struct Case {
        std::string name;
        Conversion conversion;
        std::string bytes;
        bool index_keeps_crlf;
        std::string expected;
    };
    // The NUL row passes its length of 4, because a string built from the bare literal would stop
    // at the NUL and become ordinary text that Auto converts. In the ident row "$Id: abc $" closes
    // on its own line and folds to "$Id$", "$Id: x" meets a line feed before its dollar sign and
    // stays, and the last "$Id$" is already folded.
    const Case cases[] = {
        {"text: CRLF to LF, a lone CR kept", converted(LineEndings::Text), "a\r\nb\rc\r\n", false, "a\nb\rc\n"},
        {"auto: text guessed", converted(LineEndings::Auto), "a\r\nb\r\n", false, "a\nb\n"},
        {"auto: the index keeps CRLF", converted(LineEndings::Auto), "a\r\nb\r\n", true, "a\r\nb\r\n"},
        {"auto: a lone CR makes it binary", converted(LineEndings::Auto), "a\r\nb\rc", false, "a\r\nb\rc"},
        {"auto: a NUL makes it binary", converted(LineEndings::Auto), std::string("a\r\n\0", 4), false,
         std::string("a\r\n\0", 4)},
        {"kept", converted(LineEndings::Kept), "a\r\n", false, "a\r\n"},
        {"ident folded, one across a line break left", converted(LineEndings::Kept, true), "$Id: abc $ $Id: x\n$ $Id$",
         false, "$Id$ $Id: x\n$ $Id$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state of the index is handed over as a callable, so to_git asks for it instead of
        // receiving a ready answer. It returns true in one row only, where Auto must leave the
        // CRLFs alone; the same bytes with false become "a\nb\n".
        EXPECT_EQ(to_git(c.bytes, c.conversion, [&] { return c.index_keeps_crlf; }), c.expected);
    }
    // One CRLF among plain LFs is enough. The last case also holds a CRLF, but its lone CR makes
    // the content binary, so the answer is false.
    EXPECT_TRUE(keeps_crlf("a\r\nb\n"));
    EXPECT_FALSE(keeps_crlf("a\nb\n"));
    EXPECT_FALSE(keeps_crlf("a\r\nb\r"));
}

// The attributes of every path come from one run of git, whatever their number, each under its own bytes:
// names that are not UTF-8, that start with a dash or a double quote, or that hold a line feed.
TEST(Checkin, TheAttributesOfAnyNumberOfPathsOfAnyBytesComeFromOneRun) {
    AMBREL_REQUIRE_GIT();
    testing::TempDir dir;
    testing::GitRepo repo(dir.path(), "repo");
    // This is the only file the test writes: attributes are matched against path names, so the
    // paths below need not exist.
    repo.write(".gitattributes", "*.txt text eol=crlf\n");
    // Each odd name breaks a different shortcut: a dash could be read as an option, a quote as the
    // start of a quoted name, and a line feed would split a list kept one path per line. The class
    // paths added next are 44 bytes each, about 154,000 bytes for 3,500 of them.
    std::vector<std::string> paths = {"caf\xe9.txt", "-dash.txt", "\"quoted.txt", "line\nfeed.txt", "with space.txt"};
    // Far more than one command line of 64 KiB would carry.
    for (int i = 0; i < 3500; ++i) paths.push_back(fmt::format("force-app/main/default/classes/Class{:04}.cls", i));
    test::LoggedGateway logged;
    auto attributes = read_attributes(logged.gateway, repo.path(), paths, {});
    ASSERT_TRUE(attributes) << attributes.error().message();
    // A name that was split, dropped or merged with another would change this count of 3,505.
    EXPECT_EQ(attributes->size(), paths.size());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const bool text = path.ends_with(".txt");
        EXPECT_EQ((*attributes)[path].text, text ? "set" : "unspecified");
        EXPECT_EQ((*attributes)[path].eol, text ? "crlf" : "unspecified");
    }
    // Splitting the paths over several commands would still give the right attributes, so only the
    // logged count proves the single run.
    EXPECT_EQ(logged.count("git check-attr"), 1u);
}

}  // namespace
}  // namespace ambrel::git::checkin
