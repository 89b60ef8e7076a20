#pragma once
// Palette roles: the complete set of visual parameters one theme gives the window, in the
// toolkit's own terms (fills, weak fills and strokes per widget state, text, links, shadows),
// and how they are written into Dear ImGui's style. ImGui 1.86 has one colour table and no
// shadows; the roles it lacks stay in the palette, which the widgets of this toolkit read from
// the frame's toolkit context (gui/toolkit/context.hpp).

#include <imgui.h>

#include <cstdint>

namespace nilvo::gui::toolkit {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
  ImU32 u32() const { return IM_COL32(r, g, b, a); }
  ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
  // Every channel, alpha included, times `k` (rounded, limited to 0..255).
  Rgba scaled(float k) const;
};

struct Stroke {
  float width = 1.0f;
  Rgba color;
  bool operator==(const Stroke&) const = default;
};

struct Shadow {
  ImVec2 offset{0, 0};
  float blur = 0;
  float spread = 0;
  Rgba color;
  bool operator==(const Shadow& o) const {
    return offset.x == o.offset.x && offset.y == o.offset.y && blur == o.blur && spread == o.spread && color == o.color;
  }
};

// One widget state's look.
struct WidgetLook {
  Rgba fill;       // background of check boxes and similar controls
  Rgba weak_fill;  // background of buttons
  Stroke bg_stroke;
  Stroke fg_stroke;
  float rounding = 0;
  float expansion = 0;
  bool operator==(const WidgetLook&) const = default;
};

struct Palette {
  bool dark = true;
  Rgba text;
  Rgba window_fill;
  Rgba panel_fill;
  Stroke window_stroke;
  Rgba selection_fill;
  Stroke selection_stroke;
  Rgba link;
  Rgba faint_bg;
  Rgba extreme_bg;
  Rgba code_bg;
  Rgba cursor;
  float cursor_width = 2;
  Rgba warning;
  Rgba error;
  WidgetLook noninteractive;
  WidgetLook inactive;
  WidgetLook hovered;
  WidgetLook active;
  WidgetLook open;
  float window_rounding = 8;
  float menu_rounding = 8;
  Shadow window_shadow;
  Shadow popup_shadow;
  float resize_corner = 12;
  float clip_margin = 3;
  bool striped = true;
  bool button_frame = true;
  bool collapsing_header_frame = false;
  bool indent_line = true;
  bool operator==(const Palette&) const = default;
};

// Writes `palette` whole into `style` (colours, strokes, corner radii; spacing and sizes are
// left as they are).
void write_palette(ImGuiStyle& style, const Palette& palette);

// A blurred shadow under a rounded rectangle: layers of rounded rectangles whose alpha falls off
// over `shadow.blur`, offset by `shadow.offset`.
void draw_shadow(ImDrawList& list, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow);

}  // namespace nilvo::gui::toolkit
