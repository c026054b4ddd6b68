/*
 * Checks how the compared rows are cut down to what the user asked for plus what those rows need.
 * The function changes its rows, edges and unresolved references in place: it starts from the
 * requested rows, follows edges from requirer to required, adds new objects for the fields it
 * kept, and drops the rest. Each row that joins this way records in required_by which row brought
 * it in. The rows that remain keep their original order, which the name comparisons below depend
 * on.
 */
#include "app/compare/row_retention.hpp"

#include <gtest/gtest.h>

#include "app_test_rows.hpp"

namespace ambrel::app_tests {
namespace {

using app::compare::CompareSelection;
using app::compare::PullInMap;
using app::compare::RowKeyMap;
using app::compare::UnresolvedMap;

// Returns the names in row order, so comparing the result checks both which rows were kept and
// that they were not reordered.
std::vector<std::string> names_of(const std::vector<ComponentDifference>& rows) {
    std::vector<std::string> names;
    for (const ComponentDifference& r : rows) names.push_back(r.key().name);
    return names;
}

// An empty selection means nothing was requested, not everything. The edge and the unresolved
// reference of A go with its row, so no entry is left pointing to a dropped component.
TEST(RowRetention, AnEmptyRequestKeepsNothing) {
    std::vector<ComponentDifference> rows{row(MetadataType::ApexClass, "A"), row(MetadataType::ApexClass, "B")};
    RowKeyMap edges{{key(MetadataType::ApexClass, "A"), {key(MetadataType::ApexClass, "B")}}};
    UnresolvedMap unresolved{{key(MetadataType::ApexClass, "A"), {{"Flow X", "m"}}}};
    app::compare::retain_requested_rows(rows, {}, edges, unresolved, {});
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(edges.empty());
    EXPECT_TRUE(unresolved.empty());
}

// A CustomField selection may hold the object's name instead of a field's. Invoice__c then keeps
// every row whose name starts with that object, and Other__c.C__c is dropped.
TEST(RowRetention, ARequestedObjectKeepsAllItsFields) {
    std::vector<ComponentDifference> rows{row(MetadataType::CustomField, "Invoice__c.A__c"),
                                          row(MetadataType::CustomField, "Invoice__c.B__c"),
                                          row(MetadataType::CustomField, "Other__c.C__c")};
    RowKeyMap edges;
    UnresolvedMap unresolved;
    app::compare::retain_requested_rows(rows, CompareSelection{{MetadataType::CustomField, {"Invoice__c"}}}, edges,
                                        unresolved, {});
    EXPECT_EQ(names_of(rows), (std::vector<std::string>{"Invoice__c.A__c", "Invoice__c.B__c"}));
}

// The request names the layout, while the rows are its elements. The part before the double colon
// decides, so both elements of Account-Main stay and the one of Account-Other goes.
TEST(RowRetention, LayoutElementRowsFollowTheirLayout) {
    std::vector<ComponentDifference> rows{row(MetadataType::Layout, "Account-Main::field:Name"),
                                          row(MetadataType::Layout, "Account-Main::relatedList:Cases"),
                                          row(MetadataType::Layout, "Account-Other::field:Name")};
    RowKeyMap edges;
    UnresolvedMap unresolved;
    // A second copy is needed because the call below removes rows from the first.
    std::vector<ComponentDifference> by_element = rows;
    app::compare::retain_requested_rows(rows, CompareSelection{{MetadataType::Layout, {"Account-Main"}}}, edges,
                                        unresolved, {});
    EXPECT_EQ(names_of(rows),
              (std::vector<std::string>{"Account-Main::field:Name", "Account-Main::relatedList:Cases"}));

    // An element row is never matched on its own full name.
    app::compare::retain_requested_rows(
        by_element, CompareSelection{{MetadataType::Layout, {"Account-Main::field:Name"}}}, edges, unresolved, {});
    EXPECT_TRUE(by_element.empty());
}

// A is requested and brings in B and D, then B brings in C. B requires D too, but A reached it
// first, so D names A. Unrelated requires A, yet edges are followed only from requirer to
// required, so it is dropped along with its edge and its unresolved reference.
TEST(RowRetention, RequirementsAreFollowedBreadthFirstWithTheFirstRequirerNamed) {
    std::vector<ComponentDifference> rows{row(MetadataType::ApexClass, "A"), row(MetadataType::ApexClass, "B"),
                                          row(MetadataType::ApexClass, "C"), row(MetadataType::ApexClass, "D"),
                                          row(MetadataType::ApexClass, "Unrelated")};
    // A value left over from before must be overwritten: D ends up naming A.
    rows[3].required_by = "earlier";
    RowKeyMap edges{
        {key(MetadataType::ApexClass, "A"), {key(MetadataType::ApexClass, "B"), key(MetadataType::ApexClass, "D")}},
        {key(MetadataType::ApexClass, "B"), {key(MetadataType::ApexClass, "C"), key(MetadataType::ApexClass, "D")}},
        {key(MetadataType::ApexClass, "Unrelated"), {key(MetadataType::ApexClass, "A")}}};
    UnresolvedMap unresolved{{key(MetadataType::ApexClass, "B"), {{"Flow F", "m"}}},
                             {key(MetadataType::ApexClass, "Unrelated"), {{"Flow G", "m"}}}};
    app::compare::retain_requested_rows(rows, CompareSelection{{MetadataType::ApexClass, {"A"}}}, edges, unresolved,
                                        {});
    ASSERT_EQ(names_of(rows), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_FALSE(rows[0].required_by.has_value());
    EXPECT_EQ(rows[1].required_by, "A");
    EXPECT_EQ(rows[2].required_by, "B");
    EXPECT_EQ(rows[3].required_by, "A");
    // The edges of A and B remain; only the entry that starts at the dropped row is gone.
    EXPECT_EQ(edges.size(), 2U);
    EXPECT_FALSE(edges.contains(key(MetadataType::ApexClass, "Unrelated")));
    EXPECT_EQ(unresolved.size(), 1U);
}

// The pull-in map leads from the row to keep to the row that brings it in. Blocked is kept for the
// sake of A, but its own requirement Beyond is not followed.
TEST(RowRetention, APulledInRowIsKeptButNotFollowed) {
    std::vector<ComponentDifference> rows{row(MetadataType::ApexClass, "A"), row(MetadataType::ApexClass, "Blocked"),
                                          row(MetadataType::ApexClass, "Beyond")};
    RowKeyMap edges{{key(MetadataType::ApexClass, "Blocked"), {key(MetadataType::ApexClass, "Beyond")}}};
    UnresolvedMap unresolved;
    const PullInMap pull_in{{key(MetadataType::ApexClass, "Blocked"), key(MetadataType::ApexClass, "A")}};
    app::compare::retain_requested_rows(rows, CompareSelection{{MetadataType::ApexClass, {"A"}}}, edges, unresolved,
                                        pull_in);
    ASSERT_EQ(names_of(rows), (std::vector<std::string>{"A", "Blocked"}));
    EXPECT_EQ(rows[1].required_by, "A");
    // Blocked stays as a row, yet its edge goes, because the edge's target Beyond was not kept.
    EXPECT_TRUE(edges.empty());
}

// Both fields are kept by the request, so their new object joins too and its own requirement
// InvoiceHelper is followed in turn. Although Zeta__c comes first in the list, the object names
// Alpha__c, the smallest field name, so the result does not depend on row order.
TEST(RowRetention, AnAddedObjectOfKeptFieldsJoinsWithItsSmallestField) {
    std::vector<ComponentDifference> rows{
        row(MetadataType::CustomField, "Invoice__c.Zeta__c"), row(MetadataType::CustomField, "Invoice__c.Alpha__c"),
        row(MetadataType::CustomObject, "Invoice__c"), row(MetadataType::ApexClass, "InvoiceHelper")};
    RowKeyMap edges{{key(MetadataType::CustomObject, "Invoice__c"), {key(MetadataType::ApexClass, "InvoiceHelper")}}};
    UnresolvedMap unresolved;
    app::compare::retain_requested_rows(rows, CompareSelection{{MetadataType::CustomField, {"Invoice__c"}}}, edges,
                                        unresolved, {});
    ASSERT_EQ(names_of(rows),
              (std::vector<std::string>{"Invoice__c.Zeta__c", "Invoice__c.Alpha__c", "Invoice__c", "InvoiceHelper"}));
    EXPECT_EQ(rows[2].required_by, "Invoice__c.Alpha__c");
    EXPECT_EQ(rows[3].required_by, "Invoice__c");
    const ComponentKey object = key(MetadataType::CustomObject, "Invoice__c");
    // Neither edge was in the input: one is added from each kept field to its object, not just
    // from the field that required_by names.
    EXPECT_EQ(edges.at(key(MetadataType::CustomField, "Invoice__c.Zeta__c")), std::set<ComponentKey>{object});
    EXPECT_EQ(edges.at(key(MetadataType::CustomField, "Invoice__c.Alpha__c")), std::set<ComponentKey>{object});
}

// Update and NoChange both mean the target already has the object, so the field can be deployed
// without it. The object's row is dropped, and no edge from the field to it is made up.
TEST(RowRetention, AnObjectThatExistsInTheTargetIsNotPulledInByItsFields) {
    for (ChangeKind change : {ChangeKind::Update, ChangeKind::NoChange}) {
        SCOPED_TRACE(static_cast<int>(change));
        std::vector<ComponentDifference> rows{row(MetadataType::CustomField, "Invoice__c.A__c"),
                                              row(MetadataType::CustomObject, "Invoice__c", change)};
        RowKeyMap edges;
        UnresolvedMap unresolved;
        app::compare::retain_requested_rows(rows, CompareSelection{{MetadataType::CustomField, {"Invoice__c"}}}, edges,
                                            unresolved, {});
        EXPECT_EQ(names_of(rows), (std::vector<std::string>{"Invoice__c.A__c"}));
        EXPECT_TRUE(edges.empty());
    }
}

// Objects join only after the known edges have been followed, so a new object can uncover further
// fields whose objects are still missing. The search has to repeat until a pass adds nothing; a
// single pass would end before B__c.
TEST(RowRetention, ObjectsReachedThroughAnotherObjectStartAnotherPass) {
    // Class -> field of A__c; A__c (pulled in by its field) requires a field of B__c; B__c joins next pass.
    std::vector<ComponentDifference> rows{
        row(MetadataType::ApexClass, "Start"), row(MetadataType::CustomField, "A__c.F__c"),
        row(MetadataType::CustomObject, "A__c"), row(MetadataType::CustomField, "B__c.G__c"),
        row(MetadataType::CustomObject, "B__c")};
    RowKeyMap edges{{key(MetadataType::ApexClass, "Start"), {key(MetadataType::CustomField, "A__c.F__c")}},
                    {key(MetadataType::CustomObject, "A__c"), {key(MetadataType::CustomField, "B__c.G__c")}}};
    UnresolvedMap unresolved;
    app::compare::retain_requested_rows(rows, CompareSelection{{MetadataType::ApexClass, {"Start"}}}, edges, unresolved,
                                        {});
    // The checks below follow the chain link by link: Start brings in A__c.F__c, which brings in
    // A__c, then B__c.G__c and finally B__c.
    ASSERT_EQ(rows.size(), 5U);
    EXPECT_EQ(rows[1].required_by, "Start");
    EXPECT_EQ(rows[2].required_by, "A__c.F__c");
    EXPECT_EQ(rows[3].required_by, "A__c");
    EXPECT_EQ(rows[4].required_by, "B__c.G__c");
    // An entry whose targets have all been dropped must be removed as a whole, so no empty set may
    // remain.
    for (const auto& [from, to] : edges) {
        EXPECT_FALSE(to.empty());
    }
}

}  // namespace
}  // namespace ambrel::app_tests
