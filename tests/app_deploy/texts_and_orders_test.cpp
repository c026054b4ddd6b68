/*
 * Checks the deploy's small text and ordering rules one at a time, mostly by running a table of
 * inputs through a single function and comparing exact results. The first tests cover how a note
 * joins a row's message, how results and notes become the details text, and how message snapshots
 * follow a changing result list. The next ones cover the check that an alias still names the
 * compared org, and how permissions and containers are picked and sorted. The last ones cover the
 * note on model versions and the folding of definition results back into model rows. Inputs are
 * built inside each test, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/deploy/deploy_details.hpp"
#include "app/deploy/deploy_passes.hpp"
#include "app/deploy/model_expansion.hpp"
#include "app/deploy/org_bindings.hpp"
#include "deploy_fixture.hpp"
#include "support/programming_error.hpp"

namespace ambrel::deploy_tests {
namespace {

// Stands in as the sanitizer where a test is about the layout of the text and not about cleaning
// it.
std::string identity(const std::string& text) { return text; }

// Blanks at the end of the message are trimmed and one space is put before the note, while blanks
// at the start stay. The note is taken as it is: "a\n" with " spaced" gives "a", the joining space
// and " spaced", hence two spaces. A message that is blank or empty leaves the note alone, with no
// space in front.
TEST(AppendRowNote, JoinsNoteAndMessage) {
    struct Case {
        std::string message;
        std::string note;
        std::string expected;
    };
    const Case cases[] = {
        {"Deployed.  ", "Note.", "Deployed. Note."}, {"   ", "Note.", "Note."},       {"", "Note.", "Note."},
        {"  lead", "Note.", "  lead Note."},         {"a\n", " spaced", "a  spaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::string message = c.message;
        app::deploy::append_row_note(message, c.note);
        EXPECT_EQ(message, c.expected);
    }
}

// One success and one failure, so the expected details show both status words and the display
// names of two metadata types.
deployment::DeploymentSummary two_results() {
    deployment::DeploymentSummary summary;
    summary.component_results.push_back({ComponentKey{MetadataType::CustomField, "Account.Rating__c"}, "ok",
                                         ChangeKind::Add, ComponentDeploymentStatus::Succeeded});
    summary.component_results.push_back({ComponentKey{MetadataType::Layout, "Account-Account Layout"}, "bad",
                                         ChangeKind::Update, ComponentDeploymentStatus::Failed});
    return summary;
}

// Leading notes are placed on top one after the other, so with A then B the text starts with B.
// Whoever adds a leading note last gets the first line.
TEST(BuildDetails, LeadingNotesStandLastFirstAboveTheLines) {
    auto summary = two_results();
    summary.detail_notes.leading_notes = {"A", "B"};
    app::deploy::build_details(identity, summary);
    EXPECT_EQ(summary.details,
              "B\nA\nCustom Field Account.Rating__c [SUCCEEDED]: ok\nPage Layout Account-Account Layout [FAILED]: bad");
    // Building moves the leading notes into the text and empties the list, so they are not waiting
    // to be added again.
    EXPECT_TRUE(summary.detail_notes.leading_notes.empty());
}

TEST(BuildDetails, TrailingNoteAloneAndPermissionLines) {
    deployment::DeploymentSummary alone;
    // With no results there are no lines to separate, so the note stands without a line break
    // before it.
    alone.detail_notes.trailing_notes = {"Only this."};
    app::deploy::build_details(identity, alone);
    EXPECT_EQ(alone.details, "Only this.");

    deployment::DeploymentSummary empty;
    app::deploy::build_details(identity, empty);
    EXPECT_EQ(empty.details, "");

    // A permission line has the container kind, the container, the subject, the status in brackets
    // and then the message. Trailing notes come below it.
    deployment::DeploymentSummary permissions;
    permissions.fls_results.push_back(domain::FlsResult{
        "Sales", "Sales", domain::PermissionSubject{domain::PermissionSubject::Field{"Account", "Rating"}}, "done",
        domain::FlsContainerKind::PermissionSet, domain::FlsResultStatus::Updated,
        domain::PermissionGrant{domain::PermissionGrant::FieldAccess{true, false}}});
    permissions.detail_notes.trailing_notes = {"T"};
    app::deploy::build_details(identity, permissions);
    EXPECT_EQ(permissions.details, "Permission PERMISSION_SET Sales Account.Rating [UPDATED]: done\nT");
}

TEST(BuildDetails, SanitizesAndCutsToTheCharacterLimit) {
    deployment::DeploymentSummary summary;
    // The text is longer than the limit of 65,536 characters before the sanitizer adds its own, so
    // the cut has to happen.
    summary.detail_notes.trailing_notes = {std::string(70'000, 'x')};
    app::deploy::build_details([](const std::string& text) { return "é" + text; }, summary);
    // The sanitizer runs first and the cut counts characters, not bytes: one "é" of two bytes and
    // 65,535 x's make 65,537 bytes. Cutting before sanitizing would leave one byte more.
    EXPECT_EQ(summary.details.size(), 65'536u + 1u);  // "é" is two bytes, one character
    EXPECT_TRUE(summary.details.starts_with("é"));
}

TEST(MessageSnapshots, EveryTakeEqualsAFreshSnapshotAndReplacesTheLastOne) {
    using Results = std::vector<domain::ComponentDeploymentResult>;
    auto result = [](MetadataType type, std::string name, std::string message) {
        return domain::ComponentDeploymentResult{ComponentKey{type, std::move(name)}, std::move(message),
                                                 ChangeKind::Update, ComponentDeploymentStatus::Succeeded};
    };
    // The key Twice occurs two times with different messages, and the layout has an empty one, so
    // the snapshots must agree on repeated keys and on blank texts too.
    const Results first = {
        result(MetadataType::CustomField, "Account.A__c", "ok"), result(MetadataType::ApexClass, "Twice", "one"),
        result(MetadataType::Layout, "Account-Layout", ""), result(MetadataType::ApexClass, "Twice", "two")};
    struct Case {
        std::string name;
        Results results;
    };
    // Each list is a copy of the one before with one kind of change, so the cases run as a
    // sequence of edits. Reordering them would change what each take has to update.
    Results noted = first;
    noted[0].message = "ok Note.";
    noted[1].message = "changed";
    Results appended = noted;
    appended.push_back(result(MetadataType::CustomField, "Account.B__c", "failed before"));
    appended.push_back(result(MetadataType::ApexClass, "Twice", "three"));
    Results replaced = appended;
    // The same position now holds another key, so a snapshot that updated only the messages by
    // position would keep the old key.
    replaced[2] = result(MetadataType::Layout, "Other-Layout", "retried");
    Results shorter(replaced.begin(), replaced.begin() + 2);
    const Case cases[] = {
        {"first take", first},
        {"same results", first},
        {"changed messages", noted},
        {"appended results, a key again", appended},
        {"a result replaced by another key", replaced},
        {"fewer results", shorter},
        {"no results", {}},
        {"results again", first},
    };
    app::deploy::MessageSnapshots snapshots;
    const app::deploy::MessageSnapshot* previous = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One object takes all the snapshots, so each result depends on what the earlier takes
        // left behind. It must still equal a snapshot built from nothing.
        const app::deploy::MessageSnapshot& taken = snapshots.take(c.results);
        EXPECT_EQ(taken, app::deploy::message_snapshot(c.results));
        if (previous != nullptr) {
            // take() returns a reference to storage it uses again, so the earlier reference now
            // shows the new content. A caller that needs an older snapshot has to copy it before
            // the next take.
            EXPECT_EQ(*previous, taken);
        }
        previous = &taken;
    }
}

TEST(OrgBinding, ExactAliasThenIdentityIgnoringCaseAndBlanks) {
    struct Case {
        std::string name;
        std::vector<endpoint::OrgAlias> aliases;
        bool holds;
    };
    // The alias must match exactly, so TGT does not count as tgt, while user name and org id
    // ignore case and surrounding blanks. An alias listed twice fails even when both entries are
    // the same, because one single match is required.
    const Case cases[] = {
        {"match", {listed("tgt", "user@x.com", "00DABC")}, true},
        {"case and blanks", {listed("tgt", " USER@x.com ", "00dabc")}, true},
        {"other username", {listed("tgt", "other@x.com", "00DABC")}, false},
        {"other org", {listed("tgt", "user@x.com", "00DXYZ")}, false},
        {"missing", {listed("TGT", "user@x.com", "00DABC")}, false},
        {"listed twice", {listed("tgt", "user@x.com", "00DABC"), listed("tgt", "user@x.com", "00DABC")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected org id carries a trailing blank, so blanks are ignored on this side of the
        // comparison as well as in the listed entries.
        auto bound = app::deploy::validate_session_org_binding("Target", "tgt", "user@x.com", "00DABC ", c.aliases);
        EXPECT_EQ(bound.has_value(), c.holds);
        if (!bound) {
            // Each way of failing gives the same validation message, so the text does not tell a
            // missing alias from a changed org.
            EXPECT_EQ(bound.error(),
                      WorkflowFailure::single(FailureKind::Validation,
                                              "Target Salesforce alias no longer resolves to the reviewed "
                                              "org. Run Compare Fields again."));
        }
    }
}

TEST(OrgBindings, GitSidesListNothingAndSourceFailsFirst) {
    DeployFixture fixture;
    // Neither side is an org, so there is no alias to check and the listing must not be called.
    // The token is still polled twice, so cancellation is noticed on this path too.
    auto both_git = session_of({.rows = {}, .source = repository("/r/a", "main"), .target = repository("/r/b", "dev")});
    testing::TestToken token;
    EXPECT_TRUE(fixture.road().validate_session_org_bindings(*both_git, token).has_value());
    EXPECT_EQ(fixture.ports.core->script.org_alias_listing.count(), 0u);
    EXPECT_EQ(token.polls(), 2);

    // Only the source's user name is off, so the message must name the source.
    auto moved = session_of({.rows = {}, .source = org("src", "someone@else", "00Dsrc")});
    auto bound = fixture.road().validate_session_org_bindings(*moved, fixture.never);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().first_message(),
              "Source Salesforce alias no longer resolves to the reviewed org. Run Compare Fields again.");
    EXPECT_EQ(fixture.ports.core->script.org_alias_listing.count(), 1u);

    // The same session would fail its binding check, but with the token cancelled the result is
    // the cancellation.
    token.cancel();
    auto cancelled = fixture.road().validate_session_org_bindings(*moved, token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), WorkflowFailure::cancelled());
}

// The same field or object twice is a caller's mistake and throws, unlike bad input, which other
// steps report as a failure value. Distinct rows pass, and a flow row among them does no harm.
TEST(AssociateSelectedPermissions, DuplicatesAreProgrammingErrors) {
    const auto field = row(MetadataType::CustomField, "Account.Rating__c");
    EXPECT_THROW(app::deploy::associate_selected_permissions({field, field}), support::ProgrammingError);
    const auto object = row(MetadataType::CustomObject, "Order__c");
    EXPECT_THROW(app::deploy::associate_selected_permissions({object, object}), support::ProgrammingError);
    auto selection = app::deploy::associate_selected_permissions({field, object, row(MetadataType::Flow, "F")});
    EXPECT_EQ(selection.fields.size(), 1u);
    EXPECT_EQ(selection.subjects.size(), 1u);
}

// All five rows are selected, but only three count: Old has no change and Perms deploys
// permissions without metadata. Admin appears twice in the result because a permission set and a
// profile of that name are different containers.
TEST(DeployingContainerPairs, PermissionSetsThenProfilesOfDeployableMetadataRows) {
    const auto set = wire("PermissionSet");
    const auto profile = wire("Profile");
    auto only_permissions = row(set, "Perms", ChangeKind::Update, MetadataDeployScope::PermissionsOnly);
    auto session = session_of({.rows = {row(set, "Sales"), row(set, "Admin", ChangeKind::Add), row(profile, "Admin"),
                                        row(set, "Old", ChangeKind::NoChange), only_permissions}});
    const app::compare::SelectedKeys selected{
        {set, "Sales"}, {set, "Admin"}, {profile, "Admin"}, {set, "Old"}, {set, "Perms"}};
    const std::set<app::ports::ContainerKey> expected{{domain::FlsContainerKind::PermissionSet, "Admin"},
                                                      {domain::FlsContainerKind::PermissionSet, "Sales"},
                                                      {domain::FlsContainerKind::Profile, "Admin"}};
    EXPECT_EQ(app::deploy::deploying_container_pairs(*session, selected), expected);
}

TEST(FlsResultOrder, KindThenLowerCasedNameThenName) {
    auto result = [](domain::FlsContainerKind kind, std::string name) {
        return domain::FlsResult{name,
                                 name,
                                 domain::PermissionSubject{domain::PermissionSubject::Tab{"T"}},
                                 "",
                                 kind,
                                 domain::FlsResultStatus::Updated,
                                 domain::PermissionGrant{domain::PermissionGrant::TabVisibility{}}};
    };
    std::vector<domain::FlsResult> results{result(domain::FlsContainerKind::PermissionSet, "sales"),
                                           result(domain::FlsContainerKind::Profile, "Admin"),
                                           result(domain::FlsContainerKind::PermissionSet, "Sales")};
    // The kind decides first, so the profile Admin comes last although its name sorts before
    // sales. Sales and sales are equal in lower case, and the exact name then puts the capital
    // first.
    app::deploy::sort_fls_results(results);
    EXPECT_EQ(results[0].container, "Sales");
    EXPECT_EQ(results[1].container, "sales");
    EXPECT_EQ(results[2].container, "Admin");
    EXPECT_EQ(app::deploy::fls_result_order(results[0], results[0]), std::weak_ordering::equivalent);

    // Subjects: field before object, then by texts.
    auto field = result(domain::FlsContainerKind::Profile, "P");
    field.subject = domain::PermissionSubject{domain::PermissionSubject::Field{"B", "x"}};
    auto object = result(domain::FlsContainerKind::Profile, "P");
    object.subject = domain::PermissionSubject{domain::PermissionSubject::Object{"A"}};
    EXPECT_EQ(app::deploy::fls_result_order(field, object), std::weak_ordering::less);
}

TEST(ModelVersionsNote, EveryShape) {
    struct Case {
        std::size_t travelling;
        std::vector<std::string> left;
        std::string expected;
    };
    // The wording turns on both counts: "All" appears when more than one version shares the same
    // fate, and a single version takes the singular verb. When some travel and some stay, each
    // part has its own count, as in 2 travelling and 2 left out.
    const Case cases[] = {
        {0, {}, "No versions travel in the package."},
        {0, {"V1"}, "1 version is active in the target and was left out of the package: V1."},
        {0, {"V1", "V2"}, "All 2 versions are active in the target and were left out of the package: V1, V2."},
        {1, {}, "1 version travels Inactive."},
        {3, {}, "All 3 versions travel Inactive."},
        {1, {"V1"}, "1 version travels Inactive; 1 active in the target was left out of the package: V1."},
        {2, {"V1", "V2"}, "2 versions travel Inactive; 2 active in the target were left out of the package: V1, V2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(app::deploy::model_versions_note(c.travelling, c.left), c.expected);
    }
}

TEST(ModelExpansionCollapse, FoldsDefinitionResultsAndAppendsFailures) {
    const auto definition = wire("ExpressionSetDefinition");
    // M carries a versions note and the change Add, N has no note, and Z is a failure held by the
    // expansion itself. Together they cover a deployed model, a rejected one and one that has no
    // result in the summary.
    app::deploy::ModelExpansion expansion;
    expansion.models.emplace(ComponentKey{definition, "M"},
                             expanded_model("M", "1 version travels Inactive.", "<m/>", ChangeKind::Add));
    expansion.models.emplace(ComponentKey{definition, "N"}, expanded_model("N", "", "<n/>", ChangeKind::Update));
    expansion.failed.push_back(
        result({MetadataType::ConstraintModel, "Z"}, "bad", ChangeKind::Add, ComponentDeploymentStatus::Failed));
    deployment::DeploymentSummary summary;
    summary.component_results.push_back(
        result({definition, "M"}, "ok", ChangeKind::Update, ComponentDeploymentStatus::Succeeded));
    summary.component_results.push_back(
        result({MetadataType::Flow, "F"}, "flow", ChangeKind::Add, ComponentDeploymentStatus::Succeeded));
    summary.component_results.push_back(
        result({definition, "N"}, "rejected", ChangeKind::Update, ComponentDeploymentStatus::Failed));
    // A value that does not match the three results shows whether collapse recounts or leaves the
    // number alone.
    summary.deployed_count = 7;
    auto collapsed = expansion.collapse(std::move(summary));
    ASSERT_EQ(collapsed.component_results.size(), 4u);
    // The definition's result becomes the model's row: the type changes, the change kind comes
    // from the expansion (Add, not the summary's Update), and the versions note with a sentence on
    // the definition replaces "ok".
    EXPECT_EQ(collapsed.component_results[0],
              result({MetadataType::ConstraintModel, "M"}, "1 version travels Inactive. Definition M deployed.",
                     ChangeKind::Add, ComponentDeploymentStatus::Succeeded));
    // A result that belongs to no expanded model keeps its place and its content.
    EXPECT_EQ(collapsed.component_results[1].key.name, "F");
    // For a rejected definition the target's message is kept, so the reason for the failure is not
    // lost when the row becomes a model.
    EXPECT_EQ(collapsed.component_results[2].message, "rejected");
    EXPECT_EQ(collapsed.component_results[2].key.metadata_type, MetadataType::ConstraintModel);
    // Failures recorded during the expansion go after the package's results, which keeps the
    // positions of the others.
    EXPECT_EQ(collapsed.component_results[3].key.name, "Z");
    EXPECT_EQ(collapsed.deployed_count, 7u);
}

}  // namespace
}  // namespace ambrel::deploy_tests
