/*
 * Serves small reads from one larger read of the wrapped stream; the bytes between pos_ and end_
 * are fetched but not yet handed out.
 */
#include "transport/buffered_reader.hpp"

#include <algorithm>
#include <cstring>

namespace nilvo::transport {

BufferedReader::BufferedReader(LinkReader& inner, std::size_t capacity)
    : inner_(inner), buf_(std::max<std::size_t>(capacity, 1)) {}

asio::awaitable<IoResult<std::size_t>> BufferedReader::read(std::span<std::uint8_t> buf) {
  if (pos_ == end_) {
    pos_ = end_ = 0;
    if (buf.empty() || buf.size() >= buf_.size()) co_return co_await inner_.read(buf);
    auto n = co_await inner_.read(std::span<std::uint8_t>(buf_));
    if (!n || *n == 0) co_return n;
    end_ = std::min(*n, buf_.size());
  }
  // With 10 bytes held, a 16-byte read returns 10 without touching the stream.
  const std::size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

}  // namespace nilvo::transport
