// Expression sets, context definitions, decision tables and dataset links.

#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metadata/references/context_reader.hpp"
#include "metadata/references/dataset_link_reader.hpp"
#include "metadata/references/decision_table_reader.hpp"
#include "metadata/references/expression_set_reader.hpp"
#include "parsers_under_test.hpp"

namespace ambrel::metadata::testing {
namespace {

using Set = std::set<std::string>;

// ---------------------------------------------------------------------------------------------
// Expression sets
// ---------------------------------------------------------------------------------------------

std::string parameter(std::string_view name, std::string_view type, std::string_view value) {
    // The children come in a fixed order and are all present. Cases about another order, a missing
    // child or a repeated one write the element by hand. The arguments are not escaped, so the
    // value "T<b>x</b>" really contains a child element.
    return fmt::format("<parameters><name>{}</name><type>{}</type><value>{}</value></parameters>", name, type, value);
}

// Puts the parameters elements on the fourth level below the root. Together with the case that
// places one directly under the root, this shows that their depth does not matter.
std::string steps(std::string_view inner) {
    return fmt::format("<versions><steps><actionParameters>{}</actionParameters></steps></versions>", inner);
}

struct ExpressionCase {
    std::string_view name;
    // Holds no root element, because each case is run under two different ones.
    std::string body;
    // DTName and LookUpApiName parameters both end up here, with nothing to tell them apart.
    Set tables;
    // Context definitions count as children of the root only, after trimming. Names with the
    // standard suffix __stdctx or a prefix such as ns1__ are dropped; Order_stdctx, with one
    // underscore, is an ordinary name and stays.
    Set contexts;
};

// A parameters element yields its value when its direct children say name DTName or LookUpApiName,
// type Literal and a value that is not blank, all compared with case. The children may come in any
// order, and the last of a kind replaces the earlier ones: values A then B give B, and a blank
// second name undoes DTName. A nested parameters element keeps a record of its own, so Inner and
// Outer both come out, while a value inside the nested one does not complete the outer one.
TEST(ExpressionSetReferences, JudgeEachParametersElementOnItsDirectChildren) {
    // clang-format off
    const ExpressionCase cases[] = {
        {"context definitions", "<contextDefinitions>Order_Context__stdctx</contextDefinitions>"
                                "<contextDefinitions>ns1__Billing_Context</contextDefinitions>"
                                "<contextDefinitions> Billing_Context </contextDefinitions>",
         {}, Set{"Billing_Context"}},
        {"one underscore is not the standard suffix", "<contextDefinitions>Order_stdctx</contextDefinitions>", {},
         Set{"Order_stdctx"}},
        {"context definitions deeper", "<x><contextDefinitions>Billing_Context</contextDefinitions></x>", {}, {}},
        {"DTName several levels down", steps(parameter("DTName", "Literal", "Discount_Table")), Set{"Discount_Table"},
         {}},
        {"LookUpApiName", steps(parameter("LookUpApiName", "Literal", "Region_Rates")), Set{"Region_Rates"}, {}},
        {"both", steps(parameter("DTName", "Literal", "Discount_Table") +
                       parameter("LookUpApiName", "Literal", "Region_Rates")),
         Set{"Discount_Table", "Region_Rates"}, {}},
        {"type literal in lower case", steps(parameter("DTName", "literal", "T")), {}, {}},
        {"type Variable", steps(parameter("DTName", "Variable", "T")), {}, {}},
        {"name DtName", steps(parameter("DtName", "Literal", "T")), {}, {}},
        {"no type", steps("<parameters><name>DTName</name><value>T</value></parameters>"), {}, {}},
        {"value first", steps("<parameters><value>T</value><type>Literal</type><name>DTName</name></parameters>"),
         Set{"T"}, {}},
        {"white space value", steps(parameter("DTName", "Literal", "  ")), {}, {}},
        {"no value", steps("<parameters><name>DTName</name><type>Literal</type></parameters>"), {}, {}},
        {"value holding a child element", steps(parameter("DTName", "Literal", "T<b>x</b>")), {}, {}},
        {"a later empty name replaces the first",
         steps("<parameters><name>DTName</name><name> </name><type>Literal</type><value>T</value></parameters>"), {},
         {}},
        {"a later value replaces the first",
         steps("<parameters><name>DTName</name><type>Literal</type><value>A</value><value>B</value></parameters>"),
         Set{"B"}, {}},
        {"empty-element name", steps("<parameters><name/><type>Literal</type><value>T</value></parameters>"), {}, {}},
        {"children one level deeper",
         steps("<parameters><x><name>DTName</name><type>Literal</type><value>T</value></x></parameters>"), {}, {}},
        {"parameters outside the namespace",
         steps("<o:parameters xmlns:o=\"urn:o\"><name>DTName</name><type>Literal</type><value>T</value></o:parameters>"),
         {}, {}},
        {"other children ignored",
         steps("<parameters><name>DTName</name><sequence>1</sequence><type>Literal</type><value>T</value></parameters>"),
         Set{"T"}, {}},
        {"inner and outer parameters judged apart",
         steps("<parameters><name>DTName</name><type>Literal</type>"
               "<parameters><name>LookUpApiName</name><type>Literal</type><value>Inner</value></parameters>"
               "<value>Outer</value></parameters>"),
         Set{"Inner", "Outer"}, {}},
        {"inner children never reach the outer record",
         steps("<parameters><name>DTName</name><type>Literal</type>"
               "<parameters><value>Inner</value></parameters></parameters>"),
         {}, {}},
        {"parameters directly under the root", parameter("DTName", "Literal", "Top"), Set{"Top"}, {}},
        {"CDATA with an ampersand", steps(parameter("DTName", "Literal", "<![CDATA[R&D]]>")), Set{"R&D"}, {}},
    };
    // clang-format on
    for (std::string_view root : {"ExpressionSetDefinition", "ExpressionSetDefinitionVersion"}) {
        // Both accepted roots run through the same cases, so they must be read alike.
        for (const ExpressionCase& c : cases) {
            // Each case name occurs once per root, so the trace needs both to point at one run.
            SCOPED_TRACE(fmt::format("{} / {}", root, c.name));
            const auto result =
                references::expression_set_reader::parse_expression_set_references("Pricing", document(root, c.body));
            // None of the odd inputs is an error: a parameter that lacks a type or value, or has
            // an unknown name, is passed over and the parse still succeeds.
            ASSERT_TRUE(result) << result.error().message();
            // A value with an element inside gives nothing at all, not its leading text:
            // "T<b>x</b>" does not yield T.
            EXPECT_EQ(result->decision_tables, c.tables);
            EXPECT_EQ(result->context_definitions, c.contexts);
        }
    }
}

// The root is self-closed here, a form document() cannot produce because it writes separate start
// and end tags with newlines between them. Having no content is a success and not a failure.
TEST(ExpressionSetReferences, AnEmptyRootYieldsTwoEmptySets) {
    const auto result = references::expression_set_reader::parse_expression_set_references(
        "Pricing", fmt::format("<ExpressionSetDefinition xmlns=\"{}\"/>", kMetadataNs));
    ASSERT_TRUE(result) << result.error().message();
    // Compared with a value-initialized result, whose two sets are empty.
    EXPECT_EQ(*result, references::expression_set_reader::ExpressionSetReferences{});
}

// ---------------------------------------------------------------------------------------------
// Context definitions
// ---------------------------------------------------------------------------------------------

struct ContextCase {
    std::string_view name;
    std::string body;
    // Texts of the form Object.Field, each joined from the two halves inside one
    // contextAttrHydrationDetails element.
    Set fields;
    // Values of object elements directly under contextNodeMappings, kept when they name an
    // unpackaged custom object.
    Set objects;
    // Names of other context definitions. Standard and packaged ones are left out, and so is the
    // name of the definition being parsed.
    Set contexts;
};

// Supplies the parent that object and mappedContextDefinition need. The same elements under the
// root or another parent yield nothing.
std::string node_mapping(std::string_view inner) {
    return fmt::format("<contextNodeMappings>{}</contextNodeMappings>", inner);
}
// One call makes one element and so at most one pair. An objectName from one call and a
// queryAttribute from another must not be joined.
std::string hydration(std::string_view inner) {
    return fmt::format("<contextAttrHydrationDetails>{}</contextAttrHydrationDetails>", inner);
}
// Moves its content three levels down, so a node mapping lands on the fourth level below the root
// instead of the first. Its children keep their direct parent, which is why Invoice__c is still
// found.
std::string in_nodes(std::string_view inner) {
    return fmt::format(
        "<contextDefinitionVersions><contextNodes><contextAttributes>{}</contextAttributes>"
        "</contextNodes></contextDefinitionVersions>",
        inner);
}

// Text is judged piece by piece and not joined over the whole element. A comment ends a piece, so
// Billing<!-- c -->_Context gives Billing and _Context. CDATA is a piece too: in
// Inv<![CDATA[oice__c]]> the piece Inv is no custom object, but oice__c is. A character reference
// stays inside its piece, so Billing&#95;Context gives Billing_Context.
TEST(ContextReferences, JudgeEachPieceByItsElementAndParent) {
    // clang-format off
    const ContextCase cases[] = {
        {"custom object", node_mapping("<object>Invoice__c</object>"), {}, Set{"Invoice__c"}, {}},
        {"objects that do not transfer",
         node_mapping("<object>Account</object>") + node_mapping("<object>Rate__mdt</object>") +
             node_mapping("<object>Alert__e</object>") + node_mapping("<object>abc__Invoice__c</object>"),
         {}, {}, {}},
        {"mapped and referenced definitions",
         node_mapping("<mappedContextDefinition>Billing_Context</mappedContextDefinition>") +
             "<contextDefinitionReferences><referenceContextDefinition>Tax_Context</referenceContextDefinition>"
             "</contextDefinitionReferences>",
         {}, {}, Set{"Billing_Context", "Tax_Context"}},
        {"standard, packaged and own names dropped",
         node_mapping("<mappedContextDefinition>Pricing__stdctx</mappedContextDefinition>") +
             node_mapping("<mappedContextDefinition>abc__Shared_Context</mappedContextDefinition>") +
             node_mapping("<mappedContextDefinition>Sales_Context</mappedContextDefinition>"),
         {}, {}, {}},
        {"object directly under the root", "<object>Invoice__c</object>", {}, {}, {}},
        {"object under another parent", "<contextNodes><object>Invoice__c</object></contextNodes>", {}, {}, {}},
        {"mapped definition under references",
         "<contextDefinitionReferences><mappedContextDefinition>X_Context</mappedContextDefinition>"
         "</contextDefinitionReferences>",
         {}, {}, {}},
        {"depth does not matter", in_nodes(node_mapping("<object>Invoice__c</object>")), {}, Set{"Invoice__c"}, {}},
        {"hydration pair", hydration("<objectName>Invoice__c</objectName><queryAttribute>Amount__c</queryAttribute>"),
         Set{"Invoice__c.Amount__c"}, {}, {}},
        {"object of a pair not tested",
         hydration("<queryAttribute>Region__c</queryAttribute><objectName>Account</objectName>"),
         Set{"Account.Region__c"}, {}, {}},
        {"query attributes that are not unpackaged custom fields",
         hydration("<objectName>A</objectName><queryAttribute>Name</queryAttribute>") +
             hydration("<objectName>A</objectName><queryAttribute>Rate__mdt</queryAttribute>") +
             hydration("<objectName>A</objectName><queryAttribute>abc__Amount__c</queryAttribute>"),
         {}, {}, {}},
        {"only one half", hydration("<objectName>Invoice__c</objectName>") + hydration("<queryAttribute>A__c</queryAttribute>"),
         {}, {}, {}},
        {"two details never combine",
         hydration("<objectName>A__c</objectName><queryAttribute>X__c</queryAttribute>") +
             hydration("<objectName>B__c</objectName><queryAttribute>Y__c</queryAttribute>"),
         Set{"A__c.X__c", "B__c.Y__c"}, {}, {}},
        {"a later piece replaces the pending one",
         hydration("<objectName>A__c</objectName><objectName>B__c</objectName><queryAttribute>X__c</queryAttribute>"),
         Set{"B__c.X__c"}, {}, {}},
        {"trimmed, white space ignored",
         node_mapping("<object>\n  Invoice__c  </object>") + node_mapping("<mappedContextDefinition> </mappedContextDefinition>"),
         {}, Set{"Invoice__c"}, {}},
        {"comment splits a value into two candidates",
         node_mapping("<mappedContextDefinition>Billing<!-- c -->_Context</mappedContextDefinition>"), {}, {},
         Set{"Billing", "_Context"}},
        {"a reference joins a value", node_mapping("<mappedContextDefinition>Billing&#95;Context</mappedContextDefinition>"),
         {}, {}, Set{"Billing_Context"}},
        {"an undecodable run is ignored",
         node_mapping("<mappedContextDefinition>Billing&nbsp;Context</mappedContextDefinition>") +
             node_mapping("<mappedContextDefinition>Tax&#0;</mappedContextDefinition>"),
         {}, {}, {}},
        {"CDATA piece with an ampersand", node_mapping("<object><![CDATA[R&D__c]]></object>"), {}, Set{"R&D__c"}, {}},
        {"CDATA delimits pieces", node_mapping("<object>Inv<![CDATA[oice__c]]></object>"), {}, Set{"oice__c"}, {}},
        {"empty-element tags have no effect",
         hydration("<objectName>A__c</objectName><queryAttribute/><queryAttribute>X__c</queryAttribute>"),
         Set{"A__c.X__c"}, {}, {}},
        {"holder outside the namespace",
         node_mapping("<o:object xmlns:o=\"urn:o\">Invoice__c</o:object>"), {}, {}, {}},
        {"nothing", "<developerName>Sales_Context</developerName>", {}, {}, {}},
    };
    // clang-format on
    for (const ContextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The name passed here is part of the expectations: one case maps Sales_Context and
        // expects nothing, which holds only while the document is parsed under that same name.
        const auto result = references::context_reader::parse_context_references("Sales_Context",
                                                                                 document("ContextDefinition", c.body));
        // Success is required even for &nbsp; and &#0;. A run that cannot be decoded is skipped
        // here, whereas the permission set group reader fails on an unknown entity.
        ASSERT_TRUE(result) << result.error().message();
        // The two halves of a pair may come in either order, and only the query attribute is
        // judged, so Account with Region__c gives Account.Region__c. A later half replaces the
        // pending one: A__c, B__c, then X__c give B__c.X__c. An empty-element tag changes nothing,
        // so A__c still pairs with X__c across an empty queryAttribute.
        EXPECT_EQ(result->fields, c.fields);
        EXPECT_EQ(result->objects, c.objects);
        EXPECT_EQ(result->context_definitions, c.contexts);
    }
}

// The decision rests on the text of the name alone: it must end in __c and have no namespace
// prefix in front.
TEST(ContextReferences, TransferableObjectsAreUnpackagedCustomObjects) {
    EXPECT_TRUE(references::context_reader::is_transferable_object("Invoice__c"));
    // The suffix by itself is enough; no characters are required before it.
    EXPECT_TRUE(references::context_reader::is_transferable_object("__c"));
    // Shorter than the suffix, with a single underscore: the answer is a plain no.
    EXPECT_FALSE(references::context_reader::is_transferable_object("_c"));
    EXPECT_FALSE(references::context_reader::is_transferable_object("Account"));
    // Custom metadata types and platform events have suffixes of their own, __mdt and __e, and do
    // not count as custom objects here.
    EXPECT_FALSE(references::context_reader::is_transferable_object("Rate__mdt"));
    EXPECT_FALSE(references::context_reader::is_transferable_object("Alert__e"));
    // Ends in __c as well, but the abc__ in front marks the object as packaged.
    EXPECT_FALSE(references::context_reader::is_transferable_object("abc__Invoice__c"));
    // The suffix is compared with case, so __C does not match.
    EXPECT_FALSE(references::context_reader::is_transferable_object("Invoice__C"));
}

// ---------------------------------------------------------------------------------------------
// Decision tables and dataset links
// ---------------------------------------------------------------------------------------------

std::string table_parameter(std::string_view inner) {
    // The usage child stands in each parameter and has no effect on any expected result, so the
    // cases also show that unrelated children are ignored.
    return fmt::format("<decisionTableParameters>{}<usage>INPUT</usage></decisionTableParameters>", inner);
}
// A criterion gives a field name without an object. It is joined to the table's source object and
// yields nothing when the table has none.
std::string criteria(std::string_view field_name) {
    return fmt::format(
        "<decisionTableSourceCriterias><sourceFieldName>{}</sourceFieldName></decisionTableSourceCriterias>",
        field_name);
}

struct TableCase {
    std::string_view name;
    std::string body;
    // Texts of the form Object.Field. The object is the parameter's own domainObject or, without
    // one, the table's sourceObject.
    Set fields;
    // Source and domain objects that are unpackaged custom objects. An object missing here can
    // still head a field: with source object Account and criterion Status__c, fields holds
    // Account.Status__c and this set is empty.
    Set objects;
};

// A field without an object of its own can be completed only once the whole document is read,
// because sourceObject may follow it: Amount__c and then Invoice__c still give
// Invoice__c.Amount__c. The last source object that is not blank serves all such fields, so
// First__c, Second__c and criterion S__c give Second__c.S__c. Each decisionTableParameters element
// starts without a domain object; otherwise Rate_Card__c from one parameter would claim the
// Amount__c of the next.
TEST(DecisionTableReferences, GroupParametersAndJudgeThemAtTheEnd) {
    // clang-format off
    const TableCase cases[] = {
        {"source object, parameter with and without a domain object",
         "<sourceObject>Invoice__c</sourceObject>" + table_parameter("<fieldName>Amount__c</fieldName>") +
             table_parameter("<domainObject>Account</domainObject><fieldName>Region__c</fieldName>"),
         Set{"Account.Region__c", "Invoice__c.Amount__c"}, Set{"Invoice__c"}},
        {"source object after the parameters",
         table_parameter("<fieldName>Amount__c</fieldName>") + "<sourceObject>Invoice__c</sourceObject>",
         Set{"Invoice__c.Amount__c"}, Set{"Invoice__c"}},
        {"custom domain object",
         table_parameter("<domainObject>Rate_Card__c</domainObject><fieldName>Tier__c</fieldName>"),
         Set{"Rate_Card__c.Tier__c"}, Set{"Rate_Card__c"}},
        {"source criteria", "<sourceObject>Invoice__c</sourceObject>" + criteria("Status__c") + criteria("Name"),
         Set{"Invoice__c.Status__c"}, Set{"Invoice__c"}},
        {"no source object", table_parameter("<fieldName>Amount__c</fieldName>") + criteria("Status__c"), {}, {}},
        {"field names that do not count",
         "<sourceObject>Invoice__c</sourceObject>" + table_parameter("<fieldName>Account.Region__c</fieldName>") +
             table_parameter("<fieldName>Id</fieldName>") + table_parameter("<fieldName>abc__Amount__c</fieldName>"),
         {}, Set{"Invoice__c"}},
        {"source objects that are not custom still form fields",
         "<sourceObject>Account</sourceObject>" + criteria("Status__c"), Set{"Account.Status__c"}, {}},
        {"packaged and mdt source objects", "<sourceObject>abc__Invoice__c</sourceObject>", {}, {}},
        {"mdt source object", "<sourceObject>Rate__mdt</sourceObject>", {}, {}},
        {"fieldName directly under the root", "<sourceObject>Invoice__c</sourceObject><fieldName>Amount__c</fieldName>",
         {}, Set{"Invoice__c"}},
        {"domainObject under source criteria",
         "<decisionTableSourceCriterias><domainObject>Rate_Card__c</domainObject></decisionTableSourceCriterias>", {}, {}},
        {"parameters deeper than the root's children",
         "<sourceObject>Invoice__c</sourceObject><x>" +
             table_parameter("<domainObject>Rate_Card__c</domainObject><fieldName>Tier__c</fieldName>") + "</x>",
         {}, Set{"Invoice__c"}},
        {"second source object wins",
         "<sourceObject>First__c</sourceObject><sourceObject>Second__c</sourceObject>" + criteria("S__c"),
         Set{"Second__c.S__c"}, Set{"Second__c"}},
        {"white space source object leaves the first",
         "<sourceObject>First__c</sourceObject><sourceObject> </sourceObject>" + criteria("S__c"), Set{"First__c.S__c"},
         Set{"First__c"}},
        {"domain object without a field name", table_parameter("<domainObject>Rate_Card__c</domainObject>"), {},
         Set{"Rate_Card__c"}},
        {"each parameter starts afresh",
         "<sourceObject>Invoice__c</sourceObject>" +
             table_parameter("<domainObject>Rate_Card__c</domainObject><fieldName>Tier__c</fieldName>") +
             table_parameter("<fieldName>Amount__c</fieldName>"),
         Set{"Invoice__c.Amount__c", "Rate_Card__c.Tier__c"}, Set{"Invoice__c", "Rate_Card__c"}},
        {"CDATA with an ampersand", "<sourceObject><![CDATA[R&D__c]]></sourceObject>", {}, Set{"R&D__c"}},
    };
    // clang-format on
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = references::decision_table_reader::parse_decision_table_references(
            "Discounts", document("DecisionTable", c.body));
        ASSERT_TRUE(result) << result.error().message();
        // A field name must be an unpackaged custom field without a dot. Account.Region__c is
        // dropped although it ends in __c, as are Id and abc__Amount__c.
        EXPECT_EQ(result->fields, c.fields);
        // A source object that was replaced is gone from this set too: after First__c and
        // Second__c only Second__c is expected. A domain object counts even when its parameter
        // names no field, but not under a source criterion or a parameter nested deeper than the
        // root's children.
        EXPECT_EQ(result->objects, c.objects);
    }
}

// insert_field joins object and field with a dot and adds the text if the field name passes. The
// object is not looked at, so holding back fields when a table has no source object is up to the
// reader, as the "no source object" case above expects.
TEST(DecisionTableReferences, InsertFieldTestsOnlyTheFieldName) {
    // One set takes all six calls, so the final comparison also shows that the rejected ones left
    // nothing behind.
    Set fields;
    references::decision_table_reader::insert_field(fields, "Account", "Region__c");
    // The empty object is accepted and gives a text that starts with the dot, ".Empty__c".
    references::decision_table_reader::insert_field(fields, "", "Empty__c");
    // B.C__c has the right suffix, but the dot inside it rules it out as a plain field name.
    references::decision_table_reader::insert_field(fields, "A", "B.C__c");
    references::decision_table_reader::insert_field(fields, "A", "_c");
    // Rejected for its pkg__ prefix although the rest, X__c, would pass.
    references::decision_table_reader::insert_field(fields, "A", "pkg__X__c");
    references::decision_table_reader::insert_field(fields, "A", "Name");
    // The parentheses are needed: the preprocessor does not treat braces as grouping, so the comma
    // between the two texts would otherwise split the macro argument.
    EXPECT_EQ(fields, (Set{".Empty__c", "Account.Region__c"}));
}

struct LinkCase {
    std::string_view name;
    std::string body;
    // Filled by position, the decision table first and the source object second. Both take a
    // string or nullopt, so values given in the wrong order would still compile.
    references::dataset_link_reader::DatasetLinkReferences expected;
};

// The names are taken unfiltered, so abc__Discount_Table and the standard object Account both
// stay, unlike in the decision table reader. Only children of the root count. The last value that
// is not blank wins: A, B and then a space give B.
TEST(DatasetLinkReferences, ReturnBothValuesAsWritten) {
    const LinkCase cases[] = {
        {"both",
         "<decisionTableName>Discount_Table</decisionTableName><sourceObject>Invoice__c</sourceObject>",
         {"Discount_Table", "Invoice__c"}},
        {"unjudged",
         "<decisionTableName>abc__Discount_Table</decisionTableName><sourceObject>Account</sourceObject>",
         {"abc__Discount_Table", "Account"}},
        {"neither", "<label>Link</label>", {}},
        {"deeper", "<x><decisionTableName>T</decisionTableName></x>", {}},
        {"last non-empty value",
         "<sourceObject>A</sourceObject><sourceObject>B</sourceObject><sourceObject> </sourceObject>",
         {std::nullopt, "B"}},
        {"CDATA with an ampersand", "<decisionTableName><![CDATA[R&D]]></decisionTableName>", {"R&D", std::nullopt}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = references::dataset_link_reader::parse_dataset_link_references(
            "Link", document("DecisionTableDatasetLink", c.body));
        ASSERT_TRUE(result) << result.error().message();
        // Compares both optional values at once. An empty optional differs from an empty string,
        // so an element that is missing or blank must leave its value absent.
        EXPECT_EQ(*result, c.expected);
    }
}

}  // namespace
}  // namespace ambrel::metadata::testing
