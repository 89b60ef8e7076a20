// Chinese and Japanese in a real window under Xvfb, against `nilvod --embed-signal` with the tag
// service in a PostgreSQL temp cluster: alice's window starts without reading a CJK font; a file
// name dropped on the Send tab and a chat message from bob (`nilvo tag msg`) are then drawn with
// glyphs of their own (Noto Sans CJK, Symbola for the alarm clock and the frog, DejaVu for the
// grinning face), the emoji above U+FFFF among them, none on the replacement glyph. The
// screenshots stay under the build tree.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_tags_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace nilvo::e2e {
namespace {

// A frame that drew every character of `chars` beyond ASCII with a glyph of its own.
auto with_glyphs(const std::string& chars) {
  return [chars](const json& f) { return gui::testing::drawn_with_glyphs(f, chars); };
}

using GuiFonts = GuiTags;

TEST_F(GuiFonts, AFileNameAndAChatMessageInChineseAndJapanese) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(contacts_of_alice({"bob"}));
  auto run = window_of("alice", "gui");
  ASSERT_FALSE(window_.empty()) << run->child().err();
  const auto first = run->wait_frame([](const json&) { return true; }, 90s);
  ASSERT_TRUE(first.has_value()) << run->child().err();
  ASSERT_TRUE(first->contains("fonts")) << "the frame trace holds no glyphs beyond the ladder";
  EXPECT_TRUE((*first)["fonts"]["loaded"].empty()) << "a fallback font read at start";

  // 报告 ファイル.txt
  const std::string name = "\xE6\x8A\xA5\xE5\x91\x8A \xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt";
  const auto file = dir_ / name;
  std::ofstream(file) << "report";
  run->drop({file.string()});
  ASSERT_TRUE(run->wait_frame(with_glyphs(name), 30s)) << last_texts(*run);
  EXPECT_TRUE(run->wait_frame(has("button", "delete:" + name), 5s)) << last_texts(*run);
  (void)run->screenshot("gui_fonts_file_name");

  // 你好，世界 こんにちは ⏰ and U+1F600, U+1F438
  const std::string message =
      "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C "
      "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF \xE2\x8F\xB0 \xF0\x9F\x98\x80\xF0\x9F\x90\xB8";
  ASSERT_EQ(nilvo("bob", tag({"msg", "alice_t", message})).status, 0);
  ASSERT_TRUE(contacts_page(*run, "bob_t")) << last_texts(*run) << run->child().err();
  ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("label", message), 1)) << last_texts(*run);
  const auto shown = run->wait_frame(with_glyphs(message), 30s);
  ASSERT_TRUE(shown.has_value()) << last_texts(*run) << run->frames().back().value("fonts", json()).dump();
  const auto& fonts = (*shown)["fonts"];
  EXPECT_EQ(fonts["loaded"], (json{"Noto Sans CJK JP", "Symbola"}));
  std::printf("atlas %d x %d at start, %d x %d with the name and the message; last rebuild %.0f ms\n",
              (*first)["fonts"]["atlas"][0].get<int>(), (*first)["fonts"]["atlas"][1].get<int>(),
              fonts["atlas"][0].get<int>(), fonts["atlas"][1].get<int>(), fonts["build_ms"].get<double>());
  ASSERT_TRUE(gui::testing::on_display(xvfb_->display(), {"xdotool", "mousemove", "--window", window_, "5", "5"}));
  ASSERT_TRUE(run->screenshot("gui_fonts_chat").has_value());
  EXPECT_TRUE(run->terminate());
}

}  // namespace
}  // namespace nilvo::e2e
