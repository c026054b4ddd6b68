// The path and name rules that keep file names from orgs and repositories inside their folder.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "metadata_types/metadata_type.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"

namespace ambrel::metadata_types {
namespace {

using namespace std::string_literals;

// Both functions get the same list, so with a second argument of false the two must agree on each
// path here. The refusals fall into groups: nothing before the first "/", a drive letter and colon
// with or without a slash after it, an empty segment from a doubled or trailing "/", a segment
// that is exactly "." or "..", a backslash anywhere, and control characters, including the
// two-byte UTF-8 forms of U+0080 to U+009F.
TEST(SafeRelativePath, RefusesEveryWayOutOfTheFolder) {
    const std::string_view refused[] = {
        "",
        "/",
        "/etc/passwd",
        "/classes/A.cls",
        "C:",
        "C:/Windows",
        "c:relative",
        "z:",
        "classes//A.cls",
        "classes/",
        "classes/A.cls/",
        "//server/share",
        ".",
        "..",
        "./classes",
        "classes/.",
        "classes/./A.cls",
        "../classes",
        "classes/../../etc",
        "classes/..",
        "classes\\A.cls",
        "\\\\server\\share",
        "..\\..\\etc",
        "C:\\Windows",
        "classes/A\tB.cls",
        "classes/A\nB.cls",
        "classes/A\rB.cls",
        "classes/A\x01.cls",
        "classes/A\x1f.cls",
        "classes/A\x7f.cls",
        "classes/A\xc2\x85.cls",  // U+0085 NEXT LINE
        "classes/A\xc2\x9f.cls",  // U+009F
    };
    for (const auto path : refused) {
        EXPECT_FALSE(is_safe_relative_path(path)) << path;
        EXPECT_FALSE(is_safe_relative_path_for(path, false)) << path;
    }
    // The NUL case stands apart from the array because a string_view built from a plain literal
    // stops at the first NUL and would test "classes/A" instead. The s suffix keeps the full
    // length, and a temporary std::string inside the array would leave its view dangling once the
    // declaration ended.
    EXPECT_FALSE(is_safe_relative_path("classes/A\0B.cls"s));
}

// Dots count against a path when a whole segment is "." or "..", so "..a", "a../b" and "..." pass.
// Spaces and non-ASCII letters pass as well.
TEST(SafeRelativePath, AcceptsOrdinaryRelativePaths) {
    // The last entry is written as two adjacent literals because a hex escape takes as many hex
    // digits as follow it: "\xa0B" would be read as one oversized escape, since B is a hex digit.
    const std::string_view accepted[] = {
        "a",
        "classes/A.cls",
        "objects/Account/fields/Rating__c.field-meta.xml",
        "..a",
        "classes/..hidden",
        "a../b",
        "...",
        ".gitignore",
        "layouts/Account-Account Layout.layout-meta.xml",
        "1:2",                       // a digit before ":" is no drive letter
        "a/C:/b",                    // only the start of the path names a drive
        "labels/\xc3\xa9t\xc3\xa9",  // non-ASCII letters
        "classes/A\xc2\xa0"
        "B.cls",  // U+00A0 is white space, not a control character
    };
    for (const auto path : accepted) {
        EXPECT_TRUE(is_safe_relative_path(path)) << path;
        EXPECT_TRUE(is_safe_relative_path_for(path, false)) << path;
    }
}

// The first two characters decide, and they must be an ASCII letter and then ":". "CC:" fails
// because its second character is another letter, and "C" fails because it is too short.
TEST(DiskPrefix, LetterThenColon) {
    EXPECT_TRUE(starts_with_disk_prefix("C:"));
    EXPECT_TRUE(starts_with_disk_prefix("z:/x"));
    EXPECT_FALSE(starts_with_disk_prefix("C"));
    EXPECT_FALSE(starts_with_disk_prefix(""));
    EXPECT_FALSE(starts_with_disk_prefix("1:"));
    EXPECT_FALSE(starts_with_disk_prefix(":C"));
    EXPECT_FALSE(starts_with_disk_prefix("CC:"));
}

// An empty half is a valid result: ".b" gives ("", "b") and "." gives two empty halves. nullopt
// means there was no dot, so a caller that needs both halves filled has to check them itself.
TEST(SplitOnceDot, SplitsAtTheFirstDot) {
    using Parts = std::optional<std::pair<std::string_view, std::string_view>>;
    EXPECT_EQ(split_once_dot("Account.Rating__c"), Parts({"Account", "Rating__c"}));
    EXPECT_EQ(split_once_dot("a.b.c"), Parts({"a", "b.c"}));
    EXPECT_EQ(split_once_dot(".b"), Parts({"", "b"}));
    EXPECT_EQ(split_once_dot("a."), Parts({"a", ""}));
    EXPECT_EQ(split_once_dot("."), Parts({"", ""}));
    EXPECT_EQ(split_once_dot("Account"), std::nullopt);
    EXPECT_EQ(split_once_dot(""), std::nullopt);
}

// The rows below fill this struct by position, so the order of the fields has to match the column
// heading in the table.
struct NameCase {
    std::string_view name;
    // In the table this holds for names that begin with a letter and go on with letters, digits or
    // underscores. "_Flow" and "1Flow" fail on their first character, "My-Flow" on the hyphen.
    bool flow;
    // Needs a hyphen somewhere, and "-" alone is enough. White space at either end refuses the
    // name, and that includes the non-ASCII U+3000.
    bool layout;
    // Refuses a name that is exactly "." or "..", yet accepts "a..b", where the dots are part of a
    // longer name.
    bool profile;
    // Differs from the profile rule on dots: "." is accepted here, while ".." is refused even
    // inside a longer name such as "a..b".
    bool record_row;
    // The loosest of the five rules: "..", and white space at the ends, are accepted. Empty names,
    // slashes, backslashes and control characters are still refused.
    bool container_child;
};

TEST(NameRules, TableOfNames) {
    const NameCase cases[] = {
        // name                      flow   layout profile record child
        {"My_Flow1", true, false, true, true, true},
        {"A", true, false, true, true, true},
        {"_Flow", false, false, true, true, true},
        {"1Flow", false, false, true, true, true},
        {"My-Flow", false, true, true, true, true},
        {"Account-Account Layout", false, true, true, true, true},
        {"Account-Layout ", false, false, false, false, true},
        {" Account-Layout", false, false, false, false, true},
        {"Account-Layout\xe3\x80\x80", false, false, false, false, true},  // U+3000 at the end
        {"Account-Lay\tout", false, false, false, false, false},
        {"Account-Lay/out", false, false, false, false, false},
        {"Account-Lay\\out", false, false, false, false, false},
        {"Account-Lay\xc2\x85out", false, false, false, false, false},
        {"", false, false, false, false, false},
        {".", false, false, false, true, true},
        {"..", false, false, false, false, true},
        {"a..b", false, false, true, false, true},
        {"Admin", true, false, true, true, true},
        {"Custom: Sales Profile", false, false, true, true, true},
        {"Acc.Rule", false, false, true, true, true},
        {"-", false, true, true, true, true},
    };
    for (const auto& c : cases) {
        // The five checks below do not print the name, so this trace is what identifies the
        // failing row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_flow_full_name(c.name), c.flow);
        EXPECT_EQ(is_valid_layout_full_name(c.name), c.layout);
        EXPECT_EQ(is_valid_profile_full_name(c.name), c.profile);
        EXPECT_EQ(is_valid_record_row_name(c.name), c.record_row);
        EXPECT_EQ(is_valid_container_child_name(c.name), c.container_child);
    }
}

// With fixed set, the full name is a single identifier and a dot refuses it. Without it, the name
// needs a parent and a child, split at the first dot: "Account.Rule.With.Dots" has the parent
// "Account" and the child "Rule.With.Dots". The halves follow different rules, since a space is
// accepted in "Assign to Sales" but refused in "Acc ount".
TEST(NameRules, ContainerChildFullNames) {
    struct Case {
        std::string_view name;
        // Passed as the second argument, and so chooses which of the two rules the row is tested
        // against.
        bool fixed;
        bool valid;
    };
    const Case cases[] = {
        {"Greeting", true, true},
        {"Greeting_2", true, true},
        {"2Greeting", true, false},
        {"Greeting.Text", true, false},
        {"", true, false},
        {"Account.Assign to Sales", false, true},
        {"Account.Rule.With.Dots", false, true},
        {"Account", false, false},
        {"Account.", false, false},
        {".Rule", false, false},
        {"Acc ount.Rule", false, false},
        {"Account.Ru/le", false, false},
        {"Account.Ru\\le", false, false},
        {"Account.Ru\nle", false, false},
        {"ns__Account__c.Rule", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_container_child_full_name(c.name, c.fixed), c.valid) << c.name << " fixed=" << c.fixed;
    }
}

// A row name has the form layout, "::", kind, ":", element. The kind words "field" and
// "relatedList" are matched with their exact case.
TEST(LayoutElementNames, ParsesFieldAndRelatedListRows) {
    EXPECT_EQ(parse_layout_element_name("Account-Account Layout::field:Rating__c"),
              (LayoutElementName{"Account-Account Layout", {LayoutElementKind::Field, "Rating__c"}}));
    EXPECT_EQ(parse_layout_element_name("Account-Layout::relatedList:RelatedContactList"),
              (LayoutElementName{"Account-Layout", {LayoutElementKind::RelatedList, "RelatedContactList"}}));
    // Only the first "::" splits; the element name keeps any later one.
    EXPECT_EQ(parse_layout_element_name("L::field:a::b"), (LayoutElementName{"L", {LayoutElementKind::Field, "a::b"}}));
    // Each refused name breaks one part of the form: an empty layout, an empty element, an unknown
    // kind or a missing separator. "L::x::field:Name" splits at its first "::", which leaves
    // "x::field:Name", and that does not start with a known kind.
    for (const std::string_view refused :
         {"", "Layout", "::field:Name", "L::field:", "L::relatedList:", "L::Field:Name", "L::button:Name", "L::field",
          "L:field:Name", "L::x::field:Name"}) {
        EXPECT_EQ(parse_layout_element_name(refused), std::nullopt) << refused;
    }
    // The kind is compared before the name, so a field sorts ahead of a related list even though
    // "z" comes after "a".
    EXPECT_LT((LayoutElementRef{LayoutElementKind::Field, "z"}),
              (LayoutElementRef{LayoutElementKind::RelatedList, "a"}));
}

// The CustomObject entry is recomputed from the CustomField entry on each call, not merged with
// what was there. The three stages reuse one map, so each starts from the state the stage before
// it left behind.
TEST(DerivedMembers, CustomFieldEntryDerivesTheCustomObjectEntry) {
    std::map<MetadataType, std::set<std::string>> selection{
        {MetadataType::CustomField, {"Invoice__c", "Setting__mdt", "Alert__e", "Account"}},
        {MetadataType::ApexClass, {"Helper"}},
    };
    apply_derived_members(selection, MetadataType::CustomField);
    // Of the four names, "Setting__mdt" and "Alert__e" are dropped, while the custom object
    // "Invoice__c" and the standard object "Account" stay.
    EXPECT_EQ(selection[MetadataType::CustomObject], (std::set<std::string>{"Account", "Invoice__c"}));
    EXPECT_EQ(selection[MetadataType::ApexClass], (std::set<std::string>{"Helper"}));

    // The one remaining name is filtered out, so nothing is left to derive. The key then has to
    // disappear instead of staying with an empty set.
    selection[MetadataType::CustomField] = {"Setting__mdt"};
    apply_derived_members(selection, MetadataType::CustomField);
    // contains() is needed here, because operator[] would insert the very key whose absence is
    // being checked.
    EXPECT_FALSE(selection.contains(MetadataType::CustomObject));

    // With no CustomField entry to derive from, an older CustomObject entry has to be removed too,
    // or it would outlive the fields it came from.
    selection[MetadataType::CustomObject] = {"Stale__c"};
    selection.erase(MetadataType::CustomField);
    apply_derived_members(selection, MetadataType::CustomField);
    EXPECT_FALSE(selection.contains(MetadataType::CustomObject));
}

// The two entries disagree from the start, "Kept__c" against "Other__c", so a derivation run by
// mistake for one of these types would change the map and show up.
TEST(DerivedMembers, OtherTypesLeaveTheSelectionAlone) {
    std::map<MetadataType, std::set<std::string>> selection{
        {MetadataType::CustomObject, {"Kept__c"}},
        {MetadataType::CustomField, {"Other__c"}},
    };
    // A copy of the whole map also catches added or removed keys, which checks on single entries
    // would miss.
    const auto before = selection;
    apply_derived_members(selection, MetadataType::CustomObject);
    apply_derived_members(selection, MetadataType::ApexClass);
    apply_derived_members(selection, MetadataType::DataRecord(0));
    EXPECT_EQ(selection, before);
}

// Builds a template that renders as dir, "/", name, ".", suffix and "-meta.xml": "tabs" and "tab"
// turn "Invoice__c" into "tabs/Invoice__c.tab-meta.xml".
PathTemplate directory_suffix(std::string_view dir, std::string_view suffix) {
    return PathTemplate{PathTemplate::DirectorySuffix{dir, suffix}};
}

// A name that does not fit its template gives nullopt, never a partial path, so a caller must test
// the result before using it.
TEST(PathTemplates, RenderOrRefuse) {
    using P = std::optional<std::string>;
    const PathTemplate custom_field{PathTemplate::CustomField{}};
    // The part before the dot becomes the object folder and the part after it the file name, which
    // is why both halves must be non-empty.
    EXPECT_EQ(custom_field.render("Account.Rating__c"), P("objects/Account/fields/Rating__c.field-meta.xml"));
    EXPECT_EQ(custom_field.render("Account"), std::nullopt);
    EXPECT_EQ(custom_field.render(".Rating__c"), std::nullopt);
    EXPECT_EQ(custom_field.render("Account."), std::nullopt);

    const PathTemplate object{PathTemplate::ObjectDefinition{}};
    // The name is used twice, once as the folder and once as the start of the file name.
    EXPECT_EQ(object.render("Invoice__c"), P("objects/Invoice__c/Invoice__c.object-meta.xml"));
    EXPECT_EQ(object.render(""), std::nullopt);

    const PathTemplate layout{PathTemplate::Layout{}};
    EXPECT_EQ(layout.render("Account-Account Layout"), P("layouts/Account-Account Layout.layout-meta.xml"));
    EXPECT_EQ(layout.render("AccountLayout"), std::nullopt);
    // The hyphen is present, so this name is refused for its "/", which would otherwise add a
    // segment to the path.
    EXPECT_EQ(layout.render("Account-../x"), std::nullopt);

    const PathTemplate flow{PathTemplate::Flow{}};
    EXPECT_EQ(flow.render("Order_Flow"), P("flows/Order_Flow.flow-meta.xml"));
    EXPECT_EQ(flow.render("1Flow"), std::nullopt);

    const auto tab = directory_suffix("tabs", "tab");
    EXPECT_EQ(tab.render("Invoice__c"), P("tabs/Invoice__c.tab-meta.xml"));
    EXPECT_EQ(tab.render("standard-Account"), P("tabs/standard-Account.tab-meta.xml"));
    // "C:x" would give a path starting with "tabs/", where a colon further along is acceptable to
    // the path rule. Its refusal shows that the name is checked by itself, not just the finished
    // path.
    for (const std::string_view refused : {"", "a/b", "..", ".", "a\\b", "a\tb", "C:x"}) {
        EXPECT_EQ(tab.render(refused), std::nullopt) << refused;
    }

    const PathTemplate child{PathTemplate::ObjectChild{"recordTypes", "recordType"}};
    EXPECT_EQ(child.render("Account.Business"), P("objects/Account/recordTypes/Business.recordType-meta.xml"));
    // Unlike a container child, an object child may not contain a further dot, so "Account.A.B" is
    // refused. "..." and "...x" fail already on their empty parent.
    for (const std::string_view refused : {"Account", ".Business", "Account.", "Account.A.B", "Account.A/B",
                                           "Acc/ount.B", "...", "...x", "Account.A\\B", "Account.A\nB"}) {
        EXPECT_EQ(child.render(refused), std::nullopt) << refused;
    }
}

// Several children share one container file, so different names can render to the same path and a
// path does not identify a child.
TEST(PathTemplates, ContainerChildren) {
    using P = std::optional<std::string>;
    // The first argument fixes the file name, so the child name has no influence on the path. It
    // is validated all the same, as the refusals below show.
    const PathTemplate labels{PathTemplate::ContainerChild{"CustomLabels", "labels", "labels"}};
    EXPECT_EQ(labels.render("Greeting"), P("labels/CustomLabels.labels-meta.xml"));
    EXPECT_EQ(labels.render("Any Name At All"), P("labels/CustomLabels.labels-meta.xml"));
    for (const std::string_view refused : {"", "Greeting.Text", "a/b", "..", "a\\b", "a\tb"}) {
        EXPECT_EQ(labels.render(refused), std::nullopt) << refused;
    }

    // Without a fixed file name, the part before the first dot names the file:
    // "Case.Rule.With.Dots" leads to the file for "Case".
    const PathTemplate rules{PathTemplate::ContainerChild{std::nullopt, "assignmentRules", "assignmentRules"}};
    EXPECT_EQ(rules.render("Case.Standard Assignment"), P("assignmentRules/Case.assignmentRules-meta.xml"));
    EXPECT_EQ(rules.render("Case.Rule.With.Dots"), P("assignmentRules/Case.assignmentRules-meta.xml"));
    // The child part never reaches the path, yet slashes and control characters in it still refuse
    // the name. "..Rule" splits into an empty parent and ".Rule", and "C:.Rule" has a drive prefix
    // as its parent.
    for (const std::string_view refused :
         {"Case", ".Rule", "Case.", "Ca/se.Rule", "..Rule", "Case.Ru/le", "Case.Ru\\le", "Case.Ru\x01le", "C:.Rule"}) {
        EXPECT_EQ(rules.render(refused), std::nullopt) << refused;
    }
}

// decomposed_path has three outcomes: a path, a success holding no path when the name is refused,
// and the error BundleUnsupported when the format has no such document. The other functions return
// a plain optional and give nullopt in both of the latter cases.
TEST(ContentFormats, PathsPerFormat) {
    using P = std::optional<std::string>;
    using Document = std::expected<P, BundleUnsupported>;
    const auto& apex = MetadataType::ApexClass.descriptor().content_format;
    // An Apex class is a pair of files: the metadata document ends in "-meta.xml", while the
    // edited document and the body are the same ".cls" file.
    EXPECT_EQ(apex.decomposed_path("Helper"), Document(P("classes/Helper.cls-meta.xml")));
    EXPECT_EQ(apex.edited_document_path("Helper"), P("classes/Helper.cls"));
    EXPECT_EQ(apex.body_path("Helper"), P("classes/Helper.cls"));
    EXPECT_EQ(apex.bundle_file_path("Helper", "x"), std::nullopt);
    EXPECT_EQ(apex.edited_document_path(""), std::nullopt);
    EXPECT_EQ(apex.body_path(""), std::nullopt);
    // Document(P()) is a successful result that holds an empty optional. It is not equal to the
    // unexpected value that a bundle gives.
    EXPECT_EQ(apex.decomposed_path(""), Document(P()));

    const auto& flow = MetadataType::Flow.descriptor().content_format;
    // For a flow the metadata XML is itself the edited document, so there is no separate body
    // file.
    EXPECT_EQ(flow.edited_document_path("Order_Flow"), P("flows/Order_Flow.flow-meta.xml"));
    EXPECT_EQ(flow.body_path("Order_Flow"), std::nullopt);
    EXPECT_EQ(flow.bundle_file_path("Order_Flow", "x"), std::nullopt);

    const auto& rules = generic_type_by_api_name("AssignmentRule")->descriptor().content_format;
    // The document belongs to the whole container "Case", and there is no edited document or body
    // path for the single rule.
    EXPECT_EQ(rules.decomposed_path("Case.Standard"), Document(P("assignmentRules/Case.assignmentRules-meta.xml")));
    EXPECT_EQ(rules.edited_document_path("Case.Standard"), std::nullopt);
    EXPECT_EQ(rules.body_path("Case.Standard"), std::nullopt);

    const auto& lwc = MetadataType::LightningComponentBundle.descriptor().content_format;
    // A bundle is a folder of files without one decomposed document, so its files are reached one
    // at a time through bundle_file_path.
    EXPECT_EQ(lwc.decomposed_path("card"), Document(std::unexpected(BundleUnsupported{})));
    EXPECT_EQ(BundleUnsupported{}.message(), "BundleUnsupported");
    EXPECT_EQ(lwc.edited_document_path("card"), std::nullopt);
    EXPECT_EQ(lwc.body_path("card"), std::nullopt);
    EXPECT_EQ(lwc.bundle_file_path("card", "card.html"), P("lwc/card/card.html"));
    // The file argument may contain subfolders, unlike the single names that the templates accept.
    EXPECT_EQ(lwc.bundle_file_path("card", "__tests__/card.test.js"), P("lwc/card/__tests__/card.test.js"));
    EXPECT_EQ(lwc.bundle_file_path("", "card.html"), std::nullopt);
    EXPECT_EQ(lwc.bundle_file_path("card", ""), std::nullopt);
}

}  // namespace
}  // namespace ambrel::metadata_types
