// ICE between peers in network namespaces made by the test: host candidates on one LAN, server-
// reflexive candidates through two NATs, and TURN relay candidates through coturn. The hub and
// the TURN server sit on the public segment. Needs root; skipped otherwise.

#include "nat/connect.hpp"
#include "nat/turn_credentials.hpp"
#include "nat/tests/support/nat_fixture.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/turn_server.hpp"
#include "signal/client.hpp"

#include <ctime>
#include <future>

namespace nilvo::nat::testing {
namespace {

using Result = std::expected<ConnectOutcome, std::string>;
// Both peers must pass the same room to meet. Reusing it across tests causes no clash, because
// each test starts its own hub.
constexpr std::string_view kRoom = "QRSTUVWXYZ234567ABCDEFGHIJKLMN";

// One peer: a runtime whose threads live in the peer's namespace.
struct PeerRuntime {
  // Null until in() fills it, which is the state of the fixture's peers when SetUp stops early.
  std::unique_ptr<runtime::Runtime> rt;
  // On Linux a thread inherits the network namespace of the thread that creates it. The runtime is
  // therefore both built and started inside in_netns; started outside, its threads would open
  // sockets in the wrong namespace.
  static PeerRuntime in(const std::string& ns) {
    auto made = testkit::in_netns(ns, [] {
      auto rt = std::make_unique<runtime::Runtime>(runtime::Runtime::Options{2});
      rt->start();
      return rt;
    });
    if (!made) throw std::runtime_error(made.error());
    return PeerRuntime{std::move(*made)};
  }
};

// Both peers join through the hub at `hub_url` and run connect; `tweak` sets the ICE settings.
std::pair<Result, Result> connect_in(PeerRuntime& pa, PeerRuntime& pb, const std::string& hub_url,
                                     const std::function<void(ConnectParams&)>& tweak) {
  // Each peer gets a thread of its own, because block_on holds its caller until connect ends and
  // each side waits for the other. Role and fingerprint are captured by value since they are gone
  // once run_peer returns; the references stay valid because connect_in collects both futures
  // before it returns.
  auto run_peer = [&](PeerRuntime& p, signal::Role role, char fp) {
    return std::async(std::launch::async, [&p, role, fp, &hub_url, &tweak]() -> Result {
      return p.rt->block_on([&]() -> asio::awaitable<Result> {
        auto client = co_await signal::signal_connect(hub_url, std::string(kRoom), role);
        if (!client) co_return std::unexpected("join: " + client.error());
        // connect starts only after the other peer is in the room, so its messages have someone to
        // reach.
        if (!co_await wait_peer_joined(*client)) co_return std::unexpected(std::string("no peer joined"));
        ConnectParams params{std::move(*client)};
        params.fingerprint = fingerprint_of(fp);
        params.role = role;
        params.ice_timeout = std::chrono::milliseconds(15000);
        // Called last so that it can override the values set above. It runs once per peer,
        // possibly at the same time on two threads, so it may only read what it shares.
        tweak(params);
        co_return co_await connect(std::move(params));
      }());
    });
  };
  auto fa = run_peer(pa, signal::Role::Sender, 'a');
  auto fb = run_peer(pb, signal::Role::Receiver, 'b');
  // The sender's outcome comes first, the receiver's second.
  return {fa.get(), fb.get()};
}

// A datagram each way over the two paths.
void exchange(PeerRuntime& pa, const ConnectOutcome& a, PeerRuntime& pb, const ConnectOutcome& b) {
  // The datagram is repeated 20 times, 50ms apart, for about a second, because a datagram may be
  // lost. One arrival is enough for the check below.
  auto sender = std::async(std::launch::async, [&] {
    pa.rt->block_on([&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 3> hello{'h', 'i', '!'};
      for (int i = 0; i < 20; ++i) {
        (void)co_await a.path->send(hello);
        co_await sleep_for(50ms);
      }
    }());
  });
  auto got = pb.rt->block_on([&]() -> asio::awaitable<std::string> {
    std::array<std::uint8_t, 16> buf{};
    auto n = co_await b.path->recv(buf);
    // An error is returned as text in angle brackets, so a failed comparison prints the reason.
    if (!n) co_return "<" + n.error().text + ">";
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }());
  // Waits for the remaining sends, which use the caller's paths and runtimes by reference, and
  // rethrows anything the sending thread threw.
  sender.get();
  EXPECT_EQ(got, "hi!");
}

// The hub is built inside the namespace for the same reason as a peer's runtime: its listening
// socket must belong there. A failure becomes an exception, which ends the test.
std::unique_ptr<LocalHub> hub_in(const std::string& ns, const std::string& host) {
  auto made = testkit::in_netns(ns, [&] { return std::make_unique<LocalHub>(LocalHub::default_config(), host); });
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

TEST(NetnsIceTest, HostCandidatesOnOneLan) {
  NILVO_SKIP_WITHOUT_NETNS();
  // nullopt leaves the variable unset for the test, so a value in the caller's environment can't
  // change the route taken.
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", std::nullopt}};
  auto topo = testkit::make_lan_topology();
  ASSERT_TRUE(topo) << topo.error();
  auto hub = hub_in(topo->a, testkit::LanTopology::kAAddr);
  auto pa = PeerRuntime::in(topo->a);
  auto pb = PeerRuntime::in(topo->b);
  auto [a, b] = connect_in(pa, pb, hub->url(), [](ConnectParams& p) {
    // The test starts no STUN server, on this port or elsewhere, so the connection has to come
    // from host candidates alone.
    p.stun_url = std::string("stun:") + testkit::LanTopology::kAAddr + ":9";
  });
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Equal strings show that both ends finished the handshake on the same keys and commitments.
  EXPECT_EQ(a->sas, b->sas);
  EXPECT_FALSE(a->relayed || a->via_turn);
  ASSERT_TRUE(a->peer_addr);
  // The peer's own LAN address shows that the selected pair is a direct one.
  EXPECT_EQ(a->peer_addr->address().to_string(), testkit::LanTopology::kBAddr);
  exchange(pa, *a, pb, *b);
}

class NatPairTest : public ::testing::Test {
 protected:
  // A fatal failure or a skip here keeps the test body from running, but TearDown still runs, so
  // it must cope with members that were not set.
  void SetUp() override {
    NILVO_SKIP_WITHOUT_NETNS();
    auto t = testkit::make_nat_pair_topology();
    ASSERT_TRUE(t) << t.error();
    topo_.emplace(std::move(*t));
    // Each NAT drops unsolicited inbound packets, as home routers do. Without it a peer's first
    // check reaching a NAT before that NAT's own side has sent leaves an unreplied flow there
    // which takes the mapped port, so the outgoing checks get another one.
    for (const auto& ns : {topo_->nat_a, topo_->nat_b}) {
      // Order matters: the chain needs its table and the rule its chain. Priority -150 comes after
      // connection tracking at -200, so the state is known, and before destination NAT at -100. A
      // packet dropped here leaves no tracked flow behind. The rule matches wan0 alone, so traffic
      // from the inner side may open flows, and replies to those are not new.
      for (const std::string cmd : {"add table ip nilvo_fw",
                                    "add chain ip nilvo_fw pre { type filter hook prerouting priority -150 ; }",
                                    "add rule ip nilvo_fw pre iifname \"wan0\" ct state new drop"}) {
        auto ok = topo_->topo.exec(ns, {"nft", cmd});
        ASSERT_TRUE(ok) << ok.error();
      }
    }
    // The hub and coturn share the public address, the one place both peers can reach through
    // their NATs.
    hub_ = hub_in(topo_->pub, testkit::NatPairTopology::kPubAddr);
    testkit::TurnServerOptions o;
    o.address = testkit::NatPairTopology::kPubAddr;
    o.ns = topo_->pub;
    auto turn = testkit::TurnServer::start(o);
    ASSERT_TRUE(turn) << turn.error();
    turn_ = std::move(*turn);
    pa_ = PeerRuntime::in(topo_->a);
    pb_ = PeerRuntime::in(topo_->b);
  }
  // The peers go first, while the hub and the TURN server they talk to are still up.
  void TearDown() override {
    pa_.rt.reset();
    pb_.rt.reset();
    hub_.reset();
    turn_.reset();
  }

  std::vector<TurnServer> turn_servers() const {
    // The expiry is reckoned from wall-clock time because coturn compares it with its own clock,
    // and the secret must be the one coturn was started with.
    return client_turn_servers({turn_->turn_url()}, turn_->secret(), static_cast<std::uint64_t>(std::time(nullptr)));
  }

  // Declared first and so destroyed last, after everything that lives in its namespaces.
  std::optional<testkit::NatPairTopology> topo_;
  std::unique_ptr<LocalHub> hub_;
  std::unique_ptr<testkit::TurnServer> turn_;
  PeerRuntime pa_, pb_;
};

TEST_F(NatPairTest, ServerReflexiveCandidatesThroughTwoNats) {
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", std::nullopt}};
  // coturn serves as the STUN server here. No TURN servers are set, so relay candidates can't
  // carry the connection.
  auto [a, b] = connect_in(pa_, pb_, hub_->url(), [&](ConnectParams& p) { p.stun_url = turn_->stun_url(); });
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->sas, b->sas);
  EXPECT_FALSE(a->relayed || a->via_turn);
  ASSERT_TRUE(a->peer_addr && b->peer_addr);
  // Each side must see the other's NAT address, not the private one behind it.
  EXPECT_EQ(a->peer_addr->address().to_string(), testkit::NatPairTopology::kNatBAddr);
  EXPECT_EQ(b->peer_addr->address().to_string(), testkit::NatPairTopology::kNatAAddr);
  exchange(pa_, *a, pb_, *b);
}

TEST_F(NatPairTest, ForceTurnRelaysThroughCoturn) {
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", std::nullopt}};
  auto servers = turn_servers();
  auto [a, b] = connect_in(pa_, pb_, hub_->url(), [&](ConnectParams& p) {
    p.stun_url = turn_->stun_url();
    p.turn_servers = servers;
    // Direct pairs are possible in this topology, as the test above shows, so TURN has to be
    // forced to be exercised.
    p.force_turn = true;
  });
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(a->relayed && a->via_turn && b->via_turn);
  // A relayed path has no direct peer address to report.
  EXPECT_FALSE(a->peer_addr);
  exchange(pa_, *a, pb_, *b);
}

}  // namespace
}  // namespace nilvo::nat::testing
