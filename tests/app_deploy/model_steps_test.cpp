/*
 * Runs the steps that take Constraint Models to an org around a package deploy, each called on its
 * own against scripted ports. Expansion turns model rows into Expression Set Definition rows and
 * keeps every model's document and note in a map keyed by the new row's key. After the package,
 * activation switches deployed versions on in the target, and the transfer sends the documents of
 * the models whose definitions deployed. Both later steps edit the result list they are handed,
 * appending a sentence to the message, so the tests compare whole messages and look at which port
 * calls were made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "deploy_fixture.hpp"

namespace ambrel::deploy_tests {
namespace {

using Records = std::vector<app::ports::ExpressionSetVersionRecord>;

// The document is a short token that the fake parser below tells apart, so no real model text is
// needed. The path has a default, but it matters to one test: the path of the built definition row
// is derived from it.
ComponentDifference model_row(std::string name, std::string path = "force-app/main/default/models/M/M.json") {
    auto model =
        row(MetadataType::ConstraintModel, std::move(name), ChangeKind::Add, MetadataDeployScope::Records, "<model/>");
    // Set after the row is built, because the row helper is given a document here but no path.
    model.source.source_path = std::move(path);
    return model;
}

using Model = testing::RecordingDeployAdaptation::Model;

// Fills in the definition alone and leaves the rest of the model document at its defaults.
Model model_with(std::string definition) {
    data::bundles::document::ModelDocument model;
    model.definition = std::move(definition);
    return model;
}

// Makes parsing and version planning succeed for whatever they are given. The planner echoes the
// active versions it receives as the ones left out, so a test decides the row's note purely by
// which versions its scripted listing marks as active.
void readable_models(DeployFixture& fixture) {
    fixture.adaptation->on_parse_model_document = [](std::string_view) { return model_with("<definition/>"); };
    fixture.adaptation->on_plan_package_versions = [](std::string_view, const std::set<std::string>& active) {
        metadata::adaptation::expression_set_definition_versions::PlannedVersions plan{
            "<planned/>", {}, {active.begin(), active.end()}, 0};
        return testing::RecordingDeployAdaptation::Planned(plan);
    };
}

// Five rows each fail for a different reason and the sixth still expands, which shows that a bad
// row costs nothing but itself. The call as a whole succeeds; the problems are in the failed list.
TEST(ExpandModelRows, EachProblemFailsItsRowOnly) {
    DeployFixture fixture;
    readable_models(fixture);
    // Replaces the parser installed just above and keeps the planner. A definition made of
    // whitespace, as for the empty token, has to count as no definition at all.
    fixture.adaptation->on_parse_model_document = [](std::string_view document) {
        if (document == "<broken/>") return Model(std::unexpected(std::string("bad model")));
        if (document == "<empty/>") return model_with(" \n");
        return model_with("<definition/>");
    };
    auto broken = model_row("Broken");
    broken.source.document = "<broken/>";
    auto empty = model_row("Empty");
    empty.source.document = "<empty/>";
    // The hyphen makes the name invalid as an API name. The row is refused before its versions are
    // listed, so it uses up none of the scripted listing answers.
    auto hyphen = model_row("Bad-Name");
    auto listed_fail = model_row("Unlisted");
    auto both = model_row("Both", "a/b/c/d.json");
    auto selected = model_row("Selected");
    // Listing answers are handed out in the order of the calls. This failure goes to Unlisted and
    // the next answer to Both, the two rows that get as far as a listing; a listing made for an
    // earlier row would shift both answers to the wrong rows.
    fixture.ports.procedure_versions->script.expression_set_version_listing.answer(
        std::unexpected(WorkflowFailure::operation("query broke")));
    fixture.ports.procedure_versions->script.expression_set_version_listing.answer(
        Records{{"1", "V1", true}, {"2", "V2", true}});
    const auto definition = wire("ExpressionSetDefinition");
    auto session = session_of({.rows = {}});
    // The set holds the keys selected as rows of their own. Selected is in it as an Expression Set
    // Definition, and expanding the model of that name would put the same definition into the
    // package twice.
    auto expansion = fixture.road().expand_model_rows(*session, {broken, empty, hyphen, listed_fail, both, selected},
                                                      {ComponentKey{definition, "Selected"}}, fixture.never);
    ASSERT_TRUE(expansion) << expansion.error().detail_text();
    ASSERT_EQ(expansion->failed.size(), 5u);
    const std::vector<std::string> messages{
        "The Constraint Model document could not be read: bad model.",
        "The comparison carries no definition document for Empty; nothing was deployed.",
        "The Constraint Model name Bad-Name is not a valid API name; nothing was deployed.",
        "The target's versions of Unlisted could not be listed: query broke.",
        "The Expression Set Definition Selected is also selected as its own row; deploy only one of them.",
    };
    // Failures are expected in the order of the rows, with Both missing from between Unlisted and
    // Selected because it expanded.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expansion->failed[i].message, messages[i]);
        EXPECT_EQ(expansion->failed[i].status, ComponentDeploymentStatus::Failed);
    }
    ASSERT_EQ(expansion->rows.size(), 1u);
    const auto& built = expansion->rows[0];
    EXPECT_EQ(built.key(), (ComponentKey{definition, "Both"}));
    EXPECT_EQ(built.source.document, "<planned/>");
    // The last folder and the file name of the model's path are replaced: a/b/c/d.json gives a/b,
    // then the definition's own folder and a file named after the model.
    EXPECT_EQ(built.source.source_path, "a/b/expressionSetDefinition/Both.expressionSetDefinition-meta.xml");
    // The model row came in with the Records scope; the row built from it is a full metadata
    // component, and the package has to treat it as one.
    EXPECT_EQ(built.deploy_scope, MetadataDeployScope::Full);
    EXPECT_TRUE(built.definition_changed);
    // The map is keyed by the definition row's key, not by the model row's, so that a result for
    // the deployed definition leads back to its model.
    const auto& entry = expansion->models.at(built.key());
    // Both listed versions are active, so the planner leaves out V1 and V2, and the note counts
    // and names them. The original model document is kept next to it for the later transfer.
    EXPECT_EQ(entry.note, "All 2 versions are active in the target and were left out of the package: V1, V2.");
    EXPECT_EQ(entry.document, "<model/>");
    // Only the two rows that reached their listing asked the target, by its alias.
    EXPECT_EQ(fixture.ports.procedure_versions->script.expression_set_version_listing.count(), 2u);
}

// Two ways in which the whole step ends early: a branch as the target, where each row fails
// without a query, and a cancellation, which is an error of the call and not a failed row.
TEST(ExpandModelRows, GitTargetAndCancellation) {
    DeployFixture fixture;
    readable_models(fixture);
    auto git_session = session_of({.rows = {}, .target = repository("/repos/app", "main")});
    auto git = fixture.road().expand_model_rows(*git_session, {model_row("A"), model_row("B")}, {}, fixture.never);
    ASSERT_TRUE(git);
    ASSERT_EQ(git->failed.size(), 2u);
    EXPECT_EQ(git->failed[1].message, "Constraint models are transferred to an org target only.");
    EXPECT_EQ(fixture.ports.procedure_versions->script.expression_set_version_listing.count(), 0u);

    // With no rows, even a branch target gives an empty expansion and no failure, so a deploy
    // without models is not disturbed by the rule above.
    auto none = fixture.road().expand_model_rows(*git_session, {}, {}, fixture.never);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, app::deploy::ModelExpansion{});

    // The token turns cancelled once the first listing was answered (read outside the fake's lock).
    std::atomic<bool> listed{false};
    // The handler raises the flag while it answers, so the token reads as cancelled from the end
    // of the first listing on, and not before the step has begun its work.
    fixture.ports.procedure_versions->script.expression_set_version_listing.answer_with(
        [&](const std::string&, const std::string&, const domain::CancellationToken&) {
            listed.store(true);
            return app::ports::PortResult<Records>(Records{});
        });
    testing::TestToken token([&] { return listed.load(); });
    auto session = session_of({.rows = {}});
    // Row B is still waiting when the flag goes up. The step must give up with the plain cancelled
    // failure and not return a partial expansion that holds A alone.
    auto cancelled = fixture.road().expand_model_rows(*session, {model_row("A"), model_row("B")}, {}, token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), WorkflowFailure::cancelled());
}

// Adds a default answer for activation requests that succeeds and writes down each one. The
// handler captures this, so the fixture has to stay where it was constructed; a copy would still
// write into the first object's list.
struct ActivationFixture : DeployFixture {
    ActivationFixture() {
        fixture_session = session_of({.rows = {}});
        ports.procedure_versions->script.expression_set_version_activation.answer_with(
            [this](const std::string&, const std::string&, const std::string& id, bool active,
                   const domain::CancellationToken&) -> app::ports::PortResult<void> {
                // The entry is the version's id with a plus for activate or a minus for
                // deactivate, so 0a- followed by 0v+ reads as one version switched off and then
                // another switched on.
                requests.push_back(id + (active ? "+" : "-"));
                return {};
            });
    }
    std::shared_ptr<ComparisonSession> fixture_session;
    std::vector<std::string> requests;
};

// A version waiting for activation, with Old as the one known to be active before the deploy. That
// remembered name is what a note falls back on when no fresh listing could be read.
app::deploy::PendingActivation pending(std::string version) {
    return app::deploy::PendingActivation{ComponentKey{wire("ExpressionSetDefinitionVersion"), version}, "Def", version,
                                          "0old", "Old"};
}

// One successful result for each pending version, in the same order and with the same key. The
// message ok is the text that the activation's sentences are appended to.
std::vector<ComponentDeploymentResult> deployed(const std::vector<app::deploy::PendingActivation>& all) {
    std::vector<ComponentDeploymentResult> results;
    for (const auto& p : all) results.push_back({p.key, "ok", ChangeKind::Add, ComponentDeploymentStatus::Succeeded});
    return results;
}

// Follows one pending version, V2, through the possible outcomes. The component did deploy, so its
// status stays Succeeded even where the activation fails, and the message alone tells what
// happened.
TEST(ActivateDeployedVersions, NotesPerOutcome) {
    struct Case {
        std::string name;
        // What the target answers after the deploy. Where it can be read it wins over the
        // remembered name: with Cur listed as active, the note says Cur and not Old.
        app::ports::PortResult<Records> listing;
        // Outcomes of the change requests in call order: the first belongs to the deactivation of
        // the active version, the second to the activation of V2. A success followed by a failure
        // therefore describes a definition left with no active version, and the note has to say
        // so.
        std::vector<app::ports::PortResult<void>> changes;
        std::string note;
        // Compared only for cases without scripted changes, where the fixture's own handler
        // answers and records.
        std::vector<std::string> requests;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"deactivates the first active", Records{{"0a", "Old", true}, {"0b", "Other", true}, {"0v", "V2", false}}, {},
         "ok Activated in the target; Old deactivated.", {"0a-", "0v+"}},
        {"nothing active", Records{{"0v", "V2", false}}, {}, "ok Activated in the target.", {"0v+"}},
        {"already active", Records{{"0v", "V2", true}}, {}, "ok Already active in the target.", {}},
        {"version missing", Records{{"0a", "Cur", true}}, {},
         "ok Activation skipped: the target lists no V2 after the deploy; Cur is still active.", {}},
        {"listing failed", std::unexpected(WorkflowFailure::operation("down")), {},
         "ok Activation skipped: the target's versions could not be read (down); Old is still active.", {}},
        {"deactivation failed", Records{{"0a", "Cur", true}, {"0v", "V2", false}},
         {std::unexpected(WorkflowFailure::operation("locked"))},
         "ok Activation failed: Cur could not be deactivated (locked); Cur is still active.", {}},
        {"activation failed", Records{{"0a", "Cur", true}, {"0v", "V2", false}},
         {{}, std::unexpected(WorkflowFailure::operation("invalid"))},
         "ok Activation failed: V2 could not be activated (invalid); no version of Def is active now — activate one in "
         "Setup.",
         {}},
        {"activation cancelled", Records{{"0a", "Cur", true}, {"0v", "V2", false}},
         {{}, std::unexpected(WorkflowFailure::cancelled())},
         "ok Activation cancelled after Cur was deactivated; no version of Def is active now — activate one in Setup.", {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationFixture fixture;
        fixture.ports.procedure_versions->script.expression_set_version_listing.answer(c.listing);
        for (const auto& change : c.changes)
            fixture.ports.procedure_versions->script.expression_set_version_activation.answer(change);
        const std::vector<app::deploy::PendingActivation> all{pending("V2")};
        auto results = deployed(all);
        fixture.road().activate_deployed_expression_set_versions(*fixture.fixture_session, all, results,
                                                                 DeployMode::BestEffort, fixture.never);
        EXPECT_EQ(results[0].message, c.note);
        EXPECT_EQ(results[0].status, ComponentDeploymentStatus::Succeeded);
        if (c.changes.empty()) {
            EXPECT_EQ(fixture.requests, c.requests);
        }
    }
}

// First the two conditions under which nothing may be changed in the target, then a cancel in the
// middle of the list.
TEST(ActivateDeployedVersions, GatesAndCancellationStopTheRest) {
    const std::vector<app::deploy::PendingActivation> all{pending("V1"), pending("V2"), pending("V3")};
    {
        ActivationFixture fixture;
        auto results = deployed(all);
        fixture.road().activate_deployed_expression_set_versions(*fixture.fixture_session, all, results,
                                                                 DeployMode::ValidateOnly, fixture.never);
        EXPECT_EQ(results, deployed(all));
        // A target whose class is not confirmed is treated like a validation: the results stay as
        // they were and the versions are not even listed.
        auto unconfirmed = session_of({.rows = {}, .target_class = app::TargetOrgClass::Unconfirmed});
        fixture.road().activate_deployed_expression_set_versions(*unconfirmed, all, results, DeployMode::BestEffort,
                                                                 fixture.never);
        EXPECT_EQ(results, deployed(all));
        EXPECT_EQ(fixture.ports.procedure_versions->script.expression_set_version_listing.count(), 0u);
    }
    ActivationFixture fixture;
    fixture.ports.procedure_versions->script.expression_set_version_listing.answer(Records{{"0v1", "V1", false}});
    // Turns cancelled with the first recorded request. V1 is listed as inactive and nothing else
    // is active, so that request is its own activation, and V1 still gets its success note.
    testing::TestToken token([&] { return !fixture.requests.empty(); });
    auto results = deployed(all);
    results[0].status = ComponentDeploymentStatus::Failed;
    // V0 goes first with a failed result. Its version never reached the target, so it must be
    // passed over without a listing, which leaves the one scripted answer for V1.
    const std::vector<app::deploy::PendingActivation> ordered{pending("V0"), pending("V1"), pending("V2"),
                                                              pending("V3")};
    std::vector<ComponentDeploymentResult> with_failed{
        {ordered[0].key, "bad", ChangeKind::Add, ComponentDeploymentStatus::Failed}};
    for (const auto& r : deployed(all)) with_failed.push_back(r);
    fixture.road().activate_deployed_expression_set_versions(*fixture.fixture_session, ordered, with_failed,
                                                             DeployMode::BestEffort, token);
    EXPECT_EQ(with_failed[0].message, "bad");
    EXPECT_EQ(with_failed[1].message, "ok Activated in the target.");
    // The first version reached after the cancel says that the activation was cancelled and which
    // version is still active; the one behind it keeps its message unchanged.
    EXPECT_EQ(with_failed[2].message, "ok Activation cancelled: Old is still active.");
    EXPECT_EQ(with_failed[3].message, "ok");
}

// The transfer must send the models whose definitions deployed and then merge its answers back by
// name, including the case where the answer leaves a model out.
TEST(TransferDeployedModels, OnlyDeployedModelsTravelAndReportBack) {
    const auto definition = wire("ExpressionSetDefinition");
    app::deploy::ModelExpansion expansion;
    for (std::string name : {"A", "B", "C", "D"})
        expansion.models.emplace(ComponentKey{definition, name},
                                 expanded_model(name, "", "<" + name + "/>", ChangeKind::Add));
    std::vector<ComponentDeploymentResult> results;
    for (const std::string name : {"A", "B", "C", "D"}) {
        // C is the model whose definition failed. It must be missing from the request, and its
        // result must come back untouched.
        const bool bad = name == "C";
        results.push_back(result({MetadataType::ConstraintModel, name},
                                 bad ? "bad" : "Definition " + name + " deployed.", ChangeKind::Add,
                                 bad ? ComponentDeploymentStatus::Failed : ComponentDeploymentStatus::Succeeded));
    }
    DeployFixture fixture;
    // Three models are sent but two are reported: A as done and D as refused. B is left out of the
    // answer.
    fixture.ports.bundle->script.constraint_model_transfer.answer(
        std::vector<deployment::ModelRowOutcome>{{"A", "done", true}, {"D", "refused", false}});
    auto session = session_of({.rows = {}});
    // The step edits the list it is given, so each run gets its own copy and the originals stay
    // available for comparison.
    auto answered = results;
    fixture.road().transfer_deployed_models(*session, expansion, answered, fixture.never);
    const auto requests = fixture.ports.bundle->script.constraint_model_transfer.calls();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(std::get<0>(requests[0]), (deployment::ModelDeployRequest{
                                            "tgt@example.com", {{"A", "<A/>"}, {"B", "<B/>"}, {"D", "<D/>"}}, "65.0"}));
    EXPECT_EQ(answered[0].message, "Definition A deployed. done");
    // A model that the transfer says nothing about counts as failed. Its definition is in the
    // target, but there is no proof that its records are, so a silent success would mislead.
    EXPECT_EQ(answered[1], result({MetadataType::ConstraintModel, "B"},
                                  "Definition B deployed. The model transfer did not report this model.",
                                  ChangeKind::Add, ComponentDeploymentStatus::Failed));
    EXPECT_EQ(answered[2], results[2]);
    EXPECT_EQ(answered[3].status, ComponentDeploymentStatus::Failed);

    DeployFixture failing;
    // When the transfer fails as a whole, a cancel included, the failure's text is appended to the
    // row and the row becomes Failed, although the definition itself was deployed.
    failing.ports.bundle->script.constraint_model_transfer.answer(
        std::unexpected(WorkflowFailure::single(FailureKind::Cancelled, "The transfer was cancelled.")));
    auto failed = results;
    failing.road().transfer_deployed_models(*session, expansion, failed, failing.never);
    EXPECT_EQ(failed[0].status, ComponentDeploymentStatus::Failed);
    EXPECT_EQ(failed[0].message, "Definition A deployed. The transfer was cancelled.");

    DeployFixture idle;
    // The failed C is the only result, so nothing is left to send and the port must not be called
    // with an empty request.
    auto none = std::vector<ComponentDeploymentResult>{results[2]};
    idle.road().transfer_deployed_models(*session, expansion, none, idle.never);
    EXPECT_EQ(idle.ports.bundle->script.constraint_model_transfer.count(), 0u);
}

}  // namespace
}  // namespace ambrel::deploy_tests
