#pragma once
// What changed on screen between two frames, from their draw data alone: the framebuffer is cut
// into square tiles, every triangle that is drawn (its three vertices, texture and clip
// rectangle) is folded in drawing order into the hash of each tile its clipped bounding box
// touches, and the tiles whose hash differs from the last frame's are the damage. A frame whose
// damage is empty looks exactly like the one on screen and need not be drawn; otherwise only
// the damaged rectangles need drawing again.
//
//   DamageTracker damage;
//   auto rects = damage.update(*ImGui::GetDrawData());   // empty: nothing to draw
//   damage.invalidate();                                  // a texture changed: all of it next time

#include <imgui.h>

#include <cstdint>
#include <vector>

namespace nilvo::gui::toolkit {

// A rectangle of framebuffer pixels, top-left origin, x1 and y1 excluded.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  long long area() const { return static_cast<long long>(x1 - x0) * (y1 - y0); }
  bool operator==(const PixelRect&) const = default;
};

class DamageTracker {
 public:
  static constexpr int kTile = 32;      // tile edge, framebuffer pixels
  static constexpr std::size_t kMaxRects = 6;  // beyond this the rectangles' bounding box

  // The rectangles to draw again for `data`, against the frame given last: none when every tile
  // is as it was; the whole framebuffer on the first frame, after a size change or after
  // invalidate(). A draw command with a callback damages everything (it draws what the tracker
  // cannot see).
  std::vector<PixelRect> update(const ImDrawData& data);
  // The next update damages everything (textures changed, the canvas was lost).
  void invalidate() { tiles_.clear(); }

 private:
  int width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
  std::vector<std::uint64_t> tiles_;  // empty: no earlier frame to compare with
};

}  // namespace nilvo::gui::toolkit
