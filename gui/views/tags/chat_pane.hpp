#pragma once
// The chat pane: the header with the peer's tag and presence, the "Load older messages" control,
// the message bubbles (the reply quote above the text; pending and failed marks), the offer
// cards, and the input row. Every message text is the peer's or the user's own: drawn as text,
// never as a format, so "%s" or "{tag}" shows as written.

#include "gui/views/tags/chat_actions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {
struct GuiApp;
}

namespace nilvo::gui::views {

struct Bubble {
  std::string id;
  std::optional<std::string> quote;
  std::string body;
  bool out = false;
  bool pending = false;
  bool failed = false;
  bool operator==(const Bubble&) const = default;
};

struct ChatPaneModel {
  std::string title;  // "@" and the tag
  bool online = false;
  bool has_more = false;
  bool loading = false;
  bool inbox_offline = false;
  std::optional<std::string> pinned;  // the pinned message's preview
  std::vector<Bubble> bubbles;        // oldest first
};

ChatPaneModel chat_pane_model(const GuiApp& app, const std::string& chat);

void chat_pane(GuiApp& app, const std::string& chat, std::vector<ChatAction>& actions);

}  // namespace nilvo::gui::views
