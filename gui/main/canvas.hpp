#pragma once
// The window's canvas: an offscreen colour buffer (an OpenGL framebuffer object) that keeps the
// last frame's pixels, so that a frame draws only the rectangles that changed. Showing it: where
// the context can copy part of its back buffer to the screen (GLX_MESA_copy_sub_buffer, which
// Mesa's renderers offer), only the changed rectangles go to the back buffer and on to the
// screen; elsewhere the whole picture is copied to the back buffer (whose content after a swap is
// undefined) and swapped. Under a software renderer a full redraw of the window costs tens of
// milliseconds of processor time, a full copy and swap a few.
//
//   Canvas canvas(window);                      // the window's context current
//   if (canvas.usable()) {
//     canvas.draw(*ImGui::GetDrawData(), rects, fill);   // rects from the DamageTracker
//     if (canvas.show(rects, whole)) glfwSwapBuffers(window);
//   }

#include "gui/toolkit/damage.hpp"
#include "gui/toolkit/palette.hpp"

#include <imgui.h>

#include <deque>
#include <memory>
#include <span>
#include <vector>

struct GLFWwindow;

namespace nilvo::gui {

class Canvas {
 public:
  // Loads the framebuffer-object functions of the current context (OpenGL 3), and the partial
  // copy to the screen of `window`'s GLX drawable where it exists.
  explicit Canvas(GLFWwindow* window);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // False when the context offers no framebuffer objects or the buffer could not be made: the
  // window then draws every frame whole, straight into its back buffer.
  bool usable() const { return usable_; }
  // Draws `rects` (framebuffer pixels) of `data` into the canvas, each cleared to `fill` first;
  // all of it when the canvas was (re)made for a new framebuffer size. Each rectangle is drawn
  // with only the triangles that touch it, the draw commands' clip rectangles narrowed to it
  // (under a software renderer every triangle given costs the drawing thread, even one clipped
  // away); `data` is as it was afterwards.
  void draw(ImDrawData& data, std::span<const toolkit::PixelRect> rects, toolkit::Rgba fill);
  // Shows the canvas: `rects` only when the context copies parts of its back buffer to the
  // screen and `whole` is false (returns false: nothing to swap); else all of it copied into the
  // window's back buffer (framebuffer 0, which stays bound), and true: swap the buffers.
  bool show(std::span<const toolkit::PixelRect> rects, bool whole);

 private:
  bool resize(int width, int height);  // true when the buffer was made anew
  void release();

  void blit(const toolkit::PixelRect& r);
  // `list`'s commands narrowed to `area` (draw-data points) with the indices of the triangles
  // that touch it; `pixel` is one framebuffer pixel in points.
  static void cull(const ImDrawList& list, const ImVec4& area, ImVec2 pixel, ImVector<ImDrawCmd>& cmds,
                   ImVector<ImDrawIdx>& idx);

  bool usable_ = false;
  bool remade_ = false;  // the buffer was made anew since it was last shown: show it whole
  int width_ = 0, height_ = 0;
  unsigned int framebuffer_ = 0, texture_ = 0;
  // Per draw list, kept between frames; a deque, since ImVector has no move and its copy of an
  // empty vector passes a null pointer to memcpy.
  std::deque<ImVector<ImDrawCmd>> culled_cmds_;
  std::deque<ImVector<ImDrawIdx>> culled_idx_;
  struct Gl;
  std::unique_ptr<Gl> gl_;
};

}  // namespace nilvo::gui
