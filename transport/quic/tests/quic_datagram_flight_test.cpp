// A flight of DATAGRAM packets whose whole tail is lost (the sender's path goes dark for a
// while): the library arms no probe timeout for packets of datagrams alone, so nothing later is
// acknowledged to reveal the loss, and a window full of such packets stops the sender unless the
// engine itself finds a way to probe. The datagrams must flow again once the path is back, while
// the receiver keeps writing small stream messages the way the FEC lane's receiver writes its
// requests. One row per kind of sender: one that wrote on a control stream it holds open (the
// file sender's sessions), one that only accepted a stream from the receiver and never wrote on
// it (the bare lanes), and one with no stream at all.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

#include "transport/quic/tests/quic_fixture.hpp"

namespace nilvo::transport::quic::testing {
namespace {

enum class SenderStreams { WroteOnControl, AcceptedOnly, None };

struct FlightRow {
  const char* name;
  SenderStreams streams;
  std::chrono::milliseconds dark;
};

class QuicDatagramFlight : public QuicPair, public ::testing::WithParamInterface<FlightRow> {};

TEST_P(QuicDatagramFlight, DatagramsFlowAgainAfterTheirWholeFlightWasLost) {
  const FlightRow row = GetParam();
  auto hole = std::make_shared<BlackHoleSocket>(*UdpPacketSocket::bind(ex(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)));
  server_ep_ = bind(server_config(client_cert_.fingerprint));
  client_ep_ = Endpoint::create(hole);
  endpoints_.push_back(client_ep_);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await client_ep_.connect(server_ep_.local_endpoint(), client_config(server_cert_.fingerprint));
    CO_ASSERT(c);
    auto s = co_await server_ep_.accept();
    CO_ASSERT(s);
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> stop{false};
    std::atomic<int> received{0}, other{0};
    auto reader = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      while (!stop) {
        auto d = co_await s->read_datagram();
        if (!d) co_return;
        ++(d->size() == 1053 ? received : other);  // the engine's own probes never show
      }
    }, asio::use_future);
    // The receiver's requests, written every 100 ms: on a stream of its own, or on the one
    // stream both share (opened by the receiver, as the lanes' control stream is).
    const bool shared = row.streams == SenderStreams::AcceptedOnly;
    auto requests = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::optional<SendStream> w;
      if (shared) {
        auto bi = co_await s->open_bi();
        if (bi) w = std::move(bi->send);
      } else {
        auto uni = co_await s->open_uni();
        if (uni) w = std::move(*uni);
      }
      if (!w) co_return;
      const std::vector<std::uint8_t> note(40, 7);
      while (!stop) {
        (void)co_await w->write_all(note);
        co_await sleep_for(100ms);
      }
    }, asio::use_future);
    auto sink = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      if (shared) {
        auto r = co_await c->accept_bi();  // held, never written on
        if (r) (void)co_await read_all(r->recv);
      } else {
        auto r = co_await c->accept_uni();
        if (r) (void)co_await read_all(*r);
      }
    }, asio::use_future);
    std::optional<StreamPair> control;
    if (row.streams == SenderStreams::WroteOnControl) {
      auto opened = co_await c->open_bi();
      CO_ASSERT(opened);
      control = std::move(*opened);
      const std::vector<std::uint8_t> hello(16, 1);
      CO_ASSERT(co_await control->send.write_all(hello));
    }
    // A send completes at once while the buffer has room, and the engine's I/O thread may empty
    // it faster than this loop fills it (it does under the race detector): the loop then gives
    // the test's own timers on this strand their turn every few sends, as the transfers' senders
    // do between their batches.
    auto sender = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      const auto payload = random_bytes(1053, 9);
      for (std::uint64_t sent = 1; !stop; ++sent) {
        auto r = co_await c->send_datagram(payload);
        if (!r) co_return;
        if (sent % 64 == 0) {
          auto turn = asio::post(ex, asio::use_awaitable);
          co_await std::move(turn);
        }
      }
    }, asio::use_future);

    co_await sleep_for(300ms);
    EXPECT_GT(received.load(), 0);
    hole->dark = true;
    co_await sleep_for(row.dark);
    hole->dark = false;
    const int before = received.load();
    for (int i = 0; i < 300 && received.load() < before + 100; ++i) co_await sleep_for(10ms);
    EXPECT_GE(received.load(), before + 100) << "the datagrams stopped for good after the dark spell; in flight "
                                             << c->stats().bytes_in_flight << " of a window of " << c->stats().cwnd;
    EXPECT_EQ(other.load(), 0);
    stop = true;
    c->close(0, "done");
    auto wait = [](std::future<void>& f) -> asio::awaitable<void> {
      for (int i = 0; i < 1000 && f.wait_for(0s) != std::future_status::ready; ++i) co_await sleep_for(5ms);
    };
    co_await wait(reader);
    co_await wait(requests);
    co_await wait(sink);
    co_await wait(sender);
  }());
}

// Empty DATAGRAM frames are the engine's probes: an application's empty datagram is refused (the
// library would abort on it), whichever way it is sent.
using QuicDatagram = QuicPair;

TEST_F(QuicDatagram, AnEmptyDatagramIsRefused) {
  auto [c, s] = connect_pair();
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c.try_send_datagram({}).error(), "empty datagram");
  run([&]() -> asio::awaitable<void> {
    auto r = co_await c.send_datagram({});
    CO_ASSERT(!r);
    EXPECT_EQ(r.error(), "empty datagram");
    const std::vector<std::uint8_t> one(1, 5);
    EXPECT_TRUE(co_await c.send_datagram(one));
    auto got = co_await with_timeout(s.read_datagram(), 5000ms);
    CO_ASSERT(got && *got);
    EXPECT_EQ(**got, one);
  }());
  c.close(0, "done");
}

INSTANTIATE_TEST_SUITE_P(Senders, QuicDatagramFlight,
                         ::testing::Values(FlightRow{"wrote_on_control", SenderStreams::WroteOnControl, 1500ms},
                                           FlightRow{"accepted_only", SenderStreams::AcceptedOnly, 1500ms},
                                           FlightRow{"no_stream", SenderStreams::None, 1500ms},
                                           FlightRow{"no_stream_short_dark", SenderStreams::None, 200ms},
                                           FlightRow{"no_stream_long_dark", SenderStreams::None, 5000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nilvo::transport::quic::testing
