// The table of transfers: the latest event per transfer, the client channels and their
// backpressure, removal on disconnect, and what an ended transfer keeps (its final event among
// the last 64, nothing else).
#include "webd/shell/session_table.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

namespace nilvo::webd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ProgressEvent event(std::string id, std::string state) {
  ProgressEvent e;
  e.transfer_id = std::move(id);
  e.role = "sender";
  e.state = std::move(state);
  return e;
}

// An event as published: the table adds its session's stamp (checked on its own below).
ProgressEvent unstamped(const WsEvent& sent) {
  auto e = std::get<ProgressEvent>(sent);
  e.started_at_ms = 0;
  return e;
}

asio::awaitable<void> send_and_flag(LivePtr live, std::string id, std::atomic<bool>& done) {
  auto sending = send_client_command(std::move(live), std::move(id), ClientCommand{99});
  done = co_await std::move(sending);
}

struct Table : ::testing::Test {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  LivePtr live = std::make_shared<LiveSessions>();

  std::vector<ProgressEvent> snapshot() { return rt.block_on(live->progress_snapshot()); }
  template <class F>
  auto inspect(F f) {
    return rt.block_on([](LivePtr l, F g) -> asio::awaitable<decltype(g(std::declval<SessionTable&>()))> {
      auto guard = co_await l->table_lock().lock();
      co_return g(l->table());
    }(live, f));
  }
};

TEST_F(Table, LatestEventPerTransferIsReplayedAndBroadcast) {
  auto rx = live->subscribe();
  rt.block_on(publish_event(live, event("a", "connecting")));
  rt.block_on(publish_event(live, event("a", "hosting")));
  rt.block_on(publish_event(live, event("b", "error")));
  auto events = snapshot();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.state, e.transfer_id == "a" ? "hosting" : "error");
  EXPECT_EQ(unstamped(rt.block_on(rx.recv()).value()), event("a", "connecting"));
}

// A transfer's ticks posted without waiting, then a stage awaited: recorded and broadcast in
// that order, the stage last (detached publishes could land a tick after it).
TEST_F(Table, OrderedPublisherKeepsTheOrderOfItsEvents) {
  auto rx = live->subscribe();
  const auto ex = rt.executor();
  auto events = std::make_shared<OrderedPublisher>(ex, live);
  for (int i = 0; i < 200; ++i) events->post(event("h", "hosting " + std::to_string(i)));
  rt.block_on([](std::shared_ptr<OrderedPublisher> e) -> asio::awaitable<void> {
    co_await e->publish(event("h", "connecting"));
  }(events));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(std::get<ProgressEvent>(rt.block_on(rx.recv()).value()).state, "hosting " + std::to_string(i));
  EXPECT_EQ(std::get<ProgressEvent>(rt.block_on(rx.recv()).value()).state, "connecting");
  auto recorded = snapshot();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].state, "connecting") << "the stage is the transfer's latest event";
}

TEST_F(Table, ClientCommandsWaitForRoomAndFailOnceTheReaderIsGone) {
  auto [tx, rx] = runtime::channel<ClientCommand>(kClientCommandCapacity);
  rt.block_on(register_client_commands(live, "j", tx));
  tx.reset();
  EXPECT_FALSE(rt.block_on(send_client_command(live, "unknown", {1})));
  for (std::uint64_t i = 0; i < kClientCommandCapacity; ++i) ASSERT_TRUE(rt.block_on(send_client_command(live, "j", {i})));

  // The 65th waits; the table stays usable meanwhile; taking one lets it in.
  std::atomic<bool> delivered{false};
  auto waiting = rt.spawn(send_and_flag(live, "j", delivered));
  rt.block_on(publish_event(live, event("j", "downloading")));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(delivered);
  EXPECT_EQ(rt.block_on(rx.recv()), ClientCommand{0});
  rt.block_on(waiting.join()).value();
  EXPECT_TRUE(delivered);

  rx.close();
  EXPECT_FALSE(rt.block_on(send_client_command(live, "j", {1})));
}

TEST_F(Table, StopSignalsAreBoundedAndNeverWait) {
  auto [tx, rx] = runtime::channel<ClientStop>(kClientStopCapacity);
  rt.block_on(register_client_stop(live, "j", tx));
  for (std::size_t i = 0; i < kClientStopCapacity; ++i) EXPECT_TRUE(rt.block_on(try_stop_client(live, "j")));
  EXPECT_FALSE(rt.block_on(try_stop_client(live, "j")));
  EXPECT_FALSE(rt.block_on(try_stop_client(live, "h")));
}

TEST_F(Table, RemoveThenReleaseKeepsOnlyTheFinalEvent) {
  auto host = agent::new_host_state();
  auto progress = agent::make_transfer_progress();
  auto [tx, rx] = runtime::channel<ClientCommand>(kClientCommandCapacity);
  rt.block_on(register_host_catalog(live, "h", host));
  rt.block_on(register_progress(live, "h", progress));
  rt.block_on(register_client_commands(live, "j", std::move(tx)));
  rt.block_on(register_peer_link(live, "j", PeerLinkEntry{nullptr, true}));
  rt.block_on(publish_event(live, event("h", "hosting")));

  auto found = rt.block_on(lookup_peer_speedtest(live, "h"));
  EXPECT_EQ(found.progress, progress);
  EXPECT_FALSE(found.link);
  EXPECT_TRUE(rt.block_on(lookup_peer_speedtest(live, "j")).link->relayed);
  EXPECT_EQ(rt.block_on(lookup_host_catalog(live, "h")), host);

  auto removed = rt.block_on(remove_session(live, "h"));
  EXPECT_EQ(removed.host_catalog, host);
  EXPECT_FALSE(removed.client_commands);
  EXPECT_EQ(rt.block_on(lookup_host_catalog(live, "h")), nullptr);

  // Releasing the joined one closes its channel and lets go of its link.
  rt.block_on(release_session(live, "j"));
  EXPECT_FALSE(rt.block_on(rx.recv()));
  EXPECT_FALSE(rt.block_on(lookup_peer_speedtest(live, "j")).link);
  rt.block_on(register_peer_link(live, "j", PeerLinkEntry{}));  // a late registration keeps nothing
  EXPECT_FALSE(rt.block_on(lookup_peer_speedtest(live, "j")).link);

  rt.block_on(release_session(live, "h"));
  rt.block_on(release_session(live, "h"));  // twice: no second history slot
  found = {};
  EXPECT_EQ(progress.use_count(), 1);
  EXPECT_EQ(snapshot().size(), 1u);
  EXPECT_EQ(inspect([](SessionTable& t) { return t.ended.size(); }), 2u);
}

TEST_F(Table, EndedTransfersKeepTheirFinalEventsUpToSixtyFour) {
  rt.block_on(publish_event(live, event("running", "hosting")));
  for (int i = 0; i < 70; ++i) {
    const auto id = "t" + std::to_string(i);
    rt.block_on(publish_event(live, event(id, "disconnected")));
    rt.block_on(release_session(live, id));
  }
  auto ids = inspect([](SessionTable& t) {
    std::set<std::string> out;
    for (const auto& [id, e] : t.last_events) out.insert(id);
    return out;
  });
  EXPECT_EQ(ids.size(), kEndedSessionHistory + 1);
  EXPECT_TRUE(ids.count("running"));
  EXPECT_FALSE(ids.count("t5"));
  EXPECT_TRUE(ids.count("t6"));
  EXPECT_TRUE(ids.count("t69"));
}

TEST(SetError, VersionMismatchIsFlaggedForUpgrade) {
  ProgressEvent e;
  set_error(e, "signal: Version MISMATCH: client too old");
  EXPECT_EQ(e.error_code, "upgradeRequired");
  set_error(e, "connection lost");
  EXPECT_EQ(e.error, "connection lost");
  EXPECT_EQ(e.error_code, "");
  EXPECT_EQ(encode_ws_event(e).find("errorCode"), std::string::npos);
}

// An ended transfer stays ended: its final event is recorded and sent in the step that releases
// it, and a tick still on its way afterwards is neither recorded nor sent, so no page ever sees
// the transfer come back as a running one.
TEST_F(Table, NothingRevivesAnEndedTransfer) {
  auto rx = live->subscribe();
  rt.block_on(publish_event(live, event("h", "hosting")));
  rt.block_on(release_session(live, "h", event("h", "disconnected")));
  rt.block_on(publish_event(live, event("h", "hosting")));  // a late tick
  rt.block_on(release_session(live, "h", event("h", "error")));  // released twice: the first end stays
  const auto events = snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, "disconnected");
  EXPECT_EQ(unstamped(rt.block_on(rx.recv()).value()), event("h", "hosting"));
  EXPECT_EQ(unstamped(rt.block_on(rx.recv()).value()), event("h", "disconnected"));
  EXPECT_FALSE(rx.try_recv()) << "nothing after the end";
}

// A running transfer's view goes to a page that connects before every latest event, and goes
// with the transfer.
TEST_F(Table, ViewsComeFirstAndEndWithTheirTransfer) {
  rt.block_on(publish_event(live, event("j", "downloading")));
  rt.block_on(register_view(live, "j", [] { return std::vector<ProgressEvent>{event("j", "catalog")}; }));
  auto events = snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].state, "catalog");
  EXPECT_EQ(events[1].state, "downloading");
  rt.block_on(release_session(live, "j"));
  events = snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, "downloading");
  rt.block_on(register_view(live, "j", [] { return std::vector<ProgressEvent>{event("j", "catalog")}; }));
  EXPECT_EQ(snapshot().size(), 1u) << "an ended transfer takes no view";
}

// Every event of a session carries when the session's first event went out and its code: a
// joined session's from the join, a host's its own; the final event too, and the stamp goes
// with the session.
TEST_F(Table, EventsCarryTheirSessionsStartAndCode) {
  auto rx = live->subscribe();
  rt.block_on(register_session_code(live, "j", "JOINCODE"));
  rt.block_on(publish_event(live, event("j", "connecting")));
  auto hosting = event("h", "hosting");
  hosting.code = "HOSTCODE";
  std::this_thread::sleep_for(20ms);
  rt.block_on(publish_event(live, hosting));
  std::this_thread::sleep_for(20ms);
  rt.block_on(publish_event(live, event("j", "downloading")));
  const auto first = std::get<ProgressEvent>(rt.block_on(rx.recv()).value());
  const auto host = std::get<ProgressEvent>(rt.block_on(rx.recv()).value());
  const auto later = std::get<ProgressEvent>(rt.block_on(rx.recv()).value());
  EXPECT_EQ(first.code, "JOINCODE");
  EXPECT_EQ(later.code, "JOINCODE");
  EXPECT_EQ(host.code, "HOSTCODE");
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(first.started_at_ms, wall - 60'000);
  EXPECT_LE(first.started_at_ms, wall);
  EXPECT_EQ(later.started_at_ms, first.started_at_ms) << "the session's start, not the step's";
  EXPECT_GT(host.started_at_ms, first.started_at_ms);
  EXPECT_NE(encode_ws_event(later).find("\"startedAtMs\":" + std::to_string(first.started_at_ms)), std::string::npos);

  rt.block_on(release_session(live, "j", event("j", "disconnected")));
  const auto last = std::get<ProgressEvent>(rt.block_on(rx.recv()).value());
  EXPECT_EQ(last.started_at_ms, first.started_at_ms);
  EXPECT_EQ(last.code, "JOINCODE");
  EXPECT_EQ(inspect([](SessionTable& t) { return t.stamps.count("j"); }), 0u) << "the stamp goes with the session";
}

}  // namespace
}  // namespace nilvo::webd
