#pragma once
// The multiconnect indicator at the right end of the status bar and its adapter pop-up. The
// indicator reads, left to right: the link glyph, the link-count badge, an up triangle before the
// upload rate, a down triangle before the download rate. A click toggles the pop-up above it: the
// title, while a transfer connects or runs the note that changes wait for the next transfer
// (the controls greyed), the settings page's multiconnect switch and adapter list (the hook
// ShellHooks::multiconnect_settings), and the paths the running send uses with the engine's
// rate of each (TransferState::path_rates, every 300 ms). Escape or a click outside closes it.
// Traced: the indicator as "status" "links <n>", the pop-up's title as "mc-title", each path as
// "mc-path" "<name>  <rate>".

#include "agent/runner/host_road.hpp"
#include "gui/app/record.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

struct AdapterPopupModel {
  std::string title;
  std::optional<std::string> note;  // while connecting or running: the controls are greyed
  bool editable = true;
  struct Path {
    std::string name;
    std::string rate;
  };
  std::vector<Path> paths;  // the adapters in use and their rates (none moving: none shown)
};

AdapterPopupModel adapter_popup_model(std::uint8_t phase, const std::vector<agent::PathRate>& paths);

// The indicator's texts, from the frame's rates and link count.
struct IndicatorModel {
  std::string down_rate;
  std::string up_rate;
  std::size_t links = 1;
};

// Draws the indicator at the right end of the current row and, while open, the pop-up.
void multiconnect_indicator(GuiApp& app, const IndicatorModel& indicator, std::uint8_t phase);

}  // namespace nilvo::gui
