// Tasks run side by side: the first on the calling thread, each other on a thread of its own, every one to its
// end even where another throws; the first exception in the order of the tasks comes out once all ended.

#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "concurrency/side_by_side.hpp"

namespace ambrel::concurrency {
namespace {

TEST(SideBySide, EachTaskRunsOnceTheFirstHereTheOthersOnThreadsOfTheirOwn) {
    for (const std::size_t count : {0U, 1U, 4U}) {
        SCOPED_TRACE(count);
        std::vector<std::thread::id> ran_on(count);
        std::vector<int> runs(count, 0);
        std::vector<std::function<void()>> tasks;
        for (std::size_t k = 0; k < count; ++k) {
            tasks.emplace_back([&, k] {
                ++runs[k];
                ran_on[k] = std::this_thread::get_id();
            });
        }
        side_by_side(tasks);
        EXPECT_EQ(runs, std::vector<int>(count, 1));
        if (count == 0) continue;
        EXPECT_EQ(ran_on[0], std::this_thread::get_id());
        const std::set<std::thread::id> threads(ran_on.begin(), ran_on.end());
        EXPECT_EQ(threads.size(), count);
    }
}

TEST(SideBySide, AThrowingTaskEndsOnlyItselfAndTheFirstInOrderComesOutAtTheEnd) {
    bool last_ran = false;
    const std::function<void()> tasks[] = {
        [] {},
        [] { throw std::logic_error("second"); },
        [] { throw std::logic_error("third"); },
        [&] { last_ran = true; },
    };
    try {
        side_by_side(tasks);
        ADD_FAILURE() << "no exception came out";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "second");
    }
    EXPECT_TRUE(last_ran);
}

}  // namespace
}  // namespace ambrel::concurrency
