/*
 * Exercises compare_layouts, which takes source and target layout components and yields difference
 * rows plus warnings, together with the row and buttons helpers. Tests describe a layout as nested
 * braces; layout_document renders them to XML, layout wraps the XML in a component, and row_names
 * reduces the resulting rows to their key names for comparison. In the expected attribute
 * differences the target's value comes before the source's, and std::nullopt marks a side that has
 * none. The tests share only the constant layout name, so they can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comparison/layout.hpp"
#include "metadata_types/metadata_type.hpp"

namespace ambrel::comparison::layout {
namespace {

using domain::AttributeDifference;
using domain::ChangeKind;
using domain::ComponentDifference;
using domain::MetadataComponent;
using domain::MetadataDeployScope;
using metadata_types::LayoutElementKind;
using metadata_types::MetadataType;

// One placed item, filled by position in the tests, so the order of the members matters. An empty
// field stands for a blank slot, which layout_document writes as emptySpace.
struct Item {
    std::string field{};
    std::string behavior{};  // empty: no behavior element
};

// Filled by position, so reordering the members would silently change what the tests build:
// {"Contacts", {}, "", "", {}, {"New"}} reaches exclude_buttons only by passing over the four
// members between. Members left out stay empty and produce no element.
struct RelatedList {
    std::string name{};
    std::vector<std::string> fields{};
    std::string sort_field{};
    std::string sort_order{};
    std::vector<std::string> custom_buttons{};
    std::vector<std::string> exclude_buttons{};
};

// A layout document: one section per list of columns, each column a list of items.
std::string layout_document(const std::vector<std::vector<std::vector<Item>>>& sections,
                            const std::vector<RelatedList>& related_lists) {
    // Text is joined in verbatim, with no XML escaping, so names and values passed in must already
    // be legal element content. With both arguments empty the result is still a well-formed Layout
    // element that has no children but whitespace.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Layout xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n";
    int number = 0;
    for (const auto& columns : sections) {
        // The counter gives each section its own label, starting at "Section 0", while the style
        // further down is the same for all of them. Labels depend on position alone, so inserting
        // a section renumbers those after it.
        xml += "    <layoutSections>\n        <label>Section " + std::to_string(number++) + "</label>\n";
        for (const auto& items : columns) {
            xml += "        <layoutColumns>\n";
            for (const Item& item : items) {
                xml += "            <layoutItems>\n";
                // The behavior element is left out rather than written empty, which is how a test
                // gets a placement whose expected behavior is std::nullopt.
                if (!item.behavior.empty()) xml += "                <behavior>" + item.behavior + "</behavior>\n";
                if (item.field.empty()) {
                    xml += "                <emptySpace>true</emptySpace>\n";
                } else {
                    xml += "                <field>" + item.field + "</field>\n";
                }
                xml += "            </layoutItems>\n";
            }
            xml += "        </layoutColumns>\n";
        }
        xml += "        <style>TwoColumnsTopToBottom</style>\n    </layoutSections>\n";
    }
    for (const RelatedList& list : related_lists) {
        xml += "    <relatedLists>\n";
        // Both button groups keep the order given, as do the columns below. That order is
        // significant, since the comparison reports columns that were merely rearranged.
        for (const auto& button : list.custom_buttons) xml += "        <customButtons>" + button + "</customButtons>\n";
        for (const auto& button : list.exclude_buttons)
            xml += "        <excludeButtons>" + button + "</excludeButtons>\n";
        for (const auto& field : list.fields) xml += "        <fields>" + field + "</fields>\n";
        xml += "        <relatedList>" + list.name + "</relatedList>\n";
        // An empty sort field or order writes nothing, so the comparison sees a missing value and
        // not an empty string; the Cases list below relies on this to expect std::nullopt.
        if (!list.sort_field.empty()) xml += "        <sortField>" + list.sort_field + "</sortField>\n";
        if (!list.sort_order.empty()) xml += "        <sortOrder>" + list.sort_order + "</sortOrder>\n";
        xml += "    </relatedLists>\n";
    }
    xml += "</Layout>\n";
    return xml;
}

MetadataComponent layout(std::string name, std::string document) {
    MetadataComponent component;
    component.key = {MetadataType::Layout, std::move(name)};
    // The path is built from component.key.name because the name parameter has already been moved
    // from and its content can no longer be relied on.
    component.source_path = "force-app/main/default/layouts/" + component.key.name + ".layout-meta.xml";
    component.document = std::move(document);
    return component;
}

// Keeps the order of the rows and any duplicates, so comparing against the returned vector checks
// sorting and row count as well as names.
std::vector<std::string> row_names(const LayoutComparison& comparison) {
    std::vector<std::string> names;
    for (const auto& row : comparison.rows) names.push_back(row.key().name);
    return names;
}

const std::string kAccount = "Account-Account Layout";

TEST(LayoutComparison, ALayoutTheTargetLacksGivesOneWholeRow) {
    const MetadataComponent source = layout(kAccount, layout_document({{{{"Name", "Required"}}}}, {{"Contacts"}}));
    // The target's only layout has another name and a body that is not XML. The empty warnings
    // below show that a target layout without a source counterpart is not reported, even when it
    // is unreadable.
    const auto result = compare_layouts(std::vector{source}, std::vector{layout("Other-Layout", "not even xml")});
    // ASSERT_EQ leaves the test on failure, which keeps rows[0] below from reading past the end;
    // EXPECT_EQ would carry on.
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_TRUE(result.warnings.empty());
    const ComponentDifference& row = result.rows[0];
    // A whole-layout row carries the source component unchanged, with its plain name and no "::"
    // element suffix, unlike the rows for single fields or related lists.
    EXPECT_EQ(row.source, source);
    EXPECT_EQ(row.change, ChangeKind::Add);
    EXPECT_TRUE(row.deployable);
    EXPECT_EQ(row.deploy_scope, MetadataDeployScope::Full);
    EXPECT_TRUE(row.attribute_differences.empty());
    EXPECT_EQ(row.block_reason, std::nullopt);
}

TEST(LayoutComparison, IdenticalLayoutsGiveNoRows) {
    // Covers a field with a behavior, one without, a blank slot and a fully filled related list,
    // so that none of these forms gives a row when both sides are equal.
    const std::string document =
        layout_document({{{{"Name", "Required"}, {"Phone", ""}}, {{"", ""}}}}, {{"Contacts", {"NAME"}, "NAME", "Asc"}});
    const auto result =
        compare_layouts(std::vector{layout(kAccount, document)}, std::vector{layout(kAccount, document)});
    EXPECT_TRUE(result.rows.empty());
    EXPECT_TRUE(result.warnings.empty());
}

TEST(LayoutComparison, FieldsMatchTheirFirstPlacementAnywhereInTheTarget) {
    const auto source = layout(
        kAccount,
        layout_document(
            {{{{"Name", "Required"}, {"Phone", "Edit"}}, {{"Fax", "Readonly"}, {"Site", ""}, {"Site", "Edit"}}}}, {}));
    // Phone moved to another section with the same behavior; Fax changed; Site placed twice in the
    // target, the first placement without behavior; Only__c only in the target.
    const auto target = layout(kAccount, layout_document({{{{"Name", "Required"}, {"Site", ""}}},
                                                          {{{"Fax", "Edit"}, {"Phone", "Edit"}, {"Site", "Edit"}}},
                                                          {{{"Only__c", "Edit"}}}},
                                                         {}));
    const auto result = compare_layouts(std::vector{source}, std::vector{target});
    // Name and Phone are equal in behavior, so they give no row although Phone changed section.
    // Site is in the source twice but gives one row: its first placement has no behavior, like the
    // target's first, and only the second, "Edit", differs.
    ASSERT_EQ(row_names(result), (std::vector<std::string>{kAccount + "::field:Fax", kAccount + "::field:Site"}));
    EXPECT_EQ(result.rows[0].change, ChangeKind::Update);
    EXPECT_EQ(result.rows[0].attribute_differences,
              (std::vector<AttributeDifference>{{"Behavior", "Edit", "Readonly"}}));
    // The second placement of Site in the source differs from the first one in the target.
    EXPECT_EQ(result.rows[1].attribute_differences,
              (std::vector<AttributeDifference>{{"Behavior", std::nullopt, "Edit"}}));
}

TEST(LayoutComparison, AFieldPlacedTwiceAndMissingGivesTwoRows) {
    const auto source = layout(kAccount, layout_document({{{{"New__c", ""}}, {{"New__c", "Edit"}}}}, {}));
    const auto target = layout(kAccount, layout_document({{{{"Name", ""}}}}, {}));
    const auto result = compare_layouts(std::vector{source}, std::vector{target});
    // Rows follow source placements, not distinct field names, so two placements of a missing
    // field give two rows with the same key name. Code that looks rows up by name must allow for
    // this.
    ASSERT_EQ(row_names(result), (std::vector<std::string>{kAccount + "::field:New__c", kAccount + "::field:New__c"}));
    for (const auto& row : result.rows) {
        EXPECT_EQ(row.change, ChangeKind::Add);
        EXPECT_TRUE(row.attribute_differences.empty());
        EXPECT_TRUE(row.deployable);
        // An element row still holds the complete parent layout document and its path; only the
        // key name narrows it to the element.
        EXPECT_EQ(row.source.document, source.document);
        EXPECT_EQ(row.source.source_path, source.source_path);
        EXPECT_EQ(row.key().metadata_type, MetadataType::Layout);
        EXPECT_FALSE(row.body_changed || row.definition_changed || row.edited);
    }
}

TEST(LayoutComparison, RelatedListDifferences) {
    // Each list covers one case: Contacts has reordered columns and another sort order, Cases
    // loses its sort field and gains an excluded button, Opportunities loses its columns, NewList
    // is missing from the target, and Same is equal. OnlyInTarget exists just in the target and
    // gives no row.
    const auto source =
        layout(kAccount, layout_document({}, {
                                                 {"Contacts", {"EMAIL", "NAME"}, "NAME", "Asc"},
                                                 {"Cases", {"CASE_NUMBER"}, "", "", {"Escalate"}, {"New"}},
                                                 {"Opportunities", {}},
                                                 {"NewList", {"NAME"}},
                                                 {"Same", {"A", "B"}, "A", "Desc"},
                                             }));
    const auto target =
        layout(kAccount, layout_document({}, {
                                                 {"Contacts", {"NAME", "EMAIL"}, "NAME", "Desc"},
                                                 {"Cases", {"CASE_NUMBER"}, "CASE_NUMBER", "", {"Escalate"}},
                                                 {"Opportunities", {"NAME"}},
                                                 {"Same", {"A", "B"}, "A", "Desc"},
                                                 {"OnlyInTarget", {}},
                                             }));
    const auto result = compare_layouts(std::vector{source}, std::vector{target});
    // The rows come out sorted by list name, not in source order, where Contacts precedes Cases.
    // The indexes used below depend on this order.
    ASSERT_EQ(row_names(result),
              (std::vector<std::string>{kAccount + "::relatedList:Cases", kAccount + "::relatedList:Contacts",
                                        kAccount + "::relatedList:NewList", kAccount + "::relatedList:Opportunities"}));
    // Buttons are compared as one combined text, so gaining the excluded "New" shows the unchanged
    // "Escalate" on both sides too.
    EXPECT_EQ(result.rows[0].attribute_differences,
              (std::vector<AttributeDifference>{{"Sort field", "CASE_NUMBER", std::nullopt},
                                                {"Buttons", "custom: Escalate", "custom: Escalate; excluded: New"}}));
    EXPECT_EQ(
        result.rows[1].attribute_differences,
        (std::vector<AttributeDifference>{{"Columns", "NAME, EMAIL", "EMAIL, NAME"}, {"Sort order", "Desc", "Asc"}}));
    EXPECT_EQ(result.rows[2].change, ChangeKind::Add);
    EXPECT_TRUE(result.rows[2].attribute_differences.empty());
    EXPECT_EQ(result.rows[3].attribute_differences,
              (std::vector<AttributeDifference>{{"Columns", "NAME", std::nullopt}}));
}

TEST(LayoutComparison, ExcludedButtonGained) {
    const auto source = layout(kAccount, layout_document({}, {{"Contacts", {}, "", "", {}, {"New"}}}));
    const auto target = layout(kAccount, layout_document({}, {{"Contacts", {}}}));
    const auto result = compare_layouts(std::vector{source}, std::vector{target});
    ASSERT_EQ(result.rows.size(), 1u);
    // The target has no buttons of either kind, so its side is std::nullopt and not an empty
    // string.
    EXPECT_EQ(result.rows[0].attribute_differences,
              (std::vector<AttributeDifference>{{"Buttons", std::nullopt, "excluded: New"}}));
}

TEST(LayoutComparison, FieldRowsComeBeforeRelatedListRowsAndLayoutsInNameOrder) {
    // The variable prefixes do not match the layout names: a_source is "B-Layout". It is passed
    // first and lists Zeta__c before Alpha__c, so the expected order can only come from sorting.
    const auto a_source = layout("B-Layout", layout_document({{{{"Zeta__c", ""}, {"Alpha__c", ""}}}}, {{"Aaa"}}));
    const auto a_target = layout("B-Layout", layout_document({}, {}));
    const auto b_source = layout("A-Layout", layout_document({{{{"X__c", ""}}}}, {}));
    const auto b_target = layout("A-Layout", layout_document({}, {}));
    const auto result = compare_layouts(std::vector{a_source, b_source}, std::vector{a_target, b_target});
    EXPECT_EQ(row_names(result), (std::vector<std::string>{"A-Layout::field:X__c", "B-Layout::field:Alpha__c",
                                                           "B-Layout::field:Zeta__c", "B-Layout::relatedList:Aaa"}));
}

TEST(LayoutComparison, LayoutsThatCannotBeComparedBecomeWarnings) {
    const std::string good = layout_document({{{{"Name", ""}}}}, {});
    const std::string changed = layout_document({{{{"Name", "Edit"}}}}, {});
    // Each of the first three pairs is excluded for its own reason: a source cut off mid-tag, a
    // target that is well-formed XML with a different root element, and a name containing the "::"
    // separator. D-Good shows that the remaining layouts are still compared.
    const auto result =
        compare_layouts(std::vector{layout("A-Bad Source", "<Layout"), layout("B-Bad Target", good),
                                    layout("C-Named::x", good), layout("D-Good", changed)},
                        std::vector{layout("A-Bad Source", good), layout("B-Bad Target", "<NotLayout/>"),
                                    layout("C-Named::x", good), layout("D-Good", good)});
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{
                  "Layout 'A-Bad Source' was excluded from the comparison: its metadata could not be parsed.",
                  "Layout 'B-Bad Target' was excluded from the comparison: its metadata could not be parsed.",
                  "Layout 'C-Named::x' was excluded from the comparison: its name contains '::', which the plugin "
                  "uses to address layout elements.",
              }));
    EXPECT_EQ(row_names(result), (std::vector<std::string>{"D-Good::field:Name"}));
}

TEST(LayoutComparison, TheLaterTargetOfOneNameCounts) {
    const std::string first = layout_document({{{{"Name", "Edit"}}}}, {});
    const std::string second = layout_document({{{{"Name", "Required"}}}}, {});
    // The first target differs from the source in the behavior of Name ("Edit" against
    // "Required"), so a row would appear if it were the one used. No rows means the last entry
    // with a repeated name wins.
    const auto result = compare_layouts(std::vector{layout(kAccount, second)},
                                        std::vector{layout(kAccount, first), layout(kAccount, second)});
    EXPECT_TRUE(result.rows.empty());
}

TEST(LayoutComparison, ElementRowAndButtons) {
    const auto source = layout(kAccount, "<Layout/>");
    // Builds an element row directly, without a comparison. The "A" and "B" values are passed in
    // as given, since the layout document here is empty.
    const ComponentDifference element =
        row(source, LayoutElementKind::RelatedList, "Contacts", ChangeKind::Update, {{"Columns", "A", "B"}});
    EXPECT_EQ(element.key().name, kAccount + "::relatedList:Contacts");
    EXPECT_EQ(element.source.document, "<Layout/>");
    EXPECT_EQ(element.required_by, std::nullopt);
    EXPECT_EQ(element.bundle_counts, std::nullopt);
    EXPECT_TRUE(element.deployable);

    metadata::layout::RelatedListItem list;
    // Steps through the four combinations: neither group gives std::nullopt, each group alone
    // gives its own part, and "; " appears only when both are present, with custom buttons first.
    EXPECT_EQ(buttons(list), std::nullopt);
    list.custom_buttons = {"A", "B"};
    EXPECT_EQ(buttons(list), "custom: A, B");
    list.exclude_buttons = {"C"};
    EXPECT_EQ(buttons(list), "custom: A, B; excluded: C");
    list.custom_buttons.clear();
    EXPECT_EQ(buttons(list), "excluded: C");
}

}  // namespace
}  // namespace ambrel::comparison::layout
