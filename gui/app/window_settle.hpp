#pragma once
// Whether ImGui still settles a window of the frame just built: a window (a pop-up, a menu, a
// dialog) that appeared is measured hidden on its first frame and shown at its size from the
// next one, and an auto-fitting window takes a frame or two more to fit. The frame driver asks
// for those frames at once: the window's loop sleeps until input otherwise, and a pop-up opened
// by a click stayed invisible (and a click on where it would be landed outside it) until the
// pointer moved again.

namespace nilvo::gui {

// After ImGui::Render(): an active window that was hidden this frame or waits to fit.
bool windows_settling();

}  // namespace nilvo::gui
