#pragma once
// The connected WebSocket to the hub itself, over Beast: plain TCP (ws://) or TLS over TCP
// (wss://). signal/hub_socket.hpp holds the messages and the two halves a split stream gives
// (`split`); this header is for the code that dials, splits or serves a stream.

#include "signal/hub_socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace nilvo::signal {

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


// The dial's text for a failed TLS or WebSocket handshake: the fixed 401 text when the hub
// answered the upgrade with 401 (and no HTML page), else "signal dial: " and the description of
// the failure (for a refused upgrade "HTTP error: <status> <reason>").
std::string signal_unauthorized_error(
    const boost::system::error_code& ec,
    const boost::beast::http::response<boost::beast::http::string_body>* response);

}  // namespace nilvo::signal
