#pragma once
// The drawing pieces the pages share: the card frame (the window fill, the non-interactive stroke,
// corner radius 8, a soft shadow 1 point down), the gaps of every page (vgap, hgap: the item
// spacing counted in, the one gap rule), wrapped and coloured labels, and the running-session dot.

#include "gui/toolkit/framed.hpp"
#include "gui/toolkit/palette.hpp"

#include <imgui.h>

#include <string_view>

namespace nilvo::gui {

// The fixed colours that signal state, the status bar's green and red among them (its grey and
// amber are its own, gui/views/transfer/status_bar.hpp; the notes' amber is not the bar's).
inline constexpr toolkit::Rgba kStateGreen{60, 180, 75, 255};
inline constexpr toolkit::Rgba kNoticeAmber{220, 160, 40, 255};
inline constexpr toolkit::Rgba kStateRed{210, 70, 70, 255};
inline constexpr toolkit::Rgba kDangerFill{185, 45, 55, 255};
// The firewall's: a change running or a rule missing (amber), a firewall that is off (grey), and
// the offer to add the rule (its text).
inline constexpr toolkit::Rgba kFirewallAmber{220, 170, 30, 255};
inline constexpr toolkit::Rgba kFirewallOffGrey{160, 160, 160, 255};
inline constexpr toolkit::Rgba kFirewallPromptAmber{230, 170, 0, 255};

// A card: `margin` inside, corner radius `rounding`.
FrameStyle card_style(float margin, float rounding = 8);

template <class Body>
FrameRect card(const char* id, float margin, Body&& body, float rounding = 8) {
  ImGui::PushID(id);
  const FrameRect r = framed(card_style(margin, rounding), std::forward<Body>(body));
  ImGui::PopID();
  return r;
}

// A vertical gap of `points` (the layout's item spacing counted in).
void vgap(float points);
// A horizontal gap of `points` on the current line (after SameLine).
void hgap(float points);

// A label that wraps at the right edge of the content region.
void wrapped_label(std::string_view text, float size, bool strong = true);
// A label centred across the line's room, at `size`; wider than the room less `right_margin`
// (a narrow window, a long language), it wraps there instead, from the line's start.
void centred_label(std::string_view text, float size, bool strong, float right_margin = 0);
// A label in `colour` (wrapping).
void coloured_label(std::string_view text, toolkit::Rgba colour, float size);
// A dot of `colour`: a circle of radius 4.5 centred in a space 11 points wide and a text line
// high. session_dot: the green one of a running session.
void state_dot(toolkit::Rgba colour);
void session_dot();
// A button filled with `fill` and white text, recorded in the trace.
bool filled_button(std::string_view text, toolkit::Rgba fill);

}  // namespace nilvo::gui
