#include "gui/app/tag_prefs.hpp"

#include "gui/app/record.hpp"
#include "runtime/blocking_pool.hpp"
#include "tag/chat_prefs.hpp"

namespace nilvo::gui {

void save_chat_prefs_soon(GuiApp& app) {
  // A failure is not shown: the next change writes the whole map again.
  if (!app.services.runtime) {
    (void)tag::save_chat_prefs(app.chat.chats);
    return;
  }
  std::erase_if(app.platform_jobs, [](const runtime::Task<void>& t) { return t.is_finished(); });
  app.platform_jobs.push_back(app.services.runtime->spawn([](tag::ChatPrefMap chats) -> boost::asio::awaitable<void> {
    auto writing = runtime::run_blocking([chats = std::move(chats)] { (void)tag::save_chat_prefs(chats); });
    co_await std::move(writing);
  }(app.chat.chats)));
}

void set_chat_flag(GuiApp& app, const std::string& chat, ChatFlag flag, bool on) {
  if (chat.empty()) return;
  tag::ChatPref& pref = app.chat.chats[chat];
  switch (flag) {
    case ChatFlag::Pinned: pref.pinned = on; break;
    case ChatFlag::Muted: pref.muted = on; break;
    case ChatFlag::Archived:
      pref.archived = on;
      if (on) pref.pinned = false;  // an archived chat leaves the pinned ones; unarchiving keeps it unpinned
      break;
  }
  save_chat_prefs_soon(app);
}

}  // namespace nilvo::gui
