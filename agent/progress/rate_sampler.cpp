#include "agent/progress/rate_sampler.hpp"

#include <algorithm>

namespace nilvo::agent {

void RateSampler::reset(std::chrono::steady_clock::time_point now) { restart(0, now); }

void RateSampler::restart(std::uint64_t bytes, std::chrono::steady_clock::time_point now) {
  points_.assign(1, Point{now, bytes});
  rate_ = 0;
}

double RateSampler::sample(std::uint64_t bytes, std::chrono::steady_clock::time_point now) {
  if (points_.empty()) points_.push_back(Point{now, bytes});
  const Point last = points_.back();
  if (now <= last.at) return rate_;
  if (rate_ <= 0 && now - points_.front().at < kFirstSpan) return rate_;
  if (bytes < last.bytes) {
    // Counted again from elsewhere: nothing moved in this sample, and the window starts here.
    points_.assign(1, Point{now, bytes});
    rate_ = 0.7 * rate_;
    return rate_;
  }
  points_.push_back(Point{now, bytes});
  while (points_.size() > 2 && now - points_[1].at >= kWindow) points_.pop_front();
  const Point& from = points_.front();
  const double dt = std::chrono::duration<double>(now - from.at).count();
  const double s = static_cast<double>(bytes - from.bytes) / dt;
  if (s <= 0 && now - from.at >= kWindow) rate_ = 0;  // nothing for a whole window: at rest
  else rate_ = rate_ <= 0 ? s : 0.7 * rate_ + 0.3 * s;
  return rate_;
}

double RateSampler::sample(std::uint64_t bytes, std::chrono::steady_clock::time_point moved_at,
                           std::chrono::steady_clock::time_point now) {
  if (points_.empty()) points_.push_back(Point{now, bytes});
  const Point last = points_.back();
  if (bytes < last.bytes) {
    points_.assign(1, Point{now, bytes});
    rate_ = 0.7 * rate_;
    return rate_;
  }
  if (bytes == last.bytes) {
    const auto idle = now - last.at;
    if (idle >= kWindow) {
      rate_ = 0;
    } else if (points_.size() >= 2 && rate_ > 0) {
      const Point& from = points_.front();
      const auto gap = (last.at - from.at) / static_cast<std::int64_t>(points_.size() - 1);
      const double dt = std::chrono::duration<double>(now - from.at).count();
      if (idle > 2 * gap && dt > 0) rate_ = std::min(rate_, static_cast<double>(last.bytes - from.bytes) / dt);
    }
    return rate_;
  }
  // An instant that is not after the last point's (bytes counted without one) is the tick's.
  const auto at = moved_at > last.at ? moved_at : now;
  if (at <= last.at) return rate_;
  if (rate_ <= 0 && at - points_.front().at < kFirstSpan) return rate_;
  points_.push_back(Point{at, bytes});
  while (points_.size() > 2 && at - points_[1].at >= kWindow) points_.pop_front();
  const Point& from = points_.front();
  const double s = static_cast<double>(bytes - from.bytes) / std::chrono::duration<double>(at - from.at).count();
  rate_ = rate_ <= 0 ? s : 0.7 * rate_ + 0.3 * s;
  return rate_;
}

}  // namespace nilvo::agent
