/*
 * Counts failures per key and turns them into growing lock times, with one mutex around the table.
 * Time is passed in by the caller, and old entries are removed only when a new key needs room or
 * the same key fails again.
 */
#include "signal-server/failure_backoff.hpp"

#include <algorithm>
#include <vector>

namespace nilvo::signal_server {

// Expects lock_ to be held by the caller.
void FailureBackoff::prune(Clock::time_point now) {
  std::erase_if(map_, [&](const auto& kv) {
    return now >= kv.second.locked_until && now - kv.second.last_failure >= policy_.forget_after;
  });
  if (map_.size() < policy_.max_keys) return;
  // Still full: the keys whose last failure is oldest go, half of the table at once.
  std::vector<Clock::time_point> ages;
  ages.reserve(map_.size());
  for (const auto& [key, e] : map_) ages.push_back(e.last_failure);
  auto middle = ages.begin() + static_cast<std::ptrdiff_t>(ages.size() / 2);
  std::nth_element(ages.begin(), middle, ages.end());
  const auto cut = *middle;
  // Keys that share the cut time go too. With last failures at 1, 2, 3 and 4 the cut is 3, so
  // three keys go.
  std::erase_if(map_, [&](const auto& kv) { return kv.second.last_failure <= cut; });
}

FailureBackoff::Clock::duration FailureBackoff::locked_for(std::string_view key, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto it = map_.find(std::string(key));
  if (it == map_.end() || now >= it->second.locked_until) return Clock::duration::zero();
  return it->second.locked_until - now;
}

FailureBackoff::Clock::duration FailureBackoff::fail(std::string_view key, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto it = map_.find(std::string(key));
  if (it != map_.end() && now >= it->second.locked_until && now - it->second.last_failure >= policy_.forget_after) {
    it->second = Entry{};
  }
  if (it == map_.end()) {
    prune(now);
    it = map_.try_emplace(std::string(key)).first;
  }
  Entry& e = it->second;
  ++e.failures;
  e.last_failure = now;
  if (e.failures <= policy_.free_failures) return Clock::duration::zero();
  auto delay = policy_.first_delay;
  // With 5 free failures and a first delay of 1 s, the 8th failure starts at n = 3 and doubles
  // twice, to 4 s. Stopping at max_delay also keeps a large count from overflowing the duration.
  for (std::uint32_t n = e.failures - policy_.free_failures; n > 1 && delay < policy_.max_delay; --n) delay *= 2;
  delay = std::min(delay, policy_.max_delay);
  // A failure during a lock can extend it but never shorten it.
  e.locked_until = std::max(e.locked_until, now + delay);
  return e.locked_until - now;
}

void FailureBackoff::clear(std::string_view key) {
  std::lock_guard guard(lock_);
  map_.erase(std::string(key));
}

std::uint32_t FailureBackoff::failures(std::string_view key) {
  std::lock_guard guard(lock_);
  auto it = map_.find(std::string(key));
  return it == map_.end() ? 0 : it->second.failures;
}

std::size_t FailureBackoff::keys() {
  std::lock_guard guard(lock_);
  return map_.size();
}

std::int64_t FailureBackoff::retry_after_seconds(Clock::duration wait) {
  auto s = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return std::max<std::int64_t>(s, 1);
}

}  // namespace nilvo::signal_server
