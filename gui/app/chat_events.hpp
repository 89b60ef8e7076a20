#pragma once
// Chat events and notifications in the frame: the six chat queues the tag poll filled earlier
// in the frame are taken whole and applied to the chat state (new and deleted messages, the
// outcome of sends, pages of older history, failed deletions and contact actions), and the
// events that only notify raise their cards. Beside them: the unseen-offer count clears while
// the receive tab shows, the chat state resets when no account is signed in, the contact list
// is refreshed while the contacts page is open, the settings are saved when they changed, and
// incoming connection requests notify while the window is in the background.

#include "gui/app/tag_ui.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace nilvo::gui {

struct GuiApp;
struct Frame;

inline constexpr std::chrono::seconds kContactRefreshAge{15};
// A notification shows at most this many characters of a message.
inline constexpr std::size_t kNotifyBodyChars = 80;
// A history page this long says older history may exist.
inline constexpr std::size_t kHistoryPageSize = 50;

// The message text as a notification body: whole up to kNotifyBodyChars characters (code
// points, not bytes), else that many followed by "…".
std::string notify_body(std::string_view text);

// The one-line summary of an offer event: up to three file names joined by ", " (", …" when
// there are more), then, for a non-zero total, two spaces and the size in decimal units in
// parentheses ("(1.5 MB)"; bytes under 1000 as "(999 B)"). An offer of a non-zero total whose
// list names no file (the hub could not read it) says "(file list unreadable)" in the names' place.
std::string offer_summary(const signal::TagEvent& offer);
// A byte count in decimal units, whatever unit setting the user chose: under 1000 "999 B",
// else divided by 1000 while it is 1000 or more, at most four times, with one decimal ("1.5 MB";
// 1000 TB and more stay in TB).
std::string decimal_size_text(std::uint64_t bytes);
// No file of the offer has a name: its list was not readable where it was stored.
bool offer_list_unreadable(const signal::TagEvent& offer);

// One history page merged into a thread under the chat's preferences (cleared history and
// locally deleted messages stay out; the page goes in front of what the thread held).
void merge_history_page(ChatThread& thread, const tag::ChatPref& pref, const std::vector<tag::ChatMessage>& page);

// Starts a contact refresh unless no account is signed in, the service has no tags, the last
// answer is younger than `max_age`, or one is running.
void refresh_contacts(GuiApp& app, runtime::SteadyTime now, std::chrono::seconds max_age);
// The stored pins as (tag, pin), the most recently verified first; empty when the file is
// missing or cannot be read. refresh_contacts puts them in pin_list as a refresh starts.
std::vector<std::pair<std::string, tag::Pin>> load_pin_list();
// Reads the pins file again into pin_list: on the blocking pool, the list coming back through
// the tag results channel (a list read for a signed-out account is dropped with its
// generation); in place without a runtime.
void reload_pin_list(GuiApp& app);

// Step 17.
void chat_events_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
