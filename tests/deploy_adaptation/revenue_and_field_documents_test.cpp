// The context definition filter, release versions, expression set versions and statuses, release-
// gated tags, the tracking splice and the placeholder object on documents.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "adaptation_test_support.hpp"
#include "metadata/adaptation/context_definition_filter/context_definition_filter.hpp"
#include "metadata/adaptation/context_release_version/context_release_version.hpp"
#include "metadata/adaptation/expression_set_definition_versions/expression_set_definition_versions.hpp"
#include "metadata/adaptation/expression_set_version_status.hpp"
#include "metadata/adaptation/object_placeholder/object_placeholder.hpp"
#include "metadata/adaptation/release_gated_tags/release_gated_tags.hpp"
#include "metadata/adaptation/tracking_merger/tracking_merger.hpp"
#include "support/documents.hpp"
#include "support/test_paths.hpp"
#include "xml/xml.hpp"

namespace ambrel::adaptation_tests {
namespace {

namespace cdf = metadata::adaptation::context_definition_filter;
namespace crv = metadata::adaptation::context_release_version;
namespace esd = metadata::adaptation::expression_set_definition_versions;
namespace esv = metadata::adaptation::expression_set_version_status;
namespace rgt = metadata::adaptation::release_gated_tags;
namespace tm = metadata::adaptation::tracking_merger;
using testing::read_corpus;

using ambrel::testing::kBom;

// Each pair in fields is (object name, field name). Both sets are taken by value and moved, so a
// call can pass braced lists directly.
cli::SchemaListing listing(std::set<std::string> objects, std::set<std::pair<std::string, std::string>> fields) {
    cli::SchemaListing l;
    l.objects = std::move(objects);
    l.fields = std::move(fields);
    return l;
}

// The first mapping nests three hydration details, so the chain runs Invoice__c.Total__c, then
// Account.Region__c, then User.Deep__c. The second mapping has an object and no details. This
// gives the totals in the messages below: 3 field references and 2 object mappings. Changing the
// nesting changes those counts as well as the expected documents.
const std::string kContext = document(
    "ContextDefinition",
    "    <contextNodeMappings>\n        <object>Invoice__c</object>\n"
    "        <contextAttrHydrationDetails>\n            <objectName>Invoice__c</objectName>\n"
    "            <queryAttribute>Total__c</queryAttribute>\n"
    "            <contextAttrHydrationDetails>\n                <objectName>Account</objectName>\n"
    "                <queryAttribute>Region__c</queryAttribute>\n"
    "                <contextAttrHydrationDetails>\n                    <objectName>User</objectName>\n"
    "                    <queryAttribute>Deep__c</queryAttribute>\n                </contextAttrHydrationDetails>\n"
    "            </contextAttrHydrationDetails>\n        </contextAttrHydrationDetails>\n"
    "    </contextNodeMappings>\n"
    "    <contextNodeMappings>\n        <object>Account</object>\n    </contextNodeMappings>\n");

// A hydration chain is dropped from its outermost detail when any link in it is missing, because
// the inner lookups depend on the outer ones and the outer ones exist to reach the inner. The
// mapping around the chain survives as long as its own object exists in the target.
TEST(ContextDefinitionFilter, ADeepMissingFieldTakesItsWholeChain) {
    const auto source = listing({"Invoice__c", "Account", "User"},
                                {{"Invoice__c", "Total__c"}, {"Account", "Region__c"}, {"User", "Deep__c"}});
    // The target lacks User.Deep__c, the innermost link. It also spells the object invoice__c,
    // which must still match Invoice__c in the document, so object names are compared without
    // regard to case.
    const auto target =
        listing({"invoice__c", "Account", "User"}, {{"Invoice__c", "Total__c"}, {"Account", "Region__c"}});
    auto filtered = cdf::filter_context_definition(kContext, source, target, {});
    ASSERT_TRUE(filtered.has_value()) << filtered.error().message();
    EXPECT_EQ(filtered->document,
              document("ContextDefinition",
                       "    <contextNodeMappings>\n        <object>Invoice__c</object>\n    </contextNodeMappings>\n"
                       "    <contextNodeMappings>\n        <object>Account</object>\n    </contextNodeMappings>\n"));
    // The arithmetic is 3 references, minus 1 missing itself, minus 2 that exist in the target but
    // sat in the same chain, leaving 0 kept. The message names the missing reference and gives the
    // others as a count.
    EXPECT_EQ(filtered->message(),
              "Kept 0 of 3 field references and 2 of 2 object mappings in this context; 1 left out: "
              "User.Deep__c; 2 more removed with their hydration chain.");
}

// A reference counts as missing when the source listing has it and the target listing does not.
// Here the source lists no fields and no User object, so the fields are unknown rather than
// missing, and Invoice__c is the one name reported.
TEST(ContextDefinitionFilter, AMissingObjectLeavesWithItsMappingAndUnknownReferencesStay) {
    const auto source = listing({"Invoice__c", "Account"}, {});
    const auto target = listing({"Account"}, {});
    auto filtered = cdf::filter_context_definition(kContext, source, target, {});
    ASSERT_TRUE(filtered.has_value());
    EXPECT_EQ(filtered->left_out_objects, std::set<std::string>{"Invoice__c"});
    // Removing the Invoice__c mapping takes its three nested references along, which are counted
    // as the 3 removed with their chain even though none of them was judged missing.
    EXPECT_EQ(filtered->message(),
              "Kept 0 of 3 field references and 1 of 2 object mappings in this context; 1 left out: "
              "Invoice__c; 3 more removed with their hydration chain.");
    // With the same listing on both sides nothing can be missing, although Total__c and User
    // appear in neither. The document must come back byte for byte, and the absent message tells a
    // caller that there is nothing to report.
    auto same = cdf::filter_context_definition(kContext, source, source, {});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->document, kContext);
    EXPECT_EQ(same->message(), std::nullopt);
    // Explicit omissions work without any schema knowledge: both listings are empty here. ACCOUNT
    // matches regardless of case, and the result reports the name as the document spells it,
    // Account. Invoice__c is unknown to both listings and is not reported.
    cdf::ExplicitOmissions omissions;
    omissions.objects = {"ACCOUNT"};
    auto omitted = cdf::filter_context_definition(kContext, {}, {}, omissions);
    ASSERT_TRUE(omitted.has_value());
    EXPECT_EQ(omitted->left_out_objects, std::set<std::string>{"Account"});
}

TEST(ContextDefinitionFilter, RefusalsAndReferences) {
    // Input that ends inside an open element is refused as a whole, rather than yielding the names
    // read up to that point.
    auto unclosed = cdf::referenced_components("<ContextDefinition xmlns=\"" + std::string(kNs) +
                                               "\"><contextNodeMappings><object>A</object>");
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_EQ(unclosed.error().message(), "document is not properly closed");
    // User appears nowhere but in the innermost objectName, so the collection has to descend
    // through nested details as well as read each mapping's object element. Account occurs twice
    // and is returned once.
    auto names = cdf::referenced_object_names(kContext);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::set<std::string>{"Account", "Invoice__c", "User"}));
}

TEST(ReleaseVersion, ReadsParsesAndRewritesOnlyDownwards) {
    // The BOM, the padding around 66.0 and the second releaseVersion each test one rule: offsets
    // count from the first byte of the input, the value is trimmed, and the first element is the
    // one that is used.
    const std::string doc = kBom + document("ContextDefinition",
                                            "    <releaseVersion> 66.0 </releaseVersion>\n"
                                            "    <releaseVersion>99</releaseVersion>\n");
    auto tag = crv::release_version(doc);
    ASSERT_TRUE(tag.has_value());
    ASSERT_TRUE(tag->has_value());
    EXPECT_EQ((*tag)->value, "66.0");
    // start and end enclose the raw text including its spaces, while value is trimmed. A rewrite
    // over this range therefore replaces the padding too.
    EXPECT_EQ(doc.substr((*tag)->start, (*tag)->end - (*tag)->start), " 66.0 ");
    struct Case {
        std::string target;
        bool rewritten;
    };
    // The document holds 66.0. Target 65.0 is lower, so it rewrites; 67.0 is higher, so it does
    // not. 66 must count as equal to 66.0, whereas a plain comparison of the part lists would put
    // {66} below {66, 0}. The +65 and 65..0 rows are not valid versions, and the last row does not
    // fit in 64 bits. All of the rows without a rewrite give an empty result, not an error.
    for (const Case& c : std::vector<Case>{{"65.0", true},
                                           {"66", false},
                                           {"67.0", false},
                                           {"+65", false},
                                           {"65..0", false},
                                           {"99999999999999999999", false}}) {
        SCOPED_TRACE(c.target);
        auto rewrite = crv::rewrite_release_version(doc, c.target);
        ASSERT_TRUE(rewrite.has_value());
        EXPECT_EQ(rewrite->has_value(), c.rewritten);
    }
    // The target is trimmed before it is written, so " 65.0 " lands as 65.0 with no spaces. The
    // second element stays at 99 although it is also above the target.
    auto rewrite = crv::rewrite_release_version(doc, " 65.0 ");
    ASSERT_TRUE(rewrite.has_value() && rewrite->has_value());
    EXPECT_EQ((*rewrite)->document, kBom + document("ContextDefinition",
                                                    "    <releaseVersion>65.0</releaseVersion>\n"
                                                    "    <releaseVersion>99</releaseVersion>\n"));
    EXPECT_EQ((*rewrite)->previous, "66.0");
    // Parts are compared as numbers, so a leading zero carries no meaning: 01.2 parses to 1 and 2.
    EXPECT_EQ(crv::parse_release_version("01.2"), (std::vector<std::uint64_t>{1, 2}));
    auto unclosed = crv::release_version("<ContextDefinition xmlns=\"" + std::string(kNs) + "\">");
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_EQ(unclosed.error().message(), crv::kNoClosingRoot);
}

// The three version blocks differ on purpose. V1 uses spaces and LF, V2 is indented with a tab and
// has CRLF after its opening and closing tags, and the third has no fullName. Removing a block has
// to take its own indentation and line ending, whichever kind they are, or stray whitespace shows
// up in the expected documents.
const std::string kDefinition =
    document("ExpressionSetDefinition",
             "    <label>D</label>\n"
             "    <versions>\n        <fullName>V1</fullName>\n        <status>Active</status>\n    </versions>\n"
             "\t<versions>\r\n        <fullName>V2</fullName>\n        <status>Active</status>\n    </versions>\r\n"
             "    <versions>\n        <status>Draft</status>\n    </versions>\n"
             "    <usageSubtype>RevenueCloud</usageSubtype>\n");

// Neighbouring elements must close up with no blank line left where the blocks stood. Names come
// back in document order, and the block without a fullName is counted in unnamed, so 2 names plus
// 1 unnamed account for all 3 blocks.
TEST(ExpressionSetVersions, StripsEveryBlockInOnePass) {
    auto stripped = esd::strip_versions(kDefinition);
    ASSERT_TRUE(stripped.has_value()) << stripped.error();
    EXPECT_EQ(stripped->document, document("ExpressionSetDefinition",
                                           "    <label>D</label>\n    <usageSubtype>RevenueCloud</usageSubtype>\n"));
    EXPECT_EQ(stripped->names, (std::vector<std::string>{"V1", "V2"}));
    EXPECT_EQ(stripped->unnamed, 1u);
}

// The second argument lists the versions to leave out. V2 is cut first, and the remaining blocks
// then get the status Inactive. A removal shifts the text after it, so status positions found
// before the cut would no longer fit the document.
TEST(ExpressionSetVersions, PlansARemovalFollowedByStatusRewrites) {
    auto planned = esd::plan_package_versions(kBom + kDefinition, {"V2"});
    ASSERT_TRUE(planned.has_value()) << planned.error();
    // Draft becomes Inactive here as well as Active, unlike rewrite_status_inactive, which changes
    // an exact Active and nothing else. The leading BOM has to survive both steps.
    EXPECT_EQ(
        planned->document,
        kBom +
            document(
                "ExpressionSetDefinition",
                "    <label>D</label>\n"
                "    <versions>\n        <fullName>V1</fullName>\n        <status>Inactive</status>\n    </versions>\n"
                "    <versions>\n        <status>Inactive</status>\n    </versions>\n"
                "    <usageSubtype>RevenueCloud</usageSubtype>\n"));
    // The unnamed block is kept because it has no name that the leave-out list could match. It
    // appears in the count and not in kept.
    EXPECT_EQ(planned->kept, std::vector<std::string>{"V1"});
    EXPECT_EQ(planned->left_out, std::vector<std::string>{"V2"});
    EXPECT_EQ(planned->unnamed, 1u);
    // The root element is checked even when there are no version blocks to find, so a document of
    // another type gives an error instead of an empty list.
    auto wrong = esd::version_blocks(document("PricingRecipe", ""));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "the root element is `PricingRecipe`, not `ExpressionSetDefinition`");
}

// Matching depends on the element's value as well as its name. The padded RevenueCloud is trimmed
// and matches, while the usageSubtype holding Other stays. Both matches go, not just the first.
TEST(ReleaseGatedTags, RemovesEveryMatchingElement) {
    const std::string doc = document("ExpressionSetDefinition",
                                     "    <usageSubtype> RevenueCloud </usageSubtype>\n"
                                     "    <label>L</label>\n"
                                     "    <usageSubtype>RevenueCloud</usageSubtype>\n"
                                     "    <usageSubtype>Other</usageSubtype>\n");
    auto stripped = rgt::strip_release_gated_tag(doc, "ExpressionSetDefinition");
    ASSERT_TRUE(stripped.has_value() && stripped->has_value());
    EXPECT_EQ((*stripped)->document,
              document("ExpressionSetDefinition", "    <label>L</label>\n    <usageSubtype>Other</usageSubtype>\n"));
    EXPECT_EQ((*stripped)->removed, 2u);
    // PricingRecipe has a gated tag, so the root is checked and the mismatch is an error. Flow
    // below has none, so the call returns an empty result without complaining that this document's
    // root is not Flow.
    auto wrong = rgt::strip_release_gated_tag(doc, "PricingRecipe");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "root element must be PricingRecipe");
    auto none = rgt::strip_release_gated_tag(doc, "Flow");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// The outer result reports whether the document could be read, and the inner optional whether a
// rewrite was needed. A status that is not exactly Active gives success with no document.
TEST(ExpressionSetStatus, RewritesOnlyAnExactActive) {
    const auto version = [](std::string status) {
        return document(
            "ExpressionSetDefinitionVersion",
            "    <expressionSetDefinition>Def</expressionSetDefinition>\n    <status>" + status + "</status>\n");
    };
    auto rewrite = esv::rewrite_status_inactive(version("Active"));
    ASSERT_TRUE(rewrite.has_value() && rewrite->has_value());
    EXPECT_EQ((*rewrite)->document, version("Inactive"));
    // Neither case nor padding is forgiven here, in contrast to releaseVersion, where the value is
    // trimmed before use.
    for (const std::string status : {"active", " Active", "Draft"}) {
        SCOPED_TRACE(status);
        auto none = esv::rewrite_status_inactive(version(status));
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
    }
    EXPECT_EQ(esv::definition_name(version("Active")).value(), "Def");
}

// Switches already present have their values replaced in place. Absent ones are inserted as two
// lines, trackFeedHistory before trackHistory, at their alphabetical position among the root's
// children.
TEST(TrackingSplice, ReplacesOrInsertsBothSwitches) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    const std::string open = "<CustomField xmlns=\"" + std::string(kNs) + "\">";
    // Inserted lines copy their surroundings. They take the line ending of the document (crlf),
    // the indentation of the neighbouring elements (two spaces in "after the last") and the prefix
    // of the root (md:). An empty root has no neighbour to copy, so four spaces are used and the
    // closing tag moves to its own line. With label and type present, the pair goes between them;
    // with nothing that sorts later, it goes after the last child.
    const std::vector<Case> cases = {
        {"both present",
         open +
             "\n    <trackFeedHistory>false</trackFeedHistory>\n    <trackHistory>false</trackHistory>\n</CustomField>",
         open +
             "\n    <trackFeedHistory>true</trackFeedHistory>\n    <trackHistory>true</trackHistory>\n</CustomField>"},
        {"neither, before type", open + "\n    <label>L</label>\n    <type>Text</type>\n</CustomField>",
         open + "\n    <label>L</label>\n    <trackFeedHistory>true</trackFeedHistory>\n    "
                "<trackHistory>true</trackHistory>\n    <type>Text</type>\n</CustomField>"},
        {"crlf", open + "\r\n    <type>Text</type>\r\n</CustomField>",
         open + "\r\n    <trackFeedHistory>true</trackFeedHistory>\r\n    <trackHistory>true</trackHistory>\r\n    "
                "<type>Text</type>\r\n</CustomField>"},
        {"after the last", kBom + open + "\n  <fullName>F</fullName>\n  <label>L</label>\n</CustomField>",
         kBom + open +
             "\n  <fullName>F</fullName>\n  <label>L</label>\n  <trackFeedHistory>true</trackFeedHistory>\n  "
             "<trackHistory>true</trackHistory>\n</CustomField>"},
        {"empty root", open + "</CustomField>",
         open +
             "\n    <trackFeedHistory>true</trackFeedHistory>\n    <trackHistory>true</trackHistory>\n</CustomField>"},
        {"prefixed namespace",
         "<md:CustomField xmlns:md=\"" + std::string(kNs) + "\">\n    <md:type>Text</md:type>\n</md:CustomField>",
         "<md:CustomField xmlns:md=\"" + std::string(kNs) +
             "\">\n    <md:trackFeedHistory>true</md:trackFeedHistory>\n    <md:trackHistory>true</md:trackHistory>\n  "
             "  <md:type>Text</md:type>\n</md:CustomField>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags are true throughout this table, so it does not show which argument drives
        // which switch. The corpus test below passes different values and settles that.
        auto spliced = tm::splice_tracking(c.input, true, true);
        ASSERT_TRUE(spliced.has_value()) << spliced.error();
        EXPECT_EQ(*spliced, c.expected);
    }
    // A start tag without a closing root leaves no certain place to insert, so the call reports an
    // error and no partial text.
    auto unclosed = tm::splice_tracking(open, true, false);
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_EQ(unclosed.error(), tm::kNoClosingRoot);
}

TEST(TrackingSplice, CorpusFieldKeepsEverythingElse) {
    const std::string original =
        read_corpus("dreamhouse-lwc/force-app/main/default/objects/Broker__c/fields/Phone__c.field-meta.xml");
    // An empty string would mean that the corpus file was not read, so the test stops here with a
    // clear cause instead of failing later in the splice.
    ASSERT_FALSE(original.empty());
    // The second argument sets trackHistory and the third sets trackFeedHistory, which is the
    // reverse of the order in which the two elements are written.
    auto spliced = tm::splice_tracking(original, true, false);
    ASSERT_TRUE(spliced.has_value()) << spliced.error();
    EXPECT_NE(spliced->find("<trackHistory>true</trackHistory>"), std::string::npos);
    EXPECT_NE(spliced->find("<trackFeedHistory>false</trackFeedHistory>"), std::string::npos);
    // These are preconditions for the restore step. If the file already held either switch, the
    // splice would replace its value instead of adding a line, and erasing that line would not
    // give the original back.
    ASSERT_EQ(original.find("<trackHistory>"), std::string::npos);
    ASSERT_EQ(original.find("<trackFeedHistory>"), std::string::npos);
    // Taking out the two inserted lines gives the original bytes back.
    std::string restored = *spliced;
    for (const std::string element :
         {"<trackHistory>true</trackHistory>", "<trackFeedHistory>false</trackFeedHistory>"}) {
        const auto at = restored.find(element);
        // The search runs backwards from the element to the previous line feed, so the erased
        // range starts with the indentation.
        const auto line_start = restored.rfind('\n', at) + 1;
        // The length covers the indentation, the element and one character more, the line feed
        // that ends the line. This relies on LF line endings: with CRLF it would take the carriage
        // return and leave the line feed behind.
        restored.erase(line_start, at + element.size() + 1 - line_start);
    }
    EXPECT_EQ(restored, original);
}

TEST(Placeholder, ObjectDocumentForEachObjectType) {
    domain::MetadataComponent component;
    component.key = ComponentKey{MetadataType::CustomObject, "Invoice__c"};
    const auto& descriptor = MetadataType::CustomObject.descriptor();
    // Attribute values are matched to the descriptor by index, so the vector must have the
    // descriptor's length before a slot is filled. Slots left untouched hold no value, and nothing
    // is written for them.
    component.attributes.resize(descriptor.attributes.size());
    for (std::size_t i = 0; i < descriptor.attributes.size(); ++i) {
        // The slot is found by element name rather than by a fixed index, so the test does not
        // depend on the order of the descriptor's attributes.
        if (descriptor.attributes[i].element == "label")
            component.attributes[i].value = domain::AttributeValue::Text{"R&D <Lab>"};
    }
    component.document = document("CustomObject", "    <nameField>\n        <label>Name</label>\n    </nameField>\n");
    auto xml = metadata::adaptation::object_placeholder::placeholder_object_xml(descriptor, component);
    ASSERT_TRUE(xml.has_value()) << xml.error();
    // The label comes from the attribute value and must be escaped, so R&D becomes R&amp;D. The
    // nameField is copied from the source document with its nested layout intact, and its inner
    // label is not confused with the object's own.
    EXPECT_EQ(*xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomObject xmlns=\"" + std::string(kNs) +
                        "\">\n    <label>R&amp;D &lt;Lab&gt;</label>\n    <nameField>\n        <label>Name</label>\n   "
                        " </nameField>\n</CustomObject>\n");
    // A custom object cannot be created without a nameField, and none is invented when the source
    // has none. The error names the type and the component.
    component.document = document("CustomObject", "");
    auto missing = metadata::adaptation::object_placeholder::placeholder_object_xml(descriptor, component);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "Cannot create CustomObject 'Invoice__c': its source metadata has no nameField element.");
    // The copy carries over the document without a nameField, which was just refused for a custom
    // object. A platform event must succeed with that same document.
    domain::MetadataComponent event = component;
    event.key = ComponentKey{MetadataType::PlatformEvent, "Order__e"};
    // assign resizes the vector to the event's descriptor and also clears the label copied from
    // the custom object, whose index would have no meaning under the other descriptor.
    event.attributes.assign(MetadataType::PlatformEvent.descriptor().attributes.size(), domain::AttributeValue{});
    auto placeholder = metadata::adaptation::object_placeholder::placeholder_object_xml(
        MetadataType::PlatformEvent.descriptor(), event);
    ASSERT_TRUE(placeholder.has_value()) << placeholder.error();
    EXPECT_EQ(placeholder->find("nameField"), std::string::npos);
}

// A nameField written with the source root's prefix stays in the metadata namespace under the
// placeholder's unprefixed root: the root repeats the declarations the nameField uses.
TEST(Placeholder, APrefixedNameFieldKeepsItsPrefixBound) {
    domain::MetadataComponent component;
    component.key = ComponentKey{MetadataType::CustomObject, "Invoice__c"};
    const auto& descriptor = MetadataType::CustomObject.descriptor();
    component.attributes.resize(descriptor.attributes.size());
    const std::string ns(kNs);
    // The single quotes, the unused x prefix and the prefixed attribute m:kind each matter. The
    // copied declaration must keep its quoting, x must not be carried over, and the attribute
    // needs the m binding as much as the element names do.
    component.document = "<m:CustomObject xmlns:m='" + ns +
                         "' xmlns:x=\"urn:unused\">\n    <m:nameField m:kind=\"a\">\n        <m:label>Name</m:label>\n"
                         "    </m:nameField>\n</m:CustomObject>\n";
    auto xml = metadata::adaptation::object_placeholder::placeholder_object_xml(descriptor, component);
    ASSERT_TRUE(xml.has_value()) << xml.error();
    EXPECT_EQ(*xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomObject xmlns=\"" + ns + "\" xmlns:m='" + ns +
                        "'>\n    <m:nameField m:kind=\"a\">\n        <m:label>Name</m:label>\n    </m:nameField>\n"
                        "</CustomObject>\n");
    // Comparing text shows what was written, and reading it back shows that a namespace-aware
    // parser resolves m:nameField to the metadata namespace. The loop also ends on a read error,
    // and bound stays false if no nameField is reached.
    xml::Reader reader(*xml);
    bool bound = false;
    for (auto event = reader.next(); event && event->kind != xml::EventKind::Eof; event = reader.next()) {
        if (event->kind == xml::EventKind::Start && event->local_name() == "nameField") {
            bound = reader.resolve_element(*event).is(kNs);
        }
    }
    EXPECT_TRUE(bound);
    // An empty-element nameField under a prefixed root is copied with its binding as well.
    component.document = "<m:CustomObject xmlns:m=\"" + ns + "\"><m:nameField/></m:CustomObject>";
    auto empty = metadata::adaptation::object_placeholder::placeholder_object_xml(descriptor, component);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_NE(empty->find("<CustomObject xmlns=\"" + ns + "\" xmlns:m=\"" + ns + "\">\n    <m:nameField/>\n"),
              std::string::npos)
        << *empty;
}

}  // namespace
}  // namespace ambrel::adaptation_tests

namespace ambrel::adaptation_tests {
namespace {

// Hostile documents for each revenue and field document function: a result or a refusal, never a
// crash, never an expanded entity.
TEST(RevenueDocuments, HostileDocumentsGiveAResultOrARefusal) {
    const std::string ns = std::string(kNs);
    // With 100,000 nested elements, code that used one stack frame per level could exhaust the
    // stack. The elements are closed properly, so the document is well formed and both a result
    // and a refusal are acceptable.
    const auto deep = [&](const std::string& root) {
        std::string text = "<" + root + " xmlns=\"" + ns + "\">";
        for (int i = 0; i < 100000; ++i) text += "<a>";
        for (int i = 0; i < 100000; ++i) text += "</a>";
        return text + "</" + root + ">";
    };
    // lol2 refers to lol twice, so expanding it would put lollol into the child. The child is the
    // element the function under test looks for, which makes the entity part of a value that
    // matters.
    const auto laughs = [&](const std::string& root, const std::string& child) {
        return "<!DOCTYPE r [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;\">]><" + root + " xmlns=\"" + ns + "\"><" +
               child + ">&lol2;</" + child + "></" + root + ">";
    };
    const auto unclosed = [&](const std::string& root) { return "<" + root + " xmlns=\"" + ns + "\"><x>1</x>"; };
    const auto malformed = [&](const std::string& root) {
        return "<" + root + " xmlns=\"" + ns + "\"><x></y></" + root + ">";
    };
    // Two BOMs, CRLF line endings and a value split between a CDATA section and plain text all put
    // pressure on the offsets used for the rewrite.
    const std::string bom_crlf_cdata =
        "\xEF\xBB\xBF\xEF\xBB\xBF<ContextDefinition xmlns=\"" + ns +
        "\">\r\n  <releaseVersion><![CDATA[70]]>66.0</releaseVersion>\r\n</ContextDefinition>";

    // Both listings and the omissions are empty, so the filter has no reason to remove anything.
    // If it accepts a document, it must return the input unchanged.
    for (const std::string& input : {deep("ContextDefinition"), laughs("ContextDefinition", "releaseVersion"),
                                     unclosed("ContextDefinition"), malformed("ContextDefinition"), bom_crlf_cdata}) {
        auto filtered = cdf::filter_context_definition(input, {}, {}, {});
        if (filtered) {
            EXPECT_EQ(filtered->document, input);
        }
        // The outcome differs from input to input, so it is dropped here; returning at all is the
        // requirement. The exact results for the CDATA and unclosed inputs are checked after the
        // loop.
        auto rewrite = crv::rewrite_release_version(input, "65.0");
        (void)rewrite;
    }
    auto cdata = crv::rewrite_release_version(bom_crlf_cdata, "65.0");
    ASSERT_TRUE(cdata.has_value() && cdata->has_value());
    // The CDATA section and the text after it are replaced as one range. Replacing just one of
    // them would leave 70 or 66.0 beside the new value.
    EXPECT_EQ((*cdata)->document, "\xEF\xBB\xBF\xEF\xBB\xBF<ContextDefinition xmlns=\"" + ns +
                                      "\">\r\n  <releaseVersion>65.0</releaseVersion>\r\n</ContextDefinition>");
    EXPECT_FALSE(crv::rewrite_release_version(unclosed("ContextDefinition"), "65.0").has_value());

    // None of these documents contains a versions element, so a successful strip has to return its
    // input byte for byte.
    for (const std::string& input : {deep("ExpressionSetDefinition"), laughs("ExpressionSetDefinition", "usageSubtype"),
                                     unclosed("ExpressionSetDefinition"), malformed("ExpressionSetDefinition")}) {
        auto stripped = esd::strip_versions(input);
        if (stripped) {
            EXPECT_EQ(stripped->document, input);
        }
        auto gated = rgt::strip_release_gated_tag(input, "ExpressionSetDefinition");
        // The first test asks whether the call succeeded and the second whether it removed
        // something. The usageSubtype made of an entity reference must not be taken for
        // RevenueCloud, and the other inputs have no such tag.
        if (gated && *gated) ADD_FAILURE() << "an undecodable or absent tag was removed";
    }
    for (const std::string& input : {deep("CustomField"), laughs("CustomField", "trackHistory"),
                                     unclosed("CustomField"), malformed("CustomField")}) {
        // For the entity input, the existing trackHistory content has to be replaced by true as a
        // whole. A refusal is accepted as well, so the check runs on success.
        auto spliced = tm::splice_tracking(input, true, true);
        if (spliced) {
            EXPECT_NE(spliced->find("<trackHistory>true</trackHistory>"), std::string::npos);
        }
    }
    EXPECT_FALSE(tm::splice_tracking(unclosed("CustomField"), true, true).has_value());
    // An entity the document declares is never expanded: the status reads as empty.
    auto status = esv::root_child(laughs("ExpressionSetDefinitionVersion", "status"), "status");
    // The element is found, so the inner optional is set although its text is empty. A status that
    // is absent and one that cannot be decoded therefore remain distinguishable.
    ASSERT_TRUE(status.has_value() && status->has_value());
    EXPECT_EQ((*status)->text, "");
}

}  // namespace
}  // namespace ambrel::adaptation_tests
