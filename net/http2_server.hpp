#pragma once
// HTTP/2 side of our HTTP server (h2c prior knowledge), on libnghttp2's server session. Ordinary
// requests go through the same `Router` (with `RequestContext::http2` set); a WebSocket arrives
// as an extended CONNECT (RFC 8441: SETTINGS_ENABLE_CONNECT_PROTOCOL in our SETTINGS, `:protocol`
// reaching the handler as the Upgrade field). When the handler accepts it, the stream is
// answered 200 and becomes a tunnel (net/http2_tunnel.hpp) carrying ordinary WebSocket framing;
// the handler's `on_open` gets it like an HTTP/1.1 upgrade.
//
// Every stream's work runs on the connection's strand. Received DATA of a tunnel is credited
// back to the peer only as the WebSocket reads it; request bodies above `max_body` get 413.
// A connection without open streams closes after `idle_timeout` of silence.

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
