#pragma once
// What a window manager sends when the user closes a window (its title bar's close button):
// the client message WM_PROTOCOLS with WM_DELETE_WINDOW. xdotool's windowclose destroys the
// window instead, which no program can answer.

#include <string>

namespace nilvo::gui::testing {

// Asks `window` (an X window id as xdotool gives it) on `display` to close; false when the
// message could not be sent.
bool request_window_close(const std::string& display, const std::string& window);

}  // namespace nilvo::gui::testing
