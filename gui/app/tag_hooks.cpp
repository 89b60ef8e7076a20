/*
 * Fills the app's hook slots with captureless functions that work on whichever app they are
 * passed; opening a chat makes it current, clears its unread count and reports how far its history
 * is, while fetching is left to a separate call.
 */
#include "gui/app/tag_hooks.hpp"

#include "gui/app/record.hpp"
#include "gui/app/tag_offers.hpp"
#include "gui/app/tag_service.hpp"

namespace nilvo::gui {

void install_tag_hooks(GuiApp& app) {
  install_offer_hooks(app);
  app.hooks.unseen_offers = [](const GuiApp& a) { return a.tag_state.unseen_offers; };
  app.hooks.chat_unread = [](const GuiApp& a) {
    std::vector<ChatUnread> out;
    for (const auto& [tag, thread] : a.chat.threads) out.push_back({thread.unread, chat_pref(a.chat, tag).muted});
    return out;
  };
  app.hooks.open_chat = [](GuiApp& a, const std::string& tag) {
    ChatThread& thread = chat_thread(a.chat, tag);
    a.chat.current_chat = tag;
    a.chat.scroll_to_end = true;
    thread.unread = 0;
    if (thread.loaded) return ChatHistoryState::Loaded;
    if (thread.loading) return ChatHistoryState::Loading;
    return ChatHistoryState::Missing;
  };
  app.hooks.load_chat_history = [](GuiApp& a, const std::string& tag) {
    TagTasks* tasks = tag_tasks(a);
    if (tasks == nullptr) return;
    // Set only once there are tasks: with none to answer, open_chat would go on reporting Loading.
    chat_thread(a.chat, tag).loading = true;
    tasks->load_messages(tag_task_args(a), tag, std::nullopt);
  };
}

}  // namespace nilvo::gui
