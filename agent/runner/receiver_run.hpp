#pragma once
// One receiving session over a confirmed link, composed the one way every front end runs it:
// its request channel (16) and pause channel (8), its hooks (the front end's update task and the
// plan limit of the link's hub) and its task, which tells the session's end once it is over.
//
//   auto run = start_receiver_session(ex, {.sink = sink, .link = link.link, .hub = link.hub,
//                                          .progress = progress, .updates = publish,
//                                          .ended = on_end});
//   co_await run.requests.send({0, 2});   // files by catalog index; closing it ends the session
//
// The command line's receive, the daemon's joined transfers and the desktop's receiving road
// start their sessions through it: the first two follow the session through its update task
// (.updates), the desktop through its receive rows (.observers = receive_view_observers(...),
// agent/recv/receive_view.hpp); the command line alone sets the chunk-value layer, the
// web-seed override and the admitted shape.

#include "agent/base/hub_view.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/recv/receiver_hooks.hpp"
#include "agent/recv/receiver_session.hpp"
#include "agent/sink/sink.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "transport/link.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

using SessionResult = std::expected<void, std::string>;

struct ReceiverSessionSpec {
  SinkPtr sink;
  transport::LinkPtr link;
  HubView hub{};  // the link's hub: its plan limit checks the sender's catalog
  TransferProgressPtr progress;
  SessionUpdateTask updates{};  // the session's "catalog" and "fileReady" records; empty: none
  ReceiverObservers observers{};  // run in the session's task; empty: none
  // Awaited once with the session's outcome, in the session's task.
  std::function<boost::asio::awaitable<void>(SessionResult)> ended{};
  bool use_cv_layer = false;  // see ReceiverSessionInputs
  std::optional<std::string> web_seed_override{};
  TransferShapePtr admitted{};
  HeldFilesPtr held{};  // shared by the sessions of one receive's links; see ReceiverSessionInputs
  std::optional<std::chrono::milliseconds> catalog_wait{};  // see ReceiverSessionInputs
  bool folders_with_any_selection = false;                 // see ReceiverSessionInputs
  CatalogCheckHook check{};  // the front end's catalog check, after the plan limit's; empty: none
};

// How long a reconnected link's sender may take to open its control stream with its catalog.
inline constexpr std::chrono::milliseconds kReconnectCatalogWait{30000};

struct ReceiverSessionRun {
  runtime::Sender<std::vector<std::uint64_t>> requests;  // catalog indices; dropping it ends the session
  runtime::Sender<PauseRequest> pauses;
  runtime::Task<void> task;
};

ReceiverSessionRun start_receiver_session(const boost::asio::any_io_executor& ex, ReceiverSessionSpec spec);

}  // namespace nilvo::agent
