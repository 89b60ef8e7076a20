/*
 * Limits speed tests per client address with two independent tables, each under its own mutex:
 * open streams and bytes used today. Acquiring a stream counts it and returns a guard whose
 * release uncounts it, while the guard's shared pointer keeps the gate alive. Budget takes add to
 * the day's total and make room in the usage table as it grows.
 */
#include "signal-server/speedtest/speedtest_gate.hpp"
#include "signal-server/speedtest/speedtest_config.hpp"

#include "core/env.hpp"
#include "core/text.hpp"
#include "signal-server/hub_state.hpp"


#include <algorithm>
#include <limits>
#include <vector>

namespace nilvo::signal_server {

SpeedtestGate::SpeedtestGate(std::function<std::uint64_t()> now_unix, std::optional<std::uint64_t> budget)
    : now_unix_(now_unix ? std::move(now_unix) : std::function<std::uint64_t()>(unix_now)),
      budget_(budget ? *budget : speedtest_daily_budget()) {}

std::size_t SpeedtestGate::usage_entries() const {
  std::lock_guard lock(usage_lock_);
  return usage_.size();
}

std::size_t SpeedtestGate::stream_entries() const {
  std::lock_guard lock(streams_lock_);
  return streams_.size();
}

std::optional<DayUsage> SpeedtestGate::usage_of(const boost::asio::ip::address& ip) const {
  std::lock_guard lock(usage_lock_);
  auto it = usage_.find(ip);
  if (it == usage_.end()) return std::nullopt;
  return it->second;
}

SpeedtestStreamGuard& SpeedtestStreamGuard::operator=(SpeedtestStreamGuard&& other) noexcept {
  if (this != &other) {
    // The slot already held goes back first; overwriting gate_ without this would leave it counted
    // for good.
    release();
    gate_ = std::move(other.gate_);
    ip_ = other.ip_;
  }
  return *this;
}

void speedtest_stream_release(SpeedtestGate& gate, const boost::asio::ip::address& ip) {
  std::lock_guard lock(gate.streams_lock_);
  auto it = gate.streams_.find(ip);
  if (it == gate.streams_.end()) return;
  // The last stream removes the entry, so the table holds only addresses with open streams.
  if (it->second <= 1) {
    gate.streams_.erase(it);
  } else {
    --it->second;
  }
}

void SpeedtestStreamGuard::release() {
  // Empty after a move or an earlier release, so a slot is never given back twice.
  if (!gate_) return;
  speedtest_stream_release(*gate_, ip_);
  gate_.reset();
}

std::optional<SpeedtestStreamGuard> speedtest_stream_acquire(const std::shared_ptr<SpeedtestGate>& gate,
                                                             const boost::asio::ip::address& ip) {
  std::lock_guard lock(gate->streams_lock_);
  auto& count = gate->streams_[ip];
  if (count >= kSpeedtestStreamsPerAddress) {
    if (count == 0) gate->streams_.erase(ip);
    return std::nullopt;
  }
  ++count;
  // The temporary guard is moved into the optional and destroyed while streams_lock_ is held; its
  // emptied gate_ keeps it from locking that mutex again.
  return SpeedtestStreamGuard(gate, ip);
}

namespace {

// Every entry is of today: the eighth of the addresses that moved the fewest bytes makes room
// (what is lost is only their small counts), so a flood of new addresses costs one pass per
// cap/8 of them.
void evict_lightest(std::map<boost::asio::ip::address, DayUsage>& usage) {
  std::vector<std::uint64_t> used;
  used.reserve(usage.size());
  for (const auto& [ip, u] : usage) used.push_back(u.used);
  const std::size_t drop = std::max<std::size_t>(1, usage.size() / 8);
  // Partial ordering is enough to find the drop-th smallest total: with 65536 entries, drop is
  // 8192 and the limit is used[8191].
  std::nth_element(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(drop - 1), used.end());
  const std::uint64_t limit = used[drop - 1];
  std::size_t dropped = 0;
  // Ties at the limit can outnumber drop, so the count also ends the loop.
  for (auto it = usage.begin(); it != usage.end() && dropped < drop;) {
    if (it->second.used <= limit) {
      it = usage.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
}

}  // namespace

bool speedtest_budget_take(SpeedtestGate& gate, const boost::asio::ip::address& ip, std::uint64_t bytes) {
  const std::uint64_t today = gate.now_unix_() / 86400;
  std::lock_guard lock(gate.usage_lock_);
  auto& usage = gate.usage_;
  // Entries of earlier days exist only once a day has passed since the last clean-up.
  if (usage.size() > kSpeedtestUsagePrune && gate.pruned_day_ != today) {
    std::erase_if(usage, [today](const auto& e) { return e.second.day != today; });
    gate.pruned_day_ = today;
  }
  auto it = usage.find(ip);
  if (it == usage.end()) {
    if (usage.size() >= kSpeedtestUsageCap) evict_lightest(usage);
    it = usage.emplace(ip, DayUsage{today, 0}).first;
  }
  // Below the prune threshold, entries of earlier days stay in the map and restart from zero here.
  if (it->second.day != today) it->second = DayUsage{today, 0};
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Compares against the room left, because the sum itself could wrap to a small total.
  it->second.used = bytes > max - it->second.used ? max : it->second.used + bytes;
  // Reaching the budget exactly still passes: with 100, takes of 60 and 40 succeed, then 1 more
  // fails, as does a later take of 0 that day.
  return it->second.used <= gate.budget_;
}

std::uint64_t parse_speedtest_daily_bytes(std::optional<std::string_view> text) {
  if (!text) return kSpeedtestDefaultDailyBytes;
  auto value = core::env::parse_u64(core::trim_ascii(*text));
  if (!value || *value == 0) return kSpeedtestDefaultDailyBytes;
  return *value;
}

std::uint64_t speedtest_daily_budget() {
  static const std::uint64_t budget = [] {
    auto raw = speedtest_daily_bytes_text();
    return parse_speedtest_daily_bytes(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  }();
  return budget;
}

}  // namespace nilvo::signal_server
