#pragma once
// `WebSocketConn` over Beast's websocket stream, for any next layer (a TCP stream after an
// HTTP/1.1 upgrade, an HTTP/2 stream after an extended CONNECT). The next layer sits inside a
// `PrefixedStream`, through which `write_many` sends a batch of messages in one write.

#include "net/continued.hpp"
#include "net/prefixed_stream.hpp"
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <limits>
#include <string_view>

namespace nilvo::net {

// The server's websocket stream over `NextLayer`.
template <class NextLayer>
using WsStream = boost::beast::websocket::stream<PrefixedStream<NextLayer>>;

// Appends the frames Beast writes for one whole message from the server (unmasked, not
// compressed): one frame, or frames of `fragment` bytes when the message is longer.
void append_message_frames(std::string& out, bool binary, std::string_view payload, std::size_t fragment);

template <class NextLayer>
class BeastWsConn final : public WebSocketConn {
 public:
  explicit BeastWsConn(WsStream<NextLayer> ws) : ws_(std::move(ws)) {}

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
    auto writing = write_one(binary, data);
    co_return co_await std::move(writing);
  }

  boost::asio::awaitable<boost::system::error_code> write_many(bool binary,
                                                               std::span<const std::string_view> messages) override {
    boost::beast::websocket::permessage_deflate deflate;
    ws_.get_option(deflate);
    // An empty last message leaves Beast's write no payload to carry the batch: one by one.
    if (messages.size() < 2 || messages.back().empty() || deflate.server_enable) {
      for (const auto message : messages) {
        auto writing = write_one(binary, message);
        if (const auto ec = co_await std::move(writing)) co_return ec;
      }
      co_return boost::system::error_code{};
    }
    const std::size_t fragment = ws_.auto_fragment() ? ws_.write_buffer_bytes() : std::numeric_limits<std::size_t>::max();
    batch_.clear();
    for (const auto message : messages.first(messages.size() - 1)) append_message_frames(batch_, binary, message, fragment);
    auto& layer = ws_.next_layer();
    layer.put_ahead(boost::asio::buffer(batch_), messages.back().data());
    auto writing = write_one(binary, messages.back());
    const auto ec = co_await std::move(writing);
    layer.clear_ahead();
    if (batch_.capacity() > kBatchKept) std::string().swap(batch_);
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

  WsStream<NextLayer>& stream() { return ws_; }

 private:
  static constexpr std::size_t kBatchKept = 256 * 1024;  // a larger batch buffer is not kept

  boost::asio::awaitable<boost::system::error_code> write_one(bool binary, std::string_view data) {
    ws_.binary(binary);
    auto [ec, n] = co_await continued<void(boost::system::error_code, std::size_t)>(
        [&](auto handler) { ws_.async_write(boost::asio::buffer(data), std::move(handler)); });
    (void)n;
    co_return ec;
  }

  WsStream<NextLayer> ws_;
  std::string batch_;  // the frames of a batch's messages but its last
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
