#pragma once
// The hosted-cloud speed test: one stream against several, each way, and the QUIC lane when it
// is switched on, with real files through the client's own uploads and downloads. The result is
// stored as the server's steering record in the state file, which later uploads read.

#include "cloud/client.hpp"
#include "cloud/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace nilvo::cloud {

// Object size S = mb MiB (0 counts as 1); streams N = parallel within 1..16.
std::uint64_t speedtest_object_size(std::uint64_t mb);
std::uint64_t speedtest_streams(std::uint64_t parallel);

// The command line's: objects of `mb` MiB.
boost::asio::awaitable<CloudResult<SpeedtestRecord>> cloud_speedtest(const CloudClient& client, std::uint64_t mb,
                                                                     std::uint64_t parallel);

// Each phase's name as it starts: "up1", "upn", "dn1", "dnn", then "quic" when it runs.
using PhaseFn = std::function<void(std::string_view phase)>;

// The bytes a run moves: `target` about five seconds of upload at the calibrated rate (2 to
// 32 MiB), `per_stream` its share of each parallel stream (at least 1 MiB).
struct SpeedtestVolume {
  std::uint64_t target = 0;
  std::uint64_t per_stream = 0;
};
SpeedtestVolume speedtest_volume(std::uint64_t calibrated, double seconds, std::uint64_t streams);

// The adaptive run (the daemon's): the single upload is calibrated at 2, 8 and 32 MiB until one
// takes 1.5 s, then every leg moves about five seconds' worth; the QUIC leg sends at least
// 16 MiB. A QUIC upload that fails or falls back to HTTPS leaves the QUIC rate unset.
boost::asio::awaitable<CloudResult<SpeedtestRecord>> cloud_speedtest(const CloudClient& client, std::uint64_t parallel,
                                                                     PhaseFn on_phase);

}  // namespace nilvo::cloud
