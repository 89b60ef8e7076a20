/*
 * Exercises the socket layer against real kernel sockets: pinned TCP connects, pinned TLS on top
 * of them, and UDP socket setup. Most tests connect over loopback and then ask the kernel, through
 * socket options and descriptor flags, what was really applied. The TLS fixture runs client and
 * server together on one io_context and returns both results. The namespace test builds two links
 * and compares device byte counters to see which one carried the traffic. Checks that depend on
 * root, IPv6 or a warning not yet printed are skipped or narrowed when the process lacks them.
 */
#include "transport/socket.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/events.hpp"
#include "transport/tests/tls_test_support.hpp"
#include "transport/byte_stream.hpp"
#include "transport/udp.hpp"

namespace nilvo::transport {
namespace {

using testing::run_coro;

// Returns an empty string for a socket bound to no device and "?" when the query itself fails, so
// a test can tell the two apart.
std::string bound_device(int fd) {
  char name[IF_NAMESIZE + 1] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

// The call's result is ignored on purpose of the start value: a failed query leaves -1, which no
// size or flag expected here matches.
int int_option(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

// Linux accepts any 127.x.x.x address as a local source on lo, so tests can pass an unusual one
// and recognise it afterwards.
EgressInterface loopback_iface(const char* ip = "127.0.0.1") {
  return {std::string("lo"), if_nametoindex("lo"), asio::ip::make_address(ip)};
}

// Binds as well as opens, because a system can offer IPv6 sockets while ::1 is not configured.
bool have_ipv6_loopback() {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor a(io);
  a.open(asio::ip::tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

// The acceptor is built from io_, so io_ has to stay declared first. Most tests never accept: the
// kernel completes the handshake from the listen backlog, which is enough for the connecting side.
class SocketTest : public ::testing::Test {
 protected:
  IoResult<asio::ip::tcp::socket> connect(asio::ip::tcp::endpoint target,
                                          std::optional<EgressInterface> iface) {
    return run_coro(io_, tcp_connect_pinned(target, std::move(iface)));
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_ = testing::loopback_acceptor(io_);
};

TEST_F(SocketTest, PinnedConnectBindsSourceAndDevice) {
  auto s = connect(acceptor_.local_endpoint(), loopback_iface());
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(s->local_endpoint().address().to_string(), "127.0.0.1");
  // This reads asio's own record of the mode, while the fcntl calls below read the descriptor's
  // real flags.
  EXPECT_TRUE(s->non_blocking());
  EXPECT_NE(fcntl(s->native_handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(s->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  // Binding to a device can need privileges, so the device is checked only when running as root.
  if (geteuid() == 0) {
    EXPECT_EQ(bound_device(s->native_handle()), "lo");
  }
}

TEST_F(SocketTest, InterfaceWithoutIndexIsOnlyBound) {
  EgressInterface iface{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.2")};
  auto s = connect(acceptor_.local_endpoint(), iface);
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(s->local_endpoint().address().to_string(), "127.0.0.2");
  EXPECT_EQ(bound_device(s->native_handle()), "");
}

// An IPv4 egress address cannot be the source for an IPv6 target, so both the bind and the device
// pin are dropped and the connect still succeeds.
TEST_F(SocketTest, OtherAddressFamilyConnectsUnpinned) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  asio::ip::tcp::acceptor v6(io_, {asio::ip::make_address("::1"), 0});
  auto s = connect(v6.local_endpoint(), loopback_iface("127.0.0.2"));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(s->local_endpoint().address().to_string(), "::1");
  EXPECT_EQ(bound_device(s->native_handle()), "");
}

TEST_F(SocketTest, RefusedConnectReportsTheOsError) {
  // The port is read before the close, since a closed acceptor has no endpoint; afterwards nothing
  // listens there and Linux answers with error 111, connection refused.
  const auto port = acceptor_.local_endpoint().port();
  acceptor_.close();
  auto s = connect({asio::ip::make_address("127.0.0.1"), port}, loopback_iface());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, IoErrorKind::Os);
  EXPECT_NE(s.error().text.find("(os error 111)"), std::string::npos) << s.error().text;
}

TEST_F(SocketTest, PinFailureWarnsOncePerProcess) {
  // With no interface name the message falls back to the address.
  EXPECT_EQ(egress_pin_warning({std::nullopt, 5, asio::ip::make_address("10.0.0.7")}, "boom"),
            "[multiconnect] egress pin failed for 10.0.0.7 (boom): the lanes keep only their "
            "source-address bind and may all share the default route, so bonding may add nothing.");
  // The once-only flag belongs to the process, so an earlier pin failure would leave nothing for
  // the recorder to capture.
  if (egress_pin_warning_printed()) GTEST_SKIP() << "warning already printed in this process";
  // Neither the name nor the index should exist, so the pin fails, but the address is a real
  // loopback one and the source bind can succeed.
  EgressInterface ghost{std::string("ghost0"), 999999u, asio::ip::make_address("127.0.0.1")};
  // Has to exist before the first connect, which is the one that prints.
  runtime::EventRecorder recorder;
  auto a = connect(acceptor_.local_endpoint(), ghost);
  auto b = connect(acceptor_.local_endpoint(), ghost);
  const std::string err = recorder.text();
  ASSERT_TRUE(a.has_value() && b.has_value());  // the pin failure never fails the connect
  EXPECT_EQ(a->local_endpoint().address().to_string(), "127.0.0.1");
  const std::string head = "[multiconnect] egress pin failed for ghost0 (";
  ASSERT_NE(err.find(head), std::string::npos) << err;
  // Searches again from one character past the first match; a hit would mean the second connect
  // also warned.
  EXPECT_EQ(err.find(head, err.find(head) + 1), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_TRUE(egress_pin_warning_printed());
}

// Both sockets start out alike and unpinned, so the difference in send buffer at the end comes
// from the flag passed to tune_tcp_socket.
TEST_F(SocketTest, TcpTuning) {
  auto primary = connect(acceptor_.local_endpoint(), std::nullopt);
  auto secondary = connect(acceptor_.local_endpoint(), std::nullopt);
  ASSERT_TRUE(primary && secondary);
  tune_tcp_socket(*primary, false);
  tune_tcp_socket(*secondary, true);
  asio::ip::tcp::no_delay nd;
  primary->get_option(nd);
  EXPECT_TRUE(nd.value());
  const int p = int_option(primary->native_handle(), SOL_SOCKET, SO_SNDBUF);
  const int s = int_option(secondary->native_handle(), SOL_SOCKET, SO_SNDBUF);
  EXPECT_GE(p, kTcpBuffer / 2);  // the kernel may clamp, and reports double what it keeps
  EXPECT_LT(s, p);
}

// Underscores, one trailing dot and IP literals pass. Empty labels, hyphens at either end of a
// label, spaces and non-ASCII bytes do not, and neither does a lone dot.
TEST(ServerName, Validity) {
  for (const char* ok : {"nilvo", "example.com", "a-b.c_d.example.", "127.0.0.1", "::1"})
    EXPECT_TRUE(valid_server_name(ok)) << ok;
  for (const char* bad : {"", "bad name", "-a.com", "a-.com", "a..b", "ex\xc3\xa9.com", "."})
    EXPECT_FALSE(valid_server_name(bad)) << bad;
}

// Adds a TLS server with a fresh self-signed certificate, whose fingerprint is what the client
// pins.
class PinnedTlsTest : public SocketTest {
 protected:
  void SetUp() override {
    auto a = self_signed_cert();
    ASSERT_TRUE(a.has_value());
    cert_ = std::move(*a);
    auto policy = make_tls_policy(TlsRole::Server, crypto_provider(CipherPref::Auto, {}), "",
                                  "nilvo-speed/1");
    // The client in run() supplies no certificate, so a server that required one would refuse the
    // handshake.
    policy.require_client_cert = false;  // a service endpoint
    auto cfg = TlsConfig::build(std::move(policy), &cert_);
    ASSERT_TRUE(cfg.has_value()) << cfg.error();
    server_ = *cfg;
  }

  // Keeps both results, because a failure on one side can be provoked by the other and the tests
  // need to see which side reported what.
  struct Outcome {
    std::expected<TlsStream, std::string> client;
    std::expected<TlsStream, std::string> server;
    std::size_t server_bytes_seen = 0;
  };

  // Runs one accept and one connect to completion. With expect_tls false the server does no
  // handshake and just counts the bytes of a single raw read, which shows whether the client sent
  // anything.
  Outcome run(std::string fp, std::string sni, bool expect_tls) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string alpn = "nilvo-speed/1";
    auto server_side = [&]() -> asio::awaitable<std::pair<std::expected<TlsStream, std::string>, std::size_t>> {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!expect_tls) {
        std::array<std::uint8_t, 64> b{};
        // If the client closes without writing, this read ends with end-of-file and n stays 0.
        auto [rec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        co_return std::pair{std::expected<TlsStream, std::string>(std::unexpect, rec.message()), n};
      }
      co_return std::pair{co_await tls_accept(std::move(sock), server_), std::size_t{0}};
    };
    auto client_side = [&]() -> asio::awaitable<std::expected<TlsStream, std::string>> {
      auto sock = co_await tcp_connect_pinned(acceptor_.local_endpoint(), std::nullopt);
      if (!sock) co_return std::unexpected(sock.error().text);
      co_return co_await tls_connect_pinned(
          std::move(*sock), fp,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()),
          sni);
    };
    // Errors travel as values, so && waits for both sides instead of cancelling one when the other
    // fails. The lambda captures by reference, which holds because its temporary lives until
    // run_coro returns.
    auto [srv, cli] = run_coro(io_, [&]() -> asio::awaitable<std::tuple<std::pair<std::expected<TlsStream, std::string>, std::size_t>, std::expected<TlsStream, std::string>>> {
      co_return co_await (server_side() && client_side());
    }());
    return Outcome{std::move(cli), std::move(srv.first), srv.second};
  }

  LocalCert cert_;
  TlsConfigPtr server_;
};

// An IP literal serves as the server name here, and the server must see an empty client
// certificate.
TEST_F(PinnedTlsTest, ConnectsWithTheCallersProtocolAndNoClientCertificate) {
  auto o = run(cert_.fingerprint, "127.0.0.1", true);
  ASSERT_TRUE(o.client.has_value()) << o.client.error();
  ASSERT_TRUE(o.server.has_value()) << o.server.error();
  EXPECT_EQ(o.client->alpn_protocol(), "nilvo-speed/1");
  EXPECT_TRUE(o.server->peer_certificate_der().empty());
}

TEST_F(PinnedTlsTest, WrongFingerprintFailsWithTlsPrefix) {
  // Sixty-four zeros have the right form for a fingerprint, so the failure comes from comparing it
  // with the certificate.
  auto o = run(std::string(64, '0'), "nilvo", true);
  ASSERT_FALSE(o.client.has_value());
  EXPECT_EQ(o.client.error(), "tls: nilvo: peer certificate fingerprint mismatch (pin failed)");
}

// The TCP connection is already up when the name is rejected, so the server side can observe that
// it closes with no bytes sent.
TEST_F(PinnedTlsTest, BadServerNameClosesBeforeSendingAnything) {
  auto o = run(cert_.fingerprint, "bad name", false);
  ASSERT_FALSE(o.client.has_value());
  EXPECT_EQ(o.client.error(), "bad SNI label 'bad name'");
  EXPECT_EQ(o.server_bytes_seen, 0u);
}

// --- egress pinning between two namespaces ---------------------------------------------------
//
// Namespace A reaches B's address 10.91.9.1 over two veth links; its routing table sends that
// address over link 1. A socket pinned to link 2 must leave through link 2, while a socket only
// bound to link 2's address follows the route over link 1.

class NetnsPair {
 public:
  // The process id keeps parallel runs from sharing names. The chain stops at the first failing
  // command and leaves ok_ false. The route comes last because its next hop is reachable only once
  // v1 has an address and is up.
  NetnsPair() : a_("h-tls-a-" + std::to_string(getpid())), b_("h-tls-b-" + std::to_string(getpid())) {
    ok_ = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
          sh("ip -n " + a_ + " link add v1 type veth peer name w1 netns " + b_) &&
          sh("ip -n " + a_ + " link add v2 type veth peer name w2 netns " + b_) &&
          sh("ip -n " + a_ + " addr add 10.91.1.1/24 dev v1") &&
          sh("ip -n " + a_ + " addr add 10.91.2.1/24 dev v2") &&
          sh("ip -n " + b_ + " addr add 10.91.1.2/24 dev w1") &&
          sh("ip -n " + b_ + " addr add 10.91.2.2/24 dev w2") &&
          sh("ip -n " + b_ + " addr add 10.91.9.1/32 dev lo") &&
          sh("ip -n " + a_ + " link set v1 up") && sh("ip -n " + a_ + " link set v2 up") &&
          sh("ip -n " + a_ + " link set lo up") && sh("ip -n " + b_ + " link set lo up") &&
          sh("ip -n " + b_ + " link set w1 up") && sh("ip -n " + b_ + " link set w2 up") &&
          sh("ip -n " + a_ + " route add 10.91.9.1/32 via 10.91.1.2 dev v1");
  }
  // Also runs after a partial setup; deleting a namespace that was never created just makes the
  // command fail, and that result is ignored.
  ~NetnsPair() {
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  bool ok() const { return ok_; }
  // Moves the calling thread into the namespace.
  bool enter(bool a) const {
    // The path is where "ip netns add" publishes the namespace. The descriptor is needed only for
    // the setns call, as the thread stays in the namespace after it is closed.
    const int fd = ::open(("/run/netns/" + (a ? a_ : b_)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return done;
  }

 private:
  // True only when the command exits with status 0; error output is discarded because a failed
  // setup leads to a skip.
  static bool sh(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }
  std::string a_, b_;
  bool ok_ = false;
};

// Bytes sent so far by a device of the calling thread's namespace.
std::uint64_t tx_bytes(const std::string& dev) {
  // The thread-self path matters: /proc/self would show the main thread's namespace, while the
  // caller is a worker thread that has moved to another.
  std::ifstream in("/proc/thread-self/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // The two header lines contain no colon and are passed over here.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != dev) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v = 0;
    // Eight receive columns come first, so v is overwritten until the ninth read leaves the
    // transmit count in it.
    for (int i = 0; i < 9; ++i) fields >> v;  // the ninth field is transmitted bytes
    return v;
  }
  return 0;
}

TEST(PinningInNamespace, SteersEgressThroughTheInterface) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces are not available";
  std::string failure;
  // setns changes only the calling thread, so the work runs on a thread of its own and the rest of
  // the process keeps its namespace. The join also makes failure readable afterwards without a
  // lock.
  std::thread([&] {
    if (!ns.enter(false)) return void(failure = "enter B");
    asio::io_context io;
    // A socket stays in the namespace where it was created, so the acceptor keeps listening in B
    // after the thread moves to A, and one io_context can drive both ends.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("10.91.9.1"), 0});
    if (!ns.enter(true)) return void(failure = "enter A");
    const auto target = acceptor.local_endpoint();
    // 256 KiB is far more than the handshakes and acknowledgements, so the link that carried the
    // data stands out clearly.
    const std::vector<std::uint8_t> payload(256 * 1024, 0x5A);
    // Sends the payload over a new connection and returns the bytes each link sent meanwhile.
    auto send_via = [&](const EgressInterface& iface) -> std::pair<std::uint64_t, std::uint64_t> {
      // Counters are cumulative, so the starting values are subtracted at the end.
      const auto v1 = tx_bytes("v1"), v2 = tx_bytes("v2");
      auto ok = run_coro(io, [&]() -> asio::awaitable<bool> {
        auto sock = co_await tcp_connect_pinned(target, iface);
        if (!sock) co_return false;
        auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        // The write completes before the read begins, so the payload must fit in the buffers of
        // the two sockets; a much larger one could stall here.
        auto sent = co_await write_all(*sock, std::span<const std::uint8_t>(payload));
        std::vector<std::uint8_t> got(payload.size());
        auto read = co_await read_exact(peer, std::span<std::uint8_t>(got));
        co_return sent.has_value() && read.has_value();
      }());
      if (!ok) failure = "transfer failed via " + iface.label();
      return {tx_bytes("v1") - v1, tx_bytes("v2") - v2};
    };
    const auto index = if_nametoindex("v2");
    // Both calls use link 2's address as source and differ only in the name and index, so a
    // different link can only be the effect of the pin.
    const auto pinned = send_via({std::string("v2"), index, asio::ip::make_address("10.91.2.1")});
    const auto bound = send_via({std::nullopt, std::nullopt, asio::ip::make_address("10.91.2.1")});
    // The chosen link must carry at least the 262144 payload bytes, while the other must stay
    // below 65536, which leaves room for stray packets.
    EXPECT_GE(pinned.second, payload.size());
    EXPECT_LT(pinned.first, payload.size() / 4);
    EXPECT_GE(bound.first, payload.size());
    EXPECT_LT(bound.second, payload.size() / 4);
  }).join();
  EXPECT_EQ(failure, "");
}

// --- UDP -------------------------------------------------------------------------------------

TEST(Udp, AnySocketIsDualStack) {
  asio::io_context io;
  auto s = any_udp_socket(io.get_executor(), 0);
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_TRUE(s->non_blocking());
  const auto port = s->local_endpoint().port();
  EXPECT_NE(port, 0);
  // Where the socket turns out to be IPv4, there is no dual-stack behaviour to check.
  if (s->local_endpoint().address().is_v6()) {
    EXPECT_EQ(int_option(s->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
    // An IPv4 sender must reach the IPv6 socket, which works only with IPV6_V6ONLY off.
    asio::ip::udp::socket v4(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const char msg[] = "ping";
    v4.send_to(asio::buffer(msg, 4), {asio::ip::make_address("127.0.0.1"), port});
    // Back to blocking mode, so that receive_from waits for the datagram instead of failing when
    // it has not arrived yet.
    s->non_blocking(false);
    std::array<char, 8> buf{};
    asio::ip::udp::endpoint from;
    EXPECT_EQ(s->receive_from(asio::buffer(buf), from), 4u);
  }
}

TEST(Udp, PinnedSocketIsBoundToTheInterface) {
  asio::io_context io;
  auto s = pinned_udp_socket(io.get_executor(), loopback_iface("127.0.0.3"));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(s->local_endpoint().address().to_string(), "127.0.0.3");
  EXPECT_NE(s->local_endpoint().port(), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(bound_device(s->native_handle()), "lo");
  }
  auto bad = pinned_udp_socket(io.get_executor(),
                               {std::nullopt, std::nullopt, asio::ip::make_address("192.0.2.1")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoErrorKind::Os);
}

// Zero is a valid setting and distinct from no setting. Surrounding spaces and a plus sign are
// accepted, while 18446744073709551616 is 2^64, one more than 64 bits can hold.
TEST(Udp, SendBufferSetting) {
  EXPECT_EQ(parse_udp_sndbuf(nullptr), std::nullopt);
  EXPECT_EQ(parse_udp_sndbuf(""), std::nullopt);
  EXPECT_EQ(parse_udp_sndbuf("0"), 0u);
  EXPECT_EQ(parse_udp_sndbuf("262144"), 262144u);
  EXPECT_EQ(parse_udp_sndbuf(" +262144 "), 262144u);
  EXPECT_EQ(parse_udp_sndbuf("-1"), std::nullopt);
  EXPECT_EQ(parse_udp_sndbuf("abc"), std::nullopt);
  EXPECT_EQ(parse_udp_sndbuf("18446744073709551616"), std::nullopt);

  asio::io_context io;
  // Opens a new socket on each call, so the first value is the system's default and not a leftover
  // of earlier tuning. The environment variable is shared by the whole process.
  auto sndbuf_after = [&](const char* env) {
    if (env)
      setenv("NILVO_UDP_SNDBUF", env, 1);
    else
      unsetenv("NILVO_UDP_SNDBUF");
    auto s = any_udp_socket(io.get_executor(), 0);
    EXPECT_TRUE(s.has_value());
    const int before = int_option(s->native_handle(), SOL_SOCKET, SO_SNDBUF);
    EXPECT_TRUE(tune_udp_buffers(*s).has_value());
    const int after = int_option(s->native_handle(), SOL_SOCKET, SO_SNDBUF);
    return std::pair{before, after};
  };
  auto [b0, a0] = sndbuf_after("0");
  EXPECT_EQ(a0, b0);  // left as the system set it
  EXPECT_EQ(sndbuf_after("262144").second, 2 * 262144);  // Linux reports double
  EXPECT_EQ(sndbuf_after("+262144").second, 2 * 262144);
  const int dflt = sndbuf_after(nullptr).second;
  EXPECT_GT(dflt, 2 * 262144);
  // Text that does not parse acts like an unset variable and gives the default size, whereas "0"
  // leaves the buffer alone.
  EXPECT_EQ(sndbuf_after("-1").second, dflt);
  EXPECT_EQ(sndbuf_after("").second, dflt);
  // Removes the setting so that later tests in the same process do not inherit it.
  unsetenv("NILVO_UDP_SNDBUF");
}

TEST(Udp, QuicEndpointSocketIsTuned) {
  asio::io_context io;
  // A value inherited from the environment could otherwise change how the socket is tuned.
  unsetenv("NILVO_UDP_SNDBUF");
  auto s = quic_endpoint_socket(io.get_executor(), std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(int_option(s->native_handle(), SOL_SOCKET, SO_RCVBUF), 2 * 212992);
  // Stands in for a socket opened elsewhere: it starts in blocking mode, and preparing it must
  // switch that off.
  asio::ip::udp::socket plain(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  ASSERT_TRUE(prepare_adopted_udp_socket(plain).has_value());
  EXPECT_TRUE(plain.non_blocking());
}

}  // namespace
}  // namespace nilvo::transport
