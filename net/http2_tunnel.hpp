#pragma once
// One HTTP/2 stream used as a byte pipe (the stream of an extended CONNECT, RFC 8441), as an
// Asio stream: `Http2Tunnel` meets AsyncReadStream and AsyncWriteStream, so Beast's websocket
// stream runs over it exactly as over TCP.
//
// `TunnelState` is the shared buffer between the stream's user and the HTTP/2 connection that
// carries it (net/http2_server.cpp). Everything runs on the connection's strand: the
// connection feeds received DATA in with `on_data` and takes bytes to send with `take_output`;
// the user reads and writes through `Http2Tunnel`. Reads hand back window to the peer as they
// consume bytes (flow control reaches the WebSocket reader); writes complete once their bytes
// are queued, and wait while more than `kTunnelOutHigh` bytes are queued.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::net {

inline constexpr std::size_t kTunnelOutHigh = 256 * 1024;

// What a tunnel asks of the connection that carries it.
class TunnelCarrier {
 public:
  virtual ~TunnelCarrier() = default;
  // Bytes were queued for sending (or the output ended): the connection resumes the stream.
  virtual void tunnel_output_ready(std::int32_t stream_id) = 0;
  // The user consumed `n` received bytes: the connection opens the window again.
  virtual void tunnel_consumed(std::int32_t stream_id, std::size_t n) = 0;
  // The user dropped the tunnel before ending its output: the stream is reset.
  virtual void tunnel_abandoned(std::int32_t stream_id) = 0;
};

class TunnelState {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  TunnelState(boost::asio::any_io_executor ex, std::weak_ptr<TunnelCarrier> carrier, std::int32_t stream_id)
      : ex_(std::move(ex)), carrier_(std::move(carrier)), stream_id_(stream_id) {}

  const boost::asio::any_io_executor& executor() const { return ex_; }
  std::int32_t stream_id() const { return stream_id_; }

  // Output before the first blank line is dropped: the 101 reply that Beast's accept writes
  // (the HTTP/2 layer has answered the CONNECT already).
  void discard_http_head() { discarding_ = true; }

  // --- connection side ---
  void on_data(const std::uint8_t* data, std::size_t n);
  // The peer ended its output (END_STREAM): reads see end of stream after the buffered bytes.
  void on_peer_end();
  // The stream closed (or the connection ended): reads see end of stream, writes fail.
  void on_close();
  // Copies up to `len` queued bytes to `out`; sets `eof` once the output ended and all of it
  // was taken. nullopt: nothing to send yet (the stream waits for `tunnel_output_ready`).
  std::optional<std::size_t> take_output(std::uint8_t* out, std::size_t len, bool& eof);
  bool closed() const { return closed_; }

  // --- user side ---
  void start_read(std::vector<boost::asio::mutable_buffer> buffers, Handler handler);
  void start_write(std::vector<boost::asio::const_buffer> buffers, Handler handler);
  // Ends the output after the queued bytes (END_STREAM).
  void shutdown_output();
  // The user is gone: a stream whose output did not end is reset.
  void release();

 private:
  void complete(Handler handler, boost::system::error_code ec, std::size_t n);
  void satisfy_read();

  boost::asio::any_io_executor ex_;
  std::weak_ptr<TunnelCarrier> carrier_;  // gone with the connection: then nothing is sent
  std::int32_t stream_id_;

  std::string in_;
  std::optional<Handler> read_handler_;
  std::vector<boost::asio::mutable_buffer> read_buffers_;

  std::string out_;
  std::size_t out_taken_ = 0;
  std::optional<Handler> write_handler_;
  std::size_t write_size_ = 0;
  bool discarding_ = false;
  std::string discard_tail_;  // the last bytes seen while discarding, to find "\r\n\r\n"
  bool out_ended_ = false;
  bool peer_ended_ = false;
  bool closed_ = false;
};

class Http2Tunnel {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit Http2Tunnel(std::shared_ptr<TunnelState> state) : state_(std::move(state)) {}
  Http2Tunnel(Http2Tunnel&& other) noexcept = default;
  Http2Tunnel& operator=(Http2Tunnel&& other) noexcept {
    if (this != &other) {
      if (state_) state_->release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Http2Tunnel() {
    if (state_) state_->release();
  }

  executor_type get_executor() const { return state_->executor(); }
  TunnelState& state() { return *state_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    std::vector<boost::asio::mutable_buffer> bufs(boost::asio::buffer_sequence_begin(buffers),
                                                  boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<TunnelState> s, std::vector<boost::asio::mutable_buffer> b) {
          s->start_read(std::move(b), TunnelState::Handler(std::move(handler)));
        },
        token, state_, std::move(bufs));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> bufs(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<TunnelState> s, std::vector<boost::asio::const_buffer> b) {
          s->start_write(std::move(b), TunnelState::Handler(std::move(handler)));
        },
        token, state_, std::move(bufs));
  }

  // Beast's customisation points: closing the "socket" ends the output; the WebSocket
  // teardown after the closing handshake ends it too and completes at once.
  friend void beast_close_socket(Http2Tunnel& t) {
    if (t.state_) t.state_->shutdown_output();
  }
  friend void teardown(boost::beast::role_type, Http2Tunnel& t, boost::system::error_code& ec) {
    if (t.state_) t.state_->shutdown_output();
    ec = {};
  }
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type, Http2Tunnel& t, TeardownHandler&& handler) {
    if (t.state_) t.state_->shutdown_output();
    boost::asio::post(t.get_executor(),
                      [h = std::forward<TeardownHandler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
  }

 private:
  std::shared_ptr<TunnelState> state_;
};

}  // namespace nilvo::net
