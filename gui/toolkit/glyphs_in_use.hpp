#pragma once
// The glyphs the embedded DejaVu Sans lacks (Chinese, Japanese and Korean, the pictographs of the
// Basic Multilingual Plane, scripts outside the ladder's ranges) come from system fonts, added to
// the atlas only for the characters the window has drawn and only at the sizes it drew them:
// whole CJK fonts at fifteen sizes would take minutes to rasterise and a huge texture.
//
// Every text drawn passes ImDrawList::AddText (the link maps ImGui's own calls to it through
// toolkit::note_drawn_text, see draw_text_hook.cpp); the characters its font has no glyph for are
// noted here, and before the next frame the window gives the atlas their glyphs
// (refresh_font_atlas): rendered into the room its last build kept free in the texture
// (grow_font_atlas), or, once that room is full, by building the atlas again with the fallback
// fonts merged in for them. A font file is read the first time a character it
// serves is wanted, so a window that never shows CJK text never reads the CJK font. Characters
// above U+FFFF (most emoji) are noted under their stand-ins (astral.hpp).

#include "gui/toolkit/fonts.hpp"

#include <imgui.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui::toolkit {

struct ToolkitContext;

// A system font file that supplies glyphs, and the characters it is asked for.
struct FallbackSource {
  std::string name;                // for the trace ("Noto Sans CJK JP", "Symbola")
  std::vector<std::string> paths;  // tried in order; the first file that can be read is used
  int face = 0;                    // the face of a font collection (.ttc)
  bool (*serves)(char32_t) = nullptr;
};

// Whether `cp` is in a block of the CJK font: Hangul, CJK radicals and symbols, kana, bopomofo,
// the unified and compatibility ideographs, the CJK compatibility forms, full- and half-width forms.
bool is_cjk(char32_t cp);

// Debian's fonts in the order they are merged: Noto Sans CJK (fonts-noto-cjk) for the CJK blocks,
// then Symbola (fonts-symbola) for any character DejaVu and the fonts before it lack.
std::vector<FallbackSource> system_fallback_sources();

// The fallback fonts' bytes, each file read on first use and kept for the atlas's later builds;
// a file that cannot be read stays empty (its characters keep the replacement glyph).
class FallbackFonts {
 public:
  explicit FallbackFonts(std::vector<FallbackSource> sources = system_fallback_sources());
  std::size_t size() const { return sources_.size(); }
  const FallbackSource& source(std::size_t i) const { return sources_[i]; }
  // The font bytes of source `i`, read the first time; empty when no file could be read.
  std::span<const unsigned char> bytes(std::size_t i);
  // Whether source `i` was read (with success) so far.
  bool loaded(std::size_t i) const { return !bytes_[i].empty(); }
  // The factor on the ladder's pixel size that gives source `i` (read) the em of DejaVu Sans:
  // FreeType fits a face's ascender to descender into the pixel size, and CJK faces have a
  // taller one than DejaVu for the same em, so the same size drew them a fifth smaller.
  float scale(std::size_t i) const { return scales_[i]; }

 private:
  std::vector<FallbackSource> sources_;
  std::vector<std::vector<unsigned char>> bytes_;
  std::vector<bool> tried_;
  std::vector<float> scales_;
};

// The characters drawn in each font slot (the ladder's sizes, the oblique face) without a glyph of
// the atlas, sorted.
class GlyphsInUse {
 public:
  // Notes the characters of `text` (UTF-8, as ImGui decodes it) that `font`, the font of slot
  // `size_index`, has no glyph for; true when one of them was not noted before.
  bool note(std::size_t size_index, const ImFont& font, std::string_view text);
  const std::vector<ImWchar>& at(std::size_t size_index) const { return chars_[size_index]; }
  bool empty() const;
  // Whether a character was noted since the atlas was last built with this set.
  bool changed() const { return changed_; }
  void mark_built() { changed_ = false; }

 private:
  std::array<std::vector<ImWchar>, kFontSlots> chars_;
  bool changed_ = false;
};

// The part of the toolkit context that rebuilds the atlas: the glyphs in use and the fonts they
// come from.
struct AtlasGlyphs {
  GlyphsInUse glyphs;
  FallbackFonts fallback;
  double last_build_ms = 0;  // how long the last rebuild took (the window measures it)
};

// Notes a text about to be drawn with `font` in the current ImGui context's toolkit context (none
// installed, or a font outside its ladder: nothing); asks for a frame when a character was new.
void note_drawn_text(const ImFont* font, const char* begin, const char* end);

// Gives `atlas` the glyphs of the characters noted since it last had them: into the room kept
// free in its texture, else by building it again (at the ladder's pixels per point). True when it
// did, and the renderer's font texture must then be made again before the next frame. Runs
// outside a frame (before NewFrame).
bool refresh_font_atlas(ToolkitContext& tk, ImFontAtlas& atlas);

}  // namespace nilvo::gui::toolkit
