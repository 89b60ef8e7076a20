#include "net/body_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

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

HttpResponse body_refusal(BodyError e) {
  if (e == BodyError::too_large) {
    return text_reply(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  }
  return text_reply(http::status::bad_request, "Failed to buffer the request body: " + std::string(body_error_text(e)));
}

boost::asio::awaitable<std::expected<std::size_t, BodyError>> MemoryBodyReader::read(std::span<char> into) {
  if (bytes_.size() > cap_) co_return std::unexpected(BodyError::too_large);
  std::size_t n = std::min(into.size(), bytes_.size() - off_);
  if (n != 0) std::memcpy(into.data(), bytes_.data() + off_, n);
  off_ += n;
  co_return n;
}

boost::asio::awaitable<std::expected<std::string, BodyError>> read_whole_body(BodyReader& body) {
  std::string out;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto reading = body.read(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return out;
    out.append(buf.data(), *got);
  }
}

}  // namespace nilvo::net
