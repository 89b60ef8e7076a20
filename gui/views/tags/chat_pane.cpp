#include "gui/views/tags/chat_pane.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/tag_text.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/tags/text_field.hpp"
#include "gui/views/tags/offer_cards.hpp"

#include <imgui.h>

#include <algorithm>

namespace nilvo::gui::views {

namespace {

constexpr std::size_t kPreviewChars = 60;

// A message's menu (right click): reply, copy its text, delete here or for both (a message the
// service has not taken yet is only removed here).
void message_menu(const Bubble& b, const std::string& chat, std::vector<ChatAction>& actions) {
  if (!ImGui::BeginPopupContextItem("##message-menu")) return;
  const std::string reply = tr("chat.reply"), copy = tr("chat.copy_text"), here = tr("chat.delete_message");
  if (ImGui::MenuItem(reply.c_str())) actions.push_back({ChatAction::Kind::Reply, chat, b.id, b.body});
  toolkit::trace_last_item("menu_item", reply);
  if (ImGui::MenuItem(copy.c_str())) ImGui::SetClipboardText(b.body.c_str());
  toolkit::trace_last_item("menu_item", copy);
  if (ImGui::MenuItem(here.c_str())) actions.push_back({ChatAction::Kind::DeleteHere, chat, b.id});
  toolkit::trace_last_item("menu_item", here);
  if (!b.id.starts_with("tmp-")) {
    const std::string both = fill_placeholder(tr("chat.delete_for_peer"), "{tag}", "@" + chat);
    if (ImGui::MenuItem(both.c_str())) actions.push_back({ChatAction::Kind::DeleteForBoth, chat, b.id});
    toolkit::trace_last_item("menu_item", both);
  }
  ImGui::EndPopup();
}

// The input row: the reply bar when a reply is set, a field over ChatState::draft and Send
// (Enter sends too).
void input_row(GuiApp& app, const std::string& chat, std::vector<ChatAction>& actions) {
  if (const auto it = app.chat.threads.find(chat); it != app.chat.threads.end() && it->second.quoted) {
    toolkit::label("↩ " + it->second.quoted->second, 12, false);
    ImGui::SameLine();
    if (toolkit::button("✕##cancel-reply")) actions.push_back({ChatAction::Kind::CancelReply, chat});
  }
  std::string& draft = app.chat.draft;
  const std::string send = tr("chat.send");
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - toolkit::text_width(send, true) - ImGui::GetStyle().ItemSpacing.x);
  const bool entered = text_field("##chat-input", tr("chat.input_placeholder"), draft);
  ImGui::SameLine();
  if ((toolkit::button(send) || entered) && !draft.empty()) {
    actions.push_back({ChatAction::Kind::SendMessage, chat, {}, std::exchange(draft, {})});
  }
}

// The chat menu ("⋮"): pin, mute and archive, each the opposite of the chat's current mark.
void chat_menu(GuiApp& app, const std::string& chat, std::vector<ChatAction>& actions) {
  const tag::ChatPref pref = chat_pref(app.chat, chat);
  const std::string more = "⋮";
  toolkit::align_right(toolkit::text_width(more, true));
  if (toolkit::button(more + "##chat-menu")) ImGui::OpenPopup("##chat-menu-popup");
  if (!ImGui::BeginPopup("##chat-menu-popup")) return;
  const struct {
    ChatFlag flag;
    bool on;
    const char* set;
    const char* unset;
  } entries[] = {{ChatFlag::Pinned, pref.pinned, "chat.pin_chat", "chat.unpin_chat"},
                 {ChatFlag::Muted, pref.muted, "chat.mute", "chat.unmute"},
                 {ChatFlag::Archived, pref.archived, "chat.archive", "chat.unarchive"}};
  for (const auto& e : entries) {
    const std::string text = tr(e.on ? e.unset : e.set);
    if (ImGui::MenuItem(text.c_str())) {
      ChatAction a{ChatAction::Kind::SetFlag, chat};
      a.flag = e.flag;
      a.on = !e.on;
      actions.push_back(std::move(a));
    }
    toolkit::trace_last_item("menu_item", text);
  }
  ImGui::EndPopup();
}

}  // namespace

ChatPaneModel chat_pane_model(const GuiApp& app, const std::string& chat) {
  ChatPaneModel m;
  m.title = "@" + chat;
  for (const auto& c : app.tag.contacts) {
    if (c.tag == chat) m.online = c.online;
  }
  m.inbox_offline = !app.tag.stream_online;
  const tag::ChatPref pref = chat_pref(app.chat, chat);
  if (!pref.pinned_msg_body.empty()) m.pinned = message_preview(pref.pinned_msg_body, kPreviewChars);
  const auto it = app.chat.threads.find(chat);
  if (it == app.chat.threads.end()) return m;
  const ChatThread& thread = it->second;
  m.has_more = thread.has_more;
  m.loading = thread.loading;
  for (const auto& held : thread.messages) {
    auto [quote, rest] = split_reply_quote(held.message.body);
    m.bubbles.push_back({held.message.id, std::move(quote), std::move(rest), held.message.outgoing, held.pending, held.failed});
  }
  return m;
}

void chat_pane(GuiApp& app, const std::string& chat, std::vector<ChatAction>& actions) {
  const ChatPaneModel m = chat_pane_model(app, chat);
  toolkit::label(m.title, 18);
  ImGui::SameLine();
  toolkit::label(tr(m.online ? "chat.online" : "chat.offline"), 14, false);
  ImGui::SameLine();
  chat_menu(app, chat, actions);
  if (m.inbox_offline) toolkit::label(tr("tag.inbox_offline"), 12, false);
  if (m.pinned) toolkit::label("📌 " + *m.pinned, 14, false);
  ImGui::Separator();

  const float input_height = ImGui::GetFrameHeightWithSpacing() * 2 + 8;
  ImGui::BeginChild("##messages", ImVec2(0, -input_height), false);
  if (m.loading) {
    toolkit::label(tr("chat.history_loading"), 14, false);
  } else if (m.has_more && toolkit::button(tr("chat.load_older"))) {
    actions.push_back({ChatAction::Kind::LoadOlder, chat});
  }
  const float width = ImGui::GetContentRegionAvail().x;
  int index = 0;
  for (const auto& b : m.bubbles) {
    ImGui::PushID(index++);
    const float wrap = width * 0.75f;
    if (b.out) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + width * 0.25f);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    if (b.quote) toolkit::label("│ " + *b.quote, 12, false);
    toolkit::label(b.body, 14);
    message_menu(b, chat, actions);
    if (b.failed) {
      ImGui::PushStyleColor(ImGuiCol_Text, app.toolkit.palette.error.vec4());
      ImGui::TextUnformatted(tr("chat.send_failed_hint").c_str());
      ImGui::PopStyleColor();
    } else if (b.pending) {
      toolkit::label("…", 12, false);
    }
    ImGui::PopTextWrapPos();
    ImGui::PopID();
  }
  offer_cards_view(app, chat, actions);
  if (app.chat.follow_latest) {
    ImGui::SetScrollHereY(1.0f);
    app.chat.follow_latest = false;
  }
  ImGui::EndChild();
  input_row(app, chat, actions);
}

}  // namespace nilvo::gui::views
