#pragma once
// The receiving side of a peer speed test: accept the sender's test streams, drain them in
// parallel and publish the best rate over a sliding window of about half a second in the
// progress record's speedtest_bps.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "agent/progress/transfer_progress.hpp"
#include "transport/link.hpp"

namespace nilvo::agent {

inline constexpr std::uint64_t SPEEDTEST_MAX_STREAMS = 16;
inline constexpr std::size_t kSpeedReadBuffer = 256 * 1024;

// Streams to accept for a requested count: 1 for 0, at most 16.
std::uint64_t speed_test_stream_count(std::uint64_t requested);

struct SpeedTestTimings {
  std::chrono::milliseconds accept_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds read_poll{300};
  std::chrono::milliseconds sample_period{100};
};

// Never fails; the result goes to progress.speedtest_bps unless the test was cancelled.
boost::asio::awaitable<void> receive_speed_test(std::int64_t size, std::uint64_t streams,
                                                transport::LinkPtr link, TransferProgressPtr progress,
                                                SpeedTestTimings timings = {});

// Peak rate (bytes per second) over windows of at least 0.4 s within the last 6 samples.
boost::asio::awaitable<double> rate_sampler_task(std::shared_ptr<std::atomic<std::uint64_t>> bytes,
                                                 std::shared_ptr<std::atomic<bool>> stop,
                                                 std::chrono::milliseconds period);

}  // namespace nilvo::agent
