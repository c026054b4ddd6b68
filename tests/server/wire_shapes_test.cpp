// Golden files of every state shape and result shape the server writes: each shape is built from a
// fixed state, written two-space pretty with a final line feed, and compared byte for byte with
// tests/fixtures/server/<shape>.json. Run with AMBREL_UPDATE_GOLDEN=1 to rewrite the files that differ
// after a deliberate change (each rewrite fails its test), then review the difference.

#include <gtest/gtest.h>

#include "dispatch/methods.hpp"
#include "protocol/records.hpp"
#include "protocol/state.hpp"
#include "record_data/registry.hpp"
#include "support/test_paths.hpp"
#include "support/test_variables.hpp"

namespace ambrel::protocol {
namespace {

using namespace workflow;
using domain::ComponentKey;
using metadata_types::MetadataType;
namespace prep = data::preparation;
namespace transfer = data::bundles::transfer;

// The fixtures are found from the tests directory, so the result does not depend on the working
// directory unless that helper does.
std::filesystem::path golden_dir() { return ambrel::testing::tests_dir() / "fixtures" / "server"; }

// Session ids come from a process-wide counter; the files hold 0 in their place.
void zero_session_ids(json::Value& value) {
    // Walks the value depth first and changes it in place. For example
    // {"sessionId":42,"rows":[{"sessionId":43}]} ends with 0 in both places. Strings, booleans,
    // null and other numbers match neither branch, which ends the recursion.
    if (auto* object = value.if_object()) {
        for (auto& member : *object) {
            // Only a number is replaced. A null or missing sessionId keeps its form, so the golden
            // file still shows whether the shape carried an id at all.
            if (member.key() == "sessionId" && member.value().is_number()) {
                member.value() = 0;
            } else {
                // A sessionId that is not a number also comes through here. If it is a scalar the
                // nested call leaves it as it is.
                zero_session_ids(member.value());
            }
        }
    } else if (auto* array = value.if_array()) {
        // Elements are taken by reference, since zeroing a copy would leave the real id in the
        // text that is compared.
        for (auto& element : *array) zero_session_ids(element);
    }
}

// The value is taken by copy, so the caller's own value keeps its ids. Zeroing has to come before
// the text is written, or the result would depend on how many sessions earlier tests had created.
// The qualified call goes to the helper of the same name that does the comparison; its last
// argument names the environment variable that switches to rewriting.
void expect_golden(const std::string& shape, json::Value value) {
    zero_session_ids(value);
    const std::string text = json::write_pretty(value) + "\n";
    ambrel::testing::expect_golden(golden_dir() / (shape + ".json"), text, "AMBREL_UPDATE_GOLDEN");
}

// Every field is derived from the alias, so the sides of a shape are easy to tell apart in a file:
// "dev" gives the org id "00Ddev". The alias is copied because it is read again for the two later
// fields, while the URL is moved on its single use. Leaving the URL out keeps it absent, which is
// not the same as an empty string.
endpoint::OrgAlias org_alias(std::string alias, std::optional<std::string> url = std::nullopt) {
    endpoint::OrgAlias org;
    org.alias = alias;
    org.username = alias + "@example.com";
    org.org_id = "00D" + alias;
    org.instance_url = std::move(url);
    return org;
}

endpoint::DeployEndpoint org_endpoint(std::string alias, std::optional<std::string> url = std::nullopt) {
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{org_alias(std::move(alias), std::move(url))}};
}

// The path ends in the byte 0xFF, which never occurs in valid UTF-8. Shapes that include this
// endpoint therefore also pin how a path that is not valid text is put into JSON. Replacing the
// byte with a plain character would drop that coverage without failing a test once the files were
// rewritten.
endpoint::DeployEndpoint git_endpoint() {
    endpoint::GitBranchRef branch;
    branch.name = "release";
    branch.remote = "origin";
    branch.is_current = true;
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Git{"/work/repos/sales\xff", branch}};
}

// Only the source key, the change, the scope and the deployable flag are set; the rest keeps its
// defaults. Every row starts as deployable, so a test that needs a blocked row has to clear the
// flag afterwards.
domain::ComponentDifference row(MetadataType type, std::string name, domain::ChangeKind change,
                                domain::MetadataDeployScope scope = domain::MetadataDeployScope::Full) {
    domain::ComponentDifference difference;
    difference.source.key = ComponentKey{type, std::move(name)};
    difference.change = change;
    difference.deployable = true;
    difference.deploy_scope = scope;
    return difference;
}

// The four rows take different routes through the row writer: a changed field with details, an
// unchanged class, a blocked flow and a bundle that is deployed as records. They are shared by all
// sessions made here, so editing one changes several golden files.
std::vector<domain::ComponentDifference> review_rows() {
    auto field = row(MetadataType::CustomField, "Account.Tier__c", domain::ChangeKind::Update);
    // The first entry has a value on both sides, "80" and "255". The second has none for its first
    // value, so the file shows how an attribute present on just one side is written.
    field.attribute_differences = {{"Length", "80", "255"}, {"Help text", std::nullopt, "Tier"}};
    field.body_changed = true;
    auto apex = row(MetadataType::ApexClass, "Billing", domain::ChangeKind::NoChange);
    auto blocked = row(MetadataType::Flow, "Renewal", domain::ChangeKind::Add);
    // Undoes the flag set by row(), so that the reason below belongs to a row that really is
    // blocked.
    blocked.deployable = false;
    blocked.block_reason = "Target object is missing";
    auto bundle =
        row(MetadataType::ProductBundle, "Starter", domain::ChangeKind::Add, domain::MetadataDeployScope::Records);
    // The order matters because the files are compared byte for byte: swapping two rows would fail
    // every shape that lists them.
    return {field, apex, blocked, bundle};
}

// Sessions differ only in their target and the two production settings; source, rows and graph are
// the same. An unconfirmed class is the default, so a test about production has to name the class
// itself.
SessionRef make_session(endpoint::DeployEndpoint target,
                        app::TargetOrgClass target_class = app::TargetOrgClass::Unconfirmed,
                        bool allow_best_effort_on_production = false) {
    app::compare::ComparisonSession::Parts parts;
    parts.source = org_endpoint("dev");
    parts.target = std::move(target);
    parts.rows = review_rows();
    // The field depends on one component that is among the review rows, the Billing class, and one
    // that is not, the Zone field. The output thus covers a dependency inside the comparison and
    // one outside it.
    parts.graph.edges[{MetadataType::CustomField, "Account.Tier__c"}] = {
        {MetadataType::ApexClass, "Billing"}, {MetadataType::CustomField, "Account.Zone__c"}};
    // The unresolved entry hangs on the blocked Renewal flow, while the edges above hang on the
    // field, so no row has both kinds.
    parts.graph.unresolved[{MetadataType::Flow, "Renewal"}] = {
        {"ApexClass RenewalHelper", "ApexClass RenewalHelper: could not be matched automatically"}};
    parts.graph.warnings.push_back("Dependency lookup was partial.");
    // The closer reports success and does nothing, because a session built from parts here has no
    // workspace behind it to clean up.
    parts.closer = [] { return std::expected<void, app::WorkflowFailure>{}; };
    parts.target_org_class = target_class;
    parts.allow_best_effort_on_production = allow_best_effort_on_production;
    return app::compare::ComparisonSession::from_parts(std::move(parts));
}

// Fills nearly every part of the selection screen, so that the full shape shows its optional parts
// as present. The bare state in the test below is the counterpart.
SelectingState selecting_state() {
    SelectingState state;
    state.orgs = {org_alias("dev"), org_alias("uat")};
    state.source = org_endpoint("dev");
    state.target = git_endpoint();
    state.current_type = MetadataType::Flow;
    state.components = {{"Renewal", "Renewal Flow", domain::ListingOrigin::Unpackaged}};
    // The names are given as "b" then "a", and Flow is inserted before CustomField. The golden
    // file thereby fixes the order in which types and names are written, which clients may see
    // change if the container type changes.
    state.manifest[MetadataType::Flow] = {"b", "a"};
    state.manifest[MetadataType::CustomField] = {"Account.Tier__c"};
    state.error_message = "Listing was incomplete.";
    state.import_summary = ImportSummary{{"Unknown type Foo was skipped."}, 3};
    state.external_keys = ExternalKeyStatus::Missing;

    // The report is built through a pointer to a mutable object and attached to the state last,
    // once its plan and outcomes are complete.
    auto report = std::make_shared<prep::OrgPreparationReport>();
    report->plan.source_alias = "dev";
    report->plan.target_alias = "uat";
    // Static storage keeps these names alive after the function has returned, so the key state
    // built from the array stays valid inside the returned state even if it only refers to the
    // array.
    static constexpr std::string_view kComposite[] = {"Product2Id", "ProductSellingModelId"};
    // The initializers are positional, so the order of members matters: a key state and a count, a
    // second key state and count, then the object name, its label and a number. The four objects
    // together cover a present, missing, unusable, foreign and non-customizable key and an absent
    // object.
    prep::ObjectPreparation own{prep::KeyState{prep::KeyState::OwnFieldPresent{}},
                                4,
                                prep::KeyState{prep::KeyState::FieldMissing{}},
                                std::nullopt,
                                "Product2",
                                "Products",
                                1};
    // Both counts are zero here, while the other objects have absent counts. The file therefore
    // tells a known zero from a count that is not available.
    prep::ObjectPreparation foreign{prep::KeyState{prep::KeyState::ForeignFieldAccepted{"Code__c"}},
                                    0,
                                    prep::KeyState{prep::KeyState::ForeignFieldAccepted{"Code__c"}},
                                    0,
                                    "AttributeCategory",
                                    "Attribute Categories",
                                    2};
    // The first key state carries a list of two field names instead of a single one, and the
    // second says that the object itself does not exist.
    prep::ObjectPreparation composite{prep::KeyState{prep::KeyState::NotCustomizable{kComposite}},
                                      std::nullopt,
                                      prep::KeyState{prep::KeyState::ObjectAbsent{}},
                                      std::nullopt,
                                      "ProductSellingModelOption",
                                      "Product Selling Model Options",
                                      3};
    // The unusable state is the one with three details of its own, two strings and a flag, so it
    // has the widest key shape of the four objects.
    prep::ObjectPreparation unusable{prep::KeyState{prep::KeyState::FieldMissing{}},
                                     std::nullopt,
                                     prep::KeyState{prep::KeyState::OwnFieldUnusable{"CostBook", "double", false}},
                                     std::nullopt,
                                     "CostBook",
                                     "Cost Books",
                                     4};
    report->plan.objects = {own, foreign, composite, unusable};
    report->applied = true;
    // Product2 gets one outcome per side: a success with the count 4 and no message, then a
    // failure with the count 0 and a message. The other three objects get none, so the file also
    // shows objects without an outcome.
    report->outcomes[{"Product2", prep::PreparationSide::Source}] = {prep::PreparationStatus::Succeeded, 4,
                                                                     std::nullopt};
    report->outcomes[{"Product2", prep::PreparationSide::Target}] = {prep::PreparationStatus::Failed, 0,
                                                                     "Field creation was refused."};
    state.org_preparation = report;
    return state;
}

// The second argument is the running operation. Giving std::nullopt for the selecting shapes
// records an idle screen, while the loading shapes carry a fixed name and number to keep the text
// stable.
TEST(WireShapes, SelectionScreens) {
    expect_golden("state_loading_orgs", state_to_value(LoadingOrgsState{}, ActiveOperation{"loadOrgs", 1}));
    expect_golden("state_selecting", state_to_value(selecting_state(), std::nullopt));
    // Apart from the current type, everything stays at its default. This pins how empty lists and
    // absent values are written, which the filled state cannot show.
    SelectingState bare;
    bare.current_type = MetadataType::CustomField;
    expect_golden("state_selecting_empty", state_to_value(bare, std::nullopt));

    // The returning state copies the fields of the full one but replaces the git target with
    // std::nullopt, so the file shows a selection with a source and no target. The initializers
    // follow the member order of the struct.
    const auto full = selecting_state();
    ReturningToSelectionState returning{full.orgs,         full.source,     std::nullopt,
                                        full.current_type, full.components, full.manifest};
    expect_golden("state_returning_to_selection", state_to_value(returning, ActiveOperation{"back", 9}));
    expect_golden("state_loading_components",
                  state_to_value(LoadingComponentsState{full.orgs, org_endpoint("dev"), std::nullopt},
                                 ActiveOperation{"loadComponents", 2}));
    expect_golden("state_comparing", state_to_value(ComparingState{org_endpoint("dev"), git_endpoint(), full.manifest},
                                                    ActiveOperation{"compare", 3}));
}

// One session backs most of these screens, so the same rows and ids recur in their files. The
// container screen gets its own session, because it is written against a git target.
TEST(WireShapes, ReviewAndDeployScreens) {
    // The URL ends in two slashes on purpose: a writer that copied it unchanged would differ from
    // the trimmed form that the base URL test below expects. The production class with the
    // permission off is the combination that refuses best effort.
    const auto session =
        make_session(org_endpoint("uat", "https://uat.my.salesforce.com//"), app::TargetOrgClass::Production, false);
    ReviewingState reviewing{session, session->rows(), std::nullopt, std::nullopt};
    expect_golden("state_reviewing", state_to_value(reviewing, std::nullopt));
    // The same state object is reused, so the plain shape above must be written before the message
    // and the scenario are added.
    reviewing.error_message = "Select at least one row.";
    // One scenario key matches a review row, and one notice names a component that is not in the
    // comparison. The third member stays absent to show its empty form.
    reviewing.scenario = ReviewingScenario{{"ApexClass Gone is not in this comparison."},
                                           {{MetadataType::ApexClass, "Billing"}},
                                           std::nullopt,
                                           domain::DeployMode::ValidateOnly};
    expect_golden("state_reviewing_scenario", state_to_value(reviewing, std::nullopt));

    // Holds one key deployed as metadata and one deployed as records, so the screens that receive
    // this selection cover both kinds.
    const app::compare::SelectedKeys selection{{MetadataType::CustomField, "Account.Tier__c"},
                                               {MetadataType::ProductBundle, "Starter"}};
    SelectingTestsState tests;
    tests.session = session;
    tests.rows = session->rows();
    // The candidates differ in origin and in their flag, which makes a swapped or constant value
    // visible in the file.
    tests.candidates = {{"BillingTest", domain::TestCandidateOrigin::Session, true},
                        {"LegacyTest", domain::TestCandidateOrigin::Target, false}};
    tests.selection = selection;
    tests.fls_mode = domain::FlsMode::Additive;
    tests.scenario_deploy_mode = domain::DeployMode::AllOrNothing;
    // The message is fixed text and is not computed from the selection or the mode; the test
    // records only where it appears in the shape.
    tests.error_message = "Records cannot roll back and deploy in Best Effort only.";
    expect_golden("state_selecting_tests", state_to_value(tests, std::nullopt));

    SelectingFlsContainersState containers;
    containers.session = make_session(git_endpoint());
    containers.selection = selection;
    containers.fls_mode = domain::FlsMode::All;
    // The three choices are an existing profile, a new permission set and a permission set that is
    // refused with a reason. Admin also has a label that differs from its name, so mixing up the
    // two would show.
    domain::FlsContainerChoice admin{domain::FlsContainerKind::Profile,
                                     "Admin",
                                     "System Administrator",
                                     domain::FlsContainerPresence::Existing,
                                     true,
                                     std::nullopt,
                                     false};
    domain::FlsContainerChoice sales{domain::FlsContainerKind::PermissionSet,
                                     "Sales",
                                     "Sales",
                                     domain::FlsContainerPresence::New,
                                     true,
                                     std::nullopt,
                                     false};
    domain::FlsContainerChoice locked{domain::FlsContainerKind::PermissionSet,
                                      "Locked",
                                      "Locked",
                                      domain::FlsContainerPresence::Existing,
                                      false,
                                      "Managed package",
                                      false};
    containers.choices = {admin, sales, locked};
    // A container is identified by kind and name together. The profile "Sales" shares its name
    // with a choice that is a permission set, so matching by name alone would treat it as found.
    // "Locked" matches its choice in both parts, but that choice is the refused one.
    containers.scenario_containers = ContainerSet{{domain::FlsContainerKind::Profile, "Admin"},
                                                  {domain::FlsContainerKind::Profile, "Sales"},
                                                  {domain::FlsContainerKind::PermissionSet, "Locked"}};
    containers.scenario_unmatched_containers = {"Profile Gone is not in the target."};
    expect_golden("state_selecting_fls_containers", state_to_value(containers, std::nullopt));

    TargetHealthState health;
    health.session = session;
    health.selection = selection;
    health.fls_mode = domain::FlsMode::None;
    health.deploy_mode = domain::DeployMode::BestEffort;
    // This finding fills every member that the second one leaves empty: bundles, record ids and an
    // id to delete. Its kind and its fixable flag are set separately, and the file records what is
    // written for this pair.
    transfer::Finding stale;
    stale.kind = transfer::FindingKind::Unfixable;
    stale.object = "PricebookEntry";
    stale.label = "Starter / USD";
    stale.bundles = {"Starter"};
    stale.problem = "The target copy cannot be updated.";
    stale.fix = "Delete it in the target.";
    stale.fixable = true;
    // Salesforce ids have 15 or 18 letters and digits. The entries have 15, 18 and 16 characters,
    // and the last has 15 with a dash among them, so only the first two have the form of an id.
    // The golden file pins what becomes of each.
    stale.record_ids = {"01uAAAAAAAAAAAA", "01uAAAAAAAAAAAAAAA", "01uAAAAAAAAAAAAA", "01u-AAAAAAAAAAA"};
    stale.delete_id = "01uAAAAAAAAAAAA";
    // The bundles, the ids and the flag are left at their defaults, which shows the shape of a
    // finding that offers nothing to delete.
    transfer::Finding missing;
    missing.kind = transfer::FindingKind::MissingCatalog;
    missing.object = "Pricebook2";
    missing.label = "Partner";
    missing.problem = "Missing price book";
    missing.fix = "Create it by hand.";
    health.report.findings = {stale, missing};
    health.report.dependents = 2;
    health.fix_refusals = {"Finding 1 cannot be fixed."};
    expect_golden("state_target_health", state_to_value(health, ActiveOperation{"checkTargetHealth", 12}));

    // The deploying state has no rows of its own; it is given the session, the selection and the
    // two modes.
    DeployingState deploying;
    deploying.session = session;
    deploying.selection = selection;
    deploying.fls_mode = domain::FlsMode::Additive;
    deploying.deploy_mode = domain::DeployMode::ValidateOnly;
    expect_golden("state_deploying", state_to_value(deploying, ActiveOperation{"deploy", 13}));
    // A quick deploy state holds just the target alias and needs no session, unlike the deploying
    // state above.
    expect_golden("state_quick_deploying",
                  state_to_value(QuickDeployingState{"uat"}, ActiveOperation{"quickDeploy", 14}));
    // The two error shapes differ only in the details, absent here and present in the next, so a
    // change in how the optional text is written shows up in one pair of files.
    expect_golden("state_error",
                  state_to_value(ErrorState{"Salesforce operation failed.", std::nullopt}, std::nullopt));
    expect_golden("state_error_details",
                  state_to_value(ErrorState{"Salesforce operation failed.", "sf exited with 1"}, std::nullopt));
}

TEST(WireShapes, ResultsScreens) {
    deployment::DeploymentSummary summary;
    // The succeeded result has an empty message and the failed one a text, so the file shows
    // whether an empty message is kept as it is.
    summary.component_results = {{{MetadataType::CustomField, "Account.Tier__c"},
                                  "",
                                  domain::ChangeKind::Update,
                                  domain::ComponentDeploymentStatus::Succeeded},
                                 {{MetadataType::Flow, "Renewal"},
                                  "Field missing",
                                  domain::ChangeKind::Add,
                                  domain::ComponentDeploymentStatus::Failed}};
    // The two access flags have different values, so exchanging them in the writer would change
    // the file.
    domain::FlsResult fls{"Admin",
                          "System Administrator",
                          domain::PermissionSubject{domain::PermissionSubject::Field{"Account", "Tier__c"}},
                          "",
                          domain::FlsContainerKind::Profile,
                          domain::FlsResultStatus::Updated,
                          domain::PermissionGrant{domain::PermissionGrant::FieldAccess{true, false}}};
    summary.fls_results = {fls};
    summary.details = "1 component failed.";
    summary.deploy_mode = domain::DeployMode::ValidateOnly;
    // The members of the pair are 12 and 1; with equal numbers a swap between them would go
    // unnoticed.
    summary.tests = std::pair<std::uint32_t, std::uint32_t>{12, 1};
    summary.quick_deploy = domain::QuickDeployTicket{"0Af000", "uat", 2};
    expect_golden("state_results_validation", state_to_value(ResultsState{summary}, std::nullopt));

    // The second summary has no component results, tests or ticket. It shows the results screen
    // when the quick deploy flag is the main content.
    deployment::DeploymentSummary quick;
    quick.deploy_mode = domain::DeployMode::AllOrNothing;
    quick.quick_deploy_performed = true;
    expect_golden("state_results_quick_deploy", state_to_value(ResultsState{quick}, std::nullopt));
}

TEST(WireShapes, MethodResultsAndNotifications) {
    // An operation number gives the started form and std::nullopt the refused form of the same
    // result, so the two files have to be kept consistent.
    expect_golden("result_operation_started", dispatch::operation_result(7));
    expect_golden("result_operation_refused", dispatch::operation_result(std::nullopt));
    // The three optional members are absent here. The text ends in a character outside ASCII,
    // which also pins whether it is written directly or escaped.
    progress::ProgressEvent bare{
        5, progress::ProgressStage::ListingOrgs, std::nullopt, std::nullopt, std::nullopt, "Listing orgs…"};
    expect_golden("notification_progress_bare", notification(kProgressMethod, progress_to_value(bare)));
    // The first count is 0 of 3, not absent. A writer that treated zero as missing would produce
    // the bare form and fail here.
    progress::ProgressEvent counted{6, progress::ProgressStage::RetrievingMetadata, 0, 3, "source", "Retrieving…"};
    expect_golden("notification_progress_counted", notification(kProgressMethod, progress_to_value(counted)));
    // Of the four texts, the first and the last are present and the middle two absent, so a writer
    // that mixed up their order would be caught.
    component_source::ComponentSource texts{"dev", "uat", "<Flow/>", std::nullopt, std::nullopt, "<meta/>"};
    expect_golden("result_component_source", component_source_to_value(texts));
    // The response id is a string here and a number in the success response below, since both
    // forms have to be returned as they were received.
    expect_golden("response_error", error_response("abc", kMethodNotFound, "Unknown method: workflow/getstate"));
    expect_golden("response_success", success_response(7, json::Object{}));
}

TEST(WireShapes, CatalogueListsTheSelectableTypes) {
    // The value is kept in a local variable so that the array taken from it by reference stays
    // valid for the whole test.
    const json::Value types_value = metadata_types_to_value();
    const json::Array& types = types_value.as_array();
    // The part for data objects follows the registry, so adding one there does not break this
    // line. The two literal numbers have to be changed by hand when other selectable types are
    // added or removed.
    EXPECT_EQ(types.size(), 12u + 150u + record_data::registry::kDataObjectCount);
    // Comparing the whole entry as text also fixes the order of its members, which lookups by name
    // would not notice.
    EXPECT_EQ(json::write_compact(types.front()),
              R"({"id":"CustomField","label":"Objects & Custom Fields","category":"Core"})");
    // These two ids must not appear anywhere in the list, so every entry is checked and not just a
    // known position.
    for (const auto& entry : types) {
        EXPECT_NE(entry.at("id").as_string(), "CustomObject");
        EXPECT_NE(entry.at("id").as_string(), "ExpressionSetDefinition");
    }
    // Index 10 is the eleventh entry. Inserting a type before it fails this check even if the new
    // total is right.
    EXPECT_EQ(types[10].at("id").as_string(), "ProductBundle");
    EXPECT_EQ(types[10].at("category").as_string(), "RevenueCloud");
    const json::Value categories_value = metadata_categories_to_value();
    const json::Array& categories = categories_value.as_array();
    // A fatal check, because the calls below read the first and last elements and a wrong size
    // would make them misleading or invalid.
    ASSERT_EQ(categories.size(), 16u);
    EXPECT_EQ(json::write_compact(categories.front()), R"({"id":"Core","label":"Core","records":false})");
    EXPECT_EQ(json::write_compact(categories.back()),
              R"({"id":"RevenueCloud","label":"Revenue Cloud","records":true})");
    // Stops before the last category, the one that holds records: with 16 categories the indexes 0
    // to 14 are checked. Adding one to the index, instead of subtracting one from the size, avoids
    // unsigned wraparound on an empty list.
    for (std::size_t index = 0; index + 1 < categories.size(); ++index) {
        EXPECT_FALSE(categories[index].at("records").as_bool());
    }
}

// Each case sets a row and a target kind and expects three flags. The rows all come from row() and
// are deployable, so a false flag is due to the change, the scope, the type or the target and not
// to a block.
TEST(WireShapes, RowFlagsFollowChangeScopeAndTarget) {
    // Empty dependency and unresolved maps keep the flags from being influenced by anything
    // outside the row and the target kind.
    const KeyMap none;
    const UnresolvedMap no_unresolved;
    struct Case {
        std::string name;
        domain::ComponentDifference row;
        bool target_is_org;
        bool can_deploy_metadata;
        bool can_deploy;
        bool opens_test_screen;
    };
    auto unchanged = row(MetadataType::ApexClass, "A", domain::ChangeKind::NoChange);
    // The first two cases use the same unchanged class and differ only in the target: neither can
    // be deployed, but against an org the test screen opens. Records scope allows deployment
    // without metadata deployment, permissions only allows neither, and tracking only allows both.
    const std::vector<Case> cases = {
        {"unchanged apex against an org", unchanged, true, false, false, true},
        {"unchanged apex against git", unchanged, false, false, false, false},
        {"records scope",
         row(MetadataType::ProductBundle, "B", domain::ChangeKind::Add, domain::MetadataDeployScope::Records), true,
         false, true, false},
        {"permissions only",
         row(MetadataType::CustomField, "A.b", domain::ChangeKind::Add, domain::MetadataDeployScope::PermissionsOnly),
         true, false, false, false},
        {"tracking only",
         row(MetadataType::CustomField, "A.b", domain::ChangeKind::Update, domain::MetadataDeployScope::TrackingOnly),
         true, true, true, false},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, since the same expectations run for every case.
        SCOPED_TRACE(c.name);
        const auto value = component_difference_to_value(c.row, none, no_unresolved, none, c.target_is_org);
        EXPECT_EQ(value.at("canDeployMetadata").as_bool(), c.can_deploy_metadata);
        EXPECT_EQ(value.at("canDeploy").as_bool(), c.can_deploy);
        EXPECT_EQ(value.at("opensTestScreen").as_bool(), c.opens_test_screen);
        // The count is exact, so a member added to or dropped from the row shape fails here for
        // every case, even where no golden file contains such a row.
        EXPECT_EQ(value.as_object().size(), 18u);
    }
}

TEST(WireShapes, BestEffortFollowsTheTargetKind) {
    // Builds a reviewing state without rows, so the answer can come only from the session's target
    // and its production settings.
    const auto allowed = [](const SessionRef& session) {
        ReviewingState state{session, {}, std::nullopt, std::nullopt};
        return state_body_to_value(state).at("targetAllowsBestEffort").as_bool();
    };
    // A git target never gets the org class set here, so the session keeps the unconfirmed
    // default. The next two lines change only the permission on a production org, from refused to
    // allowed, and the last shows that a non-production org needs no permission.
    EXPECT_FALSE(allowed(make_session(git_endpoint())));
    EXPECT_FALSE(allowed(make_session(org_endpoint("prod"), app::TargetOrgClass::Production, false)));
    EXPECT_TRUE(allowed(make_session(org_endpoint("prod"), app::TargetOrgClass::Production, true)));
    EXPECT_TRUE(allowed(make_session(org_endpoint("sbx"), app::TargetOrgClass::NonProduction, false)));
}

TEST(WireShapes, TargetBaseUrlIsAValidatedUrlWithoutTrailingSlashes) {
    // Returns the JSON text of the member, so a URL comes back with its quotes and an absent one
    // as the bare word null. That lets a single string comparison tell null from an empty string.
    const auto base_url = [](std::optional<std::string> url) {
        TargetHealthState state;
        state.session = make_session(org_endpoint("uat", std::move(url)));
        return json::write_compact(state_body_to_value(state).at("targetBaseUrl"));
    };
    // All three trailing slashes go, not just one, so a client can append its own path with a
    // single slash.
    EXPECT_EQ(base_url("https://uat.my.salesforce.com///"), R"("https://uat.my.salesforce.com")");
    EXPECT_EQ(base_url(std::nullopt), "null");
    // A user name before the host makes the whole URL unacceptable: the result is null and not the
    // URL with that part cut out.
    EXPECT_EQ(base_url("https://user@uat.my.salesforce.com"), "null");
    // A git endpoint has no instance URL to take, so it gives the same null as an org without one.
    TargetHealthState git_state;
    git_state.session = make_session(git_endpoint());
    EXPECT_EQ(json::write_compact(state_body_to_value(git_state).at("targetBaseUrl")), "null");
}

}  // namespace
}  // namespace ambrel::protocol
