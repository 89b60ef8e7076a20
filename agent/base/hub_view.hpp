#pragma once
// What the data plane learns from the hub session it runs under: the capabilities the hub
// disabled and the account's plan limit. The hub may send new limits at any time, so the view
// asks when the data plane needs a value (each Select, each session start), as before.
//
// The session set-up that owns the signalling client fills the view (signalling_hub_view());
// the data plane takes it in its inputs and never reads the signalling client's cells itself.
// An empty member means the hub told nothing: no capability disabled, no plan limit.

#include "signal/cells.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

struct HubView {
  // `names` less every entry equal (byte for byte) to a capability the hub disabled.
  std::function<std::vector<std::string>(std::vector<std::string>)> drop_disabled_caps;
  // The plan cell (plan, maxBytes), or nullopt.
  std::function<std::optional<signal::PlanCell>()> plan;
};

// The view of this process's signalling client (its session cells).
HubView signalling_hub_view();

// The view's answers; an empty member answers "nothing from the hub".
std::vector<std::string> without_disabled_caps(const HubView& hub, std::vector<std::string> names);
std::optional<signal::PlanCell> hub_plan(const HubView& hub);

}  // namespace nilvo::agent
