// The LAN route's pure rules: advertise text, dial list, time-out texts, and the checks that
// fail before any socket is opened.

#include <gtest/gtest.h>

#include "agent/base/listen_port.hpp"
#include "agent/lan/lan_session.hpp"
#include "agent/lan/lan_socket.hpp"
#include "runtime/runtime.hpp"
#include "transport/cert.hpp"

namespace nilvo::agent {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

TEST(LanRules, AdvertiseText) {
  const auto chosen = make_address_v4("192.168.1.7");
  const std::vector<boost::asio::ip::address> lan = {make_address("192.168.1.7"), make_address("2001:db8::1"),
                                                     make_address("10.0.0.4")};
  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::vector<boost::asio::ip::address> lan;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unset: own IPv4 addresses", std::nullopt, lan, "192.168.1.7:4433,10.0.0.4:4433"},
      {"blank: own addresses", std::string(" \t "), lan, "192.168.1.7:4433,10.0.0.4:4433"},
      {"two addresses, comma and space", std::string("10.9.9.9, 172.16.0.5"), lan, "10.9.9.9:4433,172.16.0.5:4433"},
      {"non-IPv4 items skipped", std::string(" host.lan ,::1, 10.1.1.1:80,10.2.2.2 "), lan, "10.2.2.2:4433"},
      {"nothing usable: chosen alone", std::string("nope, 999.1.1.1"), lan, "192.168.1.7:4433"},
      {"no own addresses: chosen alone", std::nullopt, {}, "192.168.1.7:4433"},
  };
  for (const auto& c : cases) EXPECT_EQ(lan_advertise_text(c.env, c.lan, chosen, 4433), c.expected) << c.what;

  // Too many addresses for one datagram: whole addresses are dropped from the end.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "10.100.100." + std::to_string(100 + i) + ",";
  const auto text = lan_advertise_text(many, lan, chosen, 65535);
  EXPECT_LE(text.size(), 255u);
  EXPECT_EQ(text.back(), '5');
  EXPECT_EQ(parse_lan_advertise(text).size(), (text.size() + 1) / std::string("10.100.100.100:65535,").size());
}

TEST(LanRules, DialListFromAdvertise) {
  const auto list = parse_lan_advertise(" 10.0.0.2:5000 ,[2001:db8::9]:6000,bad,10.0.0.3,10.0.0.4:70000,:1,10.0.0.5:7");
  std::vector<std::string> got;
  for (const auto& ep : list) got.push_back(ep.address().to_string() + "/" + std::to_string(ep.port()));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.2/5000", "2001:db8::9/6000", "10.0.0.5/7"}));
  EXPECT_TRUE(parse_lan_advertise("").empty());
}

TEST(LanRules, TimeoutTexts) {
  EXPECT_EQ(lan_timeout_text(LanRole::Listener, false),
            "LAN discovery timed out \xE2\x80\x94 no peer answered on this network");
  EXPECT_EQ(lan_timeout_text(LanRole::Dialer, false), "LAN discovery timed out \xE2\x80\x94 no host found on this network");
  const std::string version =
      "LAN discovery timed out \xE2\x80\x94 a peer is here but running a different nilvo version; both devices "
      "need a compatible version (update at https://nilvo.app/download)";
  EXPECT_EQ(lan_timeout_text(LanRole::Listener, true), version);
  EXPECT_EQ(lan_timeout_text(LanRole::Dialer, true), version);
}

TEST(LanRules, WeakCodeFailsBeforeTheNetwork) {
  runtime::Runtime rt(runtime::Runtime::Options{1});
  auto cert = transport::self_signed_cert();
  ASSERT_TRUE(cert);
  for (auto role : {LanRole::Listener, LanRole::Dialer}) {
    auto r = rt.block_on(lan_session(std::chrono::seconds(5), "ABCDABCDABCDABCDABCDABCDAB", *cert, role));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "LAN code is too weak \xE2\x80\x94 use a generated code or a 12-word phrase (it is the only secret "
              "protecting a LAN transfer)");
  }
}

}  // namespace
}  // namespace nilvo::agent

namespace nilvo::agent {
namespace {

// The receiver's QUIC socket takes the program's peer port while the firewall exception sets one
// (the port it opens), another port while that one is taken, and any port when none is set.
TEST(LanRules, TheQuicSocketTakesThePeerPortWhileItIsFree) {
  boost::asio::io_context io;
  auto port_of = [](const boost::asio::ip::udp::socket& s) { return s.local_endpoint().port(); };
  struct Reset {
    ~Reset() { set_peer_listen_port(0); }
  } reset;
  auto first = lan_quic_socket(io.get_executor());
  ASSERT_TRUE(first) << first.error();
  const std::uint16_t free_port = port_of(*first);
  first->close();
  set_peer_listen_port(free_port);
  auto held = lan_quic_socket(io.get_executor());
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(port_of(*held), free_port);
  auto second = lan_quic_socket(io.get_executor());  // the port is taken: another one
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(port_of(*second), free_port);
  EXPECT_NE(port_of(*second), 0);
}

}  // namespace
}  // namespace nilvo::agent
