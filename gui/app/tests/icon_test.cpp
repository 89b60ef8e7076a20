/*
 * Checks the drawn application icon pixel by pixel, then its life as a texture. The helpers read
 * one pixel and compute the expected background colour of a row, so the first case can tell
 * gradient, bolt and transparent corners apart. The second swaps in a texture maker that records
 * its calls and counts them over several frames.
 */
#include "gui/app/icon.hpp"

#include "gui/app/record.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace nilvo::gui {
namespace {

std::array<int, 4> px(const IconImage& img, int x, int y) {
  // Rows follow each other, 64 pixels of four bytes: pixel (32, 2) starts at byte (2 * 64 + 32) *
  // 4 = 640. Nothing checks the range, so x and y must lie in 0 to 63.
  const auto* p = &img.rgba[(static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::array<int, 4> square(int y) {
  // Runs from 0 at the top row to 1 at the bottom one. The casts cut off fractions: row 2 gives
  // 85.9, 163.7 and 253.7, hence 85, 163 and 253.
  const float t = static_cast<float>(y) / 63.0f;
  return {static_cast<int>(88.0f - 65.0f * t), static_cast<int>(166.0f - 74.0f * t), static_cast<int>(255.0f - 41.0f * t), 255};
}

// Red alone tells the bolt from the background, whose red is 88 at most; blended edge pixels do
// not count.
bool bolt(const IconImage& img, int x, int y) { return px(img, x, y)[0] == 255 && px(img, x, y)[3] == 255; }

TEST(AppIcon, CornersGradientAndBolt) {
  const IconImage img = app_icon_image();
  // An ASSERT, because px indexes the buffer without a check of its own.
  ASSERT_EQ(img.rgba.size(), 16384u);
  EXPECT_EQ(img.width, 64u);
  EXPECT_EQ(img.height, 64u);
  for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}}) EXPECT_EQ(px(img, x, y), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(img, 32, 2), square(2));
  EXPECT_EQ(square(0), (std::array<int, 4>{88, 166, 255, 255}));
  EXPECT_EQ(px(img, 32, 0), square(0));
  EXPECT_EQ(px(img, 32, 63), (std::array<int, 4>{23, 92, 214, 255}));
  EXPECT_TRUE(bolt(img, 30, 45));
  EXPECT_FALSE(bolt(img, 34, 45));
  EXPECT_EQ(px(img, 34, 45), square(45));
  // Both start outside the image, so a bolt that was not drawn fails the checks below.
  int first = 64, last = -1;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      if (bolt(img, x, y)) {
        first = std::min(first, y);
        last = std::max(last, y);
      }
    }
  }
  EXPECT_EQ(first, 10);
  EXPECT_EQ(last, 54);
  int lo = 64, hi = -1;
  for (int x = 0; x < 64; ++x) {
    if (bolt(img, x, 30)) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  }
  EXPECT_EQ(lo, 23);
  EXPECT_EQ(hi, 41);
}

// The start page's title draws the icon as a texture the first frame asks for it, made once
// from the drawn image and kept for the frames after; a record that makes no textures draws
// the letter instead and asks again later.
TEST(AppIcon, TheTextureIsMadeOnFirstUseAndKept) {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  app.overlay_start = true;
  h.frame();
  EXPECT_FALSE(app.icon_texture);

  std::vector<std::vector<std::uint8_t>> made;
  app.textures.make = [&](std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
    // The pixels are copied for the comparison after the frames. The id is the number of textures
    // made, so the first one is 1 rather than zero.
    made.emplace_back(rgba, rgba + std::size_t{width} * height * 4);
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(made.size()));
  };
  h.frame();
  h.frame();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0], app_icon_image().rgba);
  ASSERT_TRUE(app.icon_texture);
  EXPECT_EQ(app_icon_texture(app), app.icon_texture);
  EXPECT_EQ(made.size(), 1u);
}

}  // namespace
}  // namespace nilvo::gui
