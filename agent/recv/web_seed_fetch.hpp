#pragma once
// One web-seed pass over one file: a pool of workers pulls the chunks the receiver still lacks
// from the seed with HTTP range requests, checks each against the chaining value the sender
// announced for it, and stores it (partial file, then resume journal). The pass reports only
// through its shared state: the first outcome (failed, deadline, bad data), a local error, and
// the number of chunks pulled.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/blake3_tree.hpp"
#include "net/http_client.hpp"

namespace nilvo::agent {

// Where a pass puts what it pulls. `is_marked` is called on the runtime (it takes the
// journal's lock only); `write` and `mark` run on the blocking pool.
struct SeedTarget {
  std::function<bool(std::uint64_t index)> is_marked;
  // Writes all of `bytes` at `offset`; the error's text.
  std::function<std::expected<void, std::string>(std::uint64_t offset, std::span<const std::uint8_t> bytes)> write;
  // Marks the chunk in the resume journal; the error's text.
  std::function<std::expected<void, std::string>(std::uint64_t index)> mark;
};

enum class SeedOutcomeKind { Failed, Deadline, BadData };
struct SeedOutcome {
  SeedOutcomeKind kind = SeedOutcomeKind::Failed;
  std::string reason;  // empty for Deadline
};

// Time constants of a pass (tests shorten them).
struct SeedTimings {
  std::chrono::milliseconds range_budget{std::chrono::seconds(60)};
  std::array<std::chrono::milliseconds, 3> retry_pause{std::chrono::milliseconds(200),
                                                       std::chrono::milliseconds(800),
                                                       std::chrono::milliseconds(2000)};
};

// The chunk indices of the current file for the seed's workers, behind its own lock.
struct SeedQueue {
  std::mutex mutex;
  std::deque<std::uint64_t> indices;
};
// A new empty queue.
std::shared_ptr<SeedQueue> seed_queue();

inline constexpr std::size_t kSeedWorkers = 8;
inline constexpr std::size_t kSeedLatencyWindow = 64;

struct SeedPass {
  // Inputs.
  std::string url;
  std::shared_ptr<net::HttpClient> client;
  net::HttpClientOptions client_options;  // connect 5 s, request 60 s, no redirects, pinning
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::shared_ptr<const std::vector<core::Hash32>> cvs;  // one per chunk
  SeedTarget target;
  SeedTimings timings;

  // Shared state.
  std::shared_ptr<SeedQueue> queue = seed_queue();
  std::atomic<bool> stop{false};
  std::mutex outcome_mutex;
  std::optional<SeedOutcome> outcome;
  std::mutex local_error_mutex;
  std::optional<std::string> local_error;
  std::atomic<std::uint64_t> pulled{0};
  std::mutex window_mutex;
  std::deque<std::uint64_t> latency_ms;
  std::atomic<std::uint32_t> troubled{0};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::size_t workers = kSeedWorkers;
  std::uint32_t degraded_threshold = 16;
};
using SeedPassPtr = std::shared_ptr<SeedPass>;

// The pull time when NILVO_WEBSEED_PULL_SECS does not set one: 250 ms per queued chunk, within
// 30 s to 300 s.
std::chrono::milliseconds default_pull_time(std::uint64_t queued);

// Fills the queue with every chunk `target.is_marked` denies, sets the deadline (from
// `pull_time`, counted from now; nullopt = none) and the worker count (clamped to 1..32) with
// its degraded threshold max(2 x workers, 3). Returns the number of queued chunks.
std::uint64_t prepare_seed_pass(SeedPass& pass, std::optional<std::chrono::milliseconds> pull_time,
                                std::size_t workers);

// The workers' report: stores `outcome` when the slot is empty (the first report wins), and sets
// the stop flag either way; the reporting worker ends right after.
void seed_outcome(SeedPass& pass, SeedOutcome outcome);

// One worker; ends when the queue is empty, the stop flag is seen, or after it wrote an outcome
// or a local error.
boost::asio::awaitable<void> web_seed_fetch(SeedPassPtr pass);

}  // namespace nilvo::agent
