#pragma once
// A deadline that a loop of selects waits on with one armed timer:
//
//   Deadline tick(ex);
//   for (;;) {
//     tick.set(next_tick);                          // re-arms only when the time moved
//     auto r = co_await select(on_recv(frames), on_deadline(tick));
//     ...
//   }
//
// on_deadline(time_point) arms and drops a wait in every call; a Deadline stays armed
// between the calls. Once due it stays due (every select on it ends at once) until set()
// moves it. Used by one coroutine at a time.

#include "runtime/select.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace nilvo::runtime {

namespace detail {
class DeadlineBranch;
}  // namespace detail

class Deadline {
 public:
  explicit Deadline(boost::asio::any_io_executor ex) : shared_(std::make_shared<Shared>(std::move(ex))) {}
  ~Deadline() {
    std::lock_guard lock(shared_->mutex);
    shared_->core.reset();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void set(Timer::time_point at) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->armed && shared_->at == at) return;
    shared_->at = at;
    shared_->due = false;
    shared_->armed = false;
    ++shared_->generation;
  }
  Timer::time_point at() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->at;
  }

 private:
  friend class detail::DeadlineBranch;
  struct Shared {
    explicit Shared(boost::asio::any_io_executor ex) : ex(std::move(ex)) {}
    mutable std::mutex mutex;
    boost::asio::any_io_executor ex;
    DueWait wait;  // armed and re-armed by the coroutine that owns the Deadline only
    Timer::time_point at{};
    std::uint64_t generation = 0;
    bool armed = false;
    bool due = false;
    std::shared_ptr<detail::SelectCore> core;  // the select waiting on it, if any
  };

  // Arms the wait for the current time unless it is armed for it already.
  void arm_timer() {
    std::uint64_t gen;
    Timer::time_point at;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->armed) return;
      shared_->armed = true;
      gen = shared_->generation;
      at = shared_->at;
    }
    shared_->wait = DueWait(shared_->ex, at, [weak = std::weak_ptr<Shared>(shared_), gen] {
      auto s = weak.lock();
      if (!s) return;
      std::shared_ptr<detail::SelectCore> core;
      {
        std::lock_guard lock(s->mutex);
        if (s->generation != gen) return;  // moved since
        s->due = true;
        core = s->core;
      }
      if (core) core->wake();
    });
  }

  std::shared_ptr<Shared> shared_;
};

namespace detail {

class DeadlineBranch {
 public:
  using value_type = std::monostate;
  explicit DeadlineBranch(Deadline& d) : d_(&d) {}

  std::optional<value_type> try_ready() {
    std::lock_guard lock(d_->shared_->mutex);
    if (d_->shared_->due) return value_type{};
    return std::nullopt;
  }
  void arm(const boost::asio::any_io_executor&, const std::shared_ptr<SelectCore>& core) {
    d_->arm_timer();
    bool due;
    {
      std::lock_guard lock(d_->shared_->mutex);
      d_->shared_->core = core;
      due = d_->shared_->due;
    }
    if (due) core->wake();
  }
  // The timer stays armed for the next select.
  void disarm() {
    std::lock_guard lock(d_->shared_->mutex);
    d_->shared_->core.reset();
  }

 private:
  Deadline* d_;
};

}  // namespace detail

// Branch: `d` is due (std::monostate); its timer outlives the call.
inline detail::DeadlineBranch on_deadline(Deadline& d) { return detail::DeadlineBranch(d); }

}  // namespace nilvo::runtime
