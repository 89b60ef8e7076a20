#pragma once
// The bandwidth throttle of a transfer: a token bucket in the record's `throttle` field, so
// every data stream and the FEC lane of one transfer draw from one budget.

#include "agent/progress/transfer_progress.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace nilvo::agent {

// rate 0 removes the bucket (unlimited); any other rate installs a full bucket (one second's
// worth), replacing the old one and its tokens.
void set_bandwidth_limit(TransferProgress& p, std::uint64_t bytes_per_sec);
// A new selection starts sending under the limit at `now`: the bucket keeps its rate but not the
// credit it saved while nothing was sent (a second's worth after a pause), so the bytes of a
// resumed transfer keep to the limit from its first moment. No bucket: nothing happens.
void throttle_restart(TransferProgress& p, std::chrono::steady_clock::time_point now);
// The limit in bytes per second; 0 without one.
double bandwidth_limit(const TransferProgress& p);
// A front end's limit in megabits per second as bytes per second: max(mbps, 0) * 125,000,
// truncated, saturating at 2^64 - 1; NaN gives 0 (unlimited).
std::uint64_t mbps_to_bytes_per_sec(double mbps);

// Completes once n bytes are granted; never fails. Sleeps on the caller's executor, never
// holding the lock across the sleep.
boost::asio::awaitable<void> throttle_acquire(TransferProgress& p, std::uint64_t n);

// One non-waiting step of throttle_acquire at instant `now`: zero when granted (tokens taken),
// else how long to wait before trying again. No bucket: zero.
std::chrono::nanoseconds throttle_try_acquire(TransferProgress& p, std::uint64_t n,
                                              std::chrono::steady_clock::time_point now);

}  // namespace nilvo::agent
