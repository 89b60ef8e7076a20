#pragma once
// A reader that takes its stream's bytes in reads of up to a buffer's size and serves the small
// reads of a frame's fields (a length's bytes, a header, a short body) from what it holds: one
// read of the stream for a run of small frames, not one per field, each of which costs a pass
// through the link's layers and its locks. A read at least as large as the buffer, made while
// nothing is held, goes straight to the stream, so bulk payloads are not copied twice.
//
// It must be the stream's only reader for as long as it lives: the bytes it holds beyond the
// last read are lost with it. The end of the stream and a read error are reported once the
// bytes before them have been served.

#include "transport/link.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nilvo::transport {

class BufferedReader final : public LinkReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 16 * 1024;

  explicit BufferedReader(LinkReader& inner, std::size_t capacity = kDefaultCapacity);

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;

  // Bytes taken from the stream and not yet read.
  std::size_t held() const { return end_ - pos_; }

 private:
  LinkReader& inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace nilvo::transport
