/*
 * Carries whole WebSocket messages between coroutines and a stream that is either plain or TLS,
 * choosing the stream type by variant visit at each operation. Splitting moves the socket into one
 * shared block, and the two halves forward their calls to it. The halves expose the block's strand
 * but do not switch to it themselves, so their tasks must already run there. Abrupt closing is
 * instead posted to that strand.
 */
#include "signal/hub_stream.hpp"

#include "net/continued.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace nilvo::signal {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {
// Completion arrives as a tuple holding the error code, so a failed ping or close is returned as a
// value and not thrown.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

asio::any_io_executor HubSocket::get_executor() {
  return visit([](auto& ws) -> asio::any_io_executor { return ws.get_executor(); });
}

asio::awaitable<std::expected<WsMessage, error_code>> HubSocket::read() {
  // Beast appends to the buffer, so bytes left by a read that failed halfway would otherwise end
  // up in front of the next message.
  buffer_.clear();
  // As continuations: a message already read ahead costs no trip to another thread.
  auto [ec, n] = co_await net::continued<void(error_code, std::size_t)>([this](auto handler) {
    // Only the active alternative's branch runs, so the handler is moved exactly once.
    std::visit([&](auto& ws) { ws->async_read(buffer_, std::move(handler)); }, ws_);
  });
  (void)n;
  if (ec) co_return std::unexpected(ec);
  // The flag describes the message just received, so it is taken before another read can start.
  bool binary = visit([](auto& ws) { return ws.got_binary(); });
  WsMessage m{binary, boost::beast::buffers_to_string(buffer_.data())};
  buffer_.clear();
  co_return m;
}

// The text or binary mode is a setting of the stream, so it is set before each write, and writes
// must not overlap. The buffer only points into `message`, which must stay alive until the write
// completes.
asio::awaitable<error_code> HubSocket::write(const WsMessage& message) {
  visit([&](auto& ws) { ws.binary(message.binary); });
  auto [ec, n] = co_await net::continued<void(error_code, std::size_t)>([&](auto handler) {
    std::visit([&](auto& ws) { ws->async_write(asio::buffer(message.data), std::move(handler)); }, ws_);
  });
  (void)n;
  co_return ec;
}

asio::awaitable<error_code> HubSocket::ping() {
  auto [ec] = co_await std::visit(
      [](auto& ws) { return ws->async_ping(websocket::ping_data{}, kNoThrow); }, ws_);
  co_return ec;
}

asio::awaitable<error_code> HubSocket::close() {
  auto [ec] = co_await std::visit(
      [](auto& ws) { return ws->async_close(websocket::close_reason{}, kNoThrow); }, ws_);
  if (ec == websocket::error::closed) co_return error_code{};
  co_return ec;
}

void WsCloser::close_now() const {
  auto shared = s_.lock();
  if (!shared) return;
  // Copied out first because the capture below moves `shared`, and the order of evaluating the two
  // arguments is not fixed. The posted handler then owns the block until it has run.
  auto strand = shared->strand;
  asio::post(strand, [shared = std::move(shared)] {
    shared->socket.visit([](auto& ws) {
      // Going to the TCP layer skips the WebSocket and TLS closing exchanges, which could wait on
      // the peer.
      auto& tcp = boost::beast::get_lowest_layer(ws);
      error_code ignored;
      // Shutdown fails on a connection that is already down; its error is dropped so that the
      // close still runs.
      tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      tcp.close(ignored);
    });
  });
}

// The strand is built from the member `socket`, not the moved-from parameter; this relies on
// `socket` being declared before `strand`.
detail::SharedSocket::SharedSocket(HubSocket s)
    : socket(std::move(s)), strand(asio::make_strand(socket.get_executor())) {}

asio::any_io_executor WsReadHalf::executor() const { return s_->strand; }
// The returned coroutine refers to the socket without owning it, so a half must stay alive until
// the operation ends.
asio::awaitable<std::expected<WsMessage, error_code>> WsReadHalf::read() {
  return s_->socket.read();
}
asio::any_io_executor WsWriteHalf::executor() const { return s_->strand; }
asio::awaitable<error_code> WsWriteHalf::write(const WsMessage& m) { return s_->socket.write(m); }
asio::awaitable<error_code> WsWriteHalf::ping() { return s_->socket.ping(); }
asio::awaitable<error_code> WsWriteHalf::close() { return s_->socket.close(); }

std::pair<WsReadHalf, WsWriteHalf> split(HubSocket socket) {
  auto shared = std::make_shared<detail::SharedSocket>(std::move(socket));
  return {WsReadHalf(shared), WsWriteHalf(shared)};
}

}  // namespace nilvo::signal
