#pragma once
// The frame as a function: what the window system delivered since the last frame (FrameInput)
// and the record go in; the record comes out updated, with ImGui's draw lists and a FrameOutput
// (the earliest repaint wanted, viewport commands, platform actions).
//
// frame_update runs the frame's steps in their fixed order (kFrameSteps). A step is a function
// over the record and the frame (void(GuiApp&, Frame&)); it reads the frame's input, may set the
// frame's locals (modal_open, busy) and adds to its output. Steps built later take their
// place in the table; the order is the contract the steps rely on.
//
// FrameDriver feeds ImGui from a FrameInput (Dear ImGui 1.86 samples keys and buttons per frame:
// a press released before the frame still counts as down for that frame, and its release needs
// a frame of its own, which the output then asks for) and runs NewFrame .. frame_update ..
// Render. The real window and the headless tests both go through it.

#include "gui/app/record.hpp"
#include "gui/app/services.hpp"
#include "gui/toolkit/key_log.hpp"

#include <imgui.h>

#include <chrono>
#include <optional>
#include <span>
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

using FrameStep = void (*)(GuiApp&, Frame&);
struct NamedStep {
  const char* name;
  FrameStep run;
};
// The steps in their order.
std::span<const NamedStep> frame_steps();

// Carries out the platform actions the window cannot do itself: each system notification runs
// on the runtime's blocking pool as a job of the record (without a runtime, at once). The
// window's request for attention is the window's (gui/main).
void run_platform_actions(GuiApp& app, const std::vector<PlatformAction>& actions);

// Runs the steps; call between ImGui::NewFrame and ImGui::Render.
void frame_update(GuiApp& app, Frame& frame);

class FrameDriver {
 public:
  // The frame for `input`: feeds ImGui, runs frame_update, renders (ImGui::GetDrawData()).
  FrameOutput run(GuiApp& app, const FrameInput& input);
  std::uint64_t frames() const { return frames_; }

 private:
  toolkit::KeyState keys_;
  std::optional<runtime::SteadyTime> last_;
  bool focused_ = true;
  std::uint64_t frames_ = 0;
  // Frames in a row asked for while a window settles (window_settle.hpp), kSettleFrames at most.
  static constexpr int kSettleFrames = 4;
  int settle_frames_ = 0;
};

}  // namespace nilvo::gui
