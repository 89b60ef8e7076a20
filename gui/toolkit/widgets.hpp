#pragma once
// Widgets Dear ImGui 1.86 lacks, drawn in the palette of the frame (gui/toolkit/context.hpp):
// eased boolean animation, the on/off switch, a spinner, links, labels at a given size,
// right-aligned rows and a button that the trace records.

#include <imgui.h>

#include <string>
#include <string_view>

namespace nilvo::gui::toolkit {

// The toolkit's animation time (seconds) for a change of a boolean.
inline constexpr float kAnimationTime = 1.0f / 12.0f;

// Cubic ease-out: 1 + (x - 1)^3.
float ease_out_cubic(float x);

// The animation value of `id` moving towards 1 when `on`, else towards 0, over `duration` seconds
// of ImGui's clock, eased with ease_out_cubic. A new id starts at its target. A change of target
// before the end reverses from where the value is. While it moves, a repaint is requested.
float animate_bool(ImGuiID id, bool on, float duration = kAnimationTime);

struct Response {
  bool clicked = false;
  bool changed = false;
  bool hovered = false;
  ImVec2 min, max;
};

// The on/off switch: 40 x 22 points; a click, or Space / Enter while it has keyboard focus,
// flips `value`. `mirrored`: the knob runs from right (off) to left (on).
inline constexpr float kSwitchWidth = 40;
Response toggle_switch(const char* id, bool* value, bool mirrored = false);

// A rotating arc of `radius` points in the text colour; asks for a repaint every 50 ms.
void spinner(float radius = 8.0f, float thickness = 2.0f);

// Text in the palette's link colour, underlined while hovered, with the pointing hand; true when
// clicked.
bool link(std::string_view text);

// A label at a font size of the ladder (`strong`: full text colour; otherwise the weak text).
void label(std::string_view text, float size, bool strong = true);
// A label in the oblique face (kObliqueSize), traced as a label.
void oblique_label(std::string_view text, bool strong = true);

// A button as ImGui draws it, recorded in the trace under its label.
bool button(std::string_view label);

// Moves the layout cursor so that an item of `width` ends at the right edge of the content
// region, or `inset` points before it (a card's inner margin: its items stay inside the card),
// on the current line: call after SameLine, or on a fresh line.
void align_right(float width, float inset = 0);
// The width `text` takes at the current font (plus the frame padding when `framed`).
float text_width(std::string_view text, bool framed = false);
// `text` whole when it fits in `max_width` points at the current font, else its longest start
// (cut at a character) that fits with "…" after it.
std::string elided(std::string_view text, float max_width);

// After an item: stays on its line (SameLine) when an item of `width` still fits before the right
// edge of the content region, else leaves the next item to start a new line. True when it stayed.
bool same_line_if_fits(float width);

}  // namespace nilvo::gui::toolkit
