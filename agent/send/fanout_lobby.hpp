#pragma once
// The lobby of a host that serves several receivers on one code: one sender-role signalling
// connection joined with allowFanout; for each sub-room the hub assigns, one receiver session
// (host_send) over the shared catalog. Each session reports itself once its link is up.
//
// The lobby never ends with success: it returns the text that ended it, the connect error,
// "signal: <message>" for an error from the hub or kFanoutLobbyLost. A hub's error ends the lobby
// alone: its receiver sessions go on under the caller's FanoutSessions (each has its own link).
// The lost hub connection, or the caller dropping the lobby, ends them with it.

#include "agent/send/host_send.hpp"
#include "runtime/scoped_task.hpp"
#include "signal/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

inline constexpr std::string_view kFanoutLobbyLost = "signal closed: fanout lobby connection lost";

// Receiver sessions that outlive the lobby that started them, held by the fan-out road until
// they end or the road goes (which aborts them).
class FanoutSessions {
 public:
  // Takes `sessions` over, dropping those of earlier lobbies that have ended.
  void keep(std::vector<runtime::ScopedTask<void>> sessions);
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::vector<runtime::ScopedTask<void>> sessions_;
};

// Joins the lobby's room on the hub, with the sender role and allowFanout.
using FanoutJoin = std::function<boost::asio::awaitable<std::expected<signal::SignalClient, std::string>>()>;

// The join of a lobby of room `code` on `hub_url` (signal_connect).
FanoutJoin fanout_join(std::string hub_url, std::string code);

struct FanoutLobbyInputs {
  FanoutJoin join;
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
  // Where the receiver sessions go when a hub's error ends the lobby.
  std::shared_ptr<FanoutSessions> survivors;
};

boost::asio::awaitable<std::string> fanout_lobby(FanoutLobbyInputs in);

}  // namespace nilvo::agent
