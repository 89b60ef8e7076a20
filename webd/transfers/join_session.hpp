#pragma once
// The background task of a transfer the page joined (POST /api/join): it makes the link
// identity, enters the transfer's progress record in the session table, runs the engine's
// receiving road (agent/runner/receive_road.hpp) and tells the pages what the road reports, as
// Progress events of role "receiver" under the transfer's id:
//
//   "connecting"      at the start and before every attempt (with `reconnecting`, `reason` and
//                     `error` after a lost link)
//   "connected"       sas, path ("ice", "relay", "https", "https-relay"), ipv6
//   "catalog"         the offered files and their total size
//   "downloading"     every 250 ms while chunks move (rate smoothed 0.7/0.3, bottleneck)
//   "fileReady"       a finished file
//   "speedtest", "speedtestResult", "notices"
//   "disconnected" or "error" (errorCode "upgradeRequired" for a version mismatch) at the end
//
// The SAS question between "connected" and "catalog" comes from webd/transfers/sas_confirm.hpp. The first
// and the final event are recorded in order; the others are published without waiting. At the
// end the transfer gives up its table entries but the final event.

#include "agent/base/conn_config.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "runtime/channel.hpp"
#include "webd/shell/session_table.hpp"
#include "webd/shell/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace nilvo::webd {

inline constexpr std::chrono::milliseconds kJoinTick{250};
inline constexpr std::chrono::seconds kJoinPeerWait{600};

struct JoinInputs {
  std::string transfer_id;
  std::string signal_url;
  std::string code;
  agent::ConnConfig config;
  std::string out_dir;
  std::shared_ptr<const WebdState> state;
  runtime::Receiver<ClientCommand> commands;
  runtime::Receiver<ClientStop> stops;
};

boost::asio::awaitable<void> run_join_session(JoinInputs in);

// The command channel (64) and stop channel (8) of joined transfer `id` (agent::join_channels),
// their senders entered in the session table; the receivers go to the session.
struct JoinChannels {
  runtime::Receiver<ClientCommand> commands;
  runtime::Receiver<ClientStop> stops;
};
boost::asio::awaitable<JoinChannels> open_join_channels(LivePtr live, std::string id);

// "https-relay"/"https" for HTTPS links (transport 2), else "relay"/"ice".
std::string_view path_label(std::uint8_t transport, bool relayed);

}  // namespace nilvo::webd
