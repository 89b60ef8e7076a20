#pragma once
// The one-line bar at the bottom of the window: the session's state, the verification code of
// the link (a click copies it) or the verified tag peer, the network path (a click opens the
// connection window; the hosted cloud's transport while the cloud tab is in view and nothing
// is transferred), the firewall shield (a click opens the firewall window) and, at the right
// end, the multiconnect indicator with both rates and the number of links. A pure model
// (status_bar_model, from the frame's snapshot) and a thin draw (status_bar). Every item is in
// the frame trace under the kind "status".

#include "gui/app/layout.hpp"
#include "gui/app/record.hpp"
#include "gui/toolkit/palette.hpp"
#include "gui/toolkit/view_parts.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace nilvo::gui {

// The bar's own grey and amber; its green and red are the toolkit's state colours (view_parts.hpp).
inline constexpr toolkit::Rgba kStateGrey{160, 160, 160};
inline constexpr toolkit::Rgba kStateAmber{220, 170, 30};

struct StatusBarModel {
  std::string state;
  toolkit::Rgba state_colour = kStateGrey;
  // The verification item (phase 1 or 2 with a code): the verified peer's text, or the code.
  bool show_verify = false;
  std::optional<std::string> verified;  // "Verified @tag"
  std::string code;
  // The network path: a dot and a label, or a dimmed "—" (no colour); with no transfer running
  // and the cloud tab in view, the cloud's transport line instead (dimmed, its own hover text).
  std::string path;
  std::optional<toolkit::Rgba> path_colour;
  std::string path_tip;
  bool ipv6 = false;
  // The firewall shield (only when the firewall was checked and is on).
  bool show_firewall = false;
  toolkit::Rgba firewall_colour = kStateRed;
  std::string firewall_tip;
  // The multiconnect indicator.
  std::string down_rate;
  std::string up_rate;
  std::size_t links = 1;
  // The account's plan and usage summary (only while the cloud tab holds the account's figures);
  // drawn only where the bar has room for it (account_summary_width), a click opens the
  // "Account & usage" window.
  std::optional<std::string> account_summary;
};

StatusBarModel status_bar_model(GuiApp& app, const StatusSnapshot& snapshot);

// "Plan: BASIC · Storage: 1.2 GB / 5 GB · ⬆ 3 MB / 10 GB · ⬇ 7 MB / unlimited": the plan in ASCII
// upper case, storage used over its limit, this month's traffic up and down over their limits
// (0: "unlimited"); byte counts through format_size.
std::string account_summary_text(const GuiApp::AccountUsage& usage);
// The width the summary may take when `available` points are left in the bar: what is left once
// 240 points stay for the indicator at the right end, when that is more than 40; else none (the
// summary is not drawn).
std::optional<float> account_summary_width(float available);
// `text` cut at a character boundary, with "…" after it, so that it is at most `width` points
// wide in the current font (the whole text when it fits).
std::string fit_text(const std::string& text, float width);

// Draws the bar in the bottom panel; a click on the code copies it (with the flash), on the path
// opens the connection window, on the shield the firewall window, on the account item the
// account window.
void status_bar(GuiApp& app, const StatusSnapshot& snapshot);

}  // namespace nilvo::gui
