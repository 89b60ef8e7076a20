#pragma once
// `WebSocketConn` over Beast's websocket stream, for any next layer (a TCP stream after an
// HTTP/1.1 upgrade, an HTTP/2 stream after an extended CONNECT).

#include "net/continued.hpp"
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>

namespace nilvo::net {

template <class NextLayer>
class BeastWsConn final : public WebSocketConn {
 public:
  explicit BeastWsConn(boost::beast::websocket::stream<NextLayer> ws) : ws_(std::move(ws)) {}

  boost::asio::awaitable<std::expected<WsMessage, boost::system::error_code>> read() override {
    boost::beast::flat_buffer buf;
    // As continuations: a message already read ahead costs no trip to another thread.
    auto [ec, n] = co_await continued<void(boost::system::error_code, std::size_t)>(
        [&](auto handler) { ws_.async_read(buf, std::move(handler)); });
    (void)n;
    if (ec) co_return std::unexpected(ec);
    co_return WsMessage{!ws_.got_text(), boost::beast::buffers_to_string(buf.data())};
  }

  boost::asio::awaitable<boost::system::error_code> write(bool binary, std::string data) override {
    ws_.binary(binary);
    auto [ec, n] = co_await continued<void(boost::system::error_code, std::size_t)>(
        [&](auto handler) { ws_.async_write(boost::asio::buffer(data), std::move(handler)); });
    (void)n;
    co_return ec;
  }

  boost::asio::awaitable<void> close() override {
    if (!ws_.is_open()) co_return;
    auto [ec] = co_await ws_.async_close(boost::beast::websocket::close_code::normal,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }

  boost::asio::awaitable<void> close_within(std::chrono::milliseconds limit) override {
    // The closing handshake runs under the handshake time-out, set when it starts.
    boost::beast::websocket::stream_base::timeout t{};
    ws_.get_option(t);
    t.handshake_timeout = limit;
    ws_.set_option(t);
    auto closing = close();
    co_await std::move(closing);
  }

  boost::beast::websocket::stream<NextLayer>& stream() { return ws_; }

 private:
  boost::beast::websocket::stream<NextLayer> ws_;
};

// Applies our server settings to a websocket stream: message limit, handshake time-out, no
// idle time-out, no pings of our own, no subprotocol.
template <class NextLayer>
void apply_ws_settings(boost::beast::websocket::stream<NextLayer>& ws, const WsSettings& settings,
                       std::chrono::seconds handshake_timeout) {
  namespace websocket = boost::beast::websocket;
  ws.read_message_max(settings.max_message);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.erase(boost::beast::http::field::sec_websocket_protocol);
  }));
}

// Answers the upgrade request `req` on `stream` (101) and opens the WebSocket.
boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketConn>, boost::system::error_code>>
accept_beast_websocket(boost::beast::tcp_stream stream, const HttpRequest& req,
                       const WsSettings& settings, std::chrono::seconds handshake_timeout);

}  // namespace nilvo::net
