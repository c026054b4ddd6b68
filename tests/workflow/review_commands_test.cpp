/*
 * Drives the controller's compare, edit and back commands and checks the screen each leads to, the
 * stored selection and the fate of the sessions. The helpers write the user's choices straight
 * into the locked state, after which a command is called and settle lets its queued work finish.
 * Results of a comparison come from scripted answers, which must be queued before that work runs.
 * A session that is replaced or left behind is expected to be closed exactly once.
 */
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deploy_fixtures.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "support/test_paths.hpp"

namespace ambrel::workflow {
namespace {

using namespace testing;
using metadata_types::LayoutComparisonMode;

endpoint::DeployEndpoint org_with_id(std::string alias, std::string id) {
    auto endpoint = org(std::move(alias));
    // std::get throws if the endpoint is not an org, so this helper suits only endpoints made by
    // org().
    std::get<endpoint::DeployEndpoint::Org>(endpoint.value).org.org_id = std::move(id);
    return endpoint;
}

// The cases below fill this by position, so the order of the fields matters.
struct Choice {
    std::optional<endpoint::DeployEndpoint> source;
    std::optional<endpoint::DeployEndpoint> target;
    ManifestSelection manifest;
    // The type to which the names given to compare() belong. Cases that leave it out therefore
    // select Apex classes.
    MetadataType current_type = MetadataType::ApexClass;
};

void choose(Harness& h, Choice choice) {
    // The guard is released on return, before the caller issues a command. Writing the fields
    // directly makes no transition, so the screen stays as it was.
    auto guard = h.inner().lock();
    State& state = h.inner().state(guard);
    state.source = std::move(choice.source);
    state.target = std::move(choice.target);
    state.manifest = std::move(choice.manifest);
    state.current_type = choice.current_type;
}

ManifestSelection manifest_of(Harness& h) {
    auto guard = h.inner().lock();
    // Returned by value, so the copy is complete before the guard is released.
    return h.inner().state(guard).manifest;
}

std::optional<std::uint64_t> compare(Harness& h, std::set<std::string> names) {
    // The mode and the two flags are fixed here. ShowsTheReviewOfTheNewSession reads them back as
    // arguments 3 to 5 of the use case call, so a change here must be made there too.
    return h.controller->compare_with_options(std::move(names), LayoutComparisonMode::Elements, true, false);
}

TEST(Compare, RefusalsAreShownOnTheSelectionScreen) {
    // Org ids are compared without regard to case or surrounding spaces: "00Dabc" and " 00DABC "
    // count as one org, and an id of two spaces counts as unresolved. With a git source, even an
    // empty target id is accepted.
    struct Case {
        std::string name;
        Choice choice;
        std::set<std::string> current;
        // Empty when the comparison is expected to start.
        std::optional<std::string> refusal;
    };
    // Flow is not the current type, so these members show that a selection stored for another type
    // is enough when compare() gets no names.
    const ManifestSelection flows = {{MetadataType::Flow, {"Go"}}};
    // clang-format off
    const std::vector<Case> cases = {
        {"no source", {std::nullopt, org("b"), flows}, {}, "Select a source org or git repository."},
        {"no target", {org("a"), std::nullopt, flows}, {}, "Select a target org or git repository."},
        {"no members", {org("a"), org("b"), {}}, {}, "Select at least one component."},
        {"blank org id", {org_with_id("a", "  "), org("b"), flows}, {}, "Could not resolve the selected Salesforce org IDs."},
        {"same org in other case and spaces", {org_with_id("a", "00Dabc"), org_with_id("b", " 00DABC "), flows}, {},
         "Source and target must be different Salesforce orgs."},
        {"members of another type only", {org("a"), org("b"), flows}, {}, std::nullopt},
        {"current selection only", {org("a"), org("b"), {}}, {"Svc"}, std::nullopt},
        {"git source skips the org ids", {deploy_git_endpoint(), org_with_id("b", ""), flows}, {}, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        choose(h, c.choice);
        const auto id = compare(h, c.current);
        EXPECT_EQ(id.has_value(), !c.refusal.has_value());
        if (c.refusal) {
            // A failed ASSERT leaves the whole test, so the remaining cases are not run. It also
            // keeps the std::get below from throwing on another screen.
            ASSERT_EQ(h.kind(), "selecting");
            EXPECT_EQ(std::get<SelectingState>(*h.state()).error_message, c.refusal);
            // The names of a refused compare are not stored.
            EXPECT_EQ(manifest_of(h), c.choice.manifest);
        } else {
            // Nothing has run the executors yet, so the screen is still the one set when the
            // command was accepted.
            EXPECT_EQ(h.kind(), "comparing");
            // Given {"Svc"}, the manifest gains an ApexClass entry. Given no names, it must not
            // gain even an empty one.
            EXPECT_EQ(manifest_of(h).contains(MetadataType::ApexClass), !c.current.empty());
        }
    }
}

TEST(Compare, ARefusalWhileReviewingKeepsTheRows) {
    DeployRoad road({{row(MetadataType::ApexClass, "Svc")}});
    choose(road.h, {org("a"), std::nullopt, {}});
    EXPECT_EQ(compare(road.h, {"Svc"}), std::nullopt);
    // std::get throws if the refusal had moved to the selection screen, so this line also checks
    // that the review is still shown.
    const auto& reviewing = std::get<ReviewingState>(*road.h.state());
    EXPECT_EQ(reviewing.rows.size(), 1U);
    EXPECT_EQ(reviewing.error_message, "Select a target org or git repository.");
}

// The review's screen is made without a copy of the rows' documents: each of its rows is the session's row,
// field for field, but for its source component, which carries its key alone; the session keeps the documents
// the deploy and the viewer read.
TEST(Compare, TheReviewShowsTheRowsWithoutCopiesOfTheirDocuments) {
    Harness h;
    choose(h, {org("a"), org("b"), {{MetadataType::Flow, {"Go"}}}});
    domain::ComponentDifference shown = row(MetadataType::ApexClass, "Svc");
    // The source and the other fields are filled with non-default values, so that a field lost on
    // the way to the screen shows up in the comparison below.
    shown.source.document = std::string(4096, 'd');
    shown.source.body = domain::ComponentBody{"classes/Svc.cls", std::string(4096, 'b')};
    shown.source.attributes = {domain::AttributeValue::text("65.0")};
    shown.required_by = "Other";
    shown.attribute_differences = {{"Label", "a", "b"}};
    RowSession probe({{shown}});
    h.use_cases->script.compare_endpoints_with_settings.answer(probe.session);
    ASSERT_TRUE(compare(h, {"Svc"}));
    h.settle();
    ASSERT_EQ(h.kind(), "reviewing");
    const auto& reviewing = std::get<ReviewingState>(*h.state());
    ASSERT_EQ(reviewing.rows.size(), 1U);
    // Starts from the session's own row and empties the source, then puts back the key that
    // emptying removed. Comparing whole rows then catches a difference in any field the equality
    // covers, without listing them.
    domain::ComponentDifference expected = probe.session->rows().front();
    expected.source = domain::MetadataComponent{};
    expected.source.key = shown.key();
    EXPECT_EQ(reviewing.rows.front(), expected);
    EXPECT_EQ(probe.session->rows().front().source.document, shown.source.document);
}

TEST(Compare, ShowsTheReviewOfTheNewSession) {
    Harness h;
    choose(h, {org("a"), org("b"), {{MetadataType::Flow, {"Go"}}}});
    RowSession probe({{row(MetadataType::ApexClass, "Svc")}});
    h.use_cases->script.compare_endpoints_with_settings.answer(probe.session);
    ASSERT_TRUE(compare(h, {"Svc"}));
    h.settle();
    ASSERT_EQ(h.kind(), "reviewing");
    EXPECT_EQ(session_of(*h.state()), probe.session);
    // The screen and the controller's own record must point to the same session object.
    EXPECT_EQ(h.copy_of_state().current_session, probe.session);
    const auto calls = h.use_cases->script.compare_endpoints_with_settings.calls();
    ASSERT_EQ(calls.size(), 1U);
    // The stored Flow member and the name passed to compare() are merged: {"Svc"} goes in under
    // the current type, ApexClass, beside Flow's {"Go"}.
    const ManifestSelection expected = {{MetadataType::ApexClass, {"Svc"}}, {MetadataType::Flow, {"Go"}}};
    EXPECT_EQ(std::get<2>(calls[0]), expected);
    EXPECT_EQ(std::get<3>(calls[0]), LayoutComparisonMode::Elements);
    EXPECT_TRUE(std::get<4>(calls[0]));
    EXPECT_FALSE(std::get<5>(calls[0]));
}

TEST(Compare, OnlyTheSecondOfTwoComparesIsShownAndTheFirstSessionIsClosed) {
    Harness h;
    choose(h, {org("a"), org("b"), {{MetadataType::Flow, {"Go"}}}});
    RowSession first(SessionSpec{});
    RowSession second(SessionSpec{});
    h.use_cases->script.compare_endpoints_with_settings.answer(first.session);
    h.use_cases->script.compare_endpoints_with_settings.answer(second.session);
    ASSERT_TRUE(compare(h, {}));
    // Only the background work runs, so the first comparison has used its answer while nothing has
    // yet reached the listeners. The second compare then starts with the first one's publications
    // still waiting.
    h.background->run_all();
    ASSERT_TRUE(compare(h, {}));
    h.settle();
    EXPECT_EQ(session_of(*h.state()), second.session);
    EXPECT_EQ(first.close_count(), 1);
    EXPECT_EQ(second.close_count(), 0);
    for (const auto& seen : *h.seen) {
        if (seen.kind == "reviewing") {
            // Operation ids count up from 1, so a review delivered with id 1 would be the outdated
            // one.
            EXPECT_EQ(seen.operation_id, 2U);
        }
    }
}

TEST(Compare, ANewComparisonForgetsTheTargetFixes) {
    DeployRoad road(SessionSpec{});
    {
        // The inner scope releases the lock before choose() takes it again.
        auto guard = road.h.inner().lock();
        // The fix is tied to the id of the session about to be replaced, so keeping it would carry
        // it over to a comparison it does not belong to.
        road.h.inner().state(guard).accumulated_target_fix = AccumulatedTargetFix{{"x"}, road.session()->id(), {}};
    }
    choose(road.h, {org("a"), org("b"), {{MetadataType::Flow, {"Go"}}}});
    RowSession next(SessionSpec{});
    road.h.use_cases->script.compare_endpoints_with_settings.answer(next.session);
    ASSERT_TRUE(compare(road.h, {}));
    road.h.settle();
    EXPECT_FALSE(road.accumulated().has_value());
    EXPECT_EQ(road.probe.close_count(), 1);
}

TEST(Review, EditOfAnotherSessionIsRefused) {
    DeployRoad road({{row(MetadataType::ApexClass, "Svc")}});
    // Adding 100 gives an id that is not the current session's. The empty outer optional means the
    // edit was refused, as opposed to tried and failed.
    EXPECT_FALSE(road.h.controller->set_component_body(road.session()->id() + 100, MetadataType::ApexClass, "Svc", "x")
                     .has_value());
}

TEST(Review, AnEditRepublishesTheReviewWithFreshRowsAndTheSameMessage) {
    // Declared first and so destroyed last: the directory outlives the session whose workspace
    // lies in it.
    ambrel::testing::TempDir anchor;
    auto location =
        metadata::retrieve::workspace::WorkspaceTrustAnchor::at(anchor.path()).workspace_at(anchor.path() / "quillary");
    ASSERT_TRUE(location.has_value());
    auto workspace = metadata::retrieve::workspace::MetadataWorkspace::create(*location, "65.0");
    ASSERT_TRUE(workspace.has_value());
    auto apex = row(MetadataType::ApexClass, "Svc");
    // The edit below differs from this text by a single space, which is enough to mark the row as
    // edited.
    apex.source.body = domain::ComponentBody{"classes/Svc.cls", "public class Svc {}"};
    app::compare::ComparisonSession::Parts parts;
    parts.source = org("src");
    parts.target = org("tgt");
    parts.rows = {apex};
    parts.workspace = *workspace;
    const SessionRef session = app::compare::ComparisonSession::from_parts(std::move(parts));

    Harness h;
    // Edits are accepted for the current session's id, so showing the review screen alone would
    // not be enough.
    h.set_current_session(session);
    h.inner().transition(ReviewingState{session, session->ui_differences(), "earlier message", std::nullopt});
    h.settle();
    auto edited =
        h.controller->set_component_body(session->id(), MetadataType::ApexClass, "Svc", "public class Svc { }");
    ASSERT_TRUE(edited.has_value());
    ASSERT_TRUE(edited->has_value());
    // The two dereferences go through the outer optional and the result inside it to a bool, which
    // is true while the row carries an edit.
    EXPECT_TRUE(**edited);
    const auto& reviewing = std::get<ReviewingState>(*h.state());
    ASSERT_EQ(reviewing.rows.size(), 1U);
    EXPECT_TRUE(reviewing.rows[0].edited);
    // The republished review takes its rows afresh from the session but must carry over the
    // message already on screen.
    EXPECT_EQ(reviewing.error_message, "earlier message");

    // Dropping the edit answers false and clears the flag.
    edited = h.controller->set_component_body(session->id(), MetadataType::ApexClass, "Svc", std::nullopt);
    ASSERT_TRUE(edited && edited->has_value());
    EXPECT_FALSE(**edited);
    EXPECT_FALSE(std::get<ReviewingState>(*h.state()).rows[0].edited);
    // Closed explicitly while the temporary directory still exists, and the result is checked.
    ASSERT_TRUE(session->close());
}

TEST(Review, BackToReviewShowsTheRowsOfTheScreen) {
    DeployRoad road({{row(MetadataType::ApexClass, "Svc")}});
    SelectingTestsState tests;
    tests.session = road.session();
    // Differs on purpose from the session's row, Svc, so the check below can tell rows taken from
    // the screen from rows read again from the session.
    tests.rows = {row(MetadataType::Flow, "Shown")};
    road.h.inner().transition(tests);
    // The result is empty here, where the command works, and also below, where it does nothing.
    // Only the state tells the two apart.
    EXPECT_EQ(road.h.controller->back_to_review(), std::nullopt);
    const auto& reviewing = std::get<ReviewingState>(*road.h.state());
    EXPECT_EQ(reviewing.rows, tests.rows);
    EXPECT_EQ(reviewing.session, road.session());
    // Anywhere else it changes nothing.
    road.h.inner().transition(error_state("x"));
    EXPECT_EQ(road.h.controller->back_to_review(), std::nullopt);
    EXPECT_EQ(road.h.kind(), "error");
}

TEST(Review, BackToSelectionDisposesOfTheSession) {
    struct Case {
        std::string name;
        MetadataType current_type;
        // How many components both the interim screen and the final selection screen must list.
        std::size_t components;
    };
    const std::vector<Case> cases = {
        {"listed type", MetadataType::ApexClass, 1},
        // A record-data type has no listing and no descriptor: it shows no members.
        {"record-data type", MetadataType::DataRecord(0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeployRoad road(SessionSpec{});
        {
            auto guard = road.h.inner().lock();
            State& state = road.h.inner().state(guard);
            state.current_type = c.current_type;
            // The cache is filled under the Apex listing strategy in both cases. The record-data
            // type must show nothing from it, rather than pick up Svc.
            state.listing_cache[MetadataType::ApexClass.descriptor().listing_strategy] = {
                cli::catalogs::SalesforceObject{"Svc", "Svc"}};
        }
        ASSERT_TRUE(road.h.controller->back_to_selection());
        // The interim screen is set before any queued work runs and already lists the components.
        // The selection screen follows once settle has run that work.
        ASSERT_EQ(road.h.kind(), "returningToSelection");
        EXPECT_EQ(std::get<ReturningToSelectionState>(*road.h.state()).components.size(), c.components);
        road.h.settle();
        ASSERT_EQ(road.h.kind(), "selecting");
        EXPECT_EQ(std::get<SelectingState>(*road.h.state()).components.size(), c.components);
        EXPECT_EQ(road.probe.close_count(), 1);
        EXPECT_EQ(road.h.copy_of_state().current_session, nullptr);
    }
}

TEST(Review, BackToSelectionIsRefusedDuringAnOperationOrOffTheReview) {
    DeployRoad road(SessionSpec{});
    ASSERT_TRUE(road.h.start_keeping(OperationKind::MatchFls));
    EXPECT_EQ(road.h.controller->back_to_selection(), std::nullopt);
    road.h.settle();
    road.h.inner().transition(error_state("x"));
    // A running operation and a wrong screen give the same empty result, so a caller cannot tell
    // from it which one caused the refusal.
    EXPECT_EQ(road.h.controller->back_to_selection(), std::nullopt);
    EXPECT_EQ(road.h.kind(), "error");
}

}  // namespace
}  // namespace ambrel::workflow
