#pragma once
// Background tasks of a QUIC link: the link watcher (closes the connection when the datagram
// path under it ends) and the subflow tasks that add extra QUIC connections to a bonded link
// (direct upgrade over a real UDP socket, or one connection per local interface). They run
// detached; they report on standard error only on success and every failure is silent.

#include "agent/base/conn_config.hpp"
#include "agent/base/interfaces.hpp"
#include "nat/socket.hpp"
#include "transport/bonded.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

// The socket adapter between a QUIC endpoint and the datagram path of NAT traversal: local
// address 127.0.0.1:0, only peer 198.18.0.1:9, always writable.
using PathSocket = nat::IcePacketSocket;

inline constexpr std::chrono::milliseconds kSubflowLimit = std::chrono::seconds(3);

// Waits for the path's end or the connection's; on the path's end closes the connection with
// code 0 and "link closed".
boost::asio::awaitable<void> link_watcher(std::shared_ptr<PathSocket> socket,
                                          transport::quic::Connection connection);

// A fresh client endpoint on a new UDP socket: wildcard (dual stack first) without an
// interface, bound at and pinned to the interface otherwise.
std::expected<transport::quic::Endpoint, std::string> quic_udp_socket(
    const boost::asio::any_io_executor& ex, const std::optional<BondInterface>& iface);

struct DialedSubflow {
  transport::quic::Endpoint endpoint;
  transport::quic::Connection connection;
  std::string label;
};

// One interface's dial within `limit`; nothing on any failure.
boost::asio::awaitable<std::optional<DialedSubflow>> dial_interface_subflow(
    BondInterface iface, boost::asio::ip::udp::endpoint target, LinkCert cert,
    std::string peer_fingerprint, std::chrono::milliseconds limit = kSubflowLimit);

struct SubflowDialArgs {
  bool upgrade_dial = false;  // path_count real-UDP lanes to `target`, each on a socket of its own
  boost::asio::ip::udp::endpoint target;
  LinkCert cert;
  std::string peer_fingerprint;
  std::vector<BondInterface> interfaces;
  std::uint8_t path_count = 0;
  std::shared_ptr<transport::BondedQuicConn> bonded;
  transport::quic::Connection primary;
  std::chrono::milliseconds limit = kSubflowLimit;
};
boost::asio::awaitable<void> subflow_dial_task(SubflowDialArgs args);

struct SubflowAcceptArgs {
  transport::quic::Endpoint endpoint;  // serving on the extra-subflow socket
  std::size_t count = 0;
  bool upgrade_accept = false;
  std::shared_ptr<transport::BondedQuicConn> bonded;
  transport::quic::Connection primary;
  std::chrono::milliseconds limit = kSubflowLimit;
};
boost::asio::awaitable<void> subflow_accept_task(SubflowAcceptArgs args);

}  // namespace nilvo::agent
