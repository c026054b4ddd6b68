// The additions over real documents of the public SFDX projects in the corpus.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "additions_under_test.hpp"
#include "app/dependencies/custom_field_additions.hpp"
#include "app/dependencies/layout_additions.hpp"
#include "app/dependencies/object_additions.hpp"
#include "support/test_paths.hpp"

namespace ambrel::app::testing {
namespace {

using dependency::WarningList;
namespace fs = std::filesystem;

// Both projects used here keep their metadata under the same default folder, so the tests name
// only the project and the path below it.
fs::path project_default(std::string_view project) {
    return ambrel::testing::corpus_dir() / project / "force-app" / "main" / "default";
}

// The document at `relative` below the project's default folder as a component named `name`;
// a missing file fails the test (skipped outside CI).
std::optional<MetadataComponent> read_component(MetadataType type, std::string name, std::string_view project,
                                                const fs::path& relative) {
    const fs::path path = project_default(project) / relative;
    // An absent file gives an empty optional and not a failure; the caller decides whether that
    // skips or fails the test.
    if (!fs::is_regular_file(path)) return std::nullopt;
    MetadataComponent result = component(type, std::move(name), ambrel::testing::read_file(path));
    result.source_path = path;
    return result;
}

class CorpusAdditions : public ::testing::Test {
protected:
    void SetUp() override {
        // The component name joins object and field with a dot, as in "Case.Product__c", while the
        // path keeps them apart: objects/Case/fields/Product__c.field-meta.xml.
        const auto field = [&](std::string_view project, std::string object, std::string name) {
            return read_component(MetadataType::CustomField, object + "." + name, project,
                                  fs::path("objects") / object / "fields" / (name + ".field-meta.xml"));
        };
        const std::optional<MetadataComponent> found[] = {
            field("ebikes-lwc", "Order_Item__c", "Order__c"),
            field("ebikes-lwc", "Case", "Product__c"),
            field("ebikes-lwc", "Order__c", "Account__c"),
            field("dreamhouse-lwc", "Property__c", "Broker__c"),
        };
        for (const auto& document : found) {
            // The macro has to leave SetUp, since the next line dereferences the optional.
            if (!document) AMBREL_SKIP_UNLESS_CI("the metadata corpus is not in tests/corpus");
            fields_.push_back(*document);
        }
        const auto order_layout = read_component(MetadataType::Layout, "Order__c-Order Layout", "ebikes-lwc",
                                                 "layouts/Order__c-Order Layout.layout-meta.xml");
        const auto property_layout =
            read_component(MetadataType::Layout, "Property__c-Property Layout", "dreamhouse-lwc",
                           "layouts/Property__c-Property Layout.layout-meta.xml");
        if (!order_layout || !property_layout) AMBREL_SKIP_UNLESS_CI("the metadata corpus is not in tests/corpus");
        layouts_ = {*order_layout, *property_layout};
    }

    std::vector<MetadataComponent> fields_;
    std::vector<MetadataComponent> layouts_;
};

TEST_F(CorpusAdditions, LookupsFollowCustomObjectsButNotAccount) {
    WarningList warnings;
    // Three of the four fields contribute two keys each, the CustomField row and the definition of
    // the object they look up, which makes six. Order__c.Account__c contributes none. The
    // CustomField keys sort ahead of the CustomObject keys.
    EXPECT_EQ(dependencies::lookup_field_additions(fields_, {}, warnings),
              (Keys{field_key("Broker__c"), field_key("Order__c"), field_key("Product__c"), object_key("Broker__c"),
                    object_key("Order__c"), object_key("Product__c")}));
    // Each key is checked against the selection separately. Order__c drops out entirely, Broker__c
    // loses only its definition and Product__c keeps both, so three of the six keys remain.
    EXPECT_EQ(
        dependencies::lookup_field_additions(
            fields_, selection_of({field_key("Order__c"), object_key("Order__c"), object_key("Broker__c")}), warnings),
        (Keys{field_key("Broker__c"), field_key("Product__c"), object_key("Product__c")}));
    // The streamed text is evaluated only when the assertion fails, that is when the list has an
    // entry, so front() is not called on an empty list.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(CorpusAdditions, LookupFieldsAreNoRollupsAndUseNoGlobalValueSet) {
    WarningList warnings;
    EXPECT_TRUE(dependencies::rollup_field_additions(fields_, {}, warnings).empty());
    EXPECT_TRUE(dependencies::global_value_set_additions(fields_, {}, warnings).empty());
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(CorpusAdditions, LayoutsSelectTheirObjectsAndTheRelatedListChild) {
    // Two layouts give three objects: Order__c and Property__c from the layout names before the
    // hyphen, and Order_Item__c from a related list. Each object brings its field key and its
    // definition.
    EXPECT_EQ(dependencies::layout_field_additions(layouts_, {}),
              (Keys{field_key("Order_Item__c"), field_key("Order__c"), field_key("Property__c"),
                    object_key("Order_Item__c"), object_key("Order__c"), object_key("Property__c")}));
    // Three of the six keys are selected, so the other three remain. Property__c shows that a
    // selected field key does not hold back the definition.
    EXPECT_EQ(dependencies::layout_field_additions(
                  layouts_, selection_of({field_key("Order__c"), object_key("Order__c"), field_key("Property__c")})),
              (Keys{field_key("Order_Item__c"), object_key("Order_Item__c"), object_key("Property__c")}));
}

TEST_F(CorpusAdditions, PlatformEventFieldsRequiredByTheCatalogueSelectTheEvent) {
    const fs::path fields_folder = project_default("ebikes-lwc") / "objects" / "Manufacturing_Event__e" / "fields";
    if (!fs::is_directory(fields_folder)) AMBREL_SKIP_UNLESS_CI("the metadata corpus is not in tests/corpus");
    dependency::DependencyGraph graph;
    // operator[] creates the entry for the class, and the loop below fills its set through this
    // reference.
    auto& required = graph.edges[key("ApexClass", "OrderController")];
    for (const auto& entry : fs::directory_iterator(fields_folder)) {
        const std::string file = entry.path().filename().string();
        // The file name is cut at its first dot, so "X__c.field-meta.xml" gives "X__c" and the key
        // becomes "Manufacturing_Event__e.X__c".
        required.insert(field_key("Manufacturing_Event__e." + file.substr(0, file.find('.'))));
    }
    // At least two required fields are needed for the next check to show that several fields of
    // one event lead to a single pair of keys.
    ASSERT_GE(required.size(), 2u);
    // The required keys name single fields. The addition goes up to their object, and the __e
    // suffix makes its definition a PlatformEvent.
    EXPECT_EQ(dependencies::dependency_additions(graph, {}),
              (Keys{field_key("Manufacturing_Event__e"), key(MetadataType::PlatformEvent, "Manufacturing_Event__e")}));
    EXPECT_EQ(dependencies::dependency_additions(
                  graph, selection_of({key(MetadataType::PlatformEvent, "Manufacturing_Event__e")})),
              (Keys{field_key("Manufacturing_Event__e")}));
}

}  // namespace
}  // namespace ambrel::app::testing
