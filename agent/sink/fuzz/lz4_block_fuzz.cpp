// Our LZ4 block decoder on a peer's compressed chunk: arbitrary bytes into an output buffer of
// any capacity give a length within it or an error; a block made by liblz4 decodes to its input.
#include <lz4.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "agent/sink/lz4_block.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes: the output capacity, up to 64 KiB.
  const std::size_t cap = (std::size_t{data[0]} << 8) | data[1];
  const std::span<const std::uint8_t> in(data + 2, size - 2);
  std::vector<std::uint8_t> out(cap);
  auto n = nilvo::agent::lz4_decode_block(in, out);
  if (n && *n > cap) std::abort();

  // The same bytes as plain data, compressed by liblz4.
  std::vector<char> block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  const int len = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), block.data(),
                                       static_cast<int>(in.size()), static_cast<int>(block.size()));
  if (len <= 0) std::abort();
  std::vector<std::uint8_t> back(in.size());
  auto m = nilvo::agent::lz4_decode_block(
      std::span(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(len)), back);
  if (!m || *m != in.size() || !std::equal(back.begin(), back.end(), in.begin())) std::abort();
  // One byte short of room must be refused, not overrun.
  if (!in.empty()) {
    std::vector<std::uint8_t> small(in.size() - 1);
    if (nilvo::agent::lz4_decode_block(
            std::span(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(len)), small))
      std::abort();
  }
  return 0;
}
