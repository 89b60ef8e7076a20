/*
 * Probes the platform's firewall and adds or removes this program's rule, keeping the outcome in
 * the mutex-guarded firewall cell. With a runtime, the platform call runs on the blocking pool
 * while a coroutine waits, then writes the cell and asks for a repaint; without one, the call runs
 * in place before the start function returns. Both ways end in keep_probe or keep_change, which
 * also pass the port on to the agent, so the cell and the listening port change together.
 */
#include "gui/app/firewall_tasks.hpp"

#include "agent/base/listen_port.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "runtime/blocking_pool.hpp"

namespace nilvo::gui {

namespace asio = boost::asio;

namespace {

// While the exception is there, this program's listening sockets take the port it opens.
void follow_exception(const FirewallState& state) {
  // With port 5000 in the state, 5000 goes out while both flags are set, and 0 once the rule is
  // removed or the firewall is found disabled. Callers hold the cell's mutex.
  agent::set_peer_listen_port(state.enabled && state.rule_present ? state.port : 0);
}

// Leaves busy and message alone, so a check that ends during a change does not clear that change's
// progress or text.
void keep_probe(const SharedPtr<FirewallState>& cell, const FirewallProbe& probe) {
  std::lock_guard lock(cell->mutex);
  cell->value.checked = probe.probed;
  cell->value.enabled = probe.enabled;
  cell->value.rule_present = probe.rule_present;
  cell->value.firewall = probe.firewall;
  cell->value.port = probe.port;
  follow_exception(cell->value);
}

// The start-up check's task.
asio::awaitable<void> firewall_rule_state(std::shared_ptr<PlatformServices> platform, SharedPtr<FirewallState> cell,
                                          std::shared_ptr<RepaintSignal> repaint) {
  // The lambda holds its own share of the platform, which therefore outlives the call on the pool
  // thread.
  auto probing = runtime::run_blocking([platform] { return platform->probe_firewall(); });
  const FirewallProbe probe = co_await std::move(probing);
  keep_probe(cell, probe);
  if (repaint) repaint->request();
}

// The outcome's texts, in the language of the moment the change was asked for.
struct ChangeTexts {
  std::string done, failed;
};

// A failure leaves rule_present and the agent's port as they were: after a failed removal the rule
// still counts as present. busy is cleared either way.
void keep_change(const SharedPtr<FirewallState>& cell, bool add, const std::expected<void, std::string>& changed,
                 const ChangeTexts& texts, runtime::SteadyTime at) {
  std::lock_guard lock(cell->mutex);
  cell->value.busy = false;
  if (changed) {
    cell->value.rule_present = add;
    cell->value.message = texts.done;
    follow_exception(cell->value);
  } else {
    cell->value.message = fill_placeholder(texts.failed, "{error}", changed.error());
  }
  // Only the add's notice goes away by itself (the card's five seconds).
  if (add) cell->value.message_at = at;
}

std::expected<void, std::string> change_rule(PlatformServices& platform, bool add) {
  return add ? platform.add_firewall_rule() : platform.remove_firewall_rule();
}

// One change's task: the platform's add or removal on the blocking pool, then its outcome kept.
struct ChangeRun {
  std::shared_ptr<PlatformServices> platform;
  SharedPtr<FirewallState> cell;
  std::shared_ptr<RepaintSignal> repaint;
  ChangeTexts texts;
  std::shared_ptr<runtime::Runtime> runtime;  // keeps the clock it owns alive until the end
  runtime::Clock* clock;
};

asio::awaitable<void> change_firewall_rule(ChangeRun run, bool add) {
  auto changing = runtime::run_blocking([platform = run.platform, add] { return change_rule(*platform, add); });
  const auto changed = co_await std::move(changing);
  // The clock is read after the wait, so the notice's age counts from the outcome: an add that
  // takes 12 s still gets its full five seconds on screen.
  keep_change(run.cell, add, changed, run.texts, run.clock->now());
  if (run.repaint) run.repaint->request();
}

asio::awaitable<void> add_firewall_rules(ChangeRun run) { return change_firewall_rule(std::move(run), true); }
asio::awaitable<void> remove_firewall_rules(ChangeRun run) { return change_firewall_rule(std::move(run), false); }

void start_firewall_change(GuiApp& app, bool add) {
  {
    // The lock ends with this block because keep_change takes the same mutex on the in-place path
    // below. Setting busy here, before the task is spawned, lets the next frame see it at once.
    std::lock_guard lock(app.firewall_cell->mutex);
    app.firewall_cell->value.busy = true;
    app.firewall_cell->value.message.reset();
  }
  // The texts in the language of now (the catalogues are the GUI thread's).
  ChangeTexts texts = add ? ChangeTexts{tr("firewall.added"), tr("firewall.add_failed")}
                          : ChangeTexts{tr("firewall.removed"), tr("firewall.remove_failed")};
  // Without a platform the change becomes an ordinary error, so keep_change still clears busy and
  // shows the failure text.
  if (!app.services.platform || !app.services.runtime) {
    const auto changed = app.services.platform
                             ? change_rule(*app.services.platform, add)
                             : std::expected<void, std::string>(std::unexpected(std::string("no platform services")));
    keep_change(app.firewall_cell, add, changed, texts, app.services.clock().now());
    return;
  }
  ChangeRun run{app.services.platform, app.firewall_cell, app.services.repaint, std::move(texts),
                app.services.runtime, &app.services.clock()};
  // A removal's handle is kept in firewall_add too.
  app.firewall_add = app.services.runtime->spawn(add ? add_firewall_rules(std::move(run))
                                                     : remove_firewall_rules(std::move(run)));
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
      firewall_rule_state(app.services.platform, app.firewall_cell, app.services.repaint));
}

void start_firewall_add(GuiApp& app) { start_firewall_change(app, true); }

void start_firewall_remove(GuiApp& app) { start_firewall_change(app, false); }

}  // namespace nilvo::gui
