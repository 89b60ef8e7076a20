#include "gui/app/account_plan.hpp"

#include "core/plan.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tool_modals.hpp"

namespace nilvo::gui {

std::optional<std::string> plan_line(const std::optional<signal::PlanCell>& cell, const std::optional<std::string>& plan) {
  const auto limit = plan_limit_text(cell, plan);
  if (!limit) return std::nullopt;
  const std::string name = cell ? cell->plan : std::string(core::plan_name(*plan));
  return fill_placeholders(tr("plan.line"), {{"{plan}", name}, {"{limit}", *limit}});
}

}  // namespace nilvo::gui
