#include "gui/toolkit/fonts.hpp"

#include "core/text.hpp"
#include "gui/toolkit/astral.hpp"
#include "gui/toolkit/glyphs_in_use.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <map>
#include <optional>
#include <set>

namespace nilvo::gui::toolkit {

// The font bytes (generated from the system's DejaVuSans.ttf at build time).
extern const unsigned char k_dejavu_sans[];
extern const std::size_t k_dejavu_sans_size;

namespace {

constexpr ImWchar kRanges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x0100, 0x017F,  // Latin Extended-A (Polish, Swedish, French ligatures)
    0x0400, 0x04FF,  // Cyrillic (Ukrainian, Russian)
    0x2010, 0x2027,  // dashes, quotation marks, bullet, ellipsis
    0x2030, 0x203A,  // per mille, angle quotation marks
    0x20AC, 0x20AC,  // euro sign
    0x2190, 0x21FF,  // arrows
    0x2212, 0x2212,  // minus sign
    0x221E, 0x221E,  // infinity (the link symbol)
    0x2248, 0x2248,  // almost equal (the hardware test's ceilings)
    0x2260, 0x2265,  // not equal, less / greater or equal
    0x2298, 0x2298,  // circled slash (the no-entry symbol)
    0x2302, 0x2302,  // house (the start page)
    0x25A0, 0x25FF,  // geometric shapes
    0x2600, 0x26FF,  // miscellaneous symbols (warning, high voltage, gear, cloud)
    0x2700, 0x27BF,  // dingbats (check marks, crosses, envelope)
    0x2B00, 0x2B0F,  // the thick up and down arrows
    0xFFFD, 0xFFFD,  // the replacement character: drawn for a character without a glyph
    0,
};

char32_t substitute(char32_t cp) {
  switch (cp) {
    case 0x1F4C1: return 0x25A4;  // folder
    case 0x1F4C2: return 0x25A4;  // open folder
    case 0x1F4C4: return 0x25A1;  // page
    case 0x1F517: return 0x221E;  // link
    case 0x1F4CB: return 0x2750;  // clipboard
    case 0x1F4CC: return 0x26B2;  // pin
    case 0x1F507: return 0x2715;  // muted
    case 0x1F465: return 0x263A;  // people
    case 0x1F4E6: return 0x25A3;  // package
    case 0x26D4: return 0x2298;   // no entry
    case 0x26D3: return 0x221E;   // chains (the storage card's interface lines): the link symbol
    case 0xFF0B: return U'+';     // full-width plus
    default: return 0;
  }
}

}  // namespace

std::span<const unsigned char> dejavu_sans_ttf() { return {k_dejavu_sans, k_dejavu_sans_size}; }

const ImWchar* glyph_ranges() { return kRanges; }

bool in_glyph_ranges(char32_t cp) {
  for (const ImWchar* r = kRanges; r[0] != 0; r += 2) {
    if (cp >= r[0] && cp <= r[1]) return true;
  }
  return false;
}

ImFont* FontSet::at(float points) const {
  std::size_t best = 0;
  float best_d = INFINITY;
  for (std::size_t i = 0; i < kFontSizes.size(); ++i) {
    const float d = std::fabs(kFontSizes[i] - points);
    if (d <= best_d) {
      best_d = d;
      best = i;
    }
  }
  return fonts[best];
}

namespace {

// The characters of `chars` (sorted) that `keep` takes, as glyph ranges appended to `out`.
template <class Keep>
void append_ranges(std::vector<ImWchar>& out, const std::vector<ImWchar>& chars, Keep keep) {
  for (std::size_t i = 0; i < chars.size();) {
    if (!keep(chars[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < chars.size() && chars[j + 1] == chars[j] + 1 && keep(chars[j + 1])) ++j;
    out.push_back(chars[i]);
    out.push_back(chars[j]);
    i = j + 1;
  }
}

ImFontConfig ladder_config(const char* name, float points) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes are the program's own
  config.OversampleH = 1;               // FreeType renders at the size itself
  config.OversampleV = 1;
  config.PixelSnapH = true;
  std::snprintf(config.Name, sizeof config.Name, "%s %.1f", name, points);
  return config;
}

bool not_a_stand_in(char32_t c) { return astral_of(static_cast<ImWchar>(c)) == 0; }

// One glyph rendered by FreeType as the atlas's builder renders the ladder's (light hinting, no
// embedded bitmaps, 8-bit coverage, the font's size in whole pixels), for a custom rectangle of
// the atlas or the room kept free in it.
struct RenderedGlyph {
  ImFont* font = nullptr;
  ImWchar codepoint = 0;  // what the font knows it by (a stand-in for a character above U+FFFF)
  int rect = -1;
  int width = 0, height = 0, left = 0, top = 0;
  float advance = 0;
  std::vector<unsigned char> coverage;  // width x height
};

// Renders characters from DejaVu Sans, then from each fallback font that serves them (the first
// with a glyph), as the build merges them, at the ladder's pixel size.
class GlyphRenderer {
 public:
  explicit GlyphRenderer(FallbackFonts* fallback) : fallback_(fallback) {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }
  GlyphRenderer(const GlyphRenderer&) = delete;
  GlyphRenderer& operator=(const GlyphRenderer&) = delete;
  ~GlyphRenderer() {
    for (auto& [index, face] : faces_) {
      if (face != nullptr) FT_Done_Face(face);
    }
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }

  // An empty glyph (a space) has no coverage and is drawn by its advance alone. `oblique`: slanted
  // as the atlas's builder slants the oblique face.
  std::optional<RenderedGlyph> render(char32_t cp, float pixels, bool oblique = false) {
    if (library_ == nullptr) return std::nullopt;
    const std::size_t sources = 1 + (fallback_ != nullptr ? fallback_->size() : 0);
    for (std::size_t s = 0; s < sources; ++s) {
      if (s > 0 && !fallback_->source(s - 1).serves(cp)) continue;
      FT_Face face = face_of(s);
      if (face == nullptr) continue;
      const FT_UInt index = FT_Get_Char_Index(face, cp);
      if (index == 0) continue;
      const float scale = s == 0 ? 1.0f : fallback_->scale(s - 1);
      FT_Size_RequestRec request{};
      request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
      request.height = static_cast<FT_Long>(static_cast<int>(pixels * scale)) * 64;
      if (FT_Request_Size(face, &request) != 0) continue;
      if (FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) != 0) continue;
      if (oblique) FT_GlyphSlot_Oblique(face->glyph);
      if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.width > 0) continue;
      RenderedGlyph glyph;
      glyph.width = static_cast<int>(bitmap.width);
      glyph.height = static_cast<int>(bitmap.rows);
      glyph.left = face->glyph->bitmap_left;
      glyph.top = face->glyph->bitmap_top;
      glyph.coverage.resize(static_cast<std::size_t>(glyph.width) * static_cast<std::size_t>(glyph.height));
      for (int y = 0; y < glyph.height; ++y) {
        const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
        std::copy(row, row + glyph.width, glyph.coverage.begin() + static_cast<std::ptrdiff_t>(y) * glyph.width);
      }
      glyph.advance = std::round(static_cast<float>(face->glyph->advance.x) / 64.0f);
      return glyph;
    }
    return std::nullopt;
  }

 private:
  FT_Face face_of(std::size_t s) {
    if (const auto it = faces_.find(s); it != faces_.end()) return it->second;
    FT_Face face = nullptr;
    const auto bytes = s == 0 ? dejavu_sans_ttf() : fallback_->bytes(s - 1);
    const int face_index = s == 0 ? 0 : fallback_->source(s - 1).face;
    if (bytes.empty() ||
        FT_New_Memory_Face(library_, bytes.data(), static_cast<FT_Long>(bytes.size()), face_index, &face) != 0) {
      face = nullptr;
    }
    faces_.emplace(s, face);
    return face;
  }

  FallbackFonts* fallback_;
  FT_Library library_ = nullptr;
  std::map<std::size_t, FT_Face> faces_;
};

// Copies `g`'s coverage into the texture at (x, y): the 8-bit one, and the 32-bit one when the
// renderer has asked for it already.
void blit(ImFontAtlas& atlas, const RenderedGlyph& g, int x, int y) {
  for (int row = 0; row < g.height; ++row) {
    const std::size_t at = static_cast<std::size_t>(y + row) * static_cast<std::size_t>(atlas.TexWidth) + x;
    const unsigned char* src = g.coverage.data() + static_cast<std::ptrdiff_t>(row) * g.width;
    if (atlas.TexPixelsRGBA32 != nullptr) {
      for (int col = 0; col < g.width; ++col) atlas.TexPixelsRGBA32[at + col] = IM_COL32(255, 255, 255, src[col]);
    }
    if (atlas.TexPixelsAlpha8 != nullptr) std::copy(src, src + g.width, atlas.TexPixelsAlpha8 + at);
  }
}

// The top of `g` on the line, as the builder places the font's own glyphs: at the ascent less the
// bitmap's top.
float glyph_top(const RenderedGlyph& g) { return IM_ROUND(g.font->Ascent) - static_cast<float>(g.top); }

// Writes each rendered glyph into its rectangle of the built atlas and places it on the line.
void place_astral_glyphs(ImFontAtlas& atlas, const std::vector<RenderedGlyph>& glyphs) {
  for (const RenderedGlyph& g : glyphs) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(g.rect);
    if (r == nullptr || !r->IsPacked()) continue;
    blit(atlas, g, r->X, r->Y);
    if (const ImFontGlyph* placed = g.font->FindGlyphNoFallback(g.codepoint); placed != nullptr) {
      auto* glyph = const_cast<ImFontGlyph*>(placed);
      glyph->Y0 = glyph_top(g);
      glyph->Y1 = glyph->Y0 + static_cast<float>(g.height);
    }
  }
}

// The room kept free in the texture: a quarter of its width by an eighth of it, enough for a few
// hundred glyphs at the body size.
constexpr int kRoomWidth = 1024;
constexpr int kRoomHeight = 192;

}  // namespace

FontSet build_font_atlas(ImFontAtlas& atlas, float pixels_per_point, const GlyphsInUse* extra,
                         FallbackFonts* fallback) {
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  // One texel of padding keeps neighbouring glyphs out of each other's filtering.
  atlas.TexGlyphPadding = 1;
  FontSet set;
  set.pixels_per_point = pixels_per_point;
  // The ranges must outlive the build: the atlas keeps pointers to them.
  auto ranges = std::make_shared<std::vector<std::vector<ImWchar>>>();
  const auto bytes = dejavu_sans_ttf();
  std::optional<GlyphRenderer> astral;
  std::vector<RenderedGlyph> astral_glyphs;
  for (std::size_t i = 0; i < kFontSlots; ++i) {
    const float pixels = slot_points(i) * pixels_per_point;
    const int style = slot_oblique(i) ? ImGuiFreeTypeBuilderFlags_Oblique : 0;
    const bool more = extra != nullptr && !extra->at(i).empty();
    const ImWchar* base = kRanges;
    if (more) {
      // DejaVu first (its Greek, Hebrew, Armenian ... outside the ladder's blocks), then each
      // fallback font for the characters it serves.
      std::vector<ImWchar>& own = ranges->emplace_back(std::begin(kRanges), std::end(kRanges) - 1);
      append_ranges(own, extra->at(i), not_a_stand_in);
      own.push_back(0);
      base = own.data();
    }
    ImFontConfig config = ladder_config(slot_oblique(i) ? "DejaVu Sans Oblique" : "DejaVu Sans", slot_points(i));
    config.FontBuilderFlags = style;
    ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                                              pixels, &config, base);
    if (slot_oblique(i)) {
      set.oblique = font;
    } else {
      set.fonts[i] = font;
    }
    if (more && fallback != nullptr) {
      for (std::size_t s = 0; s < fallback->size(); ++s) {
        std::vector<ImWchar> wanted;
        append_ranges(wanted, extra->at(i),
                      [&](char32_t c) { return not_a_stand_in(c) && fallback->source(s).serves(c); });
        if (wanted.empty()) continue;
        const auto data = fallback->bytes(s);
        if (data.empty()) continue;  // no such file: the replacement glyph stays
        wanted.push_back(0);
        std::vector<ImWchar>& kept = ranges->emplace_back(std::move(wanted));
        ImFontConfig merged = ladder_config(fallback->source(s).name.c_str(), slot_points(i));
        merged.FontBuilderFlags = style;
        merged.MergeMode = true;
        merged.FontNo = fallback->source(s).face;
        atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                   pixels * fallback->scale(s), &merged, kept.data());
      }
    }
    if (more && font != nullptr) {
      // Characters above U+FFFF under their stand-ins: custom rectangles, filled after the build.
      for (const ImWchar c : extra->at(i)) {
        const char32_t cp = astral_of(c);
        if (cp == 0) continue;
        if (!astral) astral.emplace(fallback);
        auto glyph = astral->render(cp, pixels, slot_oblique(i));
        if (!glyph || glyph->width == 0) continue;
        glyph->font = font;
        glyph->codepoint = c;
        glyph->rect = atlas.AddCustomRectFontGlyph(font, c, glyph->width, glyph->height, glyph->advance,
                                                   ImVec2(static_cast<float>(glyph->left), 0));
        astral_glyphs.push_back(std::move(*glyph));
      }
    }
    if (pixels_per_point != 1.0f && font != nullptr) font->Scale = 1.0f / pixels_per_point;
  }
  set.room.rect = atlas.AddCustomRectRegular(kRoomWidth, kRoomHeight);
  atlas.Build();
  place_astral_glyphs(atlas, astral_glyphs);
  if (const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(set.room.rect); r != nullptr && r->IsPacked()) {
    set.room.x = r->X;
    set.room.y = r->Y;
    set.room.width = r->Width;
    set.room.height = r->Height;
  }
  set.extra_ranges = std::move(ranges);
  return set;
}

bool grow_font_atlas(ImFontAtlas& atlas, FontSet& set, const GlyphsInUse& extra, FallbackFonts& fallback) {
  // The texture's pixels must still be there (a renderer may have dropped them once uploaded).
  if (set.room.width == 0 || !atlas.IsBuilt() || (atlas.TexPixelsAlpha8 == nullptr && atlas.TexPixelsRGBA32 == nullptr)) {
    return false;
  }
  GlyphRenderer renderer(&fallback);
  AtlasRoom room = set.room;
  std::vector<std::pair<RenderedGlyph, ImVec2>> placed;  // each glyph and its place in the room
  const int pad = atlas.TexGlyphPadding;
  for (std::size_t i = 0; i < kFontSlots; ++i) {
    ImFont* font = set.slot(i);
    if (font == nullptr) continue;
    const float pixels = slot_points(i) * set.pixels_per_point;
    for (const ImWchar c : extra.at(i)) {
      if (font->FindGlyphNoFallback(c) != nullptr) continue;
      const char32_t astral = astral_of(c);
      auto glyph = renderer.render(astral != 0 ? astral : c, pixels, slot_oblique(i));
      if (!glyph) continue;  // no font has it: the replacement glyph stays
      glyph->font = font;
      glyph->codepoint = c;
      if (room.pen_x + glyph->width + pad > room.width) {
        room.pen_x = 0;
        room.pen_y += room.shelf;
        room.shelf = 0;
      }
      if (glyph->width + pad > room.width || room.pen_y + glyph->height + pad > room.height) return false;
      placed.emplace_back(std::move(*glyph), ImVec2(static_cast<float>(room.x + room.pen_x),
                                                    static_cast<float>(room.y + room.pen_y)));
      room.pen_x += placed.back().first.width + pad;
      room.shelf = std::max(room.shelf, placed.back().first.height + pad);
    }
  }
  std::set<ImFont*> touched;
  for (const auto& [g, at] : placed) {
    const int x = static_cast<int>(at.x), y = static_cast<int>(at.y);
    blit(atlas, g, x, y);
    const float u0 = static_cast<float>(x) * atlas.TexUvScale.x, v0 = static_cast<float>(y) * atlas.TexUvScale.y;
    const float u1 = static_cast<float>(x + g.width) * atlas.TexUvScale.x;
    const float v1 = static_cast<float>(y + g.height) * atlas.TexUvScale.y;
    const float x0 = static_cast<float>(g.left), y0 = glyph_top(g);
    g.font->AddGlyph(nullptr, g.codepoint, x0, y0, x0 + static_cast<float>(g.width), y0 + static_cast<float>(g.height),
                     u0, v0, u1, v1, g.advance);
    touched.insert(g.font);
  }
  // The lookup tables again (they also point the fallback glyph into the grown glyph list).
  for (ImFont* font : touched) font->BuildLookupTable();
  set.room = room;
  return true;
}

std::string bmp_text(std::string_view text) {
  // Fast path: nothing of four bytes (above U+FFFF) and none of the three-byte substitutes.
  bool needs = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0 || (c == 0xE2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x9B) ||
        (c == 0xEF && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBC)) {
      needs = true;
      break;
    }
  }
  if (!needs) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = core::utf8_next_scalar(text, i);
    if (const char32_t sub = substitute(cp); sub != 0) {
      core::append_utf8(out, sub);
    } else if (cp < 0x10000) {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace nilvo::gui::toolkit
