#pragma once
// What the daemon tells the browser without being asked, and the shared object that carries it.
//
// `WsEvent` is one frame of GET /api/events: a `Progress` (transfers, the SAS prompt, notices,
// the hosted-storage speed-test phases) or a `Tag` (tag events of the hub, the inbox's state,
// profile changes). Its JSON form is one compact object whose first member is "kind" ("Progress"
// or "Tag"), the payload's members following in declaration order below; members marked
// "omitted when empty" are not written for an empty text or list or a zero number, flags marked
// "only when true" only as `true`.
//
// `LiveSessions` (one per daemon, shared by every handler's copy of WebdState and every events
// pump) holds the broadcast channels (512 events each; a send never waits, a page that fell
// behind skips to the oldest held event) and the session table with the last recorded progress
// of every transfer, behind a first-come-first-served async mutex that is never held while
// events are sent or sockets written. Each event goes out twice: as a `WsEvent` to the daemon's
// own watchers, and as its JSON form, encoded once and shared, to the events pumps.

#include "runtime/broadcast.hpp"
#include "runtime/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nilvo::webd {

// The stage that limits a transfer's rate, in the order the session code indexes them.
inline constexpr std::string_view kBottleneckLabels[] = {
    "source-disk", "sender-cpu", "network", "receiver-cpu", "dest-disk", "receiver-side", "sender-or-network"};

struct ProgressFile {
  std::uint64_t index = 0;   // always
  std::string name;          // always
  std::int64_t size = 0;     // always
  std::string rel_path;      // "relPath", omitted when empty
  bool hashing = false;      // only when true
  std::int64_t hash_eta_ms = 0;  // "hashEtaMs", omitted when 0
  // The receiving side's view of the file (agent/runner/receive_board.hpp): "idle", "queued",
  // "receiving", "done" or "paused"; omitted when empty.
  std::string state;
  std::int64_t saved_bytes = 0;  // "savedBytes": done, its size; omitted when 0
  double saved_bps = 0;          // "savedBps": done, its rate; omitted when 0
  std::string saved_name{};      // "savedName": done under another name than offered; omitted when empty
  std::int64_t kept_bytes = 0;   // "keptBytes": paused, what it holds on disk once the pause is over; omitted when 0
  bool operator==(const ProgressFile&) const = default;
};

struct LinkRate {
  std::string name;          // always
  double bytes_per_sec = 0;  // always
  bool operator==(const LinkRate&) const = default;
};

struct ReceiverStatus {
  std::string tag;           // always
  std::string sas;           // always
  bool relayed = false;      // always
  double frac = 0;           // always
  double bytes_per_sec = 0;  // always
  // It took everything and nothing more is sent to it; only when true.
  bool done = false;
  // Its session is over (it left): listed, no longer connected; only when true.
  bool left = false;
  bool operator==(const ReceiverStatus&) const = default;
};

struct ProgressEvent {
  std::string transfer_id;   // always
  std::string role;          // always: sender, receiver, sending, receiving, cloud
  std::string state;         // always
  std::string file_name;     // always
  std::int64_t total_bytes = 0;     // always
  std::int64_t transfer_bytes = 0;  // always
  std::int64_t total_chunks = 0;    // always
  std::int64_t done_chunks = 0;     // always
  double bytes_per_sec = 0;         // always (null when not finite)
  std::int64_t elapsed_ms = 0;      // omitted when 0
  std::string sas;                  // omitted when empty
  std::string confirm_id;           // omitted when empty
  std::string path;                 // omitted when empty: https, https-relay, ice, relay
  bool ipv6 = false;                // only when true
  bool relay_limited = false;       // always
  bool reconnecting = false;        // only when true
  std::string reason;               // omitted when empty
  std::optional<std::string> bottleneck;  // omitted when absent
  std::string error;                // omitted when empty
  std::string error_code;           // omitted when empty ("upgradeRequired", "peerRefusedCode")
  std::int64_t retry_in_ms = 0;     // a refused room join's wait before the next one; omitted when 0
  // Sender "connecting": the hub has taken the host into its room, so that its code can be
  // shared (a refused or pending join is not); only when true.
  bool in_room = false;
  std::vector<ProgressFile> files;  // omitted when empty
  std::int64_t skipped = 0;         // "catalog": folder entries the sender left out; omitted when 0
  std::vector<std::string> skipped_names{};  // "skippedNames": what the sender said of them; omitted when empty
  std::vector<LinkRate> links;      // omitted when empty
  std::vector<ReceiverStatus> receivers;  // omitted when empty
  std::vector<std::string> notices;       // omitted when empty
  bool lan = false;                 // only when true
  bool peer_can_speedtest = false;  // only when true
  std::string peer_tag;             // omitted when empty
  bool first_time = false;          // only when true
  bool key_changed = false;         // only when true
  bool key_missing = false;         // only when true
  // Receiver "connecting": when the wait for a sender in the room ends, in Unix milliseconds (the
  // page and the daemon share the machine's clock); omitted when 0.
  std::int64_t wait_until_ms = 0;
  // "downloading", "fileReady": the catalog index of the file; omitted when absent.
  std::optional<std::uint64_t> file_index;
  // "downloading": the whole of what was asked for, files and bytes, done and in all; sender
  // "hosting" (an offer of several files): the whole offer and what reached the receiver whole,
  // with the file being sent. Omitted when 0.
  std::int64_t selected_files = 0;
  std::int64_t selected_done_files = 0;
  std::int64_t selected_bytes = 0;
  std::int64_t selected_done_bytes = 0;
  std::int64_t stalled_ms = 0;  // "downloading": nothing came for this long; omitted when 0
  std::int64_t resumed_bytes = 0;  // "downloading": what the file held from before; omitted when 0
  // Receiver "connecting" after a lost link: the sender fell silent (its program killed, its
  // network gone) and was last heard this long ago; what arrived is kept. Omitted when false/0.
  bool peer_gone = false;
  std::int64_t heard_ago_ms = 0;
  // Sender: how the last receiver's session went ("delivered", "sasRejected", "left",
  // "vanished", "failed") and what it took, files, bytes and rate, of the files it asked for
  // (outcome_asked); omitted when empty or 0.
  std::string outcome;
  // The room code of the session (a page that takes the session up shows it); omitted when empty.
  // A sender's events carry it from the host; the session table adds it to a joined session's.
  std::string code;
  // When the session's first event was published, in Unix milliseconds (stamped by the session
  // table on every event of the session, so that "started … ago" reads the session's age, not
  // the last step's); omitted when 0.
  std::int64_t started_at_ms = 0;
  std::int64_t outcome_files = 0;
  std::int64_t outcome_bytes = 0;
  double outcome_bps = 0;
  std::int64_t outcome_asked = 0;
  bool operator==(const ProgressEvent&) const = default;
};

// One offered file as the signalling protocol names it.
struct TagFile {
  std::string n;        // always
  std::uint64_t s = 0;  // always
  bool operator==(const TagFile&) const = default;
};

struct WsTagEvent {
  std::string event;              // always: a hub tag event kind, "inbox" or "profile"
  std::string id;                 // omitted when empty
  std::string from;               // omitted when empty
  std::vector<TagFile> files;     // omitted when empty
  std::uint64_t total_bytes = 0;  // omitted when 0
  std::string key;                // omitted when empty
  std::int64_t expires_at = 0;    // omitted when 0
  std::string body;               // omitted when empty
  std::int64_t ts = 0;            // omitted when 0
  bool replay = false;            // only when true
  std::string transfer_id;        // omitted when empty
  std::optional<bool> up;         // omitted when absent
  std::vector<std::string> caps;  // omitted when empty
  std::string error;              // omitted when empty
  bool operator==(const WsTagEvent&) const = default;
};

using WsEvent = std::variant<ProgressEvent, WsTagEvent>;

// The JSON form of `event`. Texts that are not valid UTF-8 are written with U+FFFD in place
// of each bad sequence, so a frame is always a valid WebSocket text message.
std::string encode_ws_event(const WsEvent& event);
// Appends the JSON form to `out` (the pump reuses one buffer).
void append_ws_event(std::string& out, const WsEvent& event);

// The JSON form of one sent event, shared by every events pump that writes it.
using EventFrame = std::shared_ptr<const std::string>;

// The daemon's transfer session table (webd/shell/session_table.hpp); its `last_events` are replayed
// to every page that connects.
struct SessionTable;

class LiveSessions {
 public:
  static constexpr std::size_t kEventHistory = 512;

  LiveSessions();
  ~LiveSessions();
  LiveSessions(const LiveSessions&) = delete;
  LiveSessions& operator=(const LiveSessions&) = delete;

  // Sends `event` to every subscriber (the number of them; 0: dropped). Never waits.
  std::size_t send(WsEvent event) const;
  // The events sent from now on.
  runtime::BroadcastReceiver<WsEvent> subscribe() const;
  // The JSON form (encode_ws_event) of every event sent from now on: what a page is sent.
  runtime::BroadcastReceiver<EventFrame> subscribe_frames() const;
  // Subscribers of either kind.
  std::size_t subscribers() const;

  runtime::Mutex& table_lock() { return table_mutex_; }
  // Only while holding table_lock().
  SessionTable& table() { return *table_; }

  // What a page is shown on connecting: each running transfer's view (taken after the lock),
  // then copies of every last_events entry, taken under the table lock.
  boost::asio::awaitable<std::vector<ProgressEvent>> progress_snapshot();

  // Frames a page must see on connecting although they were sent before it (SAS prompts still
  // waiting for an answer): the transfer handlers install the source; none by default.
  using PendingPrompts = std::function<std::vector<ProgressEvent>()>;
  void set_pending_prompts(PendingPrompts source);
  std::vector<ProgressEvent> pending_prompts() const;

 private:
  mutable runtime::BroadcastSender<WsEvent> events_;  // sending is safe from any thread
  mutable runtime::BroadcastSender<EventFrame> frames_;
  runtime::Mutex table_mutex_;
  std::unique_ptr<SessionTable> table_;
  mutable std::mutex prompts_mutex_;
  PendingPrompts prompts_;
};

// Records `event` as its transfer's latest event (under the table lock), then sends it; the
// same as publish_event (webd/shell/session_table.hpp).
boost::asio::awaitable<void> publish_progress(std::shared_ptr<LiveSessions> live, ProgressEvent event);

// Sends, unrecorded, the hosted-storage speed test's phase `label` ("up1", "upn", "dn1", "dnn",
// "quic") as a Progress frame of transfer "cloud-speedtest", role "cloud", state "cloudStPhase".
void publish_cloud_phase(const LiveSessions& live, std::string label);

}  // namespace nilvo::webd
