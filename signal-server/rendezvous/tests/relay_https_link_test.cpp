// An HTTPS link carried end to end through the TCP rendezvous relay.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <sys/socket.h>

#include <chrono>

#include "signal-server/rendezvous/relay_tcp.hpp"
#include "transport/tests/https_fixture.hpp"

namespace nilvo::signal_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using transport::IoResult;
using transport::testing::HttpsPeers;

// Runs the relay in the same io_context as both HTTPS peers, so a test needs no outside process.
// The relay comes first in each test, because its endpoint is what listeners park at and dialers
// connect to. Tests that expect a link spawn park_at_relay tasks with the dialer's token, then
// dial through the relay and check the result. The last test parks nobody, so its dial has to
// fail.
struct RelayedLink : ::testing::Test {
  tcp::endpoint start_relay() {
    tcp::acceptor acc(p.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read before the move below, after which acc can no longer tell its port. The acceptor
    // already listens, so a client may connect before the coroutine first runs.
    auto ep = acc.local_endpoint();
    RelayTcpLimits l;
    // Zero turns the rate cap off, so large transfers are not slowed.
    l.rate = 0.0;
    l.wait_timeout = 5s;
    asio::co_spawn(p.io, relay_tcp_accept(std::move(acc), l), asio::detached);
    return ep;
  }
  HttpsPeers p;
};

TEST_F(RelayedLink, CarriesControlAndParallelStreamsThroughTheRelay) {
  auto relay = start_relay();
  auto [ctx, rx] = transport::https_accept_channels(p.io.get_executor());
  std::vector<runtime::Task<void>> tasks;
  for (std::size_t i = 0; i < transport::kRelayParkTasks; ++i)
    tasks.push_back(runtime::spawn(
        p.io.get_executor(), transport::park_at_relay(relay, p.token, p.server_cfg, ctx)));
  // The parking tasks have the context now; the test keeps no handle of its own.
  ctx.reset();
  // Started without waiting, since the listener completes only once the dial below reaches it. The
  // tasks move in, so this test has none to abort.
  auto pending = p.start(transport::await_control_connection(
      std::move(tasks), p.dialer_cert.fingerprint, std::move(rx), false));

  auto dialer = p.run(transport::dial_https_link(p.dial_input(relay, true), p.client_cfg));
  ASSERT_TRUE(dialer) << dialer.error();
  auto listener = pending.get();
  ASSERT_TRUE(listener) << listener.error();
  // The far end of each socket is the relay, so neither side reports a peer address.
  EXPECT_FALSE((*dialer)->peer_addr().has_value());
  EXPECT_FALSE((*listener)->peer_addr().has_value());
  EXPECT_EQ((*dialer)->lane_count(), 1u);
  EXPECT_EQ(*(*dialer)->sas_keying_material(), *(*listener)->sas_keying_material());

  auto ctl = p.run((*dialer)->open_bi());
  ASSERT_TRUE(ctl);
  auto lctl = p.run((*listener)->accept_bi());
  ASSERT_TRUE(lctl);
  ASSERT_TRUE(p.run(transport::testing::send_pattern(*ctl->writer, 42, 10'000, 4096)));
  EXPECT_EQ(*p.run(transport::testing::recv_pattern(*lctl->reader, 42)), 10'000u);

  // 20 parallel relayed streams, more than the sixteen parked connections at once.
  transport::testing::check_parallel_streams(p, *dialer, *listener, 20, 2 * 1024 * 1024 + 3, 65536);
  // One lane does not imply a bonded slot: lane_count is 1, yet naming slot 0 fails.
  auto e = p.run((*dialer)->open_bi_on(0));
  EXPECT_EQ(e.error(), "https: no bonded interface at slot 0");
}

// A relayed data connection of a secondary lane gets the small send buffer, as a direct one
// does; any other keeps the large one.
TEST_F(RelayedLink, ASecondaryLaneThroughTheRelayHasTheSmallSendBuffer) {
  auto relay = start_relay();
  auto [ctx, rx] = transport::https_accept_channels(p.io.get_executor());
  std::vector<runtime::Task<void>> tasks;
  for (int i = 0; i < 2; ++i)
    tasks.push_back(runtime::spawn(p.io.get_executor(), transport::park_at_relay(relay, p.token, p.server_cfg, ctx)));
  const auto send_buffer = [&](bool secondary) {
    transport::DataConnRequest req{relay, p.client_cfg, std::string(transport::kHttpsServerName), p.token,
                                   std::nullopt, secondary, transport::kPreambleKindBi, 1};
    auto s = p.run(transport::dial_relayed_data_connection(std::move(req), 5s));
    EXPECT_TRUE(s) << s.error();
    // ASSERT cannot be used in a lambda returning int; -1 makes the size checks below fail too.
    if (!s) return -1;
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(s->tcp_socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &v, &len);
    s->close();
    return v;
  };
  const int primary = send_buffer(false);
  const int secondary = send_buffer(true);
  // The kernel reports double what it keeps, and may clamp the large one.
  EXPECT_EQ(secondary, 2 * static_cast<int>(transport::kTcpSecondarySndBuffer));
  EXPECT_GT(primary, secondary);
  // No await_control_connection took these tasks over, so the test ends them itself.
  for (auto& t : tasks) t.abort();
}

TEST_F(RelayedLink, DialWithoutAParkedListenerTimesOut) {
  auto relay = start_relay();
  // 300 ms is well under the relay's 5 s wait, so the dial gives up before the relay closes the
  // connection.
  auto r = p.run(transport::dial_https_link(p.dial_input(relay, true), p.client_cfg, 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), transport::kRelayNoPartnerText);

  // A relay address that refuses connections fails at once with the connect text.
  tcp::acceptor closed(p.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dead = closed.local_endpoint();
  // Leaves a real port number with nothing listening on it.
  closed.close();
  auto r2 = p.run(transport::dial_https_link(p.dial_input(dead, true), p.client_cfg, 300ms));
  ASSERT_FALSE(r2);
  // rfind from position 0 matches only a prefix, leaving the port and system text free to vary.
  EXPECT_EQ(r2.error().rfind("https relay connect 127.0.0.1:", 0), 0u) << r2.error();
}

}  // namespace
}  // namespace nilvo::signal_server
