#pragma once
// The per-frame trace a test asks for (NILVO_GUI_TRACE): one JSON object per drawn frame, one
// line each, naming the page shown, the open dialogs, the traced items (texts and rectangles in
// window points, what xdotool clicks at), the window size and the frame's times, and the
// receive rows of the session (path, state, pending).

#include "agent/recv/receive_view.hpp"
#include "gui/app/frame_types.hpp"
#include "gui/app/record.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nilvo::gui {

struct FrameTiming {
  std::uint64_t frame = 0;
  double since_start_ms = 0;
  double frame_ms = 0;  // the frame's work (update and render), in milliseconds
  // Its parts: the update (the pages' layout), the draw (damage and canvas, until the renderer
  // has drawn it: a traced frame waits for the renderer there) and the show (the copy to the
  // screen and the swap); and the processor time the window's thread spent on it (far below
  // frame_ms: the thread waited, for the renderer's threads or for a processor).
  double update_ms = 0, draw_ms = 0, show_ms = 0, cpu_ms = 0;
  bool shown = true;    // the frame reached the screen (false: it changed no pixel)
  long long drawn_px = 0;  // framebuffer pixels drawn again
  int rects = 0;            // rectangles they were drawn in (each a pass over the draw data)
  int triangles = 0, vertices = 0;  // in the frame's draw data
};

// The trace's receive rows, each row's JSON kept while its path, state and pending stay: a folder
// of thousands of files is written every frame without building every row again, and the
// session's rows are locked only for the comparison.
class ReceiveRowsTrace {
 public:
  // The rows of the session as a JSON array.
  std::string json(const GuiApp& app);

 private:
  struct Row {
    std::string path;
    agent::ReceiveRowState state = agent::ReceiveRowState::Listed;
    bool pending = false;
    std::string json;  // empty: to write again
  };
  std::vector<Row> rows_;
};

std::string frame_trace_line(const GuiApp& app, const FrameOutput& out, const FrameTiming& timing, ImVec2 window,
                             ReceiveRowsTrace& rows);

}  // namespace nilvo::gui
