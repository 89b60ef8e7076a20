/*
 * Learns from finished waits whether short ones tend to follow a given pattern, whether polls get
 * served, and whether the thread has to queue for its processor. When wait_ended() returns true, a
 * measuring window is over and window_ended() takes a fresh run-delay reading, which
 * ThreadRunDelay gets from the kernel.
 */
#include "transport/quic/idle_spin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace nilvo::transport::quic {

IdleSpin::IdleSpin(std::optional<std::chrono::nanoseconds> run_delay, clock::time_point now)
    : known_(run_delay.has_value()), window_start_(now), window_delay_(run_delay.value_or(std::chrono::nanoseconds{0})) {}

namespace {
// One step of a 2-bit saturating count.
void count(std::uint8_t& c, bool up, std::uint8_t top) {
  // Stopping at both ends lets one odd outcome move a settled count by a single step: with top 3,
  // from 3 to 2.
  if (up && c < top) ++c;
  if (!up && c > 0) --c;
}
}  // namespace

bool IdleSpin::wait_ended(std::chrono::nanoseconds waited, clock::time_point now) {
  const bool short_wait = waited <= kLimit;
  // Counted before history_ takes this wait in, so the outcome is credited to the pattern that
  // preceded it.
  count(next_short_[pattern()], short_wait, kSurely);
  history_ = static_cast<std::uint8_t>((history_ << 1) | (short_wait ? 1u : 0u));
  if (unpolled_waits_ < kProbeAfter) ++unpolled_waits_;
  ++window_waits_;
  return known_ && now - window_start_ >= kWindow;
}

void IdleSpin::poll_ended(bool served) {
  count(served_, served, kSurely);
  unpolled_waits_ = 0;
}

void IdleSpin::window_ended(std::optional<std::chrono::nanoseconds> run_delay, clock::time_point now) {
  if (!run_delay) {
    // After a failed reading, wait_ended() no longer asks for another.
    known_ = false;
    return;
  }
  // Readings are running totals, so the window's share is the difference from the last one.
  const auto delay = *run_delay - window_delay_;
  if (window_waits_ > 0) {
    // Compares the average delay per wait without dividing: 10 waits need more than 10 times
    // kSharedDelay.
    if (delay > kSharedDelay * window_waits_) {
      shared_ = true;
      calm_windows_ = 0;
    } else if (shared_) {
      // One bad window sets shared_, but clearing it takes kCalmWindows calm ones in a row; any
      // other window restarts the count.
      calm_windows_ = delay <= kCalmDelay * window_waits_ ? calm_windows_ + 1 : 0;
      if (calm_windows_ >= kCalmWindows) {
        shared_ = false;
        calm_windows_ = 0;
      }
    }
  }
  window_start_ = now;
  window_delay_ = *run_delay;
  window_waits_ = 0;
}

// The path resolves to the thread that opens it, so construct this on the thread to be measured.
ThreadRunDelay::ThreadRunDelay() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}

std::optional<std::chrono::nanoseconds> ThreadRunDelay::read() const {
  if (!fd_) return std::nullopt;
  // "<time on a processor> <time runnable but waiting> <timeslices>", in nanoseconds.
  char buf[96];
  // Reading at offset 0 gets current figures through the same descriptor each time.
  const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  const auto gap = text.find(' ');
  if (gap == std::string_view::npos) return std::nullopt;
  // Skips the first field: "500 1200 7" gives 1200.
  text.remove_prefix(gap + 1);
  unsigned long long delay = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), delay);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<long long>(delay)};
}

}  // namespace nilvo::transport::quic
