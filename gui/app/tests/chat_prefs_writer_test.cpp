// The chat preferences as the window writes them with a runtime: saves in quick succession end
// with the newest map on disk (not one saved earlier that finished later), and the window's end
// writes a change whose write had not run yet, so that a restart reads the last marks.
#include "gui/app/record.hpp"
#include "gui/app/settings_mirror.hpp"
#include "gui/app/tag_prefs.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"
#include "tag/chat_prefs.hpp"
#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace nilvo::gui {
namespace {

using testing::TagHarness;

class ChatPrefsWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.ready();
    rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{4});
    rt->start();
    t.app().services.runtime = rt;
  }
  void TearDown() override {
    t.app().platform_jobs.clear();
    rt->stop();
    rt->join();
  }
  // `count` changes of two chats' marks, each saved as the menu saves it.
  void changes(int count) {
    for (int i = 1; i <= count; ++i) {
      set_chat_flag(t.app(), i % 2 ? "bob" : "cy", ChatFlag::Muted, i % 3 == 0);
      t.app().chat.chats["bob"].cleared_ts = i;
      set_chat_flag(t.app(), "cy", ChatFlag::Pinned, i % 2 == 0);
    }
  }
  bool jobs_done() {
    for (const auto& job : t.app().platform_jobs) {
      if (!job.is_finished()) return false;
    }
    return true;
  }
  TagHarness t;
  std::shared_ptr<runtime::Runtime> rt;
};

TEST_F(ChatPrefsWriterTest, ManySavesEndWithTheNewestMapOnDisk) {
  for (int round = 0; round < 5; ++round) {
    changes(40);
    ASSERT_TRUE(testkit::eventually([&] { return jobs_done(); }, std::chrono::seconds(30)));
    EXPECT_EQ(tag::chat_prefs_file(), t.app().chat.chats) << "round " << round;
  }
}

TEST_F(ChatPrefsWriterTest, TheWindowsEndWritesWhatIsStillWaiting) {
  for (int round = 0; round < 5; ++round) {
    changes(10 + round);
    on_exit(t.app());  // at once, as the window closes: no wait for the jobs
    EXPECT_EQ(tag::chat_prefs_file(), t.app().chat.chats) << "round " << round;
    ASSERT_TRUE(testkit::eventually([&] { return jobs_done(); }, std::chrono::seconds(30)));
    EXPECT_EQ(tag::chat_prefs_file(), t.app().chat.chats) << "round " << round << ", once the jobs ended";
  }
}

}  // namespace
}  // namespace nilvo::gui
