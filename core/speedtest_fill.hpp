#pragma once
// The speed test's incompressible payload: 1 MiB of BLAKE3 output of "nilvo-speedtest-garbage"
// (the regular hash's extendable output from position 0), made once per process and shared
// read-only by the hub's download streams and the client's upload streams.

#include <cstddef>
#include <cstdint>
#include <span>

namespace nilvo::core {

inline constexpr std::size_t kSpeedtestFillBytes = 1048576;

std::span<const std::uint8_t> speedtest_garbage_fill();

}  // namespace nilvo::core
