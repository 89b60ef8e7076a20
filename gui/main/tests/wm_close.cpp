/*
 * Sends one WM_DELETE_WINDOW request over a display connection opened for this call alone and
 * closed by the unique_ptr on return.
 */
#include "gui/main/tests/wm_close.hpp"

#include <X11/Xlib.h>

#include <memory>

namespace nilvo::gui::testing {

bool request_window_close(const std::string& display, const std::string& window) {
  std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display.c_str()), XCloseDisplay);
  if (!x) return false;
  // Base 0 accepts decimal as well as 0x-prefixed hex, so "0x1a" gives 26; text with no leading
  // number throws.
  const auto id = static_cast<Window>(std::stoul(window, nullptr, 0));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(x.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(x.get(), id, False, NoEventMask, &event) != 0;
  XFlush(x.get());
  return sent;
}

}  // namespace nilvo::gui::testing
