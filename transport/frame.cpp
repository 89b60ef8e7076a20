/*
 * Encodes and checks the bytes of control and chunk frames without doing any I/O; the stream
 * templates in the header call these functions around their reads and writes. A control frame is
 * built whole, while a chunk header is built apart from its payload. Integers are assembled by
 * shifts, so the result does not depend on the host's byte order.
 */
#include "transport/frame.hpp"

#include <fmt/format.h>

#include <cstring>

namespace nilvo::transport {

std::string FrameError::text() const {
  return fmt::format("{}({})", kind == Kind::BodyTooLarge ? "BodyTooLarge" : "UnknownType", value);
}

std::size_t encode_uvarint(std::uint64_t v, std::span<std::uint8_t, kMaxUvarintLen> out) {
  std::size_t n = 0;
  // Seven bits go out at a time, lowest first, with bit 7 marking that more follow: 300 becomes
  // 0xAC 0x02.
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

IoResult<std::uint32_t> check_ctrl_header(std::span<const std::uint8_t, kCtrlHeaderLen> header) {
  const std::uint8_t kind = header[0];
  // A header wrong in both kind and length is reported as UnknownType.
  if (kind == 0 || kind > 12)
    return std::unexpected(FrameError{FrameError::Kind::UnknownType, kind}.to_io_error());
  const std::uint32_t len = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                            (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
  if (len > kMaxCtrlBody)
    return std::unexpected(FrameError{FrameError::Kind::BodyTooLarge, len}.to_io_error());
  return len;
}

IoResult<std::vector<std::uint8_t>> encode_ctrl_frame(std::uint8_t kind,
                                                      std::span<const std::uint8_t> body) {
  // Checking before the cast ensures that narrowing to 32 bits loses nothing.
  if (body.size() > kMaxCtrlBody)
    return std::unexpected(FrameError{FrameError::Kind::BodyTooLarge, body.size()}.to_io_error());
  const auto len = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> buf(kCtrlHeaderLen + body.size());
  buf[0] = kind;
  buf[1] = static_cast<std::uint8_t>(len >> 24);
  buf[2] = static_cast<std::uint8_t>(len >> 16);
  buf[3] = static_cast<std::uint8_t>(len >> 8);
  buf[4] = static_cast<std::uint8_t>(len);
  if (!body.empty()) std::memcpy(buf.data() + kCtrlHeaderLen, body.data(), body.size());
  return buf;
}

ChunkHeader encode_chunk_header(ChunkLayout layout, std::uint64_t payload_len, std::uint64_t index,
                                bool compressed, const ChunkValue& value) {
  ChunkHeader h;
  h.len = encode_uvarint(payload_len, std::span<std::uint8_t, kMaxUvarintLen>(h.bytes.data(),
                                                                               kMaxUvarintLen));
  // shift must be signed: it ends the loop by reaching -8.
  for (int shift = 56; shift >= 0; shift -= 8)
    h.bytes[h.len++] = static_cast<std::uint8_t>(index >> shift);
  if (layout == ChunkLayout::Coded) h.bytes[h.len++] = compressed ? 1 : 0;
  std::memcpy(h.bytes.data() + h.len, value.data(), value.size());
  h.len += value.size();
  return h;
}

IoResult<void> UvarintDecoder::feed(std::uint8_t byte) {
  ++count_;
  if (byte & 0x80) {
    // Each byte lands above the earlier ones: 0xAC gives 44, then 0x02 shifted by 7 adds 256,
    // making 300.
    acc_ |= std::uint64_t{static_cast<std::uint8_t>(byte & 0x7F)} << shift_;
    shift_ += 7;
    if (count_ == kMaxUvarintLen) return std::unexpected(IoError::other("uvarint too long"));
    return {};
  }
  // Nine bytes fill 63 bits, so the tenth has room for bit 63 alone and may only be 0 or 1.
  if (count_ == kMaxUvarintLen && byte >= 2)
    return std::unexpected(IoError::other("uvarint overflows u64"));
  acc_ |= std::uint64_t{byte} << shift_;
  done_ = true;
  return {};
}

IoError chunk_too_long_error(ChunkLayout layout) {
  return IoError::other(layout == ChunkLayout::Plain
                            ? "bad_frame: payload length exceeds chunk size"
                            : "bad_frame: wire length exceeds chunk size");
}

void decode_chunk_fixed(ChunkLayout layout, std::span<const std::uint8_t> fixed, ChunkFrame& frame) {
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < 8; ++i) index = (index << 8) | fixed[i];
  frame.index = index;
  std::size_t pos = 8;
  frame.compressed = false;
  // Any nonzero flag counts as compressed. The plain layout has no flag byte, so its value starts
  // at offset 8 instead of 9.
  if (layout == ChunkLayout::Coded) frame.compressed = fixed[pos++] != 0;
  std::memcpy(frame.value.data(), fixed.data() + pos, kChunkValueLen);
}

}  // namespace nilvo::transport
