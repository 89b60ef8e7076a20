#include "gui/app/firewall_tasks.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"

#include <thread>

namespace nilvo::gui {

namespace {

void firewall_rule_state(const std::shared_ptr<PlatformServices>& platform, const SharedPtr<FirewallState>& cell,
                         const std::shared_ptr<RepaintSignal>& repaint) {
  const FirewallProbe probe = platform->probe_firewall();
  {
    std::lock_guard lock(cell->mutex);
    cell->value.checked = probe.probed;
    cell->value.enabled = probe.enabled;
    cell->value.rule_present = probe.rule_present;
  }
  if (repaint) repaint->request();
}

}  // namespace

void start_firewall_check(GuiApp& app) {
  if (!app.services.platform) {
    const FirewallProbe probe{};
    std::lock_guard lock(app.firewall_cell->mutex);
    app.firewall_cell->value.checked = probe.probed;
    app.firewall_cell->value.enabled = probe.enabled;
    app.firewall_cell->value.rule_present = probe.rule_present;
    return;
  }
  app.firewall_check = std::jthread([platform = app.services.platform, cell = app.firewall_cell,
                                     repaint = app.services.repaint] { firewall_rule_state(platform, cell, repaint); });
}

void start_firewall_add(GuiApp& app) {
  {
    std::lock_guard lock(app.firewall_cell->mutex);
    app.firewall_cell->value.busy = true;
    app.firewall_cell->value.message.reset();
  }
  // The texts in the language of now (the catalogues are the GUI thread's).
  std::string added_text = tr("firewall.added");
  std::string failed_text = tr("firewall.add_failed");
  // The runtime keeps the clock it owns alive while the thread reads it.
  std::thread([platform = app.services.platform, cell = app.firewall_cell, repaint = app.services.repaint,
               runtime = app.services.runtime, clock = &app.services.clock(), added_text = std::move(added_text),
               failed_text = std::move(failed_text)] {
    auto added = platform ? platform->add_firewall_rule()
                          : std::expected<void, std::string>(std::unexpected(std::string("no platform services")));
    {
      std::lock_guard lock(cell->mutex);
      cell->value.busy = false;
      if (added) {
        cell->value.rule_present = true;
        cell->value.message = added_text;
      } else {
        cell->value.message = fill_placeholder(failed_text, "{error}", added.error());
      }
      cell->value.message_at = clock->now();
    }
    if (repaint) repaint->request();
  }).detach();
}

}  // namespace nilvo::gui
