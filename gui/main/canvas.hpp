#pragma once
// The window's canvas: an offscreen colour buffer (an OpenGL framebuffer object) that keeps the
// last frame's pixels, so that a frame draws only the rectangles that changed and the whole
// picture is then copied to the window's back buffer (whose content after a swap is undefined).
// Under a software renderer a full redraw of the window costs tens of milliseconds of processor
// time; a copy costs little.
//
//   Canvas canvas;                              // the window's context current
//   if (canvas.usable()) {
//     canvas.draw(*ImGui::GetDrawData(), rects, fill);   // rects from the DamageTracker
//     canvas.show();                                     // then glfwSwapBuffers
//   }

#include "gui/toolkit/damage.hpp"
#include "gui/toolkit/palette.hpp"

#include <imgui.h>

#include <memory>
#include <span>

namespace nilvo::gui {

class Canvas {
 public:
  // Loads the framebuffer-object functions of the current context (OpenGL 3).
  Canvas();
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // False when the context offers no framebuffer objects or the buffer could not be made: the
  // window then draws every frame whole, straight into its back buffer.
  bool usable() const { return usable_; }
  // Draws `rects` (framebuffer pixels) of `data` into the canvas, each cleared to `fill` first;
  // all of it when the canvas was (re)made for a new framebuffer size. The draw commands' clip
  // rectangles are narrowed to each rectangle in turn and given back afterwards.
  void draw(ImDrawData& data, std::span<const toolkit::PixelRect> rects, toolkit::Rgba fill);
  // Copies the whole canvas into the window's back buffer (framebuffer 0, which stays bound).
  void show();

 private:
  bool resize(int width, int height);  // true when the buffer was made anew
  void release();

  bool usable_ = false;
  int width_ = 0, height_ = 0;
  unsigned int framebuffer_ = 0, texture_ = 0;
  struct Gl;
  std::unique_ptr<Gl> gl_;
};

}  // namespace nilvo::gui
