// The compare between two orgs, end to end through the recording fakes.

#include <gtest/gtest.h>

#include "app/compare/session_assembly.hpp"
#include "compare_world.hpp"

namespace ambrel::app_tests {
namespace {

using app::FailureKind;
using app::WorkflowFailure;
using app::compare::CompareSelection;
using metadata::retrieve::RetrieveScope;
using Strings = std::vector<std::string>;

// Builds the complete failure a refusal is compared with, so each use checks the kind and the
// exact message together.
WorkflowFailure validation(std::string_view message) {
    return WorkflowFailure::single(FailureKind::Validation, message);
}

// Follows one compare that succeeds and pins the calls it makes, their arguments and the session
// it gives. The call list is compared as a whole, so an added, dropped or reordered port call
// fails here even when the session comes out the same.
TEST(CompareOrgRoad, AskesEachPortInOrderAndBuildsTheSession) {
    CompareWorld world;
    // The source holds a class outside the selection. Discovery must still be asked about A alone
    // and the session must have one row, which shows that what is read is narrowed to the
    // selection.
    world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A"),
                                             component(MetadataType::ApexClass, "Unselected")};
    const auto service = world.service();
    testing::TestToken token;

    auto session = compare_orgs(service, kOneClass, token);
    // An assertion rather than an expectation, because the lines below dereference the result,
    // which holds no session after a failure.
    ASSERT_TRUE(session) << session.error().detail_text();

    // The source class is read twice: once before discovery, to find what the selection depends
    // on, and again when the session is assembled, where the target is read too. The target
    // retrieve waits for discovery because discovery can still widen the selection.
    EXPECT_EQ(world.calls(),
              (Strings{"org_alias_listing", "object_listing", "retrieve source", "read source ApexClass", "discovery",
                       "retrieve target", "read source ApexClass", "read target ApexClass", "compare"}));
    const auto& core = world.ports.core->script;
    const auto listing = core.object_listing.calls().at(0);
    EXPECT_EQ(std::get<0>(listing), kTargetUser);
    EXPECT_EQ(std::get<1>(listing), "tgt");

    const auto retrieves = core.metadata_retrieval.calls();
    ASSERT_EQ(retrieves.size(), 2U);
    EXPECT_EQ(std::get<0>(retrieves[0]), kSourceUser);
    // The source retrieve is given both usernames; the scope checked below tells which side it
    // fetches.
    EXPECT_EQ(std::get<1>(retrieves[0]), kTargetUser);
    EXPECT_EQ(std::get<2>(retrieves[0]), kOneClass);
    // The first retrieve has no workspace to continue. The next one is handed the first one's
    // workspace together with the selection already retrieved into it, so both sides end up in one
    // workspace.
    EXPECT_FALSE(std::get<4>(retrieves[0]).has_value());
    EXPECT_EQ(std::get<5>(retrieves[0]), RetrieveScope::Source);
    EXPECT_EQ(std::get<6>(retrieves[0]), "65.0");
    ASSERT_TRUE(std::get<4>(retrieves[1]).has_value());
    EXPECT_EQ(std::get<4>(retrieves[1])->workspace, world.fixture.workspace());
    EXPECT_EQ(std::get<4>(retrieves[1])->retrieved, kOneClass);
    EXPECT_EQ(std::get<5>(retrieves[1]), RetrieveScope::Target);

    const auto discovery = core.dependency_discovery.calls().at(0);
    EXPECT_EQ(std::get<0>(discovery), kSourceUser);
    EXPECT_EQ(std::get<1>(discovery), (std::vector<ComponentKey>{key(MetadataType::ApexClass, "A")}));

    const app::compare::ComparisonSession& result = **session;
    ASSERT_EQ(result.rows().size(), 1U);
    EXPECT_EQ(result.rows()[0].key(), key(MetadataType::ApexClass, "A"));
    // The target has no such class in this world, so the row is an addition.
    EXPECT_EQ(result.rows()[0].change, ChangeKind::Add);
    EXPECT_EQ(result.source_label(), "src");
    EXPECT_EQ(result.source_username(), kSourceUser);
    EXPECT_EQ(result.target_org_id(), "00DTGT");
    EXPECT_EQ(result.target_org_class(), app::TargetOrgClass::NonProduction);
    EXPECT_EQ(result.api_version(), "65.0");
    EXPECT_EQ(result.workspace(), world.fixture.workspace());
    EXPECT_TRUE(result.warnings().empty());
    // A session that was built still names its workspace, so success must leave the workspace in
    // place; the failure tests below expect the opposite.
    EXPECT_FALSE(world.workspace_removed());
    // A sandbox target is classed without asking the org.
    EXPECT_EQ(core.org_description.count(), 0U);
}

// Each request must be refused from its arguments alone. Blank covers whitespace as well as the
// empty string, a type with an empty member set counts as nothing selected, and one blank name
// refuses the whole selection even beside a good one such as "A".
TEST(CompareOrgRoad, RefusesBadRequestsBeforeAnyPort) {
    struct Case {
        const char* name;
        std::string source;
        std::string target;
        CompareSelection selection;
        WorkflowFailure expected;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"blank source", "  ", "tgt", kOneClass, validation("Select a source org or git repository.")},
        {"blank target", "src", "", kOneClass, validation("Select a target org or git repository.")},
        {"nothing selected", "src", "tgt", {{MetadataType::ApexClass, {}}}, validation("Select at least one component.")},
        {"blank member", "src", "tgt", {{MetadataType::ApexClass, {"A", " "}}},
         validation("Selected source object API names must not be blank.")},
        {"record data", "src", "tgt", {{MetadataType::DataRecord(0), {"x"}}},
         WorkflowFailure::operation("Revenue Cloud records are not retrieved as metadata.")},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The cases share the assertions below, so the trace is what tells which case a failure
        // belongs to.
        SCOPED_TRACE(c.name);
        // A fresh world for each case keeps the calls recorded by one case out of the check on the
        // next.
        CompareWorld world;
        testing::TestToken token;
        auto result = world.service().compare_endpoints(org_endpoint(c.source), org_endpoint(c.target), c.selection,
                                                        metadata_types::LayoutComparisonMode::Whole, token);
        // A failed assertion leaves the whole test function, not just this turn of the loop, so
        // the cases after it do not run.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_TRUE(world.calls().empty());
    }
}

// Both aliases are resolved from a single listing, and every refusal here must come before a
// second port is called. An alias listed twice is refused with the same words as one not listed.
// Org ids are compared trimmed and without regard to letter case, so " 00dsrc " is the same org as
// "00DSRC", while the alias " src" does not match "src".
TEST(CompareOrgRoad, ResolvesBothOrgsFromOneListing) {
    struct Case {
        const char* name;
        std::vector<endpoint::OrgAlias> orgs;
        std::string source_alias;
        WorkflowFailure expected;
    };
    // Two well-formed orgs with different ids; most cases below drop, repeat or replace one of
    // them, so that a single condition is at fault.
    const auto src = listed_org("src", kSourceUser, "00DSRC");
    const auto tgt = listed_org("tgt", kTargetUser, "00DTGT");
    // clang-format off
    const std::vector<Case> cases{
        {"source missing", {tgt}, "src", validation("The selected source Salesforce alias is no longer available.")},
        {"source listed twice", {src, src, tgt}, "src",
         validation("The selected source Salesforce alias is no longer available.")},
        {"aliases match untrimmed", {src, tgt}, " src",
         validation("The selected source Salesforce alias is no longer available.")},
        {"target missing", {src}, "src", validation("The selected target Salesforce alias is no longer available.")},
        {"blank username", {listed_org("src", " ", "00DSRC"), tgt}, "src",
         validation("Could not resolve the selected Salesforce org identities.")},
        {"blank org id", {src, listed_org("tgt", kTargetUser, "")}, "src",
         validation("Could not resolve the selected Salesforce org identities.")},
        {"same org in other letter case", {src, listed_org("tgt", kTargetUser, " 00dsrc ")}, "src",
         validation("Source and target must be different Salesforce orgs.")},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompareWorld world;
        // Replaces the orgs the world lists by default; this must happen before the compare asks
        // for the listing.
        world.orgs = c.orgs;
        testing::TestToken token;
        auto result = world.service().compare_endpoints(org_endpoint(c.source_alias), org_endpoint("tgt"), kOneClass,
                                                        metadata_types::LayoutComparisonMode::Whole, token);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        // The list holds exactly one call: the second org is not looked up with a listing of its
        // own, and the objects of the target are not asked for once resolving fails.
        EXPECT_EQ(world.calls(), (Strings{"org_alias_listing"}));
    }
}

// Uses a kind other than the validation kind of the refusals above, so a failure that was
// rewrapped or given another kind on its way out would no longer be equal.
TEST(CompareOrgRoad, APortFailureIsPassedOnUnchanged) {
    CompareWorld world;
    auto failure = WorkflowFailure::single(FailureKind::Prerequisite, "sf is missing");
    world.ports.core->script.org_alias_listing.answer(std::unexpected(failure));
    testing::TestToken token;
    auto result = compare_orgs(world.service(), kOneClass, token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure);
}

TEST(CompareOrgRoad, AFailedTargetRetrieveRemovesTheWorkspace) {
    CompareWorld world;
    const auto failure = WorkflowFailure::operation("retrieve failed");
    auto& retrieval = world.ports.core->script.metadata_retrieval;
    // Scripted answers are used in the order of the calls: this one goes to the source retrieve,
    // the next to the target retrieve. It names the fixture's workspace, so there is something to
    // remove when the second retrieve fails.
    retrieval.answer(app::compare::RetrievedWorkspace{world.fixture.workspace(), {}});
    retrieval.answer(std::unexpected(failure));
    testing::TestToken token;
    auto result = compare_orgs(world.service(), kOneClass, token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure);
    EXPECT_TRUE(world.workspace_removed());
}

TEST(CompareOrgRoad, AFailedSourceReadInAssemblyRemovesTheWorkspace) {
    CompareWorld world;
    const auto failure = WorkflowFailure::operation("unreadable");
    // The reading port serves both passes, so the order of the two answers decides which pass
    // fails. The first answer is empty but no failure, and the compare therefore goes on to the
    // assembly before it meets the second.
    auto& reading = world.ports.core->script.component_reading;
    reading.answer(std::vector<domain::MetadataComponent>{});  // the widening pass
    reading.answer(std::unexpected(failure));                  // assembly, source side
    testing::TestToken token;
    auto result = compare_orgs(world.service(), kOneClass, token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure);
    EXPECT_TRUE(world.workspace_removed());
}

// Cancels the token when the named port is called; the port still answers.
TEST(CompareOrgRoad, CancellationAtEachAwaitPointEndsTheCompareAndRemovesTheWorkspace) {
    struct Case {
        const char* port;
        // Whether the source retrieve has run by the time the cancellation is seen. It is false
        // for the two listings, which come earlier, and no removal may be recorded for them.
        bool workspace_exists;
    };
    // A port called twice is matched at its first call, so "read source ApexClass" cancels in the
    // pass before discovery and not in the assembly. The last entry shows that the token is looked
    // at even after the final port has answered: a finished comparison is still given up.
    const std::vector<Case> cases{
        {"org_alias_listing", false},    {"object_listing", false}, {"retrieve source", true},
        {"read source ApexClass", true}, {"discovery", true},       {"retrieve target", true},
        {"read target ApexClass", true}, {"compare", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        CompareWorld world;
        world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A")};
        // The token asks this condition instead of counting its checks, so the test does not
        // depend on how often the compare looks at it. Once the port is in the recorded calls the
        // condition stays true. The world is captured by reference and must outlive the token,
        // which the order of the two declarations ensures; the port name is copied.
        testing::TestToken token([&world, port = std::string(c.port)] {
            const Strings calls = world.calls();
            return std::find(calls.begin(), calls.end(), port) != calls.end();
        });
        auto result = compare_orgs(world.service(), kOneClass, token);
        ASSERT_FALSE(result);
        // The port itself answered normally, so the failure must be the plain cancelled one and
        // not something taken from the port.
        EXPECT_EQ(result.error(), WorkflowFailure::cancelled());
        EXPECT_EQ(world.workspace_removed(), c.workspace_exists);
    }
}

// The selection grows from {A} to {A, B} because discovery reports that A needs B. The source is
// then retrieved again, discovery is asked about B, finds no more edges, and the target is
// retrieved. That makes three retrieves and two discovery calls.
TEST(CompareOrgRoad, WideningFollowsDiscoveryAndRetrievesOnlyWhatWasAdded) {
    CompareWorld world;
    // B is in the source from the start although it is not selected; without it the second pass
    // would have nothing new to read and to ask discovery about.
    world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A"),
                                             component(MetadataType::ApexClass, "B")};
    auto& discovery = world.ports.core->script.dependency_discovery;
    dependency::DependencyGraph first;
    first.edges[key(MetadataType::ApexClass, "A")] = {key(MetadataType::ApexClass, "B")};
    first.warnings = {"w1"};
    discovery.answer(app::ports::DependencyDiscovery(first));
    dependency::DependencyGraph second;
    // Repeats "w1" on purpose. The session must hold "w1" once, followed by "w2", so the warnings
    // of the passes are merged without duplicates and keep the order in which they first appeared.
    second.warnings = {"w1", "w2"};
    discovery.answer(app::ports::DependencyDiscovery(second));
    testing::TestToken token;

    auto session = compare_orgs(world.service(), kOneClass, token);
    ASSERT_TRUE(session) << session.error().detail_text();

    const auto retrieves = world.ports.core->script.metadata_retrieval.calls();
    ASSERT_EQ(retrieves.size(), 3U);
    const CompareSelection widened{{MetadataType::ApexClass, {"A", "B"}}};
    EXPECT_EQ(std::get<2>(retrieves[1]), widened);
    ASSERT_TRUE(std::get<4>(retrieves[1]).has_value());
    EXPECT_EQ(std::get<4>(retrieves[1])->retrieved, kOneClass);  // the port fetches only B
    // The target is retrieved once, after the widening has ended, and for the full widened
    // selection. Retrieving it earlier would miss B and make B look new to the target.
    EXPECT_EQ(std::get<5>(retrieves[2]), RetrieveScope::Target);
    EXPECT_EQ(std::get<2>(retrieves[2]), widened);

    // The second pass asks discovery only about what it read for the first time.
    const auto discoveries = discovery.calls();
    ASSERT_EQ(discoveries.size(), 2U);
    EXPECT_EQ(std::get<1>(discoveries[1]), (std::vector<ComponentKey>{key(MetadataType::ApexClass, "B")}));

    const app::compare::ComparisonSession& result = **session;
    ASSERT_EQ(result.rows().size(), 2U);
    EXPECT_EQ(result.rows()[1].key(), key(MetadataType::ApexClass, "B"));
    // A row that discovery added names the component that needed it, so the origin of an
    // unselected row stays visible.
    EXPECT_EQ(result.rows()[1].required_by, "A");
    EXPECT_EQ(result.dependency_edges().at(key(MetadataType::ApexClass, "A")),
              (std::set<ComponentKey>{key(MetadataType::ApexClass, "B")}));
    EXPECT_EQ(result.warnings(), (Strings{"w1", "w2"}));
}

// Disabled discovery is an answer of the port, not a failure: the compare carries on without
// widening, and the reason given by the port becomes the session's warning word for word.
TEST(CompareOrgRoad, ADisabledDiscoveryBecomesAWarning) {
    CompareWorld world;
    world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "A")};
    world.ports.core->script.dependency_discovery.answer(app::ports::DependencyDiscovery(
        app::ports::DiscoveryDisabled{"Dependency auto-selection is disabled: no access"}));
    testing::TestToken token;
    auto session = compare_orgs(world.service(), kOneClass, token);
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->warnings(), (Strings{"Dependency auto-selection is disabled: no access"}));
}

TEST(CompareOrgRoad, ATargetWithoutASelectedObjectReportsItMissing) {
    CompareWorld world;
    // A CustomField entry of a selection names an object, while the components read for it are
    // named by object and field. Selecting "Gadget__c" therefore covers "Gadget__c.Size__c".
    world.source[MetadataType::CustomField] = {component(MetadataType::CustomField, "Gadget__c.Size__c")};
    const CompareSelection selection{{MetadataType::CustomField, {"Account", "Gadget__c"}}};
    testing::TestToken token;
    auto session = compare_orgs(world.service(), selection, token);
    ASSERT_TRUE(session) << session.error().detail_text();
    const auto retrieves = world.ports.core->script.metadata_retrieval.calls();
    // Only objects that the target has are named to a retrieve.
    EXPECT_EQ(std::get<3>(retrieves.front()), (std::set<std::string>{"Account"}));
    // The first and the last retrieve stand for the source and the target side; both are held to
    // the objects the target listed.
    EXPECT_EQ(std::get<3>(retrieves.back()), (std::set<std::string>{"Account"}));
    // The comparison of fields hears of the object the target lacks.
    const auto compared = world.ports.core->script.component_comparison.calls();
    ASSERT_EQ(compared.size(), 1U);
    // What remains of the selected objects {Account, Gadget__c} once the target's Account is taken
    // out.
    EXPECT_EQ(std::get<3>(compared[0]), (std::set<std::string>{"Gadget__c"}));
}

// The class of the target and the right to deploy records are separate results. Allowing
// production lifts the block but leaves the class at Production, and a description that cannot be
// had does not fail the compare but leaves the target unconfirmed, with its record rows blocked.
TEST(CompareOrgRoad, ProductionTargetsAreAskedAndBlockRecordRows) {
    struct Case {
        const char* name;
        std::optional<cli::catalogs::OrganizationDescription> description;
        bool allow;
        app::TargetOrgClass expected_class;
        std::optional<std::string> reason;
    };
    const std::string production_reason(app::compare::kProductionRecordsReason);
    const std::string unconfirmed_reason(app::compare::kUnconfirmedRecordsReason);
    // The edition is matched trimmed and without regard to letter case, so " developer edition "
    // counts as a developer edition. The sandbox flag wins over the edition: "Enterprise Edition"
    // is production only while the flag is false.
    const std::vector<Case> cases{
        {"production", cli::catalogs::OrganizationDescription{"Enterprise Edition", false}, false,
         app::TargetOrgClass::Production, production_reason},
        {"production allowed", cli::catalogs::OrganizationDescription{"Enterprise Edition", false}, true,
         app::TargetOrgClass::Production, std::nullopt},
        {"developer edition", cli::catalogs::OrganizationDescription{" developer edition ", false}, false,
         app::TargetOrgClass::NonProduction, std::nullopt},
        {"sandbox flag", cli::catalogs::OrganizationDescription{"Enterprise Edition", true}, false,
         app::TargetOrgClass::NonProduction, std::nullopt},
        {"description fails", std::nullopt, false, app::TargetOrgClass::Unconfirmed, unconfirmed_reason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompareWorld world;
        // The second org is the target. This kind does not settle its class from the listing, so
        // the compare has to ask for the description; the sandbox target of the first test is
        // never asked.
        world.orgs[1].kind = endpoint::OrgKind::NonScratch;
        // Record types need a newer version than the world's own for the tagging models to be
        // listed, as the test on an unsupported version shows. The loop takes the orgs by
        // reference, since changing copies would have no effect.
        for (auto& org : world.orgs) org.instance_api_version = "67.0";
        if (c.description) {
            world.ports.core->script.org_description.answer(*c.description);
        } else {
            world.ports.core->script.org_description.answer(std::unexpected(WorkflowFailure::operation("no")));
        }
        // Empty answers from both record ports leave the class of the target as the only source of
        // a block reason.
        world.ports.bundle->script.tagging_model_listing.answer(std::map<std::string, std::set<std::string>>{});
        world.ports.bundle->script.bundle_document_synthesis.answer(app::RecordSynthesis{});
        world.source[MetadataType::ProductBundle] = {component(MetadataType::ProductBundle, "Kit")};
        testing::TestToken token;
        auto session = world.service().compare_endpoints_allowing_production(
            org_endpoint("src"), org_endpoint("tgt"), {{MetadataType::ProductBundle, {"Kit"}}},
            metadata_types::LayoutComparisonMode::Whole, c.allow, token);
        ASSERT_TRUE(session) << session.error().detail_text();
        EXPECT_EQ((*session)->target_org_class(), c.expected_class);
        ASSERT_EQ((*session)->rows().size(), 1U);
        const ComponentDifference& bundle = (*session)->rows()[0];
        EXPECT_EQ(bundle.block_reason, c.reason);
        EXPECT_EQ(bundle.deployable, !c.reason.has_value());
        // The scope is checked only for a row that may be deployed; a bundle then goes out as
        // records and not as metadata.
        if (!c.reason) {
            EXPECT_EQ(bundle.deploy_scope, domain::MetadataDeployScope::Records);
        }
        EXPECT_EQ(std::get<0>(world.ports.core->script.org_description.calls().at(0)), kTargetUser);
    }
}

// The selection names only bundles, yet the constraint models that tag them must join the
// retrieve, the request for record documents and the rows.
TEST(CompareOrgRoad, BundlesBringTheirTaggingModelsWithShellsAndRecordDocuments) {
    CompareWorld world;
    for (auto& org : world.orgs) org.instance_api_version = "67.0";
    // Maps each model to the bundles it tags. M1 and "bad-name" tag a selected bundle and are
    // added; M2 tags only "Other" and stays out.
    world.ports.bundle->script.tagging_model_listing.answer(
        std::map<std::string, std::set<std::string>>{{"M1", {"B2"}}, {"M2", {"Other"}}, {"bad-name", {"B1"}}});
    app::RecordSynthesis synthesis;
    synthesis.warnings = {"synthesis note"};
    // A reason given by the synthesis for one key must end up as the block reason of that row,
    // checked further down for B1.
    synthesis.row_reasons[key(MetadataType::ProductBundle, "B1")] = "B1 cannot be read";
    world.ports.bundle->script.bundle_document_synthesis.answer(synthesis);
    // The document of B2 names M1. As M1 is in this comparison, no warning about a missing tagging
    // model is expected below.
    world.source[MetadataType::ProductBundle] = {component(MetadataType::ProductBundle, "B1"),
                                                 component(MetadataType::ProductBundle, "B2", "<model>M1</model>")};
    world.source[MetadataType::ConstraintModel] = {component(MetadataType::ConstraintModel, "M1")};
    testing::TestToken token;

    auto session = compare_orgs(world.service(), {{MetadataType::ProductBundle, {"B1", "B2"}}}, token);
    ASSERT_TRUE(session) << session.error().detail_text();

    const auto tagging = world.ports.bundle->script.tagging_model_listing.calls().at(0);
    EXPECT_EQ(std::get<0>(tagging), kSourceUser);
    EXPECT_EQ(std::get<1>(tagging), (std::set<std::string>{"B1", "B2"}));

    const auto definition = *metadata_types::metadata_type_by_wire_id("ExpressionSetDefinition");
    // Each added model brings the expression set definition of its own name, but only if the name
    // is valid for one: M1 does, while "bad-name" with its hyphen is retrieved as a model alone.
    const CompareSelection manifest{{MetadataType::ProductBundle, {"B1", "B2"}},
                                    {MetadataType::ConstraintModel, {"M1", "bad-name"}},
                                    {definition, {"M1"}}};
    EXPECT_EQ(std::get<2>(world.ports.core->script.metadata_retrieval.calls().at(0)), manifest);

    const auto request = std::get<0>(world.ports.bundle->script.bundle_document_synthesis.calls().at(0));
    EXPECT_EQ(request.source_username, kSourceUser);
    EXPECT_EQ(request.target_alias, "tgt");
    EXPECT_EQ(request.bundle_names, (std::set<std::string>{"B1", "B2"}));
    // The synthesis request keeps "bad-name", since only the definition beside a model depends on
    // the form of its name.
    EXPECT_EQ(request.model_names, (std::set<std::string>{"M1", "bad-name"}));
    EXPECT_EQ(request.api_version, "67.0");
    EXPECT_EQ(request.source_documents_folder, world.source_folder());
    EXPECT_EQ(request.target_documents_folder, world.target_folder());

    const app::compare::ComparisonSession& result = **session;
    // The fake documents are no product bundle documents, so the real bundle reader says so.
    EXPECT_EQ(result.warnings(),
              (Strings{"synthesis note", "Could not parse Product Bundle 'B1'; its dependencies were not followed.",
                       "Could not parse Product Bundle 'B2'; its dependencies were not followed."}));
    const auto bundle = std::find_if(result.rows().begin(), result.rows().end(),
                                     [](const auto& row) { return row.key().name == "B1"; });
    // Must stay an assertion: the next line dereferences the iterator, which is not allowed at the
    // end of the rows.
    ASSERT_NE(bundle, result.rows().end());
    EXPECT_EQ(bundle->block_reason, "B1 cannot be read");
    // The tagged model is kept with its bundle; its document holds no active version.
    const auto model = std::find_if(result.rows().begin(), result.rows().end(),
                                    [](const auto& row) { return row.key().name == "M1"; });
    ASSERT_NE(model, result.rows().end());
    // The text joins two things: the bundle that brought the model in, and why the row was not
    // checked for the user.
    EXPECT_EQ(model->required_by, "B2; not auto-checked: no active version in the source");
}

// The same broken listing is run with two kinds of failure, as only the kind decides the outcome.
// An operation failure costs the added models and leaves a warning; a cancellation is passed on as
// the result.
TEST(CompareOrgRoad, AFailedTaggingListingIsAWarningAndACancelledOneEndsTheCompare) {
    for (FailureKind kind : {FailureKind::Operation, FailureKind::Cancelled}) {
        SCOPED_TRACE(app::name(kind));
        CompareWorld world;
        for (auto& org : world.orgs) org.instance_api_version = "67.0";
        world.ports.bundle->script.tagging_model_listing.answer(
            std::unexpected(WorkflowFailure::single(kind, "listing broke")));
        world.ports.bundle->script.bundle_document_synthesis.answer(app::RecordSynthesis{});
        testing::TestToken token;
        auto session = compare_orgs(world.service(), {{MetadataType::ProductBundle, {"B1"}}}, token);
        if (kind == FailureKind::Cancelled) {
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error(), WorkflowFailure::single(kind, "listing broke"));
            // The listing comes before the first retrieve, so a cancelled one must leave both orgs
            // without a retrieve.
            EXPECT_EQ(world.ports.core->script.metadata_retrieval.count(), 0U);
            // There is no session after a cancellation, and the checks below would dereference
            // one.
            continue;
        }
        ASSERT_TRUE(session) << session.error().detail_text();
        // The warning names the source by its alias and ends with the port's own message, so the
        // cause is not lost.
        EXPECT_EQ((*session)->warnings(),
                  (Strings{"Constraint models tagging the selected product bundles could not be listed in src: "
                           "listing broke"}));
    }
}

// Leaves the version of the orgs as the world sets it, unlike the bundle tests above, which raise
// it to 67.0. The compare must then succeed without asking for tagging models, and without them
// being scripted.
TEST(CompareOrgRoad, AnUnsupportedApiVersionListsNoTaggingModels) {
    CompareWorld world;
    world.ports.bundle->script.bundle_document_synthesis.answer(app::RecordSynthesis{});
    testing::TestToken token;
    auto session = compare_orgs(world.service(), {{MetadataType::ProductBundle, {"B1"}}}, token);
    ASSERT_TRUE(session) << session.error().detail_text();
    EXPECT_EQ(world.ports.bundle->script.tagging_model_listing.count(), 0U);
}

// The bundle ports get no scripted answers here; for a selection of plain metadata neither of them
// may be reached.
TEST(CompareOrgRoad, ASelectionWithoutRecordsCallsNoRecordPort) {
    CompareWorld world;
    testing::TestToken token;
    ASSERT_TRUE(compare_orgs(world.service(), kOneClass, token));
    EXPECT_EQ(world.ports.bundle->script.bundle_document_synthesis.count(), 0U);
    EXPECT_EQ(world.ports.bundle->script.tagging_model_listing.count(), 0U);
}

TEST(CompareOrgRoad, CompareByAliasesUsesWholeLayouts) {
    CompareWorld world;
    world.source[MetadataType::Layout] = {component(MetadataType::Layout, "Account-Main")};
    testing::TestToken token;
    auto session = world.service().compare("src", "tgt", {{MetadataType::Layout, {"Account-Main"}}}, token);
    ASSERT_TRUE(session) << session.error().detail_text();
    // The call to the comparison port is the sign of whole layouts, because an element-wise
    // comparison of layouts does not use that port.
    EXPECT_EQ(world.ports.core->script.component_comparison.count(), 1U);
    // This entry point takes no argument about production, so the session must hold the cautious
    // value.
    EXPECT_FALSE((*session)->allow_best_effort_on_production());
}

TEST(CompareOrgRoad, StandardObjectsWithoutRowsBecomePermissionOnlyRows) {
    CompareWorld world;
    world.source[MetadataType::ApexClass] = {component(MetadataType::ApexClass, "Z")};
    testing::TestToken token;
    // Only the Apex class exists in the source. Account gets a row made for it although nothing
    // was read, while Setting__mdt, a custom metadata type, gets none: three entries give two
    // rows.
    auto session = compare_orgs(world.service(),
                                {{MetadataType::CustomObject, {"Account"}},
                                 {MetadataType::CustomMetadataType, {"Setting__mdt"}},
                                 {MetadataType::ApexClass, {"Z"}}},
                                token);
    ASSERT_TRUE(session) << session.error().detail_text();
    const auto& rows = (*session)->rows();
    ASSERT_EQ(rows.size(), 2U);
    // The added row is sorted in and not appended. Custom objects come before Apex classes, so the
    // order of types is not alphabetical.
    EXPECT_EQ(rows[0].key(), key(MetadataType::CustomObject, "Account"));
    EXPECT_EQ(rows[0].deploy_scope, domain::MetadataDeployScope::PermissionsOnly);
    // There are no documents to compare, so the row reports no change; it stays deployable because
    // its permissions can still be deployed.
    EXPECT_EQ(rows[0].change, ChangeKind::NoChange);
    EXPECT_TRUE(rows[0].deployable);
    EXPECT_EQ(rows[1].key(), key(MetadataType::ApexClass, "Z"));
}

}  // namespace
}  // namespace ambrel::app_tests
