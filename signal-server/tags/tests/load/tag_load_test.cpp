// The tag service under load on loopback: 1,000 signed-in sessions subscribed to their tag
// events, 10,000 messages and 1,000 offers between them (each user to its trusted partner).
// Every session must receive each of its messages and offers exactly once; the process's
// resident memory (hub and clients together) is printed at the start, the peak and the end.
#include "signal-server/tags/tests/support/tag_hub.hpp"

#include "runtime/runtime.hpp"
#include "tests/testkit/descriptor_limit.hpp"
#include "tests/testkit/peak_memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace nilvo::signal_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kUsers = 1000;
constexpr int kMessagesPerUser = 10;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string sub_of(int i) { return "load-user-" + std::to_string(i); }
std::string tag_of(int i) { return "load" + std::to_string(10000 + i); }

// What one subscriber saw: event ids by kind, and whether any id came twice.
struct Inbox {
  std::mutex mu;
  std::set<std::string> messages;
  std::set<std::string> offers;
  int duplicates = 0;
};

// Why subscribers gave up, by reason ("connect: ...", "handshake: ...", "subscribe: ...").
struct Refusals {
  std::mutex mu;
  std::map<std::string, int> by_reason;
  void add(const std::string& why) {
    std::lock_guard lock(mu);
    ++by_reason[why];
  }
};

// One subscribed session: signs in with `auth`, subscribes and records every tag event.
asio::awaitable<void> subscriber(std::uint16_t port, std::string auth, Inbox& box, std::atomic<int>& subscribed,
                                 std::atomic<bool>& stop, std::chrono::steady_clock::time_point give_up,
                                 Refusals& refusals) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<websocket::stream<tcp::socket>> ws;
  // A machine under load may refuse a connection now and then: tries again, as a client would,
  // until the test's own deadline for subscribing; the last reason is kept for the report.
  std::string why;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (std::chrono::steady_clock::now() >= give_up) {
        refusals.add(why);
        co_return;
      }
      asio::steady_timer pause(ex, std::chrono::milliseconds(200));
      co_await pause.async_wait(asio::use_awaitable);
    }
    ws.emplace(ex);
    auto [cec] = co_await ws->next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) {
      why = "connect: " + cec.message();
      continue;
    }
    ws->set_option(websocket::stream_base::decorator(
        [auth](websocket::request_type& req) { req.set(beast::http::field::authorization, auth); }));
    websocket::response_type res;
    auto [hec] = co_await ws->async_handshake(res, "127.0.0.1", "/ws", kTuple);
    if (!hec) break;
    why = "handshake: " + hec.message() + " (HTTP " + std::to_string(res.result_int()) + ")";
  }
  const std::string sub = R"({"type":"tagSub","code":""})";
  auto [wec, wn] = co_await ws->async_write(asio::buffer(sub), kTuple);
  (void)wn;
  if (wec) {
    refusals.add("subscribe: " + wec.message());
    co_return;
  }
  subscribed.fetch_add(1);
  while (!stop.load()) {
    beast::flat_buffer b;
    auto [rec, rn] = co_await ws->async_read(b, kTuple);
    (void)rn;
    if (rec) co_return;
    auto frame = nlohmann::json::parse(beast::buffers_to_string(b.data()), nullptr, false);
    if (!frame.is_object() || frame.value("type", "") != "tagEvent") continue;
    const auto& payload = frame["payload"];
    const std::string kind = payload.value("kind", "");
    if (kind != "message" && kind != "offer") continue;
    std::lock_guard lock(box.mu);
    auto& ids = kind == "message" ? box.messages : box.offers;
    if (!ids.insert(payload.value("id", "")).second) ++box.duplicates;
  }
}

class TagLoad : public testing::TagHubTest {};

TEST_F(TagLoad, ThousandSubscribersGetEveryMessageAndOfferOnce) {
  // The hub's and the clients' sockets in one process: over 2,000 descriptors.
  ASSERT_GE(testkit::raise_descriptor_limit(), 4096u) << "the hard limit on open files is below what this test holds";
  start_hub({.max_conns_per_ip = 0});
  ASSERT_EQ(get("/tag/me", bearer(sub_of(0))).status, 200);  // the schema exists from here on
  std::string users = "INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) VALUES ";
  std::string contacts = "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) VALUES ";
  for (int i = 0; i < kUsers; ++i) {
    users += (i ? ",('" : "('") + sub_of(i) + "','" + tag_of(i) + "',true,'AAAA',1,1)";
    contacts += (i ? ",('" : "('") + sub_of(i) + "','" + sub_of(i ^ 1) + "','trusted',1,1)";
  }
  sql(users);
  sql(contacts);
  std::vector<std::string> tokens;
  for (int i = 0; i < kUsers; ++i) tokens.push_back("Bearer " + token(sub_of(i)));
  std::printf("memory at start: %llu KiB\n", static_cast<unsigned long long>(testkit::proc_status_kb("VmRSS")));

  // The subscribers.
  std::vector<Inbox> inboxes(kUsers);
  std::atomic<int> subscribed{0};
  std::atomic<bool> stop{false};
  runtime::Runtime clients{runtime::Runtime::Options{4}};
  clients.start();
  Refusals refusals;
  const std::uint16_t port = hub_->port();
  const auto connect_deadline = std::chrono::steady_clock::now() + 120s;
  for (int i = 0; i < kUsers; ++i) {
    clients.spawn_detached(subscriber(port, tokens[i], inboxes[i], subscribed, stop, connect_deadline - 5s, refusals));
  }
  while (subscribed.load() < kUsers && std::chrono::steady_clock::now() < connect_deadline) std::this_thread::sleep_for(50ms);
  std::string reasons;
  {
    std::lock_guard lock(refusals.mu);
    for (const auto& [why, n] : refusals.by_reason) reasons += "\n  " + std::to_string(n) + " x " + why;
  }
  ASSERT_EQ(subscribed.load(), kUsers) << "subscribers that gave up:" << reasons;
  std::this_thread::sleep_for(1s);  // the last subscriptions reach the hub

  // The senders: 16 threads, each user's messages in order, then its offer.
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 16; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < kUsers; i += 16) {
        const std::string to = tag_of(i ^ 1);
        for (int m = 0; m < kMessagesPerUser; ++m) {
          auto r = send("POST", "/tag/messages", tokens[i], nlohmann::json{{"body", "m" + std::to_string(m)}, {"to", to}}.dump());
          if (r.status != 200) refused.fetch_add(1);
        }
        auto o = send("POST", "/tag/offers", tokens[i],
                      nlohmann::json{{"files", {{{"n", "f.bin"}, {"s", 1}}}}, {"to", to}, {"totalBytes", 1}}.dump());
        if (o.status != 200) refused.fetch_add(1);
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(refused.load(), 0);

  auto complete = [&] {
    for (auto& box : inboxes) {
      std::lock_guard lock(box.mu);
      if (box.messages.size() < kMessagesPerUser || box.offers.size() < 1) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!complete() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);  // a late duplicate would arrive now
  int lost = 0, twice = 0;
  for (auto& box : inboxes) {
    std::lock_guard lock(box.mu);
    lost += static_cast<int>(kMessagesPerUser - std::min<std::size_t>(box.messages.size(), kMessagesPerUser));
    lost += box.offers.empty() ? 1 : 0;
    twice += box.duplicates + static_cast<int>(box.messages.size() > kMessagesPerUser) +
             static_cast<int>(box.offers.size() > 1);
  }
  std::printf("memory at peak: %llu KiB, now: %llu KiB; %d lost, %d twice\n",
              static_cast<unsigned long long>(testkit::proc_status_kb("VmHWM")),
              static_cast<unsigned long long>(testkit::proc_status_kb("VmRSS")), lost, twice);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  stop.store(true);
  hub_.reset();  // closes every session, which ends the readers
  clients.stop();
}

}  // namespace
}  // namespace nilvo::signal_server
