/*
 * Reads, adds and removes the firewall exception for the daemon's ports and keeps the outcome in a
 * shared FirewallState that the page polls. The platform calls run on the blocking pool without
 * the state's mutex, which is taken only to update or read fields, so a status request does not
 * wait for a slow change. The agent's peer listen port is updated together with the rule's state.
 */
#include "webd/machine/firewall_routes.hpp"

#include "agent/base/listen_port.hpp"
#include "agent/lan/lan_socket.hpp"
#include "runtime/blocking_pool.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/post_route.hpp"

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

platform::ExceptionPorts daemon_exception_ports() { return {agent::kDaemonPeerPort, agent::kLanPort}; }

// The shared pointer is taken by value so that the state survives the wait on the pool.
asio::awaitable<void> firewall_rule_thread(std::shared_ptr<FirewallState> firewall) {
  auto checking = runtime::run_blocking(
      [firewall] { return platform::read_firewall(*platform::firewall_backend(firewall->ports)); });
  const platform::FirewallReading reading = co_await std::move(checking);
  std::lock_guard lock(firewall->mu);
  firewall->checked = true;
  firewall->enabled = reading.enabled;
  firewall->rule_present = reading.rule_present;
  // Both are needed: with the firewall off or the rule absent, the listen port is left as it was.
  if (reading.enabled && reading.rule_present) agent::set_peer_listen_port(firewall->ports.peer);
}

// Expects busy to be raised by the caller and lowers it on both outcomes. A failure changes only
// the message; rule_present and the listen port keep their values.
void firewall_add_task(FirewallState& firewall) {
  auto added = platform::firewall_backend(firewall.ports)->firewall_rule_add();
  std::lock_guard lock(firewall.mu);
  firewall.busy = false;
  if (added) {
    firewall.rule_present = true;
    firewall.message = "Firewall exception added.";
    agent::set_peer_listen_port(firewall.ports.peer);
  } else {
    firewall.message = "Could not add firewall exception: " + added.error();
  }
}

void firewall_remove_task(FirewallState& firewall) {
  auto removed = platform::firewall_backend(firewall.ports)->firewall_rule_remove();
  std::lock_guard lock(firewall.mu);
  firewall.busy = false;
  if (removed) {
    firewall.rule_present = false;
    firewall.message = "Firewall exception removed.";
    // Undoes what adding the rule set, under the same lock, so rule_present and the port change
    // together.
    agent::set_peer_listen_port(0);
  } else {
    firewall.message = "Could not remove firewall exception: " + removed.error();
  }
}

nlohmann::json firewall_status_json(FirewallState& firewall) {
  // One lock over all five fields, so a reply never pairs a lowered busy flag with the message
  // from before the change.
  std::lock_guard lock(firewall.mu);
  return nlohmann::json{{"checked", firewall.checked},
                        {"enabled", firewall.enabled},
                        {"rulePresent", firewall.rule_present},
                        {"busy", firewall.busy},
                        {"message", firewall.message ? nlohmann::json(*firewall.message) : nlohmann::json(nullptr)}};
}

namespace {

net::Handler change_handler(std::shared_ptr<const WebdState> state, void (*task)(FirewallState&)) {
  return [state, task](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
    if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
    auto firewall = state->firewall;
    {
      std::lock_guard lock(firewall->mu);
      // Test and set happen under one lock, so one change runs at a time. A request that finds
      // another in progress also gets 200 but starts nothing: a remove sent during an add is
      // dropped. The 200 therefore does not mean the change was made; the status does.
      if (firewall->busy) co_return net::empty_reply(http::status::ok);
      firewall->busy = true;
      firewall->message.reset();
    }
    // Not awaited: the page polls the status.
    if (!runtime::BlockingPool::global().submit([firewall, task] { task(*firewall); })) {
      std::lock_guard lock(firewall->mu);
      firewall->busy = false;
      firewall->message = "Could not change the firewall exception: the daemon is shutting down";
    }
    co_return net::empty_reply(http::status::ok);
  };
}

asio::awaitable<net::Reply> firewall_status_handler(std::shared_ptr<const WebdState> state) {
  co_return net::json_reply(http::status::ok, firewall_status_json(*state->firewall));
}

net::Handler firewall_add_handler(std::shared_ptr<const WebdState> state) {
  return change_handler(std::move(state), firewall_add_task);
}

net::Handler firewall_remove_handler(std::shared_ptr<const WebdState> state) {
  return change_handler(std::move(state), firewall_remove_task);
}

}  // namespace

void add_firewall_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  routes.add(http::verb::get, "/api/firewall", state_route(state, firewall_status_handler));
  routes.add(http::verb::post, "/api/firewall/add", {firewall_add_handler(state)});
  routes.add(http::verb::post, "/api/firewall/remove", {firewall_remove_handler(state)});
}

}  // namespace nilvo::webd
