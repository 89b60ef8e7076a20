#pragma once
// HTTP/2 side of our HTTP server (h2c prior knowledge), on libnghttp2's server session. Ordinary
// requests go through the same `Router` (with `RequestContext::http2` set); a WebSocket arrives
// as an extended CONNECT (RFC 8441: SETTINGS_ENABLE_CONNECT_PROTOCOL in our SETTINGS, `:protocol`
// reaching the handler as the Upgrade field). When the handler accepts it, the stream is
// answered 200 and becomes a tunnel (net/http2_tunnel.hpp) carrying ordinary WebSocket framing;
// the handler's `on_open` gets it like an HTTP/1.1 upgrade.
//
// Every stream's work runs on the connection's strand. Received DATA of a tunnel is credited
// back to the peer only as the WebSocket reads it. A request body may be as large as its
// handler takes (Router::body_limit): a larger declared `content-length`, or DATA beyond it,
// gets 413 at once and the stream is reset (NO_ERROR) once the reply is out, so no more of
// the body is held. A request whose fields are not complete within `header_timeout` of its
// HEADERS (a request whose handler takes no body: the whole request), or whose body is not
// complete within `body_timeout` after them, is reset; so is the connection when it carries
// nothing else. A
// connection without open streams closes after `idle_timeout` of silence. `permit` (see
// serve_http_connection) is released once the connection carries a WebSocket.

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
                                         const HttpServerOptions& options,
                                         std::optional<PendingConnections::Permit> permit);

}  // namespace nilvo::net
