// A test program whose tests pass, skip, fail, hang and end the process on purpose, for the tests of
// the test programs' own main (tests/support/main/test_main.cpp) and of how CTest judges its groups.
// Those tests run it with a filter; the project's own CTest run never does. GoogleTest runs them in
// this order, whatever the filter's.
//
// MISBEHAVING_TESTS_DO (read before main) makes the whole process misbehave: "end-before-main" ends it
// with status 0 before main runs, as a static initialiser of a library that calls _exit(0) would;
// "fail-global-set-up" and "fail-global-tear-down" add a global test environment whose set-up or
// tear-down fails.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace {

class FailingEnvironment : public ::testing::Environment {
public:
    explicit FailingEnvironment(bool set_up_fails) : set_up_fails_(set_up_fails) {}
    void SetUp() override {
        if (set_up_fails_) FAIL() << "the global set-up failed on purpose";
    }
    void TearDown() override {
        if (!set_up_fails_) FAIL() << "the global tear-down failed on purpose";
    }

private:
    bool set_up_fails_;
};

const bool misbehaving_before_main = [] {
    const char* value = std::getenv("MISBEHAVING_TESTS_DO");
    const std::string_view what = value != nullptr ? value : "";
    if (what == "end-before-main") ::_exit(0);
    if (what == "fail-global-set-up" || what == "fail-global-tear-down") {
        ::testing::AddGlobalTestEnvironment(new FailingEnvironment(what == "fail-global-set-up"));
    }
    return !what.empty();
}();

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
