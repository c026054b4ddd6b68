/*
 * Checks how workflow tasks are run, cancelled and cleaned up. The executor tests hand lambdas to
 * real threads and read the results only after a promise or a join; an empty return from execute
 * means the task was taken, a returned task means it was refused. The token tests share one
 * MutableCancellationToken between tokens or set it against a started target change. The cleanup
 * tests send one cleanup down a chain of preferred executor, fallback and calling thread, some
 * with ManualExecutor queues that move only when the test runs them.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "workflow/queue_executor.hpp"
#include "workflow/task_executor.hpp"
#include "workflow/tokens.hpp"

namespace ambrel::workflow {
namespace {

using testing::Harness;
using testing::ManualExecutor;

// The zeroed buffer keeps the result terminated, and its 32 bytes exceed the 16 that Linux needs
// for a thread name.
std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(QueueExecutor, RunsTheTasksOfEveryThreadInQueueOrder) {
    auto executor = QueueExecutor::create();
    std::mutex mutex;
    std::vector<std::pair<int, int>> ran;
    std::vector<std::thread> senders;
    for (int sender = 0; sender < 4; ++sender) {
        senders.emplace_back([&, sender] {
            for (int i = 0; i < 50; ++i) {
                // The loop variables are captured by value because the task may run after the
                // iteration has ended; mutex and ran outlive the join below, so references are
                // enough for them.
                EXPECT_FALSE(executor->execute([&, sender, i] {
                    std::lock_guard lock(mutex);
                    ran.emplace_back(sender, i);
                }));
            }
        });
    }
    for (auto& sender : senders) sender.join();
    // The senders are joined first, since a task offered after shutdown would be handed back and
    // the count would fall short of 4 * 50 = 200.
    executor->shutdown_and_join();
    ASSERT_EQ(ran.size(), 200U);
    // Holds the next index expected from each sender. Senders may interleave freely: (0,0), (2,0),
    // (0,1) passes, but starting with (0,1) fails because next[0] is still 0.
    std::vector<int> next(4, 0);
    for (const auto& [sender, i] : ran) EXPECT_EQ(i, next[sender]++);
}

TEST(QueueExecutor, ATaskThatThrowsIsReportedAndTheNextTaskRuns) {
    auto executor = QueueExecutor::create();
    std::promise<void> after;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(executor->execute([] { throw std::runtime_error("boom"); }));
    // An int does not derive from std::exception, so this covers throws that a handler for that
    // type alone would miss.
    EXPECT_FALSE(executor->execute([] { throw 42; }));
    EXPECT_FALSE(executor->execute([&] { after.set_value(); }));
    after.get_future().wait();
    executor->shutdown_and_join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Both throws give the same line; the text "boom" does not appear in it.
    EXPECT_EQ(err, "ambrel-server: worker task panicked\nambrel-server: worker task panicked\n");
}

TEST(QueueExecutor, ShutdownRunsWhatWasQueuedThenHandsTasksBack) {
    auto executor = QueueExecutor::create();
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(executor->execute([&] {
            // Yielding makes it likelier that tasks are still queued when shutdown starts.
            std::this_thread::yield();
            ++ran;
        }));
    }
    executor->shutdown_and_join();
    EXPECT_EQ(ran.load(), 20);
    bool run = false;
    // After shutdown the task comes back unrun, so the caller still owns it and can run it itself.
    auto back = executor->execute([&] { run = true; });
    ASSERT_TRUE(back.has_value());
    (*back)();
    EXPECT_TRUE(run);
    // A second shutdown returns at once.
    executor->shutdown_and_join();
}

TEST(QueueExecutor, KnowsItsWorkerThread) {
    auto executor = QueueExecutor::create();
    std::promise<std::pair<std::thread::id, bool>> inside;
    EXPECT_FALSE(executor->execute([&] {
        inside.set_value({std::this_thread::get_id(), executor->is_worker_thread()});
    }));
    const auto [worker, on_worker] = inside.get_future().get();
    EXPECT_TRUE(on_worker);
    EXPECT_EQ(executor->worker_id(), worker);
    // The answer depends on the calling thread: true inside the task above, false here on the
    // test's thread.
    EXPECT_FALSE(executor->is_worker_thread());
    executor->shutdown_and_join();
}

TEST(ThreadSpawnExecutor, RunsEachTaskOnANamedThreadOfItsOwn) {
    ThreadSpawnExecutor executor;
    std::promise<std::pair<std::string, std::thread::id>> inside;
    EXPECT_FALSE(executor.execute([&] { inside.set_value({current_thread_name(), std::this_thread::get_id()}); }));
    const auto [name, id] = inside.get_future().get();
    // Linux keeps at most 15 characters of a thread name, and this is exactly 15.
    EXPECT_EQ(name, "quillary-cleanu");
    EXPECT_NE(id, std::this_thread::get_id());
}

TEST(ThreadSpawnExecutor, ATaskThatThrowsEndsOnlyItsThread) {
    ThreadSpawnExecutor executor;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(executor.execute([] { throw std::runtime_error("boom"); }));
    std::promise<void> after;
    EXPECT_FALSE(executor.execute([&] { after.set_value(); }));
    after.get_future().wait();
    // The promise shows only that the second thread ran. The two threads are unordered, so the
    // pause gives the throwing one time to write anything it would.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// An outer token whose answer is fixed at construction, so each case can choose it independently
// of the operation's flag.
class FlagToken final : public domain::CancellationToken {
public:
    explicit FlagToken(bool cancelled) : cancelled_(cancelled) {}
    bool is_cancelled() const override { return cancelled_; }

private:
    bool cancelled_;
};

TEST(CancellationTokens, CombineTheOperationFlagWithTheOuterToken) {
    struct Case {
        const char* name;
        bool flag;
        // nullopt means no outer token at all, which reaches CombinedToken as a null pointer;
        // false means a token that is present but not cancelled.
        std::optional<bool> outer;
        bool expected;
    };
    // The expected value is the flag or the outer token: either one cancels, and a missing outer
    // token counts as clear.
    const Case cases[] = {
        {"no outer, flag clear", false, std::nullopt, false}, {"no outer, flag set", true, std::nullopt, true},
        {"outer cancelled, flag clear", false, true, true},   {"outer clear, flag clear", false, false, false},
        {"outer clear, flag set", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto flag = std::make_shared<MutableCancellationToken>();
        if (c.flag) {
            EXPECT_TRUE(flag->cancel());
        }
        std::unique_ptr<domain::CancellationToken> outer;
        if (c.outer) outer = std::make_unique<FlagToken>(*c.outer);
        CombinedToken token(flag, std::move(outer));
        EXPECT_EQ(token.is_cancelled(), c.expected);
    }
    EXPECT_TRUE(AlwaysCancelled().is_cancelled());
}

TEST(CancellationTokens, OneCancellationReachesEveryTokenOfTheOperation) {
    auto flag = std::make_shared<MutableCancellationToken>();
    CombinedToken first(flag, nullptr);
    CombinedToken second(flag, nullptr);
    EXPECT_FALSE(first.is_cancelled());
    EXPECT_TRUE(flag->cancel());
    // Only the call that sets the flag returns true; repeating it returns false and leaves the
    // flag set.
    EXPECT_FALSE(flag->cancel());
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_TRUE(second.is_cancelled());
}

// A newer operation cancels the work of the older one only while that work has changed nothing in its
// target; once it has, the newer operation is refused and the work is left uncancelled.
TEST(CancellationTokens, ANewerOperationCancelsOnlyWorkThatChangedNothingYet) {
    struct Case {
        const char* name;
        // nullopt leaves begin_target_change uncalled before the attempt to supersede.
        std::optional<domain::TargetChange> change;
        bool already_cancelled;
        // Expected both as the result of the attempt and as the cancelled state after it.
        bool superseded;
    };
    const Case cases[] = {
        {"nothing sent", std::nullopt, false, true},
        {"already cancelled", std::nullopt, true, true},
        {"job sent", domain::TargetChange::Sent, false, false},
        {"commit being written", domain::TargetChange::Unstoppable, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto flag = std::make_shared<MutableCancellationToken>();
        if (c.change) {
            ASSERT_TRUE(flag->begin_target_change(*c.change));
        }
        if (c.already_cancelled) {
            ASSERT_TRUE(flag->cancel());
        }
        // Work that is already cancelled still yields true here, unlike a repeated cancel(). With
        // Sent begun, the result is false, the flag stays clear and a further begin_target_change
        // is accepted.
        EXPECT_EQ(flag->cancel_unless_target_changed(), c.superseded);
        EXPECT_EQ(flag->is_cancelled(), c.superseded);
        // Work that saw the flag does not begin to change its target afterwards.
        EXPECT_EQ(flag->begin_target_change(domain::TargetChange::Sent), !c.superseded);
    }
}

TEST(CleanupChain, ARefusingCleanupExecutorFallsBackToAThreadOfItsOwn) {
    auto use_cases = std::make_shared<ambrel::testing::RecordingUseCases>();
    auto background = std::make_shared<ManualExecutor>();
    auto ui = std::make_shared<ManualExecutor>();
    auto cleanup = QueueExecutor::create();
    // Once shut down, this executor refuses the cleanup, which forces the fallback.
    cleanup->shutdown_and_join();
    auto controller = WorkflowControllerBuilder(use_cases, background, ui).cleanup(cleanup).build();
    std::promise<std::string> inside;
    // The cleanup runs on another thread, so the test waits on the promise; the thread name shows
    // which route was taken.
    controller.inner()->execute_non_project_cleanup(cleanup, [&] { inside.set_value(current_thread_name()); });
    EXPECT_EQ(inside.get_future().get(), "quillary-cleanu");
}

TEST(CleanupChain, ACleanupOnTheUiThreadMovesToTheFallback) {
    Harness h;
    // The cleanup executor's worker is the UI thread: the UI-thread test says yes.
    auto controller = WorkflowControllerBuilder(h.use_cases, h.background, h.ui)
                          .cleanup(h.cleanup)
                          .is_ui_thread([] { return true; })
                          .fallback_for_testing(h.fallback)
                          .build();
    bool ran = false;
    controller.inner()->execute_non_project_cleanup(h.cleanup, [&] { ran = true; });
    // The queued task does run, but finding itself on the UI thread it only passes the cleanup on
    // to the fallback, so ran stays false until that queue is run.
    EXPECT_EQ(h.cleanup->run_all(), 1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(h.fallback->run_all(), 1);
    EXPECT_TRUE(ran);
}

TEST(CleanupChain, BothExecutorsRefusingRunsTheCleanupBeforeReturning) {
    Harness h;
    h.cleanup->refuse(true);
    h.fallback->refuse(true);
    bool ran = false;
    // No queue is run afterwards, so ran can be true only if the cleanup ran within this call.
    h.inner().execute_non_project_cleanup(h.cleanup, [&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace ambrel::workflow
