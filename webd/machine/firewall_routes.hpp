#pragma once
// The daemon's firewall exception on the local web API (platform/firewall.hpp does the work):
//
//   GET  /api/firewall         {checked, enabled, rulePresent, busy, message}
//   POST /api/firewall/add     200 empty: the add runs on the blocking pool (nothing new while
//   POST /api/firewall/remove  one runs); 403 "missing or invalid CSRF token"
//
// The exception is the daemon's own (its peer port and LAN discovery, platform/firewall.hpp),
// through the firewall the machine runs, found anew by each check and change. The start-up check
// reads whether the firewall drops what it was not told about and whether the exception is there;
// it adds nothing (only the user's add does). While the exception is there, the daemon's
// peer-facing listening sockets take its port (agent::set_peer_listen_port).

#include "platform/firewall.hpp"
#include "webd/shell/routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nilvo::webd {

struct FirewallState {
  explicit FirewallState(platform::ExceptionPorts p) : ports(p) {}
  const platform::ExceptionPorts ports;
  std::mutex mu;  // held only to read or write the fields, never while a process runs
  bool checked = false;
  bool enabled = false;
  bool rule_present = false;
  bool busy = false;
  std::optional<std::string> message;
};

// The start-up check, once at start (a task of the runtime; its platform work runs on the
// blocking pool).
boost::asio::awaitable<void> firewall_rule_thread(std::shared_ptr<FirewallState> firewall);

// The daemon's exception: its peer port (UDP and TCP) and the LAN discovery port (UDP).
platform::ExceptionPorts daemon_exception_ports();

// The two changes, run on the blocking pool by their routes.
void firewall_add_task(FirewallState& firewall);
void firewall_remove_task(FirewallState& firewall);

nlohmann::json firewall_status_json(FirewallState& firewall);

void add_firewall_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
