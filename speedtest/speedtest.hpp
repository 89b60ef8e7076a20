#pragma once
// The speed test against a hub's speed-test service: the information request, the choice of
// plane, the ping, then a download and an upload phase of parallel streams, each for a fixed
// time. The caller watches the live record and may cancel through the control.
//
//   SpeedtestControl control;
//   auto report = co_await speedtest_run(options, control);   // "cancelled" when stopped

#include "core/speedtest_fill.hpp"
#include "speedtest/report.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/socket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::speedtest {

inline constexpr std::string_view kSpeedtestAlpn = "nilvo-st/1";

// The server's speed-test information.
struct Info {
  bool enabled = false;
  std::optional<std::string> name, quic, tcp, quic_alt, tcp_alt, tcp_alt_sni, cert_sha256, client_ip,
      client_country, client_city, server_location;
};
// The reply body read strictly (duplicate members, wrong types and a missing `enabled` refused);
// the error is the JSON reader's text.
std::expected<Info, std::string> parse_info(std::string_view body);

// The 4-byte big-endian length and the compact JSON {"op":...,"secs":...} of a stream header.
std::vector<std::uint8_t> stream_header(std::string_view op, std::uint64_t secs);

// One bind-list entry: the default route (no interface) or one local interface.
struct EgressChoice {
  std::optional<transport::EgressInterface> iface;
  std::string label() const;
};

struct TcpPlane {
  std::string server_name;
  std::string pin;
  std::vector<EgressChoice> binds;
  boost::asio::ip::tcp::endpoint server;
  std::size_t streams = 1;
};

struct PhaseResult {
  double rate_bps = 0;
  std::vector<double> per_slot_bps;
};

// One TLS-over-TCP stream with its header sent, and the instant the header went out.
struct TcpStream {
  transport::TlsReadHalf reader;
  transport::TlsWriteHalf writer;
  std::chrono::steady_clock::time_point sent_at;
};
boost::asio::awaitable<std::expected<TcpStream, std::string>> speedtest_tcp_stream(
    boost::asio::ip::tcp::endpoint server, std::string pin, std::string server_name, std::string op,
    std::optional<transport::EgressInterface> egress, std::uint64_t secs);

// Proves a TLS-over-TCP plane: the connection, the pinned handshake with "nilvo-st/1" and
// `server_name`, all within one 10 s limit ("connect: timeout" past it), then closed at once.
boost::asio::awaitable<std::expected<void, std::string>> prove_tcp_plane(
    boost::asio::ip::tcp::endpoint server, std::string pin, std::string server_name,
    std::optional<transport::EgressInterface> egress);

// One host:port resolved to one address, the bind list's first pinned family preferred.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, std::string>> resolve_server_addr(
    std::string host_port, const std::vector<EgressChoice>& binds);

// One data phase on the TLS-over-TCP plane.
boost::asio::awaitable<std::expected<PhaseResult, std::string>> speedtest_multi_stream(
    const TcpPlane& plane, std::uint64_t secs, const SpeedtestControl& control, bool upload);

// --- QUIC plane: the hub's storage QUIC endpoint, one stream per dialled connection ---------------

inline constexpr std::string_view kCloudQuicAlpn = "nilvo-cloud/1";
inline constexpr std::string_view kCloudServerName = "nilvo-cloud";

struct QuicPlane {
  std::vector<EgressChoice> binds;
  boost::asio::ip::udp::endpoint server;
  transport::quic::ClientConfig config;
};

// The connections of one dial, each with the position of its bind entry, and their endpoints.
struct DialledQuic {
  std::vector<std::pair<transport::quic::Connection, std::size_t>> connections;
  std::vector<transport::quic::Endpoint> endpoints;
};

// TLS that accepts only the pinned certificate, ALPN "nilvo-cloud/1", server name
// "nilvo-cloud", the QUIC transport settings of peer links.
std::expected<transport::quic::ClientConfig, std::string> speedtest_quic_client_config(std::string_view pin);

inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(10);

// One connection per bind entry that suits the server's address family, dialled one after
// another within `limit` each, every one on a UDP socket of its own bound as its entry says.
// Errors: "cancelled", "no usable interface for this server", or the last failed entry's
// "udp bind: ...", "connect: ...", "connect: timeout".
boost::asio::awaitable<std::expected<DialledQuic, std::string>> speedtest_udp_probe(
    boost::asio::ip::udp::endpoint server, const transport::quic::ClientConfig& config,
    const std::vector<EgressChoice>& binds, const SpeedtestControl& control,
    std::chrono::milliseconds limit = kProbeLimit);

// Closes every connection of the dial with code 0 and "done" and lets them go.
void finish_streams(DialledQuic& dialled);

// A bidirectional stream with its header written ("open: ..." / "header: ...").
boost::asio::awaitable<std::expected<transport::quic::StreamPair, std::string>> open_speedtest_stream(
    const transport::quic::Connection& conn, std::string op, std::uint64_t secs);

// One data phase on the QUIC plane: its own dial, one stream per connection.
boost::asio::awaitable<std::expected<PhaseResult, std::string>> speedtest_multi_stream(
    const QuicPlane& plane, std::uint64_t secs, const SpeedtestControl& control, bool upload);

// The smallest ping of up to 3 attempts on a fresh dial; the connection's own RTT estimate
// when no attempt answers; none when the dial fails.
boost::asio::awaitable<std::optional<double>> quic_ping(const QuicPlane& plane, const SpeedtestControl& control);

// What `server` says of its speed-test service (GET /storage/speedtest-info at its HTTP root,
// within the run's limits); the error as the run would report it.
boost::asio::awaitable<std::expected<Info, std::string>> speedtest_info(std::string server);

boost::asio::awaitable<std::expected<SpeedtestReport, std::string>> speedtest_run(SpeedtestOptions options,
                                                                                   SpeedtestControl control);

}  // namespace nilvo::speedtest
