#pragma once
// `/ws`: the WebSocket admission of the rendezvous protocol, and `/geo`.

#include "net/router.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace nilvo::signal_server {

// WebSocket settings of every admitted session: 64 KiB per message and frame.
net::WsSettings hub_ws_settings();

// GET /ws (HTTP/1.1 upgrade) and CONNECT /ws (HTTP/2 extended CONNECT): handshake check, client
// address, sign-in (when required; a token without a subject is refused), location, then the
// upgrade into one `signal_session_loop`. Refusals are plain text (401 for sign-in).
boost::asio::awaitable<net::Reply> ws_upgrade_handler(HubHandle hub, net::RequestContext& ctx);

// GET /geo?ip=...: {"city","configured","country","ip"} for a signed-in caller.
boost::asio::awaitable<net::Reply> geo_handler(HubHandle hub, net::RequestContext& ctx);

}  // namespace nilvo::signal_server
