// The rules every addition shares: known keys, member names, objects with their definitions.

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "additions_under_test.hpp"
#include "app/dependencies/addition_rules.hpp"
#include "app/dependencies/custom_field_additions.hpp"

namespace ambrel::app::testing {
namespace {

TEST(KeyCollector, AKeyIsKnownOnlyUnderTheSameTypeAndTheSameBytes) {
    // Two generic types: the index is part of the type.
    const MetadataType first_generic = type_of("GlobalValueSet");
    const MetadataType second_generic = type_of("PermissionSet");
    // The keys selected here must not come back from the collector, so the first and fifth add()
    // calls below leave no trace in the result.
    const compare::CompareSelection selection =
        selection_of({key(first_generic, "Utils"), key(MetadataType::CustomField, "Invoice__c")});
    dependencies::KeyCollector keys(selection);
    keys.add(first_generic, "Utils");
    // Names are compared byte by byte, so "utils" is new although "Utils" is selected. It is added
    // again as the last key and still appears once in the result.
    keys.add(first_generic, "utils");
    keys.add(second_generic, "Utils");
    keys.add(MetadataType::CustomObject, "Invoice__c");
    keys.add(MetadataType::CustomField, "Invoice__c");
    keys.add(MetadataType::CustomField, "Invoice__c ");
    keys.add(first_generic, "utils");
    Keys expected{key(first_generic, "utils"), key(second_generic, "Utils"),
                  key(MetadataType::CustomField, "Invoice__c "), key(MetadataType::CustomObject, "Invoice__c")};
    // The collector returns its keys in ascending order. Sorting the expected keys with the same
    // operator saves the test from assuming which of the two generic types sorts first.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::move(keys).take(), expected);
}

TEST(KeyCollector, ObjectsComeWithTheirDefinition) {
    const std::pair<std::string_view, Keys> cases[] = {
        {"Invoice__c", {key(MetadataType::CustomField, "Invoice__c"), key(MetadataType::CustomObject, "Invoice__c")}},
        {"Rate__mdt",
         {key(MetadataType::CustomField, "Rate__mdt"), key(MetadataType::CustomMetadataType, "Rate__mdt")}},
        {"Alert__e", {key(MetadataType::CustomField, "Alert__e"), key(MetadataType::PlatformEvent, "Alert__e")}},
        {"Account", {key(MetadataType::CustomField, "Account")}},
        {"ns__Invoice__c", {key(MetadataType::CustomField, "ns__Invoice__c")}},
        {"Invoice__C", {key(MetadataType::CustomField, "Invoice__C")}},
    };
    for (const auto& [object, expected] : cases) {
        SCOPED_TRACE(object);
        const compare::CompareSelection empty;
        dependencies::KeyCollector keys(empty);
        // The CustomField key is added for each of these names, and the suffix picks the
        // definition: __c gives CustomObject, __mdt CustomMetadataType and __e PlatformEvent. A
        // plain name, a namespace prefix or the suffix __C gives no definition.
        keys.add_object_with_definition(object);
        EXPECT_EQ(std::move(keys).take(), expected);
    }
}

TEST(IsMemberName, AnAsciiLetterThenLettersDigitsOrUnderscores) {
    // clang-format off
    const std::pair<std::string_view, bool> cases[] = {
        {"Invoice__c", true}, {"A", true},        {"a1_", true},       {"", false},
        {"1A", false},        {"_A", false},      {"A-B", false},      {"A B", false},
        {"A.B", false},       {"A/B", false},     {"A\n", false},      {"\nA", false},
        {"A'", false},        {"\xC3\x84pfel", false}, {std::string_view("A\0B", 3), false},
    };
    // clang-format on
    for (const auto& [name, valid] : cases) {
        SCOPED_TRACE(name);
        // The table covers bytes that a looser check could let through: a line break at either
        // end, a letter outside ASCII, and a NUL in the middle, which needs the explicit length 3
        // because the literal would otherwise end at "A".
        EXPECT_EQ(dependencies::is_member_name(name), valid);
    }
    // Length alone does not disqualify a name, and a matcher that recursed once per character
    // could run out of stack here.
    EXPECT_TRUE(dependencies::is_member_name(std::string(100000, 'A')));
}

TEST(AdditionWarnings, FollowDocumentOrderBeforeNameOrder) {
    const auto field = [](std::string name, std::string_view value_set) {
        return component(
            MetadataType::CustomField, std::move(name),
            document("CustomField", fmt::format("<valueSet><valueSetName>{}</valueSetName></valueSet>", value_set)));
    };
    // Both names fail because of the hyphen. Zed comes first in the documents and last by name, so
    // the expected order can only come from the documents.
    const std::vector<MetadataComponent> documents{field("Zed.F__c", "Zed-1"), field("Abc.F__c", "Abc-1")};
    // The additions append to the caller's list, so an entry that is already there must stay in
    // front.
    dependency::WarningList warnings{"an earlier warning"};
    EXPECT_TRUE(dependencies::global_value_set_additions(documents, {}, warnings).empty());
    EXPECT_EQ(warnings,
              (dependency::WarningList{
                  "an earlier warning",
                  "Global value set name 'Zed-1' referenced by 'Zed.F__c' is not a valid member name; it was not "
                  "followed.",
                  "Global value set name 'Abc-1' referenced by 'Abc.F__c' is not a valid member name; it was not "
                  "followed."}));
}

}  // namespace
}  // namespace ambrel::app::testing
