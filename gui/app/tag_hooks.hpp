#pragma once
// What the shell's rail and cards read of the tag pages (ShellHooks): the chats' unread counts,
// the unseen offers, opening a chat and loading its newest history page.

namespace nilvo::gui {

struct GuiApp;

void install_tag_hooks(GuiApp& app);

}  // namespace nilvo::gui
