#pragma once
// Our HTTP server: serves one `Router` on a bound TCP listener, one task per connection, until
// the listener fails for good. HTTP/1.1 with keep-alive and WebSocket upgrades; a connection
// that opens with the HTTP/2 preface (h2c prior knowledge) is served as HTTP/2, where a
// WebSocket arrives as an extended CONNECT (RFC 8441).
//
//   co_await serve_http(std::move(acceptor), router, HttpServerOptions{});

#include "net/conn_limits.hpp"
#include "net/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>

namespace nilvo::net {

struct HttpServerOptions {
  std::size_t max_body = 1024 * 1024;                 // bodies of handlers that name no limit; larger get 413
  std::size_t max_header = 16 * 1024;                 // request line and fields
  std::chrono::seconds idle_timeout{60};              // keep-alive wait for the next request; an HTTP/2
                                                      // connection without streams
  std::chrono::seconds header_timeout{10};            // a request's line and fields (a new connection: from
                                                      // its accept; keep-alive: from the request's first
                                                      // byte; HTTP/2: from the stream's HEADERS)
  std::chrono::seconds body_timeout{60};              // a request's body once its fields are in; the
                                                      // writing of a reply
  std::chrono::seconds body_idle_timeout{60};         // a streamed body (Router::route_streamed): the
                                                      // longest wait for its next bytes; no limit on
                                                      // the whole body's time
  std::chrono::seconds handshake_timeout{30};         // WebSocket opening handshake
  PendingLimits pending;                              // connections that are not WebSocket sessions
                                                      // (unlimited unless set)
  // With head checks on the router: a connection leaves the pending count once one of its
  // requests has passed them, so `pending` bounds the connections that have not (yet) shown
  // what the checks ask for, however many the passed clients keep open.
  bool pending_until_head_checked = false;
  bool http2 = false;                                 // accept h2c prior knowledge (not built yet)
  // The executor each accepted connection lives on (its socket, and its tasks on a strand of
  // it); none, or an empty answer: the listener's.
  std::function<boost::asio::any_io_executor()> connection_executor;
  // The executor an HTTP/1.1 connection moves to once its upgrade was accepted: the 101, the
  // WebSocket and its session run on a strand of it, away from the connections that have not
  // (yet) got that far. None, or an empty answer: it stays where it is. (A WebSocket over
  // HTTP/2 stays with its connection.)
  std::function<boost::asio::any_io_executor()> session_executor;
};

// Accepts connections on `listener` and serves them with `router`. Ends only when accepting
// fails with something other than a transient error (for example when the listener is closed).
// A connection over its address's limit of `options.pending` is closed as soon as it is
// accepted, unread; one that finds the total full waits unread for a place (up to the header
// time, `options.pending.waiting` of them), while the accept loop goes on.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor listener,
                                        std::shared_ptr<const Router> router,
                                        HttpServerOptions options = {});

// Serves one accepted connection; the task ends when the connection does. `permit`, when
// given, is its place among the connections that are not WebSocket sessions: it is released
// once the connection carries one.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<const Router> router,
                                                   HttpServerOptions options,
                                                   std::optional<PendingConnections::Permit> permit = std::nullopt);

}  // namespace nilvo::net
