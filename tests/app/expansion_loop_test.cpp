// The widening loop on its own, through the recording fakes.

#include "app/compare/expansion_loop.hpp"

#include <gtest/gtest.h>

#include "compare_world.hpp"

namespace ambrel::app_tests {
namespace {

using app::WorkflowFailure;
using app::compare::CompareSelection;
using app::compare::ExpansionSettings;
using Strings = std::vector<std::string>;

// Defaults shared by the tests here. The manifest is the working selection itself, so what a
// retrieve was asked for can be compared with a plain selection. No object names come from the
// source or the target unless a test sets them, as the record type test does with
// target_object_names.
ExpansionSettings plain_settings() {
    return ExpansionSettings{
        .source_org = kSourceUser,
        .target_org = kTargetUser,
        .manifest_of = [](const CompareSelection& current) { return current; },
        .object_names_of = [](const CompareSelection&) { return std::set<std::string>(); },
        .api_version = "65.0",
        .discovery_org = kSourceUser,
        .target_object_names = {},
    };
}

// Names built here must stay one letter followed by a number, because the discovery handler in
// chain_classes parses the number back out of them.
std::string class_name(int n) { return "C" + std::to_string(n); }

// Every class Cn requires C(n+1): each pass discovers one new class.
void chain_classes(CompareWorld& world, int count) {
    // The bound is inclusive: a count of 20 puts 21 classes, C0 to C20, into the source. The count
    // must exceed the widening limit when a test wants the limit, not the end of the chain, to
    // stop the loop.
    for (int n = 0; n <= count; ++n) {
        world.source[MetadataType::ApexClass].push_back(component(MetadataType::ApexClass, class_name(n)));
    }
    // This is the standing answer to discovery. Tests that also queue single answers with answer()
    // rely on those being used up first, otherwise the chain would go on growing past what they
    // expect.
    world.ports.core->script.dependency_discovery.answer_with(
        [](const std::string&, const std::vector<ComponentKey>& keys, const domain::CancellationToken&) {
            // The graph holds one edge entry per key asked about and nothing else, so the size of
            // the accumulated graph tells how many different classes discovery was asked about.
            dependency::DependencyGraph graph;
            for (const ComponentKey& read : keys) {
                // Drops the leading letter and reads the rest as the number: asked about C7, the
                // handler answers that C7 requires C8. std::stoi throws on a key with no number
                // after its first character, so this handler suits only names made by class_name.
                const int n = std::stoi(read.name.substr(1));
                graph.edges[read] = {key(MetadataType::ApexClass, class_name(n + 1))};
            }
            return app::ports::PortResult<app::ports::DependencyDiscovery>(graph);
        });
}

// Gathers the return value of one run together with the three arguments the loop changes through
// references. They can be inspected even when outcome holds a failure.
struct Expansion {
    std::expected<app::compare::ExpansionOutcome, WorkflowFailure> outcome;
    CompareSelection working;
    dependency::WarningList warnings;
    // Disengaged and empty mean different things: without a value no discovery ever answered with
    // a graph, while an engaged empty graph means discovery answered and found no requirements.
    std::optional<dependency::DependencyGraph> graph;
};

// Runs the loop once against the recording fakes. The world must outlive the call and is read
// afterwards for the recorded port calls; the token is passed by reference so that a handler can
// cancel it in the middle of a run.
Expansion expand(CompareWorld& world, const CompareSelection& requested, const domain::CancellationToken& token,
                 const ExpansionSettings& settings = plain_settings()) {
    // The working selection starts as a copy of the request, and the loop then widens that copy.
    // The request itself is passed alongside it unchanged, so a test can tell what was asked for
    // from what was added.
    Expansion run{.outcome = {}, .working = requested, .warnings = {}, .graph = {}};
    run.outcome = app::compare::run_dependency_expansion(*world.ports.core, settings, requested, run.working,
                                                         run.warnings, run.graph, token);
    return run;
}

// Nothing is scripted for discovery here, so the expectation of an engaged but empty graph also
// rests on the fake's own default answer. With no new key to select, the first pass is the last
// one and its workspace is handed back to the caller.
TEST(ExpansionLoop, NothingToFollowEndsAfterOnePassWithOneRetrieve) {
    CompareWorld world;
    world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A")};
    testing::TestToken token;
    const Expansion run = expand(world, {{MetadataType::ApexClass, {"A"}}}, token);
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.outcome->widenings, 0U);
    EXPECT_EQ(run.outcome->stop, app::compare::ExpansionStop::NothingNew);
    EXPECT_EQ(world.ports.core->script.metadata_retrieval.count(), 1U);
    EXPECT_EQ(run.outcome->retrieved.workspace, world.fixture.workspace());
    EXPECT_TRUE(run.warnings.empty());
    EXPECT_EQ(run.graph, dependency::DependencyGraph{});
}

// Pass 1 reads C0 and learns of C1, which is widening 1; widening 10 selects C10. Pass 11 still
// retrieves and reads C10 and learns of C11, but the limit is reached, so C11 is not selected and
// the loop gives up with a warning instead of a failure.
TEST(ExpansionLoop, StopsAfterTenWideningsWithOneWarning) {
    CompareWorld world;
    chain_classes(world, 20);
    testing::TestToken token;
    const Expansion run = expand(world, {{MetadataType::ApexClass, {"C0"}}}, token);
    ASSERT_TRUE(run.outcome) << run.outcome.error().detail_text();
    EXPECT_EQ(run.outcome->widenings, 10U);
    EXPECT_EQ(run.outcome->stop, app::compare::ExpansionStop::WideningLimit);
    // A first retrieve and one per widening.
    EXPECT_EQ(world.ports.core->script.metadata_retrieval.count(), 11U);
    std::set<std::string> expected;
    // Ends at C10 on purpose: C11 is known only as a requirement of C10 and must not appear in the
    // working selection.
    for (int n = 0; n <= 10; ++n) expected.insert(class_name(n));
    EXPECT_EQ(run.working.at(MetadataType::ApexClass), expected);
    EXPECT_EQ(run.warnings,
              (Strings{"Dependency expansion stopped after 10 iterations; remaining dependencies were not followed."}));
    // Every pass asked discovery only about the class it read for the first time.
    const auto discoveries = world.ports.core->script.dependency_discovery.calls();
    // Asserted, not merely expected, because the next check indexes the eleventh call directly.
    ASSERT_EQ(discoveries.size(), 11U);
    EXPECT_EQ(std::get<1>(discoveries[10]), (std::vector<ComponentKey>{key(MetadataType::ApexClass, "C10")}));
    ASSERT_TRUE(run.graph);
    // One entry for each of C0 to C10. C11 occurs only as the target of the last edge and so adds
    // no entry of its own.
    EXPECT_EQ(run.graph->edges.size(), 11U);
}

// Two chained classes, of which the first pass discovers that C0 needs C1, the second nothing more.
void discover_c1_from_c0(CompareWorld& world) {
    // Supplies the source classes C0 to C2 and a standing answer under which C1 would require C2.
    // The two queued answers below take its place for the first two passes, so the run ends after
    // one widening and C2 is never selected.
    chain_classes(world, 2);
    world.ports.core->script.dependency_discovery.answer(app::ports::DependencyDiscovery(dependency::DependencyGraph{
        .warnings = {},
        .edges = {{key(MetadataType::ApexClass, "C0"), {key(MetadataType::ApexClass, "C1")}}},
        .unresolved = {}}));
    // An empty graph is a real answer: C1 counts as asked about and requires nothing, so the
    // second pass adds nothing and the loop ends.
    world.ports.core->script.dependency_discovery.answer(
        app::ports::DependencyDiscovery(dependency::DependencyGraph{}));
}

// The second retrieve is incremental. It is told what the first one already fetched, yet is still
// asked for the whole widened selection and not just for the newly added class.
TEST(ExpansionLoop, LaterRetrievesCarryWhatWasRetrievedBefore) {
    CompareWorld world;
    discover_c1_from_c0(world);
    testing::TestToken token;
    const Expansion run = expand(world, {{MetadataType::ApexClass, {"C0"}}}, token);
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.outcome->widenings, 1U);
    const auto retrieves = world.ports.core->script.metadata_retrieval.calls();
    ASSERT_EQ(retrieves.size(), 2U);
    // The first retrieve has nothing to build on, so its optional record of earlier work must be
    // absent. From the second retrieve on it must be present, which is asserted before it is
    // dereferenced.
    EXPECT_FALSE(std::get<4>(retrieves[0]));
    ASSERT_TRUE(std::get<4>(retrieves[1]));
    // The record lists the selection as it stood at the first retrieve, C0 alone, not the widened
    // one that the second retrieve is about to fetch.
    EXPECT_EQ(std::get<4>(retrieves[1])->retrieved, (CompareSelection{{MetadataType::ApexClass, {"C0"}}}));
    EXPECT_EQ(std::get<2>(retrieves[1]), (CompareSelection{{MetadataType::ApexClass, {"C0", "C1"}}}));
}

// What each pass's retrieve said of the source is handed on with the last pass, gathered: a member the
// first retrieve did not give is not forgotten when the next retrieve says nothing of it.
TEST(ExpansionLoop, WhatEveryPassRetrieveSaidIsHandedOnWithTheLast) {
    // The request names Ghost, which is not among the classes that chain_classes puts into the
    // source. Only the first scripted report mentions it, so it is still there at the end only if
    // the loop merges the reports of its passes rather than keeping the last one.
    CompareWorld world;
    discover_c1_from_c0(world);
    // Builds one retrieve's answer. The same text serves as the general problem and as the reason
    // for the missing member, which lets the checks below tell which pass each entry came from.
    const auto said = [&](std::string problem, std::string member) {
        app::compare::RetrievedWorkspace pass{world.fixture.workspace(), {}};
        pass.source_report.problems = {problem};
        pass.source_report.unretrieved = {{{"ApexClass", member}, problem}};
        return pass;
    };
    world.ports.core->script.metadata_retrieval.answer(said("first", "Ghost"));
    world.ports.core->script.metadata_retrieval.answer(said("second", "Other"));
    testing::TestToken token;
    const Expansion run = expand(world, {{MetadataType::ApexClass, {"C0", "Ghost"}}}, token);
    ASSERT_TRUE(run.outcome) << run.outcome.error().detail_text();
    EXPECT_EQ(run.outcome->widenings, 1U);
    // Problems are appended in pass order, so swapping the merge order would break this check. The
    // unretrieved members are a map keyed by type and member, where order plays no part.
    EXPECT_EQ(run.outcome->retrieved.source_report.problems, (Strings{"first", "second"}));
    EXPECT_EQ(run.outcome->retrieved.source_report.unretrieved,
              (std::map<std::pair<std::string, std::string>, std::string>{{{"ApexClass", "Ghost"}, "first"},
                                                                          {{"ApexClass", "Other"}, "second"}}));
}

// The second reading returns C1 but no longer C0, although C0 was read in the first pass and is
// still selected. The loop treats a component that disappears between passes as a lost download
// and fails, because going on would compare an incomplete source.
TEST(ExpansionLoop, AComponentLostByALaterRetrieveEndsTheCompare) {
    CompareWorld world;
    chain_classes(world, 3);
    auto& reading = world.ports.core->script.component_reading;
    // Each queued answer serves one reading: the first pass gets C0, whose requirement C1 causes
    // the widening, and the second pass gets C1 alone.
    reading.answer(std::vector<domain::MetadataComponent>{component(MetadataType::ApexClass, "C0")});
    reading.answer(std::vector<domain::MetadataComponent>{component(MetadataType::ApexClass, "C1")});
    testing::TestToken token;
    const Expansion run = expand(world, {{MetadataType::ApexClass, {"C0"}}}, token);
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(
        run.outcome.error(),
        WorkflowFailure::operation("Incremental retrieve lost previously downloaded metadata; re-run the comparison."));
    // A failed outcome carries no workspace, so the caller has nothing to clean up with and the
    // loop has to remove the directory itself before it returns.
    EXPECT_TRUE(world.workspace_removed());
}

// The token is cancelled before the run starts, so the loop must look at it before its first
// retrieve. No port is asked to retrieve, and as no workspace exists yet, none may be reported as
// removed.
TEST(ExpansionLoop, ACancellationBeforeTheFirstRetrieveLeavesNothingBehind) {
    CompareWorld world;
    testing::TestToken token;
    token.cancel();
    const Expansion run = expand(world, {{MetadataType::ApexClass, {"C0"}}}, token);
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error(), WorkflowFailure::cancelled());
    EXPECT_EQ(world.ports.core->script.metadata_retrieval.count(), 0U);
    EXPECT_FALSE(world.workspace_removed());
}

// Each case breaks one step of the loop and checks two things: that the failure comes back
// unchanged, and that the workspace is removed exactly when a retrieve had already delivered one.
// Only a failure of the first retrieve leaves nothing to remove.
TEST(ExpansionLoop, FailuresAfterTheFirstRetrieveRemoveTheWorkspace) {
    struct Case {
        const char* name;
        int failing_retrieve;  // 0: none
        bool failing_read;
        bool failing_discovery;
        bool cancel_in_discovery;
        bool removed;
    };
    const std::vector<Case> cases{
        {"first retrieve fails", 1, false, false, false, false},
        {"second retrieve fails", 2, false, false, false, true},
        {"reading fails", 0, true, false, false, true},
        {"discovery fails", 0, false, true, false, true},
        {"cancelled after a widening", 0, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh world, because scripted answers and recorded calls, including
        // the removal of the workspace, would otherwise carry over from the case before.
        CompareWorld world;
        chain_classes(world, 3);
        testing::TestToken token;
        auto& core = world.ports.core->script;
        const auto failure = WorkflowFailure::operation("port failed");
        if (c.failing_retrieve == 1) core.metadata_retrieval.answer(std::unexpected(failure));
        if (c.failing_retrieve == 2) {
            // Answers are used in the order they are queued, so the first retrieve has to succeed
            // explicitly before the failure can land on the second.
            core.metadata_retrieval.answer(app::compare::RetrievedWorkspace{world.fixture.workspace(), {}});
            core.metadata_retrieval.answer(std::unexpected(failure));
        }
        if (c.failing_read) core.component_reading.answer(std::unexpected(failure));
        if (c.failing_discovery) core.dependency_discovery.answer(std::unexpected(failure));
        if (c.cancel_in_discovery) {
            core.dependency_discovery.answer_with(
                [&token](const std::string&, const std::vector<ComponentKey>&, const domain::CancellationToken&) {
                    // Discovery cancels the token but still answers successfully with a
                    // requirement. The loop therefore has to notice the cancellation by checking
                    // the token after the pass, since no port reports it.
                    token.cancel();
                    dependency::DependencyGraph graph;
                    graph.edges[key(MetadataType::ApexClass, "C0")] = {key(MetadataType::ApexClass, "C1")};
                    return app::ports::PortResult<app::ports::DependencyDiscovery>(graph);
                });
        }
        const Expansion run = expand(world, {{MetadataType::ApexClass, {"C0"}}}, token);
        ASSERT_FALSE(run.outcome);
        // A cancellation is reported as such, even though the port that triggered it returned a
        // graph. In the other cases the port's own failure must come through without being wrapped
        // or reworded.
        EXPECT_EQ(run.outcome.error(), c.cancel_in_discovery ? WorkflowFailure::cancelled() : failure);
        EXPECT_EQ(world.workspace_removed(), c.removed);
    }
}

// ApexPage is selected with an empty set of names. The type is still read, but Stray was not asked
// for by name, so it is not kept and discovery never hears of it. An empty set thus means none of
// the members, not all of them.
TEST(ExpansionLoop, AnEmptyTypeIsReadButKeepsNothing) {
    CompareWorld world;
    world.source[MetadataType::ApexPage] = {component(MetadataType::ApexPage, "Stray")};
    world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A")};
    testing::TestToken token;
    const Expansion run = expand(world, {{MetadataType::ApexClass, {"A"}}, {MetadataType::ApexPage, {}}}, token);
    ASSERT_TRUE(run.outcome) << run.outcome.error().detail_text();
    const Strings calls = world.calls();
    // Looks for the entry in the world's call log, which shows that the type was read even though
    // nothing of it was kept.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "read source ApexPage"), calls.end());
    EXPECT_EQ(std::get<1>(world.ports.core->script.dependency_discovery.calls().at(0)),
              (std::vector<ComponentKey>{key(MetadataType::ApexClass, "A")}));
}

// The object is the part of a record type's name before the dot, so Widget__c.Big brings
// Widget__c. Both objects are selected as CustomObject, but only Gizmo__c, which the target lacks,
// is also selected under CustomField. Both join in the same pass, hence a single widening.
TEST(ExpansionLoop, ObjectChildrenBringTheirObjectUnlessTheTargetHasIt) {
    CompareWorld world;
    const auto record_type = *metadata_types::metadata_type_by_wire_id("RecordType");
    world.source[record_type] = {component(record_type, "Widget__c.Big"), component(record_type, "Gizmo__c.Small")};
    ExpansionSettings settings = plain_settings();
    settings.target_object_names = {"Widget__c"};
    testing::TestToken token;
    const Expansion run = expand(world, {{record_type, {"Widget__c.Big", "Gizmo__c.Small"}}}, token, settings);
    ASSERT_TRUE(run.outcome) << run.outcome.error().detail_text();
    EXPECT_EQ(run.outcome->widenings, 1U);
    EXPECT_EQ(run.working.at(MetadataType::CustomObject), (std::set<std::string>{"Gizmo__c", "Widget__c"}));
    EXPECT_EQ(run.working.at(MetadataType::CustomField), (std::set<std::string>{"Gizmo__c"}));
}

// A discovery that answered "disabled" for a passing reason (a time-out) answered for none of the
// keys it was asked about: the next pass asks about them again, with what it read for the first time,
// and what they require is selected; keys a discovery answered for are never asked about twice.
TEST(ExpansionLoop, KeysADisabledDiscoveryLeftUnansweredAreAskedAgainInTheNextPass) {
    // Pass 1 reads A and the record type and gets no answer. Pass 2 asks about both again together
    // with Widget__c and learns that A requires C. Pass 3 asks about C alone and finds nothing,
    // which ends the loop after two widenings.
    CompareWorld world;
    const auto record_type = *metadata_types::metadata_type_by_wire_id("RecordType");
    world.source[record_type] = {component(record_type, "Widget__c.Big")};
    world.source[MetadataType::CustomObject] = {component(MetadataType::CustomObject, "Widget__c")};
    world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A"),
                                             component(MetadataType::ApexClass, "C")};
    const std::string disabled = "Dependency auto-selection is disabled: the dependency query timed out.";
    auto& discovery = world.ports.core->script.dependency_discovery;
    // The three queued answers match the three passes in order: disabled, then A requiring C, then
    // an empty graph.
    discovery.answer(app::ports::DependencyDiscovery(app::ports::DiscoveryDisabled{disabled}));
    discovery.answer(app::ports::DependencyDiscovery(
        dependency::DependencyGraph{.warnings = {},
                                    .edges = {{key(MetadataType::ApexClass, "A"), {key(MetadataType::ApexClass, "C")}}},
                                    .unresolved = {}}));
    discovery.answer(app::ports::DependencyDiscovery(dependency::DependencyGraph{}));
    testing::TestToken token;
    const Expansion run = expand(world, {{record_type, {"Widget__c.Big"}}, {MetadataType::ApexClass, {"A"}}}, token);
    ASSERT_TRUE(run.outcome) << run.outcome.error().detail_text();

    // The first pass widens by the record type's object alone; the second, once discovery answers,
    // by the class that A requires.
    EXPECT_EQ(run.outcome->widenings, 2U);
    EXPECT_EQ(run.working.at(MetadataType::ApexClass), (std::set<std::string>{"A", "C"}));
    const auto calls = discovery.calls();
    ASSERT_EQ(calls.size(), 3U);
    const auto& first_keys = std::get<1>(calls[0]);
    // Compared as sets because the order in which keys are put to discovery is not fixed by this
    // test.
    EXPECT_EQ(std::set<ComponentKey>(first_keys.begin(), first_keys.end()),
              (std::set<ComponentKey>{key(MetadataType::ApexClass, "A"), key(record_type, "Widget__c.Big")}));
    const auto& second_keys = std::get<1>(calls[1]);
    EXPECT_EQ(std::set<ComponentKey>(second_keys.begin(), second_keys.end()),
              (std::set<ComponentKey>{key(MetadataType::ApexClass, "A"), key(MetadataType::CustomObject, "Widget__c"),
                                      key(record_type, "Widget__c.Big")}));
    // Turning the keys into a set would hide a repeated key, so the size of the list is checked as
    // well: a key carried over from the first pass must not be listed twice.
    EXPECT_EQ(second_keys.size(), 3U);
    EXPECT_EQ(std::get<1>(calls[2]), (std::vector<ComponentKey>{key(MetadataType::ApexClass, "C")}));
    // The reason given for the disabled pass remains as a warning even though a later discovery
    // succeeded, since the user should still learn that a query had failed.
    EXPECT_EQ(run.warnings, (Strings{disabled}));
    ASSERT_TRUE(run.graph);
    EXPECT_EQ(run.graph->edges.at(key(MetadataType::ApexClass, "A")),
              (std::set<ComponentKey>{key(MetadataType::ApexClass, "C")}));
}

// A discovery that stays disabled is asked about the unanswered keys once per pass, and the loop still
// ends when the document rules add nothing.
TEST(ExpansionLoop, ADiscoveryThatStaysDisabledIsAskedOncePerPass) {
    // Pass 1 asks about the record type, and the document rules then add its object. Pass 2 asks
    // about both keys, gets the same refusal and finds nothing more to add, so the unanswered keys
    // alone must not keep the loop running.
    CompareWorld world;
    const auto record_type = *metadata_types::metadata_type_by_wire_id("RecordType");
    world.source[record_type] = {component(record_type, "Widget__c.Big")};
    world.source[MetadataType::CustomObject] = {component(MetadataType::CustomObject, "Widget__c")};
    const std::string disabled = "Dependency auto-selection is disabled: the org refused the Tooling API.";
    world.ports.core->script.dependency_discovery.answer_with(
        [&disabled](const std::string&, const std::vector<ComponentKey>&, const domain::CancellationToken&) {
            return app::ports::PortResult<app::ports::DependencyDiscovery>(app::ports::DiscoveryDisabled{disabled});
        });
    testing::TestToken token;
    const Expansion run = expand(world, {{record_type, {"Widget__c.Big"}}}, token);
    ASSERT_TRUE(run.outcome) << run.outcome.error().detail_text();
    EXPECT_EQ(run.outcome->widenings, 1U);
    const auto calls = world.ports.core->script.dependency_discovery.calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(std::get<1>(calls[0]), (std::vector<ComponentKey>{key(record_type, "Widget__c.Big")}));
    const auto& second_keys = std::get<1>(calls[1]);
    EXPECT_EQ(
        std::set<ComponentKey>(second_keys.begin(), second_keys.end()),
        (std::set<ComponentKey>{key(MetadataType::CustomObject, "Widget__c"), key(record_type, "Widget__c.Big")}));
    // Two passes reported the same reason, but it is listed once.
    EXPECT_EQ(run.warnings, (Strings{disabled}));
    // No discovery ever delivered a graph, so the optional stays disengaged instead of holding an
    // empty graph that would read as "nothing required".
    EXPECT_FALSE(run.graph);
}

// The order is checked as well as the content: callers that go by position get the definition
// first and its version second.
TEST(ExpansionLoop, ExpressionSetTypesAreTheDefinitionThenTheVersion) {
    const auto types = app::compare::expression_set_types();
    ASSERT_EQ(types.size(), 2U);
    EXPECT_EQ(types[0].wire_id(), "ExpressionSetDefinition");
    EXPECT_EQ(types[1].wire_id(), "ExpressionSetDefinitionVersion");
}

// Two graphs are merged one after the other. The first is copied whole, warnings included; from
// the second only edges and unresolved references are taken. A's targets {B} and {C} become {B,
// C}, and B, unknown so far, gets an entry of its own.
TEST(MergeAnalysis, UnitesEdgesAndKeepsDistinctUnresolvedReferences) {
    const ComponentKey a = key(MetadataType::ApexClass, "A");
    const ComponentKey b = key(MetadataType::ApexClass, "B");
    const ComponentKey c = key(MetadataType::ApexClass, "C");
    std::optional<dependency::DependencyGraph> accumulated;
    dependency::DependencyGraph first;
    first.warnings = {"kept out"};
    first.edges[a] = {b};
    first.unresolved[a] = {dependency::UnresolvedDependency{"X", "missing"}};
    app::compare::merge_analysis(accumulated, first);
    ASSERT_TRUE(accumulated);
    EXPECT_EQ(*accumulated, first);  // the first graph is taken as it is

    // Clears the warning copied from the first graph, so that an empty list after the second merge
    // shows that the second graph's warnings were left out.
    accumulated->warnings.clear();
    dependency::DependencyGraph second;
    second.warnings = {"not merged"};
    second.edges[a] = {c};
    second.edges[b] = {c};
    // A reference counts as a repeat only when both its name and its message match. X with
    // "missing" is already present and is dropped, while X with another message is kept, so A ends
    // up with two entries and not three.
    second.unresolved[a] = {dependency::UnresolvedDependency{"X", "missing"},
                            dependency::UnresolvedDependency{"X", "other message"}};
    app::compare::merge_analysis(accumulated, second);
    EXPECT_TRUE(accumulated->warnings.empty());
    EXPECT_EQ(accumulated->edges.at(a), (std::set<ComponentKey>{b, c}));
    EXPECT_EQ(accumulated->edges.at(b), (std::set<ComponentKey>{c}));
    EXPECT_EQ(accumulated->unresolved.at(a),
              (std::vector<dependency::UnresolvedDependency>{{"X", "missing"}, {"X", "other message"}}));
}

}  // namespace
}  // namespace ambrel::app_tests
