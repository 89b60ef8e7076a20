/*
 * Starts a hub on a loopback port, narrows the calling thread to one processor, and counts the
 * bytes relayed beside a flood's successes. A OneProcessor has to be built before the ServedHub
 * and the flood, because a new thread takes on the affinity of the thread that starts it.
 * relay_during_flood drives the pair from the calling thread while its own threads run the flood;
 * two atomics carry the stop signal and the count between them.
 */
#include "signal-server/tests/support/flood_contest.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/named_thread.hpp"

namespace nilvo::signal_server::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

ServedHub::ServedHub(const ServeHub& serve) : rt_(runtime::Runtime::Options{2}) {
  auto built = hub_router(TestHub::test_config(), HubServices{}, rt_.context().get_executor());
  if (!built) throw std::runtime_error(built.error());
  router_ = std::move(*built);
  tcp::acceptor acceptor(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 above lets the system choose; the number has to be read here, before the acceptor is
  // moved into serve.
  port_ = acceptor.local_endpoint().port();
  rt_.spawn_detached(serve(rt_.context().get_executor(), std::move(acceptor), router_.router, hub_server_options()));
  rt_.start();
}

void ServedHub::stop() {
  if (stopped_) return;
  stopped_ = true;
  rt_.stop();
  rt_.join();
}

ServedHub::~ServedHub() { stop(); }

namespace {

// Idle time of each processor, as /proc/stat counts it (an empty list when it cannot be read).
std::vector<std::uint64_t> idle_times() {
  std::vector<std::uint64_t> idle;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    // Takes lines such as "cpu0 ..." and skips the "cpu  ..." total; the length test comes first
    // so that line[3] exists.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream fields(line.substr(3));
    std::size_t cpu = 0;
    std::uint64_t user = 0, nice = 0, system = 0, idle_ticks = 0;
    if (!(fields >> cpu >> user >> nice >> system >> idle_ticks)) continue;
    // Processor numbers can have gaps: with cpu0 and cpu2 listed, idle[1] stays 0.
    if (idle.size() <= cpu) idle.resize(cpu + 1, 0);
    idle[cpu] = idle_ticks;
  }
  return idle;
}

}  // namespace

OneProcessor::OneProcessor() {
  if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
  // The processor other programs (other tests run beside this one) use least: they would take
  // their turns from the runs a test compares unevenly. Among those about as idle as the
  // idlest, one chosen by the process id, so that tests starting together part.
  const auto before = idle_times();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto after = idle_times();
  std::vector<std::pair<int, std::uint64_t>> idle;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed_)) continue;
    const auto at = static_cast<std::size_t>(cpu);
    const std::uint64_t d = at < before.size() && at < after.size() ? after[at] - before[at] : 0;
    idle.emplace_back(cpu, d);
  }
  if (idle.empty()) return;
  std::uint64_t best = 0;
  for (const auto& [cpu, d] : idle) best = std::max(best, d);
  std::vector<int> near;
  for (const auto& [cpu, d] : idle) {
    // Integer form of "at least nine tenths": with best 20, 18 passes (180 >= 180) and 17 does
    // not. When best is 0 every entry passes, so near is not empty for the modulo below.
    if (d * 10 >= best * 9) near.push_back(cpu);
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(near[static_cast<std::size_t>(::getpid()) % near.size()], &one);
  pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
}

OneProcessor::~OneProcessor() {
  if (pinned_) (void)::sched_setaffinity(0, sizeof allowed_, &allowed_);
}

FloodRun relay_during_flood(JoinedPair& pair, const std::function<bool()>& once,
                            const std::function<void()>& before_stop) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> served{0};
  std::vector<runtime::NamedThread> flood;
  for (int i = 0; i < 4; ++i) {
    flood.emplace_back("test-flood", [&] {
      while (!stop.load()) {
        if (once()) served.fetch_add(1);
      }
    });
  }
  // Let the flood get going before counting.
  while (served.load() < 50) std::this_thread::yield();
  const std::uint64_t at = served.load();
  const std::string chunk(16 * 1024, 'r');
  constexpr int kMessages = 1024, kWindow = 8;
  FloodRun out;
  for (int i = 0; i < kWindow; ++i) pair.sender.send_binary(chunk);
  for (int i = 0; i < kMessages; ++i) {
    auto got = pair.receiver.next(std::chrono::seconds(20));
    if (!got || got->data != chunk) {
      ADD_FAILURE() << "message " << i << " did not cross";
      // Leaves the loop and not the function, so that the flood is still told to stop below.
      break;
    }
    out.relayed += got->data.size();
    // Eight messages went out first and one more follows each arrival until i is 1015, so 8 + 1016
    // = 1024 are sent and the final eight rounds just drain the window.
    if (i + kWindow < kMessages) pair.sender.send_binary(chunk);
  }
  // Taken before before_stop runs, so successes during that call do not count.
  out.served = served.load() - at;
  if (before_stop) before_stop();
  stop = true;
  flood.clear();
  return out;
}

}  // namespace nilvo::signal_server::testing
