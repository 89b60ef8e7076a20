#pragma once
// The activity page (overlay_activity): what runs or has just ended, in cards: the user's own
// tag offer while it waits, the running session (direction, peer or code, route, how long it
// runs, its status line and file, the status lines, and its files with their state), the other
// families' running transfers (ActivitySection slots in the record: cloud, storage), and the
// last session's outcome until it is dismissed; otherwise an empty state whose button leads to
// the send page. A pure model (activity_model) and a thin draw (activity_page).

#include "gui/app/record.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nilvo::gui {

inline constexpr float kActivityFilesMaxHeight = 180;

struct ActivityModel {
  bool repaint = false;  // something runs: draw again in 150 ms
  std::optional<std::string> offer_line;  // the waiting own offer
  bool session_card = false;
  bool finished_card = false;
  bool empty_state = false;
  std::string title;
  // The last session's result: how it ended, its files, bytes and duration.
  std::string finished_title;
  bool finished_good = false;
  std::optional<std::string> stop_label;  // while busy
  std::optional<std::string> peer_line;   // "Sending to @…" / "Receiving from @…"
  std::optional<std::string> code;        // no tag peer: the code, with Copy
  std::string route;
  std::optional<std::string> started_ago;
  std::string status_line;
  std::string current_file;
  std::vector<std::pair<std::string, std::string>> files;  // name, state
};

// `peer_tag`: the running session's tag peer; `sections_active`: another family's card shows.
ActivityModel activity_model(GuiApp& app, runtime::SteadyTime now, const std::optional<std::string>& peer_tag,
                             bool sections_active);

// The finished card's Dismiss: the session state goes back to idle (phase 0, no status line, no
// role, no tag peer); the rows and the progress record stay.
void dismiss_finished_session(GuiApp& app);

void activity_page(GuiApp& app);

}  // namespace nilvo::gui
