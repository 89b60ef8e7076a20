#pragma once
// The payload buffers of one session's relayed messages, used again: the session reads each
// message into a buffer taken here, the buffer travels in the OutFrame to its peer's writer, and
// the writer gives it back once the message is written. A busy relay then reads and writes
// without an allocation per message. Taken and given from different threads (the session's and
// its peer's); what is kept is bounded in count and bytes, so an idle session holds little.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace nilvo::signal_server {

inline constexpr std::size_t kFramePoolBuffers = 16;
inline constexpr std::size_t kFramePoolBytes = 256 * 1024;

class FramePool {
 public:
  // An empty buffer, with the capacity of one given back when there is one.
  std::string take();
  // Kept for the next take() while the pool holds fewer than kFramePoolBuffers buffers and
  // kFramePoolBytes of capacity; freed otherwise.
  void give(std::string buffer);
  // Buffers and bytes of capacity kept now.
  std::size_t kept() const;
  std::size_t kept_bytes() const;

 private:
  mutable std::mutex mutex_;  // a push or a pop only
  std::vector<std::string> free_;
  std::size_t bytes_ = 0;
};

}  // namespace nilvo::signal_server
