#pragma once
// The left side panel: the header (the product name, or the icon while the rail is collapsed),
// the navigation rail with its eight entries, and the account area at the bottom with the
// Settings entry. The page rules the entries apply (open_overlay, switch_tab, show_send_page)
// are the same ones the keyboard shortcuts and the notification cards use.

#include "gui/app/record.hpp"
#include "gui/toolkit/palette.hpp"
#include "gui/toolkit/widgets.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui {

enum class Overlay : std::uint8_t { Settings, Activity, Start, Speedtest, Contacts };

bool any_overlay(const GuiApp& app);
void close_overlays(GuiApp& app);
// Sets `overlay` and clears the four others; selected_tab stays.
void open_overlay(GuiApp& app, Overlay overlay);

enum class RailItem : std::uint8_t { Start, Contacts, Send, Receive, Cloud, Connections, Activity, Speedtest, Settings };

struct RailEntry {
  RailItem item;
  const char* label_key;
  const char* icon_font_glyph;  // the system icon font's glyph
  const char* symbol;           // the Unicode symbol drawn without that font
  bool gap_after = false;       // 8 points after the entry (the end of a group)
};

// The rail's entries top to bottom: Start only while show_start_page.
std::vector<RailEntry> rail_entries(bool show_start_page);
// The account area's Settings entry.
const RailEntry& settings_entry();
// The glyph drawn for an entry (the symbol: no icon font on this platform).
std::string rail_icon(const RailEntry& entry);

// Whether the entry shows as selected (read when it is drawn).
bool rail_selected(const GuiApp& app, RailItem item);
// What a click on the entry does.
void rail_click(GuiApp& app, RailItem item);

// The marks on an entry: the running-session dot (Send, Receive) and the count badge (Contacts:
// unread messages of chats not muted; Receive: unseen offers).
struct RailMark {
  bool dot = false;
  std::uint64_t badge = 0;
};
RailMark rail_mark(const GuiApp& app, RailItem item, bool busy);
std::uint64_t contacts_badge(std::span<const ChatUnread> chats);

// The running-session dot's centre on an entry's rectangle (the badge sits at the same place).
ImVec2 session_dot_centre(ImVec2 min, ImVec2 max, bool collapsed);
inline constexpr toolkit::Rgba kSessionDotColour{60, 180, 75, 255};

// The height the rail's scroll area may take: the height left minus the account area's 118, at
// least 120 while that leaves the account area its room, else (a window below the smallest size)
// what is left, at least one entry (38).
inline constexpr float kAccountAreaRoom = 118;
float rail_max_height(float available);

// One entry of the rail: a row of kNavItemHeight with the icon (15 points, its left edge 12 from
// the row's; collapsed: 17 points, centred, the label as a tooltip) and the label (14.5 points at
// 38), both in the text colour. Selected: the row filled with nav_selected_fill and an accent bar
// of 3 x 16 points at its left edge in the selection colour; hovered: the hover fill; corner
// radius 5. Traced as "nav" ("nav-selected" while selected) with its label.
inline constexpr float kNavItemHeight = 34;
inline toolkit::Rgba nav_selected_fill(const toolkit::Palette& palette) {
  toolkit::Rgba fill = palette.selection_fill;
  fill.a = 70;  // the selection colour over the panel, light enough for the text and the bar
  return fill;
}
toolkit::Response nav_item(bool collapsed, bool selected, std::string_view icon, std::string_view label);

// The panel's content, inside the side panel's window; `collapsed` is the frame's copy of
// rail_collapsed.
void side_panel(GuiApp& app, bool collapsed, bool busy);

}  // namespace nilvo::gui
