#include "runtime/time_budget.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <vector>
#include <mutex>
#include <unordered_map>

#include <sched.h>
#include <time.h>

namespace nilvo::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::uint64_t> next_budget_id{1};

// What one thread has spent of one budget's current window. A few budgets per thread at most
// (one per server); a thread that serves more forgets the oldest, which starts afresh.
struct Account {
  std::uint64_t budget = 0;
  std::int64_t window = -1;
  std::chrono::nanoseconds spent{0};
};

Account& account(std::uint64_t budget, std::int64_t window) {
  thread_local std::array<Account, 4> accounts;
  thread_local std::size_t next = 0;
  Account* found = nullptr;
  for (auto& a : accounts) {
    if (a.budget == budget) found = &a;
  }
  if (!found) {
    found = &accounts[next++ % accounts.size()];
    *found = Account{.budget = budget};
  }
  if (found->window != window) {
    found->window = window;
    found->spent = {};
  }
  return *found;
}

}  // namespace

namespace {

// What waits, by the key of its lane (the hub: the connection's address): the keys take turns,
// each key's work in its order. A key with much waiting (a flooding address) then holds back only
// its own work: a newcomer's waits one turn of every waiting key, not every waiting handler.
class WaitQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push(std::uint64_t key, std::move_only_function<void()> work) {
    auto& q = by_key_[key];
    if (q.empty()) turns_.push_back(key);
    q.push_back(std::move(work));
    ++size_;
  }
  std::move_only_function<void()> pop() {
    const std::uint64_t key = turns_.front();
    turns_.pop_front();
    auto at = by_key_.find(key);
    auto work = std::move(at->second.front());
    at->second.pop_front();
    if (at->second.empty()) {
      by_key_.erase(at);
    } else {
      turns_.push_back(key);
    }
    --size_;
    return work;
  }
  void swap(WaitQueue& other) noexcept {
    by_key_.swap(other.by_key_);
    turns_.swap(other.turns_);
    std::swap(size_, other.size_);
  }

 private:
  std::unordered_map<std::uint64_t, std::deque<std::move_only_function<void()>>> by_key_;
  std::deque<std::uint64_t> turns_;
  std::size_t size_ = 0;
};

}  // namespace

struct TimeBudget::State {
  explicit State(const asio::any_io_executor& ex) : ex(ex), timer(ex) {}
  asio::any_io_executor ex;
  std::chrono::nanoseconds limit{0};
  std::mutex mutex;
  WaitQueue waiting;                                    // put off; under `mutex`
  std::atomic<std::size_t> queued{0};                   // waiting.size()
  bool armed = false;                                   // the timer waits for the next window
  bool closed = false;                                  // the context shut down
  asio::steady_timer timer;                             // under `mutex`
  std::atomic<std::uint64_t> handlers{0};
  std::atomic<std::uint64_t> put_off{0};
  std::atomic<std::int64_t> spent_ns{0};
  std::atomic<std::int64_t> left_waiting{0};            // handlers of left lanes not yet started
};

namespace {

// Work still waiting when its context shuts down is destroyed with the context's own queues
// (it holds the executors that hold the budget: kept, it would keep both for ever).
class WaitingWork final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitingWork(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<TimeBudget::State>& state) {
    std::lock_guard lock(mutex_);
    std::erase_if(states_, [](const auto& w) { return w.expired(); });
    states_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<TimeBudget::State>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (const auto& w : states) {
      auto state = w.lock();
      if (!state) continue;
      WaitQueue dropped;
      {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        dropped.swap(state->waiting);
        state->queued = 0;
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<TimeBudget::State>> states_;
};

}  // namespace

std::shared_ptr<TimeBudget> TimeBudget::make(asio::any_io_executor ex, Options options) {
  return std::shared_ptr<TimeBudget>(new TimeBudget(std::move(ex), options));
}

TimeBudget::TimeBudget(asio::any_io_executor ex, Options options)
    : options_(options), id_(next_budget_id.fetch_add(1)), state_(std::make_shared<State>(ex)) {
  if (options_.window.count() <= 0) options_.window = Options{}.window;
  if (options_.threads == 0) options_.threads = 1;
  state_->limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::nano>(std::chrono::nanoseconds(options_.window).count() * options_.share));
  asio::use_service<WaitingWork>(asio::query(ex, asio::execution::context)).add(state_);
}

TimeBudget::~TimeBudget() = default;

TimeBudget::Stats TimeBudget::stats() const {
  return {.handlers = state_->handlers.load(),
          .put_off = state_->put_off.load(),
          .spent = std::chrono::nanoseconds(state_->spent_ns.load())};
}

bool TimeBudget::has_share() const {
  return account(id_, Clock::now().time_since_epoch() / options_.window).spent < state_->limit;
}

bool TimeBudget::may_run() const {
  return has_share() || (options_.conserving && state_->left_waiting.load(std::memory_order_relaxed) <= 0);
}

void TimeBudget::handed_left() { state_->left_waiting.fetch_add(1, std::memory_order_relaxed); }

void TimeBudget::started_left() { state_->left_waiting.fetch_sub(1, std::memory_order_relaxed); }
std::int64_t TimeBudget::left_waiting() const { return state_->left_waiting.load(std::memory_order_relaxed); }

void TimeBudget::timed(std::move_only_function<void()>& work) {
  const auto before = thread_cpu_time();
  work();
  const auto took = thread_cpu_time() - before;
  // Counted in the window it ended in (a handler across a boundary counts whole in the new one).
  account(id_, Clock::now().time_since_epoch() / options_.window).spent += took;
  state_->handlers.fetch_add(1, std::memory_order_relaxed);
  state_->spent_ns.fetch_add(took.count(), std::memory_order_relaxed);
  if (options_.yield) ::sched_yield();
}

void TimeBudget::run(std::uint64_t key, std::move_only_function<void()> work) {
  // The share is read once: a window that turned between two readings (this thread put off by
  // a busy machine in between) would count a handler as put off while it runs at once.
  const bool share = options_.share >= 1.0 || has_share();
  if (share && (options_.share >= 1.0 || state_->queued.load(std::memory_order_acquire) == 0)) {
    timed(work);
    return;
  }
  // Behind what waits already, in order.
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->waiting.push(key, std::move(work));
    state_->queued.store(state_->waiting.size(), std::memory_order_release);
  }
  if (!share && may_run()) {
    // Past the share with no session waiting: for each handler that comes, one of those that
    // wait runs now, in turns by key, so a newcomer's work goes ahead of a flood's backlog.
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->waiting.empty()) return;
      next = state_->waiting.pop();
      state_->queued.store(state_->waiting.size(), std::memory_order_release);
      if (!state_->waiting.empty()) arm();
    }
    timed(next);
    return;
  }
  state_->put_off.fetch_add(1, std::memory_order_relaxed);
  drain();
}

void TimeBudget::drain() {
  for (;;) {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->waiting.empty()) return;
      if (!has_share()) {
        arm();
        return;
      }
      next = state_->waiting.pop();
      state_->queued.store(state_->waiting.size(), std::memory_order_release);
    }
    timed(next);
  }
}

void TimeBudget::arm() {
  if (state_->armed || state_->closed) return;
  state_->armed = true;
  const auto window = std::chrono::duration_cast<Clock::duration>(options_.window);
  state_->timer.expires_at(Clock::time_point((Clock::now().time_since_epoch() / window + 1) * window));
  state_->timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->next_window(); });
}

void TimeBudget::next_window() {
  std::size_t helpers = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->armed = false;
    helpers = std::min(options_.threads, state_->waiting.size());
  }
  // The other threads take their shares of what waits as well.
  for (std::size_t i = 1; i < helpers; ++i) asio::post(state_->ex, [self = shared_from_this()] { self->drain(); });
  drain();
}

asio::any_io_executor budgeted(asio::any_io_executor inner, std::shared_ptr<TimeBudget> budget) {
  return BudgetedExecutor<asio::any_io_executor>(std::move(inner), std::move(budget),
                                                 std::make_shared<detail::BudgetLane>());
}

namespace {

const BudgetedExecutor<asio::any_io_executor>* lane_of(asio::any_io_executor& at) {
  for (;;) {
    if (auto* lane = at.target<BudgetedExecutor<asio::any_io_executor>>()) return lane;
    auto* s = at.target<asio::strand<asio::any_io_executor>>();
    if (!s) return nullptr;
    at = s->get_inner_executor();
  }
}

}  // namespace

void leave_budget(const asio::any_io_executor& ex) {
  asio::any_io_executor at = ex;
  if (auto* lane = lane_of(at)) lane->leave();
}

void set_budget_key(const asio::any_io_executor& ex, std::uint64_t key) {
  asio::any_io_executor at = ex;
  if (auto* lane = lane_of(at)) lane->set_key(key);
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace nilvo::runtime
