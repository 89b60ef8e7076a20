#pragma once
// TransferShared: the one record through which the running transfer session and the views share
// the state of the transfer. The session task (gui/transfer) and its event handler write it from
// the runtime's threads; start, stop and the receiver list's requests write it from the window's
// thread; the views read it every frame. Every access holds `mutex`, never across a wait: a
// writer locks, changes fields, unlocks, then asks for a repaint; a reader copies and draws from
// the copies.
//
// The receive rows are the engine's: `files` points at the ReceiveViewState that the receiving
// session's observers keep current (agent/recv/receive_view.hpp; it has its own mutex, taken
// after this one or alone, never the other way round).

#include "agent/recv/receive_view.hpp"
#include "agent/runner/host_road.hpp"
#include "agent/runner/receive_board.hpp"
#include "runtime/clock.hpp"
#include "transport/link.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

// The phases of a session (TransferState::phase).
inline constexpr std::uint8_t kPhaseIdle = 0;
inline constexpr std::uint8_t kPhaseConnecting = 1;
inline constexpr std::uint8_t kPhaseRunning = 2;
inline constexpr std::uint8_t kPhaseDone = 3;
inline constexpr std::uint8_t kPhaseFailed = 4;

struct TransferState {
  std::uint8_t phase = kPhaseIdle;  // 0 idle, 1 connecting, 2 running, 3 done or stopped, 4 failed
  std::string status_line;          // a translated text, or the raw error in phase 4
  std::string sas_code;             // of the current link; empty in a fan-out lobby
  std::vector<agent::PathRate> path_rates;       // a one-receiver send's paths
  agent::ReceiveViewStatePtr files = std::make_shared<agent::ReceiveViewState>();  // the host's files
  std::vector<agent::FanoutReceiver> receivers;  // a fan-out send's receivers
  bool fanout_lobby = false;                     // a fan-out send's lobby holds the room
  std::optional<runtime::SteadyTime> phase_since;  // when the current phase 2 began
  std::shared_ptr<std::atomic<bool>> relay_limited = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<transport::QuicConnection> quic_conn;  // none on HTTPS links
  std::uint8_t relayed = 0;
  std::uint8_t lan = 0;
  std::uint8_t link_kind = 0;  // 0 negotiating, 1 QUIC, 2 HTTPS over TCP
  std::uint8_t ipv6 = 2;       // only the lowest bit counts: the start value reads as false
  // The bonded connections of a multiconnect link, each record beginning with its adapter text.
  std::vector<std::vector<std::string>> connections;
  // A receive's ticks: the engine's smoothed rate of the bytes that came over the link (none
  // before the first tick of a link); and the notices a receive's tick or a send's host took
  // from the progress record for the window to show.
  std::optional<double> receive_rate;
  std::vector<std::string> session_notices;
  // A send between two receivers: how the last receiver's session ended (what it took, that it
  // refused the code, left, vanished, or its error, agent/runner/send_outcome.hpp), told until the
  // next receiver's link is up (worded when drawn, so in the units and language in use then);
  // `session_end_good` when it took everything it asked for.
  std::optional<agent::HostSendEnded> session_end;
  bool session_end_good = false;
  // What the receivers of a send took in all, over the session.
  std::uint64_t delivered_files = 0;
  std::uint64_t delivered_bytes = 0;
  std::uint32_t receivers_served = 0;
  // A receive while it waits for the sender: when that wait ends and since when it waits; and
  // since when a sender that fell silent is gone (none while a link is up).
  std::optional<runtime::SteadyTime> peer_wait_until;
  std::optional<runtime::SteadyTime> waiting_since;
  std::optional<runtime::SteadyTime> sender_gone_since;
  // When the session started and ended, and whether the user ended it (Stop, Disconnect).
  std::optional<runtime::SteadyTime> started_at;
  std::optional<runtime::SteadyTime> ended_at;
  bool ended_by_user = false;
  // A receive's whole of what was asked for (files and bytes, done of each), from the same ticks.
  agent::BoardTotals receive_totals{};
  // How much of the file being received was already here when it began (none: nothing was).
  std::optional<int> resumed_percent;
  // A receive's save folder, fixed when it started (the Save-to field may change meanwhile).
  std::string save_folder;
  // Which session the values belong to: every start and every stop moves it on, and a session
  // task writes only while it is still its own (an aborted task's last write is dropped).
  std::uint64_t session = 0;
};

// The start values of a session: phase 1, everything else as at application start, and the
// session number after `previous`.
TransferState started_transfer_state(std::uint64_t previous = 0);

struct TransferShared {
  std::mutex mutex;
  TransferState value;
};

// True while the phase is 1 or 2 (one lock, one byte).
bool transfer_busy(TransferShared& shared);
// True while a peer is linked and the transfer moves: phase 2 with a link's code, or a fan-out
// lobby with receivers; false while the session only waits (for a receiver, a sender, a link).
bool transfer_linked(TransferShared& shared);

}  // namespace nilvo::gui
