#pragma once
// One speed-test operation ("ping", "down", "up") on any byte stream, from the stream slot on:
// the hub's TLS-over-TCP port and its QUIC storage endpoint both serve their streams with it.
//
// The stream type `Io` supplies:
//   asio::awaitable<bool> write(std::span<const std::uint8_t>)   all of the bytes; false on failure
//   asio::awaitable<void> finish()                               ends the send side (failures ignored)
//   asio::awaitable<SpeedtestRead> read(std::span<std::uint8_t>, Clock::time_point hard_end)
//       one read that gives up by hard_end at the latest (Idle when nothing came in time)
//
// Wire: an accepted operation starts with the byte 0x01; a refusal is 0x00, then
// {"error":...,"ok":false,"status":n}, then the end of the send side. "down" sends the shared
// 1 MiB filler in 256 KiB writes for the run length and charges the budget once per pass; "up"
// reads and counts for the run length plus 5 s and reports the running total (8 bytes,
// big-endian) at most every 100 ms, and once more at the end.
//
// The run's time limit holds for the connection, whatever the client does: a write still
// waiting for a reader that stopped reading is abandoned SPEEDTEST_STALL_GRACE_SECS after the
// run's end (up: after its hard end), and the stream is then dropped without a clean end (a
// half-written record leaves nothing else to send).

#include "signal-server/speedtest/speedtest_gate.hpp"
#include "signal-server/speedtest/speedtest_wire.hpp"
#include "runtime/clock.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal_server {

inline constexpr std::uint64_t SPEEDTEST_DEFAULT_SECS = 10;
inline constexpr std::uint64_t SPEEDTEST_MAX_SECS = 20;
inline constexpr std::uint64_t SPEEDTEST_UP_GRACE_SECS = 5;
inline constexpr std::size_t SPEEDTEST_PIECE_BYTES = 262144;
inline constexpr std::uint64_t SPEEDTEST_REPORT_INTERVAL_MS = 100;
inline constexpr std::uint64_t SPEEDTEST_STALL_GRACE_SECS = 2;

struct SpeedtestRead {
  enum class Kind : std::uint8_t { Data, Idle, End };
  Kind kind = Kind::End;
  std::size_t n = 0;
};

// The run length: secs limited to 1..20 seconds.
inline std::chrono::seconds speedtest_run_length(std::uint64_t secs) {
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 1, SPEEDTEST_MAX_SECS));
}

// A count as 8 bytes, big-endian.
inline std::array<std::uint8_t, 8> speedtest_count_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// The refusal frame: 0x00, the error object, the end of the send side; failures ignored.
template <class Io>
boost::asio::awaitable<void> speedtest_refuse(Io& io, unsigned status, std::string message) {
  const std::string json = speedtest_error_json(status, message);
  static constexpr std::array<std::uint8_t, 1> refused{0x00};
  auto marking = io.write(refused);
  (void)co_await std::move(marking);
  auto writing = io.write({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  (void)co_await std::move(writing);
  auto finishing = io.finish();
  co_await std::move(finishing);
}

namespace speedtest_detail {

using Clock = std::chrono::steady_clock;

template <class Io>
boost::asio::awaitable<bool> accept(Io& io) {
  static constexpr std::array<std::uint8_t, 1> accepted{0x01};
  auto writing = io.write(accepted);
  co_return co_await std::move(writing);
}

// One write that gives up at `cut`: false when it failed or the reader let it wait past `cut`.
template <class Io>
boost::asio::awaitable<bool> write_until(Io& io, std::span<const std::uint8_t> bytes, Clock::time_point cut,
                                         bool& stalled) {
  auto writing = runtime::within(io.write(bytes), cut - runtime::now());
  auto done = co_await std::move(writing);
  if (!done) stalled = true;
  co_return done && *done;
}

// Ends the send side unless a stalled write left the stream half-written; bounded by `cut`
// plus the grace (a close that waits on a reader that stopped reading).
template <class Io>
boost::asio::awaitable<bool> finished(Io& io) {
  auto finishing = io.finish();
  co_await std::move(finishing);
  co_return true;
}

template <class Io>
boost::asio::awaitable<void> finish_until(Io& io, Clock::time_point cut, bool stalled) {
  if (stalled) co_return;
  auto finishing = runtime::within(finished(io), std::max<Clock::duration>(cut - runtime::now(), Clock::duration::zero()) +
                                                     std::chrono::seconds(SPEEDTEST_STALL_GRACE_SECS));
  (void)co_await std::move(finishing);
}

template <class Io>
boost::asio::awaitable<void> serve_down(Io& io, const boost::asio::ip::address& ip, std::uint64_t secs,
                                        SpeedtestGate& gate) {
  const auto deadline = runtime::now() + speedtest_run_length(secs);
  const auto cut = deadline + std::chrono::seconds(SPEEDTEST_STALL_GRACE_SECS);
  const auto fill = speedtest_garbage_fill();
  bool failed = false;
  bool stalled = false;
  while (runtime::now() < deadline && !failed) {
    for (std::size_t off = 0; off < fill.size(); off += SPEEDTEST_PIECE_BYTES) {
      auto writing = write_until(io, fill.subspan(off, std::min(SPEEDTEST_PIECE_BYTES, fill.size() - off)), cut, stalled);
      if (!co_await std::move(writing)) {
        failed = true;
        break;
      }
      if (runtime::now() >= deadline) break;
    }
    if (!speedtest_budget_take(gate, ip, fill.size())) break;
  }
  auto finishing = finish_until(io, cut, stalled);
  co_await std::move(finishing);
}

template <class Io>
boost::asio::awaitable<void> serve_up(Io& io, const boost::asio::ip::address& ip, std::uint64_t secs,
                                      SpeedtestGate& gate) {
  const auto hard_end = runtime::now() + speedtest_run_length(secs) + std::chrono::seconds(SPEEDTEST_UP_GRACE_SECS);
  const auto cut = hard_end + std::chrono::seconds(SPEEDTEST_STALL_GRACE_SECS);
  bool stalled = false;
  std::vector<std::uint8_t> buf(SPEEDTEST_PIECE_BYTES);
  std::uint64_t total = 0;
  std::uint64_t uncharged = 0;
  auto last_report = runtime::now();
  while (runtime::now() < hard_end) {
    auto reading = io.read(buf, hard_end);
    const SpeedtestRead got = co_await std::move(reading);
    if (got.kind == SpeedtestRead::Kind::End) break;  // the client ended its side, or a read failed
    total += got.n;
    uncharged += got.n;
    if (runtime::now() - last_report < std::chrono::milliseconds(SPEEDTEST_REPORT_INTERVAL_MS)) continue;
    last_report = runtime::now();
    const auto report = speedtest_count_bytes(total);
    auto writing = write_until(io, report, cut, stalled);
    if (!co_await std::move(writing)) break;
    if (uncharged > 0) {
      const bool within_budget = speedtest_budget_take(gate, ip, uncharged);
      uncharged = 0;
      if (!within_budget) break;
    }
  }
  // Bytes that came in after the last count are charged too: a client ending its stream early
  // must not move them for free.
  if (uncharged > 0) (void)speedtest_budget_take(gate, ip, uncharged);
  if (!stalled) {
    const auto last = speedtest_count_bytes(total);
    auto writing = write_until(io, last, cut, stalled);
    (void)co_await std::move(writing);
  }
  auto finishing = finish_until(io, cut, stalled);
  co_await std::move(finishing);
}

}  // namespace speedtest_detail

// The operation from the stream slot on; the slot is held until it ends.
template <class Io>
boost::asio::awaitable<void> serve_speedtest_op(const std::shared_ptr<SpeedtestGate>& gate, Io& io,
                                                boost::asio::ip::address ip, std::string op, std::uint64_t secs) {
  auto guard = speedtest_stream_acquire(gate, ip);
  if (!guard) {
    auto refusing = speedtest_refuse(io, 429, std::string(kTooManyStreams));
    co_await std::move(refusing);
    co_return;
  }
  if (op == "ping") {
    auto accepting = speedtest_detail::accept(io);
    if (co_await std::move(accepting)) {
      auto finishing = io.finish();
      co_await std::move(finishing);
    }
    co_return;
  }
  if (op != "down" && op != "up") {
    auto refusing = speedtest_refuse(io, 400, "unknown speedtest op '" + op + "'");
    co_await std::move(refusing);
    co_return;
  }
  if (!speedtest_budget_take(*gate, ip, 0)) {
    auto refusing = speedtest_refuse(io, 429, std::string(kBudgetSpent));
    co_await std::move(refusing);
    co_return;
  }
  auto accepting = speedtest_detail::accept(io);
  if (!co_await std::move(accepting)) co_return;
  if (op == "down") {
    auto serving = speedtest_detail::serve_down(io, ip, secs, *gate);
    co_await std::move(serving);
  } else {
    auto serving = speedtest_detail::serve_up(io, ip, secs, *gate);
    co_await std::move(serving);
  }
}

}  // namespace nilvo::signal_server
