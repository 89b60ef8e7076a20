// The fan-out road: its pass over the receivers (completed fraction, done, the rate of the chunks
// sent, the notices taken from each receiver's record), a receiver whose session ends, and a lobby that the
// hub keeps refusing, in virtual time; and the real lobby's receiver sessions through a hub error,
// a lost hub connection and a disconnect.
#include "agent/runner/fanout_road.hpp"

#include "agent/runner/tests/support/run_until.hpp"
#include "agent/send/fanout_lobby.hpp"
#include "runtime/runtime.hpp"
#include "signal/tests/support/fake_signal.hpp"
#include "tests/testkit/eventually.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/support/virtual_time.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;

ReceiverEntry receiver(std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::time_point at) {
  ReceiverEntry r;
  r.tag = "ROOM";
  r.sas = "12345678";
  r.progress = make_transfer_progress();
  r.progress->done_bytes = done;
  r.progress->total_bytes = total;
  r.rate.restart(0, at);
  r.tally = std::make_shared<SendTally>();
  return r;
}

// A chunk of `len` bytes sent to the receiver at `at`.
void chunk_at(ReceiverEntry& r, std::uint64_t len, std::chrono::steady_clock::time_point at) {
  r.progress->done_bytes += len;
  r.progress->usage_bytes += len;
  r.progress->usage_at_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(at.time_since_epoch()).count());
}

TEST(ReceiverPass, FractionDoneAndNotices) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<ReceiverEntry> list;
  list.push_back(receiver(500, 1000, t0));
  list.push_back(receiver(0, 0, t0));       // nothing selected yet
  list.push_back(receiver(3000, 1000, t0)); // more than the total
  progress_add_names(*list[0].progress, {"a"});
  progress_add_names(*list[2].progress, {"b", "c"});

  auto pass = receiver_pass(list, t0 + 1s);
  ASSERT_EQ(pass.receivers.size(), 3u);
  EXPECT_EQ(pass.notices, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_DOUBLE_EQ(pass.receivers[0].frac, 0.5);
  EXPECT_DOUBLE_EQ(pass.receivers[1].frac, 0.0);
  EXPECT_FALSE(pass.receivers[1].done) << "nothing selected is not done";
  EXPECT_DOUBLE_EQ(pass.receivers[2].frac, 1.0);
  EXPECT_EQ(pass.receivers[0].tag, "ROOM");
  pass = receiver_pass(list, t0 + 1s);
  EXPECT_TRUE(pass.notices.empty()) << "notices taken once";

  // A receiver whose selection completed (the totals cleared) is done, at no rate.
  list[1].progress->completed_transfers = 1;
  pass = receiver_pass(list, t0 + 2s);
  EXPECT_DOUBLE_EQ(pass.receivers[1].frac, 1.0);
  EXPECT_TRUE(pass.receivers[1].done);
  EXPECT_DOUBLE_EQ(pass.receivers[1].bytes_per_sec, 0.0);
}

// Bytes go out a 4 MiB chunk at a time: at 5.2 MB/s a chunk every 0.8 s, seen by passes every
// 0.4 s. Each pass reads the rate that goes, not 0 and twice it by turns.
TEST(ReceiverPass, TheRateOfChunksSeenBetweenPassesIsTheirRate) {
  constexpr std::uint64_t kChunk = 4u << 20;
  const double sent_rate = kChunk / 0.8;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<ReceiverEntry> list;
  list.push_back(receiver(0, 64 * kChunk, t0));
  std::vector<double> read;
  for (int tick = 1; tick <= 30; ++tick) {
    const auto now = t0 + tick * 400ms;
    if (tick % 2 == 0) chunk_at(list[0], kChunk, now - 10ms);
    const auto pass = receiver_pass(list, now);
    if (tick >= 10) read.push_back(pass.receivers[0].bytes_per_sec);
  }
  for (const double r : read) {
    EXPECT_GT(r, 0.75 * sent_rate);
    EXPECT_LT(r, 1.25 * sent_rate);
  }
}

// A failed session's receiver leaves the list with a notice, a completed one stays, done; both
// tell what reached the receiver. One the list never held changes nothing.
TEST(ReceiverPass, EndedReceivers) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<ReceiverEntry> list;
  for (const char* room : {"ROOM#aa", "ROOM#bb", "ROOM#cc"}) {
    list.push_back(receiver(0, 1000, t0));
    list.back().room = room;
    list.back().sas = std::string("sas-") + (room + 5);
  }
  list[1].tally->note_asked(7);
  list[1].tally->note_taken(7, 1000);
  struct Case {
    FanoutEnd end;
    std::optional<std::string> notice;  // a lost receiver's
    bool done;
    std::uint64_t files;
    std::size_t left;
  } cases[] = {
      {{"ROOM#bb", ""}, std::nullopt, true, 1, 3},
      {{"ROOM#zz", "link closed"}, std::nullopt, false, 0, 3},
      {{"ROOM#bb", "link closed"}, "receiver sas-bb ended: link closed", false, 1, 2},
      {{"ROOM#bb", "link closed"}, std::nullopt, false, 0, 2},
      {{"ROOM#aa", "peer reset"}, "receiver sas-aa ended: peer reset", false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end.room_code + " " + c.end.error);
    const auto ended = receiver_ended(list, c.end);
    EXPECT_EQ(list.size(), c.left);
    if (c.notice) {
      ASSERT_TRUE(ended && std::holds_alternative<FanoutReceiverLost>(*ended));
      const auto& lost = std::get<FanoutReceiverLost>(*ended);
      EXPECT_EQ(lost.notice, *c.notice);
      EXPECT_EQ(lost.error, c.end.error);
      EXPECT_EQ(lost.delivered.files, c.files);
    } else if (c.done) {
      ASSERT_TRUE(ended && std::holds_alternative<FanoutReceiverDone>(*ended));
      EXPECT_EQ(std::get<FanoutReceiverDone>(*ended).delivered.files, c.files);
      EXPECT_EQ(std::get<FanoutReceiverDone>(*ended).delivered.bytes, 1000u);
    } else {
      EXPECT_FALSE(ended.has_value());
    }
  }
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].room, "ROOM#cc");
}

// A receiver whose session ran to its end stays listed, told apart from those still connected;
// one that took everything is done whether it left or not.
TEST(ReceiverPass, AReceiverWhoseSessionEndedIsListedAsGone) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<ReceiverEntry> list;
  for (const char* room : {"ROOM#aa", "ROOM#bb"}) {
    list.push_back(receiver(0, 0, t0));
    list.back().room = room;
    list.back().progress->completed_transfers = 1;
  }
  ASSERT_TRUE(receiver_ended(list, FanoutEnd{"ROOM#bb", ""}).has_value());
  const auto pass = receiver_pass(list, t0 + 1s);
  ASSERT_EQ(pass.receivers.size(), 2u);
  EXPECT_FALSE(pass.receivers[0].ended);
  EXPECT_TRUE(pass.receivers[1].ended);
  EXPECT_TRUE(pass.receivers[0].done);
  EXPECT_TRUE(pass.receivers[1].done);
}

TEST(ReceiverPass, EntryTagIsTheSubRoomUpToItsFirstHash) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [room, tag] : {std::pair{"ROOM#a#b", "ROOM"}, std::pair{"ROOM", "ROOM"}, std::pair{"#x", ""}}) {
    FanoutRegistration reg{room, "1234", make_transfer_progress(), nullptr, true, 1, nullptr};
    const auto e = receiver_entry(reg, now);
    EXPECT_EQ(e.tag, tag) << room;
    EXPECT_EQ(e.room, room);
    EXPECT_TRUE(e.relayed);
    EXPECT_EQ(e.transport, 1);
  }
}

using namespace std::chrono_literals;

// The road over a lobby that plays a script of turns: each turn registers receivers, ends some
// of them, holds the room for a while, then ends with an error. The road's reports are kept with
// the virtual time they came at; the road is dropped after `turns` lobbies.
struct LobbyTurn {
  std::vector<std::string> rooms;     // receivers whose link comes up
  std::vector<FanoutEnd> ends;        // sessions that end
  std::chrono::milliseconds hold{0};  // how long the lobby holds the room before it ends
  std::string error = "signal: room refused";
};

struct ScriptedFanout {
  runtime::testing::VirtualTime vt;
  std::vector<std::pair<std::chrono::steady_clock::duration, HostEvent>> reports;

  explicit ScriptedFanout(std::vector<LobbyTurn> turns) {
    auto script = std::make_shared<std::vector<LobbyTurn>>(std::move(turns));
    auto next = std::make_shared<std::size_t>(0);
    auto [done_tx, done_rx] = runtime::channel<bool>(1);
    HostLoopInputs in;
    in.code = "ROOM";
    in.config.allow_fanout = true;
    in.host = new_host_state();
    in.jitter = [] { return std::uint64_t{0}; };  // every wait is half its step
    in.fanout_tick = 300ms;
    in.lobby = [script, next](FanoutLobbyInputs lobby) -> boost::asio::awaitable<std::string> {
      const auto& turn = script->at(std::min(*next, script->size() - 1));
      ++*next;
      for (const auto& room : turn.rooms) lobby.on_receiver({room, "sas-" + room, make_transfer_progress(), nullptr, false, 1, nullptr});
      for (const auto& end : turn.ends) lobby.on_receiver_end(end);
      auto holding = runtime::sleep_for(turn.hold);
      co_await std::move(holding);
      co_return turn.error;
    };
    const auto losses_wanted = script->size();
    in.report = [this, losses_wanted, tx = std::move(done_tx)](HostEvent e) mutable -> boost::asio::awaitable<void> {
      const bool lost = std::holds_alternative<FanoutLost>(e);
      reports.emplace_back(vt.elapsed(), std::move(e));
      std::size_t n = 0;
      for (const auto& r : reports) n += std::holds_alternative<FanoutLost>(r.second);
      if (lost && n == losses_wanted) (void)tx.try_send(true);
      co_return;
    };
    vt.rt.block_on(test::run_until(run_peer_session(std::move(in), LinkCert{}), std::move(done_rx)));
  }

  template <class T>
  std::vector<std::pair<std::chrono::steady_clock::duration, T>> of() const {
    std::vector<std::pair<std::chrono::steady_clock::duration, T>> out;
    for (const auto& [at, e] : reports) {
      if (const auto* x = std::get_if<T>(&e)) out.emplace_back(at, *x);
    }
    return out;
  }
};

// A hub that refuses the lobby is asked again after a growing wait, not every second; a lobby
// that held the room longer than the longest wait starts the count again.
TEST(FanoutRoad, RefusedLobbiesBackOff) {
  std::vector<LobbyTurn> turns(7);
  turns[4].hold = 25s;
  turns[4].error = std::string(kFanoutLobbyLost);
  ScriptedFanout road(std::move(turns));
  const auto lost = road.of<FanoutLost>();
  const auto opens = road.of<FanoutOpen>();
  ASSERT_EQ(lost.size(), 7u);
  ASSERT_GE(opens.size(), 7u);
  const std::chrono::milliseconds want[] = {500ms, 1000ms, 2000ms, 4000ms, 500ms, 1000ms, 2000ms};
  for (std::size_t i = 0; i < lost.size(); ++i) {
    EXPECT_EQ(lost[i].second.retry_in, want[i]) << i;
    EXPECT_EQ(lost[i].second.error, i == 4 ? std::string(kFanoutLobbyLost) : "signal: room refused") << i;
    if (i + 1 < opens.size()) {
      EXPECT_EQ(opens[i + 1].first - lost[i].first, want[i]) << "the road waits what it said";
    }
  }
}

// What a lobby's receivers become: a row each (the tag up to the first '#'), a failed session's
// notice as it leaves the list, a completed one staying.
TEST(FanoutRoad, ReceiversOfALobby) {
  LobbyTurn turn;
  turn.rooms = {"ROOM#aa", "ROOM#bb", "ROOM#cc"};
  turn.ends = {{"ROOM#bb", "link closed"}, {"ROOM#cc", ""}};
  turn.hold = 1s;
  ScriptedFanout road({turn});
  const auto up = road.of<FanoutReceiverUp>();
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(up[1].second.room, "ROOM#bb");
  const auto lost = road.of<FanoutReceiverLost>();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].second.notice, "receiver sas-ROOM#bb ended: link closed");
  const auto passes = road.of<FanoutPass>();
  ASSERT_GE(passes.size(), 3u) << "a pass every 300 ms while the lobby holds the room";
  const auto& last = passes.back().second.receivers;
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].tag, "ROOM");
  EXPECT_EQ(last[0].sas, "sas-ROOM#aa");
  EXPECT_EQ(last[1].sas, "sas-ROOM#cc");
  EXPECT_EQ(passes[1].first - passes[0].first, 300ms);
}

// The real lobby over a hub the test plays (a signalling client it feeds), with receiver sessions
// whose link set-up waits at a gate the test opens room by room: which end of a lobby its
// receivers outlive.
struct PlayedHub {
  std::mutex mutex;
  std::optional<signal::testing::FakeSignal> fake;  // the lobby's current hub connection
  int joins = 0;
  std::set<std::string> connecting;  // sub-rooms whose link set-up began
  std::set<std::string> open;        // gates opened by the test
  std::set<std::string> passed;      // sub-rooms whose set-up went past its gate
  std::vector<std::string> lost;     // FanoutLost errors, in order

  void tell(signal::SignalEvent e) {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(fake);
    (void)fake->events.try_send(std::move(e));
  }
  void hang_up() {
    std::lock_guard lock(mutex);
    fake.reset();
  }
  template <class F>
  bool soon(F cond, std::chrono::milliseconds within = 20s) {
    return testkit::eventually([&] {
      std::lock_guard lock(mutex);
      return cond();
    }, within);
  }
};

HostLoopInputs played_road(std::shared_ptr<PlayedHub> hub) {
  HostLoopInputs in;
  in.code = "ROOM";
  in.config.allow_fanout = true;
  in.host = new_host_state();
  in.jitter = [] { return std::uint64_t{0}; };
  in.lobby = [hub](FanoutLobbyInputs lobby) -> boost::asio::awaitable<std::string> {
    lobby.join = [hub]() -> boost::asio::awaitable<std::expected<signal::SignalClient, std::string>> {
      std::lock_guard lock(hub->mutex);
      hub->fake.emplace("ROOM");
      ++hub->joins;
      co_return std::move(*hub->fake->client);
    };
    auto running = fanout_lobby(std::move(lobby));
    co_return co_await std::move(running);
  };
  in.connect = [hub](ConnConfig, std::string room, LinkCert) -> boost::asio::awaitable<ConnectResult> {
    {
      std::lock_guard lock(hub->mutex);
      hub->connecting.insert(room);
    }
    for (;;) {
      {
        std::lock_guard lock(hub->mutex);
        if (hub->open.contains(room)) {
          hub->passed.insert(room);
          break;
        }
      }
      auto pausing = runtime::sleep_for(10ms);
      co_await std::move(pausing);
    }
    co_return std::unexpected(core::Failure{core::FailureClass::Unknown, "no receiver here"});
  };
  in.report = [hub](HostEvent e) -> boost::asio::awaitable<void> {
    if (auto* lost = std::get_if<FanoutLost>(&e)) {
      std::lock_guard lock(hub->mutex);
      hub->lost.push_back(lost->error);
    }
    co_return;
  };
  return in;
}

// A hub's error ends the lobby and leaves its receivers running (it joins again without them);
// a lost hub connection ends them with the lobby; disconnecting the transfer ends every one.
TEST(FanoutLobby, ReceiversOutliveAHubErrorButNotALostHubOrADisconnect) {
  auto hub = std::make_shared<PlayedHub>();
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  rt.start();
  auto road = rt.spawn(run_peer_session(played_road(hub), LinkCert{}));
  const auto receiver_in_lobby = [&](int join, const std::string& room) {
    ASSERT_TRUE(hub->soon([&] { return hub->joins == join; })) << "join " << join;
    hub->tell(signal::event::Assign{room});
    ASSERT_TRUE(hub->soon([&] { return hub->connecting.contains(room); })) << room;
  };

  receiver_in_lobby(1, "ROOM#a");
  hub->tell(signal::event::Error{"kicked"});
  ASSERT_TRUE(hub->soon([&] { return hub->lost.size() == 1; }));
  EXPECT_EQ(hub->lost[0], "signal: kicked");

  receiver_in_lobby(2, "ROOM#b");
  hub->hang_up();
  ASSERT_TRUE(hub->soon([&] { return hub->lost.size() == 2; }));
  EXPECT_EQ(hub->lost[1], kFanoutLobbyLost);

  receiver_in_lobby(3, "ROOM#c");
  hub->tell(signal::event::Error{"kicked"});
  ASSERT_TRUE(hub->soon([&] { return hub->lost.size() == 3; }));

  {
    std::lock_guard lock(hub->mutex);
    hub->open = {"ROOM#a", "ROOM#b"};
  }
  EXPECT_TRUE(hub->soon([&] { return hub->passed.contains("ROOM#a"); })) << "the receiver of the lobby the hub ended";
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(hub->mutex);
    EXPECT_FALSE(hub->passed.contains("ROOM#b")) << "the receiver of the lobby whose hub went";
  }

  road.abort();
  (void)rt.block_on(road.join());
  {
    std::lock_guard lock(hub->mutex);
    hub->open.insert("ROOM#c");
  }
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(hub->mutex);
  EXPECT_FALSE(hub->passed.contains("ROOM#c")) << "a receiver left running after the transfer was disconnected";
}

}  // namespace
}  // namespace nilvo::agent
