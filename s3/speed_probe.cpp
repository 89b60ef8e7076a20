/*
 * Measures how fast a store takes and returns an object by sending a generated payload under a
 * scratch key and reading it back. speed_probe builds the key and the payload before the clock
 * starts, times the upload and then the read, and divides bytes by seconds. A failure in either
 * step returns its error text instead of a partial result, and the scratch object is removed on
 * both ways out.
 */
#include "s3/speed_probe.hpp"

#include "runtime/clock.hpp"
#include "s3/autotune.hpp"

#include <algorithm>
#include <chrono>

namespace nilvo::s3 {

namespace {

constexpr std::uint64_t kSinglePutLimit = 8ull * 1024 * 1024;
constexpr std::uint64_t kPartSize = 5ull * 1024 * 1024;

double seconds_since(std::chrono::steady_clock::time_point start) {
  // The floor of one microsecond keeps both speed divisions away from zero when the clock shows no
  // progress.
  return std::max(std::chrono::duration<double>(runtime::now() - start).count(), 0.000001);
}

// Removes the scratch object when the probe leaves, by any road.
struct ScratchRemoval {
  const ObjectStore& store;
  const std::string& key;
  ~ScratchRemoval() { (void)store.remove(key); }
};

}  // namespace

std::string speed_probe_key(std::string_view prefix) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::wall_now().time_since_epoch()).count();
  // A wall clock set before 1970 gives a negative count, which becomes 0 here.
  return join_key_prefix(prefix, ".nilvo-speedtest-" + std::to_string(ns < 0 ? 0 : ns) + ".tmp");
}

std::expected<SpeedProbeResult, std::string> speed_probe(const ObjectStore& store, std::string_view prefix,
                                                         std::uint64_t size, std::size_t parallelism) {
  const std::string key = speed_probe_key(prefix);
  const std::string payload = speedtest_payload(size);
  // Set up before the upload, so a failed upload is cleaned up too.
  ScratchRemoval removal{store, key};
  const auto up_start = runtime::now();
  if (auto put = store.upload_buffer(key, payload, kSinglePutLimit, kPartSize, std::max<std::size_t>(parallelism, 1));
      !put) {
    return std::unexpected(put.error());
  }
  const double up = seconds_since(up_start);
  const auto down_start = runtime::now();
  std::uint64_t got = 0;
  auto read = store.read(key, std::nullopt, [&got](std::string_view chunk) {
    got += chunk.size();
    return true;
  });
  if (!read) return std::unexpected(read.error());
  const double down = seconds_since(down_start);
  return SpeedProbeResult{size, got, static_cast<double>(size) / up, static_cast<double>(got) / down};
}

}  // namespace nilvo::s3
