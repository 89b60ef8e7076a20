#pragma once
// What both FEC lanes share: the coding parameters of a chunk, the datagram that carries one
// symbol of one chunk, the lane's settings from the environment and the encoding of a chunk into
// a batch of datagrams.
#include "raptorq/codec.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nilvo::agent {

inline constexpr std::uint8_t kFecDatagramTag = 0xFD;
inline constexpr std::size_t kFecSymbolSize = 1024;
inline constexpr std::size_t kFecHeaderSize = 29;  // tag, nonce, chunk index, payload id
inline constexpr std::size_t kFecDatagramSize = kFecHeaderSize + kFecSymbolSize;  // 1053
// Chunks a sender has in flight before their Acks (its window; the receiver asks for as many
// when nothing of a file comes).
inline constexpr std::size_t kFecWindow = 3;

using FileNonce = std::array<std::uint8_t, 16>;

// RaptorQ parameters of a chunk of f bytes: T = 1024, Z = min(255, ceil(max(K, 1) / 512)),
// N = 1, Al = 8.
raptorq::Oti fec_oti(std::uint64_t f);
// ceil(max(f, 1) / 1024): the source symbols of a chunk.
std::uint32_t fec_source_symbols(std::uint64_t f);

// One datagram of the lane, as read from the wire.
struct FecDatagram {
  FileNonce nonce{};
  std::uint64_t chunk = 0;
  std::uint8_t sbn = 0;
  std::uint32_t esi = 0;
  std::span<const std::uint8_t> symbol;  // into the datagram's bytes
};
// Reads a datagram of exactly 1053 bytes with tag 0xFD; none otherwise.
std::optional<FecDatagram> parse_fec_datagram(std::span<const std::uint8_t> bytes);
// Writes the 29-byte header (tag, nonce, chunk index, SBN, ESI) at out.
void write_fec_header(std::uint8_t* out, const FileNonce& nonce, std::uint64_t chunk, std::uint8_t sbn,
                      std::uint32_t esi);

// Datagrams of one chunk, 1053 bytes each, back to back.
struct FecBatch {
  std::uint64_t chunk = 0;
  std::uint64_t chunk_length = 0;
  std::vector<std::uint8_t> bytes;

  std::size_t size() const { return bytes.size() / kFecDatagramSize; }
  std::span<const std::uint8_t> datagram(std::size_t i) const {
    return std::span<const std::uint8_t>(bytes).subspan(i * kFecDatagramSize, kFecDatagramSize);
  }
};

// First sending of a chunk: for each source block in order, its source symbols, then
// ceil(r / Z) repair symbols with repair indices 0, 1, ...
FecBatch fec_encode_chunk(const FileNonce& nonce, std::uint64_t chunk, std::span<const std::uint8_t> data,
                          std::uint32_t r);
// Repairs for a negative acknowledgement: for each source block, ceil(n / Z) repair symbols
// with repair indices first, first + 1, ...
FecBatch fec_encode_repairs(const FileNonce& nonce, std::uint64_t chunk, std::span<const std::uint8_t> data,
                            std::uint32_t first, std::uint32_t n);

// Repair symbols made for every chunk on its first sending: with p the overhead percentage
// (fec_overhead_percent(), agent/base/settings.hpp) and S the chunk size (below 2 counts as 1):
// max(2, floor(p * ceil(S / 1024) / 100)) in 32-bit arithmetic.
std::uint32_t fec_repair_count(std::uint64_t chunk_size, std::uint32_t overhead_percent);
// The same with p parsed from an overhead setting's text (parse_fec_overhead).
std::uint32_t fec_repair_count(std::uint64_t chunk_size, std::optional<std::string_view> overhead);

}  // namespace nilvo::agent
