/*
 * Turns byte counts into progress text for the terminal and JSON events for programs. Single
 * uploads and downloads push their counts into a ProgressPrinter or a ByteMeter, which stay silent
 * until the whole percent changes. A transfer is polled instead: a coroutine ticks a ProgressMeter
 * on the shared record. Both paths build their text with format_progress_line and draw it with
 * draw_status_line. The caller keeps the task that start_progress_reporter returns and hands it to
 * stop_progress_reporter, which is what ends the polling.
 */
#include "cli/progress_reporter.hpp"
#include "core/format_bytes.hpp"

#include "agent/base/deadline.hpp"
#include "agent/progress/bottleneck.hpp"
#include "cli/console.hpp"
#include "cli/file_selection.hpp"
#include "cli/json_lines.hpp"
#include "cli/sanitize.hpp"
#include "cli/transfer_events.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <iterator>
#include <limits>
#include <unistd.h>

#include <fmt/format.h>

namespace nilvo::cli {

namespace asio = boost::asio;

namespace {

// A double truncated to u64: negative and NaN give 0, beyond the range the largest value.
std::uint64_t truncate_u64(double secs) {
  // Written as a negated test so that NaN, for which `secs > 0` is false, also returns here and
  // never reaches the cast.
  if (!(secs > 0)) return 0;
  // As a double this literal is 2^64, so a value that passes fits the cast below.
  if (secs >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(secs);
}

std::string eta_text(double secs) {
  if (!std::isfinite(secs)) return "—";
  const std::uint64_t s = truncate_u64(secs);
  // 3725 s gives 1, 125 / 60 = 2 and 5, so "1:02:05"; 75.9 s gives "1:15".
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// In 128 bits: done × 100 must not wrap for counts beyond 2^57 bytes.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  __extension__ using Wide = unsigned __int128;
  return static_cast<std::uint64_t>(static_cast<Wide>(done) * 100 / total);
}

// Replaces `last` by the percent of (done, total); true when a line is due: the percent changed
// or the operation is complete.
bool percent_due(std::atomic<std::uint64_t>& last, std::uint64_t done, std::uint64_t total) {
  // The cell starts at the largest u64, so the first call is due even at 0%. Of 1000 bytes, 10 and
  // then 19 are both 1%, and the second is not due; 20 is.
  const std::uint64_t old = last.exchange(percent_of(done, total));
  // A total of 0 with nothing done counts as complete, so it is due on each call.
  return done == total || old != percent_of(done, total);
}

// Counts UTF-8 characters.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character; each other byte begins one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string format_progress_line(std::string_view label, std::uint64_t done, std::uint64_t total, double rate,
                                 std::optional<double> eta) {
  std::string line = fmt::format("{}: {:>3}% ({} / {}) · {}", label, percent_of(done, total), core::format_bytes(done),
                                 core::format_bytes(total), core::format_byte_rate(rate));
  if (eta) line += " · ETA " + eta_text(*eta);
  return line;
}

std::string format_meter_line(std::string_view title, std::uint64_t done, std::uint64_t total,
                              double rate, bool with_eta, double eta_secs) {
  // eta_secs is ignored without with_eta, so callers with no estimate pass 0.
  return format_progress_line(title, done, total, rate, with_eta ? std::optional<double>(eta_secs) : std::nullopt);
}

ProgressPrinter::ProgressPrinter(std::string label)
    : label_(std::move(label)), start_(runtime::now()) {}

std::optional<std::string> ProgressPrinter::line_for(std::uint64_t done, std::uint64_t total,
                                                     std::chrono::steady_clock::time_point now) {
  // The check also records the percent, so asking for a line uses up the change: a second call
  // with the same unfinished counts gets nothing.
  if (!percent_due(last_percent_, done, total)) return std::nullopt;
  // The floor of a microsecond keeps a count that arrives at the start instant from dividing by
  // zero.
  const double elapsed = std::max(std::chrono::duration<double>(now - start_).count(), 1e-6);
  const double rate = static_cast<double>(done) / elapsed;
  // total >= done keeps the unsigned subtraction from wrapping. Infinity is printed as "—". With
  // 25 of 100 MB done after 5 s the rate is 5 MB/s and the ETA 15 s.
  const double eta = total >= done && rate > 1.0 ? static_cast<double>(total - done) / rate
                                                 : std::numeric_limits<double>::infinity();
  return format_progress_line(label_, done, total, rate, eta);
}

void ProgressPrinter::update(std::uint64_t done, std::uint64_t total) {
  // The spaces cover the tail of the line drawn before, when that was up to five characters
  // longer.
  if (auto line = line_for(done, total, runtime::now())) draw_status_line("\r" + *line + "     ");
}

std::vector<std::string> display_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.push_back("@" + sanitize_for_terminal(t));
  return out;
}

std::string meter_file_name(std::string_view name) {
  const std::size_t n = char_count(name);
  if (n <= 32) return std::string(name);
  // One place of the 32 goes to the "…": a name of 40 characters skips 9 and keeps 31.
  std::size_t skip = n - 31;
  std::size_t i = 0;
  while (i < name.size() && skip > 0) {
    // Steps over a first byte and then its continuation bytes, so the cut never splits a UTF-8
    // character.
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return "…" + std::string(name.substr(i));
}

std::vector<nlohmann::json> file_events(agent::TransferProgress& p, bool all) {
  std::vector<nlohmann::json> out;
  for (auto& f : agent::progress_take_files_begun(p, all)) {
    nlohmann::json event{{"event", "file"}, {"name", std::move(f.name)}};
    if (f.saved_as) event["savedAs"] = std::move(*f.saved_as);
    out.push_back(std::move(event));
  }
  return out;
}

// The first rate sample spans the time since `start`, as last_sample begins there.
ProgressMeter::ProgressMeter(std::string title, bool sending, Clock::time_point start)
    : title(std::move(title)), sending(sending), started(start), last_sample(start) {}

std::optional<ProgressMeter::Tick> ProgressMeter::tick(agent::TransferProgress& p,
                                                       Clock::time_point now) {
  const std::uint64_t total_chunks = p.total_chunks.load();
  // Returns before file_events takes anything, so files begun by now are still there for a later
  // tick.
  if (total_chunks == 0) return std::nullopt;
  const std::uint64_t done_chunks = p.done_chunks.load();
  // Signed, so that the differences below can go negative and be clamped instead of wrapping.
  const auto bytes = static_cast<std::int64_t>(p.done_bytes.load());
  const auto total_bytes = static_cast<std::int64_t>(p.total_bytes.load());
  // The rate counts what crossed the link: bytes a resumed file already held do not.
  const auto moved = bytes - static_cast<std::int64_t>(std::min<std::uint64_t>(p.resumed_bytes.load(), p.done_bytes.load()));
  const double dt = std::chrono::duration<double>(now - last_sample).count();
  // Two ticks at one instant keep the old rate. last_bytes stays too, so the next sample counts
  // the bytes between.
  if (dt > 0) {
    const double sample = static_cast<double>(std::max<std::int64_t>(moved - last_bytes, 0)) / dt;
    last_bytes = moved;
    last_sample = now;
    // The first sample above 0 is taken whole, later ones are blended: at 10 MB/s a sample of 20
    // gives 0.3 × 20 + 0.7 × 10 = 13, and a stalled tick after that gives 9.1.
    rate = rate > 0 ? 0.3 * sample + 0.7 * rate : sample;
  }
  const std::string file = agent::progress_text(p);
  std::optional<std::string> label;
  if (auto b = agent::classify_bottleneck(p, rate, sending)) {
    label = std::string(agent::bottleneck_name(*b));
  }

  Tick t;
  t.files = file_events(p);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  nlohmann::json j;
  j["event"] = "progress";
  j["doneChunks"] = done_chunks;
  j["totalChunks"] = total_chunks;
  j["bytes"] = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
  j["totalBytes"] = static_cast<std::uint64_t>(std::max<std::int64_t>(total_bytes, 0));
  // JSON has no number for infinity or NaN.
  j["bytesPerSec"] = std::isfinite(rate) ? nlohmann::json(rate) : nlohmann::json(nullptr);
  j["elapsedMs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  j["file"] = file;
  j["bottleneck"] = label ? nlohmann::json(*label) : nlohmann::json(nullptr);
  t.progress = std::move(j);

  const auto done_u = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
  const auto total_u = static_cast<std::uint64_t>(std::max<std::int64_t>(total_bytes, 0));
  // What remains is counted from `bytes`, resumed part included, while the rate leaves that part
  // out: 50 of 100 MB done, 40 of them resumed, at 5 MB/s leaves 10 s. Without an estimate the ETA
  // is left off, where ProgressPrinter shows "—".
  const bool eta = total_bytes >= bytes && rate > 1;
  t.meter = format_meter_line(title, done_u, total_u, rate, eta,
                              eta ? static_cast<double>(total_bytes - bytes) / rate : 0);
  if (!file.empty()) t.meter += " · " + meter_file_name(file);
  if (label) t.meter += " · " + *label;
  return t;
}

std::optional<std::string> byte_meter_update(ByteMeterState& state, std::uint64_t done, std::uint64_t total,
                                             std::chrono::steady_clock::time_point now) {
  // Stored before the percent check, so readers of the cell also see counts that draw nothing.
  state.done_cell->store(done);
  if (!percent_due(state.last_percent, done, total)) return std::nullopt;
  // The rate is the average since the start, not the smoothed one of ProgressMeter.
  const double elapsed = std::max(std::chrono::duration<double>(now - state.started).count(), 0.000001);
  return format_meter_line(state.title, done, total, static_cast<double>(done) / elapsed, false, 0);
}

ByteMeter byte_meter(std::string title) {
  // The state holds an atomic and cannot be copied, so the callback shares it by pointer: copies
  // of the ByteMeter draw from one percent and one done count.
  auto state = std::make_shared<ByteMeterState>();
  state->title = std::move(title);
  state->started = runtime::now();
  ByteMeter m;
  m.done_cell = state->done_cell;
  m.started = state->started;
  m.update = [state](std::uint64_t done, std::uint64_t total) {
    if (auto text = byte_meter_update(*state, done, total, runtime::now())) {
      draw_status_line("\r" + *text + "     ");
    }
  };
  return m;
}

namespace {

asio::awaitable<void> reporter_loop(std::string title, agent::TransferProgressPtr progress, bool sending) {
  // The meter lives in the coroutine frame, which carries its smoothed rate from tick to tick.
  ProgressMeter meter(std::move(title), sending, runtime::now());
  for (;;) {
    // Sleeping first means that a transfer over within 200 ms draws no meter.
    co_await agent::sleep_for(std::chrono::milliseconds(200));
    auto t = meter.tick(*progress, runtime::now());
    if (!t) continue;
    if (json_mode()) {
      // Appended last, so a reader learns of a new file before the progress that names it.
      t->files.push_back(std::move(t->progress));
      emit_json_lines(t->files);
    } else {
      draw_status_line("\r" + t->meter + "     ");
    }
  }
}

}  // namespace

std::optional<runtime::Task<void>> start_progress_reporter(std::string title,
                                                          agent::TransferProgressPtr progress,
                                                          bool sending) {
  // Redrawing with "\r" only works on a terminal; JSON lines can go to a pipe or a file.
  if (!json_mode() && ::isatty(STDERR_FILENO) == 0) return std::nullopt;
  auto* rt = runtime::Runtime::global_if_any();
  if (rt == nullptr) return std::nullopt;
  return rt->spawn(reporter_loop(std::move(title), std::move(progress), sending));
}

void tell_files_begun(agent::TransferProgress& progress) {
  if (!json_mode()) return;
  // `true` because no later tick will come for a file still waiting for its path.
  emit_json_lines(file_events(progress, true));
}

void stop_progress_reporter(std::optional<runtime::Task<void>>& task) {
  // Takes the nullopt of a reporter that never started, and a second stop does nothing, since the
  // task is reset below.
  if (!task) return;
  // Aborted before the erase: a loop still running could draw the meter again.
  task->abort();
  clear_status_line();
  task.reset();
}

}  // namespace nilvo::cli
