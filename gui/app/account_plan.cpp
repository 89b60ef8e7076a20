#include "gui/app/account_plan.hpp"

#include "core/plan.hpp"
#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/tool_modals.hpp"

namespace nilvo::gui {

std::optional<std::string> plan_line(const std::optional<signal::PlanCell>& cell, const std::optional<std::string>& plan) {
  const auto limit = plan_limit_text(cell, plan);
  if (!limit) return std::nullopt;
  const std::string name = cell ? cell->plan : std::string(core::plan_name(*plan));
  return fill_placeholders(tr("plan.line"), {{"{plan}", name}, {"{limit}", *limit}});
}

std::string hub_host(std::string_view address) {
  address = core::trim_ascii(address);
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  return std::string(address.substr(0, address.find('/')));
}

std::string sign_in_hint(const GuiApp& app) {
  const std::string& hub = app.settings.signal;
  if (hub.empty() || hub == settings::kDefaultSignalUrl) return tr("settings.sign_in_hint");
  const auto check = app.settings_page.hub_check->copy();
  const bool asks = check && check->address == hub && check->answer &&
                    check->answer->kind == signal::HubAnswerKind::SignInRequired;
  return fill_placeholder(tr(asks ? "settings.sign_in_hint_required" : "settings.sign_in_hint_hub"), "{hub}",
                          hub_host(hub));
}

}  // namespace nilvo::gui
