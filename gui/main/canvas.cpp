#include "gui/main/canvas.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>
#include <X11/Xproto.h>
#include <backends/imgui_impl_opengl3.h>

#include <cstring>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace nilvo::gui {

namespace {

// A partial copy that meets a window the user is resizing can be refused by the X server (the
// renderer's image of the old size put into the smaller window: BadValue or BadMatch), a
// moment after the call; so can the swap of a whole frame. Xlib's default answer to any error ends the program; such a refusal
// costs only that frame's copy (the next frame is shown whole), so it is let pass. Every other
// error goes on to the handler that was there. Installed again before each copy, since GLFW
// puts Xlib's default back after its own requests.
struct CopyErrors {
  int shm_request = -1, glx_request = -1;
  XErrorHandler previous = nullptr;
};
CopyErrors copy_errors;

int on_x_error(Display* display, XErrorEvent* error) {
  const int request = error->request_code;
  const bool copy = (request == copy_errors.shm_request || request == copy_errors.glx_request ||
                     request == X_PutImage) &&
                    (error->error_code == BadValue || error->error_code == BadMatch ||
                     error->error_code == BadDrawable);
  if (copy) return 0;
  if (copy_errors.previous != nullptr) return copy_errors.previous(display, error);
  return 0;
}

}  // namespace

// The OpenGL 3 entry points beyond OpenGL 1.1, from the context (libGL exports only the old ones).
struct Canvas::Gl {
  PFNGLGENFRAMEBUFFERSPROC gen_framebuffers = nullptr;
  PFNGLDELETEFRAMEBUFFERSPROC delete_framebuffers = nullptr;
  PFNGLBINDFRAMEBUFFERPROC bind_framebuffer = nullptr;
  PFNGLFRAMEBUFFERTEXTURE2DPROC framebuffer_texture_2d = nullptr;
  PFNGLCHECKFRAMEBUFFERSTATUSPROC check_framebuffer_status = nullptr;
  PFNGLBLITFRAMEBUFFERPROC blit_framebuffer = nullptr;
  // GLX_MESA_copy_sub_buffer: a rectangle of the back buffer to the screen (no swap).
  using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);
  CopySubBuffer copy_sub_buffer = nullptr;
  Display* display = nullptr;
  GLXDrawable drawable = 0;
  GLFWwindow* window = nullptr;

  // The partial copy when this window is on X with GLX and the extension is offered.
  void load_sub_copy(GLFWwindow* window) {
    if (window == nullptr) return;
    this->window = window;
    display = glfwGetX11Display();
    drawable = glfwGetGLXWindow(window);
    if (display == nullptr || drawable == 0) return;
    int first_event = 0, first_error = 0;
    if (!XQueryExtension(display, "MIT-SHM", &copy_errors.shm_request, &first_event, &first_error)) {
      copy_errors.shm_request = -1;
    }
    if (!XQueryExtension(display, "GLX", &copy_errors.glx_request, &first_event, &first_error)) {
      copy_errors.glx_request = -1;
    }
    const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
    if (extensions == nullptr || !has_word(extensions, "GLX_MESA_copy_sub_buffer")) return;
    copy_sub_buffer = reinterpret_cast<CopySubBuffer>(glfwGetProcAddress("glXCopySubBufferMESA"));
  }

  void tolerate_copy_errors() const {
    const XErrorHandler was = XSetErrorHandler(&on_x_error);
    if (was != &on_x_error) copy_errors.previous = was;
  }

  // True when the window's drawable still has the canvas's size: a partial copy into a window
  // of another size would put the rectangles where they no longer belong.
  bool same_size(int width, int height) const {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    return w == width && h == height;
  }

  static bool has_word(const char* list, const char* word) {
    const std::size_t n = std::strlen(word);
    for (const char* at = std::strstr(list, word); at != nullptr; at = std::strstr(at + 1, word)) {
      if ((at == list || at[-1] == ' ') && (at[n] == ' ' || at[n] == '\0')) return true;
    }
    return false;
  }

  bool load() {
    gen_framebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(glfwGetProcAddress("glGenFramebuffers"));
    delete_framebuffers = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(glfwGetProcAddress("glDeleteFramebuffers"));
    bind_framebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(glfwGetProcAddress("glBindFramebuffer"));
    framebuffer_texture_2d =
        reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(glfwGetProcAddress("glFramebufferTexture2D"));
    check_framebuffer_status =
        reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(glfwGetProcAddress("glCheckFramebufferStatus"));
    blit_framebuffer = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(glfwGetProcAddress("glBlitFramebuffer"));
    return gen_framebuffers && delete_framebuffers && bind_framebuffer && framebuffer_texture_2d &&
           check_framebuffer_status && blit_framebuffer;
  }
};

Canvas::Canvas(GLFWwindow* window) : gl_(std::make_unique<Gl>()) {
  usable_ = gl_->load();
  if (usable_) gl_->load_sub_copy(window);
}

Canvas::~Canvas() { release(); }

void Canvas::release() {
  if (framebuffer_ != 0) gl_->delete_framebuffers(1, &framebuffer_);
  if (texture_ != 0) glDeleteTextures(1, &texture_);
  framebuffer_ = texture_ = 0;
  width_ = height_ = 0;
}

bool Canvas::resize(int width, int height) {
  if (framebuffer_ != 0 && width == width_ && height == height_) return false;
  release();
  GLint bound_texture = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound_texture);
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound_texture));
  gl_->gen_framebuffers(1, &framebuffer_);
  gl_->bind_framebuffer(GL_FRAMEBUFFER, framebuffer_);
  gl_->framebuffer_texture_2d(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  const bool complete = gl_->check_framebuffer_status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  gl_->bind_framebuffer(GL_FRAMEBUFFER, 0);
  if (!complete) {
    release();
    usable_ = false;
    return false;
  }
  width_ = width;
  height_ = height;
  return true;
}

void Canvas::draw(ImDrawData& data, std::span<const toolkit::PixelRect> rects, toolkit::Rgba fill) {
  const ImVec2 scale = data.FramebufferScale;
  const int width = static_cast<int>(data.DisplaySize.x * scale.x);
  const int height = static_cast<int>(data.DisplaySize.y * scale.y);
  if (!usable_ || width <= 0 || height <= 0) return;
  const toolkit::PixelRect whole{0, 0, width, height};
  const bool fresh = resize(width, height);
  if (!usable_) return;
  if (fresh) {
    rects = std::span<const toolkit::PixelRect>(&whole, 1);
    remade_ = true;
  }
  // With a fractional scale the renderer's rounding of a narrowed clip may miss the cleared
  // rectangle's edge by a pixel: draw all of it (X11 windows have a scale of 1).
  if (scale.x != std::floor(scale.x) || scale.y != std::floor(scale.y)) {
    rects = std::span<const toolkit::PixelRect>(&whole, 1);
  }

  if (culled_cmds_.size() < static_cast<std::size_t>(data.CmdListsCount)) {
    culled_cmds_.resize(static_cast<std::size_t>(data.CmdListsCount));
    culled_idx_.resize(static_cast<std::size_t>(data.CmdListsCount));
  }
  gl_->bind_framebuffer(GL_FRAMEBUFFER, framebuffer_);
  glClearColor(fill.r / 255.0f, fill.g / 255.0f, fill.b / 255.0f, 1.0f);
  for (const auto& r : rects) {
    // Framebuffer rows count from the bottom.
    glEnable(GL_SCISSOR_TEST);
    glScissor(r.x0, height - r.y1, r.x1 - r.x0, r.y1 - r.y0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    // The rectangle in the draw data's points.
    const ImVec4 area(data.DisplayPos.x + static_cast<float>(r.x0) / scale.x,
                      data.DisplayPos.y + static_cast<float>(r.y0) / scale.y,
                      data.DisplayPos.x + static_cast<float>(r.x1) / scale.x,
                      data.DisplayPos.y + static_cast<float>(r.y1) / scale.y);
    // Each list drawn with only its triangles that touch the rectangle: its own commands and
    // indices swapped for the culled ones for this draw, and given back after it.
    for (int l = 0; l < data.CmdListsCount; ++l) {
      ImDrawList& list = *data.CmdLists[l];
      cull(list, area, ImVec2(1.0f / scale.x, 1.0f / scale.y), culled_cmds_[static_cast<std::size_t>(l)],
           culled_idx_[static_cast<std::size_t>(l)]);
      list.CmdBuffer.swap(culled_cmds_[static_cast<std::size_t>(l)]);
      list.IdxBuffer.swap(culled_idx_[static_cast<std::size_t>(l)]);
    }
    ImGui_ImplOpenGL3_RenderDrawData(&data);
    for (int l = 0; l < data.CmdListsCount; ++l) {
      ImDrawList& list = *data.CmdLists[l];
      list.CmdBuffer.swap(culled_cmds_[static_cast<std::size_t>(l)]);
      list.IdxBuffer.swap(culled_idx_[static_cast<std::size_t>(l)]);
    }
  }
  gl_->bind_framebuffer(GL_FRAMEBUFFER, 0);
}

void Canvas::cull(const ImDrawList& list, const ImVec4& area, ImVec2 pixel, ImVector<ImDrawCmd>& cmds,
                  ImVector<ImDrawIdx>& idx) {
  cmds.resize(0);
  idx.resize(0);
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    ImDrawCmd out = cmd;
    if (cmd.UserCallback != nullptr) {  // drawn as it is
      cmds.push_back(out);
      continue;
    }
    out.ClipRect = ImVec4(std::max(cmd.ClipRect.x, area.x), std::max(cmd.ClipRect.y, area.y),
                          std::min(cmd.ClipRect.z, area.z), std::min(cmd.ClipRect.w, area.w));
    out.IdxOffset = static_cast<unsigned int>(idx.Size);
    out.ElemCount = 0;
    const ImVec4& c = out.ClipRect;
    if (c.z > c.x && c.w > c.y) {
      // A triangle whose bounding box misses the narrowed clip (widened by a pixel for the
      // rasteriser's rounding) draws nothing there.
      const float x0 = c.x - pixel.x, y0 = c.y - pixel.y, x1 = c.z + pixel.x, y1 = c.w + pixel.y;
      const ImDrawIdx* in = list.IdxBuffer.Data + cmd.IdxOffset;
      const ImDrawVert* vtx = list.VtxBuffer.Data + cmd.VtxOffset;
      for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
        const ImVec2 &a = vtx[in[i]].pos, &b = vtx[in[i + 1]].pos, &d = vtx[in[i + 2]].pos;
        if (std::max({a.x, b.x, d.x}) < x0 || std::min({a.x, b.x, d.x}) > x1 || std::max({a.y, b.y, d.y}) < y0 ||
            std::min({a.y, b.y, d.y}) > y1) {
          continue;
        }
        idx.push_back(in[i]);
        idx.push_back(in[i + 1]);
        idx.push_back(in[i + 2]);
      }
      out.ElemCount = static_cast<unsigned int>(idx.Size) - out.IdxOffset;
    }
    if (out.ElemCount == 0) out.ClipRect = ImVec4(0, 0, 0, 0);  // the renderer skips it
    cmds.push_back(out);
  }
}

void Canvas::blit(const toolkit::PixelRect& r) {
  // Framebuffer rows count from the bottom.
  const int y0 = height_ - r.y1, y1 = height_ - r.y0;
  gl_->blit_framebuffer(r.x0, y0, r.x1, y1, r.x0, y0, r.x1, y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

bool Canvas::show(std::span<const toolkit::PixelRect> rects, bool whole) {
  if (!usable_ || framebuffer_ == 0) return false;
  gl_->bind_framebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  gl_->bind_framebuffer(GL_DRAW_FRAMEBUFFER, 0);
  const bool partial = gl_->copy_sub_buffer != nullptr && !whole && !std::exchange(remade_, false) &&
                       gl_->same_size(width_, height_);
  if (gl_->display != nullptr) gl_->tolerate_copy_errors();  // the copy below, or the swap that follows
  if (partial) {
    for (const auto& r : rects) blit(r);
    glFlush();
    for (const auto& r : rects) {
      gl_->copy_sub_buffer(gl_->display, gl_->drawable, r.x0, height_ - r.y1, r.x1 - r.x0, r.y1 - r.y0);
    }
  } else {
    blit(toolkit::PixelRect{0, 0, width_, height_});
  }
  gl_->bind_framebuffer(GL_FRAMEBUFFER, 0);
  return !partial;
}

}  // namespace nilvo::gui
