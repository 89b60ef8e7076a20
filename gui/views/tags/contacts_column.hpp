#pragma once
// The contacts column of the chat page: the add row ("@tag" and "+", its status under it), then
// the chat list: the archived group (its header, and while open its rows by tag) above a
// separator, then one painted row per contact (received requests first, then trusted contacts,
// then sent requests; pinned first, newest activity first, then by tag). A row shows the
// presence dot, "@tag", the pin and mute marks, and on the right "pending" (a sent request) or
// the unread badge; a click opens the chat, a trusted contact's secondary click opens the chat
// menu, and a received request has its strip with Accept and Decline under the row. While the
// first list loads, a spinner; with no contact at all, the empty state.

#include "gui/views/tags/chat_actions.hpp"
#include "tag/records.hpp"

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
  std::vector<ContactRow> rows;      // received requests, then trusted, then sent; pinned first, newest first
  std::vector<ContactRow> archived;  // the archived group, by tag
  bool loading = false;              // no contact yet while the first list is on its way
};

// The rows of the contact list and of the requests the live inbox announced that the list does
// not hold yet (each a received request).
ContactsColumnModel contacts_column_model(const GuiApp& app);

// The archived group's header: "⏵" closed or "⏷" open, two spaces, the group's name and its count.
std::string archived_group_label(bool expanded, std::size_t count);

// The add row's submit: a valid tag queues its request, says so and empties the field; anything
// else keeps the text and shows the format hint.
void submit_add_contact(ChatState& chat, std::vector<ChatAction>& actions);
// "Request sent to @tag." stands while the request is on its way or waits for an answer: once the
// list has the tag in another state (accepted) or no more after it waited (declined, removed),
// it goes.
void settle_add_status(ChatState& chat, const std::vector<tag::ContactEntry>& contacts);

// The column's width.
inline constexpr float kContactsColumnWidth = 250;
// A chat row's height.
inline constexpr float kChatRowHeight = 34;

void contacts_column(GuiApp& app, std::vector<ChatAction>& actions);

}  // namespace nilvo::gui::views
