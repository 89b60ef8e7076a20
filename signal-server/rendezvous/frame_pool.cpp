/*
 * Keeps used string buffers for reuse under one mutex. bytes_ is the sum of the kept buffers'
 * capacities, so take() and give() change it in the same locked step as the list.
 */
#include "signal-server/rendezvous/frame_pool.hpp"

#include <utility>

namespace nilvo::signal_server {

std::string FramePool::take() {
  std::string buffer;
  {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return buffer;
    buffer = std::move(free_.back());
    free_.pop_back();
    bytes_ -= buffer.capacity();
  }
  buffer.clear();
  return buffer;
}

void FramePool::give(std::string buffer) {
  const std::size_t size = buffer.capacity();
  std::lock_guard lock(mutex_);
  // bytes_ stays at or below kFramePoolBytes, so the subtraction cannot wrap. With 200 KiB kept, a
  // 60 KiB buffer is turned away.
  if (free_.size() >= kFramePoolBuffers || size > kFramePoolBytes - bytes_) return;  // freed here
  if (free_.capacity() < kFramePoolBuffers) free_.reserve(kFramePoolBuffers);
  bytes_ += size;
  free_.push_back(std::move(buffer));
}

std::size_t FramePool::kept() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

std::size_t FramePool::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace nilvo::signal_server
