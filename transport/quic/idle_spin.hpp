#pragma once
// How an engine I/O thread waits for its next packet.
//
// A request and its answer between two programs on one machine cross the link in tens of
// microseconds, and the peer's answer to a small file's message comes within a few hundred.
// A thread that sleeps in the reactor for each of them pays a wake-up twice per crossing: the
// peer's send must wake this thread's processor (in a virtual machine, a halted processor costs
// the sender some 20 µs in its send call), and this thread runs only after that processor is
// back. A thread that keeps polling for a short while instead is found running, and answers at
// once.
//
// The thread polls for at most kLimit after its last handler when its recent waits were short
// (the traffic is a ping-pong that polling serves) and the waits that followed the same run of
// short and long waits before were mostly short. While the machine's processors are shared it
// polls only as long as its polls are served. Beside other programs' work the answer comes while
// the thread polls, and a thread that sleeps instead waits behind that work for each wake-up (a
// folder of small files beside a busy loop per processor took a fifth longer so). Where the
// answer comes from a thread that needs this thread's processor (one processor for both peers)
// every poll runs out and holds the answer back by its whole length; the thread then sleeps, and
// polls once every kProbeAfter waits to learn whether its polls are served again. Whether the
// processors are shared is read from the time this thread spent runnable but not running (its
// run-queue delay) per wait: on a free machine a wake-up finds a processor within a few
// microseconds; on a busy one it waits tens to hundreds.

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/unique_fd.hpp"

namespace nilvo::transport::quic {

class IdleSpin {
 public:
  using clock = std::chrono::steady_clock;
  // The longest an idle thread polls before it sleeps.
  static constexpr std::chrono::microseconds kLimit{200};
  // Of the last 8 waits, how many must have ended within kLimit for the thread to poll. A thread
  // with a long wait every few (a receiver that syncs each file to a disk) sleeps: its polls
  // would mostly run out.
  static constexpr int kShortOfEight = 7;
  // How many of the last waits, short or long, make the pattern that tells what the next wait
  // will be. A receiver that syncs each file to a disk waits long once a file, at the same place
  // among its short waits (and its peer waits long for the answer that follows the sync): past
  // such a pattern the thread sleeps at once instead of polling through the whole kLimit for
  // nothing, and it still polls for the short waits around it.
  static constexpr int kPatternBits = 6;
  // How often the run-queue delay is read; the mean delay per wait above which the processors
  // count as shared, and at or below which, for kCalmWindows windows in a row, they count as
  // free again. On a busy machine a window now and then finds processors free; one such window
  // does not end the sharing.
  static constexpr std::chrono::milliseconds kWindow{4};
  static constexpr std::chrono::microseconds kSharedDelay{20};
  static constexpr std::chrono::microseconds kCalmDelay{5};
  static constexpr int kCalmWindows = 2;
  // While the processors are shared and the last polls mostly ran out: how many waits without a
  // poll before the thread polls once more.
  static constexpr std::uint32_t kProbeAfter = 32;

  // `run_delay`: the thread's total run-queue delay so far (ThreadRunDelay::read); without it
  // the thread never polls.
  IdleSpin(std::optional<std::chrono::nanoseconds> run_delay, clock::time_point now);

  // Whether the thread, going idle now, polls before it sleeps.
  bool should_spin() const {
    return known_ && std::popcount(history_) >= kShortOfEight && next_short_[pattern()] >= kLikely &&
           (!shared_ || served_ >= kLikely || unpolled_waits_ >= kProbeAfter);
  }
  // The thread polled before its last wait: `served` when a handler came within kLimit, false
  // when the poll ran out.
  void poll_ended(bool served);
  // A wait that began when the thread went idle ended at `now`, after `waited`. True when a
  // window is complete: the caller then reads the run-queue delay for window_ended.
  bool wait_ended(std::chrono::nanoseconds waited, clock::time_point now);
  void window_ended(std::optional<std::chrono::nanoseconds> run_delay, clock::time_point now);
  // Whether the last window found the processors shared.
  bool shared() const { return shared_; }

 private:
  // The 2-bit counts below: kSurely at the top, kLikely and above say "likely".
  static constexpr std::uint8_t kSurely = 3;
  static constexpr std::uint8_t kLikely = 2;
  std::size_t pattern() const { return history_ & ((1u << kPatternBits) - 1); }

  std::uint8_t history_ = 0xff;  // bit set: that wait ended within kLimit
  // For each pattern of the last kPatternBits waits, how the waits that followed it ended (up one
  // for each short wait, down one for each long one).
  std::array<std::uint8_t, std::size_t{1} << kPatternBits> next_short_ = [] {
    std::array<std::uint8_t, std::size_t{1} << kPatternBits> all{};
    all.fill(kSurely);
    return all;
  }();
  // A 2-bit count of how the thread's polls ended, up one for each served and down one for each
  // that ran out, and the waits since its last poll.
  std::uint8_t served_ = kSurely;
  std::uint32_t unpolled_waits_ = 0;
  bool known_ = false;
  bool shared_ = false;
  int calm_windows_ = 0;
  clock::time_point window_start_;
  std::chrono::nanoseconds window_delay_{0};
  std::uint32_t window_waits_ = 0;
};

// The calling thread's run-queue delay, read from its schedstat file (Linux). The object
// belongs to the thread that made it.
class ThreadRunDelay {
 public:
  ThreadRunDelay();
  // The thread's total time runnable but not running; nullopt when the system does not tell.
  std::optional<std::chrono::nanoseconds> read() const;

 private:
  platform::UniqueFd fd_;
};

}  // namespace nilvo::transport::quic
