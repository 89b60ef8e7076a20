#pragma once
// `WebSocketConn` over Beast's websocket stream, for any next layer (a TCP stream after an
// HTTP/1.1 upgrade, an HTTP/2 stream after an extended CONNECT). The next layer sits inside a
// `PrefixedStream`, through which `write_many` sends a batch of messages in one gathered write
// (frame headers of its own, the messages' bytes where they are: nothing is copied).

#include "net/continued.hpp"
#include "net/prefixed_stream.hpp"
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace nilvo::net {

// The server's websocket stream over `NextLayer`.
template <class NextLayer>
using WsStream = boost::beast::websocket::stream<PrefixedStream<NextLayer>>;

// The header Beast writes before one frame from the server (not masked, not compressed): FIN,
// opcode, the length in the fewest bytes. Returns how many bytes of `out` it took.
std::size_t server_frame_header(std::array<char, 10>& out, bool fin, std::uint8_t opcode, std::uint64_t len);

template <class NextLayer>
class BeastWsConn final : public WebSocketConn {
 public:
  explicit BeastWsConn(WsStream<NextLayer> ws) : ws_(std::move(ws)) {}

  boost::asio::awaitable<std::expected<WsMessage, boost::system::error_code>> read() override {
    WsMessage message;
    auto reading = read_into(message.data);
    auto binary = co_await std::move(reading);
    if (!binary) co_return std::unexpected(binary.error());
    message.binary = *binary;
    co_return message;
  }

  // Beast reads the payload straight into `out` (all but the bytes that came with the frame
  // header) and unmasks it there.
  boost::asio::awaitable<std::expected<bool, boost::system::error_code>> read_into(std::string& out) override {
    out.clear();
    auto buffer = boost::asio::dynamic_buffer(out);
    // As continuations: a message already read ahead costs no trip to another thread.
    auto [ec, n] = co_await continued<void(boost::system::error_code, std::size_t)>(
        [&](auto handler) { ws_.async_read(buffer, std::move(handler)); });
    (void)n;
    if (ec) co_return std::unexpected(ec);
    co_return !ws_.got_text();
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
    frame_batch(binary, messages.first(messages.size() - 1));
    auto& layer = ws_.next_layer();
    layer.put_ahead(ahead_, messages.back().data());
    auto writing = write_one(binary, messages.back());
    const auto ec = co_await std::move(writing);
    layer.clear_ahead();
    if (ahead_.capacity() > kBatchKept) {
      std::vector<boost::asio::const_buffer>().swap(ahead_);
      std::string().swap(headers_);
    }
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
  static constexpr std::size_t kBatchKept = 4096;  // buffers of a larger batch are not kept

  // The frames of `messages` as Beast would write them, one write per message: headers in
  // `headers_`, the buffers to write (headers and the messages' own bytes) in `ahead_`.
  void frame_batch(bool binary, std::span<const std::string_view> messages) {
    const std::size_t fragment = ws_.auto_fragment() ? ws_.write_buffer_bytes() : std::numeric_limits<std::size_t>::max();
    headers_.clear();
    parts_.clear();
    for (auto payload : messages) {
      std::uint8_t opcode = binary ? 0x2 : 0x1;
      for (;;) {
        const std::size_t len = std::min(payload.size(), fragment);
        const bool fin = len == payload.size();
        std::array<char, 10> header;
        const std::size_t n = server_frame_header(header, fin, opcode, len);
        parts_.push_back(Part{headers_.size(), n, payload.substr(0, len)});
        headers_.append(header.data(), n);
        if (fin) break;
        payload.remove_prefix(len);
        opcode = 0x0;  // continuation
      }
    }
    ahead_.clear();  // built once `headers_` holds them all: its bytes no longer move
    for (const auto& p : parts_) {
      ahead_.emplace_back(headers_.data() + p.header_at, p.header_size);
      if (!p.payload.empty()) ahead_.emplace_back(p.payload.data(), p.payload.size());
    }
  }

  boost::asio::awaitable<boost::system::error_code> write_one(bool binary, std::string_view data) {
    ws_.binary(binary);
    auto [ec, n] = co_await continued<void(boost::system::error_code, std::size_t)>(
        [&](auto handler) { ws_.async_write(boost::asio::buffer(data), std::move(handler)); });
    (void)n;
    co_return ec;
  }

  struct Part {
    std::size_t header_at;
    std::size_t header_size;
    std::string_view payload;
  };

  WsStream<NextLayer> ws_;
  // A batch's frames but its last message's: their headers, and every buffer to write.
  std::string headers_;
  std::vector<Part> parts_;
  std::vector<boost::asio::const_buffer> ahead_;
};

// Applies our server settings to a websocket stream: message limit, handshake time-out, no
// idle time-out, no pings of our own, no subprotocol.
template <class NextLayer>
void apply_ws_settings(boost::beast::websocket::stream<NextLayer>& ws, const WsSettings& settings,
                       std::chrono::seconds handshake_timeout) {
  namespace websocket = boost::beast::websocket;
  ws.read_message_max(settings.max_message);
  ws.write_buffer_bytes(settings.write_fragment);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.erase(boost::beast::http::field::sec_websocket_protocol);
  }));
}

// The socket re-made on `home`: the same descriptor, served from then on by the reactor behind
// `home`. False (and `socket` unchanged) when it cannot be moved.
bool rehome(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& home);

// Where a WebSocket moves once in use (WsAccept::home_when_used): a strand, or none (it stays).
using WsHomeFn = std::function<boost::asio::any_io_executor()>;

// Answers the upgrade request `req` on `stream` (101) and opens the WebSocket. With `home`, the
// connection can move there once (WebSocketConn::move_home); `req` must then outlive it.
boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketConn>, boost::system::error_code>>
accept_beast_websocket(boost::beast::tcp_stream stream, const HttpRequest& req,
                       const WsSettings& settings, std::chrono::seconds handshake_timeout, WsHomeFn home = {});

}  // namespace nilvo::net
