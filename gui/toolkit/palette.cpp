#include "gui/toolkit/palette.hpp"
#include "gui/toolkit/shadow.hpp"

#include <algorithm>
#include <cmath>

namespace nilvo::gui::toolkit {

namespace {

std::uint8_t scale_channel(std::uint8_t c, float k) {
  const float v = std::round(static_cast<float>(c) * k);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

ImVec4 with_alpha(Rgba c, std::uint8_t a) {
  c.a = a;
  return c.vec4();
}

}  // namespace

Rgba Rgba::scaled(float k) const {
  return {scale_channel(r, k), scale_channel(g, k), scale_channel(b, k), scale_channel(a, k)};
}

void write_palette(ImGuiStyle& style, const Palette& p) {
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = p.text.vec4();
  c[ImGuiCol_TextDisabled] = p.noninteractive.fg_stroke.color.vec4();
  c[ImGuiCol_WindowBg] = p.window_fill.vec4();
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = p.window_fill.vec4();
  c[ImGuiCol_Border] = p.window_stroke.color.vec4();
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // Text fields and plots sit on the extreme background; check boxes take the same frame.
  c[ImGuiCol_FrameBg] = p.extreme_bg.vec4();
  c[ImGuiCol_FrameBgHovered] = p.hovered.fill.vec4();
  c[ImGuiCol_FrameBgActive] = p.active.fill.vec4();
  c[ImGuiCol_TitleBg] = p.window_fill.vec4();
  c[ImGuiCol_TitleBgActive] = p.window_fill.vec4();
  c[ImGuiCol_TitleBgCollapsed] = p.window_fill.vec4();
  c[ImGuiCol_MenuBarBg] = p.panel_fill.vec4();
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = p.inactive.fill.vec4();
  c[ImGuiCol_ScrollbarGrabHovered] = p.hovered.fill.vec4();
  c[ImGuiCol_ScrollbarGrabActive] = p.active.fill.vec4();
  c[ImGuiCol_CheckMark] = p.inactive.fg_stroke.color.vec4();
  // A slider's value is written across its handle: a see-through handle keeps it readable.
  c[ImGuiCol_SliderGrab] = with_alpha(p.selection_fill, 110);
  c[ImGuiCol_SliderGrabActive] = p.selection_fill.vec4();
  c[ImGuiCol_Button] = p.inactive.weak_fill.vec4();
  c[ImGuiCol_ButtonHovered] = p.hovered.weak_fill.vec4();
  c[ImGuiCol_ButtonActive] = p.active.weak_fill.vec4();
  c[ImGuiCol_Header] = with_alpha(p.selection_fill, 110);
  c[ImGuiCol_HeaderHovered] = p.hovered.weak_fill.vec4();
  c[ImGuiCol_HeaderActive] = p.active.weak_fill.vec4();
  c[ImGuiCol_Separator] = p.noninteractive.bg_stroke.color.vec4();
  c[ImGuiCol_SeparatorHovered] = p.hovered.bg_stroke.color.vec4();
  c[ImGuiCol_SeparatorActive] = p.active.bg_stroke.color.vec4();
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = p.hovered.bg_stroke.color.vec4();
  c[ImGuiCol_ResizeGripActive] = p.active.bg_stroke.color.vec4();
  c[ImGuiCol_Tab] = p.inactive.weak_fill.vec4();
  c[ImGuiCol_TabHovered] = p.hovered.weak_fill.vec4();
  c[ImGuiCol_TabActive] = p.selection_fill.vec4();
  c[ImGuiCol_TabUnfocused] = p.inactive.weak_fill.vec4();
  c[ImGuiCol_TabUnfocusedActive] = p.inactive.fill.vec4();
  c[ImGuiCol_PlotLines] = p.selection_fill.vec4();
  c[ImGuiCol_PlotLinesHovered] = p.hovered.bg_stroke.color.vec4();
  c[ImGuiCol_PlotHistogram] = p.selection_fill.vec4();
  c[ImGuiCol_PlotHistogramHovered] = p.hovered.bg_stroke.color.vec4();
  c[ImGuiCol_TableHeaderBg] = p.inactive.weak_fill.vec4();
  c[ImGuiCol_TableBorderStrong] = p.noninteractive.bg_stroke.color.vec4();
  c[ImGuiCol_TableBorderLight] = p.noninteractive.bg_stroke.color.vec4();
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = p.striped ? p.faint_bg.vec4() : ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TextSelectedBg] = with_alpha(p.selection_fill, 160);
  c[ImGuiCol_DragDropTarget] = p.selection_fill.vec4();
  c[ImGuiCol_NavHighlight] = p.selection_fill.vec4();
  c[ImGuiCol_NavWindowingHighlight] = p.selection_fill.vec4();
  c[ImGuiCol_NavWindowingDimBg] = ImVec4(0, 0, 0, 0.5f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 170 / 255.0f);

  style.WindowRounding = p.window_rounding;
  style.PopupRounding = p.menu_rounding;
  style.ChildRounding = p.noninteractive.rounding;
  style.FrameRounding = p.inactive.rounding;
  style.GrabRounding = p.inactive.rounding;
  style.TabRounding = p.inactive.rounding;
  style.ScrollbarRounding = p.inactive.rounding;
  style.WindowBorderSize = p.window_stroke.width;
  style.PopupBorderSize = p.window_stroke.width;
  style.ChildBorderSize = 0;
  style.FrameBorderSize = p.button_frame ? p.inactive.bg_stroke.width : 0;
  style.TabBorderSize = 0;
  style.AntiAliasedLines = true;
  style.AntiAliasedFill = true;
}

namespace {

constexpr int kShadowLayers = 8;

// Layer `i` of a shadow under [min, max] (already moved by the offset and spread): its
// rectangle, corner radius and colour, from the blur's outer edge (0) inwards; each adds a share
// of the colour, so the stack reaches the full alpha inside the shape and fades out over the
// blur distance.
struct ShadowLayer {
  ImVec2 a, b;
  float rounding;
  ImU32 colour;
};

ShadowLayer shadow_layer(ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow, int i) {
  const float half = shadow.blur * 0.5f;
  const float t = static_cast<float>(i) / (kShadowLayers - 1);  // 0 outer .. 1 inner
  const float grow = half * (1.0f - 2.0f * t);                   // +half outside .. -half inside
  Rgba c = shadow.color;
  c.a = static_cast<std::uint8_t>(
      std::clamp(std::round(shadow.color.a / static_cast<float>(kShadowLayers) * 1.6f), 1.0f, 255.0f));
  return {ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow), std::max(rounding + grow, 0.0f),
          c.u32()};
}

// Whether the rounded rectangle (a, b, r) lies inside the rounded rectangle (min, max, radius).
bool rounded_inside(ImVec2 a, ImVec2 b, float r, ImVec2 min, ImVec2 max, float radius) {
  if (a.x < min.x || a.y < min.y || b.x > max.x || b.y > max.y) return false;
  const ImVec2 inner[4] = {{a.x + r, a.y + r}, {b.x - r, a.y + r}, {a.x + r, b.y - r}, {b.x - r, b.y - r}};
  const ImVec2 outer[4] = {{min.x + radius, min.y + radius}, {max.x - radius, min.y + radius},
                           {min.x + radius, max.y - radius}, {max.x - radius, max.y - radius}};
  for (int k = 0; k < 4; ++k) {
    // Only a corner circle that pokes past the outer one's corner square matters.
    const float dx = std::max(0.0f, (k % 2 == 0) ? outer[k].x - inner[k].x : inner[k].x - outer[k].x);
    const float dy = std::max(0.0f, (k < 2) ? outer[k].y - inner[k].y : inner[k].y - outer[k].y);
    if (std::sqrt(dx * dx + dy * dy) + r > radius + 0.01f) return false;
  }
  return true;
}

}  // namespace

void draw_shadow(ImDrawList& list, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow) {
  if (shadow.color.a == 0) return;
  min = ImVec2(min.x + shadow.offset.x - shadow.spread, min.y + shadow.offset.y - shadow.spread);
  max = ImVec2(max.x + shadow.offset.x + shadow.spread, max.y + shadow.offset.y + shadow.spread);
  if (shadow.blur <= 0.5f) {
    list.AddRectFilled(min, max, shadow.color.u32(), rounding);
    return;
  }
  for (int i = 0; i < kShadowLayers; ++i) {
    const auto layer = shadow_layer(min, max, rounding, shadow, i);
    list.AddRectFilled(layer.a, layer.b, layer.colour, layer.rounding);
  }
}

void draw_shadow_under(ImDrawList& list, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow) {
  if (shadow.color.a == 0) return;
  const ImVec2 at(min.x + shadow.offset.x - shadow.spread, min.y + shadow.offset.y - shadow.spread);
  const ImVec2 to(max.x + shadow.offset.x + shadow.spread, max.y + shadow.offset.y + shadow.spread);
  if (shadow.blur <= 0.5f) {
    draw_shadow(list, min, max, rounding, shadow);
    return;
  }
  for (int i = 0; i < kShadowLayers; ++i) {
    const auto layer = shadow_layer(at, to, rounding, shadow, i);
    if (rounded_inside(layer.a, layer.b, layer.rounding, min, max, rounding)) continue;  // hidden by the body
    list.AddRectFilled(layer.a, layer.b, layer.colour, layer.rounding);
  }
}

}  // namespace nilvo::gui::toolkit
