// The hub's rendezvous sessions against a real hub on loopback.
#include "signal-server/tests/support/hub_fixture.hpp"
#include "signal-server/rendezvous/registry.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nilvo::signal_server {
namespace {

using namespace std::chrono_literals;
using testing::join_text;
using testing::TestHub;
using testing::WsClient;

std::string peer_joined(const std::string& code) { return testing::peer_joined_text(code); }
std::string error_of(const std::string& code, const std::string& msg) {
  return R"({"type":"error","code":")" + code + R"(","payload":{"message":")" + msg + "\"}}";
}

// The hub's session count reaches `n` within 3 s.
bool conns_reach(TestHub& hub, std::uint64_t n) {
  for (int i = 0; i < 300 && hub.state().conn_count.load() != n; ++i) std::this_thread::sleep_for(10ms);
  return hub.state().conn_count.load() == n;
}

// How many of `clients` the hub has closed, each told it was busy (for a newcomer's place).
int closed_as_busy(const std::vector<std::unique_ptr<WsClient>>& clients) {
  int told = 0;
  for (const auto& c : clients) {
    if (!c->closed(20ms)) continue;
    EXPECT_EQ(c->next_text(0ms), error_of("", "server busy: connection limit reached")) << "a closed session is told why";
    ++told;
  }
  return told;
}

// A sender and a receiver joined under `code`, each having seen its peerJoined.
struct Pair : testing::JoinedPair {
  Pair(std::uint16_t port, const std::string& code, const std::string& src_s = "127.0.0.1",
       const std::string& src_r = "127.0.0.1")
      : JoinedPair(port, code, src_s, src_r) {
    EXPECT_TRUE(joined) << code;
  }
};

TEST(HubSession, PairsByCodeAndHandlesThirdJoinerAndRejoin) {
  TestHub hub;
  Pair p(hub.port(), "abc");
  EXPECT_FALSE(p.sender.next_text(100ms)) << "exactly one peerJoined";

  WsClient third(hub.port());
  third.send(join_text("abc", "sender"));
  EXPECT_EQ(third.next_text(), error_of("abc", "this code is already in use"));
  EXPECT_TRUE(third.closed());

  // The first pair is undisturbed.
  p.sender.send(R"({"type":"candidate","code":"abc","payload":{"candidate":"c1"}})");
  EXPECT_EQ(p.receiver.next_text(), R"({"type":"candidate","code":"abc","payload":{"candidate":"c1"}})");

  // The receiver leaves: the sender gets bye; a new receiver completes the room again.
  p.receiver.close();
  EXPECT_EQ(p.sender.next_text(), R"({"type":"bye","code":"abc"})");
  WsClient again(hub.port());
  again.send(join_text("abc", "receiver"));
  EXPECT_EQ(again.next_text(), peer_joined("abc"));
  EXPECT_EQ(p.sender.next_text(), peer_joined("abc"));
}

TEST(HubSession, ForwardsEveryPeerMessageByteExact) {
  TestHub hub;
  Pair p(hub.port(), "fw");
  const std::vector<std::string> texts = {
      R"({"type":"offer","code":"fw","role":"sender","payload":{"ufrag":"u","pwd":"p","fingerprint":"f","transport":"https"}})",
      R"({ "type" : "answer", "code":"fw","payload":{"ufrag":"u","pwd":"p","fingerprint":"f"} , "x": [1,2] })",
      R"({"type":"candidate","code":"fw","payload":{"candidate":"a b c \u00e9"}})",
      R"({"type":"fingerprint","code":"other-code","payload":{"fingerprint":"AA:BB"}})",
      R"({"type":"sasCommit","code":"fw","payload":{"commit":"x"}})",
      R"({"type":"relayData","code":"fw","payload":{"data":"AAEC"}})",
  };
  for (const auto& t : texts) p.sender.send(t);
  for (const auto& t : texts) EXPECT_EQ(p.receiver.next_text(), t);
  // And the other way round, with binary relay data.
  p.receiver.send_binary(std::string("\x00\x01\xff", 3));
  auto bin = p.sender.next();
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->data, std::string("\x00\x01\xff", 3));
  // The registry kept the offer's intent, then the relay.
  // Messages the hub only sends, and stats, are not forwarded.
  p.sender.send(R"({"type":"peerJoined","code":"fw"})");
  p.sender.send(R"({"type":"stats","code":"fw","payload":{"transport":"quic-direct","bytes":5}})");
  EXPECT_FALSE(p.receiver.next_text(200ms));
  // bye: the peer gets it unchanged and then the hub's own bye.
  p.sender.send(R"({"type":"bye","code":"fw","payload":{"reason":"done"}})");
  EXPECT_EQ(p.receiver.next_text(), R"({"type":"bye","code":"fw","payload":{"reason":"done"}})");
  EXPECT_EQ(p.receiver.next_text(), R"({"type":"bye","code":"fw"})");
  EXPECT_TRUE(p.sender.closed());
}

// The rows the hub hands to its history, kept for the test.
class RecordedHistory final : public HistorySink {
 public:
  void insert_session_row(LiveSessionEntry entry) override {
    std::lock_guard lock(mutex_);
    rows_.push_back(std::move(entry));
  }
  std::vector<LiveSessionEntry> rows() {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  std::mutex mutex_;
  std::vector<LiveSessionEntry> rows_;
};

// What a session reports of its transfer counts only once it joined a room (a transfer's usage
// report joins a room of its own, alone): sessions that never joined leave no row, whatever
// they sent; a joined one's report counts while its values are in range.
TEST(HubSession, OnlyJoinedSessionsReportWhatTheyMoved) {
  auto history = std::make_shared<RecordedHistory>();
  HubServices services;
  services.history = history;
  TestHub hub(TestHub::test_config(), std::move(services));
  const std::string made_up = R"({"type":"stats","code":"","payload":{"transport":"made-up-transport","bytes":4611686018427387904}})";
  for (int i = 0; i < 30; ++i) {
    WsClient c(hub.port());
    c.send(made_up);
    c.send(R"({"type":"stats","code":"","payload":{"transport":"quic-direct","bytes":5}})");
    c.close();
  }
  {
    WsClient alone(hub.port());
    alone.send(join_text("alone", "sender"));
    alone.send(R"({"type":"stats","code":"alone","payload":{"transport":"quic-direct","bytes":5}})");
    // A name no client reports is dropped whole, however well formed.
    alone.send(R"({"type":"stats","code":"alone","payload":{"transport":"made-up-transport","bytes":3}})");
    alone.close();
  }
  {
    Pair p(hub.port(), "both");
    p.sender.send(R"({"type":"stats","code":"both","payload":{"transport":"quic-direct","bytes":1000}})");
    p.sender.send(made_up);  // more bytes than any history keeps: dropped whole
    p.sender.send(R"({"type":"stats","code":"both","payload":{"transport":"Quic Direct!","bytes":7}})");
    p.receiver.send(R"({"type":"stats","code":"both","payload":{"transport":"quic-direct","bytes":1000}})");
    p.receiver.close();
    EXPECT_EQ(p.sender.next_text(), R"({"type":"bye","code":"both"})");
    p.sender.close();
  }
  const auto none_live = [&] {
    std::lock_guard g(hub.state().live_lock);
    return hub.state().live_sessions.empty();
  };
  ASSERT_TRUE(testkit::eventually([&] { return history->rows().size() >= 3 && none_live(); })) << history->rows().size();
  std::map<std::string, LiveSessionEntry> by_room;
  for (const auto& row : history->rows()) {
    ASSERT_TRUE(row.role) << "a session that never joined leaves no row (transport "
                          << row.transport.value_or("none") << ", " << row.bytes << " bytes)";
    by_room[row.code.value_or("") + "/" + *row.role] = row;
  }
  ASSERT_EQ(by_room.size(), 3u);
  EXPECT_EQ(by_room["alone/sender"].transport, "quic-direct");
  EXPECT_EQ(by_room["alone/sender"].bytes, 5u);
  EXPECT_EQ(by_room["both/sender"].transport, "quic-direct");
  EXPECT_EQ(by_room["both/sender"].bytes, 1000u);
  EXPECT_EQ(by_room["both/receiver"].transport, "quic-direct");
  EXPECT_EQ(by_room["both/receiver"].bytes, 1000u);
}

TEST(HubSession, RegistryKeepsIntentStatsAndClientInfo) {
  TestHub hub;
  WsClient s(hub.port());
  s.send(join_text("reg", "sender", R"(,"appVersion":"0.27.2","platform":"windows","sigRev":1,"wireRev":2)"));
  s.send(R"({"type":"offer","code":"reg","payload":{"ufrag":"u","pwd":"p","fingerprint":"f","transport":"https"}})");
  s.send(R"({"type":"stats","code":"reg","payload":{"bytes":1048576,"rungs":[{"rung":"quic-direct-and-more-than-24","ms":5000000000,"err":"x"},{"rung":"b"}]}})");
  s.send(R"({"type":"stats","code":"reg","payload":{"transport":null,"bytes":7}})");  // ignored whole
  std::optional<LiveSessionEntry> e;
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard g(hub.state().live_lock);
    for (const auto& [id, entry] : hub.state().live_sessions) {
      if (entry.rungs) e = entry;
    }
    if (e) break;
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->transport, "https-intent");
  EXPECT_EQ(e->bytes, 1048576u);
  ASSERT_EQ(e->rungs->size(), 2u);
  EXPECT_EQ((*e->rungs)[0].rung, "quic-direct-and-more-tha");
  EXPECT_EQ((*e->rungs)[0].ms, 4294967295u);
  EXPECT_EQ(e->app_version, "0.27.2");
  EXPECT_EQ(e->platform, "windows");
  EXPECT_EQ(e->sig_rev, 1u);
  EXPECT_EQ(e->wire_rev, 2u);
  EXPECT_EQ(e->role, "sender");
  EXPECT_EQ(e->plan, "unknown");
  EXPECT_EQ(e->ip, "127.0.0.1");
}

TEST(HubSession, FanOutLobbySendsEachReceiverToItsOwnSubRoom) {
  TestHub hub;
  const std::string assign(R"(\{"type":"assign","code":"lob","payload":\{"room":"lob#[0-9a-f]{32}"\}\})");
  WsClient sender(hub.port());
  sender.send(join_text("lob", "sender", R"(,"allowFanout":true)"));
  // The lobby must be open before the receivers come (a receiver waiting first is moved, not ended).
  auto lobby_open = [&] {
    std::lock_guard g(hub.state().live_lock);
    for (auto& [id, e] : hub.state().live_sessions) {
      if (e.role == "sender") return true;
    }
    return false;
  };
  for (int i = 0; i < 300 && !lobby_open(); ++i) std::this_thread::sleep_for(10ms);
  std::string rooms[2];
  for (int i = 0; i < 2; ++i) {
    WsClient r(hub.port());
    r.send(join_text("lob", "receiver"));
    auto to_sender = sender.next_text();
    auto to_receiver = r.next_text();
    ASSERT_TRUE(to_sender && to_receiver);
    EXPECT_TRUE(testkit::regex_matches(*to_receiver, assign)) << *to_receiver;
    EXPECT_EQ(to_sender, to_receiver);
    EXPECT_TRUE(r.closed());
    rooms[i] = *to_receiver;
  }
  EXPECT_NE(rooms[0], rooms[1]);

  // A receiver waiting first: both get the same assignment, nobody gets peerJoined.
  WsClient early(hub.port());
  early.send(join_text("lob2", "receiver"));
  WsClient fan(hub.port());
  fan.send(join_text("lob2", "sender", R"(,"allowFanout":true)"));
  auto a = early.next_text();
  auto b = fan.next_text();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->find("lob2#"), std::string::npos);
  EXPECT_FALSE(fan.next_text(200ms));
}

TEST(HubSession, JoinRefusalsAndBadFramesLeaveOthersServed) {
  TestHub hub;
  Pair p(hub.port(), "keep");

  WsClient c(hub.port());
  c.send("not json at all");
  c.send(R"({"type":"nope","code":""})");
  c.send(R"({"code":"x"})");
  c.send(R"({"type":"relayData","code":"x","payload":{}})");  // not joined: dropped
  c.send(R"({"type":"join","code":"norole","payload":{"code":"norole","role":"sender"}})");  // no role: ignored
  EXPECT_FALSE(c.next_text(200ms));
  EXPECT_EQ(hub.state().bad_messages.load(), 3u);
  c.send(join_text("j1", "sender"));
  c.send(join_text("j2", "sender"));
  EXPECT_EQ(c.next_text(), error_of("j2", "already joined"));
  EXPECT_TRUE(c.closed());

  WsClient longcode(hub.port());
  longcode.send(join_text(std::string(129, 'A'), "sender"));
  EXPECT_EQ(longcode.next_text(), error_of("", "code too long"));
  EXPECT_TRUE(longcode.closed());
  WsClient exact(hub.port());
  exact.send(join_text(std::string(128, 'B'), "sender"));
  EXPECT_FALSE(exact.next_text(200ms)) << "128 bytes are allowed";

  WsClient big(hub.port());
  big.send(std::string(70000, ' '));
  EXPECT_TRUE(big.closed());

  // The pair still works.
  p.receiver.send(R"({"type":"candidate","code":"keep","payload":{"candidate":"z"}})");
  EXPECT_EQ(p.sender.next_text(), R"({"type":"candidate","code":"keep","payload":{"candidate":"z"}})");
}

TEST(HubSession, KeepAlivePingIsAnsweredAndIdleSessionStays) {
  TestHub hub;
  Pair p(hub.port(), "ka");
  p.sender.ping();
  EXPECT_FALSE(p.sender.next(300ms));
  EXPECT_TRUE(p.sender.got_pong());
  p.sender.send(R"({"type":"candidate","code":"ka","payload":{}})");
  EXPECT_TRUE(p.receiver.next_text());
}

TEST(HubSession, PerAddressAndTotalConnectionCaps) {
  auto cfg = TestHub::test_config();
  cfg.max_conns_per_ip = 2;
  cfg.max_conns = 4;
  TestHub hub(cfg);
  const auto busy = error_of("", "server busy: connection limit reached");
  WsClient a1(hub.port(), "127.0.0.5"), a2(hub.port(), "127.0.0.5");
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_FALSE(a2.next_text(200ms));
  WsClient a3(hub.port(), "127.0.0.5");
  ASSERT_TRUE(a3.ok()) << "the handshake still succeeds";
  EXPECT_EQ(a3.next_text(), busy);
  EXPECT_TRUE(a3.closed());
  WsClient b1(hub.port(), "127.0.0.6"), b2(hub.port(), "127.0.0.6");
  EXPECT_FALSE(b2.next_text(200ms));
  WsClient c1(hub.port(), "127.0.0.7");
  EXPECT_EQ(c1.next_text(), busy) << "total cap of 4";
  a1.close();
  ASSERT_TRUE(conns_reach(hub, 3)) << "a1's slot is released";
  {
    // Another address takes the freed slot (no refusal arrives) and gives it back on close.
    WsClient other(hub.port(), "127.0.0.1");
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other.next_text(200ms));
    EXPECT_EQ(hub.state().conn_count.load(), 4u);
  }
  ASSERT_TRUE(conns_reach(hub, 3));
  WsClient a4(hub.port(), "127.0.0.5");
  EXPECT_FALSE(a4.next_text(200ms)) << "a slot was released";
  {
    std::lock_guard g(hub.state().per_ip_lock);
    EXPECT_EQ(hub.state().per_ip_conns.count(boost::asio::ip::make_address("127.0.0.7")), 0u);
  }
}

// A client that never answers the hub's closing handshake (refused at the cap, or its session
// ended by the hub) is dropped within a moment, not after the whole handshake time-out: at the
// cap every refused connection would otherwise hold a descriptor and its buffers for 30 s.
TEST(HubSession, ClientsThatNeverAnswerTheCloseAreDroppedSoon) {
  auto cfg = TestHub::test_config();
  cfg.max_conns = 1;
  TestHub hub(cfg);
  // Not read from: a pending read would answer the hub's close for it.
  WsClient admitted(hub.port(), "127.0.0.8");
  ASSERT_TRUE(admitted.ok());
  ASSERT_TRUE(conns_reach(hub, 1)) << "the first client holds the one slot";

  WsClient refused(hub.port(), "127.0.0.9");
  ASSERT_TRUE(refused.ok());
  auto at = std::chrono::steady_clock::now();
  EXPECT_TRUE(refused.hung_up_unanswered(5s)) << "refused at the cap";
  EXPECT_LT(std::chrono::steady_clock::now() - at, 3s);

  admitted.send(join_text(std::string(129, 'C'), "sender"));  // ended by the hub
  at = std::chrono::steady_clock::now();
  EXPECT_TRUE(admitted.hung_up_unanswered(5s)) << "session ended by the hub";
  EXPECT_LT(std::chrono::steady_clock::now() - at, 3s);

  // The admitted session's slot came back: the next client is served.
  ASSERT_TRUE(conns_reach(hub, 0));
  WsClient next(hub.port());
  next.send(join_text("after", "sender"));
  EXPECT_FALSE(next.next_text(200ms)) << "admitted: no busy frame";
}

// Sockets that upgrade and never join take at most their share: once the hub is full and more
// than half of it is join-less, a new pair takes the places of the oldest join-less sockets
// (join-less for 2 s or more; told busy) and pairs at once. The others are closed at the join
// deadline; the pair, joined, stays past its own.
TEST(HubSession, JoinlessSocketsYieldToNewPairsAndEndAtTheJoinDeadline) {
  auto cfg = TestHub::test_config();
  cfg.max_conns = 24;
  cfg.max_conns_per_ip = 8;
  cfg.join_deadline_secs = 4;
  TestHub hub(cfg);
  const auto busy = error_of("", "server busy: connection limit reached");
  const auto flooded = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<WsClient>> flood;
  for (int a = 1; a <= 3; ++a) {
    for (int i = 0; i < 8; ++i) {
      flood.push_back(std::make_unique<WsClient>(hub.port(), "127.0.1." + std::to_string(a)));
      ASSERT_TRUE(flood.back()->ok());
    }
  }
  ASSERT_TRUE(conns_reach(hub, 24)) << "the flood fills the hub";
  {
    WsClient early(hub.port(), "127.0.2.1");
    EXPECT_EQ(early.next_text(), busy) << "sockets join-less for less than 2 s keep their places";
  }

  std::this_thread::sleep_for(flooded + 2200ms - std::chrono::steady_clock::now());
  const auto asked = std::chrono::steady_clock::now();
  Pair pair(hub.port(), "fresh", "127.0.3.1", "127.0.3.2");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "a new pair during the flood";
  const auto paired = std::chrono::steady_clock::now();

  EXPECT_EQ(closed_as_busy(flood), 2) << "one place for each side of the pair";

  // The rest are closed at their deadline, 4 s after they opened: also one that never answers
  // the hub's closing handshake (as no attacker does).
  EXPECT_TRUE(flood.back()->hung_up_unanswered(std::chrono::duration_cast<std::chrono::milliseconds>(
      flooded + 6500ms - std::chrono::steady_clock::now())));
  flood.pop_back();
  for (auto& c : flood) {
    EXPECT_TRUE(c->closed(std::chrono::duration_cast<std::chrono::milliseconds>(flooded + 6s - std::chrono::steady_clock::now())));
  }
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_GE(closed_at - flooded, 3500ms);
  ASSERT_TRUE(conns_reach(hub, 2)) << "only the pair's places are held";

  std::this_thread::sleep_for(paired + 4500ms - std::chrono::steady_clock::now());
  const std::string hello = R"({"type":"candidate","code":"fresh","payload":{"candidate":"late"}})";
  pair.sender.send(hello);
  EXPECT_EQ(pair.receiver.next_text(), hello) << "joined sessions have no deadline";
}

// A hub full of rooms that nobody joins, one an address (each within its share of the cap), still
// takes a new pair: a newcomer takes the place of a session that has waited alone past the lone
// wait, of an address holding more than the newcomer's (told busy); sessions alone for less, a
// pair that has met and an address no heavier than the newcomer's keep theirs.
TEST(HubSession, LoneRoomsPastTheLoneWaitYieldToANewPair) {
  auto cfg = TestHub::test_config();
  cfg.max_conns = 12;
  cfg.max_conns_per_ip = 8;
  cfg.lone_wait_secs = 2;
  TestHub hub(cfg);
  const auto busy = error_of("", "server busy: connection limit reached");
  Pair met(hub.port(), "met", "127.0.4.3", "127.0.4.4");
  const auto filled = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<WsClient>> lone;
  for (int i = 0; i < 10; ++i) {
    lone.push_back(std::make_unique<WsClient>(hub.port(), "127.0.4." + std::to_string(10 + i)));
    lone.back()->send(join_text("lone" + std::to_string(i), "sender"));
  }
  ASSERT_TRUE(conns_reach(hub, 12)) << "the hub is full";
  for (auto& c : lone) EXPECT_FALSE(c->next_text(50ms)) << "joined, waiting";
  {
    WsClient early(hub.port(), "127.0.5.1");
    EXPECT_EQ(early.next_text(), busy) << "rooms alone for less than the lone wait keep their places";
  }

  std::this_thread::sleep_for(filled + 2200ms - std::chrono::steady_clock::now());
  Pair fresh(hub.port(), "fresh", "127.0.5.1", "127.0.5.2");
  EXPECT_EQ(closed_as_busy(lone), 2) << "one place for each side of the pair";
  const std::string hello = R"({"type":"candidate","code":"met","payload":{"candidate":"x"}})";
  met.sender.send(hello);
  EXPECT_EQ(met.receiver.next_text(), hello) << "a pair that has met is never taken apart";

  // Every address holds one session now: a newcomer of one of them takes nothing.
  ASSERT_TRUE(conns_reach(hub, 12));
  WsClient again(hub.port(), "127.0.5.1");
  EXPECT_EQ(again.next_text(), busy);
}

// However a few addresses renew their rooms (leave, join again at once, and take back any place
// that comes free), they cannot hold a full hub against a new pair: an address above its fair
// share of the cap (the cap over the addresses holding sessions, every session counted) gives a
// newcomer whose own address stays within it the room it has waiting alone longest, however
// short the wait. Pairs that have met keep their places, also those of an address above its share.
TEST(HubSession, AddressesAboveTheirShareYieldToANewPairHoweverTheyRenew) {
  auto cfg = TestHub::test_config();
  cfg.max_conns = 20;
  cfg.max_conns_per_ip = 8;
  TestHub hub(cfg);  // rooms wait alone their full minute before the lone wait lets them go
  Pair met(hub.port(), "met", "127.0.8.3", "127.0.8.4");
  std::vector<std::unique_ptr<Pair>> own;  // one address's pairs among itself: 6 places
  for (int i = 0; i < 3; ++i) own.push_back(std::make_unique<Pair>(hub.port(), "own" + std::to_string(i), "127.0.7.1", "127.0.7.1"));
  struct Room {
    std::string source, code;
    std::unique_ptr<WsClient> client;
  };
  std::vector<Room> rooms;  // two addresses, six lone rooms each
  auto open = [&](Room& r) {
    r.client = std::make_unique<WsClient>(hub.port(), r.source);
    r.client->send(join_text(r.code, "sender"));
    return !r.client->next_text(50ms);  // no busy frame: in
  };
  for (int i = 0; i < 12; ++i) {
    rooms.push_back(Room{i < 6 ? "127.0.7.2" : "127.0.7.3", "renewed" + std::to_string(i), nullptr});
    ASSERT_TRUE(open(rooms.back()));
  }
  ASSERT_TRUE(conns_reach(hub, 20)) << "the hub is full";

  std::mutex turn;  // one renewal round at a time, or the newcomers' attempt on the full hub
  std::atomic<bool> stop{false};
  std::atomic<int> taken_back{0};
  std::thread renewer([&] {
    for (std::size_t i = 0; !stop.load(); ++i) {
      {
        std::lock_guard lock(turn);
        Room& r = rooms[i % rooms.size()];
        const bool given_up = r.client->closed(5ms);  // its place went to a newcomer
        r.client->close();
        for (int t = 0; t < 200 && !given_up && hub.state().conn_count.load() >= 20; ++t) std::this_thread::sleep_for(10ms);
        open(r);
        // Any place that came free is taken back at once.
        Room extra{r.source, "extra" + std::to_string(i), nullptr};
        if (open(extra)) ++taken_back;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      t.join();
    }
  } joiner{renewer, stop};

  std::this_thread::sleep_for(600ms);  // several rounds
  std::unique_ptr<Pair> fresh;
  {
    std::lock_guard lock(turn);
    ASSERT_TRUE(conns_reach(hub, 20)) << "the renewing addresses hold the hub full";
    fresh = std::make_unique<Pair>(hub.port(), "fresh", "127.0.8.1", "127.0.8.2");
  }
  ASSERT_TRUE(fresh->joined) << "a new pair gets in beside the renewing addresses";
  std::this_thread::sleep_for(1s);  // more rounds, each trying to take places back
  const std::string hello = R"({"type":"candidate","code":"fresh","payload":{"candidate":"x"}})";
  fresh->sender.send(hello);
  EXPECT_EQ(fresh->receiver.next_text(), hello) << "the renewals took none of the pair's places";
  const std::vector<std::pair<std::string, Pair*>> pairs = {
      {"met", &met}, {"own0", own[0].get()}, {"own1", own[1].get()}, {"own2", own[2].get()}};
  for (const auto& [code, pair] : pairs) {
    const std::string text = R"({"type":"candidate","code":")" + code + R"(","payload":{"candidate":"y"}})";
    pair->sender.send(text);
    EXPECT_EQ(pair->receiver.next_text(), text) << code << ": a pair that has met is never taken apart";
  }
  EXPECT_EQ(taken_back.load(), 0) << "at the cap no renewing address gains a place";
  EXPECT_LE(hub.state().conn_count.load(), 20u);
}

// A signed-in session kept open for the user's tag events has no room to join: its tag
// subscription counts as its join. A signed-in session that subscribes to nothing is closed at
// the deadline all the same.
// Every bearer token is user "sub-1".
struct SignedIn final : BearerVerifier {
  bool require_auth() const override { return true; }
  boost::asio::awaitable<std::expected<TokenClaims, std::string>> verify(std::string) override {
    co_return TokenClaims{"sub-1", std::nullopt, std::nullopt};
  }
};

TEST(HubSession, ATagSubscriptionMeetsTheJoinDeadline) {
  struct QuietTags final : TagService {
    boost::asio::awaitable<bool> authorize_room(std::string, signal::Role, std::string) override { co_return false; }
    boost::asio::awaitable<std::vector<std::string>> replay(std::string) override { co_return std::vector<std::string>{}; }
  };
  auto cfg = TestHub::test_config();
  cfg.join_deadline_secs = 2;
  HubServices services;
  services.verifier = std::make_shared<SignedIn>();
  services.tags = std::make_shared<QuietTags>();
  TestHub hub(cfg, services);
  const std::map<std::string, std::string> token = {{"Authorization", "Bearer t"}};
  WsClient subscribed(hub.port(), "127.0.0.1", token), silent(hub.port(), "127.0.0.1", token);
  ASSERT_TRUE(subscribed.ok() && silent.ok());
  EXPECT_TRUE(subscribed.next_text()) << "limits";
  subscribed.send(R"({"type":"tagSub","code":""})");
  EXPECT_TRUE(silent.closed(4s)) << "join-less past its deadline";
  EXPECT_FALSE(subscribed.closed(1500ms)) << "subscribed: it stays";
}

// With sign-in required the hub checks a session's token again once 15 minutes have passed since
// the last check: a token now refused, or one whose subject is now empty, ends the session with
// "session expired — re-authenticate"; a session whose token stays valid ends after 12 hours
// with "session expired — reconnect". The hub's clock is virtual; it moves only while the hub
// has nothing to do.
TEST(HubSession, SignedInSessionsEndWhenTheTokenLapsesOrAfterTwelveHours) {
  struct Expiring final : BearerVerifier {
    std::string later_sub;  // what the checks after the first say; empty: refused
    bool refuse_later;
    std::atomic<int> calls{0};
    Expiring(std::string sub, bool refuse) : later_sub(std::move(sub)), refuse_later(refuse) {}
    bool require_auth() const override { return true; }
    boost::asio::awaitable<std::expected<TokenClaims, std::string>> verify(std::string) override {
      if (calls.fetch_add(1) == 0) co_return TokenClaims{"sub-1", std::nullopt, std::nullopt};
      if (refuse_later) co_return std::unexpected(std::string("token expired"));
      co_return TokenClaims{later_sub, std::nullopt, std::nullopt};
    }
  };
  struct Case {
    const char* name;
    std::string later_sub;
    bool refuse_later;
    std::string message;
    std::chrono::seconds after;  // the session ends within a minute (one tick) from here
  };
  const Case cases[] = {
      {"the verifier refuses the token", "", true, "session expired \u2014 re-authenticate", 15min},
      {"the subject is now empty", "", false, "session expired \u2014 re-authenticate", 15min},
      {"the token stays valid", "sub-1", false, "session expired \u2014 reconnect", 12h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<runtime::VirtualClock>();
    clock->set_settle(200ms);  // the client's handshake comes well within it
    auto cfg = TestHub::test_config();
    cfg.join_deadline_secs = 100000;  // a session that never joins stays for this test
    HubServices services;
    auto verifier = std::make_shared<Expiring>(c.later_sub, c.refuse_later);
    services.verifier = verifier;
    TestHub hub(cfg, services, clock);
    const auto start = clock->now();
    WsClient client(hub.port(), "127.0.0.1", {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.next_text()) << "limits";
    clock->set_settle(2ms);  // from here on only the hub speaks
    EXPECT_EQ(client.next_text(60s), error_of("", c.message));
    EXPECT_TRUE(client.closed());
    const auto waited = clock->now() - start;
    EXPECT_GE(waited, c.after);
    EXPECT_LT(waited, c.after + 61s);
    if (c.after == 15min) {
      EXPECT_EQ(verifier->calls.load(), 2) << "admission, then the one check after 15 minutes";
    }
  }
}

// A code that begins with "t#" is a tag room only on a hub with the tag service: there a member
// must be signed in and let in by the service, else "tag room not authorized" ends its session;
// elsewhere it is an ordinary room code.
TEST(HubSession, TagRoomsAdmitOnlyTheMembersTheTagServiceLetsIn) {
  struct Tags final : TagService {
    std::string allowed_code;
    explicit Tags(std::string code) : allowed_code(std::move(code)) {}
    boost::asio::awaitable<bool> authorize_room(std::string sub, signal::Role, std::string code) override {
      co_return sub == "sub-1" && code == allowed_code;
    }
    boost::asio::awaitable<std::vector<std::string>> replay(std::string) override { co_return std::vector<std::string>{}; }
  };
  struct Case {
    const char* name;
    bool signed_in;
    bool tag_service;
    const char* code;
    bool admitted;
  };
  const Case cases[] = {
      {"anonymous, hub with tags", false, true, "t#room", false},
      {"signed in, the service refuses", true, true, "t#other", false},
      {"signed in, the service lets in", true, true, "t#room", true},
      {"anonymous, hub without tags", false, false, "t#room", true},
      {"signed in, hub without tags", true, false, "t#room", true},
      {"one byte t: an ordinary code", false, true, "t", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubServices services;
    if (c.signed_in) services.verifier = std::make_shared<SignedIn>();
    if (c.tag_service) services.tags = std::make_shared<Tags>("t#room");
    TestHub hub(TestHub::test_config(), services);
    std::map<std::string, std::string> headers;
    if (c.signed_in) headers = {{"Authorization", "Bearer t"}};
    WsClient sender(hub.port(), "127.0.0.1", headers), receiver(hub.port(), "127.0.0.1", headers);
    ASSERT_TRUE(sender.ok() && receiver.ok());
    if (c.signed_in) {
      ASSERT_TRUE(sender.next_text()) << "limits";
      ASSERT_TRUE(receiver.next_text()) << "limits";
    }
    sender.send(join_text(c.code, "sender"));
    if (!c.admitted) {
      EXPECT_EQ(sender.next_text(), error_of(c.code, "tag room not authorized"));
      EXPECT_TRUE(sender.closed());
      continue;
    }
    receiver.send(join_text(c.code, "receiver"));
    EXPECT_EQ(receiver.next_text(), peer_joined(c.code));
    EXPECT_EQ(sender.next_text(), peer_joined(c.code));
  }
}

// A backlog far larger than a session's outbox reaches the subscriber whole and in order.
TEST(HubSession, ATagSubscribersWholeBacklogArrives) {
  struct Backlog final : TagService {
    boost::asio::awaitable<bool> authorize_room(std::string, signal::Role, std::string) override { co_return false; }
    boost::asio::awaitable<std::vector<std::string>> replay(std::string) override {
      std::vector<std::string> rows;
      for (int i = 0; i < 2000; ++i) {
        rows.push_back(R"({"type":"tagEvent","payload":{"n":)" + std::to_string(i) + "}}");
      }
      co_return rows;
    }
  };
  HubServices services;
  services.verifier = std::make_shared<SignedIn>();
  services.tags = std::make_shared<Backlog>();
  TestHub hub(TestHub::test_config(), services);
  WsClient subscriber(hub.port(), "127.0.0.1", {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(subscriber.ok());
  EXPECT_TRUE(subscriber.next_text()) << "limits";
  subscriber.send(R"({"type":"tagSub","code":""})");
  for (int i = 0; i < 2000; ++i) {
    const auto text = subscriber.next_text();
    ASSERT_TRUE(text) << "row " << i << " never came";
    ASSERT_NE(text->find("\"n\":" + std::to_string(i) + "}"), std::string::npos) << *text;
  }
}

TEST(HubSession, ControlRateDropsBurstBeyondAllowance) {
  TestHub hub;
  Pair p(hub.port(), "rate");
  for (int i = 0; i < 40; ++i) {
    p.sender.send(R"({"type":"candidate","code":"rate","payload":{"candidate":")" + std::to_string(i) + "\"}}");
  }
  int got = 0;
  while (p.receiver.next_text(300ms)) ++got;
  EXPECT_GE(got, 31);
  EXPECT_LE(got, 36);  // a little refill while the burst is written
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 16; ++i) p.sender.send(R"({"type":"candidate","code":"rate","payload":{}})");
  got = 0;
  while (p.receiver.next_text(300ms)) ++got;
  EXPECT_EQ(got, 16);
  // Relayed data does not count against the control rate.
  for (int i = 0; i < 60; ++i) p.sender.send(R"({"type":"relayData","code":"rate","payload":{"data":"AA=="}})");
  got = 0;
  while (p.receiver.next_text(300ms)) ++got;
  EXPECT_EQ(got, 60);
}

TEST(HubSession, JoinCodeLimiterRefusesAfterTooManyCodes) {
  auto cfg = TestHub::test_config();
  cfg.max_conns_per_ip = 0;
  TestHub hub(cfg);
  auto addr = boost::asio::ip::make_address("127.0.0.9");
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 121; ++i) hub.state().code_attempts.check(addr, "drain" + std::to_string(i), now);
  WsClient c(hub.port(), "127.0.0.9");
  c.send(join_text("fresh", "sender"));
  EXPECT_EQ(c.next_text(), error_of("fresh", "too many different codes attempted \u2014 slow down"));
  EXPECT_TRUE(c.closed());
  EXPECT_GE(hub.state().code_attempts.refused(), 1u);
  // Another address is not affected.
  WsClient d(hub.port(), "127.0.0.10");
  d.send(join_text("fresh", "sender"));
  EXPECT_FALSE(d.next_text(200ms));
}

TEST(HubSession, RelayGateRateAndSwitch) {
  {
    auto cfg = TestHub::test_config();
    cfg.relay_bytes_per_sec = 50;
    TestHub hub(cfg);
    Pair p(hub.port(), "rg");
    std::string big = R"({"type":"relayData","code":"rg","payload":{"data":")" + std::string(60, 'A') + "\"}}";
    p.sender.send(big);
    EXPECT_EQ(p.sender.next_text(), error_of("rg", "relay rate limit exceeded"));
    std::this_thread::sleep_for(1000ms);
    p.sender.send_binary(std::string(40, 'x'));
    auto m = p.receiver.next();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->binary);
  }
  {
    auto cfg = TestHub::test_config();
    cfg.relay = false;
    TestHub hub(cfg);
    Pair p(hub.port(), "off");
    for (int i = 0; i < 5; ++i) p.sender.send_binary("x");
    EXPECT_EQ(p.sender.next_text(), error_of("off", "data relay disabled"));
    EXPECT_FALSE(p.sender.next_text(200ms));
    EXPECT_FALSE(p.receiver.next_text(100ms));
  }
}

// Each impairment on its own: a relayed frame dropped, delivered twice, or held for its delay
// (and at most 5 ms of jitter); signalling is never impaired, so a candidate sent right after a
// delayed frame comes first.
TEST(HubSession, ImpairedRelayDropsOrDuplicates) {
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* name;
    double drop, dup;
    std::uint64_t delay_ms;
    std::string order;  // F a frame, C the candidate; empty: only count the frames
    int frames;
  } cases[] = {
      {"dropped", 1.0, 0.0, 0, "C", 0},
      {"duplicated", 0.0, 1.0, 0, "FFC", 2},
      {"delayed", 0.0, 0.0, 200, "CF", 1},
      {"duplicated after a delay", 0.0, 1.0, 5, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = TestHub::test_config();
    cfg.relay_drop_prob = c.drop;
    cfg.relay_dup_prob = c.dup;
    cfg.relay_delay_ms = c.delay_ms;
    TestHub hub(cfg);
    Pair p(hub.port(), "imp");
    const auto sent = Clock::now();
    p.sender.send_binary("d");
    p.sender.send(R"({"type":"candidate","code":"imp","payload":{}})");
    std::string order;
    std::optional<Clock::duration> first_frame;
    while (auto m = p.receiver.next(std::chrono::milliseconds(c.delay_ms + 300))) {
      if (m->binary && !first_frame) first_frame = Clock::now() - sent;
      order += m->binary ? 'F' : 'C';
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), 'C'), 1) << "signalling is never impaired: " << order;
    EXPECT_EQ(std::count(order.begin(), order.end(), 'F'), c.frames) << order;
    if (!c.order.empty()) {
      EXPECT_EQ(order, c.order);
    }
    if (c.delay_ms > 0) {
      ASSERT_TRUE(first_frame);
      EXPECT_GE(*first_frame, std::chrono::milliseconds(c.delay_ms));
    }
  }
}

TEST(HubSession, TurnCredentialsFollowTheJoin) {
  testing::ScopedEnv env({{"NILVO_TURN_URL", " turn:a:3478 ,, turn:b:3478"}, {"NILVO_TURN_SECRET", "s3"},
                          {"NILVO_TURN_TTL", "+60"}});
  TestHub hub;
  WsClient c(hub.port());
  c.send(join_text("turn", "sender"));
  auto t = c.next_text();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->starts_with(R"({"type":"turn","code":"turn","payload":{"credential":")")) << *t;
  EXPECT_NE(t->find(R"("urls":["turn:a:3478","turn:b:3478"])"), std::string::npos) << *t;
}

// A member hears of its peer only after its own TURN credentials, however close together the
// two join: one that learnt of the pairing first would connect without its TURN servers.
TEST(HubSession, TurnCredentialsComeBeforeThePeerJoinedNotice) {
  testing::ScopedEnv env({{"NILVO_TURN_URL", "turn:a:3478"}, {"NILVO_TURN_SECRET", "s3"}});
  TestHub hub;
  constexpr int kRooms = 40;
  for (int round = 0; round < 5; ++round) {
    // Senders and receivers from addresses of their own each round: each address stays within
    // its limits.
    const std::string base = "127.0." + std::to_string(round + 1) + ".";
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 2 * kRooms; ++i) clients.push_back(std::make_unique<WsClient>(hub.port(), base + (i % 2 == 0 ? "1" : "2")));
    const auto code_of = [&](int i) { return "race" + std::to_string(round) + "-" + std::to_string(i / 2); };
    std::atomic<int> ready{0};
    std::vector<std::thread> joiners;
    for (int side = 0; side < 2; ++side) {
      joiners.emplace_back([&, side] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        for (int i = side; i < 2 * kRooms; i += 2) clients[i]->send(join_text(code_of(i), side == 0 ? "sender" : "receiver"));
      });
    }
    for (auto& t : joiners) t.join();
    for (int i = 0; i < 2 * kRooms; ++i) {
      const std::string code = code_of(i);
      auto first = clients[i]->next_text();
      auto second = clients[i]->next_text();
      ASSERT_TRUE(first && second) << code;
      EXPECT_TRUE(first->starts_with(R"({"type":"turn","code":")" + code + "\"")) << code << ": " << *first;
      EXPECT_EQ(*second, peer_joined(code)) << code;
    }
  }
}

}  // namespace
}  // namespace nilvo::signal_server
