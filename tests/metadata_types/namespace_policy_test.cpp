// Recognising packaged and standard components by name.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "domain/difference.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "re2/re2.h"

namespace ambrel::metadata_types {
namespace {

using domain::MetadataDeployScope;

// The whole name must match: a prefix that starts with a letter, "__", at least one character,
// then "__c", "__mdt" or "__e". A trailing space or a longer ending such as "__cc" therefore
// fails.
TEST(PackagedFieldPattern, MatchesNamespacedCustomNamesOnly) {
    struct Case {
        std::string_view name;
        bool packaged;
    };
    const Case cases[] = {
        {"ns__Field__c", true},   {"ns__Type__mdt", true},     {"ns__Event__e", true},
        {"ns_2__Field__c", true}, {"ns__Two__Parts__c", true},  // an extra "__" group after the prefix still matches
        {"ns__x__c", true},       {"Field__c", false},         {"ns__Field", false},
        {"ns__Field__b", false},  {"ns____c", false},  // nothing between the prefix and the suffix
        {"1ns__Field__c", false}, {"_ns__Field__c", false},    {"ns__Field__c ", false},
        {"ns__Field__cc", false}, {"ns__Fi\neld__c", false},   {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PACKAGED_FIELD_PATTERN.matches(c.name), c.packaged) << c.name;
        EXPECT_EQ(NamespacePolicy::is_packaged_field(c.name), c.packaged) << c.name;
    }
    // RE2 does not throw on a bad pattern but reports it through ok(), so this has to be asked for
    // explicitly.
    EXPECT_TRUE(PACKAGED_FIELD_PATTERN.regex().ok());
    EXPECT_EQ(PACKAGED_FIELD_PATTERN.regex().pattern(), std::string(PackagedFieldPattern::kText));
}

// Each thread writes its own slot of a vector that already has its final size, so the writes need
// no lock. Equal addresses at the end show that one expression served all eight threads.
TEST(PackagedFieldPattern, ConcurrentFirstUsesShareOneExpression) {
    std::vector<const re2::RE2*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes i while the threads are running.
        threads.emplace_back([&seen, i] { seen[i] = &PACKAGED_FIELD_PATTERN.regex(); });
    }
    // Joining first makes the writes visible to this thread, so the slots can be read without a
    // data race.
    for (auto& thread : threads) thread.join();
    for (const auto* regex : seen) EXPECT_EQ(regex, seen.front());
}

// Full needs one of the three custom suffixes and no package prefix. "ns__Rating__c" has the
// suffix but matches the packaged pattern, so it is TrackingOnly. "__c" alone is Full, because
// nothing is required in front of the suffix.
TEST(FieldDeployScope, UnpackagedCustomFieldsDeployFully) {
    struct Case {
        std::string_view name;
        MetadataDeployScope scope;
    };
    const Case cases[] = {
        {"Rating__c", MetadataDeployScope::Full},
        {"Setting__mdt", MetadataDeployScope::Full},
        {"Detail__e", MetadataDeployScope::Full},
        {"a__c", MetadataDeployScope::Full},
        {"Industry", MetadataDeployScope::TrackingOnly},
        {"Name", MetadataDeployScope::TrackingOnly},
        {"ns__Rating__c", MetadataDeployScope::TrackingOnly},
        {"Rating__b", MetadataDeployScope::TrackingOnly},
        {"Id", MetadataDeployScope::TrackingOnly},
        {"ab", MetadataDeployScope::TrackingOnly},
        {"", MetadataDeployScope::TrackingOnly},
        {"__c", MetadataDeployScope::Full},
        {"__e", MetadataDeployScope::Full},
    };
    for (const auto& c : cases) EXPECT_EQ(NamespacePolicy::field_deploy_scope(c.name), c.scope) << c.name;
}

// The prefix is case-sensitive, and the rest must be one identifier starting with a letter. The
// second hyphen in "standard-Account-Team" therefore refuses it.
TEST(StandardTabs, StandardPrefixThenAnIdentifier) {
    struct Case {
        std::string_view name;
        bool standard;
    };
    const Case cases[] = {
        {"standard-Account", true},
        {"standard-A", true},
        {"standard-Work_Order2", true},
        {"standard-", false},
        {"standard-1Account", false},
        {"standard-_Account", false},
        {"standard-Account-Team", false},
        {"standard-Acc ount", false},
        {"Standard-Account", false},
        {"standardAccount", false},
        {"Invoice__c", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(NamespacePolicy::is_standard_tab_name(c.name), c.standard) << c.name;
}

// Here a "__" anywhere is enough, with no allowance for suffixes, so this check does not suit
// names that end in "__c".
TEST(PackagedComponents, CodeComponentsContainADoubleUnderscore) {
    EXPECT_TRUE(NamespacePolicy::is_packaged_code_component("ns__Helper"));
    EXPECT_TRUE(NamespacePolicy::is_packaged_code_component("__"));
    EXPECT_FALSE(NamespacePolicy::is_packaged_code_component("Helper_Class"));
    EXPECT_FALSE(NamespacePolicy::is_packaged_code_component(""));
}

// The rows fit this reading: split the name at the dots, take one custom suffix off each part, and
// call a part packaged if "__" remains. "ns__Invoice__c" becomes "ns__Invoice" and counts; "ns__c"
// becomes "ns" and does not.
TEST(PackagedComponents, GenericComponentsByPart) {
    struct Case {
        std::string_view name;
        bool generic;
        // Leaves the first part out when the name has a dot, so "ns__Invoice__c.Rule" is judged by
        // "Rule" alone. A name without a dot is judged whole.
        bool object_child;
    };
    const Case cases[] = {
        {"Invoice__c", false, false},
        {"Archive__x", false, false},
        {"Plain", false, false},
        {"", false, false},
        {"ns__Log__b", true, true},
        {"ns__Invoice__c", true, true},
        {"Account.ns__Rule", true, true},      // a namespaced child of a standard object
        {"ns__Invoice__c.Rule", true, false},  // the child part alone is not packaged
        {"Invoice__c.Layout", false, false},
        {"Account.Invoice__c.Rule", false, false},
        {"Case.ns__Rule__c", true, true},
        {"Setting__mdt.Default", false, false},
        {"ns__Setting__mdt.Default", true, false},
        {"Record__c__c", true, true},  // only one suffix is removed
        {"a.b.ns__X__c.d", true, true},
        {"a.b.ns__c.d", false, false},  // "ns__c" is an unpackaged custom name
        {"__c", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NamespacePolicy::is_packaged_generic_component(c.name), c.generic) << c.name;
        EXPECT_EQ(NamespacePolicy::is_packaged_object_child(c.name), c.object_child) << c.name;
    }
}

}  // namespace
}  // namespace ambrel::metadata_types
