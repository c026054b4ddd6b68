// The profile reference filter, the user permission filter and the permission set group filter on
// documents: what they list, what they cut (and nothing else), their notes and their refusals.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "adaptation_test_support.hpp"
#include "metadata/adaptation/permission_set_group_filter/permission_set_group_filter.hpp"
#include "metadata/adaptation/profile_reference_filter/profile_reference_filter.hpp"
#include "metadata/adaptation/user_permission_filter/user_permission_filter.hpp"
#include "record_data/schema.hpp"
#include "support/damage.hpp"
#include "support/documents.hpp"
#include "support/test_paths.hpp"

namespace ambrel::adaptation_tests {
namespace {

namespace prf = metadata::adaptation::profile_reference_filter;
namespace upf = metadata::adaptation::user_permission_filter;
namespace psg = metadata::adaptation::permission_set_group_filter;
using prf::ReferenceKind;
using testing::read_corpus;

using ambrel::testing::kBom;

// Holds four references in three sections, since the layout assignment names both a layout and a
// record type. The user permission and the custom flag are not references and stay out of the
// counts. Tests cut blocks from this text by exact match, so its indentation and line breaks
// matter.
const std::string kProfile = document(
    "Profile",
    "    <classAccesses>\n        <apexClass>Foo</apexClass>\n        <enabled>true</enabled>\n    </classAccesses>\n"
    "    <fieldPermissions>\n        <field>Account.Foo__c</field>\n    </fieldPermissions>\n"
    "    <layoutAssignments>\n        <layout>Account-Main</layout>\n        <recordType>Account.Biz</recordType>\n    "
    "</layoutAssignments>\n"
    "    <userPermissions>\n        <enabled>true</enabled>\n        <name>ViewSetup</name>\n    </userPermissions>\n"
    "    <custom>true</custom>\n");

TEST(ProfileReferenceFilter, ListsTheReferencesOfEverySectionPerKind) {
    auto references = prf::profile_references(kProfile);
    ASSERT_TRUE(references.has_value()) << references.error().message();
    // Only kinds that occur have a key. The user permission adds none, and an extra kind with an
    // empty set would make the comparison fail.
    const std::map<ReferenceKind, std::set<std::string>> expected = {
        {ReferenceKind::Field, {"Account.Foo__c"}},
        {ReferenceKind::ApexClass, {"Foo"}},
        {ReferenceKind::RecordType, {"Account.Biz"}},
        {ReferenceKind::Layout, {"Account-Main"}},
    };
    EXPECT_EQ(references->names, expected);
}

TEST(ProfileReferenceFilter, CutsOnlyTheMatchingSectionWithItsLine) {
    auto trim = prf::filter_profile_references(kProfile, {{ReferenceKind::ApexClass, {"Foo"}}});
    ASSERT_TRUE(trim.has_value());
    std::string expected = kProfile;
    const std::string block =
        "    <classAccesses>\n        <apexClass>Foo</apexClass>\n        <enabled>true</enabled>\n    "
        "</classAccesses>\n";
    // The expected text is made by erasing the block from the input, so any other change, even in
    // whitespace, shows up as a difference.
    expected.erase(expected.find(block), block.size());
    EXPECT_EQ(trim->document, expected);
    // The totals count references, not sections: four were found, and removing the class "Foo"
    // leaves three.
    EXPECT_EQ(trim->total, 4u);
    EXPECT_EQ(trim->kept, 3u);
    EXPECT_EQ(trim->removed, (std::set<std::pair<ReferenceKind, std::string>>{{ReferenceKind::ApexClass, "Foo"}}));
}

TEST(ProfileReferenceFilter, ALayoutAssignmentLeavesWithItsRecordTypeAndCountsNowhere) {
    auto trim = prf::filter_profile_references(kProfile, {{ReferenceKind::RecordType, {"Account.Biz"}}});
    ASSERT_TRUE(trim.has_value());
    // A layout assignment cannot stay without the record type it names, so the whole section goes
    // although only the record type was asked for.
    EXPECT_EQ(trim->document.find("layoutAssignments"), std::string::npos);
    EXPECT_EQ(trim->removed.size(), 1u);
    EXPECT_EQ(trim->total, 4u);
    // The layout "Account-Main" disappears along with its section but is listed neither as removed
    // nor as kept. Of four references one is removed and two are kept, so kept and removed need
    // not add up to total.
    EXPECT_EQ(trim->kept, 2u);
}

TEST(ProfileReferenceFilter, KeepsMarksCrlfAndCutsExactlyWhenTheLineIsShared) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    const std::string field = "<fieldPermissions><field>A.B__c</field></fieldPermissions>";
    const std::string root_open = "<Profile xmlns=\"" + std::string(kNs) + "\">";
    // A block alone on its line takes the indentation and the line break with it, and "\\r\\n"
    // goes as one unit. After other content on the same line only the block itself is cut, so the
    // line break stays. Before the closing root tag the indentation goes but the earlier line
    // break remains. Elements outside the metadata namespace are not recognised and pass through
    // unchanged, and an empty text is accepted as it is.
    const std::vector<Case> cases = {
        {"two marks and crlf", kBom + kBom + root_open + "\r\n  " + field + "\r\n</Profile>",
         kBom + kBom + root_open + "\r\n</Profile>"},
        {"shared line", root_open + "<custom>x</custom>" + field + "\n</Profile>",
         root_open + "<custom>x</custom>\n</Profile>"},
        {"block ends the text", root_open + "\n  " + field + "</Profile>", root_open + "\n</Profile>"},
        {"two consecutive lines", root_open + "\n  " + field + "\n  " + field + "\n</Profile>",
         root_open + "\n</Profile>"},
        {"no namespace", "<Profile>\n  " + field + "\n</Profile>", "<Profile>\n  " + field + "\n</Profile>"},
        {"empty text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto trim = prf::filter_profile_references(c.input, {{ReferenceKind::Field, {"A.B__c"}}});
        ASSERT_TRUE(trim.has_value()) << trim.error().message();
        // Comparing the whole text also shows that both byte order marks at the start survive the
        // cut.
        EXPECT_EQ(trim->document, c.expected);
    }
}

TEST(ProfileReferenceFilter, RefusesBadBlocksWithTheirSentences) {
    struct Case {
        std::string name;
        std::string body;
        std::string message;
    };
    // A section must carry exactly one reference that is not blank, and a layout assignment at
    // most one record type. Otherwise it would be unclear which name decides about the section. An
    // entity the reader does not know is reported in its own words, not with the sentence about
    // blocks.
    const std::vector<Case> cases = {
        {"empty section", "<fieldPermissions/>", std::string(prf::kBlockReferenceRefusal)},
        {"empty reference", "<fieldPermissions><field/></fieldPermissions>", std::string(prf::kBlockReferenceRefusal)},
        {"blank reference", "<fieldPermissions><field>  </field></fieldPermissions>",
         std::string(prf::kBlockReferenceRefusal)},
        {"two references", "<fieldPermissions><field>A</field><field>B</field></fieldPermissions>",
         std::string(prf::kBlockReferenceRefusal)},
        {"two record types",
         "<layoutAssignments><layout>L</layout><recordType>A</recordType><recordType>B</recordType></"
         "layoutAssignments>",
         std::string(prf::kBlockReferenceRefusal)},
        {"unknown entity", "<fieldPermissions><field>A&nbsp;</field></fieldPermissions>", "unknown entity: nbsp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto references = prf::profile_references(document("Profile", c.body));
        ASSERT_FALSE(references.has_value());
        EXPECT_EQ(references.error().message(), c.message);
    }
    // Written by hand because document() always adds the closing tag. The content is otherwise
    // fine, so the refusal comes from the missing end of the root alone.
    auto unclosed = prf::profile_references("<Profile xmlns=\"" + std::string(kNs) + "\"><custom>x</custom>");
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_EQ(unclosed.error().message(), prf::kRootNotClosedRefusal);
}

TEST(ProfileReferenceFilter, DecodesTrimsAndMatchesNamesExactly) {
    const std::string doc =
        document("Profile", "<classAccesses><apexClass>\n  A&amp;B <![CDATA[x]]>\n</apexClass></classAccesses>");
    auto references = prf::profile_references(doc);
    ASSERT_TRUE(references.has_value());
    // The entity is decoded, the CDATA text is joined on, and only the outer whitespace is
    // trimmed. The space between "B" and "x" lies inside the name and is kept.
    EXPECT_EQ(references->names.at(ReferenceKind::ApexClass), std::set<std::string>{"A&B x"});
    // The name differs only in case, so nothing matches and the document comes back unchanged.
    auto trim = prf::filter_profile_references(doc, {{ReferenceKind::ApexClass, {"a&b x"}}});
    ASSERT_TRUE(trim.has_value());
    EXPECT_EQ(trim->document, doc);
}

TEST(ProfileReferenceFilter, ProblemTagsAreExact) {
    // The tag is compared as it stands: neither a capital letter nor a leading space is tolerated,
    // and an unknown tag gives no kind.
    EXPECT_EQ(prf::reference_kind_for_problem_tag("customSetting"), ReferenceKind::CustomSetting);
    EXPECT_EQ(prf::reference_kind_for_problem_tag("Field"), std::nullopt);
    EXPECT_EQ(prf::reference_kind_for_problem_tag(" field"), std::nullopt);
}

TEST(ProfileReferenceFilter, CorpusPermissionSetChangesOnlyTheCutLines) {
    const std::string original =
        read_corpus("dreamhouse-lwc/force-app/main/default/permissionsets/dreamhouse.permissionset-meta.xml");
    ASSERT_FALSE(original.empty());
    // With nothing to remove, a real document has to come back byte for byte, so reading it must
    // not reformat anything. The root here is a permission set, which this filter handles as well
    // as a profile.
    auto unchanged = prf::filter_profile_references(original, {});
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(unchanged->document, original);
    auto trim = prf::filter_profile_references(original, {{ReferenceKind::ApexClass, {"PropertyController"}}});
    ASSERT_TRUE(trim.has_value());
    const std::string block =
        "    <classAccesses>\n        <apexClass>PropertyController</apexClass>\n        <enabled>true</enabled>\n    "
        "</classAccesses>\n";
    std::string expected = original;
    // Checked before the erase below, because erasing at npos would throw and hide the real cause,
    // namely that the corpus file no longer contains this block.
    ASSERT_NE(expected.find(block), std::string::npos);
    expected.erase(expected.find(block), block.size());
    EXPECT_EQ(trim->document, expected);
}

TEST(UserPermissionFilter, RemovesNamedBlocksAndWritesTheNote) {
    const std::string doc =
        kBom + document("PermissionSet",
                        "    <userPermissions>\n        <enabled>true</enabled>\n        <name>ViewSetup</name>\n    "
                        "</userPermissions>\n"
                        "    <userPermissions>\n        <name>ApiEnabled</name>\n    </userPermissions>\n"
                        "    <userPermissions>\n        <name>ViewSetup</name>\n    </userPermissions>\n");
    auto names = upf::user_permission_names(doc);
    ASSERT_TRUE(names.has_value());
    // "ViewSetup" occurs in two blocks but is listed once, since the names form a set.
    EXPECT_EQ(*names, (std::set<std::string>{"ApiEnabled", "ViewSetup"}));
    auto filtered = upf::filter_user_permissions(doc, {"ViewSetup"});
    ASSERT_TRUE(filtered.has_value());
    EXPECT_EQ(filtered->document,
              kBom + document("PermissionSet",
                              "    <userPermissions>\n        <name>ApiEnabled</name>\n    </userPermissions>\n"));
    // The total counts distinct names, not blocks: three blocks hold two names. Both "ViewSetup"
    // blocks are cut, which is why the note says 1 of 2.
    EXPECT_EQ(filtered->total, 2u);
    EXPECT_EQ(
        filtered->message(),
        "Kept 1 of 2 user permissions; left out (not among the user permissions the target org reports): ViewSetup.");
    auto nothing = upf::filter_user_permissions(doc, {});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->document, doc);
    // When nothing was left out there is no note at all, as opposed to an empty one, so a caller
    // can tell whether there is something to append to a row.
    EXPECT_EQ(nothing->message(), std::nullopt);
    // Two blocks alone on one line take the line with them, as one removal of both would.
    const std::string shared =
        document("PermissionSet",
                 "    <userPermissions><name>A</name></userPermissions><userPermissions><name>B"
                 "</name></userPermissions>\n    <userPermissions><name>C</name></userPermissions>\n");
    // Cutting the two blocks one after the other would treat each as sharing its line and leave an
    // empty indented line behind. Adjacent cuts have to be judged together for the line to go too.
    auto both = upf::filter_user_permissions(shared, {"A", "B"});
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->document, document("PermissionSet", "    <userPermissions><name>C</name></userPermissions>\n"));
}

TEST(UserPermissionFilter, RefusesBlocksWithoutExactlyOneName) {
    // These cover a blank name, two names, an empty block and an empty name element. Each is
    // refused, because a block without one clear name can be neither kept nor removed with
    // certainty.
    for (const std::string body : {"<userPermissions><name> </name></userPermissions>",
                                   "<userPermissions><name>A</name><name>B</name></userPermissions>",
                                   "<userPermissions/>", "<userPermissions><name/></userPermissions>"}) {
        SCOPED_TRACE(body);
        auto names = upf::user_permission_names(document("PermissionSet", body));
        ASSERT_FALSE(names.has_value());
        EXPECT_EQ(names.error().message(), upf::kPermissionBlockRefusal);
        // message() gives the bare sentence, while display() puts the kind of document in front of
        // it.
        EXPECT_EQ(names.error().display(),
                  "Could not parse the permission set document: " + std::string(upf::kPermissionBlockRefusal));
    }
    // Cut off after a complete block: accepted (no check of the root's end).
    auto cut = upf::user_permission_names("<PermissionSet xmlns=\"" + std::string(kNs) +
                                          "\"><userPermissions><name>A</name></userPermissions>");
    // This differs from the profile reference filter, which refuses a document whose root is not
    // closed.
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, std::set<std::string>{"A"});
}

TEST(UserPermissionFilter, ListedNamesCapAtTen) {
    std::set<std::string> names;
    // Produces the twelve names "a" to "l". Ten are listed and the last two are counted; once "k"
    // and "l" are erased, exactly ten remain and the tail disappears.
    for (char c = 'a'; c < 'a' + 12; ++c) names.insert(std::string(1, c));
    EXPECT_EQ(upf::listed_names(names), "a, b, c, d, e, f, g, h, i, j, ... and 2 more");
    names.erase("k");
    names.erase("l");
    EXPECT_EQ(upf::listed_names(names), "a, b, c, d, e, f, g, h, i, j");
}

TEST(UserPermissionFilter, CatalogueFromTheDescribe) {
    record_data::schema::ObjectSchema schema;
    // Fills in just the name and the label, the two values that this test varies.
    const auto field = [](std::string name, std::string label) {
        record_data::schema::FieldSchema f;
        f.name = std::move(name);
        f.label = std::move(label);
        return f;
    };
    schema.fields.emplace("Name", field("Name", "Name"));
    schema.fields.emplace("PermissionsApiEnabled", field("PermissionsApiEnabled", "API Enabled"));
    // Shares its label with the field above on purpose, so that the label alone cannot tell the
    // two permissions apart.
    schema.fields.emplace("PermissionsViewSetup", field("PermissionsViewSetup", "API Enabled"));
    schema.fields.emplace("PermissionsBlank", field("PermissionsBlank", "  "));
    const auto catalog = upf::user_permission_catalog(schema);
    // Only fields that start with "Permissions" are taken, which leaves out "Name". The set keeps
    // the full field names, whereas knows() expects the name without that prefix and compares its
    // case.
    EXPECT_EQ(catalog.names, (std::set<std::string, std::less<>>{"PermissionsApiEnabled", "PermissionsBlank",
                                                                 "PermissionsViewSetup"}));
    EXPECT_TRUE(catalog.knows("ViewSetup"));
    EXPECT_FALSE(catalog.knows("viewSetup"));
    // Three permission fields yield one label: the blank label is skipped, and the two equal ones
    // share a single entry. That entry holds "ViewSetup", without the prefix.
    ASSERT_EQ(catalog.labels.size(), 1u);
    EXPECT_EQ(catalog.labels.at("API Enabled"), "ViewSetup");
}

TEST(PermissionSetGroupFilter, KeepsAllowedMutingAndPackagedAsAsked) {
    // The elements cover an allowed name, a name with surrounding blanks, a muting set, a packaged
    // name, and a repeat that shares its line with a label.
    const std::string doc = document("PermissionSetGroup",
                                     "    <permissionSets>Audit</permissionSets>\n"
                                     "    <permissionSets> Billing </permissionSets>\n"
                                     "    <mutingPermissionSets>Care</mutingPermissionSets>\n"
                                     "    <permissionSets>ns__Pkg</permissionSets>\n"
                                     "    <label>G</label><permissionSets>Billing</permissionSets>\n");
    // With both flags set, the muting set and the packaged name are left out along with the names
    // that are not allowed. The label stays, since only the element beside it on the line is cut.
    auto org = psg::filter_permission_set_group(doc, {"Audit"}, true, true);
    ASSERT_TRUE(org.has_value());
    EXPECT_EQ(org->document,
              document("PermissionSetGroup", "    <permissionSets>Audit</permissionSets>\n    <label>G</label>\n"));
    // Five elements give a total of four, because " Billing " is trimmed and then equals the later
    // "Billing". The note therefore speaks of three names left out although four elements were
    // cut.
    EXPECT_EQ(org->total, 4u);
    EXPECT_EQ(org->message(), "Kept 1 of 4 permission sets in this group; 3 left out: Billing, Care, ns__Pkg.");
    // With both flags off, the muting set and the packaged name stay even though they are not in
    // the allowed set. Only "Billing" is left out.
    auto repository = psg::filter_permission_set_group(doc, {"Audit"}, false, false);
    ASSERT_TRUE(repository.has_value());
    EXPECT_EQ(repository->left_out, std::set<std::string>{"Billing"});
    EXPECT_NE(repository->document.find("Care"), std::string::npos);
    EXPECT_NE(repository->document.find("ns__Pkg"), std::string::npos);
}

// Hostile documents: each filter gives a result or its refusal, never a crash or a half edit.
TEST(DocumentFilters, HostileDocumentsGiveAResultOrARefusal) {
    const std::string ns = std::string(kNs);
    std::string deep = "<Profile xmlns=\"" + ns + "\">";
    // A reader that called itself for each level could run out of stack at this depth. The
    // elements are properly closed, so the document is well formed and has to be accepted.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    deep += "</Profile>";
    struct Case {
        std::string name;
        std::string input;
        bool accepted;
    };
    // The order matters: the entries at index 2 and 5 are picked again after the loop, so new
    // cases belong at the end. The accepted column applies to the profile reference filter alone.
    const std::vector<Case> cases = {
        {"malformed", "<Profile xmlns=\"" + ns + "\"><fieldPermissions><field>A</fieldPermissions></Profile>", false},
        {"unclosed root", "<Profile xmlns=\"" + ns + "\"><custom>true</custom>", false},
        {"billion laughs",
         "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;\">]>"
         "<Profile xmlns=\"" +
             ns + "\"><fieldPermissions><field>&lol2;</field></fieldPermissions></Profile>",
         false},
        {"doctype without references", "<!DOCTYPE Profile><Profile xmlns=\"" + ns + "\"></Profile>", true},
        {"cdata",
         "<Profile xmlns=\"" + ns +
             "\"><fieldPermissions><field><![CDATA[A.B__c]]></field></fieldPermissions></Profile>",
         true},
        {"invalid utf-8 in names",
         "<Profile xmlns=\"" + ns + "\"><fieldPermissions><field>A.\xFF\xFE</field></fieldPermissions></Profile>",
         false},
        {"nesting 100000 deep", deep, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name to remove is the one in the CDATA case, so that case also goes through an
        // actual cut instead of just being read.
        auto trim = prf::filter_profile_references(c.input, {{ReferenceKind::Field, {"A.B__c"}}});
        EXPECT_EQ(trim.has_value(), c.accepted) << (trim ? "" : trim.error().message());
        auto filtered = upf::filter_user_permissions(c.input, {"X"});
        // No input contains a permission called "X", so whenever the filter accepts a document it
        // must return it unchanged. A refusal is equally fine here.
        if (filtered) {
            EXPECT_EQ(filtered->document, c.input);
        }
        // These inputs are not permission set groups, so the call has only to return; its outcome
        // is discarded.
        auto group = psg::filter_permission_set_group(c.input, {}, true, true);
        (void)group;
    }
    // Invalid UTF-8 text decodes to nothing, so the block carries an empty reference.
    auto refused = prf::profile_references(cases[5].input);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), prf::kBlockReferenceRefusal);
    auto laughs = prf::profile_references(cases[2].input);
    ASSERT_FALSE(laughs.has_value());
    // Entities declared in the DOCTYPE are not taken over, so the reference is unknown and is
    // never expanded. The error names "lol2", the entity used in the field, not the "lol" nested
    // inside it.
    EXPECT_EQ(laughs.error().message(), "unknown entity: lol2");
}

TEST(DocumentFilters, DamagedCorpusDocumentsNeverHalfEdit) {
    const std::string original =
        read_corpus("ebikes-lwc/force-app/main/default/permissionsets/ebikes.permissionset-meta.xml");
    ASSERT_FALSE(original.empty());
    // A fixed seed makes the generator yield the same numbers on every run, so a failing round can
    // be repeated. It is created outside the loop and carried on from round to round, so the
    // rounds do not restart from the same numbers.
    std::mt19937_64 random(25);
    for (int i = 0; i < 300; ++i) {
        const std::string damaged = testing::damage_document(original, random);
        // Nothing is named for removal, so an accepted document must equal its damaged input
        // exactly. Whether a given piece of damage is accepted or refused is left open, since that
        // depends on where it lands.
        auto trim = prf::filter_profile_references(damaged, {});
        if (trim) {
            EXPECT_EQ(trim->document, damaged);
        }
        auto filtered = upf::filter_user_permissions(damaged, {});
        if (filtered) {
            EXPECT_EQ(filtered->document, damaged);
        }
    }
}

}  // namespace
}  // namespace ambrel::adaptation_tests
