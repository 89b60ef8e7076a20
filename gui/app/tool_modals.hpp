#pragma once
// Frame steps 12 and 13, the tool windows (each closable: Escape or its close button closes it;
// dimming alpha 170):
//   speedtest_modal_step   while speedtest_modal is not 2 (closed): the peer speed test's live
//                          value (speed_ewma while it runs), its final value once a new result
//                          came after the test was seen running, the overdue flag (not seen
//                          running more than 6 s after opening). Closing a running, unfinished
//                          test asks it to cancel. Repaints every 100 ms while open.
//   account_modal_step     while account_modal_open: the display text and the plan's limit.
//   firewall_modal_step    while show_firewall_window: the firewall state's copy.
//   connection_modal_step  while connection_modal_open: the current path (path_badge) and the
//                          transport choice for the next transfer.
// The contents are ModalContents::speedtest, account_usage, firewall and connection.

#include "gui/app/frame_types.hpp"
#include "signal/cells.hpp"

#include <optional>
#include <string>

namespace nilvo::gui {

void speedtest_modal_step(GuiApp& app, Frame& frame);
void account_modal_step(GuiApp& app, Frame& frame);
void firewall_modal_step(GuiApp& app, Frame& frame);
void connection_modal_step(GuiApp& app, Frame& frame);

inline constexpr std::chrono::seconds kSpeedtestOverdue{6};

// The plan's limit line: the hub's last limits when known (their maximum as a size, or
// "plan.unlimited" for 0), else by the plan's tier ("500 MB" free, "unlimited" paid), else none.
std::optional<std::string> plan_limit_text(const std::optional<signal::PlanCell>& limits,
                                           const std::optional<std::string>& plan);

// The path of the session, from TransferState's bytes: the phase (2 connected), relayed, LAN,
// the link kind (0 negotiating, 1 QUIC, else HTTPS) and IPv6 (bit 0), translated.
std::string path_badge(std::uint8_t phase, std::uint8_t relayed, std::uint8_t lan, std::uint8_t link_kind,
                       std::uint8_t ipv6);

}  // namespace nilvo::gui
