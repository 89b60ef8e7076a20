#pragma once
// HTTP/2 side of our HTTP server (h2c prior knowledge), on libnghttp2's server session. Ordinary
// requests go through the same `Router` (with `RequestContext::http2` set); a WebSocket arrives
// as an extended CONNECT (RFC 8441: SETTINGS_ENABLE_CONNECT_PROTOCOL in our SETTINGS, `:protocol`
// reaching the handler as the Upgrade field). When the handler accepts it, the stream is
// answered 200 and becomes a tunnel (net/http2_tunnel.hpp) carrying ordinary WebSocket framing;
// the handler's `on_open` gets it like an HTTP/1.1 upgrade.
//
// Every stream's work runs on the connection's strand. Received DATA of a tunnel is credited
// back to the peer only as the WebSocket reads it. A streamed route (Router::route_streamed)
// runs once the request's fields are in and reads the stream's DATA through `ctx.body` as it
// arrives: the stream's window (1 MiB) is opened again only as the handler reads, so a slow
// handler slows the sender and a stream never holds more than its window; each read waits at
// most `body_idle_timeout`; a body past the route's cap, a stream reset or the connection's end
// fail the handler's read. A handler that answers before the body ended gets its answer out and
// the rest of the body taken in and dropped, for at most 2 s and 16 MiB (clients that take a
// reset stream as a failed transfer then read the answer), then the stream is reset (NO_ERROR);
// a failed body is reset once the reply is out. Any other request body may be as large as its
// handler takes (Router::body_limit): a larger declared `content-length`, or DATA beyond it,
// gets 413 at once and the stream is reset (NO_ERROR) once the reply is out, so no more of
// the body is held. A request whose fields are not complete within `header_timeout` of its
// HEADERS (a request whose handler takes no body: the whole request), or whose body is not
// complete within `body_timeout` after them, is reset; so is the connection when it carries
// nothing else. A connection without open streams closes after `idle_timeout` of silence,
// counted from its last stream's close or its last bytes, whatever it served before. `permit`
// (see serve_http_connection) is released once the connection carries a WebSocket.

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
