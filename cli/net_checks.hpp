#pragma once
// egress-check and speed-check: plain HTTP/1.0 over TCP from sockets pinned to one local
// interface each, to show whether the interfaces leave through different networks and whether
// their download rates add up.

#include "agent/base/interfaces.hpp"
#include "cli/args.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nilvo::cli {

// "{address} [{name or ?}]"
std::string probe_label(const agent::BondInterface& iface);

// The first non-blank line of the body (text after the first blank line up to the next one),
// trimmed; "empty response body" when there is none.
std::expected<std::string, std::string> echo_body_line(std::string_view response);

struct ProbeTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds read{10000};   // egress: whole response
  std::chrono::milliseconds stall{20000};  // download: per read
};

boost::asio::awaitable<std::expected<std::string, std::string>> egress_probe(
    agent::BondInterface iface, boost::asio::ip::tcp::endpoint server, std::string host,
    ProbeTimeouts timeouts = {});

struct DownloadResult {
  std::uint64_t bytes = 0;
  double seconds = 0;
};
boost::asio::awaitable<std::expected<DownloadResult, std::string>> download_probe(
    agent::BondInterface iface, boost::asio::ip::tcp::endpoint server, std::string host,
    std::string path, std::uint64_t limit, ProbeTimeouts timeouts = {});

// The commands (port 80 unless a test says otherwise).
boost::asio::awaitable<std::expected<void, std::string>> run_egress_check(EgressCheck cmd,
                                                                          std::uint16_t port = 80);
boost::asio::awaitable<std::expected<void, std::string>> run_speed_check(SpeedCheck cmd,
                                                                         std::uint16_t port = 80);

}  // namespace nilvo::cli
