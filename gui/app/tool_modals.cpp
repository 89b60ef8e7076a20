/*
 * Draws four closable tool dialogs, one step function for each, called every frame and returning
 * at once while its dialog is closed. A step gathers this frame's values, taking shared state as
 * copies under a short lock, and then hands them to a content callback inside show_modal. A dialog
 * closes either through show_modal's result or through a flag the callback changes, and the step
 * then resets its open state. The speed test step also keeps progress between frames in the app's
 * fields. Two helpers turn plan limits and connection state into display text.
 */
#include "gui/app/tool_modals.hpp"

#include "core/plan.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/modal_host.hpp"
#include "gui/app/peer_speedtest.hpp"
#include "gui/toolkit/modal.hpp"

#include <algorithm>
#include <cstdint>

namespace nilvo::gui {

// An engaged limits value wins even when a plan is given too. Without either, the result is
// nullopt and not an empty string.
std::optional<std::string> plan_limit_text(const std::optional<signal::PlanCell>& limits,
                                           const std::optional<std::string>& plan) {
  if (limits) {
    if (limits->max_bytes == 0) return tr("plan.unlimited");
    // The clamp comes before the cast: a max_bytes of 2^63 or more would otherwise turn into a
    // negative size.
    return format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(limits->max_bytes, INT64_MAX)));
  }
  if (!plan) return std::nullopt;
  return std::string(core::plan_tier(*plan) == 0 ? "500 MB" : "unlimited");
}

// The order of the tests decides: LAN hides the relay, and both hide the link kind. The IPv6
// suffix is added to whichever was chosen, but only in phase 2. With lan 1, relayed 1 and ipv6 1
// the badge is the LAN text plus the suffix; an ipv6 of 2 has bit 0 clear and adds nothing.
std::string path_badge(std::uint8_t phase, std::uint8_t relayed, std::uint8_t lan, std::uint8_t link_kind,
                       std::uint8_t ipv6) {
  if (phase != 2) return tr("statusbar.net_idle");
  const char* key = lan ? "statusbar.net_lan"
                    : relayed ? "statusbar.net_relay"
                    : link_kind == 0 ? "statusbar.net_pending"
                    : link_kind == 1 ? "statusbar.net_quic"
                                     : "statusbar.net_https";
  std::string text = tr(key);
  if ((ipv6 & 1) != 0) text += " \xC2\xB7 IPv6";
  return text;
}

void speedtest_modal_step(GuiApp& app, Frame& frame) {
  if (app.speedtest_modal == 2) return;
  sync_peer_speedtest(app);
  PeerSpeedtest& test = *app.peer_speedtest;
  // Without a session role the selected tab decides the side; once there is one, role 0 is the
  // host.
  const bool host_side = app.session_role == kNoRole ? app.selected_tab == Page::Send : app.session_role == 0;
  const bool running = test.running.load();
  // Latched, so that after the test stops a later frame can tell a finished run from one that has
  // not begun.
  if (running) app.speedtest_seen_running = true;
  PeerSpeedtestDialog in;
  // State 1 shows the stored result. In state 0 a result counts only when the test was seen
  // running, runs no longer, and last_result differs from the baseline. With baseline 0 and
  // last_result 5000, this frame stores 5000 and moves to state 1, so in.finished below is already
  // true.
  if (app.speedtest_modal == 1) {
    in.rate_bps = app.speedtest_modal_value;
  } else if (running || !app.speedtest_seen_running || test.last_result.load() == app.speedtest_baseline) {
    in.rate_bps = running ? app.speed_ewma : 0;
  } else {
    app.speedtest_modal_value = static_cast<double>(test.last_result.load());
    app.speedtest_modal = 1;
    in.rate_bps = app.speedtest_modal_value;
  }
  in.first_name = test.texts[0]->copy();
  in.first_detail = app.speedtest_modal_text;
  in.second_name = test.texts[1]->copy();
  in.second_detail = test.texts[2]->copy();
  in.finished = app.speedtest_modal == 1;
  in.started = running;
  in.first_is_host = host_side;
  // The comparison is strict: exactly 6 s after opening is not yet overdue.
  in.overdue = app.speedtest_modal == 0 && !app.speedtest_seen_running &&
               frame.input.now - app.speedtest_opened_at > kSpeedtestOverdue;
  in.ping_ms = peer_link_rtt(app);
  in.escape = escape_pressed(app);
  bool close = false;
  const bool closed = show_modal(app, {"speedtest", "speedtest.title", toolkit::kDimLight, true},
                                 [&] {
                                   if (app.modal_contents.speedtest) app.modal_contents.speedtest(in, close);
                                 });
  if (closed || close) {
    // Must come before the state is set to 2, since it tests for 0 to tell an unfinished test from
    // one whose result is shown.
    if (app.speedtest_modal == 0 && running) stop_peer_speedtest(app);
    app.speedtest_modal_text.reset();
    app.speedtest_modal = 2;
    return;
  }
  // Reached only while the dialog stays open, so closing it ends this step's repaint requests.
  frame.output.request_repaint(std::chrono::milliseconds(100));
}

void account_modal_step(GuiApp& app, Frame&) {
  if (!app.account_modal_open) return;
  std::optional<std::string> display, plan;
  {
    // The lock covers only the copies and is released before the dialog is drawn.
    std::lock_guard lock(app.account_state->mutex);
    display = app.account_state->value.display;
    plan = app.account_state->value.plan;
  }
  const auto limit = plan_limit_text(signal::session_cell_get(), plan);
  bool open = true;
  const bool closed = show_modal(app, {"account", "cloud.account_title", toolkit::kDimLight, true},
                                 [&] {
                                   if (app.modal_contents.account_usage) app.modal_contents.account_usage(app, display, limit, open);
                                 });
  if (closed || !open) app.account_modal_open = false;
}

void firewall_modal_step(GuiApp& app, Frame&) {
  if (!app.show_firewall_window) return;
  std::optional<std::string> message;
  bool on = false, rule = false, busy = false;
  {
    std::lock_guard lock(app.firewall_cell->mutex);
    message = app.firewall_cell->value.message;
    on = app.firewall_cell->value.enabled;
    rule = app.firewall_cell->value.rule_present;
    busy = app.firewall_cell->value.busy;
  }
  bool open = true;
  const bool closed = show_modal(app, {"firewall", "firewall.modal_title", toolkit::kDimLight, true},
                                 [&] {
                                   // The message is this frame's own copy, so moving it out leaves
                                   // the shared cell untouched.
                                   if (app.modal_contents.firewall) app.modal_contents.firewall(app, std::move(message), on, rule, busy, open);
                                 });
  if (closed || !open) app.show_firewall_window = false;
}

void connection_modal_step(GuiApp& app, Frame&) {
  if (!app.connection_modal_open) return;
  // Called before the lock below because it takes the same mutex itself; std::mutex is not
  // recursive, so calling it inside that block would deadlock.
  const bool busy = transfer_busy(*app.transfer_shared);
  std::uint8_t phase = 0, relayed = 0, lan = 0, link_kind = 0, ipv6 = 0;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    const auto& s = app.transfer_shared->value;
    phase = s.phase;
    relayed = s.relayed;
    lan = s.lan;
    link_kind = s.link_kind;
    ipv6 = s.ipv6;
  }
  const std::string badge = path_badge(phase, relayed, lan, link_kind, ipv6);
  bool open = true;
  const bool closed = show_modal(app, {"connection", "settings.sec_connection", toolkit::kDimLight, true},
                                 [&] {
                                   if (app.modal_contents.connection) app.modal_contents.connection(badge, busy, app.settings.transport, open);
                                 });
  if (closed || !open) app.connection_modal_open = false;
}

}  // namespace nilvo::gui
