#pragma once
// Control frames and chunk frames: the two framings peers exchange over a Link's streams.
//
// ControlFrame: kind byte (1..12), u32 big-endian body length (at most 16 MiB), body (JSON for
// every kind but 10). Chunk frame: unsigned LEB128 length, u64 big-endian index, [coded layout:
// flag byte], 32-byte BLAKE3 value, payload.
//
// Every operation works on any ordered, reliable byte stream (see byte_stream.hpp), never
// flushes or closes it, and fails with an IoError:
//   unexpected eof  "early eof"                   stream ended inside a frame/header/number
//   other           "BodyTooLarge(<n>)"           control body over 16 MiB (write or read)
//   other           "UnknownType(<k>)"            control kind outside 1..12 (read)
//   other           "uvarint too long"            ten LEB128 bytes all with bit 7 set
//   other           "uvarint overflows u64"       tenth LEB128 byte is 2 or more
//   other           "bad_frame: payload length exceeds chunk size"   plain frame over the limit
//   other           "bad_frame: wire length exceeds chunk size"      coded frame over the limit
//   write zero      "write zero"
// Errors of the stream itself pass through unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/byte_stream.hpp"
#include "transport/io_error.hpp"

namespace nilvo::transport {

enum class MessageKind : std::uint8_t {
  Hello = 1,
  ResumeState = 2,
  Ack = 3,
  Done = 4,
  ProtoError = 5,
  Catalog = 6,
  Select = 7,
  SpeedTest = 8,
  FecNack = 9,
  ChunkVerify = 10,  // chunk-verification layer, binary body
  EmptyObject = 11,  // body "{}"
  PeerInfo = 12,
};

inline constexpr std::uint32_t kMaxCtrlBody = 16u * 1024u * 1024u;  // 16,777,216, included
inline constexpr std::size_t kCtrlHeaderLen = 5;
inline constexpr std::size_t kChunkValueLen = 32;
inline constexpr std::size_t kMaxUvarintLen = 10;
inline constexpr std::size_t kPlainChunkFixedLen = 8 + kChunkValueLen;       // 40
inline constexpr std::size_t kCodedChunkFixedLen = 8 + 1 + kChunkValueLen;   // 41

using ChunkValue = std::array<std::uint8_t, kChunkValueLen>;

// The framing's own error value.
struct FrameError {
  enum class Kind : std::uint8_t { BodyTooLarge, UnknownType };
  Kind kind;
  std::uint64_t value;  // the offending length or kind byte

  // "BodyTooLarge(16777217)", "UnknownType(13)"
  std::string text() const;
  IoError to_io_error() const { return IoError::other(text()); }
};

struct ControlFrame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;
};

inline bool is_kind(const ControlFrame& f, MessageKind k) { return f.kind == static_cast<std::uint8_t>(k); }

enum class ChunkLayout : std::uint8_t { Plain, Coded };

struct ChunkFrame {
  std::uint64_t index = 0;
  bool compressed = false;  // always false for the plain layout
  ChunkValue value{};
  std::vector<std::uint8_t> payload;  // payload (plain) or wire bytes (coded)
};

// --- pure encoders and checks (no I/O) --------------------------------------------------------

// Shortest unsigned LEB128 form of v into out (at most 10 bytes); returns the byte count.
std::size_t encode_uvarint(std::uint64_t v, std::span<std::uint8_t, kMaxUvarintLen> out);

// Validates a 5-byte control header: kind first (1..12), then the length. Returns the length.
IoResult<std::uint32_t> check_ctrl_header(std::span<const std::uint8_t, kCtrlHeaderLen> header);

// Builds kind + u32 BE length + body in one buffer; BodyTooLarge when the body is over 16 MiB.
IoResult<std::vector<std::uint8_t>> encode_ctrl_frame(std::uint8_t kind,
                                                      std::span<const std::uint8_t> body);

// Header of a chunk frame (everything but the payload): at most 50 (plain) / 51 (coded) bytes.
struct ChunkHeader {
  std::array<std::uint8_t, kMaxUvarintLen + kCodedChunkFixedLen> bytes{};
  std::size_t len = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), len}; }
};
ChunkHeader encode_chunk_header(ChunkLayout layout, std::uint64_t payload_len, std::uint64_t index,
                                bool compressed, const ChunkValue& value);

// Incremental LEB128 reader state: feed one byte at a time.
class UvarintDecoder {
 public:
  // Returns the finished value, an error, or nullopt-like "need more" (done() false).
  IoResult<void> feed(std::uint8_t byte);
  bool done() const { return done_; }
  std::uint64_t value() const { return acc_; }

 private:
  std::uint64_t acc_ = 0;
  unsigned shift_ = 0;
  unsigned count_ = 0;
  bool done_ = false;
};

// "bad_frame: payload length exceeds chunk size" / "bad_frame: wire length exceeds chunk size"
IoError chunk_too_long_error(ChunkLayout layout);

// Decodes the fixed part after the length (40 or 41 bytes) into frame.index/compressed/value.
void decode_chunk_fixed(ChunkLayout layout, std::span<const std::uint8_t> fixed, ChunkFrame& frame);

// --- stream operations ----------------------------------------------------------------------

template <ByteWriter W>
asio::awaitable<IoResult<void>> write_ctrl_frame(W& w, std::uint8_t kind,
                                                 std::span<const std::uint8_t> body) {
  auto buf = encode_ctrl_frame(kind, body);
  if (!buf) co_return std::unexpected(std::move(buf.error()));
  co_return co_await write_all(w, std::span<const std::uint8_t>(*buf));
}

template <ByteWriter W>
asio::awaitable<IoResult<void>> write_ctrl_frame(W& w, MessageKind kind,
                                                 std::span<const std::uint8_t> body) {
  co_return co_await write_ctrl_frame(w, static_cast<std::uint8_t>(kind), body);
}

template <ByteReader R>
asio::awaitable<IoResult<ControlFrame>> read_ctrl_frame(R& r) {
  std::array<std::uint8_t, kCtrlHeaderLen> header{};
  if (auto ok = co_await read_exact(r, std::span<std::uint8_t>(header)); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto len = check_ctrl_header(header);
  if (!len) co_return std::unexpected(std::move(len.error()));
  ControlFrame frame;
  frame.kind = header[0];
  frame.body.resize(*len);
  if (auto ok = co_await read_exact(r, std::span<std::uint8_t>(frame.body)); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return frame;
}

// Header, then the payload straight from the caller's buffer (two write-all sequences).
template <ByteWriter W>
asio::awaitable<IoResult<void>> write_any_chunk_frame(W& w, ChunkLayout layout, std::uint64_t index,
                                                      bool compressed, const ChunkValue& value,
                                                      std::span<const std::uint8_t> bytes) {
  auto header = encode_chunk_header(layout, bytes.size(), index, compressed, value);
  if (auto ok = co_await write_all(w, header.view()); !ok) co_return ok;
  co_return co_await write_all(w, bytes);
}

template <ByteWriter W>
asio::awaitable<IoResult<void>> write_chunk_frame(W& w, std::uint64_t index,
                                                  const ChunkValue& value,
                                                  std::span<const std::uint8_t> payload) {
  return write_any_chunk_frame(w, ChunkLayout::Plain, index, false, value, payload);
}

template <ByteWriter W>
asio::awaitable<IoResult<void>> write_coded_chunk_frame(W& w, std::uint64_t index, bool compressed,
                                                        const ChunkValue& value,
                                                        std::span<const std::uint8_t> wire) {
  return write_any_chunk_frame(w, ChunkLayout::Coded, index, compressed, value, wire);
}

template <ByteReader R>
asio::awaitable<IoResult<std::uint64_t>> read_uvarint(R& r) {
  UvarintDecoder dec;
  while (!dec.done()) {
    std::array<std::uint8_t, 1> b{};
    if (auto ok = co_await read_exact(r, std::span<std::uint8_t>(b)); !ok)
      co_return std::unexpected(std::move(ok.error()));
    if (auto ok = dec.feed(b[0]); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  co_return dec.value();
}

// `limit` is the largest payload (plain) or wire length (coded) the receiver accepts, normally
// the file's chunk size; a length equal to it is accepted. The payload buffer is allocated only
// after the length has passed this check.
template <ByteReader R>
asio::awaitable<IoResult<ChunkFrame>> read_chunk_frame(R& r, ChunkLayout layout,
                                                       std::uint64_t limit) {
  auto len = co_await read_uvarint(r);
  if (!len) co_return std::unexpected(std::move(len.error()));
  if (*len > limit) co_return std::unexpected(chunk_too_long_error(layout));
  std::array<std::uint8_t, kCodedChunkFixedLen> fixed{};
  const std::size_t fixed_len =
      layout == ChunkLayout::Plain ? kPlainChunkFixedLen : kCodedChunkFixedLen;
  auto fixed_view = std::span<std::uint8_t>(fixed.data(), fixed_len);
  if (auto ok = co_await read_exact(r, fixed_view); !ok)
    co_return std::unexpected(std::move(ok.error()));
  ChunkFrame frame;
  decode_chunk_fixed(layout, fixed_view, frame);
  frame.payload.resize(static_cast<std::size_t>(*len));
  if (auto ok = co_await read_exact(r, std::span<std::uint8_t>(frame.payload)); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return frame;
}

}  // namespace nilvo::transport
