/*
 * Decides whether a failed attempt is retried and after what wait; the random value is passed in,
 * so equal inputs give equal delays.
 */
#include "agent/runner/retry_policy.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace nilvo::agent {

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                      std::uint64_t r) {
  // Attempts 0 and 1 both wait the base delay; the bound of 20 keeps the shift below 64 bits.
  const std::uint32_t n = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
  const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(policy.base_delay.count(), 0));
  const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(policy.max_delay.count(), 0));
  const std::uint64_t factor = std::uint64_t{1} << n;
  // Tested by division first, since a wrapped product could slip under the cap as a short delay.
  std::uint64_t d = base > std::numeric_limits<std::uint64_t>::max() / factor
                        ? std::numeric_limits<std::uint64_t>::max()
                        : base * factor;
  d = std::min(d, cap);
  if (d > 0) {
    const std::uint64_t half = d / 2;
    // Base 1000, cap 20000, attempt 6: 32000 is capped to 20000, giving 10000 to 20000.
    d = half + r % (half + 1);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(d));
}

std::optional<std::chrono::milliseconds> retry_decision(const RetryPolicy& policy,
                                                        core::FailureClass failed,
                                                        std::uint32_t attempt,
                                                        std::chrono::steady_clock::duration outage,
                                                        std::uint64_t r) {
  if (!core::is_transient(failed)) return std::nullopt;
  // With a limit of 12, attempt 11 is the last to get a delay.
  if (policy.max_attempts != 0 && attempt >= policy.max_attempts) return std::nullopt;
  if (policy.budget.count() != 0 && outage >= policy.budget) return std::nullopt;
  return backoff_delay(policy, attempt, r);
}

std::uint64_t jitter_random() {
  // One generator per thread, so calls need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace nilvo::agent
