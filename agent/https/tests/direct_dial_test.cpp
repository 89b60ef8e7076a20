// The sender's direct dial: candidate list, probe race, dial order and failure texts, over
// real loopback listeners.
#include <gtest/gtest.h>

#include "agent/base/settings.hpp"
#include "agent/https/direct_dial.hpp"
#include "transport/tests/https_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using transport::testing::HttpsPeers;

asio::awaitable<std::optional<Nat64Prefix>> no_prefix() { co_return std::nullopt; }

struct DirectDial : ::testing::Test {
  // A port on which nothing listens.
  std::uint16_t dead_port() {
    tcp::acceptor a(p.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  // A listening socket that never accepts: TCP connects, TLS never answers.
  std::uint16_t silent_port() {
    silent.emplace_back(p.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return silent.back().local_endpoint().port();
  }
  std::expected<DirectDialResult, std::string> dial(std::string addresses, DirectDialTimings t = {}) {
    Nat64Source nat64 = [] { return no_prefix(); };
    return p.run(https_direct_dial(p.token, std::move(addresses), p.listener_cert.fingerprint, {},
                                   p.dialer_cert, t, nat64));
  }
  std::string candidates(std::string addresses, std::string& last) {
    auto list = p.run(resolve_candidates(addresses, last));
    std::string out;
    for (auto& a : list) out += (out.empty() ? "" : ",") + socket_address_text(a);
    return out;
  }
  HttpsPeers p;
  std::vector<tcp::acceptor> silent;
};

TEST_F(DirectDial, CandidateListDropsRepeatsRefusalsAndPiecesPastEight) {
  std::string last(kNoCandidatesText);
  EXPECT_EQ(candidates(" 127.0.0.1:1 ,,  ,127.0.0.1:1,[::1]:2", last), "127.0.0.1:1,[::1]:2");
  EXPECT_EQ(last, kNoCandidatesText);
  EXPECT_EQ(candidates("0.0.0.0:443", last), "");
  EXPECT_EQ(last, "https: refusing to dial non-routable peer address 0.0.0.0:443");
  EXPECT_EQ(candidates("[fe80::1]:443,127.0.0.1", last), "");
  EXPECT_EQ(last.rfind("https: cannot resolve 127.0.0.1: ", 0), 0u) << last;

  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += fmt::format(",,127.0.0.{}:9,", i);
  EXPECT_EQ(advertised_entries(ten).size(), 8u);
  EXPECT_EQ(advertised_entries(ten).back(), "127.0.0.8:9");
  EXPECT_TRUE(advertised_entries(" , ,").empty());
}

TEST_F(DirectDial, NothingUsableFailsWithTheFinalMessage) {
  auto r = dial("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "https: could not reach the receiver at any advertised address [] \xE2\x80\x94 make sure both "
            "machines are on the same LAN and the firewall allows nilvo (last: no candidate addresses)");
  auto z = dial("0.0.0.0:443");
  ASSERT_FALSE(z);
  EXPECT_NE(z.error().find("[0.0.0.0:443]"), std::string::npos);
  EXPECT_NE(z.error().find("(last: https: refusing to dial non-routable peer address 0.0.0.0:443)"),
            std::string::npos)
      << z.error();
}

TEST_F(DirectDial, ProbeWinnerIsDialledAndCarriesStreams) {
  auto [port, pending] = p.listen_direct();
  const auto dead = dead_port();
  auto r = dial(fmt::format("127.0.0.1:{},127.0.0.1:{}", dead, port));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->address.port(), port);
  auto listener = pending.get();
  ASSERT_TRUE(listener) << listener.error();
  auto ctl = p.run(r->link->open_bi());
  ASSERT_TRUE(ctl);
  auto lctl = p.run((*listener)->accept_bi());
  ASSERT_TRUE(lctl);
  ASSERT_TRUE(p.run(transport::testing::send_pattern(*ctl->writer, 7, 5000, 1000)));
  EXPECT_EQ(*p.run(transport::testing::recv_pattern(*lctl->reader, 7)), 5000u);
}

TEST_F(DirectDial, FailedWinnerDialFallsBackToTheOtherCandidates) {
  auto [port, pending] = p.listen_direct();
  DirectDialTimings t;
  t.dial_limit = 500ms;
  // The silent listener's probe answers first (index 0), its link dial times out, then the
  // real listener is dialled.
  const auto silent_first = silent_port();
  auto r = dial(fmt::format("127.0.0.1:{},127.0.0.1:{}", silent_first, port), t);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->address.port(), port);
  EXPECT_TRUE(pending.get());

  // Both dials fail: the final message carries the last one's error.
  const auto s2 = silent_port();
  const auto start = std::chrono::steady_clock::now();
  auto f = dial(fmt::format("127.0.0.1:{},127.0.0.1:{}", silent_first, s2), t);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().find(fmt::format("(last: https connect 127.0.0.1:{}: no response (timed out))", s2)),
            std::string::npos)
      << f.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(DirectDial, NoProbeAnswerFailsAtOnceUnlessFullRedialIsOn) {
  const auto d1 = dead_port();
  const auto d2 = dead_port();
  auto r = dial(fmt::format("127.0.0.1:{},127.0.0.1:{}", d1, d2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(last: https connect 127.0.0.1:"), std::string::npos) << r.error();

  struct Case { const char* value; bool on; };
  for (const Case& c : {Case{"1", true}, Case{" 1 ", true}, Case{"true", false}, Case{"0", false},
                        Case{"", false}}) {
    ::setenv("NILVO_HTTPS_FULL_REDIAL", c.value, 1);
    EXPECT_EQ(full_redial_enabled(), c.on) << c.value;
  }
  ::unsetenv("NILVO_HTTPS_FULL_REDIAL");
  EXPECT_FALSE(full_redial_enabled());
}

TEST_F(DirectDial, ProbesAreStaggeredByTheirIndex) {
  auto [port, pending] = p.listen_direct();
  const SocketAddress live(asio::ip::make_address("127.0.0.1"), port);
  const auto start = std::chrono::steady_clock::now();
  auto r = p.run(probe_https_address(live, 2));
  EXPECT_TRUE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  auto dead = p.run(probe_https_address(SocketAddress(live.address(), dead_port()), 0));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().rfind("https connect 127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace nilvo::agent
