#include "net/websocket.hpp"

#include "net/websocket_beast.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <cstdint>

namespace nilvo::net {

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

boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketConn>, boost::system::error_code>>
accept_beast_websocket(beast::tcp_stream stream, const HttpRequest& req, const WsSettings& settings,
                       std::chrono::seconds handshake_timeout) {
  WsStream<beast::tcp_stream> ws(std::move(stream));
  apply_ws_settings(ws, settings, handshake_timeout);
  auto [ec] = co_await ws.async_accept(req, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return std::make_unique<BeastWsConn<beast::tcp_stream>>(std::move(ws));
}

}  // namespace nilvo::net
