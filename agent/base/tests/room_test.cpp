// Room join against a real hub on loopback.

#include "agent/base/room.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"

#include <gtest/gtest.h>


namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using signal_server::testing::TestHub;

class RoomTest : public ::testing::Test {
 protected:
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(hub_.port()) + "/ws"; }
  static ConnConfig wait(std::chrono::milliseconds w) {
    ConnConfig c;
    c.peer_wait = w;
    return c;
  }
  // The join's outcome as text: "room/role" or "error: ...".
  std::string join_text(std::string u, std::string code, ConnConfig c, std::uint8_t role) {
    return rt_.block_on([](std::string u, std::string code, ConnConfig c,
                           std::uint8_t role) -> asio::awaitable<std::string> {
      auto r = co_await join_room(u, code, c, role);
      if (!r) co_return "error: " + r.error();
      co_return r->room + "/" + std::string(signal::role_name(r->client.role()));
    }(std::move(u), std::move(code), std::move(c), role));
  }
  TestHub hub_;
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
};

TEST_F(RoomTest, BothSidesJoinWhenThePeerArrives) {
  auto both = rt_.block_on([this]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // Each side reports "room/role" or its error.
    auto side = [](std::string u, std::uint8_t role) -> asio::awaitable<std::string> {
      auto r = co_await join_room(u, "ROOMJOIN1", wait(5s), role);
      if (!r) co_return "error: " + r.error();
      co_return r->room + "/" + std::string(signal::role_name(r->client.role()));
    };
    auto a = runtime::spawn(ex, side(url(), 0));
    auto b = runtime::spawn(ex, side(url(), 1));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    if (!ra || !rb) co_return false;
    EXPECT_EQ(*ra, "ROOMJOIN1/sender");
    EXPECT_EQ(*rb, "ROOMJOIN1/receiver");
    co_return true;
  }());
  EXPECT_TRUE(both);
}

TEST_F(RoomTest, AloneTimesOutAndAnUnreachableHubFailsWithTheDialText) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(join_text(url(), "ROOMALONE", wait(300ms), 0), "error: timed out waiting for peer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  auto dead = join_text("ws://127.0.0.1:1/ws", "ROOMDEAD", wait(300ms), 0);
  EXPECT_TRUE(dead.starts_with("error: signal dial")) << dead;
}

TEST_F(RoomTest, CodeInUseFailsASenderAtOnceAndAReceiverAfterRetrying) {
  auto out = rt_.block_on([this]() -> asio::awaitable<std::pair<std::string, std::string>> {
    // A receiver holds the code; nobody else is there.
    auto holder = co_await signal::signal_connect(url(), "ROOMUSED", signal::Role::Receiver);
    EXPECT_TRUE(holder);
    auto sender_holder = co_await signal::signal_connect(url(), "ROOMUSED2", signal::Role::Sender);
    EXPECT_TRUE(sender_holder);
    asio::steady_timer settle(co_await asio::this_coro::executor, 200ms);
    co_await settle.async_wait(asio::use_awaitable);

    const auto t0 = std::chrono::steady_clock::now();
    auto second_sender = co_await join_room(url(), "ROOMUSED2", wait(2s), 0);
    const auto sender_took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(sender_took, 1500ms);

    const auto t1 = std::chrono::steady_clock::now();
    auto second_receiver = co_await join_room(url(), "ROOMUSED", wait(1200ms), 1);
    const auto receiver_took = std::chrono::steady_clock::now() - t1;
    EXPECT_GE(receiver_took, 900ms);  // retried until less than 250 ms of the deadline was left
    co_return std::pair<std::string, std::string>(second_sender ? "" : second_sender.error(),
                                                  second_receiver ? "" : second_receiver.error());
  }());
  EXPECT_EQ(out.first, "signal: this code is already in use");
  EXPECT_EQ(out.second, "signal: this code is already in use");
}

// A receiver refused while another receiver holds the code, that gets in once the holder left
// and still finds no sender by the deadline, lost the race: it is told so by the hub's text,
// within the join's wait, not with a fresh full wait and "timed out waiting for peer".
TEST_F(RoomTest, ReceiverThatLostTheCodeGetsTheRefusalByTheDeadline) {
  auto out = rt_.block_on([this]() -> asio::awaitable<std::pair<std::string, std::chrono::milliseconds>> {
    auto ex = co_await asio::this_coro::executor;
    auto holder = co_await signal::signal_connect(url(), "ROOMRACE", signal::Role::Receiver);
    EXPECT_TRUE(holder);
    asio::steady_timer settle(ex, 200ms);
    co_await settle.async_wait(asio::use_awaitable);
    // The holder leaves after 400 ms.
    auto leaving = runtime::spawn(ex, []([[maybe_unused]] signal::SignalClient c) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
      co_await t.async_wait(asio::use_awaitable);
    }(std::move(*holder)));
    const auto t0 = std::chrono::steady_clock::now();
    auto late = co_await join_room(url(), "ROOMRACE", wait(1500ms), 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    co_await leaving.join();
    co_return std::pair<std::string, std::chrono::milliseconds>(late ? "joined" : late.error(), took);
  }());
  EXPECT_EQ(out.first, "signal: this code is already in use");
  EXPECT_LT(out.second, 2500ms);
}

// A join never waits past the end of the transfer's open peer window, however long its own
// wait; a join that meets the peer closes the window, so the next join waits its full time.
TEST_F(RoomTest, SharedPeerWindowBoundsTheJoinAndClosesWhenThePeerComes) {
  auto window = std::make_shared<PeerWaitWindow>();
  ConnConfig bounded = wait(20s);
  bounded.peer_window = window;
  window->open(std::chrono::steady_clock::now() + 400ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(join_text(url(), "ROOMWINDOW", bounded, 0), "error: timed out waiting for peer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Run out: the next join gives up at once.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(join_text(url(), "ROOMWINDOW", bounded, 0), "error: timed out waiting for peer");
  EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
  ASSERT_TRUE(window->end().has_value());

  const bool met = rt_.block_on([this, bounded]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    bounded.peer_window->peer_met();
    bounded.peer_window->open(std::chrono::steady_clock::now() + 5s);
    auto side = [](std::string u, ConnConfig c, std::uint8_t role) -> asio::awaitable<bool> {
      auto r = co_await join_room(u, "ROOMWINDOW2", c, role);
      co_return r.has_value();
    };
    auto a = runtime::spawn(ex, side(url(), bounded, 0));
    auto b = runtime::spawn(ex, side(url(), wait(5s), 1));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return ra && rb && *ra && *rb;
  }());
  EXPECT_TRUE(met);
  EXPECT_FALSE(window->end().has_value());
}

TEST(PeerWaitWindow, BoundsWaitsWhileOpen) {
  PeerWaitWindow w;
  EXPECT_EQ(bounded_peer_wait(30s, &w), 30s);
  EXPECT_EQ(bounded_peer_wait(30s, nullptr), 30s);
  const auto now = std::chrono::steady_clock::now();
  w.open(now + 10s);
  w.open(now + 60s);  // already open: the first end stays
  const auto left = bounded_peer_wait(30s, &w);
  EXPECT_LE(left, 10s);
  EXPECT_GT(left, 9s);
  EXPECT_EQ(bounded_peer_wait(2s, &w), 2s);
  PeerWaitWindow over;
  over.open(now - 1s);
  EXPECT_EQ(bounded_peer_wait(30s, &over), 0ms);
  w.peer_met();
  EXPECT_EQ(bounded_peer_wait(30s, &w), 30s);
}

}  // namespace
}  // namespace nilvo::agent
