#pragma once
// Our HTTP server: serves one `Router` on a bound TCP listener, one task per connection, until
// the listener fails for good. HTTP/1.1 with keep-alive and WebSocket upgrades; a connection
// that opens with the HTTP/2 preface (h2c prior knowledge) is served as HTTP/2, where a
// WebSocket arrives as an extended CONNECT (RFC 8441).
//
//   co_await serve_http(std::move(acceptor), router, HttpServerOptions{});

#include "net/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace nilvo::net {

struct HttpServerOptions {
  std::size_t max_body = 1024 * 1024;                 // larger request bodies get 413
  std::size_t max_header = 16 * 1024;                 // request line and fields
  std::chrono::seconds idle_timeout{60};              // keep-alive wait for the next request
  std::chrono::seconds handshake_timeout{30};         // WebSocket opening handshake
  bool http2 = false;                                 // accept h2c prior knowledge (not built yet)
};

// Accepts connections on `listener` and serves them with `router`. Ends only when accepting
// fails with something other than a transient error (for example when the listener is closed).
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor listener,
                                        std::shared_ptr<const Router> router,
                                        HttpServerOptions options = {});

// Serves one accepted connection; the task ends when the connection does.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<const Router> router,
                                                   HttpServerOptions options);

}  // namespace nilvo::net
