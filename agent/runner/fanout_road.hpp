#pragma once
// The fan-out road of a hosted transfer: several receivers served at once on one room code. The
// lobby (agent/send/fanout_lobby.hpp) joins the room and starts one receiver session per sub-room
// the hub assigns; the road keeps the list of receivers whose link came up and reports it every
// fan-out tick (their SAS, relay flag, link kind, completed fraction and speed, smoothed over the
// chunks' instants). A receiver whose session fails (its process gone, the link lost) leaves the
// list at once, told by a notice naming it by its SAS with the error; one that completed stays,
// shown done. Either end tells what reached that receiver whole.
//
// Reports (agent/runner/host_road.hpp), in order, from the road's own task: FanoutOpen at every
// (re)join, FanoutReceiverUp, FanoutReceiverLost or FanoutReceiverDone, FanoutPass every tick, FanoutLost when the lobby
// ended. The lobby then joins again after the rejoin back-off: a lobby that the hub refuses is not
// asked again every second (one that held the room longer than the longest wait starts the count
// of refusals again). A lobby that the hub's error ended leaves its receiver sessions running
// (they are listed no more: the next lobby's list starts empty); one whose hub connection was
// lost ends them. Dropping the road (the transfer disconnected) ends the lobby and every receiver
// session, those of earlier lobbies included.

#include "agent/runner/host_road.hpp"
#include "agent/send/host_send.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nilvo::agent {

// Never returns; `in.config` is the host's (its fan-out flag is cleared for the receivers' links).
boost::asio::awaitable<void> run_peer_session(HostLoopInputs in, LinkCert cert);

// One receiver as the fan-out road lists it.
struct ReceiverEntry {
  std::string tag;  // the sub-room up to its first '#'
  std::string sas;
  TransferProgressPtr progress;
  RateSampler rate;  // over the bytes sent to it
  bool relayed = false;
  std::string room;  // the whole sub-room
  std::uint8_t transport = 0;
  std::shared_ptr<SendTally> tally;
  bool ended = false;  // its session ran to its end
};

// The entry of a registered receiver session at `now`.
ReceiverEntry receiver_entry(const FanoutRegistration& reg, std::chrono::steady_clock::time_point now);

// The notice of a receiver whose session failed: "receiver <sas> ended: <error>".
std::string receiver_lost_notice(const ReceiverEntry& receiver, const std::string& error);

// The end of the session of `end`'s receiver: one that failed leaves the list (FanoutReceiverLost,
// its notice), one that ran to its end stays, done (FanoutReceiverDone); each with what reached
// it. None when it is not listed.
std::optional<std::variant<FanoutReceiverLost, FanoutReceiverDone>> receiver_ended(std::vector<ReceiverEntry>& receivers,
                                                                                   const FanoutEnd& end);

// One pass over the receivers at `now`: their notices (taken from their records) and their rows,
// the rates measured since the previous pass.
FanoutPass receiver_pass(std::vector<ReceiverEntry>& receivers, std::chrono::steady_clock::time_point now);

}  // namespace nilvo::agent
