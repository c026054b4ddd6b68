/*
 * Checks the merging of selected source elements into a target layout as text edits. The source is
 * parsed into a model that keeps each item's raw text, the target is parsed only to find offsets,
 * and the raw text is then inserted or put in place of an existing element. Expected results are
 * mostly built by applying one or two string edits to the target, so the tests also prove that
 * everything else stays byte for byte. The last tests look at the target's outline and at the
 * small text helpers that the placement relies on.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/layout/layout_merger.hpp"
#include "metadata/layout/layout_model.hpp"
#include "support/documents.hpp"
#include "support/programming_error.hpp"
#include "support/test_paths.hpp"

namespace ambrel::metadata {
namespace {

using layout::layout_merger::indent_at;
using layout::layout_merger::merge_layout;
using layout::layout_merger::splice;
using metadata_types::LayoutElementKind;
using metadata_types::LayoutElementRef;

using ambrel::testing::kBom;
using ambrel::testing::kNs;
// Holds the source and target layouts that the fixture class reads before each of its tests.
const std::filesystem::path kFixtures = ambrel::testing::tests_dir() / "fixtures/metadata/layout_merge";

LayoutElementRef field(std::string name) { return {LayoutElementKind::Field, std::move(name)}; }
LayoutElementRef related(std::string name) { return {LayoutElementKind::RelatedList, std::move(name)}; }

// `text` with `what` inserted just after (or, with `before`, just before) the first `anchor`.
std::string insert_at(std::string text, std::string_view anchor, std::string_view what, bool before = false) {
    // Only the first match is used, so an anchor that occurs several times has to be meant for its
    // first place.
    const std::size_t at = text.find(anchor);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a string. The text then goes back unedited.
    EXPECT_NE(at, std::string::npos) << anchor;
    if (at == std::string::npos) return text;
    text.insert(before ? at : at + anchor.size(), what);
    return text;
}

// Swaps the first match for new text. As in insert_at, a missing match is reported and the text is
// returned as it was, so the comparison that follows fails too.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at == std::string::npos) return text;
    text.replace(at, from.size(), to);
    return text;
}

// Loads the fixture pair for each test. The expected texts take their fragments from the source
// model by name instead of repeating them, so a change in the source fixture carries over to the
// expectations.
class LayoutMerge : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string source_text = ambrel::testing::read_file(kFixtures / "source.layout-meta.xml");
        target_ = ambrel::testing::read_file(kFixtures / "target.layout-meta.xml");
        // The cut below removes a fixed number of bytes, which is right only if the mark is really
        // there. A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(target_.starts_with(kBom));
        body_ = target_.substr(kBom.size());
        auto model = layout::layout_reader::parse_layout_model("Account-Source", source_text, "source");
        ASSERT_TRUE(model.has_value()) << model.error().message();
        source_ = std::move(*model);
    }

    // The raw text of the source field item.
    std::string raw(std::string_view name) const {
        // Walks sections, columns and items in that order and returns the first field with the
        // name. Items of other kinds make get_if return null and are passed over.
        for (const layout::LayoutSection& section : source_.sections) {
            for (const auto& column : section.columns) {
                for (const layout::LayoutItem& item : column) {
                    const auto* f = std::get_if<layout::LayoutItem::Field>(&item.value);
                    if (f != nullptr && f->field == name) return f->raw;
                }
            }
        }
        // Reached when the source has no such field. The failure names it, since the empty string
        // returned would only show up as a puzzling difference later.
        ADD_FAILURE() << name;
        return {};
    }
    std::string raw_list(std::string_view name) const {
        for (const layout::RelatedListItem& item : source_.related_lists) {
            if (item.related_list == name) return item.raw;
        }
        ADD_FAILURE() << name;
        return {};
    }

    std::string target_;  // with its U+FEFF
    std::string body_;    // without it
    layout::LayoutModel source_;
};

// The target's Name item from its start tag to its end tag. The indentation before the first tag
// is left out, because a replacement leaves that in place. It serves as text to replace and as the
// anchor for insertions after it.
const std::string kTargetName =
    "<layoutItems>\n                <behavior>Readonly</behavior>\n                <field>Name</field>\n"
    "            </layoutItems>";

struct MergeCase {
    std::string name;
    std::vector<LayoutElementRef> selection;
    // Given without U+FEFF; the loop puts the mark back in front before comparing.
    std::string expected_body;
};

// Covers the placement rules in their order of preference: replace the field if the target has it,
// else put it after a predecessor, else first in its section, else create the section. Related
// lists have their own, shorter set of rules.
TEST_F(LayoutMerge, EveryFieldAndRelatedListRuleOnTheFixtureSet) {
    // The first closing tag indented by four spaces. Sections indented with a tab do not match it,
    // which is how the cases aim at different sections.
    const std::string info_end = "    </layoutSections>";
    // The section expected when the target lacks it. It starts with a line feed because it goes
    // right after another section's end tag, and the label's ampersand has to be escaped again.
    // The column that received nothing is written as an empty element.
    const std::string rd_section =
        "\n    <layoutSections>\n        <customLabel>true</customLabel>\n        <detailHeading>false</detailHeading>"
        "\n        <label>R&amp;D</label>\n        <layoutColumns>\n            {items}\n        </layoutColumns>"
        "\n        <layoutColumns/>\n        <style>TwoColumnsLeftToRight</style>\n    </layoutSections>";
    const auto rd_with = [&](const std::string& items) { return replace_first(rd_section, "{items}", items); };
    // The two tabs in front set this empty column apart from those indented with spaces, so the
    // first match is the one in the second Dup section.
    const std::string second_dup_column = "\t\t<layoutColumns/>";
    // In the three-field case the selection is Shelf, Lab, Bench, yet the result has Lab, Bench,
    // Shelf. The first field placed creates the section, and the others then find a predecessor in
    // it, so the edits build on each other. An inserted item brings its own line feed and the 12
    // spaces of its neighbour.
    const MergeCase cases[] = {
        {"rule 1: the target's field is replaced as a whole",
         {field("Name")},
         replace_first(body_, kTargetName, raw("Name"))},
        {"rule 2: after its predecessor with the predecessor's indentation",
         {field("Phone")},
         insert_at(body_, kTargetName, "\n            " + raw("Phone"))},
        {"rule 2: a predecessor in an earlier column counts",
         {field("Fax")},
         insert_at(body_, kTargetName, "\n            " + raw("Fax"))},
        {"rule 3: first item of the same section's first column",
         {field("FirstDup__c")},
         insert_at(body_, "<label>Dup</label>\n        <layoutColumns>", "\n            " + raw("FirstDup__c"))},
        {"rule 3: an empty-element first column becomes a full one, second section of a label",
         {field("SecondDup__c")},
         replace_first(body_, second_dup_column,
                       "\t\t<layoutColumns>\n\t\t    " + raw("SecondDup__c") + "\n\t\t</layoutColumns>")},
        {"rule 4: a new section after the nearest earlier section the target has, label escaped",
         {field("Lab__c")},
         insert_at(body_, info_end, rd_with(raw("Lab__c")))},
        {"rule 4 then 2: three fields of a new section arrive in source order",
         {field("Shelf__c"), field("Lab__c"), field("Bench__c")},
         insert_at(body_, info_end,
                   rd_with(raw("Lab__c") + "\n            " + raw("Bench__c") + "\n            " + raw("Shelf__c")))},
        {"rule 4: anchor is the second section of a label, one column for CustomLinks",
         {field("Unlabelled__c")},
         insert_at(body_, "\t</layoutSections>",
                   "\n\t<layoutSections>\n\t    <label></label>\n\t    <layoutColumns>\n\t        " +
                       raw("Unlabelled__c") +
                       "\n\t    </layoutColumns>\n\t    <style>CustomLinks</style>\n\t</layoutSections>")},
        {"related list present: replaced",
         {related("RelatedNoteList")},
         replace_first(body_, "<relatedLists>\n        <relatedList>RelatedNoteList</relatedList>\n    </relatedLists>",
                       raw_list("RelatedNoteList"))},
        {"related list after the nearest earlier source related list",
         {related("RelatedHistoryList")},
         insert_at(body_, "</relatedLists>", "\n    " + raw_list("RelatedHistoryList"))},
        {"first source related list: after the last target related list",
         {related("RelatedContactList")},
         insert_at(body_, "</relatedLists>", "\n    " + raw_list("RelatedContactList"))},
        {"fields before related lists whatever the selection order",
         {related("RelatedContactList"), field("Phone")},
         insert_at(insert_at(body_, kTargetName, "\n            " + raw("Phone")), "</relatedLists>",
                   "\n    " + raw_list("RelatedContactList"))},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto merged = merge_layout(target_, source_, c.selection);
        ASSERT_TRUE(merged.has_value()) << merged.error().message();
        // The mark at the start of the target has to survive the merge, although the edits work on
        // text without it.
        EXPECT_EQ(*merged, kBom + c.expected_body);
    }
}

// Here the target and the expected result are both complete texts without U+FEFF, unlike in the
// cases for the fixture files.
struct SmallCase {
    std::string name;
    std::string target;
    std::vector<LayoutElementRef> selection;
    std::string expected;
};

// Has no declaration and adds no line feeds around the body, so the cases control every byte of
// white space themselves.
std::string merger_layout(std::string_view body) {
    return "<Layout xmlns=\"" + kNs + "\">" + std::string(body) + "</Layout>\n";
}

// Covers targets that offer little to copy indentation from. A new column takes the indentation of
// the tag it is put before: 8 spaces before a style element, but 4 before the section's end tag,
// with its item one level deeper at 8. In an empty root the related list gets a line feed and 4
// spaces, and the root's end tag follows it directly.
TEST_F(LayoutMerge, PlacementsInSmallTargets) {
    // The whole section as it is written when the target has none: the settings and both columns
    // follow the source, but only the selected field is filled in.
    const std::string info_section =
        "\n    <layoutSections>\n        <customLabel>false</customLabel>\n        <detailHeading>true</detailHeading>"
        "\n        <editHeading>true</editHeading>\n        <label>Information</label>\n        <layoutColumns>"
        "\n            " +
        raw("Name") +
        "\n        </layoutColumns>\n        <layoutColumns/>\n        <style>TwoColumnsTopToBottom</style>"
        "\n    </layoutSections>";
    const std::string contact = raw_list("RelatedContactList");
    // clang-format off
    const SmallCase cases[] = {
        {"no section at all: right after the root's start tag", merger_layout("\n    <showEmailCheckbox/>\n"),
         {field("Name")}, merger_layout(info_section + "\n    <showEmailCheckbox/>\n")},
        {"empty-element section is written out around the new column",
         merger_layout("\n    <layoutSections/>\n"), {field("Unlabelled__c")},
         merger_layout("\n    <layoutSections>\n        <layoutColumns>\n            " + raw("Unlabelled__c") +
                "\n        </layoutColumns>\n    </layoutSections>\n")},
        {"section without columns: a column before its style",
         merger_layout("\n    <layoutSections>\n        <label>Information</label>\n        <style>OneColumn</style>\n"
                "    </layoutSections>\n"),
         {field("Name")},
         merger_layout("\n    <layoutSections>\n        <label>Information</label>\n        <layoutColumns>\n            " +
                raw("Name") +
                "\n        </layoutColumns>\n        <style>OneColumn</style>\n    </layoutSections>\n")},
        {"section without columns or style: a column before its end tag",
         merger_layout("\n    <layoutSections>\n        <label>Information</label>\n    </layoutSections>\n"),
         {field("Name")},
         merger_layout("\n    <layoutSections>\n        <label>Information</label>\n    <layoutColumns>\n        " +
                raw("Name") + "\n    </layoutColumns>\n    </layoutSections>\n")},
        {"column without items: indented one level inside it",
         merger_layout("\n    <layoutSections>\n        <label>Information</label>\n        <layoutColumns>\n"
                "        </layoutColumns>\n    </layoutSections>\n"),
         {field("Name")},
         merger_layout("\n    <layoutSections>\n        <label>Information</label>\n        <layoutColumns>\n            " +
                raw("Name") + "\n        </layoutColumns>\n    </layoutSections>\n")},
        {"no related list: before the first element ordered after them",
         merger_layout("\n    <layoutSections/>\n    <summaryLayout/>\n    <showEmailCheckbox/>\n"),
         {related("RelatedContactList")},
         merger_layout("\n    <layoutSections/>\n    " + contact + "\n    <summaryLayout/>\n    <showEmailCheckbox/>\n")},
        {"no related list and none of those elements: after the last child",
         merger_layout("\n    <layoutSections/>\n    <headersAndFooters/>\n"), {related("RelatedContactList")},
         merger_layout("\n    <layoutSections/>\n    <headersAndFooters/>\n    " + contact + "\n")},
        {"an empty root: right after its start tag", merger_layout(""), {related("RelatedContactList")},
         merger_layout("\n    " + contact)},
        {"an empty selection changes nothing", merger_layout("\n  <!-- c -->\n"), {}, merger_layout("\n  <!-- c -->\n")},
    };
    // clang-format on
    for (const SmallCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty selection has to return the target untouched, comment and white space included.
        const auto merged = merge_layout(c.target, source_, c.selection);
        ASSERT_TRUE(merged.has_value()) << merged.error().message();
        EXPECT_EQ(*merged, c.expected);
    }
}

TEST_F(LayoutMerge, Failures) {
    // The first selected element exists and the second does not. The whole merge fails rather than
    // returning a text with only Name merged, and the error carries the missing name.
    const auto missing = merge_layout(target_, source_, std::vector{field("Name"), related("NoSuchList")});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), layout::LayoutMergeError(layout::LayoutMergeError::MissingSourceElement{"NoSuchList"}));
    EXPECT_EQ(missing.error().message(), "The selected layout element is missing from the source layout: NoSuchList");

    // The target is parsed even when nothing is selected, so a root without the metadata namespace
    // is still refused.
    const auto unparsable = merge_layout("<Layout/>", source_, std::vector<LayoutElementRef>{});
    ASSERT_FALSE(unparsable.has_value());
    EXPECT_EQ(unparsable.error().message(), "Could not parse the target layout document: root element must be Layout");

    const auto doctype = merge_layout("<!DOCTYPE x>" + merger_layout(""), source_, std::vector{field("Name")});
    ASSERT_FALSE(doctype.has_value());
    EXPECT_EQ(doctype.error().message(), "Could not parse the target layout document: doctype is not allowed");
}

// Reads the offsets that the placement rules depend on. The document is parsed from the text with
// U+FEFF, but its offsets count from after the mark, so they are applied to body_ and not to
// target_.
TEST_F(LayoutMerge, OutlineOfTheTarget) {
    auto document = layout::LayoutDocument::parse(target_, "t");
    ASSERT_TRUE(document.has_value());
    const layout::TargetLayout outline = layout::TargetLayout::of(*document);
    ASSERT_EQ(outline.sections.size(), 3u);
    EXPECT_EQ(outline.sections[0].label, "Information");
    EXPECT_EQ(outline.sections[2].label, "Dup");
    // The occurrence counts from zero among sections with the same label, so 1 means the second
    // Dup. The label alone could not tell the two apart.
    EXPECT_EQ(outline.sections[2].occurrence, 1u);
    EXPECT_TRUE(outline.sections[2].columns[0].self_closing);
    // A new column goes right before the style element; 7 is the length of that tag.
    EXPECT_EQ(body_.substr(outline.sections[0].column_insert_at, 7), "<style>");
    ASSERT_EQ(outline.items.size(), 2u);
    EXPECT_EQ(outline.items[0].name, "Name");
    // Start and end are byte offsets with the end exclusive, so their difference is the item's
    // length.
    EXPECT_EQ(body_.substr(outline.items[0].start, outline.items[0].end - outline.items[0].start), kTargetName);
    ASSERT_EQ(outline.related_lists.size(), 1u);
    EXPECT_EQ(outline.related_lists[0].name, "RelatedNoteList");
    EXPECT_EQ(outline.elements.size(), 6u);
    // These 12 spaces are what a new item in this column gets after its line feed.
    EXPECT_EQ(*outline.sections[0].columns[0].item_indent, "            ");
}

TEST(LayoutMergerTools, SpliceAndIndent) {
    // The two numbers are a half-open byte range to replace. Equal numbers replace nothing and so
    // insert, and an empty replacement deletes, as in the next check.
    EXPECT_EQ(splice("abc", 1, 1, "X"), "aXbc");
    EXPECT_EQ(splice("abc", 0, 2, ""), "c");
    // Refused ranges are those whose end lies before the start, those that pass the end of the
    // text, and those that cut a character in two. The last check has the two bytes of one
    // character, and offset 1 falls between them.
    EXPECT_THROW(splice("abc", 2, 1, ""), support::ProgrammingError);
    EXPECT_THROW(splice("abc", 1, 9, ""), support::ProgrammingError);
    EXPECT_THROW(splice("\xC3\xA9", 1, 1, ""), support::ProgrammingError);

    const std::string text = "<a>\n  \t <b/>\n<c/>";
    // The result is the run of spaces and tabs between the last line feed and the offset, kept
    // exactly as written, tab included.
    EXPECT_EQ(indent_at(text, text.find("<b")), "  \t ");
    // The line feed is at offset 3, so offset 5 has only the space at offset 4 before it on its
    // line.
    EXPECT_EQ(indent_at(text, 5), " ");  // inside the indentation: only what lies before the offset
    EXPECT_EQ(indent_at(text, text.find("<c")), "");
    EXPECT_EQ(indent_at(text, 0), "");
    // An offset equal to the text's size is allowed. The run starts at the line's beginning and
    // stops at the x, so the offset need not touch the indentation.
    EXPECT_EQ(indent_at("  x", 3), "  ");
    EXPECT_EQ(indent_at("\n", 1), "");
    // The size is 2, so 3 is past the end. The next check refuses an offset inside a character, as
    // splice does.
    EXPECT_THROW(indent_at("ab", 3), support::ProgrammingError);
    EXPECT_THROW(indent_at("\xC3\xA9", 1), support::ProgrammingError);

    // The ampersands that the escapes bring in must not be escaped again: the less-than sign gives
    // &lt; and not &amp;lt;.
    EXPECT_EQ(layout::layout_merger::escape_xml("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
}

}  // namespace
}  // namespace ambrel::metadata
