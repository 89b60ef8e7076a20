#include "gui/toolkit/key_log.hpp"

namespace nilvo::gui::toolkit {

void KeyLog::push(KeyEvent event) { events_.push_back(event); }

int KeyLog::presses(Key key) const {
  int n = 0;
  for (const auto& e : events_) {
    if (e.key == key && e.action != KeyAction::Release) ++n;
  }
  return n;
}

int KeyLog::presses(Key key, std::uint8_t mods) const {
  int n = 0;
  for (const auto& e : events_) {
    if (e.key == key && e.action != KeyAction::Release && e.mods == mods) ++n;
  }
  return n;
}

bool KeyLog::pressed_with_command(Key key) const {
  for (const auto& e : events_) {
    if (e.key == key && e.action != KeyAction::Release && (e.mods & (ModControl | ModSuper)) != 0) return true;
  }
  return false;
}

void KeyState::apply(std::span<const KeyEvent> events) {
  for (const auto& e : events) {
    const int code = static_cast<int>(e.key);
    if (code < 0 || code >= kKeyCodeLimit) continue;
    if (e.action == KeyAction::Release) {
      if (tapped_[code]) release_pending_ = true;
      held_[code] = false;
    } else {
      held_[code] = true;
      tapped_[code] = true;
    }
    mods_ = e.mods;
    // A modifier's own event carries the state before it: fold the key itself in.
    std::uint8_t bit = 0;
    switch (e.key) {
      case Key::LeftShift: case Key::RightShift: bit = ModShift; break;
      case Key::LeftControl: case Key::RightControl: bit = ModControl; break;
      case Key::LeftAlt: case Key::RightAlt: bit = ModAlt; break;
      case Key::LeftSuper: case Key::RightSuper: bit = ModSuper; break;
      default: break;
    }
    if (bit != 0) mods_ = e.action == KeyAction::Release ? (mods_ & ~bit) : (mods_ | bit);
  }
}

void KeyState::end_frame() {
  for (auto& t : tapped_) t = false;
  release_pending_ = false;
}

}  // namespace nilvo::gui::toolkit
