#pragma once
// Items dragged over the window: GLFW 3.3 reports a drop but not the drag before it, so on X11
// the window watches the drag-and-drop protocol's messages to it (XdndEnter and XdndPosition:
// something hovers; XdndLeave and XdndDrop: it is gone) as Xlib reads them, beside GLFW's own
// handling, which stays as it is. Without an X11 display (another platform of GLFW's) nothing
// is ever reported.

struct GLFWwindow;

namespace nilvo::gui {

class DragWatch {
 public:
  // Watches `window` (one watch at a time in a process).
  explicit DragWatch(GLFWwindow* window);
  ~DragWatch();
  DragWatch(const DragWatch&) = delete;
  DragWatch& operator=(const DragWatch&) = delete;

  // Items hover over the window now.
  bool hovering() const;
  // Whether `hovering` changed since the last call (a frame must show it).
  bool take_change();
  // A pointer button was pressed in the window: no drag runs (a source that ended without
  // telling leaves no hint behind).
  void forget();
};

}  // namespace nilvo::gui
