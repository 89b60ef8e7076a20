#pragma once
// The contacts column of the chat page: the contact requests waiting for an answer (Accept,
// Decline), then one row per contact (pinned chats first, then the latest conversation first,
// archived chats last), with presence, the unread count and the selection.

#include "gui/views/tags/chat_actions.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nilvo::gui {
struct GuiApp;
struct ChatState;
}

namespace nilvo::gui::views {

struct ContactRow {
  std::string tag;
  std::string state;  // "trusted", "pendingOut", "pendingIn"
  bool online = false;
  std::uint64_t unread = 0;
  bool muted = false;
  bool pinned = false;
  bool archived = false;
  bool selected = false;
  bool operator==(const ContactRow&) const = default;
};

struct ContactsColumnModel {
  std::vector<std::string> requests;  // tags asking to become contacts
  std::vector<ContactRow> rows;      // received requests, then trusted, then sent; pinned first, newest first
  std::vector<ContactRow> archived;  // the archived group, by tag
};

ContactsColumnModel contacts_column_model(const GuiApp& app);

// The archived group's header: "▸" closed or "▾" open, the group's name and its count.
std::string archived_group_label(bool expanded, std::size_t count);

// The add row's submit: a valid tag queues its request, says so and empties the field; anything
// else keeps the text and shows the format hint.
void submit_add_contact(ChatState& chat, std::vector<ChatAction>& actions);

void contacts_column(GuiApp& app, std::vector<ChatAction>& actions);

}  // namespace nilvo::gui::views
