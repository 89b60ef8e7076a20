// The receiving FEC lane's decoder table fed a peer's datagrams: genuine symbols of a chunk
// (in any order, some lost, some twice), forged ones, datagrams of the wrong size or for other
// chunks, and ticks. A chunk decoded only from genuine symbols must be exactly the sent bytes;
// any decoded chunk has its length; requests stay within the chunk's budget.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "agent/fec/fec_coding.hpp"
#include "agent/fec/fec_decoders.hpp"

using namespace nilvo::agent;

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t u16() { return (std::uint32_t{byte()} << 8) | byte(); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr std::uint64_t kChunk = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint64_t file_size = 1 + std::uint64_t{in.u16()} * 3;
  const std::uint64_t chunks = (file_size + kChunk - 1) / kChunk;
  FileNonce nonce{};
  nonce[0] = 0x5A;
  FecDecoderTable table(nonce, file_size, kChunk, chunks);

  std::vector<std::uint8_t> chunk0(table.chunk_length(0));
  const std::uint8_t seed = in.byte();
  for (std::size_t i = 0; i < chunk0.size(); ++i) chunk0[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  const FecBatch batch = fec_encode_chunk(nonce, 0, chunk0, 4);
  if (batch.size() == 0) std::abort();

  std::set<std::uint64_t> marked;
  auto is_marked = [&marked](std::uint64_t i) { return marked.contains(i); };
  bool forged0 = false;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::uint8_t> dg(kFecDatagramSize);

  auto take = [&](std::span<const std::uint8_t> datagram) {
    const FecAccepted a = table.accept(datagram, is_marked);
    if (table.decoders() > kFecMaxDecoders) std::abort();
    if (a.kind != FecAccepted::Kind::decoded) return;
    if (a.chunk >= chunks || a.bytes.size() != table.chunk_length(a.chunk)) std::abort();
    if (a.chunk == 0 && !forged0 && a.bytes != chunk0) std::abort();
    marked.insert(a.chunk);
  };

  for (int steps = 0; !in.empty() && steps < 4096; ++steps) {
    switch (in.byte() % 5) {
      case 0:
      case 1:
        take(batch.datagram(in.byte() % batch.size()));
        break;
      case 2: {  // a forged symbol
        const std::uint64_t chunk = in.byte() % (chunks + 1);
        const std::uint8_t sbn = in.byte() % 3;
        const std::uint32_t esi = in.u16();
        write_fec_header(dg.data(), nonce, chunk, sbn, esi);
        std::fill(dg.begin() + kFecHeaderSize, dg.end(), in.byte());
        if (chunk == 0) forged0 = true;
        take(dg);
        break;
      }
      case 3: {  // a datagram of another size, or another file
        const std::size_t len = std::size_t{in.byte()} * 5;
        std::vector<std::uint8_t> odd(batch.datagram(0).begin(), batch.datagram(0).end());
        odd.resize(len == kFecDatagramSize - 3 ? len + 1 : len, 0xFD);
        if (!odd.empty() && in.byte() & 1) odd[1] ^= 1;
        take(odd);
        break;
      }
      default: {
        now += std::chrono::milliseconds(10 * in.byte());
        const auto asks = table.tick(is_marked, now, std::chrono::milliseconds(in.byte()));
        for (const auto& a : asks) {
          const auto k = fec_source_symbols(table.chunk_length(static_cast<std::uint64_t>(a.index)));
          if (a.index < 0 || static_cast<std::uint64_t>(a.index) >= chunks || a.wanted == 0 ||
              a.wanted > 2 * k + 64 || marked.contains(static_cast<std::uint64_t>(a.index)))
            std::abort();
        }
        break;
      }
    }
  }
  return 0;
}
