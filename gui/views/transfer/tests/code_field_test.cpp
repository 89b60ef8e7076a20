// The pairing-code field: how many rows the code takes, what shows on each tab before and
// during a session, and what Paste makes of the clipboard.
#include "gui/views/transfer/code_field.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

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

// The empty box's hint stands inside the box: whole where it fits, else its start and "…" (the
// Ukrainian hint in an 800-point window), never a glyph cut at the box's edge.
TEST(CodeField, TheHintFitsTheBoxOrEndsInAnEllipsis) {
  bool elided_once = false;
  for (const char* language : {"en", "uk"}) {
    for (const ImVec2 size : {ImVec2(1280, 940), ImVec2(800, 600)}) {
      SCOPED_TRACE(std::string(language) + " " + std::to_string(size.x));
      testing::HeadlessOptions o;
      o.display = size;
      testing::HeadlessApp h(o);
      set_ui_language(language);  // after the record's construction, which sets the saved one
      h.app->overlay_start = false;
      switch_tab(*h.app, Page::Receive);
      h.frame();
      h.frame();
      const toolkit::TraceItem* hint = nullptr;
      for (const auto& item : h.app->toolkit.trace) {
        if (item.kind == "hint") hint = &item;
      }
      ASSERT_NE(hint, nullptr);
      const ImFont* font = h.app->toolkit.fonts.body();
      const auto width = [&](const std::string& t) { return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, t.c_str()).x; };
      const float room = hint->max.x - hint->min.x - ImGui::GetStyle().FramePadding.x * 2;
      EXPECT_LE(width(hint->text), room + 0.5f) << hint->text;
      if (width(code_min_hint()) > room) {
        EXPECT_TRUE(hint->text.ends_with("\xE2\x80\xA6")) << hint->text;
        elided_once = true;
      } else {
        EXPECT_EQ(hint->text, code_min_hint());
      }
    }
  }
  set_ui_language("en");
  EXPECT_TRUE(elided_once) << "some look is narrower than its hint";
}

TEST(CodeField, PasteTrimsTheEndsAndKeepsTheInside) {
  EXPECT_EQ(pasted_code(" ABCD EFGH \n"), "ABCD EFGH");
  EXPECT_EQ(pasted_code("\xE3\x80\x80" "code\xC2\xA0"), "code");  // Unicode spaces at the ends
  EXPECT_EQ(pasted_code(""), "");
  EXPECT_EQ(pasted_code(nullptr), std::nullopt) << "no text on the clipboard changes nothing";
}

}  // namespace
}  // namespace nilvo::gui
