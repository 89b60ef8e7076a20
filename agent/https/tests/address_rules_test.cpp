// Address rules of the HTTPS route: relay address, advertised list, address classes, port
// setting, the two base64 values, resolution of one entry and the wire-revision check.
#include <gtest/gtest.h>

#include "agent/https/address_rules.hpp"
#include "agent/https/direct_dial.hpp"
#include "agent/https/https_session.hpp"
#include "agent/https/offer_wait.hpp"
#include "core/crypto.hpp"
#include "nat/candidates.hpp"
#include "runtime/runtime.hpp"
#include "support/relay_hub.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;

struct EnvVar {
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(RelayAddress, DerivesHostWithPort8443OrTakesTheSetting) {
  EnvVar unset("NILVO_RELAY_TCP", std::nullopt);
  struct Case { const char* url; const char* want; };
  for (const Case& c : {Case{"wss://192.0.2.10:443/ws", "192.0.2.10:8443"},
                        Case{"wss://[2001:db8::10]:443/ws", "[2001:db8::10]:8443"},
                        Case{"192.0.2.10:443", "192.0.2.10:8443"},
                        Case{"wss://hub.example/ws", "hub.example:8443"},
                        Case{"ws://hub.example", "hub.example:8443"},
                        Case{"wss://[2001:db8::10]/ws", "[2001:db8::10]:8443"}}) {
    EXPECT_EQ(https_relay_address(c.url), c.want) << c.url;
  }
  {
    EnvVar blank("NILVO_RELAY_TCP", " \t ");
    EXPECT_EQ(https_relay_address("wss://192.0.2.10:443/ws"), "192.0.2.10:8443");
  }
  EnvVar set("NILVO_RELAY_TCP", "  relay.example:9000 ");
  EXPECT_EQ(https_relay_address("wss://192.0.2.10:443/ws"), "relay.example:9000");
}

TEST(AdvertisedAddresses, SettingPiecesThenLocalAddressesThenLoopback) {
  const std::vector<asio::ip::address> local{make_address("192.168.1.5"), make_address("2001:db8::5")};
  EXPECT_EQ(advertised_addresses_from("192.0.2.7, ,::1,host.example", local, 40000),
            "192.0.2.7:40000,[::1]:40000,host.example:40000");
  EXPECT_EQ(advertised_addresses_from("192.0.2.7:5000", local, 40000), "192.0.2.7:5000:40000");
  EXPECT_EQ(advertised_addresses_from("[::1]", local, 1), "[::1]:1");
  EXPECT_EQ(advertised_addresses_from(" , ,", local, 40000), "192.168.1.5:40000,[2001:db8::5]:40000");
  EXPECT_EQ(advertised_addresses_from(std::nullopt, local, 40000), "192.168.1.5:40000,[2001:db8::5]:40000");
  EXPECT_EQ(advertised_addresses_from(std::nullopt, {}, 40000), "127.0.0.1:40000");

  EnvVar set("NILVO_ADVERTISE_IP", "127.0.0.9");
  EXPECT_EQ(advertised_addresses(7), "127.0.0.9:7");
}

TEST(AddressClasses, NativeIpv6LocalScopeAndPublic) {
  struct Case { const char* ip; bool native_v6; bool dialable; bool local_scope; };
  for (const Case& c : {Case{"::ffff:192.0.2.7", false, true, false},
                        Case{"2001:db8::1", true, true, false},
                        Case{"::1", true, true, true},
                        Case{"192.0.2.7", false, true, false},
                        Case{"0.0.0.0", false, false, true},
                        Case{"255.255.255.255", false, false, false},
                        Case{"169.254.1.1", false, false, true},
                        Case{"224.0.0.1", false, false, false},
                        Case{"127.0.0.1", false, true, true},
                        Case{"10.1.2.3", false, true, true},
                        Case{"100.64.0.1", false, true, true},
                        Case{"::", true, false, true},
                        Case{"fe80::1", true, false, true},
                        Case{"ff02::1", true, false, false},
                        Case{"fd00::1", true, true, true},
                        Case{"::ffff:169.254.0.1", false, false, true},
                        Case{"64:ff9b::e000:1", true, false, false},
                        Case{"64:ff9b::cb00:7105", true, true, false}}) {
    auto ip = make_address(c.ip);
    EXPECT_EQ(is_native_ipv6(ip), c.native_v6) << c.ip;
    EXPECT_EQ(nat::is_dialable_ip(ip), c.dialable) << c.ip;  // what the relay rule relies on
    EXPECT_EQ(is_local_scope_ip(ip), c.local_scope) << c.ip;
  }
  for (const char* ip : {"10.0.0.1", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.20",
                         "169.254.0.1", "100.64.0.1", "100.127.255.255"})
    EXPECT_FALSE(is_public_ipv4(asio::ip::make_address_v4(ip))) << ip;
  for (const char* ip : {"203.0.113.5", "172.32.0.1", "100.128.0.1", "8.8.8.8"})
    EXPECT_TRUE(is_public_ipv4(asio::ip::make_address_v4(ip))) << ip;
}

TEST(PeerValues, TokenAndEphemeralKeyDecoding) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  const std::string good = core::base64_encode(bytes);
  ASSERT_EQ(good.size(), 44u);
  EXPECT_EQ(decode_https_token(good).value(), bytes);
  EXPECT_EQ(decode_https_token(good.substr(0, 43)).error(), "https: peer sent a malformed token");
  const std::string short24 = core::base64_encode(std::span<const std::uint8_t>(bytes.data(), 24));
  EXPECT_EQ(decode_https_token(short24).error(), "https: peer token is not 32 bytes");
  EXPECT_EQ(decode_https_token("").error(), "https: peer token is not 32 bytes");
  EXPECT_EQ(decode_https_epk(good).value(), bytes);
  for (const std::string& bad : {std::string(), good.substr(0, 43), short24}) {
    EXPECT_EQ(decode_https_epk(bad).error(), "https: peer offer/answer missing/invalid SAS ephemeral key");
  }
}

TEST(ResolveFirstAddress, LiteralsNamesAndFailures) {
  // A peer's literal names its host: a colon and a port alone, a signed port or a host name are
  // not literals.
  EXPECT_EQ(socket_address_text(*parse_socket_address("[::1]:9")), "[::1]:9");
  for (const char* not_literal : {":443", ":+443", "192.0.2.7:+443", "192.0.2.7:65536", "localhost:80", "::1:9"})
    EXPECT_FALSE(parse_socket_address(not_literal)) << not_literal;
  runtime::Runtime rt(runtime::Runtime::Options{2});
  auto v4 = rt.block_on(resolve_first_address("192.0.2.7:443"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(socket_address_text(*v4), "192.0.2.7:443");
  auto v6 = rt.block_on(resolve_first_address("[2001:db8::1]:8443"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(socket_address_text(*v6), "[2001:db8::1]:8443");
  auto local = rt.block_on(resolve_first_address("localhost:80"));
  ASSERT_TRUE(local) << local.error();
  EXPECT_TRUE(local->address().is_loopback());
  EXPECT_EQ(local->port(), 80);
  auto no_port = rt.block_on(resolve_first_address("localhost"));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().rfind("https: cannot resolve localhost: ", 0), 0u) << no_port.error();
}

TEST(PeerRelay, OwnScopeAddressesOnlyWhenTheyAreThisSidesHubRelay) {
  const SocketAddress own(make_address("127.0.0.1"), 8443);
  struct Case { const char* ip; std::uint16_t port; bool with_own; bool ok; };
  for (const Case& c : {Case{"203.0.113.5", 8443, false, true},
                        Case{"127.0.0.1", 8443, true, true},
                        Case{"127.0.0.1", 6379, true, false},
                        Case{"127.0.0.1", 8443, false, false},
                        Case{"192.168.1.1", 8443, true, false},
                        Case{"0.0.0.0", 8443, true, false},
                        Case{"224.0.0.1", 8443, true, false}}) {
    std::optional<SocketAddress> own_relay;
    if (c.with_own) own_relay = own;
    EXPECT_EQ(peer_relay_acceptable(SocketAddress(make_address(c.ip), c.port), own_relay), c.ok)
        << c.ip << ":" << c.port;
  }
}

}  // namespace
}  // namespace nilvo::agent
