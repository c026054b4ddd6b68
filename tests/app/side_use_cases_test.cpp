// The use cases around the compare: listings, login, tests, containers, record-data checks and the
// quick deploy.

#include <gtest/gtest.h>

#include "app/application_service.hpp"
#include "app/deploy/org_bindings.hpp"
#include "app_test_rows.hpp"
#include "record_data/registry.hpp"
#include "support/doubles.hpp"
#include "support/fake_ports.hpp"

namespace ambrel::app_tests {
namespace {

using app::FailureKind;
using app::QuillaryApplicationService;
using app::WorkflowFailure;
using data::bundles::transfer::Finding;
using data::bundles::transfer::HealthReport;
using data::bundles::transfer::Layer;
using testing::RecordingPorts;

// Builds the service in layers: each with_ call takes the previous service by move and returns it
// with one more port group. The ports stay shared with the caller, so a test may script an answer
// after this call and read the recorded calls from the same RecordingPorts object.
QuillaryApplicationService full_service(const RecordingPorts& ports) {
    auto service =
        QuillaryApplicationService::with_git_and_layouts(ports.core, ports.git, ports.target_layout_reading,
                                                         ports.permission_set_name_listing, ports.schema, ports.bundle);
    service = QuillaryApplicationService::with_quick_deploy(std::move(service), ports.quick_deploy);
    return QuillaryApplicationService::with_login(std::move(service), ports.login);
}

std::shared_ptr<app::compare::ComparisonSession> session_of(
    std::vector<ComponentDifference> rows,
    endpoint::DeployEndpoint target = org_endpoint("tgt", "tgt@example.com", "00D2")) {
    return app::compare::ComparisonSession::with_dependency_graph(org_endpoint("src", "src@example.com", "00D1"),
                                                                  std::move(target), std::move(rows), {}, {},
                                                                  app::TargetOrgClass::NonProduction, "66.0", false);
}

// Fills the first two fields with the same name and leaves the third empty, so whole lists can be
// compared by value and an expected list is written just like the scripted answer.
std::vector<cli::catalogs::SalesforceObject> objects(std::initializer_list<const char*> names) {
    std::vector<cli::catalogs::SalesforceObject> listed;
    for (const char* name : names) listed.push_back({name, name, {}});
    return listed;
}

// The token is cancelled before the first call and no port has a scripted answer, so each use case
// has to look at the token before it does anything else.
TEST(SideUseCases, EveryTokenTakingUseCaseStopsAtACancelledTokenBeforeAnyPort) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    testing::TestToken token;
    token.cancel();
    // The session has no rows. That is enough, because no call here should get as far as reading
    // them.
    const auto session = session_of({});
    const WorkflowFailure cancelled = WorkflowFailure::cancelled();
    EXPECT_EQ(service.list_orgs(token).error(), cancelled);
    EXPECT_EQ(service.list_source_objects(org_endpoint("src"), std::nullopt, MetadataType::ApexClass, token).error(),
              cancelled);
    EXPECT_EQ(service.create_org_alias("a", "https://login.salesforce.com", {}, token).error(), cancelled);
    EXPECT_EQ(service.list_apex_tests(*session, {}, token).error(), cancelled);
    EXPECT_EQ(service.match_fls_containers(*session, {}, token).error(), cancelled);
    EXPECT_EQ(service.check_external_keys("s", "t", token).error(), cancelled);
    // With nothing selected this call would otherwise succeed with an empty report and no port
    // call, so the cancelled error also shows that the token is checked before that shortcut.
    EXPECT_EQ(service.check_target_health(*session, {}, token).error(), cancelled);
    EXPECT_EQ(service.fix_target_health(*session, {}, {}, token).error(), cancelled);
    EXPECT_EQ(service.quick_deploy({"0Af", "tgt", 1}, {}, token).error(), cancelled);
    // Counts cannot be negative, so a sum of zero means that each counter in it is zero.
    EXPECT_EQ(ports.core->script.org_alias_listing.count() + ports.core->script.apex_class_listing.count() +
                  ports.core->script.container_matching.count() + ports.login->script.alias_login.count() +
                  ports.schema->script.external_key_field_listing.count() +
                  ports.quick_deploy->script.quick_deployment.count(),
              0U);
}

// A port's failure has to reach the caller as it is, with the same kind and the same text; the use
// cases add no wording of their own.
TEST(SideUseCases, ListOrgsAndLoginForwardToTheirPorts) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    testing::TestToken token;
    const auto failure = WorkflowFailure::single(FailureKind::Prerequisite, "no sf");
    ports.core->script.org_alias_listing.answer(std::unexpected(failure));
    EXPECT_EQ(service.list_orgs(token).error(), failure);
    ports.login->script.alias_login.answer(std::unexpected(failure));
    EXPECT_EQ(service.create_org_alias("a", "https://x", {}, token).error(), failure);
    EXPECT_EQ(std::get<0>(ports.login->script.alias_login.calls().at(0)), "a");
    // Without the login group the default refuses.
    RecordingPorts bare;
    // This service is built without with_login, so the request below meets the built-in refusal, a
    // Validation failure, and no login port is involved.
    const auto without = QuillaryApplicationService::with_git_and_layouts(
        bare.core, bare.git, bare.target_layout_reading, bare.permission_set_name_listing, bare.schema, bare.bundle);
    EXPECT_EQ(without.create_org_alias("a", "https://x", {}, token).error(),
              WorkflowFailure::single(FailureKind::Validation,
                                      "Creating an org alias is not available in this configuration."));
}

// The type picks the listing for an org source: objects, product bundles and constraint models
// each have their own, and ApexClass goes through the general metadata listing. A git source goes
// to the git port instead. Each answer carries a different name, so a call sent to the wrong
// listing shows up in the result.
TEST(SideUseCases, ListSourceObjectsDispatchesOnTheEndpointAndTheListingStrategy) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    testing::TestToken token;
    ports.core->script.object_listing.answer(objects({"Account"}));
    auto listed = service.list_source_objects(org_endpoint("src"), std::nullopt, MetadataType::CustomObject, token);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, objects({"Account"}));
    const auto object_call = ports.core->script.object_listing.calls().at(0);
    EXPECT_EQ(std::get<0>(object_call), "src");
    EXPECT_EQ(std::get<1>(object_call), "src");

    ports.core->script.metadata_listing.answer(objects({"A"}));
    ASSERT_TRUE(service.list_source_objects(org_endpoint("src"), std::nullopt, MetadataType::ApexClass, token));
    // The general listing has to be told which type to list, so the type's name comes first and
    // the org second, while the object listing above starts with the org.
    EXPECT_EQ(std::get<0>(ports.core->script.metadata_listing.calls().at(0)), "ApexClass");
    EXPECT_EQ(std::get<1>(ports.core->script.metadata_listing.calls().at(0)), "src");

    // Both answers are scripted before either call. Because "Kit" and "Model" differ, swapping the
    // two listings would fail both checks below.
    ports.bundle->script.product_bundle_listing.answer(objects({"Kit"}));
    ports.bundle->script.constraint_model_listing.answer(objects({"Model"}));
    EXPECT_EQ(*service.list_source_objects(org_endpoint("src"), std::nullopt, MetadataType::ProductBundle, token),
              objects({"Kit"}));
    EXPECT_EQ(*service.list_source_objects(org_endpoint("src"), std::nullopt, MetadataType::ConstraintModel, token),
              objects({"Model"}));

    const auto git = git_endpoint("/repo", "main");
    ports.git->script.git_component_listing.answer(objects({"B"}));
    EXPECT_EQ(*service.list_source_objects(git, std::nullopt, MetadataType::ApexClass, token), objects({"B"}));
    // The git port receives the whole endpoint, not a single name from it as the org listings do.
    EXPECT_EQ(std::get<0>(ports.git->script.git_component_listing.calls().at(0)), git);

    // One refused combination of source and type with the exact failure expected for it; name
    // labels the case in the test output.
    struct Refusal {
        const char* name;
        endpoint::DeployEndpoint source;
        MetadataType type;
        WorkflowFailure expected;
    };
    // Record data is refused for git and for an org alike, so that refusal depends on the type
    // alone, while a bundle is refused here because its source is git. An alias made of spaces
    // counts as no source at all and gives a Validation failure instead of an operation failure.
    const std::vector<Refusal> refusals{
        {"bundle from git", git, MetadataType::ProductBundle,
         WorkflowFailure::operation("Product bundles and constraint models are compared between two orgs only.")},
        {"record data from git", git, MetadataType::DataRecord(0),
         WorkflowFailure::operation("Revenue Cloud records are not retrieved as metadata.")},
        {"record data from an org", org_endpoint("src"), MetadataType::DataRecord(0),
         WorkflowFailure::operation("Revenue Cloud records are not retrieved as metadata.")},
        {"blank alias", org_endpoint("   "), MetadataType::ApexClass,
         WorkflowFailure::single(FailureKind::Validation, "Select a source org or git repository.")},
    };
    for (const Refusal& refusal : refusals) {
        // Adds the case's name to a failure message, since the assertions in the loop are the same
        // lines for every case.
        SCOPED_TRACE(refusal.name);
        auto result = service.list_source_objects(refusal.source, std::nullopt, refusal.type, token);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), refusal.expected);
    }
    // The one call is the ApexClass listing made earlier in this test. The blank alias case asks
    // for ApexClass too, so had it reached the port the count would be 2.
    EXPECT_EQ(ports.core->script.metadata_listing.count(), 1U);
}

// Candidates come from two places: selected session rows whose source is marked as a test, then
// classes of the target org. A class found in both is listed once, with the session's spelling and
// origin.
TEST(SideUseCases, ListApexTestsMergesSessionTestsWithTheTargetClasses) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    const auto session =
        session_of({apex_class("MyTest", "@IsTest class MyTest {}"), apex_class("Plain", "class P {}")});
    // Each name tests one rule: "mytest" equals the session's MyTest apart from letter case and
    // must not appear twice, "OtherTest" is new and is kept, and "Helper" is dropped. The listing
    // carries names without source, so the last two are told apart by name alone.
    ports.core->script.apex_class_listing.answer(objects({"mytest", "OtherTest", "Helper"}));
    testing::TestToken token;
    auto candidates = service.list_apex_tests(
        *session, {key(MetadataType::ApexClass, "MyTest"), key(MetadataType::ApexClass, "Plain")}, token);
    ASSERT_TRUE(candidates);
    // Session tests come before target tests. Plain is selected too but is missing here, because
    // its source has no test annotation.
    const std::vector<domain::ApexTestCandidate> expected{
        {"MyTest", domain::TestCandidateOrigin::Session, true},
        {"OtherTest", domain::TestCandidateOrigin::Target, false},
    };
    EXPECT_EQ(*candidates, expected);
    // The classes are listed by the target's username, not by its alias "tgt".
    EXPECT_EQ(std::get<0>(ports.core->script.apex_class_listing.calls().at(0)), "tgt@example.com");
}

TEST(SideUseCases, ListApexTestsDropsAListingThatEndsCancelled) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    testing::TestToken token;
    // The token is cancelled while the port is running, and the port still answers with a usable
    // list. That gets past the check at the start and reaches the one after the call, which has to
    // discard the list.
    ports.core->script.apex_class_listing.answer_with([&token](const std::string&, const domain::CancellationToken&) {
        token.cancel();
        return app::ports::PortResult<std::vector<cli::catalogs::SalesforceObject>>(objects({"ATest"}));
    });
    EXPECT_EQ(service.list_apex_tests(*session_of({}), {}, token).error(), WorkflowFailure::cancelled());
}

// A git target has no org to ask for classes, so the candidates are the session's own tests and
// the class listing is not called. The annotation is spelled @isTest here and @IsTest in the merge
// test; both are recognised, so its letter case does not matter.
TEST(SideUseCases, ListApexTestsForAGitTargetListsNoClasses) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    const auto session = session_of({apex_class("MyTest", "@isTest class MyTest {}")}, git_endpoint("/repo", "main"));
    testing::TestToken token;
    auto candidates = service.list_apex_tests(*session, {key(MetadataType::ApexClass, "MyTest")}, token);
    ASSERT_TRUE(candidates);
    EXPECT_EQ(*candidates,
              (std::vector<domain::ApexTestCandidate>{{"MyTest", domain::TestCandidateOrigin::Session, true}}));
    EXPECT_EQ(ports.core->script.apex_class_listing.count(), 0U);
}

// A container that is itself a selected row is deployed as metadata, so offering it for field
// permissions as well would write to it twice. The use case takes the port's matches and blocks
// those containers, keeping the number and order of the choices.
TEST(SideUseCases, ContainersDeployedByTheirOwnRowCannotBeChosen) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    const auto permission_set = *metadata_types::metadata_type_by_wire_id("PermissionSet");
    const auto session = session_of({row(permission_set, "Sales")});
    domain::FlsContainerChoice sales{
        domain::FlsContainerKind::PermissionSet, "Sales", "Sales", {}, true, "earlier", true};
    // The two copies differ from sales in one field each, the letter case of the name or the kind,
    // so each outcome below can be put down to that field.
    domain::FlsContainerChoice lower = sales;
    lower.api_name = "sales";
    domain::FlsContainerChoice profile = sales;
    profile.kind = domain::FlsContainerKind::Profile;
    ports.core->script.container_matching.answer(std::vector<domain::FlsContainerChoice>{sales, lower, profile});
    testing::TestToken token;
    auto choices = service.match_fls_containers(*session, {key(permission_set, "Sales")}, token);
    ASSERT_TRUE(choices);
    ASSERT_EQ(choices->size(), 3U);
    EXPECT_FALSE((*choices)[0].selectable);
    EXPECT_EQ((*choices)[0].block_reason, "This container is deployed as metadata by its own comparison row.");
    // The org folds letter case in these names: the row's container in another spelling is its own too.
    EXPECT_FALSE((*choices)[1].selectable);
    // The reason names the row in its own spelling, Sales, because the blocked choice is spelled
    // "sales" and the user could not otherwise see which row it clashes with.
    EXPECT_EQ((*choices)[1].block_reason,
              "This container is deployed as metadata by the comparison row PermissionSet Sales, whose name differs "
              "from its own only in letter case, which the org does not tell apart.");
    // The profile shares the name Sales with the selected row but is of another kind, so it stays
    // open. Comparing the whole value shows that none of its fields was rewritten.
    EXPECT_EQ((*choices)[2], profile);
    const auto call = ports.core->script.container_matching.calls().at(0);
    EXPECT_EQ(std::get<0>(call), session->source());
    EXPECT_EQ(std::get<1>(call), session->target());
}

// Calls the function directly, without the service. A row gives a pair when it is selected,
// changed, deployable and not limited to permissions.
TEST(DeployingContainerPairs, PermissionSetsThenProfilesOfDeployableSelectedRows) {
    const auto permission_set = *metadata_types::metadata_type_by_wire_id("PermissionSet");
    const auto profile = *metadata_types::metadata_type_by_wire_id("Profile");
    // This row would count but for its scope: with PermissionsOnly the container itself is not
    // deployed as metadata.
    ComponentDifference permissions_only = row(permission_set, "Scoped");
    permissions_only.deploy_scope = domain::MetadataDeployScope::PermissionsOnly;
    const auto session = session_of(
        {row(permission_set, "Sales", ChangeKind::Update), row(permission_set, "Admin"),
         row(profile, "Admin", ChangeKind::Update), row(permission_set, "Old", ChangeKind::NoChange), permissions_only,
         row(permission_set, "Blocked", ChangeKind::Add, false), row(permission_set, "Unselected")});
    // Six keys are selected and three pairs remain: Old has no change, Scoped deploys permissions
    // only and Blocked is not deployable. The row Unselected is built like Admin and is left out
    // just because its key is missing here.
    const app::compare::SelectedKeys selected{key(permission_set, "Sales"),  key(permission_set, "Admin"),
                                              key(profile, "Admin"),         key(permission_set, "Old"),
                                              key(permission_set, "Scoped"), key(permission_set, "Blocked")};
    // The kind is part of the key, so the permission set Admin and the profile Admin are two
    // entries and neither hides the other.
    const std::set<app::ports::ContainerKey> expected{{domain::FlsContainerKind::PermissionSet, "Admin"},
                                                      {domain::FlsContainerKind::PermissionSet, "Sales"},
                                                      {domain::FlsContainerKind::Profile, "Admin"}};
    EXPECT_EQ(app::deploy::deploying_container_pairs(*session, selected), expected);
}

// The source is listed first and the target second, with the same token, and the state is decided
// after both listings have arrived.
TEST(SideUseCases, ExternalKeysAreListedForBothOrgsThenDecided) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    testing::TestToken token;
    cli::ExternalKeyListing listing;
    // One answer is scripted for each of the two listings. Both are empty listings, and the
    // decision for such a pair is Present.
    ports.schema->script.external_key_field_listing.answer(listing);
    ports.schema->script.external_key_field_listing.answer(listing);
    auto state = service.check_external_keys("s@x", "t@x", token);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, data::key_readiness::ExternalKeysState::Present);
    const auto calls = ports.schema->script.external_key_field_listing.calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(std::get<0>(calls[0]), "s@x");
    EXPECT_EQ(std::get<0>(calls[1]), "t@x");
    // The caller passes just the two orgs; the set of objects to look at comes from the record
    // data registry.
    EXPECT_EQ(std::get<1>(calls[0]), record_data::registry::external_id_objects());
}

TEST(SideUseCases, ExternalKeysCancelledAfterTheSourceNeverListTheTarget) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    testing::TestToken token;
    // The source listing succeeds but cancels the token on its way out, so the check between the
    // two listings is the one that has to stop the use case. A count of 1 shows that the target
    // was not asked.
    ports.schema->script.external_key_field_listing.answer_with(
        [&token](const std::string&, const std::set<std::string>&, const domain::CancellationToken&) {
            token.cancel();
            return app::ports::PortResult<cli::ExternalKeyListing>(cli::ExternalKeyListing{});
        });
    EXPECT_EQ(service.check_external_keys("s", "t", token).error(), WorkflowFailure::cancelled());
    EXPECT_EQ(ports.schema->script.external_key_field_listing.count(), 1U);
}

// Deploying a bundle as records is what the health check is about, so a row takes part when it is
// selected, changed, deployable and has the Records scope. Each other row in the session breaks
// one of these conditions.
TEST(SideUseCases, TargetHealthSendsOnlySelectedChangedRecordBundles) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    testing::TestToken token;
    // Builds a row that meets every condition by default, so each call below states just the
    // condition it breaks.
    const auto records = [](std::string name, ChangeKind change = ChangeKind::Add, bool deployable = true) {
        ComponentDifference bundle = row(MetadataType::ProductBundle, std::move(name), change, deployable, "<bundle/>");
        bundle.deploy_scope = domain::MetadataDeployScope::Records;
        return bundle;
    };
    ComponentDifference metadata_bundle = records("AsMetadata");
    metadata_bundle.deploy_scope = domain::MetadataDeployScope::Full;
    const auto session =
        session_of({records("Kit"), records("Same", ChangeKind::NoChange), records("Blocked", ChangeKind::Add, false),
                    metadata_bundle, records("Unselected")});
    // Four bundles are selected and one is sent. Same has no change, Blocked is not deployable and
    // AsMetadata has the Full scope; Unselected would qualify but is not in this set.
    const app::compare::SelectedKeys selected{
        key(MetadataType::ProductBundle, "Kit"), key(MetadataType::ProductBundle, "Same"),
        key(MetadataType::ProductBundle, "Blocked"), key(MetadataType::ProductBundle, "AsMetadata")};
    HealthReport report;
    // A value other than the default makes this report differ from an empty one, so the comparison
    // below proves that the port's answer was handed back.
    report.dependents = 3;
    ports.bundle->script.target_health_planning.answer(report);
    auto checked = service.check_target_health(*session, selected, token);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, report);
    const auto request = std::get<0>(ports.bundle->script.target_health_planning.calls().at(0));
    // Usernames come first and aliases second, each as source then target. All four are strings,
    // so a swapped pair would still compile and would be noticed just by this comparison.
    EXPECT_EQ(request, (data::bundles::transfer::RecordDeployRequest{
                           "src@example.com", "tgt@example.com", "src", "tgt", {{"Kit", "<bundle/>"}}, "66.0"}));

    // Nothing to send: an empty report, no port call, also against a git target.
    const auto git_session = session_of({records("Kit")}, git_endpoint("/repo", "main"));
    auto empty = service.check_target_health(*git_session, {}, token);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, HealthReport{});
    // The count covers both calls of this test. It stays at the 1 from the first call, so the
    // second one was answered without the port.
    EXPECT_EQ(ports.bundle->script.target_health_planning.count(), 1U);
}

// Findings are chosen by their index in the report. Those of a deletable layer are turned into ids
// grouped by object for one deletion request; the others are passed over without an error.
TEST(SideUseCases, TargetHealthFixDeletesOnlyTheDeletableLayers) {
    RecordingPorts ports;
    const auto service = full_service(ports);
    testing::TestToken token;
    // Marks every finding as fixable and gives it an id, so that the layer is the one reason left
    // for leaving a finding out.
    const auto fixable = [](Layer layer, std::string id) {
        Finding finding;
        finding.layer = layer;
        finding.fixable = true;
        finding.delete_id = std::move(id);
        return finding;
    };
    HealthReport report;
    report.findings = {fixable(Layer::Product2, "01t1"), fixable(Layer::PricebookEntry, "01u1"),
                       fixable(Layer::ProductRelatedComponent, "0dS1"), fixable(Layer::PricebookEntry, "01u2")};
    const auto session = session_of({});
    data::bundles::transfer::FixOutcome outcome;
    outcome.deleted["PricebookEntry"] = 2;
    ports.bundle->script.target_record_deletion.answer(outcome);
    // The report has indexes 0 to 3. Index 9 lies past its end and is ignored, and index 0 is a
    // Product2, which is not deleted although it is marked fixable. Indexes 1, 2 and 3 remain.
    auto fixed = service.fix_target_health(*session, report, {0, 1, 2, 3, 9}, token);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(*fixed, outcome);
    const auto request = std::get<0>(ports.bundle->script.target_record_deletion.calls().at(0));
    // Findings 1 and 3 are both price book entries, so their ids 01u1 and 01u2 share one group
    // although another finding stands between them.
    const data::bundles::transfer::TargetFixRequest expected{
        "tgt@example.com", {{"ProductRelatedComponent", {"0dS1"}}, {"PricebookEntry", {"01u1", "01u2"}}}, "66.0"};
    EXPECT_EQ(request, expected);

    // With index 0 alone no id is left to delete. The result is an empty outcome, and the deletion
    // count stays at the 1 from the call above.
    auto only_products = service.fix_target_health(*session, report, {0}, token);
    ASSERT_TRUE(only_products);
    EXPECT_EQ(*only_products, data::bundles::transfer::FixOutcome{});
    EXPECT_EQ(ports.bundle->script.target_record_deletion.count(), 1U);
}

// Each component of the answer becomes a result row if its type is known and a note if it is not.
// When the deploy failed as a whole, a component the org reported as fine still becomes a failed
// row, because the transaction was rolled back.
TEST(QuickDeploy, TurnsTheAnswerIntoRowsAndNotes) {
    struct Case {
        const char* name;
        bool succeeded;
        // The last two values of a component say whether it succeeded and whether it was created.
        // Created gives ChangeKind::Add in the expected row, and not created gives
        // ChangeKind::Update.
        deployment::QuickDeployComponent component;
        std::vector<domain::ComponentDeploymentResult> results;
        std::vector<std::string> notes;
    };
    // This text replaces the message of a component that had succeeded, here "fine". It is the
    // service's own sentence, so it is expected without the sanitizer's mark, while a failed
    // component keeps its own message.
    const std::string rolled_back = "Deployment failed; no components were deployed (transaction rolled back).";
    // clang-format off
    const std::vector<Case> cases{
        {"failed as a whole, component succeeded", false, {"ApexClass", "A", "fine", true, true},
         {{key(MetadataType::ApexClass, "A"), rolled_back, ChangeKind::Add, domain::ComponentDeploymentStatus::Failed}},
         {}},
        {"failed as a whole, component failed", false, {"ApexClass", "A", "bad\x01", false, false},
         {{key(MetadataType::ApexClass, "A"), "clean[bad\x01]", ChangeKind::Update,
           domain::ComponentDeploymentStatus::Failed}},
         {}},
        {"succeeded, component failed", true, {"ApexClass", "A", "bad", false, false},
         {{key(MetadataType::ApexClass, "A"), "clean[bad]", ChangeKind::Update, domain::ComponentDeploymentStatus::Failed}},
         {}},
        {"succeeded", true, {"CustomField", "Account.X__c", "ok", true, false},
         {{key(MetadataType::CustomField, "Account.X__c"), "clean[ok]", ChangeKind::Update,
           domain::ComponentDeploymentStatus::Succeeded}},
         {}},
        {"unknown type", true, {"NoSuchType", "Thing", "ok", true, true}, {},
         {"NoSuchType Thing [SUCCEEDED]: clean[ok]"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPorts ports;
        // The wrapper makes sanitizing visible: a text that skipped it lacks clean[], and one that
        // went through twice has it twice. Empty text stays empty, so the mark does not appear
        // where there was nothing to sanitize.
        ports.core->script.diagnostic_sanitizer.answer_with(
            [](const std::string& text) { return text.empty() ? text : "clean[" + text + "]"; });
        ports.quick_deploy->script.quick_deployment.answer(
            deployment::QuickDeployAnswer{{c.component}, c.succeeded, std::nullopt});
        const auto service = full_service(ports);
        testing::TestToken token;
        auto summary = service.quick_deploy({"0Af1", "tgt", 1}, {}, token);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->component_results, c.results);
        EXPECT_TRUE(summary->detail_notes.leading_notes.empty());
        EXPECT_TRUE(summary->detail_notes.trailing_notes.empty());  // taken into the details
        EXPECT_TRUE(summary->fls_results.empty());
        EXPECT_FALSE(summary->quick_deploy);
        EXPECT_FALSE(summary->tests);
        EXPECT_TRUE(summary->quick_deploy_performed);
        // This also holds for the two cases that failed as a whole. It says that the org gave an
        // outcome, not that the deploy succeeded.
        EXPECT_TRUE(summary->package_completed);
        EXPECT_EQ(summary->deploy_mode, domain::DeployMode::AllOrNothing);
        if (!c.notes.empty()) {
            // The message is sanitized when the note is made and the details once more as a whole,
            // so the unknown type ends as clean[NoSuchType Thing [SUCCEEDED]: clean[ok]].
            EXPECT_EQ(summary->details, "clean[" + c.notes[0] + "]");
        }
        const auto call = ports.quick_deploy->script.quick_deployment.calls().at(0);
        // The job id and the target alias come from the ticket, in this order.
        EXPECT_EQ(std::get<0>(call), "0Af1");
        EXPECT_EQ(std::get<1>(call), "tgt");
    }
}

TEST(QuickDeploy, AnAnswerWithoutComponentsGivesAnEmptySummary) {
    RecordingPorts ports;
    ports.quick_deploy->script.quick_deployment.answer(deployment::QuickDeployAnswer{{}, true, std::nullopt});
    testing::TestToken token;
    auto summary = full_service(ports).quick_deploy({"0Af1", "tgt", 0}, {}, token);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->component_results.empty());
    EXPECT_TRUE(summary->details.empty());
}

TEST(QuickDeploy, LongMessagesAreCutAfterSanitizing) {
    RecordingPorts ports;
    // The parentheses select the constructor that repeats a character; braces would be read as a
    // list of characters.
    const std::string long_message(app::kDiagnosticCharacterLimit + 10, 'x');
    // The prefix lengthens the text and is not ASCII, so the test shows both that the cut comes
    // after sanitizing and that it counts characters, not bytes.
    ports.core->script.diagnostic_sanitizer.answer_with([](const std::string& text) { return "é" + text; });
    ports.quick_deploy->script.quick_deployment.answer(
        deployment::QuickDeployAnswer{{{"ApexClass", "A", long_message, false, false}}, true, std::nullopt});
    testing::TestToken token;
    auto summary = full_service(ports).quick_deploy({"0Af1", "tgt", 1}, {}, token);
    ASSERT_TRUE(summary);
    const std::string& message = summary->component_results.at(0).message;
    // Two bytes are compared because é takes two bytes in UTF-8.
    EXPECT_EQ(message.substr(0, 2), "é");
    // The sanitized text has limit + 11 characters. Cut to the limit it is é and limit - 1 times
    // x, which is 2 + limit - 1 = limit + 1 bytes. Cutting before sanitizing would leave limit + 2
    // bytes.
    EXPECT_EQ(message.size(), app::kDiagnosticCharacterLimit + 1);  // é is two bytes, one character
}

// A quick deploy cancelled once its command went out cannot say what the org did with the job: the
// results list every validated row as failed with the port's sentence, and offer no ticket. Failing
// without a cancel is an error as before.
TEST(QuickDeploy, ACancelledCommandEndsOnTheValidatedRowsWithItsSentence) {
    const std::string sentence =
        "Cancelled while the org was deploying; the org may still apply this deployment (job 0Af1). Check the "
        "deployment status in the org before deploying again.";
    // The rows differ in type and change kind, so the test can show that both are carried over
    // while message and status are replaced.
    const std::vector<domain::ComponentDeploymentResult> validated = {
        {key(MetadataType::ApexClass, "A"), "Component would deploy successfully.", ChangeKind::Update,
         domain::ComponentDeploymentStatus::Succeeded},
        {key(MetadataType::CustomField, "Account.X__c"), "Component would deploy successfully.", ChangeKind::Add,
         domain::ComponentDeploymentStatus::Succeeded},
    };
    RecordingPorts ports;
    ports.core->script.diagnostic_sanitizer.answer_with([](const std::string& text) { return "clean[" + text + "]"; });
    testing::TestToken token;
    // Both parts are needed: the port fails and the token is cancelled by then. The same kind of
    // failure without the cancel is returned as an error, as FailuresOfThePortArePassedOn checks.
    ports.quick_deploy->script.quick_deployment.answer_with([&](auto&&...) {
        token.cancel();
        return app::ports::PortResult<deployment::QuickDeployAnswer>(
            std::unexpected(WorkflowFailure::operation(sentence)));
    });
    auto summary = full_service(ports).quick_deploy({"0Af1", "tgt", 2}, validated, token);
    // The streamed text is evaluated just when the assertion fails, which matters because error()
    // may be read only when there is no value.
    ASSERT_TRUE(summary) << summary.error().detail_text();
    const std::string message = "clean[" + sentence + "]";
    EXPECT_EQ(
        summary->component_results,
        (std::vector<domain::ComponentDeploymentResult>{
            {key(MetadataType::ApexClass, "A"), message, ChangeKind::Update, domain::ComponentDeploymentStatus::Failed},
            {key(MetadataType::CustomField, "Account.X__c"), message, ChangeKind::Add,
             domain::ComponentDeploymentStatus::Failed}}));
    EXPECT_TRUE(summary->quick_deploy_performed);
    EXPECT_FALSE(summary->quick_deploy);
    // The org gave no outcome, so the package does not count as completed, unlike a deploy that
    // the org reported as failed.
    EXPECT_FALSE(summary->package_completed);
    EXPECT_EQ(summary->deploy_mode, domain::DeployMode::AllOrNothing);
}

// A quick deploy whose command gave no outcome may have been applied by the org, or never sent: the
// results list every validated row as failed with the port's sentence, as for a cancel, and keep the
// ticket for another quick deploy (the org refuses a second quick deploy of one validation by itself).
TEST(QuickDeploy, AnAnswerWithoutAnOutcomeEndsOnTheValidatedRowsWithItsSentence) {
    const std::string sentence =
        "The Salesforce CLI's answer to the quick deployment gave no outcome (it was ended by a signal); the org may "
        "have applied this deployment or may still apply it (job 0Af1). Check the deployment status in the org, or "
        "compare again, before deploying again.";
    const std::vector<domain::ComponentDeploymentResult> validated = {
        {key(MetadataType::ApexClass, "A"), "Component would deploy successfully.", ChangeKind::Update,
         domain::ComponentDeploymentStatus::Succeeded},
    };
    RecordingPorts ports;
    ports.core->script.diagnostic_sanitizer.answer_with([](const std::string& text) { return "clean[" + text + "]"; });
    deployment::QuickDeployAnswer answer;
    // Here the port returns an answer and not an error; this text alone marks the outcome as
    // unknown. The answer has no components, so the rows have to come from the validated list
    // passed in by the caller.
    answer.may_still_apply = sentence;
    ports.quick_deploy->script.quick_deployment.answer(answer);
    testing::TestToken token;
    auto summary = full_service(ports).quick_deploy({"0Af1", "tgt", 1}, validated, token);
    ASSERT_TRUE(summary) << summary.error().detail_text();
    EXPECT_EQ(summary->component_results, (std::vector<domain::ComponentDeploymentResult>{
                                              {key(MetadataType::ApexClass, "A"), "clean[" + sentence + "]",
                                               ChangeKind::Update, domain::ComponentDeploymentStatus::Failed}}));
    // The ticket equals the one passed in, with the same job, target and count, so the caller can
    // offer the same quick deploy again.
    EXPECT_EQ(summary->quick_deploy, (domain::QuickDeployTicket{"0Af1", "tgt", 1}));
    EXPECT_FALSE(summary->package_completed);
}

// A quick deploy whose sign-in the org refused sent nothing: the validated job is still there, so the
// results keep the ticket for another quick deploy, and every validated row says the refusal and how to
// sign in again.
TEST(QuickDeploy, ASignInRefusedBeforeAnythingWasSentKeepsTheTicket) {
    const std::string refused = "INVALID_SESSION_ID: Session expired or invalid";
    const std::vector<domain::ComponentDeploymentResult> validated = {
        {key(MetadataType::ApexClass, "A"), "Component would deploy successfully.", ChangeKind::Update,
         domain::ComponentDeploymentStatus::Succeeded},
    };
    RecordingPorts ports;
    // The text is returned unchanged, so the expected message can be written out as the refusal
    // followed by the sign-in advice.
    ports.core->script.diagnostic_sanitizer.answer_with([](const std::string& text) { return text; });
    deployment::QuickDeployAnswer answer;
    // A refusal before sending has a field of its own, apart from may_still_apply, because the
    // org's state is known in this case: the job has not been started.
    answer.not_sent = refused;
    ports.quick_deploy->script.quick_deployment.answer(answer);
    testing::TestToken token;
    auto summary = full_service(ports).quick_deploy({"0Af1", "tgt", 1}, validated, token);
    ASSERT_TRUE(summary) << summary.error().detail_text();
    EXPECT_EQ(summary->component_results,
              (std::vector<domain::ComponentDeploymentResult>{
                  {key(MetadataType::ApexClass, "A"),
                   refused + ". Use the + button next to the Target dropdown to sign in to the target org again, then "
                             "deploy again.",
                   ChangeKind::Update, domain::ComponentDeploymentStatus::Failed}}));
    EXPECT_EQ(summary->quick_deploy, (domain::QuickDeployTicket{"0Af1", "tgt", 1}));
    EXPECT_FALSE(summary->package_completed);
}

// With a token that is not cancelled, a port error stays an error: no summary is made and no
// validated rows are turned into failed ones.
TEST(QuickDeploy, FailuresOfThePortArePassedOn) {
    RecordingPorts ports;
    const auto failure = WorkflowFailure::operation("job expired");
    ports.quick_deploy->script.quick_deployment.answer(std::unexpected(failure));
    testing::TestToken token;
    EXPECT_EQ(full_service(ports).quick_deploy({"0Af1", "tgt", 1}, {}, token).error(), failure);
    RecordingPorts bare;
    // Without with_quick_deploy the service refuses by itself with a Validation failure, even
    // though the ticket is the same one the other tests use.
    const auto without = QuillaryApplicationService::with_git_and_layouts(
        bare.core, bare.git, bare.target_layout_reading, bare.permission_set_name_listing, bare.schema, bare.bundle);
    EXPECT_EQ(without.quick_deploy({"0Af1", "tgt", 1}, {}, token).error(),
              WorkflowFailure::single(FailureKind::Validation, "Quick Deploy is not available in this configuration."));
}

}  // namespace
}  // namespace ambrel::app_tests
