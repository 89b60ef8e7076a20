#pragma once
// The writer task of a hub connection: the only code that writes to it. It writes queued
// messages in queue order, one frame each, flushed; an empty ping every keep-alive period
// (first one a full period after start; overdue pings are sent back to back); on the end of
// the queue or a failed write it sends a close frame (no status) and ends. Ending releases the
// queue's receiving side, so later sends fail with "signal: connection closed".

#include "runtime/channel.hpp"
#include "signal/hub_socket.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace nilvo::signal {

inline constexpr std::chrono::milliseconds kKeepAlive = std::chrono::seconds(25);

// Run it on write.executor().
boost::asio::awaitable<void> signal_writer_task(WsWriteHalf write,
                                                runtime::Receiver<WsMessage> outbound,
                                                std::chrono::milliseconds keep_alive = kKeepAlive);

}  // namespace nilvo::signal
