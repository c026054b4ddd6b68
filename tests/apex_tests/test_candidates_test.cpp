/*
 * Checks how Apex test classes are found and offered as candidates. A pattern recognises the test
 * annotation in a class body, session_test_names applies it to the compared rows and a selection,
 * and collect_test_candidates merges names from the session with names from the target. The three
 * steps are tested apart, so the merge tests use plain name lists and no rows.
 */
#include "apex_tests/test_candidates.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "metadata_types/metadata_type.hpp"

namespace ambrel::apex_tests {
namespace {

using domain::ApexTestCandidate;
using domain::ChangeKind;
using domain::ComponentDifference;
using domain::ComponentKey;
using domain::TestCandidateOrigin;
using metadata_types::MetadataType;

// Builds a row that passes the change and deployable checks, so a test can spoil one property at a
// time. Passing nullopt leaves the row without a body, which differs from a body that lacks the
// annotation.
ComponentDifference apex_class(std::string name, std::optional<std::string> body) {
    ComponentDifference row;
    row.source.key = ComponentKey{MetadataType::ApexClass, std::move(name)};
    if (body) row.source.body = domain::ComponentBody{"classes/X.cls", std::move(*body)};
    row.deployable = true;
    row.change = ChangeKind::Update;
    return row;
}

TEST(IsTestAnnotation, MatchesAnyCaseAndSpacingAnywhere) {
    struct Case {
        const char* body;
        bool matches;
    };
    // Space is accepted between the @ and the word but not inside the word, which is why "@Is
    // Test" fails. The comment case matches because the pattern searches raw text and does not
    // parse Apex.
    const std::vector<Case> cases{{"@IsTest class A {}", true},       {"@isTest(SeeAllData=true)", true},
                                  {"// @ IsTest in a comment", true}, {"@\n\tISTEST", true},
                                  {"class IsTest {}", false},         {"@Is Test", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(re2::RE2::PartialMatch(c.body, IS_TEST_ANNOTATION()), c.matches);
    }
}

TEST(SessionTestNames, KeepsSelectedDeployableUnpackagedAnnotatedClassesInRowOrder) {
    ComponentDifference unchanged = apex_class("UnchangedTest", "@IsTest");
    unchanged.change = ChangeKind::NoChange;
    ComponentDifference blocked = apex_class("BlockedTest", "@IsTest");
    blocked.deployable = false;
    ComponentDifference permissions_only = apex_class("PermTest", "@IsTest");
    permissions_only.deploy_scope = domain::MetadataDeployScope::PermissionsOnly;
    ComponentDifference trigger = apex_class("TriggerTest", "@IsTest");
    // The annotated body stays in place, so the metadata type alone has to keep this row out.
    trigger.source.key.metadata_type = MetadataType::ApexTrigger;
    // ZTest stands before ATest so that a sorted result would differ from row order.
    const std::vector<ComponentDifference> rows{apex_class("ZTest", "@isTest"),
                                                apex_class("ATest", "@IsTest"),
                                                apex_class("ns__NsTest", "@IsTest"),
                                                apex_class("NoBody", std::nullopt),
                                                apex_class("Plain", "class P {}"),
                                                unchanged,
                                                blocked,
                                                permissions_only,
                                                trigger,
                                                apex_class("Unselected", "@IsTest")};
    std::set<ComponentKey> selected;
    for (const ComponentDifference& row : rows) {
        // The remaining rows are selected, so each one missing from the result was dropped for its
        // own reason and not for want of selection.
        if (row.key().name != "Unselected") selected.insert(row.key());
    }
    EXPECT_EQ(session_test_names(rows, selected), (std::vector<std::string>{"ZTest", "ATest"}));
    EXPECT_TRUE(session_test_names(rows, {}).empty());
}

TEST(CollectTestCandidates, FiltersMergesAndSortsByLowerCaseName) {
    // The first list is the session and the second the target. "AlphaTEST" and "alphatest" become
    // one entry with the session's spelling, origin and flag; "Helper" and "Util" drop out because
    // their names do not contain "test" in any case.
    const std::vector<ApexTestCandidate> candidates =
        collect_test_candidates({"ZetaTest", "Helper", "AlphaTEST"}, {"alphatest", "BetaTest", "Util", "TEST"});
    const std::vector<ApexTestCandidate> expected{
        {"AlphaTEST", TestCandidateOrigin::Session, true},
        {"BetaTest", TestCandidateOrigin::Target, false},
        {"TEST", TestCandidateOrigin::Target, false},
        {"ZetaTest", TestCandidateOrigin::Session, true},
    };
    EXPECT_EQ(candidates, expected);
    EXPECT_TRUE(collect_test_candidates({}, {}).empty());
}

TEST(CollectTestCandidates, SortsShorterNamesFirstOnACommonPrefix) {
    const auto candidates = collect_test_candidates({}, {"TestsB", "Test", "Tests"});
    ASSERT_EQ(candidates.size(), 3U);
    EXPECT_EQ(candidates[0].name, "Test");
    EXPECT_EQ(candidates[1].name, "Tests");
    EXPECT_EQ(candidates[2].name, "TestsB");
}

}  // namespace
}  // namespace ambrel::apex_tests
