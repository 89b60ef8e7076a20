/*
 * Draws the network link indicator on the current row and the pop-up that a click on it opens
 * above it. Each frame the indicator is laid out from small hand-drawn shapes and text, then
 * covered by an invisible button that takes the clicks. The path rates are copied from the shared
 * transfer state under its lock and turned into a plain model, which the pop-up draws. Two values
 * live in the window's ImGui storage between frames: whether the pop-up was open, and its last
 * width.
 */
#include "gui/views/transfer/adapter_popup.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/transfer/status_bar.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

namespace nilvo::gui {

namespace {

// OpenPopup and BeginPopup must see this id at the same level of ImGui's id stack, or the pop-up
// never appears.
constexpr const char* kPopupId = "##mc-adapters";

// The Dummy reserves 10 x 13 points so that the row's layout advances; the draw list alone would
// not move the cursor. The width 10 is also counted in multiconnect_indicator's total, so change
// both together.
void triangle(bool down) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(10, 13));
  const float cx = at.x + 5, cy = at.y + 6.5f;
  const ImU32 colour = toolkit::tk().palette.text.u32();
  auto* dl = ImGui::GetWindowDrawList();
  if (down) {
    dl->AddTriangleFilled(ImVec2(cx - 3.5f, cy - 3), ImVec2(cx + 3.5f, cy - 3), ImVec2(cx, cy + 4), colour);
  } else {
    dl->AddTriangleFilled(ImVec2(cx - 3.5f, cy + 3), ImVec2(cx + 3.5f, cy + 3), ImVec2(cx, cy - 4), colour);
  }
}

// Two rings of radius 4.3, centred 6 points from either end, joined by a line that starts at their
// edges (6 + 4.3 = 10.3). The width 22 is repeated in multiconnect_indicator's total.
void link_glyph() {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(22, 14));
  const float x0 = at.x, x1 = at.x + 22, y = at.y + 7;
  const ImU32 colour = toolkit::tk().palette.noninteractive.fg_stroke.color.u32();
  auto* dl = ImGui::GetWindowDrawList();
  dl->AddCircle(ImVec2(x0 + 6, y), 4.3f, colour, 0, 1.7f);
  dl->AddCircle(ImVec2(x1 - 6, y), 4.3f, colour, 0, 1.7f);
  dl->AddLine(ImVec2(x0 + 10.3f, y), ImVec2(x1 - 10.3f, y), colour, 1.7f);
}

// The number is measured in the same font and size it is drawn with, so that half its width and
// height can be taken off the centre of the 16-point disc.
void badge(std::size_t links) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, 16));
  const std::string text = std::to_string(links);
  auto* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(ImVec2(at.x + 8, at.y + 8), 8, kStateGreen.u32());
  ImFont* font = toolkit::tk().fonts.at(11);
  const ImVec2 size = font->CalcTextSizeA(11, FLT_MAX, 0, text.c_str());
  dl->AddText(font, 11, ImVec2(at.x + 8 - size.x / 2, at.y + 8 - size.y / 2), IM_COL32_WHITE, text.c_str());
}

void popup_content(GuiApp& app, const AdapterPopupModel& m) {
  toolkit::label(m.title, toolkit::kBodySize, true);
  toolkit::trace_last_item("mc-title", m.title);
  if (m.note) {
    ImGui::TextDisabled("%s", m.note->c_str());
    toolkit::trace_last_item("mc-note", *m.note);
  }
  const bool multiconnect = app.settings.multiconnect;
  // A copy, not a reference: the hook below may change the settings, and the comparison after it
  // needs the earlier list.
  const auto ifaces = app.settings.selected_ifaces;
  ImGui::BeginDisabled(!m.editable);
  if (app.hooks.multiconnect_settings) app.hooks.multiconnect_settings(app);
  ImGui::EndDisabled();
  // The settings step writes a change on the next frame: ask for it now.
  if (app.settings.multiconnect != multiconnect || app.settings.selected_ifaces != ifaces) {
    toolkit::tk().request_repaint(std::chrono::milliseconds(0));
  }
  if (m.paths.empty()) return;
  ImGui::Spacing();
  ImGui::Separator();
  for (const auto& p : m.paths) {
    ImGui::TextUnformatted(p.name.c_str());
    ImGui::SameLine(0, 12);
    toolkit::align_right(toolkit::text_width(p.rate));
    ImGui::TextUnformatted(p.rate.c_str());
    toolkit::trace_last_item("mc-path", p.name + "  " + p.rate);
  }
}

}  // namespace

// Connecting gives the note and locks the controls but lists no paths; running does both. In other
// phases the title stands alone and the controls stay editable.
AdapterPopupModel adapter_popup_model(std::uint8_t phase, const std::vector<agent::PathRate>& paths) {
  AdapterPopupModel m;
  m.title = tr("statusbar.mc_panel_title");
  if (phase == kPhaseConnecting || phase == kPhaseRunning) {
    m.note = tr("settings.applies_next_transfer");
    m.editable = false;
  }
  if (phase == kPhaseRunning) {
    for (const auto& p : paths) {
      // A path below one byte per second counts as idle: 0.4 is left out, 1.0 is listed.
      if (p.bytes_per_sec < 1.0) continue;
      m.paths.push_back({p.name, format_rate(p.bytes_per_sec)});
    }
  }
  return m;
}

void multiconnect_indicator(GuiApp& app, const IndicatorModel& in, std::uint8_t phase) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // Enters the width below twice, for the two plain SameLine calls between a triangle and its
  // rate. With a spacing of 8 the fixed parts come to 92 points, plus the two rate texts.
  const float spacing = style.ItemSpacing.x;
  // Left to right: glyph, 4, badge, 6, up triangle and rate, 8, down triangle and rate (each
  // triangle before its own number, so that neither reads as the other's).
  const float width = 22 + 4 + 16 + 6 + toolkit::text_width(in.up_rate) + spacing + 10 + 8 +
                      toolkit::text_width(in.down_rate) + spacing + 10;
  ImGui::SameLine();
  toolkit::align_right(width);
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  // The group makes the pieces one item, so the rectangle read after EndGroup spans the whole
  // indicator.
  ImGui::BeginGroup();
  link_glyph();
  ImGui::SameLine(0, 4);
  badge(in.links);
  ImGui::SameLine(0, 6);
  triangle(false);
  ImGui::SameLine();
  ImGui::TextUnformatted(in.up_rate.c_str());
  ImGui::SameLine(0, 8);
  triangle(true);
  ImGui::SameLine();
  ImGui::TextUnformatted(in.down_rate.c_str());
  ImGui::EndGroup();
  toolkit::trace_last_item("status", "links " + std::to_string(in.links));
  toolkit::trace_last_item("rates", "\u2191 " + in.up_rate + "   \u2193 " + in.down_rate);
  const ImVec2 group_min = ImGui::GetItemRectMin();
  const ImVec2 group_max = ImGui::GetItemRectMax();
  (void)top_left;

  // The group's rectangle answers clicks; a click on an open pop-up's indicator closes it (the
  // toolkit already closed it on the press outside the pop-up: it must not open again).
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID was_open_id = ImGui::GetID("##mc-was-open");
  const bool was_open = storage->GetBool(was_open_id, false);
  // Back to the group's corner, so that the button lies exactly over what was just drawn.
  ImGui::SetCursorScreenPos(group_min);
  ImGui::InvisibleButton("##mc-indicator", ImVec2(group_max.x - group_min.x, group_max.y - group_min.y));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("statusbar.mc_tip").c_str());
  if (ImGui::IsItemClicked() && !was_open) ImGui::OpenPopup(kPopupId);

  // Copied under the lock, which is released before any drawing, so the session's threads do not
  // wait for the pop-up.
  std::vector<agent::PathRate> paths;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    paths = app.transfer_shared->value.path_rates;
  }
  const AdapterPopupModel m = adapter_popup_model(phase, paths);
  const float min_width = std::max(300.0f, (group_max.x - group_min.x) - 2 * style.WindowPadding.x);
  // Its lower-left corner at the indicator's upper-left; at the right end of the window that
  // would leave the window, so then its lower-right corner at the indicator's upper-right.
  const ImGuiID width_id = ImGui::GetID("##mc-popup-width");
  // An auto-sized window's width is known only once it has been drawn, so the last width seen
  // decides the side; before the first opening it is the minimum. With a right edge of 1280 and a
  // width of 300, an indicator starting at 900 keeps the left alignment (1200), one at 1000 does
  // not (1300).
  const float width_seen = std::max(storage->GetFloat(width_id, 0), min_width);
  const float right = ImGui::GetMainViewport()->WorkPos.x + ImGui::GetMainViewport()->WorkSize.x;
  if (group_min.x + width_seen <= right) {
    ImGui::SetNextWindowPos(group_min, ImGuiCond_Always, ImVec2(0, 1));
  } else {
    ImGui::SetNextWindowPos(ImVec2(group_max.x, group_min.y), ImGuiCond_Always, ImVec2(1, 1));
  }
  ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, 0), ImVec2(FLT_MAX, FLT_MAX));
  bool open = false;
  if (ImGui::BeginPopup(kPopupId, ImGuiWindowFlags_AlwaysAutoResize)) {
    open = true;
    // Still the storage of the window that holds the indicator, fetched before BeginPopup; inside
    // the pop-up GetStateStorage would return the pop-up's own.
    storage->SetFloat(width_id, ImGui::GetWindowWidth());
    popup_content(app, m);
    if (toolkit::tk().keys.pressed(toolkit::Key::Escape)) {
      ImGui::CloseCurrentPopup();
      // Cleared at once, so that the next click on the indicator opens the pop-up again.
      open = false;
    }
    ImGui::EndPopup();
  }
  // "Was open" holds while the press that closed it is down, so its release does not reopen.
  storage->SetBool(was_open_id, open || (was_open && ImGui::IsMouseDown(ImGuiMouseButton_Left)));
}

}  // namespace nilvo::gui
