#pragma once
// A drag-and-drop source on an X display, as a file manager is (the X drag-and-drop protocol,
// version 5, offering text/uri-list): it enters a window at a point of it, moves over it, and
// leaves, or drops files and hands the window their list when it asks for the selection. The
// real-window tests drag files over nilvo_gui with it (xdotool cannot be a drag source).
//
//   auto source = XdndSource::open(display());
//   (*source)->enter(window_id, 300, 200);          // the window now sees items hovering
//   (*source)->drop({"/tmp/notes.txt"}, 10s);        // ... and dropped

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace nilvo::gui::testing {

class XdndSource {
 public:
  static std::expected<std::unique_ptr<XdndSource>, std::string> open(const std::string& display);
  ~XdndSource();
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  // XdndEnter and XdndPosition to the window `window_id` (xdotool's decimal id) at its point
  // (x, y); false when the window takes no drops.
  bool enter(const std::string& window_id, int x, int y);
  // XdndLeave to the window entered.
  bool leave();
  // XdndDrop, then the window's request for the list answered with `paths` as file URIs, until
  // the window says it finished (XdndFinished) or `within` passed; true when it finished.
  bool drop(const std::vector<std::string>& paths, std::chrono::milliseconds within);

  struct State;

 private:
  XdndSource() = default;
  std::unique_ptr<State> state_;
};

}  // namespace nilvo::gui::testing
