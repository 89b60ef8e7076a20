#pragma once
// The send and receive tabs' page under the action bar, every frame top to bottom: the notices
// (with their dismiss button), then either the conflict with a session of the other tab (a card
// with Disconnect, Keep and Open activity; a one-line strip once the user kept it) and nothing
// more, or the send-target choice (a code or a @tag, when the user holds a tag), the pending
// incoming offers and the accepted-offer notice (receive tab), the code-length hint, the form,
// and under it the receiver's file list and the status lines of the running or failed session.
// A pure model (transfer_page_model) and a thin draw (transfer_page).

#include "gui/app/record.hpp"
#include "gui/app/send_notices.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

inline constexpr toolkit::Rgba kCodeHintColour{200, 140, 0, 255};
inline constexpr toolkit::Rgba kDisconnectFill{196, 43, 28, 255};

struct TransferPageModel {
  enum class Conflict : std::uint8_t { None, Card, Strip };
  Conflict conflict = Conflict::None;
  std::string conflict_title;               // Card
  std::string strip_text;                   // Strip
  std::optional<std::string> strip_progress;  // Strip: "42 %  ·  1.0 MB/s" once there is a total
  bool target_toggle = false;               // the send tab with a tag to send from
  bool target_enabled = false;              // ... not while a session runs
  bool tag_target = false;                  // the form's first row targets a tag
  std::optional<std::string> code_hint;     // "Code needs ≥ 26 characters." for 1..25 bytes
  enum class Bottom : std::uint8_t { Nothing, Status, FilesAndStatus, Files };
  Bottom bottom = Bottom::Nothing;
  // A receive that ended holding every file the sender offered: the word that it is done (what
  // and where), in green under its rows; the user's own tag offer, delivered: what it delivered
  // and to whom.
  std::optional<std::string> done_line;
};

// Under the form: the files and the status lines while a session runs (receive tab: files too)
// and while it reconnects (phase 1 with a status line, the rows of the lost link kept), the
// status lines of a failed one on its own tab, the rows of an ended receive (with the word that
// it is done when every file was saved), nothing otherwise.
TransferPageModel transfer_page_model(GuiApp& app, bool busy, std::uint8_t phase);

// The conflict card's Disconnect: the queue stops and is emptied, the session ends.
void disconnect_from_conflict(GuiApp& app);
// "Open activity": the activity page opens over the tab.
void open_activity(GuiApp& app);

void transfer_page(GuiApp& app, bool busy);

// The notices panel: a Dismiss button that empties notice_list, the other notices under
// "Notices", then those of items left out under "Some items weren't transferred:", one line per
// notice ("• " and the text); nothing while the list is empty.
void notices_panel(GuiApp& app);
// What stands at the top of every transfer tab (Send, Receive, Cloud, Connections): the
// update-required notice, then the notices panel.
void tab_notices(GuiApp& app);

}  // namespace nilvo::gui
