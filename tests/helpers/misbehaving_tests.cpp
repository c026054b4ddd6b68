// A test program whose tests pass, skip, fail, hang and end the process on purpose, for the tests of
// the test programs' own main (tests/support/main/test_main.cpp) and of how CTest judges its groups.
// Those tests run it with a filter; the project's own CTest run never does. GoogleTest runs them in
// this order, whatever the filter's.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Cases, Passes) { SUCCEED(); }
TEST(Cases, Skips) { GTEST_SKIP() << "skipped on purpose"; }
TEST(Cases, AlsoSkips) { GTEST_SKIP() << "skipped on purpose too"; }
TEST(Cases, Hangs) { std::this_thread::sleep_for(std::chrono::hours(1)); }
TEST(Cases, Exits) { std::exit(0); }
// Ends the process at once, as a crash in a child or a stray _exit would: no handler of ours runs.
TEST(Cases, ExitsAtOnce) { ::_exit(0); }
TEST(Cases, Fails) { FAIL() << "failed on purpose"; }
// Leaks what it allocates, then skips: only the leak check at the process's exit sees it.
TEST(Cases, LeaksThenSkips) {
    void* volatile leaked = std::malloc(256);
    static_cast<void>(leaked);
    GTEST_SKIP() << "skipped after a leak";
}
TEST(Cases, DISABLED_Off) { FAIL() << "a disabled test never runs"; }

// GoogleTest skips every test of a suite whose set-up failed, and prints each as skipped.
class SetUpFails : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FAIL() << "the suite's set-up failed on purpose"; }
};
TEST_F(SetUpFails, NeverRuns) { SUCCEED(); }

class TearDownFails : public ::testing::Test {
protected:
    static void TearDownTestSuite() { FAIL() << "the suite's tear-down failed on purpose"; }
};
TEST_F(TearDownFails, Skips) { GTEST_SKIP() << "skipped before a failing tear-down"; }

}  // namespace
