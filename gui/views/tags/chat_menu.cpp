/*
 * Draws the menu's entries and queues a ChatAction for the one clicked; the chat state itself is
 * only read.
 */
#include "gui/views/tags/chat_menu.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/tag_ui.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui.h>

namespace nilvo::gui::views {

namespace {

bool entry(const std::string& text) {
  const bool clicked = ImGui::MenuItem(text.c_str());
  // Has to follow the menu item directly, since it records the item drawn last.
  toolkit::trace_last_item("menu_item", text);
  return clicked;
}

}  // namespace

void chat_menu(const ChatState& chat, const std::string& tag, std::vector<ChatAction>& actions) {
  const tag::ChatPref pref = chat_pref(chat, tag);
  const struct {
    ChatFlag flag;
    bool on;
    const char* set;
    const char* unset;
  } marks[] = {{ChatFlag::Pinned, pref.pinned, "chat.pin_chat", "chat.unpin_chat"},
               {ChatFlag::Archived, pref.archived, "chat.archive", "chat.unarchive"},
               {ChatFlag::Muted, pref.muted, "chat.mute", "chat.unmute"}};
  for (const auto& m : marks) {
    // The label names the change, not the state: a pinned chat shows "chat.unpin_chat", and a
    // click queues SetFlag with on = false.
    if (!entry(tr(m.on ? m.unset : m.set))) continue;
    ChatAction a{ChatAction::Kind::SetFlag, tag};
    a.flag = m.flag;
    a.on = !m.on;
    actions.push_back(std::move(a));
  }
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 2));
  if (entry(tr("chat.clear_history"))) actions.push_back({ChatAction::Kind::ClearHistory, tag});
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
  // The click is kept until the colour is popped, so the push and pop stay paired whether or not
  // the entry was chosen.
  const bool remove = entry(tr("chat.delete_chat"));
  ImGui::PopStyleColor();
  if (remove) actions.push_back({ChatAction::Kind::DeleteChat, tag});
}

}  // namespace nilvo::gui::views
