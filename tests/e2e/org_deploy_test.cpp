// Org-to-org deploy roads end to end: ambrel-server driven over stdio by the pinned JSON-RPC client
// compares two orgs and deploys to the target, every `sf` call answered by the fake CLI from captures
// of the real one (tests/fixtures/e2e/e1 holds the fixture orgs and the captures adapted to them).
// Checked: the screens reached and their rows, the exact deploy command lines, the files each deploy
// sent, that nothing but the logs is left in the workspace's quillary folder and that no CLI process
// outlives the session.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

namespace fake = ambrel::testing::fake_sf;
using boost::json::array;
using boost::json::object;

constexpr std::string_view kOrgDeploySourceAlias = "dhdev";
constexpr std::string_view kOrgDeployTargetAlias = "dhuat";
constexpr std::string_view kOrgDeploySourceUser = "dana.admin@dreamhouse-dev.standin";
constexpr std::string_view kOrgDeployTargetUser = "dana.admin@dreamhouse-uat.standin";
// A CLI command's sleep longer than the test may run (ctest gives each test 300 s).
constexpr int kOrgDeployOutlastsTheTest = 600'000;

std::filesystem::path fixture_dir() { return tests_dir() / "fixtures" / "e2e" / "e1"; }

// The files a member of the source fixture org brings, below force-app/main/default.
std::filesystem::path source_org_dir() { return fixture_dir() / "orgs" / std::string(kOrgDeploySourceUser); }

// An answer from a capture adapted to the fixture orgs: NAME.out, NAME.err and NAME.rc beside them.
fake::Answer adapted(std::string_view name) {
    const auto base = fixture_dir() / std::string(name);
    std::ifstream rc(base.string() + ".rc");
    std::int64_t code = 0;
    if (!(rc >> code)) throw std::runtime_error("no exit code in adapted capture " + std::string(name));
    fake::Answer answer;
    answer.out_file(base.string() + ".out").err_file(base.string() + ".err").exit_code(code);
    return answer;
}

// Every call the compare makes, then `deploy_rules` for the deploy road; anything else fails loudly.
// With `labels`, the CustomLabel listing answers too and every Tooling API query finds nothing (the
// labels and the class reference nothing). The rules of `scenario` come before all of these.
fake::Scenario org_scenario(const std::vector<std::pair<std::vector<std::string>, fake::Answer>>& deploy_rules,
                            bool labels = false, fake::Scenario scenario = {}) {
    scenario.orgs({std::string(kOrgDeploySourceAlias), std::string(kOrgDeployTargetAlias),
                   std::string(kOrgDeploySourceUser), std::string(kOrgDeployTargetUser)});
    for (const auto& [prefix, answer] : deploy_rules) scenario.on_prefix(prefix, answer);
    if (labels) {
        scenario
            .on_prefix({"org", "list", "metadata", "--metadata-type", "CustomLabel"},
                       adapted("listmeta_customlabel_dhdev"))
            .on_contains({"--use-tooling-api"}, adapted("qt_mcd_none"));
    }
    const std::string source_user(kOrgDeploySourceUser);
    const std::string target_user(kOrgDeployTargetUser);
    scenario.on_exact({"version", "--json"}, fake::Answer::capture("version"))
        .on_prefix({"org", "list", "--skip-connection-status"}, adapted("orglist"))
        // Objects of the org, for the object listing and the target's object set.
        .on_contains({"SELECT QualifiedApiName, Label, NamespacePrefix, IsCustomizable FROM EntityDefinition WHERE "
                      "IsCustomizable = true ORDER BY QualifiedApiName"},
                     fake::Answer::capture("standin/qt_entitydef"))
        // The Revenue Cloud field probe: neither org has those objects.
        .on_prefix({"data", "query", "--query", std::string(kRevenueCloudFieldQuery)},
                   fake::Answer::capture("standin/qt_fielddef"))
        .on_exact({"org", "list", "metadata", "--metadata-type", "ApexClass", "--target-org",
                   std::string(kOrgDeploySourceAlias), "--json"},
                  adapted("listmeta_apexclass_dhdev"))
        .on_exact({"org", "list", "metadata", "--metadata-type", "ApexClass", "--target-org", source_user, "--json"},
                  adapted("listmeta_apexclass_dhdev"))
        .on_exact({"org", "list", "metadata", "--metadata-type", "ApexClass", "--target-org", target_user, "--json"},
                  fake::Answer::capture("standin/listmeta_apexclass"))
        .on_exact({"org", "list", "metadata", "--metadata-type", "Layout", "--target-org",
                   std::string(kOrgDeploySourceAlias), "--json"},
                  adapted("listmeta_layout"))
        .on_exact({"org", "list", "metadata", "--metadata-type", "Layout", "--target-org", source_user, "--json"},
                  adapted("listmeta_layout"))
        .on_prefix({"project", "retrieve", "start"}, fake::Answer().retrieve_from(fixture_dir() / "orgs"))
        // Dependency discovery on the source: ids of the object and its fields, then the dependencies.
        .on_exact({"data", "query", "--query",
                   "SELECT DurableId, QualifiedApiName FROM EntityDefinition WHERE QualifiedApiName IN ('Property__c')",
                   "--use-tooling-api", "--target-org", source_user, "--json"},
                  adapted("qt_entity_ids_property"))
        .on_exact({"data", "query", "--query",
                   "SELECT Id, DeveloperName, TableEnumOrId, NamespacePrefix FROM CustomField WHERE TableEnumOrId IN "
                   "('01I000EvsmfMgDi')",
                   "--use-tooling-api", "--target-org", source_user, "--json"},
                  adapted("qt_customfield_property"))
        .on_exact({"data", "query", "--query",
                   "SELECT MetadataComponentId, MetadataComponentType, MetadataComponentName, RefMetadataComponentId, "
                   "RefMetadataComponentType, RefMetadataComponentName, RefMetadataComponentNamespace FROM "
                   "MetadataComponentDependency WHERE MetadataComponentId IN ('00N000sH2XQbLKr', '00N000fjkpqtFI8', "
                   "'01I000EvsmfMgDi', '01p000FJoRC6D7n', '01p000J6jcOiY4k', '01p000wi50iT322', '00h000fEih3uisx')",
                   "--use-tooling-api", "--target-org", source_user, "--json"},
                  adapted("qt_mcd_none"))
        .otherwise(unanswered_call());
    return scenario;
}

array texts(std::vector<std::string_view> words) {
    array json;
    for (auto word : words) json.emplace_back(word);
    return json;
}

// The steps up to the review: both orgs chosen, three classes, the layout and the object's fields.
array org_compare_steps() {
    return array{
        step("workflow/loadOrgs", {}, {"selecting"}),
        step("workflow/selectSource", {{"endpoint", object{{"kind", "org"}, {"alias", kOrgDeploySourceAlias}}}},
             {"selecting"}),
        step("workflow/selectTarget", {{"endpoint", object{{"kind", "org"}, {"alias", kOrgDeployTargetAlias}}}},
             {"selecting"}),
        step("workflow/selectMetadataType", {{"metadataType", "ApexClass"}, {"currentSelection", array{}}},
             {"selecting"}),
        step("workflow/selectMetadataType",
             {{"metadataType", "Layout"},
              {"currentSelection", texts({"PropertyController", "BrokenOnPurpose", "TestPropertyController"})}},
             {"selecting"}),
        step("workflow/selectMetadataType",
             {{"metadataType", "CustomField"}, {"currentSelection", texts({"Property__c-Property Layout"})}},
             {"selecting"}),
        step("workflow/compare", {{"currentSelection", texts({"Property__c"})}}, {"reviewing"}),
    };
}

array keys(std::vector<std::pair<std::string_view, std::string_view>> entries) {
    array json;
    for (const auto& [type, name] : entries) json.emplace_back(object{{"metadataType", type}, {"name", name}});
    return json;
}

// Rows of a state by "{type} {name}", keeping the fields that matter to the reader of the screen.
std::map<std::string, object> rows_by_key(const object& state, std::string_view list,
                                          std::vector<std::string_view> fields) {
    std::map<std::string, object> rows;
    for (const auto& row : state.at(list).as_array()) {
        const auto& entry = row.as_object();
        object kept;
        for (auto field : fields) {
            if (const auto* value = entry.if_contains(field)) kept[field] = *value;
        }
        rows.emplace(text_of(entry, "metadataType") + " " + text_of(entry, "name"), std::move(kept));
    }
    return rows;
}

std::vector<fake::RecordedCall> calls_starting(const fake::FakeSf& sf, std::vector<std::string> prefix) {
    std::vector<fake::RecordedCall> found;
    for (auto& call : sf.calls()) {
        if (call.args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.args.begin())) {
            found.push_back(std::move(call));
        }
    }
    return found;
}

// The arguments of a deploy start, its --source-dir value replaced by "{dir}".
std::vector<std::string> with_source_dir_placeholder(std::vector<std::string> args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--source-dir") args[i + 1] = "{dir}";
    }
    return args;
}

// The review every road reaches: the changed rows can be deployed, the unchanged ones cannot, and the
// dependency discovery ran without a warning.
void expect_review(const SessionOutput& session) {
    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_EQ(reviewing->at("sourceAlias").as_string(), kOrgDeploySourceAlias);
    EXPECT_EQ(reviewing->at("targetAlias").as_string(), kOrgDeployTargetAlias);
    EXPECT_TRUE(reviewing->at("dependencyWarnings").as_array().empty()) << boost::json::serialize(*reviewing);
    const auto rows = rows_by_key(*reviewing, "differences", {"change", "canDeploy", "opensTestScreen"});
    const std::map<std::string, object> expected = {
        {"ApexClass BrokenOnPurpose", {{"change", "ADD"}, {"canDeploy", true}, {"opensTestScreen", true}}},
        {"ApexClass PropertyController", {{"change", "UPDATE"}, {"canDeploy", true}, {"opensTestScreen", true}}},
        {"ApexClass TestPropertyController", {{"change", "UPDATE"}, {"canDeploy", true}, {"opensTestScreen", true}}},
        {"CustomField Property__c.Beds__c",
         {{"change", "NO_CHANGE"}, {"canDeploy", false}, {"opensTestScreen", false}}},
        {"CustomField Property__c.Price__c", {{"change", "UPDATE"}, {"canDeploy", true}, {"opensTestScreen", false}}},
        {"CustomObject Property__c", {{"change", "NO_CHANGE"}, {"canDeploy", false}, {"opensTestScreen", false}}},
        {"Layout Property__c-Property Layout",
         {{"change", "NO_CHANGE"}, {"canDeploy", false}, {"opensTestScreen", false}}},
    };
    EXPECT_EQ(rows, expected) << boost::json::serialize(*reviewing);
    for (const auto& row : reviewing->at("differences").as_array()) {
        if (text_of(row.as_object(), "name") == "Property__c.Price__c") {
            EXPECT_EQ(text_of(row.as_object(), "summary"), "Label: List Price -> Asking Price; Definition changed");
        }
    }
}

// The session log's deployOutcome lines, in order, keeping the counts a reader checks.
std::vector<object> deploy_outcomes(const std::filesystem::path& root) {
    std::vector<object> outcomes;
    for (const auto& entry : std::filesystem::directory_iterator(root / "workspace" / "quillary" / "logs")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto event = boost::json::parse(line).as_object();
            if (text_of(event, "event") != "deployOutcome") continue;
            object kept;
            for (std::string_view key : {"total", "succeeded", "failed", "notAttempted", "quickDeployPerformed"}) {
                if (const auto* value = event.if_contains(key)) kept[key] = *value;
            }
            outcomes.push_back(std::move(kept));
        }
    }
    return outcomes;
}

// Every CLI call the session log lists got a rule's answer (the unanswered ones end with the
// fake's own exit code); exactly `stopped` of them (those a cancel stopped) have no exit code.
void expect_every_call_answered(const std::filesystem::path& root, std::size_t stopped = 0) {
    std::size_t calls = 0;
    std::size_t without_exit_code = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root / "workspace" / "quillary" / "logs")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto event = boost::json::parse(line).as_object();
            if (text_of(event, "event") != "cli") continue;
            ++calls;
            const auto* exit_code = event.if_contains("exitCode");
            if (exit_code == nullptr) {
                ++without_exit_code;
                continue;
            }
            EXPECT_NE(exit_code->to_number<int>(), kUnansweredExitCode) << line;
        }
    }
    EXPECT_GT(calls, 0u);
    EXPECT_EQ(without_exit_code, stopped);
}

// Nothing of the session is left in the workspace's quillary folder but its logs, and every CLI
// process the server started has ended.
void expect_clean(const std::filesystem::path& root, const fake::FakeSf& sf) {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root / "workspace" / "quillary")) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"logs"});
    for (const auto& call : sf.calls()) {
        EXPECT_NE(::kill(static_cast<pid_t>(call.pid), 0), 0) << "still running: sf " << call.args.front();
    }
}

// The steps up to a deploy of Property__c.Price__c in `mode` whose job the org has accepted and still
// runs: the fake org answers the start at once and holds the report longer than the test may run, so
// only a cancel ends it; the last step waits until the report was asked for.
array steps_while_the_org_deploys(fake::FakeSf& sf, const std::filesystem::path& root, std::string_view mode) {
    const auto reporting = root / "reporting";
    fake::Answer slow_report;
    slow_report.file(reporting.string(), "").sleep_ms(kOrgDeployOutlastsTheTest);
    sf.write(org_scenario({{{"project", "deploy", "start"}, fake::Answer::capture("deploy_start_async")},
                           {{"project", "deploy", "report"}, slow_report}}));
    array steps = org_compare_steps();
    steps.emplace_back(
        step("workflow/deploy",
             {{"selected", keys({{"CustomField", "Property__c.Price__c"}})}, {"flsMode", "NONE"}, {"deployMode", mode}},
             {}));
    steps.emplace_back(object{{"waitFile", reporting.string()}});
    return steps;
}

// Best effort with a partial success: the CLI deploys three of four components (exit 68) and the
// results screen shows which one failed and why.
TEST(OrgDeployRoads, BestEffortDeployShowsThePartialSuccessRowByRow) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    sf.write(org_scenario({{{"project", "deploy", "start"}, adapted("deploy_start_ignore_errors")}}));
    array steps = org_compare_steps();
    steps.emplace_back(step("workflow/deploy",
                            {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "BEST_EFFORT"}},
                            {"selectingTests"}));
    steps.emplace_back(step("workflow/confirmTests", {{"sessionId", "$sessionId"}, {"tests", array{}}}, {"results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;
    expect_review(session);

    // The test screen offers the changed test class first-hand and the target's other test classes.
    const auto tests = session.last_state("selectingTests");
    ASSERT_TRUE(tests.has_value()) << session.out;
    EXPECT_EQ(boost::json::serialize(tests->at("candidates")),
              boost::json::serialize(
                  boost::json::parse(R"([{"name":"FileUtilitiesTest","origin":"TARGET","preselected":false},)"
                                     R"({"name":"GeocodingServiceTest","origin":"TARGET","preselected":false},)"
                                     R"({"name":"TestPropertyController","origin":"SESSION","preselected":true},)"
                                     R"({"name":"TestSampleDataController","origin":"TARGET","preselected":false}])")));

    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const auto& summary = results->at("summary").as_object();
    EXPECT_EQ(summary.at("deployMode").as_string(), "BEST_EFFORT");
    EXPECT_FALSE(summary.at("quickDeployAvailable").as_bool());
    const auto rows = rows_by_key(summary, "fieldResults", {"operation", "status", "message"});
    const std::map<std::string, object> expected = {
        {"ApexClass BrokenOnPurpose",
         {{"operation", "ADD"}, {"status", "FAILED"}, {"message", "Variable does not exist: undefinedThing"}}},
        {"ApexClass PropertyController",
         {{"operation", "UPDATE"}, {"status", "SUCCEEDED"}, {"message", "Component deployed successfully."}}},
        {"ApexClass TestPropertyController",
         {{"operation", "UPDATE"}, {"status", "SUCCEEDED"}, {"message", "Component deployed successfully."}}},
        {"CustomField Property__c.Price__c",
         {{"operation", "UPDATE"}, {"status", "SUCCEEDED"}, {"message", "Component deployed successfully."}}},
    };
    EXPECT_EQ(rows, expected) << boost::json::serialize(summary);

    // One deploy, to the target org by its username, errors ignored, no tests chosen so no test level.
    const auto deploys = calls_starting(sf, {"project", "deploy"});
    ASSERT_EQ(deploys.size(), 1u) << session.out;
    EXPECT_EQ(with_source_dir_placeholder(deploys[0].args),
              (std::vector<std::string>{"project", "deploy", "start", "--source-dir", "{dir}", "--target-org",
                                        std::string(kOrgDeployTargetUser), "--wait", "30", "--json",
                                        "--ignore-conflicts", "--ignore-errors"}));
    // The package holds exactly the source org's documents of the four rows.
    const auto source = source_org_dir();
    const std::map<std::string, std::string> sent_expected = {
        {"main/default/classes/BrokenOnPurpose.cls",
         read_file(source / "ApexClass/BrokenOnPurpose/classes/BrokenOnPurpose.cls")},
        {"main/default/classes/BrokenOnPurpose.cls-meta.xml",
         read_file(source / "ApexClass/BrokenOnPurpose/classes/BrokenOnPurpose.cls-meta.xml")},
        {"main/default/classes/PropertyController.cls",
         read_file(source / "ApexClass/PropertyController/classes/PropertyController.cls")},
        {"main/default/classes/PropertyController.cls-meta.xml",
         read_file(source / "ApexClass/PropertyController/classes/PropertyController.cls-meta.xml")},
        {"main/default/classes/TestPropertyController.cls",
         read_file(source / "ApexClass/TestPropertyController/classes/TestPropertyController.cls")},
        {"main/default/classes/TestPropertyController.cls-meta.xml",
         read_file(source / "ApexClass/TestPropertyController/classes/TestPropertyController.cls-meta.xml")},
        {"main/default/objects/Property__c/fields/Price__c.field-meta.xml",
         read_file(source / "CustomObject/Property__c/objects/Property__c/fields/Price__c.field-meta.xml")},
    };
    EXPECT_EQ(deploys[0].source_dir_files, sent_expected);
    const auto outcomes = deploy_outcomes(root.path());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], (object{{"total", 4}, {"succeeded", 3}, {"failed", 1}, {"notAttempted", 0}}));
    expect_every_call_answered(root.path());
    expect_clean(root.path(), sf);
}

std::vector<object> states_of(const SessionOutput& session, std::string_view kind) {
    std::vector<object> found;
    for (auto& state : session.states()) {
        if (state.at("kind").as_string() == kind && !state.contains("activeOperation")) found.push_back(state);
    }
    return found;
}

// The steps that compare, then validate PropertyController with TestPropertyController up to the
// validation's results.
array steps_to_a_validation() {
    array steps = org_compare_steps();
    steps.emplace_back(step("workflow/deploy",
                            {{"selected", keys({{"ApexClass", "PropertyController"}})},
                             {"flsMode", "NONE"},
                             {"deployMode", "VALIDATE_ONLY"}},
                            {"selectingTests"}));
    steps.emplace_back(step("workflow/confirmTests",
                            {{"sessionId", "$sessionId"}, {"tests", texts({"TestPropertyController"})}}, {"results"}));
    return steps;
}

// Scripts the fake to validate PropertyController with TestPropertyController and then quick-deploy the
// validated job, and returns the steps that compare, validate with that test and quick-deploy.
array validate_then_quick_deploy(fake::FakeSf& sf) {
    sf.write(org_scenario({{{"project", "deploy", "start"}, fake::Answer::capture("deploy_dryrun_tests")},
                           {{"project", "deploy", "quick"}, fake::Answer::capture("deploy_quick")}}));
    array steps = steps_to_a_validation();
    steps.emplace_back(step("workflow/quickDeploy", {}, {"results"}));
    return steps;
}

// Validate with a chosen test, then deploy the validated job without running it again.
TEST(OrgDeployRoads, ValidationWithATestThenQuickDeployOfTheValidatedJob) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    array steps = validate_then_quick_deploy(sf);
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;
    expect_review(session);

    // The test class is not selected, so the target's listing offers it, not preselected.
    const auto tests = session.last_state("selectingTests");
    ASSERT_TRUE(tests.has_value()) << session.out;
    EXPECT_EQ(boost::json::serialize(tests->at("candidates")),
              boost::json::serialize(
                  boost::json::parse(R"([{"name":"FileUtilitiesTest","origin":"TARGET","preselected":false},)"
                                     R"({"name":"GeocodingServiceTest","origin":"TARGET","preselected":false},)"
                                     R"({"name":"TestPropertyController","origin":"TARGET","preselected":false},)"
                                     R"({"name":"TestSampleDataController","origin":"TARGET","preselected":false}])")));

    const auto results = states_of(session, "results");
    ASSERT_EQ(results.size(), 2u) << session.out;
    // The validation: the row passed, the chosen tests ran, and the quick deploy is offered.
    const auto& validation = results[0].at("summary").as_object();
    EXPECT_EQ(validation.at("deployMode").as_string(), "VALIDATE_ONLY");
    EXPECT_TRUE(validation.at("quickDeployAvailable").as_bool());
    EXPECT_FALSE(validation.at("quickDeploy").as_bool());
    EXPECT_EQ(boost::json::serialize(validation.at("testsSummary")), R"({"run":2,"failed":0})");
    const std::map<std::string, object> validated = {
        {"ApexClass PropertyController", {{"operation", "UPDATE"}, {"status", "SUCCEEDED"}}}};
    EXPECT_EQ(rows_by_key(validation, "fieldResults", {"operation", "status"}), validated)
        << boost::json::serialize(validation);

    // While it runs, the screen names the org the validation went to: the ticket keeps the username
    // the deploy was given.
    std::vector<std::string> quick_targets;
    for (const auto& state : session.states()) {
        if (state.at("kind").as_string() == "quickDeploying") quick_targets.push_back(text_of(state, "targetAlias"));
    }
    ASSERT_FALSE(quick_targets.empty()) << session.out;
    for (const auto& target : quick_targets) EXPECT_EQ(target, kOrgDeployTargetUser);

    // The quick deploy: the validated job's summary, nothing run again.
    const auto& quick = results[1].at("summary").as_object();
    EXPECT_TRUE(quick.at("quickDeploy").as_bool());
    EXPECT_FALSE(quick.at("quickDeployAvailable").as_bool());
    EXPECT_EQ(quick.at("deployMode").as_string(), "ALL_OR_NOTHING");
    EXPECT_TRUE(quick.at("testsSummary").is_null());

    // A dry run with the chosen test, then the quick deploy of the validation's job id, both to the
    // target org's username.
    const auto deploys = calls_starting(sf, {"project", "deploy"});
    ASSERT_EQ(deploys.size(), 2u) << session.out;
    EXPECT_EQ(with_source_dir_placeholder(deploys[0].args),
              (std::vector<std::string>{"project", "deploy", "start", "--source-dir", "{dir}", "--target-org",
                                        std::string(kOrgDeployTargetUser), "--wait", "30", "--json",
                                        "--ignore-conflicts", "--dry-run", "--test-level", "RunSpecifiedTests",
                                        "--tests", "TestPropertyController"}));
    const auto source = source_org_dir();
    const std::map<std::string, std::string> sent_expected = {
        {"main/default/classes/PropertyController.cls",
         read_file(source / "ApexClass/PropertyController/classes/PropertyController.cls")},
        {"main/default/classes/PropertyController.cls-meta.xml",
         read_file(source / "ApexClass/PropertyController/classes/PropertyController.cls-meta.xml")},
    };
    EXPECT_EQ(deploys[0].source_dir_files, sent_expected);
    EXPECT_EQ(deploys[1].args,
              (std::vector<std::string>{"project", "deploy", "quick", "--job-id", "0Af000PspBlSzT5CSK", "--target-org",
                                        std::string(kOrgDeployTargetUser), "--wait", "30", "--json"}));
    const auto outcomes = deploy_outcomes(root.path());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], (object{{"total", 1}, {"succeeded", 1}, {"failed", 0}, {"notAttempted", 0}}));
    EXPECT_EQ(
        outcomes[1],
        (object{{"total", 1}, {"succeeded", 1}, {"failed", 0}, {"notAttempted", 0}, {"quickDeployPerformed", true}}));
    expect_every_call_answered(root.path());
    expect_clean(root.path(), sf);
}

// Best effort with two custom labels, which travel in one shared labels file, and a class: the target
// refuses one label by the shared file's name; that label alone fails with its reason, the other
// label and the class deployed.
TEST(OrgDeployRoads, ARefusedLabelOnTheSharedLabelsFileFailsAloneWithItsReason) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    sf.write(org_scenario({{{"project", "deploy", "start"}, adapted("deploy_start_label_failure")}}, true));
    array steps{
        step("workflow/loadOrgs", {}, {"selecting"}),
        step("workflow/selectSource", {{"endpoint", object{{"kind", "org"}, {"alias", kOrgDeploySourceAlias}}}},
             {"selecting"}),
        step("workflow/selectTarget", {{"endpoint", object{{"kind", "org"}, {"alias", kOrgDeployTargetAlias}}}},
             {"selecting"}),
        step("workflow/selectMetadataType", {{"metadataType", "ApexClass"}, {"currentSelection", array{}}},
             {"selecting"}),
        step("workflow/selectMetadataType",
             {{"metadataType", "CustomLabel"}, {"currentSelection", texts({"PropertyController"})}}, {"selecting"}),
        step("workflow/compare", {{"currentSelection", texts({"Farewell", "Greeting"})}}, {"reviewing"}),
        step("workflow/deploy",
             {{"selected",
               keys({{"ApexClass", "PropertyController"}, {"CustomLabel", "Farewell"}, {"CustomLabel", "Greeting"}})},
              {"flsMode", "NONE"},
              {"deployMode", "BEST_EFFORT"}},
             {"selectingTests"}),
        step("workflow/confirmTests", {{"sessionId", "$sessionId"}, {"tests", array{}}}, {"results"}),
    };
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const auto& summary = results->at("summary").as_object();
    const std::map<std::string, object> expected = {
        {"ApexClass PropertyController", {{"status", "SUCCEEDED"}, {"message", "Component deployed successfully."}}},
        {"CustomLabel Farewell",
         {{"status", "FAILED"}, {"message", "Value too long for field: Value maximum size is 1000 characters."}}},
        {"CustomLabel Greeting", {{"status", "SUCCEEDED"}, {"message", "Component deployed successfully."}}},
    };
    EXPECT_EQ(rows_by_key(summary, "fieldResults", {"status", "message"}), expected) << boost::json::serialize(summary);
    // Both labels travelled in the one labels file.
    const auto deploys = calls_starting(sf, {"project", "deploy", "start"});
    ASSERT_EQ(deploys.size(), 1u);
    const auto& sent = deploys[0].source_dir_files;
    const auto labels = sent.find("main/default/labels/CustomLabels.labels-meta.xml");
    ASSERT_NE(labels, sent.end()) << session.out;
    EXPECT_NE(labels->second.find("<fullName>Farewell</fullName>"), std::string::npos);
    EXPECT_NE(labels->second.find("<fullName>Greeting</fullName>"), std::string::npos);
    expect_every_call_answered(root.path());
    expect_clean(root.path(), sf);
}

// A validation whose chosen test fails beside one refused class: the job failed as a whole, so no row
// reads as one that would deploy, the other class says why, and the test's failure is in the details.
TEST(OrgDeployRoads, AFailedValidationShowsNoRowThatWouldDeployAndNamesTheFailingTest) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    sf.write(org_scenario({{{"project", "deploy", "start"}, adapted("deploy_dryrun_compfail_testfail")}}));
    array steps = org_compare_steps();
    steps.emplace_back(
        step("workflow/deploy",
             {{"selected", keys({{"ApexClass", "BrokenOnPurpose"}, {"ApexClass", "PropertyController"}})},
              {"flsMode", "NONE"},
              {"deployMode", "VALIDATE_ONLY"}},
             {"selectingTests"}));
    steps.emplace_back(step("workflow/confirmTests",
                            {{"sessionId", "$sessionId"}, {"tests", texts({"TestPropertyController"})}}, {"results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const auto& summary = results->at("summary").as_object();
    EXPECT_EQ(summary.at("deployMode").as_string(), "VALIDATE_ONLY");
    EXPECT_FALSE(summary.at("quickDeployAvailable").as_bool());
    const std::string test_failure =
        "Apex test failures: TestPropertyController.getPagedPropertyList: System.AssertException: Assertion Failed";
    const std::map<std::string, object> expected = {
        {"ApexClass BrokenOnPurpose", {{"status", "FAILED"}, {"message", "Variable does not exist: undefinedThing"}}},
        {"ApexClass PropertyController",
         {{"status", "FAILED"},
          {"message",
           "Not deployed: the deployment failed. Variable does not exist: undefinedThing; " + test_failure}}},
    };
    EXPECT_EQ(rows_by_key(summary, "fieldResults", {"status", "message"}), expected) << boost::json::serialize(summary);
    EXPECT_NE(text_of(summary, "sanitizedDetails").find(test_failure), std::string::npos)
        << boost::json::serialize(summary);
    EXPECT_EQ(calls_starting(sf, {"project", "deploy"}).size(), 1u);
    expect_every_call_answered(root.path());
    expect_clean(root.path(), sf);
}

// A selected class the source org does not have: the retrieve succeeds for the others and says it
// cannot find that one. Its row is not comparable, with the retrieve's own words, and not "no change";
// the warning names the source org. The target's retrieve, which cannot find it either, adds nothing.
TEST(OrgDeployRoads, AMemberTheSourceRetrieveCannotFindIsNotComparableWithItsWords) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    sf.write(org_scenario(std::vector<std::pair<std::vector<std::string>, fake::Answer>>{}));
    array steps = org_compare_steps();
    steps[4].as_object()["params"].as_object()["currentSelection"] =
        texts({"PropertyController", "BrokenOnPurpose", "TestPropertyController", "GhostClass"});
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    const std::string words = "Entity of type 'ApexClass' named 'GhostClass' cannot be found";
    EXPECT_EQ(boost::json::serialize(reviewing->at("dependencyWarnings")),
              boost::json::serialize(array{"The retrieve from dhdev reported: " + words + "."}));
    const auto rows = rows_by_key(*reviewing, "differences", {"change", "canDeploy", "blockReason"});
    ASSERT_TRUE(rows.contains("ApexClass GhostClass")) << boost::json::serialize(*reviewing);
    EXPECT_EQ(rows.at("ApexClass GhostClass"),
              (object{{"change", "NOT_COMPARABLE"},
                      {"canDeploy", false},
                      {"blockReason", "The retrieve from dhdev did not give this component: " + words + "."}}));
    EXPECT_EQ(rows.at("ApexClass PropertyController").at("change"), "UPDATE");
    expect_clean(root.path(), sf);
}

// Classes the orgs could not load: the retrieve says so in a message naming the class's file, not the
// class. The source's class that differs is not comparable with the retrieve's words (not "no change"),
// and so is the target's class that the target holds (not "added"); both words are warnings too.
TEST(OrgDeployRoads, AClassAnOrgCouldNotLoadIsNotComparableWithItsWords) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    const auto orgs = root.path() / "orgs";
    std::filesystem::copy(fixture_dir() / "orgs", orgs, std::filesystem::copy_options::recursive);
    const auto load = [](std::string_view name) {
        return fmt::format(
            "Load of metadata from db failed for metadata of type:ApexClass and file name:classes/{}.cls.", name);
    };
    const auto cannot_load = [&](std::string_view user, std::string_view name) {
        std::ofstream(orgs / std::string(user) / "ApexClass" / std::string(name) / ".retrieve-problem")
            << boost::json::serialize(
                   object{{"fileName", fmt::format("unpackaged/classes/{}.cls", name)}, {"problem", load(name)}});
    };
    cannot_load(kOrgDeploySourceUser, "PropertyController");
    cannot_load(kOrgDeployTargetUser, "TestPropertyController");
    fake::FakeSf sf;
    fake::Scenario first;
    first
        .on_prefix({"project", "retrieve", "start"}, fake::Answer().retrieve_from(orgs))
        // The source's dependencies are asked of the components it gave.
        .on_exact({"data", "query", "--query",
                   "SELECT MetadataComponentId, MetadataComponentType, MetadataComponentName, RefMetadataComponentId, "
                   "RefMetadataComponentType, RefMetadataComponentName, RefMetadataComponentNamespace FROM "
                   "MetadataComponentDependency WHERE MetadataComponentId IN ('00N000sH2XQbLKr', '00N000fjkpqtFI8', "
                   "'01I000EvsmfMgDi', '01p000FJoRC6D7n', '01p000wi50iT322', '00h000fEih3uisx')",
                   "--use-tooling-api", "--target-org", std::string(kOrgDeploySourceUser), "--json"},
                  adapted("qt_mcd_none"));
    sf.write(org_scenario(std::vector<std::pair<std::vector<std::string>, fake::Answer>>{}, false, std::move(first)));
    const auto session = run_session(root.path(), {{"steps", org_compare_steps()}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_EQ(boost::json::serialize(reviewing->at("dependencyWarnings")),
              boost::json::serialize(array{"The retrieve from dhdev reported: " + load("PropertyController"),
                                           "The retrieve from dhuat reported: " + load("TestPropertyController")}));
    const auto rows = rows_by_key(*reviewing, "differences", {"change", "canDeploy", "blockReason"});
    EXPECT_EQ(
        rows.at("ApexClass PropertyController"),
        (object{{"change", "NOT_COMPARABLE"},
                {"canDeploy", false},
                {"blockReason", "The retrieve from dhdev did not give this component: " + load("PropertyController")}}))
        << boost::json::serialize(*reviewing);
    EXPECT_EQ(rows.at("ApexClass TestPropertyController"),
              (object{{"change", "NOT_COMPARABLE"},
                      {"canDeploy", false},
                      {"blockReason",
                       "The retrieve from dhuat did not give this component: " + load("TestPropertyController")}}))
        << boost::json::serialize(*reviewing);
    EXPECT_EQ(rows.at("ApexClass BrokenOnPurpose").at("change"), "ADD");
    expect_clean(root.path(), sf);
}

// The target org refuses the login once the review is reached: a deploy with a changed class ends on the
// error screen of the test listing, and a deploy of a field on its results; both say to sign in again
// and deploy again, and neither gives the listing screen's advice.
TEST(OrgDeployRoads, ALoginRefusedDuringADeployAdvisesSigningInAndDeployingAgain) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    const std::string refusal =
        "RefreshTokenAuthError: Error authenticating with the refresh token due to: expired access/refresh token";
    const fake::Answer refused =
        fake::Answer()
            .out(R"({"status":1,"name":"RefreshTokenAuthError","message":"Error authenticating with the refresh )"
                 R"(token due to: expired access/refresh token","exitCode":1})")
            .err(
                "Error (RefreshTokenAuthError): Error authenticating with the refresh token due to: expired "
                "access/refresh token\n")
            .exit_code(1);
    const auto scenario = [&] {
        fake::Scenario first;
        first.on_exact({"org", "list", "metadata", "--metadata-type", "ApexClass", "--target-org",
                        std::string(kOrgDeployTargetUser), "--json"},
                       refused);
        return org_scenario({{{"project", "deploy", "start"}, refused}}, false, std::move(first));
    };
    {
        TempDir root;
        fake::FakeSf sf;
        sf.write(scenario());
        array steps = org_compare_steps();
        steps.emplace_back(step("workflow/deploy",
                                {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "BEST_EFFORT"}},
                                {"error"}));
        const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
        ASSERT_EQ(session.exit_code, 0) << session.out;
        const auto error = session.last_state("error");
        ASSERT_TRUE(error.has_value()) << session.out;
        EXPECT_EQ(
            text_of(*error, "message"),
            fmt::format("The Salesforce session for the org '{}' could not be refreshed: its stored authorization "
                        "may no longer be valid. Use the + button next to the Source or Target dropdown to sign "
                        "in again, then deploy again.",
                        kOrgDeployTargetUser));
        EXPECT_EQ(text_of(*error, "details"),
                  "Salesforce CLI metadata listing command failed (exit code 1, status 1, timed out: false). Verify "
                  "the target org is authenticated (sign in to it again when its session has expired), then deploy "
                  "again. CLI details: " +
                      refusal);
        EXPECT_TRUE(calls_starting(sf, {"project", "deploy"}).empty());
    }
    TempDir root;
    fake::FakeSf sf;
    sf.write(scenario());
    array steps = org_compare_steps();
    steps.emplace_back(step("workflow/deploy",
                            {{"selected", keys({{"CustomField", "Property__c.Price__c"}})},
                             {"flsMode", "NONE"},
                             {"deployMode", "BEST_EFFORT"}},
                            {"results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;
    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const std::map<std::string, object> expected = {
        {"CustomField Property__c.Price__c",
         {{"status", "FAILED"},
          {"message", refusal + ". Use the + button next to the Target dropdown to sign in to the target org "
                                "again, then deploy again."}}},
    };
    EXPECT_EQ(rows_by_key(results->at("summary").as_object(), "fieldResults", {"status", "message"}), expected)
        << boost::json::serialize(*results);
    EXPECT_EQ(calls_starting(sf, {"project", "deploy"}).size(), 1u);
}

// A folder holding an `sf` that runs the fake one and loses the answer of "project deploy {verb}" once
// the command ran (the fake did all its work: it answered and wrote its files), exiting with 1; the
// environment puts it first on PATH.
std::vector<std::pair<std::string, std::string>> losing_answers_of(const fake::FakeSf& sf,
                                                                   const std::filesystem::path& root,
                                                                   std::string_view verb) {
    const auto bin = root / "losing-bin";
    std::filesystem::create_directories(bin);
    const auto wrapper = bin / "sf";
    std::ofstream(wrapper) << fmt::format(
        "#!/bin/sh\n"
        "if [ \"$1\" = project ] && [ \"$2\" = deploy ] && [ \"$3\" = {} ]; then\n"
        "    '{}' \"$@\" > /dev/null 2>&1\n"
        "    exit 1\n"
        "fi\n"
        "exec '{}' \"$@\"\n",
        verb, fake::executable().string(), fake::executable().string());
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    auto environment = fake_sf_environment(sf);
    for (auto& [name, value] : environment) {
        if (name == "PATH") value = bin.string() + ":" + value;
    }
    return environment;
}

// A folder holding an `sf` through which the user's terminal deploys beside this session
// (fake::write_terminal_beside); the environment puts it first on PATH.
std::vector<std::pair<std::string, std::string>> beside_the_terminal(const fake::FakeSf& sf,
                                                                     const std::filesystem::path& root,
                                                                     const std::vector<std::string>& terminal) {
    const auto bin = root / "terminal-bin";
    fake::write_terminal_beside(bin, terminal);
    auto environment = fake_sf_environment(sf);
    for (auto& [name, value] : environment) {
        if (name == "PATH") value = bin.string() + ":" + value;
    }
    return environment;
}

// A deploy of Property__c.Price__c while the user's terminal deploys beside it, through the same CLI and
// its job memory: a job the terminal sent is never this deploy's, not even one of this org, this kind
// and exactly this field, so no report is asked and the rows say what this deploy's own answer said: a
// refused session is that failure, with the advice to sign in again as a sentence of its own; an answer
// lost before the job could be known leaves the deploy to the org, naming the terminal's job only as one
// sent meanwhile with the same components, which may be this deploy's or another's.
TEST(OrgDeployRoads, ADeployBesideTheTerminalsReportsOnlyWhatItsOwnJobDid) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    const auto lost = [](std::string_view meanwhile) {
        return fmt::format(
            "The Salesforce CLI's answer to the deployment gave no outcome (it printed no answer, exit code 1); the "
            "org may have applied this deployment or may still apply it{}. Check the deployment status in the org, "
            "or compare again, before deploying again.",
            meanwhile);
    };
    const auto lost_validation = [](std::string_view meanwhile) {
        return fmt::format(
            "The Salesforce CLI's answer to the deployment gave no outcome (it printed no answer, exit code 1); the "
            "org may still finish this validation{}, which changes nothing in the org.",
            meanwhile);
    };
    const std::string terminals_job =
        " (a job sent to this org with the same components meanwhile, which may be this deploy's or another's: "
        "0Af000gTHfPUbD9CML)";
    const std::string refused =
        "INVALID_SESSION_ID: Session expired or invalid. Use the + button next to the Target dropdown to sign in to "
        "the target org again, then deploy again.";
    const fake::Answer expired =
        fake::Answer()
            .out(R"({"name":"sf:INVALID_SESSION_ID","message":"INVALID_SESSION_ID: Session expired or invalid",)"
                 R"("exitCode":1,"status":1,"code":"sf:INVALID_SESSION_ID","commandName":"DeployMetadata"})")
            .exit_code(1);
    struct Case {
        const char* name;
        fake::Answer ours;
        std::string mode;
        // The terminal's fields of Property__c, its org and its further flags.
        std::vector<std::string> terminal_fields;
        std::string terminal_org;
        std::vector<std::string> terminal_flags;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a refused session while the terminal deploys the same field to another org",
         expired,
         "BEST_EFFORT",
         {"Price__c"},
         std::string(kOrgDeploySourceUser),
         {},
         refused},
        {"a refused session while the terminal deploys the same field to this org",
         expired,
         "BEST_EFFORT",
         {"Price__c"},
         std::string(kOrgDeployTargetUser),
         {},
         refused},
        {"no answer while the terminal deploys this field and another to this org",
         fake::Answer().exit_code(1),
         "BEST_EFFORT",
         {"Beds__c", "Price__c"},
         std::string(kOrgDeployTargetUser),
         {},
         lost("")},
        {"no answer while the terminal validates the same field in this org",
         fake::Answer().exit_code(1),
         "BEST_EFFORT",
         {"Price__c"},
         std::string(kOrgDeployTargetUser),
         {"--dry-run"},
         lost("")},
        {"no answer of a validation while the terminal deploys the same field to this org",
         fake::Answer().exit_code(1),
         "VALIDATE_ONLY",
         {"Price__c"},
         std::string(kOrgDeployTargetUser),
         {},
         lost_validation("")},
        {"no answer while the terminal deploys exactly this field to this org",
         fake::Answer().exit_code(1),
         "BEST_EFFORT",
         {"Price__c"},
         std::string(kOrgDeployTargetUser),
         {},
         lost(terminals_job)},
        {"no answer of a validation while the terminal validates exactly this field in this org",
         fake::Answer().exit_code(1),
         "VALIDATE_ONLY",
         {"Price__c"},
         std::string(kOrgDeployTargetUser),
         {"--dry-run"},
         lost_validation(terminals_job)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const auto terminal = root.path() / "terminal" / "force-app";
        const auto fields = terminal / "main" / "default" / "objects" / "Property__c" / "fields";
        std::filesystem::create_directories(fields);
        for (const auto& field : c.terminal_fields) {
            std::ofstream(fields / (field + ".field-meta.xml"))
                << "<CustomField xmlns=\"http://soap.sforce.com/2006/04/metadata\"><fullName>" << field
                << "</fullName></CustomField>\n";
        }
        std::vector<std::string> terminal_args{
            "start", "--source-dir", terminal.string(), "--target-org", c.terminal_org, "--wait", "30", "--json"};
        terminal_args.insert(terminal_args.end(), c.terminal_flags.begin(), c.terminal_flags.end());
        fake::Scenario first;
        first.on_prefix({"project", "deploy", "start"},
                        adapted("deploy_start_ignore_errors").sends_job("0Af000gTHfPUbD9CML"), {{"TERMINAL", "1"}});
        fake::FakeSf sf;
        sf.write(org_scenario({{{"project", "deploy", "start"}, c.ours},
                               {{"project", "deploy", "report"}, fake::Answer::capture("deploy_report_after_timeout")}},
                              false, std::move(first)));
        array steps = org_compare_steps();
        steps.emplace_back(step("workflow/deploy",
                                {{"selected", keys({{"CustomField", "Property__c.Price__c"}})},
                                 {"flsMode", "NONE"},
                                 {"deployMode", c.mode}},
                                {"results"}));
        const auto session = run_session(root.path(), {{"steps", std::move(steps)}},
                                         beside_the_terminal(sf, root.path(), terminal_args));
        ASSERT_EQ(session.exit_code, 0) << session.out;

        expect_no_error_screen(session);
        const auto results = session.last_state("results");
        ASSERT_TRUE(results.has_value()) << session.out;
        const std::map<std::string, object> expected = {
            {"CustomField Property__c.Price__c", {{"status", "FAILED"}, {"message", c.expected}}},
        };
        EXPECT_EQ(rows_by_key(results->at("summary").as_object(), "fieldResults", {"status", "message"}), expected)
            << boost::json::serialize(*results);
        // The terminal's job is in the CLI's memory, and it was never asked of the org.
        std::ifstream cache(root.path() / "home" / ".sf" / "deploy-cache.json");
        const std::string remembered((std::istreambuf_iterator<char>(cache)), std::istreambuf_iterator<char>());
        EXPECT_NE(remembered.find("0Af000gTHfPUbD9CML"), std::string::npos) << remembered;
        EXPECT_EQ(calls_starting(sf, {"project", "deploy", "report"}).size(), 0u);
        EXPECT_EQ(calls_starting(sf, {"project", "deploy", "start"}).size(), 2u);
        expect_clean(root.path(), sf);
    }
}

// A Best Effort deploy whose answer is lost once the CLI sent the job (the CLI remembers the job, as it
// does before it waits, but the command printed nothing): the job the CLI remembers is not certainly this
// deploy's (a terminal may have sent the same), so it is never asked of the org; every row says the org
// may have applied the deployment, naming that job only as one sent meanwhile with the same components.
TEST(OrgDeployRoads, ADeployWhoseAnswerIsLostNamesTheRememberedJobOnlyAsWhatItIs) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::Answer sent = adapted("deploy_start_ignore_errors");
    sent.sends_job("0Af000djxqBuhqACAR");
    fake::FakeSf sf;
    sf.write(org_scenario({{{"project", "deploy", "start"}, sent},
                           {{"project", "deploy", "report"}, fake::Answer::capture("deploy_report_after_timeout")}}));
    array steps = org_compare_steps();
    steps.emplace_back(step("workflow/deploy",
                            {{"selected", keys({{"CustomField", "Property__c.Price__c"}})},
                             {"flsMode", "NONE"},
                             {"deployMode", "BEST_EFFORT"}},
                            {"results"}));
    const auto session =
        run_session(root.path(), {{"steps", std::move(steps)}}, losing_answers_of(sf, root.path(), "start"));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    expect_no_error_screen(session);
    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const std::map<std::string, object> expected = {
        {"CustomField Property__c.Price__c",
         {{"status", "FAILED"},
          {"message",
           "The Salesforce CLI's answer to the deployment gave no outcome (it printed no answer, exit code 1); the "
           "org may have applied this deployment or may still apply it (a job sent to this org with the same "
           "components meanwhile, which may be this deploy's or another's: 0Af000djxqBuhqACAR). Check the "
           "deployment status in the org, or compare again, before deploying again."}}},
    };
    EXPECT_EQ(rows_by_key(results->at("summary").as_object(), "fieldResults", {"status", "message"}), expected)
        << boost::json::serialize(*results);
    // The start, whose answer was lost, and nothing after it.
    const auto deploys = calls_starting(sf, {"project", "deploy"});
    ASSERT_EQ(deploys.size(), 1u) << session.out;
    EXPECT_EQ(deploys[0].args[2], "start");
    expect_clean(root.path(), sf);
}

// A quick deploy whose answer is lost once the command ran: no outcome is known, so every validated row
// says that the org may have applied the job or may still apply it, naming the validated job (the only
// one known), and what to do; nothing else is sent, and the ticket stays for another quick deploy (the
// org refuses a second quick deploy of one validation by itself).
TEST(OrgDeployRoads, AQuickDeployWhoseAnswerIsLostSaysTheOrgMayHaveAppliedIt) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    array steps = validate_then_quick_deploy(sf);
    const auto session =
        run_session(root.path(), {{"steps", std::move(steps)}}, losing_answers_of(sf, root.path(), "quick"));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    expect_no_error_screen(session);
    const auto results = states_of(session, "results");
    ASSERT_EQ(results.size(), 2u) << session.out;
    const auto& quick = results[1].at("summary").as_object();
    EXPECT_TRUE(quick.at("quickDeploy").as_bool());
    EXPECT_TRUE(quick.at("quickDeployAvailable").as_bool());
    const std::map<std::string, object> expected = {
        {"ApexClass PropertyController",
         {{"status", "FAILED"},
          {"message",
           "The Salesforce CLI's answer to the quick deployment gave no outcome (it printed no answer, exit code 1); "
           "the org may have applied this deployment or may still apply it (quick deployment of validated job "
           "0Af000PspBlSzT5CSK). Check the "
           "deployment status in the org, or compare again, before deploying again."}}},
    };
    EXPECT_EQ(rows_by_key(quick, "fieldResults", {"status", "message"}), expected) << boost::json::serialize(quick);
    EXPECT_EQ(calls_starting(sf, {"project", "deploy", "quick"}).size(), 1u);
    EXPECT_EQ(calls_starting(sf, {"project", "deploy", "report"}).size(), 0u);
    expect_clean(root.path(), sf);
}

// The user's terminal quick-deploys its own validation of the same class, through the same CLI, while
// this session's quick deploy is killed before it sends anything: the CLI remembers the terminal's quick
// deploy as a status and a time alone, which nothing ties to this session, so it is never asked of the
// org; the row says the org may have applied this quick deploy, and the ticket stays, so that a second
// quick deploy deploys the validated job.
TEST(OrgDeployRoads, AQuickDeployBesideTheTerminalsKeepsItsTicket) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    const auto sent_once = root.path() / "quick-sent-once";
    fake::Scenario first;
    first
        .on_prefix({"project", "deploy", "quick"},
                   fake::Answer::capture("deploy_quick").sends_job("0Af000djxqBuhqACAR"), {{"TERMINAL", "1"}})
        .on_prefix_after({"project", "deploy", "quick"}, sent_once, fake::Answer::capture("deploy_quick"))
        .on_prefix({"project", "deploy", "quick"}, fake::Answer().file(sent_once.string(), "").signal(SIGKILL));
    fake::FakeSf sf;
    sf.write(org_scenario({{{"project", "deploy", "start"}, fake::Answer::capture("deploy_dryrun_tests")},
                           {{"project", "deploy", "report"}, fake::Answer::capture("deploy_report_after_timeout")}},
                          false, std::move(first)));
    array steps = steps_to_a_validation();
    steps.emplace_back(step("workflow/quickDeploy", {}, {"results"}));
    steps.emplace_back(step("workflow/quickDeploy", {}, {"results"}));
    const std::vector<std::string> terminal{
        "quick", "--job-id", "0Af000TRMNLvALIDjb", "--target-org", std::string(kOrgDeployTargetUser), "--wait",
        "30",    "--json"};
    const auto session =
        run_session(root.path(), {{"steps", std::move(steps)}}, beside_the_terminal(sf, root.path(), terminal));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    expect_no_error_screen(session);
    const auto results = states_of(session, "results");
    ASSERT_EQ(results.size(), 3u) << session.out;
    const auto& lost = results[1].at("summary").as_object();
    EXPECT_TRUE(lost.at("quickDeploy").as_bool());
    EXPECT_TRUE(lost.at("quickDeployAvailable").as_bool());
    const std::map<std::string, object> left_to_the_org = {
        {"ApexClass PropertyController",
         {{"status", "FAILED"},
          {"message",
           "The Salesforce CLI's answer to the quick deployment gave no outcome (it was ended by a signal); the org "
           "may have applied this deployment or may still apply it (quick deployment of validated job "
           "0Af000PspBlSzT5CSK). Check the deployment status in the org, or compare again, before deploying "
           "again."}}},
    };
    EXPECT_EQ(rows_by_key(lost, "fieldResults", {"status", "message"}), left_to_the_org)
        << boost::json::serialize(lost);
    // The terminal's quick deploy is in the CLI's memory, and it was never asked of the org.
    std::ifstream cache(root.path() / "home" / ".sf" / "deploy-cache.json");
    const std::string remembered((std::istreambuf_iterator<char>(cache)), std::istreambuf_iterator<char>());
    EXPECT_NE(remembered.find("0Af000djxqBuhqACAR"), std::string::npos) << remembered;
    EXPECT_EQ(calls_starting(sf, {"project", "deploy", "report"}).size(), 0u);

    // The ticket stayed: the second quick deploy deploys the validated job.
    const auto& deployed = results[2].at("summary").as_object();
    EXPECT_FALSE(deployed.at("quickDeployAvailable").as_bool());
    const std::map<std::string, object> succeeded = {
        {"ApexClass PropertyController", {{"status", "SUCCEEDED"}}},
    };
    EXPECT_EQ(rows_by_key(deployed, "fieldResults", {"status"}), succeeded) << boost::json::serialize(deployed);
    std::vector<std::vector<std::string>> ours;
    for (const auto& call : calls_starting(sf, {"project", "deploy", "quick"})) {
        if (call.args.at(4) != "0Af000TRMNLvALIDjb") ours.push_back(call.args);
    }
    const std::vector<std::string> quick_line{"project",
                                              "deploy",
                                              "quick",
                                              "--job-id",
                                              "0Af000PspBlSzT5CSK",
                                              "--target-org",
                                              std::string(kOrgDeployTargetUser),
                                              "--wait",
                                              "30",
                                              "--json"};
    EXPECT_EQ(ours, (std::vector<std::vector<std::string>>{quick_line, quick_line}));
    expect_clean(root.path(), sf);
}

// A cancel once the deploy job runs in the org: the command stops, the deploy ends on its results
// screen (not the cancelled screen), every row says the org may still apply the job it names, and
// nothing is sent again.
TEST(OrgDeployRoads, ACancelWhileTheOrgDeploysEndsOnTheResultsWithTheJob) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    array steps = steps_while_the_org_deploys(sf, root.path(), "BEST_EFFORT");
    steps.emplace_back(step("workflow/cancel", {}, {"results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const auto cancel_answer = session.answer(9);
    ASSERT_TRUE(cancel_answer.has_value()) << session.out;
    EXPECT_EQ(boost::json::serialize(*cancel_answer), R"({"cancelled":true})");
    expect_no_error_screen(session);
    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const auto& summary = results->at("summary").as_object();
    const std::map<std::string, object> expected = {
        {"CustomField Property__c.Price__c",
         {{"status", "FAILED"},
          {"message",
           "Cancelled while the org was deploying; the org may still apply this deployment (job 0Af000Ylw3hUchVCCS). "
           "Check the deployment status in the org before deploying again."}}},
    };
    EXPECT_EQ(rows_by_key(summary, "fieldResults", {"status", "message"}), expected) << boost::json::serialize(summary);
    // One start and its one report: no retry sent anything after the cancel.
    const auto deploys = calls_starting(sf, {"project", "deploy"});
    ASSERT_EQ(deploys.size(), 2u);
    EXPECT_EQ(deploys[1].args[2], "report");
    // The stopped report has no exit code in the session log; every call still met its rule, and the
    // report's process is gone.
    expect_clean(root.path(), sf);
}

// What the front end may send as the work finishes changes nothing: a second confirmation while the
// validation runs is refused, and a cancel on the results screen keeps the validation and its ticket.
// A damaged remembered-endpoints file is kept beside the one the endpoint choice writes.
TEST(OrgDeployRoads, ARepeatedConfirmOrALateCancelKeepsTheValidationAndItsTicket) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    const std::filesystem::path data = root.path() / "data" / "quillary";
    std::filesystem::create_directories(data);
    const std::string damaged = "{\"v\":1,\"source\":{\"kind\":\"org\",";
    std::ofstream(data / "last-endpoints.json", std::ios::binary) << damaged;
    fake::FakeSf sf;
    // The validation takes long enough for the second confirmation to arrive while it runs.
    sf.write(
        org_scenario({{{"project", "deploy", "start"}, fake::Answer::capture("deploy_dryrun_tests").sleep_ms(2000)},
                      {{"project", "deploy", "quick"}, fake::Answer::capture("deploy_quick")}}));
    array steps = org_compare_steps();
    steps.emplace_back(step("workflow/deploy",
                            {{"selected", keys({{"ApexClass", "PropertyController"}})},
                             {"flsMode", "NONE"},
                             {"deployMode", "VALIDATE_ONLY"}},
                            {"selectingTests"}));
    const object confirm{{"sessionId", "$sessionId"}, {"tests", texts({"TestPropertyController"})}};
    steps.emplace_back(object{{"request", "workflow/confirmTests"}, {"params", confirm}});
    steps.emplace_back(step("workflow/confirmTests", confirm, {"results"}));
    steps.emplace_back(object{{"request", "workflow/cancel"}, {"params", object{}}});
    steps.emplace_back(step("workflow/quickDeploy", {}, {"results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    ASSERT_TRUE(session.answer(8).has_value()) << session.out;
    EXPECT_NE(boost::json::serialize(*session.answer(8)), R"({"operationId":null})");
    EXPECT_EQ(session.answer(9), boost::json::value(boost::json::parse(R"({"operationId":null})"))) << session.out;
    EXPECT_EQ(session.answer(10), boost::json::value(boost::json::parse(R"({"cancelled":false})"))) << session.out;
    // One validation ran, its results came, and the quick deploy still found its ticket.
    const auto results = states_of(session, "results");
    ASSERT_EQ(results.size(), 2u) << session.out;
    EXPECT_TRUE(results[0].at("summary").as_object().at("quickDeployAvailable").as_bool());
    EXPECT_TRUE(results[1].at("summary").as_object().at("quickDeploy").as_bool());
    expect_no_error_screen(session);
    EXPECT_EQ(calls_starting(sf, {"project", "deploy", "start"}).size(), 1u);
    EXPECT_EQ(calls_starting(sf, {"project", "deploy", "quick"}).size(), 1u);

    // The damaged memory is kept beside, the new one is written, and the log says so once.
    EXPECT_EQ(read_file(data / "last-endpoints.json.unreadable"), damaged);
    EXPECT_EQ(read_file(data / "last-endpoints.json"),
              fmt::format(R"({{"v":1,"source":{{"kind":"org","alias":"{}"}},"target":{{"kind":"org","alias":"{}"}}}})"
                          "\n",
                          kOrgDeploySourceAlias, kOrgDeployTargetAlias));
    std::size_t kept_lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path() / "workspace" / "quillary" / "logs")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto event = boost::json::parse(line).as_object();
            if (text_of(event, "event") != "endpointMemoryKeptAside") continue;
            ++kept_lines;
            EXPECT_EQ(text_of(event, "path"), (data / "last-endpoints.json.unreadable").string());
        }
    }
    EXPECT_EQ(kept_lines, 1u);
    expect_clean(root.path(), sf);
}

// A confirmation the front end sends off its own screen (late, or repeated) answers no operation and
// leaves the screen as it is: on the review, then the container confirmation on the test screen. The
// deploy then goes on from where the user was.
TEST(OrgDeployRoads, AConfirmationOffItsScreenLeavesTheScreenAndTheDeployGoesOn) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    sf.write(org_scenario({{{"project", "deploy", "start"}, adapted("deploy_start_ignore_errors")}}));
    array steps = org_compare_steps();
    const object containers{{"sessionId", "$sessionId"}, {"containers", array{}}};
    steps.emplace_back(step("workflow/confirmTests", {{"sessionId", "$sessionId"}, {"tests", array{}}}, {}));
    steps.emplace_back(step("workflow/confirmFlsContainers", containers, {}));
    steps.emplace_back(step("workflow/deploy",
                            {{"selected", "$deployable"}, {"flsMode", "NONE"}, {"deployMode", "BEST_EFFORT"}},
                            {"selectingTests"}));
    steps.emplace_back(step("workflow/confirmFlsContainers", containers, {}));
    steps.emplace_back(step("workflow/confirmTests", {{"sessionId", "$sessionId"}, {"tests", array{}}}, {"results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const boost::json::value none = boost::json::parse(R"({"operationId":null})");
    for (const int refused : {7, 8, 10}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(session.answer(refused), none) << session.out;
    }
    expect_no_error_screen(session);
    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    EXPECT_EQ(rows_by_key(results->at("summary").as_object(), "fieldResults", {"status"}).size(), 4u);
    EXPECT_EQ(calls_starting(sf, {"project", "deploy"}).size(), 1u);
    expect_clean(root.path(), sf);
}

// Once the deploy's job runs in the org, every command that would begin an operation is refused and
// changes nothing: a new comparison, an org load, a compare (which would first store its selection),
// and a source the org list lacks (which would show its refusal in place of the deploy's screen). The
// deploy is neither superseded nor cancelled, the cancel that follows still ends on its results, which
// say the org may still apply the job, and the selection is still the one that was compared.
TEST(OrgDeployRoads, ACommandThatBeginsAnOperationWhileTheOrgDeploysIsRefused) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    array steps = steps_while_the_org_deploys(sf, root.path(), "BEST_EFFORT");
    steps.emplace_back(step("workflow/newComparison", {}, {}));
    steps.emplace_back(step("workflow/loadOrgs", {}, {}));
    steps.emplace_back(step("workflow/compare", {{"currentSelection", array{}}}, {}));
    steps.emplace_back(
        step("workflow/selectSource", {{"endpoint", object{{"kind", "org"}, {"alias", "nosuchorg"}}}}, {}));
    steps.emplace_back(step("workflow/getState", {}, {}));
    steps.emplace_back(step("workflow/cancel", {}, {"results"}));
    steps.emplace_back(step("workflow/newComparison", {}, {"selecting"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const boost::json::value none = boost::json::parse(R"({"operationId":null})");
    for (const int refused : {9, 10, 11, 12}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(session.answer(refused), none) << session.out;
    }
    const auto shown = session.answer(13);
    ASSERT_TRUE(shown.has_value()) << session.out;
    EXPECT_EQ(text_of(shown->at("state").as_object(), "kind"), "deploying") << boost::json::serialize(*shown);
    EXPECT_EQ(session.answer(14), boost::json::value(boost::json::parse(R"({"cancelled":true})"))) << session.out;
    // Nothing left the deploy's screen until its results.
    bool deploying = false;
    for (const auto& state : session.states()) {
        const std::string kind = text_of(state, "kind");
        if (kind == "results") break;
        if (kind == "deploying") deploying = true;
        if (deploying) {
            EXPECT_EQ(kind, "deploying") << boost::json::serialize(state);
        }
    }
    EXPECT_TRUE(deploying) << session.out;
    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const std::map<std::string, object> expected = {
        {"CustomField Property__c.Price__c",
         {{"status", "FAILED"},
          {"message",
           "Cancelled while the org was deploying; the org may still apply this deployment (job 0Af000Ylw3hUchVCCS). "
           "Check the deployment status in the org before deploying again."}}},
    };
    EXPECT_EQ(rows_by_key(results->at("summary").as_object(), "fieldResults", {"status", "message"}), expected)
        << boost::json::serialize(*results);
    // The refused compare stored nothing: the new comparison starts from the selection compared before.
    std::optional<object> compared;
    for (auto& state : session.states()) {
        if (text_of(state, "kind") == "comparing") compared = std::move(state);
    }
    const auto selecting = session.last_state("selecting");
    ASSERT_TRUE(compared.has_value()) << session.out;
    ASSERT_TRUE(selecting.has_value()) << session.out;
    EXPECT_EQ(selecting->at("manifest"), compared->at("manifest")) << session.out;
    expect_clean(root.path(), sf);
}

// A validation cancelled once its job runs in the org ends on its results, which say that the org may
// still finish the validation and that it changes nothing there; no quick deploy is offered.
TEST(OrgDeployRoads, ACancelWhileTheOrgValidatesSaysTheValidationChangesNothing) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    fake::FakeSf sf;
    array steps = steps_while_the_org_deploys(sf, root.path(), "VALIDATE_ONLY");
    steps.emplace_back(step("workflow/cancel", {}, {"results"}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const auto& summary = results->at("summary").as_object();
    EXPECT_EQ(summary.at("deployMode").as_string(), "VALIDATE_ONLY");
    EXPECT_FALSE(summary.at("quickDeployAvailable").as_bool());
    const std::map<std::string, object> expected = {
        {"CustomField Property__c.Price__c",
         {{"status", "FAILED"},
          {"message",
           "Cancelled while the org was validating; the org may still finish this validation (job "
           "0Af000Ylw3hUchVCCS); it changes nothing in the org."}}},
    };
    EXPECT_EQ(rows_by_key(summary, "fieldResults", {"status", "message"}), expected) << boost::json::serialize(summary);
    const auto deploys = calls_starting(sf, {"project", "deploy"});
    ASSERT_EQ(deploys.size(), 2u);
    EXPECT_EQ(deploys[0].args.back(), "--dry-run");
    expect_clean(root.path(), sf);
}

// A quick deploy cancelled once its command went to the org ends on its results: every validated row
// says the org may still apply the job (the validated one, since the CLI printed no other), and the
// ticket is not offered again.
TEST(OrgDeployRoads, ACancelWhileTheOrgQuickDeploysEndsOnTheResultsWithTheJob) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    const auto quick_running = root.path() / "quick-running";
    fake::Answer slow_quick;
    slow_quick.file(quick_running.string(), "").sleep_ms(kOrgDeployOutlastsTheTest);
    fake::FakeSf sf;
    sf.write(org_scenario({{{"project", "deploy", "start"}, fake::Answer::capture("deploy_dryrun_tests")},
                           {{"project", "deploy", "quick"}, slow_quick}}));
    array steps = steps_to_a_validation();
    steps.emplace_back(step("workflow/quickDeploy", {}, {}));
    steps.emplace_back(object{{"waitFile", quick_running.string()}});
    steps.emplace_back(step("workflow/cancel", {}, {"results"}));
    steps.emplace_back(step("workflow/quickDeploy", {}, {}));
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    EXPECT_EQ(session.answer(11), boost::json::value(boost::json::parse(R"({"cancelled":true})"))) << session.out;
    EXPECT_EQ(session.answer(12), boost::json::value(boost::json::parse(R"({"operationId":null})"))) << session.out;
    expect_no_error_screen(session);
    const auto results = states_of(session, "results");
    ASSERT_EQ(results.size(), 2u) << session.out;
    const auto& quick = results[1].at("summary").as_object();
    EXPECT_TRUE(quick.at("quickDeploy").as_bool());
    EXPECT_FALSE(quick.at("quickDeployAvailable").as_bool());
    const std::map<std::string, object> expected = {
        {"ApexClass PropertyController",
         {{"operation", "UPDATE"},
          {"status", "FAILED"},
          {"message",
           "Cancelled while the org was deploying; the org may still apply this deployment (quick deployment of "
           "validated job 0Af000PspBlSzT5CSK). Check the deployment status in the org before deploying again."}}},
    };
    EXPECT_EQ(rows_by_key(quick, "fieldResults", {"operation", "status", "message"}), expected)
        << boost::json::serialize(quick);
    EXPECT_EQ(calls_starting(sf, {"project", "deploy", "quick"}).size(), 1u);
    expect_clean(root.path(), sf);
}

// A Best Effort deploy of Property__c.Price__c and the permission set "dreamhouse": the target deploys
// the field and refuses the set for a user permission it does not know; the retry sends the set again
// without that permission, the org accepts the retry's job, and a cancel comes while the job runs.
// The deploy ends on its results: the field as the first job left it, the set still FAILED with its
// first failure followed by the sentence that the org may still apply the retry's job, and nothing is
// sent after the cancel.
TEST(OrgDeployRoads, ACancelWhileTheOrgRunsARetryEndsOnTheResultsWithTheRetrysJob) {
    AMBREL_REQUIRE_JSONRPC_CLIENT();
    TempDir root;
    const auto reporting = root.path() / "reporting";
    fake::Answer slow_report;
    slow_report.file(reporting.string(), "").sleep_ms(kOrgDeployOutlastsTheTest);
    const std::string refused =
        "    <userPermissions>\n        <enabled>true</enabled>\n        "
        "<name>ManageSandboxes</name>\n    </userPermissions>\n";
    // The package that still grants the refused permission is the first; the retry's is the one without.
    fake::Scenario first;
    first.on_prefix_sending({"project", "deploy", "start"}, {"<name>ManageSandboxes</name>"},
                            adapted("deploy_start_permset_rejected"));
    for (const auto user : {kOrgDeploySourceUser, kOrgDeployTargetUser}) {
        first.on_exact(
            {"sobject", "describe", "--sobject", "PermissionSet", "--target-org", std::string(user), "--json"},
            adapted("describe_permissionset"));
    }
    for (const auto org : {kOrgDeploySourceAlias, kOrgDeploySourceUser}) {
        first.on_exact(
            {"org", "list", "metadata", "--metadata-type", "PermissionSet", "--target-org", std::string(org), "--json"},
            fake::Answer::capture("standin/listmeta_permset"));
    }
    // The dependency discovery of the field and the set finds nothing.
    first.on_exact({"data", "query", "--query",
                    "SELECT MetadataComponentId, MetadataComponentType, MetadataComponentName, RefMetadataComponentId, "
                    "RefMetadataComponentType, RefMetadataComponentName, RefMetadataComponentNamespace FROM "
                    "MetadataComponentDependency WHERE MetadataComponentId IN ('00N000sH2XQbLKr', '00N000fjkpqtFI8', "
                    "'01I000EvsmfMgDi', '0PS000Z32tdRtSh')",
                    "--use-tooling-api", "--target-org", std::string(kOrgDeploySourceUser), "--json"},
                   adapted("qt_mcd_none"));
    fake::FakeSf sf;
    sf.write(org_scenario({{{"project", "deploy", "start"}, fake::Answer::capture("deploy_start_async")},
                           {{"project", "deploy", "report"}, slow_report}},
                          false, std::move(first)));
    array steps{
        step("workflow/loadOrgs", {}, {"selecting"}),
        step("workflow/selectSource", {{"endpoint", object{{"kind", "org"}, {"alias", kOrgDeploySourceAlias}}}},
             {"selecting"}),
        step("workflow/selectTarget", {{"endpoint", object{{"kind", "org"}, {"alias", kOrgDeployTargetAlias}}}},
             {"selecting"}),
        step("workflow/selectMetadataType", {{"metadataType", "CustomField"}, {"currentSelection", array{}}},
             {"selecting"}),
        step("workflow/selectMetadataType",
             {{"metadataType", "PermissionSet"}, {"currentSelection", texts({"Property__c"})}}, {"selecting"}),
        step("workflow/compare", {{"currentSelection", texts({"dreamhouse"})}}, {"reviewing"}),
        step("workflow/deploy",
             {{"selected", keys({{"CustomField", "Property__c.Price__c"}, {"PermissionSet", "dreamhouse"}})},
              {"flsMode", "NONE"},
              {"deployMode", "BEST_EFFORT"}},
             {}),
        object{{"waitFile", reporting.string()}},
        step("workflow/cancel", {}, {"results"}),
    };
    const auto session = run_session(root.path(), {{"steps", std::move(steps)}}, fake_sf_environment(sf));
    ASSERT_EQ(session.exit_code, 0) << session.out;

    const auto reviewing = session.last_state("reviewing");
    ASSERT_TRUE(reviewing.has_value()) << session.out;
    EXPECT_TRUE(reviewing->at("dependencyWarnings").as_array().empty()) << boost::json::serialize(*reviewing);
    EXPECT_EQ(session.answer(8), boost::json::value(boost::json::parse(R"({"cancelled":true})"))) << session.out;
    expect_no_error_screen(session);
    const auto results = session.last_state("results");
    ASSERT_TRUE(results.has_value()) << session.out;
    const auto& summary = results->at("summary").as_object();
    EXPECT_EQ(summary.at("deployMode").as_string(), "BEST_EFFORT");
    const std::map<std::string, object> expected = {
        {"CustomField Property__c.Price__c",
         {{"operation", "UPDATE"}, {"status", "SUCCEEDED"}, {"message", "Component deployed successfully."}}},
        {"PermissionSet dreamhouse",
         {{"operation", "UPDATE"},
          {"status", "FAILED"},
          {"message",
           "Unknown user permission: ManageSandboxes. Cancelled while the org was deploying; the org may still apply "
           "this deployment (job 0Af000Ylw3hUchVCCS). Check the deployment status in the org before deploying "
           "again."}}},
    };
    EXPECT_EQ(rows_by_key(summary, "fieldResults", {"operation", "status", "message"}), expected)
        << boost::json::serialize(summary);

    // The first package, the retry's with the set alone and without the refused permission, and the
    // retry's one report, which the cancel stopped: nothing after it.
    const auto deploys = calls_starting(sf, {"project", "deploy"});
    ASSERT_EQ(deploys.size(), 3u) << session.out;
    const auto source = source_org_dir();
    const std::string permission_set =
        read_file(source / "PermissionSet/dreamhouse/permissionsets/dreamhouse.permissionset-meta.xml");
    const std::map<std::string, std::string> first_sent = {
        {"main/default/objects/Property__c/fields/Price__c.field-meta.xml",
         read_file(source / "CustomObject/Property__c/objects/Property__c/fields/Price__c.field-meta.xml")},
        {"main/default/permissionsets/dreamhouse.permissionset-meta.xml", permission_set},
    };
    EXPECT_EQ(deploys[0].source_dir_files, first_sent);
    const std::size_t at = permission_set.find(refused);
    ASSERT_NE(at, std::string::npos);
    const std::map<std::string, std::string> retry_sent = {
        {"main/default/permissionsets/dreamhouse.permissionset-meta.xml",
         std::string(permission_set).erase(at, refused.size())},
    };
    EXPECT_EQ(with_source_dir_placeholder(deploys[1].args),
              (std::vector<std::string>{"project", "deploy", "start", "--source-dir", "{dir}", "--target-org",
                                        std::string(kOrgDeployTargetUser), "--wait", "30", "--json",
                                        "--ignore-conflicts", "--ignore-errors"}));
    EXPECT_EQ(deploys[1].source_dir_files, retry_sent);
    EXPECT_EQ(deploys[2].args[2], "report");
    EXPECT_EQ(calls_starting(sf, {"project", "deploy", "report", "--job-id", "0Af000Ylw3hUchVCCS"}).size(), 1u);
    EXPECT_EQ(sf.calls().back().pid, deploys[2].pid);
    // Every call met its rule; the stopped report alone has no exit code.
    expect_every_call_answered(root.path(), 1);
    expect_clean(root.path(), sf);
}

}  // namespace
}  // namespace ambrel::testing::e2e
