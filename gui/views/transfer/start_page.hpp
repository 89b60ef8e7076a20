#pragma once
// The start page (overlay_start): what the program does, two large buttons into sending and
// receiving, a warning while a VPN adapter is present (until dismissed in this run), how a
// transfer works and some tips, and, while a session runs, a card leading back to it. The
// Receive button also takes a pairing code from the clipboard and starts the receive at once.
// Pure rules (vpn_adapter, clipboard_code, start_layout, receive_from_start) and a thin draw
// (start_page).

#include "agent/lan/lan_addresses.hpp"
#include "gui/app/record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui {

inline constexpr toolkit::Rgba kVpnWarningColour{230, 170, 0, 255};

// The first adapter whose lower-cased name holds one of the VPN words, or is "wg", "utun",
// "tun" or "tap" followed by digits only; its name as listed.
std::optional<std::string> vpn_adapter(const std::vector<agent::LocalInterface>& interfaces);

// The clipboard's text trimmed when it is a pairing code: 26 to 120 bytes of A-Z and 2-7 only,
// or of a-z and "-" with at least 11 hyphens, no "--" and no hyphen at either end.
std::optional<std::string> clipboard_code(const char* clipboard);

struct StartLayout {
  float button_width = 0;  // min((available - 20) / 2, 260)
  float lead = 0;          // the space before the first button
  bool side_by_side = false;  // the two text blocks stand side by side from 720 points on
};
StartLayout start_layout(float available);

// The running-session card's stop label: "Stop hosting" for a send, "Disconnect" for a receive,
// none for another tab.
std::optional<std::string> start_stop_label(const GuiApp& app);

// The Receive button: to the receive tab; then, when no session runs and there is a
// destination, a code on the clipboard replaces the code and the receive starts.
void receive_from_start(GuiApp& app, bool busy, const char* clipboard);

// One line of a centred text that is wider than the page: its bytes [begin, end) of the text and
// its left offset within `width`.
struct CentredLine {
  std::size_t begin = 0, end = 0;
  float offset = 0;
};
// The lines of `text` in the body font at `size` points broken at words to fit `width`, each
// centred (blanks at a break belong to no line); one line when it fits.
std::vector<CentredLine> centred_lines(std::string_view text, float size, float width);

// `usable_height`: the height of the page's area.
void start_page(GuiApp& app, bool busy, float usable_height);

// The service's pages behind the links of the two text blocks.
inline constexpr const char* kTutorialPage = "https://nilvo.app/docs/tutorial";
inline constexpr const char* kSecurityPage = "https://nilvo.app/docs/security";
inline constexpr const char* kTipsPage = "https://nilvo.app/docs/tips";

// Opens `address` in the browser (platform::open_browser); a failure is a notice.
void open_start_link(GuiApp& app, const char* address);

// The row under the page's scroll area: the "show at startup" check box over the saved
// show_start_page setting (the settings step writes it; the rail's Start entry follows it).
void start_page_footer(GuiApp& app);

}  // namespace nilvo::gui
