#include "gui/toolkit/key_log.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui::toolkit {
namespace {

KeyEvent press(Key k, std::uint8_t mods = 0) { return {k, KeyAction::Press, mods}; }
KeyEvent repeat(Key k) { return {k, KeyAction::Repeat, 0}; }
KeyEvent release(Key k) { return {k, KeyAction::Release, 0}; }

// Five Escape presses typed between two frames: every one is in the log (ImGui's sampled state
// would see at most one).
TEST(KeyLog, CountsEveryPressAndRepeatOfAFrame) {
  KeyLog log;
  for (int i = 0; i < 5; ++i) {
    log.push(press(Key::Escape));
    log.push(release(Key::Escape));
  }
  log.push(press(Key::Enter));
  log.push(repeat(Key::Enter));
  EXPECT_EQ(log.presses(Key::Escape), 5);
  EXPECT_EQ(log.presses(Key::Enter), 2);
  EXPECT_FALSE(log.pressed(Key::Tab));
  log.clear();
  EXPECT_TRUE(log.empty());
}

TEST(KeyLog, ShortcutsNeedControlOrSuper) {
  struct Case {
    std::uint8_t mods;
    bool command;
  } cases[] = {{0, false}, {ModShift, false}, {ModControl, true}, {ModSuper, true}, {ModControl | ModShift, true}};
  for (const auto& c : cases) {
    KeyLog log;
    log.push(press(Key::D1, c.mods));
    EXPECT_EQ(log.pressed_with_command(Key::D1), c.command) << int(c.mods);
    EXPECT_EQ(log.presses(Key::D1, c.mods), 1);
  }
}

// A tap (press and release before the frame) reads as down for one frame, and its release asks
// for a frame of its own; a held key stays down.
TEST(KeyState, TapsAreDownForOneFrameHeldKeysStay) {
  KeyState s;
  const int esc = static_cast<int>(Key::Escape), a = static_cast<int>(Key::A);
  const KeyEvent events[] = {press(Key::Escape), release(Key::Escape), press(Key::A)};
  s.apply(events);
  EXPECT_TRUE(s.down_this_frame(esc));
  EXPECT_FALSE(s.held(esc));
  EXPECT_TRUE(s.held(a));
  EXPECT_TRUE(s.release_pending());
  s.end_frame();
  EXPECT_FALSE(s.down_this_frame(esc));
  EXPECT_TRUE(s.down_this_frame(a));
  EXPECT_FALSE(s.release_pending());
  EXPECT_FALSE(s.down_this_frame(-1));
  EXPECT_FALSE(s.down_this_frame(kKeyCodeLimit));
}

TEST(KeyState, ModifierKeysFoldIntoTheModifierState) {
  KeyState s;
  const KeyEvent down[] = {press(Key::LeftControl)};
  s.apply(down);
  EXPECT_EQ(s.mods() & ModControl, ModControl);
  const KeyEvent up[] = {release(Key::LeftControl)};
  s.apply(up);
  EXPECT_EQ(s.mods() & ModControl, 0);
}

}  // namespace
}  // namespace nilvo::gui::toolkit
