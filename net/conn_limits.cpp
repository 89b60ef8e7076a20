#include "net/conn_limits.hpp"

#include "runtime/blocking_pool.hpp"

#include <malloc.h>

namespace nilvo::net {

namespace asio = boost::asio;

asio::ip::address canonical_address(const asio::ip::address& addr) {
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  return addr;
}

PendingConnections::Permit::~Permit() {
  if (gate_) gate_->release(addr_, counted_);
}

std::optional<PendingConnections::Permit> PendingConnections::try_admit(const asio::ip::address& peer) {
  auto addr = canonical_address(peer);
  const bool counted = limits_.per_address != 0 && !(limits_.exempt && limits_.exempt(addr));
  std::lock_guard lock(mutex_);
  if (limits_.total != 0 && total_ >= limits_.total) return std::nullopt;
  if (counted) {
    auto& n = per_address_[addr];
    if (n >= limits_.per_address) return std::nullopt;  // n >= 1 here: the entry stays
    ++n;
  }
  ++total_;
  return Permit(shared_from_this(), addr, counted);
}

PendingConnections::Live::~Live() {
  if (gate_) gate_->leave();
}

PendingConnections::Live PendingConnections::enter() {
  std::lock_guard lock(mutex_);
  ++live_;
  peak_ = std::max(peak_, live_);
  return Live(shared_from_this());
}

void PendingConnections::leave() {
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    --live_;
    if (limits_.trim_after != 0 && peak_ >= limits_.trim_after && live_ <= peak_ / 4) {
      peak_ = live_;
      trim = true;
    }
  }
  // The burst has drained: give the heap's free pages back, off the network threads.
  if (trim) (void)runtime::BlockingPool::global().submit([] { ::malloc_trim(0); });
}

void PendingConnections::release(const asio::ip::address& addr, bool counted) {
  std::lock_guard lock(mutex_);
  if (counted) {
    auto it = per_address_.find(addr);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
  --total_;
}

std::size_t PendingConnections::open() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t PendingConnections::open_from(const asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(canonical_address(peer));
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace nilvo::net
