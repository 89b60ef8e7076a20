#pragma once
// The daemon's table of the transfers the browser started (hosted and joined), and the one
// way transfer code publishes its events to the pages.
//
// Seven maps keyed by the transfer id, each filled by its own operation:
//   last_events      the latest recorded Progress event (replayed to every page that connects)
//   tasks            the transfer's background task (aborting it stops the transfer)
//   host_catalogs    the hosted catalog (the basket routes extend it)
//   client_commands  the joined transfer's command channel (file selections, speed tests)
//   client_stops     the joined transfer's stop channel (pause, disconnect)
//   progress         the transfer's progress record (the peer speed tests read it)
//   peer_connections       the joined transfer's QUIC connection and whether it is relayed
//   views            what a page that connects is shown of the transfer beside its latest event
//                    (a joined transfer's offered files with their states)
//   stamps           when the transfer's first event was published, and its room code: every
//                    event published for it carries them
// A hosted transfer has entries in tasks, host_catalogs, last_events and progress; a joined one
// in tasks, client_commands, client_stops, last_events, progress, views and, once connected,
// peer_connections.
//
// An ended transfer gives up everything but its final event (release_session): its task,
// channels, catalog, progress record, view and peer connection go, and the final events of the
// last 64 ended transfers stay for the pages that connect later. Nothing published for it after
// that is recorded or sent (a progress tick still on its way): a page never sees an ended
// transfer come back as a live one.
//
// The table lives in LiveSessions behind its first-come-first-served async mutex; every
// operation holds it for map work only, and values leave the table as new references.

#include "agent/progress/transfer_progress.hpp"
#include "agent/runner/receive_road.hpp"
#include "agent/send/host_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "webd/shell/events.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nilvo::transport {
class QuicConnection;
}

namespace nilvo::webd {

// A joined transfer's channels are the receiving road's (agent/runner/receive_road.hpp).
inline constexpr std::size_t kClientCommandCapacity = agent::kJoinRequestCapacity;
inline constexpr std::size_t kClientStopCapacity = agent::kJoinPauseCapacity;
inline constexpr std::size_t kEndedSessionHistory = 64;
// The one-element command that asks a joined transfer for a peer speed test.
inline constexpr std::uint64_t SPEEDTEST_INDEX = std::numeric_limits<std::uint64_t>::max();

using ClientCommand = agent::DownloadRequest;  // catalog file indices
using ClientStop = agent::PauseRequest;

struct PeerLinkEntry {
  std::shared_ptr<transport::QuicConnection> connection;  // null when the link has none
  bool relayed = false;
  // The ICE pair's two addresses of a direct link over it (agent::SessionLink); none otherwise.
  std::optional<std::string> path_peer_ip{};
  std::optional<std::string> path_local_ip{};
};

// What every event of a session carries from the table: when its first event was published
// (Unix milliseconds) and its room code.
struct SessionStamp {
  std::int64_t started_at_ms = 0;
  std::string code;
};

// The events a page that connects is shown of a running transfer before its latest one.
using SessionView = std::function<std::vector<ProgressEvent>()>;

struct SessionTable {
  std::unordered_map<std::string, ProgressEvent> last_events;
  std::unordered_map<std::string, SessionView> views;
  std::unordered_map<std::string, runtime::Task<void>> tasks;
  std::unordered_map<std::string, agent::HostStatePtr> host_catalogs;
  std::unordered_map<std::string, runtime::Sender<ClientCommand>> client_commands;
  std::unordered_map<std::string, runtime::Sender<ClientStop>> client_stops;
  std::unordered_map<std::string, agent::TransferProgressPtr> progress;
  std::unordered_map<std::string, PeerLinkEntry> peer_connections;
  std::unordered_map<std::string, SessionStamp> stamps;
  // Ended transfers whose final event last_events keeps, oldest first (at most 64).
  std::deque<std::string> ended;
};

using LivePtr = std::shared_ptr<LiveSessions>;

// Records `event` as its transfer's latest event (under the lock), then broadcasts it. The event
// carries its session's stamp: the time of the session's first event and, when it has none of
// its own, the session's code.
boost::asio::awaitable<void> publish_event(LivePtr live, ProgressEvent event);
// The same in a task of its own on `ex`: the caller does not wait for the lock, and events
// published so may be recorded in another order than they were started.
void publish_event_detached(boost::asio::any_io_executor ex, LivePtr live, ProgressEvent event);

// One transfer's events, published (recorded and broadcast) in the order they are handed over:
// `post` returns at once, `publish` once its event is out. Detached publishes have no order
// among themselves, so a tick could be recorded after the stage that came next (a host's
// "sending 100 %" after its "Delivered", a receiver's rate after the sender was gone).
class OrderedPublisher {
 public:
  OrderedPublisher(boost::asio::any_io_executor ex, LivePtr live);
  void post(ProgressEvent event);
  boost::asio::awaitable<void> publish(ProgressEvent event);

  struct State;  // the queue, shared with the task that publishes it

 private:
  std::shared_ptr<State> state_;
};

// Each inserts under `id`, replacing (and releasing) a value already there: a replaced task
// runs on detached, a replaced sender closes its channel when it was the last one. Nothing is
// kept for a transfer that has already ended (release_session).
boost::asio::awaitable<void> register_task(LivePtr live, std::string id, runtime::Task<void> task);
boost::asio::awaitable<void> register_host_catalog(LivePtr live, std::string id, agent::HostStatePtr host);
boost::asio::awaitable<void> register_client_commands(LivePtr live, std::string id,
                                                      runtime::Sender<ClientCommand> commands);
boost::asio::awaitable<void> register_client_stop(LivePtr live, std::string id, runtime::Sender<ClientStop> stop);
boost::asio::awaitable<void> register_progress(LivePtr live, std::string id, agent::TransferProgressPtr progress);
boost::asio::awaitable<void> register_peer_link(LivePtr live, std::string id, PeerLinkEntry link);
boost::asio::awaitable<void> register_view(LivePtr live, std::string id, SessionView view);
// The room code a joined session's events carry (its first event's time is noted with it when
// none was published yet).
boost::asio::awaitable<void> register_session_code(LivePtr live, std::string id, std::string code);
// register_progress in a task of its own (the fan-out runner never waits for it).
void register_progress_detached(boost::asio::any_io_executor ex, LivePtr live, std::string id,
                                agent::TransferProgressPtr progress);

struct PeerSpeedtestLookup {
  agent::TransferProgressPtr progress;  // null when absent
  std::optional<PeerLinkEntry> link;
};
boost::asio::awaitable<PeerSpeedtestLookup> lookup_peer_speedtest(LivePtr live, std::string id);

// The hosted catalog of `id`; null when there is none.
boost::asio::awaitable<agent::HostStatePtr> lookup_host_catalog(LivePtr live, std::string id);

// Queues `indices` on the joined transfer's command channel, waiting while 64 are queued
// (without holding the lock). False for an unknown id or a transfer that reads no more.
boost::asio::awaitable<bool> send_client_command(LivePtr live, std::string id, ClientCommand indices);

// Puts one stop signal into the joined transfer's stop channel without waiting. False for an
// unknown id, a full channel (8 pending) or a transfer that reads no more.
boost::asio::awaitable<bool> try_stop_client(LivePtr live, std::string id, ClientStop stop = {});

// What remove_session took out of the table; dropped by the caller after the lock.
struct RemovedSession {
  std::optional<runtime::Task<void>> task;
  agent::HostStatePtr host_catalog;
  std::optional<runtime::Sender<ClientCommand>> client_commands;
  std::optional<runtime::Sender<ClientStop>> client_stop;
};
// Removes the entries of tasks, host_catalogs, client_commands and client_stops of `id`.
boost::asio::awaitable<RemovedSession> remove_session(LivePtr live, std::string id);

// The transfer has ended: every entry of `id` but its latest event goes (channels close,
// references are released), and the event stays among the last 64 ended transfers' events.
// With `last`, that event is recorded as the latest in the same step, and then sent; events
// published for `id` afterwards are dropped. Idempotent.
boost::asio::awaitable<void> release_session(LivePtr live, std::string id,
                                             std::optional<ProgressEvent> last = std::nullopt);
void release_session_detached(boost::asio::any_io_executor ex, LivePtr live, std::string id);

// Sets `error` to the text and `errorCode` to "upgradeRequired" for a version mismatch, else
// to the empty text.
void set_error(ProgressEvent& event, std::string_view text);

}  // namespace nilvo::webd
