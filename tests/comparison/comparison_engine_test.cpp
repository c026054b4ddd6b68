/*
 * Checks how the comparison engine turns source and target components into rows that say what a
 * deploy would change. The compare helper passes hand-built components to the engine, and the
 * tests read the change kind, flags, counts and summaries from the rows. What counts depends on
 * type and name: the document, the body, attributes, bundle files, or history tracking alone.
 * Other tests call the free functions directly, for attributes, bundle counts, container names,
 * line endings and XML that differs in formatting. The tests share no state, so their order does
 * not matter.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comparison/document_equality.hpp"
#include "comparison/engine.hpp"
#include "metadata_types/metadata_type.hpp"

namespace ambrel::comparison {
namespace {

using domain::AttributeDifference;
using domain::AttributeValue;
using domain::BundleChangeCounts;
using domain::ChangeKind;
using domain::ComponentBody;
using domain::ComponentDifference;
using domain::MetadataComponent;
using domain::MetadataDeployScope;
using metadata_types::MetadataType;

// Attributes, body and bundle files keep their defaults until a test sets them. The path is the
// same for both sides, so it cannot be what makes two components differ.
MetadataComponent component(MetadataType type, std::string name, std::string document = "") {
    MetadataComponent result;
    result.key = {type, std::move(name)};
    result.document = std::move(document);
    result.source_path = "force-app/main/default/x";
    return result;
}

// Writes both tracking flags out, even when false, so two documents differ in nothing but the
// flags passed in.
std::string field_document(bool track_history, bool track_feed_history) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)") +
           R"(<CustomField xmlns="http://soap.sforce.com/2006/04/metadata"><fullName>Industry</fullName>)" +
           "<trackHistory>" + (track_history ? "true" : "false") + "</trackHistory>" + "<trackFeedHistory>" +
           (track_feed_history ? "true" : "false") + "</trackFeedHistory></CustomField>";
}

// Looks up the type's descriptor for the engine. The missing set names containers absent from the
// target; leaving it out means that nothing is blocked.
std::vector<ComponentDifference> compare(MetadataType type, const std::vector<MetadataComponent>& source,
                                         const std::vector<MetadataComponent>& target,
                                         const std::set<std::string>& missing = {}) {
    return ComponentComparisonEngine::compare(type.descriptor(), source, target, missing);
}

// The same CRLF against LF difference is tried on a Flow's document, where it is formatting, and
// on an Apex class body, where it is content and makes an Update.
TEST(ComparisonEngine, LineEndingsCountInBodiesButNotInDocuments) {
    const std::string lf = "<Flow>\n  <label>x</label>\n</Flow>\n";
    const std::string crlf = "<Flow>\r\n  <label>x</label>\r\n</Flow>\r\n";
    const auto flows = compare(MetadataType::Flow, {component(MetadataType::Flow, "Flow1", crlf)},
                               {component(MetadataType::Flow, "Flow1", lf)});
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].change, ChangeKind::NoChange);
    EXPECT_FALSE(flows[0].definition_changed);

    MetadataComponent source = component(MetadataType::ApexClass, "Invoice");
    // Copied before the bodies are set, so the line endings are the one difference between the
    // two.
    MetadataComponent target = source;
    source.body = ComponentBody{"classes/Invoice.cls", "public class Invoice {\r\n}\r\n"};
    target.body = ComponentBody{"classes/Invoice.cls", "public class Invoice {\n}\n"};
    const auto classes = compare(MetadataType::ApexClass, {source}, {target});
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes[0].change, ChangeKind::Update);
    EXPECT_TRUE(classes[0].body_changed);
    EXPECT_EQ(classes[0].own_summary(), "Body");
}

// A text template whose whole text is a separator: the blank is the template, not formatting.
TEST(ComparisonEngine, AFlowTextTemplateOfBlanksIsItsText) {
    // Builds a Flow whose indentation and template text vary separately. The indent is used once
    // around textTemplates and twice around its children, so changing it touches white space
    // between elements and leaves the text inside the text element alone.
    const auto flow = [](std::string_view indent, std::string_view text) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Flow "
               "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n" +
               std::string(indent) + "<textTemplates>\n" + std::string(indent) + std::string(indent) +
               "<name>Separator</name>\n" + std::string(indent) + std::string(indent) + "<text>" + std::string(text) +
               "</text>\n" + std::string(indent) + "</textTemplates>\n</Flow>\n";
    };
    struct Case {
        std::string_view what;
        std::string source;
        std::string target;
        ChangeKind change;
    };
    // The first two cases change the blanks that are the template's value and must be an Update.
    // The third swaps four spaces for a tab around the same single blank and must be no change.
    const Case cases[] = {
        {"one blank to two", flow("    ", "  "), flow("    ", " "), ChangeKind::Update},
        {"a blank to none", flow("    ", ""), flow("    ", " "), ChangeKind::Update},
        {"re-indented", flow("\t", " "), flow("    ", " "), ChangeKind::NoChange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rows = compare(MetadataType::Flow, {component(MetadataType::Flow, "Greeting", c.source)},
                                  {component(MetadataType::Flow, "Greeting", c.target)});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].change, c.change);
        EXPECT_EQ(rows[0].definition_changed, c.change == ChangeKind::Update);
    }
}

// An empty body is not the same as no body: the source has a file with no content, the target has
// no file, and that counts as a changed body.
TEST(ComparisonEngine, BodyPresentOnOneSideOnly) {
    MetadataComponent source = component(MetadataType::ApexClass, "Invoice");
    MetadataComponent target = source;
    source.body = ComponentBody{"classes/Invoice.cls", ""};
    const auto rows = compare(MetadataType::ApexClass, {source}, {target});
    EXPECT_TRUE(rows[0].body_changed);
    // Without a body on either side there is nothing to differ.
    const auto same = compare(MetadataType::ApexClass, {target}, {target});
    EXPECT_EQ(same[0].change, ChangeKind::NoChange);
}

// The same field stands on both sides, yet the row is an Add and is blocked. A missing container
// overrides the match, and the usual comparison leaves no trace: no attribute differences and no
// bundle counts.
TEST(ComparisonEngine, FieldOfAMissingObjectIsBlockedEvenWhenTheTargetHasIt) {
    const MetadataComponent field = component(MetadataType::CustomField, "Invoice__c.Amount__c");
    const auto rows = compare(MetadataType::CustomField, {field}, {field}, {"Invoice__c"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].change, ChangeKind::Add);
    EXPECT_EQ(rows[0].block_reason, "Target object is missing");
    EXPECT_FALSE(rows[0].deployable);
    EXPECT_TRUE(rows[0].attribute_differences.empty());
    EXPECT_EQ(rows[0].bundle_counts, std::nullopt);
    EXPECT_EQ(rows[0].summary(), "Target object is missing");
    EXPECT_EQ(rows[0].source, field);
}

// For a field the container is the part before the dot, for an object it is the whole name. So
// Invoice__c in the missing set blocks the object Invoice__c and leaves Other__c deployable.
TEST(ComparisonEngine, WholeNameContainersBlockTheComponentItself) {
    const auto rows =
        compare(MetadataType::CustomObject, {component(MetadataType::CustomObject, "Invoice__c")}, {}, {"Invoice__c"});
    EXPECT_EQ(rows[0].block_reason, "Target object is missing");
    const auto other =
        compare(MetadataType::CustomObject, {component(MetadataType::CustomObject, "Other__c")}, {}, {"Invoice__c"});
    EXPECT_EQ(other[0].block_reason, std::nullopt);
    EXPECT_TRUE(other[0].deployable);
}

TEST(ComparisonEngine, DeployScopeAndAdditionsOfFields) {
    struct Case {
        const char* name;
        MetadataDeployScope scope;
        ChangeKind change_when_missing;
    };
    // A standard field such as Industry and a field with a namespace prefix such as ns__Score__c
    // are limited to their tracking settings, and give no addition when the target lacks them. A
    // custom field without a prefix, the __e name and a name without a dot keep the full scope and
    // become an Add.
    const Case cases[] = {
        {"Account.Industry", MetadataDeployScope::TrackingOnly, ChangeKind::NoChange},
        {"Account.ns__Score__c", MetadataDeployScope::TrackingOnly, ChangeKind::NoChange},
        {"Account.Score__c", MetadataDeployScope::Full, ChangeKind::Add},
        {"Account.Ev__e", MetadataDeployScope::Full, ChangeKind::Add},
        {"NoDot", MetadataDeployScope::Full, ChangeKind::Add},
    };
    for (const Case& c : cases) {
        const auto rows = compare(MetadataType::CustomField, {component(MetadataType::CustomField, c.name)}, {});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].deploy_scope, c.scope) << c.name;
        EXPECT_EQ(rows[0].change, c.change_when_missing) << c.name;
        EXPECT_TRUE(rows[0].deployable) << c.name;
    }
    // Only CustomField rows take their scope from the field name.
    const auto object = compare(MetadataType::CustomObject, {component(MetadataType::CustomObject, "Account.x")}, {});
    // The name has a dot and no __c, which would mean tracking only for a field; the object type
    // keeps it at Full.
    EXPECT_EQ(object[0].deploy_scope, MetadataDeployScope::Full);
}

TEST(ComparisonEngine, StandardFieldsCompareOnlyTheirHistoryTracking) {
    MetadataComponent source = component(MetadataType::CustomField, "Account.Industry", field_document(true, false));
    MetadataComponent target = component(MetadataType::CustomField, "Account.Industry", field_document(false, false));
    // These types differ on purpose. They must not show up in the differences, since a standard
    // field is compared by its tracking flags alone.
    source.attributes = {AttributeValue::text("Picklist")};
    target.attributes = {AttributeValue::text("Text")};
    const auto rows = compare(MetadataType::CustomField, {source}, {target});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].change, ChangeKind::Update);
    // The values stand in the order label, target, source: the target has false and the source
    // true.
    EXPECT_EQ(rows[0].attribute_differences, (std::vector<AttributeDifference>{{"Track History", "false", "true"}}));

    source.document = field_document(true, true);
    // A document that cannot be parsed counts as having both flags off. Against a source with both
    // on, that gives two differences.
    target.document = "<not xml";
    const auto both = compare(MetadataType::CustomField, {source}, {target});
    EXPECT_EQ(both[0].attribute_differences,
              (std::vector<AttributeDifference>{{"Track History", "false", "true"},
                                                {"Track Feed History", "false", "true"}}));

    // With both flags off the source equals what the unreadable target is taken to be, so the row
    // is no change.
    source.document = field_document(false, false);
    const auto unchanged = compare(MetadataType::CustomField, {source}, {target});
    EXPECT_EQ(unchanged[0].change, ChangeKind::NoChange);
}

TEST(ComparisonEngine, AttributeComparison) {
    const auto& descriptor = MetadataType::CustomField.descriptor();
    // type, formula, defaultValue, referenceTo, length (numeric), precision, scale, label
    const std::vector<AttributeValue> source = {
        AttributeValue::text("Text"), AttributeValue::text(std::nullopt), AttributeValue::text("a"),
        AttributeValue::number(3),    AttributeValue::number(80),         AttributeValue::text("18"),
        AttributeValue::number(-2),   AttributeValue::text("Label "),
    };
    // Two values shorter than the source, so Scale and Label have no counterpart here. Kinds are
    // also mixed: a number stands where the default value is text, and text where the length is
    // numeric.
    const std::vector<AttributeValue> target = {
        AttributeValue::text("Text"), AttributeValue::text(""),   AttributeValue::number(1),
        AttributeValue::text("x"),    AttributeValue::text("80"), AttributeValue::text("18"),
    };
    const auto differences = compare_attributes(descriptor, source, target);
    // A value of the wrong kind for its column reads as absent: the target's length "80" is text
    // and gives no value, while the source's number 80 gives "80". Precision is text on both
    // sides, so both read as absent and no difference appears. Formula shows that an empty text
    // and an absent one differ, and Label that a trailing blank is kept.
    EXPECT_EQ(differences, (std::vector<AttributeDifference>{
                               {"Formula", "", std::nullopt},
                               {"Default Value", std::nullopt, "a"},
                               {"Reference To", "x", std::nullopt},
                               {"Length", std::nullopt, "80"},
                               {"Scale", std::nullopt, "-2"},
                               {"Label", std::nullopt, "Label "},
                           }));
    EXPECT_TRUE(compare_attributes(descriptor, source, source).empty());
    // This type lists no attributes, so even value lists that differ give an empty result.
    EXPECT_TRUE(compare_attributes(MetadataType::LightningComponentBundle.descriptor(), source, target).empty());
}

TEST(ComparisonEngine, AttributeDifferencesMakeAnUpdate) {
    MetadataComponent source = component(MetadataType::ApexClass, "A");
    MetadataComponent target = source;
    source.attributes = {AttributeValue::text("62.0"), AttributeValue::text("Active")};
    target.attributes = {AttributeValue::text("61.0"), AttributeValue::text("Active")};
    const auto rows = compare(MetadataType::ApexClass, {source}, {target});
    EXPECT_EQ(rows[0].change, ChangeKind::Update);
    // The summary puts the source first, 62.0 -> 61.0, the reverse of the order in which an
    // AttributeDifference holds its two values. Status is equal and is left out.
    EXPECT_EQ(rows[0].own_summary(), "API Version: 62.0 -> 61.0");
}

TEST(ComparisonEngine, BundleFileCounts) {
    MetadataComponent source = component(MetadataType::LightningComponentBundle, "card");
    MetadataComponent target = source;
    source.bundle_files = {{"card.js", "new"}, {"card.html", "<template/>"}};
    // card.css exists in the target alone and is empty; it must be counted as removed all the
    // same, since the file name decides and not the content.
    target.bundle_files = {{"card.js", "old"}, {"card.html", "<template/>"}, {"card.css", ""}};
    const auto rows = compare(MetadataType::LightningComponentBundle, {source}, {target});
    EXPECT_EQ(rows[0].change, ChangeKind::Update);
    // Counted from the source's side: added means in the source alone, removed in the target
    // alone, changed in both with other content. card.js is the changed one and card.html is
    // equal.
    EXPECT_EQ(rows[0].bundle_counts, (BundleChangeCounts{.added = 0, .removed = 1, .changed = 1}));
    // The files a deploy to a branch removes are the ones counted removed, and only those.
    EXPECT_EQ(rows[0].removed_bundle_files, (std::set<std::string>{"card.css"}));

    const auto same = compare(MetadataType::LightningComponentBundle, {source}, {source});
    EXPECT_EQ(same[0].change, ChangeKind::NoChange);
    EXPECT_EQ(same[0].bundle_counts, std::nullopt);
    // An empty set says that the bundles were compared and no file goes away. It differs from
    // nullopt, which says that the question did not arise.
    EXPECT_EQ(same[0].removed_bundle_files, std::set<std::string>{});
    // A bundle the target lacks, and a component of another kind, say nothing of removals.
    EXPECT_EQ(compare(MetadataType::LightningComponentBundle, {source}, {})[0].removed_bundle_files, std::nullopt);
    EXPECT_EQ(compare(MetadataType::ApexClass, {component(MetadataType::ApexClass, "A")},
                      {component(MetadataType::ApexClass, "A")})[0]
                  .removed_bundle_files,
              std::nullopt);

    MetadataComponent grown = source;
    grown.bundle_files["a.svg"] = "<svg/>";
    grown.bundle_files["z.js-meta.xml"] = "<x/>";
    // Called directly with the source first; swapping the two arguments would turn the two added
    // files into removed ones.
    EXPECT_EQ(bundle_change_counts(grown, source), (BundleChangeCounts{.added = 2, .removed = 0, .changed = 0}));
}

// The same pair of documents, <a/> and <b/>, is an Update for a CustomTab and no change for an
// ApexClass, so the type decides whether a document takes part.
TEST(ComparisonEngine, DocumentsCountOnlyForTypesThatCompareThem) {
    const MetadataType tab = *metadata_types::generic_type_by_api_name("CustomTab");
    const auto tabs = compare(tab, {component(tab, "T", "<a/>")}, {component(tab, "T", "<b/>")});
    EXPECT_EQ(tabs[0].change, ChangeKind::Update);
    EXPECT_TRUE(tabs[0].definition_changed);
    EXPECT_EQ(tabs[0].own_summary(), "Definition changed");

    const auto classes = compare(MetadataType::ApexClass, {component(MetadataType::ApexClass, "C", "<a/>")},
                                 {component(MetadataType::ApexClass, "C", "<b/>")});
    EXPECT_EQ(classes[0].change, ChangeKind::NoChange);
    EXPECT_FALSE(classes[0].definition_changed);
}

// Puts the inner text between the root tags unescaped and unindented, so a caller controls the
// white space around it.
std::string object_document(std::string_view root, std::string_view inner) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)") + "\n<" + std::string(root) +
           R"( xmlns="http://soap.sforce.com/2006/04/metadata">)" + std::string(inner) + "</" + std::string(root) +
           ">\n";
}

TEST(ComparisonEngine, ObjectsAndFieldsCompareTheirDocumentsBesideTheirAttributes) {
    struct Case {
        MetadataType type;
        std::string name;
        std::string root;
    };
    // The three object-like types share the CustomObject root element; the type in the key tells
    // them apart, not the document. The field name has a __c without a namespace prefix, which
    // gives it the full scope that its document comparison needs.
    const Case cases[] = {
        {MetadataType::CustomField, "Case.Status__c", "CustomField"},
        {MetadataType::CustomObject, "Invoice__c", "CustomObject"},
        {MetadataType::CustomMetadataType, "Rate__mdt", "CustomObject"},
        {MetadataType::PlatformEvent, "Order_Placed__e", "CustomObject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.wire_id());
        // What the listed attributes never see: a picklist value added, a help text corrected.
        const std::string before = object_document(c.root, "<inlineHelpText>Old</inlineHelpText>");
        const std::string after = object_document(c.root, "<inlineHelpText>New</inlineHelpText>");
        // No attributes are set on either side, so the help text in the document is the sole
        // reason for the Update.
        const auto rows = compare(c.type, {component(c.type, c.name, after)}, {component(c.type, c.name, before)});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].change, ChangeKind::Update);
        EXPECT_TRUE(rows[0].definition_changed);
        EXPECT_TRUE(rows[0].deployable);
        EXPECT_EQ(rows[0].own_summary(), "Definition changed");

        // The same document indented otherwise is no change.
        const std::string reindented = object_document(c.root, "\n        <inlineHelpText>Old</inlineHelpText>\n");
        const auto same = compare(c.type, {component(c.type, c.name, reindented)}, {component(c.type, c.name, before)});
        EXPECT_EQ(same[0].change, ChangeKind::NoChange);
        EXPECT_FALSE(same[0].definition_changed);
    }

    // An attribute difference and the document's together.
    MetadataComponent source =
        component(MetadataType::CustomField, "Case.Status__c", object_document("CustomField", "<label>B</label>"));
    // The label differs twice, here in the document and below in the attributes, to show that one
    // finding does not hide the other.
    MetadataComponent target =
        component(MetadataType::CustomField, "Case.Status__c", object_document("CustomField", "<label>A</label>"));
    // Eight values in the order of the field type's attribute columns. The seven before the label
    // are absent, with number used for the numeric columns length, precision and scale.
    source.attributes = {AttributeValue::text(std::nullopt),   AttributeValue::text(std::nullopt),
                         AttributeValue::text(std::nullopt),   AttributeValue::text(std::nullopt),
                         AttributeValue::number(std::nullopt), AttributeValue::number(std::nullopt),
                         AttributeValue::number(std::nullopt), AttributeValue::text("B")};
    target.attributes = source.attributes;
    // Index 7 is the label, the last of the eight columns. The rest is copied from the source, so
    // exactly one attribute difference is expected.
    target.attributes[7] = AttributeValue::text("A");
    const auto both = compare(MetadataType::CustomField, {source}, {target});
    EXPECT_EQ(both[0].change, ChangeKind::Update);
    EXPECT_TRUE(both[0].definition_changed);
    ASSERT_EQ(both[0].attribute_differences.size(), 1u);
    EXPECT_EQ(both[0].attribute_differences[0].label, "Label");
}

// The counterpart of the test above: for these two kinds of field a document difference outside
// the tracking flags must not lead to a deploy.
TEST(ComparisonEngine, StandardAndPackagedFieldsKeepTheTrackingComparisonAlone) {
    for (const std::string name : {"Account.Industry", "Account.ns__Score__c"}) {
        SCOPED_TRACE(name);
        std::string source = field_document(false, false);
        std::string target = source;
        // Changes the source alone, just before the closing tag, so the document stays well formed
        // and both flags stay false.
        source.insert(source.find("</CustomField>"), "<description>Changed</description>");
        const auto rows = compare(MetadataType::CustomField, {component(MetadataType::CustomField, name, source)},
                                  {component(MetadataType::CustomField, name, target)});
        EXPECT_EQ(rows[0].deploy_scope, MetadataDeployScope::TrackingOnly);
        EXPECT_EQ(rows[0].change, ChangeKind::NoChange);
        EXPECT_FALSE(rows[0].definition_changed);
    }
}

TEST(ComparisonEngine, RowsFollowNamesByteWiseKeepingInputOrderOfEqualNames) {
    const MetadataType tab = *metadata_types::generic_type_by_api_name("CustomTab");
    // The documents serve as tags that tell the two components named a apart in the result.
    const std::vector<MetadataComponent> source = {
        component(tab, "b", "1"), component(tab, "a", "2"),  component(tab, "B", "3"),
        component(tab, "a", "4"), component(tab, "ab", "5"),
    };
    const auto rows = compare(tab, source, {});
    std::vector<std::string> order;
    for (const auto& row : rows) order.push_back(row.key().name + "/" + row.source.document);
    // Upper case sorts before lower case by byte value, so B comes first, and a comes before ab as
    // its prefix. The two equal names stay as given, 2 before 4, so the sort has to be stable.
    EXPECT_EQ(order, (std::vector<std::string>{"B/3", "a/2", "a/4", "ab/5", "b/1"}));
}

// The first target <a/> differs from the source and the second <b/> equals it. No change proves
// that the second replaced the first; the other way round the row would be an Update.
TEST(ComparisonEngine, TheLaterOfTwoTargetsWithOneKeyCounts) {
    const MetadataType tab = *metadata_types::generic_type_by_api_name("CustomTab");
    const auto rows =
        compare(tab, {component(tab, "T", "<b/>")}, {component(tab, "T", "<a/>"), component(tab, "T", "<b/>")});
    EXPECT_EQ(rows[0].change, ChangeKind::NoChange);
}

// Rows come from the source. A component that exists in the target alone gives no row, so the
// comparison does not propose deletions.
TEST(ComparisonEngine, TargetOnlyComponentsAndEmptySourceGiveNoRows) {
    const MetadataType tab = *metadata_types::generic_type_by_api_name("CustomTab");
    EXPECT_TRUE(compare(tab, {}, {component(tab, "T")}).empty());
    const auto rows = compare(tab, {component(tab, "A")}, {component(tab, "Z")});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].change, ChangeKind::Add);
    EXPECT_TRUE(rows[0].deployable);
    EXPECT_EQ(rows[0].summary(), "Missing in target");
}

TEST(ComparisonEngine, MovingTheSourceGivesTheSameRows) {
    const MetadataType tab = *metadata_types::generic_type_by_api_name("CustomTab");
    std::vector<MetadataComponent> source = {component(tab, "b", "<x/>"), component(tab, "a", "<y/>")};
    const std::vector<MetadataComponent> target = {component(tab, "a", "<y/>")};
    const auto copied = ComponentComparisonEngine::compare(tab.descriptor(), source, target, {});
    // The move has to come after the copying call, because the contents of source cannot be relied
    // on afterwards.
    const auto moved = ComponentComparisonEngine::compare(tab.descriptor(), std::move(source), target, {});
    EXPECT_EQ(copied, moved);
}

// The container of a field ends at the first dot, so A.b.c belongs to A. A name without a dot is
// its own container, and for an object type a dot has no meaning.
TEST(ComparisonEngine, ContainerName) {
    const auto& field = MetadataType::CustomField.descriptor();
    const auto& object = MetadataType::CustomObject.descriptor();
    EXPECT_EQ(container_name(field, "Account.Score__c"), "Account");
    EXPECT_EQ(container_name(field, "A.b.c"), "A");
    EXPECT_EQ(container_name(field, "NoDot"), "NoDot");
    EXPECT_EQ(container_name(object, "Account.Score__c"), "Account.Score__c");
}

// CRLF and LF are the same line end here, but a carriage return without a line feed after it is an
// ordinary character. Nothing else is forgiven, so an extra line end at the close still makes a
// difference.
TEST(ComparisonEngine, DocumentsEqualIgnoringCrlf) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // The doubled carriage returns test the pairing. In a\r\r\nb the first one stands alone and
    // the second joins the line feed, which leaves four characters: a, \r, a line end and b.
    // Against a\r\nb\r\n the other side also comes to four, a, a line end, b and a line end, so a
    // check of lengths alone would pass it.
    const Case cases[] = {
        {"", "", true},
        {"a\r\nb", "a\nb", true},
        {"a\nb", "a\r\nb", true},
        {"\r\n\r\n", "\n\n", true},
        {"a\r\n", "a\n", true},
        {"a\rb", "a\nb", false},
        {"a\r", "a", false},
        {"a\r", "a\r", true},
        {"a\r\r\nb", "a\r\nb", false},
        {"a\r\r\nb", "a\r\nb\r\n", false},
        {"a\r\r\nb", "a\r\nb", false},
        {"x\r\ny\r\nz", "x\ny\r\nz", true},
        {"a\r\nb", "a\r\nc", false},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"ab\r\n", "ab", false},
    };
    for (const Case& c : cases) {
        // PrintToString writes control characters as escapes, so a failure shows where the
        // carriage returns are.
        EXPECT_EQ(documents_equal_ignoring_crlf(c.a, c.b), c.equal)
            << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
        // Tried with the sides swapped too, since the CRLF can stand on either side and the answer
        // has to be the same.
        EXPECT_EQ(documents_equal_ignoring_crlf(c.b, c.a), c.equal);
    }
}

// Two documents are equal when an XML reader would report the same sequence of elements,
// attributes, text, comments and instructions. White space between elements is dropped, white
// space that is content is kept. If a document is not well formed, this reading is not possible
// and just the line endings are forgiven: <a>\r\n<b> equals <a>\n<b>, but an added indent makes a
// difference.
TEST(ComparisonEngine, DocumentsEqualReadsEventsNotFormatting) {
    struct Case {
        std::string_view what;
        std::string_view a;
        std::string_view b;
        // True where the difference is formatting, false where it could carry meaning.
        bool equal;
    };
    // White space is content when it is the sole content of an element, when it adjoins a CDATA
    // section, or where xml:space is preserve. That setting passes down to children, default
    // switches it off again, and it ends with the element that set it, an empty-element tag
    // included. Names are compared as spelled, so a prefix matters even for the same namespace,
    // and so does the order of attributes. A literal carriage return in text counts as a line end,
    // while &#13; stays a character of its own.
    const Case cases[] = {
        {"byte-equal", "<a>x</a>", "<a>x</a>", true},
        {"indentation", "<a>\n    <b>x</b>\n    <c/>\n</a>\n", "<a><b>x</b><c/></a>", true},
        {"tabs and line ends", "<a>\r\n\t<b>x</b>\r\n</a>", "<a>\n  <b>x</b>\n</a>", true},
        {"declaration spelling", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>",
         "<?xml version='1.0'  encoding='utf-8' ?><a/>", true},
        {"declaration absent", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>", "<a/>", true},
        {"leading byte-order mark", "\xEF\xBB\xBF<a/>", "<a/>", true},
        {"empty-element tag", "<a><b/></a>", "<a><b></b></a>", true},
        {"space inside tags", "<a  x=\"1\"\n   y='2' ><b /></a >", "<a x=\"1\" y=\"2\"><b/></a>", true},
        {"attribute references", "<a x=\"&amp;&#65;\"/>", "<a x=\"&#38;A\"/>", true},
        {"text references", "<a>it&apos;s &lt;b&gt;</a>", "<a>it's &lt;b></a>", true},
        {"line ends inside text", "<a>x\r\ny\rz</a>", "<a>x\ny\nz</a>", true},
        {"white space alone in an element against none", "<a><l> </l></a>", "<a><l></l></a>", false},
        {"white space alone in an element against an empty-element tag", "<a><l> </l></a>", "<a><l/></a>", false},
        {"one blank against two", "<a><l> </l></a>", "<a><l>  </l></a>", false},
        {"a blank against a line end", "<a><l> </l></a>", "<a><l>\n</l></a>", false},
        {"white space alone, equal but for line ends", "<a><l>\r\n</l></a>", "<a><l>\n</l></a>", true},
        {"white space alone, re-indented around it", "<a>\n    <l> </l>\n</a>\n", "<a><l> </l></a>", true},
        {"white space before a CDATA section", "<a> <![CDATA[x]]></a>", "<a><![CDATA[x]]></a>", false},
        {"white space after a CDATA section", "<a><![CDATA[x]]>\n</a>", "<a><![CDATA[x]]></a>", false},
        {"white space between an element and its first child", "<a> <b/></a>", "<a><b/></a>", true},
        {"white space beside a comment", "<a><l><!-- c --> </l></a>", "<a><l><!-- c --></l></a>", true},
        {"white space kept by xml:space", "<a xml:space=\"preserve\"><b>x</b> <c/></a>",
         "<a xml:space=\"preserve\"><b>x</b><c/></a>", false},
        {"white space kept by xml:space of an ancestor", "<a xml:space='preserve'><b><c/>\n  <d/></b></a>",
         "<a xml:space='preserve'><b><c/><d/></b></a>", false},
        {"xml:space default below preserve", "<a xml:space=\"preserve\"><b xml:space=\"default\"><c/> <d/></b></a>",
         "<a xml:space=\"preserve\"><b xml:space=\"default\"><c/><d/></b></a>", true},
        {"preserve again below default", "<a xml:space=\"default\"><b xml:space=\"preserve\"><c/> <d/></b></a>",
         "<a xml:space=\"default\"><b xml:space=\"preserve\"><c/><d/></b></a>", false},
        {"xml:space ends with its element", "<a><b xml:space=\"preserve\"/> <c/></a>",
         "<a><b xml:space=\"preserve\"/><c/></a>", true},
        {"xml:space ends at its element's end tag", "<a><b xml:space=\"preserve\"><c/></b> <d/></a>",
         "<a><b xml:space=\"preserve\"><c/></b><d/></a>", true},
        {"a default sibling leaves preserve in force", "<a xml:space=\"preserve\"><b xml:space=\"default\"/> <c/></a>",
         "<a xml:space=\"preserve\"><b xml:space=\"default\"/><c/></a>", false},
        {"white space outside the root", "\n<!-- c -->\n<a/>\n", "<!-- c --><a/>", true},
        {"attribute order", "<a x=\"1\" y=\"2\"/>", "<a y=\"2\" x=\"1\"/>", false},
        {"attribute value", "<a x=\"1\"/>", "<a x=\"2\"/>", false},
        {"attribute name", "<a x=\"1\"/>", "<a z=\"1\"/>", false},
        {"attribute added", "<a x=\"1\"/>", "<a x=\"1\" y=\"1\"/>", false},
        {"element name", "<a><b/></a>", "<a><c/></a>", false},
        {"prefix", "<p:a xmlns:p=\"u\"/>", "<a xmlns=\"u\"/>", false},
        {"text", "<a><b>x</b></a>", "<a><b>y</b></a>", false},
        {"white space around text", "<a> x</a>", "<a>x</a>", false},
        {"a character reference to a carriage return", "<a>x&#13;y</a>", "<a>x\ny</a>", false},
        {"CDATA against text", "<a><![CDATA[x]]></a>", "<a>x</a>", false},
        {"CDATA content", "<a><![CDATA[x]]></a>", "<a><![CDATA[y]]></a>", false},
        {"comment", "<a><!-- x --></a>", "<a><!-- y --></a>", false},
        {"comment added", "<a><!-- x --></a>", "<a></a>", false},
        {"processing instruction", "<a><?p x?></a>", "<a><?p y?></a>", false},
        {"element added", "<a><b/></a>", "<a><b/><b/></a>", false},
        {"not well formed, equal but for line ends", "<a>\r\n<b>", "<a>\n<b>", true},
        {"not well formed, indented", "<a>\n  <b>", "<a><b>", false},
        {"second root, indented", "<a/>\n<b/>", "<a/><b/>", false},
        {"text after the root, indented", "<a/>\nx", "<a/>x", false},
        {"syntax error, indented", "<a>\n  <b></c></a>", "<a><b></c></a>", false},
    };
    // The trace names the case in a failure message, since the documents themselves are hard to
    // tell apart there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(documents_equal(c.a, c.b), c.equal);
        // Swapping the sides catches a rule applied to one document and not to the other.
        EXPECT_EQ(documents_equal(c.b, c.a), c.equal);
    }
}

}  // namespace
}  // namespace ambrel::comparison
