#pragma once
// The upper part of the speed-test page: the controls card (server, transport, streams, seconds,
// multiconnect with its interfaces, Start or Stop) and below it the results column (the live
// gauge while a run is in progress, the failure text after a failed run, else the results card
// of the shown run). Model functions first, then the draw.

#include "gui/app/record.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui::views {

// The built-in server: the service's own (its base address and its label).
struct BuiltinServer {
  std::string address;
  std::string label;
};
const std::vector<BuiltinServer>& builtin_speedtest_servers();
// The drop-down's closed text: the built-in label for a built-in address, else the text itself.
std::string server_preview(const std::string& server);
// The address field shows while the server is not a built-in address or the custom entry is on.
bool server_field_shown(const SpeedtestPageState& page);

// The interface boxes of a multiconnect run: checked while st_ifaces is empty or holds the
// address. Checking appends; unchecking removes every copy, and from the empty list (all shown
// checked) leaves every other kept address, in list order.
bool st_iface_checked(const std::vector<std::string>& st_ifaces, const std::string& address);
void set_st_iface(std::vector<std::string>& st_ifaces, const std::vector<std::string>& kept, const std::string& address,
                  bool checked);

// The stage's label key while running (connecting, ping, down, up); empty otherwise.
const char* stage_label_key(std::uint8_t stage);
// "hub · QUIC ×8 · 10 s · 05.12 14:03" and " · IP 203.0.113.5" when the address is known.
std::string summary_line(const speedtest::SpeedtestReport& run);
// The weak lines under the gauges: the ping, the locations, one line per link.
std::vector<std::string> detail_lines(const speedtest::SpeedtestReport& run);
// The result gauges' size for a column width W: W / 2 − 24 within 100..150.
float result_gauge_size(float column_width);
// A slider's value as an unsigned count (truncated, at least 0).
std::uint64_t u64_slider_value(double value);

void speedtest_run_view(GuiApp& app, const SpeedtestComposition& view);

}  // namespace nilvo::gui::views
