#pragma once
// A request body read as it arrives, for routes that take their body as a stream
// (Router::route_streamed): the handler asks for the next bytes into a buffer of its own, so the
// server never holds the body whole. The declared Content-Length and chunked transfer coding are
// handled below this interface; each read waits at most the server's idle time for bytes
// (a slow but moving body is never cut), and the body may not grow past the route's cap.
//
//   std::vector<char> buf(64 * 1024);
//   for (;;) {
//     auto reading = ctx.body->read(buf);
//     auto got = co_await std::move(reading);
//     if (!got) ... body_error_text(got.error())
//     if (*got == 0) break;  // the body has ended
//     ...
//   }

#include "net/http_reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nilvo::net {

enum class BodyError {
  too_large,  // the body went past the route's cap
  timed_out,  // no bytes arrived within the idle time
  cut,        // the connection ended before the body did
  malformed,  // bad chunked coding
};

// "body exceeds the limit", "body timed out", "connection closed before the body ended",
// "malformed body".
std::string_view body_error_text(BodyError e);
// The refusal of a body that could not be taken, as text: 413 "Failed to buffer the request
// body: length limit exceeded" for one past the limit, else 400 "Failed to buffer the request
// body: " and body_error_text.
HttpResponse body_refusal(BodyError e);

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The body length the request declared (Content-Length); nullopt for a chunked body.
  virtual std::optional<std::uint64_t> declared() const = 0;
  // Reads the next bytes into `into` (at most its size, at least one unless the body has
  // ended): their count, 0 once the body has ended. An error ends the body for good.
  virtual boost::asio::awaitable<std::expected<std::size_t, BodyError>> read(std::span<char> into) = 0;
  // Body bytes handed out so far.
  virtual std::uint64_t received() const = 0;
  // The whole body was read (a handler that stopped early leaves the connection unusable).
  virtual bool finished() const = 0;
};

// A body already in memory (an HTTP/2 request that ended with its fields; handlers called
// directly in tests):
// `bytes` must outlive the reader. `cap` as for a streamed route.
class MemoryBodyReader final : public BodyReader {
 public:
  MemoryBodyReader(std::string_view bytes, std::uint64_t cap) : bytes_(bytes), cap_(cap) {}
  std::optional<std::uint64_t> declared() const override { return bytes_.size(); }
  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read(std::span<char> into) override;
  std::uint64_t received() const override { return off_; }
  bool finished() const override { return off_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::uint64_t cap_;
  std::size_t off_ = 0;
};

// The rest of a streamed body, whole (a small body that a route reads only after checking the
// request's fields, such as its credentials). The route's cap bounds it.
boost::asio::awaitable<std::expected<std::string, BodyError>> read_whole_body(BodyReader& body);

}  // namespace nilvo::net
