// Encoder against decoder: the input chooses the transmission parameters, the object bytes,
// which source symbols are lost and which repair symbols (by repair index) arrive, in an order
// it picks. Whatever the decoder completes must be the object; a block whose source symbols
// all arrived is always complete, and so is a block that got six symbols more than it has
// source symbols (the code fails to decode such a set with a probability far below 1e-12).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/fuzz/fuzz_check.hpp"
#include "raptorq/codec.hpp"

using nilvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo::raptorq;
  FuzzedDataProvider in(data, size);
  Oti oti;
  oti.alignment = in.PickValueInArray<std::uint8_t>({1, 4, 8});
  oti.symbol_size = static_cast<std::uint16_t>(oti.alignment * in.ConsumeIntegralInRange<int>(1, 8));
  oti.source_blocks = in.ConsumeIntegralInRange<std::uint32_t>(1, 3);
  const auto length = in.ConsumeIntegralInRange<std::size_t>(0, 1536);
  const std::uint64_t seed = in.ConsumeIntegral<std::uint64_t>();
  // The object: input bytes first, then a cheap generator so that short inputs still make
  // objects of every size.
  std::vector<std::uint8_t> object = in.ConsumeBytes<std::uint8_t>(length / 2);
  std::uint64_t x = seed | 1;
  while (object.size() < length) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    object.push_back(static_cast<std::uint8_t>(x));
  }
  oti.transfer_length = object.size();
  auto encoder = Encoder::create(object, oti);
  auto decoder = Decoder::create(oti);
  check(encoder.has_value() == decoder.has_value());
  if (!encoder) return 0;

  struct Pick {
    std::uint8_t sbn;
    std::uint32_t esi;
  };
  std::vector<Pick> picks;
  std::vector<bool> all_sources(encoder->blocks().size(), true);
  for (const SourceBlock& b : encoder->blocks()) {
    for (std::uint32_t esi = 0; esi < b.k; ++esi) {
      if (in.ConsumeProbability<float>() < 0.25f) all_sources[b.sbn] = false;  // lost
      else picks.push_back({b.sbn, esi});
    }
    const auto repairs = in.ConsumeIntegralInRange<std::uint32_t>(0, b.k + 4);
    for (std::uint32_t i = 0; i < repairs; ++i) {
      // Mostly low repair indices, sometimes far ones (ESIs up to 2^24 - 1).
      const std::uint32_t index = in.ConsumeBool()
                                      ? in.ConsumeIntegralInRange<std::uint32_t>(0, 64)
                                      : in.ConsumeIntegralInRange<std::uint32_t>(0, (1u << 24) - 1 - b.k);
      picks.push_back({b.sbn, b.k + index});
    }
  }
  // Arrival order: a rotation and optional reversal picked by the input.
  if (!picks.empty()) {
    std::rotate(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(seed % picks.size()), picks.end());
    if (seed & 2) std::reverse(picks.begin(), picks.end());
  }
  std::vector<std::uint8_t> symbol(oti.symbol_size);
  for (const Pick& p : picks) {
    encoder->block(p.sbn).symbol(p.esi, symbol.data());
    decoder->add(p.sbn, p.esi, symbol);
    decoder->add(p.sbn, p.esi, symbol);  // a repeat is ignored
  }
  for (const SourceBlock& b : encoder->blocks()) {
    auto& block = decoder->block(b.sbn);
    std::vector<std::uint32_t> esis;
    for (const Pick& p : picks)
      if (p.sbn == b.sbn) esis.push_back(p.esi);
    std::sort(esis.begin(), esis.end());
    const auto distinct = std::unique(esis.begin(), esis.end()) - esis.begin();
    if (all_sources[b.sbn] || distinct >= static_cast<std::ptrdiff_t>(b.k) + 6) check(block.decoded());
    if (block.decoded()) {
      check(block.data().size() == b.length);
      check(std::equal(block.data().begin(), block.data().end(),
                       object.begin() + static_cast<std::ptrdiff_t>(b.offset)));
    }
  }
  if (auto whole = decoder->object()) check(*whole == object);
  return 0;
}
