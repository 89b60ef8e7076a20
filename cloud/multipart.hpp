#pragma once
// The resumable multipart upload over HTTPS: an upload plan from the hub, parts in flight
// with busy retries, completion; the plan is kept in the state file so that an interrupted
// upload sends only the parts the hub does not hold yet.

#include "cloud/client.hpp"
#include "cloud/state.hpp"
#include "cloud/transfer.hpp"
#include "core/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nilvo::cloud {

struct UploadPlan {
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  std::vector<std::uint32_t> have;
};

// Strict reader of the init and status replies.
core::JsonResult<UploadPlan> parse_upload_plan(std::string_view body);
// Part size within 1 MiB ..= 64 MiB and parts that tile `size` exactly.
std::expected<void, std::string> validate_upload_plan(std::uint64_t size, std::uint64_t part_size,
                                                      std::uint32_t part_count);
// `maxPartSize` of the init request, when the budget asks for smaller parts than 16 MiB.
std::optional<std::uint64_t> max_part_size(std::uint64_t budget, std::uint64_t parallel);
// Parts in flight from the client's settings, the stored measurement and the budget.
std::uint64_t choose_parallelism(const CloudClient& client, const std::optional<SpeedtestRecord>& measured,
                                 std::uint64_t part_size);
// The distinct held parts below the count, and the bytes they cover.
std::set<std::uint32_t> held_parts(const UploadPlan& plan);
std::uint64_t held_bytes(const UploadPlan& plan, const std::set<std::uint32_t>& held, std::uint64_t size);

// The wait hint of a busy reply: the body's `retryAfterMs`, else the `retry-after` seconds.
std::optional<std::chrono::milliseconds> busy_hint(const net::HttpClientResponse& reply);
// The delay before the next attempt after `refusals` busy replies (250 ms each, at most 5 s,
// never below the hint), before the jitter.
std::chrono::milliseconds busy_delay(std::uint64_t refusals, std::optional<std::chrono::milliseconds> hint);
// The delay with j % of it added (j uniform in 0..49).
std::chrono::milliseconds with_jitter(std::chrono::milliseconds delay, std::uint64_t j);

boost::asio::awaitable<CloudResult<void>> https_upload(const CloudClient& client, const UploadSource& source,
                                                       std::uint64_t size, std::optional<std::int64_t> mtime,
                                                       std::string path, ProgressFn progress);

}  // namespace nilvo::cloud
