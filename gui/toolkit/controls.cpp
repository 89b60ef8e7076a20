/*
 * Draws the pages' controls and text styles on top of ImGui and the toolkit's palette and fonts.
 * The tracing calls read ImGui's last item, so they stand straight after the item they describe,
 * before another takes its place. Labels follow ImGui's "##" rule: the whole string makes the id,
 * and the part before the mark is shown and traced. The long form of the check box and the slider
 * arrange their own parts, while the other controls wrap a single ImGui widget.
 */
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"

#include "gui/toolkit/context.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace nilvo::gui::views {

namespace {

// "Save##a" gives "Save" and "##box" gives nothing; without the mark, find returns npos and substr
// keeps the whole label.
std::string_view visible(std::string_view label) { return label.substr(0, label.find("##")); }
// The name of a control without a visible text: what follows its "##".
std::string_view hidden_name(std::string_view id) {
  const auto mark = id.find("##");
  return mark == std::string_view::npos ? id : id.substr(mark + 2);
}

}  // namespace

bool checkbox(std::string_view label, bool* value) {
  // A string_view need not end in a zero, which ImGui's C strings require, hence the copy.
  const std::string s(label);
  const std::string shown(visible(label));
  const ImGuiStyle& style = ImGui::GetStyle();
  // The room the one-line form takes: a box as wide as a frame is high, the inner gap and the
  // text.
  const float line = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(shown.c_str()).x;
  if (shown.empty() || line <= ImGui::GetContentRegionAvail().x) {
    const bool changed = ImGui::Checkbox(s.c_str(), value);
    toolkit::trace_last_item("checkbox", shown);
    return changed;
  }
  // A label wider than the line wraps beside the box (ImGui's own does not); a click on the
  // text flips the box too.
  ImGui::PushID(s.c_str());
  // The group turns box and text into one item, so the trace below gets the rectangle around both.
  ImGui::BeginGroup();
  // The name is the same for every wrapped box; the label pushed as an id keeps them apart.
  bool changed = ImGui::Checkbox("##box", value);
  ImGui::SameLine(0, style.ItemInnerSpacing.x);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + style.FramePadding.y);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopTextWrapPos();
  // Plain text does not react to clicks, so the flip is done by hand. It must be asked here, while
  // the text is still the last item.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    *value = !*value;
    changed = true;
  }
  ImGui::EndGroup();
  ImGui::PopID();
  toolkit::trace_last_item("checkbox", shown);
  return changed;
}

bool radio(std::string_view label, bool active) {
  const std::string s(label);
  const bool clicked = ImGui::RadioButton(s.c_str(), active);
  toolkit::trace_last_item("radio", visible(label));
  return clicked;
}

bool choice(std::string_view label, bool selected) {
  const std::string s(label);
  // `true` leaves the part after "##" out of the measure. The width limits the clickable area to
  // the text; an empty label gives 0, which ImGui takes as the rest of the line.
  const ImVec2 size(ImGui::CalcTextSize(s.c_str(), nullptr, true).x, 0);
  const bool clicked = ImGui::Selectable(s.c_str(), selected, ImGuiSelectableFlags_None, size);
  // A drop-down's entries scroll: one out of its view is not there to click.
  toolkit::trace_last_item_shown("choice", visible(label));
  return clicked;
}

float combo_width(std::string_view preview, float width) {
  // With a preview 100 wide, a frame height of 24 and a spacing of 4 the need is 128: a `width` of
  // 90 becomes 128, one of 200 stays.
  return std::max(width, toolkit::text_width(preview, true) + ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x);
}

// The line's room counts as three frame heights at least: with 10 points left and a frame height
// of 24, the limit is 72.
bool begin_combo(const char* id, std::string_view preview, float width) {
  const std::string p(preview);
  // Wide enough for its text and arrow (a longer language), but no wider than the line's room
  // (a narrow window).
  ImGui::SetNextItemWidth(std::min(combo_width(p, width), std::max(ImGui::GetContentRegionAvail().x, ImGui::GetFrameHeight() * 3)));
  const bool open = ImGui::BeginCombo(id, p.c_str());
  toolkit::trace_last_item("combo", preview);
  return open;
}

void end_combo() { ImGui::EndCombo(); }

bool collapsing_header(std::string_view label) {
  const std::string s(label);
  // NoTreePushOnOpen pushes nothing, so the caller has no TreePop to call, open or not.
  ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_NoTreePushOnOpen | ImGuiTreeNodeFlags_SpanAvailWidth;
  if (toolkit::tk().palette.collapsing_header_frame) flags |= ImGuiTreeNodeFlags_Framed;
  const bool open = ImGui::TreeNodeEx(s.c_str(), flags);
  toolkit::trace_last_item("header", visible(label));
  return open;
}

// Follows the steps of an ImGui slider by hand: reserve the space, take the activation, let
// SliderBehavior change the value, then draw from the state that results.
bool slider_int(const char* id, int* value, int lo, int hi, const char* format, float width) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  ImGuiContext& g = *GImGui;
  const ImGuiID gid = window->GetID(id);
  const float height = ImGui::GetFrameHeight();
  // A height of 24 gives a radius of 10, which leaves 2 points above and below before the look's
  // expansion is added.
  const float radius = std::floor(height * 0.5f) - 2.0f;
  const ImVec2 at = window->DC.CursorPos;
  const ImRect bb(at, ImVec2(at.x + width, at.y + height));
  ImGui::ItemSize(bb, g.Style.FramePadding.y);
  // ItemSize has already reserved the row, so a slider scrolled out of view keeps its place in the
  // layout.
  if (!ImGui::ItemAdd(bb, gid, &bb, ImGuiItemFlags_Inputable)) return false;
  const bool hovered = ImGui::ItemHoverable(bb, gid);
  // SliderBehavior moves the value only while this id is the active one, so a press or a keyboard
  // activation must set it first.
  if ((hovered && g.IO.MouseClicked[0]) || g.NavActivateId == gid || g.NavActivateInputId == gid) {
    ImGui::SetActiveID(gid, window);
    ImGui::SetFocusID(gid, window);
    ImGui::FocusWindow(window);
    // Claims the left and right arrows while active, so that they change the value and do not move
    // the focus.
    g.ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Left) | (1 << ImGuiDir_Right);
  }
  // The handle's travel: the behaviour keeps its centre `radius` + 2 points inside each end.
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, radius * 2.0f);
  // Receives the handle's rectangle, of which only the horizontal centre is used, for the circle.
  ImRect grab;
  // The behaviour works with a plain "%d"; the caller's `format` serves only the text beside the
  // track.
  const bool changed = ImGui::SliderBehavior(bb, gid, ImGuiDataType_S32, value, &lo, &hi, "%d",
                                             ImGuiSliderFlags_AlwaysClamp, &grab);
  ImGui::PopStyleVar();
  if (changed) ImGui::MarkItemEdited(gid);
  const auto& palette = toolkit::tk().palette;
  const bool active = g.ActiveId == gid;
  const bool disabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  ImDrawList* dl = window->DrawList;
  const float cy = (bb.Min.y + bb.Max.y) * 0.5f;
  // The track, without a trailing fill, and the handle: a circle.
  dl->AddRectFilled(ImVec2(bb.Min.x + 2, cy - 2), ImVec2(bb.Max.x - 2, cy + 2), palette.inactive.fill.u32(), 2.0f);
  // Active is asked first, so a dragged handle keeps its look when the pointer slips off it.
  const toolkit::WidgetLook& look = active ? palette.active : hovered ? palette.hovered : palette.inactive;
  const ImVec2 centre(grab.Min.x + (grab.Max.x - grab.Min.x) * 0.5f, cy);
  const toolkit::Rgba knob = disabled ? palette.inactive.fill : palette.selection_fill;
  dl->AddCircleFilled(centre, radius + look.expansion, knob.u32(), 24);
  dl->AddCircle(centre, radius + look.expansion, look.bg_stroke.color.u32(), 24, look.bg_stroke.width);
  toolkit::trace_last_item("slider", hidden_name(id));
  // The value beside the track, on the same line.
  char text[64];
  // `format` must take exactly one int; a result longer than 63 characters is cut.
  std::snprintf(text, sizeof text, format, *value);
  ImGui::SameLine(0, g.Style.ItemInnerSpacing.x);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
  toolkit::trace_last_item("label", text);
  return changed;
}

void hover_text(std::string_view text) {
  // The flag lets a disabled control show its hover text too.
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  const std::string s(text);
  ImGui::BeginTooltip();
  // At a font size of 14 the text wraps 392 points in.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 28.0f);
  ImGui::TextUnformatted(s.c_str());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void heading(std::string_view text) {
  toolkit::label(text, toolkit::kHeadingSize);
  vgap(14);
}

void strong_text(std::string_view text) { toolkit::label(text, toolkit::kBodySize); }

void small_weak(std::string_view text, float inset) {
  const std::string s(text);
  ImGui::PushFont(toolkit::tk().fonts.at(toolkit::kSmallSize));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.noninteractive.fg_stroke.color.vec4());
  // With the content edge at 400 and an inset of 12, lines break at 388; a position of 0 means the
  // edge itself.
  ImGui::PushTextWrapPos(inset > 0 ? ImGui::GetContentRegionMax().x - inset : 0.0f);
  ImGui::TextUnformatted(s.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  toolkit::trace_last_item("label", text);
}

void weak_text(std::string_view text) { toolkit::label(text, toolkit::kBodySize, false); }

void coloured_text(std::string_view text, ImVec4 colour) {
  const std::string s(text);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(s.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  toolkit::trace_last_item("label", text);
}

}  // namespace nilvo::gui::views
