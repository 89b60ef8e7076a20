// Publish rate of the daemon's events channel (what every transfer's progress step pays):
// events per second sent into LiveSessions with 0, 1 and 8 subscribed pages, and with 8 pages
// plus one that never reads. Each subscriber is a task that takes the events' encoded frames
// out as the events pump does (a wait, then every frame already queued; the socket write left
// out), on the daemon's runtime; the event is encoded once, by the send, whenever a page listens.
//
//   webd_events_bench [events_per_round] [rounds]     (defaults: 1,000,000 and 5)
//
// Rounds of the scenarios are interleaved and each figure is the median round, so a busy
// machine disturbs all of them alike. Target: the stalled page changes the rate by under 10 %.
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "webd/shell/events.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace nilvo;
using Clock = std::chrono::steady_clock;

webd::ProgressEvent sample() {
  webd::ProgressEvent e;
  e.transfer_id = "3f9c2a61";
  e.role = "receiver";
  e.state = "downloading";
  e.file_name = "holiday-photos-2024/IMG_0042.jpg";
  e.total_bytes = 7'340'032'000;
  e.transfer_bytes = 1'234'567'890;
  e.total_chunks = 7000;
  e.done_chunks = 1177;
  e.bytes_per_sec = 1.12e8;
  e.elapsed_ms = 11'020;
  e.path = "ice";
  return e;
}

// As the events pump: waits for a frame, then takes the frames already queued behind it.
boost::asio::awaitable<void> drain(runtime::BroadcastReceiver<webd::EventFrame> rx, std::atomic<bool>& stop,
                                   std::atomic<std::uint64_t>& taken, std::atomic<std::uint64_t>& bytes) {
  while (!stop.load(std::memory_order_relaxed)) {
    auto next = co_await rx.recv();
    if (!next) {
      if (next.error().kind == runtime::BroadcastError::lagged) continue;
      co_return;
    }
    std::uint64_t n = 1, size = (*next)->size();
    for (;;) {
      auto more = rx.try_recv();
      if (!more) {
        if (more.error().kind == runtime::BroadcastError::lagged) continue;
        break;
      }
      ++n;
      size += (*more)->size();
    }
    bytes.fetch_add(size, std::memory_order_relaxed);
    taken.fetch_add(n, std::memory_order_relaxed);
  }
}

struct Scenario {
  const char* name;
  int readers;
  bool stalled;
  std::vector<double> rates;
};

double run_round(runtime::Runtime& rt, const Scenario& s, int events) {
  auto live = std::make_shared<webd::LiveSessions>();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> taken{0}, bytes{0};
  std::vector<runtime::Task<void>> tasks;
  for (int i = 0; i < s.readers; ++i) tasks.push_back(rt.spawn(drain(live->subscribe_frames(), stop, taken, bytes)));
  std::optional<runtime::BroadcastReceiver<webd::EventFrame>> stalled;
  if (s.stalled) stalled.emplace(live->subscribe_frames());
  const webd::WsEvent event = sample();
  const auto t0 = Clock::now();
  for (int i = 0; i < events; ++i) live->send(event);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  live->send(event);  // wakes the readers so they see the stop
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)rt.block_on(t.join());
  return events / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  runtime::Runtime rt;
  std::vector<Scenario> scenarios{{"0 pages", 0, false, {}},
                                  {"1 page", 1, false, {}},
                                  {"8 pages", 8, false, {}},
                                  {"8 pages + 1 stalled", 8, true, {}}};
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : scenarios) s.rates.push_back(run_round(rt, s, events));
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("webd events channel: %d events per round, %d rounds, median rate\n", events, rounds);
  for (const auto& s : scenarios) std::printf("  %-22s %12.0f events/s\n", s.name, median(s.rates));
  const double with = median(scenarios[3].rates), without = median(scenarios[2].rates);
  const double change = (without - with) / without * 100.0;
  std::printf("  the stalled page changes the rate by %+.1f %% (target: under 10 %%)\n", -change);
  return 0;
}
