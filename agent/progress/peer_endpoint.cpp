#include "agent/progress/peer_endpoint.hpp"

#include "transport/quic/connection.hpp"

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
