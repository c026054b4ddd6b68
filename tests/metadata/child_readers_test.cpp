/*
 * Tests two readers that draw child components from source trees written to disk: one where each
 * child has a file below its object's folder, one where children are elements of a shared
 * container document. The expected lists are in name order and show which files, folders and links
 * are passed over, while an invalid document fails the whole read. The last test enters through
 * read_generic_components and shows that the type given decides which reader runs. Each test
 * builds its own tree, so the cases share no files.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/readers/component_reading.hpp"
#include "metadata/readers/container_child_reader.hpp"
#include "metadata/readers/generic_reader.hpp"
#include "metadata/readers/object_child_reader.hpp"
#include "support/source_tree.hpp"

namespace ambrel::metadata {
namespace {

using metadata_types::MetadataType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::metadata_document;
using testing::names_of;
using testing::registry_type;
using testing::SourceTree;

const std::string kRule = metadata_document("ValidationRule", "<active>true</active>");

// ---------------------------------------------------------------------------------------------
// Object children
// ---------------------------------------------------------------------------------------------

TEST(ObjectChildReader, NamesAndEntries) {
    SourceTree tree;
    tree.file("objects/Account/validationRules/Amount_Positive.validationRule-meta.xml", kRule);
    tree.file("objects/Account/validationRules/B.validationRule-meta.xml", kRule);
    // Nothing stands before the suffix, so there is no name to give the rule. The next file fails
    // on the suffix, whose letter case must match.
    tree.file("objects/Account/validationRules/.validationRule-meta.xml", kRule);
    tree.file("objects/Account/validationRules/Low.VALIDATIONRULE-meta.xml", kRule);
    // A dot in the rule's or the object's own name rules it out; the dot joins the two parts in
    // names like Account.B.
    tree.file("objects/Account/validationRules/Dot.ted.validationRule-meta.xml", kRule);
    // A rule with a namespace prefix is left out, while a plain rule below the prefixed object
    // ns__Thing__c is kept.
    tree.file("objects/Account/validationRules/ns__Rule.validationRule-meta.xml", kRule);
    tree.folder("objects/Account/validationRules/Sub.validationRule-meta.xml");
    tree.link("objects/Account/validationRules/Link.validationRule-meta.xml",
              tree.root() / "objects/Account/validationRules/B.validationRule-meta.xml");
    tree.file("objects/Contact/validationRules/A.validationRule-meta.xml", kRule);
    tree.file("objects/Contact/validationRules/B.validationRule-meta.xml", kRule);
    tree.file("objects/ns__Thing__c/validationRules/Rule.validationRule-meta.xml", kRule);
    tree.file("objects/Dotted.Object/validationRules/X.validationRule-meta.xml", kRule);
    tree.file("objects/NoRules/listViews/All.listView-meta.xml", metadata_document("ListView", ""));
    // The links below lead to acceptable rules, so their absence from the result shows that links
    // are not followed, whether for the rules folder or the whole object.
    tree.file("elsewhere/R.validationRule-meta.xml", kRule);
    tree.folder("objects/LinkedRules");
    tree.link("objects/LinkedRules/validationRules", tree.root() / "elsewhere");
    tree.link("objects/LinkedObject", tree.root() / "objects/Contact");
    // The byte FF cannot occur in UTF-8; in the component's name it becomes the replacement
    // character U+FFFD, bytes EF BF BD.
    tree.file("objects/Bad\xFF/validationRules/R.validationRule-meta.xml", kRule);

    const auto read = readers::ObjectChildMetadataReader::read(registry_type("ValidationRule"), tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // ElementsAre fixes the order too: byte order puts Bad between Account and Contact, and
    // lower-case ns__ last.
    EXPECT_THAT(names_of(*read), ElementsAre("Account.Amount_Positive", "Account.B", "Bad\xEF\xBF\xBD.R", "Contact.A",
                                             "Contact.B", "ns__Thing__c.Rule"));
    EXPECT_EQ(read->front().source_path,
              tree.root() / "objects/Account/validationRules/Amount_Positive.validationRule-meta.xml");
    EXPECT_EQ(read->front().document, kRule);
}

TEST(ObjectChildReader, FailuresAndFormat) {
    SourceTree tree;
    tree.file("objects/A/validationRules/R.validationRule-meta.xml", kRule);
    // The element's name is right but it has no namespace, and that fails with the same message as
    // a wrong name. The acceptable rule in object A is not returned either: a read gives the full
    // list or an error.
    const auto bad = tree.file("objects/B/validationRules/R.validationRule-meta.xml", "<ValidationRule/>");
    const auto read = readers::ObjectChildMetadataReader::read(registry_type("ValidationRule"), tree.root());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), FieldReadError::invalid(bad, "root element must be ValidationRule"));

    // The type is refused for its format, so no file is to blame and the error carries an empty
    // path.
    const auto format = readers::ObjectChildMetadataReader::read(registry_type("FlexiPage"), tree.root());
    ASSERT_FALSE(format.has_value());
    EXPECT_EQ(format.error(), FieldReadError::invalid({}, "metadata type FlexiPage is not an object-child type"));

    // The listing step reports a folder it cannot open, whereas a read passes over an object
    // without a validationRules folder, as NoRules showed.
    const auto listing = readers::object_child_reader::list_entries(tree.root() / "missing", "validationRules");
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().message(), "Could not list validationRules directory");
}

// ---------------------------------------------------------------------------------------------
// Container children
// ---------------------------------------------------------------------------------------------

std::string child(std::string_view element, std::string_view name) {
    return "<" + std::string(element) + "><fullName>" + std::string(name) + "</fullName></" + std::string(element) +
           ">";
}

TEST(ContainerChildReader, LabelsFromTheFixedDocumentOnly) {
    SourceTree tree;
    // The labels are written B before A to show that the result is sorted. The prefixed label and
    // the one whose name is a space are left out without an error.
    tree.file(
        "labels/CustomLabels.labels-meta.xml",
        metadata_document("CustomLabels", child("labels", "B") + child("labels", "A") + child("labels", "ns__Label") +
                                              "<labels><fullName> </fullName></labels>"));
    tree.file("labels/Other.labels-meta.xml", metadata_document("CustomLabels", child("labels", "C")));
    const auto read = readers::ContainerChildMetadataReader::read(registry_type("CustomLabel"), tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_THAT(names_of(*read), ElementsAre("A", "B"));
    EXPECT_EQ(read->front().source_path, tree.root() / "labels/CustomLabels.labels-meta.xml");
    // A child's document is not the file's text but a container rendered again with that one child
    // in it.
    const std::string only_a[] = {child("labels", "A")};
    EXPECT_EQ(read->front().document,
              readers::container_child_reader::render_container_document("CustomLabels", only_a));
    EXPECT_THAT(read->front().attributes, IsEmpty());
}

TEST(ContainerChildReader, RulesPerObjectAndTheThreeSharingKinds) {
    SourceTree tree;
    tree.file("assignmentRules/Case.assignmentRules-meta.xml",
              metadata_document("AssignmentRules",
                                child("assignmentRule", "Standard") + child("assignmentRule", "Escalated")));
    tree.file(
        "sharingRules/Account.sharingRules-meta.xml",
        metadata_document("SharingRules", child("sharingCriteriaRules", "Crit") + child("sharingOwnerRules", "Own") +
                                              child("sharingOwnerRules", "ns__Rule")));
    // This text would fail to parse, so a successful read proves that a file with a prefixed or
    // dotted object name is passed over before its content matters.
    tree.file("sharingRules/ns__Thing__c.sharingRules-meta.xml", "not even XML <");
    // White space alone counts as a document without children and not as an error.
    tree.file("sharingRules/Blank.sharingRules-meta.xml", " \n ");
    tree.file("sharingRules/Dot.ted.sharingRules-meta.xml", "not even XML <");

    const auto rules = readers::ContainerChildMetadataReader::read(registry_type("AssignmentRule"), tree.root());
    ASSERT_TRUE(rules.has_value()) << rules.error().message();
    EXPECT_THAT(names_of(*rules), ElementsAre("Case.Escalated", "Case.Standard"));
    EXPECT_EQ((*rules)[0].source_path, (*rules)[1].source_path);
    EXPECT_NE((*rules)[0].document, (*rules)[1].document);

    struct Case {
        std::string type;
        std::vector<std::string> names;
    };
    // The three types read the same file and each picks its own element name; guest rules are
    // absent, which gives an empty list.
    for (const Case& c : {Case{"SharingCriteriaRule", {"Account.Crit"}}, Case{"SharingOwnerRule", {"Account.Own"}},
                          Case{"SharingGuestRule", {}}}) {
        SCOPED_TRACE(c.type);
        const auto read = readers::ContainerChildMetadataReader::read(registry_type(c.type), tree.root());
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(names_of(*read), c.names);
    }
}

TEST(ContainerChildReader, AnInvalidSecondDocumentFailsTheRead) {
    SourceTree tree;
    tree.file("escalationRules/A.escalationRules-meta.xml",
              metadata_document("EscalationRules", child("escalationRule", "R")));
    const auto bad = tree.file("escalationRules/B.escalationRules-meta.xml", "<!DOCTYPE x><EscalationRules/>");
    const auto read = readers::ContainerChildMetadataReader::read(registry_type("EscalationRule"), tree.root());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), FieldReadError::invalid(bad, "doctype is not allowed"));

    const auto format = readers::ContainerChildMetadataReader::read(registry_type("FlexiPage"), tree.root());
    ASSERT_FALSE(format.has_value());
    EXPECT_EQ(format.error(), FieldReadError::invalid({}, "metadata type FlexiPage is not a container-document type"));
}

// ---------------------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------------------

TEST(RegistryDispatch, EachFormatReachesItsReader) {
    SourceTree tree;
    tree.file("objects/Account/validationRules/R.validationRule-meta.xml", kRule);
    tree.file("labels/CustomLabels.labels-meta.xml", metadata_document("CustomLabels", child("labels", "L")));
    tree.file("flexipages/P.flexipage-meta.xml", metadata_document("FlexiPage", ""));
    // Product bundles have a namespace of their own, so metadata_document is not used to write
    // this one.
    tree.file("productBundles/B.productBundle-meta.xml",
              "<ProductBundle xmlns=\"" + std::string(readers::kProductBundleNamespaceUri) + "\"/>");
    struct Case {
        MetadataType type;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {registry_type("ValidationRule"), {"Account.R"}},
        {registry_type("CustomLabel"), {"L"}},
        {registry_type("FlexiPage"), {"P"}},
        {MetadataType::ProductBundle, {"B"}},
        {MetadataType::ConstraintModel, {}},
        {registry_type("ListView"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.wire_id());
        const auto read = readers::read_generic_components(c.type, tree.root());
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(names_of(*read), c.names);
    }
}

}  // namespace
}  // namespace ambrel::metadata
