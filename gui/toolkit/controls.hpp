#pragma once
// The pages' controls: ImGui's check box, radio button, selectable and drop-down, each recorded in
// the trace under its visible text (kinds "checkbox", "radio", "choice", "combo"), so that the
// real-window tests can find and click them; and the pages' text styles. Their gaps are vgap's
// (view_parts.hpp): the one gap rule, the item spacing counted in.

#include <imgui.h>

#include <string_view>

namespace nilvo::gui::views {

// A check box; true when the user flipped `*value` in this frame. A label wider than the line
// wraps beside the box.
bool checkbox(std::string_view label, bool* value);
// A radio button shown selected while `active`; true when clicked.
bool radio(std::string_view label, bool active);
// A selectable value shown selected while `selected`; true when clicked.
bool choice(std::string_view label, bool selected);
// A drop-down `width` points wide, or as wide as `preview` and its arrow need when that is more
// (combo_width), at most the line's room, showing `preview` (id: the text after "##" of `id`);
// call end_combo only when it returned true.
float combo_width(std::string_view preview, float width);
bool begin_combo(const char* id, std::string_view preview, float width);
void end_combo();
// A section that opens and closes on a click (kind "header" in the trace under its visible
// text): the arrow and the label, framed only where the palette frames collapsing headers
// (it does not); true while open.
bool collapsing_header(std::string_view label);
// A slider over `lo`..`hi` (kind "slider", under the text after "##" of `id`): a track `width`
// points wide with a round handle, and the value written by `format` beside it, never under the
// handle. True when the user changed `*value` in this frame.
bool slider_int(const char* id, int* value, int lo, int hi, const char* format, float width);

// The hover text of the last item.
void hover_text(std::string_view text);
// The section heading (the heading size of the font ladder), then a gap of 14 points (vgap).
void heading(std::string_view text);
// Bold (strong) text at the body size; small weak text (wrapped at the window's edge, or `inset`
// points before it: a card's inner margin); weak text at the body size.
void strong_text(std::string_view text);
void small_weak(std::string_view text, float inset = 0);
void weak_text(std::string_view text);
// Text in a given colour, wrapped at the content width.
void coloured_text(std::string_view text, ImVec4 colour);

}  // namespace nilvo::gui::views
