/*
 * Works out the resize and move that bring the window inside the monitor, and issues them once.
 * Until the viewport is fully known the step tries again each frame.
 */
#include "gui/app/window_fit.hpp"

#include <algorithm>
#include <cmath>

namespace nilvo::gui {

std::optional<std::vector<ViewportCommand>> fit_window(const ViewportInfo& vp) {
  if (!vp.monitor_size || !vp.inner_size || !vp.outer_size || !vp.outer_pos) return std::nullopt;
  if (vp.monitor_size->x < 200.0f || vp.monitor_size->y < 200.0f) return std::nullopt;
  // Only the monitor's size is divided by the scale; the lower bound prevents a division by zero.
  const float p = std::max(vp.pixels_per_point, 0.1f);
  const ImVec2 usable(vp.monitor_size->x / p - 8.0f, vp.monitor_size->y / p - 44.0f);
  const auto nonneg = [](float v) { return std::isfinite(v) ? std::max(v, 0.0f) : 0.0f; };
  const ImVec2 deco(nonneg(vp.outer_size->x - vp.inner_size->x), nonneg(vp.outer_size->y - vp.inner_size->y));
  // The frame counts too: on 1920x1080 at scale 1, 1036 is usable, so a 30 high title bar leaves
  // 1006 inside.
  const ImVec2 size(std::min(vp.inner_size->x, usable.x - deco.x), std::min(vp.inner_size->y, usable.y - deco.y));
  std::vector<ViewportCommand> out;
  if (vp.inner_size->x - size.x > 0.5f || vp.inner_size->y - size.y > 0.5f) out.push_back(SetInnerSize{size});
  // The outer max wins, so a window that cannot fit keeps its top left corner visible.
  const ImVec2 pos(std::max(0.0f, std::min(vp.outer_pos->x, usable.x - (deco.x + size.x))),
                   std::max(0.0f, std::min(vp.outer_pos->y, usable.y - (deco.y + size.y))));
  if (std::fabs(pos.x - vp.outer_pos->x) > 0.5f || std::fabs(pos.y - vp.outer_pos->y) > 0.5f) {
    out.push_back(SetOuterPosition{pos});
  }
  return out;
}

void window_fit_step(GuiApp& app, Frame& frame) {
  if (app.window_fitted) return;
  auto commands = fit_window(frame.input.viewport);
  if (!commands) return;
  // An empty list also counts as fitted.
  app.window_fitted = true;
  for (auto& c : *commands) frame.output.viewport_commands.push_back(std::move(c));
}

}  // namespace nilvo::gui
