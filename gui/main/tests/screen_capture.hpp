#pragma once
// What the X server shows of a window (XGetImage), for tests that must see the screen and not
// the program's own picture of it: the window draws only what changed and copies only that to
// the screen, so its screenshot (read back from its whole back buffer) can differ from the
// screen when a copy went wrong.
//
//   auto seen = screen_image(display(), ids[0]);      // before the screenshot (which redraws all)
//   auto shot = run.screenshot("name");
//   EXPECT_EQ(pixels_unlike(*seen, *shot)->count, 0u);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui::testing {

struct ScreenImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB, top row first
};

// The pixels of `window` (an X window id as xdotool gives it) on `display`; none when it cannot
// be read or is not 24-bit colour.
std::optional<ScreenImage> screen_image(const std::string& display, const std::string& window);

// The pixels whose colour differs from the RGBA PNG `png`: their number and bounding box
// (x0, y0, x1, y1, ends excluded); none when the PNG cannot be read or its size differs.
struct Unlike {
  std::size_t count = 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::optional<Unlike> pixels_unlike(const ScreenImage& seen, const std::filesystem::path& png);

// Has the X server keep `window`'s picture, anchored at its top left, when the window changes
// size (its bit gravity), as some window managers leave a window: a window made smaller then gets
// no Expose, only its new size. False when the display cannot be opened.
bool keep_picture_on_resize(const std::string& display, const std::string& window);

}  // namespace nilvo::gui::testing
