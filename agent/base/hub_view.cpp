#include "agent/base/hub_view.hpp"

#include <utility>

namespace nilvo::agent {

HubView signalling_hub_view() {
  return HubView{[](std::vector<std::string> names) { return signal::filter_disabled_caps(std::move(names)); },
                 [] { return signal::session_cell_get(); }};
}

std::vector<std::string> without_disabled_caps(const HubView& hub, std::vector<std::string> names) {
  if (!hub.drop_disabled_caps) return names;
  return hub.drop_disabled_caps(std::move(names));
}

std::optional<signal::PlanCell> hub_plan(const HubView& hub) {
  if (!hub.plan) return std::nullopt;
  return hub.plan();
}

}  // namespace nilvo::agent
