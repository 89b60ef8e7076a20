#pragma once
// The window's three panels (bottom status panel, left side panel, central panel) and the
// repaint pacing after them. The panels' contents come with their views: status_bar,
// side_panel, central_panel take the record and draw inside the panel's window.

#include "gui/app/frame_types.hpp"

#include <string>

namespace nilvo::gui {

inline constexpr float kRailCollapsedWidth = 58;
inline constexpr float kRailExpandedWidth = 210;

// The values the status bar receives (copied under TransferShared's lock).
struct StatusSnapshot {
  std::uint8_t state = 0;
  std::string status_line;
  std::vector<std::vector<std::string>> connections;
  std::uint8_t flags[4] = {0, 0, 0, 0};  // relayed, lan, link_kind, ipv6 of TransferState
  double recv_rate = 0;
  double send_rate = 0;
  std::size_t connection_count = 1;
};
StatusSnapshot status_snapshot(GuiApp& app, double speed_ewma);

// The translated title of the page shown (the start overlay is not considered).
std::string page_title(const GuiApp& app);
// The page shown as a word, for the trace: "start", "settings", "activity", "speedtest",
// "contacts", or the tab "send", "receive", "cloud", "connections".
std::string shown_page(const GuiApp& app);

// Step 25: the bottom panel, then the left side panel.
void bottom_and_side_panels_step(GuiApp& app, Frame& frame);
// Step 27: the central panel with the selected page.
void central_panel_step(GuiApp& app, Frame& frame);
// Step 28: a repaint after 150 ms while a page asked, the firewall is busy or unchecked, or the
// send list is still being prepared.
void repaint_pacing_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
