#include "gui/toolkit/fonts.hpp"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace nilvo::gui::toolkit {
namespace {

std::u32string decode(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Every character of the nine catalogues, once the font substitutes are applied, lies in the
// atlas's ranges and has a glyph of its own in the embedded DejaVu Sans (none falls back to
// the replacement box).
TEST(FontAtlas, EveryCatalogueCharacterHasAGlyph) {
  ImGuiContext* ctx = ImGui::CreateContext();
  FontSet fonts = build_font_atlas(*ImGui::GetIO().Fonts);
  std::set<char32_t> missing;
  for (const auto& entry : std::filesystem::directory_iterator(NILVO_LOCALES_DIR)) {
    if (entry.path().extension() != ".json" || entry.path().filename() == "index.json") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const auto catalogue = nlohmann::json::parse(text.str());
    for (const auto& [key, value] : catalogue.items()) {
      for (char32_t cp : decode(bmp_text(value.get<std::string>()))) {
        if (cp < 0x20) continue;
        if (!in_glyph_ranges(cp) || fonts.body()->FindGlyphNoFallback(static_cast<ImWchar>(cp)) == nullptr) {
          missing.insert(cp);
        }
      }
    }
  }
  std::string list;
  for (char32_t cp : missing) list += " U+" + std::to_string(static_cast<unsigned>(cp));
  EXPECT_TRUE(missing.empty()) << list;
  ImGui::DestroyContext(ctx);
}

// The shell's own symbols (rail fallbacks, close, warning) are drawable too.
TEST(FontAtlas, ShellSymbolsAndLadder) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  FontSet fonts = build_font_atlas(atlas);
  for (char32_t cp : {U'\u2302', U'\u2b06', U'\u2b07', U'\u2601', U'\u2195', U'\u26a1', U'\u2699', U'\u2715', U'\u26a0',
                      U'\u263a', U'\u25a3', U'\u2298', U'\u2713'}) {
    EXPECT_NE(fonts.at(15)->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr) << static_cast<unsigned>(cp);
  }
  for (std::size_t i = 0; i < kFontSizes.size(); ++i) {
    ASSERT_NE(fonts.fonts[i], nullptr);
    EXPECT_FLOAT_EQ(fonts.fonts[i]->FontSize, kFontSizes[i]);
  }
  // A character without a glyph is drawn as the replacement character, not as a "?" that
  // reads like a real question mark.
  for (const ImFont* font : fonts.fonts) {
    const ImFontGlyph* shown = font->FindGlyph(static_cast<ImWchar>(0x4E2D));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(static_cast<unsigned>(shown->Codepoint), 0xFFFDu);
    EXPECT_EQ(font->FallbackChar, static_cast<ImWchar>(0xFFFD));
  }
  EXPECT_EQ(fonts.at(14.6f), fonts.fonts[5]);  // nearest: 14.5
  EXPECT_EQ(fonts.at(100), fonts.fonts.back());
  EXPECT_EQ(fonts.at(1), fonts.fonts.front());
  // Latin, Cyrillic, punctuation and symbols at fifteen sizes fit a 2048-wide atlas of modest
  // height (the whole of U+0020..U+27BF took 4096 x 8192).
  EXPECT_LE(atlas.TexWidth, 2048);
  EXPECT_LE(atlas.TexHeight, 4096);
  EXPECT_GE(dejavu_sans_ttf().size(), 700000u);
  ImGui::DestroyContext(ctx);
}

TEST(BmpText, ReplacesWhatCannotBeDrawnAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"Київ — «ok»", "Київ — «ok»"},
      {"\U0001F4C1 Folder", "\u25a4 Folder"},
      {"\U0001F517 link", "\u221e link"},
      {"\U0001F465\U0001F4E6", "\u263a\u25a3"},
      {"\u26d4 stop", "\u2298 stop"},
      {"    \u26d3 10.61.1.1: 1 MB/s", "    \u221e 10.61.1.1: 1 MB/s"},
      {"\uff0b add", "+ add"},
      {"x\U0001F600y", "xy"},  // any other pictograph above U+FFFF goes
  };
  for (const auto& c : cases) EXPECT_EQ(bmp_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nilvo::gui::toolkit
