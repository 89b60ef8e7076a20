// Chinese, Japanese and pictograph file names in a real window under Xvfb: the window starts
// without reading a CJK font, and once the names are on the send list the atlas holds a glyph of
// its own for each of their characters (Noto Sans CJK, Symbola), none left on the replacement
// glyph, a pictograph above U+FFFF among them. The screenshot stays under the build tree.
#include "gui/main/tests/window_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FontsWindow : public XvfbTest {
 protected:
  testkit::ScratchDir home_{"nilvo-gui-fonts"};
};

TEST_F(FontsWindow, CjkAndSymbolFileNamesAreDrawnWithTheirGlyphs) {
  fs::create_directories(home_.path() / "fonts-config");
  std::ofstream(home_.path() / "fonts-config" / "gui_settings.json")
      << R"({"show_start_page": false, "security_profile": "standard"})";
  const std::vector<std::string> names = {
      "\xE6\x8A\xA5\xE5\x91\x8A 2024.txt",                                                // 报告 (Chinese)
      "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xE4\xB8\x80\xE8\xA6\xA7.txt",    // ファイル一覧 (Japanese)
      "\xE2\x8F\xB0 \xE2\x9C\x85 \xE4\xBA\x88\xE5\xAE\x9A.txt",                           // ⏰ ✅ 予定
      "\xF0\x9F\x98\x80 smile.txt",                                                       // U+1F600, above the BMP
  };
  std::vector<std::string> paths;
  for (const auto& n : names) {
    paths.push_back((home_.path() / n).string());
    std::ofstream(paths.back()) << n;
  }
  GuiRun run(display(), home_.path(), {}, "fonts");
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  const auto first = run.wait_frame([](const nlohmann::json& f) { return f["page"] == "send"; });
  ASSERT_TRUE(first.has_value()) << run.child().err();
  ASSERT_TRUE(first->contains("fonts")) << "the frame trace holds no glyphs beyond the ladder";
  const auto& start = (*first)["fonts"];
  EXPECT_TRUE(start["loaded"].empty()) << "a fallback font read at start: " << start.dump();
  EXPECT_EQ(start["added"], "");

  run.drop(paths);
  const std::string wanted = names[0] + names[1] + names[2] + names[3];
  const auto drawn = run.wait_frame([&](const nlohmann::json& f) {
    return f["send_paths"].size() == paths.size() && drawn_with_glyphs(f, wanted);
  });
  ASSERT_TRUE(drawn.has_value()) << frame_texts(run) << "\n"
                                 << run.frames().back().value("fonts", nlohmann::json()).dump();
  const auto& fonts = (*drawn)["fonts"];
  EXPECT_EQ(fonts["loaded"], (nlohmann::json{"Noto Sans CJK JP", "Symbola"}));
  // The names are drawn (their rows' delete buttons carry them).
  for (const auto& n : names) {
    EXPECT_NE(item_of(*drawn, "button", "delete:" + n), nullptr) << n << "\n" << frame_texts(run);
  }
  std::printf("atlas %d x %d at start, %d x %d with the names; rebuilt in %.0f ms\n", start["atlas"][0].get<int>(),
              start["atlas"][1].get<int>(), fonts["atlas"][0].get<int>(), fonts["atlas"][1].get<int>(),
              fonts["build_ms"].get<double>());
  EXPECT_LE(fonts["atlas"][0].get<int>() * fonts["atlas"][1].get<int>(),
            2 * start["atlas"][0].get<int>() * start["atlas"][1].get<int>());
  ASSERT_TRUE(run.screenshot("fonts-send-list").has_value());
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
