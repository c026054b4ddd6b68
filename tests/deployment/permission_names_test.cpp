// Container names, message forms and deploy keys of permission containers, and the placeholder
// object document.

#include <gtest/gtest.h>

#include "deployment/permission_batch/permission_batch.hpp"
#include "metadata/adaptation/object_placeholder/object_placeholder.hpp"
#include "metadata_types/metadata_type.hpp"
#include "support/source_tree.hpp"

namespace ambrel::deployment::permission_batch {
namespace {

// Acceptance is judged by the absence of an error, while the exact refusal text is pinned once
// after the loop, for the name with a slash.
TEST(PermissionContainerNames, Table) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // A blank inside a name passes but a leading one does not. The two bytes C3 A9 are one UTF-8
    // letter and pass, whereas C2 85 encodes the control character U+0085 and is refused like DEL
    // (7F), so bytes above 7F can be neither refused nor admitted wholesale.
    const Case cases[] = {
        {"Sales Team", true}, {"Vente\xC3\xA9", true}, {" Sales", false},  {"a/b", false}, {"a:b", false},
        {".", false},         {"..", false},           {"ns__Ops", false}, {"", false},    {"a\x7F", false},
        {"a\xC2\x85", false}, {"a*b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!validate_full_name(c.name).has_value(), c.accepted);
    }
    EXPECT_EQ(validate_full_name("a/b"), "IllegalArgumentException");
}

TEST(PermissionContainerNames, MessagesAndKeys) {
    // A blank kind is replaced by "Unexpected failure", so the sentence never ends in a bare
    // space.
    EXPECT_EQ(append_kind("Failed.", " "), "Failed. Unexpected failure");
    // The text is capped at 2000: 2500 characters plus the kind come back as exactly 2000.
    EXPECT_EQ(append_kind(std::string(2500, 'x'), "IOException").size(), 2000u);
    using metadata::permissions::permission_models::PermissionComponentKey;
    EXPECT_EQ(to_metadata_component_key(PermissionComponentKey::create(domain::FlsContainerKind::Profile, "Admin")),
              (deploy_gateway::MetadataComponentKey{"Profile", "Admin"}));
    EXPECT_EQ(
        to_metadata_component_key(PermissionComponentKey::create(domain::FlsContainerKind::PermissionSet, "Sales")),
        (deploy_gateway::MetadataComponentKey{"PermissionSet", "Sales"}));
}

TEST(PlaceholderObject, AttributesSettingsAndNameFields) {
    using metadata::adaptation::object_placeholder::attribute_text;
    using metadata::adaptation::object_placeholder::placeholder_object_xml;
    using metadata_types::MetadataType;
    // An absent number and a text of blanks both count as no value, but a text with content keeps
    // its outer blanks: " a " is not trimmed.
    EXPECT_EQ(attribute_text(domain::AttributeValue::number(-3)), "-3");
    EXPECT_EQ(attribute_text(domain::AttributeValue::number(std::nullopt)), std::nullopt);
    EXPECT_EQ(attribute_text(domain::AttributeValue::text("  ")), std::nullopt);
    EXPECT_EQ(attribute_text(domain::AttributeValue::text(" a ")), " a ");

    domain::MetadataComponent object;
    object.key = {MetadataType::CustomObject, "Invoice__c"};
    // One nameField is nested in fields and one is a direct child of the root. An empty element
    // still counts as a name field and is written self-closed on its own indented line.
    object.document = ambrel::testing::metadata_document("CustomObject", "<fields><nameField/></fields><nameField/>");
    const auto& descriptor = MetadataType::CustomObject.descriptor();
    auto empty_tag = placeholder_object_xml(descriptor, object);
    ASSERT_TRUE(empty_tag) << empty_tag.error();
    EXPECT_NE(empty_tag->find("    <nameField/>\n"), std::string::npos);

    // Markup that breaks off inside nameField gives the same refusal as a document without one,
    // not a parser message.
    object.document = "<CustomObject><nameField>";
    EXPECT_EQ(placeholder_object_xml(descriptor, object).error(),
              "Cannot create CustomObject 'Invoice__c': its source metadata has no nameField element.");

    // A custom setting keeps four elements and needs no name field.
    std::vector<domain::AttributeValue> values(descriptor.attributes.size(), domain::AttributeValue::text("v"));
    // Values pair with the descriptor's attributes by index, so the slot for customSettingsType
    // has to be looked up. The object still holds the broken document from above, which shows that
    // a setting is built without reading a name field.
    for (std::size_t i = 0; i < descriptor.attributes.size(); ++i) {
        if (descriptor.attributes[i].element == "customSettingsType") values[i] = domain::AttributeValue::text("List");
    }
    object.attributes = values;
    auto setting = placeholder_object_xml(descriptor, object);
    ASSERT_TRUE(setting) << setting.error();
    // Two lines open the document (the XML declaration and the root tag), four carry the kept
    // elements and one closes the root. Every other attribute also has a value, so a longer result
    // would mean that one of them leaked through.
    EXPECT_EQ(std::count(setting->begin(), setting->end(), '\n'), 2 + 4 + 1);

    domain::MetadataComponent bundle;
    bundle.key = {MetadataType::LightningComponentBundle, "card"};
    // The refusal depends on the type's metadata form; the bundle is given no document or
    // attributes at all.
    EXPECT_EQ(placeholder_object_xml(MetadataType::LightningComponentBundle.descriptor(), bundle).error(),
              "Cannot create LightningComponentBundle 'card': its metadata form has no XML document.");
}

}  // namespace
}  // namespace ambrel::deployment::permission_batch
