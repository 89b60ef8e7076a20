#pragma once
// The chat preferences as the window changes them: a chat's pinned, muted and archived marks,
// written through tag/'s one store (chat_prefs.json, sealed while the profile key is held; a
// locked profile writes nothing; an unreadable file is moved aside, never overwritten) on the
// blocking pool, so the frame never waits on the disk.

#include "tag/chat_prefs.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace nilvo::gui {

struct GuiApp;

enum class ChatFlag : std::uint8_t { Pinned, Muted, Archived };

// The record's one writer of the preferences: the newest map waits here while a write runs, and
// writes run one after another, so that a map saved earlier never lands over a later one (each
// save had a job of its own on the blocking pool, and two of them could finish the wrong way
// round) and the window's end writes what is still waiting (a job not yet started was dropped
// with the record).
struct ChatPrefsWriter {
  std::mutex mutex;  // `next` and `running`
  std::optional<tag::ChatPrefMap> next;
  bool running = false;  // a job takes `next` until none is left
  std::mutex write_mutex;  // held through each write
};

// Writes the whole preferences map (at once when the record has no runtime, as in tests).
void save_chat_prefs_soon(GuiApp& app);
// Writes the map still waiting, after the write that runs (the window's end; the frame's thread
// waits for the disk here).
void flush_chat_prefs(GuiApp& app);

// Sets the chat's mark (its entry made with the defaults when missing) and saves; archiving
// also unpins.
void set_chat_flag(GuiApp& app, const std::string& chat, ChatFlag flag, bool on);

}  // namespace nilvo::gui
