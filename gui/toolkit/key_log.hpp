#pragma once
// The frame's key events, in the order the window system delivered them.
//
// Dear ImGui 1.86 samples key state once per frame (io.KeysDown), so a press and its release that
// arrive between two frames are lost to ImGui::IsKeyPressed: of five Escape presses typed by
// xdotool it saw four. The window layer therefore records every key callback here, and the
// frame's steps read keys from this log; ImGui's own key state is fed from it too (a key pressed
// during the frame counts as down for that frame).
//
// `Key` uses the window framework's key codes (GLFW's values, checked where GLFW is included),
// so the log needs no translation table and tests can write events without a window.

#include <cstdint>
#include <span>
#include <vector>

namespace nilvo::gui::toolkit {

enum class Key : int {
  Space = 32,
  Apostrophe = 39,
  Comma = 44,
  Minus = 45,
  Period = 46,
  Slash = 47,
  D0 = 48, D1, D2, D3, D4, D5, D6, D7, D8, D9,
  A = 65, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Escape = 256,
  Enter = 257,
  Tab = 258,
  Backspace = 259,
  Insert = 260,
  Delete = 261,
  Right = 262,
  Left = 263,
  Down = 264,
  Up = 265,
  PageUp = 266,
  PageDown = 267,
  Home = 268,
  End = 269,
  F1 = 290, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Kp0 = 320, Kp1, Kp2, Kp3, Kp4, Kp5, Kp6, Kp7, Kp8, Kp9,
  KeypadEnter = 335,
  LeftShift = 340,
  LeftControl = 341,
  LeftAlt = 342,
  LeftSuper = 343,
  RightShift = 344,
  RightControl = 345,
  RightAlt = 346,
  RightSuper = 347,
};

// Modifier bits (GLFW's values).
enum Mod : std::uint8_t { ModShift = 1, ModControl = 2, ModAlt = 4, ModSuper = 8 };

enum class KeyAction : std::uint8_t { Release = 0, Press = 1, Repeat = 2 };

struct KeyEvent {
  Key key = Key::Escape;
  KeyAction action = KeyAction::Press;
  std::uint8_t mods = 0;
  bool operator==(const KeyEvent&) const = default;
};

// Highest key code + 1 (the size of ImGui's KeysDown table is 512).
inline constexpr int kKeyCodeLimit = 512;

class KeyLog {
 public:
  void push(KeyEvent event);
  void clear() { events_.clear(); }
  std::span<const KeyEvent> events() const { return events_; }
  bool empty() const { return events_.empty(); }

  // Press and repeat events of `key` (with exactly `mods` when given).
  int presses(Key key) const;
  int presses(Key key, std::uint8_t mods) const;
  bool pressed(Key key) const { return presses(key) > 0; }
  // A press (or repeat) of `key` while Control (or Super) was held, as shortcuts read it.
  bool pressed_with_command(Key key) const;

 private:
  std::vector<KeyEvent> events_;
};

// Key state as ImGui 1.86 wants it: `held` is what stays down after the frame's events, and
// `down_this_frame` adds every key that was pressed during the frame even when it was released
// again before the frame ran (so ImGui sees the press for one frame).
class KeyState {
 public:
  // Applies the frame's events in order.
  void apply(std::span<const KeyEvent> events);
  bool held(int code) const { return code >= 0 && code < kKeyCodeLimit && held_[code]; }
  bool down_this_frame(int code) const { return code >= 0 && code < kKeyCodeLimit && (held_[code] || tapped_[code]); }
  // Whether some key was pressed and released within the last frame: its release must reach
  // ImGui in a frame of its own.
  bool release_pending() const { return release_pending_; }
  // Called once the frame has run: the taps of that frame are over.
  void end_frame();
  std::uint8_t mods() const { return mods_; }

 private:
  bool held_[kKeyCodeLimit] = {};
  bool tapped_[kKeyCodeLimit] = {};
  bool release_pending_ = false;
  std::uint8_t mods_ = 0;
};

}  // namespace nilvo::gui::toolkit
