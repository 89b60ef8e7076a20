#pragma once
// The central panel's content: the firewall banner, then the shown page under its title (the
// start page with its footer row, the settings with their section list, the activity, speed-test
// and contacts overlays, or the transfer area's tab). The pages' own content comes with their
// families; the speed-test page is composed here from its run, benchmark and history views.

#include "gui/app/frame_types.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace nilvo::gui {

// What the firewall banner shows this frame.
enum class BannerKind : std::uint8_t { None, Adding, Prompt, Message };
struct FirewallBanner {
  BannerKind kind = BannerKind::None;
  std::string message;  // Message
  bool expired = false;  // the stamped message is older than 5 s: take it out of the state
};
inline constexpr std::chrono::seconds kFirewallMessageLife{5};
FirewallBanner firewall_banner(const FirewallState& state, runtime::SteadyTime now);

// The page body the panel draws, by the first matching rule.
enum class PageBody : std::uint8_t { Start, Settings, Activity, Speedtest, Contacts, Transfer };
PageBody page_body(const GuiApp& app);
// The settings page's section list: 176 points wide, narrower in a narrow window (22 % of the
// room), never under 128 (the longest section name in every language fits).
inline float settings_list_width(float room) { return std::clamp(room * 0.22f, 128.0f, 176.0f); }
// What heads the page: the tab's own header (Send and Receive draw theirs), nothing (the start
// page and Connections), or the page title.
enum class PageHead : std::uint8_t { LanHeader, None, Title };
PageHead page_head(const GuiApp& app);

// The history entry the speed-test page shows as its result: none while running; the selected
// entry when it lies within the history; else the first entry after a finished run (phase 5);
// else none.
std::optional<std::size_t> speedtest_shown(bool running, std::uint8_t phase, std::optional<std::size_t> selected,
                                           std::size_t history_size);
inline bool speedtest_phase_running(std::uint8_t phase) { return phase >= 1 && phase <= 4; }

// The panel's content, inside the central panel's window.
void central_panel(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
