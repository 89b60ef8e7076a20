#include "runtime/waiter.hpp"

#include <vector>

namespace nilvo::runtime::detail {

WaiterRegistry::WaiterRegistry(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx) {}

void WaiterRegistry::add(const std::shared_ptr<WaiterBase>& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.emplace(waiter.get(), waiter);
}

void WaiterRegistry::remove(const WaiterBase* waiter) {
  std::shared_ptr<WaiterBase> keep;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = waiters_.find(waiter); it != waiters_.end()) {
    keep = std::move(it->second);
    waiters_.erase(it);
  }
}

void WaiterRegistry::shutdown() {
  // Dropping a handler destroys its coroutine, which may end further waits (they remove
  // themselves) or start none; repeat until nothing is left.
  for (;;) {
    std::unordered_map<const WaiterBase*, std::shared_ptr<WaiterBase>> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(waiters_);
    }
    if (pending.empty()) return;
    for (auto& [ptr, waiter] : pending) waiter->drop();
  }
}

}  // namespace nilvo::runtime::detail
