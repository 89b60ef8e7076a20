#pragma once
// The plan line the account views share (the account panel and the Profile section of the
// settings page): "Plan: {plan} · max {limit}" from the hub's plan cell when the hub sent its
// limits (its plan text, the maximum as a size or "unlimited" for 0), else from the account's
// plan claim by tier ("free" with the literal "500 MB", the paid tiers "unlimited"); none when
// neither is known.

#include "signal/cells.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui {

struct GuiApp;

std::optional<std::string> plan_line(const std::optional<signal::PlanCell>& cell, const std::optional<std::string>& plan);

// The signed-out hint for the hub in use: the public hub's own ("transfers there require an
// account"); for another hub, by what the Connection section's check of it answered: one that
// asks for a sign-in takes transfers only from signed-in accounts; else what an account there
// gives. The hub is named by its host (and port).
std::string sign_in_hint(const GuiApp& app);
// "hub.example:8080" of "wss://hub.example:8080/ws".
std::string hub_host(std::string_view address);

}  // namespace nilvo::gui
