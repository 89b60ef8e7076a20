// Every text ImGui draws (its widgets, the views' draw lists) reaches one function,
// ImDrawList::AddText with a font. Debian ships ImGui as a static library, so the link maps the
// calls to it onto the function below (`--wrap`, set on nilvo_gui_toolkit for every program and
// test that links it): the characters are noted for the atlas, then ImGui's own AddText draws.
// Only calls across ImGui's files are mapped; the short AddText(pos, col, text) overload calls the
// long one inside imgui_draw.cpp and is not seen (nothing of the client draws outside text with it).
//
// The same is done for ImGui's UTF-8 decoder, ImTextCharFromUtf8, which its drawing and measuring
// of text (imgui_draw.cpp) and its widgets call from imgui.cpp: characters above U+FFFF come back
// as their stand-ins (astral.hpp). Text fields convert their text inside imgui.cpp, unmapped, and
// show such a character as U+FFFD.
#include "gui/toolkit/astral.hpp"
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

extern "C" int __real__Z18ImTextCharFromUtf8PjPKcS1_(unsigned int* out_char, const char* in_text,
                                                     const char* in_text_end);

extern "C" int __wrap__Z18ImTextCharFromUtf8PjPKcS1_(unsigned int* out_char, const char* in_text,
                                                     const char* in_text_end) {
  const int length = __real__Z18ImTextCharFromUtf8PjPKcS1_(out_char, in_text, in_text_end);
  if (*out_char >= 0xE000) *out_char = nilvo::gui::toolkit::astral_decoded(*out_char, in_text, length);
  return length;
}
