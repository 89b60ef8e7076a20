#pragma once
// The progress reporter of a transfer: every 200 ms it samples the shared progress record and
// writes "file"/"progress" JSON lines (with --json) or redraws the one-line live meter on
// standard error.

#include "agent/progress/transfer_progress.hpp"
#include "runtime/task.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::cli {

// "{label}: {percent:>3}% ({done} / {total}) · {rate}/s[ · ETA {time}]": the percent is the
// integer quotient (0 for a total of 0, not capped); sizes step by 1024 from "B" to "PB" with
// one decimal above 1023 B; the time is "m:ss" or "h:mm:ss", "—" when not finite.
std::string format_progress_line(std::string_view label, std::uint64_t done, std::uint64_t total, double rate,
                                 std::optional<double> eta);
// The live meter's text: format_progress_line with the ETA only when `with_eta`.
std::string format_meter_line(std::string_view title, std::uint64_t done, std::uint64_t total,
                              double rate, bool with_eta, double eta_secs);

// The progress line of one upload or download: prints "\r", the line and five spaces on
// standard error when the whole percentage changed since the last print, and always when
// done equals total. Belongs to one transfer; updated from one task at a time.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(std::string label);
  void update(std::uint64_t done, std::uint64_t total);
  // What update would print at `now` (the line without "\r" and the spaces), for tests.
  std::optional<std::string> line_for(std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::time_point now);

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> last_percent_{std::numeric_limits<std::uint64_t>::max()};
};

// "@" and the tag made safe for the terminal, for each tag in order.
std::vector<std::string> display_tags(const std::vector<std::string>& tags);

// "…" and the last 31 characters of a name longer than 32 characters.
std::string meter_file_name(std::string_view name);

// A "file" event for each file begun since the last call (agent::progress_take_files_begun),
// with "savedAs", the path it is saved under below the destination folder, on a receiver; `all`
// also takes the latest file still waiting for its path.
std::vector<nlohmann::json> file_events(agent::TransferProgress& p, bool all = false);
// In JSON mode, writes those events: at the end of a transfer, for the files begun after the
// meter's last tick.
void tell_files_begun(agent::TransferProgress& progress);

// One reporter's sampling state: the rate sample before, the smoothed rate.
struct ProgressMeter {
  using Clock = std::chrono::steady_clock;
  ProgressMeter(std::string title, bool sending, Clock::time_point start);

  struct Tick {
    std::vector<nlohmann::json> files;   // a "file" event for each file begun since the last tick
    nlohmann::json progress;             // the "progress" event
    std::string meter;                   // the human meter text
  };
  // Nothing while the chunk total is 0.
  std::optional<Tick> tick(agent::TransferProgress& p, Clock::time_point now);

  std::string title;
  bool sending;
  Clock::time_point started;
  Clock::time_point last_sample;  // time of the previous rate sample
  std::int64_t last_bytes = 0;    // bytes moved at the previous rate sample
  double rate = 0;                // smoothed, bytes per second
};

// The byte meter of one upload or download: redraws the meter line on standard error when the
// whole percentage changes, and always at completion.
struct ByteMeterState {
  std::string title;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<std::uint64_t>> done_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> last_percent{std::numeric_limits<std::uint64_t>::max()};
};
// Stores `done`; returns the meter text to draw (without the "\r" and the trailing spaces), or
// nullopt when the percentage did not change and the operation is not complete.
std::optional<std::string> byte_meter_update(ByteMeterState& state, std::uint64_t done, std::uint64_t total,
                                             std::chrono::steady_clock::time_point now);
struct ByteMeter {
  std::function<void(std::uint64_t done, std::uint64_t total)> update;  // draws on standard error
  std::shared_ptr<std::atomic<std::uint64_t>> done_cell;               // the last done count
  std::chrono::steady_clock::time_point started;
};
ByteMeter byte_meter(std::string title);

// Started when standard error is a terminal or JSON mode is on; nullopt otherwise.
std::optional<runtime::Task<void>> start_progress_reporter(std::string title,
                                                          agent::TransferProgressPtr progress,
                                                          bool sending);
// Aborts the task and erases the meter line.
void stop_progress_reporter(std::optional<runtime::Task<void>>& task);

}  // namespace nilvo::cli
