#include "gui/app/shortcuts.hpp"

#include "gui/app/record.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/toolkit/modal.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace nilvo::gui {

using toolkit::Key;

namespace {

bool digit_with_command(const toolkit::KeyLog& keys, int digit) {
  return keys.pressed_with_command(static_cast<Key>(static_cast<int>(Key::D0) + digit)) ||
         keys.pressed_with_command(static_cast<Key>(static_cast<int>(Key::Kp0) + digit));
}

}  // namespace

Shortcut pressed_shortcut(const toolkit::KeyLog& keys) {
  constexpr Shortcut kByDigit[] = {Shortcut::Send,     Shortcut::Receive,   Shortcut::Cloud,   Shortcut::Connections,
                                   Shortcut::Activity, Shortcut::Speedtest, Shortcut::Contacts};
  for (int d = 1; d <= 7; ++d) {
    if (digit_with_command(keys, d)) return kByDigit[d - 1];
  }
  if (keys.pressed_with_command(Key::Comma)) return Shortcut::Settings;
  return Shortcut::None;
}

void apply_shortcut(GuiApp& app, Shortcut shortcut) {
  switch (shortcut) {
    case Shortcut::None: break;
    case Shortcut::Send: show_send_page(app); break;
    case Shortcut::Receive: switch_tab(app, Page::Receive); break;
    case Shortcut::Cloud: switch_tab(app, Page::Cloud); break;
    case Shortcut::Connections: switch_tab(app, Page::Connections); break;
    case Shortcut::Activity: open_overlay(app, Overlay::Activity); break;
    case Shortcut::Speedtest: open_overlay(app, Overlay::Speedtest); break;
    case Shortcut::Contacts: open_overlay(app, Overlay::Contacts); break;
    case Shortcut::Settings: open_overlay(app, Overlay::Settings); break;
  }
}

bool escape_closes_overlay(const GuiApp& app, const toolkit::KeyLog& keys, bool modal_open, bool popup_open) {
  return !modal_open && !popup_open && any_overlay(app) && keys.pressed(Key::Escape);
}

namespace {

// The slot in the storage of the frame's root window (the implicit window every frame begins in).
constexpr ImGuiID kPopupBeforeFrameKey = 0x706f7062;  // "popb"

}  // namespace

void note_popups_before_frame() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g || g->Windows.Size == 0) return;
  g->Windows[0]->StateStorage.SetBool(kPopupBeforeFrameKey, g->OpenPopupStack.Size > 0);
}

void shortcuts_step(GuiApp& app, Frame& frame) {
  // An open modal takes every key: the page shortcuts wait while one shows (a frame's modal
  // drawn before this step, or a page's modal of the last frame), and Escape closes no page then.
  const toolkit::KeyLog& keys = app.toolkit.frame_keys;
  if (toolkit::modal_showing()) return;
  apply_shortcut(app, pressed_shortcut(keys));
  // Escape on an open drop-down (or any pop-up) closes that, not the page below it.
  ImGuiContext* g = ImGui::GetCurrentContext();
  const bool popup_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId) ||
                          (g->Windows.Size > 0 && g->Windows[0]->StateStorage.GetBool(kPopupBeforeFrameKey, false));
  if (escape_closes_overlay(app, keys, frame.modal_open, popup_open)) close_overlays(app);
}

}  // namespace nilvo::gui
