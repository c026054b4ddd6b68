/*
 * Checks two ways of reading a custom field document. Reading the tracking toggles gives two
 * booleans, so a document that cannot be parsed reads as both false. Collecting child texts gives
 * a map from element name to normalised text, or an error with the path and the reason. Both take
 * direct children of a CustomField root. One builder wraps a body in a valid root, while cases
 * about the root itself or about columns write the whole text.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "metadata/readers/custom_field_reader.hpp"
#include "support/documents.hpp"

namespace ambrel::metadata::readers::field_reader {
namespace {

using ambrel::testing::kNs;

std::string field_document(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomField xmlns=\"" + std::string(kNs) + "\">\n" +
           std::string(body) + "\n</CustomField>\n";
}

struct ToggleCase {
    std::string_view name;
    std::string document;
    // The order is trackHistory, then trackFeedHistory: the case with history alone expects true,
    // false.
    TrackingToggles expected;
};

// The text is decoded and trimmed and must then be exactly true in lower case. Of two trackHistory
// elements the first counts, so false followed by true reads as false. Errors are not reported: a
// doctype, a mismatched end tag or an unknown entity inside the element leaves both toggles false,
// even though the element contains the text true.
TEST(TrackingToggles, AreTrueOnlyForTheTextTrue) {
    const ToggleCase cases[] = {
        {"history only", field_document("<trackHistory>true</trackHistory>"), {true, false}},
        {"both",
         field_document("<trackFeedHistory>true</trackFeedHistory><trackHistory>true</trackHistory>"),
         {true, true}},
        {"feed only",
         field_document("<trackHistory>false</trackHistory><trackFeedHistory>true</trackFeedHistory>"),
         {false, true}},
        {"capitalised", field_document("<trackHistory>True</trackHistory>"), {false, false}},
        {"white space and CR LF around", field_document("<trackHistory>\r\n  true \r\n</trackHistory>"), {true, false}},
        {"CDATA", field_document("<trackHistory><![CDATA[true]]></trackHistory>"), {true, false}},
        {"built from a reference", field_document("<trackHistory>&#116;rue</trackHistory>"), {true, false}},
        {"empty element", field_document("<trackHistory/>"), {false, false}},
        {"first occurrence wins",
         field_document("<trackHistory>false</trackHistory><trackHistory>true</trackHistory>"),
         {false, false}},
        {"nested deeper", field_document("<valueSet><trackHistory>true</trackHistory></valueSet>"), {false, false}},
        {"other namespace", field_document("<x:trackHistory xmlns:x='urn:x'>true</x:trackHistory>"), {false, false}},
        {"undeclared prefix", field_document("<m:trackHistory>true</m:trackHistory>"), {false, false}},
        {"prefixed in the namespace",
         "<m:CustomField xmlns:m=\"" + std::string(kNs) + "\"><m:trackHistory>true</m:trackHistory></m:CustomField>",
         {true, false}},
        {"malformed XML", field_document("<trackHistory>true</trackFeedHistory>"), {false, false}},
        {"wrong root",
         "<CustomObject xmlns=\"" + std::string(kNs) + "\"><trackHistory>true</trackHistory></CustomObject>",
         {false, false}},
        {"doctype", "<!DOCTYPE x>" + field_document("<trackHistory>true</trackHistory>"), {false, false}},
        {"unknown entity in the switch", field_document("<trackHistory>true&nbsp;</trackHistory>"), {false, false}},
        {"empty document", "", {false, false}},
    };
    for (const ToggleCase& c : cases) {
        EXPECT_EQ(read_tracking_toggles(c.document, "f.field-meta.xml"), c.expected) << c.name;
    }
}

// The first label wins, CR LF and a lone CR become a line feed, and only the ends are trimmed, so
// the second line keeps its two spaces. Text of nested elements counts: Acc, CR, ount gives two
// lines in referenceTo. The unknown entity in description causes no error because that element is
// not among the wanted ones, and length is left out because it sits inside valueSet.
TEST(ChildTexts, CollectNormalisedTextsOfTheWantedDirectChildren) {
    const std::string document = field_document(
        "<label>\r\n  First line\r\n  second&amp;line &#65;\r\n</label>\n"
        "<label>ignored</label>\n"
        "<formula><![CDATA[a < b && c]]></formula>\n"
        "<type>Text<!-- c -->Area</type>\n"
        "<defaultValue/>\n"
        "<description>&nbsp; not wanted</description>\n"
        "<valueSet><length>9</length></valueSet>\n"
        "<referenceTo> <x>Acc</x>\r<y>ount</y> </referenceTo>");
    auto texts = parse_child_texts(document, "f.xml", kReadElements);
    ASSERT_TRUE(texts) << texts.error().message();
    EXPECT_EQ(texts->at("label"), "First line\n  second&line A");
    EXPECT_EQ(texts->at("formula"), "a < b && c");
    EXPECT_EQ(texts->at("type"), "TextArea");
    // An empty element gives an entry with empty text rather than no entry.
    EXPECT_EQ(texts->at("defaultValue"), "");
    EXPECT_EQ(texts->at("referenceTo"), "Acc\nount");
    EXPECT_FALSE(texts->contains("length"));
    EXPECT_FALSE(texts->contains("description"));
    EXPECT_EQ(texts->size(), 5u);
}

TEST(ChildTexts, ASecondRootOrARootNeverClosedIsRefused) {
    const std::string root = "<CustomField xmlns=\"" + std::string(kNs) + "\">";
    const std::string first = root + "<label>L</label></CustomField>";
    // All the text is on one line, so the second root starts one column past the length of the
    // first document.
    auto second = parse_child_texts(first + root + "<type>T</type></CustomField>", "f.xml", kReadElements);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "Invalid custom field metadata in f.xml: element <CustomField> after the end of the root element "
              "<CustomField> at line 1, column " +
                  std::to_string(first.size() + 1));

    // Both the root and scale are open when the text ends, yet the message names the root; the
    // position is one past the last character.
    const std::string open = root + "<type>T</type><scale>3";
    auto unclosed = parse_child_texts(open, "f.xml", kReadElements);
    ASSERT_FALSE(unclosed);
    EXPECT_EQ(unclosed.error().message(),
              "Invalid custom field metadata in f.xml: root element <CustomField> is not "
              "closed at line 1, column " +
                  std::to_string(open.size() + 1));

    // Markup without a root element is no field document; white space alone reads as no children.
    auto comment = parse_child_texts("  <!-- nothing -->", "f.xml", kReadElements);
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().message(), "Invalid custom field metadata in f.xml: root element must be CustomField");
    auto empty = parse_child_texts("  \n", "f.xml", kReadElements);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

struct FailureCase {
    std::string_view name;
    std::string document;
    std::string message;
};

TEST(ChildTexts, FailWithThePathFormReason) {
    // The markup before the mismatched end tag takes 30 characters plus kNs, so column 70 fits a
    // kNs of 39 characters and shifts with its length.
    const FailureCase cases[] = {
        {"unknown entity in a wanted element", field_document("<label>a&nbsp;b</label>"),
         "Invalid custom field metadata in dir/f.xml: unknown entity: nbsp"},
        {"bad character reference", field_document("<label>&#0;</label>"),
         "Invalid custom field metadata in dir/f.xml: invalid character reference &#0;"},
        {"wrong root", "<CustomObject xmlns=\"" + std::string(kNs) + "\"/>",
         "Invalid custom field metadata in dir/f.xml: root element must be CustomField"},
        {"root outside the namespace", "<CustomField><label>x</label></CustomField>",
         "Invalid custom field metadata in dir/f.xml: root element must be CustomField"},
        {"doctype", "<!DOCTYPE CustomField>" + field_document(""),
         "Invalid custom field metadata in dir/f.xml: doctype is not allowed"},
        {"mismatched end tag", "<CustomField xmlns=\"" + std::string(kNs) + "\"><label>x</type></CustomField>",
         "Invalid custom field metadata in dir/f.xml: end tag </type> does not match start tag <label> at line 1, "
         "column 70"},
    };
    for (const FailureCase& c : cases) {
        auto texts = parse_child_texts(c.document, "dir/f.xml", kReadElements);
        ASSERT_FALSE(texts) << c.name;
        EXPECT_EQ(texts.error().message(), c.message) << c.name;
        // Has to come before the path is read, since the pointer may be null.
        ASSERT_NE(texts.error().invalid_form(), nullptr);
        EXPECT_EQ(texts.error().invalid_form()->path, "dir/f.xml");
    }
}

}  // namespace
}  // namespace ambrel::metadata::readers::field_reader
