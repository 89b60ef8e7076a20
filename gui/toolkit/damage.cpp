/*
 * Finds the parts of the window that changed since the last frame by comparing draw data, without
 * reading a pixel. update gives each tile a running hash of the triangles that may touch it,
 * compares it with the hash kept from the call before, and has tile_rects turn the differing tiles
 * into a few rectangles. An empty result means there is nothing to redraw; a first frame, a new
 * size or a user callback yields the whole window. Since the hashes carry over, drawn frames must
 * pass through update in order.
 */
#include "gui/toolkit/damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace nilvo::gui::toolkit {

namespace {

constexpr std::uint64_t kPrime = 0x100000001b3ULL;
// Starts a tile's hash as well as a command's, so a tile that no triangle touches in two frames
// running compares equal.
constexpr std::uint64_t kSeed = 0xcbf29ce484222325ULL;

std::uint64_t fold(std::uint64_t h, std::uint32_t word) { return (h ^ word) * kPrime; }

// Compares bits, not values: 0.0f and -0.0f differ, which costs a needless redraw at most.
std::uint32_t bits(float f) {
  std::uint32_t out = 0;
  std::memcpy(&out, &f, sizeof out);
  return out;
}

// One step of a tile's running hash: order matters, so triangles drawn in another order (which
// blend differently) give another hash.
std::uint64_t step(std::uint64_t tile, std::uint64_t triangle) {
  std::uint64_t x = (tile ^ triangle) + 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

PixelRect unite(const PixelRect& a, const PixelRect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The damaged tiles as rectangles of tiles: runs of a row, each grown down while the next row
// has the same run; then merged pairwise, cheapest union first, down to `limit`.
std::vector<PixelRect> tile_rects(const std::vector<char>& damaged, int cols, int rows, std::size_t limit) {
  // Half open: x1 and y1 lie one past the last tile.
  std::vector<PixelRect> rects;  // in tiles
  // `open` holds the rectangles that reach down to the row above, `next` those that reach this
  // one. They are indices because push_back may move the elements.
  std::vector<std::size_t> open, next;
  for (int r = 0; r < rows; ++r) {
    next.clear();
    for (int c = 0; c < cols;) {
      if (!damaged[static_cast<std::size_t>(r * cols + c)]) {
        ++c;
        continue;
      }
      const int c0 = c;
      while (c < cols && damaged[static_cast<std::size_t>(r * cols + c)]) ++c;
      // Only the same run continues a rectangle: columns 2, 3 and 4 in rows 0 and 1 become {2, 0,
      // 5, 2}, while columns 2 and 3 alone in row 1 would start a new one.
      auto grown = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
        return rects[i].x0 == c0 && rects[i].x1 == c && rects[i].y1 == r;
      });
      if (grown != open.end()) {
        rects[*grown].y1 = r + 1;
        next.push_back(*grown);
      } else {
        rects.push_back({c0, r, c, r + 1});
        next.push_back(rects.size() - 1);
      }
    }
    open.swap(next);
  }
  constexpr std::size_t kMergeable = 64;  // past this, one bounding box (the merge is quadratic)
  if (rects.size() > kMergeable) {
    PixelRect box = rects.front();
    for (const auto& r : rects) box = unite(box, r);
    return {box};
  }
  // Each turn removes one rectangle. `limit` must be at least 1, as a merge needs two to choose
  // from.
  while (rects.size() > limit) {
    std::size_t best_a = 0, best_b = 1;
    long long best = std::numeric_limits<long long>::max();
    for (std::size_t a = 0; a < rects.size(); ++a) {
      for (std::size_t b = a + 1; b < rects.size(); ++b) {
        // The tiles a union would add: {0, 0, 1, 1} and {2, 0, 3, 1} give 3 - 1 - 1 = 1. It goes
        // below zero when earlier unions overlap.
        const long long added = unite(rects[a], rects[b]).area() - rects[a].area() - rects[b].area();
        if (added < best) best = added, best_a = a, best_b = b;
      }
    }
    rects[best_a] = unite(rects[best_a], rects[best_b]);
    // best_b is always the larger index, so erasing it leaves best_a in place.
    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(best_b));
  }
  return rects;
}

}  // namespace

std::vector<PixelRect> DamageTracker::update(const ImDrawData& data) {
  const ImVec2 scale = data.FramebufferScale;
  const int width = static_cast<int>(data.DisplaySize.x * scale.x);
  const int height = static_cast<int>(data.DisplaySize.y * scale.y);
  // Leaves the kept hashes alone, so a later frame of the old size is still compared with the last
  // one drawn.
  if (width <= 0 || height <= 0) return {};
  // tiles_ is empty before the first frame and after one with a callback.
  const bool fresh = tiles_.empty() || width != width_ || height != height_;
  width_ = width;
  height_ = height;
  // Rounds up to count a partial last tile: a width of 2 * kTile + 1 makes 3 columns.
  cols_ = (width + kTile - 1) / kTile;
  rows_ = (height + kTile - 1) / kTile;
  std::vector<std::uint64_t> tiles(static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rows_), kSeed);
  bool blind = false;  // a callback draws what the draw data does not say
  const ImVec2 off = data.DisplayPos;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList* list = data.CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) {
        blind = true;
        continue;
      }
      const float cx0 = (cmd.ClipRect.x - off.x) * scale.x, cy0 = (cmd.ClipRect.y - off.y) * scale.y;
      const float cx1 = (cmd.ClipRect.z - off.x) * scale.x, cy1 = (cmd.ClipRect.w - off.y) * scale.y;
      if (cx1 <= cx0 || cy1 <= cy0) continue;  // the renderer skips it too
      const int clip_x0 = std::max(0, static_cast<int>(std::floor(cx0)));
      const int clip_y0 = std::max(0, static_cast<int>(std::floor(cy0)));
      const int clip_x1 = std::min(width, static_cast<int>(std::ceil(cx1)));
      const int clip_y1 = std::min(height, static_cast<int>(std::ceil(cy1)));
      // Texture and clip rectangle open the hash of every triangle in the command, so a change of
      // either damages the tiles under them. Only the texture's id goes in, not its pixels.
      std::uint64_t base = kSeed;
      const auto texture = reinterpret_cast<std::uintptr_t>(cmd.TextureId);
      base = fold(base, static_cast<std::uint32_t>(texture));
      // fold takes 32 bits, so the id goes in as two halves; the cast keeps the shift valid where
      // pointers have 32 bits.
      base = fold(base, static_cast<std::uint32_t>(static_cast<std::uint64_t>(texture) >> 32));
      for (float f : {cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w}) base = fold(base, bits(f));
      const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
      const ImDrawVert* vtx = list->VtxBuffer.Data + cmd.VtxOffset;
      for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
        std::uint64_t h = base;
        float x0 = std::numeric_limits<float>::max(), y0 = x0, x1 = std::numeric_limits<float>::lowest(), y1 = x1;
        for (int k = 0; k < 3; ++k) {
          const ImDrawVert& v = vtx[idx[i + static_cast<unsigned int>(k)]];
          // Colour counts as well as place, so a fade damages its tiles though no shape moves.
          h = fold(fold(fold(fold(fold(h, bits(v.pos.x)), bits(v.pos.y)), bits(v.uv.x)), bits(v.uv.y)), v.col);
          x0 = std::min(x0, v.pos.x), x1 = std::max(x1, v.pos.x);
          y0 = std::min(y0, v.pos.y), y1 = std::max(y1, v.pos.y);
        }
        // Its pixels, one more each way for the rasteriser's rounding, within the clip.
        const int px0 = std::max(clip_x0, static_cast<int>(std::floor((x0 - off.x) * scale.x)) - 1);
        const int py0 = std::max(clip_y0, static_cast<int>(std::floor((y0 - off.y) * scale.y)) - 1);
        const int px1 = std::min(clip_x1, static_cast<int>(std::ceil((x1 - off.x) * scale.x)) + 1);
        const int py1 = std::min(clip_y1, static_cast<int>(std::ceil((y1 - off.y) * scale.y)) + 1);
        // Past this check 0 <= px0 < px1 <= width, and likewise down, so the tile indices below
        // stay inside the grid.
        if (px1 <= px0 || py1 <= py0) continue;
        for (int r = py0 / kTile; r <= (py1 - 1) / kTile; ++r) {
          for (int c = px0 / kTile; c <= (px1 - 1) / kTile; ++c) {
            // Goes by the triangle's bounding box: a slanted one also marks tiles it misses, which
            // can only enlarge the damage.
            auto& t = tiles[static_cast<std::size_t>(r * cols_ + c)];
            t = step(t, h);
          }
        }
      }
    }
  }
  std::vector<char> damaged(tiles.size(), 0);
  bool any = false;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    // `fresh` is tested first, so tiles_ is read only when it has as many tiles as this frame.
    damaged[t] = fresh || blind || tiles[t] != tiles_[t];
    any = any || damaged[t];
  }
  tiles_ = std::move(tiles);
  if (blind) tiles_.clear();  // nor can the next frame be compared with this one
  if (!any) return {};
  if (fresh || blind) return {PixelRect{0, 0, width, height}};
  auto rects = tile_rects(damaged, cols_, rows_, kMaxRects);
  for (auto& r : rects) {
    // Back to pixels, cut at the window's edge, since the last tile may reach beyond it.
    r = {r.x0 * kTile, r.y0 * kTile, std::min(width, r.x1 * kTile), std::min(height, r.y1 * kTile)};
  }
  return rects;
}

}  // namespace nilvo::gui::toolkit
