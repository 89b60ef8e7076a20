// One speed-test operation against clients that stop reading: the run's time limit holds.
#include "signal-server/speedtest/speedtest_serve.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

namespace nilvo::signal_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client that reads the first `readable` writes, then never reads again (its writes wait).
struct StalledReaderIo {
  int readable = 0;
  int writes = 0;
  bool finished = false;

  boost::asio::awaitable<bool> write(std::span<const std::uint8_t>) {
    if (writes++ >= readable) {
      auto waiting = runtime::sleep_for(24h);
      co_await std::move(waiting);
    }
    co_return true;
  }
  boost::asio::awaitable<void> finish() {
    finished = true;
    co_return;
  }
  boost::asio::awaitable<SpeedtestRead> read(std::span<std::uint8_t> buf, Clock::time_point) {
    auto arriving = runtime::sleep_for(10ms);  // the client keeps sending
    co_await std::move(arriving);
    co_return SpeedtestRead{SpeedtestRead::Kind::Data, std::min<std::size_t>(buf.size(), 1024)};
  }
};

TEST(SpeedtestServe, AReaderThatStopsReadingIsCutAtTheRunsLimit) {
  struct Case {
    const char* op;
    int readable;
    std::chrono::seconds most;  // the run's limit plus the grace
  } cases[] = {
      {"down", 9, 10s + 2s},  // the accept byte and a few pieces, then nothing is read
      {"up", 3, 10s + 5s + 2s},
  };
  for (const auto& c : cases) {
    runtime::Runtime rt({}, std::make_shared<runtime::VirtualClock>());
    auto gate = std::make_shared<SpeedtestGate>([] { return std::uint64_t{86400 * 20000}; }, 1ULL << 40);
    StalledReaderIo io{.readable = c.readable};
    const auto ip = boost::asio::ip::make_address("192.0.2.1");
    auto elapsed = rt.block_on([&]() -> boost::asio::awaitable<Clock::duration> {
      const auto start = runtime::now();
      auto serving = serve_speedtest_op(gate, io, ip, c.op, 10);
      co_await std::move(serving);
      co_return runtime::now() - start;
    }());
    EXPECT_LE(elapsed, c.most) << c.op << " " << c.readable;
    EXPECT_GE(elapsed, c.most) << c.op << " " << c.readable;
    EXPECT_FALSE(io.finished) << "a half-written stream is dropped, not ended";
    EXPECT_EQ(gate->stream_entries(), 0u) << "the address's stream slot is free again";
  }
}

TEST(SpeedtestServe, AReaderThatKeepsUpEndsCleanly) {
  runtime::Runtime rt({}, std::make_shared<runtime::VirtualClock>());
  auto gate = std::make_shared<SpeedtestGate>([] { return std::uint64_t{86400 * 20000}; }, 1ULL << 40);
  StalledReaderIo io{.readable = 1 << 30};
  // Each write takes a little time, as on a real link.
  struct PacedIo : StalledReaderIo {
    boost::asio::awaitable<bool> write(std::span<const std::uint8_t> b) {
      auto waiting = runtime::sleep_for(50ms);
      co_await std::move(waiting);
      co_return co_await StalledReaderIo::write(b);
    }
  } paced{io};
  auto elapsed = rt.block_on([&]() -> boost::asio::awaitable<Clock::duration> {
    const auto start = runtime::now();
    auto serving = serve_speedtest_op(gate, paced, boost::asio::ip::make_address("192.0.2.1"), "down", 3);
    co_await std::move(serving);
    co_return runtime::now() - start;
  }());
  EXPECT_TRUE(paced.finished);
  EXPECT_GE(elapsed, 3s);
  EXPECT_LE(elapsed, 3s + 100ms);
}

}  // namespace
}  // namespace nilvo::signal_server
