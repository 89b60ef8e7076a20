// GCC 12 reports a false -Wmaybe-uninitialized inside Asio's co_spawn for the reads spawned here
// (the default result it makes on its exception path holds a value, never an IoError). The
// warning points into core/io_error.hpp, so it is turned off before the includes. clang has no
// such warning (and would warn of the unknown name).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "agent/recv/speed_test_receiver.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <deque>
#include <variant>
#include <vector>

#include "runtime/task.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<std::uint64_t> speed_reader_task(TransferProgressPtr progress, transport::LinkReaderPtr reader,
                                                 std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                 std::chrono::milliseconds poll) {
  std::uint64_t own = 0;
  if (progress->speedtest_cancel_requested.load()) co_return own;
  std::vector<std::uint8_t> buf(kSpeedReadBuffer);
  std::span<std::uint8_t> span(buf);
  // One read stays outstanding across polls, so no byte is lost when a poll times out.
  auto pending = runtime::spawn(co_await asio::this_coro::executor, reader->read(span));
  for (;;) {
    auto joined = pending.join();
    auto timeout = runtime::sleep_for(poll);
    auto race = std::move(joined) || std::move(timeout);
    auto r = co_await std::move(race);
    if (r.index() == 1) {
      if (progress->speedtest_cancel_requested.load()) {
        pending.abort();
        co_return own;
      }
      // The join lost the race: the read is still running; wait again on a fresh join.
      continue;
    }
    auto res = std::get<0>(std::move(r));
    if (!res || !*res || **res == 0) co_return own;
    std::uint64_t n = **res;
    own += n;
    counter->fetch_add(n);
    progress->done_bytes.fetch_add(n);
    progress->usage_bytes.fetch_add(n);
    if (progress->speedtest_cancel_requested.load()) co_return own;
    pending = runtime::spawn(co_await asio::this_coro::executor, reader->read(span));
  }
}

// One accept whose exception is a failed accept: the wait beside it ends at once rather than
// at its time limit (a race waits for its first success).
asio::awaitable<transport::LinkResult<transport::BiStream>> accept_test_stream(transport::LinkPtr link) {
  try {
    auto accepting = link->accept_bi();
    co_return co_await std::move(accepting);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::uint64_t speed_test_stream_count(std::uint64_t requested) {
  if (requested == 0) return 1;
  return std::min(requested, SPEEDTEST_MAX_STREAMS);
}

asio::awaitable<double> rate_sampler_task(std::shared_ptr<std::atomic<std::uint64_t>> bytes,
                                          std::shared_ptr<std::atomic<bool>> stop,
                                          std::chrono::milliseconds period) {
  std::deque<std::pair<Clock::time_point, std::uint64_t>> ring;
  double peak = 0;
  for (;;) {
    auto now = runtime::now();
    auto count = bytes->load();
    ring.emplace_back(now, count);
    if (ring.size() > 6) ring.pop_front();
    const auto& [t0, c0] = ring.front();
    double secs = std::chrono::duration<double>(now - t0).count();
    if (count > c0 && secs >= 0.4) {
      double rate = static_cast<double>(count - c0) / secs;
      if (std::isnan(peak) || rate > peak) peak = rate;
    }
    if (stop->load()) co_return peak;
    co_await runtime::sleep_for(period);
  }
}

asio::awaitable<void> receive_speed_test(std::int64_t size, std::uint64_t streams, transport::LinkPtr link,
                                         TransferProgressPtr progress, SpeedTestTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  progress_reset(*progress);
  progress->speedtest_cancel_requested.store(false);
  progress->total_chunks.store(0);
  progress->total_bytes.store(size > 0 ? static_cast<std::uint64_t>(size) : 0);
  progress->speedtest_active.store(true);
  auto start = runtime::now();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sampler = runtime::spawn(ex, rate_sampler_task(counter, stop, timings.sample_period));

  std::vector<runtime::Task<std::uint64_t>> readers;
  std::uint64_t want = speed_test_stream_count(streams);
  for (std::uint64_t i = 0; i < want; ++i) {
    if (progress->speedtest_cancel_requested.load()) break;
    auto accept = runtime::spawn(ex, accept_test_stream(link));
    auto joined = accept.join();
    auto timeout = runtime::sleep_for(timings.accept_wait);
    auto race = std::move(joined) || std::move(timeout);
    auto r = co_await std::move(race);
    if (r.index() == 1) {
      accept.abort();
      break;
    }
    auto got = std::get<0>(std::move(r));
    if (!got || !*got) break;
    auto stream = std::move(**got);
    stream.writer.reset();
    readers.push_back(runtime::spawn(ex, speed_reader_task(progress, std::move(stream.reader), counter,
                                                           timings.read_poll)));
  }
  std::uint64_t total = 0;
  for (auto& r : readers) {
    auto n = co_await r.join();
    if (n) total += *n;
  }
  double elapsed = std::chrono::duration<double>(runtime::now() - start).count();
  stop->store(true);
  auto peak_r = co_await sampler.join();
  double peak = peak_r ? *peak_r : 0.0;
  if (!progress->speedtest_cancel_requested.load()) {
    double result = peak > 0 ? peak : (elapsed > 0 ? static_cast<double>(total) / elapsed : 0.0);
    progress->speedtest_bytes.store(total);
    progress->speedtest_ms.store(static_cast<std::uint64_t>(std::max(0.0, elapsed * 1000)));
    progress->speedtest_bps.store(rate_to_counter(result));
  }
  progress->speedtest_active.store(false);
}

}  // namespace nilvo::agent
