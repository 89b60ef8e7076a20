// The speed test's QUIC plane inside one process: the hub's real storage QUIC endpoint on
// loopback and the client's dial, phases and ping against it.

#include "speedtest/speedtest.hpp"

#include "runtime/runtime.hpp"
#include "signal-server/storage/cloud_quic.hpp"
#include "signal-server/speedtest/speedtest_gate.hpp"
#include "tests/testkit/netns.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nilvo::speedtest {
namespace {

namespace asio = boost::asio;
namespace quic = transport::quic;
using namespace std::chrono_literals;

struct Hub {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  transport::LocalCert cert = *transport::self_signed_cert();
  signal_server::HubHandle hub = std::make_shared<signal_server::HubState>(signal_server::HubConfig{});
  quic::Endpoint server;
  asio::ip::udp::endpoint addr;

  explicit Hub(std::uint64_t budget = 1ULL << 40) {
    hub->speedtest_gate = std::make_shared<signal_server::SpeedtestGate>(std::function<std::uint64_t()>{}, budget);
    auto config = signal_server::cloud_quic_server_config(cert);
    auto bound = quic::Endpoint::bind_udp(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, *config);
    EXPECT_TRUE(bound) << bound.error();
    server = *bound;
    addr = server.local_endpoint();
    rt.spawn_detached(signal_server::cloud_quic_accept_loop(server, hub));
  }
  ~Hub() {
    server.close();
    rt.block_on(server.wait_idle());
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }
  QuicPlane plane(std::vector<EgressChoice> binds = {EgressChoice{}}) {
    return QuicPlane{std::move(binds), addr, *speedtest_quic_client_config(cert.fingerprint)};
  }
};

EgressChoice iface(const char* ip) {
  return EgressChoice{transport::EgressInterface{std::nullopt, std::nullopt, asio::ip::make_address(ip)}};
}

TEST(SpeedtestQuicPlane, DownloadUploadAndPingAgainstTheHub) {
  Hub hub;
  const auto ip = asio::ip::make_address("127.0.0.1");
  SpeedtestControl control;
  const auto plane = hub.plane();
  auto ping = hub.run(quic_ping(plane, control));
  ASSERT_TRUE(ping);
  EXPECT_GT(*ping, 0.0);
  EXPECT_LT(*ping, 1000.0);

  auto down = hub.run(speedtest_multi_stream(plane, 1, control, false));
  ASSERT_TRUE(down) << down.error();
  EXPECT_GT(down->rate_bps, 1e6);
  ASSERT_EQ(down->per_slot_bps.size(), 1u);
  const auto charged = hub.hub->speedtest_gate->usage_of(ip);
  ASSERT_TRUE(charged);
  EXPECT_GE(charged->used, 1048576u);

  auto up = hub.run(speedtest_multi_stream(plane, 1, control, true));
  ASSERT_TRUE(up) << up.error();
  EXPECT_GT(up->rate_bps, 1e6);
  EXPECT_LT(up->rate_bps, 1e11);
  EXPECT_GT(hub.hub->speedtest_gate->usage_of(ip)->used, charged->used);
  EXPECT_EQ(hub.hub->speedtest_gate->stream_entries(), 0u);
}

TEST(SpeedtestQuicPlane, ABindListGetsOneConnectionPerUsableEntry) {
  Hub hub;
  SpeedtestControl control;
  // The IPv6 entry does not suit an IPv4 server: its slot stays empty.
  const auto plane = hub.plane({iface("127.0.0.1"), iface("::1"), EgressChoice{}});
  auto dialled = hub.run(speedtest_udp_probe(plane.server, plane.config, plane.binds, control));
  ASSERT_TRUE(dialled) << dialled.error();
  ASSERT_EQ(dialled->connections.size(), 2u);
  EXPECT_EQ(dialled->connections[0].second, 0u);
  EXPECT_EQ(dialled->connections[1].second, 2u);
  EXPECT_EQ(dialled->endpoints.size(), 2u);
  finish_streams(*dialled);
  EXPECT_TRUE(dialled->connections.empty());

  auto down = hub.run(speedtest_multi_stream(plane, 1, control, false));
  ASSERT_TRUE(down) << down.error();
  ASSERT_EQ(down->per_slot_bps.size(), 3u);
  EXPECT_GT(down->per_slot_bps[0], 0.0);
  EXPECT_EQ(down->per_slot_bps[1], 0.0);
  EXPECT_GT(down->per_slot_bps[2], 0.0);
}

TEST(SpeedtestQuicPlane, DialAndPhaseFailuresCarryTheirTexts) {
  Hub hub(/*budget=*/1);
  SpeedtestControl control;
  auto plane = hub.plane();

  auto only_v6 = hub.run(speedtest_udp_probe(plane.server, plane.config, {iface("::1")}, control));
  ASSERT_FALSE(only_v6);
  EXPECT_EQ(only_v6.error(), "no usable interface for this server");

  const auto other = *transport::self_signed_cert();
  auto wrong_pin = *speedtest_quic_client_config(other.fingerprint);
  auto pinned = hub.run(speedtest_udp_probe(plane.server, wrong_pin, plane.binds, control));
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(pinned.error().starts_with("connect: ")) << pinned.error();

  // The first download spends the tiny budget; the upload after it is refused.
  auto down = hub.run(speedtest_multi_stream(plane, 1, control, false));
  ASSERT_TRUE(down) << down.error();
  auto up = hub.run(speedtest_multi_stream(plane, 1, control, true));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), "server refused: speedtest daily budget spent");

  SpeedtestControl cancelled;
  cancelled.cancel->store(true);
  auto stopped = hub.run(speedtest_multi_stream(plane, 1, cancelled, false));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
}

// Entries that cannot reach the server are left out and keep their positions; when none came
// up the call fails with the last tried entry's text. Inside a namespace of its own, where
// 10.9.0.9 is surely no local address (its bind fails before anything is sent).
TEST(SpeedtestUdpProbe, UnusableEntriesAreLeftOutAndTheLastFailureIsReported) {
  NILVO_SKIP_WITHOUT_NETNS();
  testkit::Topology topo;
  auto ns = topo.add_namespace("probe");
  ASSERT_TRUE(ns) << ns.error();
  auto ran = testkit::in_netns(*ns, [] {
    Hub hub;
    SpeedtestControl control;
    const auto plane = hub.plane();
    const auto lo = iface("127.0.0.1"), v6 = iface("::1"), absent = iface("10.9.0.9");

    auto mixed = hub.run(speedtest_udp_probe(plane.server, plane.config, {lo, v6, absent, EgressChoice{}}, control));
    ASSERT_TRUE(mixed) << mixed.error();
    ASSERT_EQ(mixed->connections.size(), 2u);
    EXPECT_EQ(mixed->connections[0].second, 0u);
    EXPECT_EQ(mixed->connections[1].second, 3u);
    EXPECT_EQ(mixed->endpoints.size(), 2u);
    finish_streams(*mixed);

    auto only_default = hub.run(speedtest_udp_probe(plane.server, plane.config, {EgressChoice{}}, control));
    ASSERT_TRUE(only_default) << only_default.error();
    ASSERT_EQ(only_default->connections.size(), 1u);
    EXPECT_EQ(only_default->connections[0].second, 0u);
    finish_streams(*only_default);

    // Every tried entry fails: the last one's text, skipped entries not counted.
    const auto wrong_pin = *speedtest_quic_client_config(transport::self_signed_cert()->fingerprint);
    struct Case {
      std::vector<EgressChoice> binds;
      std::string_view starts;
    };
    for (const Case& c : {Case{{lo, absent, v6}, "udp bind: "}, Case{{absent, v6, lo}, "connect: "}}) {
      auto failed = hub.run(speedtest_udp_probe(plane.server, wrong_pin, c.binds, control));
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().starts_with(c.starts)) << failed.error();
    }
  });
  ASSERT_TRUE(ran) << ran.error();
}

// A server that never answers: each entry gives up at its limit, one after another, and a
// cancel that comes while an entry is dialled is seen before the next one.
TEST(SpeedtestUdpProbe, SilentServerTimesOutAndCancelStopsBeforeTheNextEntry) {
  Hub hub;
  asio::ip::udp::socket silent(hub.rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto plane = hub.plane();
  const std::vector<EgressChoice> binds{EgressChoice{}, iface("127.0.0.1")};
  constexpr auto kLimit = 300ms;

  SpeedtestControl control;
  auto t0 = std::chrono::steady_clock::now();
  auto timed_out = hub.run(speedtest_udp_probe(silent.local_endpoint(), plane.config, binds, control, kLimit));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "connect: timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2 * kLimit);  // both entries were tried

  SpeedtestControl stopping;
  t0 = std::chrono::steady_clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stopping.cancel->store(true);
  });
  auto stopped = hub.run(speedtest_udp_probe(silent.local_endpoint(), plane.config, binds, stopping, kLimit));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2 * kLimit);  // the second entry was never dialled
  canceller.join();

  // A cancel before the call makes nothing, not even against a live server.
  auto before = hub.run(speedtest_udp_probe(plane.server, plane.config, binds, stopping));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "cancelled");
  EXPECT_EQ(hub.server.connection_count(), 0u);
}

}  // namespace
}  // namespace nilvo::speedtest
