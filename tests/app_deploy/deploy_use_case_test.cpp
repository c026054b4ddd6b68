/*
 * Runs the deploy use case against scripted ports and a recording adaptation, and pins which steps
 * run, in what order, and what the caller gets back. A deploy scenario builds its own fixture,
 * installs the port answers, opens a session over its rows and calls deploy, then compares the
 * returned summary or failure with the calls the fixture recorded. Records go to the target first,
 * the metadata package follows, then come the retries and the permission transfer; much of the
 * code interrupts that chain at a chosen point. Closer lambdas stand in for the session's cleanup
 * and tokens for cancellation, so the tests show which results survive when either one interferes.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "app/deploy/deploy_use_case.hpp"
#include "deploy_fixture.hpp"
#include "support/test_paths.hpp"

namespace ambrel::deploy_tests {
namespace {

using Summary = deployment::DeploymentSummary;

// Fills in the definition and leaves the other members at their defaults. Tests install it as the
// parse answer, after which the use case goes on to list the target's versions of the model's
// expression set.
testing::RecordingDeployAdaptation::Model model_with_definition() {
    data::bundles::document::ModelDocument model;
    model.definition = "<definition/>";
    return model;
}

// A group pass that fails every group row with `message` and takes it out of the package.
std::function<app::ports::PortResult<app::deploy::PermissionSetGroupFiltering>(std::vector<ComponentDifference>&)>
failing_groups(std::string message) {
    // The message is captured by value because the returned function outlives this call and its
    // parameter.
    return [message](std::vector<ComponentDifference>& rows) {
        app::deploy::PermissionSetGroupFiltering record;
        // The predicate does two jobs: it picks the rows to erase and records a failure for each
        // one. That works because erase_if calls it exactly once per element, so a group row
        // yields one failure and no more.
        std::erase_if(rows, [&](const ComponentDifference& r) {
            // Rows of other types stay in the package untouched. With a group Ops and a field
            // Account.Rating__c, the field is the one row left.
            if (r.key().metadata_type != wire("PermissionSetGroup")) return false;
            record.failed.push_back({r.key(), message, r.change, ComponentDeploymentStatus::Failed});
            return true;
        });
        // The pass itself answers with success even though it failed rows; the failures travel
        // inside the record. That leaves the choice between ending the deploy and reporting single
        // rows to the use case, which decides by deploy mode.
        return app::ports::PortResult<app::deploy::PermissionSetGroupFiltering>(record);
    };
}

// Gives the braced lists at the call sites a concrete type and turns them into the success side of
// a port result. The scripted lambdas that return it also get their deduced return type from here.
app::ports::PortResult<std::vector<deployment::RecordRowOutcome>> outcomes(
    std::vector<deployment::RecordRowOutcome> values) {
    return values;
}

// Table test of the rules that accept or refuse a mode. A refused case has to fail with the exact
// validation failure, leave the org listing and the adaptation untouched, and still close the
// session; an accepted case has to deploy to the end.
TEST(DeployModeRules, RefuseBeforeAnyPortCall) {
    auto bundle = row(MetadataType::ProductBundle, "Bike", ChangeKind::Add, MetadataDeployScope::Records);
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    struct Case {
        std::string name;
        SessionSpec spec;
        app::compare::SelectedKeys selected;
        DeployMode mode;
        // Empty means that the deploy must be accepted; otherwise it holds the full text of the
        // expected refusal.
        std::optional<std::string> refusal;
    };
    // Shared by several cases whose session holds just the field row. The bundle key then matches
    // no row, and the production allowed case shows that such a key does not stop a deploy.
    const app::compare::SelectedKeys both{bundle.key(), field.key()};
    std::vector<Case> cases;
    cases.push_back({"production best effort",
                     {.rows = {field}, .target_class = app::TargetOrgClass::Production},
                     both,
                     DeployMode::BestEffort,
                     std::string(app::deploy::kProductionBestEffortRefusal)});
    // Same rows, target and mode as the case before, so the flag on the session is what turns the
    // refusal into an accepted deploy.
    cases.push_back(
        {"production allowed",
         {.rows = {field}, .target_class = app::TargetOrgClass::Production, .allow_best_effort_on_production = true},
         both,
         DeployMode::BestEffort,
         std::nullopt});
    // An unconfirmed class does not count as production here: Best Effort goes through without the
    // flag.
    cases.push_back({"unconfirmed class",
                     {.rows = {field}, .target_class = app::TargetOrgClass::Unconfirmed},
                     both,
                     DeployMode::BestEffort,
                     std::nullopt});
    // The bundle is a Records row and it is selected, which Validate Only refuses.
    cases.push_back({"records in validate",
                     {.rows = {bundle, field}},
                     both,
                     DeployMode::ValidateOnly,
                     std::string(app::deploy::kRecordsNeedBestEffort)});
    // The session still holds the bundle row, but the selection leaves it out. The records rule
    // therefore has to look at what was selected, not at what the comparison contains.
    cases.push_back(
        {"records unselected", {.rows = {bundle, field}}, {field.key()}, DeployMode::AllOrNothing, std::nullopt});
    // The only case with a repository as its target. Its one row is a plain field, so the refusal
    // comes from pairing a repository with Validate Only and not from the records rule.
    cases.push_back({"validate to git",
                     {.rows = {field}, .target = repository("/repos/app", "main")},
                     both,
                     DeployMode::ValidateOnly,
                     std::string(app::deploy::kGitValidateRefusal)});
    // Taken by non-const reference because the session spec is moved out of the case further down.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployFixture fixture;
        fixture.ports.git->script.git_commit.answer_with(
            [](const endpoint::DeployEndpoint&, const std::vector<ComponentDifference>& rows,
               const app::ports::ContainerDocuments&, const std::string&, const std::optional<std::string>&,
               const domain::CancellationToken&) {
                deployment::git_deploy::GitDeploySummary summary{"abc123", {}, {}};
                for (const auto& r : rows)
                    summary.results.push_back({r.key(), "", r.change, ComponentDeploymentStatus::Succeeded});
                return app::ports::PortResult<deployment::git_deploy::GitDeploySummary>(summary);
            });
        bool closed = false;
        // The closer writes through a reference to the local flag, which is declared before the
        // session and so outlives it within the iteration.
        c.spec.closer = [&closed]() -> std::expected<void, WorkflowFailure> {
            closed = true;
            return {};
        };
        // Moves the spec alone; name, selection, mode and refusal stay in the case and are still
        // read below.
        auto session = session_of(std::move(c.spec));
        auto result = fixture.service().deploy(*session, c.selected, FlsMode::None, std::nullopt, c.mode, std::nullopt,
                                               fixture.never);
        // Checked ahead of the branch because the session has to be closed whether the deploy was
        // refused or ran.
        EXPECT_TRUE(closed);
        if (c.refusal) {
            ASSERT_FALSE(result);
            // Compares the whole failure, so a right text under another failure kind does not
            // pass.
            EXPECT_EQ(result.error(), WorkflowFailure::single(FailureKind::Validation, *c.refusal));
            // Together with the empty adaptation log this pins that the rule is applied before the
            // target is looked up or a filter pass starts.
            EXPECT_EQ(fixture.ports.core->script.org_alias_listing.count(), 0u);
            EXPECT_TRUE(fixture.adaptation->log().empty());
        } else {
            // The condition guards the error access: reading the error of a result that holds a
            // value is undefined behaviour.
            EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().detail_text());
        }
    }
}

// Checks the prerequisite rule by itself, without a deploy. A field needs its object selected when
// the session holds that object as an Add row. Of the four fields in the first call, those of
// Zeta__c and Alpha__mdt are reported, while Beta__c and Gamma__c are not.
TEST(DeployObjectPrerequisites, NewObjectsMustBeSelectedWithTheirFields) {
    auto created = row(MetadataType::CustomObject, "Zeta__c", ChangeKind::Add);
    // A custom metadata type counts as an object for this rule just as a custom object does.
    auto second = row(MetadataType::CustomMetadataType, "Alpha__mdt", ChangeKind::Add);
    // An Update row means that the target already has the object, so its new field may travel
    // without it.
    auto existing = row(MetadataType::CustomObject, "Beta__c", ChangeKind::Update);
    auto zeta_field = row(MetadataType::CustomField, "Zeta__c.Size__c", ChangeKind::Add);
    auto alpha_field = row(MetadataType::CustomField, "Alpha__mdt.Size__c", ChangeKind::Add);
    auto beta_field = row(MetadataType::CustomField, "Beta__c.Size__c", ChangeKind::Add);
    // No row of the session describes Gamma__c, so the rule has nothing to demand and lets the
    // field pass.
    auto lonely_field = row(MetadataType::CustomField, "Gamma__c.Size__c", ChangeKind::Add);
    auto session = session_of({.rows = {created, second, existing, zeta_field, alpha_field, beta_field, lonely_field}});

    auto refused = app::deploy::validate_object_prerequisites(
        *session, {zeta_field.key(), alpha_field.key(), beta_field.key(), lonely_field.key()});
    ASSERT_FALSE(refused);
    // Both missing objects end up in one message, in name order: Alpha__mdt comes before Zeta__c
    // although the rows and the selection name Zeta__c first.
    EXPECT_EQ(refused.error(), WorkflowFailure::single(
                                   FailureKind::Validation,
                                   "Missing target object 'Alpha__mdt': select its object row or deselect its fields. "
                                   "Missing target object 'Zeta__c': select its object row or deselect its fields."));
    // Adding the two object rows to the selection clears the refusal. Beta__c is still not
    // selected, which confirms that an existing object is no prerequisite.
    EXPECT_TRUE(app::deploy::validate_object_prerequisites(
                    *session, {zeta_field.key(), created.key(), alpha_field.key(), second.key(), beta_field.key()})
                    .has_value());
}

// Every step of a Best Effort deploy with bundle, model and metadata rows, in order.
TEST(DeployUseCase, BestEffortRunsEveryStepInOrder) {
    DeployFixture fixture;
    const auto group = wire("PermissionSetGroup");
    auto field = row(MetadataType::CustomField, "Account.Rating__c", ChangeKind::Add);
    auto psg = row(group, "Ops");
    auto bundle = row(MetadataType::ProductBundle, "Bike", ChangeKind::Add, MetadataDeployScope::Records, "<bike/>");
    auto model =
        row(MetadataType::ConstraintModel, "Pricing", ChangeKind::Add, MetadataDeployScope::Records, "<model/>");
    // Selected like the others, yet expected in neither the package nor the results, since it
    // carries no change and no permission mode is chosen.
    auto unchanged = row(MetadataType::CustomObject, "Account", ChangeKind::NoChange);
    bool closed = false;
    auto session = session_of(
        {.rows = {field, psg, bundle, model, unchanged}, .closer = [&closed]() -> std::expected<void, WorkflowFailure> {
             closed = true;
             return {};
         }});

    // The record has to outlive the filter pass: its note is added to the group's result after the
    // package ran, and Base has to arrive at the group retry as the name checked below.
    fixture.adaptation->on_permission_set_groups = [&](std::vector<ComponentDifference>&) {
        app::deploy::PermissionSetGroupFiltering record;
        record.notes[psg.key()] = "Group trimmed.";
        record.target_names = {"Base"};
        record.allowed_names = {"Base"};
        return app::ports::PortResult<app::deploy::PermissionSetGroupFiltering>(record);
    };
    fixture.adaptation->on_parse_model_document = [](std::string_view) { return model_with_definition(); };
    // Echoes the document it was given and answers with V2 as the version that travels and V1 as
    // the one left out. These two lists become the counts and the name in the first sentence of
    // the model's result.
    fixture.adaptation->on_plan_package_versions = [](std::string_view document, const std::set<std::string>&) {
        return testing::RecordingDeployAdaptation::Planned(
            metadata::adaptation::expression_set_definition_versions::PlannedVersions{
                std::string(document), {"V2"}, {"V1"}, 0});
    };
    // Matches the scripted plan: V1 is active in the target and stays out of the package, V2 is
    // inactive and travels.
    fixture.ports.procedure_versions->script.expression_set_version_listing.answer(
        std::vector<app::ports::ExpressionSetVersionRecord>{{"0id1", "V1", true}, {"0id2", "V2", false}});
    fixture.ports.bundle->script.product_bundle_transfer.answer(outcomes({{"Bike", "Bike transferred.", true}}));
    fixture.ports.bundle->script.constraint_model_transfer.answer(
        std::vector<deployment::ModelRowOutcome>{{"Pricing", "Model transferred.", true}});
    // The same 3 closes the last expected log entry, retry_unexpected_errors_isolated:3.
    fixture.adaptation->redeployed = 3;

    const app::compare::SelectedKeys selected{field.key(), psg.key(), bundle.key(), model.key(), unchanged.key()};
    auto result = fixture.service().deploy(*session, selected, FlsMode::None, std::nullopt, DeployMode::BestEffort,
                                           std::nullopt, fixture.never);
    ASSERT_TRUE(result) << result.error().detail_text();
    EXPECT_TRUE(closed);

    // Comparing the whole log fixes the order and also the number of passes, so an extra, missing
    // or repeated one fails the test. The filter passes come before the model is parsed and
    // planned, and the retries come last, as they need the package's results.
    const std::vector<std::string> expected_log{
        "filter_permission_set_groups",
        "filter_context_release_versions",
        "filter_context_definitions",
        "filter_permission_sets",
        "filter_profiles",
        "filter_expression_set_version_status",
        "filter_expression_set_definitions",
        "parse_model_document",
        "plan_package_versions",
        "retry_rejected_permission_sets",
        "retry_rejected_profiles",
        "retry_rejected_permission_set_groups",
        "retry_rejected_context_definitions",
        "retry_unexpected_errors",
        "retry_unexpected_errors_isolated:3",
    };
    EXPECT_EQ(fixture.adaptation->log(), expected_log);
    EXPECT_EQ(fixture.adaptation->group_retry_names, (std::set<std::string>{"Base"}));

    // Unchanged rows stay out of the package when no permissions travel.
    auto package = fixture.ports.core->script.single_package_deployment.calls();
    // The size is asserted before the first call is read; without it a deploy that sent no package
    // would index an empty vector.
    ASSERT_EQ(package.size(), 1u);
    const auto& package_rows = std::get<0>(package[0]);
    // Five rows were selected and three are sent. The bundle travels by record transfer, the
    // unchanged object drops out, and the model is replaced by a row for its definition.
    ASSERT_EQ(package_rows.size(), 3u);
    EXPECT_EQ(package_rows[0].key(), field.key());
    EXPECT_EQ(package_rows[1].key(), psg.key());
    // The definition row does not exist in the session; it is made from the model and takes over
    // the model's name under another metadata type.
    EXPECT_EQ(package_rows[2].key(), (ComponentKey{wire("ExpressionSetDefinition"), "Pricing"}));
    // Index 7 is the first string after the endpoint in the port's argument list. The package
    // addresses the target by its username, not by its alias.
    EXPECT_EQ(std::get<7>(package[0]), "tgt@example.com");

    const auto& results = result->component_results;
    // One result for each selected row except the unchanged one. The generated definition row gets
    // none of its own, as its outcome is folded into the model's.
    ASSERT_EQ(results.size(), 4u);
    // The record transfer's row leads the list, ahead of the package's results, with the
    // transfer's own message.
    EXPECT_EQ(results[0], (ComponentDeploymentResult{bundle.key(), "Bike transferred.", ChangeKind::Add,
                                                     ComponentDeploymentStatus::Succeeded}));
    EXPECT_EQ(results[1].key, field.key());
    // The package answered with deployed; the note from the group filter follows after a space.
    EXPECT_EQ(results[2].message, "deployed Group trimmed.");
    // The model's message joins three sources in the order of the work: the version plan, the
    // package result of the generated definition, and the record transfer's outcome.
    EXPECT_EQ(results[3], (ComponentDeploymentResult{
                              model.key(),
                              "1 version travels Inactive; 1 active in the target was left out of the package: V1. "
                              "Definition Pricing deployed. Model transferred.",
                              ChangeKind::Add, ComponentDeploymentStatus::Succeeded}));
    // The first snapshot is taken before the permission set notes, the second after the group's.
    const auto snapshots = fixture.adaptation->snapshots;
    ASSERT_EQ(snapshots.size(), 4u);
    // The first snapshot must lack the group's note and the third must have it. So the note is
    // added between retries and not together with the package's result; adding it earlier would
    // show retry code a message the org never gave.
    EXPECT_EQ(snapshots[0].at(psg.key()), "deployed");
    EXPECT_EQ(snapshots[2].at(psg.key()), "deployed Group trimmed.");
    // Searches from the name onwards, so the type label in front of it is not pinned by this test.
    EXPECT_NE(result->details.find(" Bike [SUCCEEDED]: Bike transferred.\n"), std::string::npos);

    const auto bundle_requests = fixture.ports.bundle->script.product_bundle_transfer.calls();
    ASSERT_EQ(bundle_requests.size(), 1u);
    // The request names both orgs by username and by alias, and carries the bundle as a pair of
    // its name and its source document.
    EXPECT_EQ(std::get<0>(bundle_requests[0]),
              (data::bundles::transfer::RecordDeployRequest{
                  "src@example.com", "tgt@example.com", "src", "tgt", {{"Bike", "<bike/>"}}, "65.0"}));
    const auto listings = fixture.ports.procedure_versions->script.expression_set_version_listing.calls();
    ASSERT_EQ(listings.size(), 1u);
    // The version listing addresses the target by alias, unlike the package above, which uses the
    // username.
    EXPECT_EQ(std::get<0>(listings[0]), "tgt");
}

// Runs one and the same pass failure through two modes. Validate Only turns it into the failure of
// the whole deploy, while Best Effort turns it into one failed result and sends what is left.
TEST(DeployUseCase, ValidateOnlyEndsOnTheFirstBlockingPassFailure) {
    DeployFixture fixture;
    const auto group = wire("PermissionSetGroup");
    auto psg = row(group, "Ops");
    auto session = session_of({.rows = {psg}});
    fixture.adaptation->on_permission_set_groups =
        failing_groups("The target's Permission Sets could not be listed: listing broke");
    auto result = fixture.service().deploy(*session, {psg.key()}, FlsMode::None, std::nullopt, DeployMode::ValidateOnly,
                                           std::nullopt, fixture.never);
    ASSERT_FALSE(result);
    // The row's message becomes the deploy's error behind a fixed prefix, as an operation failure
    // and not a validation one.
    EXPECT_EQ(result.error(),
              WorkflowFailure::operation(
                  "The package was not deployed: The target's Permission Sets could not be listed: listing broke"));
    // The deploy has to end before the package port is reached, not after a package with fewer
    // rows.
    EXPECT_EQ(fixture.ports.core->script.single_package_deployment.count(), 0u);

    // In Best Effort the group fails alone and the rest deploys.
    DeployFixture best;
    // A second fixture keeps the package count above and the scripts of the first deploy out of
    // this one.
    best.adaptation->on_permission_set_groups =
        failing_groups("The target's Permission Sets could not be listed: listing broke");
    // Gives the second deploy something to send once the group has been taken out.
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    auto second = session_of({.rows = {psg, field}});
    auto deployed = best.service().deploy(*second, {psg.key(), field.key()}, FlsMode::None, std::nullopt,
                                          DeployMode::BestEffort, std::nullopt, best.never);
    ASSERT_TRUE(deployed);
    ASSERT_EQ(deployed->component_results.size(), 2u);
    // The package's result comes first although the group heads the rows and the selection: rows
    // failed by a pass are added after the package's own.
    EXPECT_EQ(deployed->component_results[0].key, field.key());
    EXPECT_EQ(deployed->component_results[1],
              (ComponentDeploymentResult{psg.key(), "The target's Permission Sets could not be listed: listing broke",
                                         ChangeKind::Update, ComponentDeploymentStatus::Failed}));
}

// Runs the same single permission set through the three modes and compares which filter passes
// were logged. Five of the seven passes run in each mode; the permission set and profile passes
// run in Best Effort alone.
TEST(DeployUseCase, PermissionSetsAndProfilesAreTrimmedOnlyInBestEffort) {
    const auto set = wire("PermissionSet");
    auto sales = row(set, "Sales");
    const std::vector<std::string> all_passes{"filter_permission_set_groups",
                                              "filter_context_release_versions",
                                              "filter_context_definitions",
                                              "filter_permission_sets",
                                              "filter_profiles",
                                              "filter_expression_set_version_status",
                                              "filter_expression_set_definitions"};
    for (DeployMode mode : {DeployMode::BestEffort, DeployMode::ValidateOnly, DeployMode::AllOrNothing}) {
        SCOPED_TRACE(std::string(domain::wire_id(mode)));
        DeployFixture fixture;
        auto session = session_of({.rows = {sales}});
        auto result = fixture.service().deploy(*session, {sales.key()}, FlsMode::None, std::nullopt, mode, std::nullopt,
                                               fixture.never);
        ASSERT_TRUE(result) << result.error().detail_text();
        auto log = fixture.adaptation->log();
        // The log also holds retry calls, which are not the subject here. Dropping everything
        // without the filter prefix lets one expectation serve the three modes.
        std::erase_if(log, [](const std::string& call) { return !call.starts_with("filter_"); });
        auto expected = all_passes;
        // Removes the two passes from the expectation while keeping the order of the other five,
        // so the comparison still checks the sequence.
        if (mode != DeployMode::BestEffort)
            std::erase_if(expected, [](const std::string& call) {
                return call == "filter_permission_sets" || call == "filter_profiles";
            });
        EXPECT_EQ(log, expected);
    }
}

// Covers three answers of the bundle transfer: rows reported, the port failing, and the port
// cancelled. It shows how reports are matched to bundle rows by name, and whether the package
// still goes out afterwards.
TEST(DeployUseCase, ProductBundleRowsClaimNamesAndReportTheTransfer) {
    auto first = row(MetadataType::ProductBundle, "Bike", ChangeKind::Add, MetadataDeployScope::Records, "<one/>");
    auto silent = row(MetadataType::ProductBundle, "Helmet", ChangeKind::Update, MetadataDeployScope::Records, "<h/>");
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    struct Case {
        std::string name;
        app::ports::PortResult<std::vector<deployment::RecordRowOutcome>> answer;
        // Results for the two bundle rows, in row order. The cancelled case leaves it empty
        // because that deploy returns no summary.
        std::vector<ComponentDeploymentResult> expected;
        bool package_runs;
    };
    // In the answered case Bike is reported twice, first as failed and then as succeeded, and the
    // successful report is what the row shows. Helmet is not reported and becomes NotAttempted
    // with a text of the use case's own, which lacks the clean() wrapper. In the failed case one
    // port error lands on both bundle rows, and the package still runs.
    const std::vector<Case> cases{
        {"answered",
         outcomes({{"Bike", "no", false}, {"Bike", "yes", true}}),
         {{first.key(), "clean(yes)", ChangeKind::Add, ComponentDeploymentStatus::Succeeded},
          {silent.key(), "The record transfer did not report this bundle.", ChangeKind::Update,
           ComponentDeploymentStatus::NotAttempted}},
         true},
        {"failed",
         std::unexpected(WorkflowFailure::operation("transfer broke")),
         {{first.key(), "clean(transfer broke)", ChangeKind::Add, ComponentDeploymentStatus::Failed},
          {silent.key(), "clean(transfer broke)", ChangeKind::Update, ComponentDeploymentStatus::Failed}},
         true},
        {"cancelled", std::unexpected(WorkflowFailure::single(FailureKind::Cancelled, "stopped")), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployFixture fixture;
        // The transfer's texts reach the rows only through the sanitiser.
        fixture.ports.core->script.diagnostic_sanitizer.answer_with(
            [](const std::string& text) { return "clean(" + text + ")"; });
        fixture.ports.bundle->script.product_bundle_transfer.answer(c.answer);
        auto session = session_of({.rows = {first, silent, field}});
        auto result = fixture.service().deploy(*session, {first.key(), silent.key(), field.key()}, FlsMode::None,
                                               std::nullopt, DeployMode::BestEffort, std::nullopt, fixture.never);
        // A failed transfer does not hold back the metadata, since Best Effort goes on without it;
        // a cancelled one does.
        EXPECT_EQ(fixture.ports.core->script.single_package_deployment.count(), c.package_runs ? 1u : 0u);
        if (!c.package_runs) {
            ASSERT_FALSE(result);
            // The port returned no rows here, so there is nothing to report and the cancellation
            // itself is the result. A cancel that arrives along with reported rows is handled
            // differently, as the next test shows.
            EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
            continue;
        }
        ASSERT_TRUE(result);
        ASSERT_EQ(result->component_results.size(), 3u);
        EXPECT_EQ(result->component_results[0], c.expected[0]);
        EXPECT_EQ(result->component_results[1], c.expected[1]);
        // The field's result follows the two bundle rows, as the package is sent after the record
        // transfer.
        EXPECT_EQ(result->component_results[2].key, field.key());
    }
}

// A cancel once the record transfer wrote to the target ends the deploy on what the transfer reported:
// the bundle rows as the transfer left them, the metadata rows never sent, and nothing sent after it.
TEST(DeployUseCase, ACancelDuringTheRecordTransferEndsOnItsRowsAndSendsNoPackage) {
    DeployFixture fixture;
    auto bundle = row(MetadataType::ProductBundle, "Bike", ChangeKind::Add, MetadataDeployScope::Records, "<one/>");
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    auto layout = row(MetadataType::Layout, "Account-Account Layout", ChangeKind::Add);
    ambrel::testing::TestToken token;
    // Cancels inside the port call and still answers with rows. This is the case where the target
    // was already written to when the cancel arrived, so losing the answer would hide those writes
    // from the user.
    fixture.ports.bundle->script.product_bundle_transfer.answer_with([&](auto&&...) {
        token.cancel();
        return outcomes({{"Bike",
                          "Product2: 1 created · failed 1: PricebookEntry Bike in Standard (not attempted: "
                          "cancelled before it was sent)",
                          false}});
    });
    bool retried = false;
    // Records whether a retry was started at all; the retries must not be reached when there was
    // no package.
    fixture.adaptation->on_retry = [&](deployment::DeploymentSummary&) { retried = true; };
    auto session = session_of({.rows = {bundle, field, layout}});
    auto result = fixture.service().deploy(*session, {bundle.key(), field.key(), layout.key()}, FlsMode::None,
                                           std::nullopt, DeployMode::BestEffort, std::nullopt, token);
    // A cancelled deploy counts as a result here and not as a failure, because the summary is what
    // carries the record outcomes to the caller.
    ASSERT_TRUE(result) << result.error().detail_text();
    EXPECT_EQ(fixture.ports.core->script.single_package_deployment.count(), 0u);
    EXPECT_FALSE(retried);
    const std::string never_sent = "Cancelled before this component was sent.";
    // Comparing the full list also fixes the order: the transfer's row first, then the unsent rows
    // in the order of the selection, each with its own change kind.
    EXPECT_EQ(
        result->component_results,
        (std::vector<ComponentDeploymentResult>{
            {bundle.key(),
             "Product2: 1 created · failed 1: PricebookEntry Bike in Standard (not attempted: cancelled before it "
             "was sent)",
             ChangeKind::Add, ComponentDeploymentStatus::Failed},
            {field.key(), never_sent, ChangeKind::Update, ComponentDeploymentStatus::NotAttempted},
            {layout.key(), never_sent, ChangeKind::Add, ComponentDeploymentStatus::NotAttempted}}));
    // Tells the caller that these results do not come from a finished package.
    EXPECT_FALSE(result->package_completed);
    EXPECT_EQ(result->deploy_mode, DeployMode::BestEffort);
}

// With permissions chosen to travel, the same cancel transfers none of them: each chosen container
// lists every permission of the selection as not attempted, the unchanged rows' ones included.
TEST(DeployUseCase, ACancelDuringTheRecordTransferListsThePermissionsNeverTransferred) {
    DeployFixture fixture;
    auto bundle = row(MetadataType::ProductBundle, "Bike", ChangeKind::Add, MetadataDeployScope::Records, "<one/>");
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    // An unchanged object sends no metadata, but its permissions were still chosen to travel, so
    // it has to show up in the list of untransferred ones.
    auto order = row(MetadataType::CustomObject, "Order__c", ChangeKind::NoChange);
    ambrel::testing::TestToken token;
    fixture.ports.bundle->script.product_bundle_transfer.answer_with([&](auto&&...) {
        token.cancel();
        return outcomes({{"Bike", "Product2: 1 created", true}});
    });
    auto session = session_of({.rows = {bundle, field, order}});
    // One container of each kind, to show that permission sets and profiles are both listed.
    const app::ports::ContainerSelection confirmed = std::set<app::ports::ContainerKey>{
        {domain::FlsContainerKind::PermissionSet, "Sales"}, {domain::FlsContainerKind::Profile, "Admin"}};
    auto result = fixture.service().deploy(*session, {bundle.key(), field.key(), order.key()}, FlsMode::Additive,
                                           confirmed, DeployMode::BestEffort, std::nullopt, token);
    ASSERT_TRUE(result) << result.error().detail_text();
    EXPECT_EQ(fixture.ports.core->script.single_package_deployment.count(), 0u);
    // The permission port must not be called, so the entries checked below are written by the use
    // case itself.
    EXPECT_EQ(fixture.ports.core->script.fls_synchronization.count(), 0u);
    // Reduces the results to the four values under test, so a mismatch shows them side by side.
    std::vector<std::tuple<std::string, std::string, domain::FlsResultStatus, std::string>> permissions;
    for (const auto& fls : result->fls_results) {
        permissions.emplace_back(fls.container, fls.subject.api_name(), fls.status, fls.message);
    }
    const std::string cancelled = "Permission transfer was cancelled before this permission was confirmed.";
    const auto not_attempted = domain::FlsResultStatus::NotAttempted;
    // Two containers times two subjects makes four entries. The bundle adds none, and within a
    // container the changed field and the unchanged object are treated alike. Sales comes before
    // Admin although Admin sorts lower by name.
    EXPECT_EQ(permissions, (std::vector<std::tuple<std::string, std::string, domain::FlsResultStatus, std::string>>{
                               {"Sales", "Account.Rating__c", not_attempted, cancelled},
                               {"Sales", "Order__c", not_attempted, cancelled},
                               {"Admin", "Account.Rating__c", not_attempted, cancelled},
                               {"Admin", "Order__c", not_attempted, cancelled}}));
}

// Once the record transfer wrote to the target, a cancel that comes later but before the package was
// sent (while the package run reads the org bindings, the target's layouts or its tracked fields, or as
// the package command would start) ends on the same results as one right after the transfer: the
// transfer's rows as written, then the metadata rows never sent. A cancel once the package went out
// keeps the package's own results.
TEST(DeployUseCase, ACancelAfterTheRecordTransferAndBeforeThePackageEndsOnTheTransferRows) {
    auto bundle = row(MetadataType::ProductBundle, "Bike", ChangeKind::Add, MetadataDeployScope::Records, "<one/>");
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    // A row that sends nothing but history tracking. It makes the package run read the target's
    // field, which is one of the points where the cancel is placed.
    auto tracked =
        row(MetadataType::CustomField, "Account.Region__c", ChangeKind::Update, MetadataDeployScope::TrackingOnly,
            "<CustomField><trackHistory>true</trackHistory></CustomField>");
    // A layout element row with its layout's source document, as the compare reads it.
    const std::filesystem::path layout_file =
        ambrel::testing::corpus_dir() /
        "dreamhouse-lwc/force-app/main/default/layouts/Property__c-Property Layout.layout-meta.xml";
    // The key names one field inside a layout. To deploy it the package run has to read the
    // target's layout, which gives the test its layout cancel point.
    auto element = row(MetadataType::Layout, "Property__c-Property Layout::field:Price__c", ChangeKind::Update,
                       MetadataDeployScope::Full, ambrel::testing::read_file(layout_file));
    element.source.source_path = layout_file;
    // The first four points lie before the package is sent and share one expectation.
    // AfterThePackage is the counterpart, where the package's results must be kept.
    enum class Point : std::uint8_t { OrgBindings, LayoutCollapse, TrackedFields, PackageStart, AfterThePackage };
    struct Case {
        std::string name;
        Point point;
    };
    const std::vector<Case> cases{
        {"the org bindings of the package run", Point::OrgBindings},
        {"the layout collapse", Point::LayoutCollapse},
        {"the tracked fields", Point::TrackedFields},
        {"the package command's start", Point::PackageStart},
        {"once the package was sent", Point::AfterThePackage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployFixture fixture;
        ambrel::testing::TestToken token;
        const std::string written = "Product2: 1 created";
        fixture.ports.bundle->script.product_bundle_transfer.answer_with([&](auto&&...) {
            // The transfer's first write marks the target change, as the real one does.
            EXPECT_TRUE(token.begin_target_change(domain::TargetChange::Sent));
            return outcomes({{"Bike", written, true}});
        });
        // Counts the listings of one case; it starts again at zero with each case, as the check
        // below relies on the second call.
        int listings = 0;
        fixture.ports.core->script.org_alias_listing.answer_with([&](const domain::CancellationToken&) {
            // The second listing is the package run's own check of the bindings.
            if (++listings == 2 && c.point == Point::OrgBindings) {
                // Cancels the token and also fails the port, as a port interrupted during its work
                // would. The use case must not pass this failure on, because the transfer's rows
                // would be lost with it.
                token.cancel();
                return app::ports::PortResult<std::vector<endpoint::OrgAlias>>(
                    std::unexpected(WorkflowFailure::cancelled()));
            }
            // The normal answer names both orgs, so the check of the bindings succeeds and the run
            // goes on to the later cancel points.
            return app::ports::PortResult<std::vector<endpoint::OrgAlias>>(std::vector<endpoint::OrgAlias>{
                listed("src", "src@example.com", "00Dsrc"), listed("tgt", "tgt@example.com", "00Dtgt")});
        });
        using Documents = std::map<std::string, std::string>;
        fixture.ports.target_layout_reading->script.target_layout_reading.answer_with([&](auto&&...) {
            // At the other points the target's layout is the same document as the source, so the
            // collapse has a base to work on and the run continues.
            if (c.point != Point::LayoutCollapse) {
                return app::ports::PortResult<Documents>(
                    Documents{{"Property__c-Property Layout", ambrel::testing::read_file(layout_file)}});
            }
            token.cancel();
            return app::ports::PortResult<Documents>(std::unexpected(WorkflowFailure::cancelled()));
        });
        fixture.ports.tracking->script.target_field_reading.answer_with([&](auto&&...) {
            // At the other points the target's field comes back without trackHistory, while the
            // source sets it to true, so there is a tracking change to apply.
            if (c.point != Point::TrackedFields) {
                return app::ports::PortResult<Documents>(Documents{{"Account.Region__c", "<CustomField/>"}});
            }
            token.cancel();
            return app::ports::PortResult<Documents>(std::unexpected(WorkflowFailure::cancelled()));
        });
        fixture.ports.core->script.single_package_deployment.answer_with(
            [&](const std::vector<ComponentDifference>& rows, const domain::SelectedPermissions&, FlsMode,
                const app::ports::ContainerSelection&, DeployMode, const std::optional<domain::ApexTestConfig>&,
                const endpoint::DeployEndpoint&, const std::string&, const std::string&,
                const domain::CancellationToken& lent) {
                using Result = app::ports::PortResult<deployment::single_package::SinglePackageSummary>;
                // The cancel comes before the target change is begun, so the check that follows
                // refuses and no job goes out.
                if (c.point == Point::PackageStart) token.cancel();
                // As the deploy gateway does: the job goes out only when the target change may begin.
                if (!lent.begin_target_change(domain::TargetChange::Sent)) {
                    // The refused package reports its rows as Failed with a cancellation text. The
                    // use case has to notice that nothing was sent and report them as NotAttempted
                    // instead, as at the earlier points.
                    deployment::single_package::SinglePackageSummary refused;
                    for (const auto& sent : rows) {
                        refused.component_results.push_back({sent.key(),
                                                             "Salesforce metadata deployment was cancelled.",
                                                             sent.change, ComponentDeploymentStatus::Failed});
                    }
                    return Result(std::move(refused));
                }
                // The change was begun by now, so this cancel comes too late to withdraw the
                // package, and its results stand.
                if (c.point == Point::AfterThePackage) token.cancel();
                return Result(succeeded_package(rows));
            });
        auto session = session_of({.rows = {bundle, field, tracked, element}});
        auto result =
            fixture.service().deploy(*session, {bundle.key(), field.key(), tracked.key(), element.key()}, FlsMode::None,
                                     std::nullopt, DeployMode::BestEffort, std::nullopt, token);
        ASSERT_TRUE(result) << result.error().detail_text();
        const ComponentDeploymentResult transferred{bundle.key(), written, ChangeKind::Add,
                                                    ComponentDeploymentStatus::Succeeded};
        if (c.point == Point::AfterThePackage) {
            // The package's own results follow the transfer's row; none says it was never sent.
            ASSERT_EQ(result->component_results.size(), 4U);
            // The transfer's row keeps its place at the head when the package has results of its
            // own.
            EXPECT_EQ(result->component_results.front(), transferred);
            for (const auto& sent : result->component_results) {
                // The cancel must not rewrite rows of a package that did go out; calling them
                // unsent would invite a second deploy of changes already made.
                EXPECT_NE(sent.status, ComponentDeploymentStatus::NotAttempted) << sent.message;
            }
        } else {
            // One expectation for the four early points. The three metadata rows appear under
            // their own keys, so the layout element is reported as itself and not as the layout it
            // belongs to.
            std::vector<ComponentDeploymentResult> expected{transferred};
            for (const auto* unsent : {&field, &tracked, &element}) {
                expected.push_back({unsent->key(), "Cancelled before this component was sent.", unsent->change,
                                    ComponentDeploymentStatus::NotAttempted});
            }
            EXPECT_EQ(result->component_results, expected);
        }
        // Holds at all five points, so a summary put together after a cancel has to carry the mode
        // as well.
        EXPECT_EQ(result->deploy_mode, DeployMode::BestEffort);
    }
}

// When the package port itself fails there is no summary to hold the bundle rows. The failure then
// has to carry them in its messages, or the user would not learn that records were already
// written.
TEST(DeployUseCase, APackageFailureListsTheRecordsWrittenBeforeIt) {
    DeployFixture fixture;
    auto bundle = row(MetadataType::ProductBundle, "Bike", ChangeKind::Add, MetadataDeployScope::Records, "<one/>");
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    fixture.ports.bundle->script.product_bundle_transfer.answer(outcomes({{"Bike", "Bike written.", true}}));
    fixture.ports.core->script.single_package_deployment.answer(
        std::unexpected(WorkflowFailure::operation("package broke")));
    bool closed = false;
    auto session = session_of({.rows = {bundle, field}, .closer = [&closed]() -> std::expected<void, WorkflowFailure> {
                                   closed = true;
                                   // The cleanup fails as well, to show that its message is added
                                   // and does not replace the package's.
                                   return std::unexpected(WorkflowFailure::operation("cannot remove"));
                               }});
    auto result = fixture.service().deploy(*session, {bundle.key(), field.key()}, FlsMode::None, std::nullopt,
                                           DeployMode::BestEffort, std::nullopt, fixture.never);
    ASSERT_FALSE(result);
    EXPECT_TRUE(closed);
    // The order is part of the contract: the cause first, then the records already processed with
    // their status, and the cleanup failure at the end.
    EXPECT_EQ(result.error().messages,
              (std::vector<std::string>{
                  "package broke",
                  "Product bundle rows processed before the package failed:\nBike: Succeeded — Bike written.",
                  "cannot remove"}));
}

// Once the deploy has succeeded, a failing cleanup must not turn it into a failure. The message
// goes to the end of the details as a line of its own.
TEST(DeployUseCase, AFailingCloseAfterTheDeployKeepsTheSummary) {
    DeployFixture fixture;
    auto field = row(MetadataType::CustomField, "Account.Rating__c");
    auto session = session_of({.rows = {field}, .closer = []() -> std::expected<void, WorkflowFailure> {
                                   return std::unexpected(WorkflowFailure::operation("folder busy"));
                               }});
    auto result = fixture.service().deploy(*session, {field.key()}, FlsMode::None, std::nullopt, DeployMode::BestEffort,
                                           std::nullopt, fixture.never);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->details,
              "Custom Field Account.Rating__c [SUCCEEDED]: deployed\n"
              "The comparison's temporary files could not be removed: folder busy");
}

// A cancel that comes once the package went to the org ends the deploy on the package's results: the
// summary comes back and no retry may send anything after it.
TEST(DeployUseCase, ACancelAfterThePackageKeepsItsResultsAndStopsTheRetries) {
    // The uncancelled run is the control: it proves that the retry gate is open without a cancel,
    // so a gate that is always closed would fail the test.
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled during the package" : "not cancelled");
        DeployFixture fixture;
        auto field = row(MetadataType::CustomField, "Account.Rating__c");
        ambrel::testing::TestToken token;
        fixture.ports.core->script.single_package_deployment.answer_with(
            [&](const std::vector<ComponentDifference>& rows, auto&&...) {
                // Cancels while the package is running and then answers with success, as a job
                // does that the org had already accepted.
                if (cancel) token.cancel();
                return app::ports::PortResult<deployment::single_package::SinglePackageSummary>(
                    succeeded_package(rows));
            });
        // Collects the value of package_completed at each retry call, because the retries are
        // still called after a cancel and have to read from the summary whether they may send.
        std::vector<bool> retry_gates;
        fixture.adaptation->on_retry = [&](deployment::DeploymentSummary& summary) {
            retry_gates.push_back(summary.package_completed);
        };
        auto session = session_of({.rows = {field}});
        auto result = fixture.service().deploy(*session, {field.key()}, FlsMode::None, std::nullopt,
                                               DeployMode::BestEffort, std::nullopt, token);
        ASSERT_TRUE(result) << result.error().detail_text();
        ASSERT_EQ(result->component_results.size(), 1u);
        EXPECT_EQ(result->component_results[0].status, ComponentDeploymentStatus::Succeeded);
        // Without this check the loop below would pass on an empty list and prove nothing.
        ASSERT_FALSE(retry_gates.empty());
        // After the cancel the flag must read false although the package returned its results. It
        // serves as permission to retry and not purely as a record of what happened.
        for (const bool gate : retry_gates) EXPECT_EQ(gate, !cancel);
    }
}

// A row the org refused the login for says to sign in again as a sentence of its own, after the CLI's
// words; a row that says the org may have applied the deployment never also says to deploy again, though
// its words quote a refused session (the report of a job that went out), in every mode.
TEST(DeployUseCase, TheSignInAdviceIsASentenceOfItsOwnAndNeverFollowsAJobLeftToTheOrg) {
    const std::string refused = "INVALID_SESSION_ID: Session expired or invalid";
    const std::string advice =
        "Use the + button next to the Target dropdown to sign in to the target org again, then deploy again.";
    // Quotes the same INVALID_SESSION_ID as the refused text, so a search for that marker alone
    // would add the advice here too. Its last sentence already tells the user what to check before
    // deploying again.
    const std::string left =
        "The Salesforce CLI's report of the deployment gave no outcome (it said: INVALID_SESSION_ID: Session expired "
        "or invalid); the org may have applied this deployment or may still apply it (job 0Af000Ylw3hUchVCCS). Check "
        "the deployment status in the org, or compare again, before deploying again.";
    struct Case {
        std::string message;
        // Decides whether the scripted package sets may_still_apply, which marks the job as
        // possibly applied by the org.
        bool left_to_the_org;
        std::string expected;
    };
    // The first message gains a full stop, a space and the advice. The second has to come back
    // unchanged, character for character.
    const Case cases[] = {{refused, false, refused + ". " + advice}, {left, true, left}};
    for (const DeployMode mode : {DeployMode::BestEffort, DeployMode::AllOrNothing}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            DeployFixture fixture;
            auto field = row(MetadataType::CustomField, "Account.Rating__c");
            fixture.ports.core->script.single_package_deployment.answer_with(
                [&](const std::vector<ComponentDifference>& rows, auto&&...) {
                    deployment::single_package::SinglePackageSummary summary;
                    for (const auto& each : rows) {
                        summary.component_results.push_back(ComponentDeploymentResult{
                            each.key(), c.message, each.change, ComponentDeploymentStatus::Failed});
                    }
                    // The port reports the open outcome in a field of its own, next to the row
                    // messages. Both cases mark their rows as Failed, so the status does not tell
                    // them apart.
                    if (c.left_to_the_org) summary.may_still_apply = c.message;
                    return app::ports::PortResult<deployment::single_package::SinglePackageSummary>(summary);
                });
            auto session = session_of({.rows = {field}});
            auto result = fixture.service().deploy(*session, {field.key()}, FlsMode::None, std::nullopt, mode,
                                                   std::nullopt, fixture.never);
            ASSERT_TRUE(result) << result.error().detail_text();
            ASSERT_EQ(result->component_results.size(), 1u);
            EXPECT_EQ(result->component_results[0].message, c.expected);
        }
    }
}

// The failure comes while the model is being expanded, before a package exists, and the cleanup
// fails on top of it. Both messages have to reach the caller under the kind of the first failure.
TEST(DeployUseCase, ExpansionFailureAndCloseFailureKeepBothMessages) {
    DeployFixture fixture;
    auto model = row(MetadataType::ConstraintModel, "Pricing", ChangeKind::Add, MetadataDeployScope::Records, "<m/>");
    // The parsed model needs a definition, so that the use case reaches the version listing that
    // fails next.
    fixture.adaptation->on_parse_model_document = [](std::string_view) { return model_with_definition(); };
    fixture.ports.procedure_versions->script.expression_set_version_listing.answer(
        std::unexpected(WorkflowFailure::cancelled()));
    auto session = session_of({.rows = {model}, .closer = []() -> std::expected<void, WorkflowFailure> {
                                   return std::unexpected(WorkflowFailure::operation("folder busy"));
                               }});
    auto result = fixture.service().deploy(*session, {model.key()}, FlsMode::None, std::nullopt, DeployMode::BestEffort,
                                           std::nullopt, fixture.never);
    ASSERT_FALSE(result);
    // The cleanup error is an operation failure; merging it in must not change the kind, or the
    // caller would take a cancelled deploy for a broken one.
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
    EXPECT_EQ(result.error().messages,
              (std::vector<std::string>{"Salesforce field workflow was cancelled", "folder busy"}));
}

// What the permission transfer could not tidy after it deployed its documents follows the rows in the
// details, where the user reads it.
TEST(DeployUseCase, ANoteOfThePermissionTransferFollowsTheRows) {
    DeployFixture fixture;
    auto sales = row(wire("PermissionSet"), "Sales");
    // Supplies the permission subject for the transfer. The permission set row beside it gives the
    // package something to send, whose result line then precedes the note.
    auto order = row(MetadataType::CustomObject, "Order__c", ChangeKind::NoChange);
    const std::string note = "Temporary permission retrieve workspace cleanup failed: Directory not empty";
    // No permission results and one note, so the text after the package's row can come from the
    // note alone.
    fixture.ports.core->script.fls_synchronization.answer(deployment::fls_synchronizer::FlsSyncOutcome{{}, {note}});
    auto session = session_of({.rows = {order, sales}});
    // Admin is not among the deployed rows, so a container remains and the transfer does run.
    const app::ports::ContainerSelection confirmed =
        std::set<app::ports::ContainerKey>{{domain::FlsContainerKind::Profile, "Admin"}};
    auto result = fixture.service().deploy(*session, {order.key(), sales.key()}, FlsMode::Additive, confirmed,
                                           DeployMode::BestEffort, std::nullopt, fixture.never);
    ASSERT_TRUE(result) << result.error().detail_text();
    ASSERT_EQ(fixture.ports.core->script.fls_synchronization.count(), 1u);
    // The note follows the last row's line directly, as a new line and as the end of the details.
    EXPECT_TRUE(result->details.ends_with("[SUCCEEDED]: deployed\n" + note)) << result->details;
    // The note was moved into the details text; leaving it in the list as well would let it be
    // shown twice.
    EXPECT_TRUE(result->detail_notes.trailing_notes.empty());
}

// Splits one selection between two ports. The permission set goes out in the package, while the
// unchanged object stays out of it and counts solely as a subject of the permission transfer.
TEST(DeployUseCase, UnchangedRowsTravelOnlyWithPermissionsAndContainersSkipDeployedOnes) {
    DeployFixture fixture;
    const auto set = wire("PermissionSet");
    auto unchanged = row(MetadataType::CustomObject, "Order__c", ChangeKind::NoChange);
    auto sales = row(set, "Sales");
    fixture.ports.core->script.fls_synchronization.answer(deployment::fls_synchronizer::FlsSyncOutcome{});
    auto session = session_of({.rows = {unchanged, sales}});
    // Sales is both a deployed row and a chosen container, which is the overlap under test; Admin
    // is a container alone.
    const app::ports::ContainerSelection confirmed = std::set<app::ports::ContainerKey>{
        {domain::FlsContainerKind::PermissionSet, "Sales"}, {domain::FlsContainerKind::Profile, "Admin"}};
    auto result = fixture.service().deploy(*session, {unchanged.key(), sales.key()}, FlsMode::Additive, confirmed,
                                           DeployMode::BestEffort, std::nullopt, fixture.never);
    ASSERT_TRUE(result) << result.error().detail_text();
    const auto package = fixture.ports.core->script.single_package_deployment.calls();
    ASSERT_EQ(package.size(), 1u);
    ASSERT_EQ(std::get<0>(package[0]).size(), 1u);
    // Order__c is missing here even though permissions travel: an unchanged row is never sent as
    // metadata.
    EXPECT_EQ(std::get<0>(package[0])[0].key(), sales.key());
    const auto transfer = fixture.ports.core->script.fls_synchronization.calls();
    ASSERT_EQ(transfer.size(), 1u);
    // Index 4 holds the container selection. Sales is gone because its document went out with the
    // package, and a second write through the transfer would touch the same permission set again.
    EXPECT_EQ(std::get<4>(transfer[0]), (app::ports::ContainerSelection{std::set<app::ports::ContainerKey>{
                                            {domain::FlsContainerKind::Profile, "Admin"}}}));
    // Order__c is the single subject. The Sales row is a container and adds no subject of its own.
    EXPECT_EQ(std::get<2>(transfer[0]).subjects, (std::set<domain::PermissionSubject>{domain::PermissionSubject{
                                                     domain::PermissionSubject::Object{"Order__c"}}}));
}

}  // namespace
}  // namespace ambrel::deploy_tests
