#pragma once
// The hosted-cloud speed test of the command line: fixed-size objects, one stream against
// several, each way, and the QUIC lane when it is switched on. The result is stored as the
// server's steering record in the state file.

#include "cloud/client.hpp"
#include "cloud/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace nilvo::cloud {

// Object size S = mb MiB (0 counts as 1); streams N = parallel within 1..16.
std::uint64_t speedtest_object_size(std::uint64_t mb);
std::uint64_t speedtest_streams(std::uint64_t parallel);

boost::asio::awaitable<CloudResult<SpeedtestRecord>> cloud_speedtest(const CloudClient& client, std::uint64_t mb,
                                                                     std::uint64_t parallel);

}  // namespace nilvo::cloud
