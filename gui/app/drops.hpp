#pragma once
// Files and folders dropped on the window join the send list, on the Send tab only; while items
// are dragged over the window a full-window hint says so. (GLFW 3.3 reports drops but not
// hovering, so on this platform the hint is never asked for; its rule stays.)

#include "gui/app/frame_types.hpp"

#include <string>
#include <vector>

namespace nilvo::gui {

// The paths of the dropped items in the order given, items without a path left out.
std::vector<std::string> dropped_paths(const std::vector<DroppedItem>& items);
// Whether the hint shows: the Send tab is selected and items hover over the window.
bool drop_hint_shown(const GuiApp& app, const FrameInput& input);

// Step 22: the drop. Step 24: the hint, on the foreground above the panels.
void dropped_files_step(GuiApp& app, Frame& frame);
void drop_hint_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
