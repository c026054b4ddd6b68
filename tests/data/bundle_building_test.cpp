/*
 * Checks the path from JSON records to a bundle document. Identities are read out of relationship
 * values, field plans pick the fields worth comparing, and the builder uses both to make rows in
 * key order. Groups, components, child products and price book entries without an identity become
 * counts instead of rows. One large set of layers, shared by two tests, carries the duplicates,
 * blanks, cycles and odd types that the builder has to cope with.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "data/bundles/document/build.hpp"
#include "data/bundles/document/field_plan.hpp"
#include "data/bundles/identity/identity.hpp"
#include "json/json.hpp"

namespace ambrel::data::bundles {
namespace {

using document::BundleLayers;
using document::FieldSet;
using document::ObjectFieldPlan;
using identity::ComponentChildKind;
using identity::ComponentIdentity;
using identity::PriceBookEntryIdentity;
using identity::SellingModelOptionIdentity;

// Text that does not parse fails the test but still yields an empty object, so the caller can go
// on. Valid JSON that is not an object also yields an empty one, without a failure.
json::Object object(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value && value->is_object() ? value->as_object() : json::Object();
}

// Keeps the order of the texts, which matters where rows with equal keys are told apart by input
// order.
std::vector<json::Object> objects(std::initializer_list<std::string_view> texts) {
    std::vector<json::Object> records;
    for (const std::string_view text : texts) records.push_back(object(text));
    return records;
}

// A value counts only if the relationship is an object whose member is a string with more than
// blanks in it. Numbers and booleans are not turned into text. Outer spaces are trimmed, while the
// double space inside "Two  spaces" stays.
TEST(Identity, LookupNormalisesRelationshipValues) {
    const json::Object record = object(
        R"({"Null": null, "Empty": {}, "Number": {"Name": 5}, "Flag": {"Name": true}, "Blank": {"Name": "  "},
            "Padded": {"Name": "  Two  spaces  "}, "Plain": "text", "Id": " 01t000000000001AAA "})");
    EXPECT_EQ(identity::lookup(record, "Null", "Name"), std::nullopt);
    EXPECT_EQ(identity::lookup(record, "Missing", "Name"), std::nullopt);
    EXPECT_EQ(identity::lookup(record, "Empty", "Name"), std::nullopt);
    EXPECT_EQ(identity::lookup(record, "Number", "Name"), std::nullopt);
    EXPECT_EQ(identity::lookup(record, "Flag", "Name"), std::nullopt);
    EXPECT_EQ(identity::lookup(record, "Blank", "Name"), std::nullopt);
    EXPECT_EQ(identity::lookup(record, "Plain", "Name"), std::nullopt);
    EXPECT_EQ(identity::lookup(record, "Padded", "Name"), "Two  spaces");
    EXPECT_EQ(identity::record_id(record), "01t000000000001AAA");
}

TEST(Identity, ComponentIdentitiesAndLabels) {
    // When a component has both kinds of child, the product wins and the classification is
    // ignored.
    const auto both = ComponentIdentity::of(
        object(R"({"ChildProduct": {"Name": "Wheel"}, "ChildProductClassification": {"Code": "C"}})"));
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, (ComponentIdentity{ComponentChildKind::Product, "Wheel", std::nullopt}));
    EXPECT_EQ(both->label(), "product Wheel");
    // A null product is the same as none, so the classification is used here.
    const auto classified = ComponentIdentity::of(object(
        R"({"ChildProduct": null, "ChildProductClassification": {"Code": "C"}, "ProductComponentGroup": {"Name": "G"}})"));
    ASSERT_TRUE(classified);
    EXPECT_EQ(classified->label(), "classification C in group G");
    // A group says where a component sits, not what it is, so it gives no identity by itself.
    EXPECT_FALSE(ComponentIdentity::of(object(R"({"ProductComponentGroup": {"Name": "G"}})")));

    const ComponentIdentity outside{ComponentChildKind::Product, "Z", std::nullopt};
    const ComponentIdentity inside{ComponentChildKind::Product, "Z", "A"};
    const ComponentIdentity classification{ComponentChildKind::Classification, "A", std::nullopt};
    // Kind is compared first, then the child's name, then the group, with no group before any
    // group. Hence product Z in group A still sorts before classification A.
    EXPECT_LT(outside, inside);
    EXPECT_LT(inside, classification);
}

TEST(Identity, PriceBookEntriesAndOptions) {
    const auto entry =
        PriceBookEntryIdentity::of(object(R"({"Product2": {"Name": "P"}, "Pricebook2": {"Name": "B"}})"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (PriceBookEntryIdentity{"P", "B", std::nullopt, std::nullopt}));
    // Product and price book are both required; selling model and currency may be missing.
    EXPECT_FALSE(PriceBookEntryIdentity::of(object(R"({"Product2": {"Name": "P"}})")));
    const auto with_currency = PriceBookEntryIdentity::of(
        object(R"({"Product2": {"Name": "P"}, "Pricebook2": {"Name": "B"}, "CurrencyIsoCode": " EUR "})"));
    ASSERT_TRUE(with_currency);
    EXPECT_EQ(with_currency->currency, "EUR");
    const PriceBookEntryIdentity with_model{"P", "B", "M", std::nullopt};
    // The selling model outweighs the currency in the order: an entry with EUR but no model sorts
    // before one with model M and no currency.
    EXPECT_LT(*entry, *with_currency);
    EXPECT_LT(*with_currency, with_model);
    EXPECT_FALSE(SellingModelOptionIdentity::of(object(R"({"Product2": {"Name": "P"}})")));
}

TEST(Identity, DuplicatesAndCollisions) {
    // Duplicates are exact matches, so "A" and "a  b" match nothing. "x" occurs three times and is
    // still reported once.
    const std::vector<std::string> texts{"a", "A", "a b", "a  b", "x", "x", "x", "a"};
    EXPECT_EQ(identity::duplicate_identities(texts), (std::vector<std::string>{"a", "x"}));

    // Names collide when their lower-case forms are equal. A capital sigma at the end of a word
    // becomes ς, so "Οδοσ", which already ends in σ, stays apart from the other two. "İ" becomes i
    // plus a combining dot and so does not match plain "i", and "ß" does not match "ss". The
    // result is in byte order across all collisions, which is why A and B come before a and b.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"Bike", "bike", "Car"}, {"Bike", "bike"}},
        {{"Bike", "Car"}, {}},
        {{"ΟΔΟΣ", "οδος", "Οδοσ"}, {"ΟΔΟΣ", "οδος"}},
        {{"İ", "i\xCC\x87", "i"}, {"i\xCC\x87", "İ"}},
        {{"ß", "SS", "ss"}, {"SS", "ss"}},
        {{"B", "b", "A", "a"}, {"A", "B", "a", "b"}},
    };
    for (const auto& [names, expected] : cases) {
        SCOPED_TRACE(names.front());
        EXPECT_EQ(identity::case_insensitive_collisions(names), expected);
    }
}

TEST(Identity, AmbiguousReason) {
    std::vector<std::string> ten;
    for (int index = 0; index < 10; ++index) ten.push_back(fmt::format("n{}", index));
    EXPECT_EQ(identity::ambiguous_reason("product bundle name", ten),
              "Ambiguous product bundle name: n0, n1, n2, n3, n4, n5, n6, n7, n8, n9");
    // Ten names are listed in full; from the eleventh on, the rest are only counted.
    ten.push_back("n10");
    EXPECT_EQ(identity::ambiguous_reason("k", ten), "Ambiguous k: n0, n1, n2, n3, n4, n5, n6, n7, n8, n9 (and 1 more)");
    EXPECT_EQ(identity::ambiguous_reason("k", std::vector<std::string>{"one"}), "Ambiguous k: one");
}

// The trailing flags are positional: calculated, auto number, external id. A call has to spell out
// the earlier ones to reach a later one.
record_data::schema::FieldSchema field(std::string name, std::string type, bool createable, bool calculated = false,
                                       bool auto_number = false, bool external_id = false) {
    record_data::schema::FieldSchema result;
    result.name = std::move(name);
    result.type = std::move(type);
    result.createable = createable;
    result.calculated = calculated;
    result.auto_number = auto_number;
    result.external_id = external_id;
    return result;
}

// The object name is fixed to Product2, even in the call that plans for "X".
record_data::schema::ObjectSchema schema_of(std::vector<record_data::schema::FieldSchema> fields) {
    record_data::schema::ObjectSchema result;
    result.name = "Product2";
    for (auto& item : fields) result.fields.emplace(item.name, std::move(item));
    return result;
}

TEST(ObjectFieldPlan, IntersectsComparableFields) {
    const auto source =
        schema_of({field("Name", "string", true), field("Code", "string", true), field("Lookup", "reference", true),
                   field("Upper", "Reference", true), field("Calc", "double", true, true),
                   field("Auto", "string", true, false, true), field("Key", "string", true, false, false, true),
                   field("ReadOnly", "string", false), field("Mixed", "string", true), field("Src", "string", true)});
    const auto target =
        schema_of({field("Name", "string", true), field("code", "string", true), field("Lookup", "reference", true),
                   field("Upper", "Reference", true), field("Mixed", "string", false), field("Tgt", "string", true)});
    // Calculated, auto-number, external-id and non-createable fields drop out, as does the type
    // "reference" in exactly that spelling, so "Reference" stays. This leaves Name, Code, Upper,
    // Mixed and Src in the source, and Name, code, Upper and Tgt in the target. Mixed is
    // createable only in the source and therefore counts as source-only.
    const ObjectFieldPlan plan = ObjectFieldPlan::intersect("Product2", source, target);
    EXPECT_EQ(plan.object, "Product2");
    EXPECT_EQ(plan.compared, (std::vector<std::string>{"Name", "Upper"}));
    EXPECT_EQ(plan.source_only, (std::vector<std::string>{"Code", "Mixed", "Src"}));
    // Field names are case-sensitive, so Code and code never pair up, and byte order puts Tgt
    // before code.
    EXPECT_EQ(plan.target_only, (std::vector<std::string>{"Tgt", "code"}));

    // With nothing comparable in the source, each comparable target field becomes target-only.
    const ObjectFieldPlan empty = ObjectFieldPlan::intersect("X", schema_of({field("R", "string", false)}), target);
    EXPECT_TRUE(empty.compared.empty());
    EXPECT_TRUE(empty.source_only.empty());
    EXPECT_EQ(empty.target_only, (std::vector<std::string>{"Name", "Tgt", "Upper", "code"}));
}

BundleLayers layers_as_the_cli_returns_them() {
    BundleLayers layers;
    layers.bundle = object(R"({"attributes": {"type": "Product2"}, "Id": "01tB", "Name": " Bike ", "Description": "d",
                              "BasedOn": {"Code": "C1"}, "Type": "Bundle"})");
    // C1 and C2 name each other as parent, C3 comes twice, no record refers to Unused, and the
    // last code is blank.
    layers.classifications = objects({R"({"Code": "C1", "ParentProductClassification": {"Code": "C2"}})",
                                      R"({"Code": "C2", "ParentProductClassification": {"Code": "C1"}})",
                                      R"({"Code": "C3", "Name": "first"})", R"({"Code": "C3", "Name": "later"})",
                                      R"({"Code": "Unused"})", R"({"Code": "  "})"});
    // The two Wheels groups differ only in Sequence, so their order in the result shows whether
    // input order is kept.
    layers.groups = objects({R"({"Name": "Wheels", "ParentGroup": null, "Sequence": 2})",
                             R"({"Name": "Frame", "ParentGroup": {"Name": "Wheels"}})", R"({"Name": ""})",
                             R"({"Name": "Wheels", "Sequence": 1})"});
    layers.components =
        objects({R"({"ChildProductClassification": {"Code": "C3"}, "ChildProduct": null, "Quantity": 1.0})",
                 R"({"ChildProduct": {"Name": "Wheel"}, "ProductComponentGroup": {"Name": "Wheels"},
             "ProductRelationshipType": {"Name": "Bundle to Bundle Component"}, "ChildSellingModel": {"Name": "One"}})",
                 R"({"ChildProduct": {"Name": "Wheel"}, "ProductComponentGroup": null})", R"({"ChildProduct": null})"});
    // " Bundle " has to be trimmed to count as a bundle, while "bundle" differs by case and does
    // not.
    layers.child_products = objects({R"({"Name": "Wheel", "Type": " Bundle ", "BasedOn": {"Code": "Missing"}})",
                                     R"({"Name": "Bolt", "Type": "bundle"})", R"({"Type": "Bundle"})"});
    layers.selling_model_options =
        objects({R"({"Product2": {"Name": "Bike"}, "ProductSellingModel": {"Name": "Term"}, "IsDefault": true})"});
    // The second entry gives IsStandard as the string "true" rather than a boolean, and the third
    // has no price book to identify it.
    layers.price_book_entries = objects(
        {R"({"Product2": {"Name": "Bike"}, "Pricebook2": {"Name": "Std", "IsStandard": true}, "UnitPrice": 10})",
         R"({"Product2": {"Name": "Bike"}, "Pricebook2": {"Name": "Std", "IsStandard": "true"},
             "ProductSellingModel": {"Name": "Term"}, "CurrencyIsoCode": "EUR"})",
         R"({"Product2": {"Name": "Bike"}, "Pricebook2": null})"});
    // The first two ids are equal once trimmed, 9QM2 has no entry in the name map, and the last id
    // is null. Only one tag can come out.
    layers.constraint_objects = objects({R"({"ExpressionSetId": " 9QM1 "})", R"({"ExpressionSetId": "9QM1"})",
                                         R"({"ExpressionSetId": "9QM2"})", R"({"ExpressionSetId": null})"});
    layers.expression_set_names = {{"9QM1", "Bike Rules"}};
    return layers;
}

TEST(BundleBuilding, BuildsRowsInKeyOrderFromCliRecords) {
    const std::vector<ObjectFieldPlan> plans = {
        ObjectFieldPlan{"Product2", {"Description", "Type"}, {}, {}},
        ObjectFieldPlan{"ProductComponentGroup", {"Sequence"}, {}, {}},
        ObjectFieldPlan{"ProductRelatedComponent", {"Quantity"}, {}, {}},
        ObjectFieldPlan{"ProductSellingModelOption", {"IsDefault"}, {}, {}},
        ObjectFieldPlan{"PricebookEntry", {"UnitPrice"}, {}, {}},
    };
    const auto document = document::build_bundle_document(layers_as_the_cli_returns_them(), plans);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->objects, plans);
    // Only planned fields are copied, so Id and Name do not appear among the product's fields.
    EXPECT_EQ(document->product, (FieldSet{{"Description", "d"}, {"Type", "Bundle"}}));
    EXPECT_EQ(document->based_on, "C1");
    // One record each: the group with an empty name, the component without a child, the child
    // product without a name and the entry without a price book. The classification with a blank
    // code and the unnamed expression set are not counted here.
    EXPECT_EQ(
        document->unresolved,
        (std::vector<std::pair<std::string, std::uint64_t>>{
            {"ProductComponentGroup", 1}, {"ProductRelatedComponent", 1}, {"Product2", 1}, {"PricebookEntry", 1}}));
    // C1 is reached from the bundle, C2 as its parent and C3 through a component. The walk ends
    // despite the cycle, and Unused stays out.
    ASSERT_EQ(document->classifications.size(), 3U);
    EXPECT_EQ(document->classifications[0].code, "C1");
    EXPECT_EQ(document->classifications[0].parent, "C2");
    EXPECT_EQ(document->classifications[1].code, "C2");
    EXPECT_EQ(document->classifications[2].code, "C3");
    // No plan covers classifications, so their fields stay empty although the C3 records carry a
    // Name.
    EXPECT_TRUE(document->classifications[2].fields.empty());

    ASSERT_EQ(document->groups.size(), 3U);
    EXPECT_EQ(document->groups[0].name, "Frame");
    EXPECT_EQ(document->groups[0].parent, "Wheels");
    // Groups of the same name are both kept, in input order: Sequence 2 came before Sequence 1.
    EXPECT_EQ(document->groups[1].fields, (FieldSet{{"Sequence", "2"}}));
    EXPECT_EQ(document->groups[2].fields, (FieldSet{{"Sequence", "1"}}));

    ASSERT_EQ(document->components.size(), 3U);
    // The records came in almost the opposite order; sorting by identity moves the ungrouped Wheel
    // to the front and the classification to the end.
    EXPECT_EQ(document->components[0].identity,
              (ComponentIdentity{ComponentChildKind::Product, "Wheel", std::nullopt}));
    EXPECT_EQ(document->components[1].identity.group, "Wheels");
    EXPECT_EQ(document->components[1].relationship_type, "Bundle to Bundle Component");
    EXPECT_EQ(document->components[1].child_selling_model, "One");
    EXPECT_EQ(document->components[2].identity.kind, ComponentChildKind::Classification);
    // The number keeps its written form, so 1.0 does not become 1.
    EXPECT_EQ(document->components[2].fields, (FieldSet{{"Quantity", "1.0"}}));

    ASSERT_EQ(document->child_products.size(), 2U);
    EXPECT_EQ(document->child_products[0].name, "Bolt");
    EXPECT_FALSE(document->child_products[0].bundle);
    EXPECT_EQ(document->child_products[1].name, "Wheel");
    EXPECT_TRUE(document->child_products[1].bundle);
    // The code is kept although no classification in the layers has it.
    EXPECT_EQ(document->child_products[1].based_on, "Missing");

    ASSERT_EQ(document->selling_model_options.size(), 1U);
    EXPECT_EQ(document->selling_model_options[0].fields, (FieldSet{{"IsDefault", "true"}}));
    ASSERT_EQ(document->price_book_entries.size(), 2U);
    EXPECT_TRUE(document->price_book_entries[0].standard);
    EXPECT_EQ(document->price_book_entries[0].fields, (FieldSet{{"UnitPrice", "10"}}));
    // Only a JSON true marks a price book as standard.
    EXPECT_FALSE(document->price_book_entries[1].standard);
    EXPECT_EQ(document->tagged_by, (std::vector<std::string>{"Bike Rules"}));

    // Writing and parsing back must give an equal document, so a field that either side forgets
    // shows up here.
    const auto reread = document::parse_bundle_document(document::write_bundle_document(*document));
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ(*reread, *document);
}

TEST(BundleBuilding, NoDocumentWithoutANamedBundle) {
    BundleLayers layers = layers_as_the_cli_returns_them();
    // A blank name is no name, so there is no document even though the other layers are full.
    layers.bundle = object(R"({"Name": "   "})");
    EXPECT_FALSE(document::build_bundle_document(layers, {}));
    layers.bundle.reset();
    EXPECT_FALSE(document::build_bundle_document(layers, {}));
}

TEST(BundleBuilding, NeededClassificationsFollowParentsOnce) {
    BundleLayers layers;
    layers.bundle = object(R"({"Name": "B"})");
    layers.child_products = objects({R"({"Name": "K", "BasedOn": {"Code": "A"}})"});
    layers.classifications =
        objects({R"({"Code": "A", "ParentProductClassification": {"Code": "B"}})",
                 R"({"Code": "B", "ParentProductClassification": {"Code": "A"}})", R"({"Code": "C"})"});
    // K is based on A, whose parent is B, whose parent is A again; each is returned once. The
    // bundle is also called B, but that is a product name and has no bearing on the codes. Nothing
    // refers to C, so it is left out.
    const auto needed = document::needed_classifications(layers);
    ASSERT_EQ(needed.size(), 2U);
    EXPECT_EQ(identity::normalized_member(needed[0], "Code"), "A");
    EXPECT_EQ(identity::normalized_member(needed[1], "Code"), "B");
}

}  // namespace
}  // namespace ambrel::data::bundles
