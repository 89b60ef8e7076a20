/*
 * Turns the queued requests of one frame into state changes and calls on the tag services, with
 * one switch case per kind. Short cases stay in the switch; the longer ones go to local helpers,
 * which work on two places: the chat's thread (messages, quote, paging position) and its entry in
 * app.chat.chats, the saved preferences. A helper that edits the preferences asks for the save
 * itself. Results are discarded, so a refused step does not stop the actions queued after it.
 */
#include "gui/views/tags/chat_actions.hpp"

#include "gui/app/account_tasks.hpp"
#include "gui/views/tags/chat_clear.hpp"
#include "gui/app/record.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/app/tag_chat.hpp"
#include "gui/app/tag_offers.hpp"
#include "gui/app/tag_prefs.hpp"
#include "gui/app/tag_service.hpp"
#include "gui/views/tags/tag_text.hpp"
#include "gui/views/tags/send_files.hpp"

namespace nilvo::gui::views {

namespace {

// Without the open_chat hook nothing happens. The history load follows only when that hook answers
// Missing, so a chat that already holds its history is not fetched again.
void open_chat(GuiApp& app, const std::string& tag) {
  if (!app.hooks.open_chat) return;
  if (app.hooks.open_chat(app, tag) == ChatHistoryState::Missing && app.hooks.load_chat_history) {
    app.hooks.load_chat_history(app, tag);
  }
}

// Pages backwards from oldest_seq. Nothing is asked without a task runner, while a page is still
// loading, or without a position to page from, as after clear_chat_history, which resets it.
void load_older(GuiApp& app, const std::string& tag) {
  ChatThread& thread = chat_thread(app.chat, tag);
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr || thread.loading || !thread.oldest_seq) return;
  // Set before the request goes out, so a second LoadMessages in the same list stops at the check
  // above.
  thread.loading = true;
  tasks->load_messages(tag_task_args(app), tag, thread.oldest_seq);
}

void delete_here(GuiApp& app, const std::string& tag, const std::string& id) {
  ChatThread& thread = chat_thread(app.chat, tag);
  std::erase_if(thread.messages, [&](const HeldMessage& m) { return m.message.id == id; });
  // A reply that quotes the deleted message is dropped too; otherwise the next send would still
  // put its preview in front of the text.
  if (thread.quoted && thread.quoted->first == id) thread.quoted.reset();
  if (std::string_view(id).starts_with(kLocalIdPrefix)) return;  // never at the service
  auto& deleted = app.chat.chats[tag].deleted;
  deleted.push_back(id);
  // New ids go to the back, so the front holds the oldest. With 501 ids the range from begin to
  // end - 500 covers one, and the newest 500 stay.
  if (deleted.size() > kDeletedHereLimit) deleted.erase(deleted.begin(), deleted.end() - kDeletedHereLimit);
  save_chat_prefs_soon(app);
}

// For a message with a service id this only records the question. chat_view draws its dialogs
// before it runs the actions, so the window can show in the next frame at the earliest.
void ask_delete(GuiApp& app, const std::string& tag, const std::string& id) {
  if (std::string_view(id).starts_with(kLocalIdPrefix)) {
    delete_here(app, tag, id);  // never reached the service: nothing to ask
    return;
  }
  app.chat.delete_dialog = DeleteDialog{tag, id, true};
}

// A chat has one pin, and pinning again replaces it. The shortened body is stored beside the id
// because the pane draws its bar from the preferences, without looking the message up in the
// thread.
void pin_message(GuiApp& app, const std::string& tag, const std::string& id, const std::string& body) {
  tag::ChatPref& pref = app.chat.chats[tag];
  pref.pinned_msg_id = id;
  pref.pinned_msg_body = body.empty() ? std::string() : message_preview(body, kPinnedPreviewChars);
  save_chat_prefs_soon(app);
}

// The empty id is what means "no pin" to the pane; an empty body alone would still show the bar.
void unpin_message(GuiApp& app, const std::string& tag) {
  tag::ChatPref& pref = app.chat.chats[tag];
  pref.pinned_msg_id.clear();
  pref.pinned_msg_body.clear();
  save_chat_prefs_soon(app);
}

// The add status and the open chat are dropped at once, without looking at what contact_action
// returned.
void remove_contact(GuiApp& app, const std::string& tag) {
  (void)contact_action(app, ContactVerb::Remove, tag);
  forget_add_status(app.chat, tag);
  if (app.chat.current_chat == tag) app.chat.current_chat.reset();
}

void send(GuiApp& app, const std::string& tag, std::string text) {
  ChatThread& thread = chat_thread(app.chat, tag);
  // The exchange takes the quote and clears it in one step, so only this message carries it.
  // Preview "see you" and text "ok" give "> see you\nok", the form that split_reply_quote takes
  // apart again for the bubble.
  if (auto reply = std::exchange(thread.quoted, std::nullopt)) text = "> " + reply->second + "\n" + text;
  (void)send_chat_message(app, tag, std::move(text));
}

}  // namespace

// The list is taken by value, so message texts can be moved out of it and the tags stay valid when
// an action closes the open chat.
void run_chat_actions(GuiApp& app, std::vector<ChatAction> actions) {
  for (auto& a : actions) {
    switch (a.kind) {
      case ChatAction::Kind::OpenChat: open_chat(app, a.tag); break;
      case ChatAction::Kind::AcceptOffer:
        (void)accept_offer(app, a.offer.id, a.offer.from, trusted_contact(app, a.offer.from));
        break;
      case ChatAction::Kind::DeclineOffer: (void)decline_offer(app, a.id); break;
      case ChatAction::Kind::CancelOffer:
        // cancel_offer takes no id, so this comparison ties the click to its offer: a click on one
        // that has since been replaced or ended does nothing.
        if (app.outgoing_offer && app.outgoing_offer->id == a.id) (void)cancel_offer(app);
        break;
      case ChatAction::Kind::AcceptContact: (void)contact_action(app, ContactVerb::Accept, a.tag); break;
      case ChatAction::Kind::DeclineContact: (void)contact_action(app, ContactVerb::Decline, a.tag); break;
      case ChatAction::Kind::SendMessage: send(app, a.tag, std::move(a.text)); break;
      case ChatAction::Kind::Reply:
        // Replaces any earlier quote. The id is kept beside the preview so that delete_here can
        // tell when the quoted message goes.
        chat_thread(app.chat, a.tag).quoted = std::make_pair(a.id, message_preview(a.text, kReplyPreviewChars));
        break;
      case ChatAction::Kind::CancelReply: chat_thread(app.chat, a.tag).quoted.reset(); break;
      case ChatAction::Kind::DeleteHere: delete_here(app, a.tag, a.id); break;
      case ChatAction::Kind::DeleteMessage: (void)delete_message_for_both(app, a.tag, a.id); break;
      case ChatAction::Kind::LoadMessages: load_older(app, a.tag); break;
      case ChatAction::Kind::OpenActivity: open_overlay(app, Overlay::Activity); break;
      case ChatAction::Kind::SetFlag: set_chat_flag(app, a.tag, a.flag, a.on); break;
      case ChatAction::Kind::RequestContact: (void)contact_action(app, ContactVerb::Request, a.tag); break;
      case ChatAction::Kind::AskRemove: app.chat.remove_confirm = a.tag; break;
      case ChatAction::Kind::RemoveContact: remove_contact(app, a.tag); break;
      case ChatAction::Kind::AskDelete: ask_delete(app, a.tag, a.id); break;
      case ChatAction::Kind::PinMessage: pin_message(app, a.tag, a.id, a.text); break;
      case ChatAction::Kind::UnpinMessage: unpin_message(app, a.tag); break;
      case ChatAction::Kind::Forward:
        // Sent as written (a reply set in the target chat is not added), then its chat opens.
        (void)send_chat_message(app, a.tag, std::move(a.text));
        open_chat(app, a.tag);
        break;
      case ChatAction::Kind::SendFiles: (void)chat_send_files(app, a.tag); break;
      case ChatAction::Kind::ClearHistory: clear_chat_history(app, a.tag); break;
      case ChatAction::Kind::DeleteChat: delete_chat(app, a.tag); break;
      case ChatAction::Kind::SignIn: start_sign_in(app); break;  // nothing while one runs
      case ChatAction::Kind::OpenClaimDialog:
        // Both flags change together, so an earlier dismissal does not stand against the new
        // request.
        app.tag_state.dialog_requested = true;
        app.tag_state.dialog_dismissed = false;
        break;
    }
  }
}

}  // namespace nilvo::gui::views
