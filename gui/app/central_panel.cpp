/*
 * Lays out the central area in three layers from top to bottom: the firewall banner, the page head
 * and the page body. Plain functions of the state decide what each layer shows, and the drawing
 * code follows their answers and leaves the page contents to the app's hooks, skipping a hook that
 * isn't set. State shared with other tasks is copied under its lock before drawing, so no lock is
 * held while widgets or hooks run.
 */
#include "gui/app/central_panel.hpp"

#include "gui/toolkit/framed.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/layout.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace nilvo::gui {

using std::chrono::milliseconds;

FirewallBanner firewall_banner(const FirewallState& state, runtime::SteadyTime now) {
  FirewallBanner b;
  // The order below ranks the cases: busy, then the prompt, then a message. A message that arrives
  // while the prompt is due stays hidden until the prompt is dismissed or the rule is present.
  const bool show_prompt = state.checked && state.enabled && !state.rule_present && !state.busy && !state.dismissed;
  if (state.busy) {
    b.kind = BannerKind::Adding;
  } else if (show_prompt) {
    b.kind = BannerKind::Prompt;
  } else if (state.message) {
    // A message without a time never expires, and one exactly at the limit is still shown.
    if (state.message_at && now - *state.message_at > kFirewallMessageLife) {
      // The kind stays None, so nothing is drawn in this frame; removing the message is left to
      // the caller, which owns the lock.
      b.expired = true;
    } else {
      b.kind = BannerKind::Message;
      b.message = *state.message;
    }
  }
  return b;
}

PageBody page_body(const GuiApp& app) {
  // The order is the precedence if several overlay flags are set at once. page_head also tests the
  // start overlay first, so head and body agree.
  if (app.overlay_start) return PageBody::Start;
  if (app.overlay_settings) return PageBody::Settings;
  if (app.overlay_activity) return PageBody::Activity;
  if (app.overlay_speedtest) return PageBody::Speedtest;
  if (app.overlay_contacts) return PageBody::Contacts;
  return PageBody::Transfer;
}

PageHead page_head(const GuiApp& app) {
  if (app.overlay_start) return PageHead::None;
  if (!any_overlay(app)) {
    if (app.selected_tab == Page::Send || app.selected_tab == Page::Receive) return PageHead::LanHeader;
    // What remains for the title is the Cloud tab and every overlay other than the start page.
    if (app.selected_tab == Page::Connections) return PageHead::None;
  }
  return PageHead::Title;
}

std::optional<std::size_t> speedtest_shown(bool running, std::uint8_t phase, std::optional<std::size_t> selected,
                                           std::size_t history_size) {
  if (running) return std::nullopt;
  // An index past the end is ignored, not clamped: with 3 runs, a selection of 3 falls through to
  // the phase test, which picks run 0 or nothing.
  if (selected && *selected < history_size) return selected;
  if (phase == 5 && history_size > 0) return std::size_t{0};
  return std::nullopt;
}

namespace {

constexpr ImGuiWindowFlags kAreaFlags = ImGuiWindowFlags_NoBackground;

// The layout adds its item spacing after the dummy, so that is subtracted: with a spacing of 4,
// gap(10) makes a dummy of 6 and moves the cursor by 10. The lower bound keeps the height from
// going negative when the spacing is larger.
void gap(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

// The strip while a firewall exception is being added.
void firewall_adding_strip() {
  toolkit::spinner(7);
  ImGui::SameLine();
  toolkit::label(tr("firewall.adding"), toolkit::kBodySize);
}

// The offer to add the exception: Add and Dismiss, each reported back.
void firewall_prompt_strip(bool& add, bool& dismiss) {
  ImGui::AlignTextToFramePadding();  // level with the buttons beside it
  ImGui::PushStyleColor(ImGuiCol_Text, kFirewallPromptAmber.vec4());
  toolkit::label(tr("firewall.prompt"), toolkit::kBodySize);
  ImGui::PopStyleColor();
  // The buttons follow on the same line while they fit, else below (a narrow window, a long text).
  const std::string add_text = tr("firewall.add_button"), dismiss_text = tr("common.dismiss");
  // A button is as wide as its text plus the frame padding on both sides; the test below asks for
  // room for both buttons and the spacing between them, so the pair is never split.
  const float pad = 2 * ImGui::GetStyle().FramePadding.x;
  (void)toolkit::same_line_if_fits(toolkit::text_width(add_text) + pad + ImGui::GetStyle().ItemSpacing.x +
                                   toolkit::text_width(dismiss_text) + pad);
  add = toolkit::button(add_text);
  ImGui::SameLine();
  dismiss = toolkit::button(dismiss_text);
}

void firewall_banner_row(GuiApp& app, Frame& frame) {
  FirewallState copy;
  {
    // Held only for the copy, since the state may be written by another task while the banner is
    // drawn.
    std::lock_guard lock(app.firewall_cell->mutex);
    copy = app.firewall_cell->value;
  }
  const FirewallBanner banner = firewall_banner(copy, frame.input.now);
  if (banner.expired) {
    // The lock was released after the copy, so the message may have been replaced by a newer one
    // in the meantime.
    std::lock_guard lock(app.firewall_cell->mutex);
    auto& f = app.firewall_cell->value;
    // Taken out only when it is still the message that expired.
    if (f.message == copy.message && f.message_at == copy.message_at) {
      f.message.reset();
      f.message_at.reset();
    }
  }
  bool add = false, dismiss = false;
  switch (banner.kind) {
    // Returning here also skips the gap below, so an empty banner takes no height.
    case BannerKind::None: return;
    case BannerKind::Adding: firewall_adding_strip(); break;
    case BannerKind::Prompt: firewall_prompt_strip(add, dismiss); break;
    case BannerKind::Message:
      toolkit::label(banner.message, toolkit::kBodySize);
      // Without this, a window that gets no input would never redraw and the message would stay
      // past its time.
      frame.output.request_repaint(milliseconds(1000));
      break;
  }
  gap(6);
  if (add && app.hooks.start_firewall_add) app.hooks.start_firewall_add(app);
  if (dismiss) {
    // Only this one field is written back; storing the whole copy would overwrite whatever changed
    // since it was taken.
    std::lock_guard lock(app.firewall_cell->mutex);
    app.firewall_cell->value.dismissed = true;
  }
}

// The speed-test page's card frame: margin 12, corner radius 8, the window fill, the
// non-interactive stroke and a soft shadow.
template <class Body>
void card_frame(GuiApp& app, const char* id, Body&& body) {
  const auto& palette = app.toolkit.palette;
  const FrameStyle style{12, 8, palette.window_fill, palette.noninteractive.bg_stroke,
                         toolkit::Shadow{ImVec2(0, 1), 5, 0, toolkit::Rgba{0, 0, 0, 14}}};
  // The id keeps controls with equal labels in different cards apart.
  ImGui::PushID(id);
  (void)framed(style, std::forward<Body>(body));
  ImGui::PopID();
}

// True only once for each task: the finished handle is reset, and an empty one yields false
// afterwards.
bool task_finished(std::optional<runtime::Task<void>>& task) {
  if (task && task->is_finished()) {
    task.reset();
    return true;
  }
  return false;
}

void speedtest_page(GuiApp& app, Frame& frame) {
  SpeedtestComposition view;
  const auto& job = app.speedtest_page.job;
  // One snapshot serves the whole frame, so the running flag, the stage and the views can't
  // disagree.
  view.run = job->control.snapshot();
  view.running = speedtest_phase_running(view.run.stage);
  if (view.running) {
    frame.output.request_repaint(milliseconds(120));
  } else {
    (void)task_finished(app.speedtest_task);
  }
  {
    // The history has a mutex of its own; copying it lets the hooks below draw without holding
    // that lock.
    std::lock_guard lock(job->history_mu);
    view.history.assign(job->history.begin(), job->history.end());
  }
  // Computed against the size of the copy, so the index it returns is valid in view.history for
  // this frame even if the job adds a run meanwhile.
  view.shown = speedtest_shown(view.running, view.run.stage, app.speedtest_page.selected_run, view.history.size());
  if (app.hooks.speedtest_run_view) app.hooks.speedtest_run_view(app, view);
  // The call comes first because it drops a finished handle; a handle that is still there
  // afterwards belongs to a running benchmark.
  if (!task_finished(app.bench_task_handle) && app.bench_task_handle) {
    view.bench_running = true;
    frame.output.request_repaint(milliseconds(120));
  }
  gap(8);
  card_frame(app, "bench", [&] {
    if (app.hooks.bench_view) app.hooks.bench_view(app, view);
  });
  if (!view.history.empty()) {
    gap(8);
    card_frame(app, "history", [&] {
      if (app.hooks.speedtest_history_view) app.hooks.speedtest_history_view(app, view);
    });
  }
}

void start_page_area(GuiApp& app) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float row = ImGui::GetFrameHeight();
  // Keeps one row free for the footer: with 500 available, a row of 20 and a spacing of 4, the
  // page gets 476. In a tiny window the height stops at 0, as a negative one would have another
  // meaning for the child.
  const float height = std::max(0.0f, ImGui::GetContentRegionAvail().y - row - style.ItemSpacing.y);
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
  ImGui::BeginChild("##start-page", ImVec2(0, height), false, kAreaFlags);
  if (app.hooks.start_page) app.hooks.start_page(app, transfer_busy(*app.transfer_shared), height);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  // The footer row: the startup check box.
  if (app.hooks.start_page_footer) app.hooks.start_page_footer(app);
}

// Tab while the keyboard focus is on no control the toolkit's tab ring knows (another panel has
// it, or none) moves the focus to the page area's first field; from a control the ring moves it
// on in drawing order.
void take_tab_focus(GuiApp& app, const Frame& frame) {
  if (frame.modal_open || !app.toolkit.keys.pressed(toolkit::Key::Tab) || app.toolkit.tab_ring.moved) return;
  // A non-zero active id means that a control is in use, for example a text field being edited,
  // and a focused child window already has the keyboard; in both cases the focus stays where it
  // is.
  if (ImGui::GetActiveID() != 0 || ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows)) return;
  ImGui::SetWindowFocus();
  // This targets the next widget submitted, so the function has to be called after BeginChild and
  // before the page draws its first control.
  ImGui::SetKeyboardFocusHere();
}

void page_body_area(GuiApp& app, Frame& frame, PageBody body) {
  switch (body) {
    case PageBody::Start: start_page_area(app); return;
    case PageBody::Settings: {
      // The section list at the left (176 points, narrower in a narrow window, a separator line),
      // the page beside it.
      ImGui::BeginChild("##settings-sections", ImVec2(settings_list_width(ImGui::GetContentRegionAvail().x), 0), false,
                        kAreaFlags);
      if (app.hooks.settings_sections) app.hooks.settings_sections(app, frame);
      ImGui::EndChild();
      // These return the rectangle of the last item, here the child just ended, so they must be
      // read before anything else is submitted.
      const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      // Drawn into the parent's list along the child's right edge, so the line doesn't scroll with
      // the sections.
      ImGui::GetWindowDrawList()->AddLine(ImVec2(b.x, a.y), ImVec2(b.x, b.y),
                                          app.toolkit.palette.noninteractive.bg_stroke.color.u32());
      ImGui::SameLine();
      // A size of zero takes all the space left beside the list.
      ImGui::BeginChild("##settings-page", ImVec2(0, 0), false, kAreaFlags);
      take_tab_focus(app, frame);
      if (app.hooks.settings_page) app.hooks.settings_page(app, frame);
      ImGui::EndChild();
      return;
    }
    case PageBody::Activity:
      ImGui::BeginChild("##activity", ImVec2(0, 0), false, kAreaFlags);
      take_tab_focus(app, frame);
      if (app.hooks.activity_page) app.hooks.activity_page(app);
      ImGui::EndChild();
      return;
    // Drawn straight into the panel, without a child window or the Tab handling of the scrolling
    // pages.
    case PageBody::Speedtest: speedtest_page(app, frame); return;
    case PageBody::Contacts:  // the chat view manages its own scrolling
      if (app.hooks.contacts_page) app.hooks.contacts_page(app, frame);
      return;
    case PageBody::Transfer:
      ImGui::BeginChild("##transfer", ImVec2(0, 0), false, kAreaFlags);
      take_tab_focus(app, frame);
      if ((app.selected_tab == Page::Send || app.selected_tab == Page::Receive) && app.hooks.transfer_page) {
        app.hooks.transfer_page(app, frame.busy);
      }
      // The notices come before the storage or cloud page, so they appear above it inside the same
      // scroll area.
      if ((app.selected_tab == Page::Connections || app.selected_tab == Page::Cloud) && app.hooks.tab_notices) {
        app.hooks.tab_notices(app);
      }
      if (app.selected_tab == Page::Connections && app.hooks.storage_page) app.hooks.storage_page(app, frame);
      if (app.selected_tab == Page::Cloud && app.hooks.cloud_page) app.hooks.cloud_page(app, frame);
      ImGui::EndChild();
      return;
  }
}

}  // namespace

void central_panel(GuiApp& app, Frame& frame) {
  // The banner goes first because the head and body are laid out in whatever height it leaves.
  firewall_banner_row(app, frame);
  switch (page_head(app)) {
    case PageHead::LanHeader:
      // The Send and Receive tabs head their page themselves, above its scroll area.
      if (app.hooks.lan_page) app.hooks.lan_page(app, frame.busy);
      break;
    case PageHead::Title:
      gap(4);
      toolkit::label(page_title(app), 26);
      gap(10);
      break;
    case PageHead::None: break;
  }
  page_body_area(app, frame, page_body(app));
}

}  // namespace nilvo::gui
