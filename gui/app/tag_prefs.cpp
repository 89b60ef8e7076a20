#include "gui/app/tag_prefs.hpp"

#include "gui/app/record.hpp"
#include "runtime/blocking_pool.hpp"
#include "tag/chat_prefs.hpp"

#include <utility>

namespace nilvo::gui {

namespace {

// Writes what waits in `w` until nothing does (a save while a write runs leaves its map for the
// next turn of this loop).
void drain(ChatPrefsWriter& w) {
  while (true) {
    std::lock_guard write(w.write_mutex);
    std::optional<tag::ChatPrefMap> chats;
    {
      std::lock_guard lock(w.mutex);
      chats = std::exchange(w.next, std::nullopt);
      if (!chats) {
        w.running = false;
        return;
      }
    }
    // A failure is not shown: the next change writes the whole map again.
    (void)tag::save_chat_prefs(*chats);
  }
}

}  // namespace

void save_chat_prefs_soon(GuiApp& app) {
  if (!app.services.runtime) {
    (void)tag::save_chat_prefs(app.chat.chats);
    return;
  }
  if (!app.chat_prefs_writer) app.chat_prefs_writer = std::make_shared<ChatPrefsWriter>();
  std::shared_ptr<ChatPrefsWriter> w = app.chat_prefs_writer;
  {
    std::lock_guard lock(w->mutex);
    w->next = app.chat.chats;
    if (w->running) return;
    w->running = true;
  }
  std::erase_if(app.platform_jobs, [](const runtime::Task<void>& t) { return t.is_finished(); });
  auto job = [](std::shared_ptr<ChatPrefsWriter> writer) -> boost::asio::awaitable<void> {
    auto writing = runtime::run_blocking([writer] { drain(*writer); });
    co_await std::move(writing);
  };
  app.platform_jobs.push_back(app.services.runtime->spawn(job(std::move(w))));
}

void flush_chat_prefs(GuiApp& app) {
  const std::shared_ptr<ChatPrefsWriter> w = app.chat_prefs_writer;
  if (!w) return;
  std::lock_guard write(w->write_mutex);
  std::optional<tag::ChatPrefMap> chats;
  {
    std::lock_guard lock(w->mutex);
    chats = std::exchange(w->next, std::nullopt);
  }
  if (chats) (void)tag::save_chat_prefs(*chats);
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
