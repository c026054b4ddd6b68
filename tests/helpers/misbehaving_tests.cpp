// A test program whose tests pass, skip, fail, hang and end the process on purpose, for the tests of
// the test programs' own main (tests/support/main/test_main.cpp). Those tests run it with a filter;
// CTest never runs it. GoogleTest runs them in this order, whatever the filter's.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Cases, Passes) { SUCCEED(); }
TEST(Cases, Skips) { GTEST_SKIP() << "skipped on purpose"; }
TEST(Cases, Hangs) { std::this_thread::sleep_for(std::chrono::hours(1)); }
TEST(Cases, Exits) { std::exit(0); }
TEST(Cases, Fails) { FAIL() << "failed on purpose"; }
TEST(Cases, DISABLED_Off) { FAIL() << "a disabled test never runs"; }

}  // namespace
