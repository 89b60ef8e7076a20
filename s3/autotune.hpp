#pragma once
// How many parallel ranged reads an integration serves best: one scratch object read back in
// 4 MiB ranges with 1, 2, 4 and 8 ranges in flight, and the smallest level within 90 % of the
// best throughput. Blocking (the ranges run on the blocking pool).

#include "s3/client.hpp"
#include "s3/store.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace nilvo::s3 {

struct AutotuneSample {
  std::size_t parallelism = 0;
  double bytes_per_sec = 0;
};

struct AutotuneResult {
  std::vector<AutotuneSample> samples;  // in measuring order
  std::size_t recommended = 8;
};

// The first level, in measuring order, whose throughput is at least 0.9 of the best; 8 without
// samples.
std::size_t recommend_parallelism(const std::vector<AutotuneSample>& samples);

// The scratch object is ".nilvo-autotune-<wall-clock nanoseconds>.tmp" under `prefix`, removed
// again whatever the outcome. Errors: the store's texts; "autotune probe timed out" when one
// level on Google Drive takes over 600 s.
std::expected<AutotuneResult, std::string> autotune_parallelism(const ObjectStore& store, const std::string& prefix,
                                                                std::uint64_t probe_bytes);
std::expected<AutotuneResult, std::string> autotune_parallelism(const Client& client, const std::string& prefix,
                                                                std::uint64_t probe_bytes);

// `size` bytes of the fixed test pattern: a 32-bit linear congruential generator from
// 2654435769 (state = state * 1664525 + 1013904223), each byte the state's top 8 bits.
std::string speedtest_payload(std::uint64_t size);

}  // namespace nilvo::s3
