/*
 * Builds two colour palettes, dark and light, and chooses one of them each frame for the toolkit
 * and the ImGui style. Both builders start from the same shared measures and colours, then fill in
 * the rest themselves. Each finished palette is a function-local static, so it is built once and
 * later frames only read it. The choice is stored in the app state and fed back into the next
 * frame's decision, which makes the previous result an input as well as an output.
 */
#include "gui/app/theme.hpp"

namespace nilvo::gui {

namespace {

using toolkit::Palette;
using toolkit::Rgba;
using toolkit::Shadow;
using toolkit::Stroke;
using toolkit::WidgetLook;

// Alpha is fixed at 255, so a translucent colour such as the window shadow has to spell out Rgba
// itself.
constexpr Rgba rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }

Palette shared_values() {
  Palette p;
  p.window_rounding = 8;
  p.menu_rounding = 8;
  p.window_shadow = Shadow{ImVec2(0, 4), 16, 0, Rgba{0, 0, 0, 40}};
  // Copies the shadow set just above, so the order matters: moved before that assignment, popups
  // would get the default shadow.
  p.popup_shadow = p.window_shadow;
  p.selection_stroke = Stroke{1.5f, rgb(255, 255, 255)};
  p.warning = rgb(157, 93, 0);
  p.error = rgb(196, 43, 28);
  p.cursor_width = 2;
  p.resize_corner = 12;
  p.clip_margin = 3;
  p.striped = true;
  p.button_frame = true;
  p.collapsing_header_frame = false;
  p.indent_line = true;
  return p;
}

WidgetLook look(Rgba fill, Rgba weak, Stroke bg, Stroke fg, float rounding, float expansion) {
  return WidgetLook{fill, weak, bg, fg, rounding, expansion};
}

Palette make_dark() {
  Palette p = shared_values();
  p.dark = true;
  p.text = rgb(241, 241, 241);
  p.window_fill = rgb(43, 43, 43);
  p.panel_fill = rgb(32, 32, 32);
  p.window_stroke = {1.0f, rgb(60, 60, 60)};
  p.selection_fill = rgb(0, 120, 212);
  p.link = rgb(99, 162, 255);
  p.faint_bg = rgb(50, 50, 50);
  p.extreme_bg = rgb(31, 31, 31);
  p.code_bg = rgb(31, 31, 31);
  p.cursor = rgb(192, 222, 255);
  // The arguments are positional: fill, weak fill, background stroke, foreground stroke, rounding,
  // expansion. Only hovered and active expand, by 1. The light palette repeats these measures, so
  // a change of shape has to be made in both builders.
  p.noninteractive = look(rgb(43, 43, 43), rgb(27, 27, 27), {1.0f, rgb(58, 58, 58)}, {1.0f, rgb(140, 140, 140)}, 8, 0);
  p.inactive = look(rgb(60, 60, 60), rgb(55, 55, 55), {1.0f, rgb(69, 69, 69)}, {1.0f, rgb(180, 180, 180)}, 5, 0);
  p.hovered = look(rgb(70, 70, 70), rgb(64, 64, 64), {1.0f, rgb(96, 165, 250)}, {1.5f, rgb(240, 240, 240)}, 5, 1);
  p.active = look(rgb(55, 55, 55), rgb(55, 55, 55), {1.0f, rgb(255, 255, 255)}, {2.0f, rgb(255, 255, 255)}, 5, 1);
  p.open = look(rgb(27, 27, 27), rgb(45, 45, 45), {1.0f, rgb(60, 60, 60)}, {1.0f, rgb(210, 210, 210)}, 5, 0);
  return p;
}

Palette make_light() {
  Palette p = shared_values();
  p.dark = false;
  p.text = rgb(27, 32, 40);
  p.window_fill = rgb(255, 255, 255);
  p.panel_fill = rgb(243, 246, 251);
  p.window_stroke = {1.0f, rgb(190, 190, 190)};
  p.selection_fill = rgb(0, 95, 184);
  p.link = rgb(0, 103, 192);
  p.faint_bg = rgb(244, 246, 250);
  p.extreme_bg = rgb(255, 255, 255);
  p.code_bg = rgb(238, 242, 247);
  p.cursor = rgb(0, 83, 125);
  p.noninteractive = look(rgb(255, 255, 255), rgb(248, 248, 248), {1.0f, rgb(224, 228, 234)}, {1.0f, rgb(80, 80, 80)}, 8, 0);
  p.inactive = look(rgb(230, 230, 230), rgb(251, 252, 254), {1.0f, rgb(202, 209, 218)}, {1.0f, rgb(60, 60, 60)}, 5, 0);
  p.hovered = look(rgb(220, 220, 220), rgb(234, 240, 248), {1.0f, rgb(0, 95, 184)}, {1.5f, rgb(0, 0, 0)}, 5, 1);
  p.active = look(rgb(165, 165, 165), rgb(165, 165, 165), {1.0f, rgb(0, 0, 0)}, {2.0f, rgb(0, 0, 0)}, 5, 1);
  p.open = look(rgb(220, 220, 220), rgb(220, 220, 220), {1.0f, rgb(160, 160, 160)}, {1.0f, rgb(0, 0, 0)}, 5, 0);
  return p;
}

}  // namespace

// Built on the first call, with initialisation that is thread-safe in C++. The returned reference
// stays valid until the program's statics are destroyed.
const Palette& dark_palette() {
  static const Palette p = make_dark();
  return p;
}

const Palette& light_palette() {
  static const Palette p = make_light();
  return p;
}

// The comparison is case-sensitive, so "Dark" falls through to the desktop's scheme. With no
// scheme reported either, an app that was dark in the last frame stays dark instead of flipping.
bool resolve_dark(std::string_view theme, OsTheme os, bool applied_dark) {
  if (theme == "dark") return true;
  if (theme == "light") return false;
  if (os == OsTheme::Dark) return true;
  if (os == OsTheme::Light) return false;
  return applied_dark;
}

void theme_step(GuiApp& app, Frame& frame) {
  // The old applied_dark is read as the argument before the result overwrites it.
  app.applied_dark = resolve_dark(app.settings.theme, frame.input.os_theme, app.applied_dark);
  const Palette& p = app.applied_dark ? dark_palette() : light_palette();
  app.toolkit.palette = p;
  toolkit::write_palette(ImGui::GetStyle(), p);
}

}  // namespace nilvo::gui
