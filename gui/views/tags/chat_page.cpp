/*
 * Picks what the page shows from the account, tag and hub state, draws it, and then runs what was
 * queued. One frame goes through chat_view in a fixed order: notices, the prompt or the two
 * columns, the dialogs, the actions, and last the file sending step. The drawing code shares one
 * action list, so a click changes the chats only once the widgets are done with them.
 */
#include "gui/views/tags/chat_page.hpp"

#include "gui/app/frame_types.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/update_required.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/tags/chat_actions.hpp"
#include "gui/views/tags/chat_pane.hpp"
#include "gui/views/tags/contacts_column.hpp"
#include "gui/views/tags/offer_cards.hpp"
#include "gui/views/tags/delete_dialog.hpp"
#include "gui/views/tags/send_files.hpp"
#include "gui/views/tags/notices_view.hpp"

#include <imgui.h>

#include <algorithm>

namespace nilvo::gui::views {

namespace {

constexpr float kPromptSize = 14;

// A centred message below 32 points of space and, when `button` is given, a button 10 points
// under it; true when the button was clicked.
bool chat_prompt(const std::string& message, const std::optional<std::string>& button) {
  ImGui::Dummy(ImVec2(0, 32));
  const float width = ImGui::GetContentRegionAvail().x;
  const float left = ImGui::GetCursorPosX();
  // Measured in the font size the label is drawn with, or the centring would be off. A 300 point
  // text in 400 points starts 50 in; one wider than the space starts at the left edge.
  ImGui::PushFont(toolkit::tk().fonts.at(kPromptSize));
  const float text = toolkit::text_width(message);
  ImGui::PopFont();
  ImGui::SetCursorPosX(left + std::max(0.0f, (width - text) / 2));
  toolkit::label(message, kPromptSize, false);
  if (!button) return false;
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::SetCursorPosX(left + std::max(0.0f, (width - toolkit::text_width(*button, true)) / 2));
  return toolkit::button(*button);
}

// The two columns side by side, a vertical line with 6 points each side between them: the
// contacts column (250 points) and the chat pane of the open chat.
void chat_columns(GuiApp& app, Frame& frame, std::vector<ChatAction>& actions) {
  ImGui::BeginChild("##contacts-column", ImVec2(kContactsColumnWidth, 0), false);
  contacts_column(app, actions);
  ImGui::EndChild();
  // After EndChild the last item is the whole contacts child, so its rectangle must be read before
  // anything else is drawn.
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const float x = max.x + 6;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x, min.y), ImVec2(x, max.y), ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
  // 13 is the 6 points before the line, its 1 point of width and the 6 after it.
  ImGui::SameLine(0, 13);
  ImGui::BeginChild("##chat-pane", ImVec2(0, 0), false);
  if (app.chat.current_chat) {
    // The pane gets a reference into current_chat. Actions that reset it run after drawing, so it
    // stays valid here. A true result means the layout or scroll has not settled, and another
    // frame is asked for at once.
    if (chat_pane(app, *app.chat.current_chat, frame.input.focused, actions)) {
      frame.output.request_repaint(std::chrono::milliseconds(0));
    }
  } else {
    no_chat_selected();
  }
  ImGui::EndChild();
}

}  // namespace

ChatSupport chat_support(const std::optional<std::vector<std::string>>& server_caps) {
  // No list and an empty list differ: the first gives Unknown, the second Unsupported.
  if (!server_caps) return ChatSupport::Unknown;
  const bool chat = std::find(server_caps->begin(), server_caps->end(), "chat") != server_caps->end();
  return chat ? ChatSupport::Supported : ChatSupport::Unsupported;
}

ChatPageState chat_page_state(const GuiApp& app) {
  if (!app.tag_state.account_key) return ChatPageState::SignIn;
  // A hub without tags (its profile answer said so) has no chat: no tag can be claimed there.
  if (app.tag_state.service_missing) return ChatPageState::Unsupported;
  if (!app.tag_state.my_tag) return ChatPageState::ClaimFirst;
  // Only a definite no blocks the page. With an account and a tag, the list {"files"} gives
  // Unsupported, while no list at all goes on to Chats.
  if (chat_support(app.tag_state.server_caps) == ChatSupport::Unsupported) return ChatPageState::Unsupported;
  return ChatPageState::Chats;
}

void chat_view(GuiApp& app, Frame& frame) {
  update_required_notice(app);
  notices_frame(app);
  std::vector<ChatAction> actions;
  // Read once: the actions below may change the account or tag, and the last step still goes by
  // the state that was drawn.
  const ChatPageState state = chat_page_state(app);
  switch (state) {
    case ChatPageState::SignIn:
      if (chat_prompt(tr("chat.signin"), tr("settings.sign_in"))) actions.push_back({ChatAction::Kind::SignIn});
      break;
    case ChatPageState::ClaimFirst:
      if (chat_prompt(tr("chat.claim_first"), tr("tag.claim_cta"))) actions.push_back({ChatAction::Kind::OpenClaimDialog});
      break;
    case ChatPageState::Unsupported: (void)chat_prompt(tr("chat.unsupported"), std::nullopt); break;
    case ChatPageState::Chats: chat_columns(app, frame, actions); break;
  }
  // Drawn in every page state, and before the actions run, so an answer given in a dialog is
  // carried out in the same frame.
  delete_message_dialog(app, actions);
  remove_contact_dialog(app, actions);
  run_chat_actions(app, std::move(actions));
  // Comes after the actions, so a SendFiles queued in this frame is already started when the step
  // runs.
  if (state == ChatPageState::Chats) chat_send_files_step(app);
}

void register_tag_pages(GuiApp& app) {
  app.hooks.contacts_page = chat_view;
  register_offer_activity(app);
}

}  // namespace nilvo::gui::views
