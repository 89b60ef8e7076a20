#pragma once
// The chat preferences as the window changes them: a chat's pinned, muted and archived marks,
// written through tag/'s one store (chat_prefs.json, sealed while the profile key is held; a
// locked profile writes nothing; an unreadable file is moved aside, never overwritten) on the
// blocking pool, so the frame never waits on the disk.

#include <cstdint>
#include <string>

namespace nilvo::gui {

struct GuiApp;

enum class ChatFlag : std::uint8_t { Pinned, Muted, Archived };

// Writes the whole preferences map (at once when the record has no runtime, as in tests).
void save_chat_prefs_soon(GuiApp& app);

// Sets the chat's mark (its entry made with the defaults when missing) and saves; archiving
// also unpins.
void set_chat_flag(GuiApp& app, const std::string& chat, ChatFlag flag, bool on);

}  // namespace nilvo::gui
