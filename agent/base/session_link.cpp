/*
 * Describes an established link: its route name, the peer's closing words and its address family.
 */
#include "agent/base/session_link.hpp"

#include "transport/quic/connection.hpp"

namespace nilvo::agent {

std::string route_label(const SessionLink& link) {
  const bool quic = link.transport < 2;
  if (link.relayed) {
    if (!quic) return "https-relay";
    return link.turn ? "quic-turn" : "ws-relay";
  }
  std::string label = quic ? "quic-direct" : "https-direct";
  // Only the value 1 has this bit set, so an unknown family (2) gets no suffix.
  if (link.ipv6 & 1) label += "-v6";
  return label;
}

std::optional<std::string> peer_close_reason(const SessionLink& link) {
  auto conn = link.link ? transport::quic_connection(*link.link) : nullptr;
  if (!conn) return std::nullopt;
  auto reason = conn->close_reason();
  // Other kinds of close are not the peer's words and must not be quoted as such.
  if (!reason || reason->kind != transport::quic::CloseReason::Kind::PeerApplication) return std::nullopt;
  return reason->reason;
}

std::uint8_t ipv6_flag(const std::optional<boost::asio::ip::address>& peer) {
  if (!peer) return 2;
  if (peer->is_v4()) return 0;
  return peer->to_v6().is_v4_mapped() ? 0 : 1;
}

}  // namespace nilvo::agent
