// The pairing-code field: how many rows the code takes, what shows on each tab before and
// during a session, and what Paste makes of the clipboard.
#include "gui/views/transfer/code_field.hpp"

#include "gui/app/i18n.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

TEST(CodeField, RowsFollowTheCharactersNotTheBytes) {
  struct Case {
    std::string code;
    float width;
    int rows;
  } const cases[] = {
      {"", 280, 1},
      {std::string(30, 'A'), 280, 1},  // 270 points
      {std::string(30, 'A'), 260, 2},
      {std::string(80, 'A'), 280, 3},
      {std::string(93, 'A'), 280, 3},
      {std::string(94, 'A'), 280, 4},
      {std::string(400, 'A'), 280, 4},
      // 30 two-byte letters are 30 characters, not 60.
      {[] { std::string s; for (int i = 0; i < 30; ++i) s += "\xC3\xA9"; return s; }(), 280, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(code_box_rows(c.code, c.width), c.rows) << c.code.size() << " at " << c.width;
}

TEST(CodeField, WhatEachTabShows) {
  using Box = CodeFieldModel::Box;
  struct Case {
    bool send, busy;
    Box box;
    bool copy, paste, paste_enabled, style, style_enabled;
  } const cases[] = {
      {true, false, Box::Note, false, false, false, true, true},      // before the send: the note
      {true, true, Box::ReadOnly, true, false, false, true, false},   // during it: the code and Copy
      {false, false, Box::Editable, false, true, true, false, false}, // receive: typed or pasted
      {false, true, Box::ReadOnly, false, true, false, false, false}, // during a receive
  };
  for (const auto& c : cases) {
    const auto m = code_field_model(c.send, c.busy, "ABC", 280);
    EXPECT_EQ(m.box, c.box) << c.send << c.busy;
    EXPECT_EQ(m.copy, c.copy) << c.send << c.busy;
    EXPECT_EQ(m.paste, c.paste) << c.send << c.busy;
    EXPECT_EQ(m.paste_enabled, c.paste_enabled) << c.send << c.busy;
    EXPECT_EQ(m.style, c.style) << c.send << c.busy;
    EXPECT_EQ(m.style_enabled, c.style_enabled) << c.send << c.busy;
  }
  EXPECT_EQ(code_min_hint(), fill_placeholder(tr("form.code_min"), "{n}", "26"));
}

TEST(CodeField, PasteTrimsTheEndsAndKeepsTheInside) {
  EXPECT_EQ(pasted_code(" ABCD EFGH \n"), "ABCD EFGH");
  EXPECT_EQ(pasted_code("\xE3\x80\x80" "code\xC2\xA0"), "code");  // Unicode spaces at the ends
  EXPECT_EQ(pasted_code(""), "");
  EXPECT_EQ(pasted_code(nullptr), std::nullopt) << "no text on the clipboard changes nothing";
}

}  // namespace
}  // namespace nilvo::gui
