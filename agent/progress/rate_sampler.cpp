#include "agent/progress/rate_sampler.hpp"

namespace nilvo::agent {

void RateSampler::reset(std::chrono::steady_clock::time_point now) {
  last_bytes = 0;
  rate = 0;
  last_at = now;
}

void RateSampler::restart(std::uint64_t bytes, std::chrono::steady_clock::time_point now) {
  last_bytes = bytes;
  rate = 0;
  last_at = now;
}

double RateSampler::sample(std::uint64_t bytes, std::chrono::steady_clock::time_point now) {
  if (now <= last_at) return rate;
  if (rate <= 0 && now - last_at < kFirstSpan) return rate;
  const double dt = std::chrono::duration<double>(now - last_at).count();
  const double moved = bytes > last_bytes ? static_cast<double>(bytes - last_bytes) : 0.0;
  last_bytes = bytes;
  last_at = now;
  const double s = moved / dt;
  rate = rate <= 0 ? s : 0.7 * rate + 0.3 * s;
  return rate;
}

}  // namespace nilvo::agent
