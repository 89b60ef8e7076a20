#pragma once
// The stall guards of Drive transfers (inside drive/ only): the progress tick that fails a
// transfer whose byte count stands still, and the guard of one streamed GET (the reply within
// the reply wait, each next chunk of the body within the stall limit).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drive/client.hpp"
#include "runtime/clock.hpp"

namespace nilvo::drive {

inline constexpr std::string_view kUploadStalled = "upload stalled (no bytes moved for 2 minutes)";
inline constexpr std::string_view kDownloadStalled = "download stalled (no bytes for 2 minutes)";
inline constexpr std::string_view kReplyStalled = "download stalled waiting for Drive's response";

// The per-request limit of transfers of content, which may take hours: in effect none (the
// largest libcurl takes); the stall guards end them instead.
inline constexpr std::chrono::milliseconds kNoTimeLimit{0x7fffffff};

// At most once per kProgressTick, reports a transfer's count and remembers when it last
// changed; once it has not changed for the limit, the transfer is stalled for good.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  StallWatch(std::chrono::milliseconds limit, std::uint64_t start) : limit_(limit), seen_(start) {}

  // False once stalled. `report` is called with the count on every tick.
  template <typename Report>
  bool tick(std::uint64_t count, const Report& report) {
    if (stalled_) return false;
    const auto now = runtime::now();
    if (now - ticked_ < kProgressTick) return true;
    ticked_ = now;
    report(count);
    if (count != seen_) {
      seen_ = count;
      changed_ = now;
    } else if (now - changed_ >= limit_) {
      stalled_ = true;
    }
    return !stalled_;
  }
  bool stalled() const { return stalled_; }

 private:
  std::chrono::milliseconds limit_;
  std::uint64_t seen_;
  Clock::time_point changed_ = runtime::now();
  Clock::time_point ticked_ = runtime::now();
  std::atomic<bool> stalled_{false};
};

// The guard of one streamed GET sent with drive_send: install() sets the options' watch;
// the request builder calls attempt() and the body sink body(); give_up() is drive_send's.
// The reply wait counts every attempt and wait of drive_send; a body cut off after it began
// is asked for again with a new wait.
class StreamGuard {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StreamGuard(const DriveTimings& timings);
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

  void install(net::HttpClientOptions& options);
  void attempt();
  void body() { streamed_ = true; }
  bool give_up() const;
  // The stall text when the exchange stalled; `failed`: drive_send ended without a reply.
  std::optional<std::string> stalled(bool failed) const;

 private:
  enum class Stall { None, Reply, Body };
  bool watch(const net::HttpClientOptions::Transfer& t);

  DriveTimings timings_;
  Clock::time_point deadline_;
  Stall stall_ = Stall::None;
  bool streamed_ = false;  // the current attempt's 2xx body began
  bool answered_ = false;
  std::uint64_t seen_ = 0;
  Clock::time_point moved_{};
};

// One range [start, end) into memory, its bytes added to `counter`; `tick`, when given, is
// asked while the range runs, and false stops it.
std::expected<std::string, std::string> guarded_ranged_download(const DriveClient& client, const std::string& file_id,
                                                                std::uint64_t start, std::uint64_t end,
                                                                std::atomic<std::uint64_t>& counter,
                                                                const std::function<bool()>& tick);

}  // namespace nilvo::drive
