/*
 * Lays out a text field and a button side by side, with the field taking the width the button and
 * the spacing leave, and starts a folder pick when the button is clicked.
 */
#include "gui/views/transfer/folder_chooser.hpp"

#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/app/picker.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace nilvo::gui {

// With 300 points available and a spacing of 8 the field gets 300 - 36 - 8 = 256; in a row of 30
// points it gets 0.
float folder_field_width(float available, float spacing) {
  return std::max(0.0f, available - kChooseButtonWidth - spacing);
}

void folder_chooser_row(GuiApp& app, const char* id, std::string& folder, PickFor what) {
  // The ID scope lets several rows on one page use the same "##folder" and button labels without
  // clashing.
  ImGui::PushID(id);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float field = folder_field_width(ImGui::GetContentRegionAvail().x, spacing);
  // The field's frame is centred on the button's height.
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + std::max(0.0f, (kChooseButtonHeight - ImGui::GetFrameHeight()) / 2));
  ImGui::SetNextItemWidth(field);
  toolkit::text_field("##folder", folder);
  toolkit::trace_last_item("field", id);
  ImGui::SameLine();
  // SameLine continues at the field's shifted height, so the button is put back to the top of the
  // row.
  ImGui::SetCursorPosY(y);
  // Read once, so that BeginDisabled and EndDisabled stay paired.
  const bool open = picking(app);
  if (open) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button("\u2026", ImVec2(kChooseButtonWidth, kChooseButtonHeight));
  if (open) ImGui::EndDisabled();
  toolkit::trace_last_item("button", std::string(id) + ".choose");
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tr("common.choose").c_str());
  if (clicked) (void)start_pick(app, what);
  ImGui::PopID();
}

}  // namespace nilvo::gui
