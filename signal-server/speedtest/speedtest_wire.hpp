#pragma once
// The pure decoders of the TLS-over-TCP speed-test port: the stream header a client sends
// after the handshake (a 4-byte big-endian length, 1 to 4096, then a JSON object or array
// {op, secs}) and the PROXY protocol version 1 line a trusted proxy puts in front of it.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signal-server/hub_config.hpp"

namespace nilvo::signal_server {

inline constexpr std::string_view kSpeedtestAlpn = "nilvo-st/1";
inline constexpr std::uint32_t kSpeedtestMaxHeader = 4096;
inline constexpr std::size_t kProxyLineMax = 107;

struct TcpHeader {
  std::optional<std::string> op;
  std::optional<std::uint64_t> secs;
};

// A header frame's 4-byte big-endian length: "bad header length" when 0 or above `max`.
std::expected<std::uint32_t, std::string> header_frame_length(std::span<const std::uint8_t, 4> bytes, std::uint32_t max);
// The header length of the 4 bytes read first: "bad header length" when 0 or above 4096.
std::expected<std::uint32_t, std::string> tcp_header_length(std::span<const std::uint8_t, 4> bytes);
// The JSON of a header: "header json: " and the reader's text on failure.
std::expected<TcpHeader, std::string> parse_tcp_header(std::string_view json);

// The client address of a PROXY v1 line's bytes (the line end already cut off, trailing CRs
// still there): the third field when it is an IPv4 or IPv6 address, otherwise none.
std::optional<boost::asio::ip::address> parse_proxy_v1(std::string_view line);

// An IPv4-mapped IPv6 address as IPv4; every other address as it is.
boost::asio::ip::address canonical_ip(const boost::asio::ip::address& addr);
// Whether a peer may speak a PROXY line: only an address inside one of the hub's configured
// trusted proxies (NILVO_TRUSTED_PROXIES); with none configured, no peer is.
bool is_trusted_proxy_peer(const boost::asio::ip::address& addr, const std::vector<AddressRange>& trusted);

// "a.b.c.d:port", or "[v6]:port".
std::string address_port_text(const boost::asio::ip::address& addr, std::uint16_t port);

// The reply after a refusal byte: {"error":...,"ok":false,"status":...}.
std::string speedtest_error_json(unsigned status, std::string_view message);

}  // namespace nilvo::signal_server
