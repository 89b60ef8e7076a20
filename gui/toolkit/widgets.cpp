/*
 * The switch and the spinner are painted straight into the window's draw list after reserving
 * their space with ItemSize and ItemAdd, while links, labels and buttons wrap stock ImGui items
 * and record themselves in the trace. Motion follows ImGui's clock: animate_bool keeps its
 * progress in the current window's state storage, and both it and the spinner must ask for the
 * next frame through request_repaint. Fonts, colours and the key log come from the shared context
 * tk().
 */
#include "gui/toolkit/widgets.hpp"

#include "gui/toolkit/context.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

namespace nilvo::gui::toolkit {

namespace {

// Storage slots of an animation: its linear value and the time it was last advanced.
constexpr ImGuiID kAnimValue = 0x616e6d76;  // "anmv"
constexpr ImGuiID kAnimTime = 0x616e6d74;   // "anmt"

}  // namespace

// Fast at first, slow at the end: 0 gives 0, 0.5 gives 0.875 and 1 gives 1.
float ease_out_cubic(float x) {
  const float t = x - 1.0f;
  return 1.0f + t * t * t;
}

float animate_bool(ImGuiID id, bool on, float duration) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float target = on ? 1.0f : 0.0f;
  // The item's id seeds both hashes, which gives its value and its time separate slots in the one
  // storage.
  const ImGuiID value_key = ImHashData(&kAnimValue, sizeof kAnimValue, id);
  const ImGuiID time_key = ImHashData(&kAnimTime, sizeof kAnimTime, id);
  const float now = static_cast<float>(ImGui::GetTime());
  // Copies, not references: a reference into the storage moves when a later key is inserted.
  float value = storage->GetFloat(value_key, -1.0f);
  // With no stored time the default is now, so the first step is 0.
  const float last = storage->GetFloat(time_key, now);
  if (value < 0.0f) value = target;  // first sight: no motion
  // The share of the whole run since the last call: at 1/12 s, a frame of 16 ms moves the value by
  // about 0.19, so a flip takes some six frames. A duration of 0 or less jumps to the target.
  const float step = duration > 0 ? (now - last) / duration : 1.0f;
  if (value < target) value = std::min(target, value + step);
  if (value > target) value = std::max(target, value - step);
  // The linear value is stored and only the returned one is eased; storing the eased value would
  // ease it again on each frame and spoil a reversal halfway.
  storage->SetFloat(value_key, value);
  storage->SetFloat(time_key, now);
  if (value != target) tk().request_repaint(std::chrono::milliseconds(16));
  return ease_out_cubic(value);
}

Response toggle_switch(const char* id, bool* value, bool mirrored) {
  Response r;
  const ImVec2 size(kSwitchWidth, 22);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return r;
  const ImGuiID gid = window->GetID(id);
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  // The space is taken before ItemAdd can turn the switch down, so the layout is the same when it
  // is scrolled out of view.
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(bb, gid)) return r;
  add_tab_stop(tk().tab_ring, false);  // Tab reaches it; Space or Enter turns it
  bool hovered = false, held = false;
  const bool pressed = ImGui::ButtonBehavior(bb, gid, &hovered, &held);
  bool activated = pressed;
  // Keyboard activation of a focused switch: Space or Enter from the frame's key log.
  if (!activated && ImGui::GetFocusID() == gid) {
    // Looked at only when ButtonBehavior reported no press, so a click and a key in one frame flip
    // the switch once.
    const auto& keys = tk().keys;
    activated = keys.pressed(Key::Space) || keys.pressed(Key::Enter) || keys.pressed(Key::KeypadEnter);
  }
  if (activated) {
    *value = !*value;
    r.changed = true;
    ImGui::MarkItemEdited(gid);
  }
  // Clicked leaves out the key log's activation, while changed covers both; a caller that wants
  // every flip reads changed.
  r.clicked = pressed;
  r.hovered = hovered;
  r.min = bb.Min;
  r.max = bb.Max;
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  const Palette& p = tk().palette;
  // Comes after the flip, so the knob starts moving in the same frame. The track colour follows
  // the value at once.
  const float t = animate_bool(gid, *value);
  const WidgetLook& look = held ? p.active : hovered ? p.hovered : p.inactive;
  const float radius = size.y * 0.5f;
  ImDrawList* dl = window->DrawList;
  const ImU32 track = *value ? p.selection_fill.u32() : look.fill.u32();
  dl->AddRectFilled(bb.Min, bb.Max, track, radius);
  dl->AddRect(bb.Min, bb.Max, look.bg_stroke.color.u32(), radius, 0, look.bg_stroke.width);
  // The knob's centre stays one radius (11) from either end: it runs from 11 to 29 across the 40
  // points, or from 29 to 11 when mirrored.
  const float from = mirrored ? bb.Max.x - radius : bb.Min.x + radius;
  const float to = mirrored ? bb.Min.x + radius : bb.Max.x - radius;
  const ImVec2 knob(from + (to - from) * t, bb.Min.y + radius);
  const float knob_r = 0.72f * radius;
  dl->AddCircleFilled(knob, knob_r, IM_COL32(255, 255, 255, 255), 24);
  dl->AddCircle(knob, knob_r, IM_COL32(175, 175, 175, 255), 24, 1.0f);
  trace_rect("toggle", id, bb.Min, bb.Max);
  return r;
}

void spinner(float radius, float thickness) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 size(radius * 2, radius * 2);
  const ImVec2 pos = window->DC.CursorPos;
  ImGui::ItemSize(size);
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  if (!ImGui::ItemAdd(bb, 0)) return;
  const float t = static_cast<float>(ImGui::GetTime());
  // Six radians a second, a little over one second a turn.
  const float start = t * 6.0f;
  const ImVec2 c(pos.x + radius, pos.y + radius);
  ImDrawList* dl = window->DrawList;
  dl->PathClear();
  constexpr int kSegments = 24;
  // Inclusive, as 24 segments need 25 points; together they span 1.5 pi, three quarters of a
  // circle.
  for (int i = 0; i <= kSegments; ++i) {
    const float a = start + (static_cast<float>(i) / kSegments) * IM_PI * 1.5f;
    dl->PathLineTo(ImVec2(c.x + std::cos(a) * (radius - thickness), c.y + std::sin(a) * (radius - thickness)));
  }
  dl->PathStroke(tk().palette.text.u32(), 0, thickness);
  tk().request_repaint(std::chrono::milliseconds(50));
}

bool link(std::string_view text) {
  const Palette& p = tk().palette;
  // A string_view need not end in a zero, which the C string call below relies on.
  const std::string s(text);
  ImGui::PushStyleColor(ImGuiCol_Text, p.link.vec4());
  ImGui::TextUnformatted(s.c_str());
  ImGui::PopStyleColor();
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y - 1), ImVec2(b.x, b.y - 1), p.link.u32(), 1.0f);
  }
  trace_last_item("link", text);
  return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

void label(std::string_view text, float size, bool strong) {
  const std::string s(text);
  ImGui::PushFont(tk().fonts.at(size));
  if (!strong) ImGui::PushStyleColor(ImGuiCol_Text, tk().palette.noninteractive.fg_stroke.color.vec4());
  ImGui::TextUnformatted(s.c_str());
  if (!strong) ImGui::PopStyleColor();
  ImGui::PopFont();
  trace_last_item("label", text);
}

void oblique_label(std::string_view text, bool strong) {
  const std::string s(text);
  // Without an oblique face, the font that the ladder gives for kObliqueSize is used.
  ImFont* font = tk().fonts.oblique != nullptr ? tk().fonts.oblique : tk().fonts.at(kObliqueSize);
  ImGui::PushFont(font);
  if (!strong) ImGui::PushStyleColor(ImGuiCol_Text, tk().palette.noninteractive.fg_stroke.color.vec4());
  ImGui::TextUnformatted(s.c_str());
  if (!strong) ImGui::PopStyleColor();
  ImGui::PopFont();
  trace_last_item("label", text);
}

bool button(std::string_view text) {
  const std::string s(text);
  const bool clicked = ImGui::Button(s.c_str());
  // ImGui hides what follows "##", so "Save##dialog" is traced as "Save". Without the mark, find
  // returns npos and the whole text is kept.
  trace_last_item("button", text.substr(0, text.find("##")));
  return clicked;
}

float text_width(std::string_view text, bool framed) {
  const std::string s(text);
  float w = ImGui::CalcTextSize(s.c_str(), nullptr, true).x;
  if (framed) w += ImGui::GetStyle().FramePadding.x * 2;
  return w;
}

std::string elided(std::string_view text, float max_width) {
  std::string shown(text);
  if (text_width(shown) <= max_width) return shown;
  const std::string ellipsis = "\xE2\x80\xA6";
  std::size_t keep = shown.size();
  while (keep > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so that a cut never splits a character:
    // in "a" plus a two-byte letter, keep goes from 3 past 2 to 1.
    do {
      --keep;
    } while (keep > 0 && (static_cast<unsigned char>(shown[keep]) & 0xC0) == 0x80);
    if (text_width(shown.substr(0, keep) + ellipsis) <= max_width) break;
  }
  // When nothing fits, keep is 0 and the ellipsis is returned alone, even if it is wider than
  // max_width.
  return shown.substr(0, keep) + ellipsis;
}

bool same_line_if_fits(float width) {
  // The cursor already stands at the start of the next line: the region's right edge is the
  // same from there.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  // For an item ending at 200 with a spacing of 8, a width of 90 ends at 298 and stays on the line
  // if the region reaches 300.
  const float end = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width;
  if (end > right) return false;
  ImGui::SameLine();
  return true;
}

void align_right(float width, float inset) {
  const float right = ImGui::GetWindowContentRegionMax().x - inset;
  const float x = right - width;
  // Moves only to the right: an item too wide for the space left stays at the cursor and does not
  // overlap what is before it.
  if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
}

}  // namespace nilvo::gui::toolkit
