// The permission document model, the strict reader and the merger.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata/permissions/permission_merger/permission_merger.hpp"
#include "metadata/permissions/permission_models/permission_models.hpp"
#include "metadata/permissions/permission_reader/permission_reader.hpp"
#include "support/documents.hpp"
#include "support/programming_error.hpp"
#include "support/test_paths.hpp"

namespace ambrel {
namespace {

using domain::FlsContainerKind;
using domain::FlsMode;
using domain::PermissionGrant;
using domain::PermissionSubject;
using metadata::permissions::permission_merger::PermissionMetadataMerger;
using metadata::permissions::permission_models::NotTransferred;
using metadata::permissions::permission_models::PermissionComponentKey;
using metadata::permissions::permission_models::PermissionMetadataComponent;
using metadata::permissions::permission_reader::parse_permission_metadata;

using ambrel::testing::kNs;

// The default name matters to the tests: the expected reader errors quote it, as in "Profile
// 'Admin'", so changing it here breaks those messages. The merger tests also rely on it to give
// source and target the same identity.
PermissionComponentKey profile_key(std::string name = "Admin") {
    return PermissionComponentKey::create(FlsContainerKind::Profile, std::move(name));
}
// The default "Ops" is quoted in the expected duplicate-tab message for permission sets.
PermissionComponentKey set_key(std::string name = "Ops") {
    return PermissionComponentKey::create(FlsContainerKind::PermissionSet, std::move(name));
}

// No whitespace is added between the root tags and the body. The merger tests compare whole
// documents byte for byte, so a body must bring its own leading line break and the one before the
// closing root tag.
std::string profile_document(std::string_view body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile xmlns=\"") + std::string(kNs) + "\">" +
           std::string(body) + "</Profile>\n";
}
// Same contract as the profile builder, with the other root element. The reader checks the root
// name against the key's kind, so this text has to be paired with a permission set key.
std::string permission_set(std::string_view body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PermissionSet xmlns=\"") + std::string(kNs) +
           "\">" + std::string(body) + "</PermissionSet>\n";
}

// The block starts with a line break and four spaces and ends without a line break, so blocks can
// be joined directly. It also has to match the merger's own output exactly, because expected
// documents are built from it. Mind the argument order: editable comes before readable, the
// reverse of the order in FieldAccess.
std::string field_block_permission_documents(std::string_view field, bool editable, bool readable) {
    return std::string("\n    <fieldPermissions>\n        <editable>") + (editable ? "true" : "false") +
           "</editable>\n        <field>" + std::string(field) + "</field>\n        <readable>" +
           (readable ? "true" : "false") + "</readable>\n    </fieldPermissions>";
}

// The subject holds object and field name apart, while documents hold them joined:
// "Account.Rating__c" in the XML is looked up as "Account" and "Rating__c".
PermissionSubject field(std::string object, std::string name) {
    return {PermissionSubject::Field{std::move(object), std::move(name)}};
}

// Blankness is judged on whitespace, but the name is not trimmed: " A " is accepted and comes back
// with both spaces, while a name made of spaces, tabs or line breaks is refused like an empty one.
TEST(PermissionModels, KeysKeepSpacesAndRefuseBlankNames) {
    EXPECT_EQ(PermissionComponentKey::create(FlsContainerKind::Profile, " A ").full_name(), " A ");
    for (std::string blank : {"", "   ", "\t\n"}) {
        SCOPED_TRACE(blank);
        try {
            (void)PermissionComponentKey::create(FlsContainerKind::Profile, blank);
            // Reached when create does not throw. FAIL returns from the whole test, so the
            // remaining blank names and the ordering checks are then skipped.
            FAIL() << "no error";
        } catch (const support::ProgrammingError& error) {
            EXPECT_STREQ(error.what(), "Permission metadata full name must not be blank");
        }
    }
    // The kind is compared before the name: permission set "Zed" sorts ahead of profile "Alpha"
    // although Z comes after A.
    EXPECT_LT(set_key("Zed"), profile_key("Alpha"));
    // Names compare by case, so "Admin" and "admin" are two distinct keys, with the capital letter
    // first.
    EXPECT_LT(profile_key("Admin"), profile_key("admin"));
}

TEST(PermissionModels, SchemaRowsByElementName) {
    using metadata::permissions::permission_models::schema_for_element;
    // This has to be an assertion that stops the test. With two null results the equality check
    // below would pass, and the section check would then dereference null.
    ASSERT_NE(schema_for_element("tabVisibilities"), nullptr);
    // Pointer equality shows that both spellings of the tab element lead to the same schema row,
    // so either spelling gets the same section number.
    EXPECT_EQ(schema_for_element("tabVisibilities"), schema_for_element("tabSettings"));
    EXPECT_EQ(schema_for_element("tabSettings")->section, 4u);
    // The lookup is case-sensitive, so a capital F finds no row.
    EXPECT_EQ(schema_for_element("FieldPermissions"), nullptr);
    // An element without a row is one the reader passes over, which the tests on ignored elements
    // depend on.
    EXPECT_EQ(schema_for_element("userPermissions"), nullptr);
    // One domain value has two spellings: Available is written as "DefaultOff" in a profile and as
    // "Available" in a permission set. The container kind must therefore be known before a tab
    // word is written.
    EXPECT_EQ(metadata::permissions::permission_models::tab_visibility_word(FlsContainerKind::Profile,
                                                                            domain::TabVisibility::Available),
              "DefaultOff");
    EXPECT_EQ(metadata::permissions::permission_models::tab_visibility_word(FlsContainerKind::PermissionSet,
                                                                            domain::TabVisibility::Available),
              "Available");
}

// The document has eight top-level blocks and six grants come out. The user permission is ignored,
// and so is the field block nested in the layout assignment. The nested key "bad" has no dot and
// would be an error if it were read, so the test also shows that sections are recognised as direct
// children of the root.
TEST(PermissionReader, ReadsEverySection) {
    const std::string text = profile_document(
        field_block_permission_documents("Account.Rating__c", true, false) +
        "<objectPermissions><object>Account</object><allowRead>true</allowRead></objectPermissions>"
        "<classAccesses><apexClass>Svc</apexClass><enabled> true </enabled></classAccesses>"
        "<pageAccesses><apexPage>Pg</apexPage></pageAccesses>"
        "<tabVisibilities><tab>standard-Account</tab><visibility>DefaultOn</visibility></tabVisibilities>"
        "<recordTypeVisibilities><default>true</default><recordType>Account.Big</recordType><visible>true</visible>"
        "</recordTypeVisibilities>"
        "<userPermissions><name>ApiEnabled</name><enabled>true</enabled></userPermissions>"
        "<layoutAssignments><fieldPermissions><field>bad</field></fieldPermissions></layoutAssignments>");
    auto parsed = parse_permission_metadata(text, profile_key());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->grants.size(), 6u);
    // The block says editable true and readable false, yet both flags are set in the grant: edit
    // access implies read access.
    EXPECT_EQ(parsed->grants.at(field("Account", "Rating__c")),
              (PermissionGrant{PermissionGrant::FieldAccess{true, true}}));
    // The block carries just allowRead, and the flags it leaves out must read as false.
    PermissionGrant::ObjectAccess read_only;
    read_only.read = true;
    EXPECT_EQ(parsed->grants.at({PermissionSubject::Object{"Account"}}), (PermissionGrant{read_only}));
    // The value is written as " true " in the document, so Booleans are trimmed before they are
    // compared.
    EXPECT_EQ(parsed->grants.at({PermissionSubject::ApexClass{"Svc"}}),
              (PermissionGrant{PermissionGrant::Enabled{true}}));
    // A page block without an enabled element still yields a grant, with the flag off. It is not
    // treated as absent or as an error.
    EXPECT_EQ(parsed->grants.at({PermissionSubject::ApexPage{"Pg"}}),
              (PermissionGrant{PermissionGrant::Enabled{false}}));
    // This is the profile vocabulary: "DefaultOn" becomes Visible.
    EXPECT_EQ(parsed->grants.at({PermissionSubject::Tab{"standard-Account"}}),
              (PermissionGrant{PermissionGrant::TabVisibility{domain::TabVisibility::Visible}}));
    // "Account.Big" is split at the dot into object and record type. The block's default flag has
    // no place in the grant, which holds visibility alone.
    EXPECT_EQ(parsed->grants.at({PermissionSubject::RecordType{"Account", "Big"}}),
              (PermissionGrant{PermissionGrant::Visible{true}}));
}

// Elements are matched by namespace and local name, so the prefix is free.
TEST(PermissionReader, AcceptsPrefixedNamespaceAndSelfClosingRoot) {
    const std::string prefixed = std::string("<m:PermissionSet xmlns:m=\"") + std::string(kNs) +
                                 "\"><m:classAccesses><m:apexClass>A</m:apexClass><m:enabled>true</m:enabled>"
                                 "</m:classAccesses></m:PermissionSet>";
    auto parsed = parse_permission_metadata(prefixed, set_key());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->grants.size(), 1u);
    // A self-closing root is a valid document with no grants for the reader. The merger is
    // stricter and refuses the same text, since it has no place to insert blocks.
    auto empty = parse_permission_metadata(std::string("<Profile xmlns=\"") + std::string(kNs) + "\"/>", profile_key());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->grants.empty());
}

// "Visible" is a permission set word, so in a profile it is unrecognised. The subject then goes to
// not_transferred with the raw word kept, and one odd tab does not fail the whole document.
TEST(PermissionReader, UnrecognisedTabWordsAreReportedNotFailed) {
    auto parsed = parse_permission_metadata(
        profile_document("<tabSettings><tab>Tab1</tab><visibility>Visible</visibility></tabSettings>"), profile_key());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed->grants.empty());
    EXPECT_EQ(parsed->not_transferred.at({PermissionSubject::Tab{"Tab1"}}),
              (NotTransferred{NotTransferred::UnrecognizedValue{"Visible"}}));
    // A missing visibility is different from an unknown one: it gives a grant with the default tab
    // value and leaves not_transferred alone.
    auto none = parse_permission_metadata(permission_set("<tabSettings><tab>T</tab></tabSettings>"), set_key());
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->grants.at({PermissionSubject::Tab{"T"}}), (PermissionGrant{PermissionGrant::TabVisibility{}}));
}

// The messages are compared in full, so this table fixes the exact wording of the reader's errors.
TEST(PermissionReader, FailuresNameTheDocument) {
    struct Case {
        std::string text;
        // Selects the key passed to the reader: true gives the profile "Admin", false gives the
        // permission set "Ops". It need not agree with the root in the text; one case pairs a
        // permission set root with a profile key on purpose.
        bool profile;
        std::string message;
    };
    const std::string ns(kNs);
    // Empty text, a lone comment, a root without the namespace and a root of the other kind share
    // one message. The cut at 60 characters ends two spaces into the line after the closing
    // editable tag, so the field element is missing entirely. "True" and "1" are both refused as
    // Booleans. In the duplicate tab case the first entry has an unknown word and the second a
    // known one, so duplicates are detected across grants and not_transferred together.
    const std::vector<Case> cases{
        {"", true, "Expected Profile metadata for Profile 'Admin'"},
        {"<?xml version=\"1.0\"?><!-- only a comment -->", true, "Expected Profile metadata for Profile 'Admin'"},
        {"<Profile></Profile>", true, "Expected Profile metadata for Profile 'Admin'"},
        {"<PermissionSet xmlns=\"" + ns + "\"/>", true, "Expected Profile metadata for Profile 'Admin'"},
        {"<Profile xmlns=\"" + ns + "\"><fieldPermissions><editable>true</editable>", true,
         "could not parse permission metadata: the document ended before its root element was closed"},
        {"<!DOCTYPE x [<!ENTITY a \"b\">]><Profile xmlns=\"" + ns + "\"/>", true,
         "doctype is not allowed in Profile 'Admin'"},
        {profile_document(field_block_permission_documents("Account.A__c", true, true).substr(0, 60) +
                          "<readable>true</readable></fieldPermissions>"),
         true, "Expected exactly one 'field' element in fieldPermissions"},
        {profile_document("<fieldPermissions><editable>true</editable><field>A.B</field></fieldPermissions>"), true,
         "Expected exactly one 'readable' element in fieldPermissions"},
        {profile_document("<fieldPermissions><editable>True</editable><field>A.B</field><readable>true</readable></"
                          "fieldPermissions>"),
         true, "Invalid 'editable' Boolean in Profile 'Admin'"},
        {profile_document(
             "<fieldPermissions><editable>1</editable><field>A.B</field><readable>true</readable></fieldPermissions>"),
         true, "Invalid 'editable' Boolean in Profile 'Admin'"},
        {profile_document(field_block_permission_documents("Account", true, true)), true,
         "Invalid fieldPermissions field key in Profile 'Admin'"},
        {profile_document(field_block_permission_documents("A.B.C", true, true)), true,
         "Invalid fieldPermissions field key in Profile 'Admin'"},
        {profile_document(field_block_permission_documents("A.", true, true)), true,
         "Invalid fieldPermissions field key in Profile 'Admin'"},
        {profile_document(field_block_permission_documents("A.B_", true, true)), true,
         "Invalid fieldPermissions field key in Profile 'Admin'"},
        {profile_document("<objectPermissions><object>Account</object></objectPermissions>"
                          "<objectPermissions><object>Account</object></objectPermissions>"),
         true, "Duplicate objectPermissions entry for Account in Profile 'Admin'"},
        {permission_set("<tabSettings><tab>T</tab><visibility>Bogus</visibility></tabSettings>"
                        "<tabSettings><tab>T</tab><visibility>None</visibility></tabSettings>"),
         false, "Duplicate tabSettings entry for T in PermissionSet 'Ops'"},
        {profile_document(
             "<tabSettings><tab>T</tab><visibility>Hidden</visibility><visibility>Hidden</visibility></tabSettings>"),
         true, "Expected at most one 'visibility' element"},
        {profile_document("<classAccesses><apexClass>1Bad</apexClass></classAccesses>"), true,
         "Invalid classAccesses name in Profile 'Admin'"},
        {profile_document("<tabSettings><tab>bad-name</tab></tabSettings>"), true,
         "Invalid tabVisibilities name in Profile 'Admin'"},
        {profile_document("<classAccesses><apexClass>A&nbsp;</apexClass></classAccesses>"), true,
         "unknown entity: nbsp"},
        {profile_document("<classAccesses/>"), true, "Expected exactly one 'apexClass' element in classAccesses"},
        {profile_document("<objectPermissions><object>A</object><allowRead>true</allowRead><allowRead>true</allowRead>"
                          "</objectPermissions>"),
         true, "Expected at most one 'allowRead' element"},
    };
    // The trace prints the document text, which is needed to tell the cases apart because several
    // of them expect the same message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_permission_metadata(c.text, c.profile ? profile_key() : set_key());
        // Stops the test at the first document that parses, because error() is meaningful just
        // when there is no value.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.message);
    }
    // Mismatched tags are compared by prefix, so the details after the colon may change without
    // breaking the test.
    auto bad_syntax = parse_permission_metadata(profile_document("<a></b>"), profile_key());
    ASSERT_FALSE(bad_syntax);
    EXPECT_TRUE(bad_syntax.error().starts_with("could not parse permission metadata: ")) << bad_syntax.error();
}

// The same unknown entity is an error inside an apexClass element. Here it sits in a section
// without a schema row, whose text is not resolved, so the document still parses.
TEST(PermissionReader, IgnoredElementsAreNotLookedAt) {
    auto parsed = parse_permission_metadata(profile_document("<userPermissions><name>A&nbsp;</name></userPermissions>"),
                                            profile_key());
    ASSERT_TRUE(parsed) << parsed.error();
}

// Two separate loads: nesting 100,000 levels deep, which would exhaust the stack if each level
// cost a recursive call, and a flat document of at least ten million bytes.
TEST(PermissionReader, DeepNestingAndLargeDocumentsNeverCrash) {
    std::string deep = std::string("<Profile xmlns=\"") + std::string(kNs) + "\">";
    for (int i = 0; i < 100'000; ++i) deep += "<a>";
    for (int i = 0; i < 100'000; ++i) deep += "</a>";
    deep += "</Profile>";
    EXPECT_TRUE(parse_permission_metadata(deep, profile_key()));
    std::string big;
    // The counter in the field name keeps the keys distinct; a repeated key would be reported as a
    // duplicate.
    for (int i = 0; big.size() < 10'000'000; ++i)
        big += field_block_permission_documents("Account.F" + std::to_string(i) + "__c", false, true);
    auto parsed = parse_permission_metadata(profile_document(big), profile_key());
    ASSERT_TRUE(parsed) << parsed.error();
    // A block with a five-digit counter is 157 bytes long, so ten million bytes hold roughly
    // 63,700 blocks. The bound of 50,000 leaves room for small changes to the block text.
    EXPECT_GT(parsed->grants.size(), 50'000u);
}

TEST(PermissionReader, ReadsFilesAndRefusesInvalidUtf8) {
    testing::TempDir dir;
    const auto path = dir.path() / "Admin.profile-meta.xml";
    {
        // Binary mode keeps the bytes as they are, and the file must be closed before the reader
        // opens it so that the buffered text has reached the disk.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // The byte 0xff cannot occur in UTF-8. It is placed in a description, which has no schema
        // row, to show that the encoding of the whole file is checked and not just that of the
        // sections read.
        const std::string text = profile_document("<description>\xff</description>");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    metadata::permissions::permission_reader::PermissionMetadataReader reader;
    auto read = reader.read(path, profile_key());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("permission metadata is not valid UTF-8: ")) << read.error();
    // A missing file comes back as an error value with its own prefix, so callers can tell it from
    // a decoding error.
    auto missing = reader.read(dir.path() / "none.xml", profile_key());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not read permission metadata: ")) << missing.error();
}

TEST(PermissionReader, CorpusPermissionSetsReadStrictly) {
    std::size_t read = 0;
    // This check has to come first: the directory iterator below throws when its directory does
    // not exist.
    if (!std::filesystem::exists(testing::corpus_dir())) AMBREL_SKIP_UNLESS_CI("corpus missing");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testing::corpus_dir())) {
        const auto name = entry.path().filename().string();
        const std::string suffix = ".permissionset-meta.xml";
        if (!name.ends_with(suffix)) continue;
        SCOPED_TRACE(entry.path().string());
        metadata::permissions::permission_reader::PermissionMetadataReader reader;
        // The key's name is the file name without the suffix, so
        // "dreamhouse.permissionset-meta.xml" is read under the name "dreamhouse".
        auto component = reader.read(entry.path(), set_key(name.substr(0, name.size() - suffix.size())));
        ASSERT_TRUE(component) << component.error();
        ++read;
    }
    // Without this, a corpus with no matching file would let the test pass without reading
    // anything.
    EXPECT_GT(read, 0u);
}

// ---- merger ----

PermissionMetadataComponent component(PermissionComponentKey key, std::string xml) {
    // Parsing has to finish before the text is moved into the result.
    auto parsed = parse_permission_metadata(xml, key);
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one. The failure is recorded, and the component is built with empty permissions so that the
    // caller can go on.
    EXPECT_TRUE(parsed) << parsed.error();
    return {key, {}, std::move(xml), parsed ? *parsed : metadata::permissions::permission_models::ParsedPermissions{}};
}

// Fields are selected with their definition rather than as bare subjects, because the merger
// treats required and formula fields differently. A formula with some text is enough to mark a
// field as a formula field.
domain::SelectedPermissions select_field(std::string object, std::string name, bool required = false,
                                         bool formula = false) {
    domain::SelectedPermissions selected;
    domain::CustomFieldDefinition definition;
    definition.key = {object, name};
    definition.required = required;
    if (formula) definition.attributes.formula = "1";
    selected.fields.emplace(definition.key, definition);
    return selected;
}

TEST(PermissionMerger, RefusesModeNoneAndForeignKeys) {
    PermissionMetadataMerger merger;
    const auto source = component(set_key("Admin"), permission_set(""));
    const auto target = component(profile_key("Admin"), profile_document(""));
    // Source and target differ in kind here as well, yet the error is about the mode, so the mode
    // is checked before the identity.
    auto none = merger.merge(source, target, {}, FlsMode::None);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "FLS mode does not transfer field-level security");
    // Both components are named "Admin"; a profile and a permission set with the same name still
    // do not match.
    auto mismatch = merger.merge(source, target, {}, FlsMode::All);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "Source and target permission components must share one identity");
    // The helper accepts this text because the reader does, so the refusal comes from the merger
    // itself.
    const auto self_closing = component(profile_key(), std::string("<Profile xmlns=\"") + std::string(kNs) + "\"/>");
    auto no_root = merger.merge(self_closing, self_closing, {}, FlsMode::All);
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error().message(), "permission metadata has no root element");
}

// The source grants read and the target grants read and edit. Additive takes the union, which is
// what the target already has; All takes the source's state and so removes edit.
TEST(PermissionMerger, AdditiveKeepsUnionAllRewrites) {
    PermissionMetadataMerger merger;
    const auto source = component(
        profile_key(), profile_document(field_block_permission_documents("Account.A__c", false, true) + "\n"));
    const auto target =
        component(profile_key(), profile_document(field_block_permission_documents("Account.A__c", true, true) + "\n"));
    const auto selected = select_field("Account", "A__c");
    auto additive = merger.merge(source, target, selected, FlsMode::Additive);
    ASSERT_TRUE(additive);
    // No component means there is nothing to write. The field is listed as unchanged, so the
    // caller can still account for it.
    EXPECT_FALSE(additive->component);
    EXPECT_EQ(additive->unchanged, std::set<PermissionSubject>{field("Account", "A__c")});
    auto all = merger.merge(source, target, selected, FlsMode::All);
    ASSERT_TRUE(all);
    ASSERT_TRUE(all->component);
    EXPECT_EQ(all->component->xml,
              profile_document(field_block_permission_documents("Account.A__c", false, true) + "\n"));
}

// A deploy leaves access that the document omits in place, so a revoked field keeps its block with
// both flags off.
TEST(PermissionMerger, RevokesWithFlagsOffInsertsAndKeepsTheRest) {
    PermissionMetadataMerger merger;
    // Stands for content outside the selection. The comment, the element and their whitespace have
    // to survive the merge byte for byte.
    const std::string rest = "\n    <!-- keep me -->\n    <userLicense>Salesforce</userLicense>\n";
    const auto source =
        component(profile_key(), profile_document(field_block_permission_documents("Account.B__c", true, true) + rest));
    const auto target = component(
        profile_key(), profile_document(field_block_permission_documents("Account.A__c", false, true) + rest));
    auto selected = select_field("Account", "A__c");
    // A selection is built for one field at a time, so the second one's map entry is moved into
    // the first. Both fields must be selected: A to be revoked, B to be added.
    selected.fields.merge(select_field("Account", "B__c").fields);
    auto merged = merger.merge(source, target, selected, FlsMode::All);
    ASSERT_TRUE(merged);
    ASSERT_TRUE(merged->component);
    // A keeps its position with both flags off, and B goes directly after the last existing block
    // of its section, ahead of the untouched rest.
    EXPECT_EQ(merged->component->xml,
              profile_document(field_block_permission_documents("Account.A__c", false, false) +
                               field_block_permission_documents("Account.B__c", true, true) + rest));
    // The revoked field stays in desired with an empty grant, so the intended state records that
    // access is off and does not merely lose the entry.
    EXPECT_EQ(merged->desired.at(field("Account", "A__c")), (PermissionGrant{PermissionGrant::FieldAccess{}}));
}

TEST(PermissionMerger, RevokesEveryKindByWritingItsFlagsOff) {
    PermissionMetadataMerger merger;
    struct Case {
        PermissionSubject subject;
        // The target's block before the merge. Its layout may differ from the merger's own.
        std::string granted;
        // The exact block expected afterwards. The class case starts on one line and ends on
        // several, which shows that a changed block is rewritten as a whole and not patched at its
        // flag.
        std::string revoked;
    };
    const std::vector<Case> cases{
        {{PermissionSubject::Object{"Account"}},
         "\n    <objectPermissions>\n        <allowCreate>true</allowCreate>\n        <allowDelete>true</allowDelete>\n"
         "        <allowEdit>true</allowEdit>\n        <allowRead>true</allowRead>\n"
         "        <modifyAllRecords>true</modifyAllRecords>\n        <object>Account</object>\n"
         "        <viewAllFields>true</viewAllFields>\n        <viewAllRecords>true</viewAllRecords>\n    "
         "</objectPermissions>",
         "\n    <objectPermissions>\n        <allowCreate>false</allowCreate>\n        "
         "<allowDelete>false</allowDelete>\n"
         "        <allowEdit>false</allowEdit>\n        <allowRead>false</allowRead>\n"
         "        <modifyAllRecords>false</modifyAllRecords>\n        <object>Account</object>\n"
         "        <viewAllFields>false</viewAllFields>\n        <viewAllRecords>false</viewAllRecords>\n    "
         "</objectPermissions>"},
        {{PermissionSubject::ApexClass{"Svc"}},
         "\n    <classAccesses><apexClass>Svc</apexClass><enabled>true</enabled></classAccesses>",
         "\n    <classAccesses>\n        <apexClass>Svc</apexClass>\n        <enabled>false</enabled>\n    "
         "</classAccesses>"},
        {{PermissionSubject::ApexPage{"Pg"}},
         "\n    <pageAccesses>\n        <apexPage>Pg</apexPage>\n        <enabled>true</enabled>\n    </pageAccesses>",
         "\n    <pageAccesses>\n        <apexPage>Pg</apexPage>\n        <enabled>false</enabled>\n    "
         "</pageAccesses>"},
    };
    const std::string rest = "\n    <userLicense>Salesforce</userLicense>\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject.api_name());
        domain::SelectedPermissions selected;
        selected.subjects.insert(c.subject);
        // The source has no block for the subject, which under mode All means that its access is
        // to be taken away.
        const auto source = component(profile_key(), profile_document(rest));
        const auto target = component(profile_key(), profile_document(c.granted + rest));
        auto merged = merger.merge(source, target, selected, FlsMode::All);
        ASSERT_TRUE(merged) << merged.error().message();
        ASSERT_TRUE(merged->component);
        EXPECT_EQ(merged->component->xml, profile_document(c.revoked + rest));
        // Reading the result back confirms that the written block is valid for the strict reader
        // and means no access, beyond matching the expected text.
        auto reread = parse_permission_metadata(merged->component->xml, profile_key());
        ASSERT_TRUE(reread) << reread.error();
        EXPECT_EQ(reread->grants.at(c.subject), metadata::permissions::permission_models::no_access_grant(c.subject));
        // Without a block in the target there is no access to take away, and nothing is written.
        const auto bare = component(profile_key(), profile_document(rest));
        auto untouched = merger.merge(source, bare, selected, FlsMode::All);
        ASSERT_TRUE(untouched);
        EXPECT_FALSE(untouched->component);
    }
}

// The target has no object section. The new block must land between the class section and the
// license, which follows from the section order and not from the end of the document.
TEST(PermissionMerger, PlacesNewSectionsByTheOrderTable) {
    PermissionMetadataMerger merger;
    domain::SelectedPermissions selected;
    selected.subjects.insert({PermissionSubject::Object{"Account"}});
    PermissionGrant::ObjectAccess read;
    read.read = true;
    const auto source = component(
        profile_key(),
        profile_document("<objectPermissions><allowRead>true</allowRead><object>Account</object></objectPermissions>"));
    const auto target = component(
        profile_key(),
        profile_document("\n    <classAccesses><apexClass>A</apexClass><enabled>true</enabled></classAccesses>\n "
                         "   <userLicense>Salesforce</userLicense>\n"));
    auto merged = merger.merge(source, target, selected, FlsMode::Additive);
    ASSERT_TRUE(merged);
    ASSERT_TRUE(merged->component);
    // The source names one flag, but the inserted block spells out the others as false. The
    // children follow the merger's fixed order too: the source's two elements end up separated by
    // modifyAllRecords.
    EXPECT_EQ(merged->component->xml,
              profile_document(
                  "\n    <classAccesses><apexClass>A</apexClass><enabled>true</enabled></classAccesses>\n"
                  "    <objectPermissions>\n        <allowCreate>false</allowCreate>\n        "
                  "<allowDelete>false</allowDelete>\n"
                  "        <allowEdit>false</allowEdit>\n        <allowRead>true</allowRead>\n"
                  "        <modifyAllRecords>false</modifyAllRecords>\n        <object>Account</object>\n"
                  "        <viewAllFields>false</viewAllFields>\n        <viewAllRecords>false</viewAllRecords>\n"
                  "    </objectPermissions>\n    <userLicense>Salesforce</userLicense>\n"));
    EXPECT_EQ(merged->desired.at({PermissionSubject::Object{"Account"}}), (PermissionGrant{read}));
}

TEST(PermissionMerger, RequiredAndFormulaFields) {
    PermissionMetadataMerger merger;
    const auto source =
        component(profile_key(), profile_document(field_block_permission_documents("Account.A__c", true, true)));
    const auto target = component(profile_key(), profile_document(""));
    // The source grants the field and the target lacks it, but a required field is reported
    // separately and no block is written for it.
    auto required = merger.merge(source, target, select_field("Account", "A__c", true), FlsMode::All);
    ASSERT_TRUE(required);
    EXPECT_EQ(required->required_fields, std::set<PermissionSubject>{field("Account", "A__c")});
    EXPECT_FALSE(required->component);
    // Edit is dropped for a formula field although the source grants it: read and edit in the
    // source become read alone in the target.
    auto formula = merger.merge(source, target, select_field("Account", "A__c", false, true), FlsMode::All);
    ASSERT_TRUE(formula);
    ASSERT_TRUE(formula->component);
    EXPECT_NE(formula->component->xml.find("<editable>false</editable>"), std::string::npos);
    EXPECT_EQ(formula->desired.at(field("Account", "A__c")),
              (PermissionGrant{PermissionGrant::FieldAccess{true, false}}));
}

// The source is empty, so mode All wants access to all four subjects gone. T and Small have target
// blocks that can be switched off, Absent has no block to change, and Big is the default record
// type.
TEST(PermissionMerger, TabsAndRecordTypesAreRewrittenNotRemoved) {
    PermissionMetadataMerger merger;
    domain::SelectedPermissions selected;
    selected.subjects.insert({PermissionSubject::Tab{"T"}});
    selected.subjects.insert({PermissionSubject::Tab{"Absent"}});
    selected.subjects.insert({PermissionSubject::RecordType{"Account", "Big"}});
    selected.subjects.insert({PermissionSubject::RecordType{"Account", "Small"}});
    const auto source = component(set_key(), permission_set(""));
    const auto target = component(
        set_key(),
        permission_set("\n    <recordTypeVisibilities><default>true</default><recordType>Account.Big</recordType>"
                       "<visible>true</visible></recordTypeVisibilities>"
                       "\n    <recordTypeVisibilities><default>false</default><recordType>Account.Small</recordType>"
                       "<visible>true</visible></recordTypeVisibilities>"
                       "\n    <tabSettings><tab>T</tab><visibility>Visible</visibility></tabSettings>\n"));
    auto merged = merger.merge(source, target, selected, FlsMode::All);
    ASSERT_TRUE(merged);
    // A default record type is not hidden. It is reported with its reason, and the rest of the
    // merge still goes ahead.
    EXPECT_EQ(merged->not_transferred.at({PermissionSubject::RecordType{"Account", "Big"}}),
              (NotTransferred{NotTransferred::DefaultRecordType{}}));
    ASSERT_TRUE(merged->component);
    const std::string& xml = merged->component->xml;
    EXPECT_NE(xml.find("<tab>T</tab>\n        <visibility>None</visibility>"), std::string::npos) << xml;
    // A tab without a target block has nothing to take away, so its name must not turn up in the
    // output.
    EXPECT_EQ(xml.find("Absent"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<default>false</default>\n        <recordType>Account.Small</recordType>\n        "
                       "<visible>false</visible>"),
              std::string::npos)
        << xml;
}

TEST(PermissionMerger, CDataKeysAreFoundAndPrefixedDocumentsStayInTheNamespace) {
    PermissionMetadataMerger merger;
    domain::SelectedPermissions selected;
    selected.subjects.insert({PermissionSubject::ApexClass{"Svc"}});
    selected.subjects.insert({PermissionSubject::ApexPage{"Pg"}});
    const std::string ns(kNs);
    // The class name is in CDATA and the elements carry a prefix, while the source uses neither.
    // The keys must still match, or a second block for Svc would be added.
    const std::string target_text = "<m:Profile xmlns:m=\"" + ns +
                                    "\">\n  <m:classAccesses><m:apexClass><![CDATA[Svc]]></m:apexClass>"
                                    "<m:enabled>false</m:enabled></m:classAccesses>\n</m:Profile>";
    const auto target = component(profile_key(), target_text);
    const auto source =
        component(profile_key(), profile_document("<classAccesses><apexClass>Svc</apexClass><enabled>true</enabled>"
                                                  "</classAccesses><pageAccesses><apexPage>Pg</apexPage>"
                                                  "<enabled>true</enabled></pageAccesses>"));
    auto merged = merger.merge(source, target, selected, FlsMode::All);
    ASSERT_TRUE(merged);
    ASSERT_TRUE(merged->component);
    // New elements take over the target's prefix, since unprefixed ones would fall outside the
    // namespace here. Children are indented four spaces deeper than their block: the block sits at
    // two spaces, so they start at six. The rewritten key is plain text without CDATA.
    EXPECT_EQ(merged->component->xml,
              "<m:Profile xmlns:m=\"" + ns +
                  "\">\n  <m:classAccesses>\n      <m:apexClass>Svc</m:apexClass>\n      <m:enabled>true</m:enabled>\n"
                  "  </m:classAccesses>\n  <m:pageAccesses>\n      <m:apexPage>Pg</m:apexPage>\n"
                  "      <m:enabled>true</m:enabled>\n  </m:pageAccesses>\n</m:Profile>");
    auto reread = parse_permission_metadata(merged->component->xml, profile_key());
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->grants.size(), 2u);
}

// XML allows whitespace before the closing bracket of an end tag. Such tags come out in their
// plain form throughout the document, including on elements the merge does not otherwise change.
TEST(PermissionMerger, EndTagsWithSpacesAreWrittenFromTheirNames) {
    PermissionMetadataMerger merger;
    domain::SelectedPermissions selected;
    selected.subjects.insert({PermissionSubject::ApexClass{"B"}});
    const std::string ns(kNs);
    const std::string target_text =
        "<Profile xmlns=\"" + ns +
        "\">\n    <classAccesses><apexClass>A</apexClass ><enabled>true</enabled></classAccesses >"
        "\n    <custom>true</custom  >\n</Profile >\n";
    const auto target = component(profile_key(), target_text);
    const auto source =
        component(profile_key(), profile_document("<classAccesses><apexClass>B</apexClass><enabled>true</enabled>"
                                                  "</classAccesses>"));
    auto merged = merger.merge(source, target, selected, FlsMode::Additive);
    ASSERT_TRUE(merged);
    ASSERT_TRUE(merged->component);
    // Block A keeps its one-line layout, and B is inserted after it in the merger's own layout,
    // before the custom element.
    EXPECT_EQ(merged->component->xml,
              "<Profile xmlns=\"" + ns +
                  "\">\n    <classAccesses><apexClass>A</apexClass><enabled>true</enabled></classAccesses>"
                  "\n    <classAccesses>\n        <apexClass>B</apexClass>\n        <enabled>true</enabled>\n"
                  "    </classAccesses>\n    <custom>true</custom>\n</Profile>\n");
}

TEST(PermissionMerger, HostileTargetsGiveTheirErrorNeverAPartialDocument) {
    PermissionMetadataMerger merger;
    domain::SelectedPermissions selected;
    selected.subjects.insert({PermissionSubject::ApexClass{"B"}});
    const auto source =
        component(profile_key(), profile_document("<classAccesses><apexClass>B</apexClass><enabled>true</enabled>"
                                                  "</classAccesses>"));
    const std::string ns(kNs);
    struct Case {
        std::string text;
        std::string message;
    };
    // The errors arise at different stages: the doctype, the unclosed root and the absent root
    // concern structure, while the invalid byte inside a comment is reported when the result is
    // serialized.
    const std::vector<Case> cases{
        {"<!DOCTYPE Profile [<!ENTITY x \"y\">]><Profile xmlns=\"" + ns + "\"></Profile>",
         "doctype is not allowed in Profile 'Admin'"},
        {"<Profile xmlns=\"" + ns + "\"><a>", "permission metadata root is not closed"},
        {"<!-- nothing -->", "permission metadata has no root element"},
        {"<Profile xmlns=\"" + ns + "\"><!-- \xff --></Profile>", "serialized permission metadata is not UTF-8: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Built directly and not through the helper, because the reader refuses such texts and the
        // helper would record a failure. The parsed permissions stay empty.
        const PermissionMetadataComponent target{profile_key(), {}, c.text, {}};
        auto merged = merger.merge(source, target, selected, FlsMode::All);
        ASSERT_FALSE(merged);
        // Compared by prefix, since the UTF-8 message goes on after its colon.
        EXPECT_TRUE(merged.error().message().starts_with(c.message)) << merged.error().message();
    }
    // An unknown entity in a key adds nothing, so the block is not found and a new one is added.
    // clang-format off
    const PermissionMetadataComponent odd{profile_key(), {}, "<Profile xmlns=\"" + ns +
        "\"><classAccesses><apexClass>B&odd;</apexClass><enabled>false</enabled></classAccesses></Profile>", {}};
    // clang-format on
    auto merged = merger.merge(source, odd, selected, FlsMode::All);
    ASSERT_TRUE(merged) << merged.error().message();
    ASSERT_TRUE(merged->component);
    // A 10 MB target merges like any other.
    std::string big;
    for (int i = 0; big.size() < 10'000'000; ++i)
        big += field_block_permission_documents("Account.F" + std::to_string(i) + "__c", false, true);
    // The fields in this target are not selected, so the merge has to carry them all through while
    // it adds one class block.
    const auto large = component(profile_key(), profile_document(big));
    auto large_merge = merger.merge(source, large, selected, FlsMode::All);
    ASSERT_TRUE(large_merge);
    ASSERT_TRUE(large_merge->component);
    // The target body alone is at least ten million bytes, so a smaller result would mean that
    // content was lost.
    EXPECT_GT(large_merge->component->xml.size(), 10'000'000u);
}

TEST(PermissionMerger, CorpusMergeWithoutChangeYieldsNothing) {
    if (!std::filesystem::exists(testing::corpus_dir())) AMBREL_SKIP_UNLESS_CI("corpus missing");
    const auto path = testing::corpus_dir() /
                      "dreamhouse-lwc/force-app/main/default/permissionsets/dreamhouse.permissionset-meta.xml";
    metadata::permissions::permission_reader::PermissionMetadataReader reader;
    auto doc = reader.read(path, set_key("dreamhouse"));
    ASSERT_TRUE(doc) << doc.error();
    domain::SelectedPermissions selected;
    for (const auto& [subject, grant] : doc->permissions.grants) {
        // Fields are selected through the fields map with a definition, which a parsed document
        // does not provide, so they are left out of the selection.
        if (std::holds_alternative<PermissionSubject::Field>(subject.value)) continue;
        selected.subjects.insert(subject);
    }
    PermissionMetadataMerger merger;
    // Source and target are the same document, so an output here would mean that the merger
    // rewrites blocks whose access has not changed.
    auto same = merger.merge(*doc, *doc, selected, FlsMode::All);
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->component);
    // Taking one class's access away changes only that block, which stays with its flag off.
    auto target = *doc;
    auto source = *doc;
    PermissionSubject changed;
    for (const auto& [subject, grant] : source.permissions.grants) {
        // Overwritten on each match, so it ends up as the last class in the map's order. With no
        // class at all it keeps its default value, which the assertion below catches.
        if (std::holds_alternative<PermissionSubject::ApexClass>(subject.value)) changed = subject;
    }
    // The corpus's permission set grants class access; a change of the corpus that drops it must show here.
    ASSERT_TRUE(std::holds_alternative<PermissionSubject::ApexClass>(changed.value))
        << "the corpus's permission set has no class block";
    // Just the parsed grant is removed; the source's XML still contains the block. The test
    // therefore depends on the merger taking the source's access from the parsed permissions and
    // not from the text.
    source.permissions.grants.erase(changed);
    auto merged = merger.merge(source, target, selected, FlsMode::All);
    ASSERT_TRUE(merged);
    ASSERT_TRUE(merged->component);
    auto reread = parse_permission_metadata(merged->component->xml, target.key);
    ASSERT_TRUE(reread) << reread.error();
    // Starts from the full target map, unselected fields included, and switches off one class.
    // Comparing whole maps catches a side effect on any other grant.
    auto expected = target.permissions.grants;
    expected.insert_or_assign(changed, PermissionGrant{PermissionGrant::Enabled{false}});
    EXPECT_EQ(reread->grants, expected);
}

}  // namespace
}  // namespace ambrel
