/*
 * Uploads one scratch object, reads it back at rising parallelism and turns the measured rates
 * into a recommendation. The workers of one level share a byte counter and a first-error slot, and
 * that error ends the whole run. The Client overload wraps its argument in an S3Store and forwards
 * to the ObjectStore overload, which does the work.
 */
#include "s3/autotune.hpp"

#include "runtime/clock.hpp"
#include "runtime/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace nilvo::s3 {

namespace {

constexpr std::uint64_t kRange = 4ull * 1024 * 1024;
constexpr std::chrono::seconds kLevelLimit{600};

std::string scratch_key(const std::string& prefix) {
  // A wall clock set before the epoch gives 0, so the name never contains a minus sign.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::wall_now().time_since_epoch()).count();
  return join_key_prefix(prefix, ".nilvo-autotune-" + std::to_string(ns < 0 ? 0 : ns) + ".tmp");
}

}  // namespace

std::size_t recommend_parallelism(const std::vector<AutotuneSample>& samples) {
  if (samples.empty()) return 8;
  double best = 0;
  for (const auto& s : samples) best = std::max(best, s.bytes_per_sec);
  for (const auto& s : samples) {
    // Rates of 50, 95, 100 and 98 at levels 1, 2, 4 and 8 give a threshold of 90, so level 2 wins
    // although 4 was fastest.
    if (s.bytes_per_sec >= 0.9 * best) return s.parallelism;
  }
  return 8;
}

std::string speedtest_payload(std::uint64_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 2654435769u;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

std::expected<AutotuneResult, std::string> autotune_parallelism(const Client& client, const std::string& prefix,
                                                                std::uint64_t probe_bytes) {
  // The client is only borrowed for the call.
  const S3Store store(std::shared_ptr<const Client>(std::shared_ptr<const Client>(), &client));
  return autotune_parallelism(store, prefix, probe_bytes);
}

std::expected<AutotuneResult, std::string> autotune_parallelism(const ObjectStore& store, const std::string& prefix,
                                                                std::uint64_t probe_bytes) {
  const std::string key = scratch_key(prefix);
  // A multipart write in 5 MiB parts, at most 8 of them in flight.
  if (auto put = store.upload_buffer(key, speedtest_payload(probe_bytes), 8ull * 1024 * 1024, 5ull * 1024 * 1024, 8);
      !put) {
    return std::unexpected(put.error());
  }
  // Drive's ranged reads have no time limit of their own: a level that takes longer than this
  // ends the run. Object stores bound each request themselves.
  const bool limited = store.kind() == BackendKind::GoogleDrive;
  AutotuneResult result;
  std::optional<std::string> failure;
  // Rounded up: 10 MiB gives 3 ranges, the last one cut to 2 MiB by the min() below.
  const std::uint64_t ranges = (probe_bytes + kRange - 1) / kRange;
  for (std::size_t level : {1u, 2u, 4u, 8u}) {
    std::atomic<std::uint64_t> fetched{0};
    std::mutex error_mutex;
    std::optional<std::string> error;
    const auto start = runtime::now();
    runtime::parallel_for(ranges, level, [&](std::size_t i, std::size_t) {
      {
        std::lock_guard lock(error_mutex);
        // After a failure the remaining ranges return here without reading.
        if (error) return;
        if (limited && runtime::now() - start > kLevelLimit) {
          error = "autotune probe timed out";
          return;
        }
      }
      const std::uint64_t first = i * kRange;
      const ByteRange range{first, std::min(probe_bytes, first + kRange) - 1};
      auto got = store.read_range_count(key, range);
      if (!got) {
        std::lock_guard lock(error_mutex);
        if (!error) error = got.error();
        return;
      }
      fetched += *got;
    });
    // Workers look at the clock only before a read, so a level whose last reads overran is caught
    // here.
    if (!error && limited && runtime::now() - start > kLevelLimit) error = "autotune probe timed out";
    if (error) {
      failure = std::move(error);
      // Leaves the loop instead of returning, so that the scratch object is still removed below.
      break;
    }
    // The floor keeps the division defined when the clock shows no progress.
    const double elapsed = std::max(std::chrono::duration<double>(runtime::now() - start).count(), 0.000001);
    result.samples.push_back({level, static_cast<double>(fetched.load()) / elapsed});
  }
  (void)store.remove(key);
  if (failure) return std::unexpected(*failure);
  result.recommended = recommend_parallelism(result.samples);
  return result;
}

}  // namespace nilvo::s3
