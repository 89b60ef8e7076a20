// Packet sizes: a loopback path is known without probing, so connections with path-MTU
// discovery send packets up to the NILVO_MTU_CEIL bound at once; a framed path (the hub's relay)
// sends at its own size; every other path keeps the library's own discovery.

#include <cstdlib>

#include "transport/quic/conn_impl.hpp"
#include "transport/quic/tests/quic_fixture.hpp"

namespace nilvo::transport::quic::testing {
namespace {

// Sets an environment variable for one scope (unset when `value` is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A UDP socket presented as a path that carries datagrams of `framed` bytes whole (as the hub's
// relay does; loopback UDP carries them too).
class FramedSocket final : public ForwardingSocket {
 public:
  FramedSocket(std::shared_ptr<PacketSocket> inner, std::size_t framed) : ForwardingSocket(std::move(inner)), framed_(framed) {}
  std::optional<std::size_t> framed_payload() const override { return framed_; }

 private:
  std::size_t framed_;
};

class QuicMtu : public QuicPair {
 protected:
  // Connects over `addr` with the given settings and moves `bytes` client -> server on one
  // stream and one datagram back; returns the client's statistics after the transfer.
  // `framed`: each end's socket reports that framed size (none: the plain UDP socket).
  ConnectionStats transfer(const TransportConfig& t, std::string_view addr, std::size_t bytes,
                           std::optional<std::size_t> server_framed = std::nullopt,
                           std::optional<std::size_t> client_framed = std::nullopt) {
    auto endpoint = [&](std::optional<ServerConfig> server, std::optional<std::size_t> framed) {
      if (!framed) return bind(std::move(server), addr);
      auto udp = UdpPacketSocket::bind(ex(), UdpEndpoint(asio::ip::make_address(addr), 0));
      EXPECT_TRUE(udp);
      auto ep = Endpoint::create(std::make_shared<FramedSocket>(*udp, *framed), std::move(server));
      endpoints_.push_back(ep);
      return ep;
    };
    server_ep_ = endpoint(server_config(client_cert_.fingerprint, t), server_framed);
    client_ep_ = endpoint(std::nullopt, client_framed);
    auto cc = client_config(server_cert_.fingerprint, t);
    const auto data = random_bytes(bytes, 11);
    ConnectionStats stats;
    run([&]() -> asio::awaitable<void> {
      auto c = co_await client_ep_.connect(server_ep_.local_endpoint(), cc);
      CO_ASSERT(c);
      auto s = co_await server_ep_.accept();
      CO_ASSERT(s);
      auto w = co_await c->open_uni();
      CO_ASSERT(w);
      auto ex = co_await asio::this_coro::executor;
      auto writer = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await w->write_all(data));
        EXPECT_TRUE(w->finish());
      }, asio::use_future);
      auto r = co_await s->accept_uni();
      CO_ASSERT(r);
      auto got = co_await read_all(*r);
      EXPECT_TRUE(got && *got == data) << "stream bytes differ";
      while (writer.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);

      // A datagram as large as the path allows, both ways of the size check.
      const std::size_t max_dgram = s->max_datagram_size();
      EXPECT_GE(max_dgram, 1053u);
      EXPECT_LT(max_dgram, s->stats().max_udp_payload);
      const auto dgram = random_bytes(max_dgram, 12);
      auto sent = co_await s->send_datagram(dgram);
      EXPECT_TRUE(sent) << (sent ? "" : sent.error());
      auto back = co_await with_timeout(c->read_datagram(), 5000ms);
      EXPECT_TRUE(back && *back && **back == dgram) << "datagram lost or changed";
      const auto too_big = random_bytes(max_dgram + 1, 13);
      EXPECT_FALSE(s->try_send_datagram(too_big));
      stats = c->stats();
    }());
    return stats;
  }
};

TEST_F(QuicMtu, LoopbackPacketsFollowTheCeiling) {
  constexpr std::size_t kBytes = 8u << 20;
  struct Case {
    const char* ceil;
    const char* addr;
    bool big;
  };
  for (const Case& k : {Case{"9188", "127.0.0.1", true}, Case{"9188", "::1", true},
                        Case{nullptr, "127.0.0.1", false}, Case{"1300", "127.0.0.1", false}}) {
    SCOPED_TRACE(std::string(k.ceil ? k.ceil : "(unset)") + " over " + k.addr);
    TearDown();
    SetUp();
    if (std::string_view(k.addr) == "::1") {
      asio::io_context io;
      asio::ip::udp::socket probe(io);
      boost::system::error_code ec;
      probe.open(asio::ip::udp::v6(), ec);
      if (!ec) probe.bind(UdpEndpoint(asio::ip::make_address("::1"), 0), ec);
      if (ec) continue;  // no IPv6 loopback on this host
    }
    ScopedEnv env("NILVO_MTU_CEIL", k.ceil);
    const auto st = transfer(quic_transport_config(), k.addr, kBytes);
    const std::size_t ceil = parse_mtu_ceil(k.ceil);
    EXPECT_EQ(st.max_udp_payload, ceil);
    if (k.big) {
      EXPECT_GT(st.max_udp_payload, 1452u);
      // The data went in big packets, not merely the last one.
      EXPECT_LT(st.packets_sent, kBytes / 1452);
    } else {
      EXPECT_LE(st.max_udp_payload, 1452u);
    }
  }
}

// Without discovery the size stays at the initial 1200 bytes, ceiling or not.
TEST_F(QuicMtu, NoDiscoveryKeepsTheInitialSize) {
  ScopedEnv env("NILVO_MTU_CEIL", "9188");
  const auto st = transfer(base_transport_config(), "127.0.0.1", 1u << 20);
  EXPECT_EQ(st.max_udp_payload, 1200u);
}

// A framed path (the hub's relay) has no MTU: packets go at the path's size from the start,
// above the network ceiling, up to what the peer takes; a peer whose socket is a network path
// takes no more than its usual limit.
TEST_F(QuicMtu, FramedPathsSendAtThePathsSize) {
  constexpr std::size_t kBytes = 8u << 20;
  struct Case {
    std::optional<std::size_t> server, client;
    std::size_t client_sends;
  };
  const Case cases[] = {
      {60000, 60000, 60000},
      {4000, 60000, 4000},  // the smaller end decides
      {60000, 4000, 4000},
      {std::nullopt, 60000, 9188},  // a network-path peer advertises its usual limit
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.server.value_or(0)) + " / " + std::to_string(k.client.value_or(0)));
    TearDown();
    SetUp();
    ScopedEnv env("NILVO_MTU_CEIL", nullptr);
    const auto st = transfer(quic_transport_config(), "127.0.0.1", kBytes, k.server, k.client);
    EXPECT_EQ(st.max_udp_payload, k.client_sends);
    EXPECT_LT(st.packets_sent, 2 * kBytes / k.client_sends) << "the data went in packets of that size";
  }
}

TEST(QuicMtuPath, ProbesGoLargestFirstUpToTheCeiling) {
  using V = std::vector<std::uint16_t>;
  EXPECT_EQ(detail::pmtud_probe_sizes(1452, 20), (V{1452, 1392, 1232}));
  EXPECT_EQ(detail::pmtud_probe_sizes(9188, 20), (V{9188, 8952, 4048, 1452, 1392, 1232}));
  EXPECT_EQ(detail::pmtud_probe_sizes(1460, 20), (V{1460, 1392, 1232}));  // 1452: under 20 bytes less
  EXPECT_EQ(detail::pmtud_probe_sizes(1240, 20), (V{1240}));
  EXPECT_EQ(detail::pmtud_probe_sizes(1200, 20), V{});  // nothing to probe: discovery is off
}

TEST(QuicMtuPath, OnlyLoopbackPeersHaveAKnownSize) {
  asio::io_context io;
  auto sock = UdpPacketSocket::bind(io.get_executor(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(sock);
  auto at = [&](const char* addr) {
    return (*sock)->known_path_payload(UdpEndpoint(asio::ip::make_address(addr), 4433));
  };
  for (const char* addr : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::ffff:127.0.0.1"}) {
    const auto size = at(addr);
    ASSERT_TRUE(size) << addr;
    EXPECT_GE(*size, 1200u) << addr;
    EXPECT_LE(*size, (*sock)->max_datagram_size()) << addr;
  }
  for (const char* addr : {"198.18.0.1", "10.0.0.1", "0.0.0.0", "128.0.0.1", "::ffff:10.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(at(addr)) << addr;
  }
  EXPECT_TRUE(is_loopback_peer(asio::ip::make_address("::1")));
  EXPECT_FALSE(is_loopback_peer(asio::ip::make_address("::")));
}

}  // namespace
}  // namespace nilvo::transport::quic::testing
