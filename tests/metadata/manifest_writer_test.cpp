/*
 * Pins the exact text of package.xml as two writers produce it, and how one of them puts it on
 * disk. The first part feeds PackageManifestWriter a selection of types with names and compares
 * the result with a document assembled by a small line-joining helper. The second part does the
 * same for PermissionManifestWriter, which takes permission components and subjects and has to be
 * created from a valid version first. The last tests write real files in temporary folders,
 * covering relative paths, replacement and two kinds of failure. Comparisons are byte for byte, so
 * a change in indentation, order or escaping fails here.
 */
#include "metadata/retrieve/manifest/package_manifest_writer.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/permissions/permission_models/permission_component_key.hpp"
#include "metadata/retrieve/manifest/permission_manifest_writer.hpp"
#include "support/programming_error.hpp"
#include "support/test_paths.hpp"

namespace ambrel::metadata::retrieve::manifest {
namespace {

namespace fs = std::filesystem;
using domain::FlsContainerKind;
using domain::PermissionSubject;
using metadata_types::MetadataType;
using permissions::permission_models::PermissionComponentKey;

// Adds a line feed after each text, the last one included, so an expected document must end with a
// line feed after its closing Package tag. Texts are copied as they are: a line feed inside one,
// as in the "x\ny" member, stays in the middle of its element.
std::string lines(std::initializer_list<std::string_view> texts) {
    std::string out;
    for (std::string_view text : texts) {
        out += text;
        out += '\n';
    }
    return out;
}

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// The raw string keeps the quotes readable. It is compared as bytes, so attribute order and quote
// style are part of what the tests fix.
constexpr std::string_view kRoot = R"(<Package xmlns="http://soap.sforce.com/2006/04/metadata">)";

// The lookup result is dereferenced without a check, so the argument must be a name that
// from_api_name accepts.
MetadataType generic(std::string_view api_name) { return *MetadataType::from_api_name(api_name); }

TEST(PackageManifestWriter, RendersTheWorkedExampleByteForByte) {
    // Three selected types give two blocks. CustomField carries object names here, and both it and
    // PlatformEvent come out under CustomObject, so Account, Contact and Order_Event__e share one
    // sorted block. The ampersand in "R&D" becomes &amp;.
    const TypeSelection selection{{MetadataType::ApexClass, {"Main", "R&D"}},
                                  {MetadataType::CustomField, {"Contact", "Account"}},
                                  {MetadataType::PlatformEvent, {"Order_Event__e"}}};
    EXPECT_EQ(PackageManifestWriter("65.0").render_types(selection),
              lines({kDeclaration, kRoot, "    <types>", "        <members>Main</members>",
                     "        <members>R&amp;D</members>", "        <name>ApexClass</name>", "    </types>",
                     "    <types>", "        <members>Account</members>", "        <members>Contact</members>",
                     "        <members>Order_Event__e</members>", "        <name>CustomObject</name>", "    </types>",
                     "    <version>65.0</version>", "</Package>"}));
}

TEST(PackageManifestWriter, Table) {
    struct Case {
        const char* what;
        TypeSelection selection;
        // Given per case because this writer puts the version into the text without checking that
        // it is numeric: "6<5" is rendered as 6&lt;5.
        std::string version;
        std::string expected;
    };
    // Names are ordered by byte value, not alphabetically: "A_b" precedes "Ab" because the
    // underscore (0x5F) is below b (0x62), and "Zeta" precedes "alpha" because capitals come
    // before small letters. Sorting applies to the raw names, not the escaped ones: the name
    // starting with a quote (0x22) comes first because of the quote itself. Text that already
    // looks escaped is escaped again, so "&amp;" turns into "&amp;amp;". A record-data type
    // contributes no block, even when it has names.
    const std::vector<Case> cases{
        {"empty selection", {}, "65.0", lines({kDeclaration, kRoot, "    <version>65.0</version>", "</Package>"})},
        {"a type without names keeps its name line",
         {{MetadataType::ApexPage, {}}},
         "65.0",
         lines({kDeclaration, kRoot, "    <types>", "        <name>ApexPage</name>", "    </types>",
                "    <version>65.0</version>", "</Package>"})},
        {"names sorted by bytes",
         {{MetadataType::ApexClass, {"alpha", "Zeta", "Ab", "A_b"}}},
         "65.0",
         lines({kDeclaration, kRoot, "    <types>", "        <members>A_b</members>", "        <members>Ab</members>",
                "        <members>Zeta</members>", "        <members>alpha</members>", "        <name>ApexClass</name>",
                "    </types>", "    <version>65.0</version>", "</Package>"})},
        {"CustomField and CustomObject merge, each name once",
         {{MetadataType::CustomField, {"Account", "Zed__c"}}, {MetadataType::CustomObject, {"Account", "Bee__c"}}},
         "65.0",
         lines({kDeclaration, kRoot, "    <types>", "        <members>Account</members>",
                "        <members>Bee__c</members>", "        <members>Zed__c</members>",
                "        <name>CustomObject</name>", "    </types>", "    <version>65.0</version>", "</Package>"})},
        {"types sorted by package.xml name, generic rows by their own name",
         {{MetadataType::Layout, {"Account-Account Layout"}},
          {generic("CustomTab"), {"Tab__c"}},
          {MetadataType::ApexTrigger, {"T"}}},
         "65.0",
         lines({kDeclaration, kRoot, "    <types>", "        <members>T</members>", "        <name>ApexTrigger</name>",
                "    </types>", "    <types>", "        <members>Tab__c</members>", "        <name>CustomTab</name>",
                "    </types>", "    <types>", "        <members>Account-Account Layout</members>",
                "        <name>Layout</name>", "    </types>", "    <version>65.0</version>", "</Package>"})},
        {"escaping of the five characters, a line feed kept, the version escaped",
         {{MetadataType::ApexClass, {"a<b>\"c'&amp;", "x\ny"}}},
         "6<5",
         lines({kDeclaration, kRoot, "    <types>", "        <members>a&lt;b&gt;&quot;c&apos;&amp;amp;</members>",
                "        <members>x\ny</members>", "        <name>ApexClass</name>", "    </types>",
                "    <version>6&lt;5</version>", "</Package>"})},
        {"special characters in every position of long names",
         {{MetadataType::ApexClass,
           {"abcdefg>hij", "abcdefgh<", "abcdefghijklmno'", "\"bcdefghijklmnopq", "plain_name_long"}}},
         "65.0",
         lines({kDeclaration, kRoot, "    <types>", "        <members>&quot;bcdefghijklmnopq</members>",
                "        <members>abcdefg&gt;hij</members>", "        <members>abcdefgh&lt;</members>",
                "        <members>abcdefghijklmno&apos;</members>", "        <members>plain_name_long</members>",
                "        <name>ApexClass</name>", "    </types>", "    <version>65.0</version>", "</Package>"})},
        {"record-data types are left out",
         {{MetadataType::DataRecord(0), {"Row"}}, {MetadataType::ApexClass, {"A"}}},
         "65.0",
         lines({kDeclaration, kRoot, "    <types>", "        <members>A</members>", "        <name>ApexClass</name>",
                "    </types>", "    <version>65.0</version>", "</Package>"})},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message. EXPECT_EQ does not leave the loop, so one
        // failing case does not hide the later ones.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PackageManifestWriter(c.version).render_types(c.selection), c.expected);
    }
}

TEST(EscapeXml, EscapesExactlyFiveCharacters) {
    EXPECT_EQ(escape_xml(""), "");
    // The five replacements come out in input order, and the ampersands they introduce are not
    // escaped a second time.
    EXPECT_EQ(escape_xml("\"&'<>"), "&quot;&amp;&apos;&lt;&gt;");
    // Tab, the control byte 0x01 and the accented letter pass through unchanged. The space after
    // \x01 also ends the hex escape in the literal.
    EXPECT_EQ(escape_xml("\t\x01 é &amp;"), "\t\x01 é &amp;amp;");
}

// Goes through create, which throws on a blank name, so a test that needs a valid key must give at
// least one visible character.
PermissionComponentKey key(FlsContainerKind kind, std::string name) {
    return PermissionComponentKey::create(kind, std::move(name));
}

TEST(PermissionComponentKey, OrdersByKindThenNameBytesAndRefusesABlankName) {
    const auto profile_a = key(FlsContainerKind::Profile, "A");
    const auto set_z = key(FlsContainerKind::PermissionSet, "z");
    // The kind is compared before the name: by name alone "z" would come after "A", yet the
    // permission set sorts first.
    EXPECT_LT(set_z, profile_a);
    EXPECT_LT(key(FlsContainerKind::Profile, "Ab"), key(FlsContainerKind::Profile, "a"));
    // A name that is the beginning of another sorts before it.
    EXPECT_LT(key(FlsContainerKind::Profile, "Ad"), key(FlsContainerKind::Profile, "Admin"));
    // Blankness is tested without trimming the stored name, so surrounding spaces remain part of
    // the key.
    EXPECT_EQ(key(FlsContainerKind::Profile, " Admin ").full_name(), " Admin ");
    // The last entry is the UTF-8 form of U+3000, the ideographic space, so blank covers Unicode
    // white space and not just ASCII.
    for (const char* blank : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
        SCOPED_TRACE(blank);
        try {
            (void)key(FlsContainerKind::Profile, blank);
            // Reached when create returns normally. An exception of another type would pass the
            // catch below and fail the test through the framework.
            ADD_FAILURE() << "no programming error";
        } catch (const support::ProgrammingError& error) {
            EXPECT_STREQ(error.what(), "Permission metadata full name must not be blank");
        }
    }
}

TEST(PermissionManifestWriter, OnlyAValidVersionMakesAWriter) {
    // The refused forms are empty text, a third number, a leading space, a trailing line feed and
    // a letter prefix. The whole string has to match, not a part of it.
    for (const char* bad : {"", "65.0.1", " 65.0", "65.0\n", "v65"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(PermissionManifestWriter::create(bad));
    }
    // The minor part may be missing, and it may have more than one digit.
    EXPECT_TRUE(PermissionManifestWriter::create("65"));
    EXPECT_TRUE(PermissionManifestWriter::create("60.10"));
}

TEST(PermissionManifestWriter, Table) {
    struct Case {
        const char* what;
        // A vector, so a case can hand over repeated and unsorted keys; the writer itself has to
        // sort them and write "Admin" once.
        std::vector<PermissionComponentKey> containers;
        // A set, so the Account.Rating__c subject listed twice in one case is already reduced to
        // one before the writer sees it.
        std::set<PermissionSubject> subjects;
        std::string expected;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"both empty", {}, {}, lines({kDeclaration, kRoot, "    <version>65.0</version>", "</Package>"})},
        {"containers only, permission sets before profiles, names sorted and unique",
         {key(FlsContainerKind::Profile, "Admin"), key(FlsContainerKind::PermissionSet, "R&D"),
          key(FlsContainerKind::Profile, "Admin"), key(FlsContainerKind::Profile, "Analyst")},
         {},
         lines({kDeclaration, kRoot, "    <types>", "        <members>R&amp;D</members>",
                "        <name>PermissionSet</name>", "    </types>", "    <types>",
                "        <members>Admin</members>", "        <members>Analyst</members>", "        <name>Profile</name>",
                "    </types>", "    <version>65.0</version>", "</Package>"})},
        {"subjects only: no container elements",
         {},
         {PermissionSubject{PermissionSubject::Field{"Account", "Rating__c"}},
          PermissionSubject{PermissionSubject::Field{"Contact", "Rating__c"}},
          PermissionSubject{PermissionSubject::Field{"Account", "Rating__c"}},
          PermissionSubject{PermissionSubject::Tab{"standard-Account"}}},
         lines({kDeclaration, kRoot, "    <types>", "        <members>Account.Rating__c</members>",
                "        <members>Contact.Rating__c</members>", "        <name>CustomField</name>", "    </types>",
                "    <types>", "        <members>standard-Account</members>", "        <name>CustomTab</name>",
                "    </types>", "    <version>65.0</version>", "</Package>"})},
        {"every subject type in byte order, then PermissionSet and Profile after RecordType",
         {key(FlsContainerKind::Profile, "Admin"), key(FlsContainerKind::PermissionSet, "Ops")},
         {PermissionSubject{PermissionSubject::RecordType{"Account", "Partner"}},
          PermissionSubject{PermissionSubject::Object{"Account"}}, PermissionSubject{PermissionSubject::ApexPage{"P"}},
          PermissionSubject{PermissionSubject::ApexClass{"C"}}},
         lines({kDeclaration, kRoot, "    <types>", "        <members>C</members>", "        <name>ApexClass</name>",
                "    </types>", "    <types>", "        <members>P</members>", "        <name>ApexPage</name>",
                "    </types>", "    <types>", "        <members>Account</members>",
                "        <name>CustomObject</name>", "    </types>", "    <types>",
                "        <members>Account.Partner</members>", "        <name>RecordType</name>", "    </types>",
                "    <types>", "        <members>Ops</members>", "        <name>PermissionSet</name>", "    </types>",
                "    <types>", "        <members>Admin</members>", "        <name>Profile</name>", "    </types>",
                "    <version>65.0</version>", "</Package>"})},
    };
    // clang-format on
    const auto writer = PermissionManifestWriter::create("65.0");
    // The writer is dereferenced in the loop below, so the test has to stop here if creation
    // failed.
    ASSERT_TRUE(writer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The order is not one byte sort over the whole document. Subject types come first in byte
        // order (ApexClass, ApexPage, CustomObject, RecordType), then PermissionSet and Profile,
        // although PermissionSet would sort before RecordType.
        EXPECT_EQ(writer->render_with_subjects(c.containers, c.subjects), c.expected);
    }
}

TEST(PermissionManifestWriter, WritesARelativePathUnderTheCurrentFolderAndReplacesAFile) {
    ambrel::testing::TempDir dir;
    // The current folder belongs to the whole process, so it is remembered here and put back after
    // the two writes.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const auto writer = PermissionManifestWriter::create("65.0");
    const std::vector<PermissionComponentKey> keys{key(FlsContainerKind::Profile, "Admin")};
    // Neither "a" nor "manifest" exists yet. The writer has to create the parent folder and return
    // a path without the "a/.." detour.
    const auto first = writer->write_with_subjects("a/../manifest/package.xml", keys, {});
    // Same file, now with empty input. The new text is shorter than the first one, so leftovers of
    // the earlier content would show in the comparison at the end.
    const auto second = writer->write_with_subjects("manifest/package.xml", {}, {});
    // Restored before the first ASSERT, because a failing ASSERT returns from the test and would
    // leave later tests in a folder that is about to be deleted.
    fs::current_path(previous);
    ASSERT_TRUE(first && second);
    // The temporary path may itself contain symbolic links, while the system reports the current
    // folder with links resolved, so the expected path is made canonical too.
    EXPECT_EQ(*first, fs::canonical(dir.path()) / "manifest" / "package.xml");
    EXPECT_TRUE(first->is_absolute());
    EXPECT_EQ(ambrel::testing::read_file(*first), writer->render_with_subjects({}, {}));
}

TEST(PermissionManifestWriter, ReportsAParentThatCannotBeMadeAndAFileThatCannotBeWritten) {
    ambrel::testing::TempDir dir;
    const auto writer = PermissionManifestWriter::create("65.0");
    { std::ofstream(dir.path() / "file") << "x"; }
    // "file" is a regular file, so no folder can be created beneath it and the failure comes
    // before a write is tried.
    const auto parent = writer->write_with_subjects(dir.path() / "file" / "manifest" / "package.xml", {}, {});
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error().message, "Could not create permission manifest parent directory");
    // The error carries the system's error code next to the fixed message.
    EXPECT_TRUE(parent.error().error);
    // Here the parent folder exists, but a folder occupies the place of the manifest itself.
    // Creating the parent succeeds and the write fails, which gives the second message.
    fs::create_directories(dir.path() / "taken" / "package.xml");
    const auto written = writer->write_with_subjects(dir.path() / "taken" / "package.xml", {}, {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Could not write permission manifest");
}

}  // namespace
}  // namespace ambrel::metadata::retrieve::manifest
