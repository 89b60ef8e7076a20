#pragma once
// What the chat page's widgets ask for while they draw (they never start work themselves): the
// page carries the list out after the frame is drawn (run_chat_actions).

#include "gui/app/tag_prefs.hpp"
#include "signal/tag_event.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nilvo::gui {
struct GuiApp;
}

namespace nilvo::gui::views {

struct ChatAction {
  enum class Kind : std::uint8_t {
    OpenChat,        // tag
    AcceptOffer,     // offer (the whole event)
    DeclineOffer,    // id
    CancelOffer,     // id
    AcceptContact,   // tag
    DeclineContact,  // tag
    SendMessage,     // tag, text
    LoadOlder,       // tag
    OpenActivity,
    SetFlag,         // tag, flag, on
    RequestContact,  // tag
  };
  Kind kind = Kind::OpenChat;
  std::string tag{};
  std::string id{};
  std::string text{};
  signal::TagEvent offer{};
  ChatFlag flag = ChatFlag::Pinned;
  bool on = false;
};

// Carries the actions out in order: tag tasks, offer answers, page changes.
void run_chat_actions(GuiApp& app, std::vector<ChatAction> actions);

}  // namespace nilvo::gui::views
