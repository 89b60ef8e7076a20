// RaptorQ codec throughput on transfer-sized chunks (1 MiB and 4 MiB, 1024-byte symbols, one
// block per 512 symbols), beside a plain memcpy of the same data. Encoding yields every source
// symbol and 2% repair symbols; decoding gets every symbol but a random 2% and as many repairs.
#include "raptorq/codec.hpp"
#include "raptorq/gf256.hpp"
#include "runtime/events.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace {

using namespace nilvo::raptorq;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

Oti chunk_oti(std::size_t f) {
  const std::uint64_t k = (f + 1023) / 1024;
  return Oti{f, 1024, static_cast<std::uint32_t>(std::min<std::uint64_t>(255, (k + 511) / 512)), 8};
}

std::uint32_t repairs_per_block(const Encoder& enc) {
  return enc.blocks()[0].k * 5 / 100 + 4;
}

void BM_Memcpy(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Encode(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  const Oti oti = chunk_oti(data.size());
  for (auto _ : state) {
    auto enc = Encoder::create(data, oti);
    auto packets = enc->packets(repairs_per_block(*enc));
    benchmark::DoNotOptimize(packets.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(gf256::kernel_name());
}

void BM_Decode(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  const Oti oti = chunk_oti(data.size());
  auto enc = Encoder::create(data, oti);
  auto all = enc->packets(repairs_per_block(*enc));
  std::mt19937 rng(7);
  std::vector<EncodingPacket> kept;
  for (auto& p : all) {
    if (rng() % 50 != 0) kept.push_back(p);
  }
  for (auto _ : state) {
    auto dec = Decoder::create(oti);
    for (const auto& p : kept) {
      dec->add(p);
      if (dec->complete()) break;
    }
    if (!dec->complete()) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(dec->object());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Memcpy)->Arg(1 << 20)->Arg(4 << 20);
BENCHMARK(BM_Encode)->Arg(1 << 20)->Arg(4 << 20);
BENCHMARK(BM_Decode)->Arg(1 << 20)->Arg(4 << 20);

}  // namespace

// The library's lines reach standard error through the event sink.
const auto g_printing = nilvo::runtime::print_events_to_stderr();

BENCHMARK_MAIN();
