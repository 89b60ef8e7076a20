// The time budget: on one thread, work through a budgeted executor and work posted beside it
// share the thread as the budget says (counted in handlers run, not in elapsed time); work that
// left its budget, or a budget of the whole window, takes what it finds; a conserving budget
// runs past its share on a thread with nothing else waiting; strands over a lane run
// their handlers one at a time and in order, also across the waits; nothing put off is lost.
#include "runtime/time_budget.hpp"

#include "runtime/executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <time.h>

namespace nilvo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::chrono::nanoseconds thread_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// `d` of this thread's processor time (however long it is kept waiting for a processor).
void spin(std::chrono::microseconds d) {
  const auto until = thread_time() + d;
  while (thread_time() < until) {
  }
}

struct Shares {
  std::uint64_t budgeted = 0;
  std::uint64_t free = 0;
  std::uint64_t put_off = 0;
  std::chrono::nanoseconds elapsed{0};
};

constexpr auto kWindow = 20ms;
constexpr auto kStep = 100us;

// Two loops of 100 µs handlers on one thread, one of them through a lane of a budget (left when
// `leave`), until the free one has run 2,000 handlers.
Shares contend(double share, bool leave) {
  asio::io_context io;
  auto budget = TimeBudget::make(io.get_executor(), {.window = kWindow, .share = share});
  auto lane = budgeted(io.get_executor(), budget);
  if (leave) leave_budget(make_strand_of(lane));
  Shares out;
  bool done = false;
  std::function<void()> budgeted_step = [&] {
    if (done) return;
    spin(kStep);
    ++out.budgeted;
    asio::post(lane, budgeted_step);
  };
  std::function<void()> free_step = [&] {
    spin(kStep);
    if (++out.free == 2000) {
      done = true;
      return;
    }
    asio::post(io, free_step);
  };
  const auto start = std::chrono::steady_clock::now();
  asio::post(lane, budgeted_step);
  asio::post(io, free_step);
  io.run();
  out.elapsed = std::chrono::steady_clock::now() - start;
  out.put_off = budget->stats().put_off;
  return out;
}

TEST(TimeBudget, BoundsTheShareOfItsWorkOnAThread) {
  struct Case {
    double share;
    bool leave;
    bool waits;  // else the two loops alternate, one handler each in turn
    // (A share is of the window's time: a thread kept from its processor by a loaded machine
    // may not reach 0.1 of it, so only the bound is checked there.)
  } cases[] = {{0.02, false, true}, {0.1, false, true}, {1.0, false, false}, {0.02, true, false}};
  for (const auto& c : cases) {
    const Shares s = contend(c.share, c.leave);
    SCOPED_TRACE(::testing::Message() << "share " << c.share << (c.leave ? ", left" : "") << ": " << s.budgeted
                                      << " budgeted, " << s.free << " free in " << s.elapsed.count() / 1000 << " us");
    if (c.waits) {
      if (c.share < 0.05) {
        EXPECT_GT(s.put_off, 0u);
      }
      // At most the share of every window it ran in, and one handler over it in each.
      const double windows = static_cast<double>(s.elapsed / std::chrono::nanoseconds(kWindow)) + 1;
      const double most = windows * (c.share * static_cast<double>(kWindow / kStep) + 1);
      EXPECT_LE(static_cast<double>(s.budgeted), most);
      EXPECT_GT(s.budgeted, 0u);
    } else {
      EXPECT_EQ(s.put_off, 0u);
      EXPECT_GE(s.budgeted + 1, s.free);
    }
  }
}

TEST(TimeBudget, ConservingRunsPastItsShareOnlyWhileNoSessionWaits) {
  // 200 handlers of 100 µs through a lane, 0.4 ms of share in each 20 ms window: held to the
  // share they take about 50 windows. Beside them, a session (a lane that left the budget)
  // whose next handler is always queued, or none.
  struct Case {
    const char* name;
    bool conserving;
    bool session;
    bool held;
  } cases[] = {
      {"conserving, idle thread", true, false, false},
      {"conserving, a session waiting", true, true, true},
      {"not conserving, idle thread", false, false, true},
  };
  constexpr int kHandlers = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto budget = TimeBudget::make(io.get_executor(), {.window = kWindow, .share = 0.02, .conserving = c.conserving});
    auto lane = budgeted(io.get_executor(), budget);
    auto session = budgeted(io.get_executor(), budget);
    leave_budget(session);
    int admitted = 0, served = 0;
    bool done = false;
    std::function<void()> admission_step = [&] {
      spin(kStep);
      if (++admitted == kHandlers) {
        done = true;
        return;
      }
      asio::post(lane, admission_step);
    };
    std::function<void()> session_step = [&] {
      if (done) return;
      spin(kStep);
      ++served;
      asio::post(session, session_step);
    };
    const auto start = std::chrono::steady_clock::now();
    asio::post(lane, admission_step);
    if (c.session) asio::post(session, session_step);
    io.run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(admitted, kHandlers);
    EXPECT_EQ(budget->left_waiting(), 0);
    if (c.held) {
      EXPECT_GT(budget->stats().put_off, 0u);
      // At most the share of every window it ran in, and one handler over it in each.
      EXPECT_GE(elapsed, kWindow * (kHandlers / (0.02 * static_cast<double>(kWindow / kStep) + 1) - 1));
      if (c.session) {
        EXPECT_GT(served, kHandlers);
      }
    } else {
      EXPECT_EQ(budget->stats().put_off, 0u);
      // 20 ms of work, run at once: well under the 50 windows of the share.
      EXPECT_LT(elapsed, kWindow * 25);
    }
  }
}

TEST(TimeBudget, StrandsOverALaneKeepTheirOrderAcrossTheWaits) {
  // Four chains on one strand over a lane, each handler posting the next of its chain, served
  // by three threads: one at a time, each chain in order, every one run though most wait.
  asio::io_context io;
  auto budget = TimeBudget::make(io.get_executor(), {.window = 5ms, .share = 0.1});
  auto strand = make_strand_of(budgeted(io.get_executor(), budget));
  constexpr int kChains = 4, kLength = 50;
  std::vector<std::vector<int>> seen(kChains);
  int inside = 0;
  bool overlapped = false;
  std::function<void(int, int)> step = [&](int chain, int i) {
    overlapped |= ++inside > 1;
    spin(50us);
    seen[static_cast<std::size_t>(chain)].push_back(i);
    --inside;
    if (i + 1 < kLength) asio::post(strand, [&step, chain, i] { step(chain, i + 1); });
  };
  for (int c = 0; c < kChains; ++c) asio::post(strand, [&step, c] { step(c, 0); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  for (const auto& chain : seen) {
    ASSERT_EQ(chain.size(), static_cast<std::size_t>(kLength));
    for (int i = 0; i < kLength; ++i) EXPECT_EQ(chain[static_cast<std::size_t>(i)], i);
  }
  EXPECT_FALSE(overlapped);
  EXPECT_GT(budget->stats().put_off, 0u);  // 10 ms of work against 0.5 ms a window
}

TEST(TimeBudget, WaitingWorkTakesTurnsByKey) {
  // One key puts 300 handlers in the queue, then another key one: the newcomer runs after one
  // turn of each waiting key, not behind the 300. (Until the first of them waits, the flood's
  // handlers run as they come, a share's worth a window: a few more when the test thread is
  // kept from its processor across windows.)
  asio::io_context io;
  auto budget = TimeBudget::make(io.get_executor(), {.window = 2ms, .share = 0.05});
  auto flood = budgeted(io.get_executor(), budget);
  auto newcomer = budgeted(io.get_executor(), budget);
  set_budget_key(make_strand_of(flood), 7);
  set_budget_key(newcomer, 8);
  std::vector<int> order;
  asio::post(flood, [] { spin(1ms); });  // uses this window's share: what follows waits
  for (int i = 0; i < 300; ++i) asio::post(flood, [&order] { order.push_back(0); spin(20us); });
  asio::post(newcomer, [&order] { order.push_back(1); });
  io.run();
  ASSERT_EQ(order.size(), 301u);
  const auto at = std::find(order.begin(), order.end(), 1) - order.begin();
  EXPECT_LE(at, 30) << "the newcomer ran after " << at << " of the flood's handlers";
  EXPECT_GT(budget->stats().put_off, 250u);
}

TEST(TimeBudget, WorkPutOffGoesWithItsContext) {
  // A context that ends with work still waiting frees it (no cycle through the budget).
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    asio::io_context io;
    auto budget = TimeBudget::make(io.get_executor(), {.window = 1s, .share = 0.0001});
    auto lane = budgeted(io.get_executor(), budget);
    asio::post(lane, [] { spin(1ms); });
    asio::post(lane, [token = std::move(token)] {});
    io.run_for(50ms);
    EXPECT_EQ(budget->stats().put_off, 1u);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace nilvo::runtime
