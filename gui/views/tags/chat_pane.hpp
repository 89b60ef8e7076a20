#pragma once
// The chat pane: the header with the peer's tag and presence, Send files and the chat menu, the
// pinned message (✕ unpins), the "Load older messages" control, the message bubbles (the reply
// quote above the text; pending and failed marks; a menu to reply, pin, copy, forward or delete),
// the offer cards and the transfer card, and the input row, or, until both sides trust each
// other, the note that chatting waits for that. Every message text is the peer's or the user's own: drawn as text,
// never as a format, so "%s" or "{tag}" shows as written.

#include "gui/views/tags/chat_actions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {
struct GuiApp;
struct HeldMessage;
}

namespace nilvo::gui::views {

struct Bubble {
  std::string id;
  std::optional<std::string> quote;
  std::string body;
  std::string stored;  // the whole message as the service holds it (quote lines included)
  bool out = false;
  bool pending = false;
  bool failed = false;
  std::int64_t ts = 0;  // Unix seconds; 0 or less: no time label
  bool operator==(const Bubble&) const = default;
};

// A running transfer with the open chat's peer: its share done (0..1) and its rate.
struct TransferActivity {
  float progress = 0;
  std::string rate_text;
  bool operator==(const TransferActivity&) const = default;
};

struct ChatPaneInfo {
  std::string title;  // "@" and the tag
  bool trusted = false;  // mutual contacts: the input row, Send files and the chat menu's marks
  bool online = false;
  bool has_more = false;
  bool loading = false;
  // The live inbox's online flag: while it is clear the pane says it reconnects (also once the
  // hub's capabilities are known: a chat whose messages do not come live says so).
  bool inbox_connected = false;
  // While it is offline because the hub address does not answer as a hub: what it answered.
  std::optional<std::string> hub_answer;
  std::optional<std::string> pinned;  // the pinned message's preview (a pin without text: "")
  std::vector<std::string> forward_targets;  // the trusted contacts, in the contact list's order
  std::optional<TransferActivity> transfer;
  std::vector<Bubble> bubbles;        // oldest first
};

// Present while a transfer runs whose peer is `chat`.
std::optional<TransferActivity> transfer_activity(const GuiApp& app, const std::string& chat);

// The whole model, every loaded message a bubble (the pane itself makes bubbles of the rows in
// view only, with the layout cache of the thread, MessageListLayout).
ChatPaneInfo chat_pane_model(const GuiApp& app, const std::string& chat);
Bubble bubble_of(const HeldMessage& held);

// The height below the message list the cards and the input take: 64 points a card (each
// incoming offer of the peer, the own offer to it, a transfer with it), 44 for the input, 24
// more with a reply set.
float chat_pane_reserve(std::size_t cards, bool reply);

// The pane of `chat`; `focused`: the window has the input focus (the chat's messages count as
// read). True when the pane wants another frame at once (a scroll to the end, rows laid out anew).
bool chat_pane(GuiApp& app, const std::string& chat, bool focused, std::vector<ChatAction>& actions);
// The pane without a chat: "Select a contact to start chatting.", centred.
void no_chat_selected();

}  // namespace nilvo::gui::views
