#include "gui/app/frame.hpp"
#include "gui/app/i18n.hpp"

#include "transport/tls_policy.hpp"
#include "gui/app/cards.hpp"
#include "gui/app/drops.hpp"
#include "gui/app/frame_modals.hpp"
#include "gui/app/layout.hpp"
#include "gui/app/chat_events.hpp"
#include "gui/app/offers.hpp"
#include "gui/app/send_queue.hpp"
#include "gui/app/shortcuts.hpp"
#include "gui/app/tag_claim.hpp"
#include "gui/app/tag_service.hpp"
#include "gui/app/profile_reset.hpp"
#include "gui/app/profile_switch.hpp"
#include "gui/app/sas_modal.hpp"
#include "gui/app/settings_mirror.hpp"
#include "gui/app/shortcuts.hpp"
#include "gui/app/update_notices.hpp"
#include "gui/app/update_tasks.hpp"
#include "gui/app/upkeep.hpp"
#include "gui/app/theme.hpp"
#include "gui/app/tool_modals.hpp"
#include "gui/app/window_fit.hpp"
#include "gui/app/window_settle.hpp"
#include "gui/toolkit/modal.hpp"
#include "gui/toolkit/text_field.hpp"

#include <cmath>

#include "runtime/blocking_pool.hpp"

namespace nilvo::gui {

namespace {

// Step 3: the hardware benchmark's hand-off.
void hw_bench_step(GuiApp& app, Frame&) {
  BenchOutcome news;
  {
    std::lock_guard lock(app.speedtest_page.bench_outcome->mutex);
    news = std::exchange(app.speedtest_page.bench_outcome->value, BenchOutcome{});
  }
  if (news.error) app.speedtest_page.bench_error = std::move(news.error);
  if (news.result) {
    // The cipher rates move only when the result measured ChaCha20-Poly1305 too: to the two
    // rates when both are finite and above 0, else to none (a rate stored as null included).
    if (news.result->is_object() && news.result->contains("crypto_chacha_bps")) {
      const auto rate = [&](const char* key) {
        const auto it = news.result->find(key);
        return it != news.result->end() && it->is_number() ? it->get<double>() : std::nan("");
      };
      transport::set_crypto_throughputs(rate("crypto_bps"), rate("crypto_chacha_bps"));
    }
    app.speedtest_page.bench_report = std::move(news.result);
    app.speedtest_page.bench_error.reset();
  }
}

// Step 5: whether a modal shows or is about to show in this frame.
void modal_open_step(GuiApp& app, Frame& frame) {
  frame.modal_open = app.reset_profile_confirm_open || app.stop_confirm_open || app.show_firewall_window ||
                     app.diagnostics_clear_open || app.connection_modal_open || app.account_modal_open ||
                     app.security_level == 3 || claim_modal_wanted(app) || app.pending_handoff.has_value();
  if (!frame.modal_open) frame.modal_open = app.speedtest_modal != 2 || !app.incoming_offers.empty();
  if (!frame.modal_open) {
    std::lock_guard lock(app.sas_queue->mutex);
    frame.modal_open = !app.sas_queue->value.empty();
  }
}

// After the last of the frame's modals: while one was drawn it takes every key, and nothing
// drawn behind it (the cards, the panels, the pages) sees the frame's key events. The shell's
// page shortcuts wait on their own while a modal shows (shortcuts_step).
void modal_keys_step(GuiApp& app, Frame&) {
  if (app.toolkit.modal_drawn) app.toolkit.withhold_keys();
}

// Before the panels: the busy flag the pages receive.
void busy_step(GuiApp& app, Frame& frame) { frame.busy = transfer_busy(*app.transfer_shared); }

// The frame's order: the steps run from the first row to the last, each under its name.
constexpr NamedStep kSteps[] = {
    {"profile_switch", profile_switch_step},
    {"window_fit", window_fit_step},
    {"hw_bench", hw_bench_step},
    {"flash", flash_step},
    {"modal_open", modal_open_step},
    {"security_modal", security_modal_step},
    {"sas_modal", sas_modal_step},
    {"offer_modal", offer_modal_step},
    {"stop_confirm", stop_confirm_step},
    {"reset_confirm", reset_confirm_step},
    {"diagnostics_confirm", diagnostics_confirm_step},
    {"speedtest_modal", speedtest_modal_step},
    {"account_modal", account_modal_step},
    {"firewall_modal", firewall_modal_step},
    {"connection_modal", connection_modal_step},
    {"tag_service", tag_service_step},
    {"tag_claim", tag_claim_step},
    {"modal_keys", modal_keys_step},
    {"file_offers", file_offers_step},
    {"chat_events", chat_events_step},
    {"settings_save", autosave_settings},  // the settings save of chat and contact events
    {"cards", cards_step},
    {"upkeep", upkeep_step},
    {"update_notices", update_notices_step},
    {"update_install", update_install_step},  // a started installer closes the window
    {"queued_send", queued_send_step},
    {"dropped_files", dropped_files_step},
    {"theme", theme_step},
    {"drop_hint", drop_hint_step},
    {"busy", busy_step},
    {"panels", bottom_and_side_panels_step},
    {"shortcuts", shortcuts_step},
    {"central_panel", central_panel_step},
    {"repaint_pacing", repaint_pacing_step},
};

}  // namespace

std::span<const NamedStep> frame_steps() { return kSteps; }

namespace {

boost::asio::awaitable<void> notification_job(std::shared_ptr<PlatformServices> platform, std::string title,
                                              std::string body) {
  auto showing = runtime::run_blocking([platform, title = std::move(title), body = std::move(body)] {
    return platform->show_notification(title, body);
  });
  // A desktop without a notification service shows none; the card in the window remains.
  (void)co_await std::move(showing);
}

}  // namespace

void run_platform_actions(GuiApp& app, const std::vector<PlatformAction>& actions) {
  auto& jobs = app.platform_jobs;
  std::erase_if(jobs, [](const runtime::Task<void>& t) { return t.is_finished(); });
  for (const auto& action : actions) {
    const auto* note = std::get_if<ShowNotification>(&action);
    if (note == nullptr || !app.services.platform) continue;
    if (app.services.runtime) {
      jobs.push_back(app.services.runtime->spawn(notification_job(app.services.platform, note->title, note->body)));
    } else {
      (void)app.services.platform->show_notification(note->title, note->body);
    }
  }
}

void frame_update(GuiApp& app, Frame& frame) {
  for (const auto& step : kSteps) step.run(app, frame);
}

FrameOutput FrameDriver::run(GuiApp& app, const FrameInput& input) {
  FrameOutput out;
  ImGuiIO& io = ImGui::GetIO();
  const float ppp = std::max(input.viewport.pixels_per_point, 0.1f);
  if (input.viewport.inner_size) io.DisplaySize = *input.viewport.inner_size;
  io.DisplayFramebufferScale = ImVec2(ppp, ppp);
  double dt = 1.0 / 60.0;
  if (last_) dt = std::chrono::duration<double>(input.now - *last_).count();
  last_ = input.now;
  io.DeltaTime = static_cast<float>(std::max(dt, 1e-4));

  io.MousePos = input.pointer.pos ? *input.pointer.pos : ImVec2(-FLT_MAX, -FLT_MAX);
  for (int b = 0; b < 3; ++b) {
    const bool tapped = input.pointer.pressed[b] && !input.pointer.down[b];
    io.MouseDown[b] = input.pointer.down[b] || input.pointer.pressed[b];
    // A press released before this frame: the release goes into a frame of its own.
    if (tapped) out.request_repaint(std::chrono::milliseconds(0));
  }
  io.MouseWheel = input.pointer.wheel;
  io.MouseWheelH = input.pointer.wheel_h;

  keys_.apply(input.keys);
  for (int k = 0; k < toolkit::kKeyCodeLimit; ++k) io.KeysDown[k] = keys_.down_this_frame(k);
  io.KeyShift = (keys_.mods() & toolkit::ModShift) != 0;
  io.KeyCtrl = (keys_.mods() & toolkit::ModControl) != 0;
  io.KeyAlt = (keys_.mods() & toolkit::ModAlt) != 0;
  io.KeySuper = (keys_.mods() & toolkit::ModSuper) != 0;
  // Enter presses the item the keyboard focused, as Space does (outside a text field, where it
  // ends the entry).
  const bool enter = keys_.down_this_frame(static_cast<int>(toolkit::Key::Enter)) ||
                     keys_.down_this_frame(static_cast<int>(toolkit::Key::KeypadEnter));
  if (enter && !io.WantTextInput) io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
  if (input.focused != focused_) {
    io.AddFocusEvent(input.focused);
    focused_ = input.focused;
  }

  toolkit::KeyLog log;
  for (const auto& e : input.keys) log.push(e);
  app.toolkit.begin_frame(std::move(log));
  toolkit::install(&app.toolkit);
  if (toolkit::feed_typed_text(io, app.toolkit, input.text, held_text_)) out.request_repaint(std::chrono::milliseconds(0));
  app.toolkit.field_refusal = tr("field.cannot_hold");
  io.FontDefault = app.toolkit.fonts.body();

  note_popups_before_frame();
  // A modal shown in the last frame keeps the keyboard: ImGui's navigation of this frame's keys
  // (run by NewFrame) stays inside it.
  toolkit::hold_modal_focus();
  ImGui::NewFrame();
  Frame frame{input, out};
  frame_update(app, frame);
  app.toolkit.end_frame();
  ImGui::Render();

  if (keys_.release_pending()) out.request_repaint(std::chrono::milliseconds(0));
  // Buttons and menu items act on the release, after the parts of the frame drawn before them:
  // what a release did (a dialog a menu entry opened) is drawn in a frame of its own.
  for (int b = 0; b < 3; ++b) {
    if (io.MouseReleased[b]) out.request_repaint(std::chrono::milliseconds(0));
  }
  // A window that appeared is shown (at its size) from the next frame on: that frame now, a few
  // in a row at most (a window ImGui kept hidden would not make the loop draw without pause).
  if (!windows_settling()) {
    settle_frames_ = 0;
  } else if (settle_frames_ < kSettleFrames) {
    ++settle_frames_;
    out.request_repaint(std::chrono::milliseconds(0));
  }
  keys_.end_frame();
  if (app.toolkit.repaint) out.request_repaint(*app.toolkit.repaint);
  ++frames_;
  return out;
}

}  // namespace nilvo::gui
