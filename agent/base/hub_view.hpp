#pragma once
// What the data plane learns from the hub session it runs under: the capabilities the hub
// disabled and the account's plan limit. The hub may send new limits at any time, so the view
// asks when the data plane needs a value (each Select, each session start), as before.
//
// The session set-up that owns the signalling client fills the view from what that connection
// received (hub_view_of), so that several transfers in one process each see their own hub's
// limits: the process-wide limits cell is emptied by every dial of any transfer. The data plane
// takes the view in its inputs and never reads the signalling client's cells itself. An empty
// member means the hub told nothing: no capability disabled, no plan limit.

#include "signal/cells.hpp"
#include "signal/client.hpp"

#include <functional>
#include <memory>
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

// The view of one hub connection: the capabilities its last Limits disabled, and the plan of
// those Limits when they name one, else the account's plan (the plan cell, which follows the
// account across connections). It stays valid after the client is gone.
HubView hub_view_of(const signal::SignalClient& client);
HubView hub_view_of(std::shared_ptr<const signal::ConnectionSlots> slots);
// Without a hub connection (a LAN link): nothing disabled, the account's plan.
HubView account_hub_view();
// The view of the process-wide cells (the last Limits any connection received).
HubView signalling_hub_view();

// The view's answers; an empty member answers "nothing from the hub".
std::vector<std::string> without_disabled_caps(const HubView& hub, std::vector<std::string> names);
std::optional<signal::PlanCell> hub_plan(const HubView& hub);

}  // namespace nilvo::agent
