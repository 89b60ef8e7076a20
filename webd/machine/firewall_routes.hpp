#pragma once
// The daemon's firewall exception on the local web API (platform/firewall.hpp does the work):
//
//   GET  /api/firewall         {checked, enabled, rulePresent, busy, message}
//   POST /api/firewall/add     200 empty: the add runs on the blocking pool (nothing new while
//   POST /api/firewall/remove  one runs); 403 "missing or invalid CSRF token"
//
// The start-up check reads whether the firewall is on and the rules are present; it adds
// nothing (only the user's add does).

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
  explicit FirewallState(std::shared_ptr<platform::FirewallBackend> b) : backend(std::move(b)) {}
  const std::shared_ptr<platform::FirewallBackend> backend;
  std::mutex mu;  // held only to read or write the fields, never while a process runs
  bool checked = false;
  bool enabled = false;
  bool rule_present = false;
  bool busy = false;
  std::optional<std::string> message;
};

// The start-up check (blocking work on the pool).
boost::asio::awaitable<void> firewall_startup_check(std::shared_ptr<FirewallState> firewall);

// The two changes, run on the blocking pool by their routes.
void firewall_add_task(FirewallState& firewall);
void firewall_remove_task(FirewallState& firewall);

nlohmann::json firewall_status_json(FirewallState& firewall);

void add_firewall_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
