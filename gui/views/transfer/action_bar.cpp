/*
 * Decides which controls the transfer bar shows and enables, then draws them and acts on clicks.
 * Each frame transfer_action_bar asks action_bar_model for a plain model computed from the app
 * state, and the drawing code reads that instead of deciding again. Clicks write back to the app:
 * they start a session, raise the stop confirmation, change lan_request or ask for a speed test.
 * Phase and file rows are shared with other code, so they are read under their mutexes, and the
 * speed test flags are atomics.
 */
#include "gui/views/transfer/action_bar.hpp"

#include "agent/recv/receiver_session.hpp"
#include "core/code.hpp"
#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/layout.hpp"
#include "gui/app/peer_speedtest.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/transfer/session.hpp"
#include "gui/views/transfer/tag_send.hpp"

#include <imgui.h>

namespace nilvo::gui {

namespace {

// The null test comes first because send_list is dereferenced to build the catalog; no list and an
// empty list both count as nothing to send.
bool send_list_has_entries(GuiApp& app) {
  return app.send_list && !agent::catalog_file_list(*app.send_list).empty();
}

// A set session role wins over the selected tab, so the stop label follows the session; with
// kNoRole the tab decides.
std::uint8_t session_tab(const GuiApp& app) {
  return app.session_role != kNoRole ? app.session_role : static_cast<std::uint8_t>(app.selected_tab);
}

}  // namespace

ActionBarModel action_bar_model(GuiApp& app, bool busy) {
  ActionBarModel m;
  const auto tab = static_cast<std::uint8_t>(app.selected_tab);
  // The running session belongs to the other tab. All other fields keep their defaults, so the
  // caller must test conflict before using them.
  if (busy && app.session_role != kNoRole && app.session_role != tab) {
    m.conflict = true;
    return m;
  }
  const bool sending = tab == 0;
  const bool long_code = app.code_field.size() >= core::MIN_ROOM_CODE_LEN;
  // An accepted incoming offer waits for Receive with the field empty or holding its room.
  const bool room_waits = app.pending_room && app.pending_room->incoming &&
                          (app.code_field.empty() || app.code_field.starts_with("t#"));
  // Sending needs a long enough code and at least one entry. Receiving needs an output folder plus
  // either a long enough code or a waiting room: with an incoming pending_room, an empty field and
  // out_dir set, room_waits is true and Receive is enabled.
  m.can_start = sending ? long_code && send_list_has_entries(app)
                        : (long_code || room_waits) && !app.settings.out_dir.empty();
  m.show_start = !busy;
  m.start_label = tr(sending ? "lan.send" : "lan.receive");
  m.show_send_copy = !busy && sending;
  if (sending && send_targets_tag(app)) {
    m.offers_to_tag = true;
    // Replaces the result computed above, so the code length and send list tests there don't apply
    // to a tag target.
    m.can_start = tag_send_enabled(app);
    m.show_send_copy = false;  // no code to copy
  }
  m.show_paste = !busy && !sending;
  m.show_stop = busy;
  m.stop_label = tr(session_tab(app) == 1 ? "client.disconnect" : "host.stop");
  m.route_enabled = !busy;
  m.route_hint = (busy ? tr("settings.applies_next_transfer") : tr("web.route_hint")) + "\n\n" + tr("lan.hint");
  if (busy) {
    std::uint8_t phase = 0;
    agent::ReceiveViewStatePtr files;
    {
      // Held just long enough to copy phase and files. It is released before the rows' own mutex
      // is taken, so the two locks are never nested here.
      std::lock_guard lock(app.transfer_shared->mutex);
      phase = app.transfer_shared->value.phase;
      files = app.transfer_shared->value.files;
    }
    bool downloading = false;
    if (files) {
      std::lock_guard lock(files->mutex);
      for (const auto& r : files->rows) downloading = downloading || r.state == agent::ReceiveRowState::Downloading;
    }
    const bool testing = app.transfer_progress->speedtest_active.load();
    m.show_speedtest = true;
    m.speedtest_tip = tr("client.speedtest_tip");
    if (sending) {
      const bool peer_can = app.transfer_progress->peer_accepts_speedtest.load();
      // The sender also needs the peer's consent flag; when that alone is missing in the running
      // phase, the tip changes to say why the button is grey.
      m.speedtest_enabled = !testing && phase == kPhaseRunning && peer_can;
      if (phase == kPhaseRunning && !peer_can) m.speedtest_tip = tr("speedtest.peer_old");
    } else {
      // On the receiving side a single row in the Downloading state is enough to block the test.
      m.speedtest_enabled = phase == kPhaseRunning && !downloading && !testing;
    }
  }
  return m;
}

// Nullopt means the clipboard could not be read, while a blank text trims to an empty string; both
// end in the flash message without starting a session.
void paste_and_receive(GuiApp& app, const std::optional<std::string>& clipboard) {
  const std::string pasted = clipboard ? std::string(core::trim_ascii(*clipboard)) : std::string();
  // An empty clipboard empties the field; an unreadable one leaves it as it is.
  if (clipboard) app.code_field = pasted;
  if (pasted.empty()) {
    // Nothing pasted: said in passing, and the code of an earlier receive is not joined again.
    app.flash_message = std::make_pair(tr("client.paste_no_code"), app.services.clock().now());
    return;
  }
  // A short code shows its own hint under the bar.
  if (app.code_field.size() >= core::MIN_ROOM_CODE_LEN && !app.settings.out_dir.empty()) start_gui_session(app);
}

namespace {

// A button of the bar at least `min` points large; `fill` (with white text) when given.
bool bar_button(const std::string& text, ImVec2 min, std::optional<toolkit::Rgba> fill = std::nullopt,
                float rounding = -1) {
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  // The minimum gives way to longer text, such as a translated label: with min.x 120 and padding
  // 8, a text 100 wide gives 120, and one 130 wide gives 146.
  const ImVec2 size(std::max(min.x, toolkit::text_width(text) + 2 * pad.x), std::max(min.y, ImGui::GetFrameHeight()));
  int colours = 0;
  if (fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, fill->vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill->scaled(1.1f).vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill->scaled(0.9f).vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    // Must equal the number of colours pushed above, as the pop below uses it; without a fill it
    // stays 0 and nothing is popped.
    colours = 4;
  }
  if (rounding >= 0) ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, rounding);
  const bool clicked = ImGui::Button(text.c_str(), size);
  toolkit::trace_last_item("button", text);
  if (rounding >= 0) ImGui::PopStyleVar();
  ImGui::PopStyleColor(colours);
  return clicked;
}

// One end of the route switch: clickable, in the accent colour while it is the route chosen,
// else weak; the hint on hover.
bool route_label(const std::string& text, bool chosen, const std::string& hint) {
  const auto& palette = toolkit::tk().palette;
  const toolkit::Rgba colour = chosen ? palette.selection_fill : palette.noninteractive.fg_stroke.color;
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
  toolkit::trace_last_item("link", text);
  // The flag keeps the hint visible while the row is disabled; the click test below lacks it, so a
  // disabled label shows its hint but cannot be chosen.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", hint.c_str());
    if (!chosen) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

// The route switch: LAN only, or the internet with automatic fall-back; writes lan_request.
void route_switch_row(bool enabled, bool& lan_request, const std::string& hint) {
  if (!enabled) ImGui::BeginDisabled();
  if (route_label(tr("tabs.lan"), lan_request, hint)) lan_request = true;
  ImGui::SameLine();
  // The switch shows the opposite of lan_request, so it edits an inverted copy. From lan_request
  // true, internet starts false; a flip makes it true and lan_request is written back as false.
  bool internet = !lan_request;
  const auto flip = toolkit::toggle_switch("route", &internet);
  if (flip.changed) lan_request = !internet;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", hint.c_str());
  ImGui::SameLine();
  if (route_label(tr("nav.route_internet"), !lan_request, hint)) lan_request = false;
  if (!enabled) ImGui::EndDisabled();
}

}  // namespace

void transfer_action_bar(GuiApp& app, bool busy) {
  // One snapshot serves the whole frame, so a click that changes the app cannot unbalance the
  // BeginDisabled and EndDisabled pairs tested on it below.
  const ActionBarModel m = action_bar_model(app, busy);
  ImGui::Dummy(ImVec2(0, 4));
  if (m.conflict) {
    toolkit::label(page_title(app), 26);
    ImGui::Dummy(ImVec2(0, 10));
    return;
  }
  // Kept before any button is drawn, because the smaller controls are later placed relative to
  // this top edge.
  const float row_top = ImGui::GetCursorPosY();
  if (m.show_start) {
    if (!m.can_start) ImGui::BeginDisabled();
    if (bar_button(m.start_label, ImVec2(kStartButtonWidth, kBarButtonHeight), toolkit::tk().palette.selection_fill, 6)) {
      if (m.offers_to_tag) {
        (void)start_tag_send(app);
      } else {
        start_gui_session(app);
      }
    }
    if (!m.can_start) ImGui::EndDisabled();
    ImGui::SameLine();
  }
  if (m.show_send_copy) {
    if (!m.can_start) ImGui::BeginDisabled();
    if (bar_button(tr("host.send_copy"), ImVec2(0, kBarButtonHeight))) {
      start_gui_session(app);
      // Read after the start call, so the clipboard gets the code field as that call leaves it.
      ImGui::SetClipboardText(app.code_field.c_str());
      app.flash_message = std::make_pair(tr("common.copied"), app.services.clock().now());
    }
    if (!m.can_start) ImGui::EndDisabled();
    ImGui::SameLine();
  }
  if (m.show_paste) {
    if (bar_button(tr("client.paste_receive"), ImVec2(0, kBarButtonHeight))) {
      const char* text = ImGui::GetClipboardText();
      paste_and_receive(app, text ? std::optional<std::string>(text) : std::nullopt);
    }
    ImGui::SameLine();
  }
  if (m.show_stop) {
    // The click just raises the confirmation flag; nothing is stopped here.
    if (bar_button(m.stop_label, ImVec2(kStopButtonWidth, kBarButtonHeight), kDangerFill)) app.stop_confirm_open = true;
    ImGui::SameLine();
  }
  // The route switch and the speed test stand centred on the row of the tall buttons.
  ImGui::SetCursorPosY(row_top + std::max(0.0f, (kBarButtonHeight - ImGui::GetFrameHeight()) / 2));
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  route_switch_row(m.route_enabled, app.lan_request, m.route_hint);
  if (m.show_speedtest) {
    ImGui::SameLine();
    ImGui::Dummy(ImVec2(16, 0));
    ImGui::SameLine();
    if (!m.speedtest_enabled) ImGui::BeginDisabled();
    if (toolkit::button(tr("client.speedtest"))) {
      // The sending side raises an atomic flag, while the receiving side sends its request through
      // the file download path under a reserved name. Either way the speed test view opens.
      if (app.selected_tab == Page::Send) {
        app.transfer_progress->host_speedtest_requested.store(true);
      } else {
        (void)request_file_download(app, {agent::kSpeedTestRequest});
      }
      open_peer_speedtest(app);
    }
    if (!m.speedtest_enabled) ImGui::EndDisabled();
    // Tests the button just drawn, even when disabled, so the tip can explain why it is
    // unavailable.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", m.speedtest_tip.c_str());
  }
  ImGui::EndGroup();
  ImGui::Dummy(ImVec2(0, 10));
}

}  // namespace nilvo::gui
