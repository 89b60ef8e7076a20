// The window at rest in a real window under Xvfb, against `nilvod --embed-signal` with the tag
// service in a PostgreSQL temp cluster: alice's chat with bob holds 300 messages (rows of the
// hub's tables) and is opened at its end; while nothing changes the window draws (almost) no
// frame, also after a message arrives and after its row menu opened and closed. A list scrolled
// to its end once asked for a frame at once on every frame, and the window drew without pause.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_tags_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace nilvo::e2e {
namespace {

constexpr int kMessages = 300;

class GuiChatIdle : public GuiTags {
 protected:
  void store_history(const std::string& pg) {
    const auto out = psql(pg, history_rows(kMessages));
    ASSERT_EQ(out.find("psql"), std::string::npos) << out;
  }
  // The frames the window draws in `span` of rest (after a second to settle), per second.
  static double idle_rate(GuiRun& run, std::chrono::seconds span) {
    std::this_thread::sleep_for(1s);
    const std::size_t before = run.frames().size();
    std::this_thread::sleep_for(span);
    return static_cast<double>(run.frames().size() - before) / static_cast<double>(span.count());
  }
};

TEST_F(GuiChatIdle, ALongChatAtItsEndDrawsNothingWhileNothingChanges) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(contacts_of_alice({"bob"}));
  ASSERT_NO_FATAL_FAILURE(store_history(cluster.url()));
  auto run = window_of("alice", "gui");
  ASSERT_FALSE(window_.empty()) << run->child().err();
  ASSERT_TRUE(contacts_page(*run, "bob_t")) << last_texts(*run) << run->child().err();
  const std::string newest = "history " + std::to_string(kMessages);
  ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("label", newest), 1)) << last_texts(*run);
  // The pointer away from the rows (a hovered row would be drawn again when it moves).
  ASSERT_TRUE(gui::testing::on_display(xvfb_->display(), {"xdotool", "mousemove", "--window", window_, "5", "5"}));
  const double opened = idle_rate(*run, 5s);
  (void)run->screenshot("gui_chat_idle_long_chat");
  EXPECT_LE(opened, 2.0) << "frames per second at rest, the chat at its end";

  ASSERT_EQ(nilvo("bob", tag({"msg", "alice_t", "one more"})).status, 0);
  ASSERT_TRUE(run->wait_frame(has("label", "one more"), 30s)) << last_texts(*run);
  const double arrived = idle_rate(*run, 5s);
  EXPECT_LE(arrived, 2.0) << "frames per second at rest after a message came";

  ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("menu_item", "Pin chat"), 3)) << last_texts(*run);
  ASSERT_TRUE(click_until(*run, "label", "Contacts", [](const json& f) { return !has("menu_item", "Pin chat")(f); }));
  ASSERT_TRUE(gui::testing::on_display(xvfb_->display(), {"xdotool", "mousemove", "--window", window_, "5", "5"}));
  const double menu_closed = idle_rate(*run, 5s);
  EXPECT_LE(menu_closed, 2.0) << "frames per second at rest after the row menu closed";
  std::printf("idle frames per second: chat at its end %.1f, after a message %.1f, after the menu %.1f\n", opened, arrived,
              menu_closed);
  EXPECT_TRUE(run->terminate());
}

}  // namespace
}  // namespace nilvo::e2e
