#include "gui/app/firewall_tasks.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "runtime/blocking_pool.hpp"

namespace nilvo::gui {

namespace asio = boost::asio;

namespace {

void keep_probe(const SharedPtr<FirewallState>& cell, const FirewallProbe& probe) {
  std::lock_guard lock(cell->mutex);
  cell->value.checked = probe.probed;
  cell->value.enabled = probe.enabled;
  cell->value.rule_present = probe.rule_present;
}

asio::awaitable<void> check_firewall(std::shared_ptr<PlatformServices> platform, SharedPtr<FirewallState> cell,
                                     std::shared_ptr<RepaintSignal> repaint) {
  auto probing = runtime::run_blocking([platform] { return platform->probe_firewall(); });
  const FirewallProbe probe = co_await std::move(probing);
  keep_probe(cell, probe);
  if (repaint) repaint->request();
}

struct AddTexts {
  std::string added, failed;
};

void keep_added(const SharedPtr<FirewallState>& cell, const std::expected<void, std::string>& added,
                const AddTexts& texts, runtime::SteadyTime at) {
  std::lock_guard lock(cell->mutex);
  cell->value.busy = false;
  if (added) {
    cell->value.rule_present = true;
    cell->value.message = texts.added;
  } else {
    cell->value.message = fill_placeholder(texts.failed, "{error}", added.error());
  }
  cell->value.message_at = at;
}

asio::awaitable<void> add_firewall_rule(std::shared_ptr<PlatformServices> platform, SharedPtr<FirewallState> cell,
                                        std::shared_ptr<RepaintSignal> repaint, AddTexts texts,
                                        std::shared_ptr<runtime::Runtime> runtime, runtime::Clock* clock) {
  auto adding = runtime::run_blocking([platform] { return platform->add_firewall_rule(); });
  const auto added = co_await std::move(adding);
  keep_added(cell, added, texts, clock->now());
  if (repaint) repaint->request();
  (void)runtime;  // keeps the clock it owns alive until here
}

}  // namespace

void start_firewall_check(GuiApp& app) {
  if (!app.services.platform) {
    keep_probe(app.firewall_cell, FirewallProbe{});
    return;
  }
  if (!app.services.runtime) {
    keep_probe(app.firewall_cell, app.services.platform->probe_firewall());
    return;
  }
  app.firewall_check = app.services.runtime->spawn(
      check_firewall(app.services.platform, app.firewall_cell, app.services.repaint));
}

void start_firewall_add(GuiApp& app) {
  {
    std::lock_guard lock(app.firewall_cell->mutex);
    app.firewall_cell->value.busy = true;
    app.firewall_cell->value.message.reset();
  }
  // The texts in the language of now (the catalogues are the GUI thread's).
  AddTexts texts{tr("firewall.added"), tr("firewall.add_failed")};
  if (!app.services.platform || !app.services.runtime) {
    const auto added = app.services.platform ? app.services.platform->add_firewall_rule()
                                             : std::expected<void, std::string>(std::unexpected(std::string("no platform services")));
    keep_added(app.firewall_cell, added, texts, app.services.clock().now());
    return;
  }
  app.firewall_add = app.services.runtime->spawn(add_firewall_rule(app.services.platform, app.firewall_cell,
                                                                   app.services.repaint, std::move(texts),
                                                                   app.services.runtime, &app.services.clock()));
}

}  // namespace nilvo::gui
