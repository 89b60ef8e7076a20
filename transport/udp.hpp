#pragma once
// UDP sockets under QUIC endpoints: the wildcard listening socket, sockets pinned to an egress
// interface, and the buffer sizes. The QUIC endpoint itself lives in transport/quic/, which
// creates it on a socket from quic_endpoint_socket / prepare_adopted_udp_socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "transport/io_error.hpp"
#include "transport/socket.hpp"

namespace nilvo::transport {

namespace asio = boost::asio;

inline constexpr int kUdpRecvBuffer = 16 * 1024 * 1024;
inline constexpr std::uint64_t kUdpSendBufferDefault = 16 * 1024 * 1024;
inline constexpr std::size_t kQuicMaxUdpPayload = 9188;

// [::]:port with IPV6_V6ONLY off; when any step fails, 0.0.0.0:port (only that error returns).
IoResult<asio::ip::udp::socket> any_udp_socket(const asio::any_io_executor& ex, std::uint16_t port);

// Bound to iface.local_ip at a free port, pinned to the interface.
IoResult<asio::ip::udp::socket> pinned_udp_socket(const asio::any_io_executor& ex,
                                                  const EgressInterface& iface);

// NILVO_UDP_SNDBUF's rule (read at every use, udp_sndbuf_setting() in transport/settings.hpp):
// trimmed, optional '+', decimal digits, fits u64.
// Returns the value, or nullopt when unset/empty/invalid (then the default applies).
std::optional<std::uint64_t> parse_udp_sndbuf(const char* value);

// SO_RCVBUF 16 MiB (failure ignored); SO_SNDBUF from NILVO_UDP_SNDBUF (0 leaves the system's
// value; otherwise the low 32 bits), default 16 MiB. Returns the send-buffer option's outcome.
IoResult<void> tune_udp_buffers(asio::ip::udp::socket& socket);

// Steps before creating a QUIC endpoint: pinned_udp_socket(iface) or any_udp_socket(0), then
// tune_udp_buffers.
IoResult<asio::ip::udp::socket> quic_endpoint_socket(const asio::any_io_executor& ex,
                                                     const std::optional<EgressInterface>& iface);
// Steps before adopting an existing socket: non-blocking (on failure the socket is closed and
// the OS error returned), then tune_udp_buffers.
IoResult<void> prepare_adopted_udp_socket(asio::ip::udp::socket& socket);

}  // namespace nilvo::transport
