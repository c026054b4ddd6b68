/*
 * Checks how custom object and custom field definitions are read from a source tree laid out as
 * objects/<object>/ with an optional fields folder. The shared helpers that pull child texts out
 * of a document, normalise them and parse whole numbers are tested directly first. The reader
 * tests then build a tree, run a reader over it and compare the definitions, which come back in
 * byte order of their names, or the one error that replaces the whole result. Entries that are
 * links, FIFOs or of the wrong type are mixed in to show that they are passed over. The final test
 * calls the low-level file read on such entries directly.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/readers/custom_field_reader.hpp"
#include "metadata/readers/object_reader.hpp"
#include "metadata/readers/source_folder.hpp"
#include "support/source_tree.hpp"

namespace ambrel::metadata {
namespace {

using ambrel::testing::names_of;
using metadata_types::MetadataType;
using testing::attribute_texts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::metadata_document;
using testing::SourceTree;

// This helper and the next differ just in the root element name, so using one where the other
// belongs gives a well-formed document with the wrong root.
std::string object_document(std::string_view body) { return metadata_document("CustomObject", body); }
std::string field_document(std::string_view body) { return metadata_document("CustomField", body); }

// ---------------------------------------------------------------------------------------------
// The shared child-text parser
// ---------------------------------------------------------------------------------------------

TEST(ChildTextsInNamespace, RootNamespaceAndWantedSetAreParameters) {
    // A view list, so the strings must outlive the call; literals do. Elements outside this list
    // do not get into the result.
    const std::vector<std::string_view> wanted = {"label", "status"};
    const auto texts = readers::object_reader::parse_child_texts_in_namespace(
        "<Flow xmlns=\"urn:x\"><label> A </label><status/><other>o</other><status>late</status></Flow>", "p", "Flow",
        "urn:x", wanted);
    ASSERT_TRUE(texts.has_value()) << texts.error().message();
    // Outer white space is trimmed: " A " becomes "A".
    EXPECT_EQ(texts->at("label"), "A");
    // The first occurrence wins even when it is empty, so the later "late" does not replace it. An
    // empty element still gives an entry.
    EXPECT_EQ(texts->at("status"), "");
    EXPECT_FALSE(texts->contains("other"));

    // The root is called Flow here too, but its namespace is not urn:x. The namespace is part of
    // the match, and the message names just the expected element.
    const auto wrong = readers::object_reader::parse_child_texts_in_namespace(metadata_document("Flow", ""), "p.xml",
                                                                              "Flow", "urn:x", wanted);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), FieldReadError::invalid("p.xml", "root element must be Flow"));
}

TEST(ChildTextsInNamespace, NormalisationAndReferences) {
    // CR LF and a lone CR both become a line feed, and white space at both ends is removed,
    // including U+3000. Line breaks between the letters survive.
    EXPECT_EQ(readers::object_reader::normalize_text("\r\n a\r\nb\rc \u3000"), "a\nb\nc");
    EXPECT_EQ(readers::object_reader::normalize_text(""), "");
    const std::vector<std::string_view> wanted = {"label"};
    // The text of one element is joined from its pieces: the CDATA content "<b>" literally, &amp;
    // as an ampersand, &#65; as the letter A, and the text of the nested element without its tags.
    const auto texts = readers::object_reader::parse_child_texts_in_namespace(
        object_document("<label><![CDATA[<b>]]>&amp;&#65;<x>nested</x></label>"), "p", "CustomObject",
        testing::kMetadataNs, wanted);
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(texts->at("label"), "<b>&Anested");
    // parse_error is another way to build the same error value that the readers return.
    EXPECT_EQ(readers::object_reader::parse_error("p", "why"), FieldReadError::invalid("p", "why"));
}

// ---------------------------------------------------------------------------------------------
// Custom object reader
// ---------------------------------------------------------------------------------------------

TEST(CustomObjectReader, AttributeOrderOfTheThreeTypes) {
    SourceTree tree;
    // One file is read as three types in turn. The __mdt ending does not tie it to custom
    // metadata: what decides the attribute list is the type passed to read.
    tree.file("objects/Thing__mdt/Thing__mdt.object-meta.xml",
              object_document("<visibility>Public</visibility><label>Thing</label><description>\r\n d1\r\n d2 "
                              "</description><enableHistory>true</enableHistory><enableHistory>false</enableHistory>"
                              "<eventType>HighVolume</eventType>"));
    struct Case {
        MetadataType type;
        // Expected texts by position, so a reordered or added attribute shifts the later entries
        // and fails the comparison.
        std::vector<std::string> values;
    };
    // What attribute_texts gives for an attribute whose element is missing. It differs from the
    // empty string, which stands for an element that is present and empty.
    const std::string a = "<absent>";
    // Twenty, four and six attributes for the same document. enableHistory appears twice and the
    // first value, "true", is kept. The description "\r\n d1\r\n d2 " becomes "d1\n d2": trimmed
    // outside, with the inner space kept. The platform event has no place for visibility, and the
    // other two have none for eventType.
    const Case cases[] = {
        {MetadataType::CustomObject,
         {"Thing", a, "d1\n d2", a, a, "true", a, a, a, a, a, a, a, a, a, a, a, a, "Public", a}},
        {MetadataType::CustomMetadataType, {"Thing", a, "d1\n d2", "Public"}},
        {MetadataType::PlatformEvent, {"Thing", a, "d1\n d2", a, "HighVolume", a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.wire_id());
        const auto read = readers::CustomObjectMetadataReader::read(c.type, tree.root());
        ASSERT_TRUE(read.has_value()) << read.error().message();
        // Stops the test before front() is called on a list that might be empty.
        ASSERT_EQ(read->size(), 1u);
        EXPECT_EQ(read->front().key.metadata_type, c.type);
        EXPECT_EQ(attribute_texts(read->front()), c.values);
        EXPECT_EQ(read->front().source_path, tree.root() / "objects/Thing__mdt/Thing__mdt.object-meta.xml");
    }
}

TEST(CustomObjectReader, FoldersNamesAndSkips) {
    SourceTree tree;
    const std::string plain = object_document("<label/>");
    // Ten folders with matching files, of which seven are returned. The three names with an ns__
    // prefix are left out, while Mine__c, which has a suffix but no prefix, and the name with a
    // dot are kept.
    for (const char* name : {"alpha", "Zeta", "Ab", "A_b", "Account", "Mine__c", "ns__Pkg__c", "ns__Pkg__mdt",
                             "ns__Evt__e", "Dotted.Name"}) {
        tree.file(std::string("objects/") + name + "/" + name + ".object-meta.xml", plain);
    }
    tree.file("objects/Other/Wrong.object-meta.xml", plain);  // definition named after another folder
    tree.folder("objects/Dir/Dir.object-meta.xml");           // definition is a folder
    tree.file("real/Real.object-meta.xml", plain);
    tree.folder("objects/Linked");
    // The folder is real but its definition is a link, and it is skipped although the link leads
    // to a valid document.
    tree.link("objects/Linked/Linked.object-meta.xml", tree.root() / "real/Real.object-meta.xml");
    tree.link("objects/LinkedFolder", tree.root() / "objects/Account");
    // A file lying directly in objects, with no folder of its own, is not a definition.
    tree.file("objects/loose.object-meta.xml", plain);
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a reader that
    // opened it plainly would hang the test.
    tree.fifo("objects/Fifo/Fifo.object-meta.xml");

    const auto read = readers::CustomObjectMetadataReader::read(MetadataType::CustomObject, tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // Byte order again: A_b, Ab, Account follow from _ (0x5F), b (0x62) and c (0x63), and small
    // letters come after capitals.
    EXPECT_THAT(names_of(*read), ElementsAre("A_b", "Ab", "Account", "Dotted.Name", "Mine__c", "Zeta", "alpha"));
    EXPECT_EQ(attribute_texts(read->front())[0], "");  // empty label: empty text, not absent
}

TEST(CustomObjectReader, ErrorsEndTheRead) {
    // A tree without an objects folder is a success with no definitions, not an error.
    SourceTree none;
    auto empty = readers::CustomObjectMetadataReader::read(MetadataType::CustomObject, none.root());
    ASSERT_TRUE(empty.has_value());
    EXPECT_THAT(*empty, IsEmpty());

    SourceTree tree;
    tree.file("objects/A/A.object-meta.xml", object_document(""));
    // The bad document sits between two good ones. The result holds either a list or an error, so
    // the definition already read from A is not handed back.
    const auto bad = tree.file("objects/B/B.object-meta.xml", field_document(""));
    tree.file("objects/C/C.object-meta.xml", object_document(""));
    const auto read = readers::CustomObjectMetadataReader::read(MetadataType::CustomObject, tree.root());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), FieldReadError::invalid(bad, "root element must be CustomObject"));
}

// ---------------------------------------------------------------------------------------------
// Custom field reader
// ---------------------------------------------------------------------------------------------

TEST(ParseOptionalI32, Reasons) {
    struct Case {
        // No value means that the element is missing, which is different from an element with
        // empty text: the first parses to nothing, the second is an error.
        std::optional<std::string> text;
        std::optional<std::int32_t> value;
        // Empty when parsing should succeed; otherwise the full reason, starting with the name of
        // the element.
        std::string reason;
    };
    // Both ends of the 32-bit range are accepted and one step beyond each is refused with its own
    // wording. A value too big even for 64 bits gets the same "too large" reason. A sign without
    // digits is an invalid digit, not empty input. The two-byte case is U+0663, a digit outside
    // ASCII, and it is refused.
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {"255", 255, ""},
        {"+7", 7, ""},
        {"-2147483648", INT32_MIN, ""},
        {"2147483647", INT32_MAX, ""},
        {"007", 7, ""},
        {"", std::nullopt, "invalid length: cannot parse integer from empty string"},
        {"2.5", std::nullopt, "invalid length: invalid digit found in string"},
        {"-", std::nullopt, "invalid length: invalid digit found in string"},
        {"+", std::nullopt, "invalid length: invalid digit found in string"},
        {"1 2", std::nullopt, "invalid length: invalid digit found in string"},
        {"\xD9\xA3", std::nullopt, "invalid length: invalid digit found in string"},
        {"2147483648", std::nullopt, "invalid length: number too large to fit in target type"},
        {"99999999999999999999", std::nullopt, "invalid length: number too large to fit in target type"},
        {"-2147483649", std::nullopt, "invalid length: number too small to fit in target type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        readers::field_reader::ChildTexts texts;
        if (c.text) texts.emplace("length", *c.text);
        const auto parsed = readers::field_reader::parse_optional_i32(texts, "length", "f.xml");
        if (c.reason.empty()) {
            ASSERT_TRUE(parsed.has_value());
            // Compares optionals, so the missing element must give a success that holds no value,
            // not zero.
            EXPECT_EQ(*parsed, c.value);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), FieldReadError::invalid("f.xml", c.reason));
        }
    }
}

TEST(CustomFieldReader, ReadsDefinitionsInNameOrder) {
    SourceTree tree;
    // Numbers are written with surrounding blanks and line feeds, which are trimmed before
    // parsing. There are two labels, of which the first counts.
    tree.file("objects/Account/fields/Amount__c.field-meta.xml",
              field_document("<type>Number</type><precision> 18 </precision><scale>\n2\n</scale><label>A&amp;B</label>"
                             "<label>second</label><required>true</required><formula><![CDATA[a < b]]></formula>"
                             "<defaultValue/><referenceTo>Contact</referenceTo>"));
    // Nothing stands before the suffix, yet the file is read: its field name is empty, which gives
    // the key "Account." below.
    tree.file("objects/Account/fields/.field-meta.xml", field_document(""));
    // The suffix is matched with its letter case, so this file is passed over.
    tree.file("objects/Account/fields/Other.FIELD-meta.xml", field_document(""));
    tree.file("objects/Account/fields/Other.txt", "x");
    // A file of zero bytes counts as a definition without attributes, not as a malformed document.
    tree.file("objects/Account/fields/Empty__c.field-meta.xml", "");
    tree.link("objects/Account/fields/Linked__c.field-meta.xml",
              tree.root() / "objects/Account/fields/Empty__c.field-meta.xml");
    tree.fifo("objects/Account/fields/Fifo__c.field-meta.xml");
    // Expected as an object separate from Account, so the test needs a file system that
    // distinguishes letter case.
    tree.file("objects/account/fields/lower__c.field-meta.xml", field_document("<label>\r\n l1\r\n l2\r\n</label>"));
    // Names with an ns__ prefix are kept here, unlike in the object reader.
    tree.file("objects/ns__Pkg__c/fields/ns__F__c.field-meta.xml", field_document(""));
    tree.folder("objects/NoFields");
    // A plain file in the place of the fields folder is ignored without an error.
    tree.file("objects/Contact/fields", "a file, not a folder");
    // A linked object folder is not followed, so the fields of Account do not show up again under
    // Linked.
    tree.link("objects/Linked", tree.root() / "objects/Account");

    const auto read = readers::CustomFieldMetadataReader::read(tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    std::vector<std::string> keys;
    for (const auto& definition : *read) {
        keys.push_back(definition.key.object_api_name + "." + definition.key.field_api_name);
    }
    EXPECT_THAT(keys, ElementsAre("Account.", "Account.Amount__c", "Account.Empty__c", "account.lower__c",
                                  "ns__Pkg__c.ns__F__c"));
    // Index 1, because the field with the empty name sorts first.
    const domain::CustomFieldDefinition& amount = (*read)[1];
    EXPECT_EQ(amount.attributes.field_type, "Number");
    EXPECT_EQ(amount.attributes.precision, 18);
    EXPECT_EQ(amount.attributes.scale, 2);
    // No length element in the document, so no value; compare the empty defaultValue below, which
    // gives empty text.
    EXPECT_EQ(amount.attributes.length, std::nullopt);
    EXPECT_EQ(amount.attributes.label, "A&B");
    EXPECT_EQ(amount.attributes.formula, "a < b");
    EXPECT_EQ(amount.attributes.default_value, "");
    EXPECT_EQ(amount.attributes.reference_to, "Contact");
    EXPECT_TRUE(amount.required);
    EXPECT_EQ(amount.source_path, tree.root() / "objects/Account/fields/Amount__c.field-meta.xml");
    const domain::CustomFieldDefinition& empty = (*read)[2];
    EXPECT_EQ(empty.attributes, domain::FieldAttributes{});
    EXPECT_FALSE(empty.required);
    // The outer line breaks and the first indent are trimmed, and the inner CR LF becomes a line
    // feed with the space after it kept.
    EXPECT_EQ((*read)[3].attributes.label, "l1\n l2");
}

TEST(CustomFieldReader, DocumentFailures) {
    struct Case {
        std::string name;
        std::string document;
        std::string reason;
    };
    // Each reason is the expected beginning of the message. The flag is sensitive to letter case,
    // so TRUE is refused. The byte 0xC3 starts a two-byte UTF-8 sequence that the following "<"
    // does not complete.
    const Case cases[] = {
        {"required in capitals", field_document("<required>TRUE</required>"), "invalid required flag: TRUE"},
        {"empty length", field_document("<length></length>"), "invalid length: cannot parse integer from empty string"},
        {"scale 2.5", field_document("<scale>2.5</scale>"), "invalid scale: invalid digit found in string"},
        {"precision too large", field_document("<precision>3000000000</precision>"),
         "invalid precision: number too large to fit in target type"},
        {"wrong root", object_document(""), "root element must be CustomField"},
        {"no namespace", "<CustomField/>", "root element must be CustomField"},
        {"doctype", "<!DOCTYPE CustomField>" + field_document(""), "doctype is not allowed"},
        {"unknown entity in a wanted element", field_document("<label>&nbsp;</label>"), "unknown entity: nbsp"},
        {"not UTF-8", field_document("<label>\xC3</label>"), "metadata is not valid UTF-8: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree per case, with good definitions before and after the bad one, so the error
        // has to name the right file out of three.
        SourceTree tree;
        tree.file("objects/A/fields/Good__c.field-meta.xml", field_document(""));
        const auto path = tree.file("objects/B/fields/Bad__c.field-meta.xml", c.document);
        tree.file("objects/C/fields/Good__c.field-meta.xml", field_document(""));
        const auto read = readers::CustomFieldMetadataReader::read(tree.root());
        ASSERT_FALSE(read.has_value());
        // A pointer to the invalid-document form of the error, null for the other form, hence the
        // check before it is used.
        const auto* invalid = read.error().invalid_form();
        ASSERT_NE(invalid, nullptr);
        EXPECT_EQ(invalid->path, path);
        // Compared by its beginning because the UTF-8 reason goes on with further text after the
        // colon.
        EXPECT_TRUE(invalid->reason.starts_with(c.reason)) << invalid->reason;
    }
    SourceTree tree;
    // The same unknown entity that fails in a wanted label is accepted here, because this label
    // lies inside valueSet and is not a direct child of the root.
    tree.file("objects/A/fields/F.field-meta.xml", field_document("<valueSet><label>&nbsp;</label></valueSet>"));
    EXPECT_TRUE(readers::CustomFieldMetadataReader::read(tree.root()).has_value());
}

TEST(SourceFolder, AFileSwappedForAFifoLinkOrFolderReadsAsUnreadableWithoutBlocking) {
    SourceTree tree;
    tree.fifo("fields/F.field-meta.xml");
    tree.file("real.txt", "x");
    tree.link("fields/L.field-meta.xml", tree.root() / "real.txt");
    tree.folder("fields/D.field-meta.xml");
    for (const char* name : {"F", "L", "D"}) {
        SCOPED_TRACE(name);
        // Called on the path directly, without the folder listing that would have skipped these
        // entries. This is the state after a regular file was listed and then exchanged before it
        // was opened.
        const auto text = readers::source_folder::read_text(
            tree.root() / "fields" / (std::string(name) + ".field-meta.xml"), "Could not read custom field metadata");
        ASSERT_FALSE(text.has_value());
        // Not the invalid-document form: the content was not judged, and the message is the text
        // passed by the caller.
        EXPECT_EQ(text.error().invalid_form(), nullptr);
        EXPECT_EQ(text.error().message(), "Could not read custom field metadata");
    }
    const auto bom = tree.file("bom.xml", "\xEF\xBB\xBFx");
    // The three bytes of a UTF-8 byte order mark stay in the returned text; this step does not
    // strip them.
    EXPECT_EQ(readers::source_folder::read_text(bom, "m"), "\xEF\xBB\xBFx");
}

}  // namespace
}  // namespace ambrel::metadata
