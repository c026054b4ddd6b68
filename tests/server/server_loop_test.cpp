/*
 * Tests the outgoing side of the server from the inside out: how one JSON value becomes a frame,
 * how the channel queues frames and hands them to its receiver, and how run joins a reader, a
 * dispatcher and an output. The channel tests play sender and receiver themselves, while the run
 * tests feed requests through a pipe and look at what reached a recording output once run has
 * returned.
 */
#include "main/server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "main/outgoing.hpp"
#include "pipe_feed.hpp"
#include "server/stand_in_service.hpp"

namespace ambrel::server {
namespace {

using ambrel::testing::framed;
using ambrel::testing::PipeFeed;

TEST(FrameMessage, WritesCompactJsonAfterItsHeaderAndNeverFailsOnBadText) {
    json::Object value;
    value["id"] = 1;
    // The lone lead byte of a two-byte UTF-8 sequence comes out as U+FFFD, which is three bytes,
    // and the length of 26 counts bytes after that replacement.
    value["result"] = "caf\xc3";
    const auto frame = frame_message(value);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, "Content-Length: 26\r\n\r\n{\"id\":1,\"result\":\"caf\xef\xbf\xbd\"}");
}

TEST(OutgoingChannel, DeliversWhatWasQueuedBeforeCloseThenEnds) {
    auto channel = OutgoingChannel::create();
    EXPECT_TRUE(channel->send(1));
    EXPECT_TRUE(channel->send("two"));
    channel->close();
    EXPECT_FALSE(channel->send(3));
    EXPECT_EQ(channel->receive(), std::optional<std::string>(framed("1")));
    EXPECT_EQ(channel->receive(), std::optional<std::string>(framed("\"two\"")));
    EXPECT_EQ(channel->receive(), std::nullopt);
}

TEST(OutgoingChannel, HandsOverEverythingQueuedInOneGo) {
    auto channel = OutgoingChannel::create();
    EXPECT_TRUE(channel->send(json::Array{}));
    EXPECT_TRUE(channel->send(json::Object{}));
    // Old content shows that receive_all replaces the string instead of appending to it; at the
    // end of the channel it leaves the string empty too.
    std::string frames = "stale";
    ASSERT_TRUE(channel->receive_all(frames));
    EXPECT_EQ(frames, framed("[]") + framed("{}"));
    channel->close();
    EXPECT_FALSE(channel->receive_all(frames));
    EXPECT_EQ(frames, "");
}

TEST(OutgoingChannel, RefusesEverySendOnceTheReceiverHasGone) {
    auto channel = OutgoingChannel::create();
    EXPECT_TRUE(channel->send(1));
    channel->drop_receiver();
    EXPECT_FALSE(channel->send(2));
    // Unlike close, dropping the receiver also discards the value queued before it.
    EXPECT_EQ(channel->receive(), std::nullopt);
}

TEST(OutgoingChannel, ReceiveWaitsForASenderOnAnotherThread) {
    auto channel = OutgoingChannel::create();
    std::thread sender([channel] { (void)channel->send("late"); });
    EXPECT_EQ(channel->receive(), std::optional<std::string>(framed("\"late\"")));
    sender.join();
}

// Collects what the writer thread writes; fails every write once told to.
class RecordingOutput final : public Output {
public:
    explicit RecordingOutput(bool failing) : failing_(failing) {}
    std::expected<void, IoError> write_all(std::string_view bytes) override {
        if (failing_) return std::unexpected(IoError{"Broken pipe"});
        written += bytes;
        return {};
    }
    std::expected<void, IoError> flush() override { return {}; }
    // Read without a lock, so only after run has returned.
    std::string written;

private:
    bool failing_;
};

TEST(Run, WritesEveryResponseOfTheInputInOrder) {
    PipeFeed feed(framed(R"({"jsonrpc":"2.0","id":1,"method":"a"})") +
                  framed(R"({"jsonrpc":"2.0","id":2,"method":"b"})"));
    // Declared after the feed and so destroyed before it, while the descriptor is still open.
    BufferedReader reader(feed.fd());
    RecordingOutput output(false);
    run(reader, output, stand_in_service_factory(cli::CliCommandCache::create()));
    // Even a method name such as "a" gets the not-initialized error, so the ids alone tell the two
    // answers apart and show their order.
    const std::string first =
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"The server has not been initialized."}})";
    const std::string second =
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"The server has not been initialized."}})";
    EXPECT_EQ(output.written, framed(first) + framed(second));
}

TEST(Run, AFailingOutputStopsTheLoopAtTheNextResponse) {
    std::string input;
    // The ids may repeat because no answer is looked at.
    for (int id = 0; id < 200; ++id) input += framed(R"({"jsonrpc":"2.0","id":1,"method":"a"})");
    PipeFeed feed(input);
    BufferedReader reader(feed.fd());
    RecordingOutput output(true);
    run(reader, output, stand_in_service_factory(cli::CliCommandCache::create()));
    EXPECT_EQ(output.written, "");
}

}  // namespace
}  // namespace ambrel::server
