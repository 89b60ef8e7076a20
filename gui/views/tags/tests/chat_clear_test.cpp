// Clear history and Delete chat: the cleared marks (from the thread's newest message and the
// present, never backwards), the emptied thread that opening does not load again, what a later
// history page or a replayed event still shows, and the stored file as the web daemon's reader
// and writer see it.
#include "gui/views/tags/chat_clear.hpp"
#include "gui/app/chat_events.hpp"
#include "gui/app/record.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"
#include "tag/chat_prefs.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using testing::TagHarness;

HeldMessage held(std::string id, std::int64_t seq, std::int64_t ts) {
  return {tag::ChatMessage{std::move(id), "text", seq, ts, false}, false, false};
}

TEST(ChatClear, TheMarksComeFromTheNewestMessageAndThePresentAndNeverMoveBack) {
  struct Case {
    const char* name;
    std::vector<HeldMessage> messages;
    std::int64_t seq_before, ts_before, now;
    std::int64_t want_seq, want_ts;
  };
  const Case cases[] = {
      {"never loaded", {}, 0, 0, 1000, 0, 1000},
      {"messages older than now", {held("a", 3, 900), held("b", 7, 950), held("c", 5, 990)}, 0, 0, 1000, 7, 1000},
      {"a message from a clock ahead", {held("a", 4, 1200)}, 0, 0, 1000, 4, 1200},
      {"an earlier clear further on", {held("a", 4, 900)}, 50, 5000, 1000, 50, 5000},
      {"a clock before 1970", {held("a", 2, 0)}, 0, 0, -30, 2, 0},
      {"messages not yet taken (seq 0)", {held("tmp-1", 0, 990)}, 9, 0, 1000, 9, 1000},
  };
  for (const auto& c : cases) {
    ChatState chat;
    ChatThread& thread = chat_thread(chat, "bob");
    thread.messages = c.messages;
    thread.unread = 3;
    thread.has_more = true;
    thread.oldest_seq = 3;
    thread.quoted = std::make_pair(std::string("a"), std::string("text"));
    tag::ChatPref& pref = chat.chats["bob"];
    pref.cleared_seq = c.seq_before;
    pref.cleared_ts = c.ts_before;
    pref.pinned = true;
    pref.pinned_msg_id = "a";
    pref.pinned_msg_body = "text";
    clear_chat_history(chat, "bob", c.now);
    const tag::ChatPref got = chat_pref(chat, "bob");
    EXPECT_EQ(got.cleared_seq, c.want_seq) << c.name;
    EXPECT_EQ(got.cleared_ts, c.want_ts) << c.name;
    EXPECT_TRUE(got.pinned_msg_id.empty() && got.pinned_msg_body.empty()) << c.name;
    EXPECT_TRUE(got.pinned) << c.name << ": clearing keeps the chat's own marks";
    const ChatThread& after = chat.threads.at("bob");
    EXPECT_TRUE(after.messages.empty()) << c.name;
    EXPECT_EQ(after.unread, 0u) << c.name;
    EXPECT_FALSE(after.has_more) << c.name;
    EXPECT_FALSE(after.oldest_seq) << c.name;
    EXPECT_FALSE(after.quoted) << c.name;
    EXPECT_TRUE(after.loaded) << c.name;
  }
}

TEST(ChatClear, AClearedChatLoadsNothingAndShowsOnlyWhatCameAfter) {
  TagHarness t;
  t.ready();
  GuiApp& app = t.app();
  chat_thread(app.chat, "bob").messages = {held("m1", 1, 900), held("m2", 2, 950)};
  clear_chat_history(app.chat, "bob", 1000);
  // Opening the cleared chat, never loaded before, asks for no history.
  ASSERT_TRUE(app.hooks.open_chat);
  EXPECT_EQ(app.hooks.open_chat(app, "bob"), ChatHistoryState::Loaded);
  ChatState fresh;  // as after a restart: the marks alone
  fresh.chats = app.chat.chats;
  ChatThread& thread = chat_thread(fresh, "bob");
  merge_history_page(thread, chat_pref(fresh, "bob"),
                     {tag::ChatMessage{"m3", "after", 3, 1005, false}, tag::ChatMessage{"m2", "text", 2, 950, false},
                      tag::ChatMessage{"m1", "text", 1, 900, false}});
  ASSERT_EQ(thread.messages.size(), 1u);
  EXPECT_EQ(thread.messages[0].message.id, "m3");
}

TEST(ChatClear, DeleteChatDropsItsMarksClosesItAndTheDaemonReadsTheSameFile) {
  TagHarness t;
  t.ready();
  GuiApp& app = t.app();
  for (const char* tag : {"bob", "cy"}) {
    tag::ChatPref& pref = app.chat.chats[tag];
    pref.pinned = pref.muted = true;
    pref.archived = true;
    pref.deleted = {"gone-1"};
    chat_thread(app.chat, tag).messages = {held("m1", 4, 900)};
  }
  app.chat.current_chat = "cy";
  delete_chat(app, "bob");  // not the open one: the selection stays
  EXPECT_EQ(app.chat.current_chat, std::optional<std::string>("cy"));
  delete_chat(app, "cy");
  EXPECT_FALSE(app.chat.current_chat);
  const tag::ChatPrefMap stored = tag::chat_prefs_file();  // the daemon's reader
  for (const char* tag : {"bob", "cy"}) {
    ASSERT_TRUE(stored.contains(tag)) << tag;
    const tag::ChatPref& p = stored.at(tag);
    EXPECT_FALSE(p.pinned || p.muted || p.archived) << tag;
    EXPECT_EQ(p.cleared_seq, 4) << tag;
    EXPECT_GE(p.cleared_ts, 900) << tag;
    EXPECT_EQ(p.deleted, std::vector<std::string>{"gone-1"}) << tag << ": the messages deleted here stay hidden";
    EXPECT_EQ(p, chat_pref(app.chat, tag)) << tag;
  }
  // The daemon's writer changes one chat; the window's next read (a restart) sees both.
  tag::ChatPref muted;
  muted.muted = true;
  ASSERT_TRUE(tag::merge_chat_prefs({{"dan", muted}}).chats);
  const ChatState again = read_chat_state();
  EXPECT_TRUE(chat_pref(again, "dan").muted);
  EXPECT_EQ(chat_pref(again, "bob").cleared_seq, 4);
}

}  // namespace
}  // namespace nilvo::gui
