/*
 * Builds HubView objects whose callbacks read the hub's limits at the moment they are called, so
 * limits that arrive later still count. The two accessors at the end let callers ask a view
 * without testing its members.
 */
#include "agent/base/hub_view.hpp"

#include <algorithm>
#include <utility>

namespace nilvo::agent {

HubView signalling_hub_view() {
  return HubView{[](std::vector<std::string> names) { return signal::filter_disabled_caps(std::move(names)); },
                 [] { return signal::session_cell_get(); }};
}

HubView hub_view_of(const signal::SignalClient& client) { return hub_view_of(client.connection_slots()); }

HubView hub_view_of(std::shared_ptr<const signal::ConnectionSlots> slots) {
  if (!slots) return account_hub_view();
  // Capturing the shared_ptr by value keeps the slots alive as long as the view, even after the
  // client is destroyed.
  auto drop = [slots](std::vector<std::string> names) {
    const auto limits = slots->limits.get();
    if (!limits || limits->disabled_caps.empty()) return names;
    std::erase_if(names, [&](const std::string& n) {
      return std::find(limits->disabled_caps.begin(), limits->disabled_caps.end(), n) != limits->disabled_caps.end();
    });
    return names;
  };
  auto plan = [slots]() -> std::optional<signal::PlanCell> {
    // Limits that name no plan fall through to the account's cell, and their max_bytes is then not
    // used.
    if (auto limits = slots->limits.get(); limits && !limits->plan.empty())
      return signal::PlanCell{limits->plan, limits->max_bytes};
    return signal::session_cell_get();
  };
  return HubView{std::move(drop), std::move(plan)};
}

HubView account_hub_view() { return HubView{{}, [] { return signal::session_cell_get(); }}; }

std::vector<std::string> without_disabled_caps(const HubView& hub, std::vector<std::string> names) {
  // Calling an empty std::function throws bad_function_call, so the member is tested first;
  // account_hub_view leaves it empty on purpose.
  if (!hub.drop_disabled_caps) return names;
  return hub.drop_disabled_caps(std::move(names));
}

std::optional<signal::PlanCell> hub_plan(const HubView& hub) {
  if (!hub.plan) return std::nullopt;
  return hub.plan();
}

}  // namespace nilvo::agent
