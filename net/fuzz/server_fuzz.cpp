// Our HTTP server on one connection whose client sends arbitrary bytes and then goes away:
// HTTP/1.1 requests and WebSocket upgrades, or (after the HTTP/2 preface) frames for our HTTP/2
// session glue, extended CONNECT tunnels and the WebSocket framing inside them. The transport is
// an in-memory socket pair run by one single-threaded io_context per input; the connection must
// end, and everything it started must be gone, once the client has gone.
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include <chrono>
#include <exception>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/http_server.hpp"
#include "net/router.hpp"

namespace asio = boost::asio;
using namespace nilvo::net;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> echo_session(std::unique_ptr<WebSocketConn> ws) {
  for (int i = 0; i < 64; ++i) {
    auto msg = co_await ws->read();
    if (!msg) co_return;
    if (co_await ws->write(msg->binary, std::move(msg->data))) co_return;
  }
  co_await ws->close();
}

std::shared_ptr<const Router> make_router() {
  auto r = std::make_shared<Router>();
  r->route(http::verb::get, "/item/{id}", [](RequestContext& ctx) -> asio::awaitable<Reply> {
    co_return text_reply(http::status::ok, ctx.params["id"] + "?" + std::string(ctx.query));
  });
  r->route(http::verb::post, "/echo", [](RequestContext& ctx) -> asio::awaitable<Reply> {
    co_return text_reply(http::status::ok, ctx.request.body());
  });
  Handler ws = [](RequestContext&) -> asio::awaitable<Reply> {
    co_return WsAccept{WsSettings{4096}, echo_session};
  };
  r->route(http::verb::get, "/ws", ws);
  r->route(http::verb::connect, "/ws", ws);
  // A request that carries this field is refused on its head: the refusal (answered before its
  // body, the connection closed after a short drain) is fuzzed as well.
  r->check_head([](const RequestContext& ctx) -> std::optional<HttpResponse> {
    if (ctx.request.find("x-refuse") == ctx.request.end()) return std::nullopt;
    return text_reply(http::status::forbidden, ctx.body_follows ? "refused, body unread" : "refused");
  });
  return r;
}

asio::awaitable<void> client(asio::local::stream_protocol::socket& sock, const std::uint8_t* data, std::size_t size) {
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(data, size), kTuple);
  (void)wec;
  (void)wn;
  boost::system::error_code ignored;
  sock.shutdown(asio::socket_base::shutdown_send, ignored);
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
    (void)n;
    if (ec) break;
  }
  sock.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto router = make_router();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  {
    asio::io_context ctx(1);
    asio::ip::tcp::socket server(ctx);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    asio::local::stream_protocol::socket peer(ctx);
    peer.assign(asio::local::stream_protocol(), fds[1]);
    HttpServerOptions options;
    options.http2 = true;
    options.max_body = 2048;
    options.max_header = 2048;
    options.idle_timeout = std::chrono::seconds(5);
    options.handshake_timeout = std::chrono::seconds(5);
    bool served = false;
    asio::co_spawn(ctx, serve_http_connection(std::move(server), router, options),
                   [&served](std::exception_ptr e) {
                     served = true;
                     if (!e) return;
                     // No exception may leave the connection's task.
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       std::fprintf(stderr, "connection task failed: %s\n", ex.what());
                     }
                     std::abort();
                   });
    asio::co_spawn(ctx, client(peer, data, size), asio::detached);
    ctx.run_for(std::chrono::seconds(3));
    // Once the client is gone the connection must end by itself, long before any timeout.
    if (!served || !ctx.stopped()) std::abort();
  }
  return 0;
}
