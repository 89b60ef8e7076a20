#include "gui/toolkit/astral.hpp"
#include "gui/toolkit/tests/support/headless.hpp"
#include "gui/toolkit/text_field.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <utility>

namespace nilvo::gui::toolkit {
namespace {

using testing::FrameFeed;
using testing::HeadlessUi;

const std::string kEmojiName = "报告-レポート-😀.txt";

// The field form gives back every text a field can hold, and holds none it would change.
TEST(FieldForm, GivesBackWhatItHoldsAndRefusesWhatItCannot) {
  const std::string stand_in_text = [] {
    std::string s = "x";
    const ImWchar taken = astral_stand_in(U'\U0001F600');
    s += static_cast<char>(0xE0 | (taken >> 12));
    s += static_cast<char>(0x80 | ((taken >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (taken & 0x3F));
    return s;
  }();
  struct Case {
    std::string text;
    bool held;
  } cases[] = {{"", true},
               {"plain name.txt", true},
               {kEmojiName, true},
               {"🎉a😀b🎉 日本 \xEF\xBF\xBD", true},  // a real U+FFFD is a character like any other
               {"\xEF\xA3\xBE-\xEF\xA3\xBF-\U0001F680", true},  // private-use characters that stand for nothing
               {"bad\xFF.txt", false},
               {std::string("nul\0in", 6), false},
               {stand_in_text, false}};
  for (const auto& c : cases) {
    const auto form = field_form(c.text);
    ASSERT_EQ(form.has_value(), c.held) << c.text;
    if (!form) continue;
    EXPECT_EQ(from_field_form(*form), c.text);
    // No character above U+FFFF is left for the 16-bit field.
    for (unsigned char b : *form) EXPECT_LT(b, 0xF0) << c.text;
  }
}

// One field over `text` in a window, focused on the first frame.
struct FieldPage {
  std::string text;
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
  bool focus = true;
  bool answered = false;
  void operator()() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("page");
    if (std::exchange(focus, false)) ImGui::SetKeyboardFocusHere();
    answered = text_field("##name", text, flags) || answered;
    ImGui::End();
  }
};

class TextField : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGuiIO& io = ImGui::GetIO();
    for (auto [imgui, key] : {std::pair{ImGuiKey_End, Key::End}, {ImGuiKey_Enter, Key::Enter}, {ImGuiKey_A, Key::A},
                              {ImGuiKey_C, Key::C}, {ImGuiKey_V, Key::V}, {ImGuiKey_Home, Key::Home}}) {
      io.KeyMap[imgui] = static_cast<int>(key);
    }
    // The window's clipboard, through the field form as the window's is.
    io.ClipboardUserData = &clipboard;
    io.GetClipboardTextFn = [](void* user) { return clipboard_to_field(static_cast<std::string*>(user)->c_str()); };
    io.SetClipboardTextFn = [](void* user, const char* text) { *static_cast<std::string*>(user) = clipboard_from_field(text); };
  }
  void key(Key k, std::uint8_t mods = 0) {
    FrameFeed f;
    f.keys = {{k, KeyAction::Press, mods}, {k, KeyAction::Release, mods}};
    ui.frame([&] { page(); }, f);
    ui.frame([&] { page(); });
  }
  void type(const std::string& text) {
    FrameFeed f;
    f.text = text;
    ui.frame([&] { page(); }, f);
    for (int i = 0; i < 8; ++i) ui.frame([&] { page(); });
  }
  HeadlessUi ui;
  FieldPage page;
  std::string clipboard;
};

// Enter in a field over a name with an emoji, nothing typed: the name is the same bytes.
TEST_F(TextField, AnUnchangedFieldGivesBackTheSameText) {
  page.text = kEmojiName;
  for (int i = 0; i < 3; ++i) ui.frame([&] { page(); });
  ASSERT_TRUE(ImGui::GetActiveID() != 0);
  key(Key::End);
  key(Key::Enter);
  EXPECT_TRUE(page.answered);
  EXPECT_EQ(page.text, kEmojiName);
}

// Characters above U+FFFF typed (several in one frame, between others) arrive in their order,
// and a copy and paste of the field's text keeps them too.
TEST_F(TextField, TypedAndPastedEmojiAreKeptInTheirPlace) {
  page.text = "hi";
  for (int i = 0; i < 3; ++i) ui.frame([&] { page(); });
  key(Key::End);
  type(" carol 日本 😀 end🎉!");
  EXPECT_EQ(page.text, "hi carol 日本 😀 end🎉!");
  key(Key::A, ModControl);
  key(Key::C, ModControl);
  EXPECT_EQ(clipboard, "hi carol 日本 😀 end🎉!");
  key(Key::End);
  clipboard = " 🚀";
  key(Key::V, ModControl);
  EXPECT_EQ(page.text, "hi carol 日本 😀 end🎉! 🚀");
}

// A text the field cannot hold is shown, never edited nor written back.
TEST_F(TextField, ATextItCannotHoldIsLeftAsItWas) {
  const std::string name = "bad\xFF-😀.txt";
  page.text = name;
  for (int i = 0; i < 3; ++i) ui.frame([&] { page(); });
  key(Key::End);
  type("x");
  key(Key::Enter);
  EXPECT_EQ(page.text, name);
}

}  // namespace
}  // namespace nilvo::gui::toolkit
