// Custom metadata records, pricing recipes and permission set groups.

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "metadata/references/custom_metadata_reader.hpp"
#include "metadata/references/permission_set_group_reader.hpp"
#include "metadata/references/pricing_recipe_reader.hpp"
#include "parsers_under_test.hpp"

namespace ambrel::metadata::testing {
namespace {

using Set = std::set<std::string>;

// The values go in as markup, unescaped, so a case can pass elements, entity references or CDATA
// and the reader has to parse them. Unprefixed elements in them fall in the Metadata API
// namespace, which document() declares as the default one.
std::string record(std::string_view values) { return document("CustomMetadata", values); }

// Both arguments are pasted in unescaped, which lets a case give a CDATA section as the field
// name. The default text serves the cases that look at the field name alone.
std::string value(std::string_view field_name, std::string_view text = "x") {
    return "<values><field>" + std::string(field_name) + "</field><value>" + std::string(text) + "</value></values>";
}

// full_name is the Type.Record argument and body holds just the children of the root.
struct RecordCase {
    std::string_view name;
    std::string_view full_name;
    std::string body;
    // Expected even where no field is, because it is derived from the name and not from the
    // document.
    std::string type_object_name;
    Set fields;
};

// The type object is the part of the full name before its first dot with __mdt appended, so
// Region.West.Extra still gives Region__mdt. Each field is that object, a dot and the trimmed text
// of a field element inside values. Prefixes are treated differently in the two places:
// pkg__Region.West gives pkg__Region__mdt, while the field pkg__Owner__c is dropped.
TEST(CustomMetadataReferences, NameTheTypeAndItsUnpackagedCustomFields) {
    const RecordCase cases[] = {
        {"three fields in order", "Region.West", value("Owner__c") + value("Notes__c") + value("Active__c"),
         "Region__mdt", Set{"Region__mdt.Active__c", "Region__mdt.Notes__c", "Region__mdt.Owner__c"}},
        {"no values", "Region.West", "<label>West</label>", "Region__mdt", {}},
        {"record part with dots", "Region.West.Extra", value("Owner__c"), "Region__mdt", Set{"Region__mdt.Owner__c"}},
        {"standard field dropped", "Region.West", value("DeveloperName"), "Region__mdt", {}},
        {"packaged field dropped", "Region.West", value("pkg__Owner__c"), "Region__mdt", {}},
        {"trimmed", "Region.West", value("\n  Owner__c  "), "Region__mdt", Set{"Region__mdt.Owner__c"}},
        {"field directly under the root", "Region.West", "<field>Owner__c</field>", "Region__mdt", {}},
        {"value text never recorded", "Region.West", value("Label", "Owner__c"), "Region__mdt", {}},
        {"the same field twice", "Region.West", value("Owner__c") + value("Owner__c"), "Region__mdt",
         Set{"Region__mdt.Owner__c"}},
        {"suffix appended as is", "pkg__Region.West", value("Owner__c"), "pkg__Region__mdt",
         Set{"pkg__Region__mdt.Owner__c"}},
        {"CDATA with an ampersand", "Region.West", value("<![CDATA[R&D__c]]>"), "Region__mdt",
         Set{"Region__mdt.R&D__c"}},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            references::custom_metadata_reader::parse_custom_metadata_references(c.full_name, record(c.body));
        // A failed ASSERT leaves the whole test, so later cases do not run. It has to come before
        // the reads below, because using -> on an expected that holds an error is undefined
        // behaviour.
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->type_object_name, c.type_object_name);
        // Comparing sets leaves document order and repeats out of account: Owner__c given twice is
        // expected once.
        EXPECT_EQ(result->fields, c.fields);
    }
}

// The name is judged ahead of the text, so even a document that cannot be parsed reports the
// name's reason. There must be something on both sides of a dot: "Region" has no dot, ".West" has
// no type, "Region." has no record, and "." and the empty name have neither.
TEST(CustomMetadataReferences, AMalformedRecordNameFailsWhateverTheDocumentHolds) {
    const std::string_view names[] = {"Region", ".West", "Region.", ".", ""};
    // The first text is well formed, which shows that a good document does not rescue a bad name.
    // The others would each give a parser something else to complain about first.
    const std::string documents[] = {record(value("Owner__c")), "<not xml", "<!DOCTYPE x><x/>", ""};
    for (std::string_view name : names) {
        for (const std::string& text : documents) {
            SCOPED_TRACE(std::string(name) + " / " + text);
            const auto result = references::custom_metadata_reader::parse_custom_metadata_references(name, text);
            ASSERT_FALSE(result);
            // The pointer is null when the error has another form, so it is checked before its
            // members are read.
            const FieldReadError::Invalid* invalid = result.error().invalid_form();
            ASSERT_NE(invalid, nullptr);
            EXPECT_EQ(invalid->reason, "a custom metadata record name must be Type.Record");
            // The rejected name itself serves as the path, unchanged, even when it is empty.
            EXPECT_EQ(invalid->path.native(), name);
            // The reason must also reach the display text; the exact words around it are compared
            // in the next test.
            EXPECT_NE(result.error().message().find("must be Type.Record"), std::string::npos);
        }
    }
}

// The expected text has the same frame that failure() builds for the shared parser table, so a
// change of wording has to be made in both places.
TEST(CustomMetadataReferences, ParseErrorIsThePathFormWithTheFullName) {
    const FieldReadError error = references::custom_metadata_reader::parse_error("Region.West", "some reason");
    EXPECT_EQ(error.message(), "Invalid metadata in Region.West: some reason");
}

struct RecipeCase {
    std::string_view name;
    std::string body;
    Set procedures;
    Set lookup_tables;
};

// Position decides what counts: the procedure must be a child of the root and the lookup table
// must sit inside a table mapping, so swapping the two places yields nothing. The names are not
// filtered by prefix or suffix, hence abc__Proc is kept.
TEST(PricingRecipeReferences, CollectProceduresAndLookupTablesAsWritten) {
    const RecipeCase cases[] = {
        {"procedure and two tables",
         "<defaultPricingProcedureDeveloperName>Standard_Procedure</defaultPricingProcedureDeveloperName>"
         "<pricingRecipeTableMapping><lookupTableDeveloperName>Volume_Discounts</lookupTableDeveloperName>"
         "</pricingRecipeTableMapping>"
         "<pricingRecipeTableMapping><lookupTableDeveloperName>Tier_Prices</lookupTableDeveloperName>"
         "</pricingRecipeTableMapping>",
         Set{"Standard_Procedure"}, Set{"Tier_Prices", "Volume_Discounts"}},
        {"lookup table directly under the root", "<lookupTableDeveloperName>T</lookupTableDeveloperName>", {}, {}},
        {"procedure inside a table mapping",
         "<pricingRecipeTableMapping><defaultPricingProcedureDeveloperName>P</defaultPricingProcedureDeveloperName>"
         "</pricingRecipeTableMapping>",
         {},
         {}},
        {"names are not judged",
         "<defaultPricingProcedureDeveloperName>abc__Proc</defaultPricingProcedureDeveloperName>",
         Set{"abc__Proc"},
         {}},
        {"nothing", "<isActive>true</isActive>", {}, {}},
    };
    for (const RecipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = references::pricing_recipe_reader::parse_pricing_recipe_references(
            "Recipe", document("PricingRecipe", c.body));
        ASSERT_TRUE(result) << result.error().message();
        // The two sets are compared apart, so a name that lands in the wrong one fails both
        // checks.
        EXPECT_EQ(result->pricing_procedures, c.procedures);
        EXPECT_EQ(result->lookup_tables, c.lookup_tables);
    }
}

struct GroupCase {
    std::string_view name;
    // A whole document rather than a body, because the prefixed case has to write its own root
    // element; document() can declare the namespace only as the default one.
    std::string text;
    Set expected;
};

// Both elements feed one set, so Sales_Extra, listed under each of them, comes out once. An
// element must be a child of the root and belong to the Metadata API namespace. That is decided by
// the namespace URI and not by the prefix: p:permissionSets bound to it counts, o:permissionSets
// bound to urn:o does not.
TEST(PermissionSetGroupReferences, CollectThePermissionSetsOfBothElements) {
    const std::string ns(kMetadataNs);
    const GroupCase cases[] = {
        {"both elements in one set",
         document("PermissionSetGroup",
                  "<permissionSets>Sales_Base</permissionSets><permissionSets>Sales_Extra</permissionSets>"
                  "<mutingPermissionSets>Sales_Extra</mutingPermissionSets>"),
         Set{"Sales_Base", "Sales_Extra"}},
        {"nested deeper", document("PermissionSetGroup", "<x><permissionSets>Deep</permissionSets></x>"), {}},
        {"outside the namespace",
         document("PermissionSetGroup", "<o:permissionSets xmlns:o=\"urn:o\">Other</o:permissionSets>"),
         {}},
        {"empty and white space",
         document("PermissionSetGroup", "<permissionSets/><permissionSets> </permissionSets>"),
         {}},
        {"packaged names kept", document("PermissionSetGroup", "<permissionSets>abc__Set</permissionSets>"),
         Set{"abc__Set"}},
        {"reference resolved into the name",
         document("PermissionSetGroup", "<permissionSets>R&amp;D&#95;Set</permissionSets>"), Set{"R&D_Set"}},
        {"CDATA with an ampersand", document("PermissionSetGroup", "<permissionSets><![CDATA[R&D]]></permissionSets>"),
         Set{"R&D"}},
        {"prefixed",
         "<p:PermissionSetGroup xmlns:p=\"" + ns + "\"><p:permissionSets>P</p:permissionSets></p:PermissionSetGroup>",
         Set{"P"}},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            references::permission_set_group_reader::parse_permission_set_group_references("Group", c.text);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.expected);
    }
}

// XML predefines amp but not nbsp, so without a declaration the reference has no value. Skipping
// it would leave "AB", the name of a different permission set, so the whole parse fails. In
// R&amp;D&#95;Set above both references can be resolved, code 95 being the underscore, and the
// name becomes R&D_Set.
TEST(PermissionSetGroupReferences, AnUnknownEntityInANameFailsRatherThanLosingPartOfIt) {
    const auto result = references::permission_set_group_reader::parse_permission_set_group_references(
        "Group", document("PermissionSetGroup", "<permissionSets>A&nbsp;B</permissionSets>"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Invalid metadata in Group: unknown entity: nbsp");
}

}  // namespace
}  // namespace ambrel::metadata::testing
