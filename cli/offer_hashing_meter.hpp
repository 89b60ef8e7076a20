#pragma once
// The hashing meter of a send: while the offer is hashed before it goes out, the line on
// standard error that the command line redraws every second from the progress record's hashing
// counters, and the line that ends it. Both only for offers of 1 GiB or more.
//
//   auto meter = start_hashing_meter(progress);
//   auto host = co_await agent::prepare_send_host(paths, &skipped, progress);
//   co_await finish_hashing_meter(meter);   // the closing line, before anything else is said

#include "agent/progress/transfer_progress.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace nilvo::cli {

inline constexpr std::uint64_t kHashProgressMinBytes = 1'073'741'824;

// "\r[send] hashing the offer… {pct:>3}%  ({rate:.1} GB/s)   " and
// "\r[send] hashed {size} in {secs:.1}s ({rate:.1} GB/s)" plus ten spaces and a line end; the
// rate is the bytes hashed over max(secs, 0.001) in 10^9 bytes a second.
std::string hashing_progress_text(std::uint64_t hashed, std::uint64_t total, double secs);
std::string hashed_text(std::uint64_t hashed, std::uint64_t total, double secs);

// What the meter would print now: the redrawn line while files remain, nothing below the
// threshold or before the totals are known.
std::optional<std::string> hashing_meter_line(const agent::TransferProgress& p, std::uint64_t now_ms);
// The closing line, or nothing below the threshold.
std::optional<std::string> hashing_closing_line(const agent::TransferProgress& p, std::uint64_t now_ms);

struct HashingMeter {
  runtime::Sender<std::monostate> stop;
  std::optional<runtime::Task<void>> task;
};
// Starts the meter on the runtime (none without one).
HashingMeter start_hashing_meter(agent::TransferProgressPtr progress);
// Stops it and waits until its closing line is out.
boost::asio::awaitable<void> finish_hashing_meter(HashingMeter& meter);

}  // namespace nilvo::cli
