#pragma once
// The font atlas: the embedded DejaVu Sans 2.37 (the font file as Debian ships it, compiled into
// the program) rasterised by FreeType at a fixed ladder of sizes, since Dear ImGui 1.86 scales a
// font only by stretching its bitmaps.
//
// Glyph ranges: what the nine catalogues and the shell's own symbols use, by block (Latin,
// Latin-1, Latin Extended-A, Cyrillic, punctuation, arrows, geometric shapes, miscellaneous
// symbols and dingbats), not the whole U+0020..U+27BF, which gave a 4096 x 8192 atlas. Characters
// the window draws that these ranges or DejaVu lack are added as they appear (glyphs_in_use.hpp);
// those above U+FFFF, which Debian's 16-bit ImWchar cannot hold, under stand-ins (astral.hpp).

#include <imgui.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui::toolkit {

// Sizes in points, smallest first.
inline constexpr std::array<float, 15> kFontSizes = {9, 11, 12, 13, 14, 14.5f, 15, 16, 17, 18, 20, 22, 24, 26, 34};

// The oblique face beside the ladder: DejaVu Sans slanted by FreeType (its oblique synthesis, the
// slant of DejaVu Sans Oblique, whose file Debian ships apart in fonts-dejavu-extra) at the one
// size that draws slanted text, the reply quote's. The atlas's font slots are the ladder's sizes,
// then this face (kObliqueSlot).
inline constexpr float kObliqueSize = 12;
inline constexpr std::size_t kObliqueSlot = kFontSizes.size();
inline constexpr std::size_t kFontSlots = kFontSizes.size() + 1;
// The size of slot `i` in points, and whether it is the oblique face.
constexpr float slot_points(std::size_t i) { return i < kFontSizes.size() ? kFontSizes[i] : kObliqueSize; }
constexpr bool slot_oblique(std::size_t i) { return i == kObliqueSlot; }

// Named text styles (the sizes of the toolkit style).
inline constexpr float kHeadingSize = 20;
inline constexpr float kBodySize = 15;
inline constexpr float kButtonSize = 15;
inline constexpr float kSmallSize = 13;
inline constexpr float kMonospaceSize = 15;

// Whether a system icon font was loaded at start: never on Linux (no Segoe Fluent Icons), so the
// views draw the Unicode fallback glyph of each icon.
constexpr bool icon_font_loaded() { return false; }

// The embedded font file.
std::span<const unsigned char> dejavu_sans_ttf();

// The glyph ranges given to the atlas (pairs, zero-terminated, as ImGui wants them).
const ImWchar* glyph_ranges();
// Whether `cp` lies in those ranges.
bool in_glyph_ranges(char32_t cp);

class GlyphsInUse;
class FallbackFonts;

// Room the build keeps free in the atlas texture for glyphs added later without building it again
// (grow_font_atlas), filled shelf by shelf from its top left.
struct AtlasRoom {
  int rect = -1;  // the atlas's custom rectangle
  int x = 0, y = 0, width = 0, height = 0;
  int pen_x = 0, pen_y = 0, shelf = 0;  // where the next glyph goes, the current shelf's height
};

struct FontSet {
  std::array<ImFont*, kFontSizes.size()> fonts{};
  ImFont* oblique = nullptr;  // kObliqueSize, slanted
  float pixels_per_point = 1.0f;
  AtlasRoom room;
  // The glyph ranges of the characters added beyond kRanges, which the atlas refers to.
  std::shared_ptr<const std::vector<std::vector<ImWchar>>> extra_ranges;
  // The font of the ladder nearest to `points` (the larger of two equally near).
  ImFont* at(float points) const;
  ImFont* body() const { return at(kBodySize); }
  // The font of slot `i` (the ladder's, then the oblique face).
  ImFont* slot(std::size_t i) const { return i < fonts.size() ? fonts[i] : oblique; }
};

// Adds the ladder and the oblique face to `atlas` (cleared first) at `pixels_per_point` and builds it with FreeType.
// The atlas texture is then ready (GetTexDataAsRGBA32). With `extra`, each size also asks DejaVu
// for the characters noted at that size and merges in the fallback fonts that serve them (the
// first that has a glyph gives it); a noted stand-in of a character above U+FFFF gets that
// character's glyph, from DejaVu or the first fallback font that has it.
FontSet build_font_atlas(ImFontAtlas& atlas, float pixels_per_point = 1.0f, const GlyphsInUse* extra = nullptr,
                         FallbackFonts* fallback = nullptr);

// Gives the fonts of `set` the glyphs of the characters noted in `extra` that they lack, rendered
// as the build renders them, into the room the build kept free in the texture, without building
// the atlas again (a rebuild renders every glyph of the ladder again: a fifth of a second). True
// when every such character that some font has got its glyph; the texture must then be uploaded
// again. False, with nothing changed that a rebuild would not replace, when the room is full.
bool grow_font_atlas(ImFontAtlas& atlas, FontSet& set, const GlyphsInUse& extra, FallbackFonts& fallback);

// `text` with the shell's own pictographs drawn from DejaVu alone, so that its labels need no
// fallback font read (other text, such as a file name, draws any character with its own glyph,
// astral.hpp): the few pictographs above U+FFFF that the catalogues and the views use by BMP
// symbols DejaVu has (folder U+1F4C1 -> U+25A4,
// page U+1F4C4 -> U+25A1, link U+1F517 -> U+221E, clipboard U+1F4CB -> U+2750, pin U+1F4CC ->
// U+26B2, muted U+1F507 -> U+2715, people U+1F465 -> U+263A, package U+1F4E6 -> U+25A3), the
// no-entry sign U+26D4 (missing from DejaVu) -> U+2298 and the full-width plus U+FF0B -> "+";
// any other code point above U+FFFF is dropped. Text without such code points comes back
// unchanged.
std::string bmp_text(std::string_view text);

}  // namespace nilvo::gui::toolkit
