#pragma once
// The status lines under a running or failed transfer: the relay note, the progress bar with
// byte and chunk counts, rate, time remaining and elapsed, the likely bottleneck, one row per
// network path, the fan-out receivers and the error of a failed session. A pure model
// (status_lines_model: what to show, from copies) and a thin draw (status_progress_lines).

#include "agent/progress/transfer_progress.hpp"
#include "gui/app/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui {

// M:SS below an hour, H:MM:SS from one hour on; "—" without an estimate (infinite or NaN).
// Negative seconds read as 0, whole seconds truncated, beyond u64 saturating.
std::string duration_text(double seconds);
// What tells one fan-out receiver from another: its sub-room after the last '#' (the lobby's
// code comes before it, the same for every receiver), the whole text when it has none.
std::string receiver_name(std::string_view room);

// What the view reads, copied: the record's fields under its lock, the counters of the progress
// record, the shell's rate and start time.
struct StatusInputs {
  std::uint8_t phase = 0;
  std::string status_line;
  bool relay_limited = false;
  std::vector<agent::PathRate> path_rates;
  std::vector<agent::FanoutReceiver> receivers;
  const agent::TransferProgress* progress = nullptr;  // none: no counters
  double current_rate = 0;
  double elapsed_seconds = 0;
  bool sending = false;       // this side sends
  bool allow_fanout = false;  // the setting
  // A send between two receivers: how the last one's session ended (good: it took everything).
  std::string session_end;
  bool session_end_good = false;
  // A receive waiting for its sender (TransferState's instants), at `now`.
  std::optional<runtime::SteadyTime> peer_wait_until;
  std::optional<runtime::SteadyTime> waiting_since;
  std::optional<runtime::SteadyTime> sender_gone_since;
  runtime::SteadyTime now{};
  // A receive whose file began with part of it already here: that part, in percent.
  std::optional<int> resumed_percent;
};

// How long a receive waits for its sender before the lines say that none is there yet.
inline constexpr std::chrono::seconds kNoSenderHintAfter{4};

struct StatusLine {
  enum class Kind : std::uint8_t {
    RelayNote,      // amber text with the hover text in `tip`
    Bar,            // a bar of `fraction`, `width` points wide
    Text,           // a label
    Dim,            // a dimmed label
    Space,          // `width` points of vertical space
    Separator,
    Heading,        // emphasized
    PathRow,        // dimmed "  name" beside the rate in `tip`
    ReceiverRow,    // "#tag", SAS code, optional "(via relay)", bar and rate, "idle" or "✓ done"
    Error,          // red text
    Reconnecting,   // amber text: the link was lost and the session tries again
    Outcome,        // how the last receiver's session ended: green when it took everything
    Waiting,        // dimmed, wrapped: what the session waits for
  };
  Kind kind = Kind::Text;
  std::string text;
  std::string tip;
  float fraction = 0;
  float width = 0;
  std::string sas;       // ReceiverRow
  bool relayed = false;  // ReceiverRow
  bool idle = false;     // ReceiverRow: no bar, "idle"
  bool done = false;     // ReceiverRow: "✓ done" in place of the bar
  bool good = false;     // Outcome
  bool ticking = false;  // the text counts time: drawn again each second
};

std::vector<StatusLine> status_lines_model(const StatusInputs& in);

// The inputs of the record now (one short lock of TransferShared).
StatusInputs status_inputs(GuiApp& app, runtime::SteadyTime now);

// Draws the lines of the current frame; only reads.
void status_progress_lines(GuiApp& app, runtime::SteadyTime now);

}  // namespace nilvo::gui
