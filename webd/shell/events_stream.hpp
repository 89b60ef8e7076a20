#pragma once
// GET /api/events: the WebSocket through which the daemon pushes WsEvent frames to its page.
//
// The handler checks the origin once more: a browser must send the daemon's own Origin
// (scheme, accepted host and the port it listens on); a client that authenticated with the
// x-nilvo-token header may send none. Refused: 403 "cross-origin websocket rejected", no socket.
//
// One pump per socket: it sends the last recorded progress of every transfer, then the SAS
// prompts still waiting for an answer (LiveSessions::pending_prompts), then every event sent
// after it subscribed, one text message each. The events already waiting when it writes go
// out together (WebSocketConn::write_many, up to 256 frames or 64 KB), and it waits for each
// such write before it takes more. It also reads the socket,
// so a page that closes (or a broken connection) ends the pump at once; anything the page
// sends is ignored. A pump that falls more than 512 events behind goes on with the oldest
// event still held; publishers never wait for it.

#include "net/router.hpp"
#include "webd/shell/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace nilvo::webd {

inline constexpr std::string_view kForeignSocketText = "cross-origin websocket rejected";

// The handler of GET /api/events (behind the guards).
boost::asio::awaitable<net::Reply> events_handler(const WebdState& state, net::RequestContext& ctx);

// Serves one accepted socket until the page goes away.
boost::asio::awaitable<void> events_pump(std::unique_ptr<net::WebSocketConn> conn, std::shared_ptr<LiveSessions> live);

}  // namespace nilvo::webd
