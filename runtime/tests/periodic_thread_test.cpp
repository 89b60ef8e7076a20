#include "runtime/periodic_thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace nilvo::runtime {
namespace {

using namespace std::chrono_literals;

// The beats come on the named thread, every period; none after stop(), which does not wait for
// the period to end, nor from one dropped before its first period.
TEST(PeriodicThread, BeatsOnItsThreadUntilStopped) {
  std::atomic<int> beats{0};
  std::string name;
  {
    PeriodicThread t("nilvo-beat-test", 10ms, [&] {
      if (beats.fetch_add(1) == 0) {
        char buf[16] = {};
        (void)::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        name = buf;
      }
    });
    std::this_thread::sleep_for(120ms);
    t.stop();
    const int seen = beats.load();
    EXPECT_GE(seen, 3);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(beats.load(), seen) << "a beat after stop()";
  }
  EXPECT_EQ(name, "nilvo-beat-test");

  const auto started = std::chrono::steady_clock::now();
  { PeriodicThread idle("nilvo-beat-test", std::chrono::hours(1), [&] { beats.fetch_add(1000); }); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the end waited for the period";
  EXPECT_LT(beats.load(), 1000);
}

}  // namespace
}  // namespace nilvo::runtime
