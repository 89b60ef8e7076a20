#pragma once
// The one-line bar at the bottom of the window: the session's state, the verification code of
// the link (a click copies it) or the verified tag peer, the network path (a click opens the
// connection window; the hosted cloud's transport while the cloud tab is in view and nothing
// is transferred), the firewall shield (a click opens the firewall window) and, at the right
// end, the multiconnect indicator with both rates and the number of links. A pure model
// (status_bar_model, from the frame's snapshot) and a thin draw (status_bar). Every item is in
// the frame trace under the kind "status".

#include "gui/app/layout.hpp"
#include "gui/toolkit/palette.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace nilvo::gui {

inline constexpr toolkit::Rgba kStateGrey{160, 160, 160};
inline constexpr toolkit::Rgba kStateAmber{220, 170, 30};
inline constexpr toolkit::Rgba kStateGreen{60, 180, 75};
inline constexpr toolkit::Rgba kStateRed{210, 70, 70};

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
  // The "Account & usage" item (only while the cloud tab holds the account's figures).
  bool show_account = false;
};

StatusBarModel status_bar_model(GuiApp& app, const StatusSnapshot& snapshot);

// Draws the bar in the bottom panel; a click on the code copies it (with the flash), on the path
// opens the connection window, on the shield the firewall window, on the account item the
// account window.
void status_bar(GuiApp& app, const StatusSnapshot& snapshot);

}  // namespace nilvo::gui
