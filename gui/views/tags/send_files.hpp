#pragma once
// The chat's "Send files": refused with a notice while a transfer runs or an own offer waits
// (the running transfer first); otherwise the platform's file dialog opens (on the blocking
// pool, as the send page's). Cancelling it changes nothing. Picked files replace the send list,
// the Send page's target becomes the chat's peer, and once the send list's walk is done the
// list is offered to the peer (create_tag_offer).

#include <string>

namespace nilvo::gui {
struct GuiApp;
}

namespace nilvo::gui::views {

// False when refused (the notice says why) or when no dialog could open.
bool chat_send_files(GuiApp& app, const std::string& tag);

// Each frame of the chat page: takes the dialog's answer, then offers the list after its walk.
void chat_send_files_step(GuiApp& app);

}  // namespace nilvo::gui::views
