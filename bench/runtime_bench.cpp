// The runtime's own cost per operation, each beside the plain Boost.Asio way of doing the same in
// the same run: spawn and join, channel send and receive on one thread and across threads (a
// stream of items and a ping-pong, whose every item is a hand-over to the other thread), a
// select of two branches of which one is cancelled, a mutex handed from one task to the next,
// and a timer armed and cancelled.
//
//   build/release/bench/runtime_bench [--benchmark_min_time=0.2]
//
// Each benchmark iteration runs a batch of operations inside one task and times the batch
// itself (manual time), so what is printed is nanoseconds per operation without the cost of
// getting onto the runtime. The closing table sets every operation beside its baseline; the
// acceptance asks each to stay within 2 times it. On a loaded machine the absolute figures
// move, the ratios much less.
#include "runtime/channel.hpp"
#include "runtime/executor.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace rt = nilvo::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr int kBatch = 512;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// --- the two worlds ------------------------------------------------------------------------------

// A runtime with `threads` workers; `body` returns the seconds its batch took.
template <class Body>
void on_runtime(benchmark::State& state, std::size_t threads, Body body) {
  rt::Runtime runtime(rt::Runtime::Options{threads});
  for (auto _ : state) state.SetIterationTime(runtime.block_on(body()));
  state.counters["threads"] = static_cast<double>(threads);
}

// A plain io_context run by `threads` threads; `body` as above, spawned on it.
template <class Body>
void on_asio(benchmark::State& state, std::size_t threads, Body body) {
  asio::io_context io(static_cast<int>(threads));
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto _ : state) {
    auto done = asio::co_spawn(asio::make_strand(io), body(), asio::use_future);
    state.SetIterationTime(done.get());
  }
  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
  state.counters["threads"] = static_cast<double>(threads);
}

asio::awaitable<void> nothing() { co_return; }

// A coroutine started now on a strand of its own (co_spawn with use_awaitable would only start it
// when awaited), and what its end is awaited through.
class Started {
 public:
  Started(asio::any_io_executor ex, asio::awaitable<void> body)
      : done_(std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(ex, 1)) {
    asio::co_spawn(asio::make_strand(ex), std::move(body),
                   [done = done_](const std::exception_ptr&) { (void)done->try_send(error_code{}); });
  }
  asio::awaitable<void> join() { co_await done_->async_receive(asio::use_awaitable); }

 private:
  std::shared_ptr<asio::experimental::concurrent_channel<void(error_code)>> done_;
};

// --- spawn and join ------------------------------------------------------------------------------

void BM_SpawnJoin_Nilvo(benchmark::State& state) {
  on_runtime(state, 2, []() -> asio::awaitable<double> {
    auto ex = rt::unstranded(co_await asio::this_coro::executor);
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto task = rt::spawn(ex, nothing());
      (void)co_await task.join();
    }
    co_return seconds_since(t0);
  });
}

// A coroutine on a strand of its own, awaited: what a task is, without a handle to abort it.
void BM_SpawnJoin_Asio(benchmark::State& state) {
  on_asio(state, 2, []() -> asio::awaitable<double> {
    auto ex = rt::unstranded(co_await asio::this_coro::executor);
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) co_await asio::co_spawn(asio::make_strand(ex), nothing(), asio::use_awaitable);
    co_return seconds_since(t0);
  });
}

// --- channel on one thread -----------------------------------------------------------------------

void BM_ChannelOneThread_Nilvo(benchmark::State& state) {
  on_runtime(state, 1, []() -> asio::awaitable<double> {
    auto [tx, rx] = rt::channel<int>(16);
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      (void)co_await tx.send(i);
      benchmark::DoNotOptimize(co_await rx.recv());
    }
    co_return seconds_since(t0);
  });
}

void BM_ChannelOneThread_Asio(benchmark::State& state) {
  on_asio(state, 1, []() -> asio::awaitable<double> {
    asio::experimental::channel<void(error_code, int)> ch(co_await asio::this_coro::executor, 16);
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      co_await ch.async_send(error_code{}, i, asio::use_awaitable);
      benchmark::DoNotOptimize(co_await ch.async_receive(asio::use_awaitable));
    }
    co_return seconds_since(t0);
  });
}

// --- channel across threads: a stream of items -----------------------------------------------

asio::awaitable<void> produce(rt::Sender<int> tx) {
  for (int i = 0; i < kBatch; ++i) (void)co_await tx.send(i);
}

void BM_ChannelStream_Nilvo(benchmark::State& state) {
  on_runtime(state, 2, []() -> asio::awaitable<double> {
    auto ex = rt::unstranded(co_await asio::this_coro::executor);
    auto [tx, rx] = rt::channel<int>(64);
    const auto t0 = Clock::now();
    auto producer = rt::spawn(ex, produce(std::move(tx)));
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await rx.recv());
    (void)co_await producer.join();
    co_return seconds_since(t0);
  });
}

using ConcurrentChannel = asio::experimental::concurrent_channel<void(error_code, int)>;

asio::awaitable<void> produce_asio(std::shared_ptr<ConcurrentChannel> ch) {
  for (int i = 0; i < kBatch; ++i) co_await ch->async_send(error_code{}, i, asio::use_awaitable);
}

void BM_ChannelStream_Asio(benchmark::State& state) {
  on_asio(state, 2, []() -> asio::awaitable<double> {
    auto ex = rt::unstranded(co_await asio::this_coro::executor);
    auto ch = std::make_shared<ConcurrentChannel>(ex, 64);
    const auto t0 = Clock::now();
    Started producer(ex, produce_asio(ch));
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await ch->async_receive(asio::use_awaitable));
    co_await producer.join();
    co_return seconds_since(t0);
  });
}

// --- channel across threads: ping-pong (every item a wake-up of the other side) ------------------

asio::awaitable<void> echo(rt::Receiver<int> in, rt::Sender<int> out) {
  while (auto v = co_await in.recv()) (void)co_await out.send(*v);
}

void BM_ChannelPingPong_Nilvo(benchmark::State& state) {
  on_runtime(state, 2, []() -> asio::awaitable<double> {
    auto ex = rt::unstranded(co_await asio::this_coro::executor);
    auto [ping_tx, ping_rx] = rt::channel<int>(1);
    auto [pong_tx, pong_rx] = rt::channel<int>(1);
    auto echoer = rt::spawn(ex, echo(std::move(ping_rx), std::move(pong_tx)));
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      (void)co_await ping_tx.send(i);
      benchmark::DoNotOptimize(co_await pong_rx.recv());
    }
    const double s = seconds_since(t0);
    ping_tx.reset();
    (void)co_await echoer.join();
    co_return s;
  });
}

asio::awaitable<void> echo_asio(std::shared_ptr<ConcurrentChannel> in, std::shared_ptr<ConcurrentChannel> out) {
  for (;;) {
    error_code ec;
    const int v = co_await in->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await out->async_send(error_code{}, v, asio::use_awaitable);
  }
}

void BM_ChannelPingPong_Asio(benchmark::State& state) {
  on_asio(state, 2, []() -> asio::awaitable<double> {
    auto ex = rt::unstranded(co_await asio::this_coro::executor);
    auto ping = std::make_shared<ConcurrentChannel>(ex, 1);
    auto pong = std::make_shared<ConcurrentChannel>(ex, 1);
    Started echoer(ex, echo_asio(ping, pong));
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      co_await ping->async_send(error_code{}, i, asio::use_awaitable);
      benchmark::DoNotOptimize(co_await pong->async_receive(asio::use_awaitable));
    }
    const double s = seconds_since(t0);
    ping->close();
    co_await echoer.join();
    co_return s;
  });
}

// --- select of two branches, one of which is cancelled -------------------------------------------
// The selecting task waits each time (its item comes from the other task after it asked), so the
// timer branch is armed and then cancelled by the item's arrival.

asio::awaitable<void> feed(rt::Sender<int> items, rt::Receiver<int> asks) {
  while (auto v = co_await asks.recv()) (void)items.try_send(*v);
}

void BM_SelectOneCancelled_Nilvo(benchmark::State& state) {
  on_runtime(state, 1, []() -> asio::awaitable<double> {
    auto ex = rt::unstranded(co_await asio::this_coro::executor);
    auto [items_tx, items_rx] = rt::channel<int>(4);
    auto [asks_tx, asks_rx] = rt::channel<int>(4);
    auto feeder = rt::spawn(ex, feed(std::move(items_tx), std::move(asks_rx)));
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      (void)asks_tx.try_send(i);
      auto r = co_await rt::select(rt::on_recv(items_rx), rt::on_sleep(1h));
      benchmark::DoNotOptimize(r);
    }
    const double s = seconds_since(t0);
    asks_tx.reset();
    (void)co_await feeder.join();
    co_return s;
  });
}

using Channel = asio::experimental::channel<void(error_code, int)>;

asio::awaitable<void> feed_asio(std::shared_ptr<Channel> items, std::shared_ptr<Channel> asks) {
  for (;;) {
    error_code ec;
    const int v = co_await asks->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    (void)items->try_send(error_code{}, v);
  }
}

void BM_SelectOneCancelled_Asio(benchmark::State& state) {
  using namespace asio::experimental::awaitable_operators;
  on_asio(state, 1, []() -> asio::awaitable<double> {
    auto ex = co_await asio::this_coro::executor;
    auto items = std::make_shared<Channel>(ex, 4);
    auto asks = std::make_shared<Channel>(ex, 4);
    Started feeder(ex, feed_asio(items, asks));
    asio::steady_timer timer(ex);
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      (void)asks->try_send(error_code{}, i);
      timer.expires_after(1h);
      auto r = co_await (items->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
      benchmark::DoNotOptimize(r);
    }
    const double s = seconds_since(t0);
    asks->close();
    co_await feeder.join();
    co_return s;
  });
}

// --- mutex hand-off ------------------------------------------------------------------------------
// Four tasks on two threads take the lock in turn; each yields while it holds it, so every
// unlock hands the lock to a waiting task. Baseline: the usual Asio lock, a channel of one slot
// (a send takes the lock, a receive gives it back).

constexpr int kLockers = 4;

asio::awaitable<void> take_turns(rt::Mutex& m, int turns) {
  for (int i = 0; i < turns; ++i) {
    auto guard = co_await m.lock();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

void BM_MutexHandoff_Nilvo(benchmark::State& state) {
  on_runtime(state, 2, []() -> asio::awaitable<double> {
    auto ex = rt::unstranded(co_await asio::this_coro::executor);
    rt::Mutex m;
    const auto t0 = Clock::now();
    std::vector<rt::Task<void>> tasks;
    for (int i = 0; i < kLockers; ++i) tasks.push_back(rt::spawn(ex, take_turns(m, kBatch / kLockers)));
    for (auto& t : tasks) (void)co_await t.join();
    co_return seconds_since(t0);
  });
}

asio::awaitable<void> take_turns_asio(std::shared_ptr<ConcurrentChannel> lock, int turns) {
  for (int i = 0; i < turns; ++i) {
    co_await lock->async_send(error_code{}, 0, asio::use_awaitable);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    (void)lock->try_receive([](error_code, int) {});
  }
}

void BM_MutexHandoff_Asio(benchmark::State& state) {
  using namespace asio::experimental::awaitable_operators;
  on_asio(state, 2, []() -> asio::awaitable<double> {
    auto ex = rt::unstranded(co_await asio::this_coro::executor);
    auto lock = std::make_shared<ConcurrentChannel>(ex, 1);
    const auto t0 = Clock::now();
    static_assert(kLockers == 4);
    co_await (asio::co_spawn(asio::make_strand(ex), take_turns_asio(lock, kBatch / kLockers), asio::use_awaitable) &&
              asio::co_spawn(asio::make_strand(ex), take_turns_asio(lock, kBatch / kLockers), asio::use_awaitable) &&
              asio::co_spawn(asio::make_strand(ex), take_turns_asio(lock, kBatch / kLockers), asio::use_awaitable) &&
              asio::co_spawn(asio::make_strand(ex), take_turns_asio(lock, kBatch / kLockers), asio::use_awaitable));
    co_return seconds_since(t0);
  });
}

// --- a timer armed and cancelled -----------------------------------------------------------------

template <class T>
asio::awaitable<double> arm_and_cancel() {
  auto ex = co_await asio::this_coro::executor;
  int fired = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    T timer(ex, 10s);
    timer.async_wait([&fired](error_code) { ++fired; });
    timer.cancel();
  }
  // The cancelled waits complete on the executor; the batch includes running them.
  while (fired < kBatch) co_await asio::post(ex, asio::use_awaitable);
  co_return seconds_since(t0);
}

void BM_TimerArmCancel_Nilvo(benchmark::State& state) { on_runtime(state, 1, [] { return arm_and_cancel<rt::Timer>(); }); }
void BM_TimerArmCancel_Asio(benchmark::State& state) {
  on_asio(state, 1, [] { return arm_and_cancel<asio::steady_timer>(); });
}

#define PAIR(name)                                        \
  BENCHMARK(BM_##name##_Nilvo)->UseManualTime();          \
  BENCHMARK(BM_##name##_Asio)->UseManualTime()

PAIR(SpawnJoin);
PAIR(ChannelOneThread);
PAIR(ChannelStream);
PAIR(ChannelPingPong);
PAIR(SelectOneCancelled);
PAIR(MutexHandoff);
PAIR(TimerArmCancel);

// Prints as the console does and keeps each run's nanoseconds per operation for the table.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double per_iter_ns = r.GetAdjustedRealTime() * to_ns(r.time_unit);
      ns_per_op[r.benchmark_name()] = per_iter_ns / kBatch;
    }
  }
  std::map<std::string, double> ns_per_op;

 private:
  static double to_ns(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n== nanoseconds per operation, the runtime beside plain Boost.Asio (target: at most 2x)\n");
  std::printf("   %-22s %12s %12s %8s\n", "operation", "nilvo", "asio", "ratio");
  for (const char* op : {"SpawnJoin", "ChannelOneThread", "ChannelStream", "ChannelPingPong", "SelectOneCancelled",
                         "MutexHandoff", "TimerArmCancel"}) {
    const auto ours = reporter.ns_per_op.find(fmt::format("BM_{}_Nilvo/manual_time", op));
    const auto theirs = reporter.ns_per_op.find(fmt::format("BM_{}_Asio/manual_time", op));
    if (ours == reporter.ns_per_op.end() || theirs == reporter.ns_per_op.end()) continue;
    const double ratio = ours->second / theirs->second;
    std::printf("   %-22s %12.0f %12.0f %7.2fx %s\n", op, ours->second, theirs->second, ratio,
                ratio <= 2.0 ? "" : "over 2x");
  }
  benchmark::Shutdown();
  return 0;
}
