// Two peers in one process meet on a real hub on loopback and connect through connect_session:
// QUIC over the hub's WebSocket relay, QUIC over ICE on loopback, HTTPS direct, HTTPS through
// the hub's TCP relay, forced fallbacks taking the next rung, and a refused SAS ending the
// session on both sides.

#include "agent/base/sas_gate.hpp"
#include "agent/session/connect.hpp"
#include "agent/session/diagnostics_log.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/hub_config.hpp"
#include "signal-server/rendezvous/relay_tcp.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"
#include "agent/base/conn_env.hpp"
#include "agent/base/settings.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/turn_server.hpp"
#include "transport/cert.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <thread>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using signal_server::testing::ScopedEnv;
using signal_server::testing::TestHub;

std::string next_code() {
  static std::atomic<int> n{0};
  return "TWOPEER" + std::to_string(::getpid()) + "X" + std::to_string(n++);
}

struct Pair {
  LinkResult sender;
  LinkResult receiver;
};

class TwoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_sas_gate_for_tests();
    auto a = transport::self_signed_cert();
    auto b = transport::self_signed_cert();
    ASSERT_TRUE(a && b);
    sender_cert_ = std::move(*a);
    receiver_cert_ = std::move(*b);
    // The hub's TCP rendezvous relay on a loopback port of its own. Its rate is read here, not on
    // the hub's threads: the tests change the environment, and a change of the environment while
    // another thread reads it can crash the reader.
    asio::ip::tcp::acceptor relay(hub_.runtime().executor(), {asio::ip::make_address("127.0.0.1"), 0});
    relay_port_ = relay.local_endpoint().port();
    env_.emplace(std::initializer_list<std::pair<std::string, std::string>>{
        {"NILVO_STUN_URL", "stun:127.0.0.1:9"},
        {"NILVO_ADVERTISE_IP", "127.0.0.1"},
        {"NILVO_RELAY_TCP", "127.0.0.1:" + std::to_string(relay_port_)},
        {"NILVO_QUIC_DIRECT_UPGRADE", "off"},
        {"NILVO_RECONNECT_FIRST_RUNG", "1"}});
    signal_server::RelayTcpLimits limits;
    limits.rate = signal_server::relay_tcp_rate();
    hub_.runtime().spawn_detached(signal_server::relay_tcp_accept(std::move(relay), limits));
    timings_.pause = 200ms;
    timings_.announce_wait = 10s;
    timings_.quic.ice_timeout = 5s;
    timings_.quic.ice_local_addresses = {asio::ip::make_address("127.0.0.1")};
  }
  void TearDown() override { reset_sas_gate_for_tests(); }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(hub_.port()) + "/ws"; }

  Pair connect(ConnConfig sender, ConnConfig receiver, std::string code = next_code()) {
    sender.peer_wait = 10s;
    receiver.peer_wait = 10s;
    auto ex = rt_.executor();
    auto s = rt_.spawn(connect_session(sender, url(), code, sender_cert_, std::nullopt, 0, timings_));
    auto r = rt_.spawn(connect_session(receiver, url(), code, receiver_cert_, std::nullopt, 1, timings_));
    auto sr = rt_.block_on(s.join());
    auto rr = rt_.block_on(r.join());
    const core::Failure aborted{core::FailureClass::Unknown, "aborted"};
    Pair out{std::unexpected(aborted), std::unexpected(aborted)};
    if (sr) out.sender = std::move(*sr);
    if (rr) out.receiver = std::move(*rr);
    return out;
  }

  // Both links stand, show the same SAS and pin each other's certificates; a stream carries bytes.
  void expect_linked(Pair& p, const std::string& label) {
    ASSERT_TRUE(p.sender) << p.sender.error().text;
    ASSERT_TRUE(p.receiver) << p.receiver.error().text;
    EXPECT_EQ(route_label(*p.sender), label);
    EXPECT_EQ(route_label(*p.receiver), label);
    EXPECT_EQ(p.sender->sas, p.receiver->sas);
    EXPECT_EQ(p.sender->sas.size(), 8u);
    EXPECT_EQ(p.sender->peer_fingerprint, receiver_cert_.fingerprint);
    EXPECT_EQ(p.receiver->peer_fingerprint, sender_cert_.fingerprint);
    EXPECT_EQ(p.sender->role, 0);
    EXPECT_EQ(p.receiver->role, 1);
    auto echoed = rt_.block_on([](transport::LinkPtr a, transport::LinkPtr b) -> asio::awaitable<std::string> {
      auto opened = co_await a->open_bi();
      if (!opened) co_return "open: " + opened.error();
      static constexpr std::uint8_t kHello[] = {'h', 'i', '!'};
      auto wrote = co_await opened->writer->write(kHello);
      if (!wrote) co_return "write failed";
      co_await opened->writer->flush();
      auto accepted = co_await b->accept_bi();
      if (!accepted) co_return "accept: " + accepted.error();
      std::array<std::uint8_t, 8> buf{};
      auto got = co_await accepted->reader->read(buf);
      if (!got) co_return "read failed";
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }(p.sender->link, p.receiver->link));
    EXPECT_EQ(echoed, "hi!");
  }

  static std::vector<std::string> rung_keys(const SessionLink& l) {
    std::vector<std::string> out;
    for (const auto& o : l.rung_outcomes) out.push_back(o.rung + (o.err.empty() ? "" : ":" + o.err));
    return out;
  }

  TestHub hub_;
  runtime::Runtime rt_{runtime::Runtime::Options{4}};
  transport::LocalCert sender_cert_;
  transport::LocalCert receiver_cert_;
  std::uint16_t relay_port_ = 0;
  std::optional<ScopedEnv> env_;
  LadderTimings timings_;
};

TEST_F(TwoPeerTest, QuicThroughTheHubRelay) {
  ConnConfig c;
  c.transport = TransportKind::Quic;
  c.relay = true;
  auto p = connect(c, c);
  ASSERT_NO_FATAL_FAILURE(expect_linked(p, "ws-relay"));
  EXPECT_TRUE(p.sender->rung_outcomes.empty());
}

TEST_F(TwoPeerTest, QuicOverIceOnLoopback) {
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", ""}};
  ::unsetenv("NILVO_FORCE_RELAY_FALLBACK");
  ConnConfig c;
  c.transport = TransportKind::Quic;
  c.no_fallback = true;
  auto p = connect(c, c);
  ASSERT_NO_FATAL_FAILURE(expect_linked(p, "quic-direct"));
}

TEST_F(TwoPeerTest, DirectUpgradeBondsItsRealUdpLanes) {
  // One lane, and several: the listener accepts as many as the dialer announced.
  for (auto [lanes, want] : std::vector<std::pair<const char*, std::size_t>>{{"1", 2}, {"3", 4}}) {
    SCOPED_TRACE(lanes);
    ScopedEnv env{{"NILVO_QUIC_DIRECT_UPGRADE", "on"}, {"NILVO_QUIC_LANES", lanes}};
    ConnConfig c;
    c.transport = TransportKind::Quic;
    c.no_fallback = true;
    runtime::EventRecorder recorder;
    auto p = connect(c, c);
    ASSERT_TRUE(p.sender && p.receiver);
    // Both sides hold a bonded link; the extra subflows join in the background.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((transport::lane_count(*p.sender->link) < want || transport::lane_count(*p.receiver->link) < want) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(100ms);
    const std::string err = recorder.text();
    EXPECT_EQ(transport::lane_count(*p.sender->link), want);
    EXPECT_EQ(transport::lane_count(*p.receiver->link), want);
    EXPECT_NE(err.find("[direct-upgrade] bonded a real-UDP subflow\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[direct-upgrade] accepted a real-UDP subflow\n"), std::string::npos) << err;
    ASSERT_NO_FATAL_FAILURE(expect_linked(p, "quic-direct"));
  }
}

TEST_F(TwoPeerTest, ForcedTurnOnTheAutoLadderRunsThroughTheTurnServer) {
  auto turn = testkit::TurnServer::start();
  if (!turn) NILVO_SKIP_UNLESS_CI() << "no TURN server: " << turn.error();
  // The TURN servers come from the environment, with credentials made from the shared secret.
  ScopedEnv env{{"NILVO_TURN_URL", " " + (*turn)->turn_url() + " "},
                {"NILVO_TURN_SECRET", (*turn)->secret()},
                {"NILVO_STUN_URL", (*turn)->stun_url()}};
  ConnConfig c;
  c.force_turn = true;
  c.turn_servers = turn_config_from_env();
  ASSERT_EQ(c.turn_servers.size(), 1u);
  auto p = connect(c, c);
  ASSERT_NO_FATAL_FAILURE(expect_linked(p, "quic-turn"));
  EXPECT_EQ(rung_keys(*p.sender), (std::vector<std::string>{"ice"}));
}

TEST_F(TwoPeerTest, HttpsDirectAndThroughTheTcpRelay) {
  store_diagnostics_switch(true);
  ConnConfig c;
  c.transport = TransportKind::Https;
  auto p = connect(c, c);
  ASSERT_NO_FATAL_FAILURE(expect_linked(p, "https-direct"));
  EXPECT_EQ(rung_keys(*p.sender), (std::vector<std::string>{"https"}));
  EXPECT_EQ(rung_keys(*p.receiver), (std::vector<std::string>{"https"}));
  auto records = connection_records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back().route, "https-direct");
  store_diagnostics_switch(false);

  c.relay = true;
  auto q = connect(c, c);
  ASSERT_NO_FATAL_FAILURE(expect_linked(q, "https-relay"));
  EXPECT_EQ(rung_keys(*q.sender), (std::vector<std::string>{"https-relay"}));
}

// The diagnostics switch goes off while a connection's record is being built (its network
// identifier is asked after the switch was found on): the log re-checks under its lock and the
// record is not kept.
TEST_F(TwoPeerTest, ARecordBuiltAsTheSwitchGoesOffIsNotKept) {
  store_diagnostics_switch(true);
  std::atomic<int> asked{0};
  set_diagnostics_network_id_provider([&asked] {
    ++asked;
    store_diagnostics_switch(false);
    return std::string("net");
  });
  ConnConfig c;
  c.transport = TransportKind::Https;
  auto p = connect(c, c);
  set_diagnostics_network_id_provider({});
  ASSERT_NO_FATAL_FAILURE(expect_linked(p, "https-direct"));
  EXPECT_GE(asked.load(), 1) << "the records were built with the switch on";
  EXPECT_TRUE(connection_records().empty());
  store_diagnostics_switch(false);
}

TEST_F(TwoPeerTest, ForcedRelayFallbackOnTheAutoLadderTakesTheNextRung) {
  // ICE is made to fail at once; the Ice rung allows no relay fallback, so the ladder moves on.
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", "1"}};
  // A pause long enough for the hub to drop the previous rung's connections before the next
  // join (a shorter one lets a stale connection's "bye" reach the new rung).
  timings_.pause = 1s;
  ConnConfig c;
  auto p = connect(c, c);
  ASSERT_NO_FATAL_FAILURE(expect_linked(p, "https-direct"));
  ASSERT_EQ(p.sender->rung_outcomes.size(), 2u);
  EXPECT_EQ(p.sender->rung_outcomes[0].rung, "ice");
  EXPECT_FALSE(p.sender->rung_outcomes[0].err.empty());
  EXPECT_EQ(p.sender->rung_outcomes[1], (RungOutcome{"https", p.sender->rung_outcomes[1].ms, ""}));
  EXPECT_EQ(rung_keys(*p.receiver).back(), "https");
}

TEST_F(TwoPeerTest, AHubThatCannotBeDialedEndsTheLadderAtOnce) {
  // Every rung joins the same hub: one that refuses the connection is said at the first join,
  // not after each rung has failed alike with a pause between them.
  timings_.pause = 2s;
  ConnConfig c;
  c.peer_wait = 10s;
  const auto start = std::chrono::steady_clock::now();
  auto r = rt_.block_on(connect_session(c, "ws://127.0.0.1:9/ws", next_code(), sender_cert_, std::nullopt, 0, timings_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("signal dial")) << r.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the ladder walked on after the hub refused";
}

TEST_F(TwoPeerTest, ARefusedSasEndsTheSessionOnBothSides) {
  set_sas_confirm_mode(SecurityProfile::Paranoid);  // always asked; no handler installed
  ConnConfig c;
  c.transport = TransportKind::Https;
  c.no_fallback = true;
  const std::string code = next_code();
  auto p = connect(c, c, code);
  ASSERT_TRUE(p.sender && p.receiver);
  // Each side told the other that it requires verification.
  EXPECT_TRUE(p.sender->peer_requires_verify);
  EXPECT_TRUE(p.receiver->peer_requires_verify);
  auto gate_s = rt_.block_on(sas_gate(*p.sender, code));
  auto gate_r = rt_.block_on(sas_gate(*p.receiver, code));
  ASSERT_FALSE(gate_s);
  ASSERT_FALSE(gate_r);
  EXPECT_EQ(gate_s.error().text, sas_refusal_error(false));
  EXPECT_EQ(gate_r.error().text, sas_refusal_error(true));
  EXPECT_TRUE(gate_r.error().text.starts_with("aborted receive: no SAS confirmation handler"));
  // Both links end.
  auto ended = rt_.block_on([](transport::LinkPtr a, transport::LinkPtr b) -> asio::awaitable<bool> {
    co_await a->closed();
    co_await b->closed();
    co_return true;
  }(p.sender->link, p.receiver->link));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace nilvo::agent
