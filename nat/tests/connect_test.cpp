// connect between two peers through a real hub on loopback: the relay route end to end with QUIC
// on top, the forced fall-back of the ICE route, and ICE itself between loopback host candidates.

#include "nat/connect.hpp"
#include "nat/tests/support/nat_fixture.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "signal/client.hpp"
#include "transport/byte_stream.hpp"
#include "transport/cert.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic_link.hpp"
#include "nat/turn_credentials.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/turn_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nilvo::nat::testing {
namespace {

using Result = std::expected<ConnectOutcome, std::string>;
constexpr std::string_view kRoom = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = transport::self_signed_cert();
    auto b = transport::self_signed_cert();
    ASSERT_TRUE(a && b);
    cert_a_ = *a;
    cert_b_ = *b;
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return rt_->block_on(std::move(aw));
  }

  // Both peers join the room and run connect at the same time with `tweak` applied.
  std::pair<Result, Result> connect_pair(const std::function<void(ConnectParams&)>& tweak) {
    return run([&]() -> asio::awaitable<std::pair<Result, Result>> {
      auto a = co_await signal::signal_connect(hub_.url(), std::string(kRoom), signal::Role::Sender);
      auto b = co_await signal::signal_connect(hub_.url(), std::string(kRoom), signal::Role::Receiver);
      if (!a || !b) co_return std::pair<Result, Result>{std::unexpected("join failed"), std::unexpected("join failed")};
      bool joined_a = co_await wait_peer_joined(*a);
      bool joined_b = co_await wait_peer_joined(*b);
      EXPECT_TRUE(joined_a && joined_b);
      ConnectParams pa{std::move(*a)};
      pa.fingerprint = cert_a_.fingerprint;
      pa.role = signal::Role::Sender;
      pa.mc_udp_port = 7000;
      pa.mc_paths = 2;
      ConnectParams pb{std::move(*b)};
      pb.fingerprint = cert_b_.fingerprint;
      pb.role = signal::Role::Receiver;
      pb.mobile = true;
      for (auto* p : {&pa, &pb}) {
        p->stun_url = "stun:127.0.0.1:9";
        p->ice_timeout = std::chrono::milliseconds(8000);
        tweak(*p);
      }
      auto ex = co_await asio::this_coro::executor;
      auto fa = asio::co_spawn(ex, connect(std::move(pa)), asio::use_awaitable);
      auto fb = asio::co_spawn(ex, connect(std::move(pb)), asio::use_awaitable);
      using namespace asio::experimental::awaitable_operators;
      auto both = co_await (std::move(fa) && std::move(fb));
      co_return std::pair<Result, Result>{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
    }());
  }

  // QUIC over the two paths: A serves, B dials; bytes both ways through a QuicLink. `direct`:
  // whether both sockets are expected to have taken the path's UDP socket over by the end.
  void quic_over(const ConnectOutcome& a, const ConnectOutcome& b, bool direct = false) {
    auto server_cfg = transport::quic::quic_server_config(cert_a_, a.peer_fingerprint);
    auto client_cfg = transport::quic::quic_client_config(cert_b_, b.peer_fingerprint);
    ASSERT_TRUE(server_cfg && client_cfg);
    auto sock_a = make_packet_socket(rt_->executor(), a.path);
    auto sock_b = make_packet_socket(rt_->executor(), b.path);
    EXPECT_EQ(sock_a->debug_text(), "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)");
    EXPECT_FALSE(sock_a->is_direct() || sock_b->is_direct());
    auto ep_a = transport::quic::Endpoint::create(sock_a, *server_cfg);
    auto ep_b = transport::quic::Endpoint::create(sock_b);
    run([&]() -> asio::awaitable<void> {
      auto c = co_await ep_b.connect(packet_socket_peer_addr(), *client_cfg);
      if (!c) ADD_FAILURE() << c.error();
      CO_ASSERT(c);
      auto s = co_await ep_a.accept();
      CO_ASSERT(s);
      transport::QuicLink link_b(*c, ep_b);
      transport::QuicLink link_a(*s, ep_a);
      auto stream = co_await link_b.open_bi();
      CO_ASSERT(stream);
      std::vector<std::uint8_t> payload(200000);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
      auto wrote = co_await transport::write_all(*stream->writer, payload);
      CO_ASSERT(wrote);
      auto fin = co_await stream->writer->finish();
      CO_ASSERT(fin);
      auto at_a = co_await link_a.accept_bi();
      CO_ASSERT(at_a);
      std::vector<std::uint8_t> got(payload.size());
      auto read = co_await transport::read_exact(*at_a->reader, got);
      CO_ASSERT(read);
      EXPECT_EQ(got, payload);
      auto back = co_await transport::write_all(*at_a->writer, std::span(payload).first(1000));
      CO_ASSERT(back);
      std::vector<std::uint8_t> reply(1000);
      auto read_back = co_await transport::read_exact(*stream->reader, reply);
      CO_ASSERT(read_back);
      EXPECT_TRUE(std::equal(reply.begin(), reply.end(), payload.begin()));
      link_b.close(0, {});
      link_a.close(0, {});
    }());
    EXPECT_EQ(sock_a->is_direct(), direct);
    EXPECT_EQ(sock_b->is_direct(), direct);
    ep_a.close();
    ep_b.close();
  }

  static void expect_same_session(const Result& a, const Result& b, const transport::LocalCert& ca,
                                  const transport::LocalCert& cb) {
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->sas, b->sas);
    EXPECT_EQ(a->peer_fingerprint, cb.fingerprint);
    EXPECT_EQ(b->peer_fingerprint, ca.fingerprint);
    EXPECT_TRUE(b->peer_require_verify == false && a->peer_mobile);
  }

  std::unique_ptr<runtime::Runtime> rt_ = std::make_unique<runtime::Runtime>(runtime::Runtime::Options{4});
  LocalHub hub_;
  transport::LocalCert cert_a_, cert_b_;
};

TEST_F(ConnectTest, RelayOnlyRouteCarriesQuic) {
  auto [a, b] = connect_pair([](ConnectParams& p) { p.relay_only = true; });
  expect_same_session(a, b, cert_a_, cert_b_);
  EXPECT_TRUE(a->relayed && !a->via_turn && !a->peer_addr && !a->local_addr);
  EXPECT_EQ(b->peer_mc_udp_port, 0);  // zero on this route even though A advertised one
  EXPECT_EQ(b->peer_mc_paths, 0);
  EXPECT_FALSE(a->throttled->load());
  quic_over(*a, *b);
}

TEST_F(ConnectTest, ForcedFallbackSkipsIceAndUsesTheRelay) {
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", ""}};
  runtime::EventRecorder recorder;
  auto [a, b] = connect_pair([](ConnectParams& p) {
    p.relay_fallback = true;
    p.ice_local_addresses = {asio::ip::make_address("127.0.0.1")};
  });
  auto err = recorder.text();
  expect_same_session(a, b, cert_a_, cert_b_);
  EXPECT_TRUE(a->relayed && !a->via_turn);
  EXPECT_EQ(b->peer_mc_udp_port, 7000);
  EXPECT_EQ(b->peer_mc_paths, 2);
  EXPECT_EQ(err.find("[ice] no connectivity"), std::string::npos) << err;
  quic_over(*a, *b);
}

TEST_F(ConnectTest, IceBetweenLoopbackHostCandidatesCarriesQuic) {
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", std::nullopt}};
  runtime::EventRecorder recorder;
  auto [a, b] = connect_pair([](ConnectParams& p) {
    p.ice_local_addresses = {asio::ip::make_address("127.0.0.1")};
    p.turn_servers = {TurnServer{"bogus://x", "u", "c"}};
  });
  auto err = recorder.text();
  expect_same_session(a, b, cert_a_, cert_b_);
  EXPECT_NE(err.find("[turn] ignoring bad TURN url bogus://x: unknown scheme bogus\n"), std::string::npos) << err;
  EXPECT_FALSE(a->relayed || a->via_turn);
  ASSERT_TRUE(a->peer_addr && a->local_addr);
  EXPECT_EQ(a->peer_addr->address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(b->local_addr->port(), a->peer_addr->port());
  EXPECT_EQ(b->peer_mc_udp_port, 7000);
  EXPECT_EQ(err.find("[ice] no connectivity"), std::string::npos) << err;
  // Each side takes the selected pair's socket over once the peer's first packet came through.
  quic_over(*a, *b, /*direct=*/true);
}

TEST_F(ConnectTest, IceTimeOutWithoutFallbackReportsTalliesAndFails) {
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", std::nullopt}};
  runtime::EventRecorder recorder;
  auto [a, b] = connect_pair([](ConnectParams& p) {
    p.ice_timeout = std::chrono::milliseconds(1);
    p.ice_local_addresses = {asio::ip::make_address("127.0.0.1")};
  });
  auto err = recorder.text();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), "ICE connectivity failed and relay fallback is disabled");
  EXPECT_NE(err.find("[ice] no connectivity after 0.0s \xE2\x80\x94 local host=1 srflx=0 relay=0 prflx=0 | peer "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("no local HOST candidates"), std::string::npos) << err;
}

TEST_F(ConnectTest, IceTimeOutFallsBackToTheRelay) {
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", std::nullopt}};
  runtime::EventRecorder recorder;
  auto [a, b] = connect_pair([](ConnectParams& p) {
    p.ice_timeout = std::chrono::milliseconds(1);
    p.relay_fallback = true;
    p.ice_local_addresses = {asio::ip::make_address("127.0.0.1")};
  });
  (void)recorder.text();
  expect_same_session(a, b, cert_a_, cert_b_);
  EXPECT_TRUE(a->relayed && !a->via_turn && !a->peer_addr);
  quic_over(*a, *b);
}

TEST_F(ConnectTest, ForceTurnConnectsThroughTheTurnServer) {
  ScopedEnv env{{"NILVO_FORCE_RELAY_FALLBACK", std::nullopt}};
  auto turn = testkit::TurnServer::start();
  if (!turn) NILVO_SKIP_UNLESS_CI() << "no TURN server: " << turn.error();
  auto servers = client_turn_servers({(*turn)->turn_url()}, (*turn)->secret(), static_cast<std::uint64_t>(std::time(nullptr)));
  auto [a, b] = connect_pair([&](ConnectParams& p) {
    p.stun_url = (*turn)->stun_url();
    p.turn_servers = servers;
    p.force_turn = true;
    p.ice_local_addresses = {asio::ip::make_address("127.0.0.1")};
  });
  expect_same_session(a, b, cert_a_, cert_b_);
  EXPECT_TRUE(a->relayed && a->via_turn);
  EXPECT_TRUE(b->relayed && b->via_turn);
  EXPECT_FALSE(a->peer_addr || a->local_addr);
  quic_over(*a, *b);
}

// A host that rejoins its room just after its receiver left is paired with that receiver's slot
// while the hub still holds it, and its commitment goes there. The receiver that takes the slot
// next is set up at once: before, it waited for the host's next re-send a second later, and when
// its own commitment reached the host first the host re-sent nothing (it had moved on to its
// offer) and both ends gave up after 15 s.
TEST_F(ConnectTest, AReceiverThatReplacesALeavingOneIsNotKeptWaiting) {
  auto waited = run([&]() -> asio::awaitable<std::expected<std::chrono::milliseconds, std::string>> {
    using Out = std::expected<std::chrono::milliseconds, std::string>;
    auto leaving = co_await signal::signal_connect(hub_.url(), std::string(kRoom), signal::Role::Receiver);
    auto a = co_await signal::signal_connect(hub_.url(), std::string(kRoom), signal::Role::Sender);
    if (!leaving || !a || !co_await wait_peer_joined(*a)) co_return Out(std::unexpected("first join failed"));
    ConnectParams pa{std::move(*a)};
    pa.fingerprint = cert_a_.fingerprint;
    pa.role = signal::Role::Sender;
    pa.relay_only = true;
    auto ex = co_await asio::this_coro::executor;
    auto host = runtime::spawn(ex, connect(std::move(pa)));  // under way at once
    co_await sleep_for(50ms);  // the host's commitment went to the member that leaves now
    { auto gone = std::move(*leaving); }
    // The next receiver: the hub refuses the slot until it saw the first one go.
    std::optional<signal::SignalClient> b;
    for (int i = 0; i < 100 && !b; ++i) {
      auto joining = co_await signal::signal_connect(hub_.url(), std::string(kRoom), signal::Role::Receiver);
      if (joining && co_await wait_peer_joined(*joining)) b.emplace(std::move(*joining));
      else co_await sleep_for(20ms);
    }
    if (!b) co_return Out(std::unexpected("second join failed"));
    const auto joined = std::chrono::steady_clock::now();
    ConnectParams pb{std::move(*b)};
    pb.fingerprint = cert_b_.fingerprint;
    pb.role = signal::Role::Receiver;
    pb.relay_only = true;
    auto receiver = runtime::spawn(ex, connect(std::move(pb)));
    auto hosted = co_await host.join();
    auto received = co_await receiver.join();
    if (!hosted || !*hosted || !received || !*received) co_return Out(std::unexpected("connect failed"));
    if ((*hosted)->sas != (*received)->sas) co_return Out(std::unexpected("SAS differ"));
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - joined);
  }());
  ASSERT_TRUE(waited) << waited.error();
  // A set-up here takes a few round trips through the hub.
  EXPECT_LT(waited->count(), 600) << "the new receiver waited for the host's next re-send";
}

// A forced TURN relay with no TURN server known (none given, or none that parses) is refused
// before a candidate or an offer goes out: the transfer would otherwise go direct. The peer hears
// only that this side takes no route.
TEST_F(ConnectTest, ForcedTurnWithoutATurnServerIsRefusedBeforeAnyCandidate) {
  for (const auto& servers : {std::vector<TurnServer>{}, std::vector<TurnServer>{TurnServer{"bogus://x", "u", "c"}},
                              std::vector<TurnServer>{TurnServer{"stun:127.0.0.1:3478", "", ""}}}) {
    auto f = make_fake_signal(std::string(kRoom), signal::Role::Sender);
    ConnectParams p{std::move(*f.client)};
    p.fingerprint = cert_a_.fingerprint;
    p.stun_url = "stun:127.0.0.1:9";
    p.turn_servers = servers;
    p.force_turn = true;
    p.sas_context.offer = signal::RouteOffer{{"turn"}, "quic"};
    auto r = run(connect(std::move(p)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), no_turn_server_error());
    std::vector<signal::Envelope> sent;
    while (auto m = f.sent.try_recv()) {
      if (auto env = signal::decode_envelope(m->data)) sent.push_back(*env);
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, signal::MsgType::SasCommit);
    auto told = signal::decode_sas_commit(*sent[0].payload);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->offer, (signal::RouteOffer{{}, "quic"}));
  }
}

TEST_F(ConnectTest, BadStunUrlFailsAtOnce) {
  auto [a, b] = connect_pair([](ConnectParams& p) { p.stun_url = "stun:"; });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "ice stun url: missing host");
}

}  // namespace
}  // namespace nilvo::nat::testing
