// The LAN route between peers in network namespaces on one LAN segment (10.3.0.0/24): discovery,
// the pinned QUIC link carrying control and chunk streams, the SAS, and peers that must be
// ignored (another code, another protocol revision).

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <functional>
#include <thread>

#include "agent/base/deadline.hpp"
#include "agent/lan/lan_datagram.hpp"
#include "agent/lan/lan_session.hpp"
#include "agent/lan/lan_socket.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/netns.hpp"
#include "transport/byte_stream.hpp"
#include "transport/cert.hpp"
#include "transport/frame.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = std::expected<SessionLink, std::string>;

// Records a failure and leaves the coroutine.
#define CO_FAIL(msg)          \
  do {                        \
    ADD_FAILURE() << (msg);   \
    co_return;                \
  } while (0)

const std::string kCode = "QX7MWN3KDLZ2RAP5HTCJV4YBES6GUF";
const std::string kOtherCode = "LMK4TQ7ZWX2NAR5PCJVD3YBEH6GSUF";
const std::string kThirdCode = "ZQW2ERT5YUP3ASD6FGH7JKL4XCVBNM";

// Runs body(runtime) on a thread inside namespace `ns`, on a runtime started there.
std::thread in_namespace(std::string ns, std::function<void(runtime::Runtime&)> body) {
  return std::thread([ns = std::move(ns), body = std::move(body)] {
    if (auto ok = testkit::enter(ns); !ok) {
      ADD_FAILURE() << "enter " << ns << ": " << ok.error();
      return;
    }
    runtime::Runtime rt(runtime::Runtime::Options{2});
    body(rt);
  });
}

transport::LocalCert make_cert() {
  auto c = transport::self_signed_cert();
  EXPECT_TRUE(c) << c.error();
  return c ? *c : transport::LocalCert{};
}

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct Exchange {
  std::string control;       // what the peer read on the control stream
  std::vector<std::uint8_t> chunk;
  std::uint64_t chunk_index = 0;
  std::string reply;
  std::string remote;        // the link's remote address
};

// The sender's side: a control frame on a bidirectional stream, a chunk frame on a
// unidirectional one, then the receiver's reply; closes the link at the end.
asio::awaitable<void> sender_exchange(transport::LinkPtr link, Exchange& out) {
  auto ctrl = co_await link->open_bi();
  if (!ctrl) CO_FAIL(ctrl.error());
  const auto hello = bytes_of(R"({"hello":1})");
  if (auto ok = co_await transport::write_ctrl_frame(*ctrl->writer, 1, hello); !ok) CO_FAIL(ok.error().text);
  auto data = co_await link->open_uni();
  if (!data) CO_FAIL(data.error());
  std::vector<std::uint8_t> payload(100000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  transport::ChunkValue value{};
  value.fill(0x5a);
  if (auto ok = co_await transport::write_chunk_frame(**data, 42, value, payload); !ok) CO_FAIL(ok.error().text);
  if (auto ok = co_await (*data)->finish(); !ok) CO_FAIL(ok.error().text);
  auto reply = co_await transport::read_ctrl_frame(*ctrl->reader);
  if (!reply) CO_FAIL(reply.error().text);
  out.reply = text_of(reply->body);
  out.remote = transport::quic_connection(*link)->remote_endpoint().address().to_string();
  link->close(0, bytes_of("done"));
  co_await sleep_for(200ms);  // lets the close reach the peer
}

asio::awaitable<void> receiver_exchange(transport::LinkPtr link, Exchange& out) {
  auto ctrl = co_await link->accept_bi();
  if (!ctrl) CO_FAIL(ctrl.error());
  auto hello = co_await transport::read_ctrl_frame(*ctrl->reader);
  if (!hello) CO_FAIL(hello.error().text);
  out.control = text_of(hello->body);
  auto data = co_await link->accept_uni();
  if (!data) CO_FAIL(data.error());
  auto chunk = co_await transport::read_chunk_frame(**data, transport::ChunkLayout::Plain, 1 << 20);
  if (!chunk) CO_FAIL(chunk.error().text);
  out.chunk = std::move(chunk->payload);
  out.chunk_index = chunk->index;
  const auto ok_body = bytes_of("ok");
  if (auto ok = co_await transport::write_ctrl_frame(*ctrl->writer, 2, ok_body); !ok) CO_FAIL(ok.error().text);
  using namespace asio::experimental::awaitable_operators;
  auto ended = link->closed() || sleep_for(10s);
  co_await std::move(ended);
}

class LanSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::netns_unavailable()) GTEST_SKIP() << "network namespaces unavailable: " << *why;
    auto t = testkit::make_lan_topology();
    ASSERT_TRUE(t) << t.error();
    topo_.emplace(std::move(*t));
  }
  void TearDown() override { ::unsetenv("NILVO_LAN_ADVERTISE"); }

  std::optional<testkit::LanTopology> topo_;
};

TEST_F(LanSessionTest, PeersFindEachOtherAndCarryControlAndChunkStreams) {
  // The listener advertises an address where nobody answers first: the dialer moves on to the
  // second one.
  ::setenv("NILVO_LAN_ADVERTISE", "10.3.0.99, 10.3.0.1", 1);
  Outcome listener = std::unexpected(std::string("not run"));
  Outcome dialer = listener, foreign_listener = listener, foreign_dialer = listener;
  Exchange at_listener, at_dialer;
  std::string listener_fp, dialer_fp;

  // One of the matching pair: connect, then the stream exchange of its role.
  auto pair_peer = [](LanRole role, Outcome& out, std::string& fp, Exchange& exchange) {
    return [&, role](runtime::Runtime& rt) {
      auto cert = make_cert();
      fp = cert.fingerprint;
      out = rt.block_on(lan_session(20s, kCode, cert, role));
      if (!out) return;
      if (role == LanRole::Listener) {
        rt.block_on(receiver_exchange(out->link, exchange));
      } else {
        rt.block_on(sender_exchange(out->link, exchange));
      }
      out->link.reset();
    };
  };
  std::vector<std::thread> peers;
  peers.push_back(in_namespace(topo_->a, pair_peer(LanRole::Listener, listener, listener_fp, at_listener)));
  peers.push_back(in_namespace(topo_->b, pair_peer(LanRole::Dialer, dialer, dialer_fp, at_dialer)));
  // Peers holding other codes on the same segment, one of each role: never matched.
  peers.push_back(in_namespace(topo_->b, [&](runtime::Runtime& rt) {
    foreign_listener = rt.block_on(lan_session(4s, kOtherCode, make_cert(), LanRole::Listener));
  }));
  peers.push_back(in_namespace(topo_->a, [&](runtime::Runtime& rt) {
    foreign_dialer = rt.block_on(lan_session(4s, kThirdCode, make_cert(), LanRole::Dialer));
  }));
  for (auto& t : peers) t.join();

  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(dialer) << dialer.error();
  EXPECT_EQ(listener->peer_fingerprint, dialer_fp);
  EXPECT_EQ(dialer->peer_fingerprint, listener_fp);
  EXPECT_EQ(listener->sas, dialer->sas);
  EXPECT_EQ(listener->sas.size(), 8u);
  EXPECT_EQ(listener->role, 1);
  EXPECT_EQ(dialer->role, 0);
  for (const auto* s : {&*listener, &*dialer}) {
    EXPECT_EQ(route_label(*s), "quic-direct");
    EXPECT_EQ(s->transport, 1);
    EXPECT_FALSE(s->relayed);
    EXPECT_TRUE(s->rung_outcomes.empty());
    EXPECT_FALSE(s->peer_identity);
    EXPECT_EQ(s->ipv6, 0);
  }
  EXPECT_EQ(at_listener.control, R"({"hello":1})");
  EXPECT_EQ(at_listener.chunk_index, 42u);
  ASSERT_EQ(at_listener.chunk.size(), 100000u);
  EXPECT_EQ(at_listener.chunk[99999], static_cast<std::uint8_t>(99999 * 7));
  EXPECT_EQ(at_dialer.reply, "ok");
  EXPECT_EQ(at_dialer.remote, "10.3.0.1");

  ASSERT_FALSE(foreign_listener);
  EXPECT_EQ(foreign_listener.error(), lan_timeout_text(LanRole::Listener, false));
  ASSERT_FALSE(foreign_dialer);
  EXPECT_EQ(foreign_dialer.error(), lan_timeout_text(LanRole::Dialer, false));
}

// Sends `d` under kCode to the discovery group every 100 ms from `local` until `stop` is set.
asio::awaitable<void> announce(asio::ip::address_v4 local, LanDatagram d, const std::atomic<bool>& stop) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = lan_multicast_socket(ex, local);
  if (!sock) CO_FAIL(sock.error());
  const auto key = lan_key_from_code(kCode);
  while (!stop) {
    d.window = current_window();
    const auto bytes = lan_datagram_build(key, d);
    boost::system::error_code ec;
    auto send = sock->async_send_to(asio::buffer(bytes), lan_group_endpoint(),
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(send);
    co_await sleep_for(100ms);
  }
}

// Runs `fake` in `fake_ns` while one real session of `role` runs in `peer_ns`; the fake is told
// to stop (its flag) once the session has ended. The session's outcome.
Outcome against_fake(const std::string& fake_ns, std::function<void(runtime::Runtime&, const std::atomic<bool>&)> fake,
                     const std::string& peer_ns, LanRole role, std::chrono::milliseconds timeout) {
  Outcome out = std::unexpected(std::string("not run"));
  std::atomic<bool> stop{false};
  std::thread faker = in_namespace(fake_ns, [&](runtime::Runtime& rt) { fake(rt, stop); });
  std::thread peer = in_namespace(peer_ns, [&](runtime::Runtime& rt) {
    out = rt.block_on(lan_session(timeout, kCode, make_cert(), role));
  });
  peer.join();
  stop = true;
  faker.join();
  return out;
}

TEST_F(LanSessionTest, PeerOfAnotherRevisionGivesTheVersionText) {
  // Authentic answers under the same code that need revision 2 or more.
  auto fake = [](runtime::Runtime& rt, const std::atomic<bool>& stop) {
    const LanDatagram answer{0, 0, 2, 3, std::string(64, 'b'), ""};
    rt.block_on(announce(asio::ip::make_address_v4(testkit::LanTopology::kBAddr), answer, stop));
  };
  const auto listener = against_fake(topo_->b, fake, topo_->a, LanRole::Listener, 3s);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), lan_timeout_text(LanRole::Listener, true));
}

TEST_F(LanSessionTest, DialerRefusesAHostWhoseCertificateDiffersFromItsAdvertisement) {
  auto fake = [](runtime::Runtime& rt, const std::atomic<bool>& stop) {
    // Serves QUIC with one certificate and advertises the fingerprint of another.
    const auto served = make_cert();
    const auto advertised = make_cert();
    auto server = transport::quic::quic_server_config(served, std::string(64, '0'));
    ASSERT_TRUE(server) << server.error();
    auto ep = transport::quic::Endpoint::bind_udp(rt.executor(), {asio::ip::make_address("10.3.0.1"), 0}, *server);
    ASSERT_TRUE(ep) << ep.error();
    const LanDatagram advert{1, 0, 1, 1, advertised.fingerprint,
                             "10.3.0.1:" + std::to_string(ep->local_endpoint().port())};
    rt.block_on(announce(asio::ip::make_address_v4(testkit::LanTopology::kAAddr), advert, stop));
    ep->close();
  };
  const auto dialer = against_fake(topo_->a, fake, topo_->b, LanRole::Dialer, 10s);
  ASSERT_FALSE(dialer);
  const std::string prefix = "LAN QUIC: none of the host's advertised addresses connected (10.3.0.1:";
  EXPECT_EQ(dialer.error().substr(0, prefix.size()), prefix) << dialer.error();
  EXPECT_EQ(dialer.error().find("handshake timed out"), std::string::npos) << dialer.error();
}

TEST_F(LanSessionTest, ListenerRefusesADialerWhoseCertificateDiffersFromItsAnswer) {
  auto fake = [](runtime::Runtime& rt, const std::atomic<bool>& stop) {
    // Answers the listener's advertisement with the fingerprint of one certificate, then dials
    // it presenting another.
    const auto presented = make_cert();
    const auto answered = make_cert();
    rt.block_on([](const transport::LocalCert& presented, const transport::LocalCert& answered,
                   const std::atomic<bool>& stop) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const auto local = asio::ip::make_address_v4(testkit::LanTopology::kBAddr);
      auto sock = lan_multicast_socket(ex, local);
      if (!sock) CO_FAIL(sock.error());
      const auto key = lan_key_from_code(kCode);
      std::optional<LanDatagram> advert;
      std::array<std::uint8_t, 512> buf{};
      while (!advert && !stop) {
        asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        auto receiving = sock->async_receive_from(asio::buffer(buf), from,
                                                  asio::redirect_error(asio::use_awaitable, ec));
        auto got = co_await within(std::move(receiving), 300ms);
        if (!got || ec) continue;
        auto d = lan_datagram_parse(key, std::span(buf.data(), *got), current_window());
        if (d && d->role == 1 && !d->advertise.empty()) advert = std::move(d);
      }
      if (!advert) CO_FAIL("no advertisement");
      LanDatagram answer{0, current_window(), 1, 1, answered.fingerprint, ""};
      const auto bytes = lan_datagram_build(key, answer);
      for (int i = 0; i < 3; ++i) {
        boost::system::error_code ec;
        auto send = sock->async_send_to(asio::buffer(bytes), lan_group_endpoint(),
                                        asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(send);
        co_await sleep_for(80ms);
      }
      const auto targets = parse_lan_advertise(advert->advertise);
      if (targets.empty()) CO_FAIL(advert->advertise);
      auto ep = transport::quic::Endpoint::bind_udp(ex, {local, 0});
      if (!ep) CO_FAIL(ep.error());
      auto client = transport::quic::quic_client_config(presented, advert->fingerprint);
      if (!client) CO_FAIL(client.error());
      client->server_name = "nilvo";
      auto dialing = ep->connect(targets.front(), *client);
      (void)co_await within(std::move(dialing), 5s);
      while (!stop) co_await sleep_for(50ms);
      ep->close();
    }(presented, answered, stop));
  };
  const auto started = std::chrono::steady_clock::now();
  const auto listener = against_fake(topo_->b, fake, topo_->a, LanRole::Listener, 10s);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(listener.error().starts_with("LAN QUIC accept: ")) << listener.error();
  // Told by the refused handshake, not by the 15 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
}

TEST_F(LanSessionTest, ZeroTimeoutAndMissingInterface) {
  Outcome zero = std::unexpected(std::string("not run"));
  Outcome lonely = zero;
  auto solo = topo_->topo.add_namespace("solo");  // loopback only
  ASSERT_TRUE(solo) << solo.error();
  auto t1 = in_namespace(topo_->a, [&](runtime::Runtime& rt) {
    zero = rt.block_on(lan_session(0ms, kCode, make_cert(), LanRole::Dialer));
  });
  auto t2 = in_namespace(*solo, [&](runtime::Runtime& rt) {
    lonely = rt.block_on(lan_session(5s, kCode, make_cert(), LanRole::Listener));
  });
  t1.join();
  t2.join();
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), lan_timeout_text(LanRole::Dialer, false));
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error(), "no reachable LAN IPv4 interface for --lan discovery");
}

}  // namespace
}  // namespace nilvo::agent
