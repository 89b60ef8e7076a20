#pragma once
// The frame as a function: what the window system delivered since the last frame (FrameInput)
// and the record go in; the record comes out updated, with ImGui's draw lists and a FrameOutput
// (the earliest repaint wanted, viewport commands, platform actions).
//
// frame_update runs the frame's steps in their fixed order (frame.cpp's kSteps). A step is a function
// over the record and the frame (void(GuiApp&, Frame&)); it reads the frame's input, may set the
// frame's locals (modal_open, busy) and adds to its output. Steps built later take their
// place in the table; the order is the contract the steps rely on.
//
// FrameDriver feeds ImGui from a FrameInput (Dear ImGui 1.86 samples keys and buttons per frame:
// a press released before the frame still counts as down for that frame, and its release needs
// a frame of its own, which the output then asks for) and runs NewFrame .. frame_update ..
// Render. The real window and the headless tests both go through it.

#include "gui/app/frame_types.hpp"
#include "gui/toolkit/key_log.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nilvo::gui {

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
  // Typed text kept for the next frame (toolkit::feed_typed_text).
  std::string held_text_;
  // Frames in a row asked for while a window settles (window_settle.hpp), kSettleFrames at most.
  static constexpr int kSettleFrames = 4;
  int settle_frames_ = 0;
};

}  // namespace nilvo::gui
