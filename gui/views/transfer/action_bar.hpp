#pragma once
// The transfer action bar at the top of the send and receive tabs: the start button (or, while a
// session runs, the stop button, which asks for the stop confirmation), "Send and copy code",
// "Paste code and receive", the route switch between the local network and the internet, and the
// peer speed test. A pure model (action_bar_model) and a thin draw (transfer_action_bar).
// Tag-mode starts (a recipient tag instead of a code) come with the tag views.

#include "gui/app/record.hpp"

#include <cstdint>
#include <string>

namespace nilvo::gui {

// The start button (white on the accent) is at least 200 x 40 points, the stop button (filled
// red) at least 140 x 40, the two shortcuts at least 40 high.
inline constexpr float kStartButtonWidth = 200;
inline constexpr float kStopButtonWidth = 140;
inline constexpr float kBarButtonHeight = 40;

struct ActionBarModel {
  bool conflict = false;  // the running session belongs to the other tab: the title only
  bool can_start = false;
  bool show_start = false;      // "Send" / "Receive"
  std::string start_label;
  bool show_send_copy = false;  // send tab, idle
  bool show_paste = false;      // receive tab, idle
  bool show_stop = false;       // busy
  std::string stop_label;       // "Disconnect" for a receive, else "Stop hosting"
  bool route_enabled = true;
  std::string route_hint;
  bool show_speedtest = false;
  bool speedtest_enabled = false;
  std::string speedtest_tip;
  bool offers_to_tag = false;  // the start button offers the send list to a tag (tag_send.hpp)
};

// `busy`: transfer_busy this frame. Reads the tab, the running session's role, the code, the
// destination, the send list, the phase and the receive rows, and the speed-test flags.
ActionBarModel action_bar_model(GuiApp& app, bool busy);

// "Paste code and receive": the clipboard text (none: unreadable) trimmed replaces the code;
// a receive starts when the code is long enough and there is a destination. A clipboard without
// text (empty, blank or unreadable) starts nothing and says it holds no code: a code left in the
// field from an earlier receive is not the one the user meant to paste.
void paste_and_receive(GuiApp& app, const std::optional<std::string>& clipboard);

void transfer_action_bar(GuiApp& app, bool busy);

}  // namespace nilvo::gui
