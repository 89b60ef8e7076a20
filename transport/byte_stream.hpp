#pragma once
// Byte-stream access shared by the framing, the preambles and the links.
//
// Two kinds of streams are accepted by every helper here:
//  - our own streams (link stream halves, TlsStream): a member
//      asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t>)
//    and/or
//      asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t>)
//    where a read of 0 bytes means the end of the stream;
//  - any Asio AsyncReadStream / AsyncWriteStream (tcp::socket, ssl::stream, ...), whose eof
//    error is turned into a read of 0 bytes and whose other errors become IoErrorKind::Os.
//
// None of these helpers flushes or closes the stream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/io_error.hpp"

namespace nilvo::transport {

namespace asio = boost::asio;

template <class S>
concept OwnReadStream = requires(S& s, std::span<std::uint8_t> b) {
  { s.read_some(b) } -> std::same_as<asio::awaitable<IoResult<std::size_t>>>;
};
template <class S>
concept OwnWriteStream = requires(S& s, std::span<const std::uint8_t> b) {
  { s.write_some(b) } -> std::same_as<asio::awaitable<IoResult<std::size_t>>>;
};
template <class S>
concept AsioReadStream = !OwnReadStream<S> && requires(S& s, asio::mutable_buffer b) {
  s.async_read_some(b, asio::as_tuple(asio::use_awaitable));
};
template <class S>
concept AsioWriteStream = !OwnWriteStream<S> && requires(S& s, asio::const_buffer b) {
  s.async_write_some(b, asio::as_tuple(asio::use_awaitable));
};
template <class S>
concept ByteReader = OwnReadStream<S> || AsioReadStream<S>;
template <class S>
concept ByteWriter = OwnWriteStream<S> || AsioWriteStream<S>;

// Maps an Asio completion error to our I/O error. End of stream is not an error here: the
// caller sees a read of 0 bytes. A TLS peer that closed without close_notify is an unexpected
// end of stream.
inline constexpr const char* kTlsTruncatedText =
    "peer closed connection without sending TLS close_notify";
IoError io_error_from_asio(const boost::system::error_code& ec);
inline bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof;
}

// One read of at most buf.size() bytes; 0 means the end of the stream.
template <ByteReader S>
asio::awaitable<IoResult<std::size_t>> read_some(S& s, std::span<std::uint8_t> buf) {
  if constexpr (OwnReadStream<S>) {
    co_return co_await s.read_some(buf);
  } else {
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), buf.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (is_end_of_stream(ec)) co_return std::size_t{0};
      co_return std::unexpected(io_error_from_asio(ec));
    }
    co_return n;
  }
}

// One write of at most buf.size() bytes; returns how many the stream accepted.
template <ByteWriter S>
asio::awaitable<IoResult<std::size_t>> write_some(S& s, std::span<const std::uint8_t> buf) {
  if constexpr (OwnWriteStream<S>) {
    co_return co_await s.write_some(buf);
  } else {
    if (buf.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await s.async_write_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(io_error_from_asio(ec));
    co_return n;
  }
}

// Reads until buf is full; a read of 0 bytes gives "early eof".
template <ByteReader S>
asio::awaitable<IoResult<void>> read_exact(S& s, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await read_some(s, buf.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(IoError::early_eof());
    done += *n;
  }
  co_return IoResult<void>{};
}

// Writes all of buf; a write that accepts 0 bytes gives "write zero".
template <ByteWriter S>
asio::awaitable<IoResult<void>> write_all(S& s, std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await write_some(s, buf.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(IoError::write_zero());
    done += *n;
  }
  co_return IoResult<void>{};
}

// Flushes streams that buffer writes (a member `flush()` returning awaitable<IoResult<void>>);
// for every other stream this does nothing.
template <class S>
asio::awaitable<IoResult<void>> flush(S& s) {
  if constexpr (requires { { s.flush() } -> std::same_as<asio::awaitable<IoResult<void>>>; }) {
    co_return co_await s.flush();
  } else {
    co_return IoResult<void>{};
  }
}

}  // namespace nilvo::transport
