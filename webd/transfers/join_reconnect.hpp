#pragma once
// The receiving loop of a transfer the page joined: the command line's reconnecting attempt
// loop (agent/runner/connect_ladder.hpp: SAS gate on the first link, the pinned fingerprint on
// every later one, transient failures retried with jittered back-off) around one receiving
// session per link, to which it hands the page's file selections, speed-test requests and stop
// signals.
//
// The transfer's command and stop receivers live as long as the loop; each link gets channels
// of its own. When every command sender is gone (the transfer left the session table), the
// session of the current link gets one stop signal and its command channel closes, and every
// later link is drained the same way at once.

#include "agent/base/conn_config.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/recv/receiver_hooks.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/sink/sink.hpp"
#include "webd/shell/session_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

namespace nilvo::webd {

// What the loop reports of its links (Connecting, Connected, ConnectionLost); the join driver
// turns each into the transfer's events.
using ReceiverProgressMsg = agent::ConnectionEvent;

struct JoinLoopInputs {
  agent::ReconnectInputs reconnect;  // config, code, policy, progress, events and connector
  agent::SinkPtr sink;
  agent::SessionUpdateTask updates;  // the session's "catalog" and "fileReady" records
  // Called with each link that passed its checks, before its session starts.
  std::function<void(const agent::SessionLink&)> on_link;
  agent::LinkUsagePtr usage;  // optional: one usage report per link
  runtime::Receiver<ClientCommand> commands;
  runtime::Receiver<ClientStop> stops;
};

boost::asio::awaitable<std::expected<void, std::string>> receive_with_reconnect(JoinLoopInputs in);

}  // namespace nilvo::webd
