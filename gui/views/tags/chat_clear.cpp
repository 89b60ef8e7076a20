/*
 * Raises a chat's cleared marks in the preferences and empties its thread. The ChatState overload
 * does the work for a given time; the GuiApp overload and delete_chat pass it the wall clock,
 * ignore an empty tag and ask for the save.
 */
#include "gui/views/tags/chat_clear.hpp"

#include "gui/app/record.hpp"
#include "gui/app/tag_prefs.hpp"

#include <algorithm>
#include <chrono>

namespace nilvo::gui {

namespace {

std::int64_t wall_seconds(const GuiApp& app) {
  const auto since = app.services.clock().wall_now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

void clear_chat_history(ChatState& chat, const std::string& tag, std::int64_t now_unix) {
  ChatThread& thread = chat_thread(chat, tag);
  std::int64_t newest_seq = 0, newest_ts = 0;
  for (const auto& held : thread.messages) {
    newest_seq = std::max(newest_seq, held.message.seq);
    newest_ts = std::max(newest_ts, held.message.ts);
  }
  tag::ChatPref& pref = chat.chats[tag];
  pref.cleared_seq = std::max(pref.cleared_seq, newest_seq);
  // With a mark of 100, a clock at 90 and a newest message at 120 the mark becomes 120, so a slow
  // clock still covers the messages held.
  pref.cleared_ts = std::max({pref.cleared_ts, std::max<std::int64_t>(now_unix, 0), newest_ts});
  pref.pinned_msg_id.clear();
  pref.pinned_msg_body.clear();
  thread.messages.clear();
  thread.unread = 0;
  thread.has_more = false;
  // Without a position load_older asks for nothing, and has_more off hides its button.
  thread.oldest_seq.reset();
  thread.quoted.reset();
  thread.loaded = true;
}

void clear_chat_history(GuiApp& app, const std::string& tag) {
  if (tag.empty()) return;
  clear_chat_history(app.chat, tag, wall_seconds(app));
  save_chat_prefs_soon(app);
}

void delete_chat(GuiApp& app, const std::string& tag) {
  if (tag.empty()) return;
  // Uses the overload that does not save, so one save covers the marks and the flags below.
  clear_chat_history(app.chat, tag, wall_seconds(app));
  tag::ChatPref& pref = app.chat.chats[tag];
  pref.pinned = false;
  pref.archived = false;
  pref.muted = false;
  if (app.chat.current_chat == tag) app.chat.current_chat.reset();
  save_chat_prefs_soon(app);
}

}  // namespace nilvo::gui
