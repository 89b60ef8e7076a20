#pragma once
// The plan line the account views share (the account panel and the Profile section of the
// settings page): "Plan: {plan} · max {limit}" from the hub's plan cell when the hub sent its
// limits (its plan text, the maximum as a size or "unlimited" for 0), else from the account's
// plan claim by tier ("free" with the literal "500 MB", the paid tiers "unlimited"); none when
// neither is known.

#include "signal/cells.hpp"

#include <optional>
#include <string>

namespace nilvo::gui {

std::optional<std::string> plan_line(const std::optional<signal::PlanCell>& cell, const std::optional<std::string>& plan);

}  // namespace nilvo::gui
