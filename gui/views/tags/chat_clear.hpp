#pragma once
// The chat menu's Clear history and Delete chat. Clearing moves the chat's cleared marks up to
// its newest message (and the present time), so neither a history load nor a replayed event
// shows the older messages again, and empties the thread, marked loaded, so opening the chat
// loads nothing. Deleting a chat clears it and drops its pin, mute and archive marks; the
// contact stays. Both write the whole preferences map through tag/'s one store.

#include <cstdint>
#include <string>

namespace nilvo::gui {

struct ChatState;
struct GuiApp;

// The marks and the thread as above, at `now_unix` (whole Unix seconds); nothing saved. The
// marks never move backwards; the pinned message goes.
void clear_chat_history(ChatState& chat, const std::string& tag, std::int64_t now_unix);

// Clear history at the record's wall clock, saved.
void clear_chat_history(GuiApp& app, const std::string& tag);

// Clear history, then pinned, archived and muted off, saved; the chat closes when it is the open one.
void delete_chat(GuiApp& app, const std::string& tag);

}  // namespace nilvo::gui
