#pragma once
// The hub WebSocket dial: one signalling URL (ws:// or wss://) to one connected WebSocket.
//
// Bearer token only for trusted URLs (signal/trust.hpp, cells in signal/cells.hpp), with one
// warning line on standard error when a token was at hand for an untrusted URL; staggered TCP
// attempts (address i starts after i x 250 ms, 8 s connect limit each, IPv6 and IPv4
// interleaved, first success wins, the rest cancelled); TLS verified against the system trust
// store plus signal_extra_roots(); the opening handshake (TLS and the upgrade) bounded once
// TCP is connected; every failure is one text beginning "signal dial". Nothing is retried here.
// The stream it gives is declared in signal/hub_stream.hpp, with the handshake's failure text.

#include "signal/hub_socket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal {

inline constexpr std::chrono::milliseconds kAttemptStagger{250};
inline constexpr std::chrono::seconds kConnectTimeout{8};
// Bound on a closing handshake once the connection is open.
inline constexpr std::chrono::seconds kClosingTimeout{10};
// Default bound on the opening handshake (TLS and the WebSocket upgrade together) after the
// TCP connection is made: a listener that accepts and never answers cannot hold the dial.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

// "signal dial: the hub did not answer the opening handshake within {} s" (whole seconds,
// rounded up, at least 1).
std::string handshake_timeout_error(std::chrono::milliseconds limit);

// The scheme is checked before any connection is made: a URL that is neither ws:// nor wss://
// fails at once with the unsupported-scheme text.
boost::asio::awaitable<std::expected<HubSocket, std::string>> signal_dial(
    std::string url, std::chrono::milliseconds handshake_limit = kHandshakeTimeout);

// The Authorization value for a trusted URL: the installed provider's token (stored into the
// bearer-token cell), else the cell's token; nullopt when neither gives a valid value.
boost::asio::awaitable<std::optional<std::string>> signal_bearer_header();

// Resolves (literals without lookup) and races the staggered attempts.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> signal_tcp_race(
    std::string host, std::uint16_t port);
// One attempt: waits index x 250 ms, then connects within 8 s.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> signal_tcp_connect(
    boost::asio::ip::tcp::endpoint address, std::uint32_t index);

// IPv6 and IPv4 interleaved, IPv6 first, each family in resolver order.
std::vector<boost::asio::ip::tcp::endpoint> order_addresses(
    const std::vector<boost::asio::ip::tcp::endpoint>& resolved);
// "192.0.2.7:443", "[2001:db8::7]:443".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace nilvo::signal
