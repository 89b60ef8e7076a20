#include "runtime/inline_completions.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace nilvo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A thread of its own running one io_context with an InlineCompletions installed, as the QUIC
// engine's I/O threads do.
class HomeThread {
 public:
  HomeThread() : thread_([this] { run(); }) { started_.get_future().wait(); }
  ~HomeThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Runs `fn` on the thread (in a handler of its io_context) and waits for it.
  template <class Fn>
  void run_there(Fn fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::uint64_t ran() {
    std::uint64_t n = 0;
    run_there([&] { n = completions_->ran(); });
    return n;
  }

 private:
  void run() {
    InlineCompletions completions(io_.get_executor());
    completions_ = &completions;
    started_.set_value();
    io_.run();
    completions_ = nullptr;
  }
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  InlineCompletions* completions_ = nullptr;
  std::promise<void> started_;
  std::thread thread_;
};

struct Resumed {
  std::thread::id after_channel;
  std::thread::id after_timer;
};

// Waits for a value from `rx`, then for a timer, noting the thread it went on with after each.
asio::awaitable<Resumed> wait_twice(Receiver<int> rx) {
  Resumed r;
  (void)co_await rx.recv();
  r.after_channel = std::this_thread::get_id();
  Timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  r.after_timer = std::this_thread::get_id();
  co_return r;
}

// Waits until the task is parked on its channel (nothing else tells from outside).
void let_it_park() { std::this_thread::sleep_for(100ms); }

// How a task parked on a channel goes on when the thread sends it a value.
struct WakeCase {
  const char* name;
  bool armed;          // the send happens inside an ArmedCompletions
  bool bulk;           // the thread moved a bulk transfer's bytes just before
  bool runs_on_thread;  // the task then runs on the thread
};

TEST(InlineCompletions, ATaskWokenByTheThreadRunsThereOnlyWhileArmedAndLight) {
  const WakeCase cases[] = {
      {"armed, light traffic", true, false, true},
      {"not armed", false, false, false},
      {"armed, bulk traffic", true, true, false},
  };
  for (const auto& c : cases) {
    Runtime rt(Runtime::Options{.worker_threads = 2});
    rt.start();
    HomeThread home;
    auto [tx, rx] = channel<int>(1);
    auto task = rt.spawn(wait_twice(std::move(rx)));
    let_it_park();
    home.run_there([&] {
      if (c.bulk) note_traffic(4'000'000);  // within the window
      std::optional<ArmedCompletions> armed;
      if (c.armed) armed.emplace();
      ASSERT_TRUE(tx.try_send(1));
    });
    const Resumed r = rt.block_on(task.join()).value();
    EXPECT_EQ(r.after_channel == home.id(), c.runs_on_thread) << c.name;
    EXPECT_EQ(home.ran() > 0, c.runs_on_thread) << c.name;
    // The timer's completion comes from the runtime's own reactor: on a worker in every case.
    EXPECT_NE(r.after_timer, home.id()) << c.name;
  }
}

TEST(InlineCompletions, AStrandKeepsItsExclusionOnTheThread) {
  // Handlers of one task's strand, released from the thread and from a worker at once, never
  // overlap.
  Runtime rt(Runtime::Options{.worker_threads = 4});
  rt.start();
  HomeThread home;
  const auto strand = make_strand_of(rt.executor());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> done{0};
  constexpr int kEach = 2000;
  auto body = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
    done.fetch_add(1);
  };
  std::thread other([&] {
    for (int i = 0; i < kEach; ++i) asio::post(strand, body);
  });
  home.run_there([&] {
    ArmedCompletions armed;
    for (int i = 0; i < kEach; ++i) asio::post(strand, body);
  });
  other.join();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (done.load() < 2 * kEach && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 2 * kEach);
  EXPECT_FALSE(overlapped.load());
}

TEST(InlineCompletions, AChainOfHandlersEachReleasedByTheLastEndsBeforeTheThreadsNextHandler) {
  // A reader's frame handed to its session, and the session's answer: the whole chain runs on
  // the thread before what was queued behind its first handler (the connection's next send).
  Runtime rt(Runtime::Options{.worker_threads = 2});
  rt.start();
  HomeThread home;
  const auto first = make_strand_of(rt.executor());
  const auto second = make_strand_of(rt.executor());
  std::mutex mutex;
  std::vector<std::string> order;
  bool elsewhere = false;
  auto note = [&](const char* what) {
    std::lock_guard lock(mutex);
    order.emplace_back(what);
    if (std::this_thread::get_id() != home.id()) elsewhere = true;
  };
  home.run_there([&] {
    ArmedCompletions armed;
    asio::post(first, [&] {
      note("reader");
      asio::post(second, [&] {
        note("session");
        asio::post(first, [&] { note("reply"); });
      });
    });
    asio::post(home.executor(), [&] { note("next"); });
  });
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (order.size() == 4 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"reader", "session", "reply", "next"}));
  EXPECT_FALSE(elsewhere);
}

// A runtime destroyed while the thread holds a handler of it (taken, not yet run): the runtime
// takes the handler back before its io_context goes, and the thread never touches it.
TEST(InlineCompletions, ARuntimeDestroyedWhileTheThreadHoldsItsHandlerTakesItBack) {
  HomeThread home;
  auto rt = std::make_unique<Runtime>(Runtime::Options{.worker_threads = 2});
  rt->start();
  std::atomic<bool> ran{false};
  std::promise<void> taken;
  std::promise<void> gone;
  std::thread destroyer([&] {
    taken.get_future().wait();
    rt.reset();
    gone.set_value();
  });
  home.run_there([&] {
    ArmedCompletions armed;
    asio::post(make_strand_of(rt->executor()), [&] { ran = true; });  // held until this handler ends
    taken.set_value();
    gone.get_future().wait();
  });
  destroyer.join();
  home.run_there([] {});  // the thread's turn for what it held has come and gone
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace nilvo::runtime
