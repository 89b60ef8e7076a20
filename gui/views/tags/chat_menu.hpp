#pragma once
// The chat menu of a trusted contact, opened from its row in the contacts column (secondary
// click) and from the chat pane's "•••": Pin, Archive and Mute, each the opposite of the chat's
// mark as read when the menu is drawn, then Clear history and Delete chat (in the error colour).
// A clicked entry is queued as a ChatAction and closes the menu.

#include "gui/views/tags/chat_actions.hpp"

#include <string>
#include <vector>

namespace nilvo::gui {
struct ChatState;
}

namespace nilvo::gui::views {

// The entries into a menu the caller has opened.
void chat_menu(const ChatState& chat, const std::string& tag, std::vector<ChatAction>& actions);

}  // namespace nilvo::gui::views
