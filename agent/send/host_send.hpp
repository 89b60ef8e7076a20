#pragma once
// One receiver session of a fan-out host: opens the receiver's link, registers the session with
// the lobby, runs a complete sender session over the shared HostState and logs how it ended.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/base/session_link.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/send/host_state.hpp"
#include "agent/send/sender_session.hpp"
#include "runtime/channel.hpp"

namespace nilvo::agent {

// What the lobby learns of each connected receiver session.
struct FanoutRegistration {
  std::string room_code;
  std::string sas;
  std::shared_ptr<TransferProgress> progress;
  transport::LinkPtr link;
  bool relayed = false;
  std::uint8_t transport = 0;  // the link's kind: 1 QUIC, 2 HTTPS
  // What reached this receiver whole, over its session.
  std::shared_ptr<SendTally> tally;
};

// The end of a receiver session whose link came up: its sub-room and, when it failed (the
// receiver gone, the link lost), the error text; empty when the transfer ran to its end.
struct FanoutEnd {
  std::string room_code;
  std::string error;
};

// Opens the link of one receiver session for the sub-room (the lobby binds the connection
// settings: host role, route mode 2, further flag 0).
using FanoutConnect = std::function<boost::asio::awaitable<std::expected<SessionLink, std::string>>(
    std::string room_code)>;

struct HostSendInputs {
  std::string room_code;
  FanoutConnect connect;
  runtime::Sender<FanoutRegistration> registrations;
  HostStatePtr host;
  std::uint64_t bandwidth = 0;  // bytes per second, 0 = unlimited
  SenderOptions options;        // codec, preset, FEC lane
  std::optional<runtime::Sender<FanoutEnd>> ends;  // told once when a registered session ends
};

// Log lines (standard error, the room code only as its redacted key):
//   "[fanout] receiver session {key} failed to connect: {error}"
//   "[fanout] receiver session {key} ended: {error}"
boost::asio::awaitable<void> host_send(HostSendInputs in);

}  // namespace nilvo::agent
