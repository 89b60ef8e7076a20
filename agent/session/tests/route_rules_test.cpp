// Route policy, ladder order, the settings read from the environment, the diagnostics log and
// the hosted-room signalling task.

#include "agent/session/connect.hpp"
#include "agent/session/diagnostics_log.hpp"
#include "agent/session/ladder.hpp"
#include "agent/session/quic_connect.hpp"
#include "agent/session/routes.hpp"
#include "nat/handshake.hpp"
#include "agent/session/session_signal_task.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using signal_server::testing::ScopedEnv;

std::vector<BondInterface> one_interface(const std::vector<boost::asio::ip::address>&) {
  return {BondInterface{make_address("10.0.0.5"), "eth0", 2}};
}
std::vector<BondInterface> two_interfaces(const std::vector<boost::asio::ip::address>&) {
  return {BondInterface{make_address("10.0.0.5"), "eth0", 2}, BondInterface{make_address("10.1.0.5"), std::nullopt, std::nullopt}};
}
std::vector<BondInterface> none(const std::vector<boost::asio::ip::address>&) { return {}; }

TEST(RoutePolicy, ShapesAndLadders) {
  ::unsetenv("NILVO_AUTO_HTTPS_BUDGET_MS");
  using S = RoutePlan::Shape;
  auto plan = [](ConnConfig c, std::uint8_t role = 0) {
    auto p = plan_route(std::move(c), role, InterfaceResolver(none));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p.value_or(RoutePlan{});
  };
  ConnConfig lan;
  lan.lan = true;
  lan.transport = TransportKind::Https;
  lan.force_turn = true;
  EXPECT_EQ(plan(lan).shape, S::Lan);

  ConnConfig automatic;
  auto p = plan(automatic);
  EXPECT_EQ(p.shape, S::Ladder);
  EXPECT_EQ(p.ladder.label, "auto");
  EXPECT_EQ(p.ladder.rungs, (std::vector<Rung>{Rung::Ice, Rung::HttpsDirect, Rung::HttpsRelay, Rung::WsRelay}));
  EXPECT_EQ(p.ladder.https_budget, std::optional(8000ms));
  automatic.no_fallback = true;
  EXPECT_EQ(plan(automatic).ladder.rungs, (std::vector<Rung>{Rung::Ice, Rung::HttpsDirect}));
  automatic.force_turn = true;
  EXPECT_EQ(plan(automatic).ladder.rungs, (std::vector<Rung>{Rung::Ice}));
  automatic.relay = true;
  p = plan(automatic);
  EXPECT_EQ(p.shape, S::QuicOnly);
  EXPECT_FALSE(p.config.no_fallback);

  ConnConfig mc;
  mc.multiconnect = true;
  runtime::EventRecorder recorder;
  p = plan(mc);
  EXPECT_EQ(recorder.text(),
            "[multiconnect] transport 'auto' can't choose a bonding mode; using QUIC\n");
  EXPECT_EQ(p.shape, S::QuicOnly);
  EXPECT_EQ(p.config.transport, TransportKind::Quic);

  ConnConfig https;
  https.transport = TransportKind::Https;
  p = plan(https);
  EXPECT_EQ(p.ladder.label, "https");
  EXPECT_EQ(p.ladder.rungs, (std::vector<Rung>{Rung::HttpsDirect, Rung::HttpsRelay, Rung::WsRelay}));
  EXPECT_EQ(p.ladder.https_budget, std::optional<std::chrono::milliseconds>(5000ms));
  https.no_fallback = true;
  EXPECT_EQ(plan(https).ladder.rungs, (std::vector<Rung>{Rung::HttpsDirect}));
  https.relay = true;
  EXPECT_EQ(plan(https).ladder.rungs, (std::vector<Rung>{Rung::HttpsRelay, Rung::WsRelay}));
  https.force_turn = true;
  auto refused = plan_route(https, 0, InterfaceResolver(none));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport — switch the "
            "transport setting to UDP, or pick another connection policy");
}

// The paranoid profile stays off every relay: the ladders lose their relay rungs, a QUIC link its
// fallback, and what the side takes (told to the peer) holds no relay; --relay and --force-turn
// ask for one and are refused before anything is sent.
TEST(RoutePolicy, OffRelaysAndWhatEachShapeTakes) {
  ::unsetenv("NILVO_AUTO_HTTPS_BUDGET_MS");
  using Keys = std::vector<std::string>;
  struct Case {
    std::string what;
    ConnConfig config;
    std::vector<Rung> rungs;  // the ladder's; empty for the QUIC-only shape
    Keys routes;
    std::string forced;
  };
  const auto with = [](auto set) {
    ConnConfig c;
    set(c);
    return c;
  };
  const std::vector<Case> cases{
      {"auto", {}, {Rung::Ice, Rung::HttpsDirect, Rung::HttpsRelay, Rung::WsRelay},
       {"ice", "turn", "https", "https-relay", "relay"}, ""},
      {"auto, paranoid", with([](ConnConfig& c) { c.off_relays = true; }), {Rung::Ice, Rung::HttpsDirect}, {"ice", "https"}, ""},
      {"auto, no fallback", with([](ConnConfig& c) { c.no_fallback = true; }), {Rung::Ice, Rung::HttpsDirect},
       {"ice", "turn", "https"}, ""},
      {"auto, force-turn", with([](ConnConfig& c) { c.force_turn = true; }), {Rung::Ice}, {"turn"}, ""},
      {"auto, relay", with([](ConnConfig& c) { c.relay = true; }), {}, {"relay"}, ""},
      {"quic", with([](ConnConfig& c) { c.transport = TransportKind::Quic; }), {}, {"ice", "turn", "relay"}, "quic"},
      {"quic, paranoid", with([](ConnConfig& c) { c.transport = TransportKind::Quic; c.off_relays = true; }), {}, {"ice"}, "quic"},
      {"multiconnect (QUIC, not forced)", with([](ConnConfig& c) { c.multiconnect = true; }), {}, {"ice", "turn", "relay"}, ""},
      {"https", with([](ConnConfig& c) { c.transport = TransportKind::Https; }),
       {Rung::HttpsDirect, Rung::HttpsRelay, Rung::WsRelay}, {"https", "https-relay", "relay"}, "https"},
      {"https, paranoid", with([](ConnConfig& c) { c.transport = TransportKind::Https; c.off_relays = true; }),
       {Rung::HttpsDirect}, {"https"}, "https"},
  };
  runtime::EventRecorder quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = plan_route(c.config, 0, InterfaceResolver(none));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->ladder.rungs, c.rungs);
    EXPECT_EQ(p->shape, c.rungs.empty() ? RoutePlan::Shape::QuicOnly : RoutePlan::Shape::Ladder);
    EXPECT_EQ(p->offer.routes, c.routes);
    EXPECT_EQ(p->offer.forced, c.forced);
    if (!c.rungs.empty()) {
      EXPECT_EQ(p->ladder.offer, std::optional(p->offer));
    }
    if (c.config.off_relays) {
      EXPECT_TRUE(p->config.no_fallback);
    }
  }
  ConnConfig paranoid;
  paranoid.off_relays = true;
  paranoid.relay = true;
  auto refused = plan_route(paranoid, 1, InterfaceResolver(none));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the paranoid security profile stays off relays, and --relay forces the hub's relay: use one of the two");
  paranoid.relay = false;
  paranoid.force_turn = true;
  refused = plan_route(paranoid, 0, InterfaceResolver(none));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the paranoid security profile stays off relays, and --force-turn forces the TURN relay: use one of the two");
}

// Where two offers meet, and the verdicts the judges give on a peer's commitment.
TEST(RouteMeeting, RungsBothTakeOrTheRefusalOfBoth) {
  using signal::RouteOffer;
  const RouteOffer automatic{{"ice", "turn", "https", "https-relay", "relay"}, ""};
  const RouteOffer relay_only{{"relay"}, ""};
  const RouteOffer paranoid{{"ice", "https"}, ""};
  const RouteOffer turn_only{{"turn"}, ""};
  const RouteOffer https{{"https", "https-relay", "relay"}, "https"};
  const RouteOffer quic{{"ice", "turn", "relay"}, "quic"};
  struct Case {
    std::string what;
    RouteOffer own, peer;
    std::vector<Rung> rungs;
    std::string refusal;  // empty: they meet
  } cases[] = {
      {"auto, relay", automatic, relay_only, {Rung::WsRelay}, ""},
      {"auto, https", automatic, https, {Rung::HttpsDirect, Rung::HttpsRelay, Rung::WsRelay}, ""},
      {"paranoid, auto: ICE directly", paranoid, automatic, {Rung::Ice, Rung::HttpsDirect}, ""},
      {"turn only, auto: ICE through TURN", turn_only, automatic, {Rung::Ice}, ""},
      {"quic, https", quic, https, {},
       "the peer forces another transport, HTTPS (TCP), and this side QUIC (UDP) \xE2\x80\x94 a forced transport "
       "must match on both peers (choose the same on both, or auto)"},
      {"paranoid, relay", paranoid, relay_only, {},
       "the receiver takes only the hub's relay (--relay), and this side stays off relays (--security-profile "
       "paranoid): no route is open to both \xE2\x80\x94 try another --security-profile here, or without --relay there"},
      {"paranoid, turn only", paranoid, turn_only, {},
       "the receiver takes only TURN (--force-turn), and this side stays off relays (--security-profile paranoid): "
       "no route is open to both \xE2\x80\x94 try another --security-profile here, or without --force-turn there"},
      {"https, turn only", https, turn_only, {},
       "the receiver takes only TURN (--force-turn), and this side forces HTTPS (--transport https): no route is "
       "open to both \xE2\x80\x94 try --transport auto here, or without --force-turn there"},
      {"auto, a peer that refused itself", automatic, RouteOffer{{}, ""}, {},
       "the receiver refused its own connection settings (its output says why), so no route is open to both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = meet_routes(c.own, c.peer, 0);
    EXPECT_EQ(m.rungs, c.rungs);
    EXPECT_EQ(m.refusal.value_or(""), c.refusal);
    // Both sides reach the same rungs.
    EXPECT_EQ(meet_routes(c.peer, c.own, 1).rungs, c.rungs);
  }

  using Kind = signal::CommitVerdict::Kind;
  const auto commit = [](std::optional<RouteOffer> offer, std::optional<std::string> phase = std::nullopt) {
    signal::event::SasCommit c;
    c.offer = std::move(offer);
    if (phase) c.phase = signal::event::Phase{*phase, 1};
    return c;
  };
  // A ladder rung: an older build is taken as it is; a peer that does not take the rung ends it
  // (and is remembered for the walk); one that leaves nothing open ends it with the refusal.
  auto heard = std::make_shared<HeardRoutes>();
  auto ice = rung_judge(automatic, Rung::Ice, 0, heard);
  EXPECT_EQ(ice(commit(std::nullopt)).kind, Kind::Take);
  EXPECT_FALSE(heard->get());
  auto v = ice(commit(relay_only));
  EXPECT_EQ(v.kind, Kind::Refuse);
  EXPECT_EQ(v.text, kRungNotTaken);
  EXPECT_EQ(heard->get(), std::optional(relay_only));
  v = rung_judge(paranoid, Rung::Ice, 0, heard)(commit(relay_only));
  EXPECT_EQ(v.kind, Kind::Refuse);
  EXPECT_TRUE(nat::is_route_refusal(v.text)) << v.text;
  v = rung_judge(automatic, Rung::Ice, 0, heard)(commit(paranoid));
  EXPECT_EQ(v.kind, Kind::Take);
  EXPECT_FALSE(v.relay);
  EXPECT_FALSE(v.turn);  // no relay candidates for a peer that stays off relays
  // A QUIC-only side passes over the rungs of a walking peer that it does not take, and on the
  // relay rung takes nothing but the relay.
  auto only = quic_only_judge(relay_only, 1);
  EXPECT_EQ(only(commit(automatic, "ice")).kind, Kind::Wait);
  EXPECT_EQ(only(commit(automatic, "https")).kind, Kind::Wait);
  v = only(commit(automatic, "relay"));
  EXPECT_EQ(v.kind, Kind::Take);
  EXPECT_FALSE(v.ice);
  EXPECT_EQ(only(commit(paranoid, "ice")).kind, Kind::Refuse);
  v = quic_only_judge(quic, 1)(commit(automatic, "ice"));
  EXPECT_EQ(v.kind, Kind::Take);
  EXPECT_TRUE(v.ice);
  EXPECT_TRUE(v.relay);
}

TEST(RoutePolicy, HttpsMulticonnectInterfaces) {
  ConnConfig c;
  c.transport = TransportKind::Https;
  c.multiconnect = true;
  // Receiver: no resolution, no line.
  runtime::EventRecorder recorder;
  auto p = plan_route(c, 1, InterfaceResolver(two_interfaces));
  EXPECT_EQ(recorder.text(), "");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ladder.interfaces.empty());

  recorder.clear();
  p = plan_route(c, 0, InterfaceResolver(one_interface));
  EXPECT_EQ(recorder.text(),
            "[multiconnect] only 1 usable interface(s) resolved — bonding needs ≥2 separate links "
            "to help; continuing on the available one(s)\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ladder.interfaces.size(), 1u);

  recorder.clear();
  p = plan_route(c, 0, InterfaceResolver(two_interfaces));
  EXPECT_EQ(recorder.text(),
            "[multiconnect] bonding 2 interfaces: 10.0.0.5 [eth0 if#2], 10.1.0.5 [?]\n");

  c.interfaces = {make_address("192.0.2.7"), make_address("2001:db8::7")};
  p = plan_route(c, 0, InterfaceResolver(none));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "multiconnect: none of the requested interfaces [192.0.2.7, 2001:db8::7] are usable local "
            "addresses right now — run `nilvo interfaces` to see what's available");
}

TEST(Ladder, WalkOrderPromotesThePreviousRoute) {
  Ladder full{{Rung::Ice, Rung::HttpsDirect, Rung::HttpsRelay, Rung::WsRelay}, "auto", {}, std::nullopt, std::nullopt, false};
  ::unsetenv("NILVO_RECONNECT_FIRST_RUNG");
  EXPECT_EQ(walk_order(full, Rung::HttpsRelay, true),
            (std::vector<Rung>{Rung::HttpsRelay, Rung::Ice, Rung::HttpsDirect, Rung::WsRelay}));
  EXPECT_EQ(walk_order(full, Rung::WsRelay, true), full.rungs);
  EXPECT_EQ(walk_order(full, Rung::Ice, true), full.rungs);
  EXPECT_EQ(walk_order(full, Rung::HttpsRelay, false), full.rungs);
  EXPECT_EQ(walk_order(full, std::nullopt, true), full.rungs);
  Ladder https{{Rung::HttpsDirect}, "https", {}, std::nullopt, std::nullopt, false};
  EXPECT_EQ(walk_order(https, Rung::Ice, true), https.rungs);
  {
    ScopedEnv env{{"NILVO_RECONNECT_FIRST_RUNG", " 0 "}};
    EXPECT_EQ(walk_order(full, Rung::HttpsRelay, true), full.rungs);
  }
  {
    ScopedEnv env{{"NILVO_RECONNECT_FIRST_RUNG", "00"}};
    EXPECT_EQ(walk_order(full, Rung::HttpsRelay, true).front(), Rung::HttpsRelay);
  }
}

TEST(Diagnostics, KeepsTheNewest2048AndEmptiesWhenSwitchedOff) {
  store_diagnostics_switch(true);
  for (std::uint64_t i = 0; i < 2049; ++i) {
    ConnectionRecord r;
    r.at = i;
    record_connection(std::move(r));
  }
  auto all = connection_records();
  ASSERT_EQ(all.size(), 2048u);
  EXPECT_EQ(all.front().at, 1u);
  EXPECT_EQ(all.back().at, 2048u);
  store_diagnostics_switch(false);
  EXPECT_TRUE(connection_records().empty());
}

TEST(SessionSignalTask, StartRuleRetriesAndStopsWhenAborted) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  SessionLink direct;
  SessionLink relayed;
  relayed.relayed = true;
  EXPECT_FALSE(start_session_signal_task(rt.executor(), relayed, "ws://127.0.0.1:1/ws", "ROOM"));
  EXPECT_FALSE(start_session_signal_task(rt.executor(), direct, "ws://127.0.0.1:1/ws", "t#bob"));

  // A "hub" that counts connection attempts and closes each one at once.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<int> attempts{0};
  std::atomic<bool> stop{false};
  std::thread counter([&] {
    for (;;) {
      boost::system::error_code ec;
      auto s = acceptor.accept(ec);
      if (ec || stop) return;
      attempts++;
    }
  });
  rt.start();
  auto task = start_session_signal_task(rt.executor(), direct,
                                        "ws://127.0.0.1:" + std::to_string(port) + "/ws", "t");
  ASSERT_TRUE(task);
  std::this_thread::sleep_for(1300ms);
  task->abort();
  auto joined = rt.block_on(task->join());
  EXPECT_FALSE(joined);  // aborted
  const int seen = attempts;
  EXPECT_GE(seen, 2);
  EXPECT_LE(seen, 4);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(attempts.load(), seen);  // no attempt after the abort
  stop = true;
  boost::asio::ip::tcp::socket wake(io);
  boost::system::error_code ec;
  wake.connect({make_address("127.0.0.1"), port}, ec);
  counter.join();
}

}  // namespace
}  // namespace nilvo::agent
