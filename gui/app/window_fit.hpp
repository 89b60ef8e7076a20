#pragma once
// Step 2 of the frame: the window is fitted to the monitor once, on the first frame whose
// viewport information is complete.

#include "gui/app/frame_types.hpp"

#include <vector>

namespace nilvo::gui {

// The commands that fit the window described by `vp` (empty when it already fits); none when
// the information is not complete yet or the monitor is below 200 on an axis.
std::optional<std::vector<ViewportCommand>> fit_window(const ViewportInfo& vp);

void window_fit_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
