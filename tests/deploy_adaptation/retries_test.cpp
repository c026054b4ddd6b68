// The post-deploy retries over recording fakes: what each sends, how results merge, and the gate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adaptation_test_support.hpp"
#include "app/adaptation/context_definition_adaptation.hpp"
#include "app/adaptation/permission_retries.hpp"
#include "app/adaptation/permission_set_group_adaptation.hpp"
#include "app/adaptation/unexpected_error_retries.hpp"
#include "support/doubles.hpp"

namespace ambrel::adaptation_tests {
namespace {

using Status = ComponentDeploymentStatus;
using Messages = std::map<ComponentKey, std::string>;

// The filters cut whole blocks, so the expected documents in these tests are built by leaving one
// of these constants out and not by editing text.
const std::string kViewSetup =
    "    <userPermissions>\n        <enabled>true</enabled>\n        <name>ViewSetup</name>\n    </userPermissions>\n";
const std::string kFooAccess =
    "    <classAccesses>\n        <apexClass>Foo</apexClass>\n        <enabled>true</enabled>\n    </classAccesses>\n";

// A package that did not complete was rejected as a whole, and its row messages then open no
// retry. Tests of the closed gate pass false.
deployment::DeploymentSummary summary_of(std::vector<ComponentDeploymentResult> results, bool completed = true) {
    deployment::DeploymentSummary summary;
    summary.component_results = std::move(results);
    summary.package_completed = completed;
    return summary;
}

// The retries take the messages as they stood before the call, and this copy provides that even
// though the summary is rewritten during it. When a key occurs twice, emplace keeps the first
// message and drops the later one.
Messages messages_of(const deployment::DeploymentSummary& summary) {
    Messages messages;
    for (const auto& r : summary.component_results) messages.emplace(r.key, r.message);
    return messages;
}

// The target names one permission. The retry cuts that block, sends the row alone and replaces the
// failed result with the new one, adding a sentence that says what was left out.
TEST(PermissionRetry, SendsThePermissionSetAgainWithoutTheNamedUserPermission) {
    Harness h;
    const auto s = session();
    const std::vector<ComponentDifference> rows = {
        row("PermissionSet", "PS", document("PermissionSet", kViewSetup + kFooAccess))};
    auto summary =
        summary_of({result(key("PermissionSet", "PS"), Status::Failed, "Unknown user permission: ViewSetup")});
    h.ports.core->script.single_package_deployment.answer(
        package({result(key("PermissionSet", "PS"), Status::Succeeded, "Deployed.")}));
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    app::adaptation::retry_rejected_permission_sets(h.service, *s, rows, summary, domain::DeployMode::BestEffort, {},
                                                    messages_of(summary), catalogs, h.retried, token);
    const auto calls = h.ports.core->script.single_package_deployment.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The recorded call is a tuple in the order of the port's arguments; element 0 holds the rows
    // that were sent.
    const auto& sent = std::get<0>(calls[0]);
    ASSERT_EQ(sent.size(), 1u);
    // Only the block that was named is gone. The class access, which the target did not complain
    // about, is sent again unchanged.
    EXPECT_EQ(sent[0].source.document, document("PermissionSet", kFooAccess));
    EXPECT_EQ(std::get<4>(calls[0]), domain::DeployMode::BestEffort);
    // The retry goes out without field-level security work, and below, in element 7, under the
    // target's username and not its alias.
    EXPECT_EQ(std::get<2>(calls[0]), domain::FlsMode::None);
    EXPECT_EQ(std::get<7>(calls[0]), "tgt@example.com");
    // The port's text comes first and the retry's sentence second, while the refusal that caused
    // the retry is no longer shown.
    EXPECT_EQ(summary.component_results[0],
              result(key("PermissionSet", "PS"), Status::Succeeded,
                     "Deployed. Retry of this Permission Set without the reference(s) the target named: left out after "
                     "the target named them: ViewSetup."));
    // The target named the permission to remove, so no catalogue is needed. The case of dependent
    // permissions further down does need one.
    EXPECT_EQ(h.ports.schema->script.user_permission_listing.count(), 0u);
}

// One message names two things, a user permission and a class, and a single retry removes both. A
// profile's note puts the section or type before each name, where a permission set's note gives
// the bare permission name.
TEST(PermissionRetry, ProfileItemsNameTheSectionAndReferencesTheirType) {
    Harness h;
    const auto s = session();
    const std::vector<ComponentDifference> rows = {
        row("Profile", "Admin", document("Profile", kViewSetup + kFooAccess))};
    auto summary =
        summary_of({result(key("Profile", "Admin"), Status::Failed,
                           "Unknown user permission: ViewSetup; In field: apexClass - no ApexClass named Foo found")});
    h.ports.core->script.single_package_deployment.answer(
        package({result(key("Profile", "Admin"), Status::Succeeded, "")}));
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    // A note from the pre-deploy filter has to survive the retry. The port answers with an empty
    // text, so the merged message starts with this note.
    const Messages pre_notes = {{key("Profile", "Admin"), "Kept 1 of 2 component references."}};
    app::adaptation::retry_rejected_profiles(h.service, *s, rows, summary, domain::DeployMode::BestEffort, pre_notes,
                                             messages_of(summary), catalogs, h.retried, token);
    EXPECT_EQ(summary.component_results[0].message,
              "Kept 1 of 2 component references. Retry of this Profile without the reference(s) the target named: left "
              "out after the target named them: ApexClass Foo, userPermissions ViewSetup.");
    // Both blocks of the body were named, so an empty profile is sent.
    EXPECT_EQ(std::get<0>(h.ports.core->script.single_package_deployment.calls()[0])[0].source.document,
              document("Profile", ""));
}

// The target names a new permission after each attempt, so nothing but the limit ends the loop:
// three passes for permission sets and five for profiles.
TEST(PermissionRetry, PassesStopAtTheirLimitAndOnlyForSomethingNew) {
    for (const bool profiles : {false, true}) {
        SCOPED_TRACE(profiles ? "profiles" : "permission sets");
        Harness h;
        const auto s = session();
        const std::string type = profiles ? "Profile" : "PermissionSet";
        std::string body;
        // Eight permissions are more than either limit uses up, so a pass is never skipped for
        // want of something to remove.
        for (int i = 0; i < 8; ++i)
            body += "<userPermissions><name>P" + std::to_string(i) + "</name></userPermissions>\n";
        const std::vector<ComponentDifference> rows = {row(type, "R", document(type, body))};
        auto summary = summary_of({result(key(type, "R"), Status::Failed, "Unknown user permission: P0")});
        // P0 is already named in the first result, so the answers begin at P1. For permission
        // sets, pass 1 leaves out P0, pass 2 also P1 and pass 3 also P2; its answer names P3, for
        // which there is no further pass.
        int next = 1;
        h.ports.core->script.single_package_deployment.answer_with(
            [&](const std::vector<ComponentDifference>& sent,
                auto&&...) -> app::ports::PortResult<deployment::single_package::SinglePackageSummary> {
                return package(
                    {result(sent[0].key(), Status::Failed, "Unknown user permission: P" + std::to_string(next++))});
            });
        app::adaptation::UserPermissionCatalogs catalogs;
        domain::NeverCancelled token;
        if (profiles) {
            app::adaptation::retry_rejected_profiles(h.service, *s, rows, summary, domain::DeployMode::BestEffort, {},
                                                     messages_of(summary), catalogs, h.retried, token);
        } else {
            app::adaptation::retry_rejected_permission_sets(h.service, *s, rows, summary,
                                                            domain::DeployMode::BestEffort, {}, messages_of(summary),
                                                            catalogs, h.retried, token);
        }
        // The fake would go on answering, so the count shows that the limit stopped the loop.
        EXPECT_EQ(h.ports.core->script.single_package_deployment.count(), profiles ? 5u : 3u);
        EXPECT_EQ(summary.component_results[0].status, Status::Failed);
        // The full stop after P2 matters: P3 was named by the last answer but not removed, so it
        // must not be in the list. For profiles only the start of the list is checked.
        EXPECT_NE(summary.component_results[0].message.find(profiles ? "userPermissions P0, userPermissions P1"
                                                                     : "P0, P1, P2."),
                  std::string::npos)
            << summary.component_results[0].message;
    }
}

// Each case spoils one condition of an otherwise valid retry, and the result must be no deployment
// and an unchanged summary.
TEST(PermissionRetry, NothingIsSentWhenTheDocumentLacksTheNamedEntriesOrTheGateIsClosed) {
    struct Case {
        std::string name;
        std::string text;
        domain::DeployMode mode;
        bool git_target;
        bool completed;
        bool edited;
    };
    // In the first case the gate is open but the document does not contain Other, so there is
    // nothing to cut. In the other five the document does contain ViewSetup, and the mode, the git
    // target, the incomplete package or the edited row stops the retry.
    const std::vector<Case> cases = {
        {"named permission missing", "Unknown user permission: Other", domain::DeployMode::BestEffort, false, true,
         false},
        {"validate only", "Unknown user permission: ViewSetup", domain::DeployMode::ValidateOnly, false, true, false},
        {"all or nothing", "Unknown user permission: ViewSetup", domain::DeployMode::AllOrNothing, false, true, false},
        {"git target", "Unknown user permission: ViewSetup", domain::DeployMode::BestEffort, true, true, false},
        {"package rejected as a whole", "Unknown user permission: ViewSetup", domain::DeployMode::BestEffort, false,
         false, false},
        {"edited row", "Unknown user permission: ViewSetup", domain::DeployMode::BestEffort, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        SessionOptions options;
        if (c.git_target) options.target = git("/repo");
        const auto s = session(std::move(options));
        std::vector<ComponentDifference> rows = {row("PermissionSet", "PS", document("PermissionSet", kViewSetup))};
        rows[0].edited = c.edited;
        auto summary = summary_of({result(key("PermissionSet", "PS"), Status::Failed, c.text)}, c.completed);
        // The whole summary is compared with this copy, so a note added without a retry would also
        // fail the test.
        const auto before = summary;
        app::adaptation::UserPermissionCatalogs catalogs;
        domain::NeverCancelled token;
        app::adaptation::retry_rejected_permission_sets(h.service, *s, rows, summary, c.mode, {}, messages_of(summary),
                                                        catalogs, h.retried, token);
        EXPECT_EQ(h.ports.core->script.single_package_deployment.count(), 0u);
        EXPECT_EQ(summary, before);
    }
}

// Here the target names a permission that the document lacks, ViewAllData, on which ModifyAllData
// depends. Deciding what to remove takes the target's catalogue, so what happens when that fetch
// fails matters.
TEST(PermissionRetry, DependentPermissionsUseTheCatalogueFetchedOnceAndAFailedFetchIsNotRepeated) {
    Harness h;
    const auto s = session();
    const std::string doc =
        document("PermissionSet", "<userPermissions><name>ModifyAllData</name></userPermissions>\n");
    const std::vector<ComponentDifference> rows = {row("PermissionSet", "A", doc), row("PermissionSet", "B", doc)};
    const std::string text = "Permission ModifyAllData depends on permission(s): ViewAllData";
    auto summary = summary_of({result(key("PermissionSet", "A"), Status::Failed, text),
                               result(key("PermissionSet", "B"), Status::Failed, text)});
    h.ports.schema->script.user_permission_listing.answer(
        std::unexpected(app::WorkflowFailure::operation("describe failed")));
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    app::adaptation::retry_rejected_permission_sets(h.service, *s, rows, summary, domain::DeployMode::BestEffort, {},
                                                    messages_of(summary), catalogs, h.retried, token);
    // Two rows need the catalogue but a failed fetch is made once within the call. Without the
    // catalogue neither row is sent.
    EXPECT_EQ(h.ports.schema->script.user_permission_listing.count(), 1u);
    EXPECT_EQ(h.ports.core->script.single_package_deployment.count(), 0u);

    // The second catalogue knows ModifyAllData but not ViewAllData, so the target cannot meet the
    // dependency and both rows can be trimmed.
    metadata::adaptation::user_permission_filter::UserPermissionCatalog catalog;
    catalog.names = {"PermissionsModifyAllData"};
    h.ports.schema->script.user_permission_listing.answer(catalog);
    h.ports.core->script.single_package_deployment.answer(
        package({result(key("PermissionSet", "A"), Status::Succeeded, ""),
                 result(key("PermissionSet", "B"), Status::Succeeded, "")}));
    // The first call left the summary as it was, so both failures are still there to be retried.
    // The catalogs object is the same one too, and the second fetch shows that a failure is not
    // stored in it.
    app::adaptation::retry_rejected_permission_sets(h.service, *s, rows, summary, domain::DeployMode::BestEffort, {},
                                                    messages_of(summary), catalogs, h.retried, token);
    EXPECT_EQ(h.ports.schema->script.user_permission_listing.count(), 2u);
    // Rows that need a retry in the same pass travel together: one deployment with two rows.
    ASSERT_EQ(h.ports.core->script.single_package_deployment.count(), 1u);
    EXPECT_EQ(std::get<0>(h.ports.core->script.single_package_deployment.calls()[0]).size(), 2u);
}

// One key has two results, a success followed by a failure. The merge must go to the failed entry,
// not to the first entry with that key.
TEST(PermissionRetry, TheFailedResultThatChoseTheRowIsTheOneReplaced) {
    Harness h;
    const auto s = session();
    const std::vector<ComponentDifference> rows = {row("PermissionSet", "PS", document("PermissionSet", kViewSetup))};
    auto summary =
        summary_of({result(key("PermissionSet", "PS"), Status::Succeeded, "Earlier."),
                    result(key("PermissionSet", "PS"), Status::Failed, "Unknown user permission: ViewSetup")});
    h.ports.core->script.single_package_deployment.answer(
        package({result(key("PermissionSet", "PS"), Status::Succeeded, "")}));
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    // The map is written out because messages_of would keep "Earlier." for this key, and that text
    // names nothing to remove.
    app::adaptation::retry_rejected_permission_sets(
        h.service, *s, rows, summary, domain::DeployMode::BestEffort, {},
        {{key("PermissionSet", "PS"), "Unknown user permission: ViewSetup"}}, catalogs, h.retried, token);
    EXPECT_EQ(summary.component_results[0].message, "Earlier.");
    EXPECT_EQ(summary.component_results[1].status, Status::Succeeded);
}

// When the port gives an error instead of a summary there is no new outcome to merge, so the
// failure from the first deployment stays exactly as it was, without a retry sentence.
TEST(PermissionRetry, APortFailureEndsTheCallAndKeepsTheResults) {
    Harness h;
    const auto s = session();
    const std::vector<ComponentDifference> rows = {row("PermissionSet", "PS", document("PermissionSet", kViewSetup))};
    auto summary =
        summary_of({result(key("PermissionSet", "PS"), Status::Failed, "Unknown user permission: ViewSetup")});
    const auto before = summary;
    h.ports.core->script.single_package_deployment.answer(std::unexpected(app::WorkflowFailure::cancelled()));
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    app::adaptation::retry_rejected_permission_sets(h.service, *s, rows, summary, domain::DeployMode::BestEffort, {},
                                                    messages_of(summary), catalogs, h.retried, token);
    EXPECT_EQ(summary, before);
}

// Four failed rows show who joins the group retry. A and B carry the marker sentence, C has a
// specific reason, and D carries the marker but is not deployable. Two rows are sent.
TEST(UnexpectedErrorRetry, GroupThenAdviceWhenTheSettingIsOff) {
    Harness h;
    const auto s = session();
    std::vector<ComponentDifference> rows = {row("ApexClass", "A", "a"), row("ApexClass", "B", "b"),
                                             row("ApexClass", "C", "c"), row("ApexClass", "D", "d")};
    // A tracking-only row is not sent to the target, whatever its message says.
    rows[3].deploy_scope = domain::MetadataDeployScope::TrackingOnly;
    // The marker is found anywhere in the message: it opens A's text and stands after other words
    // in B's.
    auto summary = summary_of({result(key("ApexClass", "A"), Status::Failed, "An unexpected error occurred. Boom"),
                               result(key("ApexClass", "B"), Status::Failed, "x An unexpected error occurred."),
                               result(key("ApexClass", "C"), Status::Failed, "Named reason"),
                               result(key("ApexClass", "D"), Status::Failed, "An unexpected error occurred.")});
    h.ports.core->script.single_package_deployment.answer(package(
        {result(key("ApexClass", "A"), Status::Failed, "Boom"), result(key("ApexClass", "B"), Status::Succeeded, "")}));
    domain::NeverCancelled token;
    const auto sent = app::adaptation::retry_unexpected_errors(
        h.service, *s, rows, summary, domain::DeployMode::BestEffort, messages_of(summary), h.retried, token);
    // The size of the group is returned because the retry of single rows takes it as an argument.
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(std::get<0>(h.ports.core->script.single_package_deployment.calls()[0]).size(), 2u);
    // The port sent no text for B, so the retry sentence stands alone. For A the port's "Boom" is
    // first closed with a full stop.
    EXPECT_EQ(
        summary.component_results[1].message,
        "Retried without the components the target gave a specific reason for, after Salesforce unexpected error.");
    EXPECT_EQ(summary.component_results[0].message,
              "Boom. Retried without the components the target gave a specific reason for, after Salesforce unexpected "
              "error.");
    EXPECT_EQ(summary.component_results[2].message, "Named reason");

    // A still failing with the marker would be retried alone; with the setting off it gets the advice.
    summary.component_results[0].message = "Boom An unexpected error occurred.";
    app::adaptation::retry_unexpected_errors_isolated(h.service, *s, rows, summary, domain::DeployMode::BestEffort,
                                                      sent, h.retried, token);
    EXPECT_EQ(summary.component_results[0].message,
              "Boom An unexpected error occurred. Turn on Retry rows alone after a Salesforce unexpected error in the "
              "Quillary settings and compare again to send such a row on its own.");
    // D was no candidate for a retry, so it does not get the advice either.
    EXPECT_EQ(summary.component_results[3].message, "An unexpected error occurred.");
}

// A profile that its own retry trimmed and that then failed with the unexpected error goes out
// trimmed again, never with what the target refused, and keeps its notes; so does a row carrying a
// pre-deploy note.
TEST(UnexpectedErrorRetry, SendsTheLatestDocumentAndKeepsTheRowsNotes) {
    // Three deployments follow one another: the profile's own retry, the group of both rows, and
    // the class alone. The retried object of the harness carries documents and notes from one to
    // the next and so has to be the same in each call.
    Harness h;
    SessionOptions options;
    options.retry_alone = true;
    const auto s = session(std::move(options));
    const ComponentKey admin = key("Profile", "Admin");
    const ComponentKey apex = key("ApexClass", "A");
    const std::vector<ComponentDifference> rows = {
        row("Profile", "Admin", document("Profile", kViewSetup + kFooAccess)), row("ApexClass", "A", "a")};
    const Messages pre_notes = {{admin, "Kept 1 of 2 component references."}};
    // The notes are recorded before any retry, as a new result replaces the old message and would
    // otherwise lose them.
    h.retried.add_notes(pre_notes);
    h.retried.add_notes({{apex, "Pass note."}});
    auto summary = summary_of({result(admin, Status::Failed, "Unknown user permission: ViewSetup"),
                               result(apex, Status::Failed, "An unexpected error occurred. Pass note.")});
    // The answers are queued in the order of the three deployments. The profile fails with the
    // marker, then succeeds in the group, where the class fails once more; the class finally
    // succeeds alone.
    h.ports.core->script.single_package_deployment.answer(
        package({result(admin, Status::Failed, "An unexpected error occurred.")}));
    h.ports.core->script.single_package_deployment.answer(
        package({result(admin, Status::Succeeded, "Deployed."),
                 result(apex, Status::Failed, "An unexpected error occurred.")}));
    h.ports.core->script.single_package_deployment.answer(package({result(apex, Status::Succeeded, "Ok")}));
    app::adaptation::UserPermissionCatalogs catalogs;
    domain::NeverCancelled token;
    app::adaptation::retry_rejected_profiles(h.service, *s, rows, summary, domain::DeployMode::BestEffort, pre_notes,
                                             messages_of(summary), catalogs, h.retried, token);
    const std::string note =
        "Kept 1 of 2 component references. Retry of this Profile without the reference(s) the target named: left out "
        "after the target named them: userPermissions ViewSetup.";
    // The pre-deploy note and the retry sentence follow the new failure text. That text now has
    // the marker, which makes the profile a candidate for the group.
    EXPECT_EQ(summary.component_results[0].message, "An unexpected error occurred. " + note);

    // The messages are copied afresh here. The earlier copy would still show the refusal of
    // ViewSetup and not the unexpected error.
    const auto sent = app::adaptation::retry_unexpected_errors(
        h.service, *s, rows, summary, domain::DeployMode::BestEffort, messages_of(summary), h.retried, token);
    EXPECT_EQ(sent, 2u);
    app::adaptation::retry_unexpected_errors_isolated(h.service, *s, rows, summary, domain::DeployMode::BestEffort,
                                                      sent, h.retried, token);
    const auto calls = h.ports.core->script.single_package_deployment.calls();
    ASSERT_EQ(calls.size(), 3u);
    const auto& group = std::get<0>(calls[1]);
    ASSERT_EQ(group.size(), 2u);
    // The rows vector is const and still contains ViewSetup, so the trimmed document can only have
    // come from the retried object.
    EXPECT_EQ(group[0].source.document, document("Profile", kFooAccess));
    EXPECT_EQ(group[1].source.document, "a");
    const auto& alone = std::get<0>(calls[2]);
    ASSERT_EQ(alone.size(), 1u);
    // The profile succeeded in the group, so only the class is left to be sent alone.
    EXPECT_EQ(alone[0].key(), apex);
    // The sentences stand in the order of events: the port's text, the pre-deploy note, the
    // profile retry, the group retry. The pre-deploy note appears once, although it was given both
    // to the retried object and to the profile retry.
    EXPECT_EQ(summary.component_results[0],
              result(admin, Status::Succeeded,
                     "Deployed. " + note +
                         " Retried without the components the target gave a specific reason for, after Salesforce "
                         "unexpected error."));
    // Of the two unexpected-error retries only the last is mentioned: the sentence about the group
    // is gone, while the row's own note stays.
    EXPECT_EQ(summary.component_results[1],
              result(apex, Status::Succeeded, "Ok Pass note. Retried alone, after Salesforce unexpected error."));
}

// Two calls on one summary differ only in the group size they are given. With 1 nothing is sent;
// with 2 the rows go out one by one until the token is cancelled.
TEST(UnexpectedErrorRetry, AloneRetriesStopAtCancellationAndASingleGroupRowGetsNothing) {
    Harness h;
    SessionOptions options;
    options.retry_alone = true;
    const auto s = session(std::move(options));
    const std::vector<ComponentDifference> rows = {row("ApexClass", "A", "a"), row("ApexClass", "B", "b")};
    auto summary = summary_of({result(key("ApexClass", "A"), Status::Failed, "An unexpected error occurred."),
                               result(key("ApexClass", "B"), Status::Failed, "An unexpected error occurred.")});
    testing::TestToken token;
    h.ports.core->script.single_package_deployment.answer_with(
        [&](const std::vector<ComponentDifference>& sent,
            auto&&...) -> app::ports::PortResult<deployment::single_package::SinglePackageSummary> {
            // Cancelling while A is being answered puts the check between two rows to the test:
            // A's result is still merged, and B is not started.
            token.cancel();
            return package({result(sent[0].key(), Status::Succeeded, "Ok")});
        });
    // A group of one was already a retry of that row alone, so sending it again would only repeat
    // the same package.
    app::adaptation::retry_unexpected_errors_isolated(h.service, *s, rows, summary, domain::DeployMode::BestEffort, 1,
                                                      h.retried, token);
    EXPECT_EQ(h.ports.core->script.single_package_deployment.count(), 0u);
    app::adaptation::retry_unexpected_errors_isolated(h.service, *s, rows, summary, domain::DeployMode::BestEffort, 2,
                                                      h.retried, token);
    // The count covers both calls, so the single deployment belongs to the second one.
    EXPECT_EQ(h.ports.core->script.single_package_deployment.count(), 1u);
    EXPECT_EQ(summary.component_results[0].message, "Ok. Retried alone, after Salesforce unexpected error.");
    // B was passed over because of the cancellation and keeps its message, without a retry
    // sentence and without advice.
    EXPECT_EQ(summary.component_results[1].message, "An unexpected error occurred.");
}

// A row whose own retry was left to the org has no known outcome, whatever its text says: the
// unexpected-error retries neither send it again, together or alone, nor advise sending it alone. The
// other rows are retried as before.
TEST(UnexpectedErrorRetry, ARowWhoseRetryWasLeftToTheOrgIsNotSentAgain) {
    const std::string may_still_apply =
        "The Salesforce CLI's answer to the deployment gave no outcome (it was ended by a signal); the org may have "
        "applied this deployment or may still apply it.";
    // The setting decides what happens to A and B after the group. For Sales the outcome must be
    // the same either way.
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "rows retried alone" : "rows not retried alone");
        Harness h;
        SessionOptions options;
        options.retry_alone = alone;
        const auto s = session(std::move(options));
        const ComponentKey sales = key("PermissionSet", "Sales");
        const ComponentKey a = key("ApexClass", "A");
        const ComponentKey b = key("ApexClass", "B");
        const std::vector<ComponentDifference> rows = {
            row("PermissionSet", "Sales", document("PermissionSet", kViewSetup + kFooAccess)),
            row("ApexClass", "A", "a"), row("ApexClass", "B", "b")};
        // The message for Sales names a permission and also contains the marker, so by its text
        // alone it would qualify for both kinds of retry.
        auto summary = summary_of(
            {result(sales, Status::Failed, "Unknown user permission: ViewSetup. An unexpected error occurred."),
             result(a, Status::Failed, "An unexpected error occurred."),
             result(b, Status::Failed, "An unexpected error occurred.")});
        // An answer with no results and not completed, but with a text saying that the org may
        // still apply the package. This is neither a success nor a refusal.
        deployment::single_package::SinglePackageSummary left = package({}, false);
        left.may_still_apply = may_still_apply;
        // The queue serves Sales' own retry, then the group of A and B, then A alone and B alone.
        // The last two answers are not used when the setting is off.
        h.ports.core->script.single_package_deployment.answer(left);
        h.ports.core->script.single_package_deployment.answer(
            package({result(a, Status::Failed, "An unexpected error occurred."),
                     result(b, Status::Failed, "An unexpected error occurred.")}));
        h.ports.core->script.single_package_deployment.answer(package({result(a, Status::Succeeded, "Ok")}));
        h.ports.core->script.single_package_deployment.answer(package({result(b, Status::Succeeded, "Ok")}));
        app::adaptation::UserPermissionCatalogs catalogs;
        domain::NeverCancelled token;
        app::adaptation::retry_rejected_permission_sets(h.service, *s, rows, summary, domain::DeployMode::BestEffort,
                                                        {}, messages_of(summary), catalogs, h.retried, token);
        // The old message stays and the uncertainty is added to it. The row remains Failed, and
        // the marker is still in its text.
        const std::string sales_message =
            "Unknown user permission: ViewSetup. An unexpected error occurred. " + may_still_apply;
        ASSERT_EQ(summary.component_results[0], result(sales, Status::Failed, sales_message));

        // The message would let Sales in, so the retried object has to be what keeps it out. The
        // group is therefore 2 and not 3.
        const auto sent = app::adaptation::retry_unexpected_errors(
            h.service, *s, rows, summary, domain::DeployMode::BestEffort, messages_of(summary), h.retried, token);
        EXPECT_EQ(sent, 2u);
        app::adaptation::retry_unexpected_errors_isolated(h.service, *s, rows, summary, domain::DeployMode::BestEffort,
                                                          sent, h.retried, token);
        const auto calls = h.ports.core->script.single_package_deployment.calls();
        // One retry of Sales and one group make two calls; sending A and B alone brings them to
        // four.
        ASSERT_EQ(calls.size(), alone ? 4u : 2u);
        // Call 0 is Sales' own retry and is skipped; no later call may contain that row.
        for (std::size_t i = 1; i < calls.size(); ++i) {
            for (const auto& sent_row : std::get<0>(calls[i])) EXPECT_NE(sent_row.key(), sales);
        }
        EXPECT_EQ(std::get<0>(calls[1]).size(), 2u);
        // Compared a second time after the later retries, to show that they added neither a
        // sentence nor advice.
        EXPECT_EQ(summary.component_results[0], result(sales, Status::Failed, sales_message));
        if (!alone) {
            EXPECT_THAT(summary.component_results[1].message, ::testing::HasSubstr("Turn on Retry rows alone"));
        }
    }
}

// The row has the marker and the mode allows retries, but the package did not complete. The
// returned 0 tells the caller that no group was sent.
TEST(UnexpectedErrorRetry, ClosedGateSendsNothing) {
    Harness h;
    const auto s = session();
    const std::vector<ComponentDifference> rows = {row("ApexClass", "A", "a")};
    auto summary = summary_of({result(key("ApexClass", "A"), Status::Failed, "An unexpected error occurred.")}, false);
    domain::NeverCancelled token;
    EXPECT_EQ(app::adaptation::retry_unexpected_errors(h.service, *s, rows, summary, domain::DeployMode::BestEffort,
                                                       messages_of(summary), h.retried, token),
              0u);
    EXPECT_EQ(h.ports.core->script.single_package_deployment.count(), 0u);
}

// Billing should have been created by this run and failed, so the group that names it failed too.
// The retry sends the group with the members that do exist, here Audit.
TEST(PermissionSetGroupRetry, SendsTheGroupWithoutTheFailedMember) {
    Harness h;
    const auto s = session();
    const std::string doc =
        document("PermissionSetGroup",
                 "    <permissionSets>Audit</permissionSets>\n    <permissionSets>Billing</permissionSets>\n");
    const std::vector<ComponentDifference> rows = {row("PermissionSetGroup", "G", doc)};
    // What happened to Billing is read from its result: it has no row here. The change kind Add
    // marks it as new, and the target names passed below do not contain it.
    auto summary = summary_of({result(key("PermissionSet", "Billing"), Status::Failed, "No.", ChangeKind::Add),
                               result(key("PermissionSetGroup", "G"), Status::Failed, "Unknown Billing")});
    h.ports.core->script.single_package_deployment.answer(
        package({result(key("PermissionSetGroup", "G"), Status::Succeeded, "")}));
    domain::NeverCancelled token;
    app::adaptation::retry_rejected_permission_set_groups(h.service, *s, rows, summary, domain::DeployMode::BestEffort,
                                                          {"Audit"}, h.retried, token);
    ASSERT_EQ(h.ports.core->script.single_package_deployment.count(), 1u);
    EXPECT_EQ(std::get<0>(h.ports.core->script.single_package_deployment.calls()[0])[0].source.document,
              document("PermissionSetGroup", "    <permissionSets>Audit</permissionSets>\n"));
    // The port's text is empty, so the message is the retry sentence followed by the count: two
    // members, one left out, one kept.
    EXPECT_EQ(
        summary.component_results[1].message,
        "Retried this Permission Set Group without the Permission Set(s) that did not deploy in this run: Kept 1 of "
        "2 permission sets in this group; 1 left out: Billing.");
    EXPECT_EQ(summary.component_results[1].status, Status::Succeeded);
}

// Care was missing when the group was first sent but was created by its own retry afterwards. The
// group can now succeed as it is, so it is sent again without losing a member.
TEST(PermissionSetGroupRetry, AMemberCreatedOnItsOwnRetryStays) {
    Harness h;
    const auto s = session();
    const std::string doc = document("PermissionSetGroup", "    <permissionSets>Care</permissionSets>\n");
    const std::vector<ComponentDifference> rows = {row("PermissionSetGroup", "G", doc)};
    // The sentence in Care's message is the only trace of its earlier retry in this test, as
    // nothing was recorded in the retried object. Changing that wording can therefore change what
    // the group's note says.
    auto summary = summary_of(
        {result(key("PermissionSet", "Care"), Status::Succeeded,
                "Retry of this Permission Set without the reference(s) the target named: x.", ChangeKind::Add),
         result(key("PermissionSetGroup", "G"), Status::Failed, "Unknown Care")});
    h.ports.core->script.single_package_deployment.answer(
        package({result(key("PermissionSetGroup", "G"), Status::Succeeded, "")}));
    domain::NeverCancelled token;
    // The target names are empty because they were listed before the run. Care counts as present
    // on the strength of its result alone.
    app::adaptation::retry_rejected_permission_set_groups(h.service, *s, rows, summary, domain::DeployMode::BestEffort,
                                                          {}, h.retried, token);
    EXPECT_EQ(summary.component_results[1].message,
              "Retried this Permission Set Group without the Permission Set(s) that did not deploy in this run: no "
              "reference was left out; Care deployed on its own retry in this run.");
}

// A definition that deployed is still sent again when a field it uses failed to be created. If
// that second attempt is rejected, the first success stands and the rejection is only noted.
TEST(ContextDefinitionRetry, LeavesOutAFieldThatFailedToBeCreatedAndNotesARejectedSucceededRow) {
    Harness h;
    const auto s = session();
    const std::string original =
        document("ContextDefinition",
                 "    <contextNodeMappings>\n        <object>Invoice__c</object>\n"
                 "        <contextAttrHydrationDetails>\n            <objectName>Invoice__c</objectName>\n"
                 "            <queryAttribute>Total__c</queryAttribute>\n        </contextAttrHydrationDetails>\n"
                 "    </contextNodeMappings>\n");
    const std::vector<ComponentDifference> rows = {row("ContextDefinition", "Ctx", original)};
    // The field's result gives the key Invoice__c.Total__c, which matches the objectName and
    // queryAttribute of the block in the document.
    auto summary =
        summary_of({result(key("CustomField", "Invoice__c.Total__c"), Status::Failed, "No.", ChangeKind::Add),
                    result(key("ContextDefinition", "Ctx"), Status::Succeeded, "Deployed.")});
    h.ports.core->script.single_package_deployment.answer(
        package({result(key("ContextDefinition", "Ctx"), Status::Failed, "Field Other__c does not exist")}));
    domain::NeverCancelled token;
    // The retry starts from the original document passed here by key, and applies to it what has
    // to be left out.
    app::adaptation::retry_rejected_context_definitions(h.service, *s, rows, summary, domain::DeployMode::BestEffort,
                                                        {}, {}, {{key("ContextDefinition", "Ctx"), original}},
                                                        messages_of(summary), {}, h.retried, token);
    // The rejection names Other__c, which is nowhere in the document. There is nothing new to
    // remove, so no second pass follows.
    ASSERT_EQ(h.ports.core->script.single_package_deployment.count(), 1u);
    // The block for the field is cut, while the mapping around it stays because its object did not
    // fail.
    EXPECT_EQ(std::get<0>(h.ports.core->script.single_package_deployment.calls()[0])[0].source.document,
              document("ContextDefinition",
                       "    <contextNodeMappings>\n        <object>Invoice__c</object>\n    </contextNodeMappings>\n"));
    const auto& merged = summary.component_results[1];
    // The earlier deployment is in force on the target, so the row must not be turned into a
    // failure by a retry that changed nothing.
    EXPECT_EQ(merged.status, Status::Succeeded);
    // The document has one field reference and one object mapping. The field went, which gives 0
    // of 1 and 1 of 1.
    EXPECT_EQ(
        merged.message,
        "Deployed. Kept 0 of 1 field references and 1 of 1 object mappings in this context; 1 left out: "
        "Invoice__c.Total__c. Retry of this Context Definition without the references that did not deploy in this "
        "run or that the target named was rejected: Field Other__c does not exist");
}

// Each answer names the next field, as in the permission retries, and the limit here is three
// passes. The first failure gives a bare column name and the later ones an object with its field;
// both forms have to be recognised.
TEST(ContextDefinitionRetry, NamedReferencesOfAFailedRowAndAtMostThreePasses) {
    Harness h;
    const auto s = session();
    std::string body = "    <contextNodeMappings>\n        <object>Account</object>\n";
    // Five fields are more than three passes can remove, so the limit is what ends the loop and
    // not an empty document.
    for (int i = 0; i < 5; ++i) {
        body += "        <contextAttrHydrationDetails><objectName>Account</objectName><queryAttribute>F" +
                std::to_string(i) + "__c</queryAttribute></contextAttrHydrationDetails>\n";
    }
    body += "    </contextNodeMappings>\n";
    const std::string original = document("ContextDefinition", body);
    const std::vector<ComponentDifference> rows = {row("ContextDefinition", "Ctx", original)};
    auto summary = summary_of({result(key("ContextDefinition", "Ctx"), Status::Failed, "No such column 'F0__c'")});
    // F0__c is named by the first result, so the answers go on from F1__c.
    int next = 1;
    h.ports.core->script.single_package_deployment.answer_with(
        [&](const std::vector<ComponentDifference>& sent,
            auto&&...) -> app::ports::PortResult<deployment::single_package::SinglePackageSummary> {
            return package({result(sent[0].key(), Status::Failed,
                                   "Field Account.F" + std::to_string(next++) + "__c is not valid")});
        });
    domain::NeverCancelled token;
    app::adaptation::retry_rejected_context_definitions(
        h.service, *s, rows, summary, domain::DeployMode::BestEffort, {}, {},
        {{key("ContextDefinition", "Ctx"), original}}, messages_of(summary),
        {{key("ContextDefinition", "Ctx"), "Release version 66.0 rewritten to the target's 65.0."}}, h.retried, token);
    EXPECT_EQ(h.ports.core->script.single_package_deployment.count(), 3u);
    // The third document lacks F0__c, F1__c and F2__c. F3__c is named only in the answer to it and
    // is therefore still present.
    const auto last = std::get<0>(h.ports.core->script.single_package_deployment.calls()[2])[0].source.document;
    EXPECT_EQ(last.find("F0__c"), std::string::npos);
    EXPECT_EQ(last.find("F2__c"), std::string::npos);
    EXPECT_NE(last.find("F3__c"), std::string::npos);
    // The start of the message fixes the order: the last answer's text, the release version note
    // from before the deploy, then the retry sentence. What follows is not compared.
    EXPECT_EQ(
        summary.component_results[0].message.rfind("Field Account.F3__c is not valid Release version 66.0 rewritten to "
                                                   "the target's 65.0. Retry of this Context Definition",
                                                   0),
        0u)
        << summary.component_results[0].message;
}

// Only the source endpoint is changed to git. The mode, the completed package and the failed
// object are as an org source would have them, and no deployment is made.
TEST(ContextDefinitionRetry, AGitSourceSendsNothing) {
    Harness h;
    SessionOptions options;
    options.source = git("/repo");
    const auto s = session(std::move(options));
    const std::vector<ComponentDifference> rows = {row("ContextDefinition", "Ctx", document("ContextDefinition", ""))};
    auto summary = summary_of({result(key("CustomObject", "Invoice__c"), Status::Failed, "No.", ChangeKind::Add)});
    domain::NeverCancelled token;
    app::adaptation::retry_rejected_context_definitions(
        h.service, *s, rows, summary, domain::DeployMode::BestEffort, {}, {},
        {{key("ContextDefinition", "Ctx"), rows[0].source.document}}, {}, {}, h.retried, token);
    EXPECT_EQ(h.ports.core->script.single_package_deployment.count(), 0u);
}

}  // namespace
}  // namespace ambrel::adaptation_tests
