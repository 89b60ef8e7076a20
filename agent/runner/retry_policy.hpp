#pragma once
// The reconnect rule shared by the sending and receiving runners: only transient failure
// classes (16 to 25) are retried; the back-off doubles from the base delay up to the cap with
// a random jitter between half and all of it; attempts and the outage time are bounded.

#include "core/classify.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace nilvo::agent {

struct RetryPolicy {
  std::chrono::milliseconds base_delay{1000};
  std::chrono::milliseconds max_delay{20000};
  std::chrono::milliseconds budget{0};  // 0: none
  std::uint32_t max_attempts = 12;      // 0: no limit
  bool operator==(const RetryPolicy&) const = default;
};

// What the transfer commands pass, and what a mobile (resumable) peer switches it to.
inline constexpr RetryPolicy kCommandRetryPolicy{};
inline constexpr RetryPolicy kMobileRetryPolicy{std::chrono::milliseconds(1000),
                                                std::chrono::milliseconds(20000),
                                                std::chrono::milliseconds(900000), 200};

// The capped back-off d = min(max, base * 2^min(attempt - 1, 20)) in milliseconds, then
// d/2 + r mod (d/2 + 1) for d > 0 (`r` a uniform 64-bit value).
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                      std::uint64_t r);

// The delay before the next attempt, or nullopt to give up: a failure of a class that is not
// transient, the attempt count reached, or the outage older than the budget.
std::optional<std::chrono::milliseconds> retry_decision(const RetryPolicy& policy,
                                                        core::FailureClass failed,
                                                        std::uint32_t attempt,
                                                        std::chrono::steady_clock::duration outage,
                                                        std::uint64_t r);

// A uniform 64-bit value from this thread's generator.
std::uint64_t jitter_random();

}  // namespace nilvo::agent
