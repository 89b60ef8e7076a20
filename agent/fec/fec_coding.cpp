/*
 * Turns a chunk into RaptorQ datagrams and reads single datagrams back. The coding parameters
 * follow from the chunk length alone, so a receiver that knows the length derives the same block
 * layout. First sendings and later repairs share one encoder and differ only in whether source
 * symbols are included and where repair indices start. Nothing is kept between calls, so the
 * caller tracks which repair indices were used.
 */
#include "agent/fec/fec_coding.hpp"

#include "agent/base/settings.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace nilvo::agent {

// An empty chunk counts as one byte and so still gets one symbol; 1025 bytes give two.
std::uint32_t fec_source_symbols(std::uint64_t f) {
  return static_cast<std::uint32_t>((std::max<std::uint64_t>(f, 1) + kFecSymbolSize - 1) / kFecSymbolSize);
}

raptorq::Oti fec_oti(std::uint64_t f) {
  const std::uint64_t k = fec_source_symbols(f);
  // A 4 MiB chunk has 4096 symbols and so 8 blocks. The cap of 255 keeps block numbers within the
  // header's single byte; beyond it blocks grow past 512 symbols.
  return raptorq::Oti{f, static_cast<std::uint16_t>(kFecSymbolSize),
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(255, (k + 511) / 512)), 8};
}

std::optional<FecDatagram> parse_fec_datagram(std::span<const std::uint8_t> bytes) {
  // The size is tested first, so the tag is not read from an empty span and the fixed offsets
  // below stay in bounds.
  if (bytes.size() != kFecDatagramSize || bytes[0] != kFecDatagramTag) return std::nullopt;
  FecDatagram d;
  std::memcpy(d.nonce.data(), bytes.data() + 1, 16);
  for (std::size_t i = 0; i < 8; ++i) d.chunk = (d.chunk << 8) | bytes[17 + i];
  d.sbn = bytes[25];
  d.esi = (std::uint32_t{bytes[26]} << 16) | (std::uint32_t{bytes[27]} << 8) | bytes[28];
  // A view, not a copy: it is valid only as long as the caller's buffer.
  d.symbol = bytes.subspan(kFecHeaderSize);
  return d;
}

// Must mirror parse_fec_datagram byte for byte. Numbers are big-endian, and only the low 24 bits
// of esi are kept.
void write_fec_header(std::uint8_t* out, const FileNonce& nonce, std::uint64_t chunk, std::uint8_t sbn,
                      std::uint32_t esi) {
  out[0] = kFecDatagramTag;
  std::memcpy(out + 1, nonce.data(), 16);
  for (std::size_t i = 0; i < 8; ++i) out[17 + i] = static_cast<std::uint8_t>(chunk >> (56 - 8 * i));
  out[25] = sbn;
  out[26] = static_cast<std::uint8_t>(esi >> 16);
  out[27] = static_cast<std::uint8_t>(esi >> 8);
  out[28] = static_cast<std::uint8_t>(esi);
}

namespace {

// Encodes every source block of a chunk; for each block the source symbols when wanted, then
// `repairs` repair symbols from repair index `first`.
FecBatch encode(const FileNonce& nonce, std::uint64_t chunk, std::span<const std::uint8_t> data, bool sources,
                std::uint32_t first, std::uint32_t per_block_of) {
  FecBatch batch;
  batch.chunk = chunk;
  batch.chunk_length = data.size();
  const raptorq::Oti oti = fec_oti(data.size());
  const auto blocks = *raptorq::partition(oti);
  const std::uint32_t z = static_cast<std::uint32_t>(blocks.size());
  // Rounds up per block, so more may be made than asked: 10 repairs over 8 blocks become 2 each,
  // 16 in all.
  const std::uint32_t repairs = (per_block_of + z - 1) / z;
  std::size_t total = 0;
  for (const auto& b : blocks) total += (sources ? b.k : 0) + repairs;
  // Sized once before writing, because out points into this buffer and a later resize could leave
  // it dangling.
  batch.bytes.resize(total * kFecDatagramSize);
  std::uint8_t* out = batch.bytes.data();
  for (const auto& b : blocks) {
    raptorq::BlockEncoder enc(b.sbn, data.subspan(b.offset, b.length), b.k, oti.symbol_size);
    auto put = [&](std::uint32_t esi) {
      write_fec_header(out, nonce, chunk, b.sbn, esi);
      enc.symbol(esi, out + kFecHeaderSize);
      out += kFecDatagramSize;
    };
    if (sources) {
      for (std::uint32_t esi = 0; esi < b.k; ++esi) put(esi);
    }
    // Repair symbol ids follow directly after the block's k source ids, so a different first
    // yields different symbols.
    for (std::uint32_t i = 0; i < repairs; ++i) put(b.k + first + i);
  }
  return batch;
}

}  // namespace

FecBatch fec_encode_chunk(const FileNonce& nonce, std::uint64_t chunk, std::span<const std::uint8_t> data,
                          std::uint32_t r) {
  // Uses up repair indices from 0 to ceil(r / Z) - 1 in each block; later repairs starting below
  // that repeat symbols.
  return encode(nonce, chunk, data, true, 0, r);
}

FecBatch fec_encode_repairs(const FileNonce& nonce, std::uint64_t chunk, std::span<const std::uint8_t> data,
                            std::uint32_t first, std::uint32_t n) {
  return encode(nonce, chunk, data, false, first, n);
}

std::uint32_t fec_repair_count(std::uint64_t chunk_size, std::optional<std::string_view> overhead) {
  return fec_repair_count(chunk_size, parse_fec_overhead(overhead));
}

std::uint32_t fec_repair_count(std::uint64_t chunk_size, std::uint32_t p) {
  const std::uint64_t s = std::max<std::uint64_t>(chunk_size, 1);
  const std::uint32_t k = static_cast<std::uint32_t>((s + kFecSymbolSize - 1) / kFecSymbolSize);
  // The product wraps at 2^32; widening it would give other counts than the peer for large values.
  // With p = 20 and k = 4096 it is 81920, giving 819 repairs.
  const std::uint32_t product = p * k;  // 32-bit arithmetic, as the peer computes it
  return std::max<std::uint32_t>(2, product / 100);
}

}  // namespace nilvo::agent
