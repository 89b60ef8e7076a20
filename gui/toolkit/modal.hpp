#pragma once
// The dimming layer and window of a modal dialog. Every modal of the desktop client uses them:
// a full-screen layer of black at the given alpha above the pages, which takes the pointer so
// that nothing behind it reacts, and above it a titled window that cannot be collapsed, resized
// or closed by a title-bar button, centred on the screen, with the palette's window shadow.
// Escape is the caller's: it reads the frame's key log (tk().keys.pressed(Key::Escape)).
//
// An open modal takes every key: it holds the keyboard focus (ImGui's Tab, arrows, Space and
// typed text act inside it, or in a pop-up it opened), and the frame withholds its key log from
// the pages drawn behind it (ToolkitContext::withhold_keys).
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

// A modal window is shown: drawn in this frame so far, or in the last frame (a page's modal,
// drawn later in the frame than the caller).
bool modal_showing();

// A text field outside every modal has the keyboard (the user types into a page): a dialog that
// would open by itself waits, so that it never takes the rest of the keys.
bool page_field_typing();

// Before the frame's input reaches ImGui (before ImGui::NewFrame): when a modal was shown in the
// last frame and the keyboard focus sits outside every modal (a window behind took it, by a click
// on the dimming layer or by appearing), the front-most modal takes it back, so that no key of
// this frame reaches what lies behind.
void hold_modal_focus();

}  // namespace nilvo::gui::toolkit
