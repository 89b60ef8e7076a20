#pragma once
// The application icon, drawn in code: a 64 x 64 rounded square in a vertical blue gradient with
// a lightning bolt in a yellow-to-orange gradient; transparent outside the square. The window's
// icon, the launcher entry's icon and the in-window logo ("app-icon") all come from it.

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace nilvo::gui {

struct GuiApp;

struct IconImage {
  std::vector<std::uint8_t> rgba;  // 64 rows of 64 pixels, top row first, R G B A, not premultiplied
  std::uint32_t width = 64;
  std::uint32_t height = 64;
};

IconImage app_icon_image();

// The in-window logo as a texture: made from app_icon_image the first time a view asks for it,
// then kept in GuiApp::icon_texture; none while the record cannot make textures (a headless
// run draws the letter in its place).
std::optional<ImTextureID> app_icon_texture(GuiApp& app);

}  // namespace nilvo::gui
