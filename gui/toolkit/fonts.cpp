#include "gui/toolkit/fonts.hpp"

#include "core/text.hpp"
#include "gui/toolkit/astral.hpp"
#include "gui/toolkit/glyphs_in_use.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <map>
#include <optional>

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

// The glyph of a character above U+FFFF, rendered by FreeType as the atlas's builder renders the
// others (light hinting, 8-bit coverage), for a custom rectangle of the atlas under its stand-in.
struct AstralGlyph {
  ImFont* font = nullptr;
  ImWchar stand_in = 0;
  int rect = -1;
  int width = 0, height = 0, left = 0, top = 0;
  std::vector<unsigned char> coverage;  // width x height
};

// Renders characters above U+FFFF from DejaVu Sans, then from each fallback font that serves them
// (the first with a glyph), at the ladder's pixel size.
class AstralRenderer {
 public:
  explicit AstralRenderer(FallbackFonts* fallback) : fallback_(fallback) {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }
  AstralRenderer(const AstralRenderer&) = delete;
  AstralRenderer& operator=(const AstralRenderer&) = delete;
  ~AstralRenderer() {
    for (auto& [index, face] : faces_) {
      if (face != nullptr) FT_Done_Face(face);
    }
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }

  std::optional<AstralGlyph> render(char32_t cp, float pixels) {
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
      request.height = static_cast<FT_Long>(pixels * scale * 64.0f);
      if (FT_Request_Size(face, &request) != 0) continue;
      if (FT_Load_Glyph(face, index, FT_LOAD_TARGET_LIGHT) != 0) continue;
      if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.width == 0 || bitmap.rows == 0) continue;
      AstralGlyph glyph;
      glyph.width = static_cast<int>(bitmap.width);
      glyph.height = static_cast<int>(bitmap.rows);
      glyph.left = face->glyph->bitmap_left;
      glyph.top = face->glyph->bitmap_top;
      glyph.coverage.resize(static_cast<std::size_t>(glyph.width) * static_cast<std::size_t>(glyph.height));
      for (int y = 0; y < glyph.height; ++y) {
        const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
        std::copy(row, row + glyph.width, glyph.coverage.begin() + static_cast<std::ptrdiff_t>(y) * glyph.width);
      }
      advance_ = std::ceil(static_cast<float>(face->glyph->advance.x) / 64.0f);
      return glyph;
    }
    return std::nullopt;
  }
  // The advance of the glyph rendered last.
  float advance() const { return advance_; }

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
  float advance_ = 0;
};

// Writes each rendered glyph into its rectangle of the built atlas and places it on the line as
// the builder places the font's own glyphs (its top at the ascent less the bitmap's top).
void place_astral_glyphs(ImFontAtlas& atlas, const std::vector<AstralGlyph>& glyphs) {
  for (const AstralGlyph& g : glyphs) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(g.rect);
    if (r == nullptr || !r->IsPacked()) continue;
    for (int y = 0; y < g.height; ++y) {
      const std::size_t at = static_cast<std::size_t>(r->Y + y) * static_cast<std::size_t>(atlas.TexWidth) + r->X;
      const unsigned char* src = g.coverage.data() + static_cast<std::ptrdiff_t>(y) * g.width;
      if (atlas.TexPixelsRGBA32 != nullptr) {
        for (int x = 0; x < g.width; ++x) atlas.TexPixelsRGBA32[at + x] = IM_COL32(255, 255, 255, src[x]);
      } else if (atlas.TexPixelsAlpha8 != nullptr) {
        std::copy(src, src + g.width, atlas.TexPixelsAlpha8 + at);
      }
    }
    if (const ImFontGlyph* placed = g.font->FindGlyphNoFallback(g.stand_in); placed != nullptr) {
      auto* glyph = const_cast<ImFontGlyph*>(placed);
      glyph->Y0 = IM_ROUND(g.font->Ascent) - static_cast<float>(g.top);
      glyph->Y1 = glyph->Y0 + static_cast<float>(g.height);
    }
  }
}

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
  std::optional<AstralRenderer> astral;
  std::vector<AstralGlyph> astral_glyphs;
  for (std::size_t i = 0; i < kFontSizes.size(); ++i) {
    const float pixels = kFontSizes[i] * pixels_per_point;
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
    ImFontConfig config = ladder_config("DejaVu Sans", kFontSizes[i]);
    set.fonts[i] = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                                              pixels, &config, base);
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
        ImFontConfig merged = ladder_config(fallback->source(s).name.c_str(), kFontSizes[i]);
        merged.MergeMode = true;
        merged.FontNo = fallback->source(s).face;
        atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                   pixels * fallback->scale(s), &merged, kept.data());
      }
    }
    if (more && set.fonts[i] != nullptr) {
      // Characters above U+FFFF under their stand-ins: custom rectangles, filled after the build.
      for (const ImWchar c : extra->at(i)) {
        const char32_t cp = astral_of(c);
        if (cp == 0) continue;
        if (!astral) astral.emplace(fallback);
        auto glyph = astral->render(cp, pixels);
        if (!glyph) continue;
        glyph->font = set.fonts[i];
        glyph->stand_in = c;
        glyph->rect = atlas.AddCustomRectFontGlyph(set.fonts[i], c, glyph->width, glyph->height, astral->advance(),
                                                   ImVec2(static_cast<float>(glyph->left), 0));
        astral_glyphs.push_back(std::move(*glyph));
      }
    }
    if (pixels_per_point != 1.0f && set.fonts[i] != nullptr) set.fonts[i]->Scale = 1.0f / pixels_per_point;
  }
  atlas.Build();
  place_astral_glyphs(atlas, astral_glyphs);
  set.extra_ranges = std::move(ranges);
  return set;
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
