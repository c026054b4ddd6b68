/*
 * Checks the rules that lead from a selection to a deployment: which keys can be deployed, when
 * the test screen and the target health check apply, how fixes in the target add up, and how the
 * result is worded. The fix tests share one path: add_fix folds a FixOutcome into an
 * AccumulatedTargetFix, settled_findings and fix_and_deploy read from it, decision_after_deploy
 * turns a decision into the one that holds after the deploy, and target_health_details puts it
 * into words. Findings are addressed by position in a HealthReport and records by id, so positions
 * hold only for the report they were chosen from.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "deploy_fixtures.hpp"
#include "workflow/deploy_road.hpp"

namespace ambrel::workflow {
namespace {

using namespace testing;
using data::bundles::transfer::FixOutcome;
using data::bundles::transfer::HealthReport;

// A fix line lists deletions by object, then refusals, then records cancelled in flight, joined by
// commas; "nothing deleted" appears when all of these are empty. Earlier lines held by
// DeployWithoutFixing come first, followed by a line break.
TEST(DeployRoadRules, TargetHealthDetails) {
    struct Case {
        std::string name;
        TargetHealthDecision decision;
        std::string expected;
    };
    // FixAndDeploy is filled by position: refusal lines, deleted counts by object, refused
    // records, number in flight. The refused number comes from the lines: two lines give "2
    // refused" although the third field is empty. In DeployWithoutFixing a true last field means
    // the target was not checked again, and a count of 0 then drops the part about findings.
    const std::vector<Case> cases = {
        {"two objects, no refusals", FixAndDeploy{{}, {{"Account", 2}, {"Product2", 1}}, {}},
         "Target fix: Account: 2 deleted, Product2: 1 deleted."},
        {"two refusal lines", FixAndDeploy{{"A: no", "B: locked"}, {{"Account", 2}, {"Product2", 1}}, {}},
         "Target fix: Account: 2 deleted, Product2: 1 deleted, 2 refused (A: no; B: locked)."},
        {"nothing deleted", FixAndDeploy{}, "Target fix: nothing deleted."},
        {"a stopped delete request", FixAndDeploy{{}, {{"Product2", 1}}, {}, 2},
         "Target fix: Product2: 1 deleted, 2 cancelled while being deleted (the target may have deleted them)."},
        {"only a stopped delete request", FixAndDeploy{{}, {}, {}, 1},
         "Target fix: 1 cancelled while being deleted (the target may have deleted them)."},
        {"without fixing", DeployWithoutFixing{std::nullopt, 3},
         "Target health check: deployed without fixing 3 findings."},
        {"without fixing after a fix", DeployWithoutFixing{std::vector<std::string>{"Target fix: nothing deleted."}, 2},
         "Target fix: nothing deleted.\nTarget health check: deployed without fixing 2 findings."},
        {"empty earlier details", DeployWithoutFixing{std::vector<std::string>{}, 1},
         "Target health check: deployed without fixing 1 findings."},
        {"not checked again, all settled",
         DeployWithoutFixing{std::vector<std::string>{"Target fix: Product2: 1 deleted."}, 0, true},
         "Target fix: Product2: 1 deleted.\nTarget health check: deployed without checking again after the fix."},
        {"not checked again, findings left",
         DeployWithoutFixing{std::vector<std::string>{"Target fix: Product2: 1 deleted."}, 2, true},
         "Target fix: Product2: 1 deleted.\nTarget health check: deployed without checking again after the fix and "
         "without fixing 2 findings."},
        {"after recheck", DeployAfterRecheck{}, "Target health check: no findings remained after the re-check."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(target_health_details(c.decision), c.expected);
    }
}

TEST(DeployRoadRules, DecisionAfterDeploy) {
    const FixAndDeploy fixed{{"A: no"}, {{"Account", 1}}, {}};
    struct Case {
        std::string name;
        std::optional<TargetHealthDecision> current;
        std::uint64_t findings;
        TargetHealthDecision expected;
    };
    // The fifth field of FixAndDeploy is the number of findings settled by a fix that was not
    // checked again. It is taken off the count: 2 findings with 2 settled leave 0, with 1 settled
    // leave 1, and both results carry the flag for no re-check. An earlier decision gives way when
    // the count contradicts it: DeployWithoutFixing with 0 findings becomes DeployAfterRecheck.
    const std::vector<Case> cases = {
        {"none, clean", std::nullopt, 0, DeployAfterRecheck{}},
        {"none, findings", std::nullopt, 4, DeployWithoutFixing{std::nullopt, 4}},
        {"fixed, clean keeps the fix", fixed, 0, fixed},
        {"fixed, findings left", fixed, 2,
         DeployWithoutFixing{std::vector<std::string>{"Target fix: Account: 1 deleted, 1 refused (A: no)."}, 2}},
        {"without fixing, clean", DeployWithoutFixing{std::nullopt, 3}, 0, DeployAfterRecheck{}},
        {"after recheck, findings", DeployAfterRecheck{}, 1, DeployWithoutFixing{std::nullopt, 1}},
        // The findings on the screen are those from before a fix that was not checked again.
        {"fixed, not checked again, all settled", FixAndDeploy{{}, {{"Account", 1}}, {}, 1, 2}, 2,
         DeployWithoutFixing{std::vector<std::string>{"Target fix: Account: 1 deleted, 1 cancelled while being deleted "
                                                      "(the target may have deleted them)."},
                             0, true}},
        {"fixed, not checked again, one left", FixAndDeploy{{}, {{"Account", 1}}, {}, 0, 1}, 2,
         DeployWithoutFixing{std::vector<std::string>{"Target fix: Account: 1 deleted."}, 1, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decision_after_deploy(c.current, c.findings), c.expected);
    }
    EXPECT_EQ(scenario_label(fixed), "fixAndDeploy");
    EXPECT_EQ(scenario_label(DeployWithoutFixing{}), "deployWithoutFixing");
    EXPECT_EQ(scenario_label(DeployAfterRecheck{}), "deployAfterRecheck");
}

// A finding counts as settled by the fixes since its check when its record was deleted or is still in the
// request a cancel stopped; one refused, never sent, not chosen or not fixable does not. Over several
// fixes the positions add up; a record in flight stays in flight until a later fix deletes it (settled)
// or is refused it (no longer settled, unless an earlier fix deleted it).
TEST(DeployRoadRules, SettledFindings) {
    // Positions matter here: 0, 1, 3 and 4 are fixable findings on records a0A1 to a0A4, while 2
    // cannot be fixed and names no record.
    HealthReport report;
    report.findings = {finding(true, "A", "a0A1"), finding(true, "B", "a0A2"), finding(false, "Other"),
                       finding(true, "C", "a0A3"), finding(true, "D", "a0A4")};
    // Settled findings follow from the chosen positions minus the refused records, not from the
    // deleted count: the case that chooses only position 0 uses this outcome with its count of 3
    // and still expects just {0}.
    FixOutcome whole;
    whole.deleted = {{"Product2", 3}};
    whole.refused = {{"a0A2", "locked"}};
    FixOutcome stopped = whole;
    // The stop lists a0A3 as in flight and a0A4 as never sent; the refusal of a0A2 is carried over
    // by the copy.
    stopped.stopped = data::bundles::transfer::FixStop{4, {"a0A3"}, {"a0A4"}};
    const auto refusing = [](std::string id) {
        FixOutcome outcome;
        outcome.refused = {{std::move(id), "locked"}};
        return outcome;
    };
    using Fix = std::pair<std::set<std::size_t>, FixOutcome>;
    struct Case {
        std::string name;
        std::vector<Fix> fixes;
        std::set<std::size_t> settled;
        std::set<std::string> in_flight;
    };
    // In the stopped case with four positions, 0 was deleted and 3 is in flight, so {0, 3} is
    // settled, while 1 (refused) and 4 (never sent) are not. Position 2 is not fixable and 9 lies
    // past the end of the report, so both are passed over without an error. Order decides the
    // rest: a0A3 in flight and then refused leaves both sets, but a0A1 stays settled when it was
    // deleted before being refused.
    const std::vector<Case> cases = {
        {"all deleted but the refused one", {{{0, 1, 3, 4}, whole}}, {0, 3, 4}, {}},
        {"one chosen", {{{0}, whole}}, {0}, {}},
        {"an unfixable and a missing position", {{{2, 9}, whole}}, {}, {}},
        {"stopped: deleted and in flight", {{{0, 1, 3, 4}, stopped}}, {0, 3}, {"a0A3"}},
        {"stopped: never sent", {{{4}, stopped}}, {}, {}},
        {"two fixes", {{{0}, whole}, {{3}, whole}}, {0, 3}, {}},
        {"in flight, then deleted", {{{3}, stopped}, {{3}, whole}}, {3}, {}},
        {"in flight, then refused", {{{3}, stopped}, {{3}, refusing("a0A3")}}, {}, {}},
        {"deleted, then refused", {{{0}, whole}, {{0}, refusing("a0A1")}}, {0}, {}},
        {"in flight, then not sent", {{{3}, stopped}, {{3, 4}, stopped}}, {3}, {"a0A3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccumulatedTargetFix fix;
        for (const auto& [chosen, outcome] : c.fixes) add_fix(fix, report, chosen, outcome, {});
        EXPECT_EQ(settled_findings(report, fix), c.settled);
        EXPECT_EQ(fix.in_flight, c.in_flight);
    }
}

// A fix adds its deleted counts and its refusal lines to those of the fixes before it; the decision
// after them counts the records still in flight.
TEST(DeployRoadRules, FixesAddUpIntoTheDecision) {
    HealthReport report;
    report.findings = {finding(true, "A", "a0A1"), finding(true, "B", "a0A2")};
    FixOutcome first;
    first.deleted = {{"Product2", 1}};
    // a0A2 was in the request that was stopped, so it is neither deleted nor refused and has to
    // appear as 1 in flight in the decision.
    first.stopped = data::bundles::transfer::FixStop{2, {"a0A2"}, {}};
    FixOutcome second;
    second.deleted = {{"Product2", 1}, {"PricebookEntry", 2}};
    AccumulatedTargetFix fix;
    add_fix(fix, report, {0, 1}, first, {"A: no"});
    // The refused records come from the argument, not from the accumulator: here they land in the
    // third field, and the later call without them leaves it empty. The refusal lines do stay in
    // the accumulator.
    EXPECT_EQ(fix_and_deploy(fix, {{"a0A9", "locked"}}),
              (FixAndDeploy{{"A: no"}, {{"Product2", 1}}, {{"a0A9", "locked"}}, 1}));
    // No positions are chosen, so a0A2 is untouched and the in-flight count stays 1. The deleted
    // counts still merge by object: Product2 goes from 1 to 2 and PricebookEntry enters with 2,
    // which gives the total of 4.
    add_fix(fix, report, {}, second, {"B: locked"});
    EXPECT_EQ(fix_and_deploy(fix),
              (FixAndDeploy{{"A: no", "B: locked"}, {{"PricebookEntry", 2}, {"Product2", 2}}, {}, 1}));
    EXPECT_EQ(fix.total_deleted(), 4U);
}

// A check that replaces the findings settles none of them by the earlier fixes, and a record in flight
// that it finds again was not deleted; one it no longer finds stays in flight.
TEST(DeployRoadRules, ACheckReplacesTheSettledFindings) {
    // Positions 0 and 3 belong to the report before this one. The new report has findings at both
    // places, so without clearing them C and F would count as settled.
    AccumulatedTargetFix fix;
    fix.deleted_findings = {0, 3};
    fix.in_flight = {"a0A3", "a0A9"};
    HealthReport report;
    report.findings = {finding(true, "C", "a0A3"), finding(false, "Other"), finding(true, "E", "a0A5"),
                       finding(true, "F", "a0A6")};
    take_check(fix, report);
    EXPECT_TRUE(fix.deleted_findings.empty());
    EXPECT_EQ(fix.in_flight, (std::set<std::string>{"a0A9"}));
    EXPECT_TRUE(settled_findings(report, fix).empty());
}

TEST(DeployRoadRules, DeletedBeforeRecheckMessage) {
    EXPECT_EQ(deleted_before_recheck_message(0), std::nullopt);
    EXPECT_EQ(deleted_before_recheck_message(3), "3 records were deleted in the target before the check failed.");
    // Records in flight get a wording of their own, because a cancelled request may still have
    // gone through.
    EXPECT_EQ(in_flight_before_recheck_message(0), std::nullopt);
    EXPECT_EQ(in_flight_before_recheck_message(2),
              "2 records were cancelled while being deleted before the check failed; the target may have deleted "
              "them.");
}

TEST(DeployRoadRules, CandidatesCoverIgnoringCase) {
    const std::vector<domain::ApexTestCandidate> offered = {{"MyTest", domain::TestCandidateOrigin::Session, true},
                                                            {"OtherTest", domain::TestCandidateOrigin::Target, false}};
    // A name must match a whole candidate name, apart from case. An empty list is covered and a
    // repeated name does no harm, but one unknown name spoils the list, and the prefix MyTes is no
    // match.
    struct Case {
        std::vector<std::string> names;
        bool expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{}, true}, {{"MYTEST"}, true}, {{"mytest", "OtherTest", "mytest"}, true}, {{"MyTest", "Unknown"}, false},
        {{"MyTes"}, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        EXPECT_EQ(candidates_cover(offered, c.names), c.expected);
    }
}

TEST(DeployRoadRules, WhenTheTestScreenOpens) {
    const auto apex = key(MetadataType::ApexClass, "Svc");
    const auto flow = key(MetadataType::Flow, "Go");
    const auto field = key(MetadataType::CustomField, "Account.X__c");
    const auto record = key(MetadataType::DataRecord(0), "Rec");
    struct Case {
        std::string name;
        SessionSpec spec;
        app::compare::SelectedKeys selected;
        bool expected;
    };
    // The screen opens when a selected key has a changed, deployable Apex or Flow row at full
    // scope and the target is not git. A row built from type and name alone meets these conditions
    // for its type, and the refusing cases take away one condition at a time. The true after the
    // rows in the third case makes the target a git one.
    const std::vector<Case> cases = {
        {"changed apex class", {{row(MetadataType::ApexClass, "Svc")}}, {apex}, true},
        {"new flow", {{row(MetadataType::Flow, "Go", ChangeKind::Add)}}, {flow}, true},
        {"git target", {{row(MetadataType::ApexClass, "Svc")}, true}, {apex}, false},
        {"unchanged apex", {{row(MetadataType::ApexClass, "Svc", ChangeKind::NoChange)}}, {apex}, false},
        {"not deployable",
         {{row(MetadataType::ApexClass, "Svc", ChangeKind::Update, MetadataDeployScope::Full, false)}},
         {apex},
         false},
        {"permissions only",
         {{row(MetadataType::ApexClass, "Svc", ChangeKind::Update, MetadataDeployScope::PermissionsOnly)}},
         {apex},
         false},
        {"apex not selected",
         {{row(MetadataType::ApexClass, "Svc"), row(MetadataType::CustomField, "Account.X__c")}},
         {field},
         false},
        {"a record-data key among the selection",
         {{row(MetadataType::CustomField, "Account.X__c")}},
         {field, record},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowSession probe(c.spec);
        EXPECT_EQ(opens_test_screen(*probe.session, c.selected), c.expected);
    }
}

TEST(DeployRoadRules, DeployableSelection) {
    const auto field = key(MetadataType::CustomField, "Account.X__c");
    const auto same = key(MetadataType::CustomField, "Account.Same__c");
    const auto perms = key(MetadataType::ApexClass, "PermsOnly");
    const auto missing = key(MetadataType::ApexClass, "NotInSession");
    RowSession probe(
        {{row(MetadataType::CustomField, "Account.X__c"),
          row(MetadataType::CustomField, "Account.Same__c", ChangeKind::NoChange),
          row(MetadataType::ApexClass, "PermsOnly", ChangeKind::Update, MetadataDeployScope::PermissionsOnly)}});
    // Each key tests one rule. field has a change and stays in all three modes; same has none and
    // stays only under Additive and All; perms has permissions-only scope and falls out in all
    // three; missing has no row and is dropped without an error.
    const app::compare::SelectedKeys requested = {field, same, perms, missing};
    EXPECT_EQ(deployable_selection(*probe.session, requested, domain::FlsMode::None),
              (app::compare::SelectedKeys{field}));
    EXPECT_EQ(deployable_selection(*probe.session, requested, domain::FlsMode::Additive),
              (app::compare::SelectedKeys{field, same}));
    EXPECT_EQ(deployable_selection(*probe.session, requested, domain::FlsMode::All),
              (app::compare::SelectedKeys{field, same}));
}

// The check is needed when a selected product bundle row is changed, deployable and of Records
// scope. Each case after the first breaks one of these conditions, so a failing case points at the
// condition concerned.
TEST(DeployRoadRules, HealthCheckTrigger) {
    const auto bundle = key(MetadataType::ProductBundle, "Bundle");
    struct Case {
        std::string name;
        domain::ComponentDifference bundle_row;
        app::compare::SelectedKeys selected;
        bool expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"changed record row", row(MetadataType::ProductBundle, "Bundle", ChangeKind::Update, MetadataDeployScope::Records),
         {bundle}, true},
        {"unchanged", row(MetadataType::ProductBundle, "Bundle", ChangeKind::NoChange, MetadataDeployScope::Records),
         {bundle}, false},
        {"not deployable",
         row(MetadataType::ProductBundle, "Bundle", ChangeKind::Add, MetadataDeployScope::Records, false), {bundle}, false},
        {"not selected", row(MetadataType::ProductBundle, "Bundle", ChangeKind::Add, MetadataDeployScope::Records), {},
         false},
        {"metadata scope", row(MetadataType::ProductBundle, "Bundle", ChangeKind::Add, MetadataDeployScope::Full),
         {bundle}, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowSession probe({{c.bundle_row}});
        EXPECT_EQ(needs_target_health_check(*probe.session, c.selected), c.expected);
    }
}

TEST(DeployRoadRules, RefusalLinesAndFixChoices) {
    HealthReport report;
    report.findings = {finding(false, "Unfixable one"), finding(true, "Bundle A", "a0A1"),
                       finding(true, "Bundle B", "a0A1")};
    FixOutcome outcome;
    outcome.refused = {{"a0A1", "locked row"}, {"zzz", "gone"}};
    // One line is written per refused record, not per finding: a0A1 takes the label of its first
    // finding, Bundle A, and Bundle B gets no line. zzz matches no finding and gets a general
    // label. The callback is applied to the refusal message alone, as the brackets show.
    const auto lines = refusal_lines(report, outcome, [](const std::string& text) { return "[" + text + "]"; });
    EXPECT_EQ(lines, (std::vector<std::string>{"Bundle A: [locked row]", "a record of this fix: [gone]"}));

    struct Case {
        std::set<std::size_t> chosen;
        bool expected;
    };
    // A choice is valid when it is not empty and all its positions exist and are fixable. Choosing
    // 1 and 2 is fine though both lead to record a0A1; 3 lies just past the last finding and makes
    // {1, 3} invalid as a whole.
    const std::vector<Case> cases = {{{}, false}, {{1, 2}, true}, {{0}, false}, {{1, 3}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.chosen));
        EXPECT_EQ(valid_fix_choice(report, c.chosen), c.expected);
    }
}

TEST(DeployRoadRules, DeployOutcomeRecord) {
    deployment::DeploymentSummary summary;
    for (int i = 0; i < 60; ++i) {
        summary.component_results.push_back(
            domain::ComponentDeploymentResult{key(MetadataType::ApexClass, fmt::format("C{}", i)), "boom",
                                              ChangeKind::Update, domain::ComponentDeploymentStatus::Failed});
    }
    summary.component_results.push_back(domain::ComponentDeploymentResult{
        key(MetadataType::ApexClass, "Fine"), "", ChangeKind::Add, domain::ComponentDeploymentStatus::Succeeded});
    // This row succeeded and is counted as such, yet its message tells of a retry, so Admin also
    // appears among the retried profiles below.
    summary.component_results.push_back(domain::ComponentDeploymentResult{
        key(MetadataType::Generic(0), "Admin"),
        "Deployed. Retry of this Profile without the reference(s) the target named: X.", ChangeKind::Update,
        domain::ComponentDeploymentStatus::Succeeded});
    // A row of a record-data type has no descriptor; its type is written by its object name.
    summary.component_results.push_back(
        domain::ComponentDeploymentResult{key(MetadataType::DataRecord(0), "Rec"), "skipped", ChangeKind::Add,
                                          domain::ComponentDeploymentStatus::NotAttempted});
    domain::FlsResult skipped{.container = "Admin",
                              .container_label = "Admin",
                              .subject = domain::PermissionSubject{domain::PermissionSubject::ApexClass{"Svc"}},
                              .message = "no access",
                              .container_kind = domain::FlsContainerKind::Profile,
                              .status = domain::FlsResultStatus::Skipped,
                              .grant = domain::PermissionGrant{domain::PermissionGrant::Enabled{true}}};
    domain::FlsResult updated = skipped;
    updated.status = domain::FlsResultStatus::Updated;
    summary.fls_results = {skipped, updated};
    summary.deploy_mode = domain::DeployMode::ValidateOnly;
    summary.tests = std::pair<std::uint32_t, std::uint32_t>{4, 1};

    const auto record = deploy_outcome_record(summary);
    EXPECT_EQ(record.deploy_mode, "ValidateOnly");
    EXPECT_EQ(record.total, 63U);
    EXPECT_EQ(record.succeeded, 2U);
    EXPECT_EQ(record.failed, 60U);
    EXPECT_EQ(record.not_attempted, 1U);
    // Rows not attempted are listed with the failed ones, which gives 60 + 1 entries in the order
    // of the results, so index 60 is the data record. The assert ends the test if the size is off,
    // because the lines below index into the list.
    ASSERT_EQ(record.failed_components.size(), 61U);
    EXPECT_EQ(record.failed_components[0].type, "ApexClass");
    EXPECT_EQ(record.failed_components[0].operation, "Update");
    EXPECT_EQ(record.failed_components[0].status, "Failed");
    EXPECT_EQ(record.failed_components[60].type, std::string(MetadataType::DataRecord(0).wire_id()));
    EXPECT_EQ(record.failed_components[60].status, "NotAttempted");
    EXPECT_EQ(record.retried_profiles, (std::vector<std::string>{"Admin"}));
    EXPECT_TRUE(record.retried_permission_sets.empty());
    EXPECT_EQ(record.fls_total, 2U);
    EXPECT_EQ(record.fls_failed, 1U);
    ASSERT_EQ(record.failed_fls.size(), 1U);
    EXPECT_EQ(record.failed_fls[0].status, "Skipped");
    EXPECT_EQ(record.tests_run, 4U);
    EXPECT_EQ(record.tests_failed, 1U);
}

TEST(DeployRoadRules, ValidationIsRefusedForAGitTarget) {
    const auto field = key(MetadataType::CustomField, "Account.X__c");
    // The true after the rows makes the target a git one. The refusal depends on target and mode,
    // not on the selection: an empty selection gets the same message, while BestEffort passes on
    // the same session.
    RowSession git({{row(MetadataType::CustomField, "Account.X__c")}, true});
    EXPECT_EQ(git.session->refuses_deploy_mode(domain::DeployMode::ValidateOnly, {field}),
              "Validate is not available for a git target. Use Deploy instead.");
    EXPECT_EQ(git.session->refuses_deploy_mode(domain::DeployMode::ValidateOnly, {}),
              "Validate is not available for a git target. Use Deploy instead.");
    EXPECT_EQ(git.session->refuses_deploy_mode(domain::DeployMode::BestEffort, {field}), std::nullopt);
    RowSession org_target({{row(MetadataType::CustomField, "Account.X__c")}});
    EXPECT_EQ(org_target.session->refuses_deploy_mode(domain::DeployMode::ValidateOnly, {field}), std::nullopt);
}

}  // namespace
}  // namespace ambrel::workflow
