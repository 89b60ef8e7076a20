#pragma once
// The frame's types: what the window system delivered since the last frame (FrameInput), what
// the frame asks of the window (FrameOutput), and one frame's working state handed to every step
// (Frame). A step's header needs these and no more; the steps' order is frame.hpp's.

#include "gui/app/record.hpp"
#include "gui/app/services.hpp"
#include "gui/toolkit/key_log.hpp"

#include <imgui.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nilvo::gui {

struct ViewportInfo {
  std::optional<ImVec2> monitor_size;  // pixels
  std::optional<ImVec2> inner_pos, inner_size;  // points
  std::optional<ImVec2> outer_pos, outer_size;  // points
  float pixels_per_point = 1.0f;
};

struct PointerInput {
  std::optional<ImVec2> pos;  // none: outside the window
  bool down[3] = {false, false, false};     // held when the frame starts
  bool pressed[3] = {false, false, false};  // pressed at least once since the last frame
  float wheel = 0, wheel_h = 0;
};

struct DroppedItem {
  std::optional<std::string> path;  // items without a local path are skipped
};

struct FrameInput {
  runtime::SteadyTime now{};
  std::vector<toolkit::KeyEvent> keys;  // every key event since the last frame, in order
  std::string text;                     // typed characters (UTF-8)
  PointerInput pointer;
  std::vector<DroppedItem> dropped;
  bool hovering_files = false;  // the framework reports items dragged over the window
  bool focused = true;
  OsTheme os_theme = OsTheme::Unknown;
  ViewportInfo viewport;
};

struct SetInnerSize {
  ImVec2 size;
  bool operator==(const SetInnerSize& o) const { return size.x == o.size.x && size.y == o.size.y; }
};
struct SetOuterPosition {
  ImVec2 pos;
  bool operator==(const SetOuterPosition& o) const { return pos.x == o.pos.x && pos.y == o.pos.y; }
};
// Ends the program through the window's normal exit (its close), as if the user closed it.
struct CloseWindow {
  bool operator==(const CloseWindow&) const = default;
};
using ViewportCommand = std::variant<SetInnerSize, SetOuterPosition, CloseWindow>;

struct ShowNotification {
  std::string title, body;
};
struct RequestAttention {};
using PlatformAction = std::variant<ShowNotification, RequestAttention>;

struct FrameOutput {
  // The earliest repaint the frame asked for (zero: at once); none: only on input.
  std::optional<std::chrono::milliseconds> repaint_after;
  std::vector<ViewportCommand> viewport_commands;
  std::vector<PlatformAction> platform_actions;

  void request_repaint(std::chrono::milliseconds after) {
    if (!repaint_after || after < *repaint_after) repaint_after = after;
  }
};

// One frame's working state, handed to every step.
struct Frame {
  const FrameInput& input;
  FrameOutput& output;
  // The frame's locals: computed by their steps, read by later ones.
  bool modal_open = false;
  bool busy = false;  // transfer_busy, taken before the panels
  bool wants_repaint = false;  // set by the central panel's pages
};

}  // namespace nilvo::gui
