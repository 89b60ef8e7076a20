#pragma once
// Characters above U+FFFF (most emoji, the rarer ideographs) through Debian's ImGui, whose ImWchar
// is 16-bit: its decoder gives U+FFFD for each of them. The link maps ImGui's calls of that
// decoder onto the toolkit's (draw_text_hook.cpp), which gives such a character a stand-in from
// the Private Use Area instead, the same one for the same character for the life of the program.
// The atlas then draws the stand-in with the real character's glyph (build_font_atlas), and text
// widths are measured with that glyph too, since ImGui's measuring decodes through the same call.
// A private-use character that stands in the text itself is never taken for a stand-in: it is
// decoded as U+FFFD while its code point stands for another character, except in the text of a
// field being drawn (text_field.hpp), which holds stand-ins in their place.

#include <imgui.h>

namespace nilvo::gui::toolkit {

inline constexpr ImWchar kFirstStandIn = 0xE000;
inline constexpr ImWchar kLastStandIn = 0xF8FF;

// The stand-in for `cp` (U+10000..U+10FFFF), given on first use; 0 once the block is used up or
// for any other code point.
ImWchar astral_stand_in(char32_t cp);
// The character `stand_in` carries; 0 when it carries none.
char32_t astral_of(ImWchar stand_in);

// What ImGui's decoder gives for the character at `text` (`length` bytes, `decoded` as ImGui
// read them): the stand-in of a character above U+FFFF, U+FFFD for a private-use character that
// is someone's stand-in, else `decoded` itself.
unsigned int astral_decoded(unsigned int decoded, const char* text, int length);

// While one lives, the texts ImGui decodes are a field's (text_field.hpp): a stand-in in them is
// the character it stands for, drawn with that character's glyph.
class FieldTextScope {
 public:
  FieldTextScope();
  ~FieldTextScope();
  FieldTextScope(const FieldTextScope&) = delete;
  FieldTextScope& operator=(const FieldTextScope&) = delete;
};
bool in_field_text();

}  // namespace nilvo::gui::toolkit
