// The long waits of a transfer, in virtual time: the user's answer to the security code, the
// peer that never comes, and the reconnect ladder. Each runs its full length on a runtime whose
// clock moves only when every task waits, and takes well under a second.
#include "agent/base/room.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/retry_policy.hpp"
#include "net/http_server.hpp"
#include "runtime/channel.hpp"
#include "runtime/tests/support/virtual_time.hpp"
#include "runtime/timer.hpp"
#include "signal-server/hub.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <numeric>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::testing::VirtualTime;

// Real time spent by `f`.
template <class F>
std::chrono::steady_clock::duration real_time(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - t0;
}

SessionLink fake_link() {
  SessionLink link;
  link.peer_fingerprint = "fp";
  link.sas = "12345678";
  link.transport = 1;
  return link;
}

// A front end's confirmation as the daemon and the desktop client make it: the question goes out,
// and the answer is awaited for at most 300 seconds; no answer is a refusal.
class SasAnswerWait : public ::testing::Test {
 protected:
  SasAnswerWait() {
    reset_sas_gate_for_tests();
    set_sas_confirm_mode(SecurityProfile::Paranoid);
    set_sas_confirm_handler([this](SasPrompt) -> asio::awaitable<bool> {
      auto [tx, rx] = runtime::channel<bool>(1);
      asked_at_ = runtime::now();
      if (answer_after_) {
        // The user answers yes after `answer_after_`.
        runtime::spawn_detached(co_await asio::this_coro::executor,
                                [](runtime::Sender<bool> tx, std::chrono::seconds after) -> asio::awaitable<void> {
                                  co_await runtime::sleep_for(after);
                                  (void)tx.try_send(true);
                                }(std::move(tx), *answer_after_));
      }
      auto answer = co_await runtime::within(rx.recv(), 300s);
      co_return answer && *answer && **answer;
    });
  }
  ~SasAnswerWait() override { reset_sas_gate_for_tests(); }

  // One transfer through the attempt loop: the link, the gate, the work.
  AttemptResult transfer() {
    ReconnectInputs in;
    in.code = "ROOM";
    in.connect = [](ConnConfig, std::optional<LastRoute>, std::optional<std::string>)
        -> asio::awaitable<ConnectResult> { co_return fake_link(); };
    AttemptBody body = [this](SessionLink&) -> asio::awaitable<AttemptResult> {
      worked_at_ = runtime::now();
      co_return AttemptResult{};
    };
    return vt_.rt.block_on([&]() -> asio::awaitable<AttemptResult> {
      auto r = co_await run_reconnecting(std::move(in), std::move(body));
      ended_at_ = runtime::now();
      co_return r;
    }());
  }

  VirtualTime vt_;
  std::optional<std::chrono::seconds> answer_after_;
  runtime::SteadyTime asked_at_{}, worked_at_{}, ended_at_{};
};

TEST_F(SasAnswerWait, NoAnswerIn300SecondsRefusesTheTransfer) {
  AttemptResult r;
  EXPECT_LT(real_time([&] { r = transfer(); }), 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, sas_refusal_error(false));
  EXPECT_EQ(ended_at_ - asked_at_, 300s);
  EXPECT_EQ(ended_at_ - vt_.start, 300s);
}

TEST_F(SasAnswerWait, AnAnswerJustInTimeLetsItGoOn) {
  answer_after_ = 299s;
  AttemptResult r;
  EXPECT_LT(real_time([&] { r = transfer(); }), 1s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(worked_at_ - asked_at_, 299s);
}

// The peer wait against a real hub on loopback; hub and peer share the virtual runtime.
class PeerWait : public ::testing::Test {
 protected:
  PeerWait() {
    auto built = signal_server::hub_router(signal_server::testing::TestHub::test_config(), {}, vt_.rt.executor());
    if (!built) throw std::runtime_error(built.error());
    hub_ = std::move(*built);
    asio::ip::tcp::acceptor acceptor(vt_.rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    url_ = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
    vt_.rt.spawn_detached(net::serve_http(std::move(acceptor), hub_.router, signal_server::hub_server_options()));
  }
  ~PeerWait() override {
    vt_.rt.stop();
    vt_.rt.join();
  }

  VirtualTime vt_;
  signal_server::HubRouter hub_;
  std::string url_;
};

TEST_F(PeerWait, APeerThatNeverComesIsWaitedFor600Seconds) {
  ConnConfig config;
  config.peer_wait = 600s;
  std::pair<std::string, std::chrono::steady_clock::duration> outcome;
  const auto took = real_time([&] {
    outcome = vt_.rt.block_on([](std::string url, ConnConfig config)
                                  -> asio::awaitable<std::pair<std::string, std::chrono::steady_clock::duration>> {
      const auto t0 = runtime::now();
      auto joined = co_await join_room(url, "ROOMALONE", config, 0);
      co_return std::pair{joined ? std::string("joined") : joined.error(), runtime::now() - t0};
    }(url_, config));
  });
  EXPECT_EQ(outcome.first, "timed out waiting for peer");
  EXPECT_EQ(outcome.second, 600s);
  EXPECT_LT(took, 1s);
}

// Twelve attempts of the command's policy against a peer that is never there: eleven back-offs
// of 1 s doubling up to 20 s (with jitter), each slept in full, and then the last error.
TEST(ReconnectLadder, TwelveAttemptsSleepEveryBackOff) {
  VirtualTime vt;
  std::vector<runtime::SteadyTime> attempts_at;
  std::vector<std::chrono::milliseconds> delays;
  ReconnectInputs in;
  in.code = "ROOM";
  // A wait for the peer longer than the whole ladder: the attempts, not the wait, end it.
  in.config.peer_wait = 3600s;
  in.events = [&](const ConnectionEvent& e) {
    if (auto* lost = std::get_if<ConnectionLost>(&e)) delays.push_back(lost->retry_in);
  };
  in.connect = [&](ConnConfig, std::optional<LastRoute>, std::optional<std::string>) -> asio::awaitable<ConnectResult> {
    attempts_at.push_back(runtime::now());
    co_return std::unexpected(core::Failure{core::FailureClass::ConnectionLost, "connection lost"});
  };
  AttemptBody body = [](SessionLink&) -> asio::awaitable<AttemptResult> {
    co_return AttemptResult{};
  };
  AttemptResult r;
  const auto took = real_time([&] { r = vt.rt.block_on(run_reconnecting(std::move(in), std::move(body))); });
  EXPECT_LT(took, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "connection lost");
  ASSERT_EQ(attempts_at.size(), 12u);
  ASSERT_EQ(delays.size(), 11u);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    // backoff_delay: d = min(20 s, 1 s * 2^i), then between d/2 and d.
    const auto d = std::min<std::chrono::milliseconds>(20s, std::chrono::milliseconds(1000ll << i));
    EXPECT_GE(delays[i], d / 2) << i;
    EXPECT_LE(delays[i], d) << i;
    EXPECT_EQ(attempts_at[i + 1] - attempts_at[i], delays[i]) << i;
  }
  const auto total = attempts_at.back() - attempts_at.front();
  EXPECT_EQ(total, std::accumulate(delays.begin(), delays.end(), std::chrono::milliseconds(0)));
  EXPECT_GE(total, 60s);
}

}  // namespace
}  // namespace nilvo::agent
