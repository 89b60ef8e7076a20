#include "gui/toolkit/fonts.hpp"

#include "core/text.hpp"
#include "gui/toolkit/astral.hpp"
#include "gui/toolkit/glyphs_in_use.hpp"
#include "gui/toolkit/tests/support/headless.hpp"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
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

// The oblique face: DejaVu Sans at 12 points, slanted (an upright stem leans to the right, so its
// glyph is wider than the upright one's and starts further right at the top), with the ladder's
// ranges (Cyrillic too).
TEST(FontAtlas, TheObliqueFaceIsTheBodyFaceSlanted) {
  ImGuiContext* ctx = ImGui::CreateContext();
  FontSet fonts = build_font_atlas(*ImGui::GetIO().Fonts);
  ASSERT_NE(fonts.oblique, nullptr);
  EXPECT_EQ(fonts.slot(kObliqueSlot), fonts.oblique);
  EXPECT_FLOAT_EQ(fonts.oblique->FontSize, kObliqueSize);
  const ImFont* upright = fonts.at(kObliqueSize);
  ASSERT_NE(upright, fonts.oblique);
  for (const ImWchar c : {ImWchar{'l'}, ImWchar{'I'}, ImWchar{0x0406}}) {  // l, I, Cyrillic I
    const ImFontGlyph* slanted = fonts.oblique->FindGlyphNoFallback(c);
    const ImFontGlyph* straight = upright->FindGlyphNoFallback(c);
    ASSERT_NE(slanted, nullptr) << c;
    ASSERT_NE(straight, nullptr) << c;
    EXPECT_GT(slanted->X1 - slanted->X0, straight->X1 - straight->X0) << c;
    EXPECT_FLOAT_EQ(slanted->AdvanceX, straight->AdvanceX) << c;
  }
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

// `s` as ImGui decodes it: a character above U+FFFF as its stand-in.
std::vector<ImWchar> wide(const std::string& s) {
  std::vector<ImWchar> out;
  for (char32_t cp : decode(s)) out.push_back(cp > 0xFFFF ? astral_stand_in(cp) : static_cast<ImWchar>(cp));
  std::sort(out.begin(), out.end());
  return out;
}

// Texts drawn through ImGui's widgets and a draw list note the characters the ladder has no glyph
// for, at the size they were drawn at, once each; the atlas built again has their glyphs there
// (Noto Sans CJK for Chinese and Japanese, Symbola for the BMP pictographs DejaVu lacks, DejaVu
// itself for Greek) and at no other size, and reads the CJK font only once CJK text was drawn.
// Characters above U+FFFF are noted under their stand-ins.
TEST(GlyphsInUse, DrawnTextsBringTheirGlyphsIntoTheAtlas) {
  testing::HeadlessUi ui;
  ToolkitContext& tk = ui.tk();
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const int base_w = atlas.TexWidth, base_h = atlas.TexHeight;
  const std::size_t body = 6, small = 3;  // 15 and 13 points
  ASSERT_EQ(tk.fonts.fonts[body], tk.fonts.body());
  struct Case {
    const char* text;
    const char* noted;  // all noted so far at the body size, in order
  } cases[] = {
      {"plain ASCII, Latin-1 \u00fc\u00e9 and \u041a\u0438\u0457\u0432", ""},
      {"\u23f0 alarm and \u2705 done", "\u23f0\u2705"},
      {"x\U0001F600y.txt", "\u23f0\u2705\U0001F600"},  // under its stand-in, after U+E000
      {"\u03b1\u03b2 Greek", "\u03b1\u03b2\u23f0\u2705\U0001F600"},
  };
  for (const auto& c : cases) {
    ui.frame([&] {
      ImGui::Begin("w");
      ImGui::TextUnformatted(c.text);
      ImGui::End();
    });
    EXPECT_EQ(tk.atlas_glyphs.glyphs.at(body), wide(c.noted)) << c.text;
  }
  EXPECT_FALSE(tk.atlas_glyphs.fallback.loaded(0));  // no CJK yet
  ASSERT_TRUE(refresh_font_atlas(tk, *ImGui::GetIO().Fonts));
  EXPECT_FALSE(tk.atlas_glyphs.fallback.loaded(0)) << "the CJK font was read for symbols alone";
  EXPECT_TRUE(tk.atlas_glyphs.fallback.loaded(1));
  EXPECT_FALSE(refresh_font_atlas(tk, *ImGui::GetIO().Fonts)) << "nothing new: no rebuild";

  const std::string cjk = "\u62a5\u544a \u30d5\u30a1\u30a4\u30eb\u4e00\u89a7\uff08\u6708\uff09";
  ui.frame([&] {
    ImGui::Begin("w");
    ImGui::TextUnformatted(cjk.c_str());                   // a file name
    (void)ImGui::Button("\u4f60\u597d\u3001\u4e16\u754c");   // a chat reply's label
    ImGui::GetWindowDrawList()->AddText(tk.fonts.at(13), 13, ImVec2(10, 10), 0xFFFFFFFF, "\ud55c\uad6d\uc5b4");
    ImGui::End();
  });
  EXPECT_TRUE(tk.atlas_glyphs.glyphs.changed());
  EXPECT_EQ(tk.repaint, std::optional<std::chrono::milliseconds>(0)) << "a new character asks for the next frame";
  EXPECT_EQ(tk.atlas_glyphs.glyphs.at(small), (std::vector<ImWchar>{0xAD6D, 0xC5B4, 0xD55C}));  // sorted
  const auto rebuild = std::chrono::steady_clock::now();
  ASSERT_TRUE(refresh_font_atlas(tk, *ImGui::GetIO().Fonts));
  const std::chrono::duration<double, std::milli> rebuild_ms = std::chrono::steady_clock::now() - rebuild;
  EXPECT_TRUE(tk.atlas_glyphs.fallback.loaded(0));
  for (const ImWchar c : wide(cjk + "\u4f60\u597d\u3001\u4e16\u754c\u23f0\u2705\u03b1\u03b2")) {
    if (c == ' ') continue;
    EXPECT_NE(tk.fonts.body()->FindGlyphNoFallback(c), nullptr) << static_cast<unsigned>(c);
    EXPECT_EQ(tk.fonts.at(20)->FindGlyphNoFallback(c), nullptr)
        << "added at a size not drawn: " << static_cast<unsigned>(c);
  }
  for (const ImWchar c : wide("\ud55c\uad6d\uc5b4")) EXPECT_NE(tk.fonts.at(13)->FindGlyphNoFallback(c), nullptr);
  // Drawn again: nothing new to note, no rebuild.
  ui.frame([&] {
    ImGui::Begin("w");
    ImGui::TextUnformatted(cjk.c_str());
    ImGui::End();
  });
  EXPECT_FALSE(tk.atlas_glyphs.glyphs.changed());
  std::printf("atlas %d x %d before, %d x %d with %zu glyphs at 15 points and %zu at 13, rebuilt in %.0f ms\n", base_w,
              base_h, atlas.TexWidth, atlas.TexHeight, tk.atlas_glyphs.glyphs.at(body).size(),
              tk.atlas_glyphs.glyphs.at(small).size(), rebuild_ms.count());
  EXPECT_LE(atlas.TexWidth * atlas.TexHeight, base_w * base_h * 2);
}

// Characters above U+FFFF (emoji from DejaVu and Symbola) are drawn with glyphs of their own
// under their stand-ins and measured with them; one that no font has keeps the replacement glyph,
// and a private-use character in the text is not taken for the stand-in with its code point.
TEST(AstralCharacters, DrawnAndMeasuredWithTheirOwnGlyphs) {
  testing::HeadlessUi ui;
  ToolkitContext& tk = ui.tk();
  const std::string grin = "\U0001F600", rocket = "\U0001F680", frog = "\U0001F438", none = "\U0010FFFD";
  ui.frame([&] {
    ImGui::Begin("w");
    ImGui::TextUnformatted(("chat: h\u00e9llo " + grin + rocket + frog + none).c_str());
    ImGui::End();
  });
  ASSERT_TRUE(refresh_font_atlas(tk, *ImGui::GetIO().Fonts));
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ImFont* body = tk.fonts.body();
  const ImFontGlyph* replacement = body->FindGlyph(IM_UNICODE_CODEPOINT_INVALID);
  ASSERT_NE(replacement, nullptr);
  int rgba_w = 0, rgba_h = 0;
  unsigned char* rgba = nullptr;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&rgba, &rgba_w, &rgba_h);
  for (const auto& c : {grin, rocket, frog}) {
    const ImWchar stand_in = wide(c).front();
    EXPECT_EQ(astral_of(stand_in), decode(c).front());
    const ImFontGlyph* g = body->FindGlyphNoFallback(stand_in);
    ASSERT_NE(g, nullptr) << c;
    EXPECT_TRUE(g->Visible);
    EXPECT_GT(g->AdvanceX, body->FontSize * 0.5f);
    // On the line as the font's own glyphs are: within the line's height, not above its top.
    EXPECT_GE(g->Y0, -1.0f);
    EXPECT_LE(g->Y1, body->FontSize * 1.3f);
    EXPECT_GT(g->Y1 - g->Y0, body->FontSize * 0.5f);
    // The texture holds the glyph's coverage.
    int covered = 0;
    const int x0 = static_cast<int>(g->U0 * rgba_w), x1 = static_cast<int>(g->U1 * rgba_w);
    const int y0 = static_cast<int>(g->V0 * rgba_h), y1 = static_cast<int>(g->V1 * rgba_h);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) covered += rgba[(static_cast<std::size_t>(y) * rgba_w + x) * 4 + 3] > 128;
    }
    EXPECT_GT(covered, 4) << c;
    // Measured with that glyph.
    EXPECT_FLOAT_EQ(body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, c.c_str()).x, g->AdvanceX) << c;
    EXPECT_EQ(tk.fonts.at(20)->FindGlyphNoFallback(stand_in), nullptr) << "added at a size not drawn";
  }
  EXPECT_EQ(body->FindGlyphNoFallback(wide(none).front()), nullptr);
  EXPECT_EQ(body->FindGlyph(wide(none).front()), replacement);
  // The private-use character U+E000.. itself, written in a text: the replacement glyph's width.
  std::string literal;
  core::append_utf8(literal, wide(grin).front());
  EXPECT_FLOAT_EQ(body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, literal.c_str()).x, replacement->AdvanceX);
  EXPECT_LE(atlas.TexWidth * atlas.TexHeight, 2048 * 2048);
}

// The glyph's place, size and coverage in the texture, to compare one glyph made two ways.
struct GlyphPicture {
  float x0, y0, x1, y1, advance;
  std::vector<unsigned char> coverage;
  bool operator==(const GlyphPicture&) const = default;
};

GlyphPicture picture(const ImFont& font, ImWchar c) {
  const ImFontGlyph* g = font.FindGlyphNoFallback(c);
  if (g == nullptr) return {};
  GlyphPicture p{g->X0, g->Y0, g->X1, g->Y1, g->AdvanceX, {}};
  ImFontAtlas& atlas = *font.ContainerAtlas;
  unsigned char* alpha = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsAlpha8(&alpha, &w, &h);
  const int x0 = static_cast<int>(std::lround(g->U0 * w)), x1 = static_cast<int>(std::lround(g->U1 * w));
  const int y0 = static_cast<int>(std::lround(g->V0 * h)), y1 = static_cast<int>(std::lround(g->V1 * h));
  for (int y = y0; y < y1; ++y) p.coverage.insert(p.coverage.end(), alpha + y * w + x0, alpha + y * w + x1);
  return p;
}

// Characters noted after the build get their glyphs in the room the build kept free, without a
// rebuild, each the same glyph (place, advance, coverage) a rebuild makes of it: DejaVu's own
// (Greek), the CJK font's, Symbola's and one above U+FFFF; the texture stays the same size. A
// room too small for what was noted leaves the atlas to a rebuild, which then has them all.
TEST(GlyphsInUse, NewGlyphsGoIntoTheRoomKeptFreeWithoutARebuild) {
  testing::HeadlessUi ui;
  ToolkitContext& tk = ui.tk();
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const int w = atlas.TexWidth, h = atlas.TexHeight;
  ASSERT_GT(tk.fonts.room.width, 0);
  const std::string text = "\u03b1\u03b2 \u62a5\u544a \u23f0 \U0001F438";
  ui.frame([&] {
    ImGui::Begin("w");
    ImGui::TextUnformatted(text.c_str());
    ImGui::End();
  });
  ImFont* const body = tk.fonts.body();
  ASSERT_TRUE(refresh_font_atlas(tk, atlas));
  EXPECT_EQ(tk.fonts.body(), body);
  EXPECT_GT(tk.fonts.room.pen_x, 0) << "the glyphs did not go into the room";
  EXPECT_EQ(atlas.TexWidth, w);
  EXPECT_EQ(atlas.TexHeight, h);
  const auto chars = wide(text);
  std::vector<GlyphPicture> grown;
  for (const ImWchar c : chars) {
    if (c == ' ') continue;
    grown.push_back(picture(*body, c));
    EXPECT_FALSE(grown.back().coverage.empty()) << static_cast<unsigned>(c);
  }
  // The same characters through a rebuild.
  tk.fonts = build_font_atlas(atlas, 1.0f, &tk.atlas_glyphs.glyphs, &tk.atlas_glyphs.fallback);
  ImGui::GetIO().FontDefault = tk.fonts.body();
  std::size_t k = 0;
  for (const ImWchar c : chars) {
    if (c == ' ') continue;
    const GlyphPicture built = picture(*tk.fonts.body(), c);
    EXPECT_EQ(grown[k].x0, built.x0) << static_cast<unsigned>(c);
    EXPECT_EQ(grown[k].y0, built.y0) << static_cast<unsigned>(c);
    EXPECT_EQ(grown[k].x1, built.x1) << static_cast<unsigned>(c);
    EXPECT_EQ(grown[k].y1, built.y1) << static_cast<unsigned>(c);
    EXPECT_EQ(grown[k].advance, built.advance) << static_cast<unsigned>(c);
    EXPECT_TRUE(grown[k].coverage == built.coverage) << "coverage differs: " << static_cast<unsigned>(c);
    ++k;
  }

  // Fifteen hundred ideographs at the body size do not fit: a rebuild has them.
  std::string many;
  for (char32_t c = 0x4E00; c < 0x4E00 + 1500; ++c) core::append_utf8(many, c);
  ui.frame([&] {
    ImGui::Begin("w");
    ImGui::TextUnformatted(many.c_str());
    ImGui::End();
  });
  ASSERT_TRUE(refresh_font_atlas(tk, atlas));
  EXPECT_EQ(tk.fonts.room.pen_x, 0) << "a fresh room after the rebuild";
  for (char32_t c = 0x4E00; c < 0x4E00 + 1500; c += 37) {
    EXPECT_NE(tk.fonts.body()->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << static_cast<unsigned>(c);
  }
}

// A fallback font whose file is missing leaves its characters on the replacement glyph: the
// atlas builds, the file is tried once, and nothing is drawn as "?".
TEST(GlyphsInUse, AMissingFontFileKeepsTheReplacementGlyph) {
  testing::HeadlessUi ui;
  ToolkitContext& tk = ui.tk();
  tk.atlas_glyphs.fallback = FallbackFonts({{"none", {"/nonexistent/NotoSansCJK-Regular.ttc"}, 0, is_cjk}});
  const auto draw = [] {
    ImGui::Begin("w");
    ImGui::TextUnformatted("\u62a5\u544a.pdf");
    ImGui::End();
  };
  ui.frame(draw);
  ASSERT_TRUE(refresh_font_atlas(tk, *ImGui::GetIO().Fonts));
  EXPECT_FALSE(tk.atlas_glyphs.fallback.loaded(0));
  ui.frame(draw);
  EXPECT_FALSE(tk.atlas_glyphs.glyphs.changed()) << "a character no font has is noted once";
  EXPECT_EQ(tk.fonts.body()->FindGlyphNoFallback(0x62A5), nullptr);
  EXPECT_EQ(static_cast<unsigned>(tk.fonts.body()->FindGlyph(0x62A5)->Codepoint), 0xFFFDu);
}

}  // namespace
}  // namespace nilvo::gui::toolkit
