#pragma once
// Binding TCP listeners from address texts.
//
// ":port" (optional "+", decimal, at most 65535) binds the IPv6 unspecified address with
// IPv6-only off (IPv4 clients arrive mapped), falling back to IPv4 when that fails; any other
// text is resolved as host:port and each address is tried in turn. Listeners set address
// reuse, close-on-exec and the backlog below.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nilvo::net {

// The listen backlog asked for; the kernel gives at most net.core.somaxconn (4096 by default).
inline constexpr int kListenBacklog = 65535;

// Errors: "bad port in bind address \"<text>\"", "could not resolve to any address", or the
// failing call's OS error text.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::acceptor, std::string>> bind_listener(
    std::string_view text);

// A socket address written as text: "a.b.c.d:port", "[v6]:port", or ":port" (optional "+") for
// the IPv6 unspecified address; the port is decimal, at most 65535. A host name, a bare port or
// any other text gives nothing.
std::optional<std::pair<boost::asio::ip::address, std::uint16_t>> parse_socket_address(std::string_view text);

std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_wildcard_listener(
    const boost::asio::any_io_executor& ex, bool v6, std::uint16_t port);

std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_endpoint(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::tcp::endpoint& ep);

}  // namespace nilvo::net
