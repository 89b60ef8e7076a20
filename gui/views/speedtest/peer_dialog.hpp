#pragma once
// The content of the peer speed-test modal (the frame's modal step shows it and decides what
// closing does): the gauge with the session's rate, the state line, the Host, Client and Ping
// rows and the OK / Cancel button. Model functions first.

#include "gui/app/hooks.hpp"

#include <optional>
#include <string>

namespace nilvo::gui::views {

enum class PeerStatus : std::uint8_t { Average, Measuring, TooOld };
// Finished: the average; running or not yet overdue: measuring; else the other side is too old.
PeerStatus peer_status(const PeerSpeedtestDialog& in);

struct PeerRows {
  std::string host, client, ping;
};
// "address  · location"; "—" without an address, nothing after the two spaces without a
// location. The first endpoint is the host while `first_is_host`; the ping has no decimals ("—"
// unknown).
std::string endpoint_text(const std::optional<std::string>& name, const std::optional<std::string>& detail);
PeerRows peer_rows(const PeerSpeedtestDialog& in);

// The content; `close_requested` is set by the button (Escape is the modal step's).
void peer_speedtest_dialog(const PeerSpeedtestDialog& in, bool& close_requested);

}  // namespace nilvo::gui::views
