/*
 * Checks a runner that applies a work function to a list of items on a limited number of threads
 * and returns either all results in item order or one error. When several things go wrong, an
 * item's real failure beats a cancellation or a worker fault, and among real failures the lowest
 * index wins. The tests force the interleavings they need with latches and the run's own token,
 * not with sleeps. detail::run_bounded_with takes the thread starter as a parameter, so starts can
 * be counted or made to fail. The last test exercises the choice between two failures directly
 * through record_failure.
 */
#include "cli/bounded_runner.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/doubles.hpp"

namespace ambrel::cli {
namespace {

using ambrel::testing::TestToken;
using cli::CatalogError;
using cli::CliError;

// The runner puts this label into its own messages, for a cancelled run, a worker fault and a
// failed start, which is why the expected texts below contain it.
constexpr std::string_view kLabel = "dependency query";

using Outcome = std::expected<int, CatalogError>;

// The item number in the message shows which of several failures was kept.
CatalogError real_failure(int item) { return CatalogError::Message{fmt::format("item {} failed.", item)}; }

// Waits (without a clock) until the run's token reports cancellation.
void wait_for_stop(const domain::CancellationToken& token) {
    while (!token.is_cancelled()) std::this_thread::yield();
}

// The empty list is dealt with before the token is looked at, so the result is an empty success
// and not a cancellation.
TEST(RunBounded, AnEmptyListReturnsAtOnceEvenWhenCancelled) {
    TestToken token;
    token.cancel();
    bool called = false;
    auto result = run_bounded(std::vector<int>{}, 4, kLabel, token, [&](int, const domain::CancellationToken&) {
        called = true;
        return Outcome(1);
    });
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_FALSE(called);
}

// The runner makes the error itself here, since no item runs that could return one.
TEST(RunBounded, ACancelledTokenStartsNothing) {
    TestToken token;
    token.cancel();
    std::atomic<int> calls = 0;
    auto result = run_bounded(std::vector<int>{1, 2}, 4, kLabel, token,
                              [&](int, const domain::CancellationToken&) { return Outcome(++calls); });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(result.error().message(), "Salesforce dependency query was cancelled");
    EXPECT_EQ(calls, 0);
}

TEST(RunBounded, StartsNoMoreWorkersThanItemsAndAtLeastOne) {
    struct Case {
        std::size_t items;
        std::size_t max_workers;
        std::size_t started;
    };
    // The count is the smaller of items and max_workers, but at least one: 3 items with 4 allowed
    // start 3, and 5 items with 0 allowed start 1, without which nothing would run.
    for (const auto& c : {Case{3, 4, 3}, Case{5, 0, 1}, Case{5, 2, 2}}) {
        std::atomic<std::size_t> started = 0;
        // Counts and then hands over to the real starter, so the items are really worked on.
        const detail::ThreadStarter counting = [&](std::function<void()> body) {
            ++started;
            return detail::start_unnamed_thread(std::move(body));
        };
        std::vector<int> items(c.items);
        for (std::size_t i = 0; i < c.items; ++i) items[i] = static_cast<int>(i);
        auto work = [](int item, const domain::CancellationToken&) { return Outcome(item * 10); };
        domain::NeverCancelled never;
        // items is moved away here, so the checks below use c.items.
        auto result = detail::run_bounded_with(std::move(items), c.max_workers, kLabel, never, work, counting);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->size(), c.items);
        EXPECT_EQ(started, c.started);
    }
}

TEST(RunBounded, ResultsFollowTheItemsWhateverOrderTheyFinishIn) {
    // Item "a" cannot finish until "c" has been reached. This needs a second worker; with only
    // one, "a" would wait forever.
    std::latch last_done(1);
    domain::NeverCancelled never;
    auto result = run_bounded(std::vector<std::string>{"a", "b", "c"}, 3, kLabel, never,
                              [&](const std::string& item, const domain::CancellationToken&) {
                                  if (item == "a") last_done.wait();
                                  if (item == "c") last_done.count_down();
                                  return std::expected<std::string, CatalogError>(item + item);
                              });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (std::vector<std::string>{"aa", "bb", "cc"}));
}

TEST(RunBounded, TheLowestIndexedRealFailureWins) {
    domain::NeverCancelled never;
    // The run gets one worker per item, because item 2 holds its worker until item 5 has failed.
    std::vector<int> items{0, 1, 2, 3, 4, 5};
    // Item 5 fails first; item 2, already running, then fails with a real error of its own.
    auto result =
        run_bounded(items, items.size(), kLabel, never, [&](int item, const domain::CancellationToken& token) {
            // This failure cancels the run's token, and only that releases item 2, since the
            // caller's token never cancels. The later failure with the lower index must then
            // replace this one.
            if (item == 5) return Outcome(std::unexpected(real_failure(5)));
            if (item == 2) {
                wait_for_stop(token);
                return Outcome(std::unexpected(real_failure(2)));
            }
            return Outcome(item);
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "item 2 failed.");
}

TEST(RunBounded, AKnockOnCancellationNeverDisplacesARealFailure) {
    domain::NeverCancelled never;
    std::vector<int> items{0, 1, 2, 3, 4, 5};
    auto result =
        run_bounded(items, items.size(), kLabel, never, [&](int item, const domain::CancellationToken& token) {
            if (item == 5) return Outcome(std::unexpected(real_failure(5)));
            if (item == 2) {
                wait_for_stop(token);
                // By index alone item 2 would win, but its cancellation only follows from item 5's
                // failure and would hide the cause.
                return Outcome(std::unexpected(CatalogError(CliError::cancelled(cli::kCommandCancelled))));
            }
            return Outcome(item);
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "item 5 failed.");
}

TEST(RunBounded, ACallerCancellationDropsTheItemsNotYetStarted) {
    TestToken token;
    // Needs no lock, as the run has a single worker, which also takes the items in order.
    std::vector<int> seen;
    auto result =
        run_bounded(std::vector<int>{0, 1, 2, 3}, 1, kLabel, token, [&](int item, const domain::CancellationToken&) {
            seen.push_back(item);
            // Item 1 still finishes with a value, but the run as a whole reports the cancellation
            // and items 2 and 3 are not begun.
            if (item == 1) token.cancel();
            return Outcome(item);
        });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(result.error().message(), "Salesforce dependency query was cancelled");
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

TEST(RunBounded, AWorkerFaultIsReportedOnlyWhenNoItemFailed) {
    domain::NeverCancelled never;
    auto alone =
        run_bounded(std::vector<int>{0, 1, 2}, 1, kLabel, never, [](int item, const domain::CancellationToken&) {
            // The exception does not reach the caller. It becomes an error with a fixed text,
            // without the exception's own message, and does not count as a cancellation.
            if (item == 1) throw std::runtime_error("unexpected");
            return Outcome(item);
        });
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(), "a dependency query worker panicked");
    EXPECT_FALSE(alone.error().is_cancelled());

    // Item 1 is running when item 0 faults; its own failure then takes precedence.
    std::latch second_started(1);
    std::latch first_faulted(1);
    auto with_failure =
        run_bounded(std::vector<int>{0, 1}, 2, kLabel, never, [&](int item, const domain::CancellationToken&) {
            // Item 0 waits until item 1 is running, so the fault cannot keep item 1 from being
            // started.
            if (item == 0) {
                second_started.wait();
                // Counted down before the throw, so item 1's failure may be recorded before or
                // after the fault; the answer must be the same either way.
                first_faulted.count_down();
                throw support::ProgrammingError("broken precondition");
            }
            second_started.count_down();
            first_faulted.wait();
            return Outcome(std::unexpected(real_failure(1)));
        });
    ASSERT_FALSE(with_failure);
    EXPECT_EQ(with_failure.error().message(), "item 1 failed.");
}

// Thrown by a work function; counts down once the worker has finished handling it (the exception
// object lives until its handler ends).
struct HandledFault : std::runtime_error {
    explicit HandledFault(std::latch& handled) : std::runtime_error("unexpected"), handled_(&handled) {}
    // A copy gets no latch, so only the original counts down. The latch starts at one, and
    // counting it down a second time would break its precondition.
    HandledFault(const HandledFault& other) : std::runtime_error(other), handled_(nullptr) {}
    ~HandledFault() override {
        if (handled_ != nullptr) handled_->count_down();
    }
    std::latch* handled_;
};

TEST(RunBounded, AFaultingWorkerLeavesTheOthersToMeetALaterRealFailure) {
    // Two workers: item 0 throws; the other worker goes on to item 2 only once the fault has been
    // handled, and item 2's real failure is the answer, not the fault.
    domain::NeverCancelled never;
    std::latch handled(1);
    std::vector<int> seen;
    std::mutex seen_mutex;
    auto result =
        run_bounded(std::vector<int>{0, 1, 2, 3}, 2, kLabel, never, [&](int item, const domain::CancellationToken&) {
            {
                // The inner block frees the lock before an item throws or waits; held across item
                // 1's wait, it would stay locked for as long as the fault takes to be handled.
                std::lock_guard lock(seen_mutex);
                seen.push_back(item);
            }
            if (item == 0) throw HandledFault(handled);
            // Keeps the second worker busy until the fault has been dealt with. If a fault stopped
            // the run, item 2 would then not be reached.
            if (item == 1) handled.wait();
            if (item == 2) return Outcome(std::unexpected(real_failure(2)));
            return Outcome(item);
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "item 2 failed.");
    EXPECT_FALSE(result.error().is_cancelled());
    // Items 0 and 1 may be noted in either order, so the list is sorted before comparing.
    std::ranges::sort(seen);
    // Item 3 is missing because the first worker ended with its fault and the second one's real
    // failure stopped the run.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(RunBounded, AWorkerThatCannotStartStopsTheRunAfterTheStartedOnesEnded) {
    // The first worker is running item 0 before the second start fails.
    std::latch first_item_started(1);
    std::atomic<int> starts = 0;
    const detail::ThreadStarter failing_second =
        [&](std::function<void()> body) -> std::expected<std::thread, std::string> {
        // Only the second start fails; the first has already produced a live thread that must be
        // joined.
        if (++starts == 2) return std::unexpected(std::string("Resource temporarily unavailable"));
        auto thread = detail::start_unnamed_thread(std::move(body));
        // Without this wait the run could be stopped before the first worker took item 0, and the
        // count of one below would not be certain.
        first_item_started.wait();
        return thread;
    };
    std::atomic<int> running = 0;
    std::atomic<int> finished = 0;
    auto work = [&](int item, const domain::CancellationToken& token) {
        ++running;
        if (item == 0) {
            first_item_started.count_down();
            // Item 0 ends only when the run is cancelled, so a failed start must cancel before it
            // joins, or the call would hang.
            wait_for_stop(token);
        }
        ++finished;
        return Outcome(item);
    };
    domain::NeverCancelled never;
    // Unlike an exception inside a work function, a failed start is thrown to the caller and not
    // returned as an error.
    try {
        (void)detail::run_bounded_with(std::vector<int>{0, 1, 2, 3}, 4, kLabel, never, work, failing_second);
        FAIL() << "a worker that cannot start is a programming error";
    } catch (const support::ProgrammingError& error) {
        EXPECT_STREQ(error.what(), "Could not start a dependency query worker: Resource temporarily unavailable");
    }
    // The first worker was stopped and joined before the call gave up.
    EXPECT_EQ(running.load(), finished.load());
    // Items 1 to 3 were not begun, although the first worker was free again after item 0.
    EXPECT_EQ(running.load(), 1);
}

TEST(RecordFailure, KeepsTheLowestIndexUnlessACancellationWouldDisplaceARealFailure) {
    struct Case {
        std::string name;
        std::size_t held_index;
        bool held_cancelled;
        std::size_t new_index;
        bool new_cancelled;
        bool replaced;
    };
    // A new failure must have a strictly lower index to get in, so an equal one stays out. A lower
    // cancellation gets in only when the held failure is a cancellation too.
    const std::vector<Case> cases = {
        {"lower real replaces real", 5, false, 2, false, true},
        {"higher real stays out", 2, false, 5, false, false},
        {"equal index stays out", 2, false, 2, false, false},
        {"lower cancellation does not displace real", 5, false, 2, true, false},
        {"lower real replaces cancellation", 5, true, 2, false, true},
        {"lower cancellation replaces cancellation", 5, true, 2, true, true},
    };
    // The message carries the kind and the index, such as "c2" or "m5", so comparing errors shows
    // which one is held.
    auto make = [](bool cancelled, std::size_t index) {
        return cancelled ? CatalogError(CliError::cancelled(fmt::format("c{}", index)))
                         : CatalogError(CatalogError::Message{fmt::format("m{}", index)});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        domain::NeverCancelled never;
        concurrency::JobCancellation job(never);
        FailureCell cell;
        record_failure(cell, job, c.held_index, make(c.held_cancelled, c.held_index));
        // The first recorded failure stops the job, even when that failure is itself a
        // cancellation.
        EXPECT_TRUE(job.is_cancelled());
        record_failure(cell, job, c.new_index, make(c.new_cancelled, c.new_index));
        ASSERT_TRUE(cell.failure);
        EXPECT_EQ(cell.failure->first, c.replaced ? c.new_index : c.held_index);
        EXPECT_EQ(cell.failure->second,
                  c.replaced ? make(c.new_cancelled, c.new_index) : make(c.held_cancelled, c.held_index));
    }
}

}  // namespace
}  // namespace ambrel::cli
