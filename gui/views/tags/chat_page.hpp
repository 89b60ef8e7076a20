#pragma once
// The contacts-and-chat page: its prompts (sign in, claim a tag first, a hub without chat), the
// notices frame, and the two columns (contacts, the selected chat's pane); what the widgets
// queued runs after drawing. register_tag_pages puts it into the shell's hooks
// (GuiApp::hooks.contacts_page) and adds the activity page's card of offers waiting for an
// answer.

#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {
struct GuiApp;
struct Frame;
}

namespace nilvo::gui::views {

// Whether the hub offers chat: Unknown while no capability list is held (the live inbox has not
// subscribed yet), Supported when the list has the entry "chat" (exact), else Unsupported.
enum class ChatSupport { Unknown, Supported, Unsupported };
ChatSupport chat_support(const std::optional<std::vector<std::string>>& server_caps);

// In this precedence: signed out, a hub without tags (no tag can be claimed there: no chat), no
// tag claimed, a hub without chat, the columns (also while the hub's capabilities are not known
// yet; the contacts column has its own empty state).
enum class ChatPageState { SignIn, ClaimFirst, Unsupported, Chats };

ChatPageState chat_page_state(const GuiApp& app);

void chat_view(GuiApp& app, Frame& frame);

void register_tag_pages(GuiApp& app);

}  // namespace nilvo::gui::views
