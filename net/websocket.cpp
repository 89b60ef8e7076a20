#include "net/websocket.hpp"

#include "net/websocket_beast.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>

namespace nilvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::optional<HttpResponse> websocket_handshake_refusal(const HttpRequest& req, bool http2) {
  if (http2) {
    if (req.method() != http::verb::connect) {
      return text_reply(http::status::method_not_allowed, "websocket: extended CONNECT required");
    }
    // The :protocol pseudo-header reaches us as the Upgrade field.
    if (!beast::iequals(req[http::field::upgrade], "websocket")) {
      return text_reply(http::status::bad_request, "websocket: :protocol is not websocket");
    }
  } else {
    if (req.method() != http::verb::get) {
      return text_reply(http::status::method_not_allowed, "websocket: GET required");
    }
    if (!http::token_list{req[http::field::connection]}.exists("upgrade")) {
      return text_reply(http::status::bad_request, "websocket: Connection header lacks upgrade");
    }
    if (!beast::iequals(req[http::field::upgrade], "websocket")) {
      return text_reply(http::status::bad_request, "websocket: Upgrade header is not websocket");
    }
    if (req[http::field::sec_websocket_key].empty()) {
      return text_reply(http::status::bad_request, "websocket: Sec-WebSocket-Key missing");
    }
  }
  if (req[http::field::sec_websocket_version] != "13") {
    return text_reply(http::status::bad_request, "websocket: Sec-WebSocket-Version is not 13");
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<bool, boost::system::error_code>> WebSocketConn::read_into(std::string& out) {
  auto reading = read();
  auto message = co_await std::move(reading);
  if (!message) co_return std::unexpected(message.error());
  out = std::move(message->data);
  co_return message->binary;
}

boost::asio::awaitable<bool> WebSocketConn::wait_readable() { co_return false; }

std::size_t server_frame_header(std::array<char, 10>& out, bool fin, std::uint8_t opcode, std::uint64_t len) {
  // RFC 6455 section 5.2: FIN and opcode, then the length in the fewest bytes (no mask key).
  std::size_t n = 0;
  out[n++] = static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  int length_bytes = 0;
  if (len <= 125) {
    out[n++] = static_cast<char>(len);
  } else if (len <= 0xffff) {
    out[n++] = static_cast<char>(126);
    length_bytes = 2;
  } else {
    out[n++] = static_cast<char>(127);
    length_bytes = 8;
  }
  for (int i = length_bytes - 1; i >= 0; --i) out[n++] = static_cast<char>((len >> (8 * i)) & 0xff);
  return n;
}

bool rehome(asio::ip::tcp::socket& socket, const asio::any_io_executor& home) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return false;
  asio::ip::tcp::socket moved(home);
  const int fd = socket.release(ec);
  if (ec) return false;
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.assign(local.protocol(), fd, ignored);
    if (ignored) ::close(fd);
    return false;
  }
  socket = std::move(moved);
  return true;
}

namespace {

using TcpWsConn = BeastWsConn<beast::tcp_stream>;

// A WebSocket answered where its request was served, that moves to its home once in use. Until
// then it is served here like any other (a session that ends before it is used never moves).
class HomedWsConn final : public WebSocketConn {
 public:
  HomedWsConn(std::unique_ptr<TcpWsConn> here, WsHomeFn home, const HttpRequest& req, const WsSettings& settings,
              std::chrono::seconds handshake_timeout)
      : here_(std::move(here)), home_(std::move(home)), req_(req), settings_(settings),
        handshake_timeout_(handshake_timeout) {}

  asio::awaitable<std::expected<WsMessage, boost::system::error_code>> read() override {
    used_ = true;
    return here_->read();
  }
  asio::awaitable<std::expected<bool, boost::system::error_code>> read_into(std::string& out) override {
    used_ = true;
    return here_->read_into(out);
  }
  asio::awaitable<boost::system::error_code> write(bool binary, std::string data) override {
    used_ = true;
    return here_->write(binary, std::move(data));
  }
  asio::awaitable<boost::system::error_code> write_many(bool binary, std::span<const std::string_view> messages) override {
    used_ = true;
    return here_->write_many(binary, messages);
  }
  asio::awaitable<void> close() override {
    used_ = true;
    return here_->close();
  }
  asio::awaitable<void> close_within(std::chrono::milliseconds limit) override {
    used_ = true;
    return here_->close_within(limit);
  }

  bool has_home() const override { return !used_ && home_ != nullptr; }

  asio::awaitable<bool> wait_readable() override {
    if (!has_home()) co_return false;
    auto& socket = here_->stream().next_layer().next_layer().socket();
    auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    // Readable for its end (a close or a reset) is not a use: nothing to move for.
    const auto n = peek();
    co_return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  bool peer_sent() override { return has_home() && peek() > 0; }

  std::optional<WsMoved> move_home() override {
    if (!has_home()) return std::nullopt;
    auto home = std::exchange(home_, nullptr)();
    if (!home) return std::nullopt;
    auto& stream = here_->stream().next_layer().next_layer();
    auto socket = stream.release_socket();
    if (!rehome(socket, home)) {
      stream.socket() = std::move(socket);  // stays, usable, where it is
      return std::nullopt;
    }
    // The same WebSocket opened again over the moved socket: Beast answers the request once
    // more into the void (the peer has its 101), which leaves the new stream open as a server
    // with the same settings. Nothing is read or written, so nothing blocks.
    WsStream<beast::tcp_stream> ws(beast::tcp_stream(std::move(socket)));
    apply_ws_settings(ws, settings_, handshake_timeout_);
    ws.next_layer().discard_writes(true);
    boost::system::error_code ec;
    ws.accept(req_, ec);  // cannot fail (the same request was accepted here); if it did, the
                          // moved connection's first read would fail and end its session
    ws.next_layer().discard_writes(false);
    auto moved = std::make_unique<TcpWsConn>(std::move(ws));
    here_.reset();
    return WsMoved{std::move(home), std::move(moved)};
  }

 private:
  // One byte looked at, not taken: 1 when there are bytes, 0 at the peer's end, -1 else (errno).
  ssize_t peek() {
    char byte = 0;
    return ::recv(here_->stream().next_layer().next_layer().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  }

  std::unique_ptr<TcpWsConn> here_;
  WsHomeFn home_;
  const HttpRequest& req_;
  WsSettings settings_;
  std::chrono::seconds handshake_timeout_;
  bool used_ = false;
};

}  // namespace

boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketConn>, boost::system::error_code>>
accept_beast_websocket(beast::tcp_stream stream, const HttpRequest& req, const WsSettings& settings,
                       std::chrono::seconds handshake_timeout, WsHomeFn home) {
  WsStream<beast::tcp_stream> ws(std::move(stream));
  apply_ws_settings(ws, settings, handshake_timeout);
  auto [ec] = co_await ws.async_accept(req, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  auto conn = std::make_unique<TcpWsConn>(std::move(ws));
  if (!home) co_return conn;
  co_return std::make_unique<HomedWsConn>(std::move(conn), std::move(home), req, settings, handshake_timeout);
}

}  // namespace nilvo::net
