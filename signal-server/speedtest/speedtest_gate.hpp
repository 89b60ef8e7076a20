#pragma once
// What both speed-test planes of the hub share: the per-address stream admission (at most 40
// streams open at once from one client address), the per-address daily byte budget
// (NILVO_SPEEDTEST_DAILY_BYTES, default 64 GiB, counted per UTC day) and the 1 MiB filler
// buffer that every download stream sends.
//
//   auto guard = speedtest_stream_acquire(gate, ip);   // nullopt: "too many speedtest streams..."
//   if (!speedtest_budget_take(*gate, ip, 0)) ...      // "speedtest daily budget spent"
//
// Callers turn an IPv4-mapped IPv6 address into IPv4 first. The usage map is bounded: past
// 4096 entries the first take of a new day removes the entries of earlier days, and at
// kSpeedtestUsageCap entries of the current day the eighth of the addresses that moved the
// fewest bytes make room for new ones (their small counts are all that is lost), so a flood of
// addresses costs bounded memory and bounded time.

#include "core/speedtest_fill.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace nilvo::signal_server {

inline constexpr std::uint64_t kSpeedtestStreamsPerAddress = 40;
inline constexpr std::size_t kSpeedtestUsagePrune = 4096;
inline constexpr std::size_t kSpeedtestUsageCap = 65536;
inline constexpr std::uint64_t kSpeedtestDefaultDailyBytes = 68719476736ULL;
inline constexpr std::string_view kTooManyStreams = "too many speedtest streams from this address";
inline constexpr std::string_view kBudgetSpent = "speedtest daily budget spent";

struct DayUsage {
  std::uint64_t day = 0;
  std::uint64_t used = 0;
};

class SpeedtestGate : public std::enable_shared_from_this<SpeedtestGate> {
 public:
  // `now_unix`: the clock the UTC day is read from (whole seconds since 1970); the system clock
  // when empty. `budget`: the daily budget; speedtest_daily_budget() when unset.
  explicit SpeedtestGate(std::function<std::uint64_t()> now_unix = {},
                         std::optional<std::uint64_t> budget = std::nullopt);

  std::uint64_t budget() const { return budget_; }
  std::size_t usage_entries() const;
  std::size_t stream_entries() const;
  std::optional<DayUsage> usage_of(const boost::asio::ip::address& ip) const;

 private:
  friend class SpeedtestStreamGuard;
  friend std::optional<class SpeedtestStreamGuard> speedtest_stream_acquire(
      const std::shared_ptr<SpeedtestGate>& gate, const boost::asio::ip::address& ip);
  friend bool speedtest_budget_take(SpeedtestGate& gate, const boost::asio::ip::address& ip,
                                    std::uint64_t bytes);
  friend void speedtest_stream_release(SpeedtestGate& gate, const boost::asio::ip::address& ip);

  std::function<std::uint64_t()> now_unix_;
  std::uint64_t budget_;
  mutable std::mutex streams_lock_;
  std::map<boost::asio::ip::address, std::uint64_t> streams_;
  mutable std::mutex usage_lock_;
  std::map<boost::asio::ip::address, DayUsage> usage_;
  std::uint64_t pruned_day_ = 0;  // the day of the last clean-up of earlier days' entries
};

// Holds one stream slot of one address; gives it back when dropped.
class SpeedtestStreamGuard {
 public:
  SpeedtestStreamGuard(std::shared_ptr<SpeedtestGate> gate, boost::asio::ip::address ip)
      : gate_(std::move(gate)), ip_(ip) {}
  SpeedtestStreamGuard(SpeedtestStreamGuard&& other) noexcept = default;
  SpeedtestStreamGuard& operator=(SpeedtestStreamGuard&& other) noexcept;
  SpeedtestStreamGuard(const SpeedtestStreamGuard&) = delete;
  SpeedtestStreamGuard& operator=(const SpeedtestStreamGuard&) = delete;
  ~SpeedtestStreamGuard() { release(); }

 private:
  void release();
  std::shared_ptr<SpeedtestGate> gate_;
  boost::asio::ip::address ip_;
};

// None when `ip` already has 40 streams open.
std::optional<SpeedtestStreamGuard> speedtest_stream_acquire(const std::shared_ptr<SpeedtestGate>& gate,
                                                             const boost::asio::ip::address& ip);
// Adds `bytes` to the address's total of the current UTC day (saturating); true while the new
// total is within the budget. The bytes are recorded even when the answer is false.
bool speedtest_budget_take(SpeedtestGate& gate, const boost::asio::ip::address& ip, std::uint64_t bytes);
// Gives one stream slot of `ip` back (what dropping its guard does).
void speedtest_stream_release(SpeedtestGate& gate, const boost::asio::ip::address& ip);

// NILVO_SPEEDTEST_DAILY_BYTES's rule: trimmed, optional "+", decimal digits within 64 bits and
// not 0; anything else (unset included) gives the default.
std::uint64_t parse_speedtest_daily_bytes(std::optional<std::string_view> text);
// The budget of this process: the variable read once, at the first call.
std::uint64_t speedtest_daily_budget();
using core::speedtest_garbage_fill;

}  // namespace nilvo::signal_server
