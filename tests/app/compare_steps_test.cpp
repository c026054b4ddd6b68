/*
 * Checks the small step functions that a compare run is built from, each called directly with
 * hand-made input. The refusing steps return an expected-style result, so a test first asserts
 * that it holds no value and then looks at the error. The closing steps take a failure and give
 * one back, and are run against a real workspace folder on disk. The reading step is a filter over
 * components built in memory.
 */
#include "app/compare/compare_steps.hpp"

#include <gtest/gtest.h>

#include "app_test_rows.hpp"
#include "support/doubles.hpp"

namespace ambrel::app_tests {
namespace {

using app::FailureKind;
using app::compare::CompareSelection;

TEST(CompareSteps, BlankMemberNamesAreRefusedWhateverTheType) {
    for (MetadataType type : {MetadataType::CustomField, MetadataType::ApexClass, MetadataType::Generic(3)}) {
        // Names the type in a failed expectation, since the three rounds share the same lines.
        SCOPED_TRACE(std::string(type.wire_id()));
        auto refused = app::compare::validate_manifest_members(CompareSelection{{type, {"Good", "   "}}});
        // Must be an ASSERT: reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, FailureKind::Validation);
        EXPECT_EQ(refused.error().detail_text(), "Selected source object API names must not be blank.");
    }
    // A type with no members passes, because there is no name that could be blank.
    EXPECT_TRUE(app::compare::validate_manifest_members(CompareSelection{{MetadataType::ApexClass, {}}}));
    EXPECT_TRUE(app::compare::validate_manifest_members({}));
}

TEST(CompareSteps, RecordDataTypesAreRefusedBeforeAnyDescriptorIsNeeded) {
    // One record type is enough to refuse the whole selection, even next to an ordinary class.
    auto refused = app::compare::refuse_record_data_types(
        CompareSelection{{MetadataType::ApexClass, {"A"}}, {MetadataType::DataRecord(0), {"Row"}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::Operation);
    EXPECT_EQ(refused.error().detail_text(), "Revenue Cloud records are not retrieved as metadata.");
    EXPECT_TRUE(app::compare::refuse_record_data_types(CompareSelection{{MetadataType::ProductBundle, {"B"}}}));
}

TEST(CompareSteps, CancellationIsPolledOnce) {
    testing::TestToken token;
    EXPECT_TRUE(app::compare::throw_if_cancelled(token));
    token.cancel();
    auto cancelled = app::compare::throw_if_cancelled(token);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), app::WorkflowFailure::cancelled());
    // Two calls and two polls: one for the live token and one for the cancelled token.
    EXPECT_EQ(token.polls(), 2);
}

TEST(CompareSteps, ClosingOnTheWayOutKeepsTheGivenFailure) {
    WorkspaceFixture fixture;
    // Taken before the close, so the path can still be checked once the workspace is gone.
    const std::filesystem::path root = fixture.workspace()->root();
    app::WorkflowFailure failure = app::WorkflowFailure::with_org_alias(app::WorkflowFailure::operation("boom"), "dev");
    const app::WorkflowFailure returned = app::compare::close_preserving_workspace(fixture.workspace(), failure);
    EXPECT_EQ(returned, failure);
    EXPECT_FALSE(std::filesystem::exists(root));

    EXPECT_EQ(app::compare::close_continuation(std::nullopt, failure), failure);
    // The fixture's workspace was already closed above; closing it again through a continuation
    // must add no message.
    app::compare::RetrieveContinuation continuation{fixture.workspace(), {}};
    EXPECT_EQ(app::compare::close_continuation(continuation, failure), failure);
}

TEST(CompareSteps, AFailedRemovalIsAppendedToTheFailure) {
    WorkspaceFixture fixture;
    // A root replaced by another folder is refused by the identity check.
    const std::filesystem::path root = fixture.workspace()->root();
    std::filesystem::rename(root, root.string() + "-moved");
    // The path exists again but is now a different directory, so a check by path alone would not
    // notice the swap.
    std::filesystem::create_directory(root);
    const app::WorkflowFailure returned = app::compare::close_preserving_workspace(
        fixture.workspace(), app::WorkflowFailure::single(FailureKind::Validation, "main"));
    EXPECT_EQ(returned.kind, FailureKind::Validation);
    ASSERT_EQ(returned.messages.size(), 2U);
    // The given failure stays first and keeps its kind; the removal's complaint comes second.
    EXPECT_EQ(returned.messages[0], "main");
    EXPECT_TRUE(returned.messages[1].starts_with("Refusing to use replaced workspace path")) << returned.messages[1];
}

TEST(CompareSteps, ReadSelectedKeepsFieldsOfSelectedObjects) {
    auto component = [](MetadataType type, std::string name) {
        domain::MetadataComponent c;
        c.key = ComponentKey{type, std::move(name)};
        return c;
    };
    std::vector<domain::MetadataComponent> fields{component(MetadataType::CustomField, "Invoice__c.A__c"),
                                                  component(MetadataType::CustomField, "Other__c.B__c"),
                                                  component(MetadataType::CustomField, "Invoice__c.C__c")};
    // Fields are selected by their object: "Invoice__c" keeps both of its fields in input order
    // and drops "Other__c.B__c".
    auto kept = app::compare::read_selected(fields, MetadataType::CustomField.descriptor(), {"Invoice__c"});
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0].key.name, "Invoice__c.A__c");
    EXPECT_EQ(kept[1].key.name, "Invoice__c.C__c");

    std::vector<domain::MetadataComponent> classes{component(MetadataType::ApexClass, "A.B"),
                                                   component(MetadataType::ApexClass, "A")};
    // A class must match by its whole name, so "A.B" is dropped although the part before its dot
    // is "A".
    auto whole = app::compare::read_selected(classes, MetadataType::ApexClass.descriptor(), {"A"});
    ASSERT_EQ(whole.size(), 1U);
    EXPECT_EQ(whole[0].key.name, "A");
}

}  // namespace
}  // namespace ambrel::app_tests
