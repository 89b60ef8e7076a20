#pragma once
// A headless Dear ImGui context for view and widget tests: no window, no GPU. The font atlas is
// built (so text has its real widths) and the frames run through NewFrame .. Render, leaving the
// draw lists for the test to read. Input is given per frame: pointer, buttons, keys (into the
// toolkit's key log and ImGui's key state, as the real window feeds them), text.
//
//   HeadlessUi ui;
//   ui.frame([&] { ImGui::Begin("w"); toggle_switch("t", &on); ImGui::End(); });
//   ui.click_at({20, 40});   // a press in one frame, the release in the next

#include "gui/toolkit/context.hpp"

#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

namespace nilvo::gui::toolkit::testing {

struct FrameFeed {
  ImVec2 pointer{-1, -1};
  bool left_down = false;
  std::vector<KeyEvent> keys;
  std::string text;
  double dt = 1.0 / 60.0;

  static FrameFeed at(ImVec2 pointer, bool left_down = false) {
    FrameFeed f;
    f.pointer = pointer;
    f.left_down = left_down;
    return f;
  }
  static FrameFeed after(double dt) {
    FrameFeed f;
    f.dt = dt;
    return f;
  }
};

class HeadlessUi {
 public:
  explicit HeadlessUi(ImVec2 display = ImVec2(1280, 940));
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame with `feed`, running `body` between NewFrame and Render.
  void frame(const std::function<void()>& body, const FrameFeed& feed = {});
  // Two frames: pointer at `at` pressed, then released (a click), each running `body`.
  void click_at(ImVec2 at, const std::function<void()>& body);

  ToolkitContext& tk() { return tk_; }
  ImGuiContext* context() { return ctx_; }
  // Every vertex colour of the last frame's draw lists.
  std::vector<ImU32> vertex_colors() const;
  // Whether some draw command of the last frame drew text `text` (glyph count check only):
  // the number of triangles drawn with the font atlas texture.
  std::size_t vertex_count() const;

 private:
  ImGuiContext* ctx_ = nullptr;
  ToolkitContext tk_;
  KeyState keys_;
  std::string held_text_;
};

}  // namespace nilvo::gui::toolkit::testing
