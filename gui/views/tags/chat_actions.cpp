#include "gui/views/tags/chat_actions.hpp"

#include "gui/app/record.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/app/tag_chat.hpp"
#include "gui/app/tag_offers.hpp"
#include "gui/app/tag_service.hpp"

namespace nilvo::gui::views {

namespace {

void open_chat(GuiApp& app, const std::string& tag) {
  if (!app.hooks.open_chat) return;
  if (app.hooks.open_chat(app, tag) == ChatHistoryState::Missing && app.hooks.load_chat_history) {
    app.hooks.load_chat_history(app, tag);
  }
}

void load_older(GuiApp& app, const std::string& tag) {
  ChatThread& thread = chat_thread(app.chat, tag);
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr || thread.loading || !thread.oldest_seq) return;
  thread.loading = true;
  tasks->load_history(tag_task_args(app), tag, thread.oldest_seq);
}

}  // namespace

void run_chat_actions(GuiApp& app, std::vector<ChatAction> actions) {
  for (auto& a : actions) {
    switch (a.kind) {
      case ChatAction::Kind::OpenChat: open_chat(app, a.tag); break;
      case ChatAction::Kind::AcceptOffer:
        (void)accept_offer(app, a.offer.id, a.offer.from, trusted_contact(app, a.offer.from));
        break;
      case ChatAction::Kind::DeclineOffer: (void)decline_offer(app, a.id); break;
      case ChatAction::Kind::CancelOffer:
        if (app.sent_offer && app.sent_offer->id == a.id) (void)cancel_offer(app);
        break;
      case ChatAction::Kind::AcceptContact: (void)contact_action(app, ContactVerb::Accept, a.tag); break;
      case ChatAction::Kind::DeclineContact: (void)contact_action(app, ContactVerb::Decline, a.tag); break;
      case ChatAction::Kind::SendMessage: (void)send_chat_message(app, a.tag, std::move(a.text)); break;
      case ChatAction::Kind::LoadOlder: load_older(app, a.tag); break;
      case ChatAction::Kind::OpenActivity: open_overlay(app, Overlay::Activity); break;
      case ChatAction::Kind::SetFlag: set_chat_flag(app, a.tag, a.flag, a.on); break;
      case ChatAction::Kind::RequestContact: (void)contact_action(app, ContactVerb::Request, a.tag); break;
    }
  }
}

}  // namespace nilvo::gui::views
