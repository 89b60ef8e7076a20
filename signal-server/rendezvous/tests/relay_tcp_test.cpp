#include "signal-server/rendezvous/relay_tcp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::signal_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

RelayToken token_of(std::uint8_t b) {
  RelayToken t;
  t.fill(b);
  return t;
}

std::vector<std::uint8_t> preamble(std::uint8_t role, const RelayToken& t,
                                   const char* magic = "NLVR", std::uint8_t version = 1) {
  std::vector<std::uint8_t> p(magic, magic + 4);
  p.push_back(version);
  p.push_back(role);
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

// Runs a relay on 127.0.0.1 with the given limits; clients are blocking sockets of the test.
class RelayFixture : public ::testing::Test {
 protected:
  void start(RelayTcpLimits limits) {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc.local_endpoint().port();
    asio::co_spawn(io_, relay_tcp_accept(std::move(acc), limits), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // A client connection from the given loopback source address.
  tcp::socket connect(const char* from = "127.0.0.1") {
    tcp::socket s(client_io_);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return s;
  }
  tcp::socket party(std::uint8_t role, const RelayToken& t, const char* from = "127.0.0.1") {
    auto s = connect(from);
    asio::write(s, asio::buffer(preamble(role, t)));
    return s;
  }

  // True when the relay closed the connection within `within` (end of stream or reset).
  static bool closed_within(tcp::socket& s, std::chrono::milliseconds within) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    char c;
    auto n = ::recv(s.native_handle(), &c, 1, MSG_PEEK);
    return n <= 0;
  }
  static std::string read_n(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    asio::read(s, asio::buffer(out));
    return out;
  }

  asio::io_context io_;
  asio::io_context client_io_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

RelayTcpLimits short_limits() {
  RelayTcpLimits l;
  l.preamble_timeout = 300ms;
  l.wait_timeout = 400ms;
  l.rate = 0.0;
  return l;
}

// Every way a paired session moves bytes: spliced in the kernel and copied with the cap off, and
// copied under a cap too high to slow the test down.
struct PumpMode {
  const char* name;
  bool splice;
  double rate;
};

void PrintTo(const PumpMode& m, std::ostream* os) { *os << m.name; }

class RelayPumpTest : public RelayFixture, public ::testing::WithParamInterface<PumpMode> {
 protected:
  void start_mode() {
    auto l = short_limits();
    l.kernel_splice = GetParam().splice;
    l.rate = GetParam().rate;
    start(l);
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, RelayPumpTest,
                         ::testing::Values(PumpMode{"spliced", true, 0.0},
                                           PumpMode{"copied", false, 0.0},
                                           PumpMode{"metered", true, 1e12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RelayPumpTest, PairsDialerAndListenerAndForwardsBothWaysWithHalfClose) {
  start_mode();
  auto t = token_of(7);
  // The dialer sends data right behind its preamble, before any partner exists.
  auto d = connect("127.0.0.2");
  auto pre = preamble(0, t);
  std::string early = "client hello bytes";
  pre.insert(pre.end(), early.begin(), early.end());
  asio::write(d, asio::buffer(pre));
  std::this_thread::sleep_for(50ms);
  auto l = party(1, t, "127.0.0.3");

  EXPECT_EQ(read_n(l, early.size()), early);
  asio::write(l, asio::buffer(std::string("server reply")));
  EXPECT_EQ(read_n(d, 12), "server reply");

  // A large transfer arrives byte for byte.
  std::vector<std::uint8_t> big(3 << 20);
  std::iota(big.begin(), big.end(), std::uint8_t{0});
  std::thread writer([&] { asio::write(d, asio::buffer(big)); });
  std::vector<std::uint8_t> got(big.size());
  asio::read(l, asio::buffer(got));
  writer.join();
  EXPECT_EQ(got, big);

  // Both directions at once, each larger than the socket buffers, arrive byte for byte.
  std::vector<std::uint8_t> down(5 << 20), up(7 << 20);
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::vector<std::uint8_t> got_down(down.size()), got_up(up.size());
  std::thread w1([&] { asio::write(d, asio::buffer(down)); });
  std::thread w2([&] { asio::write(l, asio::buffer(up)); });
  std::thread r1([&] { asio::read(d, asio::buffer(got_up)); });
  asio::read(l, asio::buffer(got_down));
  w1.join();
  w2.join();
  r1.join();
  EXPECT_EQ(got_down, down);
  EXPECT_EQ(got_up, up);

  // Half close: the listener sees end of stream, the other direction still flows.
  d.shutdown(tcp::socket::shutdown_send);
  char c;
  boost::system::error_code ec;
  l.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  asio::write(l, asio::buffer(std::string("after")));
  EXPECT_EQ(read_n(d, 5), "after");
  l.shutdown(tcp::socket::shutdown_send);
  d.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_P(RelayPumpTest, AResetPartnerEndsTheSession) {
  start_mode();
  auto t = token_of(8);
  auto d = party(0, t, "127.0.0.4");
  auto l = party(1, t, "127.0.0.5");
  asio::write(d, asio::buffer(std::string("ping")));
  EXPECT_EQ(read_n(l, 4), "ping");
  l.set_option(asio::socket_base::linger(true, 0));
  l.close();  // reset
  // Bytes still flowing towards the reset partner must not end the relaying process (a write
  // into a reset socket raises SIGPIPE unless the process ignores it).
  const std::string block(256 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {
    boost::system::error_code ec;
    asio::write(d, asio::buffer(block), ec);
    if (ec) break;
  }
  EXPECT_TRUE(closed_within(d, 3000ms));
}

TEST_F(RelayFixture, OldestWaiterOfTheOtherRoleIsPairedAndSameRolesNeverPair) {
  start(short_limits());
  auto t = token_of(1);
  auto d1 = party(0, t);
  asio::write(d1, asio::buffer(std::string("d1")));
  std::this_thread::sleep_for(30ms);
  auto d2 = party(0, t);
  asio::write(d2, asio::buffer(std::string("d2")));
  std::this_thread::sleep_for(30ms);
  auto l = party(1, t);
  EXPECT_EQ(read_n(l, 2), "d1");
  // d2 keeps waiting for another listener until its own wait time passes.
  EXPECT_FALSE(closed_within(d2, 100ms));
  EXPECT_TRUE(closed_within(d2, 1000ms));

  // Two listeners with one token are never paired with each other.
  auto t2 = token_of(2);
  auto l1 = party(1, t2);
  auto l2 = party(1, t2);
  asio::write(l1, asio::buffer(std::string("x")));
  EXPECT_FALSE(closed_within(l2, 150ms));
  EXPECT_TRUE(closed_within(l2, 1000ms));
  EXPECT_TRUE(closed_within(l1, 1000ms));
}

TEST_F(RelayFixture, TimedOutWaiterLeavesAFreshSlot) {
  start(short_limits());
  auto t = token_of(3);
  auto d = party(0, t);
  EXPECT_TRUE(closed_within(d, 1000ms));
  // The stale dialer is gone: a new listener waits rather than pairing with it.
  auto l = party(1, t);
  EXPECT_FALSE(closed_within(l, 150ms));
  auto d2 = party(0, t);
  asio::write(d2, asio::buffer(std::string("ok")));
  EXPECT_EQ(read_n(l, 2), "ok");
}

TEST_F(RelayFixture, RefusesBadPreambles) {
  start(short_limits());
  auto t = token_of(4);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const auto full = preamble(0, t);
  std::vector<Case> cases = {
      {"wrong magic", preamble(0, t, "NLVO")},
      {"version 2", preamble(0, t, "NLVR", 2)},
      {"role 2", preamble(2, t)},
      {"short, then silence", std::vector<std::uint8_t>(full.begin(), full.begin() + 37)},
  };
  for (auto& c : cases) {
    auto s = connect();
    asio::write(s, asio::buffer(c.bytes));
    EXPECT_TRUE(closed_within(s, 1000ms)) << c.name;
  }
  // A preamble in pieces within the time is accepted (the connection waits).
  auto s = connect();
  auto p = preamble(1, token_of(5));
  asio::write(s, asio::buffer(p.data(), 10));
  std::this_thread::sleep_for(100ms);
  asio::write(s, asio::buffer(p.data() + 10, p.size() - 10));
  EXPECT_FALSE(closed_within(s, 200ms));
}

TEST_F(RelayFixture, LimitsPerAddressPerRoleAndTokensAndPermits) {
  auto l = short_limits();
  l.wait_timeout = 5s;
  l.preamble_timeout = 5s;
  l.per_address = 3;
  l.waiters_per_role = 2;
  l.max_tokens = 2;
  l.permits = 8;
  start(l);

  // Per address: the 4th connection from 127.0.0.2 is refused before any byte is read,
  // connections still reading their preamble included; another address is not affected.
  auto a1 = party(0, token_of(10), "127.0.0.2");
  auto a2 = party(0, token_of(10), "127.0.0.2");
  auto a3 = connect("127.0.0.2");  // no preamble yet
  auto a4 = connect("127.0.0.2");
  EXPECT_TRUE(closed_within(a4, 1000ms));
  EXPECT_FALSE(closed_within(a1, 50ms));
  EXPECT_FALSE(closed_within(a3, 50ms));

  // Waiters per role: a third dialer of token 10 is closed, the two queued are unaffected.
  auto b3 = party(0, token_of(10), "127.0.0.4");
  EXPECT_TRUE(closed_within(b3, 1000ms));
  EXPECT_FALSE(closed_within(a2, 50ms));

  // Tokens: 10 and 11 are waiting; a new token 12 is refused, while token 10 is still served.
  auto c1 = party(1, token_of(11), "127.0.0.5");
  std::this_thread::sleep_for(50ms);
  auto c2 = party(1, token_of(12), "127.0.0.5");
  EXPECT_TRUE(closed_within(c2, 1000ms));
  auto c3 = party(1, token_of(10), "127.0.0.5");
  // a1 and a2 raced to the queue (their preambles are read by separate tasks): whichever came
  // first is c3's partner, so both send.
  asio::write(a1, asio::buffer(std::string("p")));
  asio::write(a2, asio::buffer(std::string("p")));
  EXPECT_EQ(read_n(c3, 1), "p");

  // Permits: 8 in total. Alive now: a1, a2, a3, c1, c3 (the paired dialer's waiting guard went
  // at pairing, so 4 are held). Fill up to the cap from fresh addresses, then one more is refused.
  // The refused and the paired waiters' tasks give their permits back as they end, which a
  // loaded machine may delay: let them settle first.
  std::this_thread::sleep_for(300ms);
  std::vector<tcp::socket> fill;
  const char* froms[] = {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"};
  for (auto* f : froms) fill.push_back(connect(f));
  std::this_thread::sleep_for(200ms);
  auto over = connect("127.0.1.5");
  EXPECT_TRUE(closed_within(over, 1000ms));
  for (auto& f : fill) EXPECT_FALSE(closed_within(f, 10ms));
}

// Waiters whose clients have gone give back their permit and their address's count at once,
// not when the wait runs out: those that sent nothing past the preamble and those that did.
TEST_F(RelayFixture, WaitersWhoseClientsCloseReleaseTheirPermits) {
  auto l = short_limits();
  l.wait_timeout = 20s;
  l.per_address = 2;
  l.permits = 3;
  start(l);
  {
    auto a = party(0, token_of(20), "127.0.0.2");
    auto b = party(1, token_of(21), "127.0.0.2");
    auto c = party(0, token_of(22), "127.0.0.3");
    asio::write(c, asio::buffer(std::string("early")));  // queued for a partner that never came
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(closed_within(a, 10ms));
    EXPECT_FALSE(closed_within(c, 10ms));
  }  // all three clients close while waiting
  // Every permit and both of 127.0.0.2's counts are free again well before the 20 s wait ends.
  bool paired = false;
  for (int attempt = 0; attempt < 20 && !paired; ++attempt) {
    std::this_thread::sleep_for(100ms);
    auto d = party(0, token_of(23), "127.0.0.2");
    auto e = party(1, token_of(23), "127.0.0.2");
    auto f = connect("127.0.0.4");
    if (closed_within(d, 50ms) || closed_within(e, 10ms) || closed_within(f, 10ms)) continue;
    asio::write(d, asio::buffer(std::string("hi")));
    EXPECT_EQ(read_n(e, 2), "hi");
    paired = true;
  }
  EXPECT_TRUE(paired);
}

TEST_F(RelayFixture, RateCapThrottlesPerAddress) {
  auto l = short_limits();
  l.rate = 2.0 * 1024 * 1024;  // 2 MiB/s, bucket starts at the rate
  start(l);
  auto t = token_of(20);
  auto d = party(0, t, "127.0.0.6");
  auto ls = party(1, t, "127.0.0.7");
  std::vector<std::uint8_t> data(4 << 20, 0x5a);  // twice the rate: about one second
  auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] { asio::write(d, asio::buffer(data)); });
  std::vector<std::uint8_t> got(data.size());
  asio::read(ls, asio::buffer(got));
  writer.join();
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(got, data);
  EXPECT_GT(secs, 0.8);
  EXPECT_LT(secs, 3.0);
}

TEST(RelayTcpRate, ParsesTheVariable) {
  struct Case {
    std::optional<std::string_view> text;
    double want;
  };
  const Case cases[] = {
      {std::nullopt, 16777216.0}, {"0", 0.0},           {" 1000 ", 1000.0},
      {"abc", 16777216.0},        {"-5", 16777216.0},   {"", 16777216.0},
      {"2.5e3", 2500.0},          {"+12", 12.0},        {"-0", 0.0},
      {"+-5", 16777216.0},        {"nan", 16777216.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_relay_tcp_rate(c.text), c.want) << (c.text ? *c.text : "<unset>");
  }
}

TEST(RelayTcpSplice, PipesTakeAtMostAQuarterOfTheDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_cur < 800) GTEST_SKIP() << "descriptor limit below 800";
  rlimit tight = old;
  tight.rlim_cur = 800;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto small = relay_splice_slots(2048);
  const auto few_permits = relay_splice_slots(40);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(small, 100u);      // 100 pipes = 200 descriptors of 800
  EXPECT_EQ(few_permits, 40u);  // never more than one per permitted connection
}

TEST(RelayTcpRate, CanonicalAddressFoldsMappedIpv4) {
  auto mapped = asio::ip::make_address("::ffff:127.0.0.9");
  EXPECT_EQ(relay_canonical_address(mapped), asio::ip::make_address("127.0.0.9"));
  auto v6 = asio::ip::make_address("::1");
  EXPECT_EQ(relay_canonical_address(v6), v6);
}

}  // namespace
}  // namespace nilvo::signal_server
