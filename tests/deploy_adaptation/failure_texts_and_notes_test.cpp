// The failure-text readers, the note helpers and the whole-word test.

#include <gtest/gtest.h>

#include "adaptation_test_support.hpp"
#include "app/adaptation/context_definition_adaptation.hpp"
#include "app/adaptation/failure_text_parsers.hpp"
#include "app/adaptation/row_notes.hpp"
#include "app/adaptation/unexpected_error_retries.hpp"

namespace ambrel::adaptation_tests {
namespace {

using metadata::adaptation::profile_reference_filter::ReferenceKind;

TEST(FailureTexts, UnknownUserPermissions) {
    EXPECT_EQ(app::adaptation::unknown_user_permissions_in(
                  "Unknown user permission: ApiEnabled. Unknown user permission: ViewSetup"),
              (std::set<std::string>{"ApiEnabled", "ViewSetup"}));
    // A name ends at the first character that cannot belong to it. The hyphen cuts "Manage-Users"
    // down to "Manage", just as the full stop ends "ApiEnabled" above.
    EXPECT_EQ(app::adaptation::unknown_user_permissions_in("Unknown user permission: Manage-Users"),
              std::set<std::string>{"Manage"});
    // The name has to start right after the marker's single space. A second space gives an empty
    // name, which is dropped instead of skipping ahead to "Two".
    EXPECT_TRUE(app::adaptation::unknown_user_permissions_in("Unknown user permission:  Two").empty());
    EXPECT_TRUE(app::adaptation::unknown_user_permissions_in("Unknown user permission: ").empty());
    EXPECT_TRUE(app::adaptation::unknown_user_permissions_in("").empty());
}

TEST(FailureTexts, DependentPermissionsAndStandardProfileLabels) {
    EXPECT_EQ(
        app::adaptation::dependent_permissions_in("Permission ModifyAllData depends on permission(s): ViewAllData"),
        std::set<std::string>{"ModifyAllData"});
    // Only blanks stand between the two markers, so there is no name to report.
    EXPECT_TRUE(app::adaptation::dependent_permissions_in("Permission   depends on permission(s): X").empty());
    // Each "Permission " opens its own reading up to the next "depends on", so readings may
    // overlap. The first gives "X and Permission Y" and the second gives "Y"; both are kept
    // because the text does not show which one is the name.
    EXPECT_EQ(app::adaptation::dependent_permissions_in("Permission X and Permission Y depends on permission(s): Z"),
              (std::set<std::string>{"X and Permission Y", "Y"}));
    EXPECT_TRUE(app::adaptation::dependent_permissions_in("permission X depends on permission(s): Z").empty());
    EXPECT_EQ(app::adaptation::standard_profile_labels_in(
                  "You may not modify the permission Manage Users while editing a Standard Profile"),
              std::set<std::string>{"Manage Users"});
    // Without the closing words about a Standard Profile the sentence is not recognised, so a
    // label needs both its beginning and its end.
    EXPECT_TRUE(app::adaptation::standard_profile_labels_in("You may not modify the permission Manage Users").empty());
}

TEST(FailureTexts, NamedMissingReferences) {
    using Map = std::map<ReferenceKind, std::set<std::string>>;
    // The word after "In field:" selects the kind and the word after "named" gives the reference.
    // The tag is matched with its case, so "ApexClass" in the next check finds nothing.
    EXPECT_EQ(
        app::adaptation::named_missing_references_in("In field: apexClass - no ApexClass named MyController found"),
        (Map{{ReferenceKind::ApexClass, {"MyController"}}}));
    EXPECT_TRUE(
        app::adaptation::named_missing_references_in("In field: ApexClass - no ApexClass named MyController found")
            .empty());
    EXPECT_EQ(
        app::adaptation::named_missing_references_in("In field: field - no CustomField named Account.Foo__c found; "
                                                     "In field: field - no CustomField named Account.Bar__c found"),
        (Map{{ReferenceKind::Field, {"Account.Bar__c", "Account.Foo__c"}}}));
    // A blank name leaves the whole map empty, not a Layout key with an empty set. Callers can
    // therefore use empty() as the sign that nothing was named.
    EXPECT_TRUE(app::adaptation::named_missing_references_in("In field: layout - no Layout named    found").empty());
}

// Both texts repeat an opening marker about six thousand times and never supply the ending. A
// reader that searched on to the end of the text from every marker would do work that grows with
// the square of the length.
TEST(FailureTexts, ALongRunOfMarkersReadsInLinearTime) {
    std::string text;
    while (text.size() < 65'536) text += "Permission ";
    EXPECT_TRUE(app::adaptation::dependent_permissions_in(text).empty());
    std::string fields;
    while (fields.size() < 65'536) fields += "In field: ";
    EXPECT_TRUE(app::adaptation::named_missing_references_in(fields).empty());
}

TEST(RowNotes, AppendedAndCappedNames) {
    // The message is taken by value because append_row_note edits its argument in place; the
    // lambda returns the edited copy.
    const auto appended = [](std::string message, std::string_view note) {
        app::deploy::append_row_note(message, note);
        return message;
    };
    EXPECT_EQ(appended("", "Done."), "Done.");
    // Whitespace at the end of the old message is replaced by one space, while leading whitespace
    // stays. A message of blanks only counts as empty and is dropped altogether.
    EXPECT_EQ(appended("  Old.  ", "Done."), "  Old. Done.");
    EXPECT_EQ(appended(" \t", "Done."), "Done.");
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("n" + std::to_string(i));
    // Ten names are still written in full. The eleventh is not listed but counted, which gives
    // "... and 1 more".
    EXPECT_EQ(app::adaptation::capped_names(names), "n0, n1, n2, n3, n4, n5, n6, n7, n8, n9");
    names.push_back("z");
    EXPECT_EQ(app::adaptation::capped_names(names), "n0, n1, n2, n3, n4, n5, n6, n7, n8, n9, ... and 1 more");
    EXPECT_EQ(app::adaptation::capped_names({}), "");
}

TEST(RowNotes, FailingRowsKeepsTheOthersInOrder) {
    std::vector<ComponentDifference> rows = {row("Profile", "A", "a"), row("Profile", "B", "b"),
                                             row("Profile", "C", "c"), row("Profile", "D", "d")};
    std::vector<ComponentDeploymentResult> failed;
    // Moves the named rows out of rows and adds one failed result for each to failed. The keys are
    // passed as D, B, yet the results come out as B, D, and the remaining rows A and C keep their
    // order.
    app::adaptation::fail_profile_rows(failed, rows, {key("Profile", "D"), key("Profile", "B")}, "Boom.");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key().name, "A");
    EXPECT_EQ(rows[1].key().name, "C");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0], result(key("Profile", "B"), ComponentDeploymentStatus::Failed, "Boom."));
    EXPECT_EQ(failed[1], result(key("Profile", "D"), ComponentDeploymentStatus::Failed, "Boom."));
}

TEST(RowNotes, TakingPart) {
    struct Case {
        std::string name;
        ComponentDifference difference;
        bool takes_part;
    };
    // Each variant is a copy of this row with a single field changed, so a wrong answer points to
    // the one condition behind it.
    auto base = row("Profile", "P", "d");
    auto unchanged = base;
    unchanged.change = ChangeKind::NoChange;
    auto permissions_only = base;
    permissions_only.deploy_scope = domain::MetadataDeployScope::PermissionsOnly;
    auto records = base;
    records.deploy_scope = domain::MetadataDeployScope::Records;
    auto blocked = base;
    blocked.deployable = false;
    auto edited = base;
    edited.edited = true;
    auto tracking = base;
    // Besides the full scope, the tracking-only scope also takes part; the permissions-only and
    // records scopes do not.
    tracking.deploy_scope = domain::MetadataDeployScope::TrackingOnly;
    const std::vector<Case> cases = {{"full", base, true},
                                     {"unchanged", unchanged, false},
                                     {"permissions only", permissions_only, false},
                                     {"records", records, false},
                                     {"not deployable", blocked, false},
                                     {"edited", edited, false},
                                     {"tracking only", tracking, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::adaptation::takes_part(c.difference, type_of("Profile")), c.takes_part);
    }
    // The same row is refused once another type is asked for, so the type is tested along with the
    // state of the row.
    EXPECT_FALSE(app::adaptation::takes_part(base, type_of("PermissionSet")));
}

TEST(RowNotes, SuffixedRetryOutcome) {
    EXPECT_EQ(app::adaptation::suffixed_retry_outcome("An unexpected error occurred.", "Done."),
              "An unexpected error occurred. Done.");
    // Trailing blanks are dropped first, then a full stop is added because the text has no closing
    // punctuation. "Why?" already ends a sentence and gets none, and a blank message leaves just
    // the suffix.
    EXPECT_EQ(app::adaptation::suffixed_retry_outcome("Deploy failed  ", "Done."), "Deploy failed. Done.");
    EXPECT_EQ(app::adaptation::suffixed_retry_outcome("Why?", "Done."), "Why? Done.");
    EXPECT_EQ(app::adaptation::suffixed_retry_outcome("  ", "Done."), "Done.");
}

TEST(WholeWord, MatchesOnlyWholeNamesUnderTheOptions) {
    struct Case {
        std::string text;
        std::string word;
        bool not_member;
        bool not_qualified;
        bool matches;
    };
    // With not_qualified, "Region__c" after "Account." is rejected, but after a quote it matches.
    // With not_member, "Invoice__c.Total__c" is rejected, while "Invoice__c." matches because the
    // dot merely ends the sentence. Letters, digits and underscores next to the word block a
    // match, and so does a non-ASCII letter such as "Ä". An empty word never matches, and one
    // whole occurrence is enough even if a later one is part of a longer name.
    const std::vector<Case> cases = {
        {"Field Account.Region__c is not valid", "Account.Region__c", false, false, true},
        {"Field Account.Region__c is not valid", "Region__c", false, true, false},
        {"No such column 'Region__c'", "Region__c", false, true, true},
        {"Invoice__c.Total__c", "Invoice__c", true, true, false},
        {"Entity Invoice__c.", "Invoice__c", true, true, true},
        {"Region__c_Old", "Region__c", false, false, false},
        {"MyRegion__c", "Region__c", false, false, false},
        {"ÄRegion__c", "Region__c", false, false, false},
        {"x", "", false, false, false},
        {"Region__c Region__c_x", "Region__c", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.word);
        EXPECT_EQ(app::adaptation::matches_as_word(c.text, c.word, c.not_member, c.not_qualified), c.matches);
    }
}

// The row had already deployed, so a rejected second attempt may only add to its message. The
// status has to remain Succeeded, because the first deployment still stands.
TEST(WholeWord, NoteOfARejectedRetry) {
    auto r = result(key("ContextDefinition", "C"), ComponentDeploymentStatus::Succeeded, "Deployed.");
    app::adaptation::note_a_rejected_retry_of_a_succeeded_row(r, "was rejected", "Field Total__c does not exist");
    EXPECT_EQ(
        r.message,
        "Deployed. Retry of this Context Definition without the references that did not deploy in this run or that "
        "the target named was rejected: Field Total__c does not exist");
    EXPECT_EQ(r.status, ComponentDeploymentStatus::Succeeded);
}

}  // namespace
}  // namespace ambrel::adaptation_tests
