/*
 * Keeps one shared end time under a mutex, cuts single waits down to what is left of it, and
 * converts a rate cap.
 */
#include "agent/base/conn_config.hpp"

#include "runtime/clock.hpp"

#include <algorithm>
#include <limits>

namespace nilvo::agent {

void PeerWaitWindow::open(Clock::time_point end) {
  std::lock_guard lock(mutex_);
  if (!end_) end_ = end;
}

void PeerWaitWindow::peer_met() {
  std::lock_guard lock(mutex_);
  end_.reset();
}

std::optional<PeerWaitWindow::Clock::time_point> PeerWaitWindow::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

std::chrono::milliseconds bounded_peer_wait(std::chrono::milliseconds wait, const PeerWaitWindow* window) {
  if (!window) return wait;
  const auto end = window->end();
  if (!end) return wait;
  // Rounding up turns 0.4 ms left into 1 ms, so 0 means the end is reached. The clamp needs `wait`
  // to be at least 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - runtime::now());
  return std::clamp(left, std::chrono::milliseconds(0), wait);
}

std::uint64_t bandwidth_cap_from_mbps(std::uint64_t mbps) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before multiplying, since the product would wrap; 8 Mbit/s gives 1,000,000.
  if (mbps > kMax / 1'000'000) return kMax;
  return mbps * 1'000'000 / 8;
}

}  // namespace nilvo::agent
