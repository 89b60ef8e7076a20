#pragma once
// A guessing brake: failed attempts counted per key (a client address, a share token). The
// first `free_failures` failures cost nothing; every further one locks the key for a delay that
// doubles from `first_delay` up to `max_delay`, and while a key is locked every attempt under it
// is refused before it is looked at, a right one included. A key with no failure for
// `forget_after` starts again from nothing. Success may clear a key (`clear`) where the caller
// knows the failures were its own.
//
//   FailureBackoff brake({.free_failures = 5, .first_delay = 1s, .max_delay = 15min});
//   if (auto wait = brake.locked_for(key, now); wait.count() > 0) refuse(wait);
//   if (!right) brake.fail(key, now); else brake.clear(key);

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nilvo::signal_server {

class FailureBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  struct Policy {
    std::uint32_t free_failures = 5;
    Clock::duration first_delay = std::chrono::seconds(1);
    Clock::duration max_delay = std::chrono::minutes(15);
    Clock::duration forget_after = std::chrono::hours(1);
    std::size_t max_keys = 100000;  // past this, keys quiet longest go first
  };

  explicit FailureBackoff(Policy policy) : policy_(policy) {}

  // How long `key` stays locked from `now`; zero when it is open.
  Clock::duration locked_for(std::string_view key, Clock::time_point now);
  // Counts one failure under `key`; the lock it starts (zero while failures are still free).
  Clock::duration fail(std::string_view key, Clock::time_point now);
  // Forgets `key`'s failures.
  void clear(std::string_view key);
  // Failures counted under `key`.
  std::uint32_t failures(std::string_view key);
  std::size_t keys();

  // Whole seconds of a wait, rounded up (a Retry-After value; at least 1).
  static std::int64_t retry_after_seconds(Clock::duration wait);

 private:
  struct Entry {
    std::uint32_t failures = 0;
    Clock::time_point last_failure;
    Clock::time_point locked_until;
  };
  void prune(Clock::time_point now);

  Policy policy_;
  std::mutex lock_;
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace nilvo::signal_server
