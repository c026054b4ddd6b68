/*
 * Builds a workflow controller on executors that run nothing until told to, and checks when a
 * state change becomes visible and who hears of it. A transition replaces the readable state at
 * once, while the call to the listeners waits on the UI executor until run_all. The tests
 * therefore go in the order transition, run, then look at what arrived. Closing the controller or
 * refusing the queued task stops delivery. The last tests pin the wire names and show that an
 * older state object stays readable after a newer one replaces it.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace ambrel::workflow {
namespace {

using testing::Harness;
using testing::ManualExecutor;

TEST(WorkflowControllerBuild, TheThreeRequiredPartsAreEnough) {
    auto use_cases = std::make_shared<ambrel::testing::RecordingUseCases>();
    auto background = std::make_shared<ManualExecutor>();
    auto ui = std::make_shared<ManualExecutor>();
    auto controller = WorkflowControllerBuilder(use_cases, background, ui).build();
    const auto& parts = controller.inner()->parts();
    // Compares addresses: without executors of their own, cleanup and external-key work go to the
    // very background executor passed in, not to another of the same kind.
    EXPECT_EQ(parts.cleanup.get(), background.get());
    EXPECT_EQ(parts.external_keys.get(), background.get());
    EXPECT_NE(dynamic_cast<ThreadSpawnExecutor*>(parts.fallback.get()), nullptr);
    EXPECT_FALSE(parts.is_ui_thread());
    EXPECT_EQ(parts.outer_tokens(), nullptr);
    EXPECT_FALSE(parts.log->path().has_value());
    EXPECT_EQ(parts.progress->operation_id(), 0U);
    EXPECT_TRUE(std::holds_alternative<LoadingOrgsState>(*controller.state()));
    const SharedStateSnapshot snapshot = controller.state_snapshot();
    EXPECT_EQ(snapshot.operation_id, 0U);
    EXPECT_FALSE(snapshot.active_operation.has_value());
}

TEST(WorkflowControllerPublication, OnlyTheNewestOfQuickTransitionsIsDelivered) {
    Harness h;
    h.inner().transition(error_state("first"));
    auto started = h.inner().begin_operation_if(OperationKind::Compare, true, false, std::nullopt);
    ASSERT_TRUE(started);
    h.inner().transition(error_state("second"));
    // The two transitions and the begun operation each queued a task, so three tasks run but one
    // snapshot arrives. It joins the newest state, "second", with the compare operation begun
    // between the transitions, id 1.
    EXPECT_EQ(h.ui->run_all(), 3);
    ASSERT_EQ(h.seen->size(), 1U);
    EXPECT_EQ(h.seen->at(0).kind, "error");
    EXPECT_EQ(h.seen->at(0).active_operation, "compare");
    EXPECT_EQ(h.seen->at(0).operation_id, 1U);
    EXPECT_EQ(testing::as_error(*h.state()).message, "second");
}

TEST(WorkflowControllerPublication, PublishingSharesTheStateInsteadOfCopyingIt) {
    Harness h;
    std::vector<const WorkflowState*> addresses;
    for (int i = 0; i < 3; ++i) {
        (void)h.controller->add_state_listener(
            [&](const StateSnapshot& snapshot) { addresses.push_back(&snapshot.state); });
    }
    h.inner().transition(error_state("shown"));
    h.ui->run_all();
    ASSERT_EQ(addresses.size(), 3U);
    // Equal addresses prove that the three listeners were handed the object the controller itself
    // holds. A copy per listener or per publication would have an address of its own.
    for (const auto* address : addresses) EXPECT_EQ(address, h.state().get());
}

TEST(WorkflowControllerPublication, NothingChangesAfterClosing) {
    Harness h;
    h.controller->close();
    h.inner().transition(error_state("late"));
    h.ui->run_all();
    EXPECT_TRUE(std::holds_alternative<LoadingOrgsState>(*h.state()));
    EXPECT_TRUE(h.seen->empty());
    // The listener id still advances, and the listener is never called.
    bool called = false;
    const ListenerHandle handle = h.controller->add_state_listener([&](const StateSnapshot&) { called = true; });
    EXPECT_EQ(handle.id, 1U);
    EXPECT_EQ(h.controller->add_state_listener([](const StateSnapshot&) {}).id, 2U);
    h.inner().transition(error_state("later"));
    h.ui->run_all();
    EXPECT_FALSE(called);
    EXPECT_TRUE(h.copy_of_state().listeners.empty());
}

TEST(WorkflowControllerPublication, PublicationsQueuedBeforeClosingAreNotDelivered) {
    Harness h;
    h.inner().transition(error_state("queued"));
    // The task is already queued here, so a check for closing made at transition time would come
    // too early. It has to be made when the task runs.
    h.controller->close();
    h.ui->run_all();
    EXPECT_TRUE(h.seen->empty());
}

TEST(WorkflowControllerPublication, AListenerMayReadTheControllerWhileItIsCalled) {
    Harness h;
    // The listener calls back into the controller from inside its own notification. Delivering
    // while holding a non-recursive lock that state() also takes would hang here.
    std::string read;
    (void)h.controller->add_state_listener(
        [&](const StateSnapshot&) { read = testing::kind_name(*h.controller->state()); });
    h.inner().transition(error_state("x"));
    h.ui->run_all();
    EXPECT_EQ(read, "error");
}

TEST(WorkflowControllerPublication, AListenerRegisteredAfterAPublicationHearsOnlyTheNextOne) {
    Harness h;
    h.inner().transition(error_state("before"));
    std::vector<std::string> heard;
    (void)h.controller->add_state_listener(
        [&](const StateSnapshot& snapshot) { heard.push_back(testing::as_error(snapshot.state).message); });
    // The listener exists before the queued task runs, yet it must not hear "before". What counts
    // is being registered when the transition is made, not when its delivery runs.
    h.ui->run_all();
    EXPECT_TRUE(heard.empty());
    h.inner().transition(error_state("after"));
    h.ui->run_all();
    EXPECT_EQ(heard, std::vector<std::string>{"after"});
}

TEST(WorkflowControllerPublication, ARefusedPublicationIsDroppedButTheStateChanges) {
    Harness h;
    h.ui->refuse(true);
    h.inner().transition(error_state("unseen"));
    // No run_all is needed: the state is replaced whether or not the UI executor accepts the task.
    EXPECT_EQ(testing::as_error(*h.state()).message, "unseen");
    EXPECT_TRUE(h.seen->empty());
}

TEST(WorkflowStates, NameTheirKindsAsTheFrontEndDoes) {
    // A value-initialised variant holds its first alternative, so this line also depends on the
    // order of the alternatives.
    EXPECT_EQ(wire_name(kind_of(WorkflowState{})), "loadingOrgs");
    EXPECT_EQ(wire_name(kind_of(WorkflowState{ReviewingState{}})), "reviewing");
    EXPECT_EQ(wire_name(kind_of(WorkflowState{SelectingFlsContainersState{}})), "selectingFlsContainers");
    EXPECT_EQ(wire_name(kind_of(error_state("x"))), "error");
    EXPECT_EQ(wire_name(OperationKind::FixTargetHealth), "fixTargetHealth");
    EXPECT_EQ(wire_name(OperationKind::CreateOrgAlias), "createOrgAlias");
}

TEST(WorkflowStates, AnOlderReviewStateKeepsItsOwnSessionAndRows) {
    Harness h;
    testing::ProbeSession first;
    testing::ProbeSession second;
    // Answers are handed out in the order they are queued, so the first compare gets the first
    // session.
    h.use_cases->script.compare_endpoints_with_settings.answer(first.session);
    h.use_cases->script.compare_endpoints_with_settings.answer(second.session);
    ASSERT_TRUE(h.start_compare());
    h.settle();
    const auto kept = h.state();
    ASSERT_TRUE(h.start_compare());
    h.settle();
    EXPECT_EQ(session_of(*kept), first.session);
    EXPECT_EQ(session_of(*h.state()), second.session);
    // The replaced session is closed exactly once, although the kept state still refers to it.
    EXPECT_EQ(first.close_count(), 1);
}

}  // namespace
}  // namespace ambrel::workflow
