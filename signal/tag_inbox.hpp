#pragma once
// The live tag inbox: a connection to the hub that joins no room, subscribes to the signed-in
// user's tag events ("tagSub") and queues every event the hub pushes.
//
//   auto inbox = co_await signal::tag_inbox_connect(url);        // needs the hub's "tag" capability
//   while (auto event = co_await signal::tag_inbox_next(*inbox)) { ... }
//
// Dropping the inbox stops its reader and writer, which closes the connection.

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "signal/message.hpp"
#include "signal/hub_socket.hpp"
#include "signal/notices.hpp"
#include "signal/tag_event.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::signal {

struct TagInbox {
  Limits limits;  // the hub's connect-time limits on this connection
  runtime::Sender<WsMessage> outbound;
  runtime::Receiver<TagEvent> events;
  runtime::Task<void> reader;
  runtime::Task<void> writer;
};

// What a connection that brings no limits within the wait, or ends before them, fails with.
inline constexpr std::string_view kNoConnectLimits =
    "no tag capability: the signaling server sent no connect-time limits (an older or anonymous server)";

// Dials `url` (the bearer token only to trusted hubs), waits at most `limits_wait` for the
// hub's limits, requires the "tag" capability and subscribes. Errors: the dial's text;
// kNoConnectLimits (none in time, or the connection ended first); "no tag capability: the
// signaling server does not advertise \"tag\""; "signal: connection closed" (the subscription
// could not be queued).
boost::asio::awaitable<std::expected<TagInbox, std::string>> tag_inbox_connect(
    std::string url, std::chrono::milliseconds limits_wait = std::chrono::seconds(10));

// The next event in arrival order; none once the connection has ended and the queue is empty.
boost::asio::awaitable<std::optional<TagEvent>> tag_inbox_next(TagInbox& inbox);

}  // namespace nilvo::signal
