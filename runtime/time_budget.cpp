#include "runtime/time_budget.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <mutex>

#include <time.h>

namespace nilvo::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::uint64_t> next_budget_id{1};

// The processor time the calling thread has used.
std::chrono::nanoseconds thread_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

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

struct TimeBudget::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  std::mutex mutex;
  asio::steady_timer timer;  // its waits are the put-off work; under `mutex`
  std::chrono::nanoseconds limit{0};
  std::atomic<std::uint64_t> handlers{0};
  std::atomic<std::uint64_t> put_off{0};
  std::atomic<std::int64_t> spent_ns{0};
};

std::shared_ptr<TimeBudget> TimeBudget::make(asio::any_io_executor ex, Options options) {
  return std::shared_ptr<TimeBudget>(new TimeBudget(std::move(ex), options));
}

TimeBudget::TimeBudget(asio::any_io_executor ex, Options options)
    : options_(options), id_(next_budget_id.fetch_add(1)), state_(std::make_unique<State>(ex)) {
  if (options_.window.count() <= 0) options_.window = Options{}.window;
  state_->limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::nano>(std::chrono::nanoseconds(options_.window).count() * options_.share));
}

TimeBudget::~TimeBudget() = default;

TimeBudget::Stats TimeBudget::stats() const {
  return {.handlers = state_->handlers.load(),
          .put_off = state_->put_off.load(),
          .spent = std::chrono::nanoseconds(state_->spent_ns.load())};
}

void TimeBudget::run(std::move_only_function<void()> work) {
  const auto start = Clock::now();
  const std::int64_t window = start.time_since_epoch() / options_.window;
  if (options_.share < 1.0 && account(id_, window).spent >= state_->limit) {
    put_off(std::move(work));
    return;
  }
  const auto before = thread_time();
  work();
  const auto took = thread_time() - before;
  // Counted in the window it ended in (a handler across a boundary counts whole in the new one).
  account(id_, Clock::now().time_since_epoch() / options_.window).spent += took;
  state_->handlers.fetch_add(1, std::memory_order_relaxed);
  state_->spent_ns.fetch_add(took.count(), std::memory_order_relaxed);
}

void TimeBudget::put_off(std::move_only_function<void()> work) {
  state_->put_off.fetch_add(1, std::memory_order_relaxed);
  const auto now = Clock::now();
  const auto window = std::chrono::duration_cast<Clock::duration>(options_.window);
  const Clock::time_point next((now.time_since_epoch() / window + 1) * window);
  std::lock_guard lock(state_->mutex);
  // Waits of an earlier window that has not fired yet are woken now (aborted), which runs them
  // as well: they are due.
  if (state_->timer.expiry() < next) state_->timer.expires_at(next);
  state_->timer.async_wait([self = shared_from_this(), work = std::move(work)](boost::system::error_code) mutable {
    self->run(std::move(work));
  });
}

asio::any_io_executor budgeted(asio::any_io_executor inner, std::shared_ptr<TimeBudget> budget) {
  return BudgetedExecutor<asio::any_io_executor>(std::move(inner), std::move(budget),
                                                 std::make_shared<detail::BudgetLane>());
}

void leave_budget(const asio::any_io_executor& ex) {
  asio::any_io_executor at = ex;
  for (;;) {
    if (auto* lane = at.target<BudgetedExecutor<asio::any_io_executor>>()) {
      lane->leave();
      return;
    }
    if (auto* s = at.target<asio::strand<asio::any_io_executor>>()) {
      at = s->get_inner_executor();
    } else {
      return;
    }
  }
}

}  // namespace nilvo::runtime
