#pragma once
// A QUIC connection and its streams (handles).
//
// Connection is a cheap, copyable handle; every copy is the same connection. The connection is
// closed (code 0, empty reason) when the last handle to it, including the handles held by its
// streams, is dropped. All operations may be called from any task at any time.
//
// Streams: SendStream / RecvStream are move-only halves. write_some waits for send-buffer space
// (the connection's send window) and takes what fits; read_some returns 0 at the end of the
// stream. Dropping a SendStream that was neither finished nor reset finishes it; dropping a
// RecvStream before the end of the stream asks the peer to stop sending (code 0). Both satisfy
// the byte-stream helpers of transport/byte_stream.hpp.
//
// Errors are texts: a connection that ended reports CloseReason::text(); a stream reset by the
// peer "stream reset by peer (code <n>)"; a stream the peer stopped "stopped by peer (code <n>)";
// using a finished, reset or forgotten stream "closed stream".

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/io_error.hpp"
#include "transport/quic/close_reason.hpp"
#include "transport/quic/packet_socket.hpp"
#include "transport/sasdh.hpp"

namespace nilvo::transport::quic {

namespace detail {
class ConnImpl;
struct StreamState;
struct ConnHandle;
}  // namespace detail

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Takes up to buf.size() bytes, waiting while the send window is full.
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf);
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> buf);
  // Ends the stream after the bytes written so far. Fails with "closed stream" when already
  // finished or reset; a stream the peer stopped finishes without error.
  IoResult<void> finish();
  // Sends what was written so far now, without waiting for the connection's next round (a
  // message whose answer the peer waits for, written from the connection's own thread).
  void send_now();
  // Abandons the stream with an application error code (RESET_STREAM).
  void reset(std::uint64_t code);
  // Bytes written to the streams of this stream's connection and not yet sent even once.
  std::uint64_t connection_unsent_bytes() const;

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamState> state);
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // The next bytes (0: end of the stream).
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // Asks the peer to stop sending (STOP_SENDING) and drops what is buffered.
  void stop(std::uint64_t code);

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamState> state);
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

struct StreamPair {
  SendStream send;
  RecvStream recv;
};

struct ConnectionStats {
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::size_t max_udp_payload = 0;  // current path MTU (UDP payload)
  std::uint64_t datagrams_dropped_on_receive = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t send_batches = 0;  // packets go out in batches (segmentation offload)
};

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return handle_ != nullptr; }
  bool same_as(const Connection& other) const;

  // Waits for stream credit from the peer.
  asio::awaitable<std::expected<StreamPair, std::string>> open_bi() const;
  asio::awaitable<std::expected<SendStream, std::string>> open_uni() const;
  asio::awaitable<std::expected<StreamPair, std::string>> accept_bi() const;
  asio::awaitable<std::expected<RecvStream, std::string>> accept_uni() const;

  // DATAGRAM frames. send_datagram waits for room in the send buffer (never drops); payloads
  // above max_datagram_size() fail with "datagram too large", empty ones with "empty datagram"
  // (the engine's own probes are empty and never reach the application). read_datagram waits for the next
  // one; when the receive buffer overflows the oldest are dropped (counted in stats()).
  std::size_t max_datagram_size() const;
  asio::awaitable<std::expected<void, std::string>> send_datagram(std::span<const std::uint8_t> data) const;
  std::expected<void, std::string> try_send_datagram(std::span<const std::uint8_t> data) const;
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_datagram() const;
  // Waits for the next datagram, then takes it and up to `max` - 1 more already received: one
  // wake-up for a whole batch.
  asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, std::string>> read_datagrams(
      std::size_t max) const;

  // Closes with an application error code and reason (at most 1024 bytes are sent).
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) const;
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits until the handshake has completed (an incoming connection taken before it, see
  // ServerConfig::accept_before_handshake); the error is the connection's close text.
  asio::awaitable<std::expected<void, std::string>> handshake() const;
  // Waits until the connection has ended, for any reason.
  asio::awaitable<CloseReason> closed() const;
  // None while the connection is alive.
  std::optional<CloseReason> close_reason() const;
  // When the last packet from the peer came (steady clock); none before the handshake's. After
  // the end it tells since when the peer was missing.
  std::optional<std::chrono::steady_clock::time_point> last_heard() const;
  // How long ago that was (never negative); none when last_heard() is none.
  std::optional<std::chrono::steady_clock::duration> heard_ago() const;

  // The peer's certificate chain as presented (DER, end-entity first).
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;
  std::string alpn() const;
  // TLS 1.3 exporter (RFC 8446 section 7.5).
  std::expected<std::vector<std::uint8_t>, std::string> export_keying_material(
      std::string_view label, std::span<const std::uint8_t> context, std::size_t len) const;
  UdpEndpoint remote_endpoint() const;
  UdpEndpoint local_endpoint() const;
  ConnectionStats stats() const;

  explicit Connection(std::shared_ptr<detail::ConnImpl> impl);

 private:
  std::shared_ptr<detail::ConnHandle> handle_;
};

// TLS exporter with the SAS label, no context, 32 bytes (see transport/sasdh.hpp).
std::expected<SasMaterial, std::string> export_sas_keying_material(const Connection& conn);
// sha256_hex of the peer's end-entity certificate; none when it presented none.
std::optional<std::string> peer_fingerprint(const Connection& conn);

// Waits until every connection this process closed has handed its CONNECTION_CLOSE to the
// socket (or ended otherwise), at most `limit`; true when none is left. close() only asks the
// connection's I/O thread to send it: a program that ends right after a close (a refused SAS
// ends the command line at once) calls this first, so that the peer learns the reason instead
// of waiting out its idle time-out.
bool wait_for_unsent_closes(std::chrono::milliseconds limit);

}  // namespace nilvo::transport::quic

namespace nilvo::transport {

// The QUIC connection a link hands out (see transport/link.hpp).
class QuicConnection : public quic::Connection {
 public:
  explicit QuicConnection(quic::Connection conn) : quic::Connection(std::move(conn)) {}
};

}  // namespace nilvo::transport
