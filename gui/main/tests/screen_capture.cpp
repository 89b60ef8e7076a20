/*
 * Reads a window's pixels straight from the X server and compares them with a decoded PNG, both as
 * packed 0xRRGGBB values in row order. Each function that talks to the server opens its own
 * connection and closes it on return, so no state is shared between calls. Failures come back as
 * an empty optional or false.
 */
#include "gui/main/tests/screen_capture.hpp"

#include <stb_image.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>

namespace nilvo::gui::testing {

std::optional<ScreenImage> screen_image(const std::string& display, const std::string& window) {
  std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display.c_str()), XCloseDisplay);
  if (!x) return std::nullopt;
  // Base 0 accepts decimal as well as 0x-prefixed ids; text that is no number makes stoul throw.
  const auto id = static_cast<Window>(std::stoul(window, nullptr, 0));
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(x.get(), id, &attrs) == 0 || attrs.width <= 0 || attrs.height <= 0) return std::nullopt;
  // XDestroyImage is a macro of Xutil.h.
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> image(
      XGetImage(x.get(), id, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height), AllPlanes,
                ZPixmap),
      destroy);
  // The loop below takes a pixel's low 24 bits as 0xRRGGBB, which holds only for these masks.
  if (!image || image->red_mask != 0xff0000 || image->green_mask != 0xff00 || image->blue_mask != 0xff) {
    return std::nullopt;
  }
  ScreenImage out{attrs.width, attrs.height, {}};
  out.rgb.reserve(static_cast<std::size_t>(attrs.width) * static_cast<std::size_t>(attrs.height));
  for (int y = 0; y < attrs.height; ++y) {
    for (int px = 0; px < attrs.width; ++px) {
      out.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image.get(), px, y) & 0xffffff));
    }
  }
  return out;
}

std::optional<Unlike> pixels_unlike(const ScreenImage& seen, const std::filesystem::path& png) {
  int w = 0, h = 0, n = 0;
  // Asking for 4 channels makes the stride 4 bytes whatever the file holds; alpha is not compared.
  std::unique_ptr<unsigned char, void (*)(void*)> picture(stbi_load(png.c_str(), &w, &h, &n, 4), stbi_image_free);
  if (!picture || w != seen.width || h != seen.height) return std::nullopt;
  // The box starts inverted so the first differing pixel sets every edge: one at (3, 5) gives 3,
  // 5, 4, 6. With no difference it stays (w, h, 0, 0), so check count first.
  Unlike out{0, w, h, 0, 0};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      const unsigned char* q = picture.get() + i * 4;
      const std::uint32_t rgb = (std::uint32_t{q[0]} << 16) | (std::uint32_t{q[1]} << 8) | q[2];
      if (rgb == seen.rgb[i]) continue;
      ++out.count;
      out.x0 = std::min(out.x0, x), out.y0 = std::min(out.y0, y);
      out.x1 = std::max(out.x1, x + 1), out.y1 = std::max(out.y1, y + 1);
    }
  }
  return out;
}

bool keep_picture_on_resize(const std::string& display, const std::string& window) {
  std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display.c_str()), XCloseDisplay);
  if (!x) return false;
  XSetWindowAttributes attrs{};
  attrs.bit_gravity = NorthWestGravity;
  // The mask names bit gravity alone, so the zeroed fields of attrs are ignored.
  XChangeWindowAttributes(x.get(), static_cast<Window>(std::stoul(window, nullptr, 0)), CWBitGravity, &attrs);
  XSync(x.get(), False);
  return true;
}

}  // namespace nilvo::gui::testing
