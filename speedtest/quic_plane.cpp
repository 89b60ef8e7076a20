// The speed test's QUIC plane: the pinned client configuration, the dial per bind entry, the
// stream header, the data phases and the ping.

#include "speedtest/phase.hpp"
#include "runtime/timer.hpp"
#include "speedtest/speedtest.hpp"

#include "agent/session/link_tasks.hpp"
#include "transport/tls_policy.hpp"

namespace nilvo::speedtest {

namespace asio = boost::asio;
namespace quic = transport::quic;
using Clock = std::chrono::steady_clock;

namespace {

// A socket and the connection dialled over it, handed on together so that the caller owns both and
// can end them in finish_streams.
struct Dialled {
  quic::Endpoint endpoint;
  quic::Connection connection;
};

// Opens a socket for one bind entry and connects within `limit`. An entry without an interface
// leaves `pin` empty. Once the socket exists, both failure paths close it before returning; on
// success it moves out to the caller.
asio::awaitable<std::expected<Dialled, std::string>> dial_entry(const EgressChoice& entry, asio::ip::udp::endpoint server,
                                                                quic::ClientConfig config,
                                                                std::chrono::milliseconds limit) {
  std::optional<agent::BondInterface> pin;
  if (entry.iface) pin = agent::BondInterface{entry.iface->local_ip, entry.iface->name, entry.iface->index};
  auto endpoint = agent::quic_udp_socket(co_await asio::this_coro::executor, pin);
  if (!endpoint) co_return std::unexpected("udp bind: " + endpoint.error());
  auto connecting = runtime::within(endpoint->connect(server, config), limit);
  auto conn = co_await std::move(connecting);
  // Two layers: an empty `conn` means the time ran out, while a held error means the connect
  // itself failed.
  if (!conn) {
    endpoint->close();
    co_return std::unexpected(std::string("connect: timeout"));
  }
  if (!*conn) {
    endpoint->close();
    co_return std::unexpected("connect: " + conn->error());
  }
  co_return Dialled{std::move(*endpoint), std::move(**conn)};
}

}  // namespace

std::expected<quic::ClientConfig, std::string> speedtest_quic_client_config(std::string_view pin) {
  auto tls = quic::QuicTls::build(transport::tls_client_pinned_policy(pin, kCloudQuicAlpn), nullptr);
  if (!tls) return std::unexpected(tls.error());
  return quic::ClientConfig{std::move(*tls), quic::quic_transport_config(), std::string(kCloudServerName)};
}

// Dials the entries one after the other with `limit` applying to each, so n entries can take about
// n times that. A failed entry is passed over; the probe fails only when none connects, with the
// last error seen, or on a cancel.
asio::awaitable<std::expected<DialledQuic, std::string>> speedtest_udp_probe(asio::ip::udp::endpoint server,
                                                                             const quic::ClientConfig& config,
                                                                             const std::vector<EgressChoice>& binds,
                                                                             const SpeedtestControl& control,
                                                                             std::chrono::milliseconds limit) {
  DialledQuic out;
  std::string last_error;
  for (std::size_t p = 0; p < binds.size(); ++p) {
    if (control.cancelled()) {
      finish_streams(out);
      co_return std::unexpected(std::string(kCancelled));
    }
    const auto& entry = binds[p];
    // A family mismatch is no error and leaves last_error alone, so when each entry is skipped
    // here the closing "no usable interface" text is what returns.
    if (entry.iface && entry.iface->local_ip.is_v6() != server.address().is_v6()) continue;
    auto dialling = dial_entry(entry, server, config, limit);
    auto dialled = co_await std::move(dialling);
    if (!dialled) {
      last_error = dialled.error();
      continue;
    }
    // Stores p, the place in `binds`, not a count of connections: with IPv4, IPv6 and IPv4 entries
    // and an IPv4 server the slots are 0 and 2, and link_rates still matches each rate to its
    // label.
    out.connections.emplace_back(std::move(dialled->connection), p);
    out.endpoints.push_back(std::move(dialled->endpoint));
  }
  if (!out.connections.empty()) co_return out;
  if (!last_error.empty()) co_return std::unexpected(last_error);
  co_return std::unexpected(std::string("no usable interface for this server"));
}

// Closes each connection while its endpoint still exists, then empties both lists, so a second
// call finds nothing to do.
void finish_streams(DialledQuic& dialled) {
  for (auto& [conn, slot] : dialled.connections) conn.close(0, std::string_view("done"));
  dialled.connections.clear();
  dialled.endpoints.clear();
}

// Returns with the header sent but no reply read; the status byte is left to the caller. `conn` is
// a reference and must outlive the await.
asio::awaitable<std::expected<quic::StreamPair, std::string>> open_speedtest_stream(const quic::Connection& conn,
                                                                                    std::string op,
                                                                                    std::uint64_t secs) {
  auto opening = conn.open_bi();
  auto pair = co_await std::move(opening);
  if (!pair) co_return std::unexpected("open: " + pair.error());
  const auto header = stream_header(op, secs);
  auto writing = pair->send.write_all(header);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected("header: " + written.error().message());
  co_return std::move(*pair);
}

namespace {

// Takes the connection by value, so the spawned task holds its own handle. The deadline is the
// phase's: time spent opening this stream is not added back.
asio::awaitable<std::expected<void, std::string>> quic_phase_stream(quic::Connection conn, std::size_t slot,
                                                                    Clock::time_point deadline,
                                                                    SpeedtestControl control,
                                                                    std::shared_ptr<phase::Counters> c,
                                                                    std::uint64_t secs, bool upload) {
  auto opening = open_speedtest_stream(conn, upload ? "up" : "down", secs);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(stream.error());
  auto running = phase::run_stream(std::move(stream->recv), std::move(stream->send), deadline, std::move(control),
                                   std::move(c), slot, upload);
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<std::expected<PhaseResult, std::string>> speedtest_multi_stream(const QuicPlane& plane,
                                                                               std::uint64_t secs,
                                                                               const SpeedtestControl& control,
                                                                               bool upload) {
  // One slot per bind entry, not per connection, because Counters::add indexes with a connection's
  // place in `binds`, which can exceed the number of connections.
  const std::size_t n = std::max<std::size_t>(1, plane.binds.size());
  auto dialling = speedtest_udp_probe(plane.server, plane.config, plane.binds, control);
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return std::unexpected(dialled.error());
  // Begun only after the dial, so handshakes are not part of the phase's time.
  auto beginning = phase::begin_phase(n, secs, control, upload);
  auto p = co_await std::move(beginning);
  auto ex = runtime::unstranded(co_await asio::this_coro::executor);
  std::vector<runtime::Task<std::expected<void, std::string>>> tasks;
  for (const auto& [conn, slot] : dialled->connections) {
    tasks.push_back(runtime::spawn(ex, quic_phase_stream(conn, slot, p.deadline, control, p.counters, secs, upload)));
  }
  auto ending = phase::end_phase(std::move(p), std::move(tasks), secs, control);
  auto result = co_await std::move(ending);
  // Comes after end_phase has joined the stream tasks; closing earlier would cut their streams
  // off.
  finish_streams(*dialled);
  co_return result;
}

// Times up to three streams on one open connection and keeps the smallest: 31, 28 and 35 ms give
// 28. Opening the stream is inside the measured time, the QUIC handshake is not. A failed attempt
// is skipped.
asio::awaitable<std::optional<double>> quic_ping(const QuicPlane& plane, const SpeedtestControl& control) {
  auto dialling = speedtest_udp_probe(plane.server, plane.config, plane.binds, control);
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return std::nullopt;
  const quic::Connection conn = dialled->connections.front().first;
  std::optional<double> best;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (control.cancelled()) break;
    const auto t0 = runtime::now();
    auto opening = open_speedtest_stream(conn, "ping", 0);
    auto stream = co_await std::move(opening);
    if (!stream) continue;
    std::array<std::uint8_t, 1> reply{};
    auto reading = runtime::within(transport::read_exact(stream->recv, reply), std::chrono::seconds(10));
    auto got = co_await std::move(reading);
    if (!got || !*got) continue;
    const double ms = std::chrono::duration<double, std::milli>(runtime::now() - t0).count();
    if (!best || ms < *best) best = ms;
  }
  // Without one timed reply, also after a cancel, the connection's smoothed round-trip time stands
  // in; it is read before finish_streams closes the connection.
  if (!best) best = std::chrono::duration<double, std::milli>(conn.stats().smoothed_rtt).count();
  finish_streams(*dialled);
  co_return best;
}

}  // namespace nilvo::speedtest
