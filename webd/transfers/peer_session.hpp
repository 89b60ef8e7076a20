#pragma once
// A hosted transfer served to several receivers at once (fan-out): the lobby
// (agent/send/fanout_lobby.hpp) joins the room and starts one receiver session per sub-room the
// hub assigns; every 300 ms the transfer's "hostingFanout" event lists the receivers that
// connected (their SAS, relay flag, completed fraction and speed). A receiver whose session
// fails (its process gone, the link lost) leaves the list at once and the pages get a
// "notices" frame naming it by its SAS with the error; one that completed stays, shown done.
// When the lobby ends, its
// receiver sessions end with it, the "connecting" event carries the lobby's error, and after a
// second the room is joined again, without limit. Aborting the task ends the lot.

#include "agent/base/conn_config.hpp"
#include "agent/base/conn_env.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/send/host_send.hpp"
#include "agent/send/host_state.hpp"
#include "webd/shell/session_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::webd {

struct PeerSessionArgs {
  std::string transfer_id;
  std::string signal_url;
  std::string code;
  agent::ConnConfig config;
  agent::LinkCert cert;
  LivePtr live;
  agent::HostStatePtr host;
  agent::CompressSetting compress;
};

// Never returns.
boost::asio::awaitable<void> run_peer_session(PeerSessionArgs args);

// One receiver as the fan-out host lists it.
struct ReceiverEntry {
  std::string tag;  // the sub-room up to its first '#'
  std::string sas;
  std::uint64_t last_bytes = 0;
  std::chrono::steady_clock::time_point last_at;
  agent::TransferProgressPtr progress;
  double rate = 0;
  bool relayed = false;
  std::string room;  // the whole sub-room
};

// The notice of a receiver whose session failed.
std::string receiver_lost_notice(const ReceiverEntry& receiver, const std::string& error);

// Takes the receiver of `end` out of the list when its session failed; its notice, or none
// (completed, or not in the list).
std::optional<std::string> receiver_ended(std::vector<ReceiverEntry>& receivers, const agent::FanoutEnd& end);

// One pass over the receivers at `now`: their notices (taken from their records) and their
// items, the rates measured since the previous pass.
struct ReceiverPass {
  std::vector<std::string> notices;
  std::vector<ReceiverStatus> items;
};
ReceiverPass receiver_pass(std::vector<ReceiverEntry>& receivers, std::chrono::steady_clock::time_point now);

}  // namespace nilvo::webd
