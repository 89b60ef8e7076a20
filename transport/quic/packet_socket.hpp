#pragma once
// The datagram socket under a QUIC endpoint.
//
// The engine drives it without blocking: try_send / try_receive either make progress at once or
// report would_block, and the engine then waits with wait_writable / wait_readable. The real UDP
// socket (udp_socket.hpp) batches with segmentation offload and recvmmsg; adapters over other
// datagram paths (ICE, TURN, the signalling relay) implement the same interface with one
// datagram per call.
//
// Threading: try_send may be called from several threads at once (connections of one endpoint
// send in parallel); try_receive and wait_readable are only used by the endpoint's receive loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

namespace nilvo::transport::quic {

namespace asio = boost::asio;
using UdpEndpoint = asio::ip::udp::endpoint;

// One receive slot: the caller's buffer; the socket fills len, from and segment_size. With
// receive offload one slot may hold several datagrams of segment_size bytes each (the last one
// may be shorter); segment_size == len when it holds one.
struct RecvSlot {
  std::span<std::uint8_t> buffer;
  std::size_t len = 0;
  std::size_t segment_size = 0;
  UdpEndpoint from;
};

class PacketSocket {
 public:
  virtual ~PacketSocket() = default;

  virtual asio::any_io_executor get_executor() = 0;
  virtual UdpEndpoint local_endpoint() const = 0;
  // Largest datagram payload this socket can carry.
  virtual std::size_t max_datagram_size() const = 0;
  // How many packets of one destination are worth handing to one try_send (1: no batching).
  virtual std::size_t max_send_batch() const { return 1; }
  // The largest UDP payload that reaches `peer` when this host knows the whole path without
  // probing it (a loopback peer of a real UDP socket); none for every other path.
  virtual std::optional<std::size_t> known_path_payload(const UdpEndpoint& peer) const {
    (void)peer;
    return std::nullopt;
  }
  // A socket over a path that is no network path (the hub's WebSocket relay carries each
  // datagram whole as one message over TCP) has no MTU to discover: the largest datagram it
  // carries whole, which connections send at from the start, without discovery and above the
  // network ceiling. None for every network path.
  virtual std::optional<std::size_t> framed_payload() const { return std::nullopt; }

  // Sends the datagrams in order to `to` without waiting. Returns how many were sent (at least
  // one), or an error: std::errc::operation_would_block when none could be sent now.
  virtual std::expected<std::size_t, std::error_code> try_send(
      const UdpEndpoint& to, std::span<const std::span<const std::uint8_t>> datagrams) = 0;
  // Completes when a send may make progress (or the socket failed: the error).
  virtual asio::awaitable<std::error_code> wait_writable() = 0;

  // Fills up to slots.size() slots without waiting; returns how many, or an error
  // (operation_would_block when nothing is queued).
  virtual std::expected<std::size_t, std::error_code> try_receive(std::span<RecvSlot> slots) = 0;
  virtual asio::awaitable<std::error_code> wait_readable() = 0;
  // Whether a try_receive that filled fewer slots than it was given found nothing more queued,
  // and wait_readable then completes for anything that came since: the receive loop waits at
  // once instead of asking again for an answer it knows (the real UDP socket).
  virtual bool short_receive_drains() const { return false; }

  // Stops the socket: pending waits complete with an error, later calls fail.
  virtual void close() = 0;
};

inline bool is_would_block(const std::error_code& ec) {
  return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

}  // namespace nilvo::transport::quic
