#include "agent/progress/bandwidth_throttle.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nilvo::agent {

void set_bandwidth_limit(TransferProgress& p, std::uint64_t bytes_per_sec) {
  std::lock_guard lock(p.throttle_mutex);
  if (bytes_per_sec == 0) {
    p.throttle.reset();
    return;
  }
  const double rate = static_cast<double>(bytes_per_sec);
  p.throttle = TokenBucket{rate, rate, runtime::now()};
}

double bandwidth_limit(const TransferProgress& p) {
  std::lock_guard lock(p.throttle_mutex);
  return p.throttle ? p.throttle->rate : 0.0;
}

void throttle_restart(TransferProgress& p, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(p.throttle_mutex);
  if (!p.throttle) return;
  p.throttle->tokens = 0;
  p.throttle->last = now;
}

std::uint64_t mbps_to_bytes_per_sec(double mbps) {
  if (std::isnan(mbps) || mbps <= 0) return 0;
  const double v = mbps * 125'000.0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::chrono::nanoseconds throttle_try_acquire(TransferProgress& p, std::uint64_t n,
                                              std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(p.throttle_mutex);
  if (!p.throttle) return std::chrono::nanoseconds{0};
  TokenBucket& b = *p.throttle;
  double elapsed = 0;
  if (now > b.last) elapsed = std::chrono::duration<double>(now - b.last).count();
  const double need = static_cast<double>(n);
  const double capacity = std::max(b.rate, need);
  b.tokens = std::min(b.tokens + elapsed * b.rate, capacity);
  b.last = std::max(now, b.last);
  if (b.tokens >= need) {
    b.tokens -= need;
    return std::chrono::nanoseconds{0};
  }
  const double wait_s = (need - b.tokens) / b.rate;
  // At least one nanosecond so the caller really waits; capped to keep the cast defined.
  const double ns = std::clamp(std::ceil(wait_s * 1e9), 1.0, 1e15);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(ns)};
}

boost::asio::awaitable<void> throttle_acquire(TransferProgress& p, std::uint64_t n) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto wait = throttle_try_acquire(p, n, runtime::now());
    if (wait.count() == 0) co_return;
    runtime::Timer timer(ex, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace nilvo::agent
