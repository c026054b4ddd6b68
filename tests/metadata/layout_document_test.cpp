/*
 * Checks the event view of a layout document: parsing a text into events with byte spans, then
 * asking for children, raw slices and text by event index. Parsing either gives a document that
 * refers to the caller's text or an error with a path and reason, so the tests keep each parsed
 * string in a named variable. The later queries take event indexes rather than byte offsets, and
 * the spans are the bridge between the two.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/layout/layout_document.hpp"
#include "support/documents.hpp"
#include "support/programming_error.hpp"

namespace ambrel::metadata {
namespace {

using ::testing::ElementsAre;

using ambrel::testing::kBom;
using ambrel::testing::kNs;

std::string layout(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Layout xmlns=\"" + std::string(kNs) + "\">" +
           std::string(body) + "</Layout>\n";
}

// The document borrows its text: temporaries are refused here so that no test reads freed text.
layout::LayoutDocument parse_ok(std::string&& text) = delete;
layout::LayoutDocument parse_ok(const std::string& text) {
    auto document = layout::LayoutDocument::parse(text, "layout");
    if (!document) ADD_FAILURE() << document.error().message();
    return std::move(document).value();
}

// Collects names through children(), so elements outside the metadata namespace do not appear in
// the list.
std::vector<std::string> child_names(const layout::LayoutDocument& document, std::size_t index) {
    std::vector<std::string> names;
    for (const layout::LayoutChild& child : document.children(index)) names.push_back(child.local_name);
    return names;
}

// Two marks are put in front to show that more than one is dropped. The text and the spans then
// count from the first byte after them.
TEST(LayoutDocument, RecordsContiguousSpansFromAfterTheByteOrderMarks) {
    const std::string body = layout("\n    <label>A</label>\n");
    const std::string text = kBom + kBom + body;
    const layout::LayoutDocument document = parse_ok(text);
    EXPECT_EQ(document.text(), body);
    // The three lists run in parallel: one index selects an event, its byte span and its namespace
    // flag.
    ASSERT_EQ(document.events().size(), document.spans().size());
    ASSERT_EQ(document.events().size(), document.in_metadata_namespace().size());
    // Each span has to begin where the last one ended. Together with the check after the loop,
    // this proves that the spans cover the text from 0 to its size without gap or overlap.
    std::size_t expected_start = 0;
    for (const layout::LayoutSpan& span : document.spans()) {
        EXPECT_EQ(span.start, expected_start);
        expected_start = span.end;
    }
    EXPECT_EQ(expected_start, body.size());  // the last event (a line feed) ends the text
    const auto children = document.children(document.root());
    ASSERT_EQ(children.size(), 1u);
    // The second index is inclusive: it names the end tag's event, and that tag is part of the
    // slice.
    EXPECT_EQ(document.raw(children[0].start, children[0].end), "<label>A</label>");
    EXPECT_EQ(document.spans()[children[0].start].start, body.find("<label>"));
    // The slice from the root's start to its end stops at the closing tag, so the expected text
    // leaves out the final line feed, hence the minus 1.
    EXPECT_EQ(document.raw(document.root(), *document.end_of(document.root())),
              body.substr(body.find("<Layout"), body.size() - body.find("<Layout") - 1));
}

TEST(LayoutDocument, AcceptsAnEmptyRootAndPrefixedNames) {
    const std::string empty_text = "<Layout xmlns=\"" + std::string(kNs) + "\"/>";
    const layout::LayoutDocument empty = parse_ok(empty_text);
    EXPECT_TRUE(empty.children(empty.root()).empty());
    // An empty-element tag is a single event, so it is its own end.
    EXPECT_EQ(empty.end_of(empty.root()), empty.root());

    // The prefix m is bound to the metadata namespace, but no default namespace is declared. The
    // label without prefix is therefore in no namespace and is not a child, which leaves L as the
    // only label text.
    const std::string prefixed_text =
        "<m:Layout xmlns:m=\"" + std::string(kNs) + "\"><m:label>L</m:label><label>unbound</label></m:Layout>";
    const layout::LayoutDocument prefixed = parse_ok(prefixed_text);
    EXPECT_THAT(child_names(prefixed, prefixed.root()), ElementsAre("label"));
    EXPECT_EQ(prefixed.child_text(prefixed.root(), "label"), "L");
}

struct Refusal {
    std::string_view name;
    std::string text;
    std::string reason;
};

// Compares complete reasons, positions included. Content after the root is refused even when it is
// a second valid layout, and a root that is never closed is an error of its own.
TEST(LayoutDocument, RefusesWhatIsNotALayout) {
    const Refusal cases[] = {
        {"no namespace", "<Layout><label>x</label></Layout>", "root element must be Layout"},
        {"other namespace", "<Layout xmlns='urn:other'/>", "root element must be Layout"},
        {"other root", "<Flow xmlns=\"" + std::string(kNs) + "\"/>", "root element must be Layout"},
        {"doctype", "<!DOCTYPE Layout>" + layout(""), "doctype is not allowed"},
        {"doctype after the root", layout("") + "<!DOCTYPE Layout>", "doctype is not allowed"},
        {"empty text", "", "layout has no root element"},
        {"declaration and comments only", "<?xml version=\"1.0\"?>\n<!-- c -->\n", "layout has no root element"},
        {"root never closed", "<Layout xmlns=\"" + std::string(kNs) + "\"><label>x</label>",
         "layout root is not closed"},
        {"second root", layout("") + "<Layout xmlns=\"" + std::string(kNs) + "\"><label>x</label></Layout>\n",
         "element <Layout> after the end of the root element <Layout> at line 3, column 1"},
        {"element after the root", layout("") + "<label>x</label>",
         "element <label> after the end of the root element <Layout> at line 3, column 1"},
        {"text after the root", layout("") + "stray",
         "text after the end of the root element <Layout> at line 3, column 1"},
        {"text before the root", "stray<Layout xmlns=\"" + std::string(kNs) + "\"/>",
         "text before the root element at line 1, column 1"},
        {"mismatched end tag", "<Layout xmlns=\"" + std::string(kNs) + "\"><label>x</field></Layout>",
         "end tag </field> does not match start tag <label> at line 1, column 65"},
    };
    for (const Refusal& c : cases) {
        // The second argument only labels the error. No such file exists, and it has to come back
        // unchanged as the path.
        auto document = layout::LayoutDocument::parse(c.text, "layouts/A-B.layout-meta.xml");
        ASSERT_FALSE(document) << c.name;
        const FieldReadError::Invalid* invalid = document.error().invalid_form();
        ASSERT_NE(invalid, nullptr) << c.name;
        EXPECT_EQ(invalid->reason, c.reason) << c.name;
        EXPECT_EQ(invalid->path, "layouts/A-B.layout-meta.xml");
    }
}

// The body collects one element per rule: outer white space is trimmed, references are resolved,
// CDATA is taken literally and repeated names are kept apart.
TEST(LayoutDocument, ChildTextsFollowTheTextRules) {
    const std::string text = layout(
        "<label/>"
        "<field>\n   Account.Name  \r\n</field>"
        "<a>Tom &amp; Jerry</a>"
        "<b>&#65;&#x42;&nbsp;&#xZZ;C</b>"
        "<c><![CDATA[<&>]]></c>"
        "<d>x<ext:note xmlns:ext='urn:ext'>inner</ext:note>y</d>"
        "<e>one</e><e> two </e>");
    const layout::LayoutDocument document = parse_ok(text);
    const std::size_t root = document.root();
    // An element that is present but empty gives an empty string, while an absent one gives no
    // value, so callers can tell the two apart.
    EXPECT_EQ(document.child_text(root, "label"), "");
    EXPECT_EQ(document.child_text(root, "missing"), std::nullopt);
    EXPECT_EQ(document.child_text(root, "field"), "Account.Name");
    EXPECT_EQ(document.child_text(root, "a"), "Tom & Jerry");
    // &#65; gives A and &#x42; gives B. The unknown &nbsp; and the malformed &#xZZ; add nothing,
    // and the plain C follows.
    EXPECT_EQ(document.child_text(root, "b"), "ABC");
    EXPECT_EQ(document.child_text(root, "c"), "<&>");
    EXPECT_EQ(document.child_text(root, "d"), "xinnery");  // foreign children still give text
    EXPECT_THAT(document.child_texts(root, "e"), ElementsAre("one", "two"));
    // Index 5 counts from zero over the children label, field, a, b, c, d.
    const auto d = document.children(root)[5];
    EXPECT_TRUE(document.children(d.start).empty());  // the foreign child is invisible
    // A range whose end lies before its start gives empty text here, whereas raw() throws for such
    // a range.
    EXPECT_EQ(document.text_of(d.end, d.start), "");
}

TEST(LayoutDocument, LocalNamesAndMisuse) {
    // No white space separates the root's tag from its content, so the events after the root are
    // exactly the element and then the text.
    const std::string text = layout("<x:y:z xmlns:x='u'/>text");
    const layout::LayoutDocument document = parse_ok(text);
    const auto& events = document.events();
    const std::size_t z = document.root() + 1;
    // Only the part up to the first colon is taken off as a prefix, so the second colon stays in
    // the local name.
    EXPECT_EQ(layout::layout_reader::local_name(events[z]), "y:z");
    EXPECT_EQ(layout::layout_reader::local_name(events[z + 1]), "");  // text
    EXPECT_TRUE(document.children(z + 1).empty());                    // not an element
    // Since the end is inclusive, the last valid index is size minus 1, and the size itself is
    // already out of range.
    EXPECT_THROW((void)document.raw(0, events.size()), support::ProgrammingError);
    EXPECT_THROW((void)document.raw(3, 1), support::ProgrammingError);
    EXPECT_THROW((void)document.text_of(0, events.size()), support::ProgrammingError);
}

}  // namespace
}  // namespace ambrel::metadata
