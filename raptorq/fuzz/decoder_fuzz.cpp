// The object decoder fed with arbitrary encoding packets: the input names the transmission
// parameters (kept small so that every input decodes quickly), then packets of any length,
// block and ESI, each length-prefixed. Packets of unknown blocks, wrong sizes or repeated
// ESIs are ignored; a complete decoder gives exactly the object's length.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/fuzz/fuzz_check.hpp"
#include "raptorq/codec.hpp"

using nilvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo::raptorq;
  FuzzedDataProvider in(data, size);
  Oti oti;
  oti.alignment = in.PickValueInArray<std::uint8_t>({1, 2, 4, 8});
  oti.symbol_size = static_cast<std::uint16_t>(oti.alignment * in.ConsumeIntegralInRange<int>(0, 8));
  oti.source_blocks = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
  oti.transfer_length = in.ConsumeIntegralInRange<std::uint64_t>(0, 1024);
  auto blocks = partition(oti);
  auto decoder = Decoder::create(oti);
  check(blocks.has_value() == decoder.has_value());
  if (!decoder) return 0;
  std::uint64_t total = 0;
  for (const SourceBlock& b : *blocks) {
    check(b.k >= 1 && b.length <= static_cast<std::uint64_t>(b.k) * oti.symbol_size);
    total += b.length;
  }
  check(total == oti.transfer_length);
  for (int i = 0; i < 4096 && in.remaining_bytes() > 0; ++i) {
    const auto len = in.ConsumeIntegralInRange<std::size_t>(0, 4 + 2 * oti.symbol_size);
    const auto bytes = in.ConsumeBytes<std::uint8_t>(len);
    auto packet = EncodingPacket::parse(bytes);
    if (!packet) continue;
    check(packet->serialize() == bytes);
    decoder->add(*packet);
    if (decoder->complete()) break;
  }
  if (auto object = decoder->object()) check(object->size() == oti.transfer_length);
  return 0;
}
