/*
 * Expands a fixed seed with BLAKE3 into one buffer that lives until process exit, so callers may
 * keep the span.
 */
#include "core/speedtest_fill.hpp"

#include "blake3.h"

#include <string_view>
#include <vector>

namespace nilvo::core {

std::span<const std::uint8_t> speedtest_garbage_fill() {
  // The first call fills it; threads arriving meanwhile wait for that.
  static const std::vector<std::uint8_t> fill = [] {
    std::vector<std::uint8_t> out(kSpeedtestFillBytes, 0);
    blake3_hasher h;
    blake3_hasher_init(&h);
    constexpr std::string_view seed = "nilvo-speedtest-garbage";
    blake3_hasher_update(&h, seed.data(), seed.size());
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
  }();
  return fill;
}

}  // namespace nilvo::core
