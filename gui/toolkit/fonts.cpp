#include "gui/toolkit/fonts.hpp"

#include "core/text.hpp"
#include "gui/toolkit/glyphs_in_use.hpp"

#include <imgui_freetype.h>

#include <cmath>
#include <cstdio>
#include <cstddef>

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

// `chars` (sorted) as glyph ranges, appended to `out` (zero-terminated when `terminate`).
void append_ranges(std::vector<ImWchar>& out, const std::vector<ImWchar>& chars, bool (*keep)(char32_t)) {
  for (std::size_t i = 0; i < chars.size();) {
    if (keep != nullptr && !keep(chars[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < chars.size() && chars[j + 1] == chars[j] + 1 && (keep == nullptr || keep(chars[j + 1]))) ++j;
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
  for (std::size_t i = 0; i < kFontSizes.size(); ++i) {
    const float pixels = kFontSizes[i] * pixels_per_point;
    const bool more = extra != nullptr && !extra->at(i).empty();
    const ImWchar* base = kRanges;
    if (more) {
      // DejaVu first (its Greek, Hebrew, Armenian ... outside the ladder's blocks), then each
      // fallback font for the characters it serves.
      std::vector<ImWchar>& own = ranges->emplace_back(std::begin(kRanges), std::end(kRanges) - 1);
      append_ranges(own, extra->at(i), nullptr);
      own.push_back(0);
      base = own.data();
    }
    ImFontConfig config = ladder_config("DejaVu Sans", kFontSizes[i]);
    set.fonts[i] = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                                              pixels, &config, base);
    if (more && fallback != nullptr) {
      for (std::size_t s = 0; s < fallback->size(); ++s) {
        std::vector<ImWchar> wanted;
        append_ranges(wanted, extra->at(i), fallback->source(s).serves);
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
    if (pixels_per_point != 1.0f && set.fonts[i] != nullptr) set.fonts[i]->Scale = 1.0f / pixels_per_point;
  }
  atlas.Build();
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
