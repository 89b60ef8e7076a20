#pragma once
// The dimming layer and window of a modal dialog. Every modal of the desktop client uses them:
// a full-screen layer of black at the given alpha above the pages, which takes the pointer so
// that nothing behind it reacts, and above it a titled window that cannot be collapsed, resized
// or closed by a title-bar button, centred on the screen, with the palette's window shadow.
// Escape is the caller's: it reads the frame's key log (tk().keys.pressed(Key::Escape)).
//
//   if (toolkit::begin_modal("security", tr("security.title"), 180)) {
//     ... content, answer flags ...
//   }
//   toolkit::end_modal();   // always, like ImGui::End

#include <cstdint>
#include <string_view>

namespace nilvo::gui::toolkit {

// Dimming alphas of the frame's modals.
inline constexpr std::uint8_t kDimStrong = 180;
inline constexpr std::uint8_t kDimLight = 170;

// The layer alone (for a hint over the window, a modal of another shape).
void dim_layer(const char* id, std::uint8_t alpha);

// The layer, then the window titled `title` (shown; `id` keeps the window's identity when the
// title's language changes). True when the window's content should be drawn.
bool begin_modal(const char* id, std::string_view title, std::uint8_t dim_alpha);
// The same with a close button in the title bar, which clears `*open` when clicked.
bool begin_modal(const char* id, std::string_view title, std::uint8_t dim_alpha, bool* open);
void end_modal();

}  // namespace nilvo::gui::toolkit
