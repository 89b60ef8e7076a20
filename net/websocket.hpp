#pragma once
// The server side of one WebSocket, whatever carries it: an HTTP/1.1 upgrade or an HTTP/2
// extended CONNECT stream. Route handlers accept a WebSocket by returning a `WsAccept`; the
// server finishes the handshake and hands the open connection to `on_open`.
//
// One read and one write may be outstanding at a time, and they must be started from the
// same strand: the server runs `on_open` on the connection's strand, and a writer task meant
// to run beside the reader is started on `co_await this_coro::executor`.

#include "net/http_reply.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nilvo::net {

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WebSocketConn;

// A connection moved to the executor that serves it from its first use (WebSocketConn::move_home).
struct WsMoved {
  boost::asio::any_io_executor home;  // a strand: the caller goes on from a coroutine there
  std::unique_ptr<WebSocketConn> conn;
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // The next data message (pings are answered and pongs skipped inside). An error ends the
  // connection: closed by the peer (websocket::error::closed), end of stream, a message above
  // the size limit, a protocol fault.
  virtual boost::asio::awaitable<std::expected<WsMessage, boost::system::error_code>> read() = 0;
  // The same, into `out` (emptied first; its capacity is used again): true for a binary
  // message. A relay that keeps its buffers reads without an allocation per message.
  virtual boost::asio::awaitable<std::expected<bool, boost::system::error_code>> read_into(std::string& out);
  // Writes one whole message.
  virtual boost::asio::awaitable<boost::system::error_code> write(bool binary, std::string data) = 0;
  // Writes each of `messages` as one whole message, in order, in as few socket writes as it
  // can (the frames on the wire are those of one write() per message); the first error ends
  // it. The texts and the span must stay alive until it completes.
  virtual boost::asio::awaitable<boost::system::error_code> write_many(bool binary,
                                                                       std::span<const std::string_view> messages) = 0;
  // Starts the closing handshake (normal closure); errors are ignored.
  virtual boost::asio::awaitable<void> close() = 0;
  // The same, but a peer that has not answered within `limit` is dropped: a client that never
  // replies cannot hold the connection for the whole handshake time-out.
  virtual boost::asio::awaitable<void> close_within(std::chrono::milliseconds limit) = 0;

  // A connection opened where its request was served, with a home to move to once it is in use
  // (WsAccept::home_when_used): true until it has moved or been used here.
  virtual bool has_home() const { return false; }
  // Waits, reading nothing, until the peer has sent something (true) or has closed or reset the
  // connection (false); false at once when the connection has no home.
  virtual boost::asio::awaitable<bool> wait_readable();
  // Without waiting: true when the peer's bytes are there to be read (a connection with a home).
  virtual bool peer_sent() { return false; }
  // Moves the connection to its home, where it is served from then on: only before anything was
  // read from or written to it here and while nothing is pending. Nullopt when it has no home
  // or cannot move (it stays, usable, where it is).
  virtual std::optional<WsMoved> move_home() { return std::nullopt; }
};

struct WsSettings {
  std::size_t max_message = 65536;  // after reassembly; also bounds each frame's payload
  // A message written longer than this goes out in frames of this size (continuations).
  std::size_t write_fragment = 4096;
};

using WsOpenHandler = std::function<boost::asio::awaitable<void>(std::unique_ptr<WebSocketConn>)>;

struct WsAccept {
  WsSettings settings;
  WsOpenHandler on_open;
  // Under a session executor (HttpServerOptions::session_executor) an HTTP/1.1 upgrade moves
  // there with its 101. With this, the 101 and `on_open` run where the request was served and
  // the handler moves the connection with WebSocketConn::move_home() once the peer sends (a
  // socket that upgrades and stays silent costs the session executor nothing).
  bool home_when_used = false;
};

// The refusal of a request that is not a valid WebSocket handshake, or nullopt when it is one:
// 405 for a method other than GET (HTTP/1.1) or CONNECT (HTTP/2), 400 for a missing or wrong
// Connection, Upgrade, :protocol, Sec-WebSocket-Key or Sec-WebSocket-Version header. `http2`
// says the request came as an extended CONNECT.
std::optional<HttpResponse> websocket_handshake_refusal(const HttpRequest& req, bool http2);

}  // namespace nilvo::net
