#pragma once
// HTTP/2 side of our HTTP server (h2c prior knowledge). Meant to serve ordinary requests through
// the same `Router` and a WebSocket as an extended CONNECT (RFC 8441, SETTINGS_ENABLE_CONNECT_PROTOCOL
// in our SETTINGS), handed to the handler's `on_open` like an HTTP/1.1 upgrade. Not built yet:
// it closes the connection.

#include "net/http_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace nilvo::net {

// Serves one connection whose first bytes (already read into `preread`) are the HTTP/2 preface.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer preread,
                                         boost::asio::ip::tcp::endpoint peer,
                                         std::shared_ptr<const Router> router,
                                         const HttpServerOptions& options);

}  // namespace nilvo::net
