// The frames a pop-up needs to show, headless: the account pop-up, opened by a click whose press
// and release reach the window together (as on a busy machine), asks for the frames that show it
// at its size, each time it is opened, then for none. Its first frame measures it hidden, and
// with the same content as at the last opening nothing asked for the next frame: the window
// slept with the pop-up invisible until the pointer moved, and a click where its buttons would
// be landed outside it and closed it.
#include "gui/app/record.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/views/account/account_panel.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

bool at_once(const FrameOutput& out) { return out.repaint_after && *out.repaint_after == std::chrono::milliseconds(0); }

bool inside(const toolkit::TraceItem& item, const toolkit::TraceItem& box) {
  return item.min.x >= box.min.x && item.min.y >= box.min.y && item.max.x <= box.max.x && item.max.y <= box.max.y;
}

TEST(PopupFrames, EachOpeningOfTheAccountPopupAsksForTheFramesThatShowIt) {
  testing::HeadlessApp h;
  views::register_account_views(*h.app);
  for (int opening = 1; opening <= 3; ++opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    for (int i = 0; i < 6 && at_once(h.frame()); ++i) {
    }
    const toolkit::TraceItem* header = nullptr;
    for (const auto& item : h.app->toolkit.trace) {
      if (item.kind == "account-header") header = &item;
    }
    ASSERT_NE(header, nullptr);
    const ImVec2 at = testing::centre(*header);
    h.frame([&](FrameInput& in) { in.pointer.pos = at; });
    h.frame([&](FrameInput& in) {
      in.pointer.pos = at;
      in.pointer.pressed[0] = true;  // pressed and released before the frame
    });
    FrameOutput out = h.frame([&](FrameInput& in) { in.pointer.pos = at; });
    ASSERT_NE(testing::traced(*h.app, "window", "account-popup"), nullptr);
    int asked = 0;
    for (; at_once(out) && asked < 8; ++asked) out = h.frame([&](FrameInput& in) { in.pointer.pos = at; });
    EXPECT_GE(asked, 1) << "the frame that opened the pop-up asked for none";
    EXPECT_LE(asked, 5);
    const auto* popup = testing::traced(*h.app, "window", "account-popup");
    const auto* sign_in = testing::traced(*h.app, "button", "Sign in");
    ASSERT_TRUE(popup && sign_in);
    EXPECT_GT(popup->max.x - popup->min.x, 100.0f) << "the pop-up at its size";
    EXPECT_TRUE(inside(*sign_in, *popup)) << "its button where it is drawn";
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(at_once(h.frame([&](FrameInput& in) { in.pointer.pos = at; })));
    // Escape closes it for the next opening.
    h.frame([](FrameInput& in) {
      in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Press, 0});
      in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Release, 0});
    });
    h.frame();
    h.frame();
    ASSERT_EQ(testing::traced(*h.app, "window", "account-popup"), nullptr);
  }
}

}  // namespace
}  // namespace nilvo::gui
