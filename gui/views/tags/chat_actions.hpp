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
    LoadMessages,       // tag
    OpenActivity,
    SetFlag,         // tag, flag, on
    RequestContact,  // tag
    Reply,           // tag, id, text (the message's body)
    CancelReply,     // tag
    DeleteHere,      // tag, id: hidden on this device, remembered in the chat's preferences
    DeleteMessage,   // tag, id
    AskDelete,       // tag, id: a local ("tmp-") message goes at once, else the delete window opens
    PinMessage,      // tag, id, text (the message's body)
    UnpinMessage,    // tag
    Forward,         // tag (the target), text (already marked as forwarded)
    SendFiles,       // tag
    AskRemove,       // tag: the removal's question opens
    RemoveContact,   // tag: the chat closes when it is the open one
    ClearHistory,    // tag
    DeleteChat,      // tag: cleared, its marks off, closed when open; the contact stays
    SignIn,          // the account's browser sign-in, as the account page starts it
    OpenClaimDialog, // the tag claim dialog
  };
  Kind kind = Kind::OpenChat;
  std::string tag{};
  std::string id{};
  std::string text{};
  signal::TagEvent offer{};
  ChatFlag flag = ChatFlag::Pinned;
  bool on = false;
};

// A chat remembers at most this many messages deleted on this device (the newest).
inline constexpr std::size_t kDeletedHereLimit = 500;
// A reply quotes this many characters of the replied message, a pinned message shows this many.
inline constexpr std::size_t kReplyPreviewChars = 60;
inline constexpr std::size_t kPinnedPreviewChars = 120;

// Carries the actions out in order (Forward sends to the target and opens its chat; SendFiles
// refuses with a notice while a transfer runs or an offer waits, else asks for the files and
// offers them to the chat's peer): tag tasks, offer answers, page changes. A message sent
// while a reply is set goes as "> " + the reply's preview + "\n" + the text.
void run_chat_actions(GuiApp& app, std::vector<ChatAction> actions);

}  // namespace nilvo::gui::views
