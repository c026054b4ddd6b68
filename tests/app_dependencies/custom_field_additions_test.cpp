// Global value set, lookup, roll-up and custom metadata record additions.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "additions_under_test.hpp"
#include "app/dependencies/custom_field_additions.hpp"

namespace ambrel::app::testing {
namespace {

using dependency::WarningList;

std::string field_document(std::string_view body) { return document("CustomField", body); }

// The body is placed inside a well-formed CustomField root, so a test makes a document unreadable
// just by passing a broken body such as "<type>".
MetadataComponent field(std::string name, std::string_view body) {
    return component(MetadataType::CustomField, std::move(name), field_document(body));
}

std::string reference_to(std::string_view object) { return fmt::format("<referenceTo>{}</referenceTo>", object); }

// The path has the form Object.Field, as in "Invoice__c.Status__c". The additions take the object
// from the part before the dot.
std::string lookup_filter(std::string_view path) {
    return fmt::format(
        "<lookupFilter><active>true</active><filterItems><field>{}</field><operation>equals</operation>"
        "</filterItems></lookupFilter>",
        path);
}

std::string value_set(std::string_view name) {
    return fmt::format("<valueSet><valueSetName>{}</valueSetName></valueSet>", name);
}

// The addition under test also accepts a type lookup as a last argument, which a call may leave
// out but a function pointer may not. This wrapper gives it the three-argument shape that
// run_cases expects.
Keys global_value_sets(std::span<const MetadataComponent> documents, const compare::CompareSelection& selection,
                       WarningList& warnings) {
    return dependencies::global_value_set_additions(documents, selection, warnings);
}

TEST(GlobalValueSetAdditions, FollowTheValueSetOfEachField) {
    // The type is found by its wire id at run time, because MetadataType is used here without a
    // named constant for it.
    const MetadataType value_set_type = type_of("GlobalValueSet");
    // Each row lists its name, the documents, the selection, the expected keys and the expected
    // warnings, and starts with an empty warning list. A packaged name such as "ns__Colors" is
    // left out silently, while "Colors-2" is left out with a warning. In the row with three
    // fields, Sizes is met first and Colors twice, yet the result is Colors, Sizes: one key for
    // each set, in key order. The unclosed "<valueSet>" costs only its own document, and the next
    // one is still read.
    run_cases(
        global_value_sets,
        {
            {"a value set", {field("Account.Color__c", value_set("Colors"))}, {}, {key(value_set_type, "Colors")}, {}},
            {"already selected",
             {field("Account.Color__c", value_set("Colors"))},
             selection_of({key(value_set_type, "Colors")}),
             {},
             {}},
            {"selected in another letter case",
             {field("Account.Color__c", value_set("Colors"))},
             selection_of({key(value_set_type, "colors")}),
             {key(value_set_type, "Colors")},
             {}},
            {"packaged: silent", {field("Account.Color__c", value_set("ns__Colors"))}, {}, {}, {}},
            {"not a member name",
             {field("Account.Color__c", value_set("Colors-2"))},
             {},
             {},
             {"Global value set name 'Colors-2' referenced by 'Account.Color__c' is not a valid member name; it was "
              "not "
              "followed."}},
            {"no value set", {field("Account.Color__c", "<type>Picklist</type>")}, {}, {}, {}},
            {"two fields, one set, key order",
             {field("B.Second__c", value_set("Sizes")), field("A.First__c", value_set("Colors")),
              field("C.Third__c", value_set("Colors"))},
             {},
             {key(value_set_type, "Colors"), key(value_set_type, "Sizes")},
             {}},
            {"unreadable document",
             {field("Account.Color__c", "<valueSet>"), field("Account.Size__c", value_set("Sizes"))},
             {},
             {key(value_set_type, "Sizes")},
             {"Could not parse custom field 'Account.Color__c'; its dependencies were not followed."}},
        });
}

// The lookup template takes this name by reference, and such a template argument must refer to an
// object with static storage duration.
inline constexpr std::string_view kGlobalValueSet = "GlobalValueSet";

TEST(GlobalValueSetAdditions, AnUnknownValueSetTypeReadsNothing) {
    const std::vector<MetadataComponent> documents{field("Account.Color__c", "<not xml"),
                                                   field("Account.Size__c", value_set("Sizes"))};
    WarningList warnings;
    // The first document is malformed and would normally give a warning. With the type unknown
    // there is none, so the lookup has to happen before any document is parsed. The readable
    // second document adds no key either.
    EXPECT_TRUE(
        dependencies::global_value_set_additions(documents, {}, warnings, lookup_without<kGlobalValueSet>).empty());
    EXPECT_TRUE(warnings.empty());
}

TEST(LookupFieldAdditions, FollowReferencedCustomObjectsAndFilterObjects) {
    // The two sources of object names follow different rules. A name in referenceTo counts only
    // when it is a custom, unpackaged object, and then brings both its field key and its
    // definition. The object in a filter path brings its field key alone, even when it is standard
    // or packaged. In the first row, Account therefore comes from the filter "Account.Region__c"
    // and not from referenceTo. When both name Invoice__c the results merge into one field key and
    // one definition. Invalid names are reported in name order, so Bad-Obj__c precedes Zed Obj__c
    // although referenceTo stands first in the document.
    run_cases(
        dependencies::lookup_field_additions,
        {
            {"standard object through referenceTo and filter",
             {field("Contact.Account_Link__c", reference_to("Account") + lookup_filter("Account.Region__c"))},
             {},
             {field_key("Account")},
             {}},
            {"custom object",
             {field("Account.Invoice__c", reference_to("Invoice__c"))},
             {},
             {field_key("Invoice__c"), key(MetadataType::CustomObject, "Invoice__c")},
             {}},
            {"packaged custom object", {field("Account.Invoice__c", reference_to("ns__Invoice__c"))}, {}, {}, {}},
            {"custom metadata type and platform event",
             {field("Account.Rate__c", reference_to("Rate__mdt") + reference_to("Alert__e"))},
             {},
             {field_key("Alert__e"), field_key("Rate__mdt"), key(MetadataType::CustomMetadataType, "Rate__mdt"),
              key(MetadataType::PlatformEvent, "Alert__e")},
             {}},
            {"suffix in another letter case is standard",
             {field("Account.Invoice__c", reference_to("Invoice__C"))},
             {},
             {},
             {}},
            {"filter object gets no definition",
             {field("Contact.Invoice__c", lookup_filter("Invoice__c.Status__c"))},
             {},
             {field_key("Invoice__c")},
             {}},
            {"packaged filter object still followed",
             {field("Contact.Order__c", lookup_filter("ns__Order__c.Status__c"))},
             {},
             {field_key("ns__Order__c")},
             {}},
            {"referenced and filtered: definition from referenceTo",
             {field("Contact.Invoice__c", reference_to("Invoice__c") + lookup_filter("Invoice__c.Status__c"))},
             {},
             {field_key("Invoice__c"), key(MetadataType::CustomObject, "Invoice__c")},
             {}},
            {"definition selected already",
             {field("Account.Invoice__c", reference_to("Invoice__c"))},
             selection_of({key(MetadataType::CustomObject, "Invoice__c")}),
             {field_key("Invoice__c")},
             {}},
            {"a key differing only in letter case is added",
             {field("Account.Invoice__c", reference_to("Invoice__c"))},
             selection_of({field_key("invoice__c"), key(MetadataType::CustomObject, "Invoice__c")}),
             {field_key("Invoice__c")},
             {}},
            {"invalid names warn in ascending order",
             {field("Contact.Bad__c", reference_to("Zed Obj__c") + lookup_filter("Bad-Obj__c.Status__c"))},
             {},
             {},
             {"Object name 'Bad-Obj__c' referenced by custom field 'Contact.Bad__c' is not a valid member name; it was "
              "not followed.",
              "Object name 'Zed Obj__c' referenced by custom field 'Contact.Bad__c' is not a valid member name; it was "
              "not followed."}},
            {"unreadable document, next one followed",
             {field("Contact.Broken__c", "<referenceTo>Invoice__c</referenceTo"),
              field("Contact.Invoice__c", reference_to("Invoice__c"))},
             {},
             {field_key("Invoice__c"), key(MetadataType::CustomObject, "Invoice__c")},
             {"Could not parse custom field 'Contact.Broken__c'; its dependencies were not followed."}},
            {"not a lookup", {field("Account.Total__c", "<type>Number</type>")}, {}, {}, {}},
        });
}

// An empty argument leaves its element out entirely, so a row can test the foreign key, the
// summarised field or the filter field on its own.
std::string rollup(std::string_view foreign_key, std::string_view summarized, std::string_view filter_field = {}) {
    std::string body = "<type>Summary</type>";
    if (!foreign_key.empty()) body += fmt::format("<summaryForeignKey>{}</summaryForeignKey>", foreign_key);
    if (!summarized.empty()) body += fmt::format("<summarizedField>{}</summarizedField>", summarized);
    if (!filter_field.empty()) {
        body += fmt::format("<summaryFilterItems><field>{}</field><operation>equals</operation></summaryFilterItems>",
                            filter_field);
    }
    return body;
}

TEST(RollupFieldAdditions, FollowTheSummarisedObjects) {
    // All three paths are cut down to their object: "Invoice__c.Account__c" and
    // "Invoice__c.Amount__c" both give Invoice__c, which is added once. Unlike referenceTo in a
    // lookup, a standard or packaged object still brings its field key here and lacks only the
    // definition. The entity &bogus; is declared nowhere, so that document is not well-formed and
    // gives the parse warning.
    run_cases(dependencies::rollup_field_additions,
              {
                  {"custom child once",
                   {field("Account.Invoice_Total__c", rollup("Invoice__c.Account__c", "Invoice__c.Amount__c"))},
                   {},
                   {field_key("Invoice__c"), key(MetadataType::CustomObject, "Invoice__c")},
                   {}},
                  {"standard object: field key only",
                   {field("Account.Total__c", rollup("", "Opportunity.Total__c"))},
                   {},
                   {field_key("Opportunity")},
                   {}},
                  {"packaged object: field key only",
                   {field("Account.Total__c", rollup("", "ns__Child__c.Amount__c"))},
                   {},
                   {field_key("ns__Child__c")},
                   {}},
                  {"filter field object",
                   {field("Account.Total__c", rollup("", "", "Line__e.Kind__c"))},
                   {},
                   {field_key("Line__e"), key(MetadataType::PlatformEvent, "Line__e")},
                   {}},
                  {"everything selected",
                   {field("Account.Total__c", rollup("Invoice__c.Account__c", "Invoice__c.Amount__c"))},
                   selection_of({field_key("Invoice__c"), key(MetadataType::CustomObject, "Invoice__c")}),
                   {},
                   {}},
                  {"invalid object name",
                   {field("Account.Total__c", rollup("", "Bad-Obj__c.Amount__c"))},
                   {},
                   {},
                   {"Object name 'Bad-Obj__c' referenced by custom field 'Account.Total__c' is not a valid member "
                    "name; it was "
                    "not followed."}},
                  {"unreadable document",
                   {field("Account.Total__c", "<summarizedField>&bogus;</summarizedField>")},
                   {},
                   {},
                   {"Could not parse custom field 'Account.Total__c'; its dependencies were not followed."}},
              });
}

std::string record_document(std::string_view body = "<label>North</label>") { return document("CustomMetadata", body); }

// The default text is a readable record with only a label, so the rows that use it depend on the
// record name alone.
MetadataComponent record(std::string name, std::string text = record_document()) {
    return component("CustomMetadata", std::move(name), std::move(text));
}

// The type comes from the record name and not from the document: the part before the dot gets the
// suffix __mdt, so "Region.North" leads to Region__mdt. The document must still parse, or the
// record is skipped with a warning. "Region" and "Region." are both rejected, because the two
// parts must be present and not empty. The name test sees the finished object name, which is why
// the warning speaks of 'Bad-Type__mdt' and not of 'Bad-Type'. Fields named inside the values add
// no key of their own.
TEST(CustomMetadataRecordAdditions, FollowTheRecordType) {
    // clang-format off
    run_cases(dependencies::custom_metadata_record_additions, {
        {"type with its definition", {record("Region.North")}, {},
         {field_key("Region__mdt"), key(MetadataType::CustomMetadataType, "Region__mdt")}, {}},
        {"field key selected", {record("Region.North")}, selection_of({field_key("Region__mdt")}),
         {key(MetadataType::CustomMetadataType, "Region__mdt")}, {}},
        {"two records of one type", {record("Region.North"), record("Region.South")}, {},
         {field_key("Region__mdt"), key(MetadataType::CustomMetadataType, "Region__mdt")}, {}},
        {"packaged type: no definition", {record("ns__Region.North")}, {}, {field_key("ns__Region__mdt")}, {}},
        {"name without a dot", {record("Region")}, {}, {},
         {"Custom Metadata record name 'Region' is not of the form Type.Record; its dependencies were not "
          "followed."}},
        {"empty record part", {record("Region.")}, {}, {},
         {"Custom Metadata record name 'Region.' is not of the form Type.Record; its dependencies were not "
          "followed."}},
        {"unreadable document", {record("Region.North", "<CustomMetadata")}, {}, {},
         {"Could not parse Custom Metadata record 'Region.North'; its dependencies were not followed."}},
        {"type that cannot be a member", {record("Bad-Type.North")}, {}, {},
         {"Object name 'Bad-Type__mdt' referenced by Custom Metadata record 'Bad-Type.North' is not a valid member "
          "name; it was not followed."}},
        {"fields of the values are not followed",
         {record("Region.North", record_document("<values><field>Owner__c</field><value>x</value></values>"))}, {},
         {field_key("Region__mdt"), key(MetadataType::CustomMetadataType, "Region__mdt")}, {}},
    });
    // clang-format on
}

TEST(CustomFieldAdditions, OneUnreadableFieldWarnsOnceAcrossTheThreeAdditions) {
    // The unclosed element makes the whole document unreadable, so each of the three additions
    // meets the same parse failure.
    const std::vector<MetadataComponent> documents{field("Account.Broken__c", "<type>")};
    // The calls share this one list, as the additions of one expansion would. With a list for each
    // call the repeated warning could not be noticed.
    WarningList warnings;
    EXPECT_TRUE(dependencies::global_value_set_additions(documents, {}, warnings).empty());
    EXPECT_TRUE(dependencies::lookup_field_additions(documents, {}, warnings).empty());
    EXPECT_TRUE(dependencies::rollup_field_additions(documents, {}, warnings).empty());
    // A later iteration reads the same document again.
    EXPECT_TRUE(dependencies::lookup_field_additions(documents, {}, warnings).empty());
    // Each addition words the failure in the same way, naming the field but not the addition, so
    // the repeats can be recognised by their text and one entry is left after four calls. Wording
    // that differed between the additions would bring the warning back several times.
    EXPECT_EQ(warnings,
              WarningList{"Could not parse custom field 'Account.Broken__c'; its dependencies were not followed."});
}

}  // namespace
}  // namespace ambrel::app::testing
