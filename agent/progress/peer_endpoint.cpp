#include "agent/progress/peer_endpoint.hpp"

#include "transport/quic/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cmath>

namespace nilvo::agent {

std::optional<std::string> far_end_address(const TransferProgress& progress, const transport::QuicConnection* connection,
                                           bool relayed, bool lan) {
  if (!lan) {
    if (auto reported = progress_peer_public_ip(progress)) return reported;
  }
  if (connection == nullptr || relayed) return std::nullopt;
  return connection->remote_endpoint().address().to_string();
}

std::optional<std::string> near_end_address(const TransferProgress& progress, const transport::QuicConnection* connection,
                                            bool relayed) {
  if (auto own = progress_optional_text(progress)) return own;
  if (connection == nullptr || relayed) return std::nullopt;
  const auto local = connection->local_endpoint().address();
  if (!local.is_unspecified()) return local.to_string();
  // Bound to every address: the one a datagram to the far end leaves from (a connected UDP
  // socket learns it from the routing table; nothing is sent).
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io);
  boost::system::error_code ec;
  const auto remote = connection->remote_endpoint();
  probe.open(remote.protocol(), ec);
  if (!ec) probe.connect(remote, ec);
  if (ec) return std::nullopt;
  const auto chosen = probe.local_endpoint(ec);
  if (ec || chosen.address().is_unspecified()) return std::nullopt;
  return chosen.address().to_string();
}

std::optional<double> link_rtt_ms(const transport::QuicConnection* connection) {
  if (connection == nullptr) return std::nullopt;
  const auto rtt = connection->stats().smoothed_rtt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  const auto nanos = (rtt - secs).count();
  const float ms = (static_cast<float>(secs.count()) + static_cast<float>(nanos) / 1e9f) * 1000.0f;
  if (!std::isfinite(ms)) return std::nullopt;
  return static_cast<double>(ms);
}

}  // namespace nilvo::agent
