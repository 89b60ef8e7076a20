#pragma once
// The contacts-and-chat page: its prompts (sign in, claim a tag first), the notices frame, and the
// two columns (contacts, the selected chat's pane); what the widgets queued runs after drawing.
// register_tag_pages puts it into the shell's hooks (GuiApp::hooks.contacts_page).

#include <string>

namespace nilvo::gui {
struct GuiApp;
struct Frame;
}

namespace nilvo::gui::views {

enum class ChatPageState { SignIn, ClaimFirst, Empty, Chats };

ChatPageState chat_page_state(const GuiApp& app);

void chat_view(GuiApp& app, Frame& frame);

void register_tag_pages(GuiApp& app);

}  // namespace nilvo::gui::views
