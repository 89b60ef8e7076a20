// Every text ImGui draws (its widgets, the views' draw lists) reaches one function,
// ImDrawList::AddText with a font. Debian ships ImGui as a static library, so the link maps the
// calls to it onto the function below (`--wrap`, set on nilvo_gui_toolkit for every program and
// test that links it): the characters are noted for the atlas, then ImGui's own AddText draws.
// Only calls across ImGui's files are mapped; the short AddText(pos, col, text) overload calls the
// long one inside imgui_draw.cpp and is not seen (nothing of the client draws outside text with it).
#include "gui/toolkit/glyphs_in_use.hpp"

#include <imgui.h>
#include <imgui_internal.h>

// ImDrawList::AddText(const ImFont*, float, const ImVec2&, ImU32, const char*, const char*, float,
// const ImVec4*): the member function's arguments, `this` first.
extern "C" void __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(
    ImDrawList* list, const ImFont* font, float font_size, const ImVec2& pos, ImU32 col, const char* text_begin,
    const char* text_end, float wrap_width, const ImVec4* cpu_fine_clip_rect);

extern "C" void __wrap__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(
    ImDrawList* list, const ImFont* font, float font_size, const ImVec2& pos, ImU32 col, const char* text_begin,
    const char* text_end, float wrap_width, const ImVec4* cpu_fine_clip_rect) {
  const ImFont* drawn = font != nullptr ? font : (list->_Data != nullptr ? list->_Data->Font : nullptr);
  nilvo::gui::toolkit::note_drawn_text(drawn, text_begin, text_end);
  __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(list, font, font_size, pos, col, text_begin,
                                                                     text_end, wrap_width, cpu_fine_clip_rect);
}
