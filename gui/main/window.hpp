#pragma once
// The window of nilvo_gui on GLFW 3.3 and OpenGL 3: collects what the window system delivers
// into a FrameInput, sleeps in glfwWaitEventsTimeout until input or the earliest requested
// repaint, draws a frame only then, and carries out the frame's viewport commands.

#include "gui/app/frame.hpp"
#include "gui/app/record.hpp"
#include "gui/app/repaint.hpp"

#include <atomic>
#include <filesystem>
#include <optional>

namespace nilvo::gui {

struct WindowOptions {
  std::optional<std::filesystem::path> trace_file;
  std::optional<std::filesystem::path> screenshot_file;
  std::optional<std::filesystem::path> ini_file;
  // Test switch: the paths (one a line) handed to the drop callback when `signals.drop` is set.
  std::optional<std::filesystem::path> test_drop_file;
};

// What the program's signal handling (on the runtime) tells the loop.
struct LoopSignals {
  std::atomic<bool> quit{false};
  std::atomic<bool> screenshot{false};
  std::atomic<bool> drop{false};
};

// Opens the window, runs `make_app` once the OpenGL context and the ImGui context exist, then
// the loop until the window closes or `signals.quit`; on_exit runs before the record is
// dropped. 0 on a normal end, 1 when no window could be made (the reason on standard error).
// `make_app` receives the repaint signal and the window's pixels per point.
using AppFactory = std::function<std::unique_ptr<GuiApp>(std::shared_ptr<RepaintSignal>, float)>;
int run_window(const WindowOptions& options, LoopSignals& signals, runtime::Clock& clock, const AppFactory& make_app);

// The wake of the loop from any thread (glfwPostEmptyEvent).
void wake_window_loop();

}  // namespace nilvo::gui
