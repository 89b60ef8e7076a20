#pragma once
// One connected WebSocket to the hub, over plain TCP (ws://) or TLS over TCP (wss://), and
// its two halves: the reader task holds the read half, the writer task the write half. The
// halves share one strand (`executor()`): both tasks must run on it (runtime::spawn with
// that executor), which serialises every operation on the stream while allowing one read
// and one write to be outstanding at once. The stream is closed when both halves are gone.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace nilvo::signal {

// One whole WebSocket message: a text frame (an encoded envelope) or a binary frame (one
// relayed datagram).
struct WsMessage {
  bool binary = false;
  std::string data;

  static WsMessage text(std::string s) { return WsMessage{false, std::move(s)}; }
  static WsMessage bytes(std::string s) { return WsMessage{true, std::move(s)}; }
  bool operator==(const WsMessage&) const = default;
};

// Limits of the hub connection.
inline constexpr std::size_t kMaxIncomingMessage = 65536;
inline constexpr std::size_t kReadBufferBytes = 131072;
inline constexpr std::size_t kWriteBufferBytes = 131072;

using PlainWs = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using TlsWs = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

class HubSocket {
 public:
  explicit HubSocket(std::unique_ptr<PlainWs> ws) : ws_(std::move(ws)) {}
  HubSocket(std::unique_ptr<TlsWs> ws, std::shared_ptr<boost::asio::ssl::context> tls)
      : ws_(std::move(ws)), tls_(std::move(tls)) {}
  HubSocket(HubSocket&&) noexcept = default;
  HubSocket& operator=(HubSocket&&) noexcept = default;

  bool is_tls() const { return std::holds_alternative<std::unique_ptr<TlsWs>>(ws_); }
  boost::asio::any_io_executor get_executor();

  // The next whole message; ping, pong and close frames are handled by the WebSocket layer.
  // A close frame, the end of the stream or a read error gives the error.
  boost::asio::awaitable<std::expected<WsMessage, boost::system::error_code>> read();
  // Writes one message as one frame and flushes it.
  boost::asio::awaitable<boost::system::error_code> write(const WsMessage& message);
  // A ping with an empty payload.
  boost::asio::awaitable<boost::system::error_code> ping();
  // A close frame without status code or reason; "already closed" counts as success.
  boost::asio::awaitable<boost::system::error_code> close();

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, ws_);
  }

 private:
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::beast::flat_buffer buffer_{kReadBufferBytes};
};

namespace detail {
struct SharedSocket {
  explicit SharedSocket(HubSocket s);
  HubSocket socket;
  boost::asio::any_io_executor strand;
};
}  // namespace detail

// Ends the TCP connection under a split socket at once, on the halves' strand, while either half
// still holds it: a read or write outstanding then ends with an error whether or not a
// cancellation reaches it, and the hub sees the end without waiting for both halves to unwind.
class WsCloser {
 public:
  WsCloser() = default;
  explicit WsCloser(std::weak_ptr<detail::SharedSocket> s) : s_(std::move(s)) {}
  void close_now() const;

 private:
  std::weak_ptr<detail::SharedSocket> s_;
};

class WsReadHalf {
 public:
  WsReadHalf() = default;
  explicit WsReadHalf(std::shared_ptr<detail::SharedSocket> s) : s_(std::move(s)) {}
  boost::asio::any_io_executor executor() const { return s_->strand; }
  WsCloser closer() const { return WsCloser(s_); }
  boost::asio::awaitable<std::expected<WsMessage, boost::system::error_code>> read() {
    return s_->socket.read();
  }

 private:
  std::shared_ptr<detail::SharedSocket> s_;
};

class WsWriteHalf {
 public:
  WsWriteHalf() = default;
  explicit WsWriteHalf(std::shared_ptr<detail::SharedSocket> s) : s_(std::move(s)) {}
  boost::asio::any_io_executor executor() const { return s_->strand; }
  boost::asio::awaitable<boost::system::error_code> write(const WsMessage& m) {
    return s_->socket.write(m);
  }
  boost::asio::awaitable<boost::system::error_code> ping() { return s_->socket.ping(); }
  boost::asio::awaitable<boost::system::error_code> close() { return s_->socket.close(); }

 private:
  std::shared_ptr<detail::SharedSocket> s_;
};

// Splits a connected socket into its two halves (sharing one strand).
std::pair<WsReadHalf, WsWriteHalf> split(HubSocket socket);

}  // namespace nilvo::signal
