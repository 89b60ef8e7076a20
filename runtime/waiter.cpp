#include "runtime/waiter.hpp"

#include <vector>

namespace nilvo::runtime::detail {

WaiterRegistry::WaiterRegistry(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx) {}

void WaiterRegistry::add(std::shared_ptr<WaiterBase> waiter) {
  WaiterBase& w = *waiter;
  std::lock_guard lock(mutex_);
  w.registry_hold_ = std::move(waiter);
  w.registry_prev_ = nullptr;
  w.registry_next_ = head_;
  if (head_) head_->registry_prev_ = &w;
  head_ = &w;
}

void WaiterRegistry::unlink_locked(WaiterBase& w) {
  if (w.registry_prev_) {
    w.registry_prev_->registry_next_ = w.registry_next_;
  } else {
    head_ = w.registry_next_;
  }
  if (w.registry_next_) w.registry_next_->registry_prev_ = w.registry_prev_;
  w.registry_prev_ = nullptr;
  w.registry_next_ = nullptr;
}

void WaiterRegistry::remove(WaiterBase* waiter) {
  std::shared_ptr<WaiterBase> keep;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (!waiter->registry_hold_) return;  // not registered (any more)
  unlink_locked(*waiter);
  keep = std::move(waiter->registry_hold_);
}

void WaiterRegistry::shutdown() {
  // Dropping a handler destroys its coroutine, which may end further waits (they remove
  // themselves) or start none; repeat until nothing is left.
  for (;;) {
    std::vector<std::shared_ptr<WaiterBase>> pending;
    {
      std::lock_guard lock(mutex_);
      while (head_) {
        WaiterBase& w = *head_;
        unlink_locked(w);
        pending.push_back(std::move(w.registry_hold_));
      }
    }
    if (pending.empty()) return;
    for (auto& waiter : pending) waiter->drop();
  }
}

}  // namespace nilvo::runtime::detail
