// The chat pane's requests for another frame, headless: a chat opened at its end asks for the
// frames its scroll needs and then none, long or short, also once a message arrives, so that the
// window's loop sleeps while nothing changes (a list scrolled to its end once asked for a frame
// at once on every frame, and the window drew without pause).

#include "gui/views/tags/chat_page.hpp"

#include "gui/app/record.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui::views {
namespace {

using testing::TagHarness;

tag::ContactEntry contact(std::string tag) { return {std::move(tag), "trusted", std::nullopt, true, 0}; }

// Whether a frame asked for the next one at once.
bool at_once(const FrameOutput& out) { return out.repaint_after && *out.repaint_after == std::chrono::milliseconds(0); }

class ChatRepaint : public ::testing::Test {
 protected:
  void SetUp() override {
    t.ready();
    t.send(ContactsResult{std::vector<tag::ContactEntry>{contact("bob")}});
    t.frame();
    register_tag_pages(t.app());
    open_overlay(t.app(), Overlay::Contacts);
  }
  void hold(int count, int first = 1) {
    ChatThread& thread = chat_thread(t.app().chat, "bob");
    thread.loaded = true;
    for (int i = first; i < first + count; ++i) {
      const std::string text = "line " + std::to_string(i) + (i % 7 == 0 ? std::string(200, 'w') : std::string());
      thread.messages.push_back({tag::ChatMessage{"m" + std::to_string(i), text, i, 10, i % 3 == 0}, false, false});
    }
  }
  // Frames without input until one asks for no frame at once: how many it took (`limit` + 1
  // when they never stopped).
  int frames_until_idle(int limit = 8) {
    for (int n = 1; n <= limit; ++n) {
      if (!at_once(t.frame())) return n;
    }
    return limit + 1;
  }
  TagHarness t;
};

TEST_F(ChatRepaint, AChatAtItsEndAsksForNoFrameOnceItsScrollIsShown) {
  struct Case {
    const char* name;
    int messages;
  };
  for (const Case c : {Case{"longer than the pane", 400}, Case{"shorter than the pane", 3}}) {
    SCOPED_TRACE(c.name);
    t.app().chat = ChatState{};
    hold(c.messages);
    ASSERT_TRUE(testing::click_traced(t.h, "chat_row", "bob"));
    EXPECT_LE(frames_until_idle(), 6);
    EXPECT_NE(testing::traced(t.app(), "label", "line " + std::to_string(c.messages)), nullptr) << "the newest in view";
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(at_once(t.frame())) << "idle frame " << i;

    // A message that arrives while the chat is at its end: scrolled to, then idle again.
    hold(1, c.messages + 1);
    EXPECT_LE(frames_until_idle(), 6);
    EXPECT_NE(testing::traced(t.app(), "label", "line " + std::to_string(c.messages + 1)), nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(at_once(t.frame())) << "idle frame after the new message " << i;
  }
}

}  // namespace
}  // namespace nilvo::gui::views
