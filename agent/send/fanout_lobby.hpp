#pragma once
// The lobby of a host that serves several receivers on one code: one sender-role signalling
// connection joined with allowFanout; for each sub-room the hub assigns, one receiver session
// (host_send) over the shared catalog. Each session reports itself once its link is up.
//
// The lobby never ends with success: it returns the text that ended it, the connect error,
// "signal: <message>" for an error from the hub or kFanoutLobbyLost. Its receiver sessions end
// with it, however it ends (an error, or the caller dropping it).

#include "agent/send/host_send.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nilvo::agent {

inline constexpr std::string_view kFanoutLobbyLost = "signal closed: fanout lobby connection lost";

struct FanoutLobbyInputs {
  std::string hub_url;
  std::string code;
  // Opens one receiver session's link for its sub-room (the connection settings bound with
  // the fan-out flag cleared).
  FanoutConnect connect;
  HostStatePtr host;
  std::uint64_t bandwidth = 0;  // bytes per second per receiver, 0 = unlimited
  SenderOptions options;
  // Called in the lobby's task for every receiver session whose link came up.
  std::function<void(FanoutRegistration)> on_receiver;
  // Called in the lobby's task when such a session ends (completed, or failed with its error).
  std::function<void(FanoutEnd)> on_receiver_end;
};

boost::asio::awaitable<std::string> fanout_lobby(FanoutLobbyInputs in);

}  // namespace nilvo::agent
