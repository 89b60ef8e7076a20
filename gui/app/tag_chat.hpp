#pragma once
// The chat page's and the Send page's requests to the tag service, on the window's thread:
// contact actions, sending a message (shown at once under a "tmp-" id until the service gives
// its own), deleting a message for both sides, switching receiving by tag, and the Send page's
// tag lookup 400 ms after the last keystroke. Each starts its tag task and returns; the answers
// come through the results channel (tag_ui.hpp) and the chat-events step.

#include "runtime/clock.hpp"
#include "gui/app/tag_ui.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui {

struct GuiApp;

inline constexpr std::chrono::milliseconds kTagLookupPause{400};
inline constexpr std::chrono::milliseconds kTagLookupRecheck{60};
inline constexpr std::string_view kLocalIdPrefix = "tmp-";

// Starts the contact action for `tag`. False without tasks, an account or a tag.
bool contact_action(GuiApp& app, ContactVerb verb, const std::string& tag);

// Appends the message to the chat (pending, under the next "tmp-" id, sent now) and starts its
// send; the local id, or none when nothing was sent (blank text, no chat, no tasks).
std::optional<std::string> send_chat_message(GuiApp& app, const std::string& chat, std::string text);

// Removes the message from the chat here and starts its deletion at the service (a failure
// says so and loads the newest page again). False for a message not yet accepted ("tmp-").
bool delete_message_for_both(GuiApp& app, const std::string& chat, const std::string& id);

// The settings switch "Receive files by @tag": the flag at once, and the service told when a
// tag is claimed (receiving off stops the live inbox first).
void set_tag_enabled(GuiApp& app, bool enabled);

// The Send page's lookup rule, each frame: `edited_at` is the last edit of the target field.
// Within the pause it returns the repaint delay; after it the edit is taken (edited_at cleared)
// and a valid tag is looked up. Text that is no tag starts nothing and keeps the last answer.
std::optional<std::chrono::milliseconds> tag_lookup_step(GuiApp& app, std::string_view input,
                                                         std::optional<runtime::SteadyTime>& edited_at,
                                                         runtime::SteadyTime now);

}  // namespace nilvo::gui
