/*
 * These helpers submit ImGui items at the current layout cursor, so where they draw depends on
 * what came before them. The text helpers end in toolkit::label, coloured_label by way of
 * wrapped_label, and the colours, fonts and wrap positions they push are popped before they
 * return.
 */
#include "gui/toolkit/view_parts.hpp"

#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>

namespace nilvo::gui {

FrameStyle card_style(float margin, float rounding) {
  const auto& palette = toolkit::tk().palette;
  return FrameStyle{margin, rounding, palette.window_fill, palette.noninteractive.bg_stroke,
                    toolkit::Shadow{ImVec2(0, 1), 5, 0, toolkit::Rgba{0, 0, 0, 14}}};
}

// ImGui adds ItemSpacing.y after the dummy, so on a fresh line with a spacing of 8, vgap(12) lays
// a dummy 4 high and the cursor moves down 12. A request below the spacing still moves by the
// spacing.
void vgap(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

void hgap(float points) {
  ImGui::Dummy(ImVec2(std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.x), 0));
  ImGui::SameLine();
}

void wrapped_label(std::string_view text, float size, bool strong) {
  // Inside a column that set its own wrap position, that one stands.
  const bool own = ImGui::GetCurrentWindow()->DC.TextWrapPos < 0;
  // A wrap position of 0 means the right edge of the content region; a negative one means no
  // wrapping.
  if (own) ImGui::PushTextWrapPos(0.0f);
  toolkit::label(text, size, strong);
  if (own) ImGui::PopTextWrapPos();
}

void centred_label(std::string_view text, float size, bool strong, float right_margin) {
  // text_width measures with the current font, so the label's font must be pushed for the
  // measurement too.
  ImGui::PushFont(toolkit::tk().fonts.at(size));
  const float width = toolkit::text_width(text);
  ImGui::PopFont();
  const float room = ImGui::GetContentRegionAvail().x - right_margin;
  if (width <= room) {
    // Centred in the full line, margin included: with 300 available, a margin of 40 and a text of
    // 200, the room is 260 and the text starts 50 in.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (room + right_margin - width) / 2));
    toolkit::label(text, size, strong);
    return;
  }
  // At least 1 point, so the wrap position stays right of the cursor when the margin uses up the
  // line.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(room, 1.0f));
  toolkit::label(text, size, strong);
  ImGui::PopTextWrapPos();
}

void coloured_label(std::string_view text, toolkit::Rgba colour, float size) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  wrapped_label(text, size);
  ImGui::PopStyleColor();
}

void state_dot(toolkit::Rgba colour) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetTextLineHeight();
  // On a line that a framed item began (SameLine after a checkbox or a button), its text sits
  // lower by the frame's padding: the dot goes with the text.
  const float base = ImGui::GetCurrentWindowRead()->DC.CurrLineTextBaseOffset;
  ImGui::Dummy(ImVec2(11, h));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5.5f, at.y + base + h / 2), 4.5f, colour.u32());
}

void session_dot() { state_dot(kStateGreen); }

bool filled_button(std::string_view text, toolkit::Rgba fill) {
  ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill.scaled(1.1f).vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill.scaled(0.9f).vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  const bool clicked = toolkit::button(text);
  ImGui::PopStyleColor(4);
  return clicked;
}

}  // namespace nilvo::gui
