#include "gui/main/drag_watch.hpp"

#include <atomic>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
// Xlib's extension interface (XESetWireToEvent); it defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace nilvo::gui {

namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

// The watched window and the protocol's message types, fixed while the hook is installed; the
// hook runs on the thread that reads the display's events (the window's).
struct Watched {
  Display* display = nullptr;
  ::Window window = 0;
  Atom enter = 0, position = 0, leave = 0, drop = 0;
  WireToEvent previous = nullptr;
  std::atomic<bool> hovering{false};
  std::atomic<bool> changed{false};
};
Watched watched;

void set_hovering(bool on) {
  if (watched.hovering.exchange(on) != on) watched.changed = true;
}

// Xlib's conversion of a ClientMessage as it was, then a look at what it carried.
Bool on_client_message(Display* display, XEvent* event, xEvent* wire) {
  const Bool kept = watched.previous != nullptr ? watched.previous(display, event, wire) : False;
  if (event->type == ClientMessage && event->xclient.window == watched.window) {
    const Atom type = event->xclient.message_type;
    if (type == watched.enter || type == watched.position) {
      set_hovering(true);
    } else if (type == watched.leave || type == watched.drop) {
      set_hovering(false);
    }
  }
  return kept;
}

}  // namespace

DragWatch::DragWatch(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  if (display == nullptr || watched.display != nullptr) return;
  watched.display = display;
  watched.window = glfwGetX11Window(window);
  watched.enter = XInternAtom(display, "XdndEnter", False);
  watched.position = XInternAtom(display, "XdndPosition", False);
  watched.leave = XInternAtom(display, "XdndLeave", False);
  watched.drop = XInternAtom(display, "XdndDrop", False);
  // Xlib takes the display's lock for the change itself.
  watched.previous = XESetWireToEvent(display, ClientMessage, on_client_message);
}

DragWatch::~DragWatch() {
  if (watched.display == nullptr) return;
  (void)XESetWireToEvent(watched.display, ClientMessage, watched.previous);
  watched.display = nullptr;
  watched.hovering = false;
  watched.changed = false;
}

bool DragWatch::hovering() const { return watched.hovering.load(); }

bool DragWatch::take_change() { return watched.changed.exchange(false); }

void DragWatch::forget() { set_hovering(false); }

}  // namespace nilvo::gui
