#pragma once
// The hub's TLS-over-TCP speed-test port (NILVO_SPEEDTEST_TCP_ADDR; advertised as
// NILVO_SPEEDTEST_TCP_PUBLIC, else the bound address). One TLS connection per test stream,
// ALPN "nilvo-st/1", one certificate whatever name the client asks for; the stream header
// names "ping", "down" or "up" and a duration. At most 256 connections at once, 40 per client
// address; streams and bytes are counted per address through the hub's SpeedtestGate. A PROXY
// v1 line is read only from a peer inside the configured trusted proxies.

#include "signal-server/hub_config.hpp"
#include "signal-server/speedtest/speedtest_gate.hpp"
#include "transport/cert.hpp"
#include "transport/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::signal_server {

struct SpeedtestTcpSettings {
  std::shared_ptr<SpeedtestGate> gate;
  std::vector<AddressRange> trusted_proxies;
  std::size_t max_conns = 256;
  std::uint64_t conns_per_address = 40;
  std::chrono::milliseconds stage_timeout{15000};
};

// The TLS server configuration of the port: TLS 1.3, the identity's certificate, ALPN
// "nilvo-st/1" (a client offering other protocols only fails; one offering none is served).
std::expected<transport::TlsConfigPtr, std::string> speedtest_tls_config(const transport::LocalCert& identity);

// Binds the port and starts its accept loop on the caller's executor. Nothing when the
// setting is unset or the port cannot start (one line on standard error says why).
boost::asio::awaitable<std::optional<std::string>> start_speedtest_tcp(const transport::LocalCert& identity,
                                                                        SpeedtestTcpSettings settings);

// The accept loop (runs until the listener fails for good).
boost::asio::awaitable<void> speedtest_tcp_listener(boost::asio::ip::tcp::acceptor listener,
                                                    transport::TlsConfigPtr tls, SpeedtestTcpSettings settings);

}  // namespace nilvo::signal_server
