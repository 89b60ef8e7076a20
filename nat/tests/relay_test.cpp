// The signalling pump and the relay channel over a fake signalling connection.

#include "nat/relay.hpp"
#include "nat/tests/support/nat_fixture.hpp"
#include "runtime/events.hpp"

#include <boost/asio/co_spawn.hpp>

namespace nilvo::nat::testing {
namespace {

namespace ev = signal::event;

// Plays the hub for the pump. push() feeds events as if the hub had sent them, the handles from
// start() show where the pump routed them, and f.sent holds what was written towards the hub.
class PumpTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2}};

  template <class T>
  T run(asio::awaitable<T> aw) {
    return rt_.block_on(std::move(aw));
  }
  // Moves the client out, so a FakeSignal can be pumped once; its events and sent ends stay usable
  // by the test. The flag picks the variant with ICE candidates.
  PumpHandles start(FakeSignal& f, bool ice) { return start_signal_pump(rt_.executor(), std::move(*f.client), ice); }
  // ASSERT_TRUE leaves only this helper, so a refused push marks the test as failed but doesn't
  // stop it.
  static void push(FakeSignal& f, signal::SignalEvent e) { ASSERT_TRUE(f.events.try_send(std::move(e))); }
  static ev::RelayData data(std::vector<std::uint8_t> b) { return ev::RelayData{std::move(b)}; }
};

TEST_F(PumpTest, DeliversFirstOfferEveryCommitAndFeedsCandidates) {
  auto f = make_fake_signal();
  auto h = start(f, true);
  signal::Offer a, b;
  a.ufrag = "first";
  b.ufrag = "second";
  ev::SasCommit c1, c2;
  c1.commit[0] = 1;
  c2.commit[0] = 2;
  // Everything is queued before anything is read, so the pump must hold the results until a reader
  // comes.
  push(f, ev::Offer{a});
  push(f, ev::Offer{b});
  push(f, c1);
  push(f, c2);
  push(f, ev::Candidate{"cand-1"});
  push(f, ev::PeerJoined{});
  run([&]() -> asio::awaitable<void> {
    auto offer = co_await h.offer.recv();
    CO_ASSERT(offer);
    // The offer slot takes a single value: the second offer is dropped and the pump goes on.
    EXPECT_EQ(offer->ufrag, "first");
    auto commit = co_await h.commit.recv();
    CO_ASSERT(commit);
    EXPECT_EQ(commit->commit[0], 1);
    commit = co_await h.commit.recv();
    CO_ASSERT(commit);
    // Commits form a queue instead, and both arrive in order.
    EXPECT_EQ(commit->commit[0], 2);
    auto cand = co_await h.candidates->recv();
    EXPECT_EQ(cand, "cand-1");
  }());
}

TEST_F(PumpTest, ByeEndsThePumpOnlyAfterRelayData) {
  auto f = make_fake_signal();
  auto h = start(f, false);
  // The channel takes over the stop sender, so the pump runs no longer than the channel lives.
  RelayChannel channel(h.sender, std::move(h.relay_in), std::move(h.stop));
  // No relay data has passed yet, so this Bye is ignored. The one after {1, 2, 3} ends the pump:
  // the reader gets three bytes, then the error.
  push(f, ev::Bye{});
  push(f, data({1, 2, 3}));
  push(f, ev::Bye{});
  push(f, data({4}));  // after the end: never delivered
  run([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 8> buf{};
    auto n = co_await channel.recv(buf);
    CO_ASSERT(n);
    EXPECT_EQ(*n, 3u);
    auto end = co_await channel.recv(buf);
    CO_ASSERT(!end);
    EXPECT_EQ(end.error().code, std::make_error_code(std::errc::broken_pipe));
    EXPECT_EQ(end.error().text, "relay closed");
  }());
}

TEST_F(PumpTest, RateLimitSetsFlagAndNoticeOnlyOnceOnIceVariant) {
  // The flag is set in both variants, but the notice is printed only with ICE. The second error
  // differs in letter case, so the match must ignore case, and it must not print the notice again.
  for (bool ice : {true, false}) {
    auto f = make_fake_signal();
    auto h = start(f, ice);
    // Must exist before the errors are pushed, or the notice could be printed before anyone
    // records it.
    runtime::EventRecorder recorder;
    push(f, ev::Error{"relay rate limit exceeded"});
    push(f, ev::Error{"Relay Rate Limit exceeded"});
    push(f, data({9}));
    run([&]() -> asio::awaitable<void> {
      // This read also serves as the sync point: once the datagram behind the errors arrives, the
      // flag and the text can be checked without a race.
      auto got = co_await h.relay_in.recv();  // the pump went on after both errors
      EXPECT_TRUE(got);
    }());
    auto err = recorder.text();
    EXPECT_TRUE(h.throttled->load());
    EXPECT_EQ(err, ice ? std::string(kThrottleNotice) : std::string()) << "ice=" << ice;
  }
  // Pins the notice's length in bytes, so an edit to the text shows up here.
  EXPECT_EQ(kThrottleNotice.size(), 237u);
}

TEST_F(PumpTest, OtherHubErrorEndsThePumpAndClosesSlots) {
  auto f = make_fake_signal();
  auto h = start(f, true);
  // The channel gets no stop sender; that one stays alive in the handles, so what ends the pump is
  // the hub error and nothing else.
  RelayChannel channel(h.sender, std::move(h.relay_in), std::nullopt);
  push(f, ev::Error{"data relay disabled"});
  run([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 8> buf{};
    auto r = co_await channel.recv(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().text, "relay closed");
    auto offer = co_await h.offer.recv();
    // The pump drops its ends when it stops, so a waiting reader gets an error instead of hanging.
    EXPECT_EQ(offer.error(), runtime::OneshotError::sender_dropped);
    auto cand = co_await h.candidates->recv();
    EXPECT_FALSE(cand);
  }());
  // Only a rate-limit error sets the flag.
  EXPECT_FALSE(h.throttled->load());
}

TEST_F(PumpTest, DroppingTheStopSenderEndsThePump) {
  auto f = make_fake_signal();
  auto h = start(f, false);
  { auto stop = std::move(h.stop); }
  run([&]() -> asio::awaitable<void> {
    // No event was pushed, so these reads can end only because the pump did.
    auto commit = co_await h.commit.recv();
    EXPECT_FALSE(commit);
    auto data = co_await h.relay_in.recv();
    EXPECT_FALSE(data);
  }());
}

// A stop while datagrams flow (the pump then waits briefly for the next one) ends the pump as
// it does when idle, after every datagram already routed.
TEST_F(PumpTest, StopWhileRelayingEndsThePump) {
  auto f = make_fake_signal();
  auto h = start(f, false);
  for (std::uint8_t i = 0; i < 3; ++i) push(f, data({i}));
  run([&]() -> asio::awaitable<void> {
    // The three datagrams are read before the stop is sent, which puts the pump in its short wait
    // for a next one.
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto got = co_await h.relay_in.recv();
      CO_ASSERT(got);
      EXPECT_EQ(*got, core::Bytes{i});
    }
    (void)h.stop.send(std::monostate{});
    auto end = co_await h.relay_in.recv();
    EXPECT_FALSE(end) << "the pump kept running";
  }());
}

TEST_F(PumpTest, RelayChannelCutsLongItemsPassesEmptyOnesAndSendsBinary) {
  auto f = make_fake_signal();
  auto h = start(f, false);
  auto channel = std::make_shared<RelayChannel>(h.sender, std::move(h.relay_in), std::move(h.stop));
  // No network path: a QUIC socket over it sends datagrams up to a whole WebSocket message.
  EXPECT_EQ(channel->framed_payload(), signal::kMaxIncomingMessage);
  push(f, data({}));
  push(f, data({1, 2, 3, 4, 5}));
  run([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 2> buf{};
    // An empty datagram is a successful read of 0 bytes, not the end of the channel.
    auto empty = co_await channel->recv(buf);
    CO_ASSERT(empty);
    EXPECT_EQ(*empty, 0u);
    auto cut = co_await channel->recv(buf);
    CO_ASSERT(cut);
    // The five bytes are cut to the two that fit and the rest is lost; the next read would not
    // return them.
    EXPECT_EQ(*cut, 2u);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 2);

    std::array<std::uint8_t, 3> out{7, 8, 9};
    auto sent = co_await channel->send(out);
    EXPECT_EQ(sent.value_or(0), 3u);
    auto zero = co_await channel->send(std::span<const std::uint8_t>());
    // The fallback 99 keeps an error from passing as a successful send of 0 bytes.
    EXPECT_EQ(zero.value_or(99), 0u);
    // try_recv doesn't wait: a message is already queued by the time send returns.
    auto m1 = f.sent.try_recv();
    auto m2 = f.sent.try_recv();
    CO_ASSERT(m1 && m2);
    EXPECT_EQ(*m1, signal::WsMessage::bytes("\x07\x08\x09"));
    // The empty send still goes out, as an empty binary message.
    EXPECT_EQ(*m2, signal::WsMessage::bytes(""));

    f.sent.close();  // the writer has ended
    auto refused = co_await channel->send(out);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().kind, transport::IoErrorKind::Other);
    EXPECT_EQ(refused.error().text, "signal: connection closed");
  }());
}

}  // namespace
}  // namespace nilvo::nat::testing
