/*
 * Computes the icon pixel by pixel and hands it out as raw RGBA or as a cached texture. Each pixel
 * is tested at its centre, first against the bolt and then against the rounded square, so the bolt
 * lies on top; what is in neither is transparent.
 */
#include "gui/app/icon.hpp"

#include "gui/app/record.hpp"

#include <algorithm>

namespace nilvo::gui {

namespace {

// Clamped first because converting a float outside the byte's range is undefined; the fraction is
// cut off.
std::uint8_t channel(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

struct Edge {
  float v0, v1;  // half-open range of v
  float xa, ya, dx, dy;
};

// The bolt's slanted edges (the two horizontal ones never count).
constexpr Edge kEdges[] = {
    {0.14f, 0.52f, 0.34f, 0.52f, -0.22f, 0.38f},
    {0.14f, 0.455f, 0.56f, 0.14f, -0.05f, 0.315f},
    {0.455f, 0.87f, 0.665f, 0.455f, -0.225f, 0.415f},
    {0.52f, 0.87f, 0.44f, 0.87f, 0.05f, -0.35f},
};

// Counts the edges to the right of the point; an odd count is inside. At (0.5, 0.5) the first edge
// lies at x 0.35 and the third at 0.64, so one crossing counts and the point is in the bolt.
bool in_bolt(float u, float v) {
  int crossings = 0;
  for (const auto& e : kEdges) {
    // The half-open range counts a corner shared by two edges once: at v = 0.455 the second edge
    // has ended and the third begins.
    if (v >= e.v0 && v < e.v1) {
      const float x = e.xa + ((v - e.ya) * e.dx) / e.dy;
      if (u < x) ++crossings;
    }
  }
  return crossings % 2 == 1;
}

}  // namespace

IconImage app_icon_image() {
  IconImage img;
  img.rgba.resize(64 * 64 * 4);
  for (int y = 0; y < 64; ++y) {
    const float t = static_cast<float>(y) / 63.0f;
    const float yc = static_cast<float>(y) + 0.5f;
    const float v = yc * 0.015625f;
    const float sq[3] = {88.0f - 65.0f * t, 166.0f - 74.0f * t, 255.0f - 41.0f * t};
    const float bolt[3] = {255.0f, 226.0f - 58.0f * t, 92.0f - 92.0f * t};
    const float dy = yc < 14.0f ? 14.0f - yc : yc > 50.0f ? yc - 50.0f : 0.0f;
    for (int x = 0; x < 64; ++x) {
      const float xc = static_cast<float>(x) + 0.5f;
      const float u = xc * 0.015625f;
      std::uint8_t* px = &img.rgba[(static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)) * 4];
      if (in_bolt(u, v)) {
        px[0] = channel(bolt[0]);
        px[1] = channel(bolt[1]);
        px[2] = channel(bolt[2]);
        px[3] = 255;
        continue;
      }
      const float dx = xc < 14.0f ? 14.0f - xc : xc > 50.0f ? xc - 50.0f : 0.0f;
      // Corner radius 14, squared. The corner pixel has dx = dy = 13.5, a sum of 364.5, and stays
      // clear; halfway down the left side dy is 0 and 182.25 is inside.
      if (dx * dx + dy * dy <= 196.0f) {
        px[0] = channel(sq[0]);
        px[1] = channel(sq[1]);
        px[2] = channel(sq[2]);
        px[3] = 255;
      } else {
        px[0] = px[1] = px[2] = px[3] = 0;
      }
    }
  }
  return img;
}

std::optional<ImTextureID> app_icon_texture(GuiApp& app) {
  // While there is no texture maker nothing is stored, so a later call can still create the logo.
  if (!app.icon_texture && app.textures.make) {
    const IconImage mark = app_icon_image();
    app.icon_texture = app.textures.make(mark.width, mark.height, mark.rgba.data());
  }
  return app.icon_texture;
}

}  // namespace nilvo::gui
