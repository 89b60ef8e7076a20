#include "net/body_reader.hpp"

#include <algorithm>
#include <cstring>

namespace nilvo::net {

std::string_view body_error_text(BodyError e) {
  switch (e) {
    case BodyError::too_large:
      return "body exceeds the limit";
    case BodyError::timed_out:
      return "body timed out";
    case BodyError::cut:
      return "connection closed before the body ended";
    case BodyError::malformed:
      break;
  }
  return "malformed body";
}

boost::asio::awaitable<std::expected<std::size_t, BodyError>> MemoryBodyReader::read(std::span<char> into) {
  if (bytes_.size() > cap_) co_return std::unexpected(BodyError::too_large);
  std::size_t n = std::min(into.size(), bytes_.size() - off_);
  if (n != 0) std::memcpy(into.data(), bytes_.data() + off_, n);
  off_ += n;
  co_return n;
}

}  // namespace nilvo::net
