// Two peers in network namespaces connect through connect_session over a real hub on the public
// segment, with a SAS confirmation handler installed: QUIC over ICE through two NATs (server-
// reflexive candidates), QUIC through a TURN server, a forced relay fallback onto the hub's relay
// behind the NATs, and the LAN route on one segment. Every link carries a control stream and a
// chunk stream. Needs root; skipped otherwise.

#include "agent/base/conn_env.hpp"
#include "agent/base/settings.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/session/connect.hpp"
#include "agent/session/tests/support/netns_peers.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/regex.hpp"
#include "tests/testkit/turn_server.hpp"
#include "transport/cert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using signal_server::testing::ScopedEnv;
using testing::expect_exchange;
using testing::NetnsHub;
using testing::runtime_in;
using Outcome = std::expected<SessionLink, std::string>;

// Strong enough for the LAN route whatever the process id (26 distinct letters first).
std::string next_code() {
  static std::atomic<int> n{0};
  return "NETSROUQZWKPLMVBCDFGHJAYXI" + std::to_string(::getpid()) + "X" + std::to_string(n++);
}

// One peer: a runtime living in its namespace, its certificate and the addresses ICE may use.
struct Peer {
  std::unique_ptr<runtime::Runtime> rt;
  transport::LocalCert cert;
  std::string addr;
};

// Installs a confirming SAS handler (asked every time) and records what it was shown.
class SasRecorder {
 public:
  SasRecorder() {
    reset_sas_gate_for_tests();
    // Enforced rather than the paranoid profile, which would also keep the routes off relays.
    set_enforce_verification(true);
    set_sas_confirm_handler([this](SasPrompt p) -> asio::awaitable<bool> {
      std::lock_guard lock(mutex_);
      prompts_.push_back(std::move(p));
      co_return true;
    });
  }
  ~SasRecorder() { reset_sas_gate_for_tests(); }
  std::vector<SasPrompt> prompts() {
    std::lock_guard lock(mutex_);
    return prompts_;
  }

 private:
  std::mutex mutex_;
  std::vector<SasPrompt> prompts_;
};

class NetnsRoutesTest : public ::testing::Test {
 protected:
  Peer make_peer(const std::string& ns, std::string addr) {
    auto cert = transport::self_signed_cert();
    EXPECT_TRUE(cert) << cert.error();
    return Peer{runtime_in(ns), cert ? std::move(*cert) : transport::LocalCert{}, std::move(addr)};
  }

  // Both peers run connect_session at once; the SAS gate runs on each link that stands.
  std::pair<Outcome, Outcome> connect(Peer& s, Peer& r, const ConnConfig& c, const std::string& hub_url,
                                      LadderTimings timings = {}) {
    const std::string code = next_code();
    auto run = [&](Peer& p, std::uint8_t role) {
      return std::async(std::launch::async, [&p, role, &c, &hub_url, &code, timings]() mutable -> Outcome {
        ConnConfig mine = c;
        mine.peer_wait = 15s;
        timings.quic.ice_timeout = 10s;
        timings.quic.ice_local_addresses = {asio::ip::make_address(p.addr)};
        auto linked = p.rt->block_on(connect_session(mine, hub_url, code, p.cert, std::nullopt, role, timings));
        if (!linked) return std::unexpected(std::move(linked.error().text));
        auto gate = p.rt->block_on(sas_gate(*linked, code));
        if (!gate) return std::unexpected("sas gate: " + gate.error().text);
        return std::move(*linked);
      });
    };
    auto fs = run(s, 0);
    auto fr = run(r, 1);
    return {fs.get(), fr.get()};
  }

  // Both links stand with the route `label`, show the same SAS (which the handler was shown on
  // both sides), pin each other and carry a control and a chunk stream.
  void expect_linked(std::pair<Outcome, Outcome>& p, Peer& s, Peer& r, const std::string& label) {
    auto& [sl, rl] = p;
    ASSERT_TRUE(sl) << sl.error();
    ASSERT_TRUE(rl) << rl.error();
    EXPECT_EQ(route_label(*sl), label);
    EXPECT_EQ(route_label(*rl), label);
    EXPECT_EQ(sl->sas, rl->sas);
    EXPECT_EQ(sl->peer_fingerprint, r.cert.fingerprint);
    EXPECT_EQ(rl->peer_fingerprint, s.cert.fingerprint);
    const auto prompts = sas_.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    for (const auto& prompt : prompts) {
      EXPECT_EQ(prompt.sas, sl->sas);
      EXPECT_EQ(prompt.relayed, sl->relayed);
    }
    ASSERT_NO_FATAL_FAILURE(expect_exchange(*s.rt, *sl, *r.rt, *rl));
    sl->link->close(0, {});
    rl->link->close(0, {});
  }

  SasRecorder sas_;
};

// Behind two NATs that drop unsolicited inbound flows, with the hub and coturn on the public
// segment. The peers' private networks have no route to each other.
class NatRoutesTest : public NetnsRoutesTest {
 protected:
  void SetUp() override {
    NILVO_SKIP_WITHOUT_NETNS();
    auto t = testkit::make_nat_pair_topology();
    ASSERT_TRUE(t) << t.error();
    topo_.emplace(std::move(*t));
    // Counts the packets NAT A lets in from NAT B's public address: peer-to-peer traffic.
    auto counted = topo_->topo.exec(topo_->nat_a, {"nft", std::string("add rule ip nilvo_fw pre iifname \"wan0\" ip saddr ") +
                                                               testkit::NatPairTopology::kNatBAddr + " counter"});
    ASSERT_TRUE(counted) << counted.error();
    hub_ = NetnsHub::start(topo_->pub, testkit::NatPairTopology::kPubAddr);
    testkit::TurnServerOptions o;
    o.address = testkit::NatPairTopology::kPubAddr;
    o.ns = topo_->pub;
    auto turn = testkit::TurnServer::start(o);
    ASSERT_TRUE(turn) << turn.error();
    turn_ = std::move(*turn);
    env_.emplace(std::initializer_list<std::pair<std::string, std::string>>{
        {"NILVO_STUN_URL", turn_->stun_url()},
        {"NILVO_RELAY_TCP", hub_->relay_addr()},
        {"NILVO_QUIC_DIRECT_UPGRADE", "off"},
        {"NILVO_FORCE_RELAY_FALLBACK", ""},
        {"NILVO_ADVERTISE_IP", ""},
        {"NILVO_TURN_URL", ""}});
    for (const char* name : {"NILVO_FORCE_RELAY_FALLBACK", "NILVO_ADVERTISE_IP", "NILVO_TURN_URL"}) ::unsetenv(name);
    sender_ = make_peer(topo_->a, testkit::NatPairTopology::kAAddr);
    receiver_ = make_peer(topo_->b, testkit::NatPairTopology::kBAddr);
  }
  void TearDown() override {
    sender_.rt.reset();
    receiver_.rt.reset();
    hub_.reset();
    turn_.reset();
  }

  std::uint64_t peer_packets_at_nat_a() {
    auto listed = testkit::run_command({"ip", "netns", "exec", topo_->nat_a, "nft", "list", "chain", "ip", "nilvo_fw", "pre"});
    if (!listed || listed->status != 0) return 0;
    auto counter = testkit::regex_group(listed->out, R"(counter packets (\d+))");
    return counter ? std::stoull(*counter) : 0;
  }

  std::optional<testkit::NatPairTopology> topo_;
  std::unique_ptr<NetnsHub> hub_;
  std::unique_ptr<testkit::TurnServer> turn_;
  std::optional<ScopedEnv> env_;
  Peer sender_, receiver_;
};

TEST_F(NatRoutesTest, QuicOverIceThroughTwoNatsUsesServerReflexiveCandidates) {
  ConnConfig c;
  c.transport = TransportKind::Quic;
  c.no_fallback = true;
  auto p = connect(sender_, receiver_, c, hub_->url());
  ASSERT_NO_FATAL_FAILURE(expect_linked(p, sender_, receiver_, "quic-direct"));
  EXPECT_FALSE(p.first->turn);
  // Only the NATs' mapped addresses join the two private networks.
  EXPECT_GT(peer_packets_at_nat_a(), 0u);
}

TEST_F(NatRoutesTest, ForcedTurnRelaysThroughTheTurnServer) {
  ScopedEnv env{{"NILVO_TURN_URL", turn_->turn_url()}, {"NILVO_TURN_SECRET", turn_->secret()}};
  ConnConfig c;
  c.force_turn = true;
  c.turn_servers = turn_config_from_env();
  ASSERT_EQ(c.turn_servers.size(), 1u);
  auto p = connect(sender_, receiver_, c, hub_->url());
  ASSERT_NO_FATAL_FAILURE(expect_linked(p, sender_, receiver_, "quic-turn"));
  EXPECT_TRUE(p.first->relayed && p.first->turn && p.second->turn);
  // Nothing went straight from one NAT to the other.
  EXPECT_EQ(peer_packets_at_nat_a(), 0u);
}

TEST_F(NatRoutesTest, ForcedRelayFallbackTakesTheHubRelay) {
  // ICE is made to fail at once; a QUIC connect that allows a relay moves on to the hub's
  // WebSocket relay.
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", "1"}};
  ConnConfig c;
  c.transport = TransportKind::Quic;
  auto p = connect(sender_, receiver_, c, hub_->url());
  ASSERT_NO_FATAL_FAILURE(expect_linked(p, sender_, receiver_, "ws-relay"));
  EXPECT_TRUE(p.first->relayed && p.second->relayed);
  EXPECT_FALSE(p.first->turn);
  EXPECT_EQ(peer_packets_at_nat_a(), 0u);
}

TEST_F(NetnsRoutesTest, LanRouteOnOneSegment) {
  NILVO_SKIP_WITHOUT_NETNS();
  auto topo = testkit::make_lan_topology();
  ASSERT_TRUE(topo) << topo.error();
  ScopedEnv env{{"NILVO_LAN_ADVERTISE", ""}};
  ::unsetenv("NILVO_LAN_ADVERTISE");
  Peer s = make_peer(topo->a, testkit::LanTopology::kAAddr);
  Peer r = make_peer(topo->b, testkit::LanTopology::kBAddr);
  ConnConfig c;
  c.lan = true;
  // No hub: the LAN route never contacts one.
  auto p = connect(s, r, c, "ws://127.0.0.1:9/ws");
  ASSERT_NO_FATAL_FAILURE(expect_linked(p, s, r, "quic-direct"));
  EXPECT_TRUE(p.first->rung_outcomes.empty());
}

}  // namespace
}  // namespace nilvo::agent
