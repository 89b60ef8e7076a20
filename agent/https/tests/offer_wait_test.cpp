// The waits on signalling of the HTTPS route: the peer's offer (settle window, bye, version
// check, time-out) and the commitment exchange with its resends, over a hand-fed client, in
// virtual time.

#include <gtest/gtest.h>

#include "agent/https/https_session.hpp"
#include "agent/https/offer_wait.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tests/support/virtual_time.hpp"
#include "runtime/timer.hpp"
#include "support/relay_hub.hpp"
#include "transport/cert.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

namespace nilvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeSignal;
namespace ev = signal::event;

signal::Offer offer_with(std::string fp, std::uint32_t wire_min = 0) {
  signal::Offer o;
  o.fingerprint = std::move(fp);
  o.wire_min = wire_min;
  o.wire_rev = wire_min;
  return o;
}

// The runtime runs on a virtual clock and starts with the first block_on: what is fed before
// is there when the waits begin. What comes later is a script of steps that runs on the runtime,
// each after its pause, so that the waits see it at exact virtual times.
struct SignalWaits : ::testing::Test {
  using Step = std::pair<std::chrono::milliseconds, std::function<void()>>;
  void feed(signal::SignalEvent e) { ASSERT_TRUE(f.events.try_send(std::move(e))); }
  // The task's result, taking the virtual time it ended at (the runtime may go on afterwards).
  template <class T>
  T join(runtime::Task<T>& t) {
    return rt.block_on([&]() -> boost::asio::awaitable<T> {
      auto r = co_await t.join();
      ended = runtime::now() - vt.start;
      co_return std::move(r.value());
    }());
  }
  static boost::asio::awaitable<void> play(std::vector<Step> steps) {
    for (auto& [pause, step] : steps) {
      co_await runtime::sleep_for(pause);
      step();
    }
  }
  runtime::testing::VirtualTime vt;
  runtime::Runtime& rt = vt.rt;
  std::chrono::steady_clock::duration ended{};  // set by join()
  FakeSignal f;
};

TEST_F(SignalWaits, OfferSettlesOnTheNewestAfter120Ms) {
  auto t = rt.spawn(await_https_offer(*f.client));
  feed(ev::Offer{offer_with("first")});
  runtime::SteadyTime second_at{};
  rt.spawn_detached(play({{50ms, [&] {
                             second_at = runtime::now();
                             feed(ev::Offer{offer_with("second")});
                           }}}));
  auto r = join(t);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fingerprint, "second");
  EXPECT_EQ(vt.start + ended - second_at, 120ms);
}

TEST_F(SignalWaits, OtherEventsKeepTheSettleWindowOpenAndByeEndsIt) {
  auto t = rt.spawn(await_https_offer(*f.client));
  feed(ev::Offer{offer_with("held")});
  std::vector<Step> steps(4, Step{80ms, [&] { feed(ev::Candidate{"c"}); }});
  runtime::SteadyTime bye_at{};
  steps.push_back({80ms, [&] {
                     EXPECT_FALSE(t.is_finished());
                     bye_at = runtime::now();
                     feed(ev::Bye{});
                   }});
  rt.spawn_detached(play(std::move(steps)));
  auto r = join(t);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fingerprint, "held");
  EXPECT_EQ(vt.start + ended - bye_at, 0ms);
  EXPECT_EQ(ended, 400ms);
}

TEST_F(SignalWaits, OfferFailures) {
  // A later incompatible offer discards the held one.
  auto t = rt.spawn(await_https_offer(*f.client));
  feed(ev::Offer{offer_with("ok")});
  feed(ev::Offer{offer_with("new", 2)});
  auto r = join(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("version mismatch: the other side speaks p2p wire rev 2..2, this build speaks 1..1", 0), 0u);

  feed(ev::Error{"room full"});
  EXPECT_EQ(rt.block_on(await_https_offer(*f.client)).error(), "signal: room full");

  OfferWaitTimings quick;
  quick.limit = 200ms;
  const auto waited = rt.block_on([&]() -> boost::asio::awaitable<std::chrono::steady_clock::duration> {
    const auto t0 = runtime::now();
    auto r = co_await await_https_offer(*f.client, quick);
    EXPECT_EQ(r.error(), "https: timed out waiting for the peer's offer");
    co_return runtime::now() - t0;
  }());
  EXPECT_EQ(waited, 200ms);

  f.events.reset();
  EXPECT_EQ(rt.block_on(await_https_offer(*f.client)).error(), "signal closed before peer offer");
}

struct CommitWait : SignalWaits {
  CommitWait() {
    auto c = transport::self_signed_cert();
    cert = std::move(*c);
    timings.commit_resend = 100ms;
    timings.offer.limit = 300ms;
  }
  using Task = runtime::Task<std::expected<SessionLink, std::string>>;
  // Starts the session with `first` fed and `later` playing beside it, all on the runtime before
  // the session takes its first step.
  Task start(HttpsSessionArgs args = {}, std::vector<signal::SignalEvent> first = {}, std::vector<Step> later = {}) {
    args.room_code = "ROOM";
    auto client = std::move(*f.client);
    f.client.reset();
    return rt.block_on([&]() -> boost::asio::awaitable<Task> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto t = runtime::spawn(ex, https_session(std::move(client), std::move(args), cert, timings));
      for (auto& e : first) feed(std::move(e));
      runtime::spawn_detached(ex, play(std::move(later)));
      co_return t;
    }());
  }
  std::expected<SessionLink, std::string> finish(Task& t) { return join(t); }
  transport::LocalCert cert;
  HttpsSessionTimings timings;
};

TEST_F(CommitWait, ResentEveryIntervalUntilThePeersCommitArrives) {
  timings.commit_resend = 200ms;
  // The commitment goes out at 0, 200, ... 1000 ms; the peer's comes at 1100 ms, then the
  // connection closes while the offer is awaited.
  auto t = start({}, {},
                 {{1100ms, [&] { feed(ev::SasCommit{{}, std::nullopt, std::nullopt}); }}, {100ms, [&] { f.events.reset(); }}});
  auto r = finish(t);
  EXPECT_EQ(r.error(), "signal closed before peer offer");
  auto types = testing::drain_types(f.sent);
  ASSERT_EQ(types.size(), 7u);
  EXPECT_EQ(std::count(types.begin(), types.end(), "sasCommit"), 6);
  EXPECT_EQ(types.back(), "offer");
  EXPECT_EQ(ended, 1200ms);
}

TEST_F(CommitWait, KnownPeerCommitSkipsTheWaitAndThePhaseIsAnnounced) {
  HttpsSessionArgs args;
  args.phase.phase = "https";
  args.phase.epoch = 2;
  args.phase.peer_commit = SasCommitBytes{};
  auto t = start(args, {}, {{100ms, [&] { f.events.reset(); }}});
  (void)finish(t);
  auto first = f.sent.try_recv();
  ASSERT_TRUE(first);
  auto j = nlohmann::json::parse(first->data);
  EXPECT_EQ(j["type"], "sasCommit");
  EXPECT_EQ(j["payload"]["phase"], "https");
  EXPECT_EQ(j["payload"]["epoch"], 2);
  auto second = f.sent.try_recv();
  ASSERT_TRUE(second);
  auto o = nlohmann::json::parse(second->data);
  EXPECT_EQ(o["type"], "offer");
  EXPECT_EQ(o["payload"]["transport"], "https");
  EXPECT_EQ(o["payload"]["fingerprint"], cert.fingerprint);
  EXPECT_EQ(o["payload"]["epk"].get<std::string>().size(), 44u);
  EXPECT_FALSE(o["payload"].contains("tcp"));
  EXPECT_FALSE(o["payload"].contains("token"));
}

TEST_F(CommitWait, AByeEndsTheWait) {
  auto t = start({}, {ev::Bye{}});
  EXPECT_EQ(finish(t).error(), "https: signal closed before the peer's SAS commit");
}

TEST_F(CommitWait, AnOfferBeforeTheCommitIsDroppedAndTheWaitTimesOut) {
  timings.commit_limit = 400ms;
  auto t = start({}, {ev::Offer{offer_with("early")}});
  EXPECT_EQ(finish(t).error(), "https: timed out waiting for the peer's SAS commit");
  EXPECT_EQ(ended, 400ms);
}

TEST_F(CommitWait, SenderRefusesAnswersWithoutItsRoute) {
  auto epk_answer = [] {
    signal::Offer a;
    a.fingerprint = std::string(64, 'a');
    a.transport = "https";
    a.epk = std::string(43, 'A') + "=";
    return a;
  };
  {
    auto t = start({}, {ev::SasCommit{{}, std::nullopt, std::nullopt}, ev::Offer{epk_answer()}});
    EXPECT_EQ(finish(t).error(),
              "the other peer did not offer a reachable HTTPS endpoint \xE2\x80\x94 select HTTPS on both "
              "sides and ensure the receiver is reachable (LAN, port-forward, or public IP), or turn on "
              "Force relay on both");
  }
  {
    f.renew();
    HttpsSessionArgs args;
    args.relay = true;
    auto t = start(args, {ev::SasCommit{{}, std::nullopt, std::nullopt}, ev::Offer{epk_answer()}});
    EXPECT_EQ(finish(t).error(),
              "the other peer is not using the HTTPS relay \xE2\x80\x94 turn on Force relay (and HTTPS) on BOTH sides");
  }
  {
    f.renew();
    auto bad = epk_answer();
    bad.fingerprint = "xyz";
    auto t = start({}, {ev::SasCommit{{}, std::nullopt, std::nullopt}, ev::Offer{bad}});
    EXPECT_EQ(finish(t).error(), "https: peer sent an invalid fingerprint");
  }
}

TEST_F(CommitWait, ReceiverGivesUpWhenTheSenderNeverComesOrLeaves) {
  ::setenv("NILVO_ADVERTISE_IP", "127.0.0.1", 1);
  timings.accept_limit = 300ms;
  HttpsSessionArgs args;
  args.receiver = true;
  signal::Offer sender_offer;
  sender_offer.fingerprint = std::string(64, 'b');
  sender_offer.epk = std::string(43, 'A') + "=";
  {
    auto t = start(args, {ev::SasCommit{{}, std::nullopt, std::nullopt}, ev::Offer{sender_offer}});
    EXPECT_EQ(finish(t).error(),
              "https: the sender never connected (this receiver may be unreachable on the LAN \xE2\x80\x94 "
              "try Force relay)");
    EXPECT_EQ(ended, 420ms);  // the offer's 120 ms settle window, then the accept limit
    auto types = testing::drain_types(f.sent);
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[1], "answer");
  }
  {
    f.renew();
    timings.accept_limit = 25s;
    timings.left_grace = 200ms;
    // The peer leaves after 300 ms; the receiver gives up once the grace is over.
    runtime::SteadyTime bye_at{};
    auto t = start(args, {ev::SasCommit{{}, std::nullopt, std::nullopt}, ev::Offer{sender_offer}}, {{300ms, [&] {
                                                                                           bye_at = runtime::now();
                                                                                           feed(ev::Bye{});
                                                                                         }}});
    EXPECT_EQ(finish(t).error(), "https: the sender abandoned the direct attempt (peer left)");
    EXPECT_EQ(vt.start + ended - bye_at, 200ms);
  }
  ::unsetenv("NILVO_ADVERTISE_IP");
}

}  // namespace
}  // namespace nilvo::agent
