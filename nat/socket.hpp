#pragma once
// Datagram paths to one peer and the packet socket that lets a QUIC endpoint run over them.
//
// A `DatagramPath` is what connection set-up (nat/connect.hpp) yields: the ICE agent's selected
// connection (`IceDatagramPath`) or the hub's WebSocket relay (`RelayChannel`, nat/relay.hpp).
// `make_packet_socket` wraps any path into the engine's abstract datagram socket
// (transport/quic/packet_socket.hpp): one send task and one receive task move datagrams between
// the path and two unbounded queues, so that sending never waits and the engine sees a socket
// that is always writable. The socket knows one peer only, `packet_socket_peer_addr()`
// (198.18.0.1:9), which the dialling side connects to; its own address is 127.0.0.1:0.
//
// Fast paths: a path whose send never waits (`send_now`) is sent to inline, and a path whose
// datagrams already wait in a queue of its own (`take_inbound_queue`) is polled directly. Either one
// saves a task hop per datagram, which on a relayed path is a large share of the round trip
// (and QUIC's window grows only while the round trip stays near its minimum).
//
// Direct mode: an ICE path whose selected pair is one real UDP socket of ours (host or
// server-reflexive, not a TURN relay) is taken over once the peer's first datagram has come
// through it, which tells that the peer is past its connectivity checks. From then on the socket
// reads and writes that UDP socket itself (batched, with segmentation and receive offload, on an
// engine I/O thread), only from and to the selected remote address; the agent keeps sending its
// keepalives on it, and its messages arriving there (STUN) are dropped. Towards QUIC nothing
// changes: the same local and peer addresses, and the closed mark still follows the path's end.
// Without direct mode every datagram crossed the agent's loop thread and two queues, which bounded
// the route at a few tens of MB/s whatever the link could carry.
//
// Failures of the path end one task and surface to QUIC as broken pipe ("link closed") on the
// next operation of that direction; datagrams already queued are delivered first.

#include "core/crypto.hpp"
#include "runtime/channel.hpp"
#include "transport/io_error.hpp"
#include "transport/quic/packet_socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace nilvo::nat {

namespace asio = boost::asio;
using transport::IoError;
using transport::IoResult;

// A datagram connection to exactly one peer; shared by reference counting.
class DatagramPath {
 public:
  virtual ~DatagramPath() = default;
  // Waits for the next datagram and copies it (or the part that fits) into `buffer`.
  virtual asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) = 0;
  // Sends `datagram` as one datagram; the count sent.
  virtual asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram) = 0;
  // True when send never waits: send_now may then be used in its place, from several threads
  // at once.
  virtual bool sends_at_once() const { return false; }
  virtual IoResult<std::size_t> send_now(std::span<const std::uint8_t> datagram);
  // Hands over the queue this path's recv takes its datagrams from, for a socket to poll
  // directly (recv then fails at once); the queue's end is the path's receive failure.
  // nullopt: not offered (use recv).
  virtual std::optional<runtime::Receiver<core::Bytes>> take_inbound_queue() { return std::nullopt; }
  // The executor this path's own I/O runs on, when a socket over it is best served there (no
  // hop between threads per datagram); empty: no preference.
  virtual asio::any_io_executor preferred_executor() const { return {}; }
  // A path that is no network path (the hub's relay) carries datagrams up to this size whole;
  // none: a network path, whose size is found by path-MTU discovery.
  virtual std::optional<std::size_t> framed_payload() const { return std::nullopt; }

  // A path that runs over one real UDP socket to one peer address may let its user take that
  // socket over once the peer is known to be past connection set-up (its first datagram has
  // come through the path): the user then reads and writes the socket itself, with batching and
  // offload, and the path stops reading it. `may_go_direct` says whether to try; take_direct_udp
  // hands over a duplicate of the socket and the peer's address, or nullopt (stay on the path).
  struct DirectUdp {
    int fd = -1;  // owned by the taker
    asio::ip::udp::endpoint remote;
  };
  virtual bool may_go_direct() const { return false; }
  virtual std::optional<DirectUdp> take_direct_udp() { return std::nullopt; }
};
using DatagramPathPtr = std::shared_ptr<DatagramPath>;

// The broken-pipe error every failed direction reports: kind Os, errc::broken_pipe, "link closed".
IoError link_closed_error();
// An I/O error of kind broken pipe with `text`.
IoError broken_pipe_error(std::string text);

// 198.18.0.1:9: the only peer of every packet socket over a path.
asio::ip::udp::endpoint packet_socket_peer_addr();
// 127.0.0.1:0: the local address every such socket reports.
asio::ip::udp::endpoint packet_socket_local_addr();

// The engine's socket over a DatagramPath.
class IcePacketSocket;

// Builds the socket and starts its two tasks on `ex`. The tasks hold the path; dropping (or
// closing) the socket stops them and releases it.
std::shared_ptr<IcePacketSocket> make_packet_socket(const asio::any_io_executor& ex,
                                                     DatagramPathPtr path);

class IcePacketSocket final : public transport::quic::PacketSocket {
 public:
  ~IcePacketSocket() override;

  asio::any_io_executor get_executor() override;
  transport::quic::UdpEndpoint local_endpoint() const override;
  std::size_t max_datagram_size() const override { return 65536; }
  std::size_t max_send_batch() const override { return 1; }
  // The path's (DatagramPath::framed_payload).
  std::optional<std::size_t> framed_payload() const override;

  // Each datagram is queued for the send task; the destination is ignored. Broken pipe once
  // the send task has ended.
  std::expected<std::size_t, std::error_code> try_send(
      const transport::quic::UdpEndpoint& to,
      std::span<const std::span<const std::uint8_t>> datagrams) override;
  // Always ready.
  asio::awaitable<std::error_code> wait_writable() override;
  // Every queued datagram, one per slot, each reported as coming from packet_socket_peer_addr();
  // would_block when none is queued; broken pipe once the receive side failed and drained.
  std::expected<std::size_t, std::error_code> try_receive(
      std::span<transport::quic::RecvSlot> slots) override;
  asio::awaitable<std::error_code> wait_readable() override;
  // Both ways of receiving stop short only when nothing more is queued (the path's queue, or
  // the taken-over socket's), and both waits complete for anything queued since.
  bool short_receive_drains() const override { return true; }
  void close() override;

  // Resolves once the receive side of the path has failed (at once when it already has).
  asio::awaitable<void> wait_closed();
  // "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)"
  std::string debug_text() const;
  // Whether the path's own UDP socket has been taken over (DatagramPath::take_direct_udp).
  bool is_direct() const;

  struct State;
  explicit IcePacketSocket(std::shared_ptr<State> state);

 private:
  // Under the receive mutex.
  void go_direct_locked();
  std::expected<std::size_t, std::error_code> receive_direct_locked(std::span<transport::quic::RecvSlot> slots);
  std::shared_ptr<State> state_;
};

// The ICE agent's established connection as a DatagramPath (nat/ice_agent.hpp).
class IceConnection;
class IceDatagramPath final : public DatagramPath {
 public:
  explicit IceDatagramPath(std::shared_ptr<IceConnection> connection)
      : connection_(std::move(connection)) {}
  // Errors of the connection become kind Other with the connection's text.
  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override;
  asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram) override;
  bool sends_at_once() const override { return true; }
  IoResult<std::size_t> send_now(std::span<const std::uint8_t> datagram) override;
  // The agent's own receive queue (IceConnection::take_inbound_queue).
  std::optional<runtime::Receiver<core::Bytes>> take_inbound_queue() override;
  // The selected pair's socket unless its local side is a TURN relay (IceConnection::take_socket).
  bool may_go_direct() const override;
  std::optional<DirectUdp> take_direct_udp() override;
  const std::shared_ptr<IceConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<IceConnection> connection_;
};

}  // namespace nilvo::nat
