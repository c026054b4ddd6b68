/*
 * Checks three independent text and name lookups that need no fakes or shared state. One collects
 * the model names in a bundle document, one reads the custom flag of a profile document, and one
 * tests whether a catalogue knows a user permission. The first two run through tables of inputs
 * that fix how damaged, repeated and escaped content is treated.
 */
#include <gtest/gtest.h>

#include "data/bundles/synthesis/tagging_model_names.hpp"
#include "metadata/adaptation/profile_reference_filter/custom_flag.hpp"
#include "metadata/adaptation/user_permission_filter/user_permission_catalog.hpp"

namespace ambrel {
namespace {

using data::bundles::synthesis::tagging_model_names;
using metadata::adaptation::profile_reference_filter::profile_custom_flag;

TEST(TaggingModelNames, ReadsEveryModelElement) {
    // A name runs from its start tag to the next tag or to the end of the text, so unclosed
    // elements still count. Entities are decoded exactly once: &amp;lt; becomes &lt; and not a
    // bare less-than sign. Empty names are skipped and repeats collapse in the set.
    struct Case {
        const char* label;
        std::string text;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"none", "<ProductBundle/>", {}},
        {"two and a repeat", "<m><model>B</model><model>A</model><model>B</model></m>", {"A", "B"}},
        {"escaped ampersand", "<model>R&amp;D</model>", {"R&D"}},
        {"decoded once", "<model>&amp;lt;</model>", {"&lt;"}},
        {"all four", "<model>&quot;&lt;&gt;&amp;&apos;</model>", {"\"<>&&apos;"}},
        {"unclosed at the end", "<model>Tail", {"Tail"}},
        {"next start ends it", "<model>A<model>B</model>", {"A", "B"}},
        {"empty skipped", "<model></model><model>X</model>", {"X"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tagging_model_names(c.text), c.names);
    }
}

// Wraps the inner text in a profile root. The namespace can be replaced to show that a flag
// outside the metadata namespace is ignored.
std::string profile(std::string_view inner, std::string_view ns = "http://soap.sforce.com/2006/04/metadata") {
    return "<?xml version=\"1.0\"?>\n<Profile xmlns=\"" + std::string(ns) + "\">" + std::string(inner) + "</Profile>";
}

TEST(ProfileCustomFlag, ReadsTheLastRecognisedFlag) {
    struct Case {
        const char* label;
        std::string text;
        // Without a value, the document was readable but held no recognised flag. A document that
        // cannot be read gives an error instead, which the loop below asserts against first.
        std::optional<bool> flag;
    };
    const Case cases[] = {
        {"true", profile("<custom>true</custom>"), true},
        {"mixed case with blanks", profile("<custom>\n TrUe \t</custom>"), true},
        {"false", profile("<custom>FALSE</custom>"), false},
        {"other word", profile("<custom>yes</custom>"), std::nullopt},
        {"absent", profile("<userLicense>x</userLicense>"), std::nullopt},
        {"last wins", profile("<custom>true</custom><custom>false</custom>"), false},
        {"unknown word keeps earlier", profile("<custom>true</custom><custom>maybe</custom>"), true},
        {"nested is not the flag", profile("<x><custom>true</custom></x>"), std::nullopt},
        {"other namespace", profile("<custom>true</custom>", "urn:other"), std::nullopt},
        {"leading marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + profile("<custom>true</custom>"), true},
        {"cut off after the flag", "<Profile xmlns=\"http://soap.sforce.com/2006/04/metadata\"><custom>true</custom>",
         true},
        {"cdata", profile("<custom><![CDATA[true]]></custom>"), true},
        {"character reference", profile("<custom>&#116;rue</custom>"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto flag = profile_custom_flag(c.text);
        ASSERT_TRUE(flag.has_value()) << flag.error();
        EXPECT_EQ(*flag, c.flag);
    }
}

TEST(ProfileCustomFlag, FailuresAreTexts) {
    // XML predefines only five entities and nbsp is not one of them, so the whole lookup fails
    // instead of skipping the character.
    auto unknown = profile_custom_flag(profile("<custom>&nbsp;true</custom>"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "unknown entity: nbsp");
    EXPECT_FALSE(profile_custom_flag("<Profile><custom>true</other></Profile>").has_value());
}

TEST(UserPermissionCatalog, KnowsNamesWithThePrefixExactly) {
    metadata::adaptation::user_permission_filter::UserPermissionCatalog catalog;
    catalog.names = {"PermissionsApiEnabled"};
    // The catalogue stores names with the Permissions prefix, while callers ask without it. Asking
    // with the prefix therefore finds nothing, and case has to match.
    EXPECT_TRUE(catalog.knows("ApiEnabled"));
    EXPECT_FALSE(catalog.knows("apienabled"));
    EXPECT_FALSE(catalog.knows("PermissionsApiEnabled"));
}

}  // namespace
}  // namespace ambrel
