#include "gui/toolkit/glyphs_in_use.hpp"

#include "gui/toolkit/context.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>

namespace nilvo::gui::toolkit {

bool is_cjk(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x11FF) ||  // Hangul Jamo
         (cp >= 0x2E80 && cp <= 0x2FDF) ||  // CJK radicals, Kangxi radicals
         (cp >= 0x2FF0 && cp <= 0x9FFF) ||  // description characters, symbols and punctuation, kana,
                                            // bopomofo, Hangul compatibility, enclosed, ideographs
         (cp >= 0xA960 && cp <= 0xA97F) ||  // Hangul Jamo extended A
         (cp >= 0xAC00 && cp <= 0xD7FF) ||  // Hangul syllables, Jamo extended B
         (cp >= 0xF900 && cp <= 0xFAFF) ||  // compatibility ideographs
         (cp >= 0xFE30 && cp <= 0xFE4F) ||  // compatibility forms
         (cp >= 0xFF00 && cp <= 0xFFEF);    // half-width and full-width forms
}

namespace {

bool any_character(char32_t) { return true; }

// A face's ascender to descender per em (what FreeType fits into the pixel size ImGui asks for);
// none when FreeType cannot open it.
std::optional<float> height_per_em(std::span<const unsigned char> bytes, int face_index) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return std::nullopt;
  std::optional<float> out;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), face_index, &face) == 0) {
    if (face->units_per_EM > 0) {
      out = static_cast<float>(face->ascender - face->descender) / static_cast<float>(face->units_per_EM);
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return out;
}

}  // namespace

std::vector<FallbackSource> system_fallback_sources() {
  return {
      {"Noto Sans CJK JP", {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"}, 0, is_cjk},
      {"Symbola", {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"}, 0, any_character},
  };
}

FallbackFonts::FallbackFonts(std::vector<FallbackSource> sources)
    : sources_(std::move(sources)),
      bytes_(sources_.size()),
      tried_(sources_.size(), false),
      scales_(sources_.size(), 1.0f) {}

std::span<const unsigned char> FallbackFonts::bytes(std::size_t i) {
  if (!tried_[i]) {
    tried_[i] = true;
    for (const auto& path : sources_[i].paths) {
      std::ifstream in(path, std::ios::binary | std::ios::ate);
      if (!in) continue;
      const std::streamoff size = in.tellg();
      if (size <= 0) continue;
      std::vector<unsigned char> data(static_cast<std::size_t>(size));
      in.seekg(0);
      if (!in.read(reinterpret_cast<char*>(data.data()), size)) continue;
      const auto own = height_per_em(data, sources_[i].face);
      if (!own) continue;  // not a font FreeType reads
      if (const auto base = height_per_em(dejavu_sans_ttf(), 0); base && *own > 0) scales_[i] = *own / *base;
      bytes_[i] = std::move(data);
      break;
    }
  }
  return bytes_[i];
}

bool GlyphsInUse::note(std::size_t size_index, const ImFont& font, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool added = false;
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    unsigned int c = 0;
    p += ImTextCharFromUtf8(&c, p, end);
    if (c == 0) break;
    if (c > 0xFFFF || font.FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) continue;
    auto& chars = chars_[size_index];
    const auto at = std::lower_bound(chars.begin(), chars.end(), static_cast<ImWchar>(c));
    if (at != chars.end() && *at == c) continue;
    chars.insert(at, static_cast<ImWchar>(c));
    added = true;
  }
  if (added) changed_ = true;
  return added;
}

bool GlyphsInUse::empty() const {
  return std::all_of(chars_.begin(), chars_.end(), [](const auto& c) { return c.empty(); });
}

void note_drawn_text(const ImFont* font, const char* begin, const char* end) {
  if (ImGui::GetCurrentContext() == nullptr || font == nullptr || begin == nullptr) return;
  auto* ctx = static_cast<ToolkitContext*>(ImGui::GetIO().UserData);
  if (ctx == nullptr) return;
  if (end == nullptr) end = begin + std::char_traits<char>::length(begin);
  // Most texts are ASCII: nothing to look up.
  if (std::all_of(begin, end, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return;
  std::size_t index = kFontSlots;
  for (std::size_t i = 0; i < kFontSlots; ++i) {
    if (ctx->fonts.slot(i) == font) index = i;
  }
  if (index == kFontSlots) return;
  if (ctx->atlas_glyphs.glyphs.note(index, *font, std::string_view(begin, static_cast<std::size_t>(end - begin)))) {
    ctx->request_repaint(std::chrono::milliseconds(0));
  }
}

bool refresh_font_atlas(ToolkitContext& tk, ImFontAtlas& atlas) {
  AtlasGlyphs& extra = tk.atlas_glyphs;
  if (!extra.glyphs.changed()) return false;
  // Most often the new glyphs fit into the room the last build kept free: no rebuild.
  if (grow_font_atlas(atlas, tk.fonts, extra.glyphs, extra.fallback)) {
    extra.glyphs.mark_built();
    return true;
  }
  const FontSet before = tk.fonts;
  tk.fonts = build_font_atlas(atlas, tk.fonts.pixels_per_point, &extra.glyphs, &extra.fallback);
  // The context's default font was one of the ladder's: the same size of the new one.
  if (ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().Fonts == &atlas) {
    ImFont*& shown = ImGui::GetIO().FontDefault;
    const auto it = std::find(before.fonts.begin(), before.fonts.end(), shown);
    if (it != before.fonts.end()) shown = tk.fonts.fonts[static_cast<std::size_t>(it - before.fonts.begin())];
  }
  extra.glyphs.mark_built();
  return true;
}

}  // namespace nilvo::gui::toolkit
