#include "gui/views/tags/chat_page.hpp"

#include "gui/app/frame_types.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/update_required.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/tags/chat_actions.hpp"
#include "gui/views/tags/chat_pane.hpp"
#include "gui/views/tags/contacts_column.hpp"
#include "gui/views/tags/delete_dialog.hpp"
#include "gui/views/tags/send_files.hpp"
#include "gui/views/tags/notices_view.hpp"

#include <imgui.h>

namespace nilvo::gui::views {

namespace {

constexpr float kContactsWidth = 240;

}  // namespace

ChatPageState chat_page_state(const GuiApp& app) {
  if (!app.tag.account_key) return ChatPageState::SignIn;
  if (!app.tag.my_tag) return ChatPageState::ClaimFirst;
  if (app.tag.contacts.empty() && app.tag.contact_requests.empty()) return ChatPageState::Empty;
  return ChatPageState::Chats;
}

void chat_view(GuiApp& app, Frame& frame) {
  update_required_notice(app);
  notices_frame(app);
  std::vector<ChatAction> actions;
  switch (chat_page_state(app)) {
    case ChatPageState::SignIn: toolkit::label(tr("chat.signin"), 14, false); return;
    case ChatPageState::ClaimFirst:
      toolkit::label(tr("chat.claim_first"), 14, false);
      if (toolkit::button(tr("tag.choose_menu"))) {
        app.tag.dialog_requested = true;
        app.tag.dialog_dismissed = false;
      }
      return;
    case ChatPageState::Empty:
      toolkit::label(tr("chat.empty_title"), 18);
      toolkit::label(tr("chat.empty_body"), 14, false);
      break;  // the contacts column below holds the add row
    case ChatPageState::Chats: break;
  }
  ImGui::BeginChild("##contacts-column", ImVec2(kContactsWidth, 0), true);
  contacts_column(app, actions);
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##chat-pane", ImVec2(0, 0), false);
  if (app.chat.current_chat) {
    if (chat_pane(app, *app.chat.current_chat, actions)) frame.output.request_repaint(std::chrono::milliseconds(0));
  } else {
    toolkit::label(tr("chat.no_selection"), 14, false);
  }
  ImGui::EndChild();
  delete_message_dialog(app, actions);
  run_chat_actions(app, std::move(actions));
  chat_send_files_step(app);
}

void register_tag_pages(GuiApp& app) { app.hooks.contacts_page = chat_view; }

}  // namespace nilvo::gui::views
