#pragma once
// The small rules of the HTTPS route: address texts and socket addresses, the resolution of
// one host:port entry, the two 32-byte values a peer sends in base64, the address of the hub's
// TCP relay, the list of addresses a listening receiver advertises, and which peer addresses
// the dialing side may reach.
//
// Settings, read at every use: NILVO_HTTPS_PORT (listening port), NILVO_ADVERTISE_IP
// (advertised hosts), NILVO_RELAY_TCP (relay address).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

using SocketAddress = boost::asio::ip::tcp::endpoint;
using HttpsToken = std::array<std::uint8_t, 32>;

inline constexpr std::uint16_t kHubRelayPort = 8443;

// "a.b.c.d:port" or "[v6]:port" (compressed form; a scope id is kept after "%").
std::string socket_address_text(const SocketAddress& address);

// A literal "a.b.c.d:port" or "[v6]:port", nothing else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The literal itself, else the first answer of the system resolver (on the blocking pool).
// "https: cannot resolve {text}: {error}" / "https: no address for {text}".
boost::asio::awaitable<std::expected<SocketAddress, std::string>> resolve_first_address(
    std::string text);

// "https: peer sent a malformed token" / "https: peer token is not 32 bytes".
std::expected<HttpsToken, std::string> decode_https_token(std::string_view text);
// "https: peer offer/answer missing/invalid SAS ephemeral key".
std::expected<std::array<std::uint8_t, 32>, std::string> decode_https_epk(std::string_view text);

// relay_tcp_setting() (NILVO_RELAY_TCP) when set, else the hub URL's host with port 8443.
std::string https_relay_address(std::string_view hub_url);
// The derivation from the hub URL alone (no setting read).
std::string relay_address_from_hub_url(std::string_view hub_url);

// The advertised list for `port`: advertise_ip_setting()'s entries, else the machine's usable
// local addresses, else 127.0.0.1.
std::string advertised_addresses(std::uint16_t port);
// The same from given inputs (`setting`: the variable's value, nullopt when unset or not text).
std::string advertised_addresses_from(std::optional<std::string_view> setting,
                                      const std::vector<boost::asio::ip::address>& local,
                                      std::uint16_t port);
// The machine's usable local addresses in the order the advertised list uses.
std::vector<boost::asio::ip::address> local_advertise_addresses();

// False for IPv4 and IPv4-mapped IPv6, true for every other IPv6 address.
bool is_native_ipv6(const boost::asio::ip::address& ip);


// True unless the IPv4 address is in 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16 or
// 100.64/10 (the NAT64 synthesis rule).
bool is_public_ipv4(const boost::asio::ip::address_v4& ip);

// True for addresses that lead into this machine or its own networks: loopback, unspecified,
// private and shared ranges (IPv4 as above, IPv6 ::1, fc00::/7, fe80::/10), IPv4-mapped forms
// judged by their IPv4 address.
bool is_local_scope_ip(const boost::asio::ip::address& ip);

}  // namespace nilvo::agent
