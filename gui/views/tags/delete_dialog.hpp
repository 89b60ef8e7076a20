#pragma once
// The chat page's two questions. The delete-message window: opened by the message menu's Delete for a message the service
// holds (ChatState::delete_dialog), it asks for confirmation and whether the message goes for
// the peer too. Delete removes it here in either case; with the tick the service deletes it for
// both sides, without it the id is remembered in the chat's preferences so it stays hidden when
// the history is loaded again. Cancel, Escape and a frame without the window close it unchanged.

#include "gui/views/tags/chat_actions.hpp"

#include <vector>

namespace nilvo::gui {
struct GuiApp;
struct ChatState;
}

namespace nilvo::gui::views {

enum class DeleteAnswer : std::uint8_t { None, Cancel, Delete };

// What an answer does to the open window: the action it queues (DeleteMessage with the tick,
// DeleteHere without) and whether the window closes. The tick of `ticked` is kept while open.
void answer_delete_dialog(ChatState& chat, DeleteAnswer answer, bool ticked, bool escape,
                          std::vector<ChatAction>& actions);

// Draws the window while one is open and answers it.
void delete_message_dialog(GuiApp& app, std::vector<ChatAction>& actions);

// What an answer to the removal's question does: Remove queues RemoveContact for the tag asked
// about; Remove, Cancel and Escape close the window.
void answer_remove_dialog(ChatState& chat, DeleteAnswer answer, bool escape, std::vector<ChatAction>& actions);
// The question before a contact is removed ("Remove @tag from your contacts?"), while one is
// asked (ChatState::remove_confirm); Cancel is the keyboard's default.
void remove_contact_dialog(GuiApp& app, std::vector<ChatAction>& actions);

}  // namespace nilvo::gui::views
