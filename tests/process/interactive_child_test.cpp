#include "process/interactive_child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "support/doubles.hpp"

namespace ambrel::process {
namespace {

using ambrel::testing::TestToken;
using Clock = InteractiveChild::Clock;

Clock::time_point soon() { return Clock::now() + std::chrono::seconds(10); }

const domain::NeverCancelled kNever;

TEST(InteractiveChild, AnswersLinesAndExactByteCounts) {
    auto child = InteractiveChild::start({"cat"}, {});
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->send("first line\nabc", soon(), kNever));
    auto line = (*child)->read_line(soon(), kNever);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "first line");
    auto bytes = (*child)->read_exact(3, soon(), kNever);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "abc");
    const InteractiveEnd end = (*child)->finish(std::chrono::seconds(5));
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(end.stdout_bytes, 14u);
}

TEST(InteractiveChild, LargeAnswersDoNotDeadlockEitherSide) {
    auto child = InteractiveChild::start({"cat"}, {});
    ASSERT_TRUE(child);
    const std::string big(4 << 20, 'x');
    ASSERT_TRUE((*child)->send(big, soon(), kNever));
    auto back = (*child)->read_exact(big.size(), soon(), kNever);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, big);
}

TEST(InteractiveChild, WritingToAChildThatEndedFailsWithoutSigpipe) {
    // A SIGPIPE would end this test process; it must come back as an error instead.
    auto child = InteractiveChild::start({"true"}, {});
    ASSERT_TRUE(child);
    auto line = (*child)->read_line(soon(), kNever);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind, InteractiveError::Kind::Ended);
    for (int i = 0; i < 3; ++i) {
        auto sent = (*child)->send(std::string(1 << 16, 'x'), soon(), kNever);
        EXPECT_FALSE(sent);
    }
}

TEST(InteractiveChild, SendingAfterTheChildExitedFailsWithoutSigpipe) {
    auto child = InteractiveChild::start({"head", "-c", "1"}, {});
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->send("ab", soon(), kNever));
    ASSERT_TRUE((*child)->read_exact(1, soon(), kNever));
    bool failed = false;
    for (int i = 0; i < 50 && !failed; ++i) failed = !(*child)->send(std::string(1 << 16, 'y'), soon(), kNever);
    EXPECT_TRUE(failed);
}

TEST(InteractiveChild, ADeadlineStopsTheGroup) {
    auto child = InteractiveChild::start({"sleep", "30"}, {});
    ASSERT_TRUE(child);
    auto line = (*child)->read_line(Clock::now() + std::chrono::milliseconds(50), kNever);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind, InteractiveError::Kind::TimedOut);
    const InteractiveEnd end = (*child)->finish(std::chrono::milliseconds(0));
    EXPECT_TRUE(end.timed_out);
    // Once failed, every later call fails.
    EXPECT_FALSE((*child)->send("x", soon(), kNever));
}

// A child that never answers (or never reads) holds its caller only until the token says so, however
// far the deadline: the wait ends at the next look at the token, the whole group is stopped, and the
// child is unusable afterwards.
TEST(InteractiveChild, ACancelledTokenStopsTheGroupWhileTheCallWaits) {
    struct Case {
        std::string name;
        std::function<std::expected<void, InteractiveError>(InteractiveChild&, const domain::CancellationToken&)> call;
    };
    const auto far = [] { return Clock::now() + std::chrono::hours(1); };
    const std::vector<Case> cases = {
        {"a line",
         [&](InteractiveChild& child, const domain::CancellationToken& token) -> std::expected<void, InteractiveError> {
             auto line = child.read_line(far(), token);
             if (!line) return std::unexpected(line.error());
             return {};
         }},
        {"exact bytes",
         [&](InteractiveChild& child, const domain::CancellationToken& token) -> std::expected<void, InteractiveError> {
             auto bytes = child.read_exact(1, far(), token);
             if (!bytes) return std::unexpected(bytes.error());
             return {};
         }},
        // More than the socket holds, to a child that never reads its input.
        {"a request",
         [&](InteractiveChild& child, const domain::CancellationToken& token) {
             return child.send(std::string(std::size_t{16} << 20, 'x'), far(), token);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = InteractiveChild::start({"sleep", "600"}, {});
        ASSERT_TRUE(child);
        // Not cancelled when the call begins: the call has to wait before it sees the cancellation.
        const TestToken token([&token] { return token.polls() >= 3; });
        const auto outcome = c.call(**child, token);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, InteractiveError::Kind::Cancelled);
        EXPECT_EQ(token.polls(), 3);
        // Ended by the signal that stopped its group, not by a time-out.
        const InteractiveEnd end = (*child)->finish(std::chrono::milliseconds(0));
        EXPECT_EQ(end.exit_code, -1);
        EXPECT_FALSE(end.timed_out);
        EXPECT_FALSE((*child)->read_line(soon(), kNever));
    }
}

TEST(InteractiveChild, AMissingProgramFailsToStart) {
    auto child = InteractiveChild::start({"/nonexistent/program"}, {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, ProcessError::Kind::StartFailed);
}

}  // namespace
}  // namespace ambrel::process
